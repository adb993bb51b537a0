// The probe: does a nameserver serve the challenge record? It asks the
// nameserver, or each of its addresses, over UDP and then TCP, and hands
// every answer to a judge, which gives its verdict or a follow-up question
// for the same server, asked on the same engine within the probe's bound.
// The plain match (challenge_match.h) and the check of signatures
// (challenge_signatures.h) are judges. Each probe is a task on a DnsLoop,
// so that the probes of every nameserver run side by side on one thread;
// the functions without a loop run one on a loop of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/duration.h"
#include "dns/dns_ask.h"
#include "dns/dns_exchange.h"
#include "dns/dns_loop.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// What a probe found at one server: the nameserver, or one of its addresses.
struct ProbeVerdict {
  enum class Outcome {
    kNotServed,    // no record with the challenge text, or no usable answer
    kServed,       // there, and validly signed where signatures are checked
    kBadlySigned,  // there, but its signature does not hold
  };
  Outcome outcome = Outcome::kNotServed;
  // For kBadlySigned: what is wrong, as a line shows it. For kServed with
  // unchecked_decides: what is wrong with the signature that was checked.
  std::string reason;
  // The zone's keys use only algorithms not checked here: the record
  // counts when present, unchecked.
  bool unchecked_algorithms = false;
  // The record counts only through a signature of an algorithm not checked
  // here, where one that is checked does not hold.
  bool unchecked_decides = false;
  // The server's key set breaks the chain of trust from the parent's DS
  // records, as a line of its own says it (without the challenge name);
  // nothing it serves can count.
  std::string zone_fault;

  bool found() const { return outcome == Outcome::kServed; }

  static ProbeVerdict ServedIf(bool found) {
    ProbeVerdict v;
    if (found) v.outcome = Outcome::kServed;
    return v;
  }
  static ProbeVerdict Served() { return ServedIf(true); }
  static ProbeVerdict BadlySigned(std::string reason) {
    ProbeVerdict v;
    v.outcome = Outcome::kBadlySigned;
    v.reason = std::move(reason);
    return v;
  }
};

// What a judge makes of the answers so far: its verdict, or the question
// to ask the same server next.
struct JudgeStep {
  std::optional<ProbeVerdict> verdict;
  // The encoded question, held by the judge until its answer is taken.
  std::span<const std::uint8_t> follow_up;
};

// Reads the answers one server gives a probe. A judge serves one server
// (the nameserver, or one address of it) for the whole wait, and may keep
// what it learns of it from one probe to the next.
class ChallengeJudge {
 public:
  virtual ~ChallengeJudge() = default;
  // A probe begins: the encoded question it asks first, held by the judge,
  // or why none can be asked (the server then does not serve the record).
  virtual Result<std::span<const std::uint8_t>> Begin() = 0;
  // The answer to the question last asked. A probe of every address hands
  // each address its answer before it asks any judge for its step, so that
  // what one server served (the zone's keys) counts for the others.
  virtual void Take(DnsExchangeResult answer) = 0;
  virtual JudgeStep Step() = 0;
};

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
  // parent's DS (ProbeVerdict::zone_fault), once each.
  std::vector<std::pair<std::string, std::string>> unchecked_decides;
  std::vector<std::string> zone_faults;

  // Every address that could be asked serves the record, and there was one.
  bool found() const { return !served.empty() && not_served.empty() && badly_signed.empty(); }
};

using VerdictDone = std::function<void(ProbeVerdict)>;
using EveryAddressProbeDone = std::function<void(EveryAddressProbe)>;
// The judge of each address, by the address with its port (as
// DnsServerAddressText writes it), so that two servers on one host have
// one each; it must outlive the probe.
using AddressJudges = std::function<ChallengeJudge&(const std::string& address)>;

// The probe of a nameserver by its name, each exchange looking the name up
// anew. A worker of the wait keeps one for all its probes, so that what a
// probe needs is made once. The judge must outlive it.
class Probe final : public LoopTask {
 public:
  Probe(DnsLoop& loop, const std::string& nameserver, ChallengeJudge& judge);
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // One probe, giving up one under way; `done` runs on the loop's thread,
  // never from within Start.
  void Start(VerdictDone done);

 private:
  void Ask(std::span<const std::uint8_t> question, bool follow_up);
  void Answered(DnsExchangeResult answer);
  void End(ProbeVerdict verdict);

  DnsLoop& loop_;
  const std::string address_;  // "host:port"
  ChallengeJudge& judge_;
  VerdictDone done_;
  DnsAsk ask_;
  LoopTimer unasked_;  // no question could be asked: not served
  LoopClock::TimePoint deadline_{};
};

// A probe of the nameserver on a Probe of its own.
std::unique_ptr<LoopTask> StartProbe(DnsLoop& loop, const std::string& nameserver, ChallengeJudge& judge,
                                     VerdictDone done);
// The same probe of every address of the nameserver, looked up anew within
// the set-up limit of one exchange (a failed lookup gives no address at
// all), all of them side by side: so the whole takes no longer than one
// address would. Over UDP a datagram that does not decode is dropped and
// reading goes on; an address this host cannot send to is not asked again.
std::unique_ptr<LoopTask> StartEveryAddressProbe(DnsLoop& loop, const std::string& nameserver,
                                                 AddressJudges judges, EveryAddressProbeDone done);

// The same on a loop of their own; the last with the addresses given.
ProbeVerdict ProbeNameserver(const std::string& nameserver, ChallengeJudge& judge);
EveryAddressProbe ProbeEveryAddress(const std::string& nameserver, AddressJudges judges);
EveryAddressProbe ProbeAddresses(std::span<const DnsServerAddress> addresses, AddressJudges judges);

// The probe's query for the name: the type asked, a fresh random ID,
// recursion desired, EDNS(0) with the UDP payload size, and the DO bit in
// the OPT record when asked, so that the answer carries its RRSIGs.
Result<DnsBytes> ProbeQuery(const DnsName& qname, std::uint16_t type, bool dnssec_ok);
// A fresh random ID in an encoded query (its first two bytes), for the
// same question asked again.
Status RenewQueryId(std::span<std::uint8_t> query);
// The query for the challenge name: TXT, canonical name. Fails for a name
// the wire cannot carry.
Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name);
Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name, bool dnssec_ok);

// How long one probe may take at most: set-up and exchange over UDP, then
// the same over TCP. Follow-up questions share it.
Duration ProbeBound();

}  // namespace quillon
