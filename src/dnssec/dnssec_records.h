// dnssec/: DNSSEC records, names, signatures, crypto, zone keys, DS look-up; on dns/; no probes, VESTRAL or
// hook.
//
// DNSSEC record data (RFC 4034): DNSKEY, RRSIG and DS decoded from and
// built into the codec's uncompressed record data, the key tag of a DNSKEY
// and the DS digest of one. Knows the wire form only: nothing of zones,
// probes or what a signature proves.
//
// The decoders read bytes a server sent: every length is checked before
// use, a name must not be compressed (RFC 4034 forbids it in these types),
// and any defect is an error that names the byte of the record data at
// which decoding stopped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "dnssec/dnssec_crypto.h"
#include "text/error.h"

namespace quillon {

// DS digest types.
inline constexpr std::uint8_t kDsDigestSha1 = 1;
inline constexpr std::uint8_t kDsDigestSha256 = 2;
inline constexpr std::uint8_t kDsDigestSha384 = 4;

// The one protocol value a DNSKEY may carry.
inline constexpr std::uint8_t kDnskeyProtocol = 3;
inline constexpr std::uint16_t kDnskeyFlagZone = 0x0100;
inline constexpr std::uint16_t kDnskeyFlagRevoke = 0x0080;
inline constexpr std::uint16_t kDnskeyFlagSep = 0x0001;

struct DnskeyData {
  std::uint16_t flags = kDnskeyFlagZone;
  std::uint8_t protocol = kDnskeyProtocol;
  std::uint8_t algorithm = 0;
  DnsBytes public_key;

  bool IsZoneKey() const { return (flags & kDnskeyFlagZone) != 0; }
  bool IsSecureEntryPoint() const { return (flags & kDnskeyFlagSep) != 0; }
  bool IsRevoked() const { return (flags & kDnskeyFlagRevoke) != 0; }

  friend bool operator==(const DnskeyData&, const DnskeyData&) = default;
};

struct RrsigData {
  std::uint16_t type_covered = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t labels = 0;  // labels of the owner name, without the root and a leading "*"
  std::uint32_t original_ttl = 0;
  std::uint32_t expiration = 0;  // seconds since 1970, modulo 2^32
  std::uint32_t inception = 0;
  std::uint16_t key_tag = 0;
  DnsName signer;
  DnsBytes signature;

  friend bool operator==(const RrsigData&, const RrsigData&) = default;
};

struct DsData {
  std::uint16_t key_tag = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_type = 0;
  DnsBytes digest;

  friend bool operator==(const DsData&, const DsData&) = default;
};

// Decoders; each fails when the record has another type or its data is
// malformed. A DS digest of a known type must have that type's length.
Result<DnskeyData> DecodeDnskey(const DnsWireRecord& rr);
Result<RrsigData> DecodeRrsig(const DnsWireRecord& rr);
Result<DsData> DecodeDs(const DnsWireRecord& rr);

// Record data in wire form; the RRSIG's fails on a signer name that cannot
// be encoded.
DnsBytes DnskeyRdata(const DnskeyData& key);
Result<DnsBytes> RrsigRdata(const RrsigData& sig);
DnsBytes DsRdata(const DsData& ds);

// Builders, for the tests and the stand-in's signer.
DnsWireRecord MakeDnskeyRecord(const DnsName& owner, std::uint32_t ttl, const DnskeyData& key);
Result<DnsWireRecord> MakeRrsigRecord(const DnsName& owner, std::uint32_t ttl, const RrsigData& sig);
DnsWireRecord MakeDsRecord(const DnsName& owner, std::uint32_t ttl, const DsData& ds);

// The key tag of RFC 4034 Appendix B over DNSKEY record data, including the
// older rule for algorithm 1 (RSA/MD5).
std::uint16_t DnskeyKeyTag(std::span<const std::uint8_t> dnskey_rdata);
std::uint16_t DnskeyKeyTag(const DnskeyData& key);
// The key tags of the keys, in their order.
std::vector<std::uint16_t> DnskeyKeyTags(std::span<const DnskeyData> keys);

// The DS record of the key owned by `owner` (the zone's apex) with the
// digest type (SHA-1, SHA-256 or SHA-384); fails on another digest type.
Result<DsData> MakeDsData(const DnsName& owner, const DnskeyData& key, std::uint8_t digest_type);

// True when the DS names the key: key tag, algorithm and digest agree. A DS
// of an unknown digest type matches nothing.
bool DsMatchesDnskey(const DsData& ds, const DnsName& owner, const DnskeyData& key);

// True when validators can follow the DS to the zone's keys: a digest type
// they compute (SHA-1, SHA-256, SHA-384) and a signing algorithm they
// implement (5, 7, 8, 10, 13, 14, 15, 16). A DS set without such a record
// is taken as no DS at all (RFC 4035 5.2, RFC 6840 5.2): the zone counts as
// unsigned.
bool DsUsableByValidators(const DsData& ds);
// The records of the set that validators can follow, in its order.
std::vector<DsData> DsUsableByValidators(std::span<const DsData> ds);

// The mnemonic of an algorithm number ("ECDSAP256SHA256"), or "algorithm N".
std::string DnssecAlgorithmName(std::uint8_t algorithm);
// "key 12345 (ECDSAP256SHA256)", or "keys 1 (RSASHA256), 2 (RSASHA256)".
std::string DnskeysText(std::span<const DnskeyData> keys);
// "12345" or "1, 2": the key tags the DS records name.
std::string DsKeyTagsText(std::span<const DsData> ds);

}  // namespace quillon
