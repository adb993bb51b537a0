// The doctor's DNSSEC checks: the questions (dnssec_questions.h), the parent's DS set through the
// resolver in use, and the judgement of what came back.
#include "doctor/dnssec_checks.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "challenge_names.h"
#include "cli/option_store.h"
#include "dns/dns_text.h"
#include "dns/resolver.h"
#include "dnssec/dnssec_names.h"
#include "dnssec/dnssec_verify.h"
#include "dnssec/dnssec_zone_keys.h"
#include "dnssec/ds_lookup.h"
#include "os/secure_random.h"
#include "wait/probe.h"
#include "wait/zone_of_name.h"

namespace quillon {
namespace {

// ---- Judging ---------------------------------------------------------------------------

constexpr std::int64_t kOneDay = 24 * 60 * 60;

enum class Grade { kOk, kWarning, kProblem };

struct Part {
  Grade grade = Grade::kOk;
  std::string text;
  // A warning only because validators allow some clock skew.
  bool skew = false;
  // A warning only because a signature of an algorithm not checked here
  // may stand where the checked one fails.
  bool unchecked = false;
};

// How far outside its window a signature may be for validators that allow
// clock skew: Unbound's rule, a tenth of the signature's lifetime, at least
// an hour and at most a day.
std::int64_t SkewAllowance(const RrsigData& rrsig) {
  const std::int64_t lifetime = static_cast<std::uint32_t>(rrsig.expiration - rrsig.inception);
  return std::clamp<std::int64_t>(lifetime / 10, 60 * 60, kOneDay);
}

std::string SecondsText(std::int64_t seconds) { return FormatDuration(std::chrono::seconds(seconds)); }

// What a verdict says of one record set's signature, in words for the line.
Part SignaturePart(const std::string& what, const DnssecVerdict& v, std::uint32_t now);

// The same, where the RRset also carries a signature of an algorithm not
// checked here that could stand for it: validators accept an RRset when
// any one signature verifies, as long as they try each.
Part SignaturePart(const std::string& what, const DnssecVerdict& v, bool unchecked_may_validate,
                   std::uint32_t now) {
  Part part = SignaturePart(what, v, now);
  if (part.grade == Grade::kProblem && unchecked_may_validate) {
    part.grade = Grade::kWarning;
    part.text += ", but one in an algorithm not checked here may stand for it";
    part.unchecked = true;
  }
  return part;
}

Part SignaturePart(const std::string& what, const DnssecVerdict& v, std::uint32_t now) {
  const std::string key = v.rrsig ? std::to_string(v.rrsig->key_tag) : "?";
  switch (v.status) {
    case DnssecStatus::kValid: {
      const std::int64_t left = v.rrsig ? DnssecSecondsToExpiry(*v.rrsig, now) : 0;
      if (left < kOneDay) {
        return {Grade::kWarning,
                what + " signature valid, expires in " + SecondsText(left) + ", within a day"};
      }
      return {Grade::kOk, what + " signature valid, expires in " + SecondsText(left)};
    }
    case DnssecStatus::kMissingSignature:
      return {Grade::kProblem, what + " not signed"};
    case DnssecStatus::kWrongSigner:
      return {Grade::kProblem, what + " signed by another zone"};
    case DnssecStatus::kUnsupportedAlgorithm:
      return {Grade::kWarning, what + " signed with an algorithm this program does not check"};
    case DnssecStatus::kExpired: {
      const std::int64_t ago = v.rrsig ? -DnssecSecondsToExpiry(*v.rrsig, now) : 0;
      const bool skew = v.rrsig && ago <= SkewAllowance(*v.rrsig);
      return {skew ? Grade::kWarning : Grade::kProblem,
              what + " signature expired " + SecondsText(ago) + " ago", skew};
    }
    case DnssecStatus::kNotYetValid: {
      const std::int64_t early = v.rrsig ? static_cast<std::int32_t>(v.rrsig->inception - now) : 0;
      const bool skew = v.rrsig && early <= SkewAllowance(*v.rrsig);
      return {skew ? Grade::kWarning : Grade::kProblem, what + " signature not valid yet", skew};
    }
    case DnssecStatus::kUnknownKey:
      return {Grade::kProblem, what + " signed with key " + key + ", which is not in the DNSKEY set"};
    case DnssecStatus::kRevokedKey:
      return {Grade::kProblem, what + " signed with key " + key + ", which is revoked"};
    case DnssecStatus::kBogus:
      return {Grade::kProblem, what + " signature does not verify"};
  }
  return {Grade::kProblem, what + " signature: " + std::string(DnssecStatusText(v.status))};
}

// The SOA record set of the zone in the reply, answer section first.
Result<SignedRRset> ZoneSoa(const DnsMessage& reply, const DnsName& zone) {
  auto in_answer = FindSignedRRset(reply.answers, zone, kDnsTypeSOA);
  if (!in_answer || !in_answer->records.empty()) return in_answer;
  return FindSignedRRset(reply.authority, zone, kDnsTypeSOA);
}

// Why an exchange's reply cannot be judged: no reply, or an error code
// (NXDOMAIN is a fine answer to the SOA question for the challenge name).
std::optional<std::string> Unanswered(const DnsExchangeResult& r, std::string_view question) {
  if (!r.has_reply) {
    return "no answer to the " + std::string(question) + " question (" + (r.error ? r.error->message() : "") +
           ")";
  }
  if (r.error)
    return "its answer to the " + std::string(question) + " question cannot be read (" + r.error->message() +
           ")";
  const std::uint8_t rcode = r.reply.header.rcode;
  if (rcode != kDnsRcodeNoError && rcode != kDnsRcodeNXDomain) {
    return "the " + std::string(question) + " question was answered with response code " +
           std::to_string(rcode);
  }
  return std::nullopt;
}

// What one target served of the zone's keys.
struct TargetKeys {
  std::optional<std::string> unchecked;  // why its keys could not be judged: for a ⚠️ line
  std::optional<Error> unreadable;       // a DNSKEY answer that does not decode: for a 💀 line
  std::optional<DnssecZoneKeys> keys;
  std::vector<DnsWireRecord> dnskey_records;
};

TargetKeys ReadTargetKeys(const ZoneSignatureAnswers& a, const DnsName& zone, std::uint32_t now) {
  TargetKeys t;
  if (a.not_asked) {
    t.unchecked = "no address (" + a.not_asked->message() + ")";
    return t;
  }
  if (auto why = Unanswered(a.dnskey, "DNSKEY")) {
    t.unchecked = std::move(*why);
    return t;
  }
  auto keys = ReadDnssecZoneKeys(a.dnskey.reply, zone, now);
  if (!keys) {
    t.unreadable = std::move(keys.error());
    return t;
  }
  if (auto set = FindSignedRRset(a.dnskey.reply.answers, zone, kDnsTypeDNSKEY))
    t.dnskey_records = set->records;
  t.keys = std::move(*keys);
  return t;
}

const char* Marker(Grade g) {
  switch (g) {
    case Grade::kOk:
      return "✅";
    case Grade::kWarning:
      return "⚠️";
    case Grade::kProblem:
      return "💀";
  }
  return "💀";
}

void Emit(Findings& findings, Grade grade, const std::string& line) {
  const std::string text = std::string(Marker(grade)) + " " + line;
  if (grade == Grade::kProblem) {
    findings.Problem("%s", text);
  } else {
    findings.Line("%s", text);
  }
}

// The line of one target of a signed zone: its SOA's and its DNSKEY set's
// signatures.
void ReportTarget(const ZoneSignatureAnswers& a, const TargetKeys& t, const DnsName& zone, std::uint32_t now,
                  Findings& findings) {
  const std::string zone_text = DnsNameText(zone);
  if (t.unchecked)
    return Emit(findings, Grade::kWarning, a.where + ": signatures not checked: " + *t.unchecked);
  if (t.unreadable) {
    return Emit(findings, Grade::kProblem,
                a.where + ": " + t.unreadable->message() + ": validators reject its answers");
  }
  if (!t.keys->IsSigned()) {
    return Emit(findings, Grade::kProblem,
                a.where + " serves no DNSKEY for zone " + zone_text +
                    ", which its other nameservers sign: validators reject its answers");
  }
  std::vector<Part> parts;
  if (auto why = Unanswered(a.soa, "SOA")) {
    parts.push_back({Grade::kWarning, "SOA not checked: " + *why});
  } else if (auto soa = ZoneSoa(a.soa.reply, zone); !soa) {
    parts.push_back({Grade::kProblem, "SOA answer cannot be read (" + soa.error().message() + ")"});
  } else if (soa->records.empty()) {
    parts.push_back({Grade::kWarning, "SOA not checked: its answer holds no SOA of " + zone_text});
  } else {
    parts.push_back(SignaturePart(
        "SOA", VerifyRRset(soa->records, soa->rrsigs, t.keys->keys, t.keys->key_tags, zone, now),
        UncheckedRrsigMayValidate(soa->records, soa->rrsigs, t.keys->keys, t.keys->key_tags, zone, now),
        now));
  }
  Part keys = SignaturePart(
      "DNSKEY", t.keys->self_signature,
      UncheckedRrsigMayValidate(t.keys->records, t.keys->rrsigs, t.keys->keys, t.keys->key_tags, zone, now),
      now);
  if (t.keys->self_signature.status == DnssecStatus::kUnknownKey) {
    // The set's own signature names a key it does not hold.
    keys.text = "DNSKEY set not signed by a key of its own (its signature names key " +
                std::to_string(t.keys->self_signature.rrsig ? t.keys->self_signature.rrsig->key_tag : 0) +
                ")";
  }
  parts.push_back(std::move(keys));

  Grade worst = Grade::kOk;
  bool skew = false;
  bool unchecked = false;
  std::string text;
  for (const auto& p : parts) {
    worst = std::max(worst, p.grade);
    skew = skew || p.skew;
    unchecked = unchecked || p.unchecked;
    text += (text.empty() ? "" : "; ") + p.text;
  }
  if (worst == Grade::kProblem) {
    text += ": validators reject its answers";
  } else if (skew) {
    text +=
        ": strict validators reject it now; validators that allow clock skew (Unbound: 10 % of the "
        "signature's "
        "lifetime, 1 h to 24 h) still accept it";
  } else if (unchecked) {
    text +=
        ": validators that try each signature accept its answers, those that give up at the first that "
        "fails reject them";
  }
  Emit(findings, worst, a.where + ": " + text);
}

// The DS line of a signed zone: a DS of the parent must name a key of the
// zone, and that key must sign the DNSKEY set each nameserver serves.
void ReportDs(const std::string& name, const DnsName& zone, std::span<const ZoneSignatureAnswers> answers,
              const std::vector<TargetKeys>& keys, const std::vector<DnskeyData>& all_keys,
              const std::vector<DsData>& ds, std::uint32_t now, Findings& findings) {
  const std::string zone_text = DnsNameText(zone);
  if (ds.empty()) {
    return Emit(findings, Grade::kWarning,
                "[" + name + "] zone " + zone_text +
                    " is signed, but its parent has no DS record for it: validators treat it as unsigned");
  }
  std::vector<DnskeyData> matched;
  for (const auto& key : all_keys) {
    for (const auto& d : ds) {
      if (DsMatchesDnskey(d, zone, key)) {
        matched.push_back(key);
        break;
      }
    }
  }
  if (matched.empty()) {
    return Emit(findings, Grade::kProblem,
                "[" + name + "] no DS record of the parent matches a key of zone " + zone_text +
                    " (DS for key " + DsKeyTagsText(ds) + "; the zone has " + DnskeysText(all_keys) +
                    "): validators reject its answers");
  }
  std::string unsigned_by_it;
  bool signs_somewhere = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const TargetKeys& t = keys[i];
    if (!t.keys || !t.keys->self_signature.valid()) continue;  // its own line says what is wrong
    const auto v = VerifyRRset(t.dnskey_records, t.keys->rrsigs, matched, zone, now);
    signs_somewhere = signs_somewhere || v.valid();
    // A key of an algorithm not checked here is taken as it stands.
    if (v.valid() || v.status == DnssecStatus::kUnsupportedAlgorithm ||
        UncheckedRrsigMayValidate(t.dnskey_records, t.keys->rrsigs, matched, zone, now)) {
      continue;
    }
    unsigned_by_it += (unsigned_by_it.empty() ? "" : ", ") + answers[i].where;
  }
  if (!unsigned_by_it.empty()) {
    return Emit(findings, Grade::kProblem,
                "[" + name + "] the parent's DS record matches " + DnskeysText(matched) + " of zone " +
                    zone_text + ", but the DNSKEY set that " + unsigned_by_it +
                    " serves is not signed with it: validators reject its answers");
  }
  Emit(findings, Grade::kOk,
       "[" + name + "] the parent's DS record matches " + DnskeysText(matched) + " of zone " + zone_text +
           (signs_somewhere ? ", which signs its DNSKEY set" : ""));
}

}  // namespace

