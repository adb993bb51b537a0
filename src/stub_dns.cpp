// Temporary: challenge names and DNS lookups are not built yet.
#include "dns_utils.h"

namespace quillon {
std::string BuildAcmeChallengeFQDN(std::string_view domain) {
  std::string d(domain);
  if (d.empty() || d.back() != '.') d += '.';
  return "_acme-challenge." + d;
}
std::string ResolveChallengeFQDN(const std::string& name, const DebugPrintfFunc&) { return name; }
}  // namespace quillon
