// Asking every address of a nameserver (the switch dns-check-every-address)
// over real sockets inside the private network namespace: nameserver names
// with several IPv4 and IPv6 addresses, served by scripted servers and by
// Knot DNS, found through the system resolver; addresses without a route;
// and the whole program with the switch from the environment and the
// command line.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "challenge_names.h"
#include "cli/option_store.h"
#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "support/capture_stream.h"
#include "support/knot_server.h"
#include "support/scripted_dns_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"
#include "wait/challenge_match.h"
#include "wait/probe.h"
#include "wait/propagation_wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::Encoded;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedDnsServer;
using Clock = std::chrono::steady_clock;

const std::string kName = "_acme-challenge.host.multi.test.";
const std::string kContent = "every-Address-t0ken";
const std::string kNs = "ns.multi.test.";

// Addresses no route leads to inside the namespace: the host cannot send
// to them at all.
constexpr const char* kNoRouteV6 = "2001:db8:ffff::53";
constexpr const char* kNoRouteV4 = "198.51.100.53";
// A link-local address as an AAAA record gives it, without the interface
// it belongs to: no socket can be connected to it.
constexpr const char* kLinkLocal = "fe80::1";

// The system resolver of the namespace: the NS records of the zone
// multi.test. and the addresses of its nameserver names; every other
// question gets an empty answer.
ScriptedDnsServer::Config Resolver(const std::vector<std::string>& nameservers,
                                   const std::map<std::string, std::vector<std::string>>& addresses) {
  const auto answer = [=](const DnsMessage& q) {
    DnsMessage r = MakeDnsReply(q);
    r.header.aa = true;
    const DnsQuestion& question = q.questions.at(0);
    const std::string name = CanonicalName(DnsNameText(question.name));
    if (question.type == kDnsTypeNS && name == "multi.test.") {
      for (const auto& ns : nameservers)
        r.answers.push_back(*MakeNsRecord(question.name, 60, *ParseDnsName(ns)));
    }
    const auto found = addresses.find(name);
    if (found != addresses.end()) {
      for (const auto& a : found->second) {
        std::array<std::uint8_t, 16> bytes{};
        if (question.type == kDnsTypeA && ::inet_pton(AF_INET, a.c_str(), bytes.data()) == 1) {
          r.answers.push_back(
              MakeARecord(question.name, 60, std::span<const std::uint8_t, 4>(bytes.data(), 4)));
        }
        if (question.type == kDnsTypeAAAA && ::inet_pton(AF_INET6, a.c_str(), bytes.data()) == 1) {
          r.answers.push_back(MakeAaaaRecord(question.name, 60, bytes));
        }
      }
    }
    return Encoded(r);
  };
  return {.udp = [answer](const DnsMessage& q) { return std::vector<DnsBytes>{answer(q)}; },
          .tcp = [answer](const DnsMessage& q) { return std::optional<DnsBytes>(answer(q)); },
          .ip = "127.0.0.1",
          .port = 53};
}

DnsMessage Reply(const DnsMessage& q, bool with_record) {
  DnsMessage r = MakeDnsReply(q);
  r.header.aa = true;
  if (with_record) r.answers.push_back(*MakeTxtRecord(q.questions.at(0).name, 60, {kContent}));
  return r;
}

// A nameserver address that serves the challenge from a moment on, over
// UDP and TCP.
std::unique_ptr<ScriptedDnsServer> ServesFrom(const std::string& ip, Clock::time_point from) {
  const auto answer = [from](const DnsMessage& q) { return Encoded(Reply(q, Clock::now() >= from)); };
  return std::make_unique<ScriptedDnsServer>(ScriptedDnsServer::Config{
      .udp = [answer](const DnsMessage& q) { return std::vector<DnsBytes>{answer(q)}; },
      .tcp = [answer](const DnsMessage& q) { return std::optional<DnsBytes>(answer(q)); },
      .ip = ip,
      .port = 53});
}