void ReportZoneSignatures(const std::string& name, const DnsName& zone,
                          std::span<const ZoneSignatureAnswers> answers,
                          const Result<std::vector<DsData>>& ds, std::uint32_t now, Findings& findings) {
  const std::string zone_text = DnsNameText(zone);
  std::vector<TargetKeys> keys;
  std::vector<DnskeyData> all_keys;
  bool any_answered = false;
  bool only_unsupported = true;
  for (const auto& a : answers) {
    keys.push_back(ReadTargetKeys(a, zone, now));
    const TargetKeys& t = keys.back();
    if (t.unchecked) continue;
    any_answered = true;
    if (!t.keys || !t.keys->IsSigned()) continue;
    if (!t.keys->OnlyUnsupportedAlgorithms()) only_unsupported = false;
    for (const auto& key : t.keys->keys) {
      if (std::find(all_keys.begin(), all_keys.end(), key) == all_keys.end()) all_keys.push_back(key);
    }
  }
  const bool is_signed = !all_keys.empty();

  if (!any_answered) {
    Emit(findings, Grade::kWarning,
         "[" + name + "] whether zone " + zone_text +
             " is signed could not be checked: no nameserver answered");
    for (std::size_t i = 0; i < answers.size(); ++i) ReportTarget(answers[i], keys[i], zone, now, findings);
    return;
  }
  // Where no signature is judged, the nameservers whose keys could not be
  // read still get their lines.
  const auto report_unread = [&] {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!keys[i].keys) ReportTarget(answers[i], keys[i], zone, now, findings);
    }
  };
  if (!is_signed) {
    findings.Line("ℹ️ [%s] zone %s is not signed: no nameserver serves a DNSKEY at its apex", name,
                  zone_text);
    report_unread();
  } else if (only_unsupported) {
    std::vector<std::uint8_t> algorithms;
    for (const auto& key : all_keys) {
      if (std::find(algorithms.begin(), algorithms.end(), key.algorithm) == algorithms.end())
        algorithms.push_back(key.algorithm);
    }
    std::string names;
    for (auto alg : algorithms) names += (names.empty() ? "" : ", ") + DnssecAlgorithmName(alg);
    Emit(findings, Grade::kWarning,
         "[" + name + "] zone " + zone_text + " is signed with " + names +
             " only, which this program does not check: its signatures are not checked");
    report_unread();
  } else {
    findings.Line("ℹ️ [%s] zone %s is signed with %s", name, zone_text, DnskeysText(all_keys));
    for (std::size_t i = 0; i < answers.size(); ++i) ReportTarget(answers[i], keys[i], zone, now, findings);
  }

  if (!ds) {
    return Emit(findings, Grade::kWarning,
                "[" + name + "] the DS set of zone " + zone_text +
                    " could not be looked up: " + ds.error().message());
  }
  // Records validators cannot follow are as none to them.
  const std::vector<DsData> usable = DsUsableByValidators(*ds);
  if (!ds->empty() && usable.empty()) {
    return Emit(findings, Grade::kWarning,
                "[" + name + "] the parent's DS records for zone " + zone_text + " (DS for key " +
                    DsKeyTagsText(*ds) +
                    ") have only digest types or algorithms validators do not know: validators treat it as "
                    "unsigned");
  }
  if (!is_signed) {
    if (ds->empty()) {
      return Emit(findings, Grade::kOk,
                  "[" + name + "] the parent has no DS record for zone " + zone_text +
                      " either: validators accept its answers unsigned");
    }
    return Emit(findings, Grade::kProblem,
                "[" + name + "] zone " + zone_text +
                    " is not signed, but its parent has a DS record for it: validators reject its answers");
  }
  ReportDs(name, zone, answers, keys, all_keys, usable, now, findings);
}

