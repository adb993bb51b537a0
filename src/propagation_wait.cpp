// The propagation wait: one worker thread per nameserver, each with the small
// schedule described in propagation_wait.h.
#include "propagation_wait.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "cli/option_store.h"
#include "nameservers.h"
#include "os/thread.h"

namespace quillon {
namespace {

using TimePoint = WaitClock::TimePoint;

class SteadyClock final : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

// t + d, held at the ends of the clock's range: a wait of twelve hours or of
// the largest duration a user can write must not wrap around.
TimePoint AddSaturating(TimePoint t, Duration d) {
  const auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  constexpr auto kMax = std::numeric_limits<Duration::rep>::max();
  constexpr auto kMin = std::numeric_limits<Duration::rep>::min();
  if (d.count() > 0 && since.count() > kMax - d.count()) return TimePoint(Duration(kMax));
  if (d.count() < 0 && since.count() < kMin - d.count()) return TimePoint(Duration(kMin));
  return TimePoint(since + d);
}

// The checks of one nameserver, run on the worker's own thread.
class Worker {
 public:
  Worker(const PropagationWaitParams& params, const PropagationWaitDeps& deps, const DebugPrintfFunc& printer,
         TimePoint wait_start, std::string nameserver)
      : params_(params),
        deps_(deps),
        printer_(printer),
        wait_start_(wait_start),
        nameserver_(std::move(nameserver)),
        // A period of zero or less cannot tick; the command line never gives one.
        period_(std::max(params.wait_between, Duration(1))) {}

  // The time after which the nameserver served the challenge, or nothing
  // when the worker timed out.
  std::optional<Duration> Run() {
    WaitClock& clock = *deps_.clock;
    const TimePoint started = clock.Now();
    const TimePoint first_probe_at = AddSaturating(started, kFirstProbeDelay);
    const TimePoint timeout_at = AddSaturating(started, params_.wait_timeout);
    next_tick_ = AddSaturating(started, period_);

    printer_("✨ [%s] Started new worker task to check DNS challenge on nameserver %s", params_.name,
             nameserver_);

    bool first_probe_pending = true;
    for (;;) {
      const TimePoint now = clock.Now();
      CollectTicks(now);
      const bool first_due = first_probe_pending && now >= first_probe_at;
      const bool probe_due = first_due || held_ticks_ > 0;
      const bool timed_out = now >= timeout_at;

      // Once the time-out has passed, the next decision ends the wait,
      // whatever ticks are held: each worker ends at most one probe after it.
      if (probe_due && !timed_out) {
        if (first_due) {
          first_probe_pending = false;
        } else {
          --held_ticks_;
        }
        if (auto after = deps_.probe_every_address ? ProbeEveryAddress() : Probe()) return after;
        continue;
      }
      if (timed_out) {
        printer_("💀 [%s] DNS check on nameserver »%s« timed out after %s", params_.name, nameserver_,
                 params_.wait_timeout);
        return std::nullopt;
      }

      TimePoint wake = std::min(timeout_at, next_tick_);
      if (first_probe_pending) wake = std::min(wake, first_probe_at);
      clock.SleepUntil(wake);
    }
  }

 private:
  // One probe of the nameserver and its line; the time since the checks
  // began when it serves the challenge.
  std::optional<Duration> Probe() {
    if (deps_.probe(nameserver_, params_.name, params_.content)) {
      const Duration after = Elapsed();
      printer_("✅ [%s] Challenge is available on %s (after %s)", params_.name, nameserver_, after);
      return after;
    }
    if (FailureLogging()) {
      printer_("🔧️ [%s] Challenge is NOT yet available on %s", params_.name, nameserver_);
    }
    return std::nullopt;
  }

  // One probe of every address of the nameserver and its lines; the time
  // since the checks began when every address that could be asked serves
  // the challenge.
  std::optional<Duration> ProbeEveryAddress() {
    const EveryAddressProbe probe = deps_.probe_every_address(nameserver_, params_.name, params_.content);
    for (const auto& [address, reason] : probe.unreachable) {
      if (!warned_.insert(address).second) continue;
      printer_("⚠️ [%s] Address %s of %s cannot be reached from this host (%s); it is not checked",
               params_.name, address, nameserver_, reason);
    }
    if (probe.found()) {
      const Duration after = Elapsed();
      printer_("✅ [%s] Challenge is available on %s at %s (after %s)", params_.name, nameserver_,
               JoinNames(probe.served), after);
      return after;
    }
    if (!FailureLogging()) return std::nullopt;
    // No address to name: the lookup failed, or none could be asked.
    if (probe.not_served.empty()) {
      printer_("🔧️ [%s] Challenge is NOT yet available on %s", params_.name, nameserver_);
    } else {
      printer_("🔧️ [%s] Challenge is NOT yet available on %s at %s", params_.name, nameserver_,
               JoinNames(probe.not_served));
    }
    return std::nullopt;
  }

