// The doctor's time fit: whether a create run ends within simple-acme's Script.Timeout.
#pragma once

#include "cli/duration.h"
#include "doctor/findings.h"

namespace quillon {

// The longest a create run takes besides dns-wait-timeout and
// dns-wait-after: the alias look-up, the API request, the nameserver
// search and the last probe, which the time-out does not cut short (the
// 88 s of the time budget in the guide's page on simple-acme).
Duration CreateRunOverhead();

// The longest a create run takes with these wait durations:
// wait_timeout, the final pause (none when zero or less) and
// CreateRunOverhead(), held at the largest duration.
Duration CreateRunBound(Duration wait_timeout, Duration wait_after);

// A ✅ line when the wait durations fit the script time-out, otherwise a
// ⚠️ line with the largest dns-wait-timeout that fits and the
// Script.Timeout they need. A script time-out of zero or less, or a
// negative final wait, is refused with a 💀 line that says what to give.
void CheckTimeLimits(Duration wait_timeout, Duration wait_after, Duration script_timeout, Findings& findings);

}  // namespace quillon
