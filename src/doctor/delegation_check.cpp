// The doctor's delegation check: the zone's own NS set against the parent's delegation, and the SOA
// question to each nameserver that only the delegation names.
#include "doctor/delegation_check.h"

#include <chrono>
#include <utility>

#include "dns/dns_address.h"
#include "dns/dns_text.h"
#include "text/shown_text.h"
#include "wait/probe.h"
#include "wait/propagation_wait.h"

namespace quillon {

// Compares the nameservers a zone names for itself with those its parent delegates to, and reports
// each difference. CheckDelegation gathers both sets and asks the delegation-only servers for the
// zone's SOA; JudgeDelegation then turns this data into lines without asking anything itself.
// ZoneServiceFault decides whether one such reply proves service, with nullopt meaning that it
// does. The replies are matched to the servers by position, so both steps must derive the extra
// names from the same two lists.
std::optional<std::string> ZoneServiceFault(const DnsName& zone, const DnsExchangeResult& result) {
  if (!result.has_reply) return "no answer (" + (result.error ? result.error->message() : "") + ")";
  if (result.error) return result.error->message();
  const DnsHeader& h = result.reply.header;
  // REFUSED is tested before the other codes to get its own wording.
  if (h.rcode == kDnsRcodeRefused) return "not authoritative for the zone (REFUSED)";
  if (h.rcode != kDnsRcodeNoError) return "answers " + DnsRcodeText(h.rcode);
  // A server that merely recurses can return the SOA from its cache, but with AA clear, so the
  // records count only after this test.
  if (!h.aa) return "not authoritative for the zone (AA clear)";
  for (const auto& rr : result.reply.answers) {
    // The owner must be the zone itself: an SOA of another name proves nothing about this one.
    if (rr.type == kDnsTypeSOA && rr.klass == kDnsClassIN && SameDnsName(rr.owner, zone)) return std::nullopt;
  }
  return "answers without the zone's SOA";
}

std::vector<DelegationLine> JudgeDelegation(const std::string& domain_text, const ZoneNameservers& own,
                                            const Delegation& delegation,
                                            const std::vector<DnsExchangeResult>& served) {
  std::vector<DelegationLine> lines;
  const std::string domain = "[" + EscapedText(domain_text) + "] ";
  const std::string& zone = own.zone;
  const auto warn = [&lines](std::string text) { lines.push_back({false, "⚠️ " + std::move(text)}); };
  if (delegation.failure) {
    warn(domain + "the parent's delegation of " + zone + " could not be looked up (" +
         delegation.failure->message() + ")");
    return lines;
  }
  // One silent parent server does not end the check; the comparison goes on with what the others
  // gave.
  for (const auto& a : delegation.answers) {
    if (!a.failure) continue;
    warn(domain + "the parent's nameserver " + a.nameserver + " did not give the delegation of " + zone +
         " (" + a.failure->message() + ")");
  }
  if (!delegation.Found()) return lines;

  // With own {a, b} and delegation {b, c}, extras is {c} and missing is {a}.
  const auto extras = NamesNotIn(delegation.nameservers, own.nameservers);
  const auto missing = NamesNotIn(own.nameservers, delegation.nameservers);
  auto parsed = ParseDnsName(zone);
  for (std::size_t i = 0; i < extras.size(); ++i) {
    // This text stays when there is no reply at this index or the zone's name does not parse, and
    // the line is then a problem.
    std::optional<std::string> fault = "not asked";
    if (i < served.size() && parsed) fault = ZoneServiceFault(*parsed, served[i]);
    if (!fault) {
      warn(domain + extras[i] + " is named by the parent's delegation of " + zone +
           " but not by the zone itself; it answers for the zone, so resolvers that follow the delegation "
           "will ask it");
    } else {
      lines.push_back({true, "💀 " + domain + extras[i] + " is named by the parent's delegation of " + zone +
                                 " but does not serve the zone (" + *fault +
                                 "): resolvers that follow the delegation will fail on it"});
    }
  }
  for (const auto& name : missing) {
    warn(domain + name + " is named by " + zone + " but not by its parent's delegation");
  }
  // Agreement is reported only when both differences are empty.
  if (!extras.empty() || !missing.empty()) return lines;
  if (delegation.Complete()) {
    lines.push_back({false, "✅ " + domain + "the parent's delegation of " + zone +
                                " names the same nameservers as the zone: " + JoinNames(own.nameservers)});
  } else {
    // Those that did not answer may name others.
    lines.push_back({false, "ℹ️ " + domain +
                                "the parent's nameservers that answered name the same nameservers as " +
                                zone + ": " + JoinNames(own.nameservers)});
  }
  return lines;
}

void CheckDelegation(const std::string& domain_text, const std::string& name,
                     const std::optional<ZoneNameservers>& walked, Findings& findings) {
  // A zone already found by the caller is reused, which saves a second look-up.
  Result<ZoneNameservers> own = walked ? Result<ZoneNameservers>(*walked) : ZoneNameserversForFQDN(name);
  if (!own) {
    findings.Line("⚠️ [%s] the parent's delegation was not checked: the zone of %s was not found (%s)",
                  EscapedText(domain_text), name, own.error());
    return;
  }
  const Delegation delegation = LookupDelegation(own->zone);
  std::vector<DnsExchangeResult> served;
  if (auto zone = ParseDnsName(own->zone); zone && delegation.Found()) {
    std::vector<std::string> servers;
    // The order of this list fixes which reply belongs to which name in JudgeDelegation.
    for (const auto& extra : NamesNotIn(delegation.nameservers, own->nameservers))
      servers.push_back(NameserverAddress(extra));
    if (!servers.empty()) {
      // The deadline is a single point in time, set once for the whole batch.
      served = AskEachWithoutRecursion(servers, *zone, kDnsTypeSOA,
                                       std::chrono::steady_clock::now() + ProbeBound());
    }
  }
  for (const auto& line : JudgeDelegation(domain_text, *own, delegation, served)) {
    if (line.problem) {
      findings.Problem("%s", line.text);
    } else {
      findings.Line("%s", line.text);
    }
  }
}

}  // namespace quillon
