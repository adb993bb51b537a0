/*
 * Decides whether one nameserver's answer holds the challenge under a signature that verifies. The
 * judgement itself sends nothing: when the keys at hand do not suffice it sets needs_keys, so that
 * the caller can fetch a DNSKEY reply, have it read here and judge the same answer again.
 * ZoneKeyState bounds how often that loop fetches. The zone search stands apart: it sends SOA
 * queries itself, under one deadline shared by its nameservers.
 */
#include "challenge_signatures.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "challenge_names.h"
#include "dns/dns_address.h"
#include "dns/dns_text.h"
#include "dns/dnssec_names.h"
#include "dns/dnssec_verify.h"
#include "os/secure_random.h"

namespace quillon {
namespace {

SignedProbeResult BadlySigned(std::string reason) {
  return SignedProbeResult{SignedProbeResult::Outcome::kBadlySigned, std::move(reason), false};
}

std::string VerdictText(const DnssecVerdict& verdict) {
  std::string out(DnssecStatusText(verdict.status));
  if (!verdict.detail.empty()) out += " (" + verdict.detail + ")";
  return out;
}

// The first answer record whose text form is the challenge text: the
// probe's match rule.
const DnsWireRecord* MatchingRecord(const DnsMessage& reply, const std::string& content) {
  // The result points into reply.answers, so the reply must outlive it. Records without a text
  // form are passed over.
  for (const auto& rr : reply.answers) {
    const auto text = FirstFieldText(rr);
    if (text && *text == content) return &rr;
  }
  return nullptr;
}

}  // namespace

// Without keys a fetch is wanted however many were made; the cap applies once a set is there. The
// first fetch counts too, so seven are left for missing tags.
bool ZoneKeyState::WantsFetch(const std::optional<std::uint16_t>& missing_key_tag) const {
  if (!keys) return true;
  if (!missing_key_tag || fetches >= kMaxKeyFetches) return false;
  return std::find(fetched_for.begin(), fetched_for.end(), *missing_key_tag) == fetched_for.end();
}

// The tag is kept whether or not the new set held it; otherwise a signature with a stale tag would
// cause a fetch at each probe.
void ZoneKeyState::NoteFetch(const std::optional<std::uint16_t>& missing_key_tag) {
  ++fetches;
  if (missing_key_tag) fetched_for.push_back(*missing_key_tag);
}

ChallengeJudgement JudgeChallengeAnswer(const DnsExchangeResult& txt, const std::string& content,
                                        const DnsName& zone, const DnssecZoneKeys* keys, std::uint32_t now) {
  ChallengeJudgement out;
  if (!txt.ok()) return out;
  const DnsWireRecord* match = MatchingRecord(txt.reply, content);
  if (match == nullptr) return out;
  // An RRSIG covers the whole RRset, so other TXT records at the same owner must be verified
  // together with the match.
  auto rrset = FindSignedRRset(txt.reply.answers, match->owner, match->type);
  if (!rrset) return out;  // an RRSIG that does not decode: a malformed answer
  // The outcome is still kNotServed here although the record was found, so needs_keys must be read
  // before the result.
  if (keys == nullptr) {
    out.needs_keys = true;
    return out;
  }
  if (!keys->IsSigned()) {
    out.result.outcome = SignedProbeResult::Outcome::kServed;
    return out;
  }
  if (keys->OnlyUnsupportedAlgorithms()) {
    out.result.outcome = SignedProbeResult::Outcome::kServed;
    out.result.unchecked_algorithms = true;
    return out;
  }
  const DnssecVerdict verdict = VerifyRRset(rrset->records, rrset->rrsigs, keys->keys, zone, now);
  if (verdict.valid()) {
    // The keys vouch for the record only when they vouch for themselves.
    if (!keys->self_signature.valid()) {
      out.result = BadlySigned("its zone's DNSKEY set is " + VerdictText(keys->self_signature));
      return out;
    }
    out.result.outcome = SignedProbeResult::Outcome::kServed;
    return out;
  }
  // A key with this tag and algorithm already in the set means a new fetch would not help. When
  // one is asked for, the badly signed result below is filled in as well and stands if no fetch
  // follows.
  if (verdict.status == DnssecStatus::kUnknownKey && verdict.rrsig &&
      !keys->HasKey(verdict.rrsig->key_tag, verdict.rrsig->algorithm)) {
    out.needs_keys = true;
    out.missing_key_tag = verdict.rrsig->key_tag;
  }
  out.result = BadlySigned(VerdictText(verdict));
  return out;
}

Result<DnssecZoneKeys> ZoneKeysFromReply(const DnsExchangeResult& dnskey, const DnsName& zone,
                                         std::uint32_t now) {
  if (dnskey.error) return Fail(*dnskey.error);
  if (!dnskey.has_reply) return Fail("no reply");
  return ReadDnssecZoneKeys(dnskey.reply, zone, now);
}

SignedProbeResult KeysUnreadable(const Error& why) {
  return BadlySigned("its zone's DNSKEY set cannot be read (" + why.message() + ")");
}

Result<DnsName> ZoneOfNameAt(const std::vector<std::string>& nameservers, const std::string& name) {
  auto qname = ParseDnsName(CanonicalName(name));
  if (!qname) return Fail(std::move(qname.error()));
  // The nameserver search's own deadline, which this search stands in for.
  const auto deadline = DnsClock::now() + kDnsLookupDeadline;
  // Each exchange within what is left: a quarter each for the set-up and
  // the exchange over UDP, half each over TCP, never more than its own.
  const auto limits_within = [&deadline](int parts) -> std::optional<DnsExchangeLimits> {
    const auto now = DnsClock::now();
    if (deadline <= now) return std::nullopt;
    // With 8 s left, four parts give 2 s each for set-up and exchange; if UDP uses up both, the 4
    // s left split into 2 s each for TCP.
    const auto share = std::chrono::duration_cast<std::chrono::milliseconds>((deadline - now) / parts);
    if (share < std::chrono::milliseconds(1)) return std::nullopt;
    DnsExchangeLimits limits;
    limits.setup = std::min(limits.setup, share);
    limits.exchange = std::min(limits.exchange, share);
    return limits;
  };
  std::string why = "no nameserver was asked";
  for (const auto& ns : nameservers) {
    auto id = SecureRandomU16();
    if (!id) return Fail(std::move(id.error()));
    auto wire = EncodeDnsMessage(MakeDnsQuery(*id, *qname, kDnsTypeSOA, true, kDnsEdnsUdpSize));
    if (!wire) return Fail(std::move(wire.error()));
    const std::string address = NameserverAddress(ns);
    auto limits = limits_within(4);
    if (!limits) {
      why = "no time was left for " + ns;
      break;
    }
    DnsExchangeResult r = ExchangeDns(address, *wire, DnsTransport::kUdp, *limits);
    // A truncated reply may lack the SOA record, so it is asked for again over TCP, like a missing
    // one. The limits are worked out anew because UDP has used up time.
    if (!r.has_reply || r.reply.header.tc) {
      limits = limits_within(2);
      if (!limits) {
        why = "no time was left for " + ns;
        // Leaves the loop instead of trying the next nameserver, since the deadline is common to
        // all.
        break;
      }
      r = ExchangeDns(address, *wire, DnsTransport::kTcp, *limits);
    }
    if (!r.ok()) {
      why = ns + ": " + (r.error ? r.error->message() : "no reply");
      continue;
    }
    for (const auto* section : {&r.reply.answers, &r.reply.authority}) {
      for (const auto& rr : *section) {
        if (rr.type == kDnsTypeSOA && rr.klass == kDnsClassIN && IsAtOrBelowDnsName(*qname, rr.owner))
          return CanonicalDnsName(rr.owner);
      }
    }
    why = ns + ": the answer holds no SOA record of a zone above the name";
  }
  // Only the last nameserver's reason is reported; each failure overwrites the one before.
  return Fail("cannot tell the zone of " + DnsNameText(*qname) + " (" + why + ")");
}

}  // namespace quillon
