// The doctor's write test: a test record written, waited for on every nameserver, removed.
#pragma once

#include <string>

#include "doctor/findings.h"

namespace quillon {

class ChallengeProvider;

// Writes a TXT record with a random challenge text at the challenge name
// through the provider, waits for it as create does and removes it again,
// whatever the wait found; a record that stays behind is named with the
// command (of the program) that removes it from the domain.
void WriteTest(ChallengeProvider& provider, const std::string& program, const std::string& domain,
               const std::string& name, Findings& findings);

}  // namespace quillon
