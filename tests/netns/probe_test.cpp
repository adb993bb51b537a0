// The TXT probe of one nameserver against a real authoritative server
// (Knot DNS) and against a scripted server for the replies no real server
// sends on demand: wrong IDs, silence, garbage, truncation, oversized
// datagrams; and a nameserver with several addresses of which some never
// answer.
#include "wait/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "support/knot_server.h"
#include "support/scripted_dns_server.h"
#include "support/test_support.h"
#include "wait/challenge_match.h"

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
    EXPECT_EQ(DnsNameText(q.questions.at(0).name), kName);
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

// A datagram larger than the 1232-byte buffer without the TC bit (a server
// that ignores the payload size offered) counts as truncated: the question
// goes again over TCP, and only the TCP reply counts.
TEST(ProbeScriptedTest, DatagramLargerThanTheBufferAsksAgainOverTcp) {
  QUILLON_REQUIRE_NETNS();
  const auto oversized = [](const DnsMessage& q, const std::string& first) {
    DnsMessage r = Reply(q, {first});
    while (Encoded(r).size() < 1500)
      r.answers.push_back(*MakeTxtRecord(r.answers[0].owner, 60, {std::string(200, 'o')}));
    return Encoded(r);
  };
  const struct {
    const char* what;
    bool other_id;
    bool tcp_has_record;
    bool found;
    int tcp_queries;
  } cases[] = {
      {"record over TCP", false, true, true, 1},
      {"record only in the cut datagram", false, false, false, 1},
      {"another ID: dropped, the reply after it counts", true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer server(
        {.udp =
             [&](const DnsMessage& q) {
               if (!c.other_id) return std::vector<DnsBytes>{oversized(q, "v")};
               DnsMessage other = q;
               other.header.id = static_cast<std::uint16_t>(q.header.id + 1);
               return std::vector<DnsBytes>{oversized(other, "w"), Encoded(Reply(q, {"v"}))};
             },
         .tcp =
             [&](const DnsMessage& q) {
               return std::optional<DnsBytes>(Encoded(Reply(q, {c.tcp_has_record ? "v" : "w"})));
             }});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(NameserverHasChallenge(server.address(), kName, "v"), c.found);
    EXPECT_EQ(server.tcp_queries(), c.tcp_queries);
  }
  // What the UDP exchange hands back: the cut reply, flagged.
  ScriptedDnsServer server(
      {.udp = [&](const DnsMessage& q) { return std::vector<DnsBytes>{oversized(q, "v")}; }});
  ASSERT_TRUE(server.ok());
  auto q = EncodeDnsMessage(MakeDnsQuery(4711, *ParseDnsName(kName), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  ASSERT_TRUE(q.has_value());
  const DnsExchangeResult r = ExchangeDns(server.address(), *q, DnsTransport::kUdp);
  ASSERT_TRUE(r.has_reply);
  EXPECT_TRUE(r.reply.header.tc);
  EXPECT_EQ(r.reply.header.id, 4711);
  EXPECT_FALSE(r.ok());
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

// ---- Several addresses ---------------------------------------------------------

// Addresses that swallow every packet, not even answering with an error:
// they lie behind a veth link whose static neighbour entries name a MAC
// address that no interface has.
constexpr const char* kDeadV4Address = "192.0.2.2:53";
constexpr const char* kDeadV6Address = "[2001:db8::2]:53";

// Empty when the dead addresses are in place (made once per namespace);
// otherwise why they cannot be.
std::string MakeDeadAddresses() {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "qdead0", "type", "veth", "peer", "name", "qdead1"},
      {"link", "set", "qdead0", "up"},
      {"link", "set", "qdead1", "up"},
      {"addr", "add", "192.0.2.1/24", "dev", "qdead0"},
      {"-6", "addr", "add", "2001:db8::1/64", "dev", "qdead0", "nodad"},
      {"neigh", "add", "192.0.2.2", "lladdr", "02:00:00:00:00:02", "dev", "qdead0", "nud", "permanent"},
      {"-6", "neigh", "add", "2001:db8::2", "lladdr", "02:00:00:00:00:02", "dev", "qdead0", "nud",
       "permanent"},
  };
  if (testing::Run({"/sbin/ip", "link", "show", "qdead0"}).status == 0) return "";
  for (const auto& step : steps) {
    std::vector<std::string> argv{"/sbin/ip"};
    argv.insert(argv.end(), step.begin(), step.end());
    const testing::RunResult r = testing::Run(argv);
    if (r.status != 0) {
      std::string command;
      for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
      return command + " failed: " + r.err;
    }
  }
  return "";
}

// Run by hand, a kernel without veth links skips these tests; in CI and
// under scripts/test.sh that is a failure.
#define QUILLON_REQUIRE_DEAD_ADDRESSES()                                    \
  do {                                                                      \
    const std::string why_ = MakeDeadAddresses();                           \
    if (!why_.empty()) {                                                    \
      if (::quillon::testing::NetnsRequired()) FAIL() << why_;              \
      GTEST_SKIP() << "skipped: no silent addresses can be made: " << why_; \
    }                                                                       \
  } while (0)

std::vector<std::string> Texts(const std::vector<DnsServerAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(DnsServerAddressText(a));
  return out;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The nameserver's name has a dead IPv6 address, which the resolver sorts
// first, and a live IPv4 address. The probe reaches the live one after one
// attempt delay, over UDP, or over TCP when UDP gets no reply.
TEST(ProbeAddressesTest, DeadFirstAddressDoesNotHideALiveOne) {
  QUILLON_REQUIRE_NETNS();
  QUILLON_REQUIRE_DEAD_ADDRESSES();
  const std::string ns = "ns.several.test.";
  ScriptedDnsServer resolver({.udp =
                                  [](const DnsMessage& q) {
                                    DnsMessage r = MakeDnsReply(q);
                                    r.header.aa = true;
                                    const DnsQuestion& question = q.questions.at(0);
                                    const std::uint8_t v4[4] = {127, 0, 0, 2};
                                    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                                 0,    0,    0,    0,    0, 0, 0, 2};
                                    if (question.type == kDnsTypeA)
                                      r.answers.push_back(MakeARecord(question.name, 60, v4));
                                    if (question.type == kDnsTypeAAAA)
                                      r.answers.push_back(MakeAaaaRecord(question.name, 60, v6));
                                    return std::vector<DnsBytes>{Encoded(r)};
                                  },
                              .ip = "127.0.0.1",
                              .port = 53});
  ASSERT_TRUE(resolver.ok());
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.1\n").has_value());
  auto resolved = ResolveDnsServer(ns + ":53", Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  ASSERT_EQ(Texts(*resolved), (std::vector<std::string>{"[2001:db8::2]:53", "127.0.0.2:53"}));

  const struct {
    const char* what;
    bool udp_answers;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  } cases[] = {
      // 300 ms alone on the dead address, then the live one answers.
      {"over UDP", true, std::chrono::milliseconds(300), std::chrono::milliseconds(1000)},
      // UDP waits out its 2 s on both; TCP connects to the live address
      // 300 ms after it started on the dead one.
      {"over TCP", false, std::chrono::milliseconds(2300), std::chrono::milliseconds(3300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = [](const DnsMessage& q) { return Encoded(Reply(q, {"v"})); };
    ScriptedDnsServer live({.udp =
                                [&](const DnsMessage& q) {
                                  if (!c.udp_answers) return std::vector<DnsBytes>{};
                                  return std::vector<DnsBytes>{answer(q)};
                                },
                            .tcp = [&](const DnsMessage& q) { return std::optional<DnsBytes>(answer(q)); },
                            .ip = "127.0.0.2",
                            .port = 53});
    ASSERT_TRUE(live.ok());
    const auto start = Clock::now();
    EXPECT_TRUE(NameserverHasChallenge(ns, kName, "v"));
    const auto elapsed = Clock::now() - start;
    ::testing::Test::RecordProperty(c.udp_answers ? "udp_ms" : "tcp_ms", static_cast<int>(Millis(elapsed)));
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
    EXPECT_EQ(live.udp_queries(), 1);
    EXPECT_EQ(live.tcp_queries(), c.udp_answers ? 0 : 1);
  }
}

// The rhythm of the attempts on several addresses: the next one after each
// attempt delay while the earlier ones keep running, at once after one
// fails; the first reply (UDP) or connection (TCP) wins, and every socket
// is closed when the exchange ends.
TEST(ProbeAddressesTest, AttemptsFollowEachOtherAtTheDelay) {
  QUILLON_REQUIRE_NETNS();
  QUILLON_REQUIRE_DEAD_ADDRESSES();
  // kSlow answers over UDP after 600 ms, kSilent never over UDP; both
  // answer over TCP at once. Nothing listens at a kRefuses address.
  enum class Peer { kAnswers, kSlow, kSilent, kRefuses, kDeadV4, kDeadV6 };
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    DnsTransport transport;
    std::vector<Peer> peers;
    bool replied;
    milliseconds at_least;
    milliseconds below;
    std::vector<int> asked;  // queries each peer saw (0 for those without a server)
  } cases[] = {
      {"UDP: dead, answers",
       DnsTransport::kUdp,
       {Peer::kDeadV4, Peer::kAnswers},
       true,
       milliseconds(300),
       milliseconds(900),
       {0, 1}},
      {"TCP: dead, answers",
       DnsTransport::kTcp,
       {Peer::kDeadV4, Peer::kAnswers},
       true,
       milliseconds(300),
       milliseconds(900),
       {0, 1}},
      {"UDP: two dead, answers",
       DnsTransport::kUdp,
       {Peer::kDeadV4, Peer::kDeadV6, Peer::kAnswers},
       true,
       milliseconds(600),
       milliseconds(1200),
       {0, 0, 1}},
      {"TCP: two dead, answers",
       DnsTransport::kTcp,
       {Peer::kDeadV4, Peer::kDeadV6, Peer::kAnswers},
       true,
       milliseconds(600),
       milliseconds(1200),
       {0, 0, 1}},
      {"UDP: refused, answers at once",
       DnsTransport::kUdp,
       {Peer::kRefuses, Peer::kAnswers},
       true,
       milliseconds(0),
       milliseconds(250),
       {0, 1}},
      {"TCP: refused, answers at once",
       DnsTransport::kTcp,
       {Peer::kRefuses, Peer::kAnswers},
       true,
       milliseconds(0),
       milliseconds(250),
       {0, 1}},
      {"UDP: the first answers, the second is never asked",
       DnsTransport::kUdp,
       {Peer::kAnswers, Peer::kAnswers},
       true,
       milliseconds(0),
       milliseconds(250),
       {1, 0}},
      {"UDP: the slow first keeps running",
       DnsTransport::kUdp,
       {Peer::kSlow, Peer::kSilent},
       true,
       milliseconds(600),
       milliseconds(1200),
       {1, 1}},
      {"UDP: all dead, the exchange limit",
       DnsTransport::kUdp,
       {Peer::kDeadV4, Peer::kDeadV6},
       false,
       milliseconds(2000),
       milliseconds(2600),
       {0, 0}},
      {"TCP: all dead, the set-up limit",
       DnsTransport::kTcp,
       {Peer::kDeadV4, Peer::kDeadV6},
       false,
       milliseconds(2000),
       milliseconds(2600),
       {0, 0}},
  };
  auto query = EncodeDnsMessage(MakeDnsQuery(99, *ParseDnsName(kName), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  ASSERT_TRUE(query.has_value());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScriptedDnsServer>> servers;
    std::vector<DnsServerAddress> addresses;
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      const Peer peer = c.peers[i];
      std::string address = "127.0.0." + std::to_string(10 + i) + ":53";
      if (peer == Peer::kDeadV4) address = kDeadV4Address;
      if (peer == Peer::kDeadV6) address = kDeadV6Address;
      if (peer == Peer::kAnswers || peer == Peer::kSlow || peer == Peer::kSilent) {
        servers.push_back(std::make_unique<ScriptedDnsServer>(ScriptedDnsServer::Config{
            .udp =
                [peer](const DnsMessage& q) {
                  if (peer == Peer::kSilent) return std::vector<DnsBytes>{};
                  if (peer == Peer::kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(600));
                  return std::vector<DnsBytes>{Encoded(Reply(q, {"v"}))};
                },
            .tcp = [](const DnsMessage& q) { return std::optional<DnsBytes>(Encoded(Reply(q, {"v"}))); },
            .ip = "127.0.0." + std::to_string(10 + i),
            .port = 53}));
        ASSERT_TRUE(servers.back()->ok());
      } else {
        servers.push_back(nullptr);
      }
      auto resolved = ResolveDnsServer(address, Clock::now() + std::chrono::seconds(1));
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
      addresses.insert(addresses.end(), resolved->begin(), resolved->end());
    }
    const std::size_t descriptors = OpenDescriptors();
    const auto start = Clock::now();
    const DnsExchangeResult r = ExchangeDnsWith(addresses, *query, c.transport);
    const auto elapsed = Clock::now() - start;
    ::testing::Test::RecordProperty("case" + std::to_string(n++) + "_ms", static_cast<int>(Millis(elapsed)));
    // The servers in this process close their side of a TCP connection
    // when they see the client's close: give them a moment.
    for (int i = 0; i < 100 && OpenDescriptors() != descriptors; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(r.ok(), c.replied) << (r.error ? r.error->message() : "");
    if (c.replied) {
      EXPECT_EQ(r.reply.header.id, 99);
      EXPECT_EQ(r.reply.answers.size(), 1u);
    }
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (!servers[i]) continue;
      const int asked =
          c.transport == DnsTransport::kUdp ? servers[i]->udp_queries() : servers[i]->tcp_queries();
      EXPECT_EQ(asked, c.asked[i]) << "peer " << i;
    }
  }
}

}  // namespace
}  // namespace quillon
