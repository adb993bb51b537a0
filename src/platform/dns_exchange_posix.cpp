// DNS sockets over POSIX. Sockets are non-blocking and every wait is a
// poll() bounded by a deadline.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dns_exchange_socket.h"

namespace quillon {
namespace {

using Clock = DnsClock;

// One resolved address, copied out of the resolver's list. The storage has room for an address of
// either IP family, and length tells connect() how much of it is in use.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Reads errno, so it has to run straight after the failed call, before another call can change it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// ResolveDnsServer calls this with AI_NUMERICHOST first, which makes getaddrinfo refuse names
// instead of querying for them, and with no flags only if that finds nothing.
DnsAddressLookup<Address> LookupAddresses(const std::string& host, const std::string& port, int socktype,
                                          int extra_flags) {
  DnsAddressLookup<Address> result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = extra_flags;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  // A failed call hands out no list, so there is nothing to free on this path.
  if (rc != 0) {
    result.error = gai_strerror(rc);
    return result;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // A longer address would overrun the storage in the memcpy below.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    result.addresses.push_back(a);
  }
  freeaddrinfo(list);
  // Reached when the list held nothing usable; ResolveDnsServer puts this text into its own
  // failure message.
  if (result.addresses.empty()) result.error = "no addresses";
  return result;
}

// Rounds up, so that 0 strictly means the deadline has passed: with 0.3 ms left the result is 1,
// and WaitFor polls once more instead of giving up early. The cap keeps the value within an int.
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
      // The next round works out the time left afresh, so repeated signals cannot stretch the
      // wait.
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    // Errors and hang-ups count as ready too, and the caller's next socket call reports them. With
    // rc 0 the loop goes round: 90 s left means a poll of 60 s, then one of about 30 s.
    if (rc > 0) return {};
  }
}

// Owns the descriptor and closes it once, which is why copying is deleted.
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

  Status SendAll(std::span<const std::uint8_t> data, Clock::time_point deadline) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // Without MSG_NOSIGNAL, sending on a stream the server has closed would raise SIGPIPE, which
      // by default ends the process.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("send"));
      if (auto ok = WaitFor(fd_, POLLOUT, deadline); !ok) return Fail("send: " + ok.error().message());
    }
    return {};
  }

  // A stream may deliver fewer bytes than asked for. If 12 are wanted and 5 arrive, the next recv
  // asks for 7 at offset 5. An empty span succeeds without touching the socket.
  Status ReadExactly(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return Fail("connection closed by the server");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("recv"));
      if (auto ok = WaitFor(fd_, POLLIN, deadline); !ok) return Fail("read: " + ok.error().message());
    }
    return {};
  }

  // A datagram larger than the buffer is cut to it without notice, and
  // then fails to decode.
  Result<std::optional<DnsDatagram>> TryReceiveDatagram(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // Zero is a valid size here: an empty datagram, not the end of a stream as in ReadExactly.
      if (n >= 0) return DnsDatagram{static_cast<std::size_t>(n), false};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("recv"));
      return std::nullopt;
    }
  }

  Status WaitReadable(Clock::time_point deadline) override { return WaitFor(fd_, POLLIN, deadline); }

 private:
  int fd_;
};

// Each early return destroys the socket object and so closes the descriptor before the next
// address is tried.
Result<std::unique_ptr<DnsSocket>> Connect(const Address& a, int socktype, Clock::time_point deadline) {
  auto s = std::make_unique<PosixDnsSocket>(
      ::socket(a.storage.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s->valid()) return Fail(Errno("socket"));
  if (::connect(s->fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return s;
  if (errno != EINPROGRESS) return Fail(Errno("connect"));
  if (auto ok = WaitFor(s->fd(), POLLOUT, deadline); !ok) return Fail("connect: " + ok.error().message());
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt has ended. SO_ERROR tells how, and without this check a
  // refused connection would pass for an open one.
  if (::getsockopt(s->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(Errno("getsockopt"));
  if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
  return s;
}

}  // namespace

Result<std::unique_ptr<DnsSocket>> DialDnsServer(std::string_view address, DnsTransport transport,
                                                 Clock::time_point deadline) {
  const int socktype = transport == DnsTransport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  // The lambda holds socktype by value because an abandoned lookup can still be running after this
  // function has returned.
  auto addresses = ResolveDnsServer<Address>(
      address, deadline, [socktype](const std::string& host, const std::string& port, bool numeric_only) {
        return LookupAddresses(host, port, socktype, numeric_only ? AI_NUMERICHOST : 0);
      });
  if (!addresses) return Fail(addresses.error());
  return ConnectToFirst(address, *addresses, deadline,
                        [socktype](const Address& a, Clock::time_point attempt_deadline) {
                          return Connect(a, socktype, attempt_deadline);
                        });
}

}  // namespace quillon
