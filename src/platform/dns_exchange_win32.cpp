// DNS sockets over Winsock. Sockets are non-blocking and every wait is a
// select() bounded by a deadline.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dns_exchange_socket.h"
#include "platform/text_win32.h"

namespace quillon {
namespace {

using Clock = DnsClock;

// Winsock is started once and stays up for the life of the process.
bool WinsockReady() {
  // A function-local static is initialised once even when threads race for it. A failed start is
  // remembered as well and not tried again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// One resolved address, copied so that it outlives the resolver's list. The length is an int
// because Winsock's connect() takes one.
struct Address {
  sockaddr_storage storage{};
  int length = 0;
};

// Takes the code explicitly, for errors that were saved earlier or came from SO_ERROR rather than
// from the thread's last error.
std::string SocketError(const char* what, int code) {
  return std::string(what) + ": " + SystemErrorText(static_cast<DWORD>(code));
}
// Has to run straight after the failed call, since a later call can replace the thread's last
// error.
std::string SocketError(const char* what) { return SocketError(what, WSAGetLastError()); }

DnsAddressLookup<Address> LookupAddresses(const std::string& host, const std::string& port, int socktype,
                                          int extra_flags) {
  DnsAddressLookup<Address> result;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = extra_flags;
  ADDRINFOW* list = nullptr;
  // The wide strings are named so that the pointers passed to GetAddrInfoW stay valid throughout
  // the call.
  const std::wstring whost = WideFromUTF8(host);
  const std::wstring wport = WideFromUTF8(port);
  const int rc = GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &list);
  if (rc != 0) {
    // GetAddrInfoW returns its error code directly, and on Windows the system's message text
    // covers these codes.
    result.error = SystemErrorText(static_cast<DWORD>(rc));
    return result;
  }
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Skips an address that would overrun the storage in the memcpy below.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<int>(ai->ai_addrlen);
    result.addresses.push_back(a);
  }
  FreeAddrInfoW(list);
  if (result.addresses.empty()) result.error = "no addresses";
  return result;
}

enum class Ready { kRead, kWrite };

// Waits until the socket is ready or the deadline passes. For a connect,
// a failed attempt shows in the exception set.
Status WaitFor(SOCKET s, Ready what, Clock::time_point deadline) {
  for (;;) {
    // Rounds up to whole microseconds, the unit of timeval, so that a remaining fraction does not
    // count as a timeout.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("timed out");
    const long long capped = std::min<long long>(left, 60'000'000);
    // With 2.5 s left, 2,500,000 becomes tv_sec 2 and tv_usec 500,000. The 60 s cap keeps both
    // parts well within a long; a longer wait takes several rounds.
    timeval tv{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
    fd_set rd;
    fd_set wr;
    fd_set ex;
    // select() overwrites the sets with its results, so they are built anew in each round.
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (what == Ready::kRead) {
      FD_SET(s, &rd);
    } else {
      FD_SET(s, &wr);
      // Winsock reports a failed connect here and not in the write set. Without this a refused
      // connection would go unnoticed until the deadline.
      FD_SET(s, &ex);
    }
    // Winsock ignores the first argument, which is why it can be 0.
    const int rc = ::select(0, &rd, &wr, &ex, &tv);
    if (rc == SOCKET_ERROR) return Fail(SocketError("select"));
    if (rc > 0) return {};
  }
}

// Owns the socket handle and closes it once, which is why copying is deleted.
class WinsockDnsSocket final : public DnsSocket {
 public:
  explicit WinsockDnsSocket(SOCKET s) : s_(s) {}
  ~WinsockDnsSocket() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  WinsockDnsSocket(const WinsockDnsSocket&) = delete;
  WinsockDnsSocket& operator=(const WinsockDnsSocket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

  Status SendAll(std::span<const std::uint8_t> data, Clock::time_point deadline) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // Winsock takes lengths as int, so the size is capped before the cast. If each chunk is
      // accepted whole, 3,000,000 bytes go out as 1,048,576 twice and then 902,848.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20));
      const int n = ::send(s_, reinterpret_cast<const char*>(data.data() + sent), chunk, 0);
      if (n != SOCKET_ERROR) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      // Saved at once, because the code is needed both for the test and for the message.
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(SocketError("send", err));
      if (auto ok = WaitFor(s_, Ready::kWrite, deadline); !ok) return Fail("send: " + ok.error().message());
    }
    return {};
  }

  // Collects partial reads until the span is full: if 12 bytes are wanted and 5 arrive, the next
  // recv asks for 7 at offset 5. It waits only when nothing is there to read, and an empty span
  // succeeds at once.
  Status ReadExactly(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - got, 1 << 20));
      const int n = ::recv(s_, reinterpret_cast<char*>(out.data() + got), chunk, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // The loop never asks for zero bytes, so a result of 0 can only mean that the server ended
      // the stream.
      if (n == 0) return Fail("connection closed by the server");
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(SocketError("recv", err));
      if (auto ok = WaitFor(s_, Ready::kRead, deadline); !ok) return Fail("read: " + ok.error().message());
    }
    return {};
  }

  Result<std::optional<DnsDatagram>> TryReceiveDatagram(std::span<std::uint8_t> buffer) override {
    const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
    // A size of 0 is an empty datagram and is passed on as a result.
    if (n != SOCKET_ERROR) return DnsDatagram{static_cast<std::size_t>(n), false};
    const int err = WSAGetLastError();
    // A datagram larger than the buffer: its first bytes are there, as
    // they would be on POSIX systems.
    if (err == WSAEMSGSIZE) return DnsDatagram{buffer.size(), true};
    if (err != WSAEWOULDBLOCK) return Fail(SocketError("recv", err));
    // No datagram waiting is a success without a value, which the caller can tell apart from a
    // failure and follow with WaitReadable.
    return std::nullopt;
  }

  Status WaitReadable(Clock::time_point deadline) override { return WaitFor(s_, Ready::kRead, deadline); }

 private:
  SOCKET s_;
};

