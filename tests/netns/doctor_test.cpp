// The doctor command of the real binary in the private network namespace:
// the stand-in service answers the API over HTTPS at the production host
// and serves its zones from its nameservers; Knot is the system resolver,
// so the zones' delegations can point wherever a case needs them (at a
// nameserver silent over UDP, at one that does not serve the zone and
// refuses, at an address without a route) and one zone is served by Knot
// itself. Each case looks at the exact lines, the exit status, what the
// service received and what it holds afterwards; no token may ever appear
// in the output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_config.h"
#include "dns/dns_message.h"
#include "support/fault_hook.h"
#include "support/fault_servers.h"
#include "support/knot_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

const std::string kToken = "tok-doctor-V8qL3wZ6nR1xT5yB";
const std::string kWrongToken = "tok-doctor-wrong-J2mK9pD4sF7g";

constexpr const char* kExecutePath = "/api/4.2/wapi/transaction/execute";

// The stand-in's nameservers; ns1.udp.test. drops every UDP query and
// ns1.never.test. never publishes a record.
testing::HookStandinSetup StandinSetup() {
  testing::HookStandinSetup setup;
  setup.tokens = {kToken};
  const auto ns = [](const char* name, const char* address) {
    return JsonValue{{"name", name}, {"address", address}};
  };
  setup.zones = JsonValue::array({
      {{"name", "example.test."},
       {"nameservers",
        JsonValue::array({ns("ns1.example.test.", "127.0.0.11"), ns("ns2.example.test.", "127.0.0.12")})}},
      {{"name", "udp.test."}, {"nameservers", JsonValue::array({ns("ns1.udp.test.", "127.0.0.21")})}},
      {{"name", "noroute.test."}, {"nameservers", JsonValue::array({ns("ns1.example.test.", "127.0.0.11")})}},
      {{"name", "never.test."},
       {"nameservers",
        JsonValue::array({ns("ns1.example.test.", "127.0.0.11"), ns("ns1.never.test.", "127.0.0.41")})}},
  });
  setup.dns = {
      {"nameservers",
       {{"ns1.udp.test.", {{"udp_fault", "drop"}}}, {"ns1.never.test.", {{"publish_delay", "never"}}}}}};
  return setup;
}

// What the system resolver answers. refused.test. is delegated to a
// stand-in nameserver that does not serve it; ns1.noroute.test. has a live
// address and two this host has no route to; ns1.silent.test. is a server
// of the test's own that never answers; knot.test. is Knot's own;
// ns1.served.test. is a server of the write test's own. test. is there so
// that the CAA walk's last question gets the answer of a top-level domain
// without CAA records, as from a real resolver; Knot is its nameserver, so
// the parent's delegation of each zone is what Knot, serving the zone as
// well, answers for it.
std::vector<testing::KnotZone> ResolverZones() {
  return {
      {"test", "@ NS ns\nns A 127.0.0.53\n"},
      {"example.test", "@ NS ns1\n@ NS ns2\nns1 A 127.0.0.11\nns2 A 127.0.0.12\n"},
      {"udp.test", "@ NS ns1\nns1 A 127.0.0.21\n"},
      {"refused.test", "@ NS ns1.example.test.\n"},
      {"noroute.test", "@ NS ns1\nns1 A 127.0.0.11\nns1 A 192.0.2.1\nns1 AAAA 2001:db8::53\n"},
      {"never.test", "@ NS ns1.example.test.\n@ NS ns1\nns1 A 127.0.0.41\n"},
      {"silent.test", "@ NS ns1\nns1 A 127.0.0.61\n"},
      {"knot.test", "@ NS ns1\nns1 A 127.0.0.53\n"},
      {"served.test", "@ NS ns1\nns1 A 127.0.0.81\n"},
  };
}

