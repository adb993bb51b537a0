// What a platform gives the DNS exchange: a connected, non-blocking socket
// to one server whose every wait is bounded by a deadline, and the dial that
// makes it. The exchange itself (dns_exchange.cpp) frames the query and
// judges the reply the same way on every platform. The helpers below are the
// platform-independent parts of a dial: splitting the address, the lookup
// under the set-up deadline, and sharing that deadline among the addresses.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/deadline_call.h"
#include "platform/dns_exchange.h"
#include "platform/error.h"

namespace quillon {

using DnsClock = std::chrono::steady_clock;

// One datagram read into the caller's buffer.
struct DnsDatagram {
  std::size_t size = 0;
  // The datagram was larger than the buffer, which holds its first bytes.
  bool truncated = false;
};

class DnsSocket {
 public:
  virtual ~DnsSocket() = default;
  // Sends all of the bytes; a failure or the deadline ends it with
  // "send: ..." or the system's text for the call.
  virtual Status SendAll(std::span<const std::uint8_t> data, DnsClock::time_point deadline) = 0;
  // Stream sockets: reads exactly out.size() bytes ("read: timed out" at the
  // deadline, "connection closed by the server" at the end of the stream).
  virtual Status ReadExactly(std::span<std::uint8_t> out, DnsClock::time_point deadline) = 0;
  // Datagram sockets: reads one datagram if one is waiting, without waiting;
  // nothing when none is.
  virtual Result<std::optional<DnsDatagram>> TryReceiveDatagram(std::span<std::uint8_t> buffer) = 0;
  // Waits until the socket can be read or the deadline passes ("timed out").
  virtual Status WaitReadable(DnsClock::time_point deadline) = 0;
};

// Resolves the address and connects to it before the set-up deadline.
// Each platform file defines it.
Result<std::unique_ptr<DnsSocket>> DialDnsServer(std::string_view address, DnsTransport transport,
                                                 DnsClock::time_point deadline);

// Splits "host:port" and "[host]:port"; a host with a colon needs brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The addresses one lookup found, or why it found none.
template <typename Address>
struct DnsAddressLookup {
  std::vector<Address> addresses;
  std::string error;
};

// The addresses of the server at "host:port". `lookup(host, port,
// numeric_only)` asks the platform's resolver. Literal addresses need no
// lookup and no thread; names are looked up as an abandonable call under the
// deadline, since the resolver has no limit of its own. `lookup` is copied
// into that call and must own what it uses.
template <typename Address, typename Lookup>
Result<std::vector<Address>> ResolveDnsServer(std::string_view address, DnsClock::time_point deadline,
                                              Lookup lookup) {
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(parts.error());
  const auto& [host, port] = *parts;
  DnsAddressLookup<Address> literal = lookup(host, port, true);
  if (!literal.addresses.empty()) return literal.addresses;
  auto looked_up = CallWithDeadline<DnsAddressLookup<Address>>(
      deadline, [host = host, port = port, lookup] { return lookup(host, port, false); });
  if (!looked_up) return Fail("lookup of " + host + ": no answer in time");
  if (looked_up->addresses.empty()) return Fail("lookup of " + host + ": " + looked_up->error);
  return std::move(looked_up->addresses);
}

// Tries the addresses in order within the set-up deadline with
// `connect(address, attempt_deadline)`. Each attempt gets an even share of
// the time left, but at least 2 seconds while that much is left, so the
// first address of a short list gets a fair chance.
template <typename Address, typename Connect>
auto ConnectToFirst(std::string_view address, const std::vector<Address>& addresses,
                    DnsClock::time_point deadline, Connect connect)
    -> decltype(connect(addresses.front(), deadline)) {
  std::string last_error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = DnsClock::now();
    if (now >= deadline) return Fail("connect to " + std::string(address) + ": timed out");
    auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
    const auto minimum = std::chrono::seconds(2);
    if (share < minimum) share = std::min<DnsClock::duration>(deadline - now, minimum);
    auto s = connect(addresses[i], now + share);
    if (s) return s;
    last_error = s.error().message();
  }
  return Fail("connect to " + std::string(address) + ": " + last_error);
}

}  // namespace quillon
