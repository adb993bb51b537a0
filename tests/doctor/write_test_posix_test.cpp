// The doctor's write test on a provider of the test's own, plugged in where
// the VESTRAL provider stands: the record goes through the provider, the
// wait asks a nameserver on loopback that serves what the provider holds,
// and the record goes again whatever happened, unless the provider refused
// to write it. Each case looks at the provider's calls, what it still holds
// and the findings.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/option_store.h"
#include "debug.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "doctor/findings.h"
#include "doctor/write_test.h"
#include "support/capture_stream.h"
#include "support/fake_provider.h"
#include "support/scripted_dns_server.h"

namespace quillon {
namespace {

using testing::Encoded;
using testing::FakeProvider;
using testing::ScriptedDnsServer;
using Call = FakeProvider::Call;

constexpr const char* kProgram = "quillon_simple-acme";
constexpr const char* kDomain = "example.test";
constexpr const char* kName = "_acme-challenge.example.test.";

// A nameserver on loopback that serves the TXT records the provider holds.
ScriptedDnsServer::Config ServedFrom(const FakeProvider& provider) {
  return {.udp = [&provider](const DnsMessage& q) {
    DnsMessage r = MakeDnsReply(q);
    r.header.aa = true;
    const DnsName& asked = q.questions.at(0).name;
    for (const std::string& text : provider.TextsAt(DnsNameText(asked))) {
      r.answers.push_back(*MakeTxtRecord(asked, 60, {text}));
    }
    return std::vector<DnsBytes>{Encoded(r)};
  }};
}

// The challenge text of the provider's first write.
std::string Written(const FakeProvider& provider) {
  const auto calls = provider.calls();
  return calls.empty() ? "" : calls.front().content;
}

class DoctorWriteTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OptionStore& o = Options();
    o.Reset();
    o.SetEnvironment([](const std::string&) { return std::nullopt; });
    o.Bind("dns-wait-timeout", OptionKind::kDuration, "5s");
    o.Bind("dns-wait-between", OptionKind::kDuration, "1s");
    o.Bind("dns-wait-after", OptionKind::kDuration, "0s");
    o.Bind("dns-nameservers", OptionKind::kText, "");
    o.Bind("dns-check-every-address", OptionKind::kSwitch, "false");
    o.Bind("dns-check-signatures", OptionKind::kSwitch, "false");
    o.Bind("no-dns-failure-logging", OptionKind::kSwitch, "false");
  }

  void TearDown() override {
    Options().Reset();
    Options().SetEnvironment(GetEnvironment);
  }

  // Runs the write test on the provider, with a nameserver that serves what
  // it holds named by dns-nameservers. Its lines without the printer's
  // prefix, durations as T.
  std::vector<std::string> Run(FakeProvider& provider, int* problems) {
    ScriptedDnsServer server(ServedFrom(provider));
    EXPECT_TRUE(server.ok());
    Options().SetCommandLine("dns-nameservers", server.address());
    auto stream = std::make_shared<testing::CaptureStream>();
    const DebugPrintfFunc printer = MakeDebugFunc(true, stream);
    Findings findings(printer);
    WriteTest(provider, kProgram, kDomain, kName, findings);
    *problems = findings.problems();
    queries_ = server.udp_queries();
    static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    static const std::regex duration(R"(after [0-9][0-9.hmnsuµ]*)");
    std::vector<std::string> lines;
    const std::string text = stream->text();
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      const std::string line = std::regex_replace(text.substr(start, end - start), prefix, "");
      lines.push_back(std::regex_replace(line, duration, "after T"));
      start = end + 1;
    }
    return lines;
  }

  int queries_ = 0;  // that the nameserver of the last run was asked
};

TEST_F(DoctorWriteTestTest, WritesWaitsForTheRecordAndRemovesIt) {
  FakeProvider provider;
  int problems = -1;
  const auto lines = Run(provider, &problems);
  const std::string text = Written(provider);
  EXPECT_TRUE(std::regex_match(text, std::regex("quillon-doctor-[A-Za-z0-9_-]{22}"))) << text;
  EXPECT_EQ(provider.calls(), (std::vector<Call>{{"write", kName, text}, {"remove", kName, text}}));
  EXPECT_TRUE(provider.TextsAt(kName).empty());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), std::string("✨ [") + kName + "] write test with the challenge text " + text);
  EXPECT_EQ(lines.back(), "✅ write test: written, served by every nameserver after T, removed");
  EXPECT_EQ(problems, 0);
  EXPECT_GE(queries_, 1);
}

// A write that failed may still have landed, unless the provider refused
// it: then the record is removed as after a wait, and a record that stays
// is named with the command that removes it.
TEST_F(DoctorWriteTestTest, AFailedWriteIsRemovedUnlessTheProviderRefusedIt) {
  const struct {
    const char* what;
    std::optional<Error> write_error;
    std::optional<Error> remove_error;
    bool removal_tried;
    std::string last_line;  // REMOVE: the command that removes the record
  } cases[] = {
      {"refused", Error::Of(testing::kFakeRefused, "refused: no such zone"), std::nullopt, false,
       "💀 write test: writing the record failed: refused: no such zone"},
      {"answer lost", Error("connection reset"), std::nullopt, true,
       "💀 write test: writing the record failed: connection reset; in case it was written: removed"},
      {"answer lost, removal failed", Error("connection reset"), Error("service unavailable"), true,
       "💀 write test: writing the record failed: connection reset; in case it was written: not removed: "
       "service unavailable; remove it with the delete command: REMOVE"},
      {"served, removal failed", std::nullopt, Error("service unavailable"), true,
       "💀 write test: written, served by every nameserver after T, but not removed: service unavailable; "
       "remove it with the delete command: REMOVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProvider provider;
    if (c.write_error) provider.FailWrites(*c.write_error);
    if (c.remove_error) provider.FailRemovals(*c.remove_error);
    int problems = -1;
    const auto lines = Run(provider, &problems);
    const std::string text = Written(provider);
    std::vector<Call> expected = {{"write", kName, text}};
    if (c.removal_tried) expected.push_back({"remove", kName, text});
    EXPECT_EQ(provider.calls(), expected);
    const bool stays = c.remove_error && c.removal_tried;
    EXPECT_EQ(provider.TextsAt(kName).size(), stays ? 1u : 0u);
    ASSERT_FALSE(lines.empty());
    const std::string remove_by_hand = std::string(kProgram) + " delete " + kDomain + " x " + text;
    EXPECT_EQ(lines.back(), std::regex_replace(c.last_line, std::regex("REMOVE"), remove_by_hand));
    EXPECT_EQ(problems, 1);
  }
}

}  // namespace
}  // namespace quillon
