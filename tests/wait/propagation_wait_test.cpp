// The propagation wait against fake nameservers. Most tests run on a
// simulated clock that jumps ahead whenever the wait's loop has nothing but
// timers left, so probe times are exact and a twelve-second wait takes no
// time; one test runs on the real clock with short durations.
#include "wait/propagation_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_text.h"
#include "wait/nameservers.h"
#include "wait/probe.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using TimePoint = WaitClock::TimePoint;

const std::string kName = "_acme-challenge.example.org.";
const std::string kContent = "tok3n-Zz";

// Time that moves only when the wait's loop sleeps on it, which it does
// when nothing but its timers is left: it then jumps to the earliest.
class SimulatedClock final : public WaitClock {
 public:
  TimePoint Now() override { return now_; }
  void SleepUntil(TimePoint deadline) override { now_ = std::max(now_, deadline); }

  static TimePoint Origin() { return TimePoint(1000h); }
  Duration Elapsed() { return Now() - Origin(); }

 private:
  TimePoint now_ = Origin();
};

// A probe of a fake nameserver on the wait's loop: it ends when its time
// on the simulated clock is up.
class FakeProbe final : public LoopTask {
 public:
  FakeProbe(DnsLoop& loop, TimePoint ends_at, std::function<void()> end) : timer_(loop, std::move(end)) {
    timer_.ArmAt(ends_at);
  }

 private:
  LoopTimer timer_;
};

struct Line {
  Duration at;
  std::string text;  // the message, without prefix and time stamp
};

