// The doctor's DNSSEC report (dns-check-signatures) from the real binary
// in the private network namespace: the stand-in service signs its zones
// online, each of its nameservers signs the way its knob says (expired, not
// yet valid, a key outside the DNSKEY set, damaged signatures), one drops
// every answer over UDP to a truncated one, and its first nameserver is the
// system resolver, which answers the DS question as each zone's parent
// would (a DS that matches, one that does not, none, one of a digest type
// validators do not know, one left over a zone no longer signed). Each
// case looks at the exact DNSSEC lines and the exit status; no token may
// appear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/knot_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

const std::string kToken = "tok-doctor-dnssec-Q4wE8rT2yU6i";

JsonValue Nameserver(const char* name, const char* address) {
  return JsonValue{{"name", name}, {"address", address}};
}

JsonValue Zone(const char* name, JsonValue nameservers, JsonValue dnssec) {
  JsonValue zone{{"name", name}, {"nameservers", std::move(nameservers)}};
  if (!dnssec.is_null()) zone["dnssec"] = std::move(dnssec);
  return zone;
}

testing::HookStandinSetup StandinSetup() {
  testing::HookStandinSetup setup;
  setup.tokens = {kToken};
  const JsonValue ns1 = Nameserver("ns1.dnssec.test.", "127.0.0.11");
  const JsonValue one = JsonValue::array({ns1});
  setup.zones = JsonValue::array({
      // The top-level domain, for the CAA walk's last question.
      Zone("test.", one, nullptr),
      // The nameservers' own names.
      Zone("dnssec.test.",
           JsonValue::array(
               {ns1, Nameserver("ns2.dnssec.test.", "127.0.0.12"),
                Nameserver("ns3.dnssec.test.", "127.0.0.13"), Nameserver("ns4.dnssec.test.", "127.0.0.14"),
                Nameserver("ns5.dnssec.test.", "127.0.0.15"), Nameserver("ns6.dnssec.test.", "127.0.0.16"),
                Nameserver("ns7.dnssec.test.", "127.0.0.17"), Nameserver("ns8.dnssec.test.", "127.0.0.18")}),
           nullptr),
      Zone("good.test.", one, true),
      Zone("faults.test.",
           JsonValue::array({ns1, Nameserver("ns2.dnssec.test.", "127.0.0.12"),
                             Nameserver("ns3.dnssec.test.", "127.0.0.13"),
                             Nameserver("ns4.dnssec.test.", "127.0.0.14"),
                             Nameserver("ns5.dnssec.test.", "127.0.0.15")}),
           true),
      Zone("short.test.", one, {{"signature_validity", "12h"}}),
      Zone("mismatch.test.", one, {{"ds", "mismatch"}}),
      Zone("island.test.", one, {{"ds", "none"}}),
      Zone("unknown.test.", one, {{"ds", "unknown_digest"}}),
      Zone("leftover.test.", one, {{"signing", false}}),
      Zone("keyless.test.", JsonValue::array({ns1, Nameserver("ns7.dnssec.test.", "127.0.0.17")}), true),
      Zone("dual.test.", JsonValue::array({ns1, Nameserver("ns8.dnssec.test.", "127.0.0.18")}),
           {{"second_algorithm", "ed448"}}),
      Zone("rsa.test.", JsonValue::array({ns1, Nameserver("ns6.dnssec.test.", "127.0.0.16")}),
           {{"algorithm", "rsasha256"}}),
      Zone("plain.test.", one, nullptr),
  });
  setup.dns = {{"nameservers",
                {{"ns2.dnssec.test.", {{"signature_fault", "expired"}}},
                 {"ns3.dnssec.test.", {{"signature_fault", "unknown_key"}}},
                 {"ns4.dnssec.test.", {{"signature_fault", "not_yet_valid"}}},
                 {"ns5.dnssec.test.", {{"signature_fault", "corrupt"}}},
                 {"ns6.dnssec.test.", {{"udp_fault", "truncate"}}},
                 {"ns7.dnssec.test.", {{"dnskey_answer", "empty"}}},
                 {"ns8.dnssec.test.", {{"signature_fault", "corrupt_first"}}}}}};
  setup.resolver = "127.0.0.11";
  return setup;
}

// The lines of the DNSSEC report: those between the nameservers' lines and
// the CAA check's line (none of these names has a CAA record), without the "quillon DATE TIME " prefix, with
// every measured time written as T and every key tag as K (the stand-in makes new keys each start).
std::vector<std::string> DnssecLines(const std::string& out) {
  static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const std::regex measured(R"((expires in|expired) [0-9hms.]+)");
  static const std::regex tag(R"((key|keys|,) \d+(?! h))");
  std::vector<std::string> all;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = std::regex_replace(out.substr(start, end - start), prefix, "");
    line = std::regex_replace(std::regex_replace(line, measured, "$1 T"), tag, "$1 K");
    all.push_back(line);
    start = end + 1;
  }
  std::vector<std::string> lines;
  bool after_nameservers = false;
  for (const auto& line : all) {
    if (line.find("] no CAA record at ") != std::string::npos || line.find("delegation") != std::string::npos)
      break;
    if (line.find(" answers over UDP in ") != std::string::npos ||
        line.find("] has nameservers ") != std::string::npos) {
      after_nameservers = true;
      continue;
    }
    if (after_nameservers) lines.push_back(line);
  }
  return lines;
}

class DoctorDnssecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<testing::HookStandin>(StandinSetup());
    ASSERT_EQ(standin_->error(), "") << standin_->output();
  }

  RunResult Doctor(std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUILLON_APITOKEN", kToken);
    env.emplace("QUILLON_DNS_WAIT_TIMEOUT", "8m");
    args.insert(args.begin(), "doctor");
    RunResult r = testing::RunHook(args, standin_->HookOptions(env));
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr(kToken)));
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
    return r;
  }

  std::unique_ptr<testing::HookStandin> standin_;
};

const std::map<std::string, std::optional<std::string>> kSwitchOn = {{"QUILLON_DNS_CHECK_SIGNATURES", "1"}};

TEST_F(DoctorDnssecTest, EachZoneAndNameserverGetsItsLines) {
  const std::string reject = ": validators reject its answers";
  struct Case {
    const char* domain;
    int status;
    std::vector<std::string> lines;
  };
  const auto at = [](const char* domain) { return "[_acme-challenge." + std::string(domain) + ".] "; };
  const std::vector<Case> cases = {
      {"www.good.test",
       0,
       {"ℹ️ " + at("www.good.test") + "zone good.test. is signed with key K (ECDSAP256SHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "✅ " + at("www.good.test") +
            "the parent's DS record matches key K (ECDSAP256SHA256) of zone good.test., which signs its "
            "DNSKEY set"}},
      {"www.faults.test",
       1,
       {"ℹ️ " + at("www.faults.test") + "zone faults.test. is signed with key K (ECDSAP256SHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "💀 ns2.dnssec.test.: SOA signature expired T ago; DNSKEY signature expired T ago" + reject,
        "💀 ns3.dnssec.test.: SOA signed with key K, which is not in the DNSKEY set; DNSKEY signature valid, "
        "expires in T" +
            reject,
        "💀 ns4.dnssec.test.: SOA signature not valid yet; DNSKEY signature not valid yet" + reject,
        "💀 ns5.dnssec.test.: SOA signature does not verify; DNSKEY signature does not verify" + reject,
        "✅ " + at("www.faults.test") +
            "the parent's DS record matches key K (ECDSAP256SHA256) of zone faults.test., which signs its "
            "DNSKEY set"}},
      {"www.short.test",
       0,
       {"ℹ️ " + at("www.short.test") + "zone short.test. is signed with key K (ECDSAP256SHA256)",
        "⚠️ ns1.dnssec.test.: SOA signature valid, expires in T, within a day; DNSKEY signature valid, "
        "expires in T, within a day",
        "✅ " + at("www.short.test") +
            "the parent's DS record matches key K (ECDSAP256SHA256) of zone short.test., which signs its "
            "DNSKEY set"}},
      {"www.mismatch.test",
       1,
       {"ℹ️ " + at("www.mismatch.test") + "zone mismatch.test. is signed with key K (ECDSAP256SHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "💀 " + at("www.mismatch.test") +
            "no DS record of the parent matches a key of zone mismatch.test. (DS for key K; the zone has key "
            "K (ECDSAP256SHA256))" +
            reject}},
      {"www.island.test",
       0,
       {"ℹ️ " + at("www.island.test") + "zone island.test. is signed with key K (ECDSAP256SHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "⚠️ " + at("www.island.test") +
            "zone island.test. is signed, but its parent has no DS record for it: validators treat it as "
            "unsigned"}},
      // A DS of a digest type validators do not know is as none: the zone
      // counts as unsigned (not a failure).
      {"www.unknown.test",
       0,
       {"ℹ️ " + at("www.unknown.test") + "zone unknown.test. is signed with key K (ECDSAP256SHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "⚠️ " + at("www.unknown.test") +
            "the parent's DS records for zone unknown.test. (DS for key K) have only digest types "
            "or algorithms validators do not know: validators treat it as unsigned"}},
      // Signing switched off, the DS left behind.
      {"www.leftover.test",
       1,
       {"ℹ️ " + at("www.leftover.test") +
            "zone leftover.test. is not signed: no nameserver serves a DNSKEY at its apex",
        "💀 " + at("www.leftover.test") +
            "zone leftover.test. is not signed, but its parent has a DS record for it: validators reject its "
            "answers"}},
      // ns7 answers the DNSKEY question without keys, its answers signed.
      {"www.keyless.test",
       1,
       {"ℹ️ " + at("www.keyless.test") + "zone keyless.test. is signed with key K (ECDSAP256SHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "💀 ns7.dnssec.test. serves no DNSKEY for zone keyless.test., which its other nameservers sign: "
        "validators reject its answers",
        "✅ " + at("www.keyless.test") +
            "the parent's DS record matches key K (ECDSAP256SHA256) of zone keyless.test., which signs its "
            "DNSKEY set"}},
      // Signed with ECDSA and Ed448; ns8's ECDSA signatures are broken, and
      // its Ed448 ones, not checked here, may stand for them.
      {"www.dual.test",
       0,
       {"ℹ️ " + at("www.dual.test") +
            "zone dual.test. is signed with keys K (ECDSAP256SHA256), K (ED448)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "⚠️ ns8.dnssec.test.: SOA signature does not verify, but one in an algorithm not checked "
        "here may stand for it; DNSKEY signature does not verify, but one in an algorithm not "
        "checked here may stand for it: validators that try each signature accept its answers, "
        "those that give up at the first that fails reject them",
        "✅ " + at("www.dual.test") +
            "the parent's DS record matches keys K (ECDSAP256SHA256), K (ED448) of zone dual.test., "
            "which signs its DNSKEY set"}},
      // ns6 truncates every UDP answer: the RSA zone's DNSKEY set comes over TCP.
      {"www.rsa.test",
       0,
       {"ℹ️ " + at("www.rsa.test") + "zone rsa.test. is signed with key K (RSASHA256)",
        "✅ ns1.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "✅ ns6.dnssec.test.: SOA signature valid, expires in T; DNSKEY signature valid, expires in T",
        "✅ " + at("www.rsa.test") +
            "the parent's DS record matches key K (RSASHA256) of zone rsa.test., which signs its DNSKEY "
            "set"}},
      {"www.plain.test",
       0,
       {"ℹ️ " + at("www.plain.test") +
            "zone plain.test. is not signed: no nameserver serves a DNSKEY at its apex",
        "✅ " + at("www.plain.test") +
            "the parent has no DS record for zone plain.test. either: validators accept its answers "
            "unsigned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const RunResult r = Doctor({c.domain}, kSwitchOn);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(DnssecLines(r.out), c.lines) << r.out;
  }
}

// With dns-check-every-address, a line per address; without the switch, no
// DNSSEC line at all.
TEST_F(DoctorDnssecTest, PerAddressWithEveryAddressAndNothingWithoutTheSwitch) {
  auto env = kSwitchOn;
  env.emplace("QUILLON_DNS_CHECK_EVERY_ADDRESS", "1");
  const RunResult every = Doctor({"www.faults.test"}, env);
  EXPECT_EQ(every.status, 1) << every.out << every.err;
  const std::vector<std::string> lines = DnssecLines(every.out);
  ASSERT_EQ(lines.size(), 7u) << every.out;
  EXPECT_EQ(lines[1],
            "✅ ns1.dnssec.test. at 127.0.0.11:53: SOA signature valid, expires in T; DNSKEY signature valid, "
            "expires in T");
  EXPECT_EQ(lines[2],
            "💀 ns2.dnssec.test. at 127.0.0.12:53: SOA signature expired T ago; DNSKEY signature expired T "
            "ago: validators reject its answers");
  EXPECT_THAT(every.out, HasSubstr("💀 doctor: 4 problem(s) found"));

  const RunResult off = Doctor({"www.faults.test"});
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(DnssecLines(off.out), std::vector<std::string>{}) << off.out;
  EXPECT_THAT(off.out, Not(HasSubstr("DNSKEY")));
}

// With dns-resolver, the walk, the addresses and the DS question go to
// those resolvers, here while the system resolver is dead; with
// dns-nameservers, only the nameservers given are asked (here one whose
// key set has expired, so the DS line claims no signature over it).
TEST_F(DoctorDnssecTest, TheResolversAndNameserversOfTheOptions) {
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.99\noptions timeout:1 attempts:1\n"));
  auto env = kSwitchOn;
  env.emplace("QUILLON_DNS_RESOLVER", "127.0.0.11");
  const RunResult r = Doctor({"www.mismatch.test"}, env);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> lines = DnssecLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(
      lines[2],
      "💀 [_acme-challenge.www.mismatch.test.] no DS record of the parent matches a key of zone "
      "mismatch.test. (DS for key K; the zone has key K (ECDSAP256SHA256)): validators reject its answers");

  env.emplace("QUILLON_DNS_NAMESERVERS", "127.0.0.12");
  const RunResult given = Doctor({"www.faults.test"}, env);
  EXPECT_EQ(given.status, 1) << given.out << given.err;
  EXPECT_EQ(
      DnssecLines(given.out),
      (std::vector<std::string>{
          "ℹ️ [_acme-challenge.www.faults.test.] zone faults.test. is signed with key K "
          "(ECDSAP256SHA256)",
          "💀 127.0.0.12: SOA signature expired T ago; DNSKEY signature expired T ago: validators reject its "
          "answers",
          "✅ [_acme-challenge.www.faults.test.] the parent's DS record matches key K (ECDSAP256SHA256) of "
          "zone faults.test."}))
      << given.out;
}

}  // namespace
}  // namespace quillon
