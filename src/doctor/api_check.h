// The doctor's API check: one read-only transaction with the configured token.
#pragma once

#include <string>

#include "doctor/findings.h"

namespace quillon {

class VESTRALClient;

// Lists the TXT records at the challenge name: a ✅ line with the time the
// API took, or a 💀 line with the client's error and, where an
// administrator can mend it from here, what to do.
void CheckApi(VESTRALClient& client, const std::string& name, Findings& findings);

}  // namespace quillon
