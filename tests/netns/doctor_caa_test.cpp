// The doctor's CAA check of the real binary in the private network
// namespace, through both routes of the look-ups: the system resolver and
// the program's own client to the resolvers of dns-resolver. The stand-in
// serves the CAA records of each case (and an alias, a name whose CAA
// question fails, one whose CAA question is never answered) with the
// top-level domain test. as a zone of its own, so the walk's last question
// is answered as a real resolver answers it. Knot serves CAA records of its
// own, to show that the codec reads what a real server sends; unbound, as a
// validating resolver, turns a zone whose signatures are bad into a failed
// look-up. Each case looks at the exact CAA lines, the closing line and the
// exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "dns/caa_record.h"
#include "dns/dns_text.h"
#include "dns/resolver.h"
#include "doctor/caa_check.h"
#include "nameserver_options.h"
#include "support/knot_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"
#include "support/unbound_server.h"

namespace quillon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

const std::string kToken = "tok-doctor-caa-P3sW9xK2mB7q";

enum class Route { kSystemResolver, kOwnClient };

std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::kSystemResolver ? "SystemResolver" : "OwnClient";
}

JsonValue Nameserver(const char* name, const char* address) {
  return JsonValue{{"name", name}, {"address", address}};
}

// caa.test. holds a name for each case; its nameservers answer as
// resolvers do for the zones served here.
testing::HookStandinSetup StandinSetup() {
  testing::HookStandinSetup setup;
  setup.tokens = {kToken};
  const JsonValue nameservers = JsonValue::array(
      {Nameserver("ns1.caa.test.", "127.0.0.11"), Nameserver("ns2.caa.test.", "127.0.0.12")});
  const JsonValue records = {
      {"here.caa.test.", {R"(0 issue "letsencrypt.org")"}},
      {"parent.caa.test.", {R"(0 issue "letsencrypt.org")", R"(0 iodef "mailto:caa@caa.test")"}},
      {"other.caa.test.", {R"(0 issue "sectigo.com")"}},
      {"nobody.caa.test.", {R"(0 issue ";")"}},
      {"dns01.caa.test.", {R"(0 issue "letsencrypt.org; validationmethods=http-01,dns-01")"}},
      {"http01.caa.test.", {R"(0 issue "letsencrypt.org; validationmethods=http-01")"}},
      {"account.caa.test.",
       {R"(0 issue "letsencrypt.org; accounturi=https://acme-v02.api.letsencrypt.org/acme/acct/1234")"}},
      {"critical.caa.test.", {R"(0 issue "letsencrypt.org")", R"(128 tbs "unknown")"}},
      {"wild.caa.test.", {R"(0 issuewild ";")"}},
      {"target.caa.test.", {R"(0 issue "digicert.com")"}},
      {"broken.caa.test.", "servfail"},
      {"silent.caa.test.", "drop"},
  };
  setup.zones = JsonValue::array({
      // The top-level domain, as a real resolver has it: no CAA record.
      {{"name", "test."}, {"nameservers", nameservers}},
      {{"name", "caa.test."},
       {"nameservers", nameservers},
       {"cnames", {{"alias.caa.test.", "target.caa.test."}, {"elsewhere.caa.test.", "outside.example."}}},
       {"caa", records}},
  });
  return setup;
}

// The lines of the CAA check: those after the nameservers' lines, but
// the delegation check's, and before the time fit, without the "quillon DATE TIME " prefix.
std::vector<std::string> CaaLines(const std::string& out) {
  static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  bool after_nameservers = false;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = std::regex_replace(out.substr(start, end - start), prefix, "");
    start = end + 1;
    if (line.find("dns-wait-timeout") != std::string::npos) break;
    if (line.find(" answers over UDP in ") != std::string::npos) {
      after_nameservers = true;
      continue;
    }
    // The delegation check's lines come between.
    if (after_nameservers && line.find("delegation") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string LastLine(const std::string& out) {
  const std::size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = out.rfind('\n', end);
  return std::regex_replace(out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1)),
                            std::regex(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
}

class DoctorCaaTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<testing::HookStandin>(StandinSetup());
    ASSERT_EQ(standin_->error(), "") << standin_->output();
    // The own client goes to the second nameserver; the system resolver,
    // dead for that route, must not be asked.
    const char* system = GetParam() == Route::kSystemResolver ? "127.0.0.11" : "127.0.0.99";
    ASSERT_TRUE(
        testing::WriteResolvConf(std::string("nameserver ") + system + "\noptions timeout:1 attempts:1\n"));
  }

  RunResult Doctor(std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUILLON_APITOKEN", kToken);
    env.emplace("QUILLON_DNS_WAIT_TIMEOUT", "8m");
    if (GetParam() == Route::kOwnClient) args.insert(args.begin(), {"--dns-resolver", "127.0.0.12"});
    args.insert(args.begin(), "doctor");
    RunResult r = testing::RunHook(args, standin_->HookOptions(env));
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, Not(HasSubstr(kToken)));
    return r;
  }

  // Why the CAA question at the name failed, in each route's words.
  std::string ServfailReason(const std::string& name) const {
    return GetParam() == Route::kSystemResolver
               ? "the servers failed or did not answer"
               : name + " type 257: no server answered (127.0.0.12:53 over UDP: answers SERVFAIL)";
  }

  std::unique_ptr<testing::HookStandin> standin_;
};

INSTANTIATE_TEST_SUITE_P(BothRoutes, DoctorCaaTest,
                         ::testing::Values(Route::kSystemResolver, Route::kOwnClient), RouteName);

const std::string kNoProblems = "👍 doctor: no problems found";
const std::string kOneWarning = "👍 doctor: no problems found, 1 warning(s)";
const std::string kOneProblem = "💀 doctor: 1 problem(s) found";

// The cases a certificate authority meets, judged for letsencrypt.org
// (given as the option, or in its variable) or for none.
TEST_P(DoctorCaaTest, EachCaseGetsItsLines) {
  const std::string refuse = ": certificate authorities refuse to issue when it fails";
  struct Case {
    const char* what;
    std::string domain;
    std::vector<std::string> identity;  // arguments that name it
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> lines;
    std::string last;
  };
  const std::vector<std::string> le = {"--caa-identity", "letsencrypt.org"};
  const std::vector<Case> cases = {
      {"no CAA record up to the top-level domain",
       "www.none.caa.test",
       le,
       {},
       {"✅ [www.none.caa.test] no CAA record at www.none.caa.test. or above it: every certificate "
        "authority may issue"},
       kNoProblems},
      {"a set at the name",
       "here.caa.test",
       le,
       {},
       {R"(ℹ️ [here.caa.test] CAA at here.caa.test.: 0 issue "letsencrypt.org")",
        "✅ [here.caa.test] CAA at here.caa.test. lets letsencrypt.org issue by dns-01"},
       kNoProblems},
      {"a set at a parent, the identity from the environment",
       "www.parent.caa.test",
       {},
       {{"QUILLON_CAA_IDENTITY", "LetsEncrypt.org."}},
       {R"(ℹ️ [www.parent.caa.test] CAA at parent.caa.test.: 0 issue "letsencrypt.org"; 0 iodef )"
        R"("mailto:caa@caa.test")",
        "✅ [www.parent.caa.test] CAA at parent.caa.test. lets letsencrypt.org issue by dns-01"},
       kNoProblems},
      {"the option outweighs the variable",
       "other.caa.test",
       le,
       {{"QUILLON_CAA_IDENTITY", "sectigo.com"}},
       {R"(ℹ️ [other.caa.test] CAA at other.caa.test.: 0 issue "sectigo.com")",
        "💀 [other.caa.test] CAA at other.caa.test. does not let letsencrypt.org issue: it allows "
        "sectigo.com"},
       kOneProblem},
      {R"(issue ";")",
       "nobody.caa.test",
       le,
       {},
       {R"(ℹ️ [nobody.caa.test] CAA at nobody.caa.test.: 0 issue ";")",
        "💀 [nobody.caa.test] CAA at nobody.caa.test. does not let letsencrypt.org issue: it allows no "
        "certificate authority"},
       kOneProblem},
      {R"(issue ";" without an identity)",
       "nobody.caa.test",
       {},
       {},
       {R"(ℹ️ [nobody.caa.test] CAA at nobody.caa.test.: 0 issue ";")",
        "💀 [nobody.caa.test] CAA at nobody.caa.test. allows no certificate authority"},
       kOneProblem},
      {"validationmethods with dns-01",
       "dns01.caa.test",
       le,
       {},
       {R"(ℹ️ [dns01.caa.test] CAA at dns01.caa.test.: 0 issue "letsencrypt.org; )"
        R"(validationmethods=http-01,dns-01")",
        "✅ [dns01.caa.test] CAA at dns01.caa.test. lets letsencrypt.org issue by dns-01"},
       kNoProblems},
      {"validationmethods without dns-01",
       "http01.caa.test",
       le,
       {},
       {R"(ℹ️ [http01.caa.test] CAA at http01.caa.test.: 0 issue "letsencrypt.org; validationmethods=http-01")",
        "💀 [http01.caa.test] CAA at http01.caa.test. lets letsencrypt.org issue only by http-01, not dns-01"},
       kOneProblem},
      {"validationmethods without dns-01, without an identity",
       "http01.caa.test",
       {},
       {},
       {R"(ℹ️ [http01.caa.test] CAA at http01.caa.test.: 0 issue "letsencrypt.org; validationmethods=http-01")",
        "💀 [http01.caa.test] CAA at http01.caa.test. lets no certificate authority issue by dns-01: it "
        "allows letsencrypt.org (only by http-01)"},
       kOneProblem},
      {"accounturi",
       "account.caa.test",
       le,
       {},
       {R"(ℹ️ [account.caa.test] CAA at account.caa.test.: 0 issue "letsencrypt.org; )"
        R"(accounturi=https://acme-v02.api.letsencrypt.org/acme/acct/1234")",
        "✅ [account.caa.test] CAA at account.caa.test. lets letsencrypt.org issue by dns-01, for the "
        "account URI https://acme-v02.api.letsencrypt.org/acme/acct/1234 only"},
       kNoProblems},
      {"a critical property of an unknown tag",
       "critical.caa.test",
       le,
       {},
       {R"(ℹ️ [critical.caa.test] CAA at critical.caa.test.: 0 issue "letsencrypt.org"; 128 tbs "unknown")",
        "💀 [critical.caa.test] CAA at critical.caa.test. holds the critical property tbs, which "
        "certificate authorities do not know: they must refuse to issue"},
       kOneProblem},
      {"issuewild only",
       "wild.caa.test",
       le,
       {},
       {R"(ℹ️ [wild.caa.test] CAA at wild.caa.test.: 0 issuewild ";")",
        "✅ [wild.caa.test] CAA at wild.caa.test. lets letsencrypt.org issue by dns-01",
        "⚠️ [wild.caa.test] CAA at wild.caa.test. does not let letsencrypt.org issue for "
        "*.wild.caa.test.: "
        "it allows no certificate authority"},
       kOneWarning},
      {"an alias: the set at its target",
       "alias.caa.test",
       le,
       {},
       {R"(ℹ️ [alias.caa.test] CAA at alias.caa.test. (an alias of target.caa.test.): 0 issue "digicert.com")",
        "💀 [alias.caa.test] CAA at alias.caa.test. does not let letsencrypt.org issue: it allows "
        "digicert.com"},
       kOneProblem},
      {"an alias without a set: the walk goes on above the name asked",
       "elsewhere.caa.test",
       le,
       {},
       {"✅ [elsewhere.caa.test] no CAA record at elsewhere.caa.test. or above it: every certificate "
        "authority may issue"},
       kNoProblems},
      {"without an identity, a set is listed",
       "dns01.caa.test",
       {},
       {},
       {R"(ℹ️ [dns01.caa.test] CAA at dns01.caa.test.: 0 issue "letsencrypt.org; )"
        R"(validationmethods=http-01,dns-01")",
        "ℹ️ [dns01.caa.test] CAA at dns01.caa.test. lets these certificate authorities issue: "
        "letsencrypt.org"},
       kNoProblems},
      {"a failed look-up",
       "www.broken.caa.test",
       le,
       {},
       {"💀 [www.broken.caa.test] the CAA look-up at broken.caa.test. failed (" +
        ServfailReason("broken.caa.test.") + ")" + refuse},
       kOneProblem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.identity;
    args.push_back(c.domain);
    const RunResult r = Doctor(args, c.env);
    EXPECT_EQ(CaaLines(r.out), c.lines) << r.out;
    EXPECT_EQ(LastLine(r.out), c.last) << r.out;
    EXPECT_EQ(r.status, c.last == kOneProblem ? 1 : 0) << r.out;
  }
}