// The addresses of the name, written as the lines write them, in the
// resolver's order.
std::vector<std::string> Resolved(const std::string& ns) {
  auto addresses = ResolveDnsServer(ns + ":53", Clock::now() + 2s);
  EXPECT_TRUE(addresses.has_value()) << addresses.error().message();
  std::vector<std::string> out;
  for (const auto& a : addresses.value_or(std::vector<DnsServerAddress>{}))
    out.push_back(DnsServerAddressHost(a));
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The messages of the printer's lines, without prefix and time stamp.
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end - start);
    lines.push_back(line.size() > 28 ? line.substr(28) : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The seconds figure of a success line's "(after ...)".
double AfterSeconds(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(\(after ([0-9.]+)(ms|s)\)$)"))) return -1;
  const double v = std::stod(m[1]);
  return m[2] == "ms" ? v / 1000 : v;
}

std::string Warning(const std::string& address, const std::string& reason) {
  return "⚠️ [" + kName + "] Address " + address + " of " + kNs + " cannot be reached from this host (" +
         reason + "); it is not checked";
}

class EveryAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    Options().Bind("no-dns-failure-logging", OptionKind::kSwitch, "false");
    Options().Bind("dns-check-every-address", OptionKind::kSwitch, "true");
    ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.1\n").has_value());
  }
  void TearDown() override { Options().Bind("dns-check-every-address", OptionKind::kSwitch, "false"); }

  // The whole wait for kName with the switch on; the messages it printed.
  std::vector<std::string> Wait(Duration timeout = 10s) {
    auto out = std::make_shared<testing::CaptureStream>();
    CheckChallengeOnAllNS(kContent, kName, timeout, 1s, 0s, MakeDebugFunc(true, out));
    return Messages(out->text());
  }
};

