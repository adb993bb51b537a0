// Duration notation: the parse table, the compact form, and round trips.
#include "cli/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillon {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Accepted texts are an optional sign and then number-and-unit pairs that are summed: "1h5s44ms"
// is 3600 s + 5 s + 44 ms, or 3'605'044'000'000 ns. A bare zero is the one number here that needs
// no unit. The two long hour fractions pin the precision: the exact product for
// 0.3333333333333333333h lies just below 1'200'000'000'000 yet the round figure is expected, while
// 0.8301034832854775807h comes to about 2'988'372'539'827.7 and loses its fraction.
TEST(ParseDurationTest, AcceptsTheNotation) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The lowest value has a magnitude one above kMax, so "-9223372036854775808ns" parses only if
  // the digits are gathered in something wider than a positive int64_t before the sign is applied.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    // Whole digits must stay in integer arithmetic: 9'007'199'254'740'993 is 2^53 + 1, which a
    // double cannot hold.
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"30s", 30'000'000'000},
      {"1478s", 1'478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-0s", 0},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.0s", 1'000'000'000},
      {"1.00s", 1'000'000'000},
      {"1.004s", 1'004'000'000},
      {"1.0040s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13'000'000},
      {"14s", 14'000'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"1h5s44ms", 3'605'044'000'000},
      {"52763797000ns", 52'763'797'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // ASSERT leaves the test body at the first bad row, so the next line never reads a duration
    // that is absent.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->count(), c.ns);
  }
}

// Two mistakes have a message of their own, a missing unit and an unknown one; the other rows,
// overflow included, get the general message. Overflow is judged on the sum: in
// "9223372036854ms775us808ns" each part fits, but together they make 9223372036854775808, one
// above the int64_t maximum.
TEST(ParseDurationTest, RejectsWithReason) {
  const struct {
    const char* text;
    // The message quotes the input with non-ASCII bytes written as \x and two hex digits. The
    // "\xff" "ff" literal is split because a hex escape would otherwise swallow the letters after
    // it.
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"300", "time: missing unit in duration \"300\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"\xff"
       "ff",
       "time: invalid duration \"\\xffff\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.message);
  }
}

// Below one second a single unit carries the fraction, as in 1'500 to 1.5 with the micro sign.
// From one second up the form is hours, minutes and seconds: leading zero units are dropped, but
// those after a printed unit stay, so twelve hours is "12h0m0s" and eight minutes and 1 ns is
// "8m0.000000001s".
TEST(FormatDurationTest, CompactForm) {
  const struct {
    // The minimum row guards the sign handling, since negating that value as an int64_t overflows.
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {300, "300ns"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {2'200'000, "2.2ms"},
      {999'000'000, "999ms"},
      {503'123'456, "503.123456ms"},
      {3'300'000'000, "3.3s"},
      {4'999'000'000, "4.999s"},
      {5'000'000'000, "5s"},
      {10'000'000'000, "10s"},
      {90'000'000'000, "1m30s"},
      {4 * 60'000'000'000 + 5'000'000'000, "4m5s"},
      {4 * 60'000'000'000 + 5'001'000'000, "4m5.001s"},
      {5 * 3'600'000'000'000 + 6 * 60'000'000'000 + 7'001'000'000, "5h6m7.001s"},
      {8 * 60'000'000'000 + 1, "8m0.000000001s"},
      {12 * 3'600'000'000'000, "12h0m0s"},
      {3'600'000'000'000 + 500'000'000, "1h0m0.5s"},
      {-1, "-1ns"},
      {-90'000'000'000, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
  }
}

// The round trip starts from the count because texts are not unique: "5.0s" would come back as
// "5s". The negative value passes through "-16m27.654321012s", and the two limits check that
// formatting and parsing agree at the edges of the range.
TEST(FormatDurationTest, PrintedFormParsesBack) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1'234'567}, int64_t{-987'654'321'012},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ns);
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace quillon
