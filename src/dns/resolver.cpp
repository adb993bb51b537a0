// The route of the lookups: the system resolver, or the recursive servers
// put into use, asked by the program's own client.
#include "dns/resolver.h"

#include <optional>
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

}  // namespace

void UseRecursiveServers(std::vector<DnsServerAddress> servers) { Servers() = std::move(servers); }

std::span<const DnsServerAddress> RecursiveServersInUse() { return Servers(); }

Result<std::string> LookupCNAME(const std::string& name, SteadyDeadline deadline) {
  if (RecursiveServersInUse().empty()) return SystemLookupCNAME(name, deadline);
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto reply = AskServers(name, *asked, kDnsTypeCNAME, deadline);
  if (!reply) return Fail(std::move(reply.error()));
  return CnameTargetOf(name, *asked, reply->has_value() ? &**reply : nullptr);
}

Result<std::vector<std::string>> LookupNS(const std::string& name, SteadyDeadline deadline) {
  if (RecursiveServersInUse().empty()) return SystemLookupNS(name, deadline);
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto reply = AskServers(name, *asked, kDnsTypeNS, deadline);
  if (!reply) return Fail(std::move(reply.error()));
  return NsHostsOf(name, *asked, reply->has_value() ? &**reply : nullptr);
}

Result<std::vector<DsData>> LookupDS(const std::string& name, SteadyDeadline deadline) {
  if (RecursiveServersInUse().empty()) return SystemLookupDS(name, deadline);
  auto asked = ParseDnsName(name);
  if (!asked) return Fail("DNS lookup of " + name + ": " + asked.error().message());
  auto reply = AskServers(name, *asked, kDnsTypeDS, deadline);
  if (!reply && reply.error().Is(kErrDnsNoSuchName)) return std::vector<DsData>{};
  if (!reply) return Fail(std::move(reply.error()));
  if (!reply->has_value()) return std::vector<DsData>{};
  return DsSetOf(name, *asked, **reply);
}

}  // namespace quillon