void CheckZoneSignatures(const std::string& name, const NameserversToProbe& nameservers, Findings& findings) {
  auto qname = QueryName(name);
  if (!qname) return;  // the nameserver check has said the name cannot be asked for

  std::vector<ZoneQuestionTarget> targets;
  std::vector<ZoneSignatureAnswers> answers;
  MakeTargets(nameservers.hosts, Options().OptionSwitch("dns-check-every-address"), targets, answers);
  AskAll(targets, answers, *qname, kDnsTypeSOA, &ZoneSignatureAnswers::soa);

  std::optional<DnsName> zone;
  for (const auto& a : answers) {
    if (!a.not_asked && !Unanswered(a.soa, "SOA")) zone = ZoneOfSoaAnswer(a.soa.reply, *qname);
    if (zone) break;
  }
  if (!zone) {
    findings.Line(
        "⚠️ [%s] signatures not checked: no nameserver answered with the SOA of the name's zone", name);
    return;
  }
  AskAll(targets, answers, *zone, kDnsTypeDNSKEY, &ZoneSignatureAnswers::dnskey);
  const auto ds = LookupDS(DnsNameText(*zone), std::chrono::steady_clock::now() + kDnsLookupDeadline);
  ReportZoneSignatures(name, *zone, answers, ds, DnssecTime(std::chrono::system_clock::now()), findings);
}

}  // namespace quillon
