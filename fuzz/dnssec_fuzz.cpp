// DNSSEC records come from any server the probe asks, so their decoders
// and the canonical form see hostile bytes. The input is read three ways:
// as a DNS message whose records are decoded, put in canonical form and
// judged with the keys and signatures the message carries; as the record
// data of each DNSSEC type, which must encode back to itself when it
// decodes; and as record data of a type named by its first two bytes,
// whose canonical form keeps its length and stays as it is when taken
// again. The message is also read as a DNSKEY answer (the zone keys) and as
// a probe's answer judged with those keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "dns/dns_text.h"
#include "dnssec/dnssec_records.h"
#include "dnssec/dnssec_verify.h"
#include "dnssec/dnssec_zone_keys.h"
#include "fuzz_check.h"
#include "wait/challenge_signatures.h"

namespace {

using quillon::DnsBytes;
using quillon::DnsWireRecord;

void CheckDecoders(std::span<const uint8_t> data) {
  const quillon::DnsName owner{{"example", "test"}};
  const DnsWireRecord key_rr{owner, quillon::kDnsTypeDNSKEY, quillon::kDnsClassIN, 60,
                             DnsBytes(data.begin(), data.end())};
  if (auto key = quillon::DecodeDnskey(key_rr)) {
    QUILLON_FUZZ_CHECK(quillon::DnskeyRdata(*key) == key_rr.rdata, "DNSKEY does not encode back");
    (void)quillon::MakeDsData(owner, *key, quillon::kDsDigestSha256);
  }
  DnsWireRecord sig_rr = key_rr;
  sig_rr.type = quillon::kDnsTypeRRSIG;
  if (auto sig = quillon::DecodeRrsig(sig_rr)) {
    auto back = quillon::RrsigRdata(*sig);
    QUILLON_FUZZ_CHECK(back.has_value() && *back == sig_rr.rdata, "RRSIG does not encode back");
  } else {
    QUILLON_FUZZ_CHECK(sig.error().message().find("at byte") != std::string::npos, sig.error().message());
  }
  DnsWireRecord ds_rr = key_rr;
  ds_rr.type = quillon::kDnsTypeDS;
  if (auto ds = quillon::DecodeDs(ds_rr)) {
    QUILLON_FUZZ_CHECK(quillon::DsRdata(*ds) == ds_rr.rdata, "DS does not encode back");
  }
  (void)quillon::DnskeyKeyTag(data);
}

void CheckCanonicalRdata(std::span<const uint8_t> data) {
  if (data.size() < 2) return;
  const auto type = static_cast<uint16_t>((data[0] << 8) | data[1]);
  const auto rdata = data.subspan(2);
  auto canonical = quillon::CanonicalRdata(type, rdata);
  if (!canonical) return;
  QUILLON_FUZZ_CHECK(canonical->size() == rdata.size(), "canonical form changed the length");
  auto again = quillon::CanonicalRdata(type, *canonical);
  QUILLON_FUZZ_CHECK(again.has_value() && *again == *canonical, "canonical form is not stable");
}

void CheckMessage(std::span<const uint8_t> data) {
  const auto decoded = quillon::DecodeDnsMessage(data);
  if (!decoded.ok() || decoded.message.answers.empty()) return;
  const auto& answers = decoded.message.answers;
  const DnsWireRecord& first = answers.front();
  auto found = quillon::FindSignedRRset(answers, first.owner, first.type);
  if (!found) return;
  auto keys = quillon::DecodeDnskeys(answers);
  if (!keys) return;
  std::vector<quillon::RrsigData> rrsigs = found->rrsigs;
  quillon::RrsigData made;
  made.type_covered = first.type;
  made.labels = static_cast<uint8_t>(decoded.message.header.id & 0xFF);
  made.signer = first.owner;
  rrsigs.push_back(made);
  for (const auto& rrsig : rrsigs) {
    auto signed_data = quillon::DnssecSignedData(rrsig, found->records);
    if (!signed_data) continue;
    // The same RRset in another order signs the same data.
    std::vector<DnsWireRecord> reversed(found->records.rbegin(), found->records.rend());
    auto again = quillon::DnssecSignedData(rrsig, reversed);
    QUILLON_FUZZ_CHECK(again.has_value() && *again == *signed_data, "signed data depends on the order");
    auto canonical = quillon::CanonicalRRset(found->records, rrsig);
    QUILLON_FUZZ_CHECK(canonical.has_value(), "canonical RRset failed after signed data succeeded");
    for (size_t i = 1; i < canonical->size(); ++i) {
      QUILLON_FUZZ_CHECK((*canonical)[i - 1].rdata < (*canonical)[i].rdata,
                         "canonical RRset not strictly sorted");
    }
  }
  const auto verdict = quillon::VerifyRRset(found->records, rrsigs, *keys, first.owner,
                                            static_cast<uint32_t>(data.size()) * 7919u);
  QUILLON_FUZZ_CHECK(verdict.valid() == verdict.detail.empty(), verdict.detail);
}

void CheckZoneKeysAndJudgement(std::span<const uint8_t> data) {
  const auto decoded = quillon::DecodeDnsMessage(data);
  if (!decoded.header_complete) return;
  const quillon::DnsName zone = decoded.message.questions.empty() ? quillon::DnsName{{"example", "test"}}
                                                                  : decoded.message.questions[0].name;
  const auto now = static_cast<uint32_t>(data.size()) * 104729u;
  auto keys = quillon::ReadDnssecZoneKeys(data, zone, now);
  if (keys) {
    QUILLON_FUZZ_CHECK(keys->key_tags.size() == keys->keys.size(), "a key without its tag");
    QUILLON_FUZZ_CHECK(keys->supported_algorithms.size() <= keys->algorithms.size(),
                       "more supported than used");
    QUILLON_FUZZ_CHECK(
        keys->IsSigned() || keys->self_signature.status == quillon::DnssecStatus::kMissingSignature,
        "an unsigned zone with a signature");
  }
  quillon::DnsExchangeResult answer;
  answer.has_reply = true;
  answer.reply = decoded.message;
  if (!decoded.ok()) answer.error = *decoded.error;
  std::string content;
  for (const auto& rr : decoded.message.answers) {
    if (auto text = quillon::FirstFieldText(rr)) {
      content = *text;
      break;
    }
  }
  // The check without the parent's DS, with a DS of each key the answer
  // holds (and one the digest of which is off), and with other servers'
  // keys seen.
  std::vector<quillon::SignatureCheck> checks(
      3, quillon::SignatureCheck{zone, [now] { return now; }, {}, false});
  checks[2].keys_served = true;
  if (keys) {
    for (const auto& key : keys->keys) {
      if (auto ds = quillon::MakeDsData(zone, key, quillon::kDsDigestSha256)) checks[1].ds.push_back(*ds);
    }
    if (!checks[1].ds.empty()) {
      checks[1].ds.push_back(checks[1].ds.front());
      checks[1].ds.back().digest[0] ^= 1;
    }
  }
  for (const quillon::SignatureCheck& check : checks) {
    for (const quillon::DnssecZoneKeys* k :
         {static_cast<const quillon::DnssecZoneKeys*>(nullptr),
          keys ? &*keys : static_cast<const quillon::DnssecZoneKeys*>(nullptr)}) {
      const auto judged = quillon::JudgeChallengeAnswer(answer, content, check, k, now);
      using Outcome = quillon::SignedProbeResult::Outcome;
      QUILLON_FUZZ_CHECK(judged.result.outcome != Outcome::kBadlySigned || !judged.result.reason.empty(),
                         "badly signed without a reason");
      QUILLON_FUZZ_CHECK(k != nullptr || !judged.needs_keys || judged.result.outcome == Outcome::kNotServed,
                         "served before the keys were known");
      QUILLON_FUZZ_CHECK(!judged.missing_key_tag || judged.needs_keys, "a missing key that is not asked for");
      QUILLON_FUZZ_CHECK(judged.result.zone_fault.empty() || !check.ds.empty(),
                         "a broken chain of trust without a DS");
      QUILLON_FUZZ_CHECK(judged.result.zone_fault.empty() || judged.result.outcome != Outcome::kServed,
                         "served from a broken chain of trust");
      QUILLON_FUZZ_CHECK(!judged.result.unchecked_decides || judged.result.outcome == Outcome::kServed,
                         "an unchecked signature that decides nothing");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CheckMessage(bytes);
  CheckZoneKeysAndJudgement(bytes);
  CheckDecoders(bytes);
  CheckCanonicalRdata(bytes);
  return 0;
}