// A resolver that never answers the CAA question: the walk fails within
// its bound, and says so.
TEST_P(DoctorCaaTest, ASilentResolverEndsTheWalkWithinItsBound) {
  const RunResult r = Doctor({"--caa-identity", "letsencrypt.org", "silent.caa.test"});
  const std::vector<std::string> lines = CaaLines(r.out);
  ASSERT_EQ(lines.size(), 1U) << r.out;
  const std::string reason =
      GetParam() == Route::kSystemResolver
          ? "the servers failed or did not answer"
          : "silent.caa.test. type 257: no server answered (127.0.0.12:53 over TCP: read: timed out)";
  EXPECT_EQ(lines[0], "💀 [silent.caa.test] the CAA look-up at silent.caa.test. failed (" + reason +
                          "): certificate authorities refuse to issue when it fails");
  EXPECT_EQ(LastLine(r.out), kOneProblem);
  EXPECT_EQ(r.status, 1);
  // The walk's bound is 10 s; everything else answers at once.
  EXPECT_LT(r.elapsed, std::chrono::seconds(13));
}

// An identity that is no domain name stops the doctor before it asks
// anything.
TEST_P(DoctorCaaTest, AnIdentityThatIsNoDomainNameIsRefused) {
  for (const char* bad : {"https://letsencrypt.org", "lets encrypt"}) {
    SCOPED_TRACE(bad);
    const RunResult r = Doctor({"--caa-identity", bad, "here.caa.test"});
    EXPECT_EQ(r.status, 1);
    const std::regex prefix(R"(quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    EXPECT_EQ(std::regex_replace(r.out, prefix, ""),
              "✨ Running hook quillon_simple-acme, version " QUILLON_RELEASE_VERSION
              "\n"
              "💀 Invalid value for caa-identity: \"" +
                  std::string(bad) +
                  "\" is not the identity domain of a certificate authority (such as letsencrypt.org)\n"
                  "💀 doctor: 1 problem(s) found\n");
  }
}

