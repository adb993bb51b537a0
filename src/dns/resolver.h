// The system resolver: the lookups that go through the machine's configured
// DNS servers (and their caches), each bounded by a deadline. On Linux this
// is glibc's stub resolver configured by /etc/resolv.conf; on Windows it is
// the DNS client service.
//
// Names go in as presentation text. Names that come back are made absolute
// the way the system resolvers of both platforms do it: a final dot is
// appended when the name holds a dot and lacks a final one, so a
// single-label name stays as it is.
#pragma once

#include <string>
#include <vector>

#include "dns/dnssec_records.h"
#include "os/deadline_call.h"
#include "text/error.h"

namespace quillon {

// Follows the alias chain of the name (records of type CNAME asked at the
// name): the name itself when it exists without an alias, else the name
// reached by following the CNAME records of the answer from the name, at
// most 10 links. Fails when the name does not exist, the servers fail or do
// not answer, or the deadline passes.
Result<std::string> LookupCNAME(const std::string& name, SteadyDeadline deadline);

// The target host names of the NS records of the name, in the resolver's
// order (aliases in the answer followed from the name, at most 10 links;
// only NS records owned by the last name reached count). The list may be
// empty. Fails on every error, including a name that exists without NS
// records.
Result<std::vector<std::string>> LookupNS(const std::string& name, SteadyDeadline deadline);

// The DS records the resolver's answer holds at the name, as the parent
// zone serves them: an empty list when the name exists without any. Fails
// on every other error, including a name that does not exist, and on a DS
// record that cannot be decoded.
Result<std::vector<DsData>> LookupDS(const std::string& name, SteadyDeadline deadline);

// Links of an alias chain the lookups follow.
inline constexpr int kMaxAliasLinks = 10;

}  // namespace quillon
