/*
 * Decides whether the RRSIGs over an RRset verify under a zone's DNSKEYs at a given time.
 * FindSignedRRset and DecodeDnskeys pick the records out of a reply, and VerifyRRset judges each
 * signature in turn. Signer, algorithm, type, labels and time are checked first, then the keys are
 * matched, and last the signature is checked over the bytes that DnssecSignedData rebuilds. Those
 * bytes come from the canonical RRset, with lowered names, original TTL, sorted records and no
 * duplicates. When no signature is valid, the verdict that got furthest through the checks is
 * returned. Nothing is kept between calls; the time is passed in.
 */
#include "dnssec/dnssec_verify.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "dns/dns_text.h"
#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_names.h"

namespace quillon {
namespace {

// Record types whose data hold names that the canonical form lowers.
constexpr std::uint16_t kTypeMD = 3, kTypeMF = 4, kTypeMB = 7, kTypeMG = 8, kTypeMR = 9, kTypeMINFO = 14,
                        kTypeRP = 17, kTypeAFSDB = 18, kTypeRT = 21, kTypeSIG = 24, kTypePX = 26,
                        kTypeNXT = 30, kTypeSRV = 33, kTypeNAPTR = 35, kTypeKX = 36, kTypeA6 = 38;

// The layout of record data with names: fixed bytes before the first name,
// the names with fixed bytes between them, and what may follow.
struct NameLayout {
  std::size_t lead = 0;  // bytes before the first name
  int names = 0;         // names in a row
  std::size_t tail = 0;  // fixed bytes after the names
  bool rest = false;     // any bytes may follow (signatures, type bitmaps)
};

// Types without a layout have their data copied unchanged by CanonicalRdata. NAPTR and A6 are
// absent because their field lengths depend on the data; they have functions of their own.
std::optional<NameLayout> LayoutOf(std::uint16_t type) {
  switch (type) {
    case kDnsTypeNS:
    case kTypeMD:
    case kTypeMF:
    case kDnsTypeCNAME:
    case kTypeMB:
    case kTypeMG:
    case kTypeMR:
    case kDnsTypePTR:
    case kDnsTypeDNAME:
      return NameLayout{0, 1, 0, false};
    // Two names (primary server and mailbox) followed by five 32-bit numbers, 20 bytes in all.
    case kDnsTypeSOA:
      return NameLayout{0, 2, 20, false};
    case kTypeMINFO:
    case kTypeRP:
      return NameLayout{0, 2, 0, false};
    case kDnsTypeMX:
    case kTypeAFSDB:
    case kTypeRT:
    case kTypeKX:
      return NameLayout{2, 1, 0, false};
    case kTypePX:
      return NameLayout{2, 2, 0, false};
    case kTypeSRV:
      return NameLayout{6, 1, 0, false};
    // The 18 bytes are the same fixed header that DecodeRrsig reads. The signature after the
    // signer name has no fixed length, hence the open end.
    case kTypeSIG:
    case kDnsTypeRRSIG:
      return NameLayout{18, 1, 0, true};
    case kTypeNXT:
      return NameLayout{0, 1, 0, true};
    default:
      return std::nullopt;
  }
}

tl::unexpected<Error> CanonicalFault(std::uint16_t type, const std::string& what) {
  return Fail("record data of type " + std::to_string(type) + ": " + what);
}

// Reads one name at `at`, moves `at` past it and writes the lowered name to `out`. Errors from
// reading and from writing both get the record type put in front.
Status AppendLoweredName(std::uint16_t type, std::span<const std::uint8_t> rdata, std::size_t& at,
                         DnsBytes& out) {
  auto name = ReadUncompressedName(rdata, at);
  if (!name) return CanonicalFault(type, name.error().message());
  if (auto ok = PutName(out, CanonicalDnsName(*name)); !ok) return CanonicalFault(type, ok.error().message());
  return {};
}

Status AppendFixed(std::uint16_t type, std::span<const std::uint8_t> rdata, std::size_t& at, std::size_t n,
                   DnsBytes& out) {
  // `at` stays within the data, so the subtraction cannot wrap, whereas comparing at + n could
  // overflow for a huge n. A length of 0 passes and copies nothing, which is how layouts without a
  // lead or tail work.
  if (rdata.size() - at < n) {
    return CanonicalFault(
        type, "ends inside a field of " + std::to_string(n) + " bytes at byte " + std::to_string(at));
  }
  out.insert(out.end(), rdata.begin() + static_cast<std::ptrdiff_t>(at),
             rdata.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += n;
  return {};
}

// Leftover bytes are an error, not ignored: they would otherwise vanish from the canonical form
// and two different records could look equal.
Status CheckEnd(std::uint16_t type, std::span<const std::uint8_t> rdata, std::size_t at) {
  if (at != rdata.size())
    return CanonicalFault(type, "has bytes after its last field at byte " + std::to_string(at));
  return {};
}

// NAPTR: order, preference, three character-strings, then the name.
Result<DnsBytes> CanonicalNaptr(std::span<const std::uint8_t> rdata) {
  DnsBytes out;
  std::size_t at = 0;
  if (auto ok = AppendFixed(kTypeNAPTR, rdata, at, 4, out); !ok) return Fail(ok.error());
  // Each string is a length byte and that many bytes, copied together with its case kept: 01 55 is
  // a field of 2 bytes. The length byte may only be read after the check that `at` is inside the
  // data.
  for (int i = 0; i < 3; ++i) {
    if (at >= rdata.size())
      return CanonicalFault(kTypeNAPTR, "ends before a string at byte " + std::to_string(at));
    if (auto ok = AppendFixed(kTypeNAPTR, rdata, at, std::size_t{1} + rdata[at], out); !ok)
      return Fail(ok.error());
  }
  if (auto ok = AppendLoweredName(kTypeNAPTR, rdata, at, out); !ok) return Fail(ok.error());
  if (auto ok = CheckEnd(kTypeNAPTR, rdata, at); !ok) return Fail(ok.error());
  return out;
}

// A6: prefix length, the address bits below it, and a prefix name when the
// prefix length is not 0 (RFC 2874).
Result<DnsBytes> CanonicalA6(std::span<const std::uint8_t> rdata) {
  DnsBytes out;
  std::size_t at = 0;
  if (rdata.empty()) return CanonicalFault(kTypeA6, "is empty");
  const std::uint8_t prefix = rdata[0];
  if (prefix > 128) return CanonicalFault(kTypeA6, "has a prefix length above 128 at byte 0");
  // One byte for the prefix length plus the remaining address bits rounded up to whole bytes.
  // Prefix 64 gives 1 + 71 / 8 = 9 bytes, prefix 0 gives 17, and prefix 128 leaves just the 1. The
  // check above keeps 128 - prefix from going negative.
  if (auto ok = AppendFixed(kTypeA6, rdata, at, 1 + (128 - prefix + 7) / 8, out); !ok)
    return Fail(ok.error());
  if (prefix > 0) {
    if (auto ok = AppendLoweredName(kTypeA6, rdata, at, out); !ok) return Fail(ok.error());
  }
  if (auto ok = CheckEnd(kTypeA6, rdata, at); !ok) return Fail(ok.error());
  return out;
}

// RFC 1982 comparisons of 32-bit times: a is after b.
bool SerialAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

std::string KeyText(const RrsigData& rrsig) {
  return "key " + std::to_string(rrsig.key_tag) + " (algorithm " + std::to_string(rrsig.algorithm) + ")";
}

// A 32-bit RRSIG time as YYYYMMDDHHmmSS, the moment within 68 years of now.
std::string TimeText(std::uint32_t t, std::uint32_t now) {
  // RFC 4034 3.2: of the moments with these 32 bits, the one nearest now.
  const std::int64_t seconds = static_cast<std::int64_t>(now) + static_cast<std::int32_t>(t - now);
  // Division in C++ truncates toward zero, so times before 1970 need the shift to round down. For
  // -1 second this gives day -1, and the rest below is 86399, or 23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // Must be taken before `days` is moved to the other epoch below.
  const std::int64_t rest = seconds - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // Days now count from 1 March of year 0, and an era is 400 years, or 146097 days. 1970-01-01 is
  // day 719468, which is era 4 with 135080 days left over.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // The corrections take out the leap days so that dividing by 365 gives the year of the era. For
  // 135080 this is 134991 / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Day of a year that starts on 1 March, so a leap day falls at its end. The example goes on with
  // 135080 - 134774 = 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, and 153 is the number of days in five months from March
  // on. Day 306 gives month index 10, and the next lines make that day 1 of January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the extra 1: 369 +
  // 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Room for six fields of any width, which the compiler cannot rule out.
  char text[128];
  std::snprintf(text, sizeof text, "%04lld%02lld%02lld%02lld%02lld%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return text;
}

DnssecVerdict Verdict(DnssecStatus status, std::string detail, const RrsigData& rrsig) {
  return DnssecVerdict{status, std::move(detail), rrsig};
}

// How far VerifyRrsig got with a verdict, for choosing among several.
int Progress(DnssecStatus status) {
  // A higher number means that more checks were passed. The order must follow that of the checks:
  // an expired signature by the right zone says more than one by another zone. Expired and not yet
  // valid share a rank, so the one met first is kept.
  switch (status) {
    case DnssecStatus::kMissingSignature:
      return 0;
    case DnssecStatus::kWrongSigner:
      return 1;
    case DnssecStatus::kUnsupportedAlgorithm:
      return 2;
    case DnssecStatus::kExpired:
    case DnssecStatus::kNotYetValid:
      return 4;
    case DnssecStatus::kUnknownKey:
      return 5;
    case DnssecStatus::kRevokedKey:
      return 6;
    case DnssecStatus::kBogus:
      return 7;
    case DnssecStatus::kValid:
      return 8;
  }
  return 0;
}

// The checks of VerifyRrsig before the key: signer, algorithm (unless
// told to pass over it), labels and time. Absent when they pass.
std::optional<DnssecVerdict> CheckBeforeKey(const RrsigData& rrsig, std::span<const DnsWireRecord> rrset,
                                            const DnsName& zone, std::uint32_t now,
                                            bool check_algorithm = true) {
  // Must come first, since the checks below read the front record.
  if (rrset.empty()) return Verdict(DnssecStatus::kBogus, "the RRset is empty", rrsig);
  const DnsName& owner = rrset.front().owner;
  // Two conditions under one status: the signer must be the zone itself, and the owner must lie at
  // or below that zone. A zone cannot sign names outside itself.
  if (!SameDnsName(rrsig.signer, zone) || !IsAtOrBelowDnsName(owner, zone)) {
    return Verdict(DnssecStatus::kWrongSigner,
                   "the RRSIG of " + KeyText(rrsig) + " is signed by " + DnsNameText(rrsig.signer) +
                       ", not " + DnsNameText(zone),
                   rrsig);
  }
  // Asked before type, labels and time, so an RRSIG with an unsupported algorithm gets this
  // verdict even when it has also expired.
  if (check_algorithm && !DnssecAlgorithmSupported(rrsig.algorithm)) {
    return Verdict(DnssecStatus::kUnsupportedAlgorithm,
                   "the RRSIG of " + KeyText(rrsig) + " uses an algorithm not supported here", rrsig);
  }
  if (rrsig.type_covered != rrset.front().type) {
    return Verdict(DnssecStatus::kBogus, "the RRSIG of " + KeyText(rrsig) + " covers another type", rrsig);
  }
  // Only a larger count is a fault. A smaller one means the answer was expanded from a wildcard,
  // which CanonicalRRset handles.
  if (rrsig.labels > DnssecLabelCount(owner)) {
    return Verdict(DnssecStatus::kBogus,
                   "the RRSIG of " + KeyText(rrsig) + " counts " + std::to_string(rrsig.labels) +
                       " labels, more than its owner has",
                   rrsig);
  }
  // Times are compared by the sign of their wrapped 32-bit difference, so 5 counts as after
  // 0xFFFFFFFE. Equal times are not "after": at the very second of expiration the signature still
  // passes.
  if (SerialAfter(now, rrsig.expiration)) {
    return Verdict(DnssecStatus::kExpired,
                   "the RRSIG of " + KeyText(rrsig) + " expired at " + TimeText(rrsig.expiration, now),
                   rrsig);
  }
  // Likewise, a signature whose inception equals now is already accepted.
  if (SerialAfter(rrsig.inception, now)) {
    return Verdict(DnssecStatus::kNotYetValid,
                   "the RRSIG of " + KeyText(rrsig) + " is valid from " + TimeText(rrsig.inception, now),
                   rrsig);
  }
  return std::nullopt;
}

// The key, whose key tag is `key_tag`, has the RRSIG's tag and algorithm
// and is a zone key; whether it is revoked is asked apart.
bool KeyNamed(const RrsigData& rrsig, const DnskeyData& key, std::uint16_t key_tag) {
  // The tag is only a checksum, so a match makes the key a candidate and proves nothing yet. The
  // flags are part of the tagged data, so revoking a key normally changes its tag, and an RRSIG
  // must carry the new one to match here.
  return key.IsZoneKey() && key.protocol == kDnskeyProtocol && key.algorithm == rrsig.algorithm &&
         key_tag == rrsig.key_tag;
}

bool KeyMatches(const RrsigData& rrsig, const DnskeyData& key, std::uint16_t key_tag) {
  return KeyNamed(rrsig, key, key_tag) && !key.IsRevoked();
}

// The tag of the i-th key: the one given for it, else computed.
std::uint16_t TagOf(std::span<const DnskeyData> keys, std::span<const std::uint16_t> key_tags,
                    std::size_t i) {
  // The given tags must be in the order of the keys. The list may be shorter or empty; the tags it
  // lacks are computed on each call.
  return i < key_tags.size() ? key_tags[i] : DnskeyKeyTag(keys[i]);
}

DnssecVerdict RevokedVerdict(const RrsigData& rrsig) {
  return Verdict(DnssecStatus::kRevokedKey, "the DNSKEY " + KeyText(rrsig) + " is revoked", rrsig);
}

// The signature check itself, the key already matched.
DnssecVerdict CheckSignature(const RrsigData& rrsig, const DnsBytes& signed_data, const DnskeyData& key) {
  // There are three outcomes: an error when the check could not be carried out, false when it ran
  // and the signature failed, and true. The first two both become kBogus but keep different texts.
  auto verified = VerifyDnssecSignature(rrsig.algorithm, key.public_key, signed_data, rrsig.signature);
  if (!verified) {
    return Verdict(DnssecStatus::kBogus,
                   "the DNSKEY of " + KeyText(rrsig) + " cannot be used: " + verified.error().message(),
                   rrsig);
  }
  if (!*verified)
    return Verdict(DnssecStatus::kBogus, "the RRSIG of " + KeyText(rrsig) + " does not verify", rrsig);
  return Verdict(DnssecStatus::kValid, "", rrsig);
}

}  // namespace

// ---- Canonical form ------------------------------------------------------------------

Result<DnsBytes> CanonicalRdata(std::uint16_t type, std::span<const std::uint8_t> rdata) {
  if (type == kTypeNAPTR) return CanonicalNaptr(rdata);
  if (type == kTypeA6) return CanonicalA6(rdata);
  const auto layout = LayoutOf(type);
  // Data of any other type is copied as it stands, with no check of its structure.
  if (!layout) return DnsBytes(rdata.begin(), rdata.end());
  DnsBytes out;
  out.reserve(rdata.size());
  std::size_t at = 0;
  // The layout is walked from left to right, with `at` carried from step to step. For an MX
  // record, 2 bytes are copied, one name is lowered, the tail of 0 bytes adds nothing, and the
  // data must then be at its end.
  if (auto ok = AppendFixed(type, rdata, at, layout->lead, out); !ok) return Fail(ok.error());
  for (int i = 0; i < layout->names; ++i) {
    if (auto ok = AppendLoweredName(type, rdata, at, out); !ok) return Fail(ok.error());
  }
  if (auto ok = AppendFixed(type, rdata, at, layout->tail, out); !ok) return Fail(ok.error());
  if (layout->rest) {
    out.insert(out.end(), rdata.begin() + static_cast<std::ptrdiff_t>(at), rdata.end());
  } else if (auto ok = CheckEnd(type, rdata, at); !ok) {
    return Fail(ok.error());
  }
  return out;
}

// Gives the records as the signer saw them: one owner, the original TTL, canonical data, sorted
// and without duplicates. One bad record fails the whole set, because a signature covers all of
// it.
Result<std::vector<DnsWireRecord>> CanonicalRRset(std::span<const DnsWireRecord> rrset,
                                                  const RrsigData& rrsig) {
  if (rrset.empty()) return Fail("the RRset is empty");
  const DnsWireRecord& first = rrset.front();
  if (first.type != rrsig.type_covered) {
    return Fail("the RRset of type " + std::to_string(first.type) + " is not the type the RRSIG covers, " +
                std::to_string(rrsig.type_covered));
  }
  const std::size_t label_count = DnssecLabelCount(first.owner);
  // This also protects the erase below, which steps back `labels` entries from the end of the
  // owner's labels.
  if (rrsig.labels > label_count) {
    return Fail("the RRSIG counts " + std::to_string(rrsig.labels) + " labels, its owner " +
                DnsNameText(first.owner) + " " + std::to_string(label_count));
  }
  DnsName owner = CanonicalDnsName(first.owner);
  // For the owner a.b.example.com and a count of 2, the labels a and b are erased and "*" is put
  // in front, giving *.example.com. With equal counts the owner stays as it is.
  if (rrsig.labels < label_count) {
    // Expanded from a wildcard: the signature covers "*." and the last
    // `labels` labels.
    owner.labels.erase(owner.labels.begin(), owner.labels.end() - rrsig.labels);
    owner.labels.insert(owner.labels.begin(), "*");
  }
  std::vector<DnsWireRecord> out;
  out.reserve(rrset.size());
  for (const auto& rr : rrset) {
    // TTLs may differ and are not compared, since each record gets the original TTL from the RRSIG
    // instead. Caches count the received TTL down, so it could not reproduce the signed bytes.
    if (!SameDnsName(rr.owner, first.owner) || rr.type != first.type || rr.klass != first.klass) {
      return Fail("the RRset mixes owners, types or classes");
    }
    auto rdata = CanonicalRdata(rr.type, rr.rdata);
    if (!rdata) return Fail(rdata.error());
    out.push_back(DnsWireRecord{owner, rr.type, rr.klass, rrsig.original_ttl, std::move(*rdata)});
  }
  // The signature depends on the record order, and servers may send records in any order, so they
  // are sorted by their canonical data. Data that is a prefix of another sorts first.
  std::sort(out.begin(), out.end(),
            [](const DnsWireRecord& a, const DnsWireRecord& b) { return a.rdata < b.rdata; });
  // std::unique only drops neighbours, so this relies on the sort. Because the names are already
  // lowered, two MX records that differ just in the case of the host become one.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const DnsWireRecord& a, const DnsWireRecord& b) { return a.rdata == b.rdata; }),
            out.end());
  return out;
}

// Builds the RRSIG data without its signature, followed by each canonical record in full wire
// form. Any difference of a byte from what the signer hashed makes the signature fail.
Result<DnsBytes> DnssecSignedData(const RrsigData& rrsig, std::span<const DnsWireRecord> rrset) {
  auto records = CanonicalRRset(rrset, rrsig);
  if (!records) return Fail(records.error());
  // Works on a copy: the signer is lowered and the signature dropped, while the caller's RRSIG
  // keeps both.
  RrsigData head = rrsig;
  head.signer = CanonicalDnsName(rrsig.signer);
  head.signature.clear();
  auto out = RrsigRdata(head);
  if (!out) return Fail(out.error());
  for (const auto& rr : *records) {
    if (auto ok = PutName(*out, rr.owner); !ok) return Fail(ok.error());
    // The length goes out in a 16-bit field, and the cast below would silently cut a larger size:
    // 65536 would be written as 0.
    if (rr.rdata.size() > 0xFFFF) return Fail("record data is longer than 65535 bytes");
    PutU16(*out, rr.type);
    PutU16(*out, rr.klass);
    PutU32(*out, rr.ttl);
    PutU16(*out, static_cast<std::uint16_t>(rr.rdata.size()));
    out->insert(out->end(), rr.rdata.begin(), rr.rdata.end());
  }
  return out;
}

// ---- Time ------------------------------------------------------------------------------

std::uint32_t DnssecTime(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Keeps the low 32 bits, which matches the RRSIG times modulo 2^32: 4294967297 seconds becomes
  // 1. Going through an unsigned type gives times before 1970 a defined result as well.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

std::int64_t DnssecSecondsToExpiry(const RrsigData& rrsig, std::uint32_t now) {
  // The difference wraps and is then read as signed, so it is negative after expiry and also right
  // across the wrap: expiration 10 with now 0xFFFFFFF6 gives 20 seconds. It holds for times within
  // about 68 years of each other.
  return static_cast<std::int32_t>(rrsig.expiration - now);
}

// ---- Judgement ---------------------------------------------------------------------------

std::string_view DnssecStatusText(DnssecStatus status) {
  switch (status) {
    case DnssecStatus::kValid:
      return "valid";
    case DnssecStatus::kMissingSignature:
      return "missing signature";
    case DnssecStatus::kWrongSigner:
      return "signed by another zone";
    case DnssecStatus::kUnsupportedAlgorithm:
      return "unsupported algorithm";
    case DnssecStatus::kExpired:
      return "expired";
    case DnssecStatus::kNotYetValid:
      return "not yet valid";
    case DnssecStatus::kUnknownKey:
      return "unknown key";
    case DnssecStatus::kRevokedKey:
      return "revoked key";
    case DnssecStatus::kBogus:
      return "does not verify";
  }
  // Reached only by a value that is none of the enumerators above.
  return "?";
}

DnssecVerdict VerifyRrsig(const RrsigData& rrsig, std::span<const DnsWireRecord> rrset, const DnskeyData& key,
                          const DnsName& zone, std::uint32_t now) {
  // A value here is a verdict that ends the judgement; an empty result means the key may be looked
  // at.
  if (auto early = CheckBeforeKey(rrsig, rrset, zone, now)) return *early;
  const std::uint16_t key_tag = DnskeyKeyTag(key);
  // Must precede the KeyMatches test, which also refuses revoked keys and would report this one as
  // unknown.
  if (KeyNamed(rrsig, key, key_tag) && key.IsRevoked()) return RevokedVerdict(rrsig);
  if (!KeyMatches(rrsig, key, key_tag)) {
    return Verdict(DnssecStatus::kUnknownKey, "the DNSKEY is not the zone key " + KeyText(rrsig), rrsig);
  }
  // The signed data is built only once the key fits, as this sorts and copies the whole RRset.
  auto data = DnssecSignedData(rrsig, rrset);
  if (!data) return Verdict(DnssecStatus::kBogus, data.error().message(), rrsig);
  return CheckSignature(rrsig, *data, key);
}

DnssecVerdict VerifyRRset(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                          std::span<const DnskeyData> dnskeys, const DnsName& zone, std::uint32_t now) {
  // The tags are computed once for all RRSIGs. The temporary vector lives until the inner call
  // returns, so the span over it stays valid. A caller with many RRsets under the same keys can
  // compute the tags once and use the other overload.
  return VerifyRRset(rrset, rrsigs, dnskeys, DnskeyKeyTags(dnskeys), zone, now);
}

DnssecVerdict VerifyRRset(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                          std::span<const DnskeyData> dnskeys, std::span<const std::uint16_t> key_tags,
                          const DnsName& zone, std::uint32_t now) {
  DnssecVerdict best;
  // Stays in the result when there are no RRSIGs to judge.
  best.detail = "no RRSIG covers the RRset";
  for (const auto& rrsig : rrsigs) {
    DnssecVerdict verdict;
    if (auto early = CheckBeforeKey(rrsig, rrset, zone, now)) {
      verdict = std::move(*early);
    } else {
      // A provisional verdict that the steps below may replace: by a revoked key, by signed data
      // that cannot be built, or by the result of a signature check.
      verdict = Verdict(DnssecStatus::kUnknownKey, "the zone has no DNSKEY " + KeyText(rrsig), rrsig);
      for (std::size_t i = 0; i < dnskeys.size(); ++i) {
        // This only improves the message. If an unrevoked key matches too, the loop further down
        // overwrites the verdict.
        if (KeyNamed(rrsig, dnskeys[i], TagOf(dnskeys, key_tags, i)) && dnskeys[i].IsRevoked())
          verdict = RevokedVerdict(rrsig);
      }
      auto data = DnssecSignedData(rrsig, rrset);
      if (!data) verdict = Verdict(DnssecStatus::kBogus, data.error().message(), rrsig);
      // Key tags may collide: every matching key is tried.
      for (std::size_t i = 0; i < dnskeys.size(); ++i) {
        // Without signed data every key is skipped, so the kBogus verdict set above stands.
        if (!data || !KeyMatches(rrsig, dnskeys[i], TagOf(dnskeys, key_tags, i))) continue;
        verdict = CheckSignature(rrsig, *data, dnskeys[i]);
        // One valid signature is enough, so the remaining keys and RRSIGs are not tried. If
        // several keys match and none verifies, the verdict of the last one is kept.
        if (verdict.valid()) return verdict;
      }
    }
    // The strict comparison keeps the earlier of two verdicts of equal rank, so the order of the
    // RRSIGs decides ties.
    if (Progress(verdict.status) > Progress(best.status)) best = std::move(verdict);
  }
  return best;
}

bool UncheckedRrsigMayValidate(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                               std::span<const DnskeyData> dnskeys, const DnsName& zone, std::uint32_t now) {
  return UncheckedRrsigMayValidate(rrset, rrsigs, dnskeys, DnskeyKeyTags(dnskeys), zone, now);
}

bool UncheckedRrsigMayValidate(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                               std::span<const DnskeyData> dnskeys, std::span<const std::uint16_t> key_tags,
                               const DnsName& zone, std::uint32_t now) {
  for (const auto& rrsig : rrsigs) {
    // Supported algorithms are left out because VerifyRRset can judge them itself. This function
    // is about the signatures that it had to turn away.
    if (DnssecAlgorithmSupported(rrsig.algorithm)) continue;
    // The algorithm check is switched off here; with it on, every RRSIG that gets this far would
    // be rejected. A value from the call means that another check failed.
    if (CheckBeforeKey(rrsig, rrset, zone, now, false)) continue;
    for (std::size_t i = 0; i < dnskeys.size(); ++i) {
      // True only says that signer, type, labels, time and an unrevoked key all fit. The signature
      // itself has not been checked.
      if (KeyMatches(rrsig, dnskeys[i], TagOf(dnskeys, key_tags, i))) return true;
    }
  }
  return false;
}

// ---- Finding the records in a reply ------------------------------------------------------

Result<SignedRRset> FindSignedRRset(std::span<const DnsWireRecord> records, const DnsName& owner,
                                    std::uint16_t type) {
  SignedRRset out;
  for (const auto& rr : records) {
    // Records of other owners or classes are passed over, so a whole reply section can be handed
    // in.
    if (rr.klass != kDnsClassIN || !SameDnsName(rr.owner, owner)) continue;
    if (rr.type == type) out.records.push_back(rr);
    if (rr.type != kDnsTypeRRSIG) continue;
    // The covered type is known only after decoding, so a malformed RRSIG at this owner fails the
    // search even if it was meant for another type.
    auto rrsig = DecodeRrsig(rr);
    if (!rrsig) return Fail(rrsig.error());
    if (rrsig->type_covered == type) out.rrsigs.push_back(std::move(*rrsig));
  }
  // Finding nothing is not an error: both lists are then empty, and the caller has to tell an
  // absent RRset from an unsigned one.
  return out;
}

Result<std::vector<DnskeyData>> DecodeDnskeys(std::span<const DnsWireRecord> records) {
  std::vector<DnskeyData> keys;
  for (const auto& rr : records) {
    // Other types, such as the RRSIGs that come with the keys, are skipped before decoding, since
    // DecodeDnskey would fail on them.
    if (rr.type != kDnsTypeDNSKEY) continue;
    auto key = DecodeDnskey(rr);
    // One malformed DNSKEY fails the whole set. Flags and protocol are not judged here; KeyNamed
    // does that when a key is matched to an RRSIG.
    if (!key) return Fail(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace quillon
