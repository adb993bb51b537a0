#include "wait/challenge_signatures.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "dns/dns_text.h"
#include "dnssec/dnssec_names.h"
#include "dnssec/dnssec_verify.h"
#include "os/secure_random.h"
#include "wait/challenge_match.h"

namespace quillon {
namespace {

std::string VerdictText(const DnssecVerdict& verdict) {
  std::string out(DnssecStatusText(verdict.status));
  if (!verdict.detail.empty()) out += " (" + verdict.detail + ")";
  return out;
}

// The verdict on the zone's DNSKEY set's own signature, as a clause about
// the set.
std::string KeySetVerdictText(const DnssecVerdict& verdict) {
  std::string out = "its zone's DNSKEY set ";
  switch (verdict.status) {
    case DnssecStatus::kBogus:
      out += "does not verify";
      break;
    case DnssecStatus::kMissingSignature:
      out += "has no signature";
      break;
    case DnssecStatus::kUnknownKey:
      out += "is signed by an unknown key";
      break;
    case DnssecStatus::kRevokedKey:
      out += "is signed by a revoked key";
      break;
    case DnssecStatus::kUnsupportedAlgorithm:
      out += "is signed in an unsupported algorithm";
      break;
    default:
      out += "is ";
      out += DnssecStatusText(verdict.status);
  }
  if (!verdict.detail.empty()) out += " (" + verdict.detail + ")";
  return out;
}

bool SignedByZone(std::span<const RrsigData> rrsigs, const DnsName& zone) {
  return std::any_of(rrsigs.begin(), rrsigs.end(),
                     [&zone](const RrsigData& r) { return SameDnsName(r.signer, zone); });
}

// Where the key set breaks the chain of trust from the parent's DS: the
// reason for the record's line and the zone's own line.
struct ChainFault {
  std::string reason;
  std::string zone_line;
};

std::optional<ChainFault> ChainFaultOf(const DsTrust& trust, const DnssecZoneKeys& keys,
                                       std::span<const DsData> ds) {
  const std::string zone = DnsNameText(keys.zone);
  switch (trust.outcome) {
    case DsTrust::Outcome::kSecure:
    case DsTrust::Outcome::kSignatureInvalid:  // the set's own signature, judged with the record
      return std::nullopt;
    case DsTrust::Outcome::kNoKeys:
      return ChainFault{"serves no DNSKEY for zone " + zone + ", whose parent has a DS record for it",
                        "Zone " + zone +
                            " has a DS record at its parent, but a nameserver serves no DNSKEY for it: "
                            "validators reject that nameserver's answers"};
    case DsTrust::Outcome::kNoMatch:
      return ChainFault{"no DS record of the parent matches a key of its zone's DNSKEY set",
                        "No DS record of the parent matches a key of zone " + zone + " (DS for key " +
                            DsKeyTagsText(ds) + "; the zone has " + DnskeysText(keys.keys) +
                            "): validators reject its answers"};
    case DsTrust::Outcome::kNotSignedByMatch:
      return ChainFault{
          "its zone's DNSKEY set is not signed with the key the parent's DS names",
          "The parent's DS record matches " + DnskeysText(trust.matched) + " of zone " + zone +
              ", but the zone's DNSKEY set is not signed with it: validators reject its answers"};
  }
  return std::nullopt;
}

}  // namespace

bool ZoneKeyState::WantsFetch(const std::optional<std::uint16_t>& missing_key_tag) const {
  if (!keys) return true;
  if (!missing_key_tag || fetches >= kMaxKeyFetches) return false;
  return std::find(fetched_for.begin(), fetched_for.end(), *missing_key_tag) == fetched_for.end();
}

void ZoneKeyState::NoteFetch(const std::optional<std::uint16_t>& missing_key_tag) {
  ++fetches;
  if (missing_key_tag) fetched_for.push_back(*missing_key_tag);
}

void ZoneKeyState::Keep(DnssecZoneKeys fetched, SignatureCheck& check) {
  check.keys_served = check.keys_served || fetched.IsSigned();
  keys = std::move(fetched);
}

void ZoneKeyState::EndProbe() {
  // A nameserver that answers without keys once may serve them at the next
  // probe; an empty set kept would judge every later answer unsigned.
  if (keys && !keys->IsSigned()) keys.reset();
}

ChallengeJudgement JudgeChallengeAnswer(const DnsExchangeResult& txt, const std::string& content,
                                        const SignatureCheck& check, const DnssecZoneKeys* keys,
                                        std::uint32_t now) {
  ChallengeJudgement out;
  const DnsName& zone = check.zone;
  // The probe's match rule finds the record.
  const DnsWireRecord* match = txt.ok() ? MatchingRecord(txt.reply, content) : nullptr;
  std::optional<SignedRRset> rrset;
  if (match != nullptr) {
    auto found = FindSignedRRset(txt.reply.answers, match->owner, match->type);
    if (!found) return out;  // an RRSIG that does not decode: a malformed answer
    rrset = std::move(*found);
  }
  if (keys == nullptr) {
    // With the parent's DS known, a chain broken at the zone is named from
    // the first probe, before the record is there.
    out.needs_keys = rrset.has_value() || (!check.ds.empty() && txt.ok());
    return out;
  }

  // Whether validators reach the keys at all, the record there or not.
  bool unchecked = false;
  std::string unchecked_reason;
  const bool ds_known = !check.ds.empty();
  // What vouches for the keys: the parent's DS, or else their own signature.
  DnssecVerdict set_signature;
  if (ds_known) {
    const DsTrust trust = JudgeKeysByDs(*keys, check.ds, now);
    if (auto fault = ChainFaultOf(trust, *keys, check.ds)) {
      out.result.zone_fault = fault->zone_line;
      if (rrset) {
        out.result.outcome = SignedProbeResult::Outcome::kBadlySigned;
        out.result.reason = fault->reason;
      }
      return out;
    }
    // Secure, or signed by the DS's key with a signature that does not
    // hold now, which is judged with the record's below.
    set_signature =
        trust.secure() ? DnssecVerdict{DnssecStatus::kValid, "", std::nullopt} : trust.set_signature;
    if (trust.unchecked) {
      unchecked = true;
      unchecked_reason =
          "the key the parent's DS names signs its zone's DNSKEY set only in such an algorithm";
    }
  }
  if (!rrset) return out;

  if (!keys->IsSigned()) {
    // Without keys the server claims an unsigned zone; its own signatures
    // or its peers' keys say otherwise, and validators go by those.
    if (SignedByZone(rrset->rrsigs, zone)) {
      out.result = ProbeVerdict::BadlySigned("serves no DNSKEY for zone " + DnsNameText(zone) +
                                             ", whose answers are signed");
    } else if (check.keys_served) {
      out.result = ProbeVerdict::BadlySigned("serves no DNSKEY for zone " + DnsNameText(zone) +
                                             ", which its other nameservers sign");
    } else {
      out.result = ProbeVerdict::Served();
    }
    return out;
  }
  if (keys->OnlyUnsupportedAlgorithms()) {
    out.result = ProbeVerdict::Served();
    out.result.unchecked_algorithms = true;
    return out;
  }

  const DnssecVerdict verdict =
      VerifyRRset(rrset->records, rrset->rrsigs, keys->keys, keys->key_tags, zone, now);
  if (!verdict.valid()) {
    if (!UncheckedRrsigMayValidate(rrset->records, rrset->rrsigs, keys->keys, keys->key_tags, zone, now)) {
      if (verdict.status == DnssecStatus::kUnknownKey && verdict.rrsig &&
          !keys->HasKey(verdict.rrsig->key_tag, verdict.rrsig->algorithm)) {
        out.needs_keys = true;
        out.missing_key_tag = verdict.rrsig->key_tag;
      }
      out.result = ProbeVerdict::BadlySigned(VerdictText(verdict));
      return out;
    }
    unchecked = true;
    unchecked_reason = VerdictText(verdict);
  }
  if (!ds_known) {
    // The keys are kept for the wait: their own signature is judged now,
    // as the record's is, not as it stood when they were fetched.
    set_signature = VerifyRRset(keys->records, keys->rrsigs, keys->keys, keys->key_tags, keys->zone, now);
  }
  // The keys vouch for the record only when something vouches for them.
  if (!set_signature.valid()) {
    std::string why = KeySetVerdictText(set_signature);
    if (ds_known ||
        !UncheckedRrsigMayValidate(keys->records, keys->rrsigs, keys->keys, keys->key_tags, zone, now)) {
      out.result = ProbeVerdict::BadlySigned(std::move(why));
      return out;
    }
    unchecked = true;
    if (unchecked_reason.empty()) unchecked_reason = std::move(why);
  }
  out.result = ProbeVerdict::Served();
  out.result.unchecked_decides = unchecked;
  out.result.reason = std::move(unchecked_reason);
  return out;
}

Result<DnssecZoneKeys> ZoneKeysFromReply(const DnsExchangeResult& dnskey, const DnsName& zone,
                                         std::uint32_t now) {
  if (dnskey.error) return Fail(*dnskey.error);
  if (!dnskey.has_reply) return Fail("no reply");
  return ReadDnssecZoneKeys(dnskey.reply, zone, now);
}

SignedProbeResult KeysUnreadable(const Error& why) {
  return ProbeVerdict::BadlySigned("its zone's DNSKEY set cannot be read (" + why.message() + ")");
}

Result<std::vector<std::uint8_t>> ZoneKeysQuery(const DnsName& zone) {
  return ProbeQuery(CanonicalDnsName(zone), kDnsTypeDNSKEY, true);
}

SignatureJudge::SignatureJudge(std::string name, std::string content, SignatureCheck& check)
    : name_(std::move(name)), content_(std::move(content)), check_(check) {}

Result<std::span<const std::uint8_t>> SignatureJudge::Begin() {
  txt_ = {};
  asked_for_keys_ = false;
  final_.reset();
  // Made at the first probe; each later one asks it with a new ID.
  if (query_.empty()) {
    auto query = ChallengeQuery(name_, true);
    if (!query) return Fail(std::move(query.error()));
    query_ = std::move(*query);
  } else if (auto renewed = RenewQueryId(query_); !renewed) {
    return Fail(std::move(renewed.error()));
  }
  return std::span<const std::uint8_t>(query_);
}

void SignatureJudge::Take(DnsExchangeResult answer) {
  if (!asked_for_keys_) {
    txt_ = std::move(answer);
    return;
  }
  asked_for_keys_ = false;
  auto keys = ZoneKeysFromReply(answer, check_.zone, check_.now());
  if (!keys) {
    final_ = Unreadable(keys.error());
    return;
  }
  keys_.Keep(std::move(*keys), check_);
}

JudgeStep SignatureJudge::Step() {
  if (final_) return Final(std::move(*final_));
  auto judged =
      JudgeChallengeAnswer(txt_, content_, check_, keys_.keys ? &*keys_.keys : nullptr, check_.now());
  if (!judged.needs_keys || !keys_.WantsFetch(judged.missing_key_tag)) return Final(std::move(judged.result));
  keys_.NoteFetch(judged.missing_key_tag);
  if (keys_query_.empty()) {
    auto wire = ZoneKeysQuery(check_.zone);
    if (!wire) return Final(Unreadable(wire.error()));
    keys_query_ = std::move(*wire);
  } else if (auto renewed = RenewQueryId(keys_query_); !renewed) {
    return Final(Unreadable(renewed.error()));
  }
  asked_for_keys_ = true;
  return {std::nullopt, keys_query_};
}

// Keys that cannot be read matter only for a record that is there.
SignedProbeResult SignatureJudge::Unreadable(const Error& why) const {
  return ServesChallenge(txt_, content_) ? KeysUnreadable(why) : SignedProbeResult{};
}

JudgeStep SignatureJudge::Final(SignedProbeResult result) {
  final_.reset();
  keys_.EndProbe();
  return {std::move(result), {}};
}

}  // namespace quillon
