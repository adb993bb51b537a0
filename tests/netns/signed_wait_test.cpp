// The switch dns-check-signatures end to end: the real binary against the
// stand-in's signed zones (ECDSA P-256 and RSA) over real sockets, one
// nameserver for each way a signature can fail, with and without
// dns-check-every-address; an unsigned zone and the switch off checked as
// before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "challenge_signatures.h"
#include "dns/dns_text.h"
#include "support/fault_servers.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::HookStandin;
using testing::HookStandinSetup;
using ::testing::Not;
using testing::RunResult;

const std::string kToken = "tokS-signed-wait-K8dZ3qL6";

HookStandinSetup SignedSetup() {
  HookStandinSetup setup;
  setup.tokens = {kToken};
  const auto ns = [](const char* name, const char* address) {
    return JsonValue{{"name", name}, {"address", address}};
  };
  setup.zones = JsonValue::array({
      {{"name", "signed.test."},
       {"ttl", 60},
       {"nameservers",
        JsonValue::array({ns("ns1.signed.test.", "127.0.0.11"), ns("ns2.signed.test.", "127.0.0.12"),
                          ns("ns3.signed.test.", "127.0.0.13"), ns("ns4.signed.test.", "127.0.0.14"),
                          ns("ns5.signed.test.", "127.0.0.15"), ns("ns6.signed.test.", "127.0.0.16")})},
       {"dnssec", true}},
      {{"name", "rsa.test."},
       {"nameservers",
        JsonValue::array({ns("ns1.rsa.test.", "127.0.0.21"), ns("ns2.rsa.test.", "127.0.0.22")})},
       {"dnssec", {{"algorithm", "rsasha256"}}}},
      {{"name", "plain.test."}, {"nameservers", JsonValue::array({ns("ns1.plain.test.", "127.0.0.31")})}},
  });
  setup.dns = {{"nameservers",
                {{"ns2.signed.test.", {{"sign_delay", "1500ms"}}},
                 {"ns3.signed.test.", {{"signature_fault", "expired"}}},
                 {"ns4.signed.test.", {{"signature_fault", "unknown_key"}}},
                 {"ns5.signed.test.", {{"signature_fault", "corrupt"}}},
                 {"ns6.signed.test.", {{"signature_fault", "not_yet_valid"}}},
                 {"ns2.rsa.test.", {{"sign_delay", "1500ms"}}}}}};
  setup.resolver = "127.0.0.11";
  return setup;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

class SignedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<HookStandin>(SignedSetup());
    ASSERT_EQ(standin_->error(), "") << standin_->output();
  }

  RunResult Create(const std::string& domain, const std::string& content, std::vector<std::string> options,
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args = {"create", "--dns-wait-timeout", "5s", "--dns-wait-between",
                                     "1s",     "--dns-wait-after",   "0s"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {domain, "x", content});
    auto all = env;
    all["QUILLON_APITOKEN"] = kToken;
    RunResult r = testing::RunHook(args, standin_->HookOptions(all));
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kToken)));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  std::unique_ptr<HookStandin> standin_;
};

// The 🔧️ line of a record that is there without a valid signature.
std::string Unsigned(const std::string& name, const std::string& ns, const std::string& reason) {
  return "🔧️ [" + name + "] Challenge is on " + ns + " but its signature is not valid: " + reason;
}
std::string Available(const std::string& name, const std::string& ns) {
  return "✅ [" + name + "] Challenge is available on " + ns + " (after ";
}
std::string TimedOut(const std::string& name, const std::string& ns) {
  return "💀 [" + name + "] DNS check on nameserver »" + ns + "« timed out after 5s\n";
}

