// ASCII character classes, letter case and hexadecimal digits, whatever the
// locale: DNS names, option names, URLs and headers are ASCII by rule, and
// <cctype> would follow the C library's locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Space and tab.
constexpr bool IsAsciiBlank(char c) { return c == ' ' || c == '\t'; }
// Space, \t \n \v \f and \r.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// U+0020 to U+007E.
constexpr bool IsAsciiPrint(char c) { return c >= ' ' && c <= '~'; }
// IsAsciiPrint without the space.
constexpr bool IsAsciiGraph(char c) { return c > ' ' && c <= '~'; }

constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// Equal byte for byte once ASCII letters are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int AsciiHexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  return IsAsciiHexDigit(c) ? AsciiLower(c) - 'a' + 10 : -1;
}
// Appends the `digits` lowest hexadecimal digits of v, in lower case.
void AppendHexDigits(std::string& out, std::uint32_t v, int digits);

// The text without the blanks at either end.
std::string_view TrimAsciiBlanks(std::string_view text);

// The letter of C's short escape for a control character (\a \b \f \n \r
// \t \v), or 0.
char CEscapeLetter(char32_t c);
// The letter of JSON's short escape, which has no \a or \v, or 0.
char JsonEscapeLetter(char32_t c);
// The control character that a JSON short escape's letter stands for, or 0.
char JsonEscapedControl(char letter);

}  // namespace quillon
