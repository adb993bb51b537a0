// DNS sockets over POSIX: non-blocking sockets, and poll() over several of
// them bounded by a deadline.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_exchange_socket.h"

namespace quillon {
namespace {

using Clock = DnsClock;

static_assert(sizeof(sockaddr_storage) <= sizeof(DnsServerAddress::bytes));

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The errors of socket(), connect() and send() that say this host cannot
// send to the address at all.
bool IsUnreachable(int err) {
  return err == ENETUNREACH || err == EHOSTUNREACH || err == EADDRNOTAVAIL || err == EAFNOSUPPORT;
}

// The error of a socket call that failed with errno.
Error SocketCallError(const char* what) {
  const int err = errno;
  return DnsSocketError(what, std::strerror(err), IsUnreachable(err));
}

// The error of a connect() that failed with errno. It also refuses with
// EINVAL an address it cannot send to unless it is told an interface: a
// link-local IPv6 address without its scope (fe80::1, not fe80::1%eth0),
// as a nameserver's AAAA record gives it.
Error ConnectCallError() {
  const int err = errno;
  return DnsSocketError("connect", std::strerror(err), IsUnreachable(err) || err == EINVAL);
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

class PosixDnsSocket final : public DnsSocket {
 public:
  explicit PosixDnsSocket(int fd) : fd_(fd) {}
  ~PosixDnsSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixDnsSocket(const PosixDnsSocket&) = delete;
  PosixDnsSocket& operator=(const PosixDnsSocket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  Status ConnectResult() override {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(Errno("getsockopt"));
    if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
    return {};
  }

  Result<std::size_t> TrySend(std::span<const std::uint8_t> data) override {
    for (;;) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return Fail(SocketCallError("send"));
    }
  }

  Result<std::optional<std::size_t>> TryReceive(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Errno("recv"));
    }
  }

  // recvmsg() rather than recv(): only its flags tell that a datagram was
  // cut to the buffer.
  Result<std::optional<DnsDatagram>> TryReceiveDatagram(std::span<std::uint8_t> buffer) override {
    for (;;) {
      iovec part{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd_, &message, 0);
      if (n >= 0) return DnsDatagram{static_cast<std::size_t>(n), (message.msg_flags & MSG_TRUNC) != 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Errno("recv"));
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<DnsOpenedSocket> OpenDnsSocket(const DnsServerAddress& address, DnsTransport transport) {
  const int socktype = transport == DnsTransport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_storage storage{};
  if (address.length == 0 || address.length > sizeof storage) return Fail("connect: not a socket address");
  std::memcpy(&storage, address.bytes.data(), address.length);
  auto s = std::make_unique<PosixDnsSocket>(
      ::socket(storage.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s->valid()) return Fail(SocketCallError("socket"));
  if (::connect(s->fd(), reinterpret_cast<const sockaddr*>(&storage),
                static_cast<socklen_t>(address.length)) == 0) {
    return DnsOpenedSocket{std::move(s), true};
  }
  if (errno != EINPROGRESS) return Fail(ConnectCallError());
  return DnsOpenedSocket{std::move(s), false};
}

// Every DnsSocket here is one of this file's: the downcast is safe.
Status WaitForDnsSockets(std::span<DnsSocketWait> waits, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  fds.reserve(waits.size());
  for (const auto& w : waits) {
    fds.push_back({static_cast<PosixDnsSocket*>(w.socket)->fd(),
                   static_cast<short>(w.what == DnsWaitFor::kRead ? POLLIN : POLLOUT), 0});
  }
  for (;;) {
    const int rc = ::poll(fds.data(), fds.size(), MillisLeft(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    // Errors and hang-ups are reported whatever was asked for: the next
    // call on the socket tells what happened.
    for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = fds[i].revents != 0;
    return {};
  }
}

DnsAddressLookup LookupDnsServerAddresses(const std::string& host, const std::string& port,
                                          bool numeric_only) {
  DnsAddressLookup result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address; the exchange picks the transport.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    result.error = gai_strerror(rc);
    return result;
  }
  result.addresses = AddressesOf(list);
  freeaddrinfo(list);
  if (result.addresses.empty()) result.error = "no addresses";
  return result;
}

std::optional<std::pair<std::string, std::string>> NumericHostAndPort(const DnsServerAddress& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), std::min(address.length, sizeof storage));
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(address.length), host,
                  sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(port));
}

}  // namespace quillon
