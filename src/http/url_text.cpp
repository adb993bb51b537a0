#include "http/url_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/ascii.h"
#include "text/url_syntax.h"

namespace quillon {
namespace {

// The length of the scheme at the front of the text, with its ":"; 0 when
// the text does not begin with one.
size_t SchemeLength(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !IsUrlScheme(text.substr(0, colon))) return 0;
  return colon + 1;
}

// ---- References ----------------------------------------------------------------

// The five parts of a URI reference (RFC 3986, appendix B); a part that is
// absent differs from one that is present and empty.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Reference SplitReference(std::string_view text) {
  Reference r;
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    r.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const size_t question = text.find('?'); question != std::string_view::npos) {
    r.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  // A first segment with a colon is a scheme only when it is a valid one;
  // otherwise the whole is a relative path.
  const size_t first_slash = text.find('/');
  const size_t scheme = SchemeLength(text);
  if (scheme != 0 && scheme - 1 < first_slash) {
    r.scheme = text.substr(0, scheme - 1);
    text.remove_prefix(scheme);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const size_t end = text.find('/');
    r.authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  r.path = text;
  return r;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      const std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// ---- NO_PROXY ------------------------------------------------------------------

// A dotted-quad IPv4 address as inet_pton reads it: four decimal numbers
// up to 255, none with a leading zero.
std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < s.size() && IsAsciiDigit(s[digits])) {
      value = value * 10 + static_cast<uint32_t>(s[digits] - '0');
      if (++digits > 3 || value > 255) return std::nullopt;
    }
    if (digits == 0 || (digits > 1 && s[0] == '0')) return std::nullopt;
    s.remove_prefix(digits);
    address = address << 8 | value;
  }
  if (!s.empty()) return std::nullopt;
  return address;
}

// An IPv4 entry: the address itself, or "network/bits" (bits that are not
// a number count as 0, which compares the whole address, as libcurl does).
bool IPv4EntryMatches(uint32_t host, std::string_view entry) {
  unsigned bits = 0;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    for (char c : entry.substr(slash + 1)) {
      if (!IsAsciiDigit(c)) break;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
      if (bits > 32) return false;
    }
    entry = entry.substr(0, slash);
  }
  const auto network = ParseIPv4(entry);
  if (!network) return false;
  if (bits == 0 || bits == 32) return host == *network;
  const uint32_t mask = ~uint32_t{0} << (32 - bits);
  return (host & mask) == (*network & mask);
}

using IPv6Address = std::array<uint8_t, 16>;

// An IPv6 address as inet_pton reads it: eight groups of one to four
// hexadecimal digits, "::" once for a run of zero groups, the last two
// groups possibly written as a dotted quad.
std::optional<IPv6Address> ParseIPv6(std::string_view s) {
  std::array<uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  } else if (s.starts_with(':')) {
    return std::nullopt;
  }
  while (!s.empty()) {
    const size_t end = s.find(':');
    const std::string_view part = s.substr(0, end);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      const auto v4 = ParseIPv4(part);
      if (!v4 || count > 6) return std::nullopt;
      groups[count++] = static_cast<uint16_t>(*v4 >> 16);
      groups[count++] = static_cast<uint16_t>(*v4 & 0xFFFF);
      break;
    }
    if (part.empty() || part.size() > 4 || count == 8 ||
        !std::all_of(part.begin(), part.end(), IsAsciiHexDigit)) {
      return std::nullopt;
    }
    uint16_t value = 0;
    for (char c : part) value = static_cast<uint16_t>(value * 16 + AsciiHexValue(c));
    groups[count++] = value;
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
    if (s.starts_with(':')) {
      if (gap >= 0) return std::nullopt;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a single ":" at the end
    }
  }
  // Without "::" all eight groups are written; with it, it stands for one
  // zero group at least.
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
  std::array<uint16_t, 8> full{};
  const int tail = gap < 0 ? 0 : count - gap;
  for (int i = 0; i < count - tail; ++i) full[i] = groups[i];
  for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  IPv6Address out{};
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xFF);
  }
  return out;
}

