// The DNS exchange and the probe over Winsock, against a small server on
// loopback inside the test: UDP with its fall-back to TCP, foreign IDs,
// silence, datagrams larger than the buffer, time limits, and a dead
// address before a live one.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/recursive_client.h"
#include "dns/resolver.h"
#include "dns/server_lookup.h"
#include "nameserver_options.h"
#include "wait/challenge_match.h"
#include "wait/probe.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;

// What the server does with a query that came over UDP.
enum class UdpMode {
  kAnswer,
  kForeignIdFirst,
  kTruncated,
  kSilent,
  kShortDatagram,
  kShortThenAnswer,
  kOversized
};

// Starts Winsock (the caller ends it) and binds a UDP socket and a listening
// TCP socket to one free port of 127.0.0.1, which it returns.
int BindLoopback(SOCKET& udp, SOCKET& tcp, int backlog) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(tcp, backlog);
  return ntohs(a.sin_port);
}

// UDP and TCP on one loopback port. TCP always answers with the record.
class LoopbackDnsServer {
 public:
  LoopbackDnsServer(UdpMode mode, std::vector<std::string> txt) : mode_(mode), txt_(std::move(txt)) {
    port_ = BindLoopback(udp_, tcp_, 4);
    udp_thread_ = std::thread([this] { ServeUdp(); });
    tcp_thread_ = std::thread([this] { ServeTcp(); });
  }
  ~LoopbackDnsServer() {
    stop_ = true;
    closesocket(udp_);
    closesocket(tcp_);
    udp_thread_.join();
    tcp_thread_.join();
    WSACleanup();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int tcp_queries() const { return tcp_queries_.load(); }

 private:
  // An oversized reply holds the record and then more, beyond 1500 bytes,
  // without the TC bit.
  DnsBytes Reply(const DnsBytes& query_wire, bool truncated, std::optional<std::uint16_t> id,
                 bool oversized = false) {
    auto q = DecodeDnsMessage(query_wire);
    DnsMessage reply = MakeDnsReply(q.message);
    reply.header.aa = true;
    reply.header.tc = truncated;
    if (id) reply.header.id = *id;
    if (!truncated && !q.message.questions.empty()) {
      auto rr = MakeTxtRecord(q.message.questions[0].name, 60, txt_);
      if (rr) reply.answers.push_back(*rr);
      while (oversized && EncodeDnsMessage(reply).value_or(DnsBytes{}).size() < 1500) {
        reply.answers.push_back(*MakeTxtRecord(q.message.questions[0].name, 60, {std::string(200, 'o')}));
      }
    }
    return EncodeDnsMessage(reply).value_or(DnsBytes{});
  }

  void ServeUdp() {
    char buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      int from_len = sizeof from;
      const int n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const DnsBytes query(buf, buf + n);
      auto send = [&](const DnsBytes& wire) {
        sendto(udp_, reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size()), 0,
               reinterpret_cast<sockaddr*>(&from), from_len);
      };
      const std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
      switch (mode_) {
        case UdpMode::kAnswer:
          send(Reply(query, false, std::nullopt));
          break;
        case UdpMode::kForeignIdFirst:
          send(Reply(query, false, static_cast<std::uint16_t>(id ^ 0x5a5a)));
          send(Reply(query, false, std::nullopt));
          break;
        case UdpMode::kTruncated:
          send(Reply(query, true, std::nullopt));
          break;
        case UdpMode::kSilent:
          break;
        case UdpMode::kShortDatagram:
          send(DnsBytes{query[0], query[1], 0x81});
          break;
        case UdpMode::kShortThenAnswer:
          send(DnsBytes{query[0], query[1], 0x81});
          send(Reply(query, false, std::nullopt));
          break;
        case UdpMode::kOversized:
          send(Reply(query, false, std::nullopt, true));
          break;
      }
    }
  }

  void ServeTcp() {
    while (!stop_) {
      SOCKET c = accept(tcp_, nullptr, nullptr);
      if (c == INVALID_SOCKET) continue;
      ++tcp_queries_;
      unsigned char prefix[2];
      if (recv(c, reinterpret_cast<char*>(prefix), 2, MSG_WAITALL) == 2) {
        const int length = (prefix[0] << 8) | prefix[1];
        std::vector<char> q(static_cast<size_t>(length));
        if (recv(c, q.data(), length, MSG_WAITALL) == length) {
          const DnsBytes wire = Reply(DnsBytes(q.begin(), q.end()), false, std::nullopt);
          DnsBytes framed{static_cast<std::uint8_t>(wire.size() >> 8),
                          static_cast<std::uint8_t>(wire.size())};
          framed.insert(framed.end(), wire.begin(), wire.end());
          send(c, reinterpret_cast<const char*>(framed.data()), static_cast<int>(framed.size()), 0);
        }
      }
      closesocket(c);
    }
  }

  const UdpMode mode_;
  const std::vector<std::string> txt_;
  SOCKET udp_ = INVALID_SOCKET;
  SOCKET tcp_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tcp_queries_{0};
  std::thread udp_thread_;
  std::thread tcp_thread_;
};

