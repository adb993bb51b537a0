// The propagation wait against the stand-in service's nameservers, inside
// a private network namespace: the record is written through the API with
// the hook's own client, the nameservers are found through the system
// resolver, and every nameserver is probed over real UDP and TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "challenge_names.h"
#include "cli/option_store.h"
#include "support/standin_dns_fixture.h"
#include "support/test_support.h"
#include "vestral/vestral_actions.h"
#include "vestral/vestral_client.h"
#include "wait/nameservers.h"
#include "wait/propagation_wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::NameserverSpec;
using testing::StandinWithDns;
using testing::ZoneSpec;
using Clock = std::chrono::steady_clock;

const std::string kContent = "Zq3-propagation_test-Token";

struct Line {
  Duration at;  // since the recorder was made
  std::string text;
};

// The progress lines, with the moment each was written.
class LineRecorder final : public OutputStream {
 public:
  void Write(std::string_view bytes) override {
    std::string text(bytes.substr(bytes.size() > 28 ? 28 : 0));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({Clock::now() - start_, std::move(text)});
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<Line> With(const std::string& part) {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Restart() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
    start_ = Clock::now();
  }

 private:
  std::mutex mu_;
  Clock::time_point start_ = Clock::now();
  std::vector<Line> lines_;
};

// The seconds figure of a success line's "(after ...)".
double AfterSeconds(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(\(after ([0-9.]+)(ms|s)\)$)"))) return -1;
  const double v = std::stod(m[1]);
  return m[2] == "ms" ? v / 1000 : v;
}

const std::vector<NameserverSpec>& Nameservers() {
  static const std::vector<NameserverSpec> nameservers = {
      {"ns1.example.test.", "127.0.0.11"},
      {"ns2.example.test.", "127.0.0.12", {{"publish_delay", "2200ms"}, {"udp_fault", "truncate"}}},
      {"ns3.example.test.", "127.0.0.13", {{"publish_delay", "never"}}},
      {"ns4.example.test.", "127.0.0.14", {{"udp_fault", "wrong_id_first"}, {"answer_delay", "300ms"}}},
      {"ns5.example.test.", "127.0.0.15", {{"udp_fault", "drop"}}},
      {"nsa.challenges.test.", "127.0.0.21"},
      {"nsb.challenges.test.", "127.0.0.22", {{"publish_delay", "1500ms"}}},
      {"ns.sub.example.test.", "127.0.0.31"},
  };
  return nameservers;
}

const std::vector<ZoneSpec>& Zones() {
  static const std::vector<ZoneSpec> zones = {
      {"example.test.",
       {"ns1.example.test.", "ns2.example.test.", "ns3.example.test.", "ns4.example.test.",
        "ns5.example.test."},
       {{"_acme-challenge.www.example.test.", "_acme-challenge.www.challenges.test."}}},
      {"challenges.test.", {"nsa.challenges.test.", "nsb.challenges.test."}},
      {"sub.example.test.", {"ns.sub.example.test."}},
  };
  return zones;
}

class PropagationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    Options().Bind("no-dns-failure-logging", OptionKind::kSwitch, "false");
    standin_ = std::make_unique<StandinWithDns>(Nameservers(), Zones(), "127.0.0.11");
    ASSERT_EQ(standin_->error(), "") << standin_->output();
    client_ = NewVESTRALClient(standin_->ApiConfig());
  }

  // The steps of a create run up to the wait: the challenge name, its
  // alias, the record written through the API.
  std::string Deploy(const std::string& domain) {
    const std::string name = ResolveChallengeFQDN(BuildAcmeChallengeFQDN(domain), printer_);
    auto deployed = DeployChallenge(*client_, name, kContent);
    EXPECT_TRUE(deployed) << (deployed ? "" : deployed.error().message()) << standin_->output();
    recorder_->Restart();
    return name;
  }

  std::shared_ptr<LineRecorder> recorder_ = std::make_shared<LineRecorder>();
  DebugPrintfFunc printer_ = MakeDebugFunc(true, recorder_);
  std::unique_ptr<StandinWithDns> standin_;
  std::shared_ptr<VESTRALClient> client_;
};

