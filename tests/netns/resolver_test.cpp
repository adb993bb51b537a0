// Alias following, the nameserver walk, the records of one type and the
// addresses of server names, each by both routes: through the system resolver, with the server as its
// configured server, and through the program's own client to the same
// server as the recursive server in use (the system resolver then pointed
// at an address where nothing answers), with the same outcomes. The server
// is a real one (Knot DNS, authoritative, answering the questions that ask
// for recursion from its zones) or a scripted one for alias chains, the
// order of the walk, repeated addresses and silence.
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "challenge_names.h"
#include "dns/caa_record.h"
#include "dns/dns_exchange.h"
#include "dns/dns_text.h"
#include "dns/server_lookup.h"
#include "dnssec/ds_lookup.h"
#include "nameserver_options.h"
#include "support/knot_server.h"
#include "support/scripted_dns_server.h"
#include "support/test_support.h"
#include "text/ascii.h"
#include "wait/nameservers.h"

namespace quillon {
namespace {

using testing::Encoded;
using testing::KnotServer;
using testing::KnotZone;
using testing::ScriptedDnsServer;
using Clock = std::chrono::steady_clock;

class CapturedOutput : public OutputStream {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += bytes;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The zones of an organisation: example.org with a delegated zone
// host.example.org, a zone whose NS set holds a name that is no host name,
// names for every outcome of the alias lookup, and example.net, where the
// challenge names point.
std::vector<KnotZone> Zones() {
  return {
      KnotZone{"example.org",
               "@ NS ns1\n"
               "@ NS ns2\n"
               "ns1 A 127.0.0.1\n"
               "ns2 A 127.0.0.1\n"
               "www A 127.0.0.1\n"
               "_acme-challenge.alias CNAME _acme-challenge.challenges.example.net.\n"
               "_acme-challenge.plain TXT \"left over\"\n"
               "_acme-challenge.bad CNAME bad\\033name.example.org.\n"
               // Chains of two links, into a name yet to be made and into
               // one that exists, and a loop.
               "_acme-challenge.shop CNAME shop.acme.example.net.\n"
               "_acme-challenge.left CNAME hop.example.org.\n"
               "hop CNAME _acme-challenge.plain.example.org.\n"
               "_acme-challenge.loop CNAME loop.example.net.\n"
               "host NS ns.host\n"
               "ns.host A 127.0.0.1\n"
               "badns NS ns1\n"
               "badns NS bad\\033ns\n"},
      KnotZone{"host.example.org", "@ NS ns.host.example.org.\n"},
      KnotZone{"badns.example.org", "@ NS ns1.example.org.\n@ NS bad\\033ns.example.org.\n"},
      KnotZone{"example.net",
               "@ NS ns1.example.org.\n"
               "shop.acme CNAME final.acme\n"
               "loop CNAME _acme-challenge.loop.example.org.\n"},
  };
}

enum class Route { kSystemResolver, kOwnClient };

std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::kSystemResolver ? "SystemResolver" : "OwnClient";
}

// Points the lookups of the route at the server on ip:53.
void UseServer(Route route, const std::string& ip, const std::string& resolv_options) {
  if (route == Route::kSystemResolver) {
    UseRecursiveServers({});
    ASSERT_TRUE(testing::WriteResolvConf("nameserver " + ip + "\n" + resolv_options).has_value());
    return;
  }
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.99\n" + resolv_options).has_value());
  auto servers = ParseResolverList(ip);
  ASSERT_TRUE(servers.has_value());
  UseRecursiveServers(std::move(*servers));
}

class KnotResolverTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    auto knot = KnotServer::Start("127.0.0.1", 53, Zones());
    ASSERT_TRUE(knot.has_value()) << knot.error().message();
    knot_ = std::move(*knot);
    UseServer(GetParam(), "127.0.0.1", "options timeout:1 attempts:1\n");
  }
  void TearDown() override { UseRecursiveServers({}); }
  std::unique_ptr<KnotServer> knot_;
};

INSTANTIATE_TEST_SUITE_P(BothRoutes, KnotResolverTest,
                         ::testing::Values(Route::kSystemResolver, Route::kOwnClient), RouteName);

