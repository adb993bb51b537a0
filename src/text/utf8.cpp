#include "text/utf8.h"

#include "text/ascii.h"

namespace quillon {

size_t DecodeUTF8(std::string_view s, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&s](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto low6 = [&s](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *out = (static_cast<char32_t>(b0 & 0x1F) << 6) | low6(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (low6(1) << 6) | low6(2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *out = r;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (low6(1) << 12) | (low6(2) << 6) | low6(3);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *out = r;
    return 4;
  }
  return 0;
}

bool IsUnicodeSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

namespace {

// The length of the white space character at the front of the text, or 0.
size_t SpaceLength(std::string_view text) {
  if (static_cast<unsigned char>(text.front()) < 0x80) return IsAsciiSpace(text.front()) ? 1 : 0;
  char32_t r = 0;
  const size_t width = DecodeUTF8(text, &r);
  return width != 0 && IsUnicodeSpace(r) ? width : 0;
}

}  // namespace

std::string_view TrimUnicodeSpaceLeft(std::string_view text) {
  while (!text.empty()) {
    const size_t n = SpaceLength(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view TrimUnicodeSpaceRight(std::string_view text) {
  while (!text.empty()) {
    // The last character starts at the last byte that is not a
    // continuation byte, at most three bytes back.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (SpaceLength(text.substr(start)) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  return TrimUnicodeSpaceRight(TrimUnicodeSpaceLeft(text));
}

}  // namespace quillon