// One address serves at once, the other from 2 s on: the wait ends only
// when both do, and each failed probe names just the lagging address.
TEST_F(EveryAddressTest, WaitEndsWhenTheLaggingAddressServesToo) {
  const struct {
    const char* what;
    std::string at_once;
    std::string lagging;
  } cases[] = {
      {"two IPv4 addresses", "127.0.0.2", "127.0.0.3"},
      {"IPv4 and IPv6, the IPv6 one lagging", "127.0.0.2", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer resolver(Resolver({kNs}, {{kNs, {c.at_once, c.lagging}}}));
    ASSERT_TRUE(resolver.ok());
    auto at_once = ServesFrom(c.at_once, Clock::now());
    auto lagging = ServesFrom(c.lagging, Clock::now() + 2s);
    ASSERT_TRUE(at_once->ok() && lagging->ok());
    const std::vector<std::string> order = Resolved(kNs);
    ASSERT_EQ(order.size(), 2U);

    const auto lines = Wait();
    const auto not_yet = With(lines, "NOT yet");
    EXPECT_GE(not_yet.size(), 2U) << "the probes at 0.5 s and 1 s";
    for (const auto& l : not_yet)
      EXPECT_EQ(l, "🔧️ [" + kName + "] Challenge is NOT yet available on " + kNs + " at " + c.lagging);
    const auto success = With(lines, "✅");
    ASSERT_EQ(success.size(), 1U);
    EXPECT_THAT(success[0], ::testing::StartsWith("✅ [" + kName + "] Challenge is available on " + kNs +
                                                  " at " + Joined(order) + " (after "));
    EXPECT_GE(AfterSeconds(success[0]), 2.0);
    EXPECT_LT(AfterSeconds(success[0]), 3.5);
    EXPECT_TRUE(With(lines, "⚠️").empty());
    // The worker's other lines stay as they are.
    EXPECT_EQ(With(lines, "Started new worker task to check DNS challenge on nameserver " + kNs).size(), 1U);
    EXPECT_EQ(lines.back(), "👍 [" + kName + "] Nameserver checks are done");
  }
}

// Addresses without a route, and a link-local one without its interface,
// are warned about once each and left out: the address that can be asked
// decides alone.
TEST_F(EveryAddressTest, UnreachableAddressesAreWarnedAboutOnceAndLeftOut) {
  ScriptedDnsServer resolver(Resolver({kNs}, {{kNs, {"127.0.0.2", kNoRouteV6, kNoRouteV4, kLinkLocal}}}));
  ASSERT_TRUE(resolver.ok());
  auto server = ServesFrom("127.0.0.2", Clock::now() + 1500ms);
  ASSERT_TRUE(server->ok());
  std::vector<std::string> warnings;
  for (const auto& a : Resolved(kNs)) {
    if (a == kNoRouteV6 || a == kNoRouteV4) warnings.push_back(Warning(a, std::strerror(ENETUNREACH)));
    if (a == kLinkLocal) warnings.push_back(Warning(a, std::strerror(EINVAL)));
  }
  ASSERT_EQ(warnings.size(), 3U);

  const auto lines = Wait();
  EXPECT_EQ(With(lines, "⚠️"), warnings) << "in the resolver's order";
  const auto not_yet = With(lines, "NOT yet");
  EXPECT_GE(not_yet.size(), 2U) << "the probes at 0.5 s and 1 s";
  for (const auto& l : not_yet)
    EXPECT_EQ(l, "🔧️ [" + kName + "] Challenge is NOT yet available on " + kNs + " at 127.0.0.2");
  const auto success = With(lines, "✅");
  ASSERT_EQ(success.size(), 1U);
  EXPECT_THAT(success[0], ::testing::StartsWith("✅ [" + kName + "] Challenge is available on " + kNs +
                                                " at 127.0.0.2 (after "));
  EXPECT_LT(AfterSeconds(success[0]), 3.5) << "served from 1.5 s on; nothing holds the nameserver longer";
}

// When no address can be asked the probe is false: the failed-probe line
// has no address to name, and the worker times out as it always has.
TEST_F(EveryAddressTest, NoAddressThatCanBeAskedTimesOut) {
  ScriptedDnsServer resolver(
      Resolver({kNs, "gone.multi.test."}, {{kNs, {kNoRouteV6, kNoRouteV4}}, {"gone.multi.test.", {}}}));
  ASSERT_TRUE(resolver.ok());
  const auto lines = Wait(5s);
  EXPECT_EQ(With(lines, "⚠️").size(), 2U);
  for (const std::string& ns : {kNs, std::string("gone.multi.test.")}) {
    SCOPED_TRACE(ns);
    const auto not_yet = With(lines, "NOT yet available on " + ns);
    EXPECT_GE(not_yet.size(), 4U);
    for (const auto& l : not_yet)
      EXPECT_EQ(l, "🔧️ [" + kName + "] Challenge is NOT yet available on " + ns);
    EXPECT_EQ(With(lines, "»" + ns + "«"),
              std::vector<std::string>{"💀 [" + kName + "] DNS check on nameserver »" + ns +
                                       "« timed out after 5s"});
  }
}

// ---- The probe of every address ------------------------------------------------

std::vector<DnsServerAddress> Addresses(const std::vector<std::string>& texts) {
  std::vector<DnsServerAddress> out;
  for (const auto& t : texts) {
    auto resolved = ResolveDnsServer(t, Clock::now() + 1s);
    EXPECT_TRUE(resolved.has_value()) << t << ": " << resolved.error().message();
    if (resolved) out.insert(out.end(), resolved->begin(), resolved->end());
  }
  return out;
}

DnsBytes Query(std::uint16_t id) {
  auto wire = EncodeDnsMessage(MakeDnsQuery(id, *ParseDnsName(kName), kDnsTypeTXT, true, kDnsEdnsUdpSize));
  EXPECT_TRUE(wire.has_value());
  return wire.value_or(DnsBytes{});
}

// Only what the host itself refuses to send counts as unreachable, over
// both transports; a refusal from the far end does not. The messages of
// the exchange stay what they were.
TEST_F(EveryAddressTest, UnreachableIsWhatTheHostCannotSendTo) {
  const std::string reason = std::strerror(ENETUNREACH);
  const std::string no_scope = std::strerror(EINVAL);
  const struct {
    std::string address;
    bool unreachable;
    std::string udp_message;
    std::string reason;
  } cases[] = {
      {std::string("[") + kNoRouteV6 + "]:53", true, "connect: " + reason, reason},
      {std::string(kNoRouteV4) + ":53", true, "connect: " + reason, reason},
      {std::string("[") + kLinkLocal + "]:53", true, "connect: " + no_scope, no_scope},
      // Nothing listens there: the refusal comes back from the far end.
      {"127.0.0.9:53", false, std::string("recv: ") + std::strerror(ECONNREFUSED), ""},
  };
  const DnsBytes query = Query(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    for (const DnsTransport transport : {DnsTransport::kUdp, DnsTransport::kTcp}) {
      const auto addresses = Addresses({c.address});
      const DnsExchangeResult with = ExchangeDnsWith(addresses, query, transport);
      const auto each = ExchangeDnsEach(addresses, query, transport);
      ASSERT_EQ(each.size(), 1U);
      for (const DnsExchangeResult* r : {&with, &each[0]}) {
        ASSERT_TRUE(r->error.has_value());
        EXPECT_FALSE(r->has_reply);
        EXPECT_EQ(r->error->Is(kErrAddressUnreachable), c.unreachable) << r->error->message();
        if (c.unreachable) {
          EXPECT_EQ(r->error->Find(kErrAddressUnreachable)->message(), c.reason);
        }
      }
      if (transport == DnsTransport::kUdp) {
        EXPECT_EQ(with.error->message(), c.udp_message);
        EXPECT_EQ(ExchangeDns(c.address, query, transport).error->message(), c.udp_message);
      }
    }
  }
  const EveryAddressProbe probe =
      AddressesHaveChallenge(Addresses({"127.0.0.9:53", std::string(kNoRouteV4) + ":53"}), kName, kContent);
  EXPECT_EQ(probe.not_served, std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(probe.unreachable, (std::vector<std::pair<std::string, std::string>>{{kNoRouteV4, reason}}));
  EXPECT_FALSE(probe.found());
}

// Each address of one probe by the rules of a probe of one address (UDP,
// then TCP on no reply or a truncated one; the same match rule), all of
// them at once: the probe takes as long as its slowest address. A datagram
// too short for a header, or one that does not decode, is dropped and the
// address is read on, so an address that sends nothing else is asked over
// TCP once UDP's time is up.
TEST_F(EveryAddressTest, EachAddressFollowsTheRulesOfASingleProbe) {
  enum class Peer { kRecord, kNoRecord, kTruncated, kShort, kUndecodable, kOtherIdFirst, kClosed, kSilent };
  const struct {
    Peer peer;
    bool served;
    int udp_queries;
    int tcp_queries;
  } cases[] = {
      {Peer::kRecord, true, 1, 0},  {Peer::kNoRecord, false, 1, 0},   {Peer::kTruncated, true, 1, 1},
      {Peer::kShort, true, 1, 1},   {Peer::kUndecodable, true, 1, 1}, {Peer::kOtherIdFirst, true, 1, 0},
      {Peer::kClosed, false, 0, 0}, {Peer::kSilent, false, 1, 1},
  };
  std::vector<std::unique_ptr<ScriptedDnsServer>> servers;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Peer peer = cases[i].peer;
    const std::string ip = "127.0.0." + std::to_string(20 + i);
    texts.push_back(ip + ":53");
    if (peer == Peer::kClosed) {
      servers.push_back(nullptr);
      continue;
    }
    servers.push_back(std::make_unique<ScriptedDnsServer>(
        ScriptedDnsServer::Config{.udp =
                                      [peer](const DnsMessage& q) {
                                        DnsMessage r = Reply(q, peer != Peer::kNoRecord);
                                        switch (peer) {
                                          case Peer::kTruncated:
                                            r.answers.clear();
                                            r.header.tc = true;
                                            return std::vector<DnsBytes>{Encoded(r)};
                                          case Peer::kShort:
                                            return std::vector<DnsBytes>{DnsBytes{0x12, 0x34, 0x81}};
                                          case Peer::kUndecodable: {
                                            DnsBytes b = Encoded(r);
                                            b[7] = 9;  // more answers than there are
                                            return std::vector<DnsBytes>{b};
                                          }
                                          case Peer::kOtherIdFirst: {
                                            DnsMessage other = r;
                                            other.header.id = static_cast<std::uint16_t>(q.header.id + 1);
                                            other.answers.clear();
                                            return std::vector<DnsBytes>{Encoded(other), Encoded(r)};
                                          }
                                          case Peer::kSilent:
                                            return std::vector<DnsBytes>{};
                                          default:
                                            return std::vector<DnsBytes>{Encoded(r)};
                                        }
                                      },
                                  .tcp =
                                      [peer](const DnsMessage& q) {
                                        if (peer == Peer::kSilent) return std::optional<DnsBytes>();
                                        return std::optional<DnsBytes>(Encoded(Reply(q, true)));
                                      },
                                  .ip = ip,
                                  .port = 53}));
    ASSERT_TRUE(servers.back()->ok());
  }
  const auto start = Clock::now();
  const EveryAddressProbe probe = AddressesHaveChallenge(Addresses(texts), kName, kContent);
  const auto took = Clock::now() - start;
  std::vector<std::string> served;
  std::vector<std::string> not_served;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string ip = texts[i].substr(0, texts[i].size() - 3);
    (cases[i].served ? served : not_served).push_back(ip);
    if (servers[i]) {
      SCOPED_TRACE(ip);
      EXPECT_EQ(servers[i]->udp_queries(), cases[i].udp_queries);
      EXPECT_EQ(servers[i]->tcp_queries(), cases[i].tcp_queries);
    }
  }
  EXPECT_EQ(probe.served, served);
  EXPECT_EQ(probe.not_served, not_served);
  EXPECT_TRUE(probe.unreachable.empty());
  // The silent address: 2 s over UDP, then 2 s for a TCP reply that never
  // comes. Nothing waits longer.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 5s);
}

