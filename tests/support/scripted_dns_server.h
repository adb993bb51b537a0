// A tiny DNS server on real sockets whose every reply is chosen by the test:
// several datagrams, no reply at all, garbage, a wrong ID, a TC bit. For
// behaviour that no real server shows on demand. It listens on one address
// and port for UDP, TCP or both, serves from one thread of its own, and
// stops in its destructor.
//
//   ScriptedDnsServer server({.udp = [](const DnsMessage& q) { ... return datagrams; },
//                             .tcp = [](const DnsMessage& q) { ... return reply; }});
//   NameserverHasChallenge(server.address(), name, content);
//
// Queries that do not decode are dropped without a reply.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_message.h"

namespace quillon::testing {

class ScriptedDnsServer {
 public:
  // The datagrams to send back to a UDP query, in order; none to stay silent.
  using UdpHandler = std::function<std::vector<DnsBytes>(const DnsMessage& query)>;
  // The reply to a TCP query (the server adds the length prefix); nullopt to
  // keep the connection open without a reply.
  using TcpHandler = std::function<std::optional<DnsBytes>(const DnsMessage& query)>;

  struct Config {
    UdpHandler udp{};              // empty: no UDP socket (the port is closed for UDP)
    TcpHandler tcp{};              // empty: no TCP listener
    std::string ip = "127.0.0.1";  // or an IPv6 address ("::1")
    int port = 0;                  // 0: a free port
  };

  explicit ScriptedDnsServer(Config config);
  ~ScriptedDnsServer();
  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  bool ok() const { return ok_; }  // sockets bound and the thread running
  int port() const { return port_; }
  std::string address() const;  // "ip:port", "[ip]:port" for IPv6
  int udp_queries() const { return udp_queries_.load(); }
  int tcp_queries() const { return tcp_queries_.load(); }

 private:
  void Serve();

  Config config_;
  bool ok_ = false;
  int port_ = 0;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

// Encodes a message for a handler; the test fails on messages that cannot
// be encoded.
DnsBytes Encoded(const DnsMessage& message);

}  // namespace quillon::testing
