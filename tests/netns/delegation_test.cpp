// The parent's delegation of the challenge name's zone against the zone's
// own NS set, with the real binary in the private network namespace. The
// stand-in serves the zones below parent.test. from nameservers that serve
// every zone, and parent.test. from ns.parent.test., which serves that zone
// alone and answers for the zones below it with referrals, whose NS sets
// differ from the zones' own where a case needs it:
//
//   same.parent.test.     ns1, ns2       delegated to ns1, ns2
//   extra.parent.test.    ns1            delegated to ns1, ns2 (ns2 serves it)
//   gone.parent.test.     ns1            delegated to ns1, gone (nothing listens there)
//   lame.parent.test.     ns1            delegated to ns1, lame (serves no zone: refuses)
//   lacking.parent.test.  ns1, ns2       delegated to ns1
//   signed.parent.test.   ns1            delegated to ns1, ns2; signed
//   child.lost.test.      ns1            its parent's one nameserver is gone
//
// ns1.kids.test. (127.0.0.11) is the system resolver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/knot_server.h"
#include "support/standin_hook_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

const std::string kToken = "tok-delegation-Q7wE2rT9yU4iO1pA";

JsonValue Ns(const char* name, const char* address) {
  return JsonValue{{"name", name}, {"address", address}};
}

JsonValue Zone(const char* name, JsonValue nameservers, JsonValue delegation = nullptr) {
  JsonValue zone{{"name", name}, {"nameservers", std::move(nameservers)}};
  if (!delegation.is_null()) zone["delegation"] = std::move(delegation);
  return zone;
}

testing::HookStandinSetup StandinSetup() {
  const JsonValue ns1 = Ns("ns1.kids.test.", "127.0.0.11");
  const JsonValue ns2 = Ns("ns2.kids.test.", "127.0.0.12");
  testing::HookStandinSetup setup;
  setup.tokens = {kToken};
  setup.zones = JsonValue::array({
      // The CAA walk's last question gets the answer of a top-level domain.
      Zone("test.", JsonValue::array({ns1})),
      Zone("kids.test.", JsonValue::array({ns1, ns2})),
      Zone("parent.test.", JsonValue::array({Ns("ns.parent.test.", "127.0.0.31")})),
      Zone("same.parent.test.", JsonValue::array({ns1, ns2})),
      Zone("extra.parent.test.", JsonValue::array({ns1}), JsonValue::array({ns1, ns2})),
      Zone("gone.parent.test.", JsonValue::array({ns1}),
           JsonValue::array({ns1, Ns("gone.kids.test.", "127.0.0.13")})),
      Zone("lame.parent.test.", JsonValue::array({ns1}),
           JsonValue::array({ns1, Ns("lame.kids.test.", "127.0.0.14")})),
      Zone("lacking.parent.test.", JsonValue::array({ns1, ns2}), JsonValue::array({ns1})),
      [&] {
        JsonValue zone = Zone("signed.parent.test.", JsonValue::array({ns1}), JsonValue::array({ns1, ns2}));
        zone["dnssec"] = true;
        return zone;
      }(),
      Zone("lost.test.", JsonValue::array({Ns("ns.lost.test.", "127.0.0.32")})),
      Zone("child.lost.test.", JsonValue::array({ns1})),
  });
  setup.dns = {{"nameservers",
                {{"ns.parent.test.", {{"zones", JsonValue::array({"parent.test."})}}},
                 {"gone.kids.test.", {{"listen", false}}},
                 {"lame.kids.test.", {{"zones", JsonValue::array()}}},
                 {"ns.lost.test.", {{"listen", false}}}}}};
  setup.resolver = "127.0.0.11";
  return setup;
}