// A short or undecodable datagram, from one address or forged in its
// name, costs no address its answer while every address is read: it is
// dropped as a reply to another query would be, and the reply after it is
// taken. A probe of one address keeps its own rule: the short datagram
// sends it to TCP, the undecodable one ends it without the record.
TEST_F(EveryAddressTest, BadDatagramIsDroppedWhileEveryAddressIsRead) {
  const struct {
    const char* what;
    std::string ip;
    DnsBytes (*bad)(const DnsMessage& reply);
    bool served_alone;
    int tcp_alone;
  } cases[] = {
      {"short", "127.0.0.60",
       [](const DnsMessage&) {
         return DnsBytes{0x12, 0x34, 0x81};
       },
       true, 1},
      {"undecodable", "127.0.0.61",
       [](const DnsMessage& reply) {
         DnsBytes b = Encoded(reply);
         b[7] = 9;  // more answers than there are
         return b;
       },
       false, 0},
      {"undecodable with another ID", "127.0.0.62",
       [](const DnsMessage& reply) {
         DnsMessage other = reply;
         other.header.id = static_cast<std::uint16_t>(reply.header.id + 1);
         DnsBytes b = Encoded(other);
         b[7] = 9;
         return b;
       },
       false, 0},
  };
  std::vector<std::unique_ptr<ScriptedDnsServer>> servers;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    const auto bad = c.bad;
    servers.push_back(std::make_unique<ScriptedDnsServer>(ScriptedDnsServer::Config{
        .udp =
            [bad](const DnsMessage& q) {
              const DnsMessage r = Reply(q, true);
              return std::vector<DnsBytes>{bad(r), Encoded(r)};
            },
        .tcp = [](const DnsMessage& q) { return std::optional<DnsBytes>(Encoded(Reply(q, true))); },
        .ip = c.ip,
        .port = 53}));
    ASSERT_TRUE(servers.back()->ok());
    texts.push_back(c.ip + ":53");
  }
  const auto start = Clock::now();
  const EveryAddressProbe probe = AddressesHaveChallenge(Addresses(texts), kName, kContent);
  EXPECT_LT(Clock::now() - start, 1s) << "the replies came at once";
  EXPECT_EQ(probe.served, (std::vector<std::string>{cases[0].ip, cases[1].ip, cases[2].ip}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(servers[i]->udp_queries(), 1);
    EXPECT_EQ(servers[i]->tcp_queries(), 0);
    EXPECT_EQ(NameserverHasChallenge(texts[i], kName, kContent), cases[i].served_alone);
    EXPECT_EQ(servers[i]->tcp_queries(), cases[i].tcp_alone);
  }
}

