// The probe: does a nameserver serve the challenge record? One TXT query
// over UDP, then TCP, to the nameserver or to each of its addresses. Each
// probe is a task on a DnsLoop, so that the probes of every nameserver run
// side by side on one thread; the functions without a loop run one on a
// loop of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "dns/dns_exchange.h"
#include "text/error.h"
#include "wait/challenge_signatures.h"

namespace quillon {

// What one probe of every address of a nameserver found: the addresses
// without port or brackets, each list in the resolver's order.
struct EveryAddressProbe {
  std::vector<std::string> served;
  std::vector<std::string> not_served;
  // The addresses this host cannot send to at all, each with the system's
  // reason; they are not asked and do not count.
  std::vector<std::pair<std::string, std::string>> unreachable;
  // With signatures checked: the addresses that serve the record without a
  // valid signature, each with what is wrong; and whether some address
  // served it from a zone signed only with algorithms not checked here.
  std::vector<std::pair<std::string, std::string>> badly_signed;
  bool unchecked_algorithms = false;
  // The addresses whose record counts only through a signature of an
  // algorithm not checked here, each with what is wrong with the checked
  // one; and the lines of key sets that break the chain of trust from the
  // parent's DS (SignedProbeResult::zone_fault), once each.
  std::vector<std::pair<std::string, std::string>> unchecked_decides;
  std::vector<std::string> zone_faults;

  // Every address that could be asked serves the record, and there was one.
  bool found() const { return !served.empty() && not_served.empty() && badly_signed.empty(); }
};

// One TXT probe of one nameserver (UDP, then TCP); every failure is false.
bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content);

// The same probe of every address of the nameserver, looked up anew, all
// of them side by side; a failed lookup gives no address at all.
EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content);
// The probe of the given addresses, side by side: UDP to each, then TCP to
// those that sent no reply or a truncated one, so that the whole probe
// takes no longer than one address would.
EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content);
// The probe's query for the challenge name, encoded: TXT, canonical name,
// a fresh random ID, recursion desired, EDNS(0) with the UDP payload size.
// Fails for a name the wire cannot carry.
Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name);
// The same with the DO bit set in the OPT record, so that the answer
// carries the record's RRSIGs.
Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name, bool dnssec_ok);
// The query for the zone's DNSKEY set, as the probe's but for DNSKEY at the
// apex, the DO bit set.
Result<std::vector<std::uint8_t>> ZoneKeysQuery(const DnsName& zone);

// The same probes on a loop: `done` gets what the function above returns,
// on the loop's thread (the rules of dns_loop.h).
using ProbeDone = std::function<void(bool)>;
using EveryAddressProbeDone = std::function<void(EveryAddressProbe)>;
std::unique_ptr<LoopTask> StartNameserverProbe(DnsLoop& loop, const std::string& nameserver,
                                               const std::string& name, const std::string& content,
                                               ProbeDone done);
std::unique_ptr<LoopTask> StartNameserverAddressesProbe(DnsLoop& loop, const std::string& nameserver,
                                                        const std::string& name, const std::string& content,
                                                        EveryAddressProbeDone done);
std::unique_ptr<LoopTask> StartAddressesProbe(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                              const std::string& name, const std::string& content,
                                              EveryAddressProbeDone done);

// The probes with signatures checked (challenge_signatures.h): the TXT
// query with the DO bit, then, when the record is there and the zone's
// keys are not known yet or lack the key a signature names, the DNSKEY
// query to the same server (UDP, then TCP), kept in the worker's state for
// the next probes. The check and the state must outlive the task; the
// probe notes in the check when the zone's keys were served.
using SignedProbeDone = std::function<void(SignedProbeResult)>;
std::unique_ptr<LoopTask> StartSignedNameserverProbe(DnsLoop& loop, const std::string& nameserver,
                                                     const std::string& name, const std::string& content,
                                                     SignatureCheck& check, ZoneKeyState& keys,
                                                     SignedProbeDone done);
// Every address with the keys each address served, by address text.
using AddressKeyStates = std::map<std::string, ZoneKeyState>;
std::unique_ptr<LoopTask> StartSignedNameserverAddressesProbe(DnsLoop& loop, const std::string& nameserver,
                                                              const std::string& name,
                                                              const std::string& content,
                                                              SignatureCheck& check, AddressKeyStates& keys,
                                                              EveryAddressProbeDone done);
// The signed probe of one nameserver on a loop of its own.
SignedProbeResult NameserverHasSignedChallenge(const std::string& nameserver, const std::string& name,
                                               const std::string& content, SignatureCheck& check,
                                               ZoneKeyState& keys);

// How long one probe may take at most: set-up and exchange over UDP, then
// the same over TCP.
Duration ProbeBound();

}  // namespace quillon
