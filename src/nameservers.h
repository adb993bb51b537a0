// The nameserver walk: the authoritative nameservers of the zone that holds
// a name, found through the system resolver.
#pragma once

#include <string>
#include <vector>

#include "text/error.h"

namespace quillon {

inline constexpr ErrorKind kErrNoNameserver{"unable to find nameserver for domain"};

// The zone the walk stopped at (absolute, in canonical form) and its
// nameservers.
struct ZoneNameservers {
  std::string zone;
  std::vector<std::string> nameservers;
};

// Nameservers of the closest enclosing zone, walking towards the TLD.
Result<std::vector<std::string>> NameserversForFQDN(const std::string& name);
// The same walk, naming the zone too.
Result<ZoneNameservers> ZoneNameserversForFQDN(const std::string& name);

}  // namespace quillon