TEST_F(SignedWaitTest, EachWayASignatureFailsKeepsItsNameserverWaiting) {
  const std::string name = "_acme-challenge.www.signed.test.";
  const RunResult r = Create("www.signed.test", "signed-Content-1", {"--dns-check-signatures"});
  EXPECT_EQ(Count(r.err, Available(name, "ns1.signed.test.")), 1) << r.err;
  // Unsigned for 1.5 s, then signed.
  EXPECT_THAT(r.err, HasSubstr(Unsigned(name, "ns2.signed.test.",
                                        "missing signature (no RRSIG covers the RRset)\n")));
  EXPECT_EQ(Count(r.err, Available(name, "ns2.signed.test.")), 1);
  EXPECT_THAT(r.err, HasSubstr(Unsigned(name, "ns3.signed.test.", "expired (the RRSIG of key ")));
  EXPECT_THAT(r.err,
              HasSubstr(Unsigned(name, "ns4.signed.test.", "unknown key (the zone has no DNSKEY key ")));
  EXPECT_THAT(r.err, HasSubstr(Unsigned(name, "ns5.signed.test.", "does not verify (the RRSIG of key ")));
  EXPECT_THAT(r.err, HasSubstr(Unsigned(name, "ns6.signed.test.", "not yet valid (the RRSIG of key ")));
  for (const char* ns : {"ns3.signed.test.", "ns4.signed.test.", "ns5.signed.test.", "ns6.signed.test."}) {
    SCOPED_TRACE(ns);
    EXPECT_THAT(r.err, HasSubstr(TimedOut(name, ns)));
    EXPECT_EQ(Count(r.err, Available(name, ns)), 0);
    // Never the line of a record that is not there.
    EXPECT_EQ(
        Count(r.err, "🔧️ [" + name + "] Challenge is NOT yet available on " + std::string(ns) + "\n"),
        0);
  }
  EXPECT_THAT(r.err, Not(HasSubstr("⚠️")));
  EXPECT_THAT(r.err, EndsWith("👍 [" + name + "] Nameserver checks are done\n"));

  // Without failure logging only the 🔧️ lines go.
  const RunResult quiet =
      Create("quiet.signed.test", "signed-Content-2", {"--dns-check-signatures", "--no-dns-failure-logging"});
  EXPECT_THAT(quiet.err, Not(HasSubstr("🔧️")));
  EXPECT_THAT(quiet.err, HasSubstr(Available("_acme-challenge.quiet.signed.test.", "ns2.signed.test.")));
  EXPECT_THAT(quiet.err, HasSubstr(TimedOut("_acme-challenge.quiet.signed.test.", "ns3.signed.test.")));
}

TEST_F(SignedWaitTest, EveryAddressIsJudgedWithItsOwnKeys) {
  const std::string name = "_acme-challenge.every.signed.test.";
  const RunResult r = Create("every.signed.test", "signed-Content-3", {"--dns-check-every-address"},
                             {{"QUILLON_DNS_CHECK_SIGNATURES", "1"}});
  EXPECT_THAT(r.err,
              HasSubstr("✅ [" + name + "] Challenge is available on ns1.signed.test. at 127.0.0.11 (after "));
  EXPECT_THAT(r.err,
              HasSubstr("🔧️ [" + name +
                        "] Challenge is on ns2.signed.test. at 127.0.0.12 but its signature is not valid: "
                        "missing signature"));
  EXPECT_THAT(r.err,
              HasSubstr("✅ [" + name + "] Challenge is available on ns2.signed.test. at 127.0.0.12 (after "));
  EXPECT_THAT(r.err,
              HasSubstr("🔧️ [" + name +
                        "] Challenge is on ns3.signed.test. at 127.0.0.13 but its signature is not valid: "
                        "expired ("));
  EXPECT_THAT(r.err, HasSubstr(TimedOut(name, "ns4.signed.test.")));
  EXPECT_THAT(r.err, Not(HasSubstr("NOT yet available on ns4.signed.test. at")));
}