// Collects the printer's lines with the clock's time at which each came.
class LineRecorder final : public OutputStream {
 public:
  explicit LineRecorder(WaitClock& clock) : clock_(clock) {}
  void Write(std::string_view bytes) override {
    // "quillon YYYY/MM/DD HH:MM:SS " comes first, the line break last.
    std::string text(bytes.substr(28));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const Duration at = clock_.Now() - SimulatedClock::Origin();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({at, std::move(text)});
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  WaitClock& clock_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// What one probe of a fake nameserver does: how long it takes and whether
// it finds the record.
struct ProbeOutcome {
  Duration takes{0};
  bool found = false;
};
// Decides the outcome from the probe's number (from 0) and start time.
using NameserverScript = std::function<ProbeOutcome(int call, Duration at)>;

NameserverScript NeverServes() {
  return [](int, Duration) { return ProbeOutcome{}; };
}
NameserverScript ServesFrom(Duration from) {
  return [from](int, Duration at) { return ProbeOutcome{0s, at >= from}; };
}

// What one probe of every address of a fake nameserver finds, from the
// probe's number and start time; it takes no time.
using AddressScript = std::function<EveryAddressProbe(int call, Duration at)>;

struct ProbeRecord {
  std::string nameserver;
  Duration start;
  Duration end;
};

// Runs a wait against scripted nameservers on a simulated clock.
class WaitHarness {
 public:
  WaitHarness() : recorder_(std::make_shared<LineRecorder>(clock_)) {
    options_.Bind("no-dns-failure-logging", OptionKind::kSwitch, "false");
  }

  void AddNameserver(const std::string& ns, NameserverScript script) {
    order_.push_back(ns);
    scripts_[ns] = std::move(script);
  }
  // A nameserver that only the parent's delegation names.
  void AddDelegatedNameserver(const std::string& ns, NameserverScript script) {
    scripts_[ns] = std::move(script);
  }
  void SetDelegation(Delegation delegation) { delegation_ = std::move(delegation); }
  // A nameserver whose every address is asked; then all of them are.
  void AddNameserverWithAddresses(const std::string& ns, AddressScript script) {
    order_.push_back(ns);
    address_scripts_[ns] = std::move(script);
  }

  Result<PropagationOutcome> RunWait(Duration timeout, Duration between, Duration after) {
    PropagationWaitDeps deps;
    deps.discover = [this](const std::string& name) -> Result<std::vector<std::string>> {
      EXPECT_EQ(name, kName);
      if (order_.empty()) return Fail(Error::Of(kErrNoNameserver));
      return order_;
    };
    deps.start_probe = [this](DnsLoop& loop, const std::string& ns, const std::string& name,
                              const std::string& content, ProbeDone done) {
      EXPECT_EQ(name, kName);
      EXPECT_EQ(content, kContent);
      return StartProbe(loop, ns, std::move(done));
    };
    if (!address_scripts_.empty()) {
      deps.probe_every_address = [this](const std::string& ns, const std::string& name,
                                        const std::string& content) {
        EXPECT_EQ(name, kName);
        EXPECT_EQ(content, kContent);
        int call = 0;
        const Duration start = clock_.Elapsed();
        {
          std::lock_guard<std::mutex> lock(mu_);
          call = calls_[ns]++;
          probes_.push_back({ns, start, start});
        }
        return address_scripts_.at(ns)(call, start);
      };
    }
    if (delegation_) {
      deps.lookup_delegation = [this](const std::string& name) {
        EXPECT_EQ(name, kName);
        return *delegation_;
      };
    }
    deps.options = &options_;
    deps.clock = &clock_;
    const auto printer = MakeDebugFunc(true, recorder_);
    return RunPropagationWait({kContent, kName, timeout, between, after}, deps, printer);
  }

  std::unique_ptr<LoopTask> StartProbe(DnsLoop& loop, const std::string& ns, ProbeDone done) {
    int call = 0;
    const Duration start = clock_.Elapsed();
    {
      std::lock_guard<std::mutex> lock(mu_);
      call = calls_[ns]++;
      if (++in_flight_[ns] > 1) overlapped_ = true;
    }
    const ProbeOutcome outcome = scripts_.at(ns)(call, start);
    return std::make_unique<FakeProbe>(loop, SimulatedClock::Origin() + start + outcome.takes,
                                       [this, ns, start, found = outcome.found, done = std::move(done)] {
                                         {
                                           std::lock_guard<std::mutex> lock(mu_);
                                           --in_flight_[ns];
                                           probes_.push_back({ns, start, clock_.Elapsed()});
                                         }
                                         done(found);
                                       });
  }

  std::vector<Duration> ProbeStarts(const std::string& ns) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Duration> out;
    for (const auto& p : probes_) {
      if (p.nameserver == ns) out.push_back(p.start);
    }
    return out;
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& l : recorder_->lines()) out.push_back(l.text);
    return out;
  }
  std::vector<Line> LinesWith(const std::string& part) {
    std::vector<Line> out;
    for (const auto& l : recorder_->lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t IndexOf(const std::string& text) {
    const auto texts = Texts();
    const auto it = std::find(texts.begin(), texts.end(), text);
    EXPECT_NE(it, texts.end()) << "missing line: " << text;
    return static_cast<size_t>(it - texts.begin());
  }

  static std::string StartLine(const std::string& ns) {
    return "✨ [" + kName + "] Started new worker task to check DNS challenge on nameserver " + ns;
  }
  static std::string NotYetLine(const std::string& ns) {
    return "🔧️ [" + kName + "] Challenge is NOT yet available on " + ns;
  }
  static std::string TimeoutLine(const std::string& ns, const std::string& after) {
    return "💀 [" + kName + "] DNS check on nameserver »" + ns + "« timed out after " + after;
  }
  static std::string SuccessLine(const std::string& ns, const std::string& after) {
    return "✅ [" + kName + "] Challenge is available on " + ns + " (after " + after + ")";
  }
  static std::string DoneLine() { return "👍 [" + kName + "] Nameserver checks are done"; }

  SimulatedClock clock_;
  OptionStore options_{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  std::shared_ptr<LineRecorder> recorder_;

  bool Overlapped() {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapped_;
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, NameserverScript> scripts_;
  std::map<std::string, AddressScript> address_scripts_;
  std::optional<Delegation> delegation_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> in_flight_;
  std::vector<ProbeRecord> probes_;
  bool overlapped_ = false;
};

class PropagationWaitTest : public ::testing::Test, public WaitHarness {};

TEST_F(PropagationWaitTest, OneNameserverServingAtOnce) {
  AddNameserver("ns1.example.org.", ServesFrom(0s));
  ASSERT_TRUE(RunWait(12h, 10s, 10s));

  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 6U);
  EXPECT_EQ(texts[0], "✨ [" + kName + "] has nameservers ns1.example.org.");
  // The worker runs already, so its start line and the count may swap.
  const std::set<std::string> second_and_third{texts[1], texts[2]};
  EXPECT_EQ(second_and_third, (std::set<std::string>{StartLine("ns1.example.org."),
                                                     "✨ Waiting for 1 parallel nameserver checks"}));
  EXPECT_EQ(texts[3], SuccessLine("ns1.example.org.", "500ms"));
  EXPECT_EQ(texts[4], DoneLine());
  EXPECT_EQ(texts[5], "✨ Waiting 10s after successful DNS checks");

  const auto lines = recorder_->lines();
  EXPECT_EQ(lines[3].at, 500ms);
  EXPECT_EQ(lines[5].at, 500ms);
  EXPECT_EQ(clock_.Elapsed(), 10s + 500ms) << "the final pause lasts wait-after";
}

TEST_F(PropagationWaitTest, ListsNameserversInDiscoveryOrder) {
  AddNameserver("b.ns.example.", ServesFrom(0s));
  AddNameserver("a.ns.example.", ServesFrom(0s));
  AddNameserver("c.ns.example.", ServesFrom(0s));
  ASSERT_TRUE(RunWait(5s, 1s, 0s));
  EXPECT_EQ(Texts()[0], "✨ [" + kName + "] has nameservers b.ns.example., a.ns.example., c.ns.example.");
  EXPECT_EQ(LinesWith("Waiting for 3 parallel nameserver checks").size(), 1U);
}

// The names that only the parent's delegation has are probed after the
// zone's own, each once whatever its letter case, and the opening line
// names them; a delegation that names none is one line, and the wait goes
// on with the zone's own.
TEST_F(PropagationWaitTest, TheParentsDelegationAddsTheNameserversOnlyItNames) {
  AddNameserver("ns1.example.org.", ServesFrom(0s));
  AddNameserver("ns2.example.org.", ServesFrom(0s));
  AddDelegatedNameserver("old.example.net.", ServesFrom(2s));
  AddDelegatedNameserver("older.example.net.", ServesFrom(0s));
  Delegation delegation;
  delegation.zone = "example.org.";
  delegation.nameservers = {"NS1.example.org.", "old.example.net.", "older.example.net.", "OLD.example.net."};
  SetDelegation(delegation);
  auto outcome = RunWait(1min, 1s, 0s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Texts()[0], "✨ [" + kName +
                            "] has nameservers ns1.example.org., ns2.example.org., old.example.net., "
                            "older.example.net. (old.example.net., older.example.net. also from the parent's "
                            "delegation)");
  EXPECT_EQ(outcome->nameservers, (std::vector<std::string>{"ns1.example.org.", "ns2.example.org.",
                                                            "old.example.net.", "older.example.net."}));
  ASSERT_EQ(outcome->served_after.size(), 4U);
  EXPECT_EQ(outcome->served_after[2], 2s) << "the wait waited for the delegated nameserver";
  EXPECT_EQ(ProbeStarts("old.example.net."), (std::vector<Duration>{500ms, 1s, 2s}));
  EXPECT_EQ(LinesWith("Waiting for 4 parallel nameserver checks").size(), 1U);
}

TEST(PropagationWaitDelegationTest, AFailedLookUpIsOneLineAndTheSameSetNone) {
  for (const bool same : {false, true}) {
    SCOPED_TRACE(same ? "the same set" : "failed");
    WaitHarness h;
    h.AddNameserver("ns1.example.org.", ServesFrom(0s));
    Delegation delegation;
    delegation.zone = "example.org.";
    if (same) {
      delegation.nameservers = {"ns1.example.org."};
    } else {
      delegation.failure = Error("its parent zone was not found: unable to find nameserver for domain");
    }
    h.SetDelegation(delegation);
    auto outcome = h.RunWait(5s, 1s, 0s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nameservers, std::vector<std::string>{"ns1.example.org."});
    const auto texts = h.Texts();
    ASSERT_GE(texts.size(), 2U);
    EXPECT_EQ(texts[0], "✨ [" + kName + "] has nameservers ns1.example.org.");
    EXPECT_EQ(h.LinesWith("delegation").size(), same ? 0U : 1U);
    if (!same) {
      EXPECT_EQ(texts[1], "⚠️ [" + kName +
                              "] The parent's delegation of zone example.org. could not be looked up (its "
                              "parent zone was not found: unable to find nameserver for domain): only the "
                              "zone's own nameservers are probed");
    }
  }
}

TEST_F(PropagationWaitTest, TimeoutAfterProbingOncePerPeriod) {
  // At five seconds the fifth tick and the time-out are due together: the
  // time-out wins, and no probe starts at 5 s.
  AddNameserver("ns1.example.org.", NeverServes());
  ASSERT_TRUE(RunWait(5s, 1s, 0s));

  const std::vector<Duration> expected{500ms, 1s, 2s, 3s, 4s};
  EXPECT_EQ(ProbeStarts("ns1.example.org."), expected);
  EXPECT_EQ(LinesWith("NOT yet available").size(), expected.size());

  const auto timeouts = LinesWith("timed out");
  ASSERT_EQ(timeouts.size(), 1U);
  EXPECT_EQ(timeouts[0].text, TimeoutLine("ns1.example.org.", "5s"));
  EXPECT_EQ(timeouts[0].at, 5s);
  EXPECT_EQ(Texts().back(), DoneLine()) << "wait-after 0s: no pause line";
  EXPECT_EQ(clock_.Elapsed(), 5s) << "wait-after 0s: no pause";
}

// Ticks held by slow probes do not outlive the time-out: the worker ends at
// the first decision after it, at most one probe (the one under way) late.
TEST_F(PropagationWaitTest, HeldTicksDoNotOutliveTheTimeout) {
  struct Case {
    const char* what;
    Duration probe_takes;
    std::vector<Duration> starts;
    Duration timed_out_at;
  };
  const Case cases[] = {
      // 0.5–3.5 s, then the held tick at once: 3.5–6.5 s, across the time-out.
      {"probes longer than the period", 3s, {500ms, 3500ms}, 6500ms},
      // 0.5–4.5 s, then 4.5–8.5 s: the time-out at 5 s waits for it.
      {"a probe under way at the time-out", 4s, {500ms, 4500ms}, 8500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaitHarness t;
    const Duration takes = c.probe_takes;
    t.AddNameserver("ns1.example.org.", [takes](int, Duration) { return ProbeOutcome{takes, false}; });
    ASSERT_TRUE(t.RunWait(5s, 1s, 0s));
    EXPECT_EQ(t.ProbeStarts("ns1.example.org."), c.starts);
    const auto timeouts = t.LinesWith("timed out");
    ASSERT_EQ(timeouts.size(), 1U);
    EXPECT_EQ(timeouts[0].at, c.timed_out_at);
    EXPECT_FALSE(t.Overlapped());
  }
}

TEST_F(PropagationWaitTest, TimeoutLineShowsConfiguredValue) {
  AddNameserver("ns1.example.org.", NeverServes());
  ASSERT_TRUE(RunWait(12h, 10min, 0s));
  EXPECT_EQ(LinesWith("timed out")[0].text, TimeoutLine("ns1.example.org.", "12h0m0s"));
  EXPECT_EQ(ProbeStarts("ns1.example.org.").size(), 1U + 12 * 6 - 1)
      << "0.5 s, then every 10 min before 12 h";
}

TEST_F(PropagationWaitTest, ThreeNameserversOneTimingOut) {
  AddNameserver("ns1.example.org.", ServesFrom(0s));
  AddNameserver("ns2.example.org.", ServesFrom(2500ms));
  AddNameserver("ns3.example.org.", NeverServes());
  const auto outcome = RunWait(5s, 1s, 10s);
  ASSERT_TRUE(outcome);
  // What each worker saw, in discovery order: the time of its success line.
  EXPECT_EQ(outcome->nameservers,
            (std::vector<std::string>{"ns1.example.org.", "ns2.example.org.", "ns3.example.org."}));
  EXPECT_EQ(outcome->served_after,
            (std::vector<std::optional<Duration>>{Duration(500ms), Duration(3s), std::nullopt}));

  for (const char* ns : {"ns1.example.org.", "ns2.example.org.", "ns3.example.org."}) {
    EXPECT_EQ(LinesWith(StartLine(ns)).size(), 1U) << ns;
  }
  EXPECT_EQ(LinesWith("Challenge is available").size(), 2U);
  const size_t ns1 = IndexOf(SuccessLine("ns1.example.org.", "500ms"));
  const size_t ns2 = IndexOf(SuccessLine("ns2.example.org.", "3s"));
  const size_t ns3 = IndexOf(TimeoutLine("ns3.example.org.", "5s"));
  const size_t done = IndexOf(DoneLine());
  const size_t pause = IndexOf("✨ Waiting 10s after successful DNS checks");
  EXPECT_LT(ns1, ns2);
  EXPECT_LT(ns2, ns3);
  EXPECT_EQ(done, ns3 + 1) << "the checks are done right after the last worker";
  EXPECT_EQ(pause, done + 1);
  EXPECT_EQ(pause + 1, Texts().size());
  EXPECT_EQ(clock_.Elapsed(), 15s);
  // A finished worker probes no more.
  EXPECT_EQ(ProbeStarts("ns1.example.org.").size(), 1U);
  EXPECT_EQ(ProbeStarts("ns2.example.org."), (std::vector<Duration>{500ms, 1s, 2s, 3s}));
}

TEST_F(PropagationWaitTest, NoFailureLoggingHidesOnlyTheNotYetLines) {
  options_.SetCommandLine("no-dns-failure-logging", "true");
  AddNameserver("ns1.example.org.", ServesFrom(2s));
  AddNameserver("ns2.example.org.", NeverServes());
  ASSERT_TRUE(RunWait(5s, 1s, 1s));

  EXPECT_TRUE(LinesWith("NOT yet").empty());
  EXPECT_EQ(ProbeStarts("ns2.example.org.").size(), 5U) << "the probes still run";
  EXPECT_EQ(LinesWith(StartLine("ns1.example.org.")).size(), 1U);
  IndexOf(SuccessLine("ns1.example.org.", "2s"));
  IndexOf(TimeoutLine("ns2.example.org.", "5s"));
  IndexOf(DoneLine());
  IndexOf("✨ Waiting 1s after successful DNS checks");
  EXPECT_EQ(Texts().size(), 8U);
}

TEST_F(PropagationWaitTest, FailedProbesAreReportedWithoutTheSwitch) {
  AddNameserver("ns1.example.org.", ServesFrom(2s));
  ASSERT_TRUE(RunWait(5s, 1s, 0s));
  const auto not_yet = LinesWith("NOT yet");
  ASSERT_EQ(not_yet.size(), 2U);
  EXPECT_EQ(not_yet[0].text, NotYetLine("ns1.example.org."));
  EXPECT_EQ(not_yet[0].at, 500ms);
  EXPECT_EQ(not_yet[1].at, 1s);
}

// Asking every address: the lines name the addresses that served or did
// not; each address that cannot be reached is warned about once, when it
// first shows; a probe without an address to name (no lookup, or none that
// could be asked) keeps the plain line. Without failure logging only the
// NOT-yet lines go.
TEST_F(PropagationWaitTest, EveryAddressLinesNameTheAddresses) {
  const std::string v6 = "2001:db8::1";
  const std::string unreachable = "2001:db8::3";
  for (const bool failure_logging : {true, false}) {
    SCOPED_TRACE(failure_logging ? "with failure logging" : "without failure logging");
    WaitHarness t;
    if (!failure_logging) t.options_.SetCommandLine("no-dns-failure-logging", "true");
    t.AddNameserverWithAddresses("ns1.example.org.", [&](int call, Duration) -> EveryAddressProbe {
      switch (call) {
        case 0:
          return {
              {"192.0.2.1"}, {v6, "192.0.2.2"}, {{unreachable, "Network is unreachable"}}, {}, false, {}, {}};
        case 1:
          return {{"192.0.2.1", "192.0.2.2"},
                  {v6},
                  {{unreachable, "Network is unreachable"}, {"192.0.2.3", "No route to host"}},
                  {},
                  false,
                  {},
                  {}};
        case 2:
          return {};
        default:
          return {{v6, "192.0.2.1", "192.0.2.2"},
                  {},
                  {{unreachable, "Network is unreachable"}},
                  {},
                  false,
                  {},
                  {}};
      }
    });
    t.AddNameserverWithAddresses("ns2.example.org.", [&](int, Duration) -> EveryAddressProbe {
      return {{}, {}, {{"2001:db8::9", "Network is unreachable"}}, {}, false, {}, {}};
    });
    ASSERT_TRUE(t.RunWait(5s, 1s, 0s));

    const auto warning = [](const std::string& address, const std::string& ns, const std::string& why) {
      return "⚠️ [" + kName + "] Address " + address + " of " + ns +
             " cannot be reached from this host (" + why + "); it is not checked";
    };
    const auto not_yet_at = [](const std::string& ns, const std::string& addresses) {
      return "🔧️ [" + kName + "] Challenge is NOT yet available on " + ns + " at " + addresses;
    };
    std::vector<std::pair<Duration, std::string>> ns1 = {
        {500ms, warning(unreachable, "ns1.example.org.", "Network is unreachable")},
        {500ms, not_yet_at("ns1.example.org.", v6 + ", 192.0.2.2")},
        {1s, warning("192.0.2.3", "ns1.example.org.", "No route to host")},
        {1s, not_yet_at("ns1.example.org.", v6)},
        {2s, NotYetLine("ns1.example.org.")},
        {3s, "✅ [" + kName + "] Challenge is available on ns1.example.org. at " + v6 +
                 ", 192.0.2.1, 192.0.2.2 (after 3s)"},
    };
    std::vector<std::pair<Duration, std::string>> ns2 = {
        {500ms, warning("2001:db8::9", "ns2.example.org.", "Network is unreachable")}};
    for (const Duration at : {500ms, 1000ms, 2000ms, 3000ms, 4000ms})
      ns2.push_back({at, NotYetLine("ns2.example.org.")});
    ns2.push_back({5s, TimeoutLine("ns2.example.org.", "5s")});
    for (auto* expected : {&ns1, &ns2}) {
      if (!failure_logging) {
        std::erase_if(*expected, [](const auto& l) { return l.second.find("NOT yet") != std::string::npos; });
      }
    }
    std::vector<std::pair<Duration, std::string>> got_ns1;
    std::vector<std::pair<Duration, std::string>> got_ns2;
    // Each worker's lines after its start line.
    for (const auto& l : t.recorder_->lines()) {
      if (l.text.find("Started new worker task") != std::string::npos) continue;
      if (l.text.find("has nameservers") != std::string::npos) continue;
      if (l.text.find("ns1.example.org.") != std::string::npos) got_ns1.push_back({l.at, l.text});
      if (l.text.find("ns2.example.org.") != std::string::npos) got_ns2.push_back({l.at, l.text});
    }
    EXPECT_EQ(got_ns1, ns1);
    EXPECT_EQ(got_ns2, ns2);
    EXPECT_EQ(t.Texts().back(), DoneLine());
  }
}

TEST_F(PropagationWaitTest, TicksDuringASlowProbeAreHeldThenDropped) {
  struct Case {
    const char* what;
    Duration first_probe_takes;
    std::vector<Duration> starts;
  };
  const Case cases[] = {
      // Ticks at 1 s and 2 s fall during the probe: two probes follow at
      // once, then the rhythm is back on the whole seconds.
      {"two ticks held", 2200ms, {500ms, 2700ms, 2700ms, 3s, 4s}},
      // Ticks at 1, 2, 3 and 4 s: the first two are kept, the others dropped.
      {"further ticks dropped", 4200ms, {500ms, 4700ms, 4700ms, 5s, 6s}},
      // One tick during the probe: one probe at once.
      {"one tick held", 1200ms, {500ms, 1700ms, 2s, 3s, 4s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaitHarness t;
    const Duration slow = c.first_probe_takes;
    t.AddNameserver("ns1.example.org.", [slow](int call, Duration) {
      return ProbeOutcome{call == 0 ? slow : 0s, call == 4};
    });
    ASSERT_TRUE(t.RunWait(1min, 1s, 0s));
    EXPECT_EQ(t.ProbeStarts("ns1.example.org."), c.starts);
    EXPECT_FALSE(t.Overlapped());
  }
}

TEST_F(PropagationWaitTest, ProbesLongerThanThePeriodRunBackToBack) {
  AddNameserver("ns1.example.org.", [](int call, Duration) { return ProbeOutcome{1500ms, call == 5}; });
  AddNameserver("ns2.example.org.", [](int call, Duration) { return ProbeOutcome{2300ms, call == 3}; });
  ASSERT_TRUE(RunWait(1min, 1s, 0s));
  EXPECT_FALSE(Overlapped());
  EXPECT_EQ(ProbeStarts("ns1.example.org."), (std::vector<Duration>{500ms, 2s, 3500ms, 5s, 6500ms, 8s}));
  EXPECT_EQ(ProbeStarts("ns2.example.org."), (std::vector<Duration>{500ms, 2800ms, 5100ms, 7400ms}));
}

TEST_F(PropagationWaitTest, ProbeUnderWayAtTheTimeoutIsFinished) {
  // The probe that starts at 4 s ends at 6 s, after the time-out at 5 s.
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found ? "and finds the record" : "and fails");
    WaitHarness t;
    t.AddNameserver("ns1.example.org.", [found](int, Duration at) {
      return at == 4s ? ProbeOutcome{2s, found} : ProbeOutcome{};
    });
    ASSERT_TRUE(t.RunWait(5s, 1s, 0s));
    EXPECT_EQ(t.ProbeStarts("ns1.example.org."), (std::vector<Duration>{500ms, 1s, 2s, 3s, 4s}));
    if (found) {
      EXPECT_EQ(t.LinesWith("Challenge is available")[0].text, SuccessLine("ns1.example.org.", "6s"));
      EXPECT_TRUE(t.LinesWith("timed out").empty());
    } else {
      const auto timeouts = t.LinesWith("timed out");
      ASSERT_EQ(timeouts.size(), 1U);
      EXPECT_EQ(timeouts[0].at, 6s) << "noticed as soon as the probe ends";
    }
  }
}

TEST_F(PropagationWaitTest, FinalPauseOnlyForAPositiveWaitAfter) {
  struct Case {
    Duration after;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {{0s, nullptr},
                        {-3s, nullptr},
                        {1ns, "✨ Waiting 1ns after successful DNS checks"},
                        {1min + 30s, "✨ Waiting 1m30s after successful DNS checks"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDuration(c.after));
    WaitHarness t;
    t.AddNameserver("ns1.example.org.", NeverServes());
    ASSERT_TRUE(t.RunWait(5s, 1s, c.after));
    const auto texts = t.Texts();
    if (c.line == nullptr) {
      EXPECT_EQ(texts.back(), DoneLine());
      EXPECT_EQ(t.clock_.Elapsed(), 5s);
    } else {
      EXPECT_EQ(texts.back(), c.line);
      EXPECT_EQ(texts[texts.size() - 2], DoneLine());
      EXPECT_EQ(t.clock_.Elapsed(), 5s + c.after);
    }
  }
}

TEST_F(PropagationWaitTest, DiscoveryFailureStartsNoWorker) {
  const auto done = RunWait(5s, 1s, 10s);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(kErrNoNameserver));
  EXPECT_EQ(done.error().message(), "unable to find nameserver for domain");
  EXPECT_TRUE(Texts().empty());
  EXPECT_EQ(clock_.Elapsed(), 0s);
}

TEST_F(PropagationWaitTest, ManyNameserversShareTheWait) {
  for (int i = 0; i < 64; ++i) {
    const std::string ns = "ns" + std::to_string(i) + ".example.org.";
    AddNameserver(ns, i % 4 == 0 ? NeverServes() : ServesFrom(std::chrono::seconds(i % 7)));
  }
  ASSERT_TRUE(RunWait(5s, 1s, 0s));
  EXPECT_EQ(LinesWith("Started new worker task").size(), 64U);
  // Those serving from 5 s on time out with those that never serve.
  size_t timing_out = 0;
  for (int i = 0; i < 64; ++i) timing_out += (i % 4 == 0 || i % 7 >= 5) ? 1 : 0;
  EXPECT_EQ(LinesWith("timed out").size(), timing_out);
  EXPECT_EQ(LinesWith("Challenge is available").size(), 64U - timing_out);
  EXPECT_EQ(Texts().back(), DoneLine());
  EXPECT_FALSE(Overlapped());
}

// The schedule of the loop's workers on the simulated clock, case by case:
// held ticks, the time-out during a probe, and several nameservers whose
// probes keep different rhythms side by side in one wait. Each row gives a
// nameserver's probes (how long each takes, which one finds the record),
// the moments its probes start and how and when its worker ends.
TEST(PropagationWaitScheduleTest, WorkersKeepTheirOwnRhythmsOnOneLoop) {
  struct Row {
    std::string ns;
    NameserverScript script;
    std::vector<Duration> starts;
    Duration ended_at;
    bool served;  // ends with the success line, else with the time-out line
  };
  struct Case {
    const char* what;
    Duration timeout;
    Duration between;
    std::vector<Row> rows;
  };
  auto takes = [](Duration first, Duration rest, int found_at) -> NameserverScript {
    return [=](int call, Duration) { return ProbeOutcome{call == 0 ? first : rest, call == found_at}; };
  };
  const Case cases[] = {
      {"two ticks held by a slow first probe, then the rhythm, then the time-out on a tick",
       10s,
       2s,
       {{"ns1.", takes(5s, 0s, -1), {500ms, 5500ms, 5500ms, 6s, 8s}, 10s, false}}},
      {"the time-out during a probe, with ticks held: ended when the probe ends",
       5s,
       1s,
       {{"ns1.",
         [](int call, Duration) {
           return ProbeOutcome{call == 3 ? 3500ms : 0s, false};
         },
         {500ms, 1s, 2s, 3s},
         6500ms,
         false}}},
      {"a probe under way at the time-out finds the record",
       5s,
       1s,
       {{"ns1.",
         [](int, Duration at) {
           return ProbeOutcome{at == 4s ? 1500ms : 0s, at == 4s};
         },
         {500ms, 1s, 2s, 3s, 4s},
         5500ms,
         true}}},
      {"probes longer than two periods",
       20s,
       3s,
       {{"ns1.", takes(7s, 7s, -1), {500ms, 7500ms, 14500ms}, 21500ms, false}}},
      {"four rhythms side by side",
       6s,
       1s,
       {{"instant.", takes(0s, 0s, -1), {500ms, 1s, 2s, 3s, 4s, 5s}, 6s, false},
        {"slow.", takes(1500ms, 1500ms, -1), {500ms, 2s, 3500ms, 5s}, 6500ms, false},
        {"late.", takes(0s, 0s, 3), {500ms, 1s, 2s, 3s}, 3s, true},
        {"sluggish.", takes(2600ms, 2600ms, 1), {500ms, 3100ms}, 5700ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WaitHarness t;
    for (const auto& row : c.rows) t.AddNameserver(row.ns, row.script);
    ASSERT_TRUE(t.RunWait(c.timeout, c.between, 0s));
    EXPECT_FALSE(t.Overlapped());
    std::vector<std::pair<Duration, std::string>> expected_ends;
    for (const auto& row : c.rows) {
      SCOPED_TRACE(row.ns);
      EXPECT_EQ(t.ProbeStarts(row.ns), row.starts);
      const std::string end = row.served ? WaitHarness::SuccessLine(row.ns, FormatDuration(row.ended_at))
                                         : WaitHarness::TimeoutLine(row.ns, FormatDuration(c.timeout));
      const auto lines = t.LinesWith(end);
      ASSERT_EQ(lines.size(), 1U) << end;
      EXPECT_EQ(lines[0].at, row.ended_at);
      expected_ends.emplace_back(row.ended_at, end);
    }
    // The workers' last lines come in the order of their moments.
    std::sort(expected_ends.begin(), expected_ends.end());
    std::vector<std::string> ends;
    for (const auto& l : t.LinesWith("")) {
      if (l.text.rfind("✅", 0) == 0 || l.text.rfind("💀", 0) == 0) ends.push_back(l.text);
    }
    std::vector<std::string> expected;
    for (const auto& e : expected_ends) expected.push_back(e.second);
    EXPECT_EQ(ends, expected);
    EXPECT_EQ(t.Texts().back(), WaitHarness::DoneLine());
    EXPECT_EQ(t.clock_.Elapsed(), std::max_element(expected_ends.begin(), expected_ends.end())->first);
  }
}

// The real clock, with durations below what the command line allows.
TEST(PropagationWaitRealClockTest, FollowsTheRhythmOnTheSteadyClock) {
  OptionStore options([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  options.Bind("no-dns-failure-logging", OptionKind::kSwitch, "false");
  std::mutex mu;
  std::map<std::string, std::vector<Duration>> probe_times;
  const auto start = std::chrono::steady_clock::now();

  PropagationWaitDeps deps;
  deps.discover = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"fast.", "late.", "never."};
  };
  deps.probe = [&](const std::string& ns, const std::string&, const std::string&) {
    const Duration at = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> lock(mu);
    probe_times[ns].push_back(at);
    return ns == "fast." || (ns == "late." && probe_times[ns].size() == 2);
  };
  deps.options = &options;
  deps.clock = &SteadyWaitClock();

  class Sink final : public OutputStream {
   public:
    void Write(std::string_view bytes) override {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += bytes;
    }
    std::string text() {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };
  auto sink = std::make_shared<Sink>();
  ASSERT_TRUE(RunPropagationWait({kContent, kName, 1600ms, 700ms, 200ms}, deps, MakeDebugFunc(true, sink)));
  const Duration total = std::chrono::steady_clock::now() - start;

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(probe_times["fast."].size(), 1U);
  EXPECT_GE(probe_times["fast."][0], 500ms);
  EXPECT_LT(probe_times["fast."][0], 900ms);
  ASSERT_EQ(probe_times["late."].size(), 2U);
  EXPECT_GE(probe_times["late."][1], 700ms) << "second probe on the first tick";
  // 0.5 s, then the ticks at 0.7 and 1.4 s, the time-out at 1.6 s.
  EXPECT_EQ(probe_times["never."].size(), 3U);
  EXPECT_GE(total, 1800ms) << "time-out, then the final pause";
  EXPECT_LT(total, 5s);
  const std::string out = sink->text();
  EXPECT_NE(out.find("💀 [" + kName + "] DNS check on nameserver »never.« timed out after 1.6s"),
            std::string::npos);
  EXPECT_NE(out.find("✨ Waiting 200ms after successful DNS checks"), std::string::npos);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// With signatures checked: the zone discovery names reaches every probe,
// each worker keeps one key state for the whole wait, a badly signed
// record gets its own line (unless failure logging is off), and the
// warning about unchecked algorithms comes once per wait.
TEST(PropagationWaitSignedTest, LinesOfTheSignedProbes) {
  for (bool failure_logging : {true, false}) {
    SCOPED_TRACE(failure_logging ? "with failure logging" : "without failure logging");
    WaitHarness t;
    if (!failure_logging) t.options_.SetCommandLine("no-dns-failure-logging", "true");
    std::map<std::string, std::vector<const ZoneKeyState*>> states;
    PropagationWaitDeps deps;
    deps.discover_zone = [](const std::string& name) -> Result<ZoneNameservers> {
      EXPECT_EQ(name, kName);
      return ZoneNameservers{"example.org.", {"ns1.example.org.", "ns2.example.org."}};
    };
    deps.wall_now = [] { return std::uint32_t{1700000000}; };
    deps.start_signed_probe = [&](DnsLoop& loop, const std::string& ns, const std::string& name,
                                  const std::string& content, const SignatureCheck& check, ZoneKeyState& keys,
                                  SignedProbeDone done) {
      EXPECT_EQ(name, kName);
      EXPECT_EQ(content, kContent);
      EXPECT_EQ(DnsNameText(check.zone), "example.org.");
      EXPECT_EQ(check.now(), 1700000000u);
      states[ns].push_back(&keys);
      SignedProbeResult result;
      result.outcome = SignedProbeResult::Outcome::kServed;
      result.unchecked_algorithms = true;
      if (ns == "ns2.example.org." && states[ns].size() < 3) {
        result = SignedProbeResult{};
        result.outcome = SignedProbeResult::Outcome::kBadlySigned;
        result.reason = "expired (the RRSIG of key 1 (algorithm 13) ...)";
      }
      return DeliverLater(loop, std::move(result), std::move(done));
    };
    deps.options = &t.options_;
    deps.clock = &t.clock_;
    ASSERT_TRUE(RunPropagationWait({kContent, kName, 10s, 1s, 0s}, deps, MakeDebugFunc(true, t.recorder_)));

    EXPECT_EQ(t.LinesWith("⚠️").size(), 1U);
    EXPECT_EQ(t.LinesWith("⚠️ [" + kName +
                          "] Zone example.org. is signed only with DNSSEC algorithms not checked here; its "
                          "signatures are not checked")
                  .size(),
              1U);
    EXPECT_EQ(
        t.LinesWith("✅ [" + kName + "] Challenge is available on ns1.example.org. (after 500ms)").size(), 1U);
    EXPECT_EQ(t.LinesWith("✅ [" + kName + "] Challenge is available on ns2.example.org. (after 2s)").size(),
              1U);
    EXPECT_EQ(
        t.LinesWith("🔧️ [" + kName +
                    "] Challenge is on ns2.example.org. but its signature is not valid: expired (the RRSIG")
            .size(),
        failure_logging ? 2U : 0U);
    EXPECT_TRUE(t.LinesWith("NOT yet").empty());
    ASSERT_EQ(states["ns2.example.org."].size(), 3U);
    EXPECT_EQ(states["ns2.example.org."][0], states["ns2.example.org."][2]);
    EXPECT_NE(states["ns1.example.org."][0], states["ns2.example.org."][0]);
  }
}

}  // namespace
}  // namespace quillon
