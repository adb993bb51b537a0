// The two API actions of the hook: write and remove the challenge record.
#pragma once

#include <string>

#include "debug.h"
#include "platform/error.h"
#include "vestral_client.h"

namespace quillon {

Status DeployChallenge(VESTRALClient& client, const std::string& name, const std::string& content,
                       const DebugPrintfFunc& printer);
Status CleanChallenge(VESTRALClient& client, const std::string& name, const std::string& content,
                      const DebugPrintfFunc& printer);

}  // namespace quillon