// The delegation check's lines, without the "quillon DATE TIME " prefix.
std::vector<std::string> DelegationLines(const std::string& out) {
  static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = std::regex_replace(out.substr(start, end - start), prefix, "");
    start = end + 1;
    if (line.find("delegation") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string LastLine(const std::string& out) {
  const std::size_t end = out.find_last_not_of('\n');
  const std::size_t start = out.rfind('\n', end);
  return std::regex_replace(out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1)),
                            std::regex(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
}

class DelegationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    standin_ = std::make_unique<testing::HookStandin>(StandinSetup());
    ASSERT_EQ(standin_->error(), "") << standin_->output();
  }

  RunResult Hook(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUILLON_APITOKEN", kToken);
    env.emplace("QUILLON_DNS_WAIT_TIMEOUT", "8m");
    RunResult r = testing::RunHook(args, standin_->HookOptions(env));
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kToken)));
    return r;
  }

  std::unique_ptr<testing::HookStandin> standin_;
};

TEST_F(DelegationTest, DoctorComparesTheDelegationWithTheZonesOwnSet) {
  struct Case {
    std::string domain;
    std::vector<std::string> lines;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"www.same.parent.test",
       {"✅ [www.same.parent.test] the parent's delegation of same.parent.test. names the same nameservers as "
        "the zone: ns1.kids.test., ns2.kids.test."},
       "👍 doctor: no problems found"},
      {"www.extra.parent.test",
       {"⚠️ [www.extra.parent.test] ns2.kids.test. is named by the parent's delegation of "
        "extra.parent.test. but not by the zone itself; it answers for the zone, so resolvers "
        "that follow the delegation will ask it"},
       "👍 doctor: no problems found, 1 warning(s)"},
      {"www.gone.parent.test",
       {"💀 [www.gone.parent.test] gone.kids.test. is named by the parent's delegation of gone.parent.test. "
        "but does not serve the zone (no answer (connect to gone.kids.test.:53: connect: "
        "Connection refused)): resolvers that follow the delegation will fail on it"},
       "💀 doctor: 1 problem(s) found"},
      {"www.lame.parent.test",
       {"💀 [www.lame.parent.test] lame.kids.test. is named by the parent's delegation of lame.parent.test. "
        "but does not serve the zone (not authoritative for the zone (REFUSED)): resolvers that "
        "follow the delegation will fail on it"},
       "💀 doctor: 1 problem(s) found"},
      {"www.lacking.parent.test",
       {"⚠️ [www.lacking.parent.test] ns2.kids.test. is named by lacking.parent.test. but not by its "
        "parent's delegation"},
       "👍 doctor: no problems found, 1 warning(s)"},
      {"www.child.lost.test",
       {"⚠️ [www.child.lost.test] the parent's nameserver ns.lost.test. did not give the delegation of "
        "child.lost.test. (no answer (connect to ns.lost.test.:53: connect: Connection refused))"},
       "👍 doctor: no problems found, 1 warning(s)"},
      // The root is not asked for the delegation of a top-level domain.
      {"www.test",
       {"⚠️ [www.test] the parent's delegation of test. could not be looked up (it is a top-level "
        "domain, "
        "delegated by the root, which is not asked)"},
       "👍 doctor: no problems found, 1 warning(s)"},
      {"www.nowhere.example",
       {"⚠️ [www.nowhere.example] the parent's delegation was not checked: the zone of "
        "_acme-challenge.www.nowhere.example. was not found (unable to find nameserver for domain)"},
       "💀 doctor: 2 problem(s) found"},
  };
  // The parent is found through the resolver in use, and asked through
  // the program's own client either way.
  for (const char* resolver : {"", "127.0.0.11"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.domain + " with dns-resolver " + resolver);
      const RunResult r = Hook({"doctor", c.domain}, {{"QUILLON_DNS_RESOLVER", resolver}});
      EXPECT_EQ(DelegationLines(r.out), c.lines) << r.out;
      EXPECT_EQ(LastLine(r.out), c.last) << r.out;
    }
  }
}

