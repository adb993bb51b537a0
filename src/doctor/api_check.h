// The doctor's API check: one read-only request with the configured token.
#pragma once

#include <string>

#include "doctor/findings.h"

namespace quillon {

class ChallengeProvider;

// The provider's read-only check at the challenge name: a ✅ line with the
// time the API took, or a 💀 line with the provider's error, which says
// what to do where an administrator can mend it from here.
void CheckApi(ChallengeProvider& provider, const std::string& name, Findings& findings);

}  // namespace quillon
