// Temporary: endpoint and token selection is not built yet.
#include "command_setup.h"

namespace quillon {
std::shared_ptr<VESTRALClient> BuildLocalVestralClient(const DebugPrintfFunc&) {
  QUILLON_FATALF("💀 endpoint and token selection is not available in this build");
}
}  // namespace quillon
