// The doctor's DNSSEC questions: each nameserver, or each of its
// addresses, asked side by side on one loop for the SOA of the challenge
// name and for its zone's DNSKEY set, with the DO bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// What one nameserver, or one address of it, answered.
struct ZoneSignatureAnswers {
  // "ns1.example.test." or, per address, "ns1.example.test. at 192.0.2.1:53".
  std::string where;
  // Why it was not asked: its addresses could not be looked up.
  std::optional<Error> not_asked;
  // The SOA question for the challenge name: the zone's SOA comes back in
  // the answer or, for a name below the apex, in the authority section.
  DnsExchangeResult soa;
  // The DNSKEY question for the zone's apex.
  DnsExchangeResult dnskey;
};

// Whom a question goes to: a nameserver by name, or one of its addresses.
struct ZoneQuestionTarget {
  std::string address;  // "host:53", when `one` is absent
  std::optional<DnsServerAddress> one;
};

// Asks every target that can be asked the same question, side by side on
// one loop, and puts each result into its slot of the answers.
void AskAll(const std::vector<ZoneQuestionTarget>& targets, std::vector<ZoneSignatureAnswers>& answers,
            const DnsName& qname, std::uint16_t type, DnsExchangeResult ZoneSignatureAnswers::*slot);

// The nameservers as targets, or every address of each, looked up side by
// side within one exchange's set-up limit.
void MakeTargets(const std::vector<std::string>& nameservers, bool every_address,
                 std::vector<ZoneQuestionTarget>& targets, std::vector<ZoneSignatureAnswers>& answers);

}  // namespace quillon
