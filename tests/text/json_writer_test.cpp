#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillon {
namespace {

struct StringCase {
  std::string in;
  std::string out;  // without the quotes
};

TEST(JsonWriterTest, StringsAreEscapedByteExactly) {
  const StringCase cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"<b>&amp;", "\\u003cb\\u003e\\u0026amp;"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x0b\x1b", "\\u000b\\u001b"},
      {"\x7f", "\x7f"},  // DEL is no control character here
      {"/", "/"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays as it is
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\xff", "\\ufffd"},
      {"a\xc3", "a\\ufffd"},                                 // cut short at the end
      {"\xc3(", "\\ufffd("},                                 // continuation missing
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong, three bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\x80z", "\\ufffdz"},                                 // lone continuation byte
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeJSON(JsonValue(c.in)), "\"" + c.out + "\"");
  }
}

TEST(JsonWriterTest, ValuesAreCompactWithKeysInByteOrder) {
  JsonValue v = JsonValue::object();
  v["b"] = 1;
  v["a"] = JsonValue::array({true, false, nullptr});
  v["\xc3\xa9"] = "x";
  v["Z"] = JsonValue::object();
  v["a<"] = JsonValue::array();
  EXPECT_EQ(EncodeJSON(v), "{\"Z\":{},\"a\":[true,false,null],\"a\\u003c\":[],\"b\":1,\"\xc3\xa9\":\"x\"}");
}

TEST(JsonWriterTest, NumbersUseTheShortestForm) {
  const std::pair<JsonValue, std::string> cases[] = {
      {JsonValue(0), "0"},
      {JsonValue(-42), "-42"},
      {JsonValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {JsonValue(1.0), "1"},
      {JsonValue(0.1), "0.1"},
      {JsonValue(-0.0), "-0"},
      {JsonValue(123456789.125), "123456789.125"},
      {JsonValue(1e20), "100000000000000000000"},
      {JsonValue(1e21), "1e+21"},
      {JsonValue(0.000001), "0.000001"},
      {JsonValue(1e-7), "1e-7"},
      {JsonValue(1.5e-10), "1.5e-10"},
      {JsonValue(std::numeric_limits<double>::quiet_NaN()), "null"},
      {JsonValue(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeJSON(value), text);
  }
}

TEST(JsonWriterTest, DecodingHoldsEveryNumberAsDouble) {
  auto v = DecodeJSON(R"([1, -2, 3.5, 18446744073709551616, {"n": 7}, [null, "s", true]])");
  ASSERT_TRUE(v) << v.error().message();
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE((*v)[i].is_number_float()) << i;
  EXPECT_TRUE((*v)[4]["n"].is_number_float());
  EXPECT_EQ((*v)[4]["n"].get<double>(), 7.0);
  EXPECT_TRUE((*v)[5][0].is_null());
}

TEST(JsonWriterTest, DecodingReplacesWhatIsNoTextByTheReplacementCharacter) {
  // Each byte of a string that is not part of valid UTF-8, and each
  // surrogate escape that is not one half of a pair, becomes U+FFFD.
  const StringCase cases[] = {
      {R"(["caf\u00e9 \ud83d\ude00"])", "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\"]"},  // a pair stays a pair
      {"[\"caf\xe9\"]", "[\"caf\xef\xbf\xbd\"]"},
      {"[\"\xed\xa0\x80\"]", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {"{\"k\xff\":\"\xc3\"}", "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\"}"},
      {R"(["\ud800"])", "[\"\xef\xbf\xbd\"]"},
      {R"(["\udc00x"])", "[\"\xef\xbf\xbdx\"]"},
      {R"(["\ud800\ud800\udc00"])", "[\"\xef\xbf\xbd\xf0\x90\x80\x80\"]"},
      {R"(["\uD83D\n"])", "[\"\xef\xbf\xbd\\n\"]"},
      {R"(["\\ud800"])", "[\"\\\\ud800\"]"},  // an escaped backslash, no escape
      {R"(["\"\ud800"])", "[\"\\\"\xef\xbf\xbd\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = DecodeJSON(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(EncodeJSON(*v), c.out);
  }
}

TEST(JsonWriterTest, DecodingErrorsDescribeTheFault) {
  for (const char* bad : {"", "[1,", "{\"a\":}", "nul", "[1] x"}) {
    SCOPED_TRACE(bad);
    auto v = DecodeJSON(bad);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message().find("parse error"), std::string::npos) << v.error().message();
  }
}

}  // namespace
}  // namespace quillon