// The lines of a run (the last one ends with a line break) without the "quillon DATE TIME " prefix, with
// every time measured by the run written as T.
std::vector<std::string> Lines(const std::string& out) {
  static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const std::regex measured(
      R"((answered in|UDP in|TCP in|\(after|nameserver after) [0-9.]+(ns|µs|ms|s|m|h)([0-9.]+(ms|s|m))*)");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    lines.push_back(std::regex_replace(std::regex_replace(line, prefix, ""), measured, "$1 T"));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<testing::HookStandin>(StandinSetup());
    ASSERT_EQ(standin_->error(), "") << standin_->output();
    auto knot = testing::KnotServer::Start("127.0.0.53", 53, ResolverZones());
    ASSERT_TRUE(knot.has_value()) << knot.error().message();
    knot_ = std::move(*knot);
    ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n"));
    host_ = standin_->production_host();
  }

  // Runs the doctor with the token (unless the case sets another) and a
  // dns-wait-timeout that fits simple-acme's default; no token may show.
  RunResult Doctor(std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUILLON_APITOKEN", kToken);
    env.emplace("QUILLON_DNS_WAIT_TIMEOUT", "8m");
    args.insert(args.begin(), "doctor");
    RunResult r = testing::RunHook(args, standin_->HookOptions(env));
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    for (const auto& token : {kToken, kWrongToken}) {
      EXPECT_THAT(r.out, Not(HasSubstr(token)));
      EXPECT_THAT(r.err, Not(HasSubstr(token)));
    }
    return r;
  }

  // One of the service's test paths, decoded.
  JsonValue Standin(const std::string& path) {
    auto got = standin_->Get(path);
    EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error().message());
    return got ? *got : JsonValue::object();
  }
  JsonValue Requests() { return Standin("/_standin/requests"); }
  void ClearRequests() { ASSERT_TRUE(standin_->ClearRequests()); }
  // The data of the TXT records the service holds at the name.
  std::vector<std::string> TxtAt(const std::string& name) {
    std::vector<std::string> data;
    for (const auto& r : Standin("/_standin/records").value("records", JsonValue::array())) {
      if (r.value("fqdn", "") == name && r.value("type", "") == "TXT") data.push_back(r.value("data", ""));
    }
    return data;
  }

  std::string VersionLine() const {
    return "✨ Running hook quillon_simple-acme, version " QUILLON_RELEASE_VERSION;
  }
  std::string ApiOk() const { return "✅ API " + host_ + " answered in T (token accepted)"; }

  std::unique_ptr<testing::HookStandin> standin_;
  std::unique_ptr<testing::KnotServer> knot_;
  std::string host_;
};

const std::string kFits = "✅ dns-wait-timeout 8m0s and dns-wait-after 10s fit a script time-out of 10m0s";

TEST_F(DoctorTest, EverythingInOrderAndNothingWritten) {
  const std::string name = "_acme-challenge.www.example.test.";
  const std::vector<std::string> expected = {
      VersionLine(),
      "✨ Using VESTRAL API token from environment variable or commandline flag",
      "🚀 VESTRAL client created (baseURI: »" + host_ + "«, apiVersion: »4.2«)",
      ApiOk(),
      "ℹ️ [" + name + "] No CNAME for challenge FQDN found.",
      "✨ [" + name + "] has nameservers ns1.example.test., ns2.example.test.",
      "✅ ns1.example.test. at 127.0.0.11:53 answers over UDP in T and TCP in T (authoritative)",
      "✅ ns2.example.test. at 127.0.0.12:53 answers over UDP in T and TCP in T (authoritative)",
      "✅ [www.example.test] the parent's delegation of example.test. names the same nameservers as the zone: "
      "ns1.example.test., ns2.example.test.",
      "✅ [www.example.test] no CAA record at www.example.test. or above it: every certificate authority may "
      "issue",
      kFits,
      "👍 doctor: no problems found",
  };
  // --quiet silences create and delete, not the doctor.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"www.example.test"},
                                               std::vector<std::string>{"--quiet", "www.example.test"}}) {
    SCOPED_TRACE(args.front());
    ClearRequests();
    const RunResult r = Doctor(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), expected) << r.out;

    // One transaction, and the one that reads: the TXT records at the name.
    const JsonValue requests = Requests();
    ASSERT_EQ(requests.size(), 1U) << requests.dump();
    EXPECT_EQ(requests[0].value("method", ""), "POST");
    EXPECT_EQ(requests[0].value("path", ""), kExecutePath);
    EXPECT_EQ(requests[0].value("token_index", -2), 0);
    EXPECT_EQ(requests[0].value("body", ""),
              R"([{"idx":"check_challenge_record","name":"dns.record.list","old":{"fqdn_list":[")" + name +
                  R"("],"type_list":["TXT"]}}])");
    EXPECT_TRUE(TxtAt(name).empty());
  }
}