TEST_P(KnotResolverTest, FollowsTheChallengeNameAlias) {
  const struct {
    const char* name;
    const char* result;
    const char* line;
  } cases[] = {
      {"_acme-challenge.alias.example.org.", "_acme-challenge.challenges.example.net.",
       "ℹ️ [_acme-challenge.alias.example.org.] Found CNAME for challenge FQDN: "
       "_acme-challenge.challenges.example.net.\n"},
      // Asked in the case in which it came in; the server ignores case.
      {"_acme-challenge.ALIAS.example.org.", "_acme-challenge.challenges.example.net.",
       "ℹ️ [_acme-challenge.ALIAS.example.org.] Found CNAME for challenge FQDN: "
       "_acme-challenge.challenges.example.net.\n"},
      {"_acme-challenge.missing.example.org.", "_acme-challenge.missing.example.org.",
       "ℹ️ [_acme-challenge.missing.example.org.] No CNAME for challenge FQDN found.\n"},
      {"_acme-challenge.plain.example.org.", "_acme-challenge.plain.example.org.",
       "ℹ️ [_acme-challenge.plain.example.org.] Found CNAME for challenge FQDN: "
       "_acme-challenge.plain.example.org.\n"},
      {"_acme-challenge.bad.example.org.", "_acme-challenge.bad.example.org.",
       "ℹ️ [_acme-challenge.bad.example.org.] No CNAME for challenge FQDN found.\n"},
      // Outside every zone the server has: REFUSED.
      {"_acme-challenge.example.com.", "_acme-challenge.example.com.",
       "ℹ️ [_acme-challenge.example.com.] No CNAME for challenge FQDN found.\n"},
      // A chain is followed to its end, which need not exist yet; the line
      // names the end.
      {"_acme-challenge.shop.example.org.", "final.acme.example.net.",
       "ℹ️ [_acme-challenge.shop.example.org.] Found CNAME for challenge FQDN: "
       "final.acme.example.net.\n"},
      {"_acme-challenge.left.example.org.", "_acme-challenge.plain.example.org.",
       "ℹ️ [_acme-challenge.left.example.org.] Found CNAME for challenge FQDN: "
       "_acme-challenge.plain.example.org.\n"},
      {"_acme-challenge.loop.example.org.", "_acme-challenge.loop.example.org.",
       "ℹ️ [_acme-challenge.loop.example.org.] No CNAME for challenge FQDN found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CapturedOutput>();
    const auto printer = MakeDebugFunc(true, out);
    EXPECT_EQ(ResolveChallengeFQDN(c.name, printer), c.result);
    const std::string text = out->text();
    ASSERT_GE(text.size(), std::string(c.line).size());
    EXPECT_EQ(text.substr(text.size() - std::string(c.line).size()), c.line);
  }
  // The printer is the only way out: a silent printer changes nothing else.
  EXPECT_EQ(ResolveChallengeFQDN("_acme-challenge.alias.example.org.", DebugPrintfFunc()),
            "_acme-challenge.challenges.example.net.");
}

TEST_P(KnotResolverTest, WalksUpToTheClosestZone) {
  const struct {
    const char* name;
    std::vector<std::string> nameservers;
  } cases[] = {
      {"_acme-challenge.www.example.org.", {"ns1.example.org.", "ns2.example.org."}},
      {"_acme-challenge.example.org.", {"ns1.example.org.", "ns2.example.org."}},
      {"_acme-challenge.x.host.example.org.", {"ns.host.example.org."}},
      {"_acme-challenge.HOST.Example.org.", {"ns.host.example.org."}},
      // One name of the NS set fails the host-name rule: the walk moves up.
      {"_acme-challenge.badns.example.org.", {"ns1.example.org.", "ns2.example.org."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = NameserversForFQDN(c.name);
    ASSERT_TRUE(ns.has_value()) << ns.error().message();
    EXPECT_EQ(*ns, c.nameservers);
  }
  auto none = NameserversForFQDN("_acme-challenge.nowhere.test.");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrNoNameserver));
  EXPECT_EQ(none.error().message(), "unable to find nameserver for domain");
}

// ---- A scripted resolver --------------------------------------------------------

// Records the questions it gets and answers from a small table; every other
// name is NXDOMAIN.
class ScriptedResolverTest : public ::testing::TestWithParam<Route> {
 protected:
  void TearDown() override { UseRecursiveServers({}); }
  void StartResolver(std::function<void(const DnsMessage& q, DnsMessage& reply)> answer) {
    server_.reset();  // frees 127.0.0.2:53
    server_ = std::make_unique<ScriptedDnsServer>(
        ScriptedDnsServer::Config{.udp =
                                      [this, answer](const DnsMessage& q) {
                                        {
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          asked_.push_back(DnsNameText(q.questions.at(0).name));
                                        }
                                        DnsMessage reply = MakeDnsReply(q);
                                        reply.header.ra = true;
                                        reply.header.rcode = kDnsRcodeNXDomain;
                                        answer(q, reply);
                                        return std::vector<DnsBytes>{Encoded(reply)};
                                      },
                                  .tcp = {},
                                  .ip = "127.0.0.2",
                                  .port = 53});
    ASSERT_TRUE(server_->ok());
    UseServer(GetParam(), "127.0.0.2", "options timeout:1 attempts:1\n");
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  void ClearAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.clear();
  }

  std::mutex mutex_;
  std::vector<std::string> asked_;  // guarded by mutex_
  std::unique_ptr<ScriptedDnsServer> server_;
};

INSTANTIATE_TEST_SUITE_P(BothRoutes, ScriptedResolverTest,
                         ::testing::Values(Route::kSystemResolver, Route::kOwnClient), RouteName);

DnsName N(const std::string& text) { return *ParseDnsName(text); }

// Built by appending: "l" + std::to_string(i) here trips a false
// -Wrestrict of GCC 12 at -O3.
std::string Link(const char* first, int i) {
  return std::string(first).append(std::to_string(i)).append(".example.org");
}

// Each name of a chain is asked in turn, as a resolver answers a question
// of type CNAME with the alias record of the name alone; an answer that
// holds several links counts them all. Up to 10 links in all, and no loop.
TEST_P(ScriptedResolverTest, FollowsAliasChainsToTheirEndAtMostTenLinks) {
  QUILLON_REQUIRE_NETNS();
  std::map<std::string, std::string> aliases = {
      {"_acme-challenge.shop.example.org.", "shop.acme.example.org."},
      {"shop.acme.example.org.", "final.acme.example.org."},
      {"e0.example.org.", "e1.example.org."},
      {"a.example.org.", "b.example.org."},
      {"b.example.org.", "a.example.org."},
      {"self.example.org.", "self.example.org."},
      {"f0.example.org.", "servfail.example.org."},
      {"x.example.org.", "localhost."},
  };
  for (int i = 0; i < 11; ++i) aliases[Link("d", i) + "."] = Link("d", i + 1) + ".";
  StartResolver([aliases](const DnsMessage& q, DnsMessage& reply) {
    const DnsName& name = q.questions.at(0).name;
    const std::string text = AsciiLower(DnsNameText(name));
    if (text.size() > 1 && text[0] == 'l' && IsAsciiDigit(text[1])) {
      // l0 -> l1 -> ... -> l12 in one answer, in scrambled order, with an
      // unrelated alias.
      reply.header.rcode = kDnsRcodeNoError;
      reply.answers.push_back(*MakeCnameRecord(N("other.example.org"), 60, N("l5.example.org")));
      for (int i : {3, 0, 7, 1, 2, 11, 4, 5, 6, 10, 8, 9}) {
        reply.answers.push_back(*MakeCnameRecord(N(Link("L", i)), 60, N(Link("l", i + 1))));
      }
    } else if (auto it = aliases.find(text); it != aliases.end()) {
      reply.header.rcode = kDnsRcodeNoError;
      reply.answers.push_back(*MakeCnameRecord(name, 60, N(it->second)));
    } else if (text == "e1.example.org.") {
      reply.header.rcode = kDnsRcodeNoError;  // exists, no alias
    } else if (text == "servfail.example.org.") {
      reply.header.rcode = kDnsRcodeServFail;
    }
  });
  const struct {
    const char* name;
    std::optional<std::string> result;  // none: the lookup fails
    std::vector<std::string> asked;     // empty: not checked
  } cases[] = {
      {"_acme-challenge.shop.example.org.",
       "final.acme.example.org.",
       {"_acme-challenge.shop.example.org.", "shop.acme.example.org.", "final.acme.example.org."}},
      // Asked in the case in which it came in; the end as the answer names it.
      {"_acme-challenge.SHOP.example.org.", "final.acme.example.org.", {}},
      {"e0.example.org.", "e1.example.org.", {"e0.example.org.", "e1.example.org."}},
      {"d1.example.org.", "d11.example.org.", {}},  // 10 links
      {"d0.example.org.", std::nullopt, {}},        // 11
      {"l2.example.org.", "l12.example.org.", {"l2.example.org.", "l12.example.org."}},
      {"l1.example.org.", std::nullopt, {"l1.example.org.", "l11.example.org."}},
      {"a.example.org.", std::nullopt, {"a.example.org.", "b.example.org."}},
      {"self.example.org.", std::nullopt, {"self.example.org."}},
      // The servers fail for a name of the chain: where it ends is unknown.
      {"f0.example.org.", std::nullopt, {}},
      // Made absolute the way the system resolvers do (a single label
      // stays), and asked as the absolute name.
      {"x.example.org.", "localhost", {"x.example.org.", "localhost."}},
      {"nowhere.example.org.", std::nullopt, {"nowhere.example.org."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAsked();
    auto r = LookupCNAME(c.name, Clock::now() + std::chrono::seconds(5));
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.result);
    } else {
      EXPECT_FALSE(r.has_value()) << *r;
    }
    if (!c.asked.empty()) {
      EXPECT_EQ(asked(), c.asked);
    }
  }
}

// The chain's questions share the one deadline.
TEST_P(ScriptedResolverTest, AliasChainEndsAtTheOneDeadline) {
  QUILLON_REQUIRE_NETNS();
  StartResolver([](const DnsMessage& q, DnsMessage& reply) {
    // Each name is an alias of the next: c0 -> c1 -> ...
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string text = DnsNameText(q.questions.at(0).name);
    const int i = std::stoi(text.substr(1, text.find('.') - 1));
    reply.header.rcode = kDnsRcodeNoError;
    reply.answers.push_back(*MakeCnameRecord(q.questions[0].name, 60, N(Link("c", i + 1))));
  });
  const auto start = Clock::now();
  EXPECT_FALSE(LookupCNAME("c0.example.org.", start + std::chrono::milliseconds(1000)).has_value());
  const auto elapsed = Clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_LE(asked().size(), 4U);
}

TEST_P(ScriptedResolverTest, WalkAsksEachNameOnceInCanonicalFormAndNeverTheRoot) {
  QUILLON_REQUIRE_NETNS();
  StartResolver([](const DnsMessage& q, DnsMessage& reply) {
    if (q.questions.at(0).type == kDnsTypeNS && SameDnsName(q.questions[0].name, N("example.org"))) {
      reply.header.rcode = kDnsRcodeNoError;
      reply.answers.push_back(*MakeNsRecord(N("example.org"), 60, N("b.ns.example.org")));
      reply.answers.push_back(*MakeNsRecord(N("example.org"), 60, N("a.ns.example.org")));
      // NS records of another owner do not count.
      reply.answers.push_back(*MakeNsRecord(N("example.com"), 60, N("c.ns.example.org")));
    }
  });
  auto ns = NameserversForFQDN("_ACME-challenge.Host.Example.ORG.");
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(*ns, (std::vector<std::string>{"b.ns.example.org.", "a.ns.example.org."}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"_acme-challenge.host.example.org.", "host.example.org.",
                                               "example.org."}));

  ClearAsked();
  auto none = NameserversForFQDN("_acme-challenge.a.b.org.");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(asked(), (std::vector<std::string>{"_acme-challenge.a.b.org.", "a.b.org.", "b.org.", "org."}));
}