  Duration Elapsed() { return Duration(deps_.clock->Now() - wait_start_); }
  // Read anew at each failed probe.
  bool FailureLogging() const { return !deps_.options->OptionSwitch("no-dns-failure-logging"); }

  // Counts the ticks of the period that have passed: at most two are kept
  // for probes still to come, the rest are dropped, and the next tick stays
  // on a multiple of the period after the worker's start.
  void CollectTicks(TimePoint now) {
    if (now < next_tick_) return;
    const auto passed = (now - next_tick_) / period_ + 1;
    held_ticks_ = static_cast<int>(std::min<decltype(passed)>(kMaxHeldTicks, held_ticks_ + passed));
    if (std::chrono::duration_cast<Duration>(TimePoint::max() - next_tick_) / period_ < passed) {
      next_tick_ = TimePoint::max();
    } else {
      next_tick_ += passed * period_;
    }
  }

  // One tick waiting to be handed over after the probe under way, and one
  // more behind it.
  static constexpr int kMaxHeldTicks = 2;

  const PropagationWaitParams& params_;
  const PropagationWaitDeps& deps_;
  const DebugPrintfFunc printer_;
  const TimePoint wait_start_;
  const std::string nameserver_;
  const Duration period_;
  TimePoint next_tick_{};
  int held_ticks_ = 0;
  // Addresses already warned about as unreachable.
  std::set<std::string> warned_;
};

}  // namespace

WaitClock& SteadyWaitClock() {
  static SteadyClock clock;
  return clock;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void PrintHasNameservers(const DebugPrintfFunc& printer, const std::string& name,
                         const std::vector<std::string>& nameservers) {
  printer("✨ [%s] has nameservers %s", name, JoinNames(nameservers));
}

Result<PropagationOutcome> RunPropagationWait(const PropagationWaitParams& params,
                                              const PropagationWaitDeps& deps,
                                              const DebugPrintfFunc& printer) {
  auto nameservers = deps.discover(params.name);
  if (!nameservers) return Fail(std::move(nameservers.error()));
  PrintHasNameservers(printer, params.name, *nameservers);

  WaitClock& clock = *deps.clock;
  const TimePoint wait_start = clock.Now();
  PropagationOutcome outcome;
  outcome.nameservers = *nameservers;
  // One slot per worker, written by that worker alone and read after it
  // has been joined.
  outcome.served_after.resize(nameservers->size());
  std::vector<Thread> workers;
  workers.reserve(nameservers->size());
  for (size_t i = 0; i < nameservers->size(); ++i) {
    const std::string& ns = (*nameservers)[i];
    clock.Enter();
    auto worker = Thread::Start(ThreadStack::kSmall, [&params, &deps, &printer, &clock, wait_start, ns,
                                                      slot = &outcome.served_after[i]] {
      *slot = Worker(params, deps, printer, wait_start, ns).Run();
      clock.Leave();
    });
    if (!worker) {
      QUILLON_FATALF("💀 [%s] Unable to start the DNS check of nameserver %s: %s", params.name, ns,
                     worker.error());
    }
    workers.push_back(std::move(*worker));
  }
  printer("✨ Waiting for %d parallel nameserver checks", nameservers->size());

  clock.Leave();
  for (auto& w : workers) w.Join();
  clock.Enter();
  printer("👍 [%s] Nameserver checks are done", params.name);

  if (params.wait_after >= Duration(1)) {
    printer("✨ Waiting %s after successful DNS checks", params.wait_after);
    clock.SleepUntil(AddSaturating(clock.Now(), params.wait_after));
  }
  return outcome;
}

// ---- The wait over the real resolver and sockets ------------------------------

Result<PropagationOutcome> WaitForChallengeOnAllNS(const std::string& content, const std::string& name,
                                                   Duration wait_timeout, Duration wait_between,
                                                   Duration wait_after, const DebugPrintfFunc& printer) {
  const PropagationWaitParams params{content, name, wait_timeout, wait_between, wait_after};
  PropagationWaitDeps deps;
  deps.discover = NameserversForFQDN;
  deps.probe = NameserverHasChallenge;
  if (Options().OptionSwitch("dns-check-every-address")) {
    deps.probe_every_address = NameserverAddressesHaveChallenge;
  }
  deps.options = &Options();
  deps.clock = &SteadyWaitClock();
  return RunPropagationWait(params, deps, printer);
}

void CheckChallengeOnAllNS(const std::string& content, const std::string& name, Duration wait_timeout,
                           Duration wait_between, Duration wait_after, const DebugPrintfFunc& printer) {
  if (auto done = WaitForChallengeOnAllNS(content, name, wait_timeout, wait_between, wait_after, printer);
      !done) {
    QUILLON_FATALF(kNameserverLookupFailed, name, name, done.error());
  }
}

}  // namespace quillon
