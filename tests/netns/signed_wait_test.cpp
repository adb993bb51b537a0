// The switch dns-check-signatures end to end: the real binary against the
// stand-in's signed zones (ECDSA P-256 and RSA) over real sockets, one
// nameserver for each way a signature can fail, with and without
// dns-check-every-address; an unsigned zone and the switch off checked as
// before; and the zone judged as a validator would given its parent's DS
// set, each case set beside the verdict of a validating unbound that
// starts from the same DS records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_text.h"
#include "support/fault_servers.h"
#include "support/knot_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"
#include "support/unbound_server.h"
#include "wait/challenge_signatures.h"
#include "wait/zone_of_name.h"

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
      // The parent's DS set, one zone for each case.
      {{"name", "mismatch.test."},
       {"nameservers", JsonValue::array({ns("ns1.signed.test.", "127.0.0.11")})},
       {"dnssec", {{"ds", "mismatch"}}}},
      {{"name", "island.test."},
       {"nameservers", JsonValue::array({ns("ns5.signed.test.", "127.0.0.15")})},
       {"dnssec", {{"ds", "none"}}}},
      {{"name", "unknown.test."},
       {"nameservers", JsonValue::array({ns("ns5.signed.test.", "127.0.0.15")})},
       {"dnssec", {{"ds", "unknown_digest"}}}},
      {{"name", "leftover.test."},
       {"nameservers", JsonValue::array({ns("ns1.signed.test.", "127.0.0.11")})},
       {"dnssec", {{"signing", false}}}},
      {{"name", "dual.test."},
       {"nameservers", JsonValue::array({ns("ns8.signed.test.", "127.0.0.18")})},
       {"dnssec", {{"second_algorithm", "ed448"}}}},
      {{"name", "revoked.test."},
       {"nameservers", JsonValue::array({ns("ns9.signed.test.", "127.0.0.19")})},
       {"dnssec", true}},
      {{"name", "nods.test."},
       {"nameservers",
        JsonValue::array({ns("ns1.signed.test.", "127.0.0.11"), ns("ns7.signed.test.", "127.0.0.17")})},
       {"dnssec", {{"ds", "servfail"}}}},
  });
  setup.dns = {{"nameservers",
                {{"ns2.signed.test.", {{"sign_delay", "1500ms"}}},
                 {"ns3.signed.test.", {{"signature_fault", "expired"}}},
                 {"ns4.signed.test.", {{"signature_fault", "unknown_key"}}},
                 {"ns5.signed.test.", {{"signature_fault", "corrupt"}}},
                 {"ns6.signed.test.", {{"signature_fault", "not_yet_valid"}}},
                 // Its DNSKEY answer holds no key, its signatures are broken.
                 {"ns7.signed.test.", {{"dnskey_answer", "empty"}, {"signature_fault", "corrupt"}}},
                 // Signs with ECDSA P-256 and Ed448, the former broken.
                 {"ns8.signed.test.", {{"signature_fault", "corrupt_first"}}},
                 {"ns9.signed.test.", {{"signature_fault", "revoked"}}},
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

  // An unsigned zone without a DS: one line says its signatures are not
  // checked, and it counts as without the switch.
  const std::string plain = "_acme-challenge.www.plain.test.";
  const RunResult p = Create("www.plain.test", "plain-Content", {"--dns-check-signatures"});
  EXPECT_EQ(Count(p.err, Available(plain, "ns1.plain.test.")), 1) << p.err;
  EXPECT_EQ(Count(p.err, "signature"), 1) << p.err;
  EXPECT_THAT(p.err, HasSubstr("ℹ️ [" + plain +
                               "] Zone plain.test. has no DS record at its parent: validators treat it as "
                               "unsigned, and its signatures are not checked\n"));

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

// The parent's DS set decides, as it does for validators: create counts a
// nameserver only where a validating unbound that starts from the same DS
// records accepts the record (never the other way round), and each case
// gets its own line. The revoked key is the one case where unbound accepts
// and create does not: BIND's validator rejects it too.
TEST_F(SignedWaitTest, TheParentsDsDecidesAsForValidators) {
  testing::UnboundOptions options;
  options.address = "127.0.0.53";
  const std::map<std::string, std::string> served_by = {
      {"mismatch.test.", "127.0.0.11"}, {"island.test.", "127.0.0.15"}, {"unknown.test.", "127.0.0.15"},
      {"leftover.test.", "127.0.0.11"}, {"dual.test.", "127.0.0.18"},   {"revoked.test.", "127.0.0.19"}};
  for (const auto& [zone, address] : served_by) {
    options.stubs.push_back({zone, {address}});
    auto anchors = testing::DsTrustAnchors(zone, address);
    ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
    options.trust_anchors.insert(options.trust_anchors.end(), anchors->begin(), anchors->end());
  }
  auto unbound = testing::UnboundServer::Start(options);
  ASSERT_TRUE(unbound.has_value()) << unbound.error().message();

  struct Case {
    const char* zone;
    const char* ns;
    bool counts;                     // create's ✅
    bool validates;                  // unbound's answer
    std::vector<std::string> lines;  // parts of lines create prints
  };
  const std::string no_check = ": validators treat it as unsigned, and its signatures are not checked\n";
  const Case cases[] = {
      {"mismatch.test.",
       "ns1.signed.test.",
       false,
       false,
       {"💀 [_acme-challenge.www.mismatch.test.] No DS record of the parent matches a key of zone "
        "mismatch.test. "
        "(DS for key ",
        "): validators reject its answers\n",
        Unsigned("_acme-challenge.www.mismatch.test.", "ns1.signed.test.",
                 "no DS record of the parent matches a key of its zone's DNSKEY set\n")}},
      {"island.test.",
       "ns5.signed.test.",
       true,
       true,
       {"ℹ️ [_acme-challenge.www.island.test.] Zone island.test. has no DS record at its parent" +
        no_check}},
      {"unknown.test.",
       "ns5.signed.test.",
       true,
       true,
       {"ℹ️ [_acme-challenge.www.unknown.test.] The DS records of zone unknown.test. at its parent "
        "have only digest types or algorithms validators do not know" +
        no_check}},
      {"leftover.test.",
       "ns1.signed.test.",
       false,
       false,
       {"💀 [_acme-challenge.www.leftover.test.] Zone leftover.test. has a DS record at its parent, but a "
        "nameserver serves no DNSKEY for it: validators reject that nameserver's answers\n",
        Unsigned("_acme-challenge.www.leftover.test.", "ns1.signed.test.",
                 "serves no DNSKEY for zone leftover.test., whose parent has a DS record for it\n")}},
      {"dual.test.",
       "ns8.signed.test.",
       true,
       true,
       {"⚠️ [_acme-challenge.www.dual.test.] Challenge is on ns8.signed.test. with a signature that "
        "does not hold (does not verify (the RRSIG of key ",
        " (algorithm 13) does not verify)) and one in a DNSSEC algorithm not checked here, which decides: "
        "validators that try each signature accept the record, those that give up at the first that fails "
        "reject it; it counts unchecked\n"}},
      {"revoked.test.",
       "ns9.signed.test.",
       false,
       true,
       {Unsigned("_acme-challenge.www.revoked.test.", "ns9.signed.test.", "revoked key (the DNSKEY key "),
        " (algorithm 13) is revoked)\n"}},
  };
  std::vector<std::future<RunResult>> runs;
  for (const auto& c : cases) {
    const std::string domain = std::string("www.") + c.zone;
    runs.push_back(std::async(std::launch::async, [this, domain] {
      return Create(domain.substr(0, domain.size() - 1), "ds-Content", {"--dns-check-signatures"});
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.zone);
    const RunResult r = runs[i].get();
    const std::string name = std::string("_acme-challenge.www.") + c.zone;
    EXPECT_EQ(Count(r.err, Available(name, c.ns)), c.counts ? 1 : 0) << r.err;
    EXPECT_EQ(Count(r.err, TimedOut(name, c.ns)), c.counts ? 0 : 1) << r.err;
    for (const auto& line : c.lines) {
      EXPECT_THAT(r.err, HasSubstr(line));
      // The lines of the zone once, however many probes saw it.
      const bool zone_line =
          line.rfind("💀 [", 0) == 0 || line.rfind("⚠️ [", 0) == 0 || line.rfind("ℹ️ [", 0) == 0;
      if (zone_line) {
        EXPECT_EQ(Count(r.err, line), 1) << line;
      }
    }

    auto answer = (*unbound)->Ask(name, kDnsTypeTXT);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const bool validated = answer->header.rcode == kDnsRcodeNoError && !answer->answers.empty();
    EXPECT_EQ(validated, c.validates) << "unbound answers " << int{answer->header.rcode} << "\n"
                                      << (*unbound)->log();
    if (c.counts) {
      EXPECT_TRUE(validated) << "create counted what a validator rejects";
    }
  }
}

// A nameserver whose DNSKEY answer holds no key, while its TXT answer
// carries an RRSIG of the zone (a broken one here), does not count, and
// the DS set that cannot be looked up is named; the nameserver that serves
// the keys counts.
TEST_F(SignedWaitTest, ANameserverWithoutKeysDoesNotTurnTheCheckOff) {
  const std::string name = "_acme-challenge.www.nods.test.";
  const RunResult r = Create("www.nods.test", "nods-Content", {"--dns-check-signatures"});
  EXPECT_THAT(r.err,
              HasSubstr("⚠️ [" + name +
                        "] The DS set of zone nods.test. could not be looked up (DNS lookup of nods.test.: "
                        "the servers failed or did not answer): signatures are checked with the zone's "
                        "own keys\n"));
  EXPECT_EQ(Count(r.err, Available(name, "ns1.signed.test.")), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Unsigned(name, "ns7.signed.test.",
                                        "serves no DNSKEY for zone nods.test., whose answers are signed\n")));
  // Asked again at every probe: never judged unsigned.
  EXPECT_GE(Count(r.err, Unsigned(name, "ns7.signed.test.", "serves no DNSKEY")), 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr(TimedOut(name, "ns7.signed.test.")));
  EXPECT_EQ(Count(r.err, Available(name, "ns7.signed.test.")), 0);

  // Each address on its own: the same.
  const RunResult every =
      Create("every.nods.test", "nods-Content-2", {"--dns-check-signatures", "--dns-check-every-address"});
  EXPECT_THAT(
      every.err,
      HasSubstr(
          "🔧️ [_acme-challenge.every.nods.test.] Challenge is on ns7.signed.test. at 127.0.0.17 but "
          "its signature is not valid: serves no DNSKEY for zone nods.test., whose answers are "
          "signed\n"));
  EXPECT_THAT(every.err, HasSubstr(TimedOut("_acme-challenge.every.nods.test.", "ns7.signed.test.")));
}

// A validating resolver answers SERVFAIL for the names of a zone whose
// chain of trust is broken, and the nameserver search then climbs to the
// parent, whose nameservers are not authoritative for the name: one line
// names the failure, through the system resolver and through dns-resolver.
TEST_F(SignedWaitTest, AResolverThatFailsTheZoneIsNamedOnce) {
  auto parent = testing::KnotServer::Start(
      "127.0.0.41", 53,
      {testing::KnotZone{"test",
                         "@ NS ns.test.\nns A 127.0.0.41\nmismatch NS ns1.signed.test.\n"
                         "ns1.signed A 127.0.0.11\n"}});
  ASSERT_TRUE(parent.has_value()) << parent.error().message();
  testing::UnboundOptions options;
  options.address = "127.0.0.53";
  options.stubs = {{"test.", {"127.0.0.41"}}};
  auto anchors = testing::DsTrustAnchors("mismatch.test.", "127.0.0.11");
  ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
  options.trust_anchors = *anchors;
  auto unbound = testing::UnboundServer::Start(options);
  ASSERT_TRUE(unbound.has_value()) << unbound.error().message();

  const std::string name = "_acme-challenge.www.mismatch.test.";
  const std::string why =
      "a validating resolver fails the names of a zone whose signatures it finds bogus, and "
      "the search then went on to the zone above\n";
  auto via_option = std::async(std::launch::async, [this] {
    return Create("www.mismatch.test", "servfail-Content",
                  {"--dns-check-signatures", "--dns-resolver", "127.0.0.53"});
  });
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.53\noptions timeout:2 attempts:1\n"));
  const RunResult system = Create("www.mismatch.test", "servfail-Content", {"--dns-check-signatures"});
  const RunResult option = via_option.get();
  EXPECT_THAT(
      system.err,
      HasSubstr("ℹ️ [" + name +
                "] The resolver failed during the nameserver search (DNS lookup of mismatch.test.: the "
                "servers failed or did not answer): " +
                why));
  EXPECT_THAT(option.err,
              HasSubstr("ℹ️ [" + name +
                        "] The resolver failed during the nameserver search (DNS lookup of "
                        "mismatch.test.: mismatch.test. NS: no server answered (127.0.0.53:53 over "
                        "UDP: answers SERVFAIL)): " +
                        why));
  for (const RunResult* r : {&system, &option}) {
    EXPECT_EQ(Count(r->err, "ℹ️ [" + name + "] The resolver failed"), 1) << r->err;
    EXPECT_THAT(r->err, HasSubstr("✨ [" + name + "] has nameservers ns.test.\n"));
    EXPECT_THAT(r->err, HasSubstr(TimedOut(name, "ns.test.")));
  }
  // Without the switch, no such line.
  const RunResult off = Create("off.mismatch.test", "servfail-Content", {});
  EXPECT_THAT(off.err, Not(HasSubstr("The resolver failed"))) << off.err;
  EXPECT_THAT(off.err, HasSubstr("has nameservers ns.test.\n"));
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
