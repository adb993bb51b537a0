// CAA records (RFC 8659): the record data decoded from and built into the
// codec's wire form, the presentation form as zone files and dig write it,
// the CAA set of a resolver's answer, and the grammar of the values of the
// issue and issuewild properties with the account and validation-method
// parameters of RFC 8657. Knows the records only: nothing of which set
// governs a name or what a certificate authority makes of it.
//
// Record data comes from any server a resolver asked: every length is
// checked before use, and any defect is an error that names the byte of
// the record data at which decoding stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// Bit 0 of the flags octet, its most significant bit: a certificate
// authority that does not know the property's tag must refuse to issue.
inline constexpr std::uint8_t kCaaFlagCritical = 0x80;

// One CAA record: its one property.
struct CaaRecord {
  // Bits other than the critical one are reserved and kept as they came.
  std::uint8_t flags = 0;
  // 1 to 255 ASCII letters and digits, their case as sent.
  std::string tag;
  // Any bytes, up to what the record data leaves for them.
  std::string value;

  bool IsCritical() const { return (flags & kCaaFlagCritical) != 0; }

  friend bool operator==(const CaaRecord&, const CaaRecord&) = default;
};

// ---- Wire form ---------------------------------------------------------------

// Decodes record data: the flags, the tag length (at least 1), the tag
// (letters and digits only) and the value, which fills the rest. A tag
// that runs past the data, an empty tag or another character in it fails.
Result<CaaRecord> DecodeCaaRdata(std::span<const std::uint8_t> rdata);
// The same for a record, which must be of type CAA.
Result<CaaRecord> DecodeCaa(const DnsWireRecord& rr);

// Record data in wire form; fails on a tag that DecodeCaaRdata refuses and
// on data longer than 65535 bytes.
Result<DnsBytes> CaaRdata(const CaaRecord& caa);
Result<DnsWireRecord> MakeCaaRecord(const DnsName& owner, std::uint32_t ttl, const CaaRecord& caa);

// ---- Presentation form -------------------------------------------------------

// `0 issue "letsencrypt.org"`: the flags in decimal, the tag as sent, and
// the value always between double quotes, " and \ escaped by a backslash
// and bytes outside 0x20..0x7E as \DDD.
std::string CaaRecordText(const CaaRecord& caa);

// Reads the presentation form: flags (0 to 255), tag and value separated by
// blanks; the value quoted or a run of characters without blanks, quotes
// or ";", either with \X and \DDD escapes. CaaRecordText's text reads back
// as the record it came from.
Result<CaaRecord> ParseCaaRecordText(std::string_view text);

// ---- A resolver's answer ---------------------------------------------------------

// What a CAA question at one name gave.
struct CaaAnswer {
  // The CAA records at the end of the name's alias chain, in the answer's
  // order; none when the name has none or does not exist.
  std::vector<CaaRecord> records;
  // The end of the alias chain when the name is an alias.
  std::optional<DnsName> alias_target;
};

// The CAA records among the records, those of type CAA owned by `owner`,
// decoded in their order. One that does not decode fails the whole set: a
// certificate authority cannot read that set either.
Result<std::vector<CaaRecord>> CaaRecordsOf(std::span<const DnsWireRecord> records, const DnsName& owner);

// The CAA set of a resolver's reply to the CAA question for `asked`: the
// aliases of its answer section followed from `asked` (at most
// kMaxAliasLinks links), and the CAA records owned by the name reached.
// A reply with another response code than NOERROR or NXDOMAIN fails, and
// so does a record that does not decode (CaaRecordsOf).
Result<CaaAnswer> CaaAnswerOf(const DnsMessage& reply, const DnsName& asked);

// ---- Properties ------------------------------------------------------------------

// The properties of RFC 8659; tags are compared without regard to case.
enum class CaaProperty { kIssue, kIssueWild, kIodef, kUnknown };
CaaProperty CaaPropertyOf(std::string_view tag);

// One `tag=value` parameter of an issue or issuewild value.
struct CaaParameter {
  std::string tag;
  std::string value;

  friend bool operator==(const CaaParameter&, const CaaParameter&) = default;
};

// An issue or issuewild value: `[issuer-domain-name] [";" parameters]`.
struct CaaIssueValue {
  // Empty when the value names no issuer (`;`): then it lets no one issue.
  std::string issuer;
  std::vector<CaaParameter> parameters;

  friend bool operator==(const CaaIssueValue&, const CaaIssueValue&) = default;
};

// Reads an issue or issuewild value by RFC 8659's grammar: blanks (space
// and tab) around the parts; an issuer domain name of labels of letters,
// digits and inner hyphens without a final dot; parameters separated by
// ";", each a tag of the same form as a label, "=" and a value of printable
// characters other than blanks and ";". The error says what stood where
// at which byte of the value.
Result<CaaIssueValue> ParseCaaIssueValue(std::string_view value);

// The value in its plain form ("ca.example; a=b; c=d", or ";" when it
// names no issuer and has no parameters); ParseCaaIssueValue reads it back
// as the value it came from.
std::string CaaIssueValueText(const CaaIssueValue& value);

// The limits RFC 8657's parameters set on what an issue or issuewild
// property allows. Their tags are compared without regard to case.
struct CaaIssueLimits {
  // `accounturi`: only the account with this URI; absent, any account.
  std::optional<std::string> account_uri;
  // `validationmethods`: only these methods (exact names such as
  // "dns-01"); absent, any method.
  std::optional<std::vector<std::string>> validation_methods;

  // True when the method is among validation_methods or there are none.
  bool AllowsMethod(std::string_view method) const;
};

// The limits of a value, or why the property can be met by no request: a
// parameter given twice, an account URI that is not a URI, or a method
// list that is not one or more comma-separated names of letters, digits
// and hyphens.
Result<CaaIssueLimits> CaaLimitsOf(const CaaIssueValue& value);

// True when the text is an issuer domain name as RFC 8659's grammar has
// it (letters, digits, inner hyphens; no final dot).
bool IsCaaIssuerDomainName(std::string_view text);

}  // namespace quillon
