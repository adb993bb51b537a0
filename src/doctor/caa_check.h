// The doctor's CAA check: which CAA set governs the domain, and whether it
// lets a certificate authority issue for the domain (and for *.domain, at
// the same challenge name) by dns-01, as RFC 8659 and RFC 8657 have a
// certificate authority judge it. The look-ups come in through CaaLookup,
// so the walk and the judgement need no network.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/caa_record.h"
#include "dns/dns_message.h"
#include "doctor/findings.h"
#include "os/deadline_call.h"
#include "text/error.h"

namespace quillon {

// Asks for the CAA records of one name through the resolver in use, its
// aliases followed as the resolver follows them: the answer (no records
// when the name has none or does not exist), or why the question failed.
using CaaLookup = std::function<Result<CaaAnswer>(const DnsName& name)>;

// The look-up of the resolver in use (the system resolver, or the
// resolvers of dns-resolver): the typed look-up of the CAA records at the
// name, every question bounded by `deadline`. A name that does not exist
// has no records; a record that does not decode fails the look-up, and a
// failure's reason leaves out the name, which the line gives.
CaaLookup ResolverCaaLookup(SteadyDeadline deadline);

// Where the walk up the name tree ended.
struct CaaWalk {
  enum class Outcome {
    kNone,    // no name below the root has a CAA record
    kFound,   // `name` has the first non-empty set: it governs
    kFailed,  // the look-up at `name` failed: `failure`
  };
  Outcome outcome = Outcome::kNone;
  DnsName name;
  CaaAnswer answer;
  std::optional<Error> failure;
  // The look-ups made, for the cost of the check.
  int questions = 0;
};

// Asks CAA at the domain, then at each parent down to (not including) the
// root, and stops at the first name with CAA records or the first failure.
CaaWalk FindGoverningCaaSet(const DnsName& domain, const CaaLookup& lookup);

// A certificate authority's identity domain (caa-identity, such as
// "letsencrypt.org"), in lower case without a final dot; fails on a text
// that is not a domain name as CAA records name issuers.
Result<std::string> ParseCaaIdentity(std::string_view text);

// One line of the check, as data.
struct CaaLine {
  enum class Mark { kOk, kInfo, kWarning, kProblem };
  Mark mark = Mark::kInfo;
  // The line after its marker and blank.
  std::string text;

  // The marker (✅ ℹ️ ⚠️ 💀), a blank and the text.
  std::string Shown() const;

  friend bool operator==(const CaaLine&, const CaaLine&) = default;
};

// The lines for the walk's outcome, in the order they are printed. The
// domain's text (the doctor's argument) goes between the brackets that
// start each line; `domain` is its name, where the walk started. Without
// an identity the lines say which certificate authorities may issue.
//
//   no set:        ✅ no CAA record at the domain or above it
//   failure:       💀 the CAA look-up at NAME failed (REASON)
//   a set:         ℹ️ its records; ⚠️ for each issue or issuewild record
//                  that is malformed or cannot be met (it lets no one
//                  issue); then either 💀 for each critical property of
//                  an unknown tag, or the verdict for the domain (✅ or
//                  💀 with an identity, ℹ️ or 💀 without one) and, when
//                  the set has issuewild records, the verdict for
//                  *.domain (✅ or ⚠️ with an identity, ℹ️ or ⚠️ without).
std::vector<CaaLine> JudgeCaa(std::string_view domain_text, const DnsName& domain, const CaaWalk& walk,
                              const std::optional<std::string>& identity);

// Prints the lines; each 💀 line counts as a problem.
void ReportCaa(std::span<const CaaLine> lines, Findings& findings);

// The whole check for the doctor's argument: the walk through `lookup`,
// the judgement for `identity` (from ParseCaaIdentity) and its lines. A
// domain that cannot be asked for gets one ⚠️ line.
void CheckCaa(const std::string& domain_text, const CaaLookup& lookup,
              const std::optional<std::string>& identity, Findings& findings);

}  // namespace quillon
