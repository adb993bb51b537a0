// The keys of a zone as one nameserver serves them: the DNSKEY RRset at the
// apex read from a reply, judged by its own RRSIGs with the keys of the set,
// and, where the parent's DS records are known, whether the set continues
// the chain of trust they begin. Knows records, names and time; nothing of
// probes, nameservers or what is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dns/dns_message.h"
#include "dnssec/dnssec_records.h"
#include "dnssec/dnssec_verify.h"
#include "text/error.h"

namespace quillon {

struct DnssecZoneKeys {
  DnsName zone;
  // The DNSKEY records at the apex in the reply's order, decoded, and their
  // key tags.
  std::vector<DnsWireRecord> records;
  std::vector<DnskeyData> keys;
  std::vector<std::uint16_t> key_tags;
  // The RRSIGs at the apex that cover DNSKEY, whoever signed them.
  std::vector<RrsigData> rrsigs;
  // The RRset judged with its own keys: valid when one of its RRSIGs
  // verifies with a key of the set at the moment given. Missing signature
  // for a zone without keys.
  DnssecVerdict self_signature;
  // The earliest expiration among the zone's own RRSIGs over the set, in
  // seconds from the moment given (negative once passed); absent without one.
  std::optional<std::int64_t> seconds_to_expiry;
  // The distinct algorithms of the zone keys (flag ZONE, protocol 3), in the
  // order met, and those of them this program can check.
  std::vector<std::uint8_t> algorithms;
  std::vector<std::uint8_t> supported_algorithms;

  // A zone that serves no DNSKEY at its apex is unsigned.
  bool IsSigned() const { return !keys.empty(); }
  // Signed, but with no zone key of an algorithm this program can check.
  bool OnlyUnsupportedAlgorithms() const { return IsSigned() && supported_algorithms.empty(); }
  // A zone key with that tag and algorithm is in the set.
  bool HasKey(std::uint16_t key_tag, std::uint8_t algorithm) const;
  // The key tag of keys[i]: the one held, or computed for a set built
  // without them.
  std::uint16_t KeyTag(std::size_t i) const;
};

// How one nameserver's key set continues the chain of trust from the
// parent's DS records, as a validator follows it (RFC 4035 5.2): a DS must
// name a key of the set, and that key must sign the set.
struct DsTrust {
  enum class Outcome {
    kSecure,            // a key a DS names signs the set
    kNoKeys,            // the set is empty: the zone is served unsigned
    kNoMatch,           // no DS names a key of the set
    kNotSignedByMatch,  // no RRSIG over the set names a key a DS names
    kSignatureInvalid,  // one does, but it does not hold now (expired, not yet valid, does not verify)
  };
  Outcome outcome = Outcome::kNoKeys;
  // The keys of the set that a DS record names.
  std::vector<DnskeyData> matched;
  // The set's signatures judged with those keys.
  DnssecVerdict set_signature;
  // kSecure only through a signature of an algorithm not checked here,
  // taken as it stands.
  bool unchecked = false;

  bool secure() const { return outcome == Outcome::kSecure; }
};

// Judges the key set against DS records validators can follow (see
// DsUsableByValidators) at `now`.
DsTrust JudgeKeysByDs(const DnssecZoneKeys& keys, std::span<const DsData> ds, std::uint32_t now);

// The zone keys from the records of a reply's answer section to a DNSKEY
// question for the zone's apex, judged at `now` (DnssecTime). Records at
// other owners are passed over. A DNSKEY or RRSIG record at the apex that
// cannot be decoded is an error.
Result<DnssecZoneKeys> ReadDnssecZoneKeys(std::span<const DnsWireRecord> answers, const DnsName& zone,
                                          std::uint32_t now);

// The same from a whole reply: a response code other than NOERROR or a
// truncated reply is an error; an answer without DNSKEY records is an
// unsigned zone.
Result<DnssecZoneKeys> ReadDnssecZoneKeys(const DnsMessage& reply, const DnsName& zone, std::uint32_t now);

// The same from the reply's bytes; a message that does not decode is an
// error.
Result<DnssecZoneKeys> ReadDnssecZoneKeys(std::span<const std::uint8_t> reply_wire, const DnsName& zone,
                                          std::uint32_t now);

}  // namespace quillon
