// Whether the challenge a nameserver serves carries a valid DNSSEC
// signature of its zone: the judgement of one probe's answer with the keys
// the same nameserver serves, and what a worker keeps of those keys
// between probes. Nothing here sends or prints; probe.cpp asks, the
// propagation wait reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dns/dnssec_zone_keys.h"
#include "text/error.h"

namespace quillon {

// The signature check of one wait: the zone whose keys must have signed
// the challenge, and the wall clock the signatures' windows are read with.
struct SignatureCheck {
  DnsName zone;
  std::function<std::uint32_t()> now;  // DnssecTime of the present moment
};

// What one probe of one nameserver (or one address) found.
struct SignedProbeResult {
  enum class Outcome {
    kNotServed,    // no record with the challenge text, or no usable answer
    kServed,       // there, and validly signed, or the zone is unsigned
    kBadlySigned,  // there, but its signature does not hold
  };
  Outcome outcome = Outcome::kNotServed;
  // For kBadlySigned: what is wrong, as a line shows it.
  std::string reason;
  // The zone's keys use only algorithms not checked here: the record
  // counts when present, unchecked.
  bool unchecked_algorithms = false;

  bool found() const { return outcome == Outcome::kServed; }
};

// The zone keys one nameserver (or address) served, kept by its worker for
// the whole wait: fetched once, and again when a signature names a key tag
// not in the set, once for each such tag and at most kMaxKeyFetches times.
struct ZoneKeyState {
  static constexpr int kMaxKeyFetches = 8;

  std::optional<DnssecZoneKeys> keys;  // absent until fetched
  int fetches = 0;
  std::vector<std::uint16_t> fetched_for;  // key tags that made it fetch again

  // True when the judgement asks for keys that should be fetched now.
  bool WantsFetch(const std::optional<std::uint16_t>& missing_key_tag) const;
  // Counts a fetch made for the key tag (absent: the first fetch).
  void NoteFetch(const std::optional<std::uint16_t>& missing_key_tag);
};

// The judgement of one TXT answer (the reply to the probe's query, with
// the DO bit) for the challenge text. `keys` are the zone keys the same
// server serves, absent while not yet fetched.
struct ChallengeJudgement {
  SignedProbeResult result;
  // Keys are needed: none were fetched yet, or an RRSIG of the challenge
  // names this key tag, which the set lacks.
  bool needs_keys = false;
  std::optional<std::uint16_t> missing_key_tag;
};

// In this order: an answer that is not ok or holds no record with the
// challenge text (the probe's match rule) is not served, and so is one
// with an RRSIG at the record's owner that cannot be decoded (a malformed
// answer); without keys, keys are needed; an unsigned zone (no DNSKEY) counts as served; a zone with
// only unchecked algorithms counts as served, flagged; a DNSKEY set whose
// own signature does not hold makes the record badly signed; then the
// RRset of the matching record (its owner and type) with its RRSIGs is
// judged by the zone's keys.
ChallengeJudgement JudgeChallengeAnswer(const DnsExchangeResult& txt, const std::string& content,
                                        const DnsName& zone, const DnssecZoneKeys* keys, std::uint32_t now);

// The zone keys from a reply to the DNSKEY query, or why they cannot be
// had, as a badly-signed reason shows it.
Result<DnssecZoneKeys> ZoneKeysFromReply(const DnsExchangeResult& dnskey, const DnsName& zone,
                                         std::uint32_t now);

// The result of a probe whose record is there but whose zone keys could
// not be read.
SignedProbeResult KeysUnreadable(const Error& why);

// The zone of the name as the given nameservers see it, for a wait whose
// nameservers the administrator names (the walk does not run): the owner
// of the SOA record in their answer to an SOA question for the name, in
// the answer section at the apex, in the authority section below it. The
// nameservers are asked in order (UDP, then TCP), until one answers so, all
// within the 10 seconds the nameserver search would have had.
Result<DnsName> ZoneOfNameAt(const std::vector<std::string>& nameservers, const std::string& name);

}  // namespace quillon
