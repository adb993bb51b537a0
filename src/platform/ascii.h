// ASCII letter case: only A-Z and a-z change, whatever the locale. DNS
// names, option names and environment variable names fold case this way;
// the <cctype> functions would follow the C library's locale instead.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equal byte for byte once ASCII letters are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace quillon
