// ASCII classes, letter case and hexadecimal digits: every byte value,
// against the C library in its "C" locale where it has the class.
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <tuple>
#include <utility>

namespace quillon {
namespace {

TEST(AsciiTest, OnlyAsciiLettersChangeCase) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(AsciiLower(c), upper ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(AsciiUpper(c), lower ? static_cast<char>(b - 32) : c);
  }
  EXPECT_EQ(AsciiLower("Dns-Wait-TIMEOUT_2"), "dns-wait-timeout_2");
  EXPECT_EQ(AsciiUpper("quillon_dns-wait-timeout"), "QUILLON_DNS-WAIT-TIMEOUT");
  // Bytes of other scripts stay as they are: "Ä" in UTF-8 and in Latin-1.
  EXPECT_EQ(AsciiLower("\xC3\x84\xC4"), "\xC3\x84\xC4");
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(AsciiTest, ComparesWithoutRegardToAsciiCase) {
  const std::pair<std::string, std::string> equal[] = {
      {"", ""}, {"Example.ORG", "example.org"}, {"_acme-challenge", "_ACME-CHALLENGE"}};
  // Latin-1 Ä and ä differ, and so do the bytes next to the letters.
  const std::pair<std::string, std::string> different[] = {
      {"abc", "abd"}, {"abc", "ab"}, {"\xC4", "\xE4"}, {"@", "`"}, {"[", "{"}};
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(a + " ~ " + b);
    EXPECT_TRUE(EqualsIgnoringAsciiCase(a, b));
    EXPECT_TRUE(EqualsIgnoringAsciiCase(b, a));
  }
  for (const auto& [a, b] : different) {
    SCOPED_TRACE(a + " ~ " + b);
    EXPECT_FALSE(EqualsIgnoringAsciiCase(a, b));
    EXPECT_FALSE(EqualsIgnoringAsciiCase(b, a));
  }
}

TEST(AsciiTest, ClassesAreThoseOfTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    EXPECT_EQ(IsAsciiUpper(c), std::isupper(b) != 0);
    EXPECT_EQ(IsAsciiLower(c), std::islower(b) != 0);
    EXPECT_EQ(IsAsciiAlpha(c), std::isalpha(b) != 0);
    EXPECT_EQ(IsAsciiDigit(c), std::isdigit(b) != 0);
    EXPECT_EQ(IsAsciiAlnum(c), std::isalnum(b) != 0);
    EXPECT_EQ(IsAsciiHexDigit(c), std::isxdigit(b) != 0);
    EXPECT_EQ(IsAsciiBlank(c), std::isblank(b) != 0);
    EXPECT_EQ(IsAsciiSpace(c), std::isspace(b) != 0);
    EXPECT_EQ(IsAsciiPrint(c), std::isprint(b) != 0);
    EXPECT_EQ(IsAsciiGraph(c), std::isgraph(b) != 0);
    const std::string digit(1, c);
    EXPECT_EQ(AsciiHexValue(c), std::isxdigit(b) ? std::stoi(digit, nullptr, 16) : -1);
  }
}

TEST(AsciiTest, WritesHexDigitsAndTrimsBlanks) {
  std::string out = "x";
  AppendHexDigits(out, 0xAB, 2);
  AppendHexDigits(out, 0x7, 4);
  AppendHexDigits(out, 0x10FFFF, 8);
  AppendHexDigits(out, 0x1234, 2);  // only the lowest digits
  EXPECT_EQ(out,
            "xab0007"
            "0010ffff"
            "34");

  const std::pair<std::string_view, std::string_view> trims[] = {
      {"", ""},
      {" \t ", ""},
      {"\t a b \t", "a b"},
      {"\na\r", "\na\r"},
      {"\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},
  };
  for (const auto& [text, trimmed] : trims) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(TrimAsciiBlanks(text), trimmed);
  }
}

TEST(AsciiTest, ShortEscapesOfCAndJson) {
  // control, C's letter, JSON's letter (0: none)
  const std::tuple<char32_t, char, char> cases[] = {
      {'\a', 'a', 0},   {'\b', 'b', 'b'}, {'\f', 'f', 'f'}, {'\n', 'n', 'n'}, {'\r', 'r', 'r'},
      {'\t', 't', 't'}, {'\v', 'v', 0},   {0, 0, 0},        {0x1B, 0, 0},     {'n', 0, 0},
      {0x7F, 0, 0},     {0x85, 0, 0},     {0x10A, 0, 0},    {0x1000A, 0, 0},
  };
  for (const auto& [control, c_letter, json_letter] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(control));
    EXPECT_EQ(CEscapeLetter(control), c_letter);
    EXPECT_EQ(JsonEscapeLetter(control), json_letter);
    if (json_letter != 0) {
      EXPECT_EQ(static_cast<char32_t>(JsonEscapedControl(json_letter)), control);
    }
  }
  for (const char letter : {'a', 'v', 'u', 'x', '0', '"', '\\', '/', 'N'}) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(JsonEscapedControl(letter), 0);
  }
}

}  // namespace
}  // namespace quillon
