// The doctor's DNSSEC checks, run with dns-check-signatures: what a
// validating resolver will make of the zone that holds the challenge name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dnssec/dnssec_records.h"
#include "doctor/dnssec_questions.h"
#include "doctor/findings.h"
#include "text/error.h"
#include "wait/nameservers.h"

namespace quillon {

// Asks each of the nameservers the nameserver check found (each address
// with dns-check-every-address), all side by side, for the SOA of the name
// and then for the DNSKEY set of its zone, both with the DO bit, looks the
// zone's DS set up through the resolver in use (the system resolver, or
// those of dns-resolver), and reports. The zone is the one the first SOA
// answer names (ZoneOfSoaAnswer).
void CheckZoneSignatures(const std::string& name, const NameserversToProbe& nameservers, Findings& findings);

// The lines for the answers about the zone at the moment `now`
// (DnssecTime): whether it is signed; per nameserver, whether its SOA and
// DNSKEY signatures are valid and how long they stay so; whether the
// parent's DS set (`ds`, as the resolver gave it) names a key of the zone
// that signs the DNSKEY set. 💀 for what makes a validator reject the
// zone's answers, ⚠️ for a signature that expires within a day and for what
// could not be checked.
void ReportZoneSignatures(const std::string& name, const DnsName& zone,
                          std::span<const ZoneSignatureAnswers> answers,
                          const Result<std::vector<DsData>>& ds, std::uint32_t now, Findings& findings);

}  // namespace quillon