// An IPv6 entry: the address, with or without brackets, or "network/bits"
// ("[network]/bits"); bits count as for IPv4 entries. An entry with a port
// ("[fd00::1]:443") matches no host.
bool IPv6EntryMatches(const IPv6Address& host, std::string_view entry) {
  std::string_view bits_text;
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest[0] != '/') return false;
    if (!rest.empty()) bits_text = rest.substr(1);
    entry = entry.substr(1, close - 1);
  } else if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    bits_text = entry.substr(slash + 1);
    entry = entry.substr(0, slash);
  }
  unsigned bits = 0;
  for (char c : bits_text) {
    if (!IsAsciiDigit(c)) break;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
    if (bits > 128) return false;
  }
  const auto network = ParseIPv6(entry);
  if (!network) return false;
  if (bits == 0) bits = 128;
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((host[i] & mask) != ((*network)[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool NameEntryMatches(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() == host.size()) return EqualsIgnoringAsciiCase(entry, host);
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualsIgnoringAsciiCase(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

std::optional<std::string> ResolveReference(std::string_view base_text, std::string_view reference) {
  const Reference base = SplitReference(base_text);
  if (!base.scheme) return std::nullopt;
  const Reference ref = SplitReference(reference);

  std::string_view scheme = *base.scheme;
  std::optional<std::string_view> authority = base.authority;
  std::string path;
  std::optional<std::string_view> query = ref.query;
  if (ref.scheme) {
    scheme = *ref.scheme;
    authority = ref.authority;
    path = RemoveDotSegments(ref.path);
  } else if (ref.authority) {
    authority = ref.authority;
    path = RemoveDotSegments(ref.path);
  } else if (ref.path.empty()) {
    path = std::string(base.path);
    if (!query) query = base.query;
  } else if (ref.path.starts_with('/')) {
    path = RemoveDotSegments(ref.path);
  } else {
    // The reference goes beside the last segment of the base's path.
    std::string merged;
    if (base.authority && base.path.empty()) {
      merged = "/";
    } else if (const size_t slash = base.path.rfind('/'); slash != std::string_view::npos) {
      merged = std::string(base.path.substr(0, slash + 1));
    }
    merged += ref.path;
    path = RemoveDotSegments(merged);
  }

  std::string out = AsciiLower(scheme) + ":";
  if (authority) {
    out += "//";
    out += *authority;
  } else if (path.starts_with("//")) {
    // Without an authority such a path would read back as one.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (ref.fragment) {
    out += '#';
    out += *ref.fragment;
  }
  return out;
}

Result<ProxyAddress> ParseProxyAddress(std::string_view text) {
  ProxyAddress p;
  if (const size_t sep = text.find("://");
      sep != std::string_view::npos && IsUrlScheme(text.substr(0, sep))) {
    p.scheme = AsciiLower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  // A user name or password that holds one of "@/?#" unencoded is the
  // likely cause of a text that does not parse: the error says how to write it.
  const bool may_hold_user_info = text.find('@') != std::string_view::npos;
  auto invalid = [may_hold_user_info](std::string what) {
    if (may_hold_user_info) what += " (write \"@\" as %40 and \"/\" as %2F in a user name or password)";
    return Fail(std::move(what));
  };
  const size_t authority_end = text.find_first_of("/?#");
  // An "@" behind the address belongs to a password with a "/" of its own:
  // libcurl would take a piece of the password for the proxy's name.
  if (authority_end != std::string_view::npos && text.find('@', authority_end) != std::string_view::npos) {
    return invalid("proxy address is not valid");
  }
  text = text.substr(0, authority_end);
  // Like libcurl, the user information ends at the first "@".
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    const std::string_view info = text.substr(0, at);
    const size_t colon = info.find(':');
    p.user = PercentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = PercentDecoded(info.substr(colon + 1));
    text.remove_prefix(at + 1);
  }

  std::string_view host = text;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid("proxy address has an unclosed \"[\"");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return invalid("proxy host is not a valid IPv6 address");
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
    const std::string_view v6 = host.substr(1, host.size() - 2);
    const bool valid = !v6.empty() && std::all_of(v6.begin(), v6.end(), [](char c) {
      return IsAsciiHexDigit(c) || c == ':' || c == '.';
    });
    if (!valid) return invalid("proxy host is not a valid IPv6 address");
  } else {
    if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return invalid("proxy address has no host");
    if (!std::all_of(host.begin(), host.end(), IsHostNameChar))
      return invalid("proxy host name is not valid");
  }
  p.host = std::string(host);

  p.port = p.scheme == "https" ? 443 : 1080;
  if (port && !port->empty()) {
    int value = 0;
    for (char c : *port) {
      if (!IsAsciiDigit(c)) return invalid("proxy port is not a number");
      value = value * 10 + (c - '0');
      if (value > 65535) return invalid("proxy port is out of range");
    }
    if (value == 0) return invalid("proxy port is out of range");
    p.port = value;
  }
  return p;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto ipv4 = ParseIPv4(host);
  const auto ipv6 = ipv4 ? std::nullopt : ParseIPv6(host);
  if (!ipv4 && !ipv6 && host.back() == '.') host.remove_suffix(1);
  size_t i = 0;
  while (i < no_proxy.size()) {
    const auto separates = [](char c) { return IsAsciiBlank(c) || c == ','; };
    while (i < no_proxy.size() && separates(no_proxy[i])) ++i;
    const size_t start = i;
    while (i < no_proxy.size() && !separates(no_proxy[i])) ++i;
    const std::string_view entry = no_proxy.substr(start, i - start);
    if (entry.empty()) continue;
    const bool matches = ipv4   ? IPv4EntryMatches(*ipv4, entry)
                         : ipv6 ? IPv6EntryMatches(*ipv6, entry)
                                : NameEntryMatches(host, entry);
    if (matches) return true;
  }
  return false;
}

}  // namespace quillon