// Knot, serving CAA records of every kind in zone-file syntax, as the
// resolver of both routes: the records the look-up decodes are those of
// the zone file, byte for byte, and the doctor's lines show them so.
class KnotCaaTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    auto knot = testing::KnotServer::Start(
        "127.0.0.53", 53,
        {{"test", "@ NS ns1.knot.test.\n"},
         {"knot.test",
          "@ NS ns1\n"
          "ns1 A 127.0.0.53\n"
          "www CAA 0 issue \"letsencrypt.org; validationmethods=dns-01\"\n"
          "www CAA 0 issuewild \"letsencrypt.org\"\n"
          "www CAA 0 iodef \"mailto:hostmaster@knot.test\"\n"
          "www CAA 128 issue \"pki.goog; accounturi=https://dv.acme-v02.api.pki.goog/account/1\"\n"
          "odd CAA 0 issue \"ca\\\"q\\\\b\\200; a=b\"\n"
          "odd CAA 128 TBS \"\"\n"
          "alias CNAME www\n"
          // Record data in the generic form: a tag of no letters.
          "bad TYPE257 \\# 3 000000\n"}});
    ASSERT_TRUE(knot.has_value()) << knot.error().message();
    knot_ = std::move(*knot);
    if (GetParam() == Route::kSystemResolver) {
      ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n"));
    } else {
      ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.99\noptions timeout:1 attempts:1\n"));
    }
  }
  void TearDown() override { UseRecursiveServers({}); }

  std::unique_ptr<testing::KnotServer> knot_;
};

