// The doctor's CAA check: the walk up the name tree over the injected look-up, and the judgement of the
// set that governs, line by line.
#include "doctor/caa_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "dns/dns_text.h"
#include "dns/resolver.h"
#include "text/ascii.h"
#include "text/shown_text.h"

namespace quillon {
namespace {

constexpr std::string_view kDns01 = "dns-01";

// One issue or issuewild record as a certificate authority reads it.
struct Reading {
  const CaaRecord* record = nullptr;
  CaaProperty property = CaaProperty::kIssue;
  std::optional<CaaIssueValue> value;    // absent: malformed
  std::optional<CaaIssueLimits> limits;  // absent: malformed, or it cannot be met
  std::optional<Error> fault;            // why one of them is absent
};

// The issue and issuewild records of the set, in its order.
std::vector<Reading> ReadIssueProperties(const std::vector<CaaRecord>& records) {
  std::vector<Reading> readings;
  for (const auto& rr : records) {
    const CaaProperty property = CaaPropertyOf(rr.tag);
    if (property != CaaProperty::kIssue && property != CaaProperty::kIssueWild) continue;
    Reading& r = readings.emplace_back();
    r.record = &rr;
    r.property = property;
    auto value = ParseCaaIssueValue(rr.value);
    if (!value) {
      r.fault = std::move(value.error());
      continue;
    }
    auto limits = CaaLimitsOf(*value);
    if (!limits) {
      r.fault = std::move(limits.error());
    } else {
      r.limits = std::move(*limits);
    }
    r.value = std::move(*value);
  }
  return readings;
}

bool HasProperty(const std::vector<Reading>& readings, CaaProperty property) {
  return std::any_of(readings.begin(), readings.end(),
                     [&](const Reading& r) { return r.property == property; });
}

void AddOnce(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& item) {
  if (seen.insert(item).second) list.push_back(item);
}

// What the records of one property that can be met allow one issuer.
// Grants add up: one record that allows dns-01 for any account is enough.
struct IssuerGrant {
  std::string name;  // as its first record writes it
  bool dns01 = false;
  bool any_account = false;               // a dns-01 grant without accounturi
  std::vector<std::string> account_uris;  // of the dns-01 grants that have one
  std::vector<std::string> methods;       // of every grant, for an issuer without dns-01
  std::set<std::string> seen_uris;
  std::set<std::string> seen_methods;
};

// The issuers that the records of the property name, in the order of
// their first records; issuer names compare without regard to case.
std::vector<IssuerGrant> GrantsOf(const std::vector<Reading>& readings, CaaProperty property) {
  std::vector<IssuerGrant> grants;
  std::map<std::string, std::size_t> index;
  for (const auto& r : readings) {
    if (r.property != property || !r.limits || r.value->issuer.empty()) continue;
    const auto [at, added] = index.emplace(AsciiLower(r.value->issuer), grants.size());
    if (added) grants.emplace_back().name = r.value->issuer;
    IssuerGrant& g = grants[at->second];
    if (r.limits->AllowsMethod(kDns01)) {
      g.dns01 = true;
      if (r.limits->account_uri) {
        AddOnce(g.account_uris, g.seen_uris, *r.limits->account_uri);
      } else {
        g.any_account = true;
      }
    } else {
      for (const auto& m : *r.limits->validation_methods) AddOnce(g.methods, g.seen_methods, m);
    }
  }
  return grants;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// "the account URI U only" when every dns-01 grant names an account.
std::string AccountPart(const IssuerGrant& g) {
  if (g.any_account || g.account_uris.empty()) return "";
  return std::string(g.account_uris.size() == 1 ? "the account URI " : "the account URIs ") +
         Joined(g.account_uris, ", ") + " only";
}

// "a.example, b.example (for the account URI U only), c.example (only by http-01)".
std::string GrantsText(const std::vector<IssuerGrant>& grants) {
  std::vector<std::string> parts;
  for (const auto& g : grants) {
    if (!g.dns01) {
      parts.push_back(g.name + " (only by " + Joined(g.methods, ", ") + ")");
    } else if (const std::string account = AccountPart(g); !account.empty()) {
      parts.push_back(g.name + " (for " + account + ")");
    } else {
      parts.push_back(g.name);
    }
  }
  return Joined(parts, ", ");
}

class Judge {
 public:
  Judge(std::string_view domain_text, const DnsName& domain, const CaaWalk& walk,
        const std::optional<std::string>& identity)
      : at_("[" + EscapedText(domain_text) + "] "),
        domain_(domain),
        walk_(walk),
        identity_(identity),
        set_(at_ + "CAA at " + DnsNameText(walk.name)) {}

  std::vector<CaaLine> Lines() {
    switch (walk_.outcome) {
      case CaaWalk::Outcome::kNone:
        Add(CaaLine::Mark::kOk, at_ + "no CAA record at " + DnsNameText(domain_) +
                                    " or above it: every certificate authority may issue");
        break;
      case CaaWalk::Outcome::kFailed:
        Add(CaaLine::Mark::kProblem,
            at_ + "the CAA look-up at " + DnsNameText(walk_.name) + " failed (" +
                EscapedText(walk_.failure ? walk_.failure->message() : "no reason given") +
                "): certificate authorities refuse to issue when it fails");
        break;
      case CaaWalk::Outcome::kFound:
        JudgeSet();
        break;
    }
    return std::move(lines_);
  }

 private:
  void Add(CaaLine::Mark mark, std::string text) { lines_.push_back({mark, std::move(text)}); }

  void JudgeSet() {
    const auto& records = walk_.answer.records;
    std::vector<std::string> shown;
    for (const auto& rr : records) shown.push_back(CaaRecordText(rr));
    const std::string alias =
        walk_.answer.alias_target ? " (an alias of " + DnsNameText(*walk_.answer.alias_target) + ")" : "";
    Add(CaaLine::Mark::kInfo, set_ + alias + ": " + Joined(shown, "; "));

    // A critical property of a tag no certificate authority knows forbids
    // issuance outright, for every name: nothing else matters then.
    std::vector<std::string> critical;
    std::set<std::string> seen;
    for (const auto& rr : records) {
      if (!rr.IsCritical() || CaaPropertyOf(rr.tag) != CaaProperty::kUnknown) continue;
      if (seen.insert(AsciiLower(rr.tag)).second) critical.push_back(rr.tag);
    }
    for (const auto& tag : critical) {
      Add(CaaLine::Mark::kProblem,
          set_ + " holds the critical property " + TxtStringText(tag) +
              ", which certificate authorities do not know: they must refuse to issue");
    }
    if (!critical.empty()) return;

    const auto readings = ReadIssueProperties(records);
    for (const auto& r : readings) {
      if (!r.fault) continue;
      Add(CaaLine::Mark::kWarning, set_ + ": " + CaaRecordText(*r.record) +
                                       (r.value ? " cannot be met (" : " is malformed (") +
                                       r.fault->message() + "), so it lets no certificate authority issue");
    }

    if (!HasProperty(readings, CaaProperty::kIssue)) {
      // The set restricts other properties only: the domain itself is free.
      if (identity_) {
        Add(CaaLine::Mark::kOk, set_ + " lets " + *identity_ + " issue by dns-01");
      } else {
        Add(CaaLine::Mark::kInfo, set_ + " holds no issue property: every certificate authority may issue");
      }
    } else {
      Verdict(GrantsOf(readings, CaaProperty::kIssue), "", CaaLine::Mark::kProblem);
    }
    // With no issuewild record, the issue records rule *.domain too, and
    // the line above says so; with one, issuewild alone does.
    if (HasProperty(readings, CaaProperty::kIssueWild)) {
      Verdict(GrantsOf(readings, CaaProperty::kIssueWild), " for *." + DnsNameText(domain_),
              CaaLine::Mark::kWarning);
    }
  }

  // The line for one name: `for_part` names the wildcard, or is empty for
  // the domain; a refusal takes the mark `refused`.
  void Verdict(const std::vector<IssuerGrant>& grants, const std::string& for_part, CaaLine::Mark refused) {
    const std::string allows = grants.empty() ? "no certificate authority" : GrantsText(grants);
    if (!identity_) {
      if (grants.empty()) return Add(refused, set_ + " allows no certificate authority" + for_part);
      const bool any_dns01 =
          std::any_of(grants.begin(), grants.end(), [](const IssuerGrant& g) { return g.dns01; });
      if (!any_dns01) {
        return Add(refused, set_ + " lets no certificate authority issue" + for_part +
                                " by dns-01: it allows " + allows);
      }
      return Add(CaaLine::Mark::kInfo,
                 set_ + " lets these certificate authorities issue" + for_part + ": " + allows);
    }
    const auto mine = std::find_if(grants.begin(), grants.end(), [&](const IssuerGrant& g) {
      return EqualsIgnoringAsciiCase(g.name, *identity_);
    });
    if (mine == grants.end()) {
      return Add(refused,
                 set_ + " does not let " + *identity_ + " issue" + for_part + ": it allows " + allows);
    }
    if (!mine->dns01) {
      return Add(refused, set_ + " lets " + *identity_ + " issue" + for_part + " only by " +
                              Joined(mine->methods, ", ") + ", not dns-01");
    }
    const std::string account = AccountPart(*mine);
    Add(CaaLine::Mark::kOk, set_ + " lets " + *identity_ + " issue" + for_part + " by dns-01" +
                                (account.empty() ? "" : ", for " + account));
  }

  const std::string at_;
  const DnsName& domain_;
  const CaaWalk& walk_;
  const std::optional<std::string>& identity_;
  const std::string set_;
  std::vector<CaaLine> lines_;
};

// The reason of a failed look-up of `name` without the name, which the
// resolvers put first.
std::string ReasonWithoutName(const Error& error, const std::string& name) {
  const std::string& message = error.message();
  const std::string prefix = "DNS lookup of " + name + ": ";
  return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

}  // namespace

CaaLookup ResolverCaaLookup(SteadyDeadline deadline) {
  return [deadline](const DnsName& name) -> Result<CaaAnswer> {
    const std::string text = DnsNameText(name);
    auto found = LookupRecords(text, kDnsTypeCAA, deadline);
    if (!found && found.error().Is(kErrDnsNoSuchName)) return CaaAnswer{};
    if (!found) return Fail(ReasonWithoutName(found.error(), text));
    CaaAnswer answer;
    auto records = CaaRecordsOf(found->records, found->alias_target.value_or(name));
    if (!records) return Fail(std::move(records.error()));
    answer.records = std::move(*records);
    answer.alias_target = std::move(found->alias_target);
    return answer;
  };
}

CaaWalk FindGoverningCaaSet(const DnsName& domain, const CaaLookup& lookup) {
  CaaWalk walk;
  DnsName name = domain;
  while (!name.IsRoot()) {
    ++walk.questions;
    auto answer = lookup(name);
    if (!answer) {
      walk.outcome = CaaWalk::Outcome::kFailed;
      walk.name = std::move(name);
      walk.failure = std::move(answer.error());
      return walk;
    }
    if (!answer->records.empty()) {
      walk.outcome = CaaWalk::Outcome::kFound;
      walk.name = std::move(name);
      walk.answer = std::move(*answer);
      return walk;
    }
    name.labels.erase(name.labels.begin());
  }
  return walk;
}

Result<std::string> ParseCaaIdentity(std::string_view text) {
  std::string_view name = text;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!IsCaaIssuerDomainName(name)) {
    return Fail("\"" + EscapedText(text) +
                "\" is not the identity domain of a certificate authority (such as letsencrypt.org)");
  }
  return AsciiLower(name);
}

std::string CaaLine::Shown() const {
  switch (mark) {
    case Mark::kOk:
      return "✅ " + text;
    case Mark::kInfo:
      return "ℹ️ " + text;
    case Mark::kWarning:
      return "⚠️ " + text;
    case Mark::kProblem:
      return "💀 " + text;
  }
  return "💀 " + text;
}

std::vector<CaaLine> JudgeCaa(std::string_view domain_text, const DnsName& domain, const CaaWalk& walk,
                              const std::optional<std::string>& identity) {
  return Judge(domain_text, domain, walk, identity).Lines();
}

void ReportCaa(std::span<const CaaLine> lines, Findings& findings) {
  for (const auto& line : lines) {
    if (line.mark == CaaLine::Mark::kProblem) {
      findings.Problem("%s", line.Shown());
    } else {
      findings.Line("%s", line.Shown());
    }
  }
}

void CheckCaa(const std::string& domain_text, const CaaLookup& lookup,
              const std::optional<std::string>& identity, Findings& findings) {
  auto domain = ParseDnsName(domain_text);
  if (!domain || domain->IsRoot()) {
    const CaaLine line{CaaLine::Mark::kWarning,
                       "[" + EscapedText(domain_text) + "] CAA not checked: the name cannot be asked for (" +
                           (domain ? std::string("it is the root") : EscapedText(domain.error().message())) +
                           ")"};
    return ReportCaa(std::span<const CaaLine>(&line, 1), findings);
  }
  const CaaWalk walk = FindGoverningCaaSet(*domain, lookup);
  ReportCaa(JudgeCaa(domain_text, *domain, walk, identity), findings);
}

}  // namespace quillon