// Eight addresses that answer only over TCP: one probe of all of them costs
// the UDP limit once, not eight times.
TEST_F(EveryAddressTest, EightAddressesSilentOverUdpTakeOneProbe) {
  std::vector<std::string> ips;
  std::vector<std::unique_ptr<ScriptedDnsServer>> servers;
  for (int i = 0; i < 8; ++i) {
    ips.push_back("127.0.0." + std::to_string(40 + i));
    servers.push_back(std::make_unique<ScriptedDnsServer>(ScriptedDnsServer::Config{
        .udp = [](const DnsMessage&) { return std::vector<DnsBytes>{}; },
        .tcp = [](const DnsMessage& q) { return std::optional<DnsBytes>(Encoded(Reply(q, true))); },
        .ip = ips.back(),
        .port = 53}));
    ASSERT_TRUE(servers.back()->ok());
  }
  ScriptedDnsServer resolver(Resolver({kNs}, {{kNs, ips}}));
  ASSERT_TRUE(resolver.ok());
  const std::vector<std::string> order = Resolved(kNs);
  ASSERT_EQ(order.size(), 8U);

  const auto start = Clock::now();
  const EveryAddressProbe probe = NameserverAddressesHaveChallenge(kNs, kName, kContent);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(probe.found());
  EXPECT_EQ(probe.served, order);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s) << "a single probe of a server silent over UDP takes 2 s and the TCP exchange";
  for (const auto& s : servers) {
    EXPECT_EQ(s->udp_queries(), 1);
    EXPECT_EQ(s->tcp_queries(), 1);
  }
}

