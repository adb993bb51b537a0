// DNS exchanges over Winsock. Sockets are non-blocking and every wait is a
// select() bounded by a deadline; the address lookup, which has no limit of
// its own, runs as an abandonable call under the set-up deadline.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/deadline_call.h"
#include "platform/dns_exchange.h"
#include "platform/text_win32.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once and stays up for the life of the process.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

struct Address {
  sockaddr_storage storage{};
  int length = 0;
};

std::string SocketError(const char* what, int code) {
  return std::string(what) + ": " + SystemErrorText(static_cast<DWORD>(code));
}
std::string SocketError(const char* what) { return SocketError(what, WSAGetLastError()); }

// Splits "host:port" and "[host]:port"; a host with a colon needs brackets.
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

struct LookupResult {
  std::vector<Address> addresses;
  std::string error;
};

LookupResult LookupAddresses(const std::string& host, const std::string& port, int socktype,
                             int extra_flags) {
  LookupResult result;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = extra_flags;
  ADDRINFOW* list = nullptr;
  const std::wstring whost = WideFromUTF8(host);
  const std::wstring wport = WideFromUTF8(port);
  const int rc = GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &list);
  if (rc != 0) {
    result.error = SystemErrorText(static_cast<DWORD>(rc));
    return result;
  }
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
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

Result<std::vector<Address>> Resolve(std::string_view address, int socktype, Clock::time_point deadline) {
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(parts.error());
  const auto& [host, port] = *parts;
  // Literal addresses need no lookup and no thread.
  LookupResult literal = LookupAddresses(host, port, socktype, AI_NUMERICHOST);
  if (!literal.addresses.empty()) return literal.addresses;
  auto looked_up = CallWithDeadline<LookupResult>(
      deadline, [host = host, port = port, socktype] { return LookupAddresses(host, port, socktype, 0); });
  if (!looked_up) return Fail("lookup of " + host + ": no answer in time");
  if (looked_up->addresses.empty()) return Fail("lookup of " + host + ": " + looked_up->error);
  return std::move(looked_up->addresses);
}

enum class Ready { kRead, kWrite };

// Waits until the socket is ready or the deadline passes. For a connect,
// a failed attempt shows in the exception set.
Status WaitFor(SOCKET s, Ready what, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("timed out");
    const long long capped = std::min<long long>(left, 60'000'000);
    timeval tv{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
    fd_set rd;
    fd_set wr;
    fd_set ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (what == Ready::kRead) {
      FD_SET(s, &rd);
    } else {
      FD_SET(s, &wr);
      FD_SET(s, &ex);
    }
    const int rc = ::select(0, &rd, &wr, &ex, &tv);
    if (rc == SOCKET_ERROR) return Fail(SocketError("select"));
    if (rc > 0) return {};
  }
}

Result<Socket> Connect(const Address& a, int socktype, Clock::time_point deadline) {
  Socket s(::socket(a.storage.ss_family, socktype, socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP));
  if (!s.valid()) return Fail(SocketError("socket"));
  // Not inherited by programs this process may start.
  SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  if (ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return Fail(SocketError("ioctlsocket"));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return s;
  const int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return Fail(SocketError("connect", err));
  if (auto ok = WaitFor(s.get(), Ready::kWrite, deadline); !ok)
    return Fail("connect: " + ok.error().message());
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    return Fail(SocketError("getsockopt"));
  }
  if (so_error != 0) return Fail(SocketError("connect", so_error));
  return s;
}

// Tries the addresses in order within the set-up deadline. Each attempt gets
// an even share of the time left, but at least 2 seconds while that much is
// left, so the first address of a short list gets a fair chance.
Result<Socket> Dial(std::string_view address, int socktype, Clock::time_point deadline) {
  if (!WinsockReady()) return Fail("connect to " + std::string(address) + ": Winsock could not be started");
  auto addresses = Resolve(address, socktype, deadline);
  if (!addresses) return Fail(addresses.error());
  std::string last_error;
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline) return Fail("connect to " + std::string(address) + ": timed out");
    auto share = (deadline - now) / static_cast<long>(addresses->size() - i);
    const auto minimum = std::chrono::seconds(2);
    if (share < minimum) share = std::min<Clock::duration>(deadline - now, minimum);
    auto s = Connect((*addresses)[i], socktype, now + share);
    if (s) return s;
    last_error = s.error().message();
  }
  return Fail("connect to " + std::string(address) + ": " + last_error);
}