// Makes one attempt on one address. Each early return destroys the socket object, which closes the
// handle before ConnectToFirst goes on to the next address.
Result<std::unique_ptr<DnsSocket>> Connect(const Address& a, int socktype, Clock::time_point deadline) {
  auto s = std::make_unique<WinsockDnsSocket>(
      ::socket(a.storage.ss_family, socktype, socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP));
  if (!s->valid()) return Fail(SocketError("socket"));
  // Not inherited by programs this process may start.
  SetHandleInformation(reinterpret_cast<HANDLE>(s->get()), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  // Winsock sockets start out blocking. The switch has to come before connect(), which could
  // otherwise block past the deadline.
  if (ioctlsocket(s->get(), FIONBIO, &nonblocking) != 0) return Fail(SocketError("ioctlsocket"));
  if (::connect(s->get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return s;
  const int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return Fail(SocketError("connect", err));
  if (auto ok = WaitFor(s->get(), Ready::kWrite, deadline); !ok)
    return Fail("connect: " + ok.error().message());
  int so_error = 0;
  int len = sizeof so_error;
  // WaitFor returns for a failed attempt as well as for a finished one; SO_ERROR tells them apart,
  // with 0 meaning connected.
  if (::getsockopt(s->get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    return Fail(SocketError("getsockopt"));
  }
  if (so_error != 0) return Fail(SocketError("connect", so_error));
  return s;
}

}  // namespace

Result<std::unique_ptr<DnsSocket>> DialDnsServer(std::string_view address, DnsTransport transport,
                                                 Clock::time_point deadline) {
  // Comes first because the resolver needs a started Winsock as much as the sockets do.
  if (!WinsockReady()) return Fail("connect to " + std::string(address) + ": Winsock could not be started");
  const int socktype = transport == DnsTransport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  // socktype is captured by value because an abandoned lookup may outlast this call.
  auto addresses = ResolveDnsServer<Address>(
      address, deadline, [socktype](const std::string& host, const std::string& port, bool numeric_only) {
        return LookupAddresses(host, port, socktype, numeric_only ? AI_NUMERICHOST : 0);
      });
  if (!addresses) return Fail(addresses.error());
  // Each attempt runs under its own share of the set-up time, so an address that does not answer
  // need not use up the time of those after it.
  return ConnectToFirst(address, *addresses, deadline,
                        [socktype](const Address& a, Clock::time_point attempt_deadline) {
                          return Connect(a, socktype, attempt_deadline);
                        });
}

}  // namespace quillon
