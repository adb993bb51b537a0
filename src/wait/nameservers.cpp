/*
 * Finds the nameservers to probe for a name: a configured list comes first, and without one a walk
 * asks for NS records label by label upwards. The overloads all end in the walk that takes a
 * deadline, and the first usable set ends it.
 */
#include "wait/nameservers.h"

#include <chrono>
#include <utility>

#include "challenge_names.h"
#include "dns/resolver.h"
#include "nameserver_options.h"

namespace quillon {

Result<std::vector<std::string>> NameserversForFQDN(const std::string& name) {
  auto found = ZoneNameserversForFQDN(name);
  if (!found) return Fail(std::move(found.error()));
  return std::move(found->nameservers);
}

Result<ZoneNameservers> ZoneNameserversForFQDN(const std::string& name,
                                               std::optional<Error>* server_failure) {
  // The deadline is fixed once, so all look-ups of the walk share it.
  return ZoneNameserversForFQDN(name, server_failure, std::chrono::steady_clock::now() + kDnsLookupDeadline);
}

Result<ZoneNameservers> ZoneNameserversForFQDN(const std::string& name, std::optional<Error>* server_failure,
                                               SteadyDeadline deadline) {
  const auto labels = SplitLabels(name);
  // From the full name up to the top-level domain; the root is never asked.
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const std::string zone = CanonicalName(JoinLabels(labels, j));
    auto hosts = LookupNS(zone, deadline);
    if (!hosts && server_failure != nullptr && hosts.error().Is(kErrDnsServersFailed))
      *server_failure = hosts.error();
    // A failed look-up counts like an empty one, and the walk goes on one label up:
    // a.example.com., example.com., then com.
    if (!hosts || hosts->empty()) continue;
    bool all_valid = true;
    for (const auto& host : *hosts) all_valid = all_valid && IsValidHostName(host);
    // One bad host name discards the whole set.
    if (!all_valid) continue;
    return ZoneNameservers{zone, std::move(*hosts)};
  }
  return Fail(Error::Of(kErrNoNameserver));
}

Result<NameserversToProbe> FindNameserversToProbe(const std::string& name) {
  auto given = GivenNameservers();
  if (!given) return Fail(std::move(given.error()));
  if (*given) return NameserversToProbe{std::move(**given), true, {}};
  auto found = ZoneNameserversForFQDN(name);
  if (!found) return Fail(std::move(found.error()));
  return NameserversToProbe{std::move(found->nameservers), false, std::move(found->zone)};
}

}  // namespace quillon
