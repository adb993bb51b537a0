// DNS sockets over Linux: non-blocking sockets, one epoll instance over
// many of them, and an eventfd that other threads write to wake it.
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
  // Registered with a poller.
  bool watched = false;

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

  // One sendmmsg() for both, as the system resolver sends its A and AAAA
  // questions.
  Result<std::size_t> TrySendTwo(std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> second) override {
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    mmsghdr messages[2]{};
    for (int k = 0; k < 2; ++k) {
      messages[k].msg_hdr.msg_iov = &parts[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n = ::sendmmsg(fd_, messages, 2, MSG_NOSIGNAL);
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

namespace {

class EventfdWaker final : public DnsWaker {
 public:
  explicit EventfdWaker(int fd) : fd_(fd) {}
  ~EventfdWaker() override { ::close(fd_); }
  EventfdWaker(const EventfdWaker&) = delete;
  EventfdWaker& operator=(const EventfdWaker&) = delete;

  void Wake() override {
    // Fails only when the counter is full: a wake-up is pending anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// The tag of the waker's events; the loop's tags count up from 1.
constexpr std::uint64_t kWakerTag = ~std::uint64_t{0};

class EpollPoller final : public DnsPoller {
 public:
  explicit EpollPoller(int fd) : fd_(fd), events_(64) {}
  ~EpollPoller() override { ::close(fd_); }
  EpollPoller(const EpollPoller&) = delete;
  EpollPoller& operator=(const EpollPoller&) = delete;

  // Every DnsSocket here is one of this file's: the downcast is safe.
  Status Watch(DnsSocket& socket, std::uint64_t tag, DnsWaitFor what) override {
    auto& s = static_cast<PosixDnsSocket&>(socket);
    epoll_event event{};
    event.events = what == DnsWaitFor::kRead ? EPOLLIN : EPOLLOUT;
    event.data.u64 = tag;
    if (::epoll_ctl(fd_, s.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd(), &event) != 0)
      return Fail(Errno("epoll_ctl"));
    s.watched = true;
    return {};
  }

  // The socket closes next, and closing the last descriptor of a socket
  // takes it out of every epoll set: an EPOLL_CTL_DEL would be a system
  // call for nothing. (The process starts no other program while its
  // sockets are open, and they are opened close-on-exec, so no copy of the
  // descriptor outlives it.)
  void Forget(DnsSocket& socket) override { static_cast<PosixDnsSocket&>(socket).watched = false; }

  Status WatchWaker(DnsWaker& waker) override {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakerTag;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, static_cast<EventfdWaker&>(waker).fd(), &event) != 0)
      return Fail(Errno("epoll_ctl"));
    waker_ = &static_cast<EventfdWaker&>(waker);
    return {};
  }

  Status Wait(std::chrono::nanoseconds timeout, std::vector<std::uint64_t>& ready, bool& woken) override {
    const int n = WaitForEvents(std::max(timeout, std::chrono::nanoseconds(0)));
    if (n < 0) {
      if (errno == EINTR) return {};
      return Fail(Errno("epoll_wait"));
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events_[static_cast<std::size_t>(i)].data.u64;
      if (tag != kWakerTag) {
        ready.push_back(tag);
        continue;
      }
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(waker_->fd(), &count, sizeof count);
      woken = true;
    }
    // A full batch: the next wait takes more at once.
    if (static_cast<std::size_t>(n) == events_.size() && events_.size() < 4096)
      events_.resize(events_.size() * 2);
    return {};
  }

 private:
  // epoll_pwait2() takes the timeout to the nanosecond; kernels before 5.11
  // lack it, and epoll_wait() rounds it up to the millisecond.
  int WaitForEvents(std::chrono::nanoseconds timeout) {
    const int size = static_cast<int>(events_.size());
    if (has_pwait2_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
      const timespec ts{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
      const int n = ::epoll_pwait2(fd_, events_.data(), size, &ts, nullptr);
      if (n >= 0 || errno != ENOSYS) return n;
      has_pwait2_ = false;
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return ::epoll_wait(fd_, events_.data(), size, static_cast<int>(std::min<long long>(millis, 60000)));
  }

  const int fd_;
  std::vector<epoll_event> events_;
  EventfdWaker* waker_ = nullptr;
  bool has_pwait2_ = true;
};

}  // namespace

Result<std::unique_ptr<DnsWaker>> OpenDnsWaker() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(Errno("eventfd"));
  return std::unique_ptr<DnsWaker>(std::make_unique<EventfdWaker>(fd));
}

Result<std::unique_ptr<DnsPoller>> OpenDnsPoller() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Fail(Errno("epoll_create1"));
  return std::unique_ptr<DnsPoller>(std::make_unique<EpollPoller>(fd));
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
