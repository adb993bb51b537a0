// The hook against nameservers that misbehave. The API side works (a small
// HTTPS server accepts every transaction); the system resolver of the
// namespace is a server of the test's own that knows one zone per case,
// each with its own nameserver on an address of its own, so all cases run
// side by side. Every run must end within the bounds its limits give:
// a probe is over within about 8 s, the nameserver search within 10 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/fault_hook.h"
#include "support/fault_servers.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeTXT = 16;

// What the resolver knows: zone → nameserver name, nameserver name →
// address. Everything else does not exist.
struct ResolverData {
  std::map<std::string, std::string> zones;
  std::map<std::string, std::string> addresses;
};

DnsFaultReply ResolverAnswer(const ResolverData& data, const DnsQueryInfo& q) {
  auto nxdomain = dnswire::ReplyTo(q, 3);
  if (q.qtype == kTypeNS) {
    if (auto z = data.zones.find(q.qname); z != data.zones.end()) {
      auto r = dnswire::ReplyTo(q);
      r.answers.push_back({dnswire::Name(q.qname), kTypeNS, 60, dnswire::Name(z->second)});
      return {{r.Bytes()}, {}};
    }
    // A name inside a known zone exists without NS records of its own.
    for (const auto& [zone, ns] : data.zones) {
      if (q.qname.size() > zone.size() &&
          q.qname.compare(q.qname.size() - zone.size(), zone.size(), zone) == 0) {
        return {{dnswire::ReplyTo(q).Bytes()}, {}};
      }
    }
    return {{nxdomain.Bytes()}, {}};
  }
  if (auto a = data.addresses.find(q.qname); a != data.addresses.end()) {
    auto r = dnswire::ReplyTo(q);
    if (q.qtype == kTypeA)
      r.answers.push_back({dnswire::Name(q.qname), kTypeA, 60, dnswire::AData(a->second)});
    return {{r.Bytes()}, {}};
  }
  return {{nxdomain.Bytes()}, {}};
}

// A TXT answer with the strings, one record each.
std::vector<uint8_t> TxtReply(const DnsQueryInfo& q, const std::vector<std::string>& texts, bool tc = false) {
  auto r = dnswire::ReplyTo(q);
  if (tc) r.flags |= 0x0200;
  for (const auto& t : texts) r.answers.push_back({{0xC0, 0x0C}, kTypeTXT, 60, dnswire::TxtData({t})});
  return r.Bytes();
}

class FaultDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    auto ca = MakeTestCA(dir_.path());
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    ca_ = *ca;
    api_ = std::make_unique<FaultServer>(
        [](FaultConnection& c) {
          while (c.ReadHttpRequest(nullptr, seconds(5)))
            c.Write(HttpAnswer(200, "OK", "[[],[],[],[],[],[]]"));
        },
        FaultServerOptions{.tls = {ca_.cert_file, ca_.key_file}});
    ASSERT_TRUE(api_->ok());
    config_ = WriteCredentials(dir_, api_->authority());
  }

  void UseResolver(const std::string& address) {
    std::ofstream("/etc/resolv.conf") << "nameserver " << address << "\n";
  }

  // create for the domain with a 5 s wait per nameserver, a probe each
  // second and no final pause.
  RunResult Create(const std::string& domain, milliseconds limit = seconds(60)) {
    return RunHook({"create", "--config", config_, "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                    "--dns-wait-after", "0", domain, "x", kChallengeText},
                   HookEnvironment(ca_.ca_file, limit));
  }

  TempDir dir_;
  TestCA ca_;
  std::unique_ptr<FaultServer> api_;
  std::string config_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The longest a probe can take: set-up and exchange over UDP, then over TCP.
constexpr milliseconds kProbeLimit = seconds(8);

TEST_F(FaultDnsTest, NameserversThatMisbehave) {
  struct Case {
    std::string zone;  // also the DOMAIN argument
    std::string ns_name;
    std::string ns_address;  // empty: the name does not resolve
    DnsHandler handler;
    bool served;         // the challenge is found in the end
    milliseconds bound;  // the whole run
  };
  const std::string text = kChallengeText;
  auto silent = [](const DnsQueryInfo&) { return DnsFaultReply{}; };
  std::vector<Case> cases = {
      // Never answers, neither over UDP nor over TCP: every probe runs into
      // its limits, the worker times out after 5 s, the run still succeeds.
      {"silent.test", "ns.silent.test.", "127.0.0.2", silent, false, seconds(20)},
      // Answers only over TCP: the UDP exchange times out and the TCP one
      // finds the record.
      {"tcponly.test", "ns.tcponly.test.", "127.0.0.3",
       [text](const DnsQueryInfo& q) {
         if (!q.tcp) return DnsFaultReply{};
         return DnsFaultReply{{TxtReply(q, {text})}, {}};
       },
       true, seconds(15)},
      // Garbage over UDP with the query's ID: a reply that does not decode
      // is used as it is, so the probe fails; TCP would have the record.
      {"garbage.test", "ns.garbage.test.", "127.0.0.4",
       [text](const DnsQueryInfo& q) {
         if (q.tcp) return DnsFaultReply{{TxtReply(q, {text})}, {}};
         std::vector<uint8_t> junk = {
             static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id), 0x84, 0x00, 0, 1, 0, 9, 0, 0, 0, 0};
         for (int i = 0; i < 200; ++i) junk.push_back(static_cast<uint8_t>(i * 37 + 11));
         return DnsFaultReply{{junk}, {}};
       },
       false, seconds(20)},
      // A name-compression loop in the answer: two pointers to each other.
      {"loop.test", "ns.loop.test.", "127.0.0.5",
       [](const DnsQueryInfo& q) {
         auto r = dnswire::ReplyTo(q);
         const auto at = static_cast<uint16_t>(12 + r.question.size());
         r.answers.push_back({{static_cast<uint8_t>(0xC0 | (at + 2) >> 8), static_cast<uint8_t>(at + 2),
                               static_cast<uint8_t>(0xC0 | at >> 8), static_cast<uint8_t>(at)},
                              kTypeTXT,
                              60,
                              dnswire::TxtData({"x"})});
         return DnsFaultReply{{r.Bytes()}, {}};
       },
       false, seconds(20)},
      // A datagram too short for a header counts as no reply: TCP is asked.
      {"short.test", "ns.short.test.", "127.0.0.6",
       [text](const DnsQueryInfo& q) {
         if (q.tcp) return DnsFaultReply{{TxtReply(q, {text})}, {}};
         return DnsFaultReply{{{static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id), 0x84}}, {}};
       },
       true, seconds(15)},
      // Thousands of records: the UDP reply is truncated, the TCP reply
      // holds 3000 other texts before the challenge.
      {"many.test", "ns.many.test.", "127.0.0.7",
       [text](const DnsQueryInfo& q) {
         if (!q.tcp) return DnsFaultReply{{TxtReply(q, {}, /*tc=*/true)}, {}};
         std::vector<std::string> texts;
         // Appended, not "o" + std::to_string(i): that trips a false
         // -Wrestrict of GCC 12 at -O3.
         for (int i = 0; i < 3000; ++i) texts.push_back(std::string("o").append(std::to_string(i)));
         texts.push_back(text);
         return DnsFaultReply{{TxtReply(q, texts)}, {}};
       },
       true, seconds(15)},
      // The NS record names a host that does not resolve.
      {"gone.test", "ns.nowhere.test.", "", silent, false, seconds(20)},
      // Every reply, over UDP and TCP, carries another ID than the query's:
      // none is taken, however often the record is in it.
      {"wrongid.test", "ns.wrongid.test.", "127.0.0.8",
       [text](const DnsQueryInfo& q) {
         DnsQueryInfo other = q;
         other.id = static_cast<uint16_t>(q.id ^ 0x5a5a);
         return DnsFaultReply{{TxtReply(other, {text})}, {}};
       },
       false, seconds(20)},
      // Truncated over UDP and over TCP, every time: there is no whole
      // answer to judge.
      {"tcforever.test", "ns.tcforever.test.", "127.0.0.9",
       [](const DnsQueryInfo& q) {
         return DnsFaultReply{{TxtReply(q, {}, /*tc=*/true)}, {}};
       },
       false, seconds(20)},
      // Over TCP the length prefix announces 65535 bytes and a few come;
      // the rest never does.
      {"stalled.test", "ns.stalled.test.", "127.0.0.10",
       [](const DnsQueryInfo& q) {
         if (!q.tcp) return DnsFaultReply{{TxtReply(q, {}, /*tc=*/true)}, {}};
         DnsFaultReply r;
         r.raw_tcp =
             std::vector<uint8_t>{0xFF, 0xFF, static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id)};
         return r;
       },
       false, seconds(20)},
      // A slow TCP answer, inside the limit of its exchange: UDP stays
      // silent, TCP answers after 1.5 s.
      {"slowtcp.test", "ns.slowtcp.test.", "127.0.0.11",
       [text](const DnsQueryInfo& q) {
         if (!q.tcp) return DnsFaultReply{};
         return DnsFaultReply{{TxtReply(q, {text})}, {}, milliseconds(1500)};
       },
       true, seconds(15)},
      // A UDP datagram far beyond 1232 bytes, sent anyway, without the
      // challenge: TCP is asked again and has it.
      {"hugeudp.test", "ns.hugeudp.test.", "127.0.0.12",
       [text](const DnsQueryInfo& q) {
         if (q.tcp) return DnsFaultReply{{TxtReply(q, {text})}, {}};
         std::vector<std::string> texts;
         for (int i = 0; i < 200; ++i) texts.push_back(std::string(250, static_cast<char>('a' + i % 26)));
         return DnsFaultReply{{TxtReply(q, texts)}, {}};
       },
       true, seconds(15)},
  };

  ResolverData data;
  std::vector<std::unique_ptr<FaultDnsServer>> nameservers;
  for (const Case& c : cases) {
    data.zones[c.zone + "."] = c.ns_name;
    if (c.ns_address.empty()) continue;
    data.addresses[c.ns_name] = c.ns_address;
    nameservers.push_back(
        std::make_unique<FaultDnsServer>(c.handler, FaultDnsOptions{.address = c.ns_address}));
    ASSERT_EQ(nameservers.back()->error(), "") << c.zone;
  }
  FaultDnsServer resolver([&data](const DnsQueryInfo& q) { return ResolverAnswer(data, q); });
  ASSERT_EQ(resolver.error(), "");
  UseResolver("127.0.0.1");

  std::vector<std::future<RunResult>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [this, zone = c.zone] { return Create(zone); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const RunResult r = runs[i].get();
    SCOPED_TRACE(c.zone + "\n" + Transcript(r));
    const std::string name = "[_acme-challenge." + c.zone + ".]";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    // A probe under way when the time-out passes is finished first, and
    // the worker then ends; the bound allows each probe beyond the second
    // its own limits.
    const auto probes = static_cast<int>(Count(r.err, "Challenge is NOT yet available on"));
    EXPECT_LT(r.elapsed, c.bound + std::max(0, probes - 2) * kProbeLimit);
    EXPECT_TRUE(Has(r.err, "✨ " + name + " has nameservers " + c.ns_name + "\n"));
    if (c.served) {
      EXPECT_TRUE(Has(r.err, "✅ " + name + " Challenge is available on " + c.ns_name + " (after "));
      EXPECT_FALSE(Has(r.err, "timed out"));
    } else {
      EXPECT_TRUE(Has(r.err, "🔧️ " + name + " Challenge is NOT yet available on " + c.ns_name + "\n"));
      EXPECT_TRUE(
          Has(r.err, "💀 " + name + " DNS check on nameserver »" + c.ns_name + "« timed out after 5s\n"));
      EXPECT_FALSE(Has(r.err, "✅"));
    }
    EXPECT_TRUE(Has(r.err, "👍 " + name + " Nameserver checks are done\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Has(r.err, kDistinctiveToken));
  }
  // The garbage datagram was the reply: TCP was never asked.
  EXPECT_EQ(nameservers[2]->tcp_queries(), 0);
  EXPECT_GT(nameservers[2]->udp_queries(), 0);
}

// No zone above the name has nameservers: the run ends with the fatal line
// at once, after the record was written.
TEST_F(FaultDnsTest, NameserverSearchFindsNothing) {
  ResolverData nothing;
  FaultDnsServer resolver([&nothing](const DnsQueryInfo& q) { return ResolverAnswer(nothing, q); });
  ASSERT_EQ(resolver.error(), "");
  UseResolver("127.0.0.1");
  const RunResult r = Create("host.nothing.test");
  SCOPED_TRACE(Transcript(r));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalMessage(r.err),
            "💀 [_acme-challenge.host.nothing.test.] Error looking up nameserver for domain "
            "_acme-challenge.host.nothing.test.: unable to find nameserver for domain");
  EXPECT_LT(r.elapsed, seconds(5));
  EXPECT_EQ(api_->requests(), 1);
  // The walk asked every name from the challenge name up to the TLD.
  EXPECT_GE(resolver.udp_queries(), 4);
}

// A resolver that never answers: the alias lookup and the nameserver search
// each end at their 10-second deadline, and the run ends with the fatal line.
TEST_F(FaultDnsTest, ResolverThatNeverAnswers) {
  FaultDnsServer resolver([](const DnsQueryInfo&) { return DnsFaultReply{}; });
  ASSERT_EQ(resolver.error(), "");
  UseResolver("127.0.0.1");
  const RunResult r = Create("example.test", seconds(60));
  SCOPED_TRACE(Transcript(r));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "ℹ️ [_acme-challenge.example.test.] No CNAME for challenge FQDN found.\n"));
  EXPECT_EQ(FatalMessage(r.err),
            "💀 [_acme-challenge.example.test.] Error looking up nameserver for domain "
            "_acme-challenge.example.test.: unable to find nameserver for domain");
  EXPECT_LT(r.elapsed, seconds(25));
  EXPECT_GE(r.elapsed, seconds(18));
}

}  // namespace
}  // namespace quillon::testing
