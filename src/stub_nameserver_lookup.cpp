// Temporary: nameserver discovery and the TXT probe are not built yet; the
// propagation wait links against these until they are.
#include "dns_utils.h"

namespace quillon {
Result<std::vector<std::string>> NameserversForFQDN(const std::string&) {
  return Fail(Error::Of(kErrNoNameserver));
}
bool NameserverHasChallenge(const std::string&, const std::string&, const std::string&) { return false; }
}  // namespace quillon
