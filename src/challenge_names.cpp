// Names stay in presentation form throughout, escapes included; only the
// encoding of the probe's query interprets them.
#include "challenge_names.h"

#include <chrono>

#include "dns/dns_text.h"
#include "dns/resolver.h"
#include "text/ascii.h"

namespace quillon {
namespace {

// A dot at position i is escaped when an odd number of backslashes stands
// directly in front of it.
bool IsEscaped(std::string_view name, std::size_t i) {
  std::size_t backslashes = 0;
  while (i > backslashes && name[i - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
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

std::string JoinLabels(const std::vector<std::string>& labels, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

bool IsAbsoluteName(std::string_view name) {
  return !name.empty() && name.back() == '.' && !IsEscaped(name, name.size() - 1);
}

std::string CanonicalName(std::string_view name) {
  std::string out = AsciiLower(name);
  if (!IsAbsoluteName(out)) out += '.';
  return out;
}

Result<DnsName> QueryName(std::string_view name) {
  const std::string canonical = CanonicalName(name);
  return ParseDnsName(canonical);
}

bool IsValidHostName(std::string_view name) {
  if (name == ".") return true;
  const std::size_t n = name.size();
  if (n == 0 || n > 254 || (n == 254 && name.back() != '.')) return false;
  bool has_non_digit = false;
  std::size_t label_length = 0;
  char previous = '.';  // as if a dot stood before the name
  for (const char c : name) {
    if (IsAsciiAlpha(c) || c == '_') {
      has_non_digit = true;
      ++label_length;
    } else if (IsAsciiDigit(c)) {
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

}  // namespace quillon
