// Temporary: the API client and actions are not built yet.
#include "vestral_actions.h"

namespace quillon {
Status DeployChallenge(VESTRALClient&, const std::string&, const std::string&, const DebugPrintfFunc&) {
  return Fail("the VESTRAL API client is not available in this build");
}
Status CleanChallenge(VESTRALClient&, const std::string&, const std::string&, const DebugPrintfFunc&) {
  return Fail("the VESTRAL API client is not available in this build");
}
}  // namespace quillon
