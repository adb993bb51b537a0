// The doctor's API check: the provider's read-only check, timed.
#include "doctor/api_check.h"

#include <chrono>
#include <string>

#include "challenge_provider.h"

namespace quillon {

// Makes one CheckAccess call and times it by the steady clock, so a change of the system time
// cannot distort the figure. Success becomes a plain line; an error becomes a problem carrying the
// provider's text.
void CheckApi(ChallengeProvider& provider, const std::string& name, Findings& findings) {
  const auto started = std::chrono::steady_clock::now();
  auto checked = provider.CheckAccess(name);
  const Duration elapsed = std::chrono::steady_clock::now() - started;
  const std::string host = provider.ShownHost();
  if (checked) {
    findings.Line("✅ API %s answered in %s (token accepted)", host, elapsed);
  } else {
    findings.Problem("💀 API %s: %s", host, checked.error());
  }
}

}  // namespace quillon
