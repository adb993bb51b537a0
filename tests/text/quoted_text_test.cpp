#include "text/quoted_text.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(ShownTextTest, ControlsAreEscapedAndEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"database on fire", "database on fire"},
      // Any language, quotes and backslashes as they came.
      {"Zugriff verweigert – ungültiges Token ✓ 拒绝访问",
       "Zugriff verweigert – ungültiges Token ✓ 拒绝访问"},
      {"a\\nb \"q\" 'r' \u00a0\ufeff", "a\\nb \"q\" 'r' \u00a0\ufeff"},
      // Controls: named ones by name, the others in hex, C1 as \u.
      {"line1\nline2\r\n\tend", "line1\\nline2\\r\\n\\tend"},
      {"\x1b[31mred\x1b[0m\a\b\f\v", "\\x1b[31mred\\x1b[0m\\a\\b\\f\\v"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f \u0085 \u009b \u00a0", "\\x7f \\u0085 \\u009b \u00a0"},
      // Bytes that are not UTF-8, one escape each.
      {"\xff\xfe ok \xe2\x82 \xc0\xaf \xed\xa0\x80", "\\xff\\xfe ok \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ShownText(text, 2048), shown);
  }
}

TEST(ShownTextTest, LongTextsAreCutOnACharacterOrEscape) {
  const std::string fits(2048, 'a');
  EXPECT_EQ(ShownText(fits, 2048), fits);
  EXPECT_EQ(ShownText(fits + "b", 2048), fits + "… (cut: 2049 bytes in all)");
  // "€" is three bytes: 682 of them fill 2046 of the 2048.
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "€";
  EXPECT_EQ(ShownText(euros, 2048), euros.substr(0, 2046) + "… (cut: 3000 bytes in all)");
  // An escape is never split; the count is of the bytes received.
  const std::string lines(2000, '\n');
  std::string escaped;
  for (int i = 0; i < 1024; ++i) escaped += "\\n";
  EXPECT_EQ(ShownText(lines, 2048), escaped + "… (cut: 2000 bytes in all)");
  EXPECT_EQ(ShownText("ab\x1b", 4), "ab… (cut: 3 bytes in all)");
  EXPECT_EQ(ShownText("abc", 0), "… (cut: 3 bytes in all)");
}

}  // namespace
}  // namespace quillon