// With the switch the wait probes the nameservers that only the parent's
// delegation names beside the zone's own; without it, create's lines stay
// as they were.
TEST_F(DelegationTest, TheWaitProbesTheDelegatedNameserversWithTheSwitch) {
  const std::string name = "_acme-challenge.www.extra.parent.test.";
  const std::vector<std::string> wait = {"--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
                                         "--dns-wait-after",   "0s"};
  const auto create = [&](std::vector<std::string> options, const std::string& domain) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), wait.begin(), wait.end());
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {domain, "x", "delegated-content"});
    return Hook(args);
  };
  RunResult r = create({}, "www.extra.parent.test");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name + "] has nameservers ns1.kids.test.\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("ns2.kids.test.")));
  EXPECT_THAT(r.err, Not(HasSubstr("delegation")));

  const std::string opening =
      "✨ [" + name +
      "] has nameservers ns1.kids.test., ns2.kids.test. (ns2.kids.test. also from the parent's "
      "delegation)\n";
  for (const char* resolver : {"", "127.0.0.11"}) {
    SCOPED_TRACE(std::string("dns-resolver ") + resolver);
    r = create({"--dns-check-delegation", "--dns-resolver", resolver}, "www.extra.parent.test");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(opening));
    EXPECT_THAT(r.err, HasSubstr("✨ Waiting for 2 parallel nameserver checks\n"));
    EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns2.kids.test. (after "));
  }

  // Every address of the delegated nameserver is asked with that switch.
  r = create({"--dns-check-delegation", "--dns-check-every-address"}, "www.extra.parent.test");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(opening));
  EXPECT_THAT(r.err,
              HasSubstr("✅ [" + name + "] Challenge is available on ns2.kids.test. at 127.0.0.12 (after "));

  // And in a signed zone the delegated nameserver's signatures count.
  const std::string signed_name = "_acme-challenge.www.signed.parent.test.";
  r = create({"--dns-check-delegation", "--dns-check-signatures"}, "www.signed.parent.test");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("✨ [" + signed_name +
                               "] has nameservers ns1.kids.test., ns2.kids.test. (ns2.kids.test. "
                               "also from the parent's delegation)\n"));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + signed_name + "] Challenge is available on ns2.kids.test. (after "));
}

