// DNS exchanges over POSIX sockets. Sockets are non-blocking and every wait
// is a poll() bounded by a deadline; the address lookup, which has no limit
// of its own, runs as an abandonable call under the set-up deadline.
#include "platform/dns_exchange.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/deadline_call.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Splits "host:port" and "[host]:port"; a host with a colon needs brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("address " + std::string(address) + ": missing ']'");
    host = address.substr(1, close - 1);
    const auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Fail("address " + std::string(address) + ": missing port");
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

LookupResult LookupAddresses(const std::string& host, const std::string& port, int socktype, int extra_flags) {
  LookupResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = extra_flags;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    result.error = gai_strerror(rc);
    return result;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    result.addresses.push_back(a);
  }
  freeaddrinfo(list);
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

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits until the socket is ready for the events or the deadline passes.
Status WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = MillisLeft(deadline);
    if (ms == 0) return Fail("timed out");
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    if (rc > 0) return {};
  }
}

Result<Socket> Connect(const Address& a, int socktype, Clock::time_point deadline) {
  Socket s(::socket(a.storage.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Fail(Errno("socket"));
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return s;
  if (errno != EINPROGRESS) return Fail(Errno("connect"));
  if (auto ok = WaitFor(s.fd(), POLLOUT, deadline); !ok) return Fail("connect: " + ok.error().message());
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(Errno("getsockopt"));
  if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
  return s;
}

// Tries the addresses in order within the set-up deadline. Each attempt gets
// an even share of the time left, but at least 2 seconds while that much is
// left, so the first address of a short list gets a fair chance.
Result<Socket> Dial(std::string_view address, int socktype, Clock::time_point deadline) {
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

Status SendAll(int fd, std::span<const std::uint8_t> data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("send"));
    if (auto ok = WaitFor(fd, POLLOUT, deadline); !ok) return Fail("send: " + ok.error().message());
  }
  return {};
}

Status ReadExactly(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Fail("connection closed by the server");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("recv"));
    if (auto ok = WaitFor(fd, POLLIN, deadline); !ok) return Fail("read: " + ok.error().message());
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
  if (auto ok = SendAll(s->fd(), query, deadline); !ok) return Failed(ok.error().message());
  const std::uint16_t id = QueryId(query);
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(limits.udp_buffer, 512));
  for (;;) {
    // A steady stream of datagrams for other queries never leaves the
    // socket empty, so the deadline is checked here as well as in WaitFor.
    if (Clock::now() >= deadline) return Failed("read: timed out");
    const ssize_t n = ::recv(s->fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed(Errno("recv"));
      if (auto ok = WaitFor(s->fd(), POLLIN, deadline); !ok) return Failed("read: " + ok.error().message());
      continue;
    }
    if (static_cast<std::size_t>(n) < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
    auto decoded = DecodeDnsMessage(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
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
  if (auto ok = SendAll(s->fd(), framed, deadline); !ok) return Failed(ok.error().message());
  std::uint8_t prefix[2];
  if (auto ok = ReadExactly(s->fd(), prefix, 2, deadline); !ok) return Failed(ok.error().message());
  const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  if (length < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  std::vector<std::uint8_t> reply(length);
  if (auto ok = ReadExactly(s->fd(), reply.data(), length, deadline); !ok) return Failed(ok.error().message());
  auto decoded = DecodeDnsMessage(reply);
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = std::move(decoded.message);
  r.error = std::move(decoded.error);
  if (r.ok() && r.reply.header.id != QueryId(query)) r.error = Error("reply carries another ID");
  return r;
}

}  // namespace

DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query, DnsTransport transport,
                              const DnsExchangeLimits& limits) {
  if (query.size() < kDnsHeaderSize) return Failed("query shorter than a DNS header");
  return transport == DnsTransport::kUdp ? ExchangeUdp(address, query, limits) : ExchangeTcp(address, query, limits);
}

}  // namespace quillon
