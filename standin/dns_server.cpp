// The listeners of the stand-in's nameservers and their single serving
// thread.
#include "dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <queue>
#include <span>
#include <thread>

namespace quillon::standin {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// This cap counts the connections of all listeners together. At the cap Run stops asking for
// POLLIN on the TCP listeners and Accept leaves its loop, so new clients wait in the kernel's
// backlog until a connection closes.
constexpr std::size_t kMaxTcpConnections = 512;
constexpr auto kTcpIdleTimeout = std::chrono::seconds(10);

}  // namespace

// Bind opens the sockets and starts the thread; from then on Run, on that thread, owns the
// connections and the queue of answers, so neither needs a lock. Answers pass through delayed_
// even without a delay, which leaves SendDue as the single path out. The listeners no longer
// change once the thread runs, so Port can read them from another thread.
class DnsServer::Loop {
 public:
  explicit Loop(DnsAuthority authority) : authority_(std::move(authority)) {}

  // The byte in the pipe makes poll return and Run end. The join has to come before the closes, or
  // the thread could still use descriptors that are already closed. After a failed Bind there is
  // no thread, and just the sockets opened so far are closed.
  ~Loop() {
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (auto& c : connections_) close(c.second.fd);
    for (const auto& l : listeners_) {
      close(l.udp);
      close(l.tcp);
    }
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  Status Bind() {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
      return Fail(std::string("dns: pipe: ") + std::strerror(errno));
    const auto& nameservers = authority_.config().nameservers;
    for (std::size_t i = 0; i < nameservers.size(); ++i) {
      const auto& ns = nameservers[i];
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(ns.port);
      inet_pton(AF_INET, ns.address.c_str(), &addr.sin_addr);
      Listener l;
      // Each nameserver gets an entry, even one that does not listen, so that an index means the
      // same nameserver here and in the configuration. Port and the slot arithmetic in Run depend
      // on it.
      l.nameserver = i;
      if (!ns.listens) {
        // Nothing answers at its address; poll skips the closed sockets.
        listeners_.push_back(l);
        continue;
      }
      l.udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      l.tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      listeners_.push_back(l);  // closed by the destructor from here on
      if (l.udp < 0 || l.tcp < 0) return Fail(std::string("dns: socket: ") + std::strerror(errno));
      const int on = 1;
      setsockopt(l.udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(l.tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Room for the burst of queries that hundreds of parallel lookups send
      // a listener that serves as the system resolver (the system caps it).
      const int receive_buffer = 4 << 20;
      setsockopt(l.udp, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      auto* sa = reinterpret_cast<sockaddr*>(&addr);
      socklen_t len = sizeof addr;
      // With port 0 the UDP socket picks the port and TCP takes the same.
      if (bind(l.udp, sa, sizeof addr) != 0 || getsockname(l.udp, sa, &len) != 0 ||
          bind(l.tcp, sa, sizeof addr) != 0 || listen(l.tcp, 128) != 0) {
        return Fail("dns: cannot listen on " + ns.address + ":" + std::to_string(ns.port) + " for " +
                    ns.name + ": " + std::strerror(errno));
      }
      // getsockname wrote the UDP socket's real port into addr, so a configured port 0 is replaced
      // here by the one the system picked.
      listeners_.back().port = ntohs(addr.sin_port);
    }
    // This comes last because Run reads listeners_ without a lock; the list must be complete
    // before the thread exists.
    thread_ = std::thread([this] { Run(); });
    return {};
  }

 public:
  // Gives 0 for a nameserver that does not listen; an index past the end makes at() throw.
  std::uint16_t Port(std::size_t nameserver) const { return listeners_.at(nameserver).port; }

 private:
  struct Listener {
    std::size_t nameserver = 0;
    std::uint16_t port = 0;
    int udp = -1;
    int tcp = -1;
  };
  struct Connection {
    int fd = -1;
    std::size_t nameserver = 0;
    // Bytes received but not yet answered; they may end in the middle of a message, whose rest
    // comes with a later read.
    std::vector<std::uint8_t> in;
    // Framed answers the socket has not taken yet; while there are some, Run also polls for
    // POLLOUT.
    std::vector<std::uint8_t> out;
    SteadyTime last_active;
    int delayed = 0;  // answers not yet due
  };
  // An answer held back by a nameserver's answer delay.
  struct Delayed {
    SteadyTime due;
    std::uint64_t sequence = 0;  // keeps answers of equal due time in order
    int udp_fd = -1;             // UDP: the socket and the peer
    sockaddr_in peer{};
    // An id instead of a descriptor, because the connection may close before the answer is due.
    // Descriptors are reused by the system, ids are not, so a late answer cannot reach a newer
    // client.
    std::uint64_t connection = 0;  // TCP: the connection
    std::vector<std::vector<std::uint8_t>> datagrams;
    // With std::greater the priority queue puts the earliest due time on top. Of two answers due
    // at the same moment with sequences 4 and 5, number 4 goes first.
    bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : sequence > o.sequence; }
  };

  // Each round rebuilds the poll list in a fixed layout: the wake pipe, a UDP and a TCP slot per
  // listener, then the connections, whose ids conn_ids holds in the same order.
  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> conn_ids;
    for (;;) {
      fds.clear();
      conn_ids.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      for (const auto& l : listeners_) {
        fds.push_back({l.udp, POLLIN, 0});
        // At the cap the slot stays in the list with no events asked for; leaving it out would
        // shift the slots behind it.
        const bool room = connections_.size() < kMaxTcpConnections;
        fds.push_back({l.tcp, static_cast<short>(room ? POLLIN : 0), 0});
      }
      for (const auto& [id, c] : connections_) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        conn_ids.push_back(id);
      }
      // A signal that interrupts poll is no failure: the round goes on and still sends due answers
      // and closes idle connections.
      if (poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;

      const SteadyTime now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (fds[1 + 2 * i].revents & POLLIN) ReadUdp(listeners_[i], now);
        if (fds[2 + 2 * i].revents & POLLIN) Accept(listeners_[i], now);
      }
      // With two listeners, slots 1 to 4 are theirs and the first connection is in slot 5.
      const std::size_t first_conn = 1 + 2 * listeners_.size();
      for (std::size_t i = 0; i < conn_ids.size(); ++i) {
        const short ev = fds[first_conn + i].revents;
        if (ev == 0) continue;
        // Serving an earlier socket in this round can run SendDue, which erases a connection whose
        // send fails. The id is therefore looked up again instead of keeping an iterator from the
        // time of the poll.
        auto it = connections_.find(conn_ids[i]);
        if (it == connections_.end()) continue;
        if (!ServeConnection(it->first, it->second, ev, now)) {
          close(it->second.fd);
          connections_.erase(it);
        }
      }
      // Sending comes before the idle check because it renews last_active. The clock is read again
      // since serving the sockets took time.
      SendDue(std::chrono::steady_clock::now());
      CloseIdle(std::chrono::steady_clock::now());
    }
  }

  int PollTimeout() const {
    SteadyTime next = SteadyTime::max();
    if (!delayed_.empty()) next = delayed_.top().due;
    for (const auto& [id, c] : connections_) next = std::min(next, c.last_active + kTcpIdleTimeout);
    // With no answer waiting and no connection open there is no deadline, and -1 lets poll wait
    // for a socket or the wake pipe.
    if (next == SteadyTime::max()) return -1;
    // Rounded up, 300 microseconds become 1 ms; rounded down to 0, poll would return at once,
    // again and again, until the deadline. A deadline already past gives a negative wait, which
    // the clamp turns into 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60000));
  }

  // The answer to a query, if there is one.
  std::optional<DnsMessage> AnswerBytes(std::span<const std::uint8_t> wire, std::size_t nameserver) const {
    return authority_.Answer(DecodeDnsMessage(wire), nameserver, std::chrono::system_clock::now());
  }

  // The class field of an OPT record carries the UDP size the client accepts. 1232 is used as it
  // is, 100 is raised to 512, and a query without OPT gets 512.
  static std::size_t UdpLimit(std::span<const std::uint8_t> wire) {
    const DnsDecodeResult q = DecodeDnsMessage(wire);
    if (const DnsWireRecord* opt = FindOptRecord(q.message)) {
      return std::max<std::size_t>(512, opt->klass);
    }
    return 512;
  }

  void ReadUdp(const Listener& l, SteadyTime now) {
    const auto& ns = authority_.config().nameservers[l.nameserver];
    std::vector<std::uint8_t> buf(65535);
    // At most 64 datagrams are taken per call, so that a flood on one socket does not starve the
    // others; poll reports what is left in the next round.
    for (int round = 0; round < 64; ++round) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      const ssize_t n =
          recvfrom(l.udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n < 0) return;
      const std::span<const std::uint8_t> wire(buf.data(), static_cast<std::size_t>(n));
      auto reply = AnswerBytes(wire, l.nameserver);
      if (!reply || ns.udp_fault == UdpFault::kDrop) continue;
      if (ns.udp_fault == UdpFault::kTruncate) {
        reply->header.tc = true;
        reply->answers.clear();
        reply->authority.clear();
        // An OPT record describes the message itself rather than answering the question, so it
        // stays in the truncated reply.
        std::erase_if(reply->additional, [](const DnsWireRecord& rr) { return rr.type != kDnsTypeOPT; });
      }
      auto bytes = EncodeDnsMessageLimited(*reply, UdpLimit(wire));
      if (!bytes) continue;
      Delayed d;
      d.udp_fd = l.udp;
      d.peer = peer;
      if (ns.udp_fault == UdpFault::kWrongIdFirst) {
        auto decoy = *bytes;
        // The ID is the first two bytes of the message. Flipping bits in the first is sure to
        // change it: 0x1234 becomes 0x4834.
        decoy[0] ^= 0x5a;  // another ID, the same answer
        d.datagrams.push_back(std::move(decoy));
      }
      d.datagrams.push_back(std::move(*bytes));
      Schedule(std::move(d), now + ns.answer_delay);
    }
  }

