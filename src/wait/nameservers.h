// The nameservers a wait probes: those the administrator names with
// dns-nameservers, or else those of the walk, the authoritative
// nameservers of the zone that holds a name, found through the resolver in
// use (resolver.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/deadline_call.h"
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
// The same walk, naming the zone too. When `server_failure` is given, it
// gets the failure of the last NS look-up on the way whose servers failed
// or did not answer (kErrDnsServersFailed), if any: the walk went on above
// that name.
Result<ZoneNameservers> ZoneNameserversForFQDN(const std::string& name,
                                               std::optional<Error>* server_failure = nullptr);
// The same walk with every look-up bounded by the deadline.
Result<ZoneNameservers> ZoneNameserversForFQDN(const std::string& name, std::optional<Error>* server_failure,
                                               SteadyDeadline deadline);

struct NameserversToProbe {
  // As the lines show them and the probes contact them.
  std::vector<std::string> hosts;
  // From dns-nameservers: the walk did not run.
  bool given = false;
  // The zone the walk stopped at; empty when given.
  std::string zone;
};

// The nameservers of dns-nameservers when it is set, else the walk's. The
// list was checked before the run sent anything (ApplyDnsServerOptions).
Result<NameserversToProbe> FindNameserversToProbe(const std::string& name);

}  // namespace quillon
