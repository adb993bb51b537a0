/*
 * Answers DNS queries over real sockets with whatever the test's handlers return. The constructor
 * binds the sockets and then starts one thread, whose poll loop reads and decodes queries, calls
 * the matching handler and sends the result. The destructor wakes that loop through an eventfd,
 * joins the thread and only then closes the descriptors. Handlers run on the serving thread, so
 * state they share with the test needs its own synchronisation, and a slow handler holds up all
 * other traffic. The query counters are atomic because the test reads them while the thread runs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "support/scripted_dns_server.h"

namespace quillon::testing {
namespace {

bool IsIPv6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// Binds to a numeric address; a host name makes inet_pton fail and the result false. Port 0 lets
// the kernel choose, and BoundPort then reads the choice back.
bool BindSocket(int fd, const std::string& ip, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (IsIPv6(ip)) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1) return false;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return false;
    length = sizeof a;
  }
  // Lets a fixed port be bound again while old TCP connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

// The port is at the same place in both socket address forms.
int BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

}  // namespace

DnsBytes Encoded(const DnsMessage& message) {
  auto wire = EncodeDnsMessage(message);
  EXPECT_TRUE(wire.has_value()) << wire.error().message();
  // EXPECT_TRUE records the failure but does not stop the handler, so there must still be a value
  // to return: empty bytes.
  return wire.value_or(DnsBytes{});
}

ScriptedDnsServer::ScriptedDnsServer(Config config) : config_(std::move(config)) {
  // UDP and TCP share one port: the first socket picks it when none is given.
  for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
    // Drops what a failed attempt left behind. After the last failure the descriptors stay set and
    // the destructor closes them.
    if (udp_fd_ >= 0) ::close(udp_fd_);
    if (tcp_fd_ >= 0) ::close(tcp_fd_);
    udp_fd_ = tcp_fd_ = -1;
    int port = config_.port;
    bool bound = true;
    const int family = IsIPv6(config_.ip) ? AF_INET6 : AF_INET;
    if (config_.udp) {
      udp_fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bound = udp_fd_ >= 0 && BindSocket(udp_fd_, config_.ip, port);
      // From here port holds the real number, so TCP below asks for the same one. If UDP was given
      // 40001 and TCP finds it taken, both are closed and the next attempt starts again from port
      // 0.
      if (bound) port = BoundPort(udp_fd_);
    }
    if (bound && config_.tcp) {
      tcp_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bound = tcp_fd_ >= 0 && BindSocket(tcp_fd_, config_.ip, port) && ::listen(tcp_fd_, 16) == 0;
      if (bound) port = BoundPort(tcp_fd_);
    }
    if (bound) {
      port_ = port;
      ok_ = true;
    } else if (config_.port != 0) {
      // A port fixed by the test is tried only once, since another attempt would ask for the same
      // number.
      break;
    }
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (!ok_ || wake_fd_ < 0) {
    ok_ = false;
    return;
  }
  // Started last, so that Serve sees the descriptors and the port already set; they do not change
  // while it runs.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedDnsServer::~ScriptedDnsServer() {
  // Not joinable when the constructor gave up before starting the thread.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Makes wake_fd_ readable, which ends the poll in Serve. The join must come before the closes
    // below, or the loop could use a descriptor that is already closed.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {udp_fd_, tcp_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ScriptedDnsServer::address() const {
  const std::string port = std::to_string(port_);
  return IsIPv6(config_.ip) ? "[" + config_.ip + "]:" + port : config_.ip + ":" + port;
}

void ScriptedDnsServer::Serve() {
  std::map<int, DnsBytes> connections;  // fd -> bytes read so far
  for (;;) {
    // Rebuilt each round because connections come and go. wake_fd_ is always at index 0, where the
    // stop check looks for it.
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    if (udp_fd_ >= 0) fds.push_back({udp_fd_, POLLIN, 0});
    if (tcp_fd_ >= 0) fds.push_back({tcp_fd_, POLLIN, 0});
    for (const auto& [fd, buffer] : connections) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (fd == udp_fd_) {
        // Larger than the largest UDP payload, so no query is cut short.
        std::uint8_t buf[65536];
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        auto q = DecodeDnsMessage(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        if (!q.ok()) continue;
        // Only decoded queries count, and they count before the handler runs, so a handler that
        // reads the counter finds its own query included.
        ++udp_queries_;
        for (const auto& datagram : config_.udp(q.message)) {
          ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
      } else if (fd == tcp_fd_) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Indexing alone creates the empty buffer; the connection joins the poll list in the next
        // round.
        if (c >= 0) connections[c];
      } else {
        auto& buffer = connections[fd];
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer has closed or the read failed; any half-received query is dropped with the
        // buffer.
        if (n <= 0) {
          ::close(fd);
          connections.erase(fd);
          continue;
        }
        // TCP may deliver a query in pieces, so bytes gather here until the length prefix and the
        // whole message have arrived.
        buffer.insert(buffer.end(), buf, buf + n);
        if (buffer.size() < 2) continue;
        // The prefix is big-endian: bytes 0x01 0x2C mean 300, so decoding waits until 302 bytes
        // are in the buffer.
        const std::size_t length = (static_cast<std::size_t>(buffer[0]) << 8) | buffer[1];
        if (buffer.size() < 2 + length) continue;
        auto q = DecodeDnsMessage(std::span<const std::uint8_t>(buffer.data() + 2, length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(2 + length));
        if (!q.ok()) continue;
        ++tcp_queries_;
        auto reply = config_.tcp(q.message);
        // The connection stays open and silent, which lets a test drive the client into its own
        // timeout.
        if (!reply) continue;
        // High byte first: a reply of 300 bytes gets 0x01 0x2C. Two bytes can state at most 65535,
        // so a handler's reply must not be longer.
        DnsBytes framed{static_cast<std::uint8_t>(reply->size() >> 8),
                        static_cast<std::uint8_t>(reply->size())};
        // Prefix and reply leave in one send. MSG_NOSIGNAL there keeps a client that has already
        // gone from ending the test program with SIGPIPE.
        framed.insert(framed.end(), reply->begin(), reply->end());
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
  }
  // Accepted connections are known only to this function, so it closes them; the other descriptors
  // are left to the destructor.
  for (const auto& [fd, buffer] : connections) ::close(fd);
}

}  // namespace quillon::testing
