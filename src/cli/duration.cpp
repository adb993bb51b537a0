// Duration parsing and printing. The rules follow Go's time.ParseDuration
// and Duration.String to the digit, including their arithmetic: integer
// parts in unsigned 64-bit with overflow checks, fractions through a double
// scaled by the unit.
#include "cli/duration.h"

#include <cstdint>
#include <optional>

#include "text/ascii.h"

namespace quillon {
namespace {

// This is one above the largest int64_t and exactly the magnitude of the smallest. Parsing works
// on magnitudes up to this value and settles the sign at the end, so that the most negative
// duration can be read.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes a text for an error message: quotes and backslashes escaped,
// control and non-ASCII bytes as \xHH.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned char because a signed char would be negative for non-ASCII
  // bytes and fail the test against 0x80.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      AppendHexDigits(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Consumes leading digits; nullopt on overflow past 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
    // This test keeps the multiplication within 64 bits: the largest x that passes is
    // 922337203685477580, and ten times that plus 9 is still far below 2^64. The test after the
    // step therefore sees the true value.
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  // Without digits this removes nothing and returns 0, the same value as for "0". Callers compare
  // the text's size before and after to tell the two apart.
  s.remove_prefix(i);
  return x;
}

// Consumes leading fraction digits; digits that would overflow are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
    // The loop keeps running after an overflow so that the surplus digits are still consumed.
    // Otherwise the caller would find a digit where the unit should start.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    // x and scale move together, so x / scale is the fraction: "25" ends with x = 25 and scale =
    // 100.
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

// Writes the fraction digits of v (prec of them, trailing zeros omitted)
// in front of *w and returns v without them.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  // Digits come out lowest first, and zeros are dropped until the first other digit. With v = 1500
  // and prec = 3 this writes "5", then ".", and returns 1. If all the digits are zero, no point is
  // written either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // This can fail only in the first round, since the unit scan below stops at a digit, a point
    // or the end.
    if (!(s[0] == '.' || IsAsciiDigit(s[0]))) return invalid();
    const size_t before = s.size();
    auto v = LeadingInt(s);
    if (!v) return invalid();
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits may be missing on one side of the point, so ".5s" and "5.s" pass, but not on both.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsAsciiDigit(s[i]))) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitValue(u);
    if (!unit) return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing first avoids an overflow in the product. For hours the quotient is 2562047, so
    // "2562048h" is rejected here.
    if (*v > kMaxMagnitude / *unit) return invalid();
    uint64_t value = *v * *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 5 * 360000000000 ns, or half an hour. The
      // cast drops what is left below a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    total += value;
    if (total > kMaxMagnitude) return invalid();
  }
  // The negation is done unsigned, where 2^63 maps to itself and converts to the smallest int64_t.
  // Negating a signed value would overflow there.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The text is built from the end of the buffer backwards, with w at its first character. The
  // longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90 seconds this returns 90 without writing a fraction; the steps below then write 30,
    // "m" and 1, giving "1m30s".
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace quillon
