// Challenge names, alias following, nameserver discovery, the TXT probe of
// one nameserver and the parallel wait until every nameserver serves the
// challenge.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debug.h"
#include "platform/dns_exchange.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "propagation_wait.h"

namespace quillon {

inline constexpr std::string_view kAcmeChallengeLabel = "_acme-challenge";

// ---- Names (presentation form, escapes kept) --------------------------------

// Labels of a name: unescaped dots separate; escapes stay in the labels.
std::vector<std::string> SplitLabels(std::string_view name);
// True when the last byte is a dot not escaped by a backslash.
bool IsAbsoluteName(std::string_view name);
// Absolute, ASCII letters lowered.
std::string CanonicalName(std::string_view name);
// The host-name validity rule for names handed back by the resolver.
bool IsValidHostName(std::string_view name);

std::string BuildAcmeChallengeFQDN(std::string_view domain);
std::string StripChallengePrefix(std::string_view name);

// Follows the CNAME of the name through the system resolver (10 s); never
// fails: reports what it found and returns the target or the name.
std::string ResolveChallengeFQDN(const std::string& name, const DebugPrintfFunc& printer);

// ---- Propagation -----------------------------------------------------------

inline constexpr ErrorKind kErrNoNameserver{"unable to find nameserver for domain"};

// Nameservers of the closest enclosing zone, walking towards the TLD.
Result<std::vector<std::string>> NameserversForFQDN(const std::string& name);

// One TXT probe of one nameserver (UDP, then TCP); every failure is false.
bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content);

// The same probe of every address of the nameserver, looked up anew, all
// of them side by side; a failed lookup gives no address at all.
EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content);
// The probe of the given addresses, side by side: UDP to each, then TCP to
// those that sent no reply or a truncated one, so that the whole probe
// takes no longer than one address would.
EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content);
// The "host:port" a probe contacts: the nameserver with ":53", unless it
// holds a ":" already.
std::string NameserverAddress(const std::string& nameserver);
// The probe's query for the challenge name, encoded: TXT, canonical name,
// a fresh random ID, recursion desired, EDNS(0) with the UDP payload size.
// Fails for a name the wire cannot carry.
Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name);

// The deadline of the CNAME look-up and that of the nameserver search.
inline constexpr Duration kDnsLookupDeadline = std::chrono::seconds(10);
// How long one probe may take at most: set-up and exchange over UDP, then
// the same over TCP.
Duration ProbeBound();

// The message that ends a create run when no nameserver is found.
inline constexpr const char* kNameserverLookupFailed = "💀 [%s] Error looking up nameserver for domain %s: %s";

// Waits in parallel on every nameserver until it serves the challenge or
// times out, then pauses for wait_after. Ends the process when no
// nameserver is found. With the switch dns-check-every-address, each probe
// asks every address of the nameserver.
void CheckChallengeOnAllNS(const std::string& content, const std::string& name, Duration wait_timeout,
                           Duration wait_between, Duration wait_after, const DebugPrintfFunc& printer);
// The same wait, returning what it saw of each nameserver, or the error of
// the nameserver search instead of ending the process.
Result<PropagationOutcome> WaitForChallengeOnAllNS(const std::string& content, const std::string& name,
                                                   Duration wait_timeout, Duration wait_between,
                                                   Duration wait_after, const DebugPrintfFunc& printer);

}  // namespace quillon