Status SendAll(SOCKET s, std::span<const std::uint8_t> data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20));
    const int n = ::send(s, reinterpret_cast<const char*>(data.data() + sent), chunk, 0);
    if (n != SOCKET_ERROR) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail(SocketError("send", err));
    if (auto ok = WaitFor(s, Ready::kWrite, deadline); !ok) return Fail("send: " + ok.error().message());
  }
  return {};
}

Status ReadExactly(SOCKET s, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size - got, 1 << 20));
    const int n = ::recv(s, reinterpret_cast<char*>(out + got), chunk, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Fail("connection closed by the server");
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail(SocketError("recv", err));
    if (auto ok = WaitFor(s, Ready::kRead, deadline); !ok) return Fail("read: " + ok.error().message());
  }
  return {};
}

std::uint16_t QueryId(std::span<const std::uint8_t> query) {
  return static_cast<std::uint16_t>((query[0] << 8) | query[1]);
}

DnsExchangeResult Failed(std::string why) {
  DnsExchangeResult r;
  r.error = Error(std::move(why));
  return r;
}

DnsExchangeResult ExchangeUdp(std::string_view address, std::span<const std::uint8_t> query,
                              const DnsExchangeLimits& limits) {
  auto s = Dial(address, SOCK_DGRAM, Clock::now() + limits.setup);
  if (!s) return Failed(s.error().message());
  const auto deadline = Clock::now() + limits.exchange;
  if (auto ok = SendAll(s->get(), query, deadline); !ok) return Failed(ok.error().message());
  const std::uint16_t id = QueryId(query);
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(limits.udp_buffer, 512));
  for (;;) {
    const int n =
        ::recv(s->get(), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      // A datagram larger than the buffer: its first bytes are there, as
      // they would be on POSIX systems.
      if (err == WSAEMSGSIZE) {
        DnsExchangeResult r;
        auto decoded = DecodeDnsMessage(buffer);
        r.has_reply = true;
        r.reply = std::move(decoded.message);
        r.error = decoded.ok() ? Error("reply larger than the receive buffer") : std::move(*decoded.error);
        return r;
      }
      if (err != WSAEWOULDBLOCK) return Failed(SocketError("recv", err));
      if (auto ok = WaitFor(s->get(), Ready::kRead, deadline); !ok)
        return Failed("read: " + ok.error().message());
      continue;
    }
    if (static_cast<std::size_t>(n) < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
    auto decoded =
        DecodeDnsMessage(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (!decoded.ok()) {
      DnsExchangeResult r;
      r.has_reply = true;
      r.reply = std::move(decoded.message);
      r.error = std::move(decoded.error);
      return r;
    }
    // Replies to other queries (late or forged) are not ours.
    if (decoded.message.header.id != id) continue;
    DnsExchangeResult r;
    r.has_reply = true;
    r.reply = std::move(decoded.message);
    return r;
  }
}

DnsExchangeResult ExchangeTcp(std::string_view address, std::span<const std::uint8_t> query,
                              const DnsExchangeLimits& limits) {
  if (query.size() > 65535) return Failed("query longer than 65535 bytes");
  auto s = Dial(address, SOCK_STREAM, Clock::now() + limits.setup);
  if (!s) return Failed(s.error().message());
  const auto deadline = Clock::now() + limits.exchange;
  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto ok = SendAll(s->get(), framed, deadline); !ok) return Failed(ok.error().message());
  std::uint8_t prefix[2];
  if (auto ok = ReadExactly(s->get(), prefix, 2, deadline); !ok) return Failed(ok.error().message());
  const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  if (length < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  std::vector<std::uint8_t> reply(length);
  if (auto ok = ReadExactly(s->get(), reply.data(), length, deadline); !ok)
    return Failed(ok.error().message());
  auto decoded = DecodeDnsMessage(reply);
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = std::move(decoded.message);
  r.error = std::move(decoded.error);
  if (r.ok() && r.reply.header.id != QueryId(query)) r.error = Error("reply carries another ID");
  return r;
}

}  // namespace

DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query,
                              DnsTransport transport, const DnsExchangeLimits& limits) {
  if (query.size() < kDnsHeaderSize) return Failed("query shorter than a DNS header");
  return transport == DnsTransport::kUdp ? ExchangeUdp(address, query, limits)
                                         : ExchangeTcp(address, query, limits);
}

}  // namespace quillon
