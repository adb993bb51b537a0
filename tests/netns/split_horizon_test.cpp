// The nameservers and resolvers an administrator names (dns-resolver,
// dns-nameservers), with the whole program inside the private network
// namespace:
//
//   127.0.0.1:53        Knot DNS, the "public" view and the system resolver:
//                       corp.test. has the nameserver pub.corp.test. only
//   127.0.0.2:53        unbound, the "internal" recursive resolver: corp.test.
//                       from the stand-in's nameservers
//   127.0.0.11, .12:53  the stand-in's nameservers ns1/ns2.corp.test., whose
//                       names resolve in the internal view only
//   127.0.0.1:P, [::1]:Q  Knot DNS on ports of their own, named directly
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/fault_servers.h"
#include "support/knot_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using ::testing::HasSubstr;
using testing::HookStandin;
using testing::HookStandinSetup;
using testing::KnotServer;
using testing::KnotZone;
using ::testing::Not;
using testing::RunHook;
using testing::RunResult;

const std::string kToken = "tokS-split-horizon-Z9q4W2e7";
const std::string kContent = "split-Horizon-challenge-7";
const std::vector<std::string> kWaitOptions = {"--dns-wait-timeout", "10s", "--dns-wait-between", "1s",
                                               "--dns-wait-after",   "0s"};

class SplitHorizonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    HookStandinSetup setup;
    setup.tokens = {kToken};
    setup.zones = JsonValue::array({
        {{"name", "corp.test."},
         {"nameservers", JsonValue::array({{{"name", "ns1.corp.test."}, {"address", "127.0.0.11"}},
                                           {{"name", "ns2.corp.test."}, {"address", "127.0.0.12"}}})},
         {"cnames", {{"_acme-challenge.alias.corp.test.", "_acme-challenge.www.corp.test."}}}},
    });
    standin_ = std::make_unique<HookStandin>(setup);
    ASSERT_EQ(standin_->error(), "") << standin_->output();

    // test. answers the doctor's CAA walk at the top-level domain, for
    // unbound as well.
    auto knot = KnotServer::Start(
        "127.0.0.1", 53,
        {KnotZone{"test", "@ NS pub.corp.test.\n"}, KnotZone{"corp.test", "@ NS pub\npub A 127.0.0.31\n"}});
    ASSERT_TRUE(knot.has_value()) << knot.error().message();
    public_ = std::move(*knot);
    ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n").has_value());
    ASSERT_NO_FATAL_FAILURE(StartUnbound());
  }

  void StartUnbound() {
    const std::string conf = standin_->dir().Write("unbound.conf",
                                                   "server:\n"
                                                   "  interface: 127.0.0.2\n"
                                                   "  port: 53\n"
                                                   "  do-daemonize: no\n"
                                                   "  username: \"\"\n"
                                                   "  chroot: \"\"\n"
                                                   "  directory: \"" +
                                                       standin_->dir().path() +
                                                       "\"\n"
                                                       "  pidfile: \"\"\n"
                                                       "  use-syslog: no\n"
                                                       "  logfile: \"\"\n"
                                                       "  do-ip6: no\n"
                                                       "  do-not-query-localhost: no\n"
                                                       "  access-control: 127.0.0.0/8 allow\n"
                                                       "  module-config: \"iterator\"\n"
                                                       "  qname-minimisation: no\n"
                                                       "  cache-max-ttl: 0\n"
                                                       "  cache-max-negative-ttl: 0\n"
                                                       "  rrset-roundrobin: no\n"
                                                       "  local-zone: \"test.\" nodefault\n"
                                                       "stub-zone:\n"
                                                       "  name: \"test\"\n"
                                                       "  stub-addr: 127.0.0.1\n"
                                                       "stub-zone:\n"
                                                       "  name: \"corp.test\"\n"
                                                       "  stub-addr: 127.0.0.11\n"
                                                       "  stub-addr: 127.0.0.12\n");
    unbound_ =
        std::make_unique<BackgroundProcess>(std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", conf});
    ASSERT_TRUE(testing::WaitForTcpPort("127.0.0.2", 53, 15s)) << unbound_->output();
  }

  RunResult Hook(std::vector<std::string> args) {
    RunResult r = RunHook(args, standin_->HookOptions({{"QUILLON_APITOKEN", kToken}}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.out, Not(HasSubstr(kToken)));
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
    return r;
  }

  // The TXT records the service holds at the name.
  std::vector<std::string> TxtAt(const std::string& name) {
    auto records = standin_->Get("/_standin/records");
    EXPECT_TRUE(records) << (records ? "" : records.error().message());
    std::vector<std::string> data;
    if (!records) return data;
    for (const auto& r : records->value("records", JsonValue::array())) {
      if (r.value("fqdn", "") == name && r.value("type", "") == "TXT") data.push_back(r.value("data", ""));
    }
    return data;
  }

  std::unique_ptr<HookStandin> standin_;
  std::unique_ptr<KnotServer> public_;
  std::unique_ptr<BackgroundProcess> unbound_;
};

// The lines of a stream with the time stamps taken out.
std::string WithoutTimes(const std::string& text) {
  static const std::regex stamp(R"(quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "quillon DATE TIME ");
}

// Through the internal resolver the alias, the nameservers and their
// addresses are those of the internal view; the public view is not asked.
TEST_F(SplitHorizonTest, CreateSeesTheInternalViewThroughTheResolver) {
  const std::string name = "_acme-challenge.www.corp.test.";
  std::vector<std::string> args = {"create", "--dns-resolver", "127.0.0.2"};
  args.insert(args.end(), kWaitOptions.begin(), kWaitOptions.end());
  args.insert(args.end(), {"alias.corp.test", "x", kContent});
  RunResult r = Hook(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.err,
      HasSubstr("ℹ️ [_acme-challenge.alias.corp.test.] Found CNAME for challenge FQDN: " + name + "\n"));
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name + "] has nameservers ns1.corp.test., ns2.corp.test.\n"));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns1.corp.test. (after "));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns2.corp.test. (after "));
  EXPECT_THAT(r.err, Not(HasSubstr("pub.corp.test")));

  // The same from the environment, for the record's delete and a second
  // create: the alias now names the record's own name twice.
  RunResult again =
      RunHook({"create", "--dns-wait-after", "0s", "www.corp.test", "x", kContent + "-2"},
              standin_->HookOptions({{"QUILLON_APITOKEN", kToken}, {"QUILLON_DNS_RESOLVER", "127.0.0.2"}}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Found CNAME for challenge FQDN: " + name + "\n"));
  EXPECT_THAT(again.err, HasSubstr("has nameservers ns1.corp.test., ns2.corp.test.\n"));
}

// delete looks the alias up where create did, through the resolver of the
// option or of its variable, and removes the record at the alias target.
// Without the option it is as it always was: the system resolver's public
// view has no alias, and the record stays.
TEST_F(SplitHorizonTest, DeleteFollowsTheAliasThroughTheResolverToo) {
  const std::string target = "_acme-challenge.www.corp.test.";
  const std::string found =
      "ℹ️ [_acme-challenge.alias.corp.test.] Found CNAME for challenge FQDN: " + target + "\n";
  const struct {
    const char* how;
    std::vector<std::string> options;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"option", {"--dns-resolver", "127.0.0.2"}, {}},
      {"environment", {}, {{"QUILLON_DNS_RESOLVER", "127.0.0.2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string content = kContent + "-" + c.how;
    std::map<std::string, std::optional<std::string>> env = c.env;
    env["QUILLON_APITOKEN"] = kToken;
    std::vector<std::string> create = {"create", "--no-dns-wait"};
    create.insert(create.end(), c.options.begin(), c.options.end());
    create.insert(create.end(), {"alias.corp.test", "x", content});
    RunResult r = RunHook(create, standin_->HookOptions(env));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(found));
    EXPECT_EQ(TxtAt(target), std::vector<std::string>{"\"" + content + "\""});

    std::vector<std::string> del = {"delete"};
    del.insert(del.end(), c.options.begin(), c.options.end());
    del.insert(del.end(), {"alias.corp.test", "x", content});
    r = RunHook(del, standin_->HookOptions(env));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(found));
    EXPECT_THAT(r.err, HasSubstr("👍 [" + target + "] Removed challenge " + content + "\n"));
    EXPECT_TRUE(TxtAt(target).empty());
    EXPECT_THAT(r.err, Not(HasSubstr("pub.corp.test")));
  }

  const std::string content = kContent + "-without";
  RunResult r =
      Hook({"create", "--no-dns-wait", "--dns-resolver", "127.0.0.2", "alias.corp.test", "x", content});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Hook({"delete", "alias.corp.test", "x", content});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      WithoutTimes(r.err),
      "quillon DATE TIME ✨ Running hook quillon_simple-acme, version " QUILLON_RELEASE_VERSION
      "\n"
      "quillon DATE TIME ✨ Using VESTRAL API token from environment variable or commandline flag\n"
      "quillon DATE TIME 🚀 VESTRAL client created (baseURI: »" +
          standin_->production_host() +
          "«, apiVersion: »4.2«)\n"
          "quillon DATE TIME ℹ️ [_acme-challenge.alias.corp.test.] No CNAME for challenge FQDN found.\n"
          "quillon DATE TIME 👍 [_acme-challenge.alias.corp.test.] Removed challenge " +
          content + "\n");
  EXPECT_EQ(TxtAt(target), std::vector<std::string>{"\"" + content + "\""});
}

