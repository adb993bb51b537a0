#include "text/shown_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "text/ascii.h"
#include "text/quoted_text.h"
#include "text/url_syntax.h"
#include "text/utf8.h"

namespace quillon {
namespace {

constexpr std::string_view kHidden = "***";

// ---- Secrets and their echoes --------------------------------------------------
//
// An echo is read as a graph over the positions of the text: from each
// position one byte leads on as it stands, and an escape that begins there
// leads past its end as the bytes it stands for. The secret is looked for
// along every path at once, so that the raw and the decoded reading and
// any mixture of them count alike: an echo may escape a quote and leave
// a "%41" of the secret as it was. The search runs an automaton over the
// secret's prefixes with one bit for each (shift-and): a position costs a
// few word operations for every 64 bytes of the secret, whatever the text.

// A character as an echo may have written it: the bytes it stands for (a
// code point beyond ASCII as its UTF-8) and its length in the text; length
// 0 when no such character begins there.
struct Unit {
  std::array<unsigned char, 4> bytes{};
  uint8_t count = 0;
  uint8_t length = 0;
};

// The longest unit: a surrogate pair of JSON escapes, or a character
// reference with eight hexadecimal digits, both in UTF-16.
constexpr size_t kLongestUnit = 24;

Unit ByteUnit(unsigned char byte, size_t length) {
  Unit u;
  u.bytes[0] = byte;
  u.count = 1;
  u.length = static_cast<uint8_t>(length);
  return u;
}

Unit CodePointUnit(uint32_t cp, size_t length) {
  Unit u;
  u.length = static_cast<uint8_t>(length);
  auto put = [&u](uint32_t byte) { u.bytes[u.count++] = static_cast<unsigned char>(byte); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6);
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12);
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18);
    put(0x80 | (cp >> 12 & 0x3F));
    put(0x80 | (cp >> 6 & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return u;
}

constexpr bool IsSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
constexpr bool IsHighSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The ASCII characters of the text from a position on: one byte each, or
// in UTF-16LE a byte and a zero byte each. -1 past the end and for any
// other character.
class CharsAt {
 public:
  CharsAt(std::string_view text, size_t at, size_t width) : text_(text), at_(at), width_(width) {}
  int operator[](size_t k) const {
    const size_t i = at_ + k * width_;
    if (i >= text_.size() || text_.size() - i < width_) return -1;
    if (width_ == 2 && text_[i + 1] != '\0') return -1;
    const auto c = static_cast<unsigned char>(text_[i]);
    return c < 0x80 ? c : -1;
  }
  bool StartsWith(std::string_view s) const {
    for (size_t k = 0; k < s.size(); ++k) {
      if ((*this)[k] != static_cast<unsigned char>(s[k])) return false;
    }
    return true;
  }
  // The value of the n hexadecimal digits from character k on, or -1.
  int HexAt(size_t k, size_t n) const {
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      const int c = (*this)[k + i];
      const int digit = c < 0 ? -1 : AsciiHexValue(static_cast<char>(c));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

 private:
  std::string_view text_;
  size_t at_;
  size_t width_;
};

// \uHHHH, and a surrogate pair written as two of them; lengths in characters.
Unit JsonCodeUnitAt(const CharsAt& c) {
  const int v = c.HexAt(2, 4);
  if (v < 0) return {};
  if (!IsSurrogate(v)) return CodePointUnit(v, 6);
  if (!IsHighSurrogate(v) || c[6] != '\\' || c[7] != 'u') return {};
  const int low = c.HexAt(8, 4);
  if (low < 0 || !IsLowSurrogate(low)) return {};
  return CodePointUnit(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00), 12);
}

// &#NNN; or &#xHHH; (up to eight digits, leading zeros counted), or one of
// the five named references of XML.
Unit HtmlReferenceAt(const CharsAt& c) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, byte] : kNamed) {
    if (c.StartsWith(name)) return ByteUnit(byte, name.size());
  }
  if (c[1] != '#') return {};
  const bool hex = c[2] == 'x' || c[2] == 'X';
  const size_t first = hex ? 3 : 2;
  uint32_t value = 0;
  size_t k = first;
  for (; k < first + 8; ++k) {
    const int ch = c[k];
    const int digit = ch < 0                                ? -1
                      : hex                                 ? AsciiHexValue(static_cast<char>(ch))
                      : IsAsciiDigit(static_cast<char>(ch)) ? ch - '0'
                                                            : -1;
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (k == first || c[k] != ';' || value > 0x10FFFF || IsSurrogate(value)) return {};
  return CodePointUnit(value, k + 1);
}