constexpr char kName[] = "_acme-challenge.Host.Example.org.";

// The probe's query for kName with the ID given.
DnsBytes TxtQuery(std::uint16_t id) {
  auto wire = EncodeDnsMessage(MakeDnsQuery(id, *ParseDnsName(kName), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  EXPECT_TRUE(wire);
  return wire.value_or(DnsBytes{});
}

// The addresses of literal "ip:port" texts, in their order.
std::vector<DnsServerAddress> Literals(const std::vector<std::string>& texts) {
  std::vector<DnsServerAddress> addresses;
  for (const auto& text : texts) {
    auto resolved = ResolveDnsServer(text, std::chrono::steady_clock::now() + milliseconds(1000));
    EXPECT_TRUE(resolved) << text << ": " << resolved.error().message();
    if (resolved) addresses.insert(addresses.end(), resolved->begin(), resolved->end());
  }
  return addresses;
}

TEST(DnsExchangeWin32Test, ProbeFindsTheRecordOverEitherTransport) {
  const struct {
    UdpMode mode;
    bool over_tcp;
  } cases[] = {
      {UdpMode::kAnswer, false},       {UdpMode::kForeignIdFirst, false}, {UdpMode::kTruncated, true},
      {UdpMode::kShortDatagram, true}, {UdpMode::kSilent, true},          {UdpMode::kOversized, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    LoopbackDnsServer server(c.mode, {"abc", "def"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(NameserverHasChallenge(server.address(), kName, "abc def"));
    EXPECT_EQ(server.tcp_queries() > 0, c.over_tcp);
    // Silence over UDP costs the 2-second exchange limit, no more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4500));
    EXPECT_FALSE(NameserverHasChallenge(server.address(), kName, "ABC DEF"));
  }
}

TEST(DnsExchangeWin32Test, ExchangeEndsAtItsLimits) {
  LoopbackDnsServer server(UdpMode::kSilent, {"x"});
  auto name = ParseDnsName(kName);
  ASSERT_TRUE(name);
  auto wire = EncodeDnsMessage(MakeDnsQuery(4711, *name, kDnsTypeTXT, true, kDnsEdnsUdpSize));
  ASSERT_TRUE(wire);
  DnsExchangeLimits limits;
  limits.exchange = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto r = ExchangeDns(server.address(), *wire, DnsTransport::kUdp, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.has_reply);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(2000));

  const auto tcp = ExchangeDns(server.address(), *wire, DnsTransport::kTcp, limits);
  ASSERT_TRUE(tcp.ok()) << tcp.error->message();
  EXPECT_EQ(tcp.reply.header.id, 4711);
  ASSERT_EQ(tcp.reply.answers.size(), 1u);

  // Nobody listens on port 9 of loopback: refused at once over TCP.
  const auto refused = ExchangeDns("127.0.0.1:9", *wire, DnsTransport::kTcp, limits);
  EXPECT_FALSE(refused.has_reply);
  EXPECT_FALSE(ExchangeDns("no-port", *wire, DnsTransport::kUdp).has_reply);
}

// A loopback address that takes packets and never answers: a UDP socket
// nobody reads, and a TCP listener whose backlog is full. New connections
// to it are then neither accepted nor refused where the host is Linux (so
// under Wine); Windows itself refuses them.
class DeadLoopbackServer {
 public:
  DeadLoopbackServer() {
    port_ = BindLoopback(udp_, tcp_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port_));
    for (auto& s : fill_) {
      s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long nonblocking = 1;
      ioctlsocket(s, FIONBIO, &nonblocking);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Sleep(100);
  }
  ~DeadLoopbackServer() {
    for (SOCKET s : fill_) closesocket(s);
    closesocket(tcp_);
    closesocket(udp_);
    WSACleanup();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SOCKET udp_ = INVALID_SOCKET;
  SOCKET tcp_ = INVALID_SOCKET;
  SOCKET fill_[8] = {};
  int port_ = 0;
};

// The dead address is tried first; the live one joins after the attempt
// delay and answers, over UDP and over TCP.
TEST(DnsExchangeWin32Test, DeadFirstAddressCostsOneAttemptDelay) {
  DeadLoopbackServer dead;
  LoopbackDnsServer live(UdpMode::kAnswer, {"abc"});
  const std::vector<DnsServerAddress> addresses = Literals({dead.address(), live.address()});
  ASSERT_EQ(addresses.size(), 2U);
  const DnsBytes wire = TxtQuery(4712);
  for (const DnsTransport transport : {DnsTransport::kUdp, DnsTransport::kTcp}) {
    const bool udp = transport == DnsTransport::kUdp;
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    const auto start = std::chrono::steady_clock::now();
    const auto r = ExchangeDnsWith(addresses, wire, transport);
    const auto took = std::chrono::steady_clock::now() - start;
    ::testing::Test::RecordProperty(udp ? "udp_ms" : "tcp_ms",
                                    static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(r.reply.header.id, 4712);
    // A UDP socket nobody reads is silent on every platform.
    if (udp) {
      EXPECT_GE(took, milliseconds(290));
    }
    EXPECT_LT(took, milliseconds(1500));
  }
  EXPECT_EQ(live.tcp_queries(), 1);
}

// Every address of one probe at once over Winsock: the one that answers
// over UDP, the one whose UDP reply is truncated and those silent over UDP
// both ask again over TCP, and the one without the record does not serve.
// A short datagram before the reply is dropped. Together they cost the UDP
// limit once.
TEST(DnsExchangeWin32Test, EveryAddressIsAskedSideBySide) {
  LoopbackDnsServer answers(UdpMode::kAnswer, {"abc"});
  LoopbackDnsServer truncates(UdpMode::kTruncated, {"abc"});
  LoopbackDnsServer silent(UdpMode::kSilent, {"abc"});
  LoopbackDnsServer silent_too(UdpMode::kSilent, {"abc"});
  LoopbackDnsServer other(UdpMode::kAnswer, {"xyz"});
  LoopbackDnsServer short_first(UdpMode::kShortThenAnswer, {"abc"});
  const LoopbackDnsServer* servers[] = {&answers, &truncates, &silent, &silent_too, &other, &short_first};
  std::vector<std::string> texts;
  for (const auto* server : servers) texts.push_back(server->address());
  const std::vector<DnsServerAddress> addresses = Literals(texts);
  ASSERT_EQ(addresses.size(), std::size(servers));
  const auto start = std::chrono::steady_clock::now();
  const EveryAddressProbe probe = AddressesHaveChallenge(addresses, kName, "abc");
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::Test::RecordProperty("every_address_ms",
                                  static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
  EXPECT_EQ(probe.served, std::vector<std::string>(5, "127.0.0.1"));
  EXPECT_EQ(probe.not_served, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(probe.unreachable.empty());
  EXPECT_FALSE(probe.found());
  const int tcp[] = {0, 1, 1, 1, 0, 0};
  for (std::size_t i = 0; i < std::size(servers); ++i) EXPECT_EQ(servers[i]->tcp_queries(), tcp[i]) << i;
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3500));
}

// A hundred addresses in one wait, more than Winsock's default fd_set:
// each of them is waited for until its own limit.
TEST(DnsExchangeWin32Test, HundredAddressesShareOneWait) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  std::vector<SOCKET> silent;
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    silent.push_back(s);
    texts.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
  const std::vector<DnsServerAddress> addresses = Literals(texts);
  DnsExchangeLimits limits;
  limits.exchange = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto results = ExchangeDnsEach(addresses, TxtQuery(4714), DnsTransport::kUdp, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 100U);
  for (const auto& r : results) {
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), "read: timed out");
  }
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
  for (SOCKET s : silent) closesocket(s);
  WSACleanup();
}

// Addresses no route leads to, and a link-local address without the
// interface it belongs to. Wine sends through the host's network, so this
// needs a host without routes to them: a private network namespace with
// loopback alone, which QUILLON_NO_ROUTES=1 announces (scripts/in-netns.sh
// sets it; scripts/build-windows.sh runs the tests there).
TEST(DnsExchangeWin32Test, AddressWithoutARouteIsUnreachable) {
  if (std::getenv("QUILLON_NO_ROUTES") == nullptr) {
    GTEST_SKIP() << "needs a host without routes (QUILLON_NO_ROUTES=1 in a namespace with loopback alone)";
  }
  const DnsBytes wire = TxtQuery(4713);
  const std::vector<DnsServerAddress> addresses =
      Literals({"[2001:db8:ffff::53]:53", "198.51.100.53:53", "[fe80::1]:53"});
  ASSERT_EQ(addresses.size(), 3U);
  for (const auto& address : addresses) {
    SCOPED_TRACE(DnsServerAddressText(address));
    for (const DnsTransport transport : {DnsTransport::kUdp, DnsTransport::kTcp}) {
      const auto r = ExchangeDnsWith(std::span(&address, 1), wire, transport);
      ASSERT_TRUE(r.error.has_value());
      const Error* cause = r.error->Find(kErrAddressUnreachable);
      ASSERT_NE(cause, nullptr) << r.error->message();
      EXPECT_FALSE(cause->message().empty());
    }
  }
  const EveryAddressProbe probe = AddressesHaveChallenge(addresses, kName, "abc");
  ASSERT_EQ(probe.unreachable.size(), 3U);
  EXPECT_EQ(probe.unreachable[0].first, "2001:db8:ffff::53");
  EXPECT_EQ(probe.unreachable[1].first, "198.51.100.53");
  EXPECT_EQ(probe.unreachable[2].first, "fe80::1");
  EXPECT_TRUE(probe.served.empty() && probe.not_served.empty());
}

// The own client to recursive servers on the same engine over Winsock: a
// truncated UDP reply is asked again over TCP, and with the servers in use
// the lookups go to them instead of the DNS client service.
TEST(DnsExchangeWin32Test, RecursiveClientOverUdpThenTcp) {
  LoopbackDnsServer server(UdpMode::kTruncated, {"from the resolver"});
  auto servers = ParseResolverList(server.address());
  ASSERT_TRUE(servers.has_value()) << servers.error().message();
  auto reply = RecursiveQuery(*servers, {*ParseDnsName(kName), kDnsTypeTXT},
                              std::chrono::steady_clock::now() + milliseconds(5000));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(reply->answers.size(), 1U);
  EXPECT_EQ(FirstFieldText(reply->answers[0]), "from the resolver");
  EXPECT_EQ(server.tcp_queries(), 1);

  UseRecursiveServers(*servers);
  // The answer holds no alias: the name exists, and is its own target.
  auto target = LookupCNAME(kName, std::chrono::steady_clock::now() + milliseconds(5000));
  UseRecursiveServers({});
  ASSERT_TRUE(target.has_value()) << target.error().message();
  EXPECT_EQ(*target, kName);
  EXPECT_EQ(server.tcp_queries(), 2);
}

}  // namespace
}  // namespace quillon
