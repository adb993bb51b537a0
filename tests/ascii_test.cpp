// ASCII letter case: every byte value, and the comparison built on it.
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace quillon