// The escape that begins at the first character: %HH, a JSON escape
// (\" \\ \/ \b \f \n \r \t, \uHHHH) or an HTML character reference; its
// length in characters.
Unit EscapeAt(const CharsAt& c) {
  switch (c[0]) {
    case '%': {
      const int v = c.HexAt(1, 2);
      return v < 0 ? Unit{} : ByteUnit(static_cast<unsigned char>(v), 3);
    }
    case '\\': {
      const int letter = c[1];
      if (letter == '"' || letter == '\\' || letter == '/')
        return ByteUnit(static_cast<unsigned char>(letter), 2);
      if (letter == 'u') return JsonCodeUnitAt(c);
      if (letter < 0) return {};
      if (const char control = JsonEscapedControl(static_cast<char>(letter))) return ByteUnit(control, 2);
      return {};
    }
    case '&':
      return HtmlReferenceAt(c);
    default:
      return {};
  }
}

// The code unit of UTF-16LE at text[at], a surrogate pair as one.
Unit Utf16UnitAt(std::string_view text, size_t at) {
  auto unit = [text](size_t i) -> int {
    if (i >= text.size() || text.size() - i < 2) return -1;
    return static_cast<unsigned char>(text[i]) | static_cast<unsigned char>(text[i + 1]) << 8;
  };
  const int v = unit(at);
  if (v < 0) return {};
  if (!IsSurrogate(v)) return CodePointUnit(v, 2);
  const int low = unit(at + 2);
  if (!IsHighSurrogate(v) || low < 0 || !IsLowSurrogate(low)) return {};
  return CodePointUnit(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00), 4);
}

// The units that begin at text[at] besides its byte as it stands: an
// escape, and when the text may be UTF-16LE, its code unit there and an
// escape written in UTF-16LE. Lengths in bytes; returns their number.
size_t UnitsAt(std::string_view text, size_t at, bool utf16, std::array<Unit, 3>& out) {
  size_t count = 0;
  if (Unit u = EscapeAt(CharsAt(text, at, 1)); u.length > 0) out[count++] = u;
  if (!utf16) return count;
  if (Unit u = Utf16UnitAt(text, at); u.length > 0) out[count++] = u;
  if (Unit u = EscapeAt(CharsAt(text, at, 2)); u.length > 0) {
    u.length = static_cast<uint8_t>(u.length * 2);
    out[count++] = u;
  }
  return count;
}

// The secret as the search looks for it: lower-cased, its own runs of
// blanks and line breaks that hold a line break left out, and blanks at
// either end (which a line break beside them takes in).
std::string Pattern(std::string_view secret) {
  secret = TrimAsciiBlanks(secret);
  std::string out;
  for (size_t at = 0; at < secret.size();) {
    size_t end = at;
    bool breaks = false;
    while (end < secret.size() && (IsAsciiBlank(secret[end]) || secret[end] == '\r' || secret[end] == '\n')) {
      breaks = breaks || secret[end] == '\r' || secret[end] == '\n';
      ++end;
    }
    if (end > at) {
      if (!breaks) out.append(secret.substr(at, end - at));
      at = end;
      continue;
    }
    out += AsciiLower(secret[at++]);
  }
  return out;
}

// The automaton over the prefixes of a pattern. A state is three bit sets,
// bit k standing for "the first k bytes are matched": in a word of the
// text, in a run of blanks, in a run of blanks and line breaks that holds a
// line break. A run of blanks matches the pattern's run as it stands; a
// run with a line break stands between any two of the pattern's
// characters, or for a run of its blanks (a line folded at a blank). Bytes
// are taken in lower case.
class PrefixAutomaton {
 public:
  explicit PrefixAutomaton(std::string_view pattern)
      : length_(pattern.size()), words_(pattern.size() / 64 + 1), masks_(256 * words_), blanks_(words_) {
    for (size_t k = 0; k < length_; ++k) {
      const auto c = static_cast<unsigned char>(pattern[k]);
      masks_[c * words_ + (k + 1) / 64] |= uint64_t{1} << ((k + 1) % 64);
      if (IsAsciiBlank(pattern[k])) blanks_[k / 64] |= uint64_t{1} << (k % 64);
    }
  }

