// dns/: wire codec, text form, exchange, resolver; on text/, os/; knows nothing of DNSSEC, VESTRAL or hook.
//
// DNS messages in wire form (RFC 1035, EDNS(0) of RFC 6891): a plain model
// of a message, an encoder that writes it without name compression, and a
// decoder for untrusted bytes.
//
// The decoder treats every byte as hostile: lengths are checked before use,
// compression pointers must point strictly backwards, and any defect rejects
// the whole message. Record data of the types this program understands is
// checked on decoding and the names in it are expanded, so that every
// record's `rdata` stands on its own and can be encoded again as it is.
//
// Names are kept as their labels' raw bytes. Their presentation form (text
// with backslash escapes) and the text of record data are dns_text.h's,
// which is built on this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.h"

namespace quillon {

using DnsBytes = std::vector<std::uint8_t>;

// Record types and classes the program builds or reads.
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeNS = 2;
inline constexpr std::uint16_t kDnsTypeCNAME = 5;
inline constexpr std::uint16_t kDnsTypeSOA = 6;
inline constexpr std::uint16_t kDnsTypePTR = 12;
inline constexpr std::uint16_t kDnsTypeMX = 15;
inline constexpr std::uint16_t kDnsTypeTXT = 16;
inline constexpr std::uint16_t kDnsTypeAAAA = 28;
inline constexpr std::uint16_t kDnsTypeDNAME = 39;
inline constexpr std::uint16_t kDnsTypeOPT = 41;
// DNSSEC (RFC 4034). The decoder keeps their data as it came: the names in
// it are never compressed.
inline constexpr std::uint16_t kDnsTypeDS = 43;
inline constexpr std::uint16_t kDnsTypeRRSIG = 46;
inline constexpr std::uint16_t kDnsTypeNSEC = 47;
inline constexpr std::uint16_t kDnsTypeDNSKEY = 48;
inline constexpr std::uint16_t kDnsTypeANY = 255;
// Certification authority authorization (RFC 8659); caa_record.h reads it.
inline constexpr std::uint16_t kDnsTypeCAA = 257;
inline constexpr std::uint16_t kDnsClassIN = 1;

// Response codes (the 4 bits of the header).
inline constexpr std::uint8_t kDnsRcodeNoError = 0;
inline constexpr std::uint8_t kDnsRcodeFormErr = 1;
inline constexpr std::uint8_t kDnsRcodeServFail = 2;
inline constexpr std::uint8_t kDnsRcodeNXDomain = 3;
inline constexpr std::uint8_t kDnsRcodeNotImp = 4;
inline constexpr std::uint8_t kDnsRcodeRefused = 5;

inline constexpr std::size_t kDnsHeaderSize = 12;
inline constexpr std::size_t kDnsMaxLabelLength = 63;
inline constexpr std::size_t kDnsMaxNameLength = 255;  // wire form, final zero byte included
// The UDP payload size this program offers in its OPT record and accepts.
inline constexpr std::uint16_t kDnsEdnsUdpSize = 1232;

// A domain name: its labels' bytes, without length bytes or escapes. No
// labels is the root. Names are always absolute in this form.
struct DnsName {
  std::vector<std::string> labels;

  bool IsRoot() const { return labels.empty(); }
  // Bytes of the wire form (labels, their length bytes and the final zero).
  std::size_t WireLength() const;

  friend bool operator==(const DnsName&, const DnsName&) = default;  // byte for byte
};

// Names compared as DNS compares them: ASCII letters without regard to case.
bool SameDnsName(const DnsName& a, const DnsName& b);
// The name with its ASCII letters in lower case.
DnsName CanonicalDnsName(const DnsName& name);
// True when name equals zone or lies below it, as DNS compares names.
bool IsAtOrBelowDnsName(const DnsName& name, const DnsName& zone);

struct DnsHeader {
  std::uint16_t id = 0;
  bool qr = false;          // response
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;          // authoritative answer
  bool tc = false;          // truncated
  bool rd = false;          // recursion desired
  bool ra = false;          // recursion available
  bool z = false;           // reserved bit
  bool ad = false;          // authentic data
  bool cd = false;          // checking disabled
  std::uint8_t rcode = 0;   // 4 bits

  // The 16-bit flag word between ID and QDCOUNT.
  std::uint16_t Flags() const;
  void SetFlags(std::uint16_t flags);

  friend bool operator==(const DnsHeader&, const DnsHeader&) = default;
};

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIN;

  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

// A resource record. `rdata` is the record data in uncompressed wire form.
// For OPT, `klass` is the UDP payload size and `ttl` holds the extended
// RCODE, the EDNS version and the flags.
struct DnsWireRecord {
  DnsName owner;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIN;
  std::uint32_t ttl = 0;
  DnsBytes rdata;

