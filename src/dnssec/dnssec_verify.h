// Signature checks of DNSSEC (RFC 4034, 4035): the canonical form of an
// RRset, the data an RRSIG signs, and the judgement of RRSIGs over an RRset
// with the keys of a zone at a given moment. Knows records, names and
// time; nothing of nameservers, probes or what is printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_message.h"
#include "dnssec/dnssec_records.h"
#include "text/error.h"

namespace quillon {

// ---- Canonical form ------------------------------------------------------------------

// The record data with the names inside it in lower case, for the types
// whose data hold names (RFC 4034 6.2 as corrected by RFC 6840 5.1: NS, MD,
// MF, CNAME, SOA, MB, MG, MR, PTR, MINFO, MX, RP, AFSDB, RT, SIG, PX, NXT,
// NAPTR, KX, SRV, A6, DNAME, RRSIG; not NSEC, not HINFO); other data as it
// is. Fails on data of those types that does not read.
Result<DnsBytes> CanonicalRdata(std::uint16_t type, std::span<const std::uint8_t> rdata);

// The RRset as the RRSIG signed it: each owner in lower case, or "*." and
// the last `labels` labels of it when the RRSIG says it was expanded from a
// wildcard; the TTL the RRSIG's original TTL; the data in canonical form,
// sorted as unsigned byte strings, duplicates removed. Fails on an empty
// set, on records whose owner, class or type differ from the first one's or
// from the type the RRSIG covers, and on a labels field above the owner's.
Result<std::vector<DnsWireRecord>> CanonicalRRset(std::span<const DnsWireRecord> rrset,
                                                  const RrsigData& rrsig);

// The data an RRSIG signs: its own record data without the signature,
// signer name in lower case, then the canonical RRset in wire form.
Result<DnsBytes> DnssecSignedData(const RrsigData& rrsig, std::span<const DnsWireRecord> rrset);

// ---- Time ------------------------------------------------------------------------------

// The moment as RRSIG times count it: seconds since 1970, modulo 2^32.
std::uint32_t DnssecTime(std::chrono::system_clock::time_point t);

// Seconds from `now` to the RRSIG's expiration, by serial number
// arithmetic (RFC 4034 3.1.5); negative once it has expired.
std::int64_t DnssecSecondsToExpiry(const RrsigData& rrsig, std::uint32_t now);

// ---- Judgement ---------------------------------------------------------------------------

enum class DnssecStatus {
  kValid,
  kMissingSignature,      // no RRSIG covers the RRset
  kWrongSigner,           // the RRSIGs are another zone's
  kUnsupportedAlgorithm,  // every RRSIG of the zone uses an algorithm not supported here
  kExpired,
  kNotYetValid,
  kUnknownKey,  // no zone key (protocol 3) of the set has the RRSIG's key tag and algorithm
  kRevokedKey,  // the only keys with the RRSIG's tag and algorithm carry the REVOKE flag (RFC 5011)
  kBogus,       // the signature does not verify (or the RRSIG cannot apply to the RRset)
};

// Short words for the status: "valid", "missing signature", "signed by
// another zone", "unsupported algorithm", "expired", "not yet valid",
// "unknown key", "revoked key", "does not verify".
std::string_view DnssecStatusText(DnssecStatus status);

struct DnssecVerdict {
  DnssecStatus status = DnssecStatus::kMissingSignature;
  // What was found, for a log line: which RRSIG and why; empty when valid.
  std::string detail;
  // The RRSIG that verified or, failing that, the one the judgement got
  // furthest with; absent when there was none.
  std::optional<RrsigData> rrsig;

  bool valid() const { return status == DnssecStatus::kValid; }
};

// Judges one RRSIG over one RRset with one key of the zone at the moment
// `now` (DnssecTime). In this order: signer is the zone and the owner lies
// in it, algorithm supported, labels field fits the owner, validity window
// covers now, key matches (zone key, protocol 3, key tag, algorithm, not
// revoked), and the signature verifies. A revoked key verifies nothing: a
// resolver may use it only to learn of the revocation (RFC 5011 2.1).
DnssecVerdict VerifyRrsig(const RrsigData& rrsig, std::span<const DnsWireRecord> rrset, const DnskeyData& key,
                          const DnsName& zone, std::uint32_t now);

// Judges an RRset with the RRSIGs that came with it, covering its type, and
// the zone's DNSKEYs: valid when one RRSIG verifies with one of the keys.
// Otherwise the verdict of the RRSIG that got furthest in VerifyRrsig's
// order (the first of equals), unsupported algorithm only when no RRSIG of
// the zone has a supported one, and missing signature when there are none.
DnssecVerdict VerifyRRset(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                          std::span<const DnskeyData> dnskeys, const DnsName& zone, std::uint32_t now);
// The same with the keys' tags as the caller holds them (DnssecZoneKeys
// does), one for each key in its order.
DnssecVerdict VerifyRRset(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                          std::span<const DnskeyData> dnskeys, std::span<const std::uint16_t> key_tags,
                          const DnsName& zone, std::uint32_t now);

// True when one of the RRSIGs is of an algorithm not supported here and
// passes every check that needs no cryptography: signer, owner, type
// covered, labels, validity window, and a zone key of the set (not
// revoked) with its tag and algorithm. Validators accept an RRset when
// any one signature verifies (RFC 6840 5.11), so such a signature may
// stand for it where no supported one does.
bool UncheckedRrsigMayValidate(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                               std::span<const DnskeyData> dnskeys, const DnsName& zone, std::uint32_t now);
bool UncheckedRrsigMayValidate(std::span<const DnsWireRecord> rrset, std::span<const RrsigData> rrsigs,
                               std::span<const DnskeyData> dnskeys, std::span<const std::uint16_t> key_tags,
                               const DnsName& zone, std::uint32_t now);

// ---- Finding the records in a reply ------------------------------------------------------

struct SignedRRset {
  std::vector<DnsWireRecord> records;  // owner, type and class IN as asked, in the reply's order
  std::vector<RrsigData> rrsigs;       // the RRSIGs at that owner that cover the type
};

// The RRset of the owner and type among the records (a section of a reply)
// with its RRSIGs; an RRSIG at that owner that cannot be decoded is an
// error.
Result<SignedRRset> FindSignedRRset(std::span<const DnsWireRecord> records, const DnsName& owner,
                                    std::uint16_t type);

// The keys of DNSKEY records; one that cannot be decoded is an error.
Result<std::vector<DnskeyData>> DecodeDnskeys(std::span<const DnsWireRecord> records);

}  // namespace quillon
