// The doctor's write test: a test record written, waited for on every nameserver, removed.
#pragma once

#include <string>

#include "doctor/findings.h"

namespace quillon {

class VESTRALClient;

// Writes a TXT record with a random challenge text at the challenge name,
// waits for it as create does and removes it again, whatever the wait
// found; a record that stays behind is named with the command (of the
// program) that removes it from the domain. Without a client it only
// reports that it did not run.
void WriteTest(VESTRALClient* client, const std::string& program, const std::string& domain,
               const std::string& name, Findings& findings);

}  // namespace quillon