// ---- Against a real server -------------------------------------------------------

// Knot DNS on two loopback addresses, both authoritative for the zone and
// its nameserver's two addresses, the second without the record at first.
TEST_F(EveryAddressTest, KnotOnTwoAddressesOneWithoutTheRecord) {
  const std::string common = "@ NS ns1\nns1 A 127.0.0.2\nns1 A 127.0.0.3\n";
  const std::string with = common + "_acme-challenge.host TXT \"" + kContent + "\"\n";
  auto first = testing::KnotServer::Start("127.0.0.2", 53, {{"multi.test", with}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = testing::KnotServer::Start("127.0.0.3", 53, {{"multi.test", common}});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.2\n").has_value());
  const std::string ns = "ns1.multi.test.";
  ASSERT_EQ(Resolved(ns).size(), 2U);

  EveryAddressProbe probe = NameserverAddressesHaveChallenge(ns, kName, kContent);
  EXPECT_EQ(probe.served, std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(probe.not_served, std::vector<std::string>{"127.0.0.3"});
  EXPECT_FALSE(probe.found());
  EXPECT_TRUE(NameserverHasChallenge("127.0.0.2", kName, kContent))
      << "a probe of one address sees only that one";

  ASSERT_TRUE((*second)->UpdateZone({"multi.test", with}).has_value());
  probe = NameserverAddressesHaveChallenge(ns, kName, kContent);
  EXPECT_EQ(probe.served, Resolved(ns));
  EXPECT_TRUE(probe.found());
}

// ---- The program ------------------------------------------------------------------

// The real binary with the switch from the environment or the command line
// (the command line wins), and with the switch off.
TEST(EveryAddressHookTest, SwitchFromTheEnvironmentOrTheCommandLine) {
  QUILLON_REQUIRE_NETNS();
  const std::string token = "tokE-every-addr-R4nD0m9Q";
  testing::HookStandinSetup setup;
  setup.tokens = {token};
  setup.resolver = "127.0.0.1";
  testing::HookStandin standin(setup);
  ASSERT_EQ(standin.error(), "") << standin.output();
  ScriptedDnsServer resolver(Resolver({kNs}, {{kNs, {"127.0.0.2", "127.0.0.3", kNoRouteV6}}}));
  ASSERT_TRUE(resolver.ok());
  auto a = ServesFrom("127.0.0.2", Clock::now());
  auto b = ServesFrom("127.0.0.3", Clock::now());
  ASSERT_TRUE(a->ok() && b->ok());
  const std::vector<std::string> order = Resolved(kNs);
  std::vector<std::string> reachable;
  for (const auto& o : order) {
    if (o != kNoRouteV6) reachable.push_back(o);
  }
  ASSERT_EQ(reachable.size(), 2U);

  const std::string every =
      "✅ [" + kName + "] Challenge is available on " + kNs + " at " + Joined(reachable) + " (after ";
  const std::string one = "✅ [" + kName + "] Challenge is available on " + kNs + " (after ";
  const std::string warning = Warning(kNoRouteV6, std::strerror(ENETUNREACH)) + "\n";
  const struct {
    const char* what;
    std::vector<std::string> before;  // options before the operation word
    std::vector<std::string> after;   // and after it
    std::optional<std::string> env;
    bool on;
  } cases[] = {
      {"environment 1", {}, {}, "1", true},
      {"environment True", {}, {}, "True", true},
      {"environment yes", {}, {}, "yes", false},
      {"option", {"--dns-check-every-address"}, {}, std::nullopt, true},
      {"option after the operation word", {}, {"--dns-check-every-address"}, std::nullopt, true},
      {"option =false beats the environment", {"--dns-check-every-address=false"}, {}, "1", false},
      {"neither", {}, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.before;
    args.push_back("create");
    args.insert(args.end(), c.after.begin(), c.after.end());
    args.insert(args.end(), {"--dns-wait-after", "0s", "host.multi.test", "x", kContent});
    const testing::RunResult r = testing::RunHook(
        args, standin.HookOptions({{"QUILLON_APITOKEN", token}, {"QUILLON_DNS_CHECK_EVERY_ADDRESS", c.env}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr(token)));
    EXPECT_THAT(r.err, HasSubstr(c.on ? every : one));
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.on) << r.err;
    EXPECT_THAT(r.err, HasSubstr("✨ [" + kName + "] has nameservers " + kNs + "\n"));
  }
}

}  // namespace
}  // namespace quillon
