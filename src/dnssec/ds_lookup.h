// The DS records of a zone as its parent serves them: the typed look-up of
// the resolver in use (dns/resolver.h), its records decoded.
#pragma once

#include <string>
#include <vector>

#include "dns/resolver.h"
#include "dnssec/dnssec_records.h"
#include "os/deadline_call.h"
#include "text/error.h"

namespace quillon {

// The DS records the resolver's answer holds at the name, as the parent
// zone serves them: an empty list when the name exists without any or does
// not exist (for validators both mean that no chain of trust leads into
// the zone). Fails on every other error, and on a DS record that cannot be
// decoded.
Result<std::vector<DsData>> LookupDS(const std::string& name, SteadyDeadline deadline);

}  // namespace quillon