TEST_F(PropagationTest, EveryNameserverOfTheZoneIsProbedUntilItServesOrTimesOut) {
  const std::string name = Deploy("host.example.test");
  ASSERT_EQ(name, "_acme-challenge.host.example.test.");
  const auto start = Clock::now();
  CheckChallengeOnAllNS(kContent, name, 5s, 1s, 0s, printer_);
  const Duration took = Clock::now() - start;

  // The walk went up from the challenge name to the zone.
  const auto lines = recorder_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().text,
            "✨ [" + name +
                "] has nameservers ns1.example.test., ns2.example.test., ns3.example.test., "
                "ns4.example.test., ns5.example.test.");
  EXPECT_EQ(recorder_->With("Waiting for 5 parallel nameserver checks").size(), 1U);
  EXPECT_EQ(recorder_->With("Started new worker task").size(), 5U);

  const auto success = [&](const std::string& ns) {
    const auto found = recorder_->With("Challenge is available on " + ns + " ");
    EXPECT_EQ(found.size(), 1U) << ns;
    return found.empty() ? -1.0 : AfterSeconds(found[0].text);
  };
  // Served at once: found by the first probe.
  EXPECT_GE(success("ns1.example.test."), 0.5);
  EXPECT_LT(success("ns1.example.test."), 0.9);
  // Truncated over UDP, asked again over TCP; served from 2.2 s on, so the
  // probe of the third second finds it.
  EXPECT_GE(success("ns2.example.test."), 2.9);
  EXPECT_LT(success("ns2.example.test."), 3.8);
  // A datagram with a wrong ID first, the answer 300 ms late.
  EXPECT_GE(success("ns4.example.test."), 0.8);
  EXPECT_LT(success("ns4.example.test."), 1.3);
  // No answer over UDP: TCP after the 2-second UDP deadline.
  EXPECT_GE(success("ns5.example.test."), 2.5);
  EXPECT_LT(success("ns5.example.test."), 3.4);

  EXPECT_THAT(recorder_->With("NOT yet available on ns3.example.test.").size(), ::testing::Ge(5U));
  const auto timeouts = recorder_->With("timed out");
  ASSERT_EQ(timeouts.size(), 1U);
  EXPECT_EQ(timeouts[0].text,
            "💀 [" + name + "] DNS check on nameserver »ns3.example.test.« timed out after 5s");

  EXPECT_EQ(recorder_->lines().back().text, "👍 [" + name + "] Nameserver checks are done");
  EXPECT_TRUE(recorder_->With("after successful DNS checks").empty()) << "wait-after 0s";
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6500ms) << "no pause after the time-out";
}

TEST_F(PropagationTest, AliasTargetZoneIsWaitedForAndThenThePause) {
  const std::string name = Deploy("www.example.test");
  ASSERT_EQ(name, "_acme-challenge.www.challenges.test.") << "the CNAME was followed";
  const auto start = Clock::now();
  CheckChallengeOnAllNS(kContent, name, 10s, 1s, 1500ms, printer_);
  const Duration took = Clock::now() - start;

  const auto texts = recorder_->lines();
  ASSERT_GE(texts.size(), 4U);
  EXPECT_EQ(texts.front().text,
            "✨ [" + name + "] has nameservers nsa.challenges.test., nsb.challenges.test.");
  EXPECT_EQ(recorder_->With("Challenge is available").size(), 2U);
  EXPECT_GE(AfterSeconds(recorder_->With("Challenge is available on nsb.challenges.test.")[0].text), 1.5);
  EXPECT_EQ(texts[texts.size() - 2].text, "👍 [" + name + "] Nameserver checks are done");
  EXPECT_EQ(texts.back().text, "✨ Waiting 1.5s after successful DNS checks");
  EXPECT_GE(took, 3s) << "2 s until nsb serves, then the pause";
  EXPECT_LT(took, 4500ms);
}

TEST_F(PropagationTest, DelegatedZoneEndsTheWalkBelowItsParent) {
  auto ns = NameserversForFQDN("_acme-challenge.host.sub.example.test.");
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, std::vector<std::string>{"ns.sub.example.test."});
}

TEST_F(PropagationTest, NoNameserverEndsTheProcess) {
  // The child is forked from this process: a re-run of the test would
  // start a second stand-in on the same addresses.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string name = "_acme-challenge.host.nowhere.invalid.";
  EXPECT_EXIT(CheckChallengeOnAllNS(kContent, name, 5s, 1s, 0s, printer_), ::testing::ExitedWithCode(1),
              "💀 \\[" + std::regex_replace(name, std::regex("\\."), "\\.") +
                  "\\] Error looking up nameserver for domain .*: unable to find nameserver for domain");
  EXPECT_TRUE(recorder_->With("Started new worker task").empty());
}

}  // namespace
}  // namespace quillon