// A delegated nameserver that is gone is what the certificate authority's
// resolver may pick: with the switch the wait times out on it and says so
// (create still ends with status 0, as for every time-out), where without
// it create says nothing of it.
TEST_F(DelegationTest, ADelegatedNameserverThatIsGoneFailsTheWait) {
  const std::string name = "_acme-challenge.www.gone.parent.test.";
  RunResult r = Hook({"create", "--dns-check-delegation", "--dns-wait-timeout", "5s", "--dns-wait-between",
                      "1s", "--dns-wait-after", "0s", "www.gone.parent.test", "x", "gone-content"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name +
                               "] has nameservers ns1.kids.test., gone.kids.test. "
                               "(gone.kids.test. also from the parent's delegation)\n"));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns1.kids.test. (after "));
  EXPECT_THAT(r.err,
              HasSubstr("💀 [" + name + "] DNS check on nameserver »gone.kids.test.« timed out after 5s"));
  EXPECT_LT(r.elapsed, 20s);
}

// A parent that cannot be asked costs one line; the wait goes on with the
// zone's own nameservers.
TEST_F(DelegationTest, AParentThatCannotBeAskedIsOneLineInTheWait) {
  const std::string name = "_acme-challenge.www.child.lost.test.";
  RunResult r = Hook({"create", "--dns-check-delegation", "--dns-wait-timeout", "5s", "--dns-wait-between",
                      "1s", "--dns-wait-after", "0s", "www.child.lost.test", "x", "lost-content"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name + "] has nameservers ns1.kids.test.\n"));
  EXPECT_THAT(r.err, HasSubstr("⚠️ [" + name +
                               "] The parent's delegation of zone child.lost.test. could not be "
                               "looked up (ns.lost.test.: no answer (connect to "
                               "ns.lost.test.:53: connect: Connection refused)): only the zone's "
                               "own nameservers are probed\n"));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns1.kids.test. (after "));
}

// Knot as parent and as child, as the certificate authority's resolver
// meets them: the parent test. (127.0.0.51) delegates shop.test. to ns1,
// ns2 and ns3.shop.test. with glue, while the zone itself, served by Knot
// at ns1 (127.0.0.52) and ns2 (127.0.0.54), names ns1 only; ns3
// (127.0.0.55) is a Knot that serves another zone and refuses this one.
// A fourth Knot (127.0.0.53) stands for the system's recursive resolver:
// it answers with the parent's and the zone's own data, as a resolver
// gives the zone's own NS set once it has asked the zone.
TEST(KnotDelegationTest, KnotAsParentAndChild) {
  QUILLON_REQUIRE_NETNS();
  testing::HookStandinSetup setup;
  setup.tokens = {kToken};
  testing::HookStandin standin(setup);
  ASSERT_EQ(standin.error(), "") << standin.output();
  const std::string content = "knot-delegation-content";
  const std::string parent =
      "@ NS ns\nns A 127.0.0.51\nshop NS ns1.shop\nshop NS ns2.shop\nshop NS ns3.shop\nns1.shop "
      "A 127.0.0.52\nns2.shop A 127.0.0.54\nns3.shop A 127.0.0.55\n";
  const std::string child =
      "@ NS ns1\nns1 A 127.0.0.52\nns2 A 127.0.0.54\nns3 A 127.0.0.55\n_acme-challenge.www TXT \"" + content +
      "\"\n";
  std::vector<std::unique_ptr<testing::KnotServer>> knots;
  for (const auto& [ip, zones] : std::vector<std::pair<std::string, std::vector<testing::KnotZone>>>{
           {"127.0.0.51", {{"test", parent}}},
           {"127.0.0.52", {{"shop.test", child}}},
           {"127.0.0.54", {{"shop.test", child}}},
           {"127.0.0.55", {{"other.test", "@ NS ns1\nns1 A 127.0.0.55\n"}}},
           {"127.0.0.53", {{"test", parent}, {"shop.test", child}}},
       }) {
    auto knot = testing::KnotServer::Start(ip, 53, zones);
    ASSERT_TRUE(knot.has_value()) << ip << ": " << knot.error().message();
    knots.push_back(std::move(*knot));
  }
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n"));
  const auto env = standin.HookOptions({{"QUILLON_APITOKEN", kToken}, {"QUILLON_DNS_WAIT_TIMEOUT", "5s"}});

  RunResult r = testing::RunHook({"doctor", "www.shop.test"}, env);
  EXPECT_EQ(DelegationLines(r.out),
            (std::vector<std::string>{
                "⚠️ [www.shop.test] ns2.shop.test. is named by the parent's delegation of "
                "shop.test. but not by the zone itself; it answers for the zone, so resolvers that "
                "follow the delegation will ask it",
                "💀 [www.shop.test] ns3.shop.test. is named by the parent's delegation of shop.test. "
                "but does not serve the zone (not authoritative for the zone (REFUSED)): resolvers "
                "that follow the delegation will fail on it"}))
      << r.out;
  EXPECT_EQ(r.status, 1) << r.out;

  const std::string name = "_acme-challenge.www.shop.test.";
  r = testing::RunHook({"create", "--dns-check-delegation", "--dns-wait-between", "1s", "--dns-wait-after",
                        "0s", "www.shop.test", "x", content},
                       env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("✨ [" + name +
                               "] has nameservers ns1.shop.test., ns2.shop.test., ns3.shop.test. "
                               "(ns2.shop.test., ns3.shop.test. also from the parent's delegation)\n"));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns1.shop.test. (after "));
  EXPECT_THAT(r.err, HasSubstr("✅ [" + name + "] Challenge is available on ns2.shop.test. (after "));
  EXPECT_THAT(r.err,
              HasSubstr("💀 [" + name + "] DNS check on nameserver »ns3.shop.test.« timed out after 5s"));
}

}  // namespace
}  // namespace quillon