  size_t StateWords() const { return 3 * words_; }
  bool Matched(const uint64_t* state) const { return (state[length_ / 64] >> (length_ % 64)) & 1; }

  // The state after the byte.
  void Step(uint64_t* state, unsigned char byte) const {
    const size_t w = words_;
    uint64_t* word = state;
    uint64_t* blanks = state + w;
    uint64_t* broken = state + 2 * w;
    // A match begins with a character, never with a run of blanks or
    // line breaks: bit 0 stays out of the runs.
    if (byte == '\r' || byte == '\n') {
      for (size_t i = 0; i < w; ++i) {
        broken[i] |= blanks[i] | word[i];
        blanks[i] = word[i] = 0;
      }
      broken[0] &= ~uint64_t{1};
      return;
    }
    const uint64_t* mask = &masks_[static_cast<unsigned char>(AsciiLower(static_cast<char>(byte))) * w];
    if (IsAsciiBlank(static_cast<char>(byte))) {
      for (size_t i = 0; i < w; ++i) blanks[i] |= word[i];
      blanks[0] &= ~uint64_t{1};
      ShiftAnd(word, mask);
      return;
    }
    // A run that held a line break ends: it stood where it began, or for
    // the whole run of blanks of the pattern there (the carry of the sum
    // runs through that run to the byte after it).
    uint64_t carry = 0;
    for (size_t i = 0; i < w; ++i) {
      const uint64_t inside = broken[i] & blanks_[i];
      const uint64_t sum = inside + blanks_[i];
      const uint64_t total = sum + carry;
      carry = static_cast<uint64_t>(sum < inside) | static_cast<uint64_t>(total < sum);
      word[i] |= broken[i] | (total & ~blanks_[i]);
      blanks[i] = broken[i] = 0;
    }
    ShiftAnd(word, mask);
  }

 private:
  void ShiftAnd(uint64_t* bits, const uint64_t* mask) const {
    for (size_t i = words_; i-- > 0;) bits[i] = (bits[i] << 1 | (i > 0 ? bits[i - 1] >> 63 : 0)) & mask[i];
  }

  size_t length_;
  size_t words_;
  std::vector<uint64_t> masks_;   // by byte: bit k + 1 where the pattern has it at k
  std::vector<uint64_t> blanks_;  // bit k where the pattern has a blank at k
};

// Finds the echoes of one secret in texts.
class EchoFinder {
 public:
  explicit EchoFinder(std::string_view secret)
      : pattern_(Pattern(secret)),
        forward_(pattern_),
        backward_(std::string(pattern_.rbegin(), pattern_.rend())),
        state_words_(forward_.StateWords()),
        scratch_(state_words_) {}

  // The spans of the text that are echoes of the secret, in order and
  // apart; echoes that overlap make one span.
  std::vector<std::pair<size_t, size_t>> Spans(std::string_view text);

 private:
  static constexpr size_t kSlots = kLongestUnit + 1;

  // ORs the state after the unit into `to`; true when the unit leads to a
  // state at all.
  bool Feed(const PrefixAutomaton& a, const uint64_t* from, const Unit& u, bool reversed, uint64_t* to) {
    if (std::all_of(from, from + state_words_, [](uint64_t v) { return v == 0; })) return false;
    std::copy(from, from + state_words_, scratch_.begin());
    for (size_t k = 0; k < u.count; ++k) a.Step(scratch_.data(), u.bytes[reversed ? u.count - 1 - k : k]);
    uint64_t any = 0;
    for (size_t i = 0; i < state_words_; ++i) {
      to[i] |= scratch_[i];
      any |= scratch_[i];
    }
    return any != 0;
  }
  // Where the echo that ends at `end` begins: the earliest start at or
  // after `floor`, read backwards from its end.
  size_t StartOf(std::string_view text, size_t floor, size_t end);

  std::string pattern_;
  PrefixAutomaton forward_;
  PrefixAutomaton backward_;
  size_t state_words_;
  std::vector<uint64_t> scratch_;
  std::vector<uint64_t> ring_;
  bool utf16_ = false;
};