INSTANTIATE_TEST_SUITE_P(BothRoutes, KnotCaaTest,
                         ::testing::Values(Route::kSystemResolver, Route::kOwnClient), RouteName);

TEST_P(KnotCaaTest, TheLookUpDecodesWhatKnotSends) {
  if (GetParam() == Route::kOwnClient) {
    auto servers = ParseResolverList("127.0.0.53");
    ASSERT_TRUE(servers.has_value());
    UseRecursiveServers(std::move(*servers));
  }
  const CaaLookup lookup = ResolverCaaLookup(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const auto name = [](const char* text) { return *ParseDnsName(text); };
  const CaaRecord www[] = {
      {0, "issue", "letsencrypt.org; validationmethods=dns-01"},
      {0, "issuewild", "letsencrypt.org"},
      {0, "iodef", "mailto:hostmaster@knot.test"},
      {128, "issue", "pki.goog; accounturi=https://dv.acme-v02.api.pki.goog/account/1"},
  };
  const struct {
    const char* name;
    std::vector<CaaRecord> records;
    std::optional<std::string> alias;
  } cases[] = {
      {"www.knot.test.", {std::begin(www), std::end(www)}, std::nullopt},
      {"odd.knot.test.", {{0, "issue", std::string("ca\"q\\b\xC8; a=b")}, {128, "TBS", ""}}, std::nullopt},
      {"alias.knot.test.", {std::begin(www), std::end(www)}, "www.knot.test."},
      {"knot.test.", {}, std::nullopt},
      {"missing.knot.test.", {}, std::nullopt},
      {"test.", {}, std::nullopt},
  };
  // A record that cannot be decoded fails the look-up: a certificate
  // authority cannot read that set either.
  auto bad = lookup(name("bad.knot.test."));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "a CAA record of bad.knot.test. cannot be read: CAA tag length is zero at byte 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = lookup(name(c.name));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // Knot sends a set in its canonical order, not the zone file's.
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (const auto& r : answer->records) got.push_back(CaaRecordText(r));
    for (const auto& r : c.records) want.push_back(CaaRecordText(r));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ASSERT_EQ(answer->alias_target.has_value(), c.alias.has_value());
    if (c.alias) {
      EXPECT_EQ(DnsNameText(*answer->alias_target), *c.alias);
    }
  }
}

