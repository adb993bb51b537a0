// The TXT probe of one nameserver against a real authoritative server
// (Knot DNS) and against a scripted server for the replies no real server
// sends on demand: wrong IDs, silence, garbage, truncation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dns_utils.h"
#include "platform/dns_exchange.h"
#include "platform/dns_message.h"
#include "support/knot_server.h"
#include "support/scripted_dns_server.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::Encoded;
using testing::KnotServer;
using testing::KnotZone;
using testing::ScriptedDnsServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "_acme-challenge.example.org.";

std::string BigZoneBody() {
  std::string body;
  // 30 strings of 60 bytes: far beyond 1232 bytes in one answer.
  for (int i = 0; i < 30; ++i)
    body += "big TXT \"" + std::string(56, 'x') + "-" + std::to_string(100 + i) + "\"\n";
  return body;
}

TEST(ProbeKnotTest, MatchesRecordsByTheirTextForm) {
  QUILLON_REQUIRE_NETNS();
  auto knot = KnotServer::Start("127.0.0.1", 53,
                                {KnotZone{"example.org",
                                          "@ NS ns1\n"
                                          "ns1 A 127.0.0.1\n"
                                          "_acme-challenge TXT \"token-abc_123\"\n"
                                          "two TXT \"abc\" \"def\"\n"
                                          "one TXT \"abc def\"\n"
                                          "odd TXT \"a\\\"b\\010c\\\\\"\n"
                                          "alias CNAME _acme-challenge\n"
                                          "www A 127.0.0.1\n" +
                                              BigZoneBody()}});
  ASSERT_TRUE(knot.has_value()) << knot.error().message();
  // The nameserver name itself is looked up through the system resolver.
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.1\n").has_value());

  const struct {
    std::string nameserver;
    std::string name;
    std::string content;
    bool found;
  } cases[] = {
      {"127.0.0.1", kName, "token-abc_123", true},
      {"127.0.0.1:53", kName, "token-abc_123", true},
      {"ns1.example.org.", kName, "token-abc_123", true},
      {"127.0.0.1", "_ACME-Challenge.Example.ORG.", "token-abc_123", true},
      {"127.0.0.1", kName, "TOKEN-abc_123", false},
      {"127.0.0.1", kName, "token-abc_12", false},
      {"127.0.0.1", "two.example.org.", "abc def", true},
      {"127.0.0.1", "one.example.org.", "abc def", true},
      {"127.0.0.1", "two.example.org.", "abc", false},
      {"127.0.0.1", "two.example.org.", "abcdef", false},
      {"127.0.0.1", "odd.example.org.", "a\\\"b\\010c\\\\", true},
      {"127.0.0.1", "odd.example.org.", "a\"b\nc\\", false},
      {"127.0.0.1", "odd.example.org.", "a\\\"b\\10c\\\\", false},
      // A TXT record owned by the alias target counts too.
      {"127.0.0.1", "alias.example.org.", "token-abc_123", true},
      {"127.0.0.1", "missing.example.org.", "token-abc_123", false},
      {"127.0.0.1", "www.example.org.", "127.0.0.1", false},
      {"127.0.0.1", "big.example.org.", std::string(56, 'x') + "-129", true},
      // No such nameserver, and an IPv6 literal that needs brackets.
      {"nowhere.example.org.", kName, "token-abc_123", false},
      {"::1", kName, "token-abc_123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameserver + " " + c.name + " " + c.content);
    EXPECT_EQ(NameserverHasChallenge(c.nameserver, c.name, c.content), c.found);
  }
}

// The large answer is truncated over UDP, so only the TCP exchange can
// have found the record above.
TEST(ProbeKnotTest, LargeAnswersAreTruncatedOverUdp) {
  QUILLON_REQUIRE_NETNS();
  auto knot = KnotServer::Start("127.0.0.1", 53,
                                {KnotZone{"example.org", "@ NS ns1\nns1 A 127.0.0.1\n" + BigZoneBody()}});
  ASSERT_TRUE(knot.has_value()) << knot.error().message();
  auto q = EncodeDnsMessage(
      MakeDnsQuery(77, *ParseDnsName("big.example.org."), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  ASSERT_TRUE(q.has_value());
  auto udp = ExchangeDns("127.0.0.1:53", *q, DnsTransport::kUdp);
  ASSERT_TRUE(udp.has_reply);
  EXPECT_TRUE(udp.reply.header.tc);
  auto tcp = ExchangeDns("127.0.0.1:53", *q, DnsTransport::kTcp);
  ASSERT_TRUE(tcp.ok()) << tcp.error->message();
  EXPECT_FALSE(tcp.reply.header.tc);
  EXPECT_EQ(tcp.reply.answers.size(), 30u);
  EXPECT_TRUE(NameserverHasChallenge("127.0.0.1", "big.example.org.", std::string(56, 'x') + "-100"));
}

// ---- Scripted replies ----------------------------------------------------------

DnsMessage Reply(const DnsMessage& q, std::initializer_list<std::string> txt, bool tc = false) {
  DnsMessage r = MakeDnsReply(q);
  r.header.aa = true;
  r.header.tc = tc;
  for (const auto& s : txt) r.answers.push_back(*MakeTxtRecord(q.questions.at(0).name, 60, {s}));
  return r;
}

DnsMessage WithId(DnsMessage m, std::uint16_t id) {
  m.header.id = id;
  return m;
}

// What the probe sends: one fresh ID per probe, flags 0x0100, the canonical
// name, one OPT record offering 1232 bytes, byte for byte.
TEST(ProbeScriptedTest, SendsTheQueryByteForByte) {
  QUILLON_REQUIRE_NETNS();
  std::mutex mutex;
  std::vector<DnsMessage> seen;  // guarded by mutex
  ScriptedDnsServer server({.udp = [&](const DnsMessage& q) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(q);
    return std::vector<DnsBytes>{Encoded(Reply(q, {"v"}))};
  }});
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(NameserverHasChallenge(server.address(), "_ACME-Challenge.Example.Org", "v"));
  EXPECT_TRUE(NameserverHasChallenge(server.address(), "_acme-challenge.example.org.", "v"));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& q : seen) {
    const DnsMessage expected = MakeDnsQuery(q.header.id, *ParseDnsName(kName), kDnsTypeTXT, true, 1232);
    EXPECT_EQ(Encoded(q), Encoded(expected));
    EXPECT_EQ(q.header.Flags(), 0x0100);
    EXPECT_EQ(q.questions.at(0).name.ToText(), kName);
  }
  // Two IDs from a 16-bit space: equal once in 65536 runs.
  EXPECT_NE(seen[0].header.id, seen[1].header.id);
}

TEST(ProbeScriptedTest, DropsDatagramsWithAnotherId) {
  QUILLON_REQUIRE_NETNS();
  const struct {
    const char* what;
    bool wrong_id_has_content;
    bool found;
  } cases[] = {
      {"the later datagram with the right ID is used", false, true},
      {"the datagram with another ID is not", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer server({.udp = [&](const DnsMessage& q) {
      const std::uint16_t other = static_cast<std::uint16_t>(q.header.id + 1);
      return std::vector<DnsBytes>{
          Encoded(WithId(Reply(q, {c.wrong_id_has_content ? "v" : "w"}), other)),
          Encoded(Reply(q, {c.wrong_id_has_content ? "w" : "v"})),
      };
    }});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(NameserverHasChallenge(server.address(), kName, "v"), c.found);
  }
}

// A server that answers one query with an endless stream of datagrams that
// carry another ID keeps the reader busy, but not beyond its deadline.
TEST(ProbeScriptedTest, StreamOfDatagramsWithAnotherIdEndsAtTheDeadline) {
  QUILLON_REQUIRE_NETNS();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const timeval wait_limit{5, 0};  // no flooder waits for a query for ever
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit), 0);
  auto query = EncodeDnsMessage(MakeDnsQuery(7, *ParseDnsName(kName), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  ASSERT_TRUE(query.has_value());
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<std::pair<DnsBytes, sockaddr_in>> target;  // guarded by mutex
  // One thread takes the query; all of them then send as fast as they can,
  // faster than the reader can drop what it gets.
  const auto flood = [&] {
    std::uint8_t buf[512];
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!target) {
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n < 12) return;
        const DnsDecodeResult q =
            DecodeDnsMessage(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        target.emplace(
            Encoded(WithId(Reply(q.message, {"v"}), static_cast<std::uint16_t>(q.message.header.id + 1))),
            peer);
      }
    }
    std::pair<DnsBytes, sockaddr_in> copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!target) return;
      copy = *target;
    }
    const auto& [other, to] = copy;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!stop && Clock::now() < until) {
      ::sendto(fd, other.data(), other.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  };
  std::vector<std::thread> flooders;
  for (int i = 0; i < 8; ++i) flooders.emplace_back(flood);
  DnsExchangeLimits limits;
  limits.exchange = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  const DnsExchangeResult r =
      ExchangeDns("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), *query, DnsTransport::kUdp, limits);
  const auto elapsed = Clock::now() - start;
  stop = true;
  for (auto& t : flooders) t.join();
  ::close(fd);
  EXPECT_FALSE(r.has_reply);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(ProbeScriptedTest, ServerThatNeverAnswersGivesFalseWithinTheLimits) {
  QUILLON_REQUIRE_NETNS();
  ScriptedDnsServer server({.udp = [](const DnsMessage&) { return std::vector<DnsBytes>{}; },
                            .tcp = [](const DnsMessage&) { return std::optional<DnsBytes>(); }});
  ASSERT_TRUE(server.ok());
  const auto start = Clock::now();
  EXPECT_FALSE(NameserverHasChallenge(server.address(), kName, "v"));
  const auto elapsed = Clock::now() - start;
  // 2 s for the UDP exchange, then 2 s for the TCP one.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5500));
  EXPECT_EQ(server.udp_queries(), 1);
  EXPECT_EQ(server.tcp_queries(), 1);
}

// Replies that lead to the TCP exchange: none over UDP (closed port, short
// datagram, silence), or one with the TC bit. Only the TCP reply counts then.
TEST(ProbeScriptedTest, FallsBackToTcp) {
  QUILLON_REQUIRE_NETNS();
  enum class Udp { kClosed, kShort, kSilent, kTruncatedWithRecord, kTruncatedUndecodable };
  const struct {
    const char* what;
    Udp udp;
    bool tcp_has_record;
    bool found;
  } cases[] = {
      {"TCP only", Udp::kClosed, true, true},
      {"short datagram", Udp::kShort, true, true},
      {"no UDP reply within 2 s", Udp::kSilent, true, true},
      {"TC bit, record only over UDP", Udp::kTruncatedWithRecord, false, false},
      {"TC bit, record over TCP", Udp::kTruncatedWithRecord, true, true},
      {"TC bit on a reply cut short", Udp::kTruncatedUndecodable, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer::Config config;
    if (c.udp != Udp::kClosed) {
      config.udp = [&](const DnsMessage& q) {
        switch (c.udp) {
          case Udp::kShort:
            return std::vector<DnsBytes>{DnsBytes{0x12, 0x34, 0x81, 0x80, 0}};
          case Udp::kSilent:
            return std::vector<DnsBytes>{};
          case Udp::kTruncatedWithRecord:
            return std::vector<DnsBytes>{Encoded(Reply(q, {"v"}, true))};
          default: {
            DnsBytes cut = Encoded(Reply(q, {"v", "w"}, true));
            cut.resize(cut.size() - 5);
            return std::vector<DnsBytes>{cut};
          }
        }
      };
    }
    config.tcp = [&](const DnsMessage& q) {
      return std::optional<DnsBytes>(Encoded(Reply(q, {c.tcp_has_record ? "v" : "w"})));
    };
    ScriptedDnsServer server(std::move(config));
    ASSERT_TRUE(server.ok());
    const auto start = Clock::now();
    EXPECT_EQ(NameserverHasChallenge(server.address(), kName, "v"), c.found);
    const auto elapsed = Clock::now() - start;
    if (c.udp == Udp::kSilent) {
      // The UDP exchange waits out its 2 s, then TCP answers at once.
      EXPECT_GE(elapsed, std::chrono::milliseconds(1950));
      EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    } else {
      EXPECT_LT(elapsed, std::chrono::seconds(1));
    }
    EXPECT_EQ(server.tcp_queries(), 1);
  }
}

// Replies that end the probe with false and without a TCP exchange.
TEST(ProbeScriptedTest, UndecodableUdpRepliesGiveFalse) {
  QUILLON_REQUIRE_NETNS();
  const struct {
    const char* what;
    std::function<DnsBytes(DnsBytes)> spoil;
  } cases[] = {
      {"garbage after the header",
       [](DnsBytes b) {
         b.resize(12);
         b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
         return b;
       }},
      {"answer count beyond the data",
       [](DnsBytes b) {
         b[7] = 9;
         return b;
       }},
      {"compression loop in the answer owner",
       [](DnsBytes b) {
         // The answer's owner (right after the question) points at itself.
         const std::size_t question_end = 12 + 29 + 4;
         b[question_end] = 0xC0;
         b[question_end + 1] = static_cast<std::uint8_t>(question_end);
         return b;
       }},
      {"another ID but undecodable",
       [](DnsBytes b) {
         b[0] ^= 0xFF;
         b.push_back(0);
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer server(
        {.udp = [&](const DnsMessage& q) { return std::vector<DnsBytes>{c.spoil(Encoded(Reply(q, {"v"})))}; },
         .tcp = [](const DnsMessage& q) { return std::optional<DnsBytes>(Encoded(Reply(q, {"v"}))); }});
    ASSERT_TRUE(server.ok());
    EXPECT_FALSE(NameserverHasChallenge(server.address(), kName, "v"));
    EXPECT_EQ(server.tcp_queries(), 0);
  }
}

TEST(ProbeScriptedTest, TcpReplyWithAnotherIdGivesFalse) {
  QUILLON_REQUIRE_NETNS();
  ScriptedDnsServer server({.tcp = [](const DnsMessage& q) {
    return std::optional<DnsBytes>(
        Encoded(WithId(Reply(q, {"v"}), static_cast<std::uint16_t>(q.header.id + 1))));
  }});
  ASSERT_TRUE(server.ok());
  EXPECT_FALSE(NameserverHasChallenge(server.address(), kName, "v"));
  EXPECT_EQ(server.tcp_queries(), 1);
}

TEST(ProbeScriptedTest, RcodeAndFlagsDoNotMatter) {
  QUILLON_REQUIRE_NETNS();
  for (std::uint8_t rcode : {kDnsRcodeNXDomain, kDnsRcodeServFail, kDnsRcodeRefused}) {
    SCOPED_TRACE(static_cast<int>(rcode));
    for (bool with_record : {false, true}) {
      ScriptedDnsServer server({.udp = [&](const DnsMessage& q) {
        DnsMessage r = with_record ? Reply(q, {"v"}) : Reply(q, {});
        r.header.rcode = rcode;
        r.header.aa = false;
        return std::vector<DnsBytes>{Encoded(r)};
      }});
      ASSERT_TRUE(server.ok());
      EXPECT_EQ(NameserverHasChallenge(server.address(), kName, "v"), with_record);
    }
  }
}

}  // namespace
}  // namespace quillon
