// The doctor's DNSSEC questions to every nameserver, on one loop.
#include "doctor/dnssec_questions.h"

#include <memory>
#include <utility>

#include "dns/dns_ask.h"
#include "dns/dns_loop.h"
#include "dns/server_lookup.h"
#include "dnssec/dnssec_names.h"
#include "os/secure_random.h"

namespace quillon {
namespace {

// The question with the DO bit, so that the answer carries the RRSIGs.
// An authoritative server is asked: no recursion desired.
Result<DnsBytes> SignedQuery(const DnsName& qname, std::uint16_t type) {
  auto id = BufferedSecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  DnsMessage query = MakeDnsQuery(*id, CanonicalDnsName(qname), type, false, kDnsEdnsUdpSize);
  DnsOptData opt;
  opt.dnssec_ok = true;
  query.additional = {MakeOptRecord(opt)};
  return EncodeDnsMessage(query);
}

}  // namespace

// Works by index: answers[i] belongs to targets[i], so both vectors must have the same length. The
// member pointer picks the field to fill, which lets one function serve the SOA round and the
// later DNSKEY round over the same answers.
void AskAll(const std::vector<ZoneQuestionTarget>& targets, std::vector<ZoneSignatureAnswers>& answers,
            const DnsName& qname, std::uint16_t type, DnsExchangeResult ZoneSignatureAnswers::*slot) {
  // Declared before the asks, so it is destroyed after them.
  DnsLoop loop;
  // Over UDP, then TCP (a DNSKEY set with its signatures often is
  // truncated), each question with its own query.
  std::vector<DnsBytes> queries(targets.size());
  std::vector<std::unique_ptr<DnsAsk>> asks(targets.size());
  std::size_t pending = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (answers[i].not_asked) continue;
    auto wire = SignedQuery(qname, type);
    // A query that cannot be built leaves its error in the slot and is not counted, so the loop
    // does not wait for it.
    if (!wire) {
      (answers[i].*slot).error = std::move(wire.error());
      continue;
    }
    queries[i] = std::move(*wire);
    const ZoneQuestionTarget& t = targets[i];
    // The one-element span points into targets, which outlives the loop run below.
    const DnsAskTarget target = t.one ? DnsAskTarget::At(std::span<const DnsServerAddress>(&*t.one, 1))
                                      : DnsAskTarget::Named(t.address, StartResolveDnsServer);
    asks[i] = StartDnsAsk(loop, target, queries[i], {}, [&answers, &pending, slot, i](DnsExchangeResult r) {
      answers[i].*slot = std::move(r);
      --pending;
    });
    ++pending;
  }
  loop.RunUntil([&pending] { return pending == 0; });
}

// Appends to both vectors in step, which AskAll relies on. With every_address, a nameserver with
// two addresses and one whose lookup failed give three entries in each.
void MakeTargets(const std::vector<std::string>& nameservers, bool every_address,
                 std::vector<ZoneQuestionTarget>& targets, std::vector<ZoneSignatureAnswers>& answers) {
  if (!every_address) {
    for (const auto& ns : nameservers) {
      // The name is resolved only when AskAll asks, so a failed lookup does not show in not_asked
      // here.
      targets.push_back({NameserverAddress(ns), std::nullopt});
      answers.emplace_back().where = ns;
    }
    return;
  }
  DnsLoop loop;
  // The outer optional stays empty until the callback has run; the Result inside tells a failed
  // lookup from a list of addresses.
  std::vector<std::optional<Result<std::vector<DnsServerAddress>>>> found(nameservers.size());
  std::vector<std::unique_ptr<LoopTask>> tasks;
  std::size_t pending = nameservers.size();
  for (std::size_t i = 0; i < nameservers.size(); ++i) {
    tasks.push_back(StartResolveDnsServer(loop, NameserverAddress(nameservers[i]),
                                          loop.Now() + DnsExchangeLimits{}.setup,
                                          [&found, &pending, i](Result<std::vector<DnsServerAddress>> r) {
                                            found[i] = std::move(r);
                                            --pending;
                                          }));
  }
  loop.RunUntil([&pending] { return pending == 0; });
  // Entries are added in the order of the nameservers, whichever lookup finished first.
  for (std::size_t i = 0; i < nameservers.size(); ++i) {
    if (!found[i] || !*found[i]) {
      ZoneSignatureAnswers& a = answers.emplace_back();
      a.where = nameservers[i];
      a.not_asked = found[i] ? found[i]->error() : Error("no address before the deadline");
      // A placeholder that keeps the indexes aligned; AskAll skips it because not_asked is set.
      targets.push_back({NameserverAddress(nameservers[i]), std::nullopt});
      continue;
    }
    for (const auto& address : **found[i]) {
      targets.push_back({"", address});
      answers.emplace_back().where = nameservers[i] + " at " + DnsServerAddressText(address);
    }
  }
}

}  // namespace quillon