TEST_P(KnotCaaTest, TheDoctorReadsKnotsRecords) {
  const struct {
    const char* domain;
    std::vector<std::string> lines;
  } cases[] = {
      {"www.knot.test",
       // Knot hands the set over in its canonical order, not the zone file's.
       {R"(ℹ️ [www.knot.test] CAA at www.knot.test.: 0 iodef "mailto:hostmaster@knot.test"; 0 issue )"
        R"("letsencrypt.org; validationmethods=dns-01"; 0 issuewild "letsencrypt.org"; 128 issue "pki.goog; )"
        R"(accounturi=https://dv.acme-v02.api.pki.goog/account/1")",
        "✅ [www.knot.test] CAA at www.knot.test. lets letsencrypt.org issue by dns-01",
        "✅ [www.knot.test] CAA at www.knot.test. lets letsencrypt.org issue for *.www.knot.test. by dns-01"}},
      {"odd.knot.test",
       {R"(ℹ️ [odd.knot.test] CAA at odd.knot.test.: 0 issue "ca\"q\\b\200; a=b"; 128 TBS "")",
        "💀 [odd.knot.test] CAA at odd.knot.test. holds the critical property TBS, which certificate "
        "authorities do not know: they must refuse to issue"}},
      {"bad.knot.test",
       {"💀 [bad.knot.test] the CAA look-up at bad.knot.test. failed (a CAA record of bad.knot.test. cannot "
        "be "
        "read: CAA tag length is zero at byte 1): certificate authorities refuse to issue when it fails"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    std::vector<std::string> args = {"doctor", "--caa-identity", "letsencrypt.org", c.domain};
    if (GetParam() == Route::kOwnClient) args.insert(args.begin() + 1, {"--dns-resolver", "127.0.0.53"});
    testing::RunOptions options;
    options.env = {{"QUILLON_APITOKEN", "unused"}, {"QUILLON_DNS_WAIT_TIMEOUT", "8m"}};
    const RunResult r = testing::RunHook(args, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(CaaLines(r.out), c.lines) << r.out;
  }
}

// unbound, validating as a certificate authority's resolver does, in front
// of signed zones of the stand-in: a set whose signatures verify is read;
// one whose signatures are damaged, and a negative answer without the
// proof a validator needs (the stand-in sends none), come back as SERVFAIL,
// and the doctor says the look-up failed, as the certificate authority
// would refuse.
class ValidatingResolverCaaTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    testing::HookStandinSetup setup;
    setup.tokens = {kToken};
    const JsonValue good = JsonValue::array({Nameserver("ns1.test.", "127.0.0.21")});
    const JsonValue bad = JsonValue::array({Nameserver("ns2.test.", "127.0.0.22")});
    setup.zones = JsonValue::array({
        {{"name", "test."},
         {"nameservers",
          JsonValue::array({Nameserver("ns1.test.", "127.0.0.21"), Nameserver("ns2.test.", "127.0.0.22")})}},
        {{"name", "signed.test."},
         {"nameservers", good},
         {"dnssec", true},
         {"caa", {{"www.signed.test.", {R"(0 issue "letsencrypt.org")"}}}}},
        {{"name", "bogus.test."},
         {"nameservers", bad},
         {"dnssec", true},
         {"caa", {{"www.bogus.test.", {R"(0 issue "letsencrypt.org")"}}}}},
    });
    setup.dns = {{"nameservers", {{"ns2.test.", {{"signature_fault", "corrupt"}}}}}};
    standin_ = std::make_unique<testing::HookStandin>(setup);
    ASSERT_EQ(standin_->error(), "") << standin_->output();

    testing::UnboundOptions options;
    options.address = "127.0.0.53";
    options.stubs = {
        {"test.", {"127.0.0.21"}}, {"signed.test.", {"127.0.0.21"}}, {"bogus.test.", {"127.0.0.22"}}};
    for (const auto& [zone, address] :
         {std::pair{"signed.test.", "127.0.0.21"}, {"bogus.test.", "127.0.0.22"}}) {
      auto anchors = testing::DsTrustAnchors(zone, address);
      ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
      options.trust_anchors.insert(options.trust_anchors.end(), anchors->begin(), anchors->end());
    }
    auto unbound = testing::UnboundServer::Start(options);
    ASSERT_TRUE(unbound.has_value()) << unbound.error().message();
    unbound_ = std::move(*unbound);
    const char* system = GetParam() == Route::kSystemResolver ? "127.0.0.53" : "127.0.0.99";
    ASSERT_TRUE(
        testing::WriteResolvConf(std::string("nameserver ") + system + "\noptions timeout:1 attempts:1\n"));
  }

  std::unique_ptr<testing::HookStandin> standin_;
  std::unique_ptr<testing::UnboundServer> unbound_;
};

