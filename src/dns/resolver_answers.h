// How a resolver's reply to a CNAME, NS, address or other question reads: the
// same rules for the replies glibc hands over and for those of the
// program's own client, so that both routes give the same outcomes.
#pragma once

#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "dns/resolver.h"
#include "text/error.h"

namespace quillon {

// The text of a name as the system resolvers hand it back: without the
// final dot of the wire name, then made absolute unless it is a single
// label.
std::string ReturnedName(const DnsName& name);
// A name as given, made absolute as the resolvers do it: a final dot
// appended when it holds a dot and does not end in one.
std::string AbsoluteAsReturned(std::string name);

// The names reached by following the CNAME records of the answer section
// from `start`, link by link, at most kMaxAliasLinks links (none when
// `start` owns no CNAME record there).
std::vector<DnsName> AliasPath(const DnsMessage& reply, const DnsName& start);

// The end of the alias chain from `start` in the answer section, at most
// kMaxAliasLinks links.
DnsName FollowAliases(const DnsMessage& reply, DnsName start);

// The links one CNAME question for `asked` found, as ReturnedName gives
// them: none with no reply (the name exists without records of the type)
// or when the answer holds no alias of the name.
std::vector<std::string> CnameLinksOf(const DnsName& asked, const DnsMessage* reply);

// The target host names of the NS records owned by the end of the alias
// chain from `asked`; with no reply, the failure of a name without NS
// records.
Result<std::vector<std::string>> NsHostsOf(const std::string& name, const DnsName& asked,
                                           const DnsMessage* reply);

// The records of the type owned by the end of the alias chain from `asked`
// in the answer section; none with no reply (the name exists without
// records of the type).
TypedRecords TypedRecordsOf(const DnsName& asked, std::uint16_t type, const DnsMessage* reply);

}  // namespace quillon