  void Accept(const Listener& l, SteadyTime now) {
    while (connections_.size() < kMaxTcpConnections) {
      const int fd = accept4(l.tcp, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Connection c;
      c.fd = fd;
      c.nameserver = l.nameserver;
      c.last_active = now;
      connections_.emplace(next_connection_++, std::move(c));
    }
  }

  // Reads and answers what a connection sent, writes what is pending;
  // false when the connection is to be closed.
  bool ServeConnection(std::uint64_t id, Connection& c, short events, SteadyTime now) {
    if (events & (POLLERR | POLLNVAL)) return false;
    // A hang-up is read from as well: bytes sent before it may still be waiting, and the end then
    // shows as a read of 0 bytes.
    if (events & (POLLIN | POLLHUP)) {
      std::uint8_t buf[4096];
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        c.last_active = now;
      }
      while (c.in.size() >= 2) {
        // Over TCP each message follows its length in two bytes, high byte first: 0x01 0x2c
        // announces 300 bytes, so nothing is decoded until 302 are there. The loop also takes
        // several queries that arrived together.
        const std::size_t len = (std::size_t{c.in[0]} << 8) | c.in[1];
        if (c.in.size() < 2 + len) break;
        const std::span<const std::uint8_t> wire(c.in.data() + 2, len);
        const auto& ns = authority_.config().nameservers[c.nameserver];
        if (auto reply = AnswerBytes(wire, c.nameserver)) {
          if (auto bytes = EncodeDnsMessage(*reply)) {
            std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(bytes->size() >> 8),
                                             static_cast<std::uint8_t>(bytes->size() & 0xff)};
            framed.insert(framed.end(), bytes->begin(), bytes->end());
            Delayed d;
            d.connection = id;
            d.datagrams.push_back(std::move(framed));
            // Counted before Schedule, because without a delay Schedule sends at once and SendDue
            // already counts it down.
            ++c.delayed;
            Schedule(std::move(d), now + ns.answer_delay);
          }
        }
        // Removed after the answer is made, since wire points into this buffer.
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(2 + len));
      }
    }
    return Flush(c);
  }

  // What the socket does not take now stays in out for the next POLLOUT, and that counts as
  // success; false means the connection is broken. Without MSG_NOSIGNAL, writing to a peer that is
  // gone would raise SIGPIPE, which ends the process by default.
  static bool Flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
  }

  void Schedule(Delayed d, SteadyTime due) {
    d.due = due;
    d.sequence = next_sequence_++;
    delayed_.push(std::move(d));
    // An answer without a delay is already due and leaves here instead of waiting for the end of
    // the round.
    SendDue(std::chrono::steady_clock::now());
  }

  void SendDue(SteadyTime now) {
    while (!delayed_.empty() && delayed_.top().due <= now) {
      Delayed d = delayed_.top();
      delayed_.pop();
      if (d.udp_fd >= 0) {
        for (const auto& dg : d.datagrams) {
          sendto(d.udp_fd, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&d.peer),
                 sizeof d.peer);
        }
        continue;
      }
      auto it = connections_.find(d.connection);
      // The client left before its answer was due, so the answer is dropped.
      if (it == connections_.end()) continue;
      --it->second.delayed;
      for (const auto& bytes : d.datagrams) {
        it->second.out.insert(it->second.out.end(), bytes.begin(), bytes.end());
      }
      // Idle time counts from the answer, so an answer delay longer than the idle timeout does not
      // get the connection closed right after it.
      it->second.last_active = now;
      if (!Flush(it->second)) {
        close(it->second.fd);
        connections_.erase(it);
      }
    }
  }

  void CloseIdle(SteadyTime now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      const Connection& c = it->second;
      // A connection that still waits for a delayed answer or has unsent bytes is not idle,
      // however long ago it was active.
      if (c.delayed == 0 && c.out.empty() && now - c.last_active >= kTcpIdleTimeout) {
        close(c.fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  DnsAuthority authority_;
  std::vector<Listener> listeners_;
  int wake_[2] = {-1, -1};
  std::map<std::uint64_t, Connection> connections_;
  // Starts at 1, so the 0 that a UDP answer leaves in Delayed::connection names no connection.
  std::uint64_t next_connection_ = 1;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::uint64_t next_sequence_ = 0;
  std::thread thread_;
};

DnsServer::DnsServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
// Defined here, where Loop is complete; the header only declares Loop, and unique_ptr needs the
// full type to delete it.
DnsServer::~DnsServer() = default;

std::uint16_t DnsServer::Port(std::size_t nameserver) const { return loop_->Port(nameserver); }

Result<std::unique_ptr<DnsServer>> DnsServer::Start(const DnsServerConfig& config, TxtSource txt) {
  auto authority = DnsAuthority::Make(config, std::move(txt));
  if (!authority) return Fail(authority.error());
  auto loop = std::make_unique<Loop>(std::move(*authority));
  // When Bind fails, loop goes out of scope and its destructor closes the sockets opened before
  // the failure.
  if (auto bound = loop->Bind(); !bound) return Fail(bound.error());
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(loop)));
}

}  // namespace quillon::standin
