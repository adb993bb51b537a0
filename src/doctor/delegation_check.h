// The doctor's delegation check: whether the nameservers that the parent's
// delegation of the zone names are those the zone names itself. Resolvers,
// a certificate authority's among them, follow the delegation; the wait
// probes the zone's own set. A nameserver that only the parent names is
// asked for the zone's SOA: one that does not serve the zone fails the
// resolvers that pick it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "doctor/findings.h"
#include "wait/delegation.h"
#include "wait/nameservers.h"

namespace quillon {

// Why a reply to the SOA question for the zone's apex shows that the
// nameserver does not serve the zone; nothing when it does.
std::optional<std::string> ZoneServiceFault(const DnsName& zone, const DnsExchangeResult& result);

// One line of the check.
struct DelegationLine {
  bool problem = false;  // a 💀 line
  std::string text;      // with its marker

  friend bool operator==(const DelegationLine&, const DelegationLine&) = default;
};

// The lines for the zone's own set and the delegation; `served` holds the
// reply of each name that only the delegation names (NamesNotIn order) to
// the SOA question. `domain_text` goes between the brackets.
//
//   the parent not found or no parent nameserver answered: ⚠️ with why
//   a parent nameserver that could not be asked:           ⚠️ with why
//   a name only the delegation has: ⚠️ when it serves the zone, else 💀
//   a name only the zone has:       ⚠️
//   the same sets, every parent nameserver answered:       ✅
std::vector<DelegationLine> JudgeDelegation(const std::string& domain_text, const ZoneNameservers& own,
                                            const Delegation& delegation,
                                            const std::vector<DnsExchangeResult>& served);

// The whole check for the challenge name's zone: the walk (unless the
// nameserver checks' is given), the delegation, the SOA question to each
// name only the delegation has, and the lines.
void CheckDelegation(const std::string& domain_text, const std::string& name,
                     const std::optional<ZoneNameservers>& walked, Findings& findings);

}  // namespace quillon
