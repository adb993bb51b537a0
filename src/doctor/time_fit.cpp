// The doctor's time fit: a create run's longest duration against the script time-out, in whole seconds.
#include "doctor/time_fit.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "challenge_names.h"
#include "challenge_provider.h"
#include "command_setup.h"
#include "wait/probe.h"

namespace quillon {
namespace {

using std::chrono::seconds;

// a + b, held at the ends of the range.
Duration SaturatingSum(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

}  // namespace

Duration CreateRunOverhead() {
  return kDnsLookupDeadline + kProviderRequestBound + kDnsLookupDeadline + ProbeBound();
}

Duration CreateRunBound(Duration wait_timeout, Duration wait_after) {
  // A final wait of zero or less is no pause at all.
  const Duration pause = std::max(wait_after, Duration(0));
  return SaturatingSum(SaturatingSum(wait_timeout, pause), CreateRunOverhead());
}

void CheckTimeLimits(Duration timeout, Duration after, Duration script_timeout, Findings& findings) {
  // Neither is a value anyone means; a fit computed from them would only
  // mislead.
  bool refused = false;
  if (script_timeout <= Duration(0)) {
    findings.Problem(
        "💀 script-timeout %s is no time-out: give simple-acme's Script.Timeout (600 seconds unless its "
        "settings.json says otherwise), such as --script-timeout 600s",
        script_timeout);
    refused = true;
  }
  if (after < Duration(0)) {
    findings.Problem("💀 dns-wait-after %s is negative: give 0s for no final pause, or the pause you meant",
                     after);
    refused = true;
  }
  if (refused) return;

  const Duration needed = CreateRunBound(timeout, after);
  if (needed <= script_timeout) {
    findings.Line("✅ dns-wait-timeout %s and dns-wait-after %s fit a script time-out of %s", timeout, after,
                  script_timeout);
    return;
  }
  // simple-acme's Script.Timeout is a number of seconds.
  const Duration room =
      std::chrono::floor<seconds>(SaturatingSum(script_timeout, -CreateRunBound(Duration(0), after)));
  std::string what;
  if (room >= kMinDnsWaitTimeout) {
    what = "set dns-wait-timeout to " + FormatDuration(room) + " or less";
  } else {
    what = "no dns-wait-timeout fits with this dns-wait-after";
  }
  // A sum beyond the largest duration is no Script.Timeout anyone can set.
  if (needed != Duration::max()) {
    what += (room >= kMinDnsWaitTimeout ? ", or raise Script.Timeout to " : "; raise Script.Timeout to ") +
            std::to_string(std::chrono::ceil<seconds>(needed).count()) + " or more";
  }
  findings.Line("⚠️ dns-wait-timeout %s and dns-wait-after %s do not fit a script time-out of %s: %s",
                timeout, after, script_timeout, what);
}

}  // namespace quillon
