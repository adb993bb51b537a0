// Challenge names and alias following: the names of the challenge record in
// presentation form (escapes kept), the host-name rule for names from the
// resolver, and the CNAME of the challenge name.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/duration.h"
#include "debug.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

inline constexpr std::string_view kAcmeChallengeLabel = "_acme-challenge";

// Labels of a name: unescaped dots separate; escapes stay in the labels.
std::vector<std::string> SplitLabels(std::string_view name);
// The labels from the one at `from` on, joined by dots.
std::string JoinLabels(const std::vector<std::string>& labels, std::size_t from);
// True when the last byte is a dot not escaped by a backslash.
bool IsAbsoluteName(std::string_view name);
// Absolute, ASCII letters lowered.
std::string CanonicalName(std::string_view name);
// The name as the program asks servers for it: canonical, in wire form.
// Fails for a name the wire cannot carry.
Result<DnsName> QueryName(std::string_view name);
// The host-name validity rule for names handed back by the resolver.
bool IsValidHostName(std::string_view name);

std::string BuildAcmeChallengeFQDN(std::string_view domain);
std::string StripChallengePrefix(std::string_view name);

// Follows the alias chain of the name to its end (LookupCNAME, 10 s for
// the whole chain); never fails: reports what it found and returns the end
// of the chain or the name.
std::string ResolveChallengeFQDN(const std::string& name, const DebugPrintfFunc& printer);

// The deadline of the CNAME look-up and that of the nameserver search.
inline constexpr Duration kDnsLookupDeadline = std::chrono::seconds(10);

}  // namespace quillon
