// The texts of URLs and proxy settings come from the environment
// (HTTPS_PROXY, NO_PROXY) and from servers (Location). The input is split
// at its first two line breaks into A, B and C. Properties:
// - ResolveReference(A, B) succeeds whenever A has a scheme; its result,
//   resolved again against any base, stays as it is (only a base's own
//   path keeps its dot segments), and resolving an empty reference against
//   it drops only the fragment.
//   Where A is a plain https URL and B a plain reference, libcurl resolves
//   B alike.
// - ParseProxyAddress(A) gives a host and a port from 1 to 65535, and an
//   error names nothing of the text. What it reads, libcurl reads alike.
// - NoProxyMatches(B, A) ignores case, matches a host named in the list
//   and every host for "*", and more entries never match less.
// - HideUserInfo(C, {A}) leaves no URL's user information in the text, nor
//   A's where that is long enough to be looked for everywhere, is
//   idempotent, and changes nothing where C holds no "@" and A's user
//   information is too short to be looked for everywhere (and holds none of
//   "@/?#", which would make a reader take a piece of it for the host).
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url_text.h"
#include "text/ascii.h"
#include "text/shown_text.h"
#include "text/url_syntax.h"

namespace {

using quillon::ParseProxyAddress;
using quillon::ResolveReference;

bool Only(std::string_view s, std::string_view allowed) { return s.find_first_not_of(allowed) == s.npos; }

constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// libcurl's resolution of a Location, as the Linux client does it.
std::optional<std::string> LibcurlResolve(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(out);
  return std::string(out);
}

// A path segment "." or "..", in a path with no query or fragment.
bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

void CheckResolve(const std::string& base, const std::string& reference) {
  const auto resolved = ResolveReference(base, reference);
  const size_t colon = base.find(':');
  const bool has_scheme = colon != std::string::npos && colon > 0 &&
                          std::isalpha(static_cast<unsigned char>(base[0])) &&
                          Only(base.substr(0, colon), kSchemeChars) && base.find_first_of("/?#") > colon;
  QUILLON_FUZZ_CHECK(resolved.has_value() == has_scheme, base + " + " + reference);
  if (!resolved) return;
  const auto again = ResolveReference("https://other.example/x/y", *resolved);
  QUILLON_FUZZ_CHECK(again && ResolveReference("https://other.example/x/y", *again) == again,
                     base + " + " + reference + " = " + *resolved);
  // Every path but the base's own comes out without dot segments.
  if (!reference.empty() && reference[0] != '?' && reference[0] != '#') {
    QUILLON_FUZZ_CHECK(again == resolved, base + " + " + reference + " = " + *resolved + " then " + *again);
  }
  const auto without_fragment = ResolveReference(*resolved, "");
  QUILLON_FUZZ_CHECK(without_fragment == resolved->substr(0, resolved->find('#')), *resolved);

  // Against libcurl, where both texts are plain: a lower-case https URL
  // with a path that holds no dot segment (libcurl tidies the base's path
  // before it merges, where the rules of references merge first: "d/.." with
  // "p" gives /b/c/d/p there, /b/c/p in libcurl), and a reference without a scheme, a fragment, an empty
  // query or an empty path segment, which libcurl 7.88 treats in its own
  // way (it drops empty segments, and adds "/" to an empty path). Nor a
  // reference that starts with a dot segment and ends its path in "/"
  // before a query: libcurl drops that "/" ("../?q" from /b/c/d gives
  // /b?q, where the rules of references give /b/?q).
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyz0123456789-._~/;=&";
  const std::string_view head = "https://a.example";
  const bool plain_base = base.starts_with(head) && base.size() > head.size() && base[head.size()] == '/' &&
                          Only(base.substr(head.size()), kPlain) &&
                          base.find("//", head.size()) == std::string::npos &&
                          !HasDotSegment(base.substr(head.size()));
  const bool plain_reference = !reference.empty() && Only(reference, std::string(kPlain) + "?") &&
                               reference.find("?") == reference.rfind("?") && !reference.ends_with("?") &&
                               !reference.starts_with("?") && reference.find("//") == std::string::npos &&
                               !(reference.starts_with(".") && reference.find("/?") != std::string::npos);
  if (plain_base && plain_reference) {
    const auto libcurl = LibcurlResolve(base, reference);
    QUILLON_FUZZ_CHECK(libcurl == resolved, base + " + " + reference + ": " + *resolved + " but libcurl " +
                                                libcurl.value_or("refuses"));
  }
}

void CheckProxy(const std::string& text) {
  auto p = ParseProxyAddress(text);
  if (!p) {
    static constexpr std::string_view kTexts[] = {
        "proxy address has no host",
        "proxy address has an unclosed \"[\"",
        "proxy host is not a valid IPv6 address",
        "proxy host name is not valid",
        "proxy port is not a number",
        "proxy port is out of range",
        "proxy address is not valid",
    };
    constexpr std::string_view kHint = " (write \"@\" as %40 and \"/\" as %2F in a user name or password)";
    std::string_view m = p.error().message();
    if (m.ends_with(kHint)) m.remove_suffix(kHint.size());
    QUILLON_FUZZ_CHECK(std::find(std::begin(kTexts), std::end(kTexts), m) != std::end(kTexts),
                       p.error().message());
    return;
  }
  QUILLON_FUZZ_CHECK(!p->host.empty() && p->port >= 1 && p->port <= 65535, text);
  QUILLON_FUZZ_CHECK(p->host.find('@') == std::string::npos, text);

  // libcurl reads the same parts wherever it reads the text at all, except
  // where it reads more into a text than it says: a scheme with fewer than
  // two slashes ("http:/host"), a scheme guessed from the host's first
  // label (ftp.example).
  const size_t sep = text.find("://");
  if (text.find(":/") != sep || (sep != std::string::npos && text.find(":/", sep + 1) != std::string::npos))
    return;
  if (sep != std::string::npos && (sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
                                   !Only(text.substr(0, sep), kSchemeChars))) {
    return;
  }
  if (sep == std::string::npos) {
    for (const char* guess : {"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3."}) {
      if (quillon::AsciiLower(text).starts_with(guess) ||
          quillon::AsciiLower(text).find(std::string("@") + guess) != std::string::npos)
        return;
    }
  }
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
      CURLUE_OK) {
    return;
  }
  auto part = [&u](CURLUPart which, unsigned flags) {
    char* s = nullptr;
    curl_url_get(u.get(), which, &s, flags);
    std::unique_ptr<char, CurlFree> owned(s);
    return s == nullptr ? std::string() : std::string(s);
  };
  QUILLON_FUZZ_CHECK(part(CURLUPART_SCHEME, 0) == p->scheme, text);
  // libcurl writes IP addresses in their shortest or full form (127.1 is
  // 127.0.0.1, [::0] is [::]).
  const std::string host = part(CURLUPART_HOST, 0);
  if (!Only(host, "0123456789.") && !host.starts_with('[')) {
    QUILLON_FUZZ_CHECK(host == p->host, text + ": " + p->host);
  }
  // libcurl refuses credentials that decode to control characters; the
  // parts it does decode are the same.
  const std::string user = part(CURLUPART_USER, CURLU_URLDECODE);
  if (!user.empty()) QUILLON_FUZZ_CHECK(user == p->user, text + ": " + p->user);
  const std::string password = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!password.empty()) QUILLON_FUZZ_CHECK(password == p->password, text + ": " + p->password);
}

