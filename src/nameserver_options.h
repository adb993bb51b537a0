// The nameservers and resolvers an administrator names (the hidden options
// dns-nameservers and dns-resolver): their lists read and checked, the
// resolvers put into use, and the texts the lines show for them.
//
// A list is comma-separated; blanks around an entry are dropped. An entry
// is a host name (dns-nameservers only), an IPv4 address or an IPv6
// address, each with an optional ":port" (1 to 65535); an IPv6 address
// with a port stands in brackets, "[2001:db8::53]:5353". Port 53 when none
// is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_address.h"
#include "text/error.h"

namespace quillon {

// The nameservers of the list as the wait's lines show them and its probes
// contact them: a host name made absolute (unless it is a single label), an
// IPv4 address as written, an entry with a port keeping it, an IPv6
// address without one as "[address]:53". The error names the bad entry.
Result<std::vector<std::string>> ParseNameserverList(std::string_view text);

// The resolvers of the list, in its order. The error names the bad entry.
Result<std::vector<DnsServerAddress>> ParseResolverList(std::string_view text);

// The nameservers of dns-nameservers, or nothing when it is not set (or
// empty). Its error is the message that names the option and the entry.
Result<std::optional<std::vector<std::string>>> GivenNameservers();
// The same for dns-resolver.
Result<std::optional<std::vector<DnsServerAddress>>> GivenResolvers();

// Checks both options, and that dns-check-delegation is not asked for
// with dns-nameservers, and puts the resolvers of dns-resolver into use
// for every lookup of the run (UseRecursiveServers). Called first by
// create and doctor, before anything is sent.
Status ApplyDnsServerOptions();
// The same for dns-resolver alone: delete looks the alias up where create
// does, and asks no nameserver.
Status ApplyDnsResolverOption();

// The resolvers in use as a line shows them: "192.0.2.53:53, [2001:db8::53]:53".
std::string ResolversText(const std::vector<DnsServerAddress>& resolvers);

}  // namespace quillon