std::vector<std::pair<size_t, size_t>> EchoFinder::Spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (pattern_.empty()) return spans;
  // UTF-16LE holds a zero byte for every character of ASCII; a secret
  // beyond ASCII may have none.
  const bool wide_secret = std::any_of(pattern_.begin(), pattern_.end(), [](char c) { return c & 0x80; });
  utf16_ = wide_secret || text.find('\0') != std::string_view::npos;
  // Bytes that may begin an echo: the secret's first, in either case, and
  // those that begin an escape; in UTF-16LE also the two bytes of the
  // secret's first character where that lies beyond ASCII.
  std::array<bool, 256> may_begin{};
  const char first = pattern_[0];
  may_begin[static_cast<unsigned char>(first)] = may_begin[static_cast<unsigned char>(AsciiUpper(first))] =
      true;
  may_begin['%'] = may_begin['\\'] = may_begin['&'] = true;
  int wide_low = -1;
  int wide_high = -1;
  if (char32_t cp = 0; utf16_ && DecodeUTF8(pattern_, &cp) > 1) {
    const uint32_t unit = cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
    wide_low = static_cast<int>(unit & 0xFF);
    wide_high = static_cast<int>(unit >> 8);
  }
  auto may_begin_at = [&](size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    return may_begin[c] ||
           (c == wide_low && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == wide_high);
  };

  // Each slot holds the state of a position ahead: for echoes under way
  // that began after the last span, and for those that began before it.
  const size_t w = state_words_;
  ring_.assign(kSlots * 2 * w, 0);
  auto slot = [this, w](size_t at) { return &ring_[(at % kSlots) * 2 * w]; };
  size_t floor = 0;       // where the last span ended
  size_t busy_until = 0;  // the last position that a state reached
  std::array<Unit, 3> units;
  for (size_t at = 0;; ++at) {
    uint64_t* fresh = slot(at);
    uint64_t* older = fresh + w;
    fresh[0] |= 1;  // an echo may begin here
    const bool older_ends = forward_.Matched(older);
    const bool fresh_ends = forward_.Matched(fresh);
    if (older_ends) {
      spans.back().second = at;
    } else if (fresh_ends) {
      spans.emplace_back(StartOf(text, floor, at), at);
    }
    if (older_ends || fresh_ends) {
      // Whatever is under way now overlaps the span.
      floor = at;
      for (size_t s = 0; s < kSlots; ++s) {
        uint64_t* f = &ring_[s * 2 * w];
        for (size_t i = 0; i < w; ++i) {
          f[w + i] |= f[i];
          f[i] = 0;
        }
      }
      older[0] &= ~uint64_t{1};
      fresh[0] = 1;
    }
    if (at == text.size()) break;
    if (at > busy_until) {
      // Nothing under way: on to the next byte that may begin an echo.
      size_t next = at;
      while (next < text.size() && !may_begin_at(next)) ++next;
      if (next > at) {
        fresh[0] = 0;
        at = next - 1;
        continue;
      }
    }
    auto feed = [&](const Unit& u) {
      uint64_t* to = slot(at + u.length);
      const bool reached_fresh = Feed(forward_, fresh, u, false, to);
      const bool reached_older = Feed(forward_, older, u, false, to + w);
      if (reached_fresh || reached_older) busy_until = std::max(busy_until, at + u.length);
    };
    feed(ByteUnit(static_cast<unsigned char>(text[at]), 1));
    const size_t count = UnitsAt(text, at, utf16_, units);
    for (size_t k = 0; k < count; ++k) feed(units[k]);
    std::fill(fresh, fresh + 2 * w, 0);
  }
  return spans;
}

size_t EchoFinder::StartOf(std::string_view text, size_t floor, size_t end) {
  const size_t w = state_words_;
  std::vector<uint64_t> ring(kSlots * w, 0);
  auto slot = [&ring, w](size_t at) { return &ring[(at % kSlots) * w]; };
  slot(end)[0] = 1;
  size_t start = floor;  // (an echo that ends at `end` begins at or after `floor`)
  size_t lowest = end;   // the lowest position that a state reached
  std::array<Unit, 3> units;
  for (size_t at = end;; --at) {
    uint64_t* state = slot(at);
    if (backward_.Matched(state)) start = at;
    if (at == floor || (at <= lowest && std::all_of(state, state + w, [](uint64_t v) { return v == 0; })))
      break;
    auto feed = [&](const Unit& u, size_t from) {
      if (Feed(backward_, state, u, true, slot(from))) lowest = std::min(lowest, from);
    };
    feed(ByteUnit(static_cast<unsigned char>(text[at - 1]), 1), at - 1);
    for (size_t length = 2; length <= kLongestUnit && length <= at - floor; ++length) {
      const size_t from = at - length;
      const size_t count = UnitsAt(text, from, utf16_, units);
      for (size_t k = 0; k < count; ++k) {
        if (units[k].length == length) feed(units[k], from);
      }
    }
    std::fill(state, state + w, 0);
  }
  return start;
}

