// What a platform gives the DNS engine: the resolver's address lookup,
// non-blocking sockets that never wait by themselves, and one wait over
// many sockets that other threads can wake. Each platform file
// (dns_exchange_posix.cpp, dns_exchange_win32.cpp) defines what is declared
// here; the loop (dns_loop.cpp) and the exchange (dns_exchange.cpp) on top
// of it are the same on every platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/dns_address.h"
#include "text/error.h"

namespace quillon {

// One datagram read into the caller's buffer.
struct DnsDatagram {
  std::size_t size = 0;
  // The datagram was larger than the buffer, which holds its first bytes.
  bool truncated = false;
};

// A non-blocking socket: every call returns at once.
class DnsSocket {
 public:
  virtual ~DnsSocket() = default;
  // How the connect started by OpenDnsSocket ended, once a wait for
  // writing found the socket ready.
  virtual Status ConnectResult() = 0;
  // Sends what the socket takes now: the number of bytes, 0 when it takes
  // none (data is never empty).
  virtual Result<std::size_t> TrySend(std::span<const std::uint8_t> data) = 0;
  // Datagram sockets: sends the two datagrams in order, as many as the
  // socket takes now: 0, 1 or 2. An error with the first one sent shows at
  // the next send. Two TrySend calls unless the platform sends both in one.
  virtual Result<std::size_t> TrySendTwo(std::span<const std::uint8_t> first,
                                         std::span<const std::uint8_t> second) {
    auto n = TrySend(first);
    if (!n || *n == 0) return n;
    n = TrySend(second);
    if (!n || *n == 0) return std::size_t{1};
    return std::size_t{2};
  }
  // Stream sockets: the bytes that are there (0 at the end of the stream),
  // nothing when none are.
  virtual Result<std::optional<std::size_t>> TryReceive(std::span<std::uint8_t> buffer) = 0;
  // Datagram sockets: one datagram if one is waiting; nothing when none is.
  virtual Result<std::optional<DnsDatagram>> TryReceiveDatagram(std::span<std::uint8_t> buffer) = 0;
};

struct DnsOpenedSocket {
  std::unique_ptr<DnsSocket> socket;
  // The connect finished at once (always for UDP); otherwise a wait for
  // writing tells when it has ended.
  bool connected = false;
};

// Makes a socket for the transport and starts connecting it to the address.
// Failures that say the host cannot send to the address at all, here and
// in TrySend, carry kErrAddressUnreachable (DnsSocketError).
Result<DnsOpenedSocket> OpenDnsSocket(const DnsServerAddress& address, DnsTransport transport);

enum class DnsWaitFor { kRead, kWrite };

// A wake-up that any thread can send to a poller, made apart from it so
// that a thread may still send one after the poller has gone.
class DnsWaker {
 public:
  virtual ~DnsWaker() = default;
  // Any thread; wake-ups before the poller next looks count as one.
  virtual void Wake() = 0;
};
Result<std::unique_ptr<DnsWaker>> OpenDnsWaker();

// One wait over many sockets and a waker.
class DnsPoller {
 public:
  virtual ~DnsPoller() = default;
  // Watches the socket for what it waits for (a socket with an error or a
  // finished connect counts as ready for either), with the tag to report;
  // called again, changes what it waits for.
  virtual Status Watch(DnsSocket& socket, std::uint64_t tag, DnsWaitFor what) = 0;
  // Before the socket closes.
  virtual void Forget(DnsSocket& socket) = 0;
  // Reports the waker's wake-ups from now on.
  virtual Status WatchWaker(DnsWaker& waker) = 0;
  // Waits until a watched socket is ready, the waker is woken or the
  // timeout passes: the tags of the ready sockets (appended, in no
  // particular order) and whether the waker was woken (its wake-ups are
  // then taken).
  virtual Status Wait(std::chrono::nanoseconds timeout, std::vector<std::uint64_t>& ready, bool& woken) = 0;
};
Result<std::unique_ptr<DnsPoller>> OpenDnsPoller();

// The addresses one lookup found, or why it found none.
struct DnsAddressLookup {
  std::vector<DnsServerAddress> addresses;
  std::string error;
};

// The entries of the platform's getaddrinfo() list, in its order.
template <typename AddrInfo>
std::vector<DnsServerAddress> AddressesOf(const AddrInfo* list) {
  std::vector<DnsServerAddress> addresses;
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(DnsServerAddress::bytes)) continue;
    DnsServerAddress a;
    a.family = ai->ai_family;
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    addresses.push_back(a);
  }
  return addresses;
}

// The address's host and port as numbers in text ("2001:db8::1", "53");
// nothing when the platform cannot write them.
std::optional<std::pair<std::string, std::string>> NumericHostAndPort(const DnsServerAddress& address);

// Asks the platform's resolver for the addresses of host and port, in its
// order. It has no time limit of its own. With numeric_only, only a literal
// address is taken and nothing is looked up.
DnsAddressLookup LookupDnsServerAddresses(const std::string& host, const std::string& port,
                                          bool numeric_only);

}  // namespace quillon
