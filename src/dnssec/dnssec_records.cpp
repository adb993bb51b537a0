/*
 * Turns DNSKEY, RRSIG and DS record data into structs and back, and derives key tags and DS
 * digests from keys. A decoder checks the record type, then the length of the fixed header, and
 * only then reads fields by offset. The writers put out the same fields in the same order, so key
 * tags, digests and signed data are computed over exact wire bytes. Matching a DS to a key builds
 * a fresh DS from the key and compares the two. The functions share no state, and failures travel
 * back as error values.
 */
#include "dnssec/dnssec_records.h"

#include <string>
#include <string_view>
#include <utility>

#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_names.h"

namespace quillon {
namespace {

// A defect of the record data, with the offset in the data at which
// decoding stopped.
tl::unexpected<Error> RdataFault(std::string_view type, std::string_view what, std::size_t at) {
  // The pieces join into one sentence, such as "DNSKEY record data ends inside its 4-byte header
  // at byte 2", so `what` must read on from "record data".
  return Fail(std::string(type) + " record data " + std::string(what) + " at byte " + std::to_string(at));
}

// Big-endian read: the bytes 01 00 give 256. It does no bounds check, so the caller must have made
// sure that at + 1 is inside the data.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
// Each byte is widened to unsigned before the shift. Left as a promoted signed int, a top byte of
// 0x80 or more would be shifted into the sign bit.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

Status CheckType(const DnsWireRecord& rr, std::uint16_t type, std::string_view name) {
  if (rr.type != type) return Fail("record is not of type " + std::string(name));
  return {};
}

// The digest length of a DS digest type; 0 for an unknown type.
std::size_t DigestLength(std::uint8_t digest_type) {
  switch (digest_type) {
    case kDsDigestSha1:
      return 20;
    case kDsDigestSha256:
      return 32;
    case kDsDigestSha384:
      return 48;
    default:
      return 0;
  }
}

}  // namespace

// ---- Decoders --------------------------------------------------------------------

Result<DnskeyData> DecodeDnskey(const DnsWireRecord& rr) {
  if (auto ok = CheckType(rr, kDnsTypeDNSKEY, "DNSKEY"); !ok) return Fail(ok.error());
  const std::span<const std::uint8_t> b = rr.rdata;
  // This check covers the four fixed reads below. Data of exactly 4 bytes passes and gives an
  // empty public key.
  if (b.size() < 4) return RdataFault("DNSKEY", "ends inside its 4-byte header", b.size());
  DnskeyData key;
  key.flags = U16(b, 0);
  key.protocol = b[2];
  key.algorithm = b[3];
  key.public_key.assign(b.begin() + 4, b.end());
  return key;
}

Result<RrsigData> DecodeRrsig(const DnsWireRecord& rr) {
  if (auto ok = CheckType(rr, kDnsTypeRRSIG, "RRSIG"); !ok) return Fail(ok.error());
  const std::span<const std::uint8_t> b = rr.rdata;
  constexpr std::size_t kFixed = 18;
  // The header is 2 + 1 + 1 + 4 + 4 + 4 + 2 = 18 bytes, so after this check the reads up to offset
  // 17 are in range.
  if (b.size() < kFixed) return RdataFault("RRSIG", "ends inside its 18-byte header", b.size());
  RrsigData sig;
  sig.type_covered = U16(b, 0);
  sig.algorithm = b[2];
  sig.labels = b[3];
  sig.original_ttl = U32(b, 4);
  sig.expiration = U32(b, 8);
  sig.inception = U32(b, 12);
  sig.key_tag = U16(b, 16);
  std::size_t at = kFixed;
  // Reading the name moves `at` past it. What remains from there to the end is the signature,
  // which may be empty at this stage.
  auto signer = ReadUncompressedName(b, at);
  if (!signer) return Fail("RRSIG record data: signer name: " + signer.error().message());
  sig.signer = std::move(*signer);
  sig.signature.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return sig;
}

Result<DsData> DecodeDs(const DnsWireRecord& rr) {
  if (auto ok = CheckType(rr, kDnsTypeDS, "DS"); !ok) return Fail(ok.error());
  const std::span<const std::uint8_t> b = rr.rdata;
  if (b.size() < 4) return RdataFault("DS", "ends inside its 4-byte header", b.size());
  DsData ds;
  ds.key_tag = U16(b, 0);
  ds.algorithm = b[2];
  ds.digest_type = b[3];
  ds.digest.assign(b.begin() + 4, b.end());
  // A length of 0 stands for an unknown digest type, whose digest is accepted at any length. For a
  // known type the size must agree: a type 2 digest of 20 bytes fails with "not 32".
  const std::size_t expected = DigestLength(ds.digest_type);
  if (expected != 0 && ds.digest.size() != expected) {
    return RdataFault("DS",
                      "has a digest of type " + std::to_string(ds.digest_type) + " that is " +
                          std::to_string(ds.digest.size()) + " bytes, not " + std::to_string(expected) + ",",
                      4);
  }
  return ds;
}

// ---- Record data and builders ------------------------------------------------------

DnsBytes DnskeyRdata(const DnskeyData& key) {
  DnsBytes out;
  out.reserve(4 + key.public_key.size());
  PutU16(out, key.flags);
  out.push_back(key.protocol);
  out.push_back(key.algorithm);
  out.insert(out.end(), key.public_key.begin(), key.public_key.end());
  return out;
}

// The field order must mirror DecodeRrsig. DnssecSignedData also calls this with an empty
// signature to get the head of the signed bytes, so a change here changes what is verified.
Result<DnsBytes> RrsigRdata(const RrsigData& sig) {
  DnsBytes out;
  out.reserve(18 + sig.signer.WireLength() + sig.signature.size());
  PutU16(out, sig.type_covered);
  out.push_back(sig.algorithm);
  out.push_back(sig.labels);
  PutU32(out, sig.original_ttl);
  PutU32(out, sig.expiration);
  PutU32(out, sig.inception);
  PutU16(out, sig.key_tag);
  if (auto ok = PutName(out, sig.signer); !ok) return Fail(ok.error());
  out.insert(out.end(), sig.signature.begin(), sig.signature.end());
  return out;
}

DnsBytes DsRdata(const DsData& ds) {
  DnsBytes out;
  PutU16(out, ds.key_tag);
  out.push_back(ds.algorithm);
  out.push_back(ds.digest_type);
  out.insert(out.end(), ds.digest.begin(), ds.digest.end());
  return out;
}

DnsWireRecord MakeDnskeyRecord(const DnsName& owner, std::uint32_t ttl, const DnskeyData& key) {
  return DnsWireRecord{owner, kDnsTypeDNSKEY, kDnsClassIN, ttl, DnskeyRdata(key)};
}

Result<DnsWireRecord> MakeRrsigRecord(const DnsName& owner, std::uint32_t ttl, const RrsigData& sig) {
  auto rdata = RrsigRdata(sig);
  if (!rdata) return Fail(rdata.error());
  return DnsWireRecord{owner, kDnsTypeRRSIG, kDnsClassIN, ttl, std::move(*rdata)};
}

DnsWireRecord MakeDsRecord(const DnsName& owner, std::uint32_t ttl, const DsData& ds) {
  return DnsWireRecord{owner, kDnsTypeDS, kDnsClassIN, ttl, DsRdata(ds)};
}

// ---- Key tag and DS digest ---------------------------------------------------------------

std::uint16_t DnskeyKeyTag(std::span<const std::uint8_t> rdata) {
  // Byte 3 of the record data is the algorithm. Below 7 bytes there are fewer than three key bytes
  // after the 4-byte header, and the tag is 0.
  if (rdata.size() >= 4 && rdata[3] == kDnssecAlgRsaMd5) {
    // RSA/MD5: the third-to-last and second-to-last bytes of the modulus.
    if (rdata.size() < 7) return 0;
    // A key ending in the bytes 12 34 56 has the tag 0x1234.
    return static_cast<std::uint16_t>((rdata[rdata.size() - 3] << 8) | rdata[rdata.size() - 2]);
  }
  // The data is summed as big-endian 16-bit words: bytes at even offsets count as high halves,
  // those at odd offsets as low halves. The bytes 01 01 03 08 give 0x0101 + 0x0308 = 0x0409, tag
  // 1033. An odd last byte counts as a high half.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < rdata.size(); ++i)
    sum += (i & 1) != 0 ? rdata[i] : std::uint32_t{rdata[i]} << 8;
  // The carries above 16 bits are added back once, and a carry out of this addition is dropped by
  // the mask below: 0x1FFFF becomes 0x20000 and then 0.
  sum += (sum >> 16) & 0xFFFF;
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

std::uint16_t DnskeyKeyTag(const DnskeyData& key) { return DnskeyKeyTag(DnskeyRdata(key)); }

// Position i holds the tag of keys[i]. VerifyRRset relies on that pairing when it is handed tags
// computed beforehand.
std::vector<std::uint16_t> DnskeyKeyTags(std::span<const DnskeyData> keys) {
  std::vector<std::uint16_t> tags;
  tags.reserve(keys.size());
  for (const auto& key : keys) tags.push_back(DnskeyKeyTag(key));
  return tags;
}

Result<DsData> MakeDsData(const DnsName& owner, const DnskeyData& key, std::uint8_t digest_type) {
  DnssecHash hash = DnssecHash::kSha256;
  switch (digest_type) {
    case kDsDigestSha1:
      hash = DnssecHash::kSha1;
      break;
    case kDsDigestSha256:
      hash = DnssecHash::kSha256;
      break;
    case kDsDigestSha384:
      hash = DnssecHash::kSha384;
      break;
    default:
      return Fail("DS digest type " + std::to_string(digest_type) + " is not supported");
  }
  // The digest covers the owner name in canonical form and the DNSKEY
  // record data (RFC 4034 5.1.4).
  DnsBytes input;
  // Lowering the owner first makes the digest independent of the case in which the name was
  // written.
  if (auto ok = PutName(input, CanonicalDnsName(owner)); !ok) return Fail(ok.error());
  const DnsBytes rdata = DnskeyRdata(key);
  input.insert(input.end(), rdata.begin(), rdata.end());
  auto digest = DnssecDigest(hash, input);
  if (!digest) return Fail(digest.error());
  DsData ds;
  // The tag comes from the same bytes that were digested, so both describe one encoding of the
  // key.
  ds.key_tag = DnskeyKeyTag(rdata);
  ds.algorithm = key.algorithm;
  ds.digest_type = digest_type;
  ds.digest = std::move(*digest);
  return ds;
}

bool DsMatchesDnskey(const DsData& ds, const DnsName& owner, const DnskeyData& key) {
  // The cheap comparisons come first, so a digest is computed only for a key whose algorithm and
  // tag already agree.
  if (ds.algorithm != key.algorithm || ds.key_tag != DnskeyKeyTag(key)) return false;
  // The digest is made with the DS's own digest type. An unsupported type makes this an error,
  // which the return below turns into false.
  auto expected = MakeDsData(owner, key, ds.digest_type);
  return expected && expected->digest == ds.digest;
}

// Both switches must accept the record. A known digest type does not help a DS whose algorithm is
// missing from the second list, as RSA/MD5 is.
bool DsUsableByValidators(const DsData& ds) {
  switch (ds.digest_type) {
    case kDsDigestSha1:
    case kDsDigestSha256:
    case kDsDigestSha384:
      break;
    default:
      return false;
  }
  switch (ds.algorithm) {
    case kDnssecAlgRsaSha1:
    case kDnssecAlgRsaSha1Nsec3:
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512:
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384:
    case kDnssecAlgEd25519:
    case kDnssecAlgEd448:
      return true;
    default:
      return false;
  }
}

std::vector<DsData> DsUsableByValidators(std::span<const DsData> ds) {
  std::vector<DsData> out;
  for (const auto& d : ds) {
    if (DsUsableByValidators(d)) out.push_back(d);
  }
  return out;
}

// These texts end up in messages through DnskeysText. Algorithm 1 has no case here and comes out
// as "algorithm 1".
std::string DnssecAlgorithmName(std::uint8_t algorithm) {
  switch (algorithm) {
    case kDnssecAlgRsaSha1:
      return "RSASHA1";
    case kDnssecAlgRsaSha1Nsec3:
      return "RSASHA1-NSEC3-SHA1";
    case kDnssecAlgRsaSha256:
      return "RSASHA256";
    case kDnssecAlgRsaSha512:
      return "RSASHA512";
    case kDnssecAlgEcdsaP256Sha256:
      return "ECDSAP256SHA256";
    case kDnssecAlgEcdsaP384Sha384:
      return "ECDSAP384SHA384";
    case kDnssecAlgEd25519:
      return "ED25519";
    case kDnssecAlgEd448:
      return "ED448";
    default:
      return "algorithm " + std::to_string(algorithm);
  }
}

std::string DnskeysText(std::span<const DnskeyData> keys) {
  // The singular is used for exactly one key; an empty span gives just "keys ".
  std::string text = keys.size() == 1 ? "key " : "keys ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(DnskeyKeyTag(keys[i])) + " (" + DnssecAlgorithmName(keys[i].algorithm) + ")";
  }
  return text;
}

std::string DsKeyTagsText(std::span<const DsData> ds) {
  std::string tags;
  // The separator depends on the text built so far, so the first tag gets none: tags 1 and 2 give
  // "1, 2".
  for (const auto& d : ds) tags += (tags.empty() ? "" : ", ") + std::to_string(d.key_tag);
  return tags;
}

}  // namespace quillon