// Each fault gets its own line, which says what to do about it; the other
// steps still run.
TEST_F(DoctorTest, EachProblemReadsItsOwnWay) {
  testing::TempDir other;
  auto other_ca = testing::MakeTestCA(other.path());
  ASSERT_TRUE(other_ca) << other_ca.error().message();
  // Takes every query, over UDP and TCP, and never answers.
  testing::FaultDnsServer silent([](const testing::DnsQueryInfo&) { return testing::DnsFaultReply{}; },
                                 {.address = "127.0.0.61"});
  ASSERT_EQ(silent.error(), "");
  // An https:// proxy whose certificate no trusted authority signed.
  testing::FaultServer untrusted_proxy(
      [](testing::FaultConnection& c) { c.ReadSome(std::chrono::seconds(2)); },
      {.tls = {other_ca->cert_file, other_ca->key_file}});
  ASSERT_TRUE(untrusted_proxy.ok());
  struct Case {
    const char* what;
    std::string domain;
    std::map<std::string, std::optional<std::string>> env;
    std::string problem;  // the 💀 line; a regular expression when it starts with "^"
  };
  const std::vector<Case> cases = {
      {"refused token",
       "www.example.test",
       {{"QUILLON_APITOKEN", kWrongToken}},
       "💀 API " + host_ + ": missing or invalid bearer token (the token was not accepted: check the token)"},
      {"untrusted certificate",
       "www.example.test",
       {{"SSL_CERT_FILE", other_ca->ca_file}},
       "^💀 API " + host_ +
           R"(: Post "https://[^"]+": SSL certificate problem: [^(]+ \(the API host's certificate is not )"
           R"(trusted: trust the CA that signed it\)$)"},
      {"proxy that refuses",
       "www.example.test",
       // NO_PROXY names other hosts: the API's requests go through the proxy.
       {{"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1"},
        {"no_proxy", std::nullopt}},
       "^💀 API " + host_ + R"(: Post "https://[^"]+": .* \(the proxy failed: check HTTPS_PROXY\)$)"},
      {"https proxy whose certificate is not trusted",
       "www.example.test",
       {{"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(untrusted_proxy.port())},
        {"NO_PROXY", "localhost,127.0.0.1"},
        {"no_proxy", std::nullopt}},
       "^💀 API " + host_ +
           R"(: Post "https://[^"]+": SSL certificate problem: .* \(the proxy failed: check HTTPS_PROXY\)$)"},
      {"no configuration",
       "www.example.test",
       {{"QUILLON_APITOKEN", std::nullopt}},
       "💀 VESTRAL client not created: unable to find a suitable config file"},
      {"nameserver silent over UDP",
       "www.udp.test",
       {},
       "💀 ns1.udp.test. at 127.0.0.21:53: no answer over UDP (read: timed out)"},
      {"nameserver that does not serve the zone",
       "www.refused.test",
       {},
       "💀 ns1.example.test. at 127.0.0.11:53: not authoritative for the zone (REFUSED)"},
      {"nameserver silent over UDP and TCP",
       "www.silent.test",
       {},
       "💀 ns1.silent.test. at 127.0.0.61:53: no answer over UDP (read: timed out); no answer over TCP (read: "
       "timed out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRequests();
    const RunResult r = Doctor({c.domain}, c.env);
    EXPECT_EQ(r.status, 1) << r.out;
    // The nameservers are asked side by side within one probe's bound (8 s);
    // everything else here answers at once.
    EXPECT_LT(r.elapsed, std::chrono::seconds(12));
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    std::vector<std::string> problems;
    for (const auto& l : lines) {
      if (l.starts_with("💀")) problems.push_back(l);
    }
    ASSERT_EQ(problems.size(), 2U) << r.out;
    if (c.problem.starts_with("^")) {
      EXPECT_TRUE(std::regex_match(problems[0], std::regex(c.problem))) << problems[0];
    } else {
      EXPECT_EQ(problems[0], c.problem);
    }
    EXPECT_EQ(problems[1], "💀 doctor: 1 problem(s) found");
    EXPECT_EQ(lines.back(), problems[1]) << "the count closes the run";
    // The steps around the failing one ran all the same.
    EXPECT_THAT(lines, Contains(HasSubstr("for challenge FQDN")));
    EXPECT_THAT(lines, Contains(kFits));
    EXPECT_TRUE(Requests().size() <= 1U) << "nothing but the list transaction";
  }
}

// An address this host cannot send to is worth a warning, not a problem:
// the nameserver's other addresses are asked.
TEST_F(DoctorTest, AddressesWithoutRouteAreWarnings) {
  const RunResult r = Doctor({"www.noroute.test"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(
      lines,
      Contains("✅ ns1.noroute.test. at 127.0.0.11:53 answers over UDP in T and TCP in T (authoritative)"));
  EXPECT_THAT(
      lines, Contains("⚠️ ns1.noroute.test. at 192.0.2.1:53 cannot be reached from this host (Network is "
                      "unreachable)"));
  EXPECT_THAT(lines,
              Contains("⚠️ ns1.noroute.test. at [2001:db8::53]:53 cannot be reached from this host "
                       "(Network is unreachable)"));
  // No problem, but the closing line says that there are warnings.
  EXPECT_EQ(lines.back(), "👍 doctor: no problems found, 2 warning(s)") << r.out;
}

// The largest dns-wait-timeout that fits, and the Script.Timeout the
// durations need: each create run takes at most 88 s besides them. A misfit
// is a warning, which the closing line counts; a script time-out of zero or
// less and a negative final wait are refused: problems, with what to give
// instead.
TEST_F(DoctorTest, TimeLimitsAgainstScriptTimeout) {
  const std::string clean = "👍 doctor: no problems found";
  const std::string warned = "👍 doctor: no problems found, 1 warning(s)";
  const std::string one_problem = "💀 doctor: 1 problem(s) found";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
    std::string last;  // the closing line; status 0 when it has no problem
  };
  const std::string refused_script =
      " is no time-out: give simple-acme's Script.Timeout (600 seconds unless its settings.json says "
      "otherwise), such as --script-timeout 600s";
  const std::vector<Case> cases = {
      {{"--dns-wait-timeout", "12h"},
       {"⚠️ dns-wait-timeout 12h0m0s and dns-wait-after 10s do not fit a script time-out of 10m0s: set "
        "dns-wait-timeout to 8m22s or less, or raise Script.Timeout to 43298 or more"},
       warned},
      {{"--dns-wait-timeout", "8m22s"},
       {"✅ dns-wait-timeout 8m22s and dns-wait-after 10s fit a script time-out of 10m0s"},
       clean},
      {{"--dns-wait-timeout", "8m22.001s"},
       {"⚠️ dns-wait-timeout 8m22.001s and dns-wait-after 10s do not fit a script time-out of 10m0s: set "
        "dns-wait-timeout to 8m22s or less, or raise Script.Timeout to 601 or more"},
       warned},
      // A final wait of zero is no pause.
      {{"--dns-wait-timeout", "8m32s", "--dns-wait-after", "0s"},
       {"✅ dns-wait-timeout 8m32s and dns-wait-after 0s fit a script time-out of 10m0s"},
       clean},
      {{"--dns-wait-timeout", "25m", "--script-timeout", "30m"},
       {"✅ dns-wait-timeout 25m0s and dns-wait-after 10s fit a script time-out of 30m0s"},
       clean},
      {{"--dns-wait-timeout", "1m", "--script-timeout", "90s"},
       {"⚠️ dns-wait-timeout 1m0s and dns-wait-after 10s do not fit a script time-out of 1m30s: no "
        "dns-wait-timeout fits with this dns-wait-after; raise Script.Timeout to 158 or more"},
       warned},
      {{"--script-timeout", "1s"},
       {"⚠️ dns-wait-timeout 8m0s and dns-wait-after 10s do not fit a script time-out of 1s: no "
        "dns-wait-timeout fits with this dns-wait-after; raise Script.Timeout to 578 or more"},
       warned},
      // No Script.Timeout holds a sum beyond the largest duration.
      {{"--dns-wait-timeout", "2562047h47m"},
       {"⚠️ dns-wait-timeout 2562047h47m0s and dns-wait-after 10s do not fit a script time-out of 10m0s: "
        "set "
        "dns-wait-timeout to 8m22s or less"},
       warned},
      {{"--script-timeout", "0s"}, {"💀 script-timeout 0s" + refused_script}, one_problem},
      {{"--script-timeout", "-10m"}, {"💀 script-timeout -10m0s" + refused_script}, one_problem},
      {{"--dns-wait-after", "-1s"},
       {"💀 dns-wait-after -1s is negative: give 0s for no final pause, or the pause you meant"},
       one_problem},
      {{"--script-timeout", "0s", "--dns-wait-after", "-1s"},
       {"💀 script-timeout 0s" + refused_script,
        "💀 dns-wait-after -1s is negative: give 0s for no final pause, or the pause you meant"},
       "💀 doctor: 2 problem(s) found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    std::vector<std::string> args = c.options;
    args.push_back("www.example.test");
    const RunResult r = Doctor(args);
    EXPECT_EQ(r.status, c.last.starts_with("👍") ? 0 : 1) << r.out;
    const std::vector<std::string> lines = Lines(r.out);
    // The fit's line or lines, in place of the fit line, before the end.
    const auto at = std::find(lines.begin(), lines.end(), c.lines.front());
    ASSERT_NE(at, lines.end()) << r.out;
    EXPECT_EQ(std::vector<std::string>(at, std::min(lines.end(), at + static_cast<long>(c.lines.size()))),
              c.lines)
        << r.out;
    EXPECT_EQ(lines.back(), c.last) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("9223372037")));
  }
}

TEST_F(DoctorTest, WriteTestWritesWaitsAndRemoves) {
  const std::string name = "_acme-challenge.www.example.test.";
  ClearRequests();
  const RunResult r = Doctor({"--write-test", "--dns-wait-timeout", "20s", "--dns-wait-between", "1s",
                              "--dns-wait-after", "0s", "www.example.test"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  std::smatch m;
  const std::regex announce(R"(✨ \[)" + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                            R"(\] write test with the challenge text (quillon-doctor-[A-Za-z0-9_-]{22}))");
  const auto at = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return std::regex_match(l, m, announce); });
  ASSERT_NE(at, lines.end()) << r.out;
  const std::string content = m[1];
  EXPECT_THAT(lines, Contains("✅ [" + name + "] Challenge is available on ns1.example.test. (after T)"));
  EXPECT_THAT(lines, Contains("✅ [" + name + "] Challenge is available on ns2.example.test. (after T)"));
  EXPECT_EQ(lines.at(lines.size() - 2), "✅ write test: written, served by every nameserver after T, removed");
  EXPECT_EQ(lines.back(), "👍 doctor: no problems found");

  // The list, the create and the delete transaction, with the test's own
  // challenge text; nothing of it stays.
  const JsonValue requests = Requests();
  ASSERT_EQ(requests.size(), 3U) << requests.dump();
  EXPECT_THAT(requests[1].value("body", ""),
              HasSubstr("\"dns.record.create\",\"new\":{\"data\":\"\\\"" + content));
  EXPECT_THAT(requests[2].value("body", ""), HasSubstr("\"dns.record.delete\""));
  EXPECT_TRUE(TxtAt(name).empty());
}

TEST_F(DoctorTest, WriteTestRemovesTheRecordWhenANameserverNeverServesIt) {
  const std::string name = "_acme-challenge.www.never.test.";
  const RunResult r = Doctor({"--write-test", "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                              "--dns-wait-after", "0s", "www.never.test"});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, Contains("✅ [" + name + "] Challenge is available on ns1.example.test. (after T)"));
  EXPECT_THAT(lines,
              Contains("💀 [" + name + "] DNS check on nameserver »ns1.never.test.« timed out after 5s"));
  EXPECT_EQ(lines.at(lines.size() - 2),
            "💀 write test: written, but not served by ns1.never.test. within 5s; removed");
  EXPECT_EQ(lines.back(), "💀 doctor: 2 problem(s) found");
  EXPECT_TRUE(TxtAt(name).empty());
}

// With dns-check-every-address the write test's wait asks every address
// and warns once about each that cannot be reached, as create's does.
TEST_F(DoctorTest, WriteTestWaitsOnEveryAddressWithTheSwitch) {
  const std::string name = "_acme-challenge.www.noroute.test.";
  const RunResult r = Doctor({"--write-test", "--dns-check-every-address", "--dns-wait-timeout", "20s",
                              "--dns-wait-between", "1s", "--dns-wait-after", "0s", "www.noroute.test"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, Contains("⚠️ [" + name +
                              "] Address 192.0.2.1 of ns1.noroute.test. cannot be reached from this host "
                              "(Network is unreachable); it is not checked"));
  EXPECT_THAT(lines, Contains("✅ [" + name +
                              "] Challenge is available on ns1.noroute.test. at 127.0.0.11 (after T)"));
  EXPECT_EQ(lines.at(lines.size() - 2), "✅ write test: written, served by every nameserver after T, removed");
  EXPECT_TRUE(TxtAt(name).empty());
}

// What became of the test record, with the command that removes it when
// it stayed: an API of the test's own serves the case (the create
// transaction's answer lost, the delete transaction's answer short), and a
// nameserver of the test's own serves the record once the API has been
// asked to write it, unless the case says it never does.
TEST_F(DoctorTest, WriteTestSaysWhatBecameOfTheRecord) {
  testing::TempDir files;
  auto ca = testing::MakeTestCA(files.path());
  ASSERT_TRUE(ca) << ca.error().message();
  struct Case {
    bool create_answer_lost;
    bool served;
    bool delete_answer_short;
    std::string last;  // the write test's closing line; a challenge text follows " x "
  };
  const std::string not_removed =
      "not removed: unexpected answer to the delete transaction: 1 result(s) for 2 statements; remove it "
      "with the delete command: quillon_simple-acme delete www.served.test x ";
  const std::vector<Case> cases = {
      {false, true, false, "✅ write test: written, served by every nameserver after T, removed"},
      {false, true, true, "💀 write test: written, served by every nameserver after T, but " + not_removed},
      {false, false, true,
       "💀 write test: written, but not served by ns1.served.test. within 5s; " + not_removed},
      {true, false, false, "💀 write test: writing the record failed: E; in case it was written: removed"},
      {true, false, true,
       "💀 write test: writing the record failed: E; in case it was written: " + not_removed},
  };

  // The challenge text of the record written, once the API was asked to.
  class Written {
   public:
    void Set(std::string text) {
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
    }
    std::string Get() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   private:
    std::mutex mutex_;
    std::string text_;
  } written;
  std::atomic<const Case*> current{nullptr};
  testing::FaultDnsServer nameserver(
      [&written](const testing::DnsQueryInfo& q) {
        auto r = testing::dnswire::ReplyTo(q);
        const std::string text = written.Get();
        if (q.qtype == kDnsTypeTXT && !text.empty()) {
          r.answers.push_back({{0xC0, 0x0C}, kDnsTypeTXT, 60, testing::dnswire::TxtData({text})});
        }
        return testing::DnsFaultReply{{r.Bytes()}, {}};
      },
      {.address = "127.0.0.81"});
  ASSERT_EQ(nameserver.error(), "");
  std::atomic<int> deletes{0};
  testing::FaultServer api(
      [&current, &written, &deletes](testing::FaultConnection& conn) {
        std::string request;
        while (conn.ReadHttpRequest(&request, std::chrono::seconds(10))) {
          const Case& c = *current.load();
          if (request.find("dns.record.create") != std::string::npos) {
            std::smatch m;
            if (c.served && std::regex_search(request, m, std::regex("quillon-doctor-[A-Za-z0-9_-]+"))) {
              written.Set(m[0]);
            }
            if (c.create_answer_lost) {
              conn.Reset();
              return;
            }
            conn.Write(testing::HttpAnswer(200, "OK", "[[],[],[],[],[],[]]"));
          } else if (request.find("dns.record.delete") != std::string::npos) {
            ++deletes;
            conn.Write(testing::HttpAnswer(200, "OK", c.delete_answer_short ? "[[]]" : "[[],[]]"));
          } else {
            conn.Write(testing::HttpAnswer(200, "OK", "[[]]"));
          }
        }
      },
      {.tls = {ca->cert_file, ca->key_file}});
  ASSERT_TRUE(api.ok());
  const std::string config = testing::WriteCredentials(files, api.authority());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    current = &c;
    written.Set("");
    deletes = 0;
    const RunResult r = Doctor({"--config", config, "--write-test", "--dns-wait-timeout", "5s",
                                "--dns-wait-between", "1s", "--dns-wait-after", "0s", "www.served.test"},
                               {{"QUILLON_APITOKEN", std::nullopt}, {"SSL_CERT_FILE", ca->ca_file}});
    const bool fine = c.last.starts_with("✅");
    EXPECT_EQ(r.status, fine ? 0 : 1) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(testing::kDistinctiveToken)));
    EXPECT_EQ(deletes.load(), 1);
    const std::vector<std::string> lines = Lines(r.out);
    std::smatch m;
    static const std::regex announce(
        R"(✨ \[.*\] write test with the challenge text (quillon-doctor-\S{22}))");
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&m](const std::string& l) { return std::regex_match(l, m, announce); });
    ASSERT_NE(at, lines.end()) << r.out;
    const std::string content = m[1];
    ASSERT_GE(lines.size(), 2U);
    // The client's own words for the lost answer, whatever curl calls it.
    const std::string last = std::regex_replace(
        lines[lines.size() - 2],
        std::regex(R"(failed: Post "https://127\.0\.0\.1:\d+/api/4\.2/wapi/transaction/execute": [^;]+;)"),
        "failed: E;");
    EXPECT_EQ(last, c.last + (c.last.ends_with(" x ") ? content : "")) << r.out;
    // A nameserver that never served it timed out: a problem of its own.
    // The credentials file others may read is the one warning.
    const int problems = (fine ? 0 : 1) + (!c.create_answer_lost && !c.served ? 1 : 0);
    EXPECT_EQ(lines.back(), problems == 0 ? "👍 doctor: no problems found, 1 warning(s)"
                                          : "💀 doctor: " + std::to_string(problems) + " problem(s) found")
        << r.out;
  }
}

// The credentials file in use, readable by others than its owner: a
// warning that names the file and how to restrict it, right after the
// client's line; no problem. A file only its owner may read gets no line.
TEST_F(DoctorTest, CredentialsFileReadableByOthersIsAWarning) {
  testing::TempDir files;
  const std::string base_url =
      standin_->port() == 443 ? host_ : host_ + ":" + std::to_string(standin_->port());
  const struct {
    const char* file;
    mode_t mode;
    std::string line;  // empty: none
  } cases[] = {
      {"drumlin_client.ini", 0600, ""},
      {"drumlin_client.ini", 0644,
       "⚠️ credentials file FILE can be read by its group and other users (mode 644), and its tokens "
       "with "
       "it; "
       "leave it to its owner alone: chmod 600 FILE"},
      {"drumlin_client.ini", 0640,
       "⚠️ credentials file FILE can be read by its group (mode 640), and its tokens with it; leave it "
       "to "
       "its "
       "owner alone: chmod 600 FILE"},
      {"my folder/drumlin_client.ini", 0604,
       "⚠️ credentials file FILE can be read by other users (mode 604), and its tokens with it; leave it "
       "to its "
       "owner alone: chmod 600 'FILE'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path =
        files.Write(c.file, "endpoint = lab\n[lab]\nbase_url = " + base_url + "\ntoken = " + kToken + "\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const RunResult r = Doctor({"--config", path, "www.example.test"}, {{"QUILLON_APITOKEN", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = Lines(r.out);
    const auto client = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("🚀 VESTRAL client created");
    });
    ASSERT_NE(client, lines.end()) << r.out;
    ASSERT_NE(client + 1, lines.end());
    if (c.line.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("credentials file")));
      EXPECT_EQ(*(client + 1), ApiOk());
    } else {
      EXPECT_EQ(*(client + 1), std::regex_replace(c.line, std::regex("FILE"), path));
    }
  }
}

// Runs the doctor in the background, waits until its standard output
// holds the text, sends the signal and waits for its end: the status is the
// doctor's own, its lines are in the file. Job control keeps SIGINT from
// being ignored, as a shell does for a command in the background.
RunResult InterruptedDoctor(const testing::HookStandin& standin, const std::string& out_file,
                            const std::string& wait_for, const char* signal, std::vector<std::string> args,
                            std::map<std::string, std::optional<std::string>> env) {
  const std::string script =
      "set -m\n"
      "\"$@\" >\"$OUT\" &\n"
      "pid=$!\n"
      "for _ in $(seq 1 600); do grep -qF -- \"$WAIT_FOR\" \"$OUT\" && break; sleep 0.05; done\n"
      "kill -\"$SIGNAL\" $pid\n"
      "wait $pid\n";
  env["OUT"] = out_file;
  env["WAIT_FOR"] = wait_for;
  env["SIGNAL"] = signal;
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", QUILLON_HOOK_BINARY, "doctor"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv, standin.HookOptions(env));
}

// SIGINT, SIGTERM or SIGHUP during the write test's wait: the record is removed
// with one request, a line says how that went, and the doctor ends with
// the signal's status. An interrupt at any other moment ends it at once.
TEST_F(DoctorTest, WriteTestInterruptedDuringTheWaitRemovesItsRecord) {
  testing::TempDir files;
  auto ca = testing::MakeTestCA(files.path());
  ASSERT_TRUE(ca) << ca.error().message();
  // Never serves the record: the wait runs until the interrupt.
  testing::FaultDnsServer nameserver(
      [](const testing::DnsQueryInfo& q) {
        return testing::DnsFaultReply{{testing::dnswire::ReplyTo(q).Bytes()}, {}};
      },
      {.address = "127.0.0.81"});
  ASSERT_EQ(nameserver.error(), "");
  std::atomic<bool> delete_fails{false};
  std::atomic<bool> list_stalls{false};
  std::atomic<int> creates{0};
  std::atomic<int> deletes{0};
  testing::FaultServer api(
      [&](testing::FaultConnection& conn) {
        std::string request;
        while (conn.ReadHttpRequest(&request, std::chrono::seconds(10))) {
          if (request.find("dns.record.create") != std::string::npos) {
            ++creates;
            conn.Write(testing::HttpAnswer(200, "OK", "[[],[],[],[],[],[]]"));
          } else if (request.find("dns.record.delete") != std::string::npos) {
            ++deletes;
            conn.Write(delete_fails
                           ? testing::HttpAnswer(500, "Internal Server Error", "database down", "text/plain")
                           : testing::HttpAnswer(200, "OK", "[[],[]]"));
          } else {
            if (list_stalls && !conn.Sleep(std::chrono::seconds(20))) return;
            conn.Write(testing::HttpAnswer(200, "OK", "[[]]"));
          }
        }
      },
      {.tls = {ca->cert_file, ca->key_file}});
  ASSERT_TRUE(api.ok());
  const std::string config = testing::WriteCredentials(files, api.authority());
  const std::map<std::string, std::optional<std::string>> env = {{"QUILLON_APITOKEN", std::nullopt},
                                                                 {"SSL_CERT_FILE", ca->ca_file}};
  const std::vector<std::string> args = {
      "--config",         config, "--write-test",   "--dns-wait-timeout", "60s", "--dns-wait-between", "1s",
      "--dns-wait-after", "0s",   "www.served.test"};
  const std::string worker_started = "Started new worker task";

  const struct {
    const char* signal;
    bool delete_fails;
    int status;
    std::string last;  // a challenge text follows " x "
  } cases[] = {
      {"INT", false, 130, "✨ write test: interrupted by SIGINT, test record removed"},
      {"TERM", false, 143, "✨ write test: interrupted by SIGTERM, test record removed"},
      // The terminal or the session that ran it has gone.
      {"HUP", false, 129, "✨ write test: interrupted by SIGHUP, test record removed"},
      {"INT", true, 130,
       "💀 write test: interrupted by SIGINT, test record not removed: database down; remove it with the "
       "delete "
       "command: quillon_simple-acme delete www.served.test x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    delete_fails = c.delete_fails;
    creates = 0;
    deletes = 0;
    const std::string out = files.path() + "/doctor.out";
    const RunResult r = InterruptedDoctor(*standin_, out, worker_started, c.signal, args, env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err << testing::ReadFile(out);
    EXPECT_LT(r.elapsed, std::chrono::seconds(20)) << "well before the wait's time-out";
    EXPECT_EQ(creates.load(), 1);
    EXPECT_EQ(deletes.load(), 1);
    const std::vector<std::string> lines = Lines(testing::ReadFile(out));
    std::smatch m;
    static const std::regex announce(
        R"(✨ \[.*\] write test with the challenge text (quillon-doctor-\S{22}))");
    ASSERT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&m](const std::string& l) { return std::regex_match(l, m, announce); }));
    const std::string content = m[1];
    const std::string name = std::string("SIG") + c.signal;
    EXPECT_THAT(lines, Contains("✨ write test: interrupted by " + name +
                                " during the wait, removing the test record"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last + (c.last.ends_with(" x ") ? content : ""));
    EXPECT_THAT(testing::ReadFile(out), Not(HasSubstr("doctor: ")));
  }

  // Before the write test, in the API check: the default, at once.
  delete_fails = false;
  list_stalls = true;
  creates = 0;
  deletes = 0;
  const std::string out = files.path() + "/early.out";
  const RunResult early = InterruptedDoctor(*standin_, out, "VESTRAL client created", "INT", args, env);
  EXPECT_EQ(early.status, 130) << testing::ReadFile(out);
  EXPECT_LT(early.elapsed, std::chrono::seconds(10));
  EXPECT_THAT(testing::ReadFile(out), Not(HasSubstr("interrupted")));
  EXPECT_EQ(creates.load() + deletes.load(), 0);
}

// The doctor's lines are its result: when they cannot be written (standard
// output full, closed, or a pipe whose reader has gone), it ends with
// status 1 and says so on standard error, however its checks went.
TEST_F(DoctorTest, FindingsThatCannotBeWrittenFailTheRun) {
  const struct {
    const char* what;
    std::string script;
    std::string reason;
  } cases[] = {
      {"written as usual", "\"$@\" >/dev/null", ""},
      {"full device", "\"$@\" >/dev/full", "No space left on device"},
      {"closed", "\"$@\" >&-", "standard output was closed"},
      {"reader gone", "\"$@\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}", "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{"/bin/bash",         "-c",     c.script,          "bash",
                                  QUILLON_HOOK_BINARY, "doctor", "www.example.test"};
    const RunResult r = testing::Run(
        argv, standin_->HookOptions({{"QUILLON_APITOKEN", kToken}, {"QUILLON_DNS_WAIT_TIMEOUT", "8m"}}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.reason.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.reason.empty() ? ""
                                      : "quillon_simple-acme doctor: the findings could not be written to "
                                        "standard output (" +
                                            c.reason + ")\n");
  }
}

// Knot as the zone's own nameserver, as simple-acme's users run it.
TEST_F(DoctorTest, RealAuthoritativeServer) {
  const RunResult r = Doctor({"www.knot.test"});
  EXPECT_EQ(r.status, 0) << r.out << knot_->log();
  EXPECT_THAT(
      Lines(r.out),
      Contains("✅ ns1.knot.test. at 127.0.0.53:53 answers over UDP in T and TCP in T (authoritative)"))
      << r.out;
}

}  // namespace
}  // namespace quillon
