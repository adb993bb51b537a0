// Addresses of DNS servers as the exchange and the platform's sockets share
// them: the transports, the clock of their deadlines, the platform's socket
// address copied as it stands, "host:port" texts, the order in which a
// server's addresses are tried, and the error of an address this host
// cannot send to.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/error.h"

namespace quillon {

using DnsClock = std::chrono::steady_clock;

enum class DnsTransport { kUdp, kTcp };

// One address of a server as the resolver gave it, in the socket address
// form of the platform (copied, never interpreted outside the platform's
// file).
struct DnsServerAddress {
  int family = 0;
  std::array<std::uint8_t, 128> bytes{};
  std::size_t length = 0;
};

// The host cannot send to the address at all: no route to its network or
// host, no local address to send from, no support for its address family
// (typically an IPv6 address on an IPv4-only host), or an address that
// needs an interface named with it (a link-local IPv6 address without its
// scope, as an AAAA record gives it). Found when the socket is made, when
// its connect starts or when it sends, never from what the network answers
// later. An exchange error that has this cause carries it as an error of
// its own whose text is the system's reason ("Network is unreachable"):
// Find(kErrAddressUnreachable)->message().
inline constexpr ErrorKind kErrAddressUnreachable{"the address cannot be reached from this host"};

// The error of a failed socket call, "what: reason"; when the host cannot
// send to the address at all, it wraps an error of kErrAddressUnreachable
// whose text is the reason alone.
Error DnsSocketError(std::string_view what, const std::string& reason, bool unreachable);

// Splits "host:port" and "[host]:port"; a host with a colon needs brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// The reverse: brackets around a host with a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// The "host:port" a nameserver is contacted at: the name with ":53",
// unless it holds a ":" already.
std::string NameserverAddress(const std::string& nameserver);

// The addresses with each one kept once, at its first place: a resolver may
// hand the same address back twice.
std::vector<DnsServerAddress> WithoutRepeats(std::vector<DnsServerAddress> addresses);

// The addresses in the order they are tried: the families take turns, each
// family's addresses in the resolver's order, the family of the first
// address first.
std::vector<DnsServerAddress> InterleaveAddressFamilies(std::span<const DnsServerAddress> addresses);

}  // namespace quillon
