// DNS data in presentation form, as zone files and dig write it: names with
// backslash escapes, and the text of a record's first data field. The wire
// form and the model are dns_message.h's, which includes this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quillon {

struct DnsName;
struct DnsResourceRecord;

// Reads a name in presentation form: labels separated by unescaped dots;
// \. \\ and \X stand for the byte X, \DDD for the byte of that decimal value
// (at most 255). A final dot is optional: the name is taken as absolute
// either way. "" and "." are the root. Empty labels, labels over 63 bytes and
// names over 255 bytes in wire form fail.
Result<DnsName> ParseDnsName(std::string_view text);

// Presentation form with its final dot ("." for the root). Dots,
// backslashes and the zone-file specials " ( ) ; @ $ ' inside a label are
// escaped with a backslash, bytes outside 0x21..0x7E (the blank included)
// as \DDD.
std::string DnsNameText(const DnsName& name);

// The text of a record's first data field in presentation form, or nullopt
// when the record has no data field (an OPT record without options, a
// record of an unknown type without data) or its data is malformed.
//   TXT: its strings joined by one blank, each byte 0x20..0x7E as it is
//        except that " and \ get a backslash in front, every other byte as
//        \DDD; no strings gives the empty text.
//   NS, CNAME, PTR, DNAME: the target name; SOA: the primary server's name;
//   MX: the preference; A, AAAA: the address; OPT: the options in hex;
//   other types: the data in the generic form "\# LENGTH HEX".
std::optional<std::string> FirstFieldText(const DnsResourceRecord& rr);

// The escaped text of one TXT character-string, as FirstFieldText writes it.
std::string TxtStringText(std::string_view bytes);

}  // namespace quillon
