// UTF-8 decoding and the trimming of Unicode white space.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

namespace quillon {
namespace {

TEST(Utf8Test, DecodesShortestFormsOnly) {
  // bytes, code point, length (0: not valid UTF-8 at the front)
  const std::tuple<std::string_view, char32_t, size_t> cases[] = {
      {"a", 'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBFz", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xC0\x80", 0, 0},          // overlong
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x80", 0, 0},      // cut short
      {"\xE2\x28\xA1", 0, 0},  // a continuation byte missing
  };
  for (const auto& [bytes, rune, length] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    char32_t r = 0xFFFFFFFF;
    EXPECT_EQ(DecodeUTF8(bytes, &r), length);
    if (length != 0) {
      EXPECT_EQ(r, rune);
    }
  }
}

TEST(Utf8Test, UnicodeSpace) {
  for (const char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                           0x2029, 0x202F, 0x205F, 0x3000}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_TRUE(IsUnicodeSpace(r));
  }
  // Zero-width and other format characters are not white space.
  for (const char32_t r : {0x00, 0x08, 0x0E, 0x1C, 0x21, 0x7F, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_FALSE(IsUnicodeSpace(r));
  }
}

TEST(Utf8Test, TrimsWhiteSpaceOfWholeCharactersOnly) {
  // text, trimmed at the start, trimmed at the end
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {" a b ", "a b ", " a b"},
      {"\xC2\xA0"
       "a"
       "\xE3\x80\x80",
       "a\xE3\x80\x80",
       "\xC2\xA0"
       "a"},
      {"\xE2\x80\x8A"
       "a"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "a\xE2\x80\xA8\xE2\x80\xA9",
       "\xE2\x80\x8A"
       "a"},
      // U+200B ZERO WIDTH SPACE and U+FEFF stay.
      {"\xE2\x80\x8B"
       "a"
       "\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a"
       "\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a"
       "\xEF\xBB\xBF"},
      // Pieces of a space's encoding are not white space.
      {"\xA0"
       "a"
       "\xC2",
       "\xA0"
       "a"
       "\xC2",
       "\xA0"
       "a"
       "\xC2"},
      {"\x80\x80"
       "a"
       "\xE2\x80",
       "\x80\x80"
       "a"
       "\xE2\x80",
       "\x80\x80"
       "a"
       "\xE2\x80"},
      // A space behind a stray continuation byte is not a whole character.
      {"a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80"},
      {"a\xC3\xC2\xA0", "a\xC3\xC2\xA0", "a\xC3"},
  };
  for (const auto& [text, left, right] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(TrimUnicodeSpaceLeft(text), left);
    EXPECT_EQ(TrimUnicodeSpaceRight(text), right);
    EXPECT_EQ(TrimUnicodeSpace(text), TrimUnicodeSpaceLeft(TrimUnicodeSpaceRight(text)));
  }
}

}  // namespace
}  // namespace quillon