TEST_F(SignedWaitTest, RsaZoneUnsignedZoneAndTheSwitchOff) {
  const std::string rsa = "_acme-challenge.www.rsa.test.";
  const RunResult r = Create("www.rsa.test", "rsa-Content", {"--dns-check-signatures"});
  EXPECT_EQ(Count(r.err, Available(rsa, "ns1.rsa.test.")), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Unsigned(rsa, "ns2.rsa.test.", "missing signature")));
  EXPECT_EQ(Count(r.err, Available(rsa, "ns2.rsa.test.")), 1);

  const std::string plain = "_acme-challenge.www.plain.test.";
  const RunResult p = Create("www.plain.test", "plain-Content", {"--dns-check-signatures"});
  EXPECT_EQ(Count(p.err, Available(plain, "ns1.plain.test.")), 1) << p.err;
  EXPECT_THAT(p.err, Not(HasSubstr("signature")));

  // Without the switch a signed zone's faults go unseen, as before.
  const std::string off = "_acme-challenge.off.signed.test.";
  const RunResult o = Create("off.signed.test", "off-Content", {});
  for (const char* ns : {"ns1.signed.test.", "ns3.signed.test.", "ns4.signed.test.", "ns5.signed.test."}) {
    EXPECT_EQ(Count(o.err, Available(off, ns)), 1) << o.err;
  }
  EXPECT_THAT(o.err, Not(HasSubstr("signature")));
}

// Nameservers the administrator names: the zone comes from their SOA
// answer, and each is judged as a found one would be.
TEST_F(SignedWaitTest, GivenNameserversAreJudgedInTheZoneTheyServe) {
  const std::string name = "_acme-challenge.given.signed.test.";
  const RunResult r = Create("given.signed.test", "given-Content",
                             {"--dns-check-signatures", "--dns-nameservers", "127.0.0.11,ns3.signed.test"});
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name +
                               "] has nameservers 127.0.0.11, ns3.signed.test. (from dns-nameservers)\n"));
  EXPECT_EQ(Count(r.err, Available(name, "127.0.0.11")), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Unsigned(name, "ns3.signed.test.", "expired (the RRSIG of key ")));
  EXPECT_THAT(r.err, HasSubstr(TimedOut(name, "ns3.signed.test.")));
  EXPECT_THAT(r.err, Not(HasSubstr("ns2.signed.test.")));
}

// The zone of a name as the nameservers an administrator names see it.
TEST_F(SignedWaitTest, ZoneOfTheNameFromTheGivenNameservers) {
  struct Case {
    std::vector<std::string> nameservers;
    const char* name;
    const char* zone;  // empty: an error
  } cases[] = {
      {{"ns1.signed.test."}, "_acme-challenge.www.signed.test.", "signed.test."},
      {{"127.0.0.11"}, "SIGNED.test.", "signed.test."},
      {{"127.0.0.21:53"}, "_acme-challenge.a.b.rsa.test.", "rsa.test."},
      // One that does not answer, then one that does.
      {{"127.0.0.99", "ns1.plain.test."}, "_acme-challenge.www.plain.test.", "plain.test."},
      {{"127.0.0.99"}, "_acme-challenge.www.plain.test.", ""},
      // A nameserver that holds no zone above the name.
      {{"127.0.0.31"}, "_acme-challenge.www.elsewhere.example.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = ZoneOfNameAt(c.nameservers, c.name);
    if (*c.zone == '\0') {
      ASSERT_FALSE(zone.has_value());
      EXPECT_THAT(zone.error().message(), HasSubstr("cannot tell the zone of "));
    } else {
      ASSERT_TRUE(zone.has_value()) << zone.error().message();
      EXPECT_EQ(DnsNameText(*zone), c.zone);
    }
  }

  // Nameservers that never answer are given up within the 10 seconds of
  // the search they stand in for, not 8 s each.
  testing::FaultDnsServer silent([](const testing::DnsQueryInfo&) { return testing::DnsFaultReply{}; },
                                 {"127.0.0.98", 53, true, true});
  ASSERT_EQ(silent.error(), "");
  const auto start = std::chrono::steady_clock::now();
  auto none = ZoneOfNameAt({"127.0.0.98", "127.0.0.98", "127.0.0.98"}, "_acme-challenge.www.plain.test.");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none.has_value());
  EXPECT_LT(took, std::chrono::milliseconds(10500));
  EXPECT_GE(took, std::chrono::milliseconds(9000));
  EXPECT_THAT(none.error().message(), HasSubstr("127.0.0.98"));
}

}  // namespace
}  // namespace quillon
