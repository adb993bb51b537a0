/*
 * Folds ASCII case, trims blanks, writes hex digits and maps control characters to and from their
 * short escapes. The escape lookups scan one shared table, so both directions agree. Nothing here
 * keeps mutable state.
 */
#include "text/ascii.h"

#include <algorithm>

namespace quillon {
namespace {

struct ShortEscape {
  char control;
  char letter;
  // False for \a and \v, which hides the row from both JSON lookups.
  bool json;
};

constexpr ShortEscape kShortEscapes[] = {
    {'\a', 'a', false}, {'\b', 'b', true}, {'\f', 'f', true},  {'\n', 'n', true},
    {'\r', 'r', true},  {'\t', 't', true}, {'\v', 'v', false},
};

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // Picks the char overload, so this is no recursion; bytes of 0x80 and above pass unchanged.
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

void AppendHexDigits(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first: v = 0x1f with digits = 2 shifts by 4, then 0, giving "1f". More than 8
  // digits would overshift.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

std::string_view TrimAsciiBlanks(std::string_view text) {
  while (!text.empty() && IsAsciiBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiBlank(text.back())) text.remove_suffix(1);
  // Still points into the caller's buffer, which must outlive it.
  return text;
}

char CEscapeLetter(char32_t c) {
  for (const ShortEscape& e : kShortEscapes) {
    // Compared at full width, so U+010A does not match \n (0x0A).
    if (c == static_cast<unsigned char>(e.control)) return e.letter;
  }
  return 0;
}

char JsonEscapeLetter(char32_t c) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.json && c == static_cast<unsigned char>(e.control)) return e.letter;
  }
  return 0;
}

char JsonEscapedControl(char letter) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.json && letter == e.letter) return e.control;
  }
  return 0;
}

}  // namespace quillon
