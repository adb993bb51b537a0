// The doctor's check of the credentials file in use: who besides its owner may read its tokens.
#pragma once

#include <string>

#include "doctor/findings.h"

namespace quillon {

// A ⚠️ line naming the file, who else may read it and how to restrict it;
// nothing when no one else may.
void CheckCredentialsFileAccess(const std::string& path, Findings& findings);

}  // namespace quillon