INSTANTIATE_TEST_SUITE_P(BothRoutes, ValidatingResolverCaaTest,
                         ::testing::Values(Route::kSystemResolver, Route::kOwnClient), RouteName);

TEST_P(ValidatingResolverCaaTest, WhatTheValidatorCannotVouchForIsAFailedLookUp) {
  const auto servfail = [](const std::string& name) {
    return GetParam() == Route::kSystemResolver
               ? std::string("the servers failed or did not answer")
               : name + " type 257: no server answered (127.0.0.53:53 over UDP: answers SERVFAIL)";
  };
  const std::string refuse = ": certificate authorities refuse to issue when it fails";
  const struct {
    const char* what;
    const char* domain;
    std::vector<std::string> lines;
  } cases[] = {
      {"signatures that verify",
       "www.signed.test",
       {R"(ℹ️ [www.signed.test] CAA at www.signed.test.: 0 issue "letsencrypt.org")",
        "✅ [www.signed.test] CAA at www.signed.test. lets letsencrypt.org issue by dns-01"}},
      {"damaged signatures",
       "www.bogus.test",
       {"💀 [www.bogus.test] the CAA look-up at www.bogus.test. failed (" + servfail("www.bogus.test.") + ")" +
        refuse}},
      {"a negative answer without proof",
       "other.signed.test",
       {"💀 [other.signed.test] the CAA look-up at other.signed.test. failed (" +
        servfail("other.signed.test.") + ")" + refuse}},
  };
  // The CAA check's lines, wherever the other checks of these zones stop.
  static const std::regex caa_line(R"(^\S+ \[[^\]]*\] (no CAA record at|CAA at|the CAA look-up at) .*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"doctor", "--caa-identity", "letsencrypt.org", c.domain};
    if (GetParam() == Route::kOwnClient) args.insert(args.begin() + 1, {"--dns-resolver", "127.0.0.53"});
    const RunResult r = testing::RunHook(args, standin_->HookOptions({{"QUILLON_APITOKEN", kToken}}));
    EXPECT_FALSE(r.timed_out);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      line = std::regex_replace(line, std::regex(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
      if (std::regex_match(line, caa_line)) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << r.out << unbound_->log();
  }
}

}  // namespace
}  // namespace quillon