// A first resolver that is down (it takes every question and never
// answers) holds each question up only briefly: the walk of a deep name
// still finds the zone through the second, and so do the look-ups of the
// nameservers' addresses, whose limit is 2 s each (alone with
// dns-nameservers, which skips the walk).
TEST_F(SplitHorizonTest, ASilentFirstResolverHoldsUpEachQuestionOnlyBriefly) {
  testing::FaultDnsServer silent([](const testing::DnsQueryInfo&) { return testing::DnsFaultReply{}; },
                                 {.address = "127.0.0.3"});
  ASSERT_EQ(silent.error(), "");
  const struct {
    std::vector<std::string> options;
    std::string domain;
    std::string found;  // the end of the "has nameservers" line
  } cases[] = {
      {{}, "a.b.c.www.corp.test", "ns1.corp.test., ns2.corp.test.\n"},
      {{"--dns-nameservers", "ns1.corp.test,ns2.corp.test"},
       "www.corp.test",
       "ns1.corp.test., ns2.corp.test. (from dns-nameservers)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const std::string name = "_acme-challenge." + c.domain + ".";
    std::vector<std::string> args = {"create", "--dns-resolver", "127.0.0.3, 127.0.0.2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), kWaitOptions.begin(), kWaitOptions.end());
    args.insert(args.end(), {c.domain, "x", kContent + "-silent"});
    const int asked_before = silent.udp_queries();
    const RunResult r = Hook(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("✨ [" + name + "] has nameservers " + c.found));
    EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns1.corp.test. (after "));
    EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns2.corp.test. (after "));
    EXPECT_THAT(r.err, Not(HasSubstr("NOT yet available")));
    EXPECT_GT(silent.udp_queries(), asked_before) << "the first resolver was not asked";
  }
}

// Without the option the system resolver gives the public view; with it
// the doctor names the resolvers it uses and checks the internal
// nameservers, found and reached through them.
TEST_F(SplitHorizonTest, DoctorSaysWhichResolversItUses) {
  const std::string name = "_acme-challenge.www.corp.test.";
  RunResult r = Hook({"doctor", "www.corp.test"});
  EXPECT_THAT(r.out, HasSubstr("✨ [" + name + "] has nameservers pub.corp.test.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Name lookups go to")));

  r = Hook({"doctor", "--dns-resolver", "192.0.2.1:53, 127.0.0.2", "www.corp.test"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✨ Name lookups go to the resolvers 192.0.2.1:53, 127.0.0.2:53 (from "
                               "dns-resolver)\n"));
  EXPECT_THAT(r.out, HasSubstr("✨ [" + name + "] has nameservers ns1.corp.test., ns2.corp.test.\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ ns1.corp.test. at 127.0.0.11:53 answers over UDP in "));
  EXPECT_THAT(r.out, HasSubstr("✅ ns2.corp.test. at 127.0.0.12:53 answers over UDP in "));
  // The parent test. is the public view's, and its nameserver has no
  // address in the internal one: the delegation check says so, and nothing
  // else names it.
  const std::string parent_line =
      "⚠️ [www.corp.test] the parent's nameserver pub.corp.test. did not give the delegation of "
      "corp.test. (no answer (lookup of pub.corp.test.: no addresses))\n";
  EXPECT_THAT(r.out, HasSubstr(parent_line));
  std::string rest = r.out;
  rest.erase(rest.find(parent_line), parent_line.size());
  EXPECT_THAT(rest, Not(HasSubstr("pub.corp.test")));
}

// Nameservers named directly, on ports of their own and by IPv6 address,
// one of them by a name that only the given resolver knows; the walk is
// not run (the public view has no such zone).
TEST(GivenNameserversTest, OnTheirOwnPortsAndByIPv6Address) {
  QUILLON_REQUIRE_NETNS();
  HookStandinSetup setup;
  setup.tokens = {kToken};
  HookStandin standin(setup);
  ASSERT_EQ(standin.error(), "") << standin.output();
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.99\noptions timeout:1 attempts:1\n").has_value());
  const KnotZone zone{"port.test",
                      "@ NS ns-v4\nns-v4 A 127.0.0.1\n_acme-challenge.www TXT \"" + kContent + "\"\n"};
  auto v4 = KnotServer::Start("127.0.0.1", testing::FreeLocalPort(), {zone});
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  auto v6 = KnotServer::Start("::1", testing::FreeLocalPort(), {zone});
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  const std::string name = "_acme-challenge.www.port.test.";
  const std::string v4_entry = "ns-v4.port.test.:" + std::to_string((*v4)->port());
  const std::string v6_entry = "[::1]:" + std::to_string((*v6)->port());

  for (const std::string& resolver : {(*v4)->address(), (*v6)->address()}) {
    SCOPED_TRACE(resolver);
    std::vector<std::string> args = {"create", "--dns-nameservers",
                                     "ns-v4.port.test:" + std::to_string((*v4)->port()) + " , " + v6_entry,
                                     "--dns-resolver", resolver};
    args.insert(args.end(), kWaitOptions.begin(), kWaitOptions.end());
    args.insert(args.end(), {"www.port.test", "x", kContent});
    const RunResult r = RunHook(args, standin.HookOptions({{"QUILLON_APITOKEN", kToken}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ℹ️ [" + name + "] Found CNAME for challenge FQDN: " + name + "\n"));
    EXPECT_THAT(r.err, HasSubstr("✨ [" + name + "] has nameservers " + v4_entry + ", " + v6_entry +
                                 " (from dns-nameservers)\n"));
    EXPECT_THAT(r.err,
                HasSubstr("✨ [" + name + "] Started new worker task to check DNS challenge on nameserver " +
                          v6_entry + "\n"));
    EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on " + v4_entry + " (after "));
    EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on " + v6_entry + " (after "));
    EXPECT_THAT(r.err, HasSubstr("✨ Waiting for 2 parallel nameserver checks\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("NOT yet available")));
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
  }

  // The doctor probes the same nameservers, by the same addresses.
  const RunResult doctor = RunHook({"doctor", "--dns-nameservers", v4_entry + "," + v6_entry,
                                    "--dns-resolver", (*v4)->address(), "www.port.test"},
                                   standin.HookOptions({{"QUILLON_APITOKEN", kToken}}));
  EXPECT_THAT(doctor.out, HasSubstr("✨ [" + name + "] has nameservers " + v4_entry + ", " + v6_entry +
                                    " (from dns-nameservers)\n"));
  EXPECT_THAT(doctor.out, HasSubstr("✅ " + v4_entry + " at 127.0.0.1:" + std::to_string((*v4)->port()) +
                                    " answers over UDP in "));
  EXPECT_THAT(doctor.out, HasSubstr("✅ " + v6_entry + " at " + v6_entry + " answers over UDP in "));
}

// A nameserver name that only the hosts file knows, with no DNS server
// answering at all: its address is found there, for the wait's probes and
// the doctor's checks alike, and the lines name it as the list does.
TEST(GivenNameserversTest, NameFromTheHostsFile) {
  QUILLON_REQUIRE_NETNS();
  HookStandinSetup setup;
  setup.tokens = {kToken};
  HookStandin standin(setup);
  ASSERT_EQ(standin.error(), "") << standin.output();
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.99\noptions timeout:1 attempts:1\n").has_value());
  {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "127.0.0.7 v4only.corp\n";
    ASSERT_TRUE(hosts.good());
  }
  const KnotZone zone{"hosts.test",
                      "@ NS ns\nns A 127.0.0.7\n_acme-challenge.www TXT \"" + kContent + "\"\n"};
  auto knot = KnotServer::Start("127.0.0.7", 53, {zone});
  ASSERT_TRUE(knot.has_value()) << knot.error().message();
  const std::string name = "_acme-challenge.www.hosts.test.";

  std::vector<std::string> args = {"create", "--dns-nameservers", "v4only.corp"};
  args.insert(args.end(), kWaitOptions.begin(), kWaitOptions.end());
  args.insert(args.end(), {"www.hosts.test", "x", kContent});
  const RunResult r = RunHook(args, standin.HookOptions({{"QUILLON_APITOKEN", kToken}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name + "] has nameservers v4only.corp. (from dns-nameservers)\n"));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on v4only.corp. (after "));
  EXPECT_THAT(r.err, Not(HasSubstr("NOT yet available")));

  const RunResult doctor = RunHook({"doctor", "--dns-nameservers", "v4only.corp", "www.hosts.test"},
                                   standin.HookOptions({{"QUILLON_APITOKEN", kToken}}));
  EXPECT_THAT(doctor.out, HasSubstr("✅ v4only.corp. at 127.0.0.7:53 answers over UDP in "));
  EXPECT_THAT(doctor.out, Not(HasSubstr("no address")));
}

}  // namespace
}  // namespace quillon
