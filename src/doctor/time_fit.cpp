// The doctor's time fit: a create run's longest duration against the script time-out, in whole seconds.
#include "doctor/time_fit.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "challenge_names.h"
#include "command_setup.h"
#include "probe.h"
#include "vestral_client.h"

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
  return kDnsLookupDeadline + VESTRALHttpOptions().overall_timeout + kDnsLookupDeadline + ProbeBound();
}

void CheckTimeLimits(Duration timeout, Duration after, Duration script_timeout, Findings& findings) {
  // A final wait of zero or less is no pause at all.
  const Duration pause = std::max(after, Duration(0));
  const Duration needed = SaturatingSum(SaturatingSum(timeout, pause), CreateRunOverhead());
  if (needed <= script_timeout) {
    findings.Line("✅ dns-wait-timeout %s and dns-wait-after %s fit a script time-out of %s", timeout, after,
                  script_timeout);
    return;
  }
  // simple-acme's Script.Timeout is a number of seconds.
  const auto needed_seconds = std::chrono::ceil<seconds>(needed).count();
  const Duration room =
      std::chrono::floor<seconds>(SaturatingSum(script_timeout, -SaturatingSum(pause, CreateRunOverhead())));
  std::string what;
  if (room >= kMinDnsWaitTimeout) {
    what = "set dns-wait-timeout to " + FormatDuration(room) + " or less, or raise Script.Timeout to " +
           std::to_string(needed_seconds) + " or more";
  } else {
    what = "no dns-wait-timeout fits with this dns-wait-after; raise Script.Timeout to " +
           std::to_string(needed_seconds) + " or more";
  }
  findings.Line("⚠️ dns-wait-timeout %s and dns-wait-after %s do not fit a script time-out of %s: %s",
                timeout, after, script_timeout, what);
}

}  // namespace quillon