void CheckNoProxy(const std::string& no_proxy, const std::string& host) {
  const bool matches = quillon::NoProxyMatches(no_proxy, host);
  QUILLON_FUZZ_CHECK(
      quillon::NoProxyMatches(quillon::AsciiLower(no_proxy), quillon::AsciiLower(host)) == matches,
      no_proxy + " | " + host);
  if (!host.empty()) QUILLON_FUZZ_CHECK(quillon::NoProxyMatches("*", host), host);
  if (no_proxy != "*" && matches) {
    QUILLON_FUZZ_CHECK(quillon::NoProxyMatches(no_proxy + ",x.invalid", host), no_proxy + " | " + host);
    QUILLON_FUZZ_CHECK(quillon::NoProxyMatches("x.invalid " + no_proxy, host), no_proxy + " | " + host);
  }
  // A plain host name in the list matches itself.
  if (!host.empty() && Only(host, "abcdefghijklmnopqrstuvwxyz0123456789-.") && host.front() != '.' &&
      host.find("..") == std::string::npos) {
    QUILLON_FUZZ_CHECK(quillon::NoProxyMatches(no_proxy + "," + host, host), no_proxy + " | " + host);
  }
}

// No URL of the text keeps its user information: whatever stands between
// "scheme://" and the last "@" of its authority is "***".
void CheckNoUrlUserInfo(const std::string& text, const std::string& original) {
  for (size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
    if (sep == 0 || !std::isalnum(static_cast<unsigned char>(text[sep - 1]))) continue;
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && std::string_view("/?#\"'<>`").find(text[end]) == std::string_view::npos &&
           static_cast<unsigned char>(text[end]) > 0x20 && text[end] != 0x7F) {
      ++end;
    }
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string::npos) continue;
    QUILLON_FUZZ_CHECK(text.substr(start, at) == "***", original + "\n=> " + text);
  }
}

void CheckRedact(const std::string& text, const std::string& known) {
  const std::string out = quillon::HideUserInfo(text, {known});
  const std::string_view info = quillon::UserInfo(known);
  const bool short_info = info.size() < quillon::kShortestHiddenSecret;
  if (!short_info && info.find_first_not_of('*') != std::string_view::npos) {
    QUILLON_FUZZ_CHECK(out.find(info) == std::string::npos, known + "\n" + text + "\n=> " + out);
  }
  CheckNoUrlUserInfo(out, text);
  QUILLON_FUZZ_CHECK(quillon::HideUserInfo(out, {known}) == out, text + "\n=> " + out);
  // Short user information stands before an "@" where it is hidden; the
  // same letters elsewhere stay.
  if (short_info && info.find_first_of("@/?#") == std::string_view::npos &&
      text.find('@') == std::string::npos)
    QUILLON_FUZZ_CHECK(out == text, known + "\n" + text + "\n=> " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
  const std::string a = input.substr(0, first);
  const std::string b =
      first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
  const std::string c = second == std::string::npos ? std::string() : input.substr(second + 1);

  CheckResolve(a, b);
  // libcurl reads C strings: a setting with a NUL in it cannot come from
  // the environment.
  if (a.find('\0') == std::string::npos) CheckProxy(a);
  CheckNoProxy(b, a);
  CheckRedact(c, a);
  return 0;
}