  friend bool operator==(const DnsWireRecord&, const DnsWireRecord&) = default;
};

struct DnsMessage {
  DnsHeader header;
  std::vector<DnsQuestion> questions;
  std::vector<DnsWireRecord> answers;
  std::vector<DnsWireRecord> authority;
  std::vector<DnsWireRecord> additional;

  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

// ---- Wire form ---------------------------------------------------------------

// Encodes the message without name compression; the section counts come
// from the sections. Fails when a section holds more than 65535 entries or a
// record's data is longer than 65535 bytes.
Result<DnsBytes> EncodeDnsMessage(const DnsMessage& message);

// Encodes the message for a transport that carries at most max_size bytes
// (a UDP reply to a client that offered that payload size). When the whole
// message does not fit, the reply keeps its header and questions, sets the
// TC bit, drops the answer and authority sections and keeps only the OPT
// record of the additional section.
Result<DnsBytes> EncodeDnsMessageLimited(const DnsMessage& message, std::size_t max_size);

struct DnsDecodeResult {
  // What was read: the header whenever header_complete, and the questions
  // and records before the first fault.
  DnsMessage message;
  bool header_complete = false;
  // Absent when the whole message decoded; otherwise it names the byte at
  // which decoding stopped.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Decodes a whole message; nothing may follow its last record.
DnsDecodeResult DecodeDnsMessage(std::span<const std::uint8_t> wire);

// The writer the encoder uses, for record data built elsewhere: numbers in
// network byte order, and a name uncompressed, which fails on a name the
// wire form cannot carry (an empty label, a label over 63 bytes, over 255
// bytes in all).
void PutU16(DnsBytes& out, std::uint16_t v);
void PutU32(DnsBytes& out, std::uint32_t v);
Status PutName(DnsBytes& out, const DnsName& name);

// ---- Record data ---------------------------------------------------------------

struct DnsSoaData {
  DnsName mname;
  DnsName rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

struct DnsOptData {
  std::uint16_t udp_payload_size = kDnsEdnsUdpSize;
  std::uint8_t extended_rcode = 0;  // upper 8 bits of the 12-bit RCODE
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  DnsBytes options;  // the raw option list
};

// Builders. They fail on names that cannot be encoded (labels that are
// empty or over 63 bytes, names over 255 bytes) and on TXT strings over 255
// bytes; a TXT record may have no strings at all.
Result<DnsWireRecord> MakeTxtRecord(const DnsName& owner, std::uint32_t ttl,
                                    const std::vector<std::string>& strings);
Result<DnsWireRecord> MakeNsRecord(const DnsName& owner, std::uint32_t ttl, const DnsName& target);
Result<DnsWireRecord> MakeCnameRecord(const DnsName& owner, std::uint32_t ttl, const DnsName& target);
DnsWireRecord MakeARecord(const DnsName& owner, std::uint32_t ttl, std::span<const std::uint8_t, 4> address);
DnsWireRecord MakeAaaaRecord(const DnsName& owner, std::uint32_t ttl,
                             std::span<const std::uint8_t, 16> address);
Result<DnsWireRecord> MakeSoaRecord(const DnsName& owner, std::uint32_t ttl, const DnsSoaData& soa);
DnsWireRecord MakeOptRecord(const DnsOptData& opt);

// Accessors; each fails when the record has another type or its data is
// malformed.
Result<std::vector<std::string>> TxtStrings(const DnsWireRecord& rr);
// The target of NS, CNAME, PTR and DNAME records.
Result<DnsName> TargetName(const DnsWireRecord& rr);
Result<DnsSoaData> SoaData(const DnsWireRecord& rr);
Result<DnsOptData> OptData(const DnsWireRecord& rr);
// The first OPT record of the additional section, if any.
const DnsWireRecord* FindOptRecord(const DnsMessage& message);

// ---- Messages ------------------------------------------------------------------

// A query: one question, RD as given, and an OPT record with the UDP
// payload size when edns_udp_size is set.
DnsMessage MakeDnsQuery(std::uint16_t id, const DnsName& name, std::uint16_t type, bool recursion_desired,
                        std::optional<std::uint16_t> edns_udp_size);

// The frame of a reply to a query: its ID, opcode, RD and CD bits and
// questions, with QR set; no records. The caller fills in the rest.
DnsMessage MakeDnsReply(const DnsMessage& query);

}  // namespace quillon
