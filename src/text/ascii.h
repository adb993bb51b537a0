// ASCII letter case: only A-Z and a-z change, whatever the locale. DNS
// names, option names and environment variable names fold case this way;
// the <cctype> functions would follow the C library's locale instead.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit (IsAsciiHexDigit).
constexpr int AsciiHexValue(char c) { return IsAsciiDigit(c) ? c - '0' : AsciiLower(c) - 'a' + 10; }

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equal byte for byte once ASCII letters are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace quillon
