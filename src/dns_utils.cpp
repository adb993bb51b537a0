// Challenge names, alias following, nameserver discovery and the TXT probe
// of one nameserver, and the propagation wait over the real resolver and
// sockets; the wait's engine lives in propagation_wait.cpp.
//
// Names stay in presentation form throughout, escapes included; only the
// encoding of the probe's query interprets them.
#include "dns_utils.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/dns_exchange.h"
#include "platform/dns_message.h"
#include "platform/option_store.h"
#include "platform/resolver.h"
#include "platform/secure_random.h"
#include "propagation_wait.h"

namespace quillon {
namespace {

// A dot at position i is escaped when an odd number of backslashes stands
// directly in front of it.
bool IsEscaped(std::string_view name, std::size_t i) {
  std::size_t backslashes = 0;
  while (i > backslashes && name[i - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string JoinLabels(const std::vector<std::string>& labels, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------

std::vector<std::string> SplitLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '.' || IsEscaped(name, i)) continue;
    labels.emplace_back(name.substr(start, i - start));
    // A final dot ends the last label and starts none.
    if (i + 1 == name.size()) return labels;
    start = i + 1;
  }
  labels.emplace_back(name.substr(start));
  return labels;
}

bool IsAbsoluteName(std::string_view name) {
  return !name.empty() && name.back() == '.' && !IsEscaped(name, name.size() - 1);
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  if (!IsAbsoluteName(out)) out += '.';
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool IsValidHostName(std::string_view name) {
  if (name == ".") return true;
  const std::size_t n = name.size();
  if (n == 0 || n > 254 || (n == 254 && name.back() != '.')) return false;
  bool has_non_digit = false;
  std::size_t label_length = 0;
  char previous = '.';  // as if a dot stood before the name
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (IsAsciiLetter(u) || c == '_') {
      has_non_digit = true;
      ++label_length;
    } else if (c >= '0' && c <= '9') {
      ++label_length;
    } else if (c == '-') {
      if (previous == '.') return false;  // label begins with '-'
      has_non_digit = true;
      ++label_length;
    } else if (c == '.') {
      if (previous == '.' || previous == '-') return false;  // empty label, or one ending in '-'
      if (label_length > 63) return false;
      label_length = 0;
    } else {
      return false;
    }
    previous = c;
  }
  if (previous == '-' || label_length > 63) return false;
  return has_non_digit;
}

std::string BuildAcmeChallengeFQDN(std::string_view domain) {
  std::string name(domain);
  // Only the last byte counts here: an escaped final dot gets nothing added.
  if (name.empty() || name.back() != '.') name += '.';
  const auto labels = SplitLabels(name);
  if (!labels.empty() && labels.front() == kAcmeChallengeLabel) return name;
  // The root ("" or ".") has no labels: the challenge name is the prefix
  // label alone.
  if (labels.empty()) return std::string(kAcmeChallengeLabel) + ".";
  return std::string(kAcmeChallengeLabel) + "." + name;
}

std::string StripChallengePrefix(std::string_view name) {
  const auto labels = SplitLabels(name);
  if (labels.empty() || labels.front() != kAcmeChallengeLabel) return std::string(name);
  return JoinLabels(labels, 1);
}

// ---- Alias following ---------------------------------------------------------------

std::string ResolveChallengeFQDN(const std::string& name, const DebugPrintfFunc& printer) {
  const auto deadline = std::chrono::steady_clock::now() + kDnsLookupDeadline;
  auto target = LookupCNAME(name, deadline);
  // A target that is no usable host name counts as no alias at all.
  if (!target || !IsValidHostName(*target)) {
    printer("ℹ️ [%s] No CNAME for challenge FQDN found.", name);
    return name;
  }
  printer("ℹ️ [%s] Found CNAME for challenge FQDN: %s", name, *target);
  return *target;
}

// ---- Nameserver discovery ------------------------------------------------------------

Result<std::vector<std::string>> NameserversForFQDN(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kDnsLookupDeadline;
  const auto labels = SplitLabels(name);
  // From the full name up to the top-level domain; the root is never asked.
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const std::string zone = CanonicalName(JoinLabels(labels, j));
    auto hosts = LookupNS(zone, deadline);
    if (!hosts || hosts->empty()) continue;
    bool all_valid = true;
    for (const auto& host : *hosts) all_valid = all_valid && IsValidHostName(host);
    if (!all_valid) continue;
    return std::move(*hosts);
  }
  return Fail(Error::Of(kErrNoNameserver));
}

// ---- The probe ---------------------------------------------------------------------------

std::string NameserverAddress(const std::string& nameserver) {
  return nameserver.find(':') == std::string::npos ? nameserver + ":53" : nameserver;
}

Result<std::vector<std::uint8_t>> ChallengeQuery(const std::string& name) {
  auto qname = ParseDnsName(CanonicalName(name));
  if (!qname) return Fail(std::move(qname.error()));
  auto id = SecureRandomU16();
  if (!id) return Fail(std::move(id.error()));
  return EncodeDnsMessage(MakeDnsQuery(*id, *qname, kDnsTypeTXT, true, kDnsEdnsUdpSize));
}

Duration ProbeBound() {
  const DnsExchangeLimits limits;
  return 2 * (limits.setup + limits.exchange);
}

namespace {

// UDP first; TCP when no reply came or it was truncated.
bool NeedsTcp(const DnsExchangeResult& udp) { return !udp.has_reply || udp.reply.header.tc; }

// Only the answer section counts: not the RCODE, the AA bit, nor the owner,
// class or type of a record.
bool ServesChallenge(const DnsExchangeResult& result, const std::string& content) {
  if (!result.ok()) return false;
  for (const auto& rr : result.reply.answers) {
    const auto text = FirstFieldText(rr);
    if (text && *text == content) return true;
  }
  return false;
}

}  // namespace

bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content) {
  const std::string address = NameserverAddress(nameserver);
  const auto wire = ChallengeQuery(name);
  if (!wire) return false;
  DnsExchangeResult result = ExchangeDns(address, *wire, DnsTransport::kUdp);
  if (NeedsTcp(result)) result = ExchangeDns(address, *wire, DnsTransport::kTcp);
  return ServesChallenge(result, content);
}

EveryAddressProbe NameserverAddressesHaveChallenge(const std::string& nameserver, const std::string& name,
                                                   const std::string& content) {
  // The lookup has the set-up limit of a single exchange.
  auto addresses =
      ResolveDnsServer(NameserverAddress(nameserver), DnsClock::now() + DnsExchangeLimits{}.setup);
  if (!addresses) return {};
  return AddressesHaveChallenge(*addresses, name, content);
}

EveryAddressProbe AddressesHaveChallenge(std::span<const DnsServerAddress> addresses, const std::string& name,
                                         const std::string& content) {
  EveryAddressProbe probe;
  const auto wire = ChallengeQuery(name);
  if (!wire) {
    for (const auto& a : addresses) probe.not_served.push_back(DnsServerAddressHost(a));
    return probe;
  }
  std::vector<DnsExchangeResult> results = ExchangeDnsEach(addresses, *wire, DnsTransport::kUdp);
  // An address this host cannot send to is left out; TCP could not reach it
  // either.
  std::vector<std::optional<std::string>> unreachable(addresses.size());
  std::vector<std::size_t> again;
  std::vector<DnsServerAddress> again_addresses;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Error* cause = results[i].error ? results[i].error->Find(kErrAddressUnreachable) : nullptr;
    if (cause != nullptr) unreachable[i] = cause->message();
    if (!unreachable[i] && NeedsTcp(results[i])) {
      again.push_back(i);
      again_addresses.push_back(addresses[i]);
    }
  }
  std::vector<DnsExchangeResult> tcp = ExchangeDnsEach(again_addresses, *wire, DnsTransport::kTcp);
  for (std::size_t k = 0; k < again.size(); ++k) results[again[k]] = std::move(tcp[k]);

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string host = DnsServerAddressHost(addresses[i]);
    if (unreachable[i]) {
      probe.unreachable.emplace_back(std::move(host), std::move(*unreachable[i]));
    } else if (ServesChallenge(results[i], content)) {
      probe.served.push_back(std::move(host));
    } else {
      probe.not_served.push_back(std::move(host));
    }
  }
  return probe;
}

// ---- The propagation wait -------------------------------------------------------------

Result<PropagationOutcome> WaitForChallengeOnAllNS(const std::string& content, const std::string& name,
                                                   Duration wait_timeout, Duration wait_between,
                                                   Duration wait_after, const DebugPrintfFunc& printer) {
  const PropagationWaitParams params{content, name, wait_timeout, wait_between, wait_after};
  PropagationWaitDeps deps;
  deps.discover = NameserversForFQDN;
  deps.probe = NameserverHasChallenge;
  if (Options().OptionSwitch("dns-check-every-address")) {
    deps.probe_every_address = NameserverAddressesHaveChallenge;
  }
  deps.options = &Options();
  deps.clock = &SteadyWaitClock();
  return RunPropagationWait(params, deps, printer);
}

void CheckChallengeOnAllNS(const std::string& content, const std::string& name, Duration wait_timeout,
                           Duration wait_between, Duration wait_after, const DebugPrintfFunc& printer) {
  if (auto done = WaitForChallengeOnAllNS(content, name, wait_timeout, wait_between, wait_after, printer);
      !done) {
    QUILLON_FATALF(kNameserverLookupFailed, name, name, done.error());
  }
}

}  // namespace quillon
