// The name lookups of the program, each bounded by a deadline: through the
// system resolver (the machine's configured DNS servers and their caches;
// glibc's stub resolver configured by /etc/resolv.conf on Linux, the DNS
// client service on Windows), or, once recursive servers are put into use,
// through the program's own client to those servers alone
// (recursive_client.h), with the same outcomes.
//
// Names go in as presentation text. Names that come back are made absolute
// the way the system resolvers of both platforms do it: a final dot is
// appended when the name holds a dot and lacks a final one, so a
// single-label name stays as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_message.h"
#include "os/deadline_call.h"
#include "text/error.h"

namespace quillon {

// Follows the alias chain of the name to its end: records of type CNAME
// asked at the name, then at each name the CNAME records of an answer lead
// to, until a name is no alias. The result is the name itself when it
// exists without an alias, else the end of the chain, which need not exist
// yet. Fails when the name does not exist, the servers fail or do not
// answer for any name of the chain, the chain loops or has more than
// kMaxAliasLinks links in all, or the deadline passes.
Result<std::string> LookupCNAME(const std::string& name, SteadyDeadline deadline);

// The target host names of the NS records of the name, in the resolver's
// order (aliases in the answer followed from the name, at most 10 links;
// only NS records owned by the last name reached count). The list may be
// empty. Fails on every error, including a name that exists without NS
// records.
Result<std::vector<std::string>> LookupNS(const std::string& name, SteadyDeadline deadline);

// The records of one type that a resolver's answer holds at the end of a
// name's alias chain.
struct TypedRecords {
  // The records of the type owned by the end of the chain, in the answer's
  // order, their data in wire form.
  std::vector<DnsWireRecord> records;
  // The end of the alias chain when the name is an alias.
  std::optional<DnsName> alias_target;
};

// The records of the type at the name, as the resolver answers a question
// for them: the aliases of the answer followed from the name (at most
// kMaxAliasLinks links), and the records of the type owned by the name
// reached. No records when that name exists without any of the type.
// Fails with kErrDnsNoSuchName when the name does not exist, with
// kErrDnsServersFailed when the servers failed or did not answer, and on
// every other error.
Result<TypedRecords> LookupRecords(const std::string& name, std::uint16_t type, SteadyDeadline deadline);

// The links one CNAME question at the name found: the names the CNAME
// records of the answer lead to from the name, in order (at most
// kMaxAliasLinks), each made absolute as the resolvers hand names back;
// none when the name exists without an alias. A name that does not exist
// fails with kErrDnsNoSuchName.
using AliasLinks = std::vector<std::string>;

// The system resolver's forms of the CNAME question and of the other two
// lookups, one file per platform.
Result<AliasLinks> SystemLookupCNAME(const std::string& name, SteadyDeadline deadline);
Result<std::vector<std::string>> SystemLookupNS(const std::string& name, SteadyDeadline deadline);
Result<TypedRecords> SystemLookupRecords(const std::string& name, std::uint16_t type,
                                         SteadyDeadline deadline);

// Puts recursive servers into use for every lookup of the process from now
// on: CNAME, NS, the records of a type and the addresses of server names (server_lookup.h); none
// puts the system resolver back. Called before any lookup starts (it is
// read without a lock, as the option store is).
void UseRecursiveServers(std::vector<DnsServerAddress> servers);
// The servers in use; empty while the system resolver is.
std::span<const DnsServerAddress> RecursiveServersInUse();

// The failures of the lookups that callers tell apart: the name does not
// exist (NXDOMAIN), and the servers failed (SERVFAIL, which a validating
// resolver answers for the names of a zone it finds bogus) or did not
// answer. glibc reports both of the latter alike.
inline constexpr ErrorKind kErrDnsNoSuchName{"no such name"};
inline constexpr ErrorKind kErrDnsServersFailed{"the servers failed or did not answer"};

// Links of an alias chain the lookups follow.
inline constexpr int kMaxAliasLinks = 10;

}  // namespace quillon