// One pass over the text; true when it replaced something.
bool HideSecretOnce(std::string& text, EchoFinder& finder) {
  const auto spans = finder.Spans(text);
  if (spans.empty()) return false;
  std::string out;
  size_t copied = 0;
  for (const auto& [start, end] : spans) {
    out.append(text, copied, start - copied);
    out += kHidden;
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// Counted as it is looked for, without the blanks and line breaks that
// an echo may add or drop.
bool Hideable(std::string_view secret) {
  const std::string pattern = Pattern(secret);
  // A secret made of stars only would be found again in what replaces it.
  return pattern.size() >= kShortestHiddenSecret && pattern.find_first_not_of('*') != std::string::npos;
}

// ---- User information ----------------------------------------------------------

// Replaces every occurrence of the text, also one that a replacement
// brings together from its neighbours.
void HideEverywhere(std::string& text, std::string_view secret) {
  if (secret.empty() || secret.find_first_not_of('*') == std::string_view::npos) return;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at > secret.size() ? at - secret.size() : 0)) {
    text.replace(at, secret.size(), kHidden);
  }
}

// Replaces every occurrence of the word that stands on its own, between
// characters that cannot belong to a host name or a port.
void HideWord(std::string& text, std::string_view word) {
  if (word.empty()) return;
  size_t from = 0;
  for (size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, from)) {
    const size_t end = at + word.size();
    if ((at == 0 || !IsHostNameChar(text[at - 1])) && (end == text.size() || !IsHostNameChar(text[end]))) {
      text.replace(at, word.size(), kHidden);
      from = at + kHidden.size();
    } else {
      from = at + 1;
    }
  }
}

// The host and port that a reader splitting the text at its first "@"
// takes, when they lie inside the user information: with a password that
// holds an "@" or "/" of its own, such a reader takes a piece of the
// password for the proxy's name, and names it in its errors.
std::vector<std::string_view> MisreadHostAndPort(std::string_view text) {
  const std::string_view info = UserInfo(text);
  if (const size_t sep = text.find("://");
      sep != std::string_view::npos && IsUrlScheme(text.substr(0, sep))) {
    text.remove_prefix(sep + 3);
  }
  const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  const size_t at = authority.find('@');
  const size_t start = at == std::string_view::npos ? 0 : at + 1;
  if (start >= info.size()) return {};
  const std::string_view host_port = authority.substr(start);
  const size_t colon = host_port.find(':');
  const std::string_view host = host_port.substr(0, colon);
  // A reader names only a host and a port it could read.
  if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) return {};
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), IsAsciiDigit)) return {host};
  return {host, port};
}

