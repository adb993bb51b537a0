// Text forms that both sides of the HTTPS client share: a Location resolved
// against the URL it came from, a proxy setting such as HTTPS_PROXY, the
// hosts that NO_PROXY sends around the proxy, and URL texts with their user
// information hidden. Pure functions over text; nothing here reads the
// environment or calls the platform.
//
// The proxy rules are those of libcurl, which interprets HTTPS_PROXY and
// NO_PROXY on Linux, so that the same settings take the same route on
// Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quillon {

// The reference resolved against an absolute URL as RFC 3986 (section 5.2)
// resolves it: an absolute URL stands for itself, "//host/p" keeps only the
// base's scheme, "/p" its authority, "p" goes beside the base's last path
// segment, "?q" and "#f" replace only the query or fragment, and "." and
// ".." segments are removed from the path. The scheme comes out in lower
// case. nullopt when the base has no scheme.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference);

// A proxy setting read as libcurl reads it:
// "[scheme://][user[:password]@]host[:port][/anything]", the user
// information ending at its first "@" and percent-decoded.
struct ProxyAddress {
  std::string scheme = "http";  // lower case; http when the text names none
  std::string user;
  std::string password;
  std::string host;  // an IPv6 address keeps its brackets
  int port = 0;      // the scheme's default proxy port when the text names none
};
// The error never holds any part of the text but a valid scheme name, since
// the text may carry a password.
Result<ProxyAddress> ParseProxyAddress(std::string_view text);

// True when NO_PROXY sends the URL host (an IPv6 address with or without
// brackets) around the proxy, as libcurl decides: the whole value "*"
// matches every host; entries are separated by commas or blanks. An IPv4
// host matches an entry that is the same address, or a network in CIDR
// form ("10.0.0.0/8"). Any other host matches an entry that is the host
// itself or a domain above it ("example.org" and ".example.org" both match
// www.example.org), ignoring case and a final dot; an entry with a port
// matches no host.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

// The user information of a URL or proxy text: what stands before its last
// "@", after the scheme and "://" when there are those; empty when there
// is no "@".
std::string_view UserInfo(std::string_view url_text);

// The text with user information shown as "***": the user information of
// each known URL or proxy text (see UserInfo), raw or percent-decoded,
// wherever it stands, and that of each "scheme://user-info@host" in the
// text. A password may hold "@", ":", "/" or "%" and still be found, as
// long as its URL is among the known ones.
std::string RedactUserInfo(std::string_view text, const std::vector<std::string>& known);

}  // namespace quillon
