// The route of the lookups: the system resolver, or the recursive servers
// put into use, asked by the program's own client.
#include "dns/resolver.h"

#include <optional>
#include <string>
#include <utility>

#include "dns/dns_text.h"
#include "dns/recursive_client.h"
#include "dns/resolver_answers.h"

namespace quillon {
namespace {

std::vector<DnsServerAddress>& Servers() {
  static std::vector<DnsServerAddress> servers;
  return servers;
}

// The reply of the servers in use: NOERROR with no answer records, like a
// name that exists without the type, is nullopt; NXDOMAIN a failure.
Result<std::optional<DnsMessage>> AskServers(const std::string& name, const DnsName& asked,
                                             std::uint16_t type, SteadyDeadline deadline) {
  auto reply = RecursiveQuery(RecursiveServersInUse(), RecursiveQuestion{asked, type}, deadline);
  if (!reply) {
    std::string message = "DNS lookup of " + name + ": " + reply.error().message();
    return Fail(Error::Wrap(std::move(message), {Error::Of(kErrDnsServersFailed), std::move(reply.error())}));
  }
  if (reply->header.rcode == kDnsRcodeNXDomain)
    return Fail(Error::Of(kErrDnsNoSuchName, "DNS lookup of " + name + ": no such name"));
  if (reply->answers.empty()) return std::optional<DnsMessage>();
  return std::optional<DnsMessage>(std::move(*reply));
}

// One CNAME question, by the route in use; `asked` is the name parsed.
Result<AliasLinks> AskCNAME(const std::string& name, const DnsName& asked, SteadyDeadline deadline) {
  if (RecursiveServersInUse().empty()) return SystemLookupCNAME(name, deadline);
  auto reply = AskServers(name, asked, kDnsTypeCNAME, deadline);
  if (!reply) return Fail(std::move(reply.error()));
  return CnameLinksOf(asked, reply->has_value() ? &**reply : nullptr);
}

}  // namespace

void UseRecursiveServers(std::vector<DnsServerAddress> servers) { Servers() = std::move(servers); }

std::span<const DnsServerAddress> RecursiveServersInUse() { return Servers(); }

// A question of type CNAME is answered with the alias record of the name
// alone, so a chain is followed by asking again at each target. The names
// reached are kept to tell a loop; every question shares the one deadline.
Result<std::string> LookupCNAME(const std::string& name, SteadyDeadline deadline) {
  auto first = ParseDnsName(name);
  if (!first) return Fail("DNS lookup of " + name + ": " + first.error().message());
  std::vector<DnsName> reached{std::move(*first)};
  std::string asking = name;
  std::string end = AbsoluteAsReturned(name);
  for (;;) {
    auto links = AskCNAME(asking, reached.back(), deadline);
    // A target that does not exist yet ends the chain: that is where the
    // challenge record is to be written.
    if (!links && reached.size() > 1 && links.error().Is(kErrDnsNoSuchName)) return end;
    if (!links) return Fail(std::move(links.error()));
    if (links->empty()) return end;
    for (std::string& link : *links) {
      if (reached.size() > static_cast<std::size_t>(kMaxAliasLinks)) {
        return Fail("DNS lookup of " + name + ": the alias chain has more than " +
                    std::to_string(kMaxAliasLinks) + " links");
      }
      auto target = ParseDnsName(link);
      if (!target) return Fail("DNS lookup of " + name + ": " + target.error().message());
      for (const DnsName& seen : reached) {
        if (SameDnsName(seen, *target))
          return Fail("DNS lookup of " + name + ": the alias chain loops at " + link);
      }
      reached.push_back(std::move(*target));
      end = std::move(link);
    }
    // A single label is asked as it stands, with no search domains.
    asking = end.find('.') == std::string::npos ? end + '.' : end;
  }
}

Result<std::vector<std::string>> LookupNS(const std::string& name, SteadyDeadline deadline) {
  if (RecursiveServersInUse().empty()) return SystemLookupNS(name, deadline);
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto reply = AskServers(name, *asked, kDnsTypeNS, deadline);
  if (!reply) return Fail(std::move(reply.error()));
  return NsHostsOf(name, *asked, reply->has_value() ? &**reply : nullptr);
}

Result<TypedRecords> LookupRecords(const std::string& name, std::uint16_t type, SteadyDeadline deadline) {
  if (RecursiveServersInUse().empty()) return SystemLookupRecords(name, type, deadline);
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto reply = AskServers(name, *asked, type, deadline);
  if (!reply) return Fail(std::move(reply.error()));
  return TypedRecordsOf(*asked, type, reply->has_value() ? &**reply : nullptr);
}

}  // namespace quillon