// Characters that end a URL inside a message: blanks, controls, quotes and
// the brackets that messages put around URLs.
bool EndsUrl(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Hides the user information of each "scheme://user-info@host" in the text.
void HideUrlUserInfo(std::string& text) {
  for (size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
    size_t start = sep;
    while (start > 0 && (IsAsciiAlnum(text[start - 1]) || text[start - 1] == '+' || text[start - 1] == '-' ||
                         text[start - 1] == '.')) {
      --start;
    }
    if (start == sep) continue;
    const size_t authority = sep + 3;
    size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !EndsUrl(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    const size_t at = std::string_view(text).substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) continue;
    if (std::string_view(text).substr(authority, at) == kHidden) continue;
    text.replace(authority, at, kHidden);
  }
}

// What user information may hold beside letters and digits, but for the
// quotes and brackets that messages put around a URL.
bool IsUserInfoChar(char c) {
  return IsAsciiAlnum(c) || std::string_view("-._~%:+!$*,;=").find(c) != std::string_view::npos;
}

// Replaces the user information where it stands in a URL or proxy text:
// right before "@" and the host, and not the end of a longer one.
void HideBeforeHost(std::string& text, std::string_view info, std::string_view host) {
  if (info.empty() || info.find_first_not_of('*') == std::string_view::npos) return;
  const std::string tail = "@" + std::string(host);
  for (size_t at = text.find(info); at != std::string::npos;) {
    const size_t end = at + info.size();
    if ((at == 0 || !IsUserInfoChar(text[at - 1])) &&
        EqualsIgnoringAsciiCase(std::string_view(text).substr(end, tail.size()), tail)) {
      text.replace(at, info.size(), kHidden);
      at = text.find(info, at + kHidden.size());
    } else {
      at = text.find(info, at + 1);
    }
  }
}

// User information long enough to be told from ordinary words is hidden
// wherever it stands, shorter one only in front of its host: "a" or "a:b"
// would hide those letters in every word of a message.
void HideKnownUserInfo(std::string& text, const std::vector<std::string>& known) {
  for (const auto& k : known) {
    const std::string_view info = UserInfo(k);
    if (info.empty()) continue;
    const std::string_view after = std::string_view(k).substr(info.data() - k.data() + info.size() + 1);
    const std::string_view host = after.substr(0, after.find_first_of(":/?#"));
    for (const std::string& form : {std::string(info), PercentDecoded(info)}) {
      if (form.size() >= kShortestHiddenSecret) {
        HideEverywhere(text, form);
      } else {
        HideBeforeHost(text, form, host);
      }
    }
    for (const std::string_view piece : MisreadHostAndPort(k)) HideWord(text, piece);
  }
}

// Repeats the passes until the text stays: a secret may hold "***" itself,
// and then a replacement may bring it together again. Each round that
// changes the text shortens it or settles a URL's user information at
// "***", so the rounds end.
template <typename Pass>
std::string UntilSettled(std::string_view text, const Pass& pass) {
  std::string out(text);
  for (std::string before; before != out;) {
    before = out;
    pass(out);
  }
  return out;
}

}  // namespace

std::string HideSecret(std::string_view text, std::string_view secret) {
  if (!Hideable(secret)) return std::string(text);
  EchoFinder finder(secret);
  return UntilSettled(text, [&finder](std::string& out) { HideSecretOnce(out, finder); });
}

std::string HideUserInfo(std::string_view text, const std::vector<std::string>& known) {
  return UntilSettled(text, [&known](std::string& out) {
    HideKnownUserInfo(out, known);
    HideUrlUserInfo(out);
  });
}

std::string EscapedText(std::string_view text) { return ShownText(text, std::numeric_limits<size_t>::max()); }

std::string EscapedMessage(std::string_view text) {
  if (!text.ends_with('\n')) return EscapedText(text);
  return EscapedText(text.substr(0, text.size() - 1)) + '\n';
}

std::string ShownUrl(std::string_view url) { return EscapedText(HideUserInfo(url, {std::string(url)})); }

std::string ShownUrl(std::string_view url, std::string_view secret) {
  SecretTexts secrets;
  secrets.AddUrl(url);
  secrets.AddSecret(secret);
  return secrets.Shown(url);
}

void SecretTexts::AddSecret(std::string_view secret) {
  if (!Hideable(secret)) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.emplace_back(secret);
}

void SecretTexts::AddUrl(std::string_view url) {
  if (std::find(urls_.begin(), urls_.end(), url) == urls_.end()) urls_.emplace_back(url);
}

std::string SecretTexts::Hidden(std::string_view text, bool every_url) const {
  // The user information first: it may hold a secret, and then a URL
  // with "***" for a piece of it would no longer be known.
  std::vector<EchoFinder> finders(secrets_.begin(), secrets_.end());
  return UntilSettled(text, [this, &finders, every_url](std::string& out) {
    HideKnownUserInfo(out, urls_);
    for (auto& f : finders) HideSecretOnce(out, f);
    if (every_url) HideUrlUserInfo(out);
  });
}

std::string SecretTexts::HideKnown(std::string_view text) const {
  if (secrets_.empty() && urls_.empty()) return std::string(text);
  return Hidden(text, false);
}

std::string SecretTexts::Shown(std::string_view text) const { return EscapedText(Hidden(text, true)); }

}  // namespace quillon
