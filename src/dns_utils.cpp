// Challenge names, alias following, nameserver discovery and the TXT probe
// of one nameserver, and the propagation wait over the real resolver and
// sockets; the wait's engine lives in propagation_wait.cpp.
//
// Names stay in presentation form throughout, escapes included; only the
// encoding of the probe's query interprets them.
#include "dns_utils.h"

#include <chrono>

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

bool NameserverHasChallenge(const std::string& nameserver, const std::string& name,
                            const std::string& content) {
  const std::string address = NameserverAddress(nameserver);
  // A name the wire cannot carry fails both exchanges before anything is sent.
  auto wire = ChallengeQuery(name);
  if (!wire) return false;

  DnsExchangeResult result = ExchangeDns(address, *wire, DnsTransport::kUdp);
  if (!result.has_reply || result.reply.header.tc) result = ExchangeDns(address, *wire, DnsTransport::kTcp);
  if (!result.ok()) return false;

  // Only the answer section counts: not the RCODE, the AA bit, nor the
  // owner, class or type of a record.
  for (const auto& rr : result.reply.answers) {
    const auto text = FirstFieldText(rr);
    if (text && *text == content) return true;
  }
  return false;
}

// ---- The propagation wait -------------------------------------------------------------

Result<PropagationOutcome> WaitForChallengeOnAllNS(const std::string& content, const std::string& name,
                                                   Duration wait_timeout, Duration wait_between,
                                                   Duration wait_after, const DebugPrintfFunc& printer) {
  const PropagationWaitParams params{content, name, wait_timeout, wait_between, wait_after};
  PropagationWaitDeps deps;
  deps.discover = NameserversForFQDN;
  deps.probe = NameserverHasChallenge;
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
