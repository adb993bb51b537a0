// DNS data in presentation form, as zone files and dig write it: names with
// backslash escapes, and the text of a record's first data field, on top of
// the wire form and the model of dns_message.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// Reads a name with \X and \DDD escapes, absolute with or without its final
// dot; fails on a name the wire form cannot carry.
Result<DnsName> ParseDnsName(std::string_view text);

// The name with its final dot, every byte that would not read back as
// itself (in a zone file as well) escaped, so ParseDnsName gives it back.
std::string DnsNameText(const DnsName& name);

// The text of the record's first data field as dig shows it (for TXT its
// strings, escaped, joined by one blank), or nullopt when the record has
// none or its data is malformed.
std::optional<std::string> FirstFieldText(const DnsWireRecord& rr);
// The same written into `out`, which keeps its room from one call to the
// next; false where FirstFieldText gives nullopt.
bool FirstFieldTextInto(const DnsWireRecord& rr, std::string& out);

// The number that the three decimal digits at the front of the text give
// (the digits of a \DDD escape, 0 to 999), or -1 when there are not three.
int DecimalEscapeValue(std::string_view digits);

// The response code's name as dig writes it (NOERROR, FORMERR, SERVFAIL,
// NXDOMAIN, NOTIMP, REFUSED), or "RCODE N" for any other.
std::string DnsRcodeText(std::uint8_t rcode);

// The mnemonic of a type the program asks for (A, NS, CNAME, SOA, AAAA, DS,
// DNSKEY), or "type N" for any other.
std::string DnsTypeText(std::uint16_t type);

// One TXT character-string with " and \ escaped by a backslash and bytes
// outside 0x20..0x7E as \DDD.
std::string TxtStringText(std::string_view bytes);

}  // namespace quillon
