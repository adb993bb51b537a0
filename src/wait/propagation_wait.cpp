// The propagation wait: one worker per nameserver, each with the small
// schedule described in propagation_wait.h, all of them on one loop.
#include "wait/propagation_wait.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "challenge_names.h"
#include "cli/option_store.h"
#include "dns/dns_text.h"
#include "dnssec/dnssec_verify.h"
#include "dnssec/ds_lookup.h"
#include "nameserver_options.h"
#include "wait/challenge_match.h"
#include "wait/nameservers.h"
#include "wait/zone_of_name.h"

namespace quillon {
namespace {

using TimePoint = WaitClock::TimePoint;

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

// The judge of every answer of the wait: with signatures checked the
// signed check, else the plain match.
std::unique_ptr<ChallengeJudge> MakeJudge(const PropagationWaitParams& params, SignatureCheck* check) {
  if (check != nullptr) return std::make_unique<SignatureJudge>(params.name, params.content, *check);
  return std::make_unique<MatchJudge>(params.name, params.content);
}

// What the workers of one wait say once for all of them.
struct WaitNotes {
  bool warned_unchecked = false;
  bool warned_unchecked_decides = false;
  std::set<std::string> zone_faults;
};

// The checks of one nameserver as state on the wait's loop. Between probes
// it waits on one timer for its next decision (the first probe, the next
// tick or the time-out, whichever comes first); while a probe runs it
// waits for the probe alone, and ticks and the time-out that fall meanwhile
// are counted at the decision after it.
class Worker {
 public:
  Worker(const PropagationWaitParams& params, const PropagationWaitDeps& deps, const DebugPrintfFunc& printer,
         DnsLoop& loop, TimePoint wait_start, std::string nameserver, std::function<void()> ended,
         SignatureCheck* check, WaitNotes& notes)
      : params_(params),
        deps_(deps),
        check_(check),
        notes_(notes),
        printer_(printer),
        loop_(loop),
        wait_start_(wait_start),
        nameserver_(std::move(nameserver)),
        // A period of zero or less cannot tick; the command line never gives one.
        period_(std::max(params.wait_between, Duration(1))),
        // Every worker starts as the checks begin.
        first_probe_at_(AddSaturating(wait_start, kFirstProbeDelay)),
        timeout_at_(AddSaturating(wait_start, params.wait_timeout)),
        next_tick_(AddSaturating(wait_start, period_)),
        ended_(std::move(ended)),
        wake_(loop, [this] { Decide(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start() {
    printer_("✨ [%s] Started new worker task to check DNS challenge on nameserver %s", params_.name,
             nameserver_);
    Decide();
  }

  // The time after which the nameserver served the challenge, or nothing
  // when the worker timed out.
  const std::optional<Duration>& served_after() const { return served_after_; }

 private:
  void Decide() {
    const TimePoint now = loop_.Now();
    CollectTicks(now);
    const bool first_due = first_probe_pending_ && now >= first_probe_at_;
    const bool probe_due = first_due || held_ticks_ > 0;
    const bool timed_out = now >= timeout_at_;

    // Once the time-out has passed, the next decision ends the wait,
    // whatever ticks are held: each worker ends at most one probe after it.
    if (probe_due && !timed_out) {
      if (first_due) {
        first_probe_pending_ = false;
      } else {
        --held_ticks_;
      }
      return StartProbe();
    }
    if (timed_out) {
      printer_("💀 [%s] DNS check on nameserver »%s« timed out after %s", params_.name, nameserver_,
               params_.wait_timeout);
      return End(std::nullopt);
    }
    TimePoint wake = std::min(timeout_at_, next_tick_);
    if (first_probe_pending_) wake = std::min(wake, first_probe_at_);
    wake_.ArmAt(wake);
  }

  void StartProbe() {
    const std::string& name = params_.name;
    const std::string& content = params_.content;
    if (check_ != nullptr && deps_.start_signed_probe) {
      probe_ = deps_.start_signed_probe(loop_, nameserver_, name, content, *check_, fake_keys_,
                                        [this](SignedProbeResult result) {
                                          loop_.Dispose(std::move(probe_));
                                          Probed(result);
                                        });
      return;
    }
    EveryAddressProbeDone every_done = [this](EveryAddressProbe probe) {
      loop_.Dispose(std::move(probe_));
      ProbedEveryAddress(probe);
    };
    VerdictDone done = [this](ProbeVerdict verdict) {
      loop_.Dispose(std::move(probe_));
      Probed(verdict);
    };
    if (deps_.probe_every_address) {
      probe_ =
          DeliverLater(loop_, deps_.probe_every_address(nameserver_, name, content), std::move(every_done));
    } else if (deps_.start_probe) {
      probe_ = deps_.start_probe(loop_, nameserver_, name, content, [done = std::move(done)](bool found) {
        done(ProbeVerdict::ServedIf(found));
      });
    } else if (deps_.probe) {
      probe_ = DeliverLater(loop_, ProbeVerdict::ServedIf(deps_.probe(nameserver_, name, content)),
                            std::move(done));
    } else if (deps_.every_address) {
      probe_ = StartEveryAddressProbe(
          loop_, nameserver_,
          [this](const std::string& address) -> ChallengeJudge& {
            auto& judge = address_judges_[address];
            if (!judge) judge = MakeJudge(params_, check_);
            return *judge;
          },
          std::move(every_done));
    } else {
      if (!judge_) {
        judge_ = MakeJudge(params_, check_);
        nameserver_probe_ = std::make_unique<Probe>(loop_, nameserver_, *judge_);
      }
      nameserver_probe_->Start([this](ProbeVerdict verdict) { Probed(verdict); });
    }
  }

  // A probe of the nameserver ended: its lines, then the next decision.
  void Probed(const ProbeVerdict& verdict) {
    if (verdict.unchecked_algorithms) WarnUnchecked();
    if (!verdict.zone_fault.empty()) TellZoneFault(verdict.zone_fault);
    if (verdict.found() && verdict.unchecked_decides) WarnUncheckedDecides(nameserver_, verdict.reason);
    if (verdict.found()) {
      const Duration after = Elapsed();
      printer_("✅ [%s] Challenge is available on %s (after %s)", params_.name, nameserver_, after);
      return End(after);
    }
    if (FailureLogging()) {
      if (verdict.outcome == ProbeVerdict::Outcome::kBadlySigned) {
        printer_("🔧️ [%s] Challenge is on %s but its signature is not valid: %s", params_.name,
                 nameserver_, verdict.reason);
      } else {
        printer_("🔧️ [%s] Challenge is NOT yet available on %s", params_.name, nameserver_);
      }
    }
    Decide();
  }

  // Once per wait, whichever worker sees it first.
  void WarnUnchecked() {
    if (notes_.warned_unchecked) return;
    notes_.warned_unchecked = true;
    printer_(
        "⚠️ [%s] Zone %s is signed only with DNSSEC algorithms not checked here; its signatures are "
        "not checked",
        params_.name, DnsNameText(check_->zone));
  }

  void WarnUncheckedDecides(const std::string& where, const std::string& reason) {
    if (notes_.warned_unchecked_decides) return;
    notes_.warned_unchecked_decides = true;
    printer_(
        "⚠️ [%s] Challenge is on %s with a signature that does not hold (%s) and one in a DNSSEC "
        "algorithm not checked here, which decides: validators that try each signature accept the "
        "record, those that give up at the first that fails reject it; it counts unchecked",
        params_.name, where, reason);
  }

  // A key set that breaks the chain of trust: once per wait for each way.
  void TellZoneFault(const std::string& line) {
    if (!notes_.zone_faults.insert(line).second) return;
    printer_("💀 [%s] %s", params_.name, line);
  }

  // A probe of every address ended: its lines; done when every address
  // that could be asked serves the challenge.
  void ProbedEveryAddress(const EveryAddressProbe& probe) {
    for (const auto& [address, reason] : probe.unreachable) {
      if (!warned_.insert(address).second) continue;
      printer_("⚠️ [%s] Address %s of %s cannot be reached from this host (%s); it is not checked",
               params_.name, address, nameserver_, reason);
    }
    if (probe.unchecked_algorithms) WarnUnchecked();
    for (const auto& line : probe.zone_faults) TellZoneFault(line);
    if (probe.found() && !probe.unchecked_decides.empty()) {
      const auto& [address, reason] = probe.unchecked_decides.front();
      WarnUncheckedDecides(nameserver_ + " at " + address, reason);
    }
    if (probe.found()) {
      const Duration after = Elapsed();
      printer_("✅ [%s] Challenge is available on %s at %s (after %s)", params_.name, nameserver_,
               JoinNames(probe.served), after);
      return End(after);
    }
    if (FailureLogging()) {
      // No address to name: the lookup failed, or none could be asked.
      if (probe.not_served.empty() && probe.badly_signed.empty()) {
        printer_("🔧️ [%s] Challenge is NOT yet available on %s", params_.name, nameserver_);
      } else if (!probe.not_served.empty()) {
        printer_("🔧️ [%s] Challenge is NOT yet available on %s at %s", params_.name, nameserver_,
                 JoinNames(probe.not_served));
      }
      for (const auto& [address, reason] : probe.badly_signed) {
        printer_("🔧️ [%s] Challenge is on %s at %s but its signature is not valid: %s", params_.name,
                 nameserver_, address, reason);
      }
    }
    Decide();
  }

  void End(std::optional<Duration> served_after) {
    served_after_ = served_after;
    wake_.Disarm();
    ended_();
  }

  Duration Elapsed() { return Duration(loop_.Now() - wait_start_); }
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
  // With signatures checked: the wait's check, and what the wait says once.
  SignatureCheck* check_;
  WaitNotes& notes_;
  // The judge of the nameserver's answers, or of each address's, made at
  // its first probe and kept for the wait.
  std::unique_ptr<ChallengeJudge> judge_;
  std::map<std::string, std::unique_ptr<ChallengeJudge>> address_judges_;
  // The probe of the nameserver by its name, kept for the wait.
  std::unique_ptr<Probe> nameserver_probe_;
  // What a fake signed probe keeps of the zone's keys.
  ZoneKeyState fake_keys_;
  const DebugPrintfFunc& printer_;
  DnsLoop& loop_;
  const TimePoint wait_start_;
  const std::string nameserver_;
  const Duration period_;
  const TimePoint first_probe_at_;
  const TimePoint timeout_at_;
  TimePoint next_tick_;
  bool first_probe_pending_ = true;
  int held_ticks_ = 0;
  std::function<void()> ended_;
  std::optional<Duration> served_after_;
  // Addresses already warned about as unreachable.
  std::set<std::string> warned_;
  std::unique_ptr<LoopTask> probe_;  // the probe under way
  LoopTimer wake_;                   // the next decision, between probes
};

}  // namespace

WaitClock& SteadyWaitClock() { return SteadyLoopClock(); }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void PrintHasNameservers(const DebugPrintfFunc& printer, const std::string& name,
                         const std::vector<std::string>& nameservers, bool given,
                         const std::vector<std::string>& delegated) {
  if (given) {
    printer("✨ [%s] has nameservers %s (from dns-nameservers)", name, JoinNames(nameservers));
  } else if (!delegated.empty()) {
    printer("✨ [%s] has nameservers %s (%s also from the parent's delegation)", name, JoinNames(nameservers),
            JoinNames(delegated));
  } else {
    printer("✨ [%s] has nameservers %s", name, JoinNames(nameservers));
  }
}

namespace {

// The parent's DS set of the zone, looked up once, decides how the wait
// judges signatures, as it decides how validators do: without a DS that
// they can follow the zone counts as unsigned (no check); with one, every
// key set must continue its chain; when it cannot be had, the zone's own
// keys are trusted. Says so in one line where the check is not the usual.
void ApplyParentDs(const std::string& name, const PropagationWaitDeps& deps,
                   std::optional<SignatureCheck>& check, const DebugPrintfFunc& printer) {
  if (!deps.lookup_ds) return;
  const std::string zone = DnsNameText(check->zone);
  auto ds = deps.lookup_ds(check->zone);
  if (!ds) {
    printer(
        "⚠️ [%s] The DS set of zone %s could not be looked up (%s): signatures are checked with the "
        "zone's own keys",
        name, zone, ds.error());
    return;
  }
  if (ds->empty()) {
    printer(
        "ℹ️ [%s] Zone %s has no DS record at its parent: validators treat it as unsigned, and its "
        "signatures are not checked",
        name, zone);
    check.reset();
    return;
  }
  check->ds = DsUsableByValidators(*ds);
  if (check->ds.empty()) {
    printer(
        "ℹ️ [%s] The DS records of zone %s at its parent have only digest types or algorithms "
        "validators do not know: validators treat it as unsigned, and its signatures are not checked",
        name, zone);
    check.reset();
  }
}

}  // namespace

Result<PropagationOutcome> RunPropagationWait(const PropagationWaitParams& params,
                                              const PropagationWaitDeps& deps,
                                              const DebugPrintfFunc& printer) {
  std::optional<SignatureCheck> check;
  Result<std::vector<std::string>> nameservers = std::vector<std::string>{};
  if (deps.discover_zone) {
    auto found = deps.discover_zone(params.name);
    if (!found) return Fail(std::move(found.error()));
    auto zone = ParseDnsName(found->zone);
    if (!zone) return Fail(std::move(zone.error()));
    check = SignatureCheck{std::move(*zone), deps.wall_now, {}, false};
    nameservers = std::move(found->nameservers);
  } else {
    nameservers = deps.discover(params.name);
    if (!nameservers) return Fail(std::move(nameservers.error()));
  }
  std::vector<std::string> delegated;
  std::optional<Delegation> delegation;
  if (deps.lookup_delegation) {
    delegation = deps.lookup_delegation(params.name);
    delegated = NamesNotIn(delegation->nameservers, *nameservers);
    nameservers->insert(nameservers->end(), delegated.begin(), delegated.end());
  }
  PrintHasNameservers(printer, params.name, *nameservers, deps.nameservers_given, delegated);
  if (delegation && !delegation->Found()) {
    printer(
        "⚠️ [%s] The parent's delegation of zone %s could not be looked up (%s): only the zone's own "
        "nameservers are probed",
        params.name, delegation->zone, delegation->Why());
  }
  if (check) ApplyParentDs(params.name, deps, check, printer);

  WaitClock& clock = *deps.clock;
  PropagationOutcome outcome;
  outcome.nameservers = *nameservers;
  outcome.served_after.resize(nameservers->size());
  {
    DnsLoop loop(clock);
    const TimePoint wait_start = loop.Now();
    std::size_t ended = 0;
    WaitNotes notes;
    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(nameservers->size());
    for (const std::string& ns : *nameservers) {
      workers.push_back(std::make_unique<Worker>(
          params, deps, printer, loop, wait_start, ns, [&ended] { ++ended; }, check ? &*check : nullptr,
          notes));
    }
    for (auto& w : workers) w->Start();
    printer("✨ Waiting for %d parallel nameserver checks", nameservers->size());
    loop.RunUntil([&] { return ended == workers.size(); });
    for (std::size_t i = 0; i < workers.size(); ++i) outcome.served_after[i] = workers[i]->served_after();
  }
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
  auto given = GivenNameservers();
  if (!given) return Fail(std::move(given.error()));
  if (*given) {
    // The walk does not run.
    deps.discover = [hosts = **given](const std::string&) -> Result<std::vector<std::string>> {
      return hosts;
    };
    deps.nameservers_given = true;
  } else {
    deps.discover = NameserversForFQDN;
  }
  deps.every_address = Options().OptionSwitch("dns-check-every-address");
  // The DS and delegation look-ups share the nameserver search's time:
  // together they take no longer than the search alone may.
  auto search_deadline = std::make_shared<SteadyDeadline>();
  // The zone the walk found, for the delegation look-up. The switch is
  // refused with dns-nameservers (ApplyDnsServerOptions): the walk runs.
  auto walked_zone = std::make_shared<std::string>();
  const bool delegation = Options().OptionSwitch("dns-check-delegation") && !*given;
  if (delegation) {
    deps.discover = [search_deadline,
                     walked_zone](const std::string& fqdn) -> Result<std::vector<std::string>> {
      *search_deadline = std::chrono::steady_clock::now() + kDnsLookupDeadline;
      auto found = ZoneNameserversForFQDN(fqdn, nullptr, *search_deadline);
      if (!found) return Fail(std::move(found.error()));
      *walked_zone = found->zone;
      return std::move(found->nameservers);
    };
    deps.lookup_delegation = [search_deadline, walked_zone](const std::string&) {
      return LookupDelegation(*walked_zone, *search_deadline);
    };
  }
  if (Options().OptionSwitch("dns-check-signatures")) {
    if (*given) {
      // No walk names the zone: the given nameservers' SOA answer does.
      deps.discover_zone = [hosts = **given,
                            search_deadline](const std::string& fqdn) -> Result<ZoneNameservers> {
        *search_deadline = std::chrono::steady_clock::now() + kDnsLookupDeadline;
        auto zone = ZoneOfNameAt(hosts, fqdn);
        if (!zone) return Fail(std::move(zone.error()));
        return ZoneNameservers{DnsNameText(*zone), hosts};
      };
    } else {
      deps.discover_zone = [&printer, search_deadline, walked_zone](const std::string& fqdn) {
        *search_deadline = std::chrono::steady_clock::now() + kDnsLookupDeadline;
        std::optional<Error> failed;
        auto found = ZoneNameserversForFQDN(fqdn, &failed, *search_deadline);
        if (found) *walked_zone = found->zone;
        if (failed) {
          printer(
              "ℹ️ [%s] The resolver failed during the nameserver search (%s): a validating resolver "
              "fails the names of a zone whose signatures it finds bogus, and the search then went on to "
              "the zone above",
              fqdn, *failed);
        }
        return found;
      };
    }
    deps.lookup_ds = [search_deadline](const DnsName& zone) {
      return LookupDS(DnsNameText(zone), *search_deadline);
    };
    deps.wall_now = [] { return DnssecTime(std::chrono::system_clock::now()); };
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
