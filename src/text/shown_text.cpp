#include "text/shown_text.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/ascii.h"
#include "text/quoted_text.h"
#include "text/url_syntax.h"

namespace quillon {
namespace {

constexpr std::string_view kHidden = "***";

// The value of the n hexadecimal digits at text[at], or -1.
int HexAt(std::string_view text, size_t at, size_t n) {
  if (at > text.size() || text.size() - at < n) return -1;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    const int digit = AsciiHexValue(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// ---- Secrets and their echoes --------------------------------------------------

// One character of the text as an echo may have written it: a byte, %HH,
// or a JSON escape (\" \\ \/ \b \f \n \r \t, \uHHHH), with the byte it
// stands for and its length in the text.
struct Unit {
  char value;
  size_t length;
};

Unit UnitAt(std::string_view text, size_t at, bool decode) {
  const char c = text[at];
  if (!decode) return {c, 1};
  if (c == '%') {
    const int v = HexAt(text, at + 1, 2);
    if (v >= 0) return {static_cast<char>(v), 3};
  } else if (c == '\\' && at + 1 < text.size()) {
    const char letter = text[at + 1];
    if (letter == '"' || letter == '\\' || letter == '/') return {letter, 2};
    if (const char control = JsonEscapedControl(letter)) return {control, 2};
    if (letter == 'u') {
      // Beyond ASCII the code point stands for no byte of a secret.
      const int v = HexAt(text, at + 2, 4);
      if (v >= 0) return {v < 0x80 ? static_cast<char>(v) : '\0', 6};
    }
  }
  return {c, 1};
}

// The secret as EchoSpans looks for it: lower-cased, its own runs of blanks
// and line breaks that hold a line break left out, and blanks at either end
// (which a line break beside them takes in).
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

// The spans of the text that are echoes of the secret, found in one pass:
// the text is read as units (decoded when `decode`), lower-cased, with every
// run of blanks and line breaks that holds a line break left out, and the
// secret, lower-cased too, is looked for in what remains (Knuth, Morris and
// Pratt: each unit is looked at once, whatever the text).
std::vector<std::pair<size_t, size_t>> EchoSpans(std::string_view text, std::string_view secret,
                                                 bool decode) {
  const std::string pattern = Pattern(secret);
  const size_t m = pattern.size();
  if (m == 0) return {};
  std::vector<size_t> fallback(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fallback[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fallback[i] = k;
  }
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<size_t> starts(m);  // where the last m units began, by their number modulo m
  size_t matched = 0;
  size_t count = 0;
  auto feed = [&](char value, size_t start, size_t end) {
    const char c = AsciiLower(value);
    starts[count % m] = start;
    ++count;
    while (matched > 0 && c != pattern[matched]) matched = fallback[matched - 1];
    if (c == pattern[matched]) ++matched;
    if (matched == m) {
      spans.emplace_back(starts[(count - m) % m], end);
      matched = 0;
    }
  };
  // Blanks wait until it is known whether their run holds a line break.
  struct Blank {
    char value;
    size_t start;
    size_t end;
  };
  std::vector<Blank> blanks;
  bool run_breaks = false;
  for (size_t at = 0; at < text.size();) {
    const Unit u = UnitAt(text, at, decode);
    const size_t start = at;
    at += u.length;
    if (u.value == '\r' || u.value == '\n') {
      run_breaks = true;
      continue;
    }
    if (IsAsciiBlank(u.value)) {
      blanks.push_back({u.value, start, at});
      continue;
    }
    if (!run_breaks) {
      for (const Blank& b : blanks) feed(b.value, b.start, b.end);
    }
    blanks.clear();
    run_breaks = false;
    feed(u.value, start, at);
  }
  return spans;
}

// One pass over the text; true when it replaced something.
bool HideSecretOnce(std::string& text, std::string_view secret) {
  // The secret may also stand as it is where the decoding reads escapes:
  // it holds a "%" or "\" itself, or one stands right before it ("%6" and
  // a secret that begins with "a" read as "%6a").
  auto spans = EchoSpans(text, secret, true);
  auto raw = EchoSpans(text, secret, false);
  if (spans.empty() && raw.empty()) return false;
  spans.insert(spans.end(), raw.begin(), raw.end());
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t copied = 0;
  for (const auto& [start, end] : spans) {
    if (end <= copied) continue;  // within a span already hidden
    out.append(text, copied, start > copied ? start - copied : 0);
    if (start >= copied) out += kHidden;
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

void HideKnownUserInfo(std::string& text, const std::vector<std::string>& known) {
  for (const auto& k : known) {
    const std::string_view info = UserInfo(k);
    HideEverywhere(text, info);
    HideEverywhere(text, PercentDecoded(info));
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
  return UntilSettled(text, [secret](std::string& out) { HideSecretOnce(out, secret); });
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

void SecretTexts::AddSecret(std::string_view secret) {
  if (!Hideable(secret)) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.emplace_back(secret);
}

void SecretTexts::AddUrl(std::string_view url) {
  if (std::find(urls_.begin(), urls_.end(), url) == urls_.end()) urls_.emplace_back(url);
}

std::string SecretTexts::HideKnown(std::string_view text) const {
  if (secrets_.empty() && urls_.empty()) return std::string(text);
  // The user information first: it may hold a secret, and then a URL
  // with "***" for a piece of it would no longer be known.
  return UntilSettled(text, [this](std::string& out) {
    HideKnownUserInfo(out, urls_);
    for (const auto& s : secrets_) HideSecretOnce(out, s);
  });
}

std::string SecretTexts::Shown(std::string_view text) const {
  return EscapedText(UntilSettled(text, [this](std::string& out) {
    HideKnownUserInfo(out, urls_);
    for (const auto& s : secrets_) HideSecretOnce(out, s);
    HideUrlUserInfo(out);
  }));
}

}  // namespace quillon
