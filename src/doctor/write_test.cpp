// The doctor's write test: a random test record through create's own actions and wait, and its removal.
#include "doctor/write_test.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "challenge_provider.h"
#include "cli/option_store.h"
#include "os/interrupt.h"
#include "os/process.h"
#include "os/secure_random.h"
#include "wait/propagation_wait.h"

namespace quillon {
namespace {

constexpr std::string_view kTestTextPrefix = "quillon-doctor-";
constexpr size_t kTestTextRandomLength = 22;

// "quillon-doctor-" and 22 characters of the URL-safe Base64 alphabet from
// the secure random source: a challenge text no renewal will ever use.
Result<std::string> TestChallengeText() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<std::uint8_t, kTestTextRandomLength> random{};
  if (auto ok = FillSecureRandom(random); !ok) return Fail(std::move(ok.error()));
  std::string text(kTestTextPrefix);
  // 256 is a multiple of 64: every character is equally likely.
  for (const std::uint8_t b : random) text += kAlphabet[b % kAlphabet.size()];
  return text;
}

// What became of the test record when the write test removed it.
struct Removal {
  enum class Outcome { kRemoved, kNotRemoved };
  Outcome outcome = Outcome::kNotRemoved;
  // As the findings say it: "removed", or why not and how to remove it.
  std::string text;
};

Removal RemoveTestRecord(ChallengeProvider& provider, const std::string& name, const std::string& content,
                         const std::string& remove_by_hand) {
  auto removed = provider.RemoveChallenge(name, content);
  if (removed) return {Removal::Outcome::kRemoved, "removed"};
  return {Removal::Outcome::kNotRemoved, "not removed: " + removed.error().message() +
                                             "; remove it with the delete command: " + remove_by_hand};
}

}  // namespace

void WriteTest(ChallengeProvider& provider, const std::string& program, const std::string& domain,
               const std::string& name, Findings& findings) {
  auto content = TestChallengeText();
  if (!content) {
    findings.Problem("💀 write test: not run, no random challenge text: %s", content.error());
    return;
  }
  const std::string remove_by_hand = program + " delete " + domain + " x " + *content;
  findings.Line("✨ [%s] write test with the challenge text %s", name, *content);

  if (auto written = provider.WriteChallenge(name, *content); !written) {
    if (!provider.MayHaveWritten(written.error())) {
      findings.Problem("💀 write test: writing the record failed: %s", written.error());
    } else {
      findings.Problem("💀 write test: writing the record failed: %s; in case it was written: %s",
                       written.error(), RemoveTestRecord(provider, name, *content, remove_by_hand).text);
    }
    return;
  }
  // The wait may be long: Ctrl+C, SIGTERM or SIGHUP during it removes the record
  // (one request, under the client's limit) and then ends the doctor as
  // the interrupt would have. At any other moment an interrupt ends it at
  // once.
  // The wait's lines stop with the interrupt's first line, so that the
  // outcome of the removal is the last line.
  const DebugPrintfFunc& printer = findings.printer();
  const auto interrupted = std::make_shared<std::atomic<bool>>(false);
  const DebugPrintfFunc wait_printer = printer.SilencedBy(interrupted);
  auto interrupts = InterruptCatcher::Start([&](const Interrupt& interrupt) {
    interrupted->store(true);
    printer("✨ write test: interrupted by %s during the wait, removing the test record", interrupt.name);
    const Removal removal = RemoveTestRecord(provider, name, *content, remove_by_hand);
    printer(removal.outcome == Removal::Outcome::kRemoved ? "✨ write test: interrupted by %s, test record %s"
                                                          : "💀 write test: interrupted by %s, test record %s",
            interrupt.name, removal.text);
    ExitProcessNow(interrupt.exit_status);
  });
  if (!interrupts) {
    findings.Line("⚠️ write test: an interrupt during the wait would leave the test record behind (%s)",
                  interrupts.error());
  }
  auto waited = WaitForChallengeOnAllNS(*content, name, Options().OptionDuration("dns-wait-timeout"),
                                        Options().OptionDuration("dns-wait-between"),
                                        Options().OptionDuration("dns-wait-after"), wait_printer);
  if (interrupts) interrupts->reset();
  // The record goes again whatever the wait found.
  const Removal removal = RemoveTestRecord(provider, name, *content, remove_by_hand);
  if (!waited) {
    findings.Problem("💀 write test: written, but no nameserver to wait on (%s); %s", waited.error(),
                     removal.text);
    return;
  }
  std::vector<std::string> missing;
  Duration slowest{};
  for (size_t i = 0; i < waited->nameservers.size(); ++i) {
    if (waited->served_after[i]) {
      slowest = std::max(slowest, *waited->served_after[i]);
    } else {
      missing.push_back(waited->nameservers[i]);
    }
  }
  // Each nameserver that timed out has its 💀 line from the wait.
  findings.Count(static_cast<int>(missing.size()));
  if (!missing.empty()) {
    findings.Problem("💀 write test: written, but not served by %s within %s; %s", JoinNames(missing),
                     Options().OptionDuration("dns-wait-timeout"), removal.text);
  } else if (removal.outcome != Removal::Outcome::kRemoved) {
    findings.Problem("💀 write test: written, served by every nameserver after %s, but %s", slowest,
                     removal.text);
  } else {
    findings.Line("✅ write test: written, served by every nameserver after %s, removed", slowest);
  }
}

}  // namespace quillon