TEST_P(ScriptedResolverTest, NsLookupFollowsAliasesAndRejectsEmptyAnswers) {
  QUILLON_REQUIRE_NETNS();
  StartResolver([](const DnsMessage& q, DnsMessage& reply) {
    const DnsName& name = q.questions.at(0).name;
    if (SameDnsName(name, N("alias.example.org"))) {
      reply.header.rcode = kDnsRcodeNoError;
      reply.answers.push_back(*MakeCnameRecord(name, 60, N("zone.example.org")));
      reply.answers.push_back(*MakeNsRecord(N("zone.example.org"), 60, N("ns.zone.example.org")));
      reply.answers.push_back(*MakeNsRecord(name, 60, N("not-this.example.org")));
    } else if (SameDnsName(name, N("nodata.example.org"))) {
      reply.header.rcode = kDnsRcodeNoError;
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  auto ns = LookupNS("alias.example.org.", deadline);
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  EXPECT_EQ(*ns, std::vector<std::string>{"ns.zone.example.org."});
  EXPECT_FALSE(LookupNS("nodata.example.org.", deadline).has_value());
  EXPECT_FALSE(LookupNS("nxdomain.example.org.", deadline).has_value());
}

TEST_P(ScriptedResolverTest, SilentResolverIsAbandonedAtTheDeadline) {
  QUILLON_REQUIRE_NETNS();
  server_ = std::make_unique<ScriptedDnsServer>(
      ScriptedDnsServer::Config{.udp = [](const DnsMessage&) { return std::vector<DnsBytes>{}; },
                                .tcp = {},
                                .ip = "127.0.0.2",
                                .port = 53});
  ASSERT_TRUE(server_->ok());
  // glibc's own limits here would be 5 s per try and 2 tries.
  UseServer(GetParam(), "127.0.0.2", "");
  for (auto lookup : {+[](SteadyDeadline d) { return LookupCNAME("x.example.org.", d).has_value(); },
                      +[](SteadyDeadline d) { return LookupNS("x.example.org.", d).has_value(); }}) {
    const auto start = Clock::now();
    EXPECT_FALSE(lookup(start + std::chrono::milliseconds(1500)));
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  }
  // A deadline already past: no query at all.
  const int before = server_->udp_queries();
  EXPECT_FALSE(LookupCNAME("x.example.org.", Clock::now()).has_value());
  EXPECT_EQ(server_->udp_queries(), before);
}

// A server name whose answer holds an address twice: each address once,
// in the resolver's order, for the probes and the doctor alike. (glibc
// itself hands the repeats back.)
TEST_P(ScriptedResolverTest, AddressesOfANameHoldEachAddressOnce) {
  QUILLON_REQUIRE_NETNS();
  StartResolver([](const DnsMessage& q, DnsMessage& reply) {
    const DnsQuestion& question = q.questions.at(0);
    if (!SameDnsName(question.name, N("ns.example.org"))) return;
    reply.header.rcode = kDnsRcodeNoError;
    if (question.type != kDnsTypeA) return;
    for (std::uint8_t last : {3, 1, 3, 1, 2}) {
      const std::array<std::uint8_t, 4> a{127, 0, 0, last};
      reply.answers.push_back(MakeARecord(question.name, 60, a));
    }
  });
  auto found = ResolveDnsServer("ns.example.org.:53", Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<std::string> texts;
  for (const auto& a : *found) texts.push_back(DnsServerAddressText(a));
  if (GetParam() == Route::kOwnClient) {
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.3:53", "127.0.0.1:53", "127.0.0.2:53"}));
  } else {
    // glibc sorts the addresses by its own rules (RFC 6724).
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1:53", "127.0.0.2:53", "127.0.0.3:53"}));
  }
}

// The typed look-up: the records of the type owned by the end of the alias
// chain, and "no data", "no such name" and a failure told apart; the DS
// look-up on it takes the first two alike and reads only the name's own set.
TEST_P(ScriptedResolverTest, TypedLookupReadsTheEndOfTheChainAndTellsItsOutcomesApart) {
  QUILLON_REQUIRE_NETNS();
  const DnsWireRecord issue =
      *MakeCaaRecord(N("target.example.org"), 60, CaaRecord{0, "issue", "ca.example"});
  const DnsWireRecord iodef =
      *MakeCaaRecord(N("target.example.org"), 60, CaaRecord{0, "iodef", "mailto:a@example.org"});
  const DsData ds{12345, 13, kDsDigestSha256, DnsBytes(32, 0xab)};
  // Copies: the server's thread may answer a late retry after the test's
  // locals are gone.
  StartResolver([issue, iodef, ds](const DnsMessage& q, DnsMessage& reply) {
    const DnsName& name = q.questions.at(0).name;
    const std::uint16_t type = q.questions.at(0).type;
    if (SameDnsName(name, N("servfail.example.org"))) {
      reply.header.rcode = kDnsRcodeServFail;
      return;
    }
    if (name.labels.at(0) == "nxdomain") return;
    reply.header.rcode = kDnsRcodeNoError;
    if (SameDnsName(name, N("alias.example.org"))) {
      reply.answers.push_back(*MakeCnameRecord(name, 60, N("target.example.org")));
      // Not at the end of the chain: passed over.
      reply.answers.push_back(*MakeCaaRecord(name, 60, CaaRecord{0, "issue", "other.example"}));
      if (type == kDnsTypeCAA) reply.answers.insert(reply.answers.end(), {issue, iodef});
      if (type == kDnsTypeDS) reply.answers.push_back(MakeDsRecord(N("target.example.org"), 60, ds));
    } else if (SameDnsName(name, N("signed.example.org")) && type == kDnsTypeDS) {
      reply.answers.push_back(MakeDsRecord(name, 60, ds));
      reply.answers.push_back(MakeDsRecord(N("other.example.org"), 60, DsData{1, 13, kDsDigestSha256, {}}));
    } else if (SameDnsName(name, N("bad-ds.example.org")) && type == kDnsTypeDS) {
      reply.answers.push_back(MakeDsRecord(name, 60, DsData{1, 13, kDsDigestSha256, DnsBytes(5, 1)}));
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(5);

  auto caa = LookupRecords("alias.example.org.", kDnsTypeCAA, deadline);
  ASSERT_TRUE(caa.has_value()) << caa.error().message();
  ASSERT_EQ(caa->records.size(), 2u);
  EXPECT_EQ(caa->records[0].rdata, issue.rdata);
  EXPECT_EQ(caa->records[1].rdata, iodef.rdata);
  for (const auto& rr : caa->records) {
    EXPECT_TRUE(SameDnsName(rr.owner, N("target.example.org")));
    EXPECT_EQ(rr.type, kDnsTypeCAA);
  }
  ASSERT_TRUE(caa->alias_target.has_value());
  EXPECT_TRUE(SameDnsName(*caa->alias_target, N("target.example.org")));

  auto nodata = LookupRecords("nodata.example.org.", kDnsTypeCAA, deadline);
  ASSERT_TRUE(nodata.has_value()) << nodata.error().message();
  EXPECT_TRUE(nodata->records.empty());
  EXPECT_FALSE(nodata->alias_target.has_value());

  auto nxdomain = LookupRecords("nxdomain.example.org.", kDnsTypeCAA, deadline);
  ASSERT_FALSE(nxdomain.has_value());
  EXPECT_TRUE(nxdomain.error().Is(kErrDnsNoSuchName));
  EXPECT_EQ(nxdomain.error().message(), "DNS lookup of nxdomain.example.org.: no such name");

  auto servfail = LookupRecords("servfail.example.org.", kDnsTypeCAA, deadline);
  ASSERT_FALSE(servfail.has_value());
  EXPECT_TRUE(servfail.error().Is(kErrDnsServersFailed));
  EXPECT_FALSE(servfail.error().Is(kErrDnsNoSuchName));

  auto signed_ds = LookupDS("signed.example.org.", deadline);
  ASSERT_TRUE(signed_ds.has_value()) << signed_ds.error().message();
  EXPECT_EQ(*signed_ds, std::vector<DsData>{ds});
  for (const char* none : {"alias.example.org.", "nodata.example.org.", "nxdomain.example.org."}) {
    SCOPED_TRACE(none);
    auto empty = LookupDS(none, deadline);
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_TRUE(empty->empty());
  }
  auto bad = LookupDS("bad-ds.example.org.", deadline);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message(),
      "DNS lookup of bad-ds.example.org.: DS record data has a digest of type 2 that is 5 bytes, not 32, "
      "at byte 4");
  EXPECT_FALSE(LookupDS("servfail.example.org.", deadline).has_value());
}

}  // namespace
}  // namespace quillon
