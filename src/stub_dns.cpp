// Temporary: challenge names and DNS lookups are not built yet. The label
// helpers below stand in for the real ones so that the API side can use
// them; they follow the same rules.
#include "dns_utils.h"

namespace quillon {
std::string BuildAcmeChallengeFQDN(std::string_view domain) {
  std::string d(domain);
  if (d.empty() || d.back() != '.') d += '.';
  return "_acme-challenge." + d;
}
std::string ResolveChallengeFQDN(const std::string& name, const DebugPrintfFunc&) { return name; }

std::vector<std::string> SplitLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string current;
  size_t backslashes = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.' && backslashes % 2 == 0) {
      labels.push_back(current);
      current.clear();
      // A final unescaped dot ends the name, not another label.
      if (i + 1 == name.size()) return labels;
      backslashes = 0;
      continue;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
    current += c;
  }
  labels.push_back(current);
  return labels;
}

std::string StripChallengePrefix(std::string_view name) {
  const auto labels = SplitLabels(name);
  if (labels.empty() || labels.front() != kAcmeChallengeLabel) return std::string(name);
  std::string out;
  for (size_t i = 1; i < labels.size(); ++i) {
    if (i > 1) out += '.';
    out += labels[i];
  }
  return out;
}
}  // namespace quillon
