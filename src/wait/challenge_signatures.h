// Whether the challenge a nameserver serves carries a valid DNSSEC
// signature of its zone: the judge of a probe with signatures checked,
// which asks the same server for its zone's keys when it needs them and
// keeps them between probes, and the judgement of one answer with those
// keys. Nothing here sends or prints; the probe asks, the propagation wait
// reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_message.h"
#include "dnssec/dnssec_zone_keys.h"
#include "text/error.h"
#include "wait/probe.h"

namespace quillon {

// The signature check of one wait: the zone whose keys must have signed
// the challenge, the wall clock the signatures' windows are read with, and
// what the wait learnt of the zone's chain of trust.
struct SignatureCheck {
  DnsName zone;
  std::function<std::uint32_t()> now;  // DnssecTime of the present moment
  // The parent's DS records that validators can follow: every nameserver's
  // DNSKEY set must continue the chain they begin. Empty when the DS set
  // could not be looked up: the zone's own keys are trusted then.
  std::vector<DsData> ds;
  // Some nameserver (or address) of the wait served keys for the zone. Set
  // by the probes, which all run on the wait's one thread.
  bool keys_served = false;
};

// A probe's verdict with signatures checked.
using SignedProbeResult = ProbeVerdict;

// The zone keys one nameserver (or address) served, kept by its judge for
// the wait: fetched once, and again when a signature names a key tag not
// in the set, once for each such tag and at most kMaxKeyFetches times. An
// empty set is not kept: the next probe asks again.
struct ZoneKeyState {
  static constexpr int kMaxKeyFetches = 8;

  std::optional<DnssecZoneKeys> keys;  // absent until fetched
  int fetches = 0;
  std::vector<std::uint16_t> fetched_for;  // key tags that made it fetch again

  // True when the judgement asks for keys that should be fetched now.
  bool WantsFetch(const std::optional<std::uint16_t>& missing_key_tag) const;
  // Counts a fetch made for the key tag (absent: the first fetch).
  void NoteFetch(const std::optional<std::uint16_t>& missing_key_tag);
  // Keeps the keys fetched and notes in the check that the zone's keys are
  // served.
  void Keep(DnssecZoneKeys fetched, SignatureCheck& check);
  // At the end of a probe: forgets a set without keys.
  void EndProbe();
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
// answer). Without keys, keys are needed once the record is there, and at
// once while the parent's DS records are known. With them: a key set that
// breaks the chain from the parent's DS makes the record badly signed,
// and its zone_fault says so even when the record is not there yet; an
// empty set counts as an unsigned zone only when the record carries no
// RRSIG of the zone and no other server of the wait served keys; a zone
// with only unchecked algorithms counts as served, flagged; then the RRset
// of the matching record (its owner and type) with its RRSIGs is judged by
// the zone's keys, and the key set by its own signature unless the DS
// vouched for it. Where no checked signature holds, one of an algorithm
// not checked here whose key the set holds decides (flagged).
ChallengeJudgement JudgeChallengeAnswer(const DnsExchangeResult& txt, const std::string& content,
                                        const SignatureCheck& check, const DnssecZoneKeys* keys,
                                        std::uint32_t now);

// The zone keys from a reply to the DNSKEY query, or why they cannot be
// had, as a badly-signed reason shows it.
Result<DnssecZoneKeys> ZoneKeysFromReply(const DnsExchangeResult& dnskey, const DnsName& zone,
                                         std::uint32_t now);

// The result of a probe whose record is there but whose zone keys could
// not be read.
SignedProbeResult KeysUnreadable(const Error& why);

// The query for the zone's DNSKEY set, as the probe's but for DNSKEY at the
// apex, the DO bit set.
Result<std::vector<std::uint8_t>> ZoneKeysQuery(const DnsName& zone);

// The judge of one server (the nameserver, or one address) with signatures
// checked: the TXT question with the DO bit, then, when the record is
// there and the zone's keys are not known yet or lack the key a signature
// names, the DNSKEY question to the same server, the keys kept for the
// next probes. The check must outlive it; it notes there when the zone's
// keys were served.
class SignatureJudge final : public ChallengeJudge {
 public:
  SignatureJudge(std::string name, std::string content, SignatureCheck& check);

  Result<std::span<const std::uint8_t>> Begin() override;
  void Take(DnsExchangeResult answer) override;
  JudgeStep Step() override;

  const ZoneKeyState& keys() const { return keys_; }

 private:
  SignedProbeResult Unreadable(const Error& why) const;
  JudgeStep Final(SignedProbeResult result);

  const std::string name_;
  const std::string content_;
  SignatureCheck& check_;
  ZoneKeyState keys_;
  std::vector<std::uint8_t> query_;
  std::vector<std::uint8_t> keys_query_;
  DnsExchangeResult txt_;
  // The DNSKEY question was asked and its answer is still to be taken.
  bool asked_for_keys_ = false;
  std::optional<SignedProbeResult> final_;
};

}  // namespace quillon
