// Text forms that both sides of the HTTPS client share: a Location resolved
// against the URL it came from, a proxy setting such as HTTPS_PROXY (read
// as libcurl reads it), and the hosts that NO_PROXY sends around the proxy
// (by a rule of the program's own, the same on both platforms). Pure
// functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/error.h"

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
// brackets) around the proxy: the whole value "*" matches every host;
// entries are separated by commas or blanks. An IP address matches an
// entry that is the same address or a network that holds it, in CIDR form
// ("10.0.0.0/8", "fd00::/8"); an IPv6 entry may stand in brackets, and is
// compared as an address, whatever its case or its way of writing zeros.
// A network of 0 bits, or bits that are not a number, compares the whole
// address, as libcurl does for IPv4. A host name matches an entry that is
// the name itself or a domain above it ("example.org" and ".example.org"
// both match www.example.org), ignoring case and a final dot. An entry
// with a port matches no host.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

}  // namespace quillon
