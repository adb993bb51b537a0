/*
 * Turns a nameserver's reply to a DNSKEY question into a judged key set, and measures such a set
 * against DS records. The three readers form a chain: bytes are decoded into a message, the
 * message's header is checked, and its answer section is then read, decoded and judged with the
 * set's own keys. JudgeKeysByDs is a separate, later step that reuses the records, RRSIGs and key
 * tags held in the result.
 */
#include "dnssec/dnssec_zone_keys.h"

#include <algorithm>
#include <string>
#include <utility>

#include "dns/dns_text.h"
#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_names.h"

namespace quillon {
namespace {

std::string AnswerOf(const DnsName& zone) { return "the DNSKEY answer of " + DnsNameText(zone) + ": "; }

}  // namespace

bool DnssecZoneKeys::HasKey(std::uint16_t key_tag, std::uint8_t algorithm) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const DnskeyData& key = keys[i];
    // The tag is compared last because KeyTag may have to compute it.
    if (key.IsZoneKey() && key.protocol == kDnskeyProtocol && key.algorithm == algorithm &&
        KeyTag(i) == key_tag)
      return true;
  }
  return false;
}

// `i` must be below keys.size(); only the tag list is checked for length.
std::uint16_t DnssecZoneKeys::KeyTag(std::size_t i) const {
  return i < key_tags.size() ? key_tags[i] : DnskeyKeyTag(keys[i]);
}

DsTrust JudgeKeysByDs(const DnssecZoneKeys& keys, std::span<const DsData> ds, std::uint32_t now) {
  DsTrust out;
  if (!keys.IsSigned()) return out;
  // Runs parallel to out.matched, since VerifyRRset expects one tag for each key in the same
  // order.
  std::vector<std::uint16_t> matched_tags;
  for (std::size_t i = 0; i < keys.keys.size(); ++i) {
    const DnskeyData& key = keys.keys[i];
    if (!key.IsZoneKey() || key.protocol != kDnskeyProtocol || key.IsRevoked()) continue;
    for (const auto& d : ds) {
      // Different keys can share a tag, so an equal tag only narrows the choice and
      // DsMatchesDnskey decides.
      if (d.key_tag == keys.KeyTag(i) && DsMatchesDnskey(d, keys.zone, key)) {
        out.matched.push_back(key);
        matched_tags.push_back(keys.KeyTag(i));
        // A key named by several DS records is entered once.
        break;
      }
    }
  }
  if (out.matched.empty()) {
    out.outcome = DsTrust::Outcome::kNoMatch;
    return out;
  }
  // Only the matched keys are passed, so a set validly signed by some other key of its own does
  // not pass here.
  out.set_signature = VerifyRRset(keys.records, keys.rrsigs, out.matched, matched_tags, keys.zone, now);
  if (out.set_signature.valid()) {
    out.outcome = DsTrust::Outcome::kSecure;
  } else if (UncheckedRrsigMayValidate(keys.records, keys.rrsigs, out.matched, matched_tags, keys.zone,
                                       now)) {
    out.outcome = DsTrust::Outcome::kSecure;
    // set_signature keeps its failed verdict here although the outcome is kSecure.
    out.unchecked = true;
  } else {
    const DnssecStatus status = out.set_signature.status;
    const bool none_by_match = status == DnssecStatus::kMissingSignature ||
                               status == DnssecStatus::kWrongSigner || status == DnssecStatus::kUnknownKey;
    out.outcome = none_by_match ? DsTrust::Outcome::kNotSignedByMatch : DsTrust::Outcome::kSignatureInvalid;
  }
  return out;
}

Result<DnssecZoneKeys> ReadDnssecZoneKeys(std::span<const DnsWireRecord> answers, const DnsName& zone,
                                          std::uint32_t now) {
  auto found = FindSignedRRset(answers, zone, kDnsTypeDNSKEY);
  if (!found) return Fail(Error::Wrap(AnswerOf(zone) + found.error().message(), {found.error()}));
  auto keys = DecodeDnskeys(found->records);
  if (!keys) return Fail(Error::Wrap(AnswerOf(zone) + keys.error().message(), {keys.error()}));

  DnssecZoneKeys out;
  out.zone = zone;
  // Copied, not moved: found->records is read again for the self-signature below.
  out.records = found->records;
  out.keys = std::move(*keys);
  out.rrsigs = std::move(found->rrsigs);
  out.key_tags = DnskeyKeyTags(out.keys);
  for (const auto& key : out.keys) {
    if (!key.IsZoneKey() || key.protocol != kDnskeyProtocol) continue;
    // Keys with algorithms 8, 13, 8 yield the list 8, 13.
    if (std::find(out.algorithms.begin(), out.algorithms.end(), key.algorithm) != out.algorithms.end())
      continue;
    out.algorithms.push_back(key.algorithm);
    if (DnssecAlgorithmSupported(key.algorithm)) out.supported_algorithms.push_back(key.algorithm);
  }
  for (const auto& rrsig : out.rrsigs) {
    if (!SameDnsName(rrsig.signer, zone)) continue;
    const std::int64_t left = DnssecSecondsToExpiry(rrsig, now);
    // With 3600 and -60 seconds left the result is -60, so one expired signature shows even beside
    // a current one.
    if (!out.seconds_to_expiry || left < *out.seconds_to_expiry) out.seconds_to_expiry = left;
  }
  if (out.keys.empty()) {
    // The status stays at its default, kMissingSignature.
    out.self_signature.detail = "the zone serves no DNSKEY";
  } else {
    out.self_signature = VerifyRRset(found->records, out.rrsigs, out.keys, out.key_tags, zone, now);
  }
  return out;
}

Result<DnssecZoneKeys> ReadDnssecZoneKeys(const DnsMessage& reply, const DnsName& zone, std::uint32_t now) {
  // A cut answer could lack keys or signatures and pass for an unsigned zone.
  if (reply.header.tc) return Fail("the DNSKEY answer of " + DnsNameText(zone) + " is truncated");
  if (reply.header.rcode != kDnsRcodeNoError) {
    return Fail("the DNSKEY question for " + DnsNameText(zone) + " was answered with response code " +
                std::to_string(reply.header.rcode));
  }
  return ReadDnssecZoneKeys(reply.answers, zone, now);
}

Result<DnssecZoneKeys> ReadDnssecZoneKeys(std::span<const std::uint8_t> reply_wire, const DnsName& zone,
                                          std::uint32_t now) {
  auto decoded = DecodeDnsMessage(reply_wire);
  if (!decoded.ok()) return Fail(Error::Wrap("the DNSKEY answer of " + DnsNameText(zone), {*decoded.error}));
  return ReadDnssecZoneKeys(decoded.message, zone, now);
}

}  // namespace quillon
