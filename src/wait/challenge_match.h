// The plain match, the judge of a probe without signatures checked: a
// server serves the challenge when its answer holds a record whose text is
// the challenge text. Only the answer section counts: not the RCODE, the AA
// bit, nor the owner, class or type of a record. Also the probes with it
// that the program and its tests call directly.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "wait/probe.h"

namespace quillon {

// The first answer record whose text form is the challenge text, or null.
const DnsWireRecord* MatchingRecord(const DnsMessage& reply, const std::string& content);
// An answer that came whole and holds such a record.
bool ServesChallenge(const DnsExchangeResult& answer, const std::string& content);

// Asks the challenge name's TXT record and looks for the challenge text.
class MatchJudge final : public ChallengeJudge {
 public:
  MatchJudge(std::string name, std::string content);

  Result<std::span<const std::uint8_t>> Begin() override;
  void Take(DnsExchangeResult answer) override;
  JudgeStep Step() override;

 private:
  const std::string name_;
  const std::string content_;
  std::vector<std::uint8_t> query_;
  bool served_ = false;
};

// One probe of one nameserver (UDP, then TCP); every failure is false.
bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content);
// The same probe of every address of the nameserver, looked up anew.
EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content);
// The probe of the given addresses, side by side.
EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content);

}  // namespace quillon
