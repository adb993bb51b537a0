// Temporary: the HTTPS client is not built yet.
#include "debug.h"
#include "vestral_client.h"

namespace quillon {
std::shared_ptr<VESTRALClient> NewVESTRALClient(const VESTRALConfig&) {
  QUILLON_FATALF("💀 the VESTRAL API client is not available in this build");
}
}  // namespace quillon
