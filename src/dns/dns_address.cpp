/*
 * Splits and joins host and port texts, words the errors of failed socket calls, and prepares a
 * server's address list for trying. The text functions look only at separators and do not check
 * that a host or port is well formed. The list functions treat the address bytes as opaque and
 * keep the incoming order wherever they have no reason to change it.
 */
#include "dns/dns_address.h"

#include <algorithm>

namespace quillon {

// "[::1]:53" gives "::1" and "53". Without brackets the last colon separates, and a colon still
// left in the host makes the text ambiguous, so "::1:53" fails. An empty host passes; an empty
// port does not.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("address " + std::string(address) + ": missing ']'");
    host = address.substr(1, close - 1);
    const auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return Fail("address " + std::string(address) + ": missing port");
    port = rest.substr(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("address " + std::string(address) + ": missing port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail("address " + std::string(address) + ": too many colons");
    }
  }
  if (port.empty()) return Fail("address " + std::string(address) + ": missing port");
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool brackets = host.find(':') != std::string_view::npos;
  return (brackets ? "[" : "") + std::string(host) + (brackets ? "]:" : ":") + std::string(port);
}

std::string NameserverAddress(const std::string& nameserver) {
  return nameserver.find(':') == std::string::npos ? nameserver + ":53" : nameserver;
}

Error DnsSocketError(std::string_view what, const std::string& reason, bool unreachable) {
  std::string message = std::string(what) + ": " + reason;
  if (!unreachable) return Error(std::move(message));
  return Error::Wrap(std::move(message), {Error::Of(kErrAddressUnreachable, reason)});
}

std::vector<DnsServerAddress> WithoutRepeats(std::vector<DnsServerAddress> addresses) {
  // Only the first `length` bytes belong to the address; what lies behind them in the array must
  // not make two equal addresses differ.
  const auto same = [](const DnsServerAddress& a, const DnsServerAddress& b) {
    return a.family == b.family && a.length == b.length &&
           std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.length),
                      b.bytes.begin());
  };
  std::vector<DnsServerAddress> once;
  once.reserve(addresses.size());
  for (const auto& a : addresses) {
    if (std::none_of(once.begin(), once.end(), [&](const DnsServerAddress& b) { return same(a, b); }))
      once.push_back(a);
  }
  return once;
}

std::vector<DnsServerAddress> InterleaveAddressFamilies(std::span<const DnsServerAddress> addresses) {
  // The families in the order of their first address, each with its
  // addresses in the resolver's order.
  std::vector<std::vector<const DnsServerAddress*>> families;
  // The lists hold pointers into the caller's span, so the loop variable must stay a reference; a
  // copy's address would dangle.
  for (const auto& a : addresses) {
    auto family = std::find_if(families.begin(), families.end(),
                               [&a](const auto& f) { return f.front()->family == a.family; });
    if (family == families.end()) {
      families.push_back({&a});
    } else {
      family->push_back(&a);
    }
  }
  std::vector<DnsServerAddress> ordered;
  ordered.reserve(addresses.size());
  // Each round takes the next address of every family that still has one: A1 A2 A3 B1 becomes A1
  // B1 A2 A3. Empty input never enters the loop.
  for (std::size_t round = 0; ordered.size() < addresses.size(); ++round) {
    for (const auto& f : families) {
      if (round < f.size()) ordered.push_back(*f[round]);
    }
  }
  return ordered;
}

}  // namespace quillon
