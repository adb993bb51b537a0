// Temporary: the propagation wait is not built yet.
#include "dns_utils.h"

namespace quillon {
void CheckChallengeOnAllNS(const std::string&, const std::string& name, Duration, Duration, Duration,
                           const DebugPrintfFunc&) {
  QUILLON_FATALF("💀 [%s] the DNS propagation wait is not available in this build", name);
}
}  // namespace quillon
