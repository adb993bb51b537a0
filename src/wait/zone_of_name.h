// The zone of a name: the one rule that reads it from an answer to the SOA
// question for the name, which the wait and the doctor's DNSSEC check
// share, and the search for it at nameservers an administrator names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_loop.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// The zone an answer to the SOA question for `name` names, in canonical
// form: the owner of the first SOA record of class IN at or above the
// name, in the answer section (the name is the zone's apex), else in the
// authority section (a name below it). Nothing when there is none.
std::optional<DnsName> ZoneOfSoaAnswer(const DnsMessage& reply, const DnsName& name);

// The zone of the name as the given nameservers see it, for a wait whose
// nameservers the administrator names (the walk does not run): asked in
// order for the SOA of the name (UDP, then TCP) until one answers with it,
// all within the 10 seconds the nameserver search would have had.
using ZoneDone = std::function<void(Result<DnsName>)>;
std::unique_ptr<LoopTask> StartZoneOfName(DnsLoop& loop, const std::vector<std::string>& nameservers,
                                          const std::string& name, ZoneDone done);
Result<DnsName> ZoneOfNameAt(const std::vector<std::string>& nameservers, const std::string& name);

}  // namespace quillon
