// The PEM line reader: the plain form of nearly every certificate bundle,
// read without OpenSSL.
#include "http/pem_text.h"

#include <array>
#include <cstring>
#include <utility>

#include "text/ascii.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What a byte is in a PEM line: a base64 digit's value, the padding, any
// other printable ASCII character, or anything else.
constexpr std::uint8_t kPadding = 64;
constexpr std::uint8_t kPrintable = 65;
constexpr std::uint8_t kOther = 66;

constexpr std::array<std::uint8_t, 256> kPemBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsAsciiPrint(static_cast<char>(c)) ? kPrintable : kOther;
  for (int i = 0; i < 26; ++i)
    t['A' + i] = static_cast<std::uint8_t>(i), t['a' + i] = static_cast<std::uint8_t>(26 + i);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = kPadding;
  return t;
}();

}  // namespace

std::optional<std::vector<Bytes>> ReadPlainPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // OpenSSL reads lines in pieces of 254 bytes; below that a line is one.
  constexpr std::size_t kMaxLine = 200;
  std::vector<Bytes> blocks;
  bool in_block = false;
  Bytes der;
  std::uint32_t bits = 0;  // the digits of the quantum begun
  int digits = 0;
  int padding = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = newline != nullptr ? newline : end;
    std::string_view line(p, static_cast<std::size_t>(line_end - p));
    p = newline != nullptr ? newline + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return std::nullopt;
    if (!in_block) {
      if (line.starts_with("-----")) {
        if (line != kBegin) return std::nullopt;
        in_block = true;
        der.clear();
        der.reserve(2048);
        bits = 0, digits = 0, padding = 0;
        continue;
      }
      for (const char c : line) {
        if (kPemBytes[static_cast<std::uint8_t>(c)] == kOther) return std::nullopt;
      }
      continue;
    }
    if (line == kEnd) {
      // "xx==" and "xxx=" end the last quantum; nothing may follow them.
      if (padding == 2 && digits == 2) {
        der.push_back(static_cast<std::uint8_t>(bits >> 4));
      } else if (padding == 1 && digits == 3) {
        der.push_back(static_cast<std::uint8_t>(bits >> 10));
        der.push_back(static_cast<std::uint8_t>(bits >> 2));
      } else if (padding != 0 || digits != 0) {
        return std::nullopt;
      }
      if (der.empty()) return std::nullopt;
      blocks.push_back(std::move(der));
      der = Bytes();
      in_block = false;
      continue;
    }
    if (line.empty()) return std::nullopt;
    // Whole quanta four digits at a time; the slow loop below takes the
    // rest, padding and anything that is not a digit.
    std::size_t i = 0;
    if (digits == 0 && padding == 0) {
      const std::size_t quanta = line.size() / 4;
      const std::size_t start = der.size();
      der.resize(start + quanta * 3);
      std::uint8_t* out = der.data() + start;
      for (; i + 4 <= line.size(); i += 4) {
        const std::uint32_t a = kPemBytes[static_cast<std::uint8_t>(line[i])];
        const std::uint32_t b = kPemBytes[static_cast<std::uint8_t>(line[i + 1])];
        const std::uint32_t c = kPemBytes[static_cast<std::uint8_t>(line[i + 2])];
        const std::uint32_t d = kPemBytes[static_cast<std::uint8_t>(line[i + 3])];
        if ((a | b | c | d) >= kPadding) break;
        const std::uint32_t q = (a << 18) | (b << 12) | (c << 6) | d;
        *out++ = static_cast<std::uint8_t>(q >> 16);
        *out++ = static_cast<std::uint8_t>(q >> 8);
        *out++ = static_cast<std::uint8_t>(q);
      }
      der.resize(static_cast<std::size_t>(out - der.data()));
    }
    for (const char c : line.substr(i)) {
      const std::uint8_t v = kPemBytes[static_cast<std::uint8_t>(c)];
      if (v < kPadding && padding == 0) {
        bits = (bits << 6) | v;
        if (++digits == 4) {
          der.push_back(static_cast<std::uint8_t>(bits >> 16));
          der.push_back(static_cast<std::uint8_t>(bits >> 8));
          der.push_back(static_cast<std::uint8_t>(bits));
          bits = 0, digits = 0;
        }
      } else if (v == kPadding && padding < 2) {
        ++padding;
      } else {
        return std::nullopt;
      }
    }
  }
  if (in_block) return std::nullopt;
  return blocks;
}

}  // namespace quillon
