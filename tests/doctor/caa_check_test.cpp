// The doctor's CAA check over a fake look-up: which set governs the
// domain, and the exact lines for each kind of set, with a certificate
// authority's identity and without one.
#include "doctor/caa_check.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "debug.h"
#include "dns/dns_text.h"
#include "support/capture_stream.h"
#include "text/ascii.h"

namespace quillon {
namespace {

// What the fake look-up answers at one name; any other name has no CAA
// record.
struct At {
  // Compared as plain text with the asked name after that is lowered, so it has to be written in
  // lower case with the final dot: "shop.example.com." matches, "shop.example.com" would never be
  // found.
  std::string name;
  // An empty list is a successful answer without records, just like a name that is not listed. It
  // is still useful in an entry, since it can stand beside an alias target or a failure.
  std::vector<std::string> records;  // presentation form
  // Empty means the name is no alias. The fake does not follow the target: the records of the same
  // entry stand for the set found there, and an entry with a target but no records stands for a
  // target without a set. The text must parse as a DNS name, because the look-up dereferences the
  // result.
  std::string alias_target = "";
  // When not empty, this wins over the records and the alias target. The judgement prints the text
  // in parentheses, so the expected lines repeat it word for word.
  std::string failure = "";
};

// The look-up over the names; every name asked is added to `asked`.
CaaLookup FakeLookup(std::vector<At> zone, std::shared_ptr<std::vector<std::string>> asked) {
  // The closure owns the zone, so it stays usable after the caller's arguments are gone. The list
  // is shared instead, since the test has to read after the walk what the look-up wrote during it.
  return [zone = std::move(zone), asked](const DnsName& name) -> Result<CaaAnswer> {
    // Lowering lets a domain given as "Shop.Example.COM." find the entry "shop.example.com.",
    // while the printed lines keep the spelling the domain was given in.
    const std::string text = AsciiLower(DnsNameText(name));
    // Noted before the search, so names that fail or have no entry count as asked too. The
    // comparison of walks depends on that.
    asked->push_back(text);
    for (const auto& at : zone) {
      // The first entry with the name answers, so a second entry for the same name would never be
      // reached.
      if (at.name != text) continue;
      if (!at.failure.empty()) return Fail(at.failure);
      CaaAnswer answer;
      for (const auto& r : at.records) {
        auto caa = ParseCaaRecordText(r);
        // This only catches a record the test itself wrote badly, and names it. An ASSERT cannot
        // be used here, because it returns without a value and the lambda must return a result. A
        // value such as "%%%%%" passes this point: the record parses, and the judgement later
        // calls its issuer malformed.
        EXPECT_TRUE(caa.has_value()) << r;
        if (caa) answer.records.push_back(*caa);
      }
      if (!at.alias_target.empty()) answer.alias_target = *ParseDnsName(at.alias_target);
      return answer;
    }
    // Success with an empty set, not a failure. The difference matters: after an empty answer the
    // walk goes on to the parent, while a failure ends it.
    return CaaAnswer{};
  };
}

const std::string kDomain = "shop.example.com";
// The brackets hold the domain as the caller gave it, here without a final dot. The names after
// "CAA at" are printed as DNS names, which end in one.
const std::string kD = "[shop.example.com] ";
const std::string kHere = kD + "CAA at shop.example.com.";
const std::string kParent = kD + "CAA at example.com.";
// The lines expect this name only where the set holds an issuewild property. Without one, no
// separate verdict for the wildcard is printed.
const std::string kWild = "*.shop.example.com.";
const std::string kLe = "letsencrypt.org";

struct Case {
  const char* what;
  std::vector<At> zone;
  // With a value, the lines say whether that one certificate authority may issue. Without one,
  // they list whoever may.
  std::optional<std::string> identity;
  std::vector<std::string> lines;  // as printed, marker first
  // The default is the whole walk, from the domain up to "com."; the root is not asked. A case
  // whose walk stops earlier, at a set or at a failure, must give its own shorter list.
  std::vector<std::string> asked = {"shop.example.com.", "example.com.", "com."};
};

// Each case goes through both halves in turn: FindGoverningCaaSet walks the fake zone, and
// JudgeCaa turns the walk into lines. Comparing the asked names as well as the lines catches a
// walk that reaches the right verdict but asks too much or in the wrong order.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new list for each case, so that names asked in one case cannot show up in the next.
    auto asked = std::make_shared<std::vector<std::string>>();
    const CaaWalk walk = FindGoverningCaaSet(*ParseDnsName(kDomain), FakeLookup(c.zone, asked));
    std::vector<std::string> lines;
    for (const auto& line : JudgeCaa(kDomain, *ParseDnsName(kDomain), walk, c.identity)) {
      lines.push_back(line.Shown());
    }
    // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it; the trace
    // above names the case that failed.
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(*asked, c.asked);
    // The walk counts one question for each name, including a name whose look-up failed. For a set
    // at example.com. the count is 2.
    EXPECT_EQ(walk.questions, static_cast<int>(c.asked.size()));
  }
}

// For a walk that ends at example.com., whether by a set or by a failure there. A look-up of
// "com." would make the lists differ.
const std::vector<std::string> kUpToParent = {"shop.example.com.", "example.com."};
const std::vector<std::string> kHereOnly = {"shop.example.com."};

// The cases a certificate authority meets, judged for its identity.
TEST(DoctorCaaTest, TheGoverningSetJudgedForAnIdentity) {
  // Where a set governs, the first line echoes its records and the verdicts follow. A refusal for
  // the domain itself is 💀, one for the wildcard alone only ⚠️. In the critical case, 129 holds
  // the bit 128 as well, and TBS is the tag tbs in another case, so both records give one line;
  // the record with flags 0 is passed over. The SERVFAIL placed at "com." would change the lines
  // if the walk went past the set at example.com.
  RunCases({
      {"no CAA record up to the root",
       {},
       kLe,
       {"✅ " + kD + "no CAA record at shop.example.com. or above it: every certificate authority may issue"}},
      {"a set at the name",
       {{"shop.example.com.", {R"(0 issue "letsencrypt.org")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "letsencrypt.org")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"a set at a parent governs; the names above it are not asked",
       {{"example.com.", {R"(0 issue "letsencrypt.org")", R"(0 iodef "mailto:caa@example.com")"}},
        {"com.", {}, "", "SERVFAIL"}},
       kLe,
       {"ℹ️ " + kParent + R"(: 0 issue "letsencrypt.org"; 0 iodef "mailto:caa@example.com")",
        "✅ " + kParent + " lets letsencrypt.org issue by dns-01"},
       kUpToParent},
      {"another certificate authority",
       {{"shop.example.com.", {R"(0 issue "sectigo.com")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "sectigo.com")",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows sectigo.com"},
       kHereOnly},
      {R"(issue ";")",
       {{"shop.example.com.", {R"(0 issue ";")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue ";")",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows no certificate authority"},
       kHereOnly},
      {"validationmethods with dns-01",
       {{"shop.example.com.", {R"(0 issue "letsencrypt.org; validationmethods=http-01,dns-01")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "letsencrypt.org; validationmethods=http-01,dns-01")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"validationmethods without dns-01",
       {{"shop.example.com.", {R"(0 issue "letsencrypt.org; validationmethods=http-01,tls-alpn-01")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "letsencrypt.org; validationmethods=http-01,tls-alpn-01")",
        "💀 " + kHere + " lets letsencrypt.org issue only by http-01, tls-alpn-01, not dns-01"},
       kHereOnly},
      {"accounturi",
       {{"shop.example.com.",
         {R"(0 issue "letsencrypt.org; accounturi=https://acme-v02.api.letsencrypt.org/acme/acct/1234")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "letsencrypt.org; accounturi=https://acme-v02.api.letsencrypt.org/acme/acct/1234")",
        "✅ " + kHere +
            " lets letsencrypt.org issue by dns-01, for the account URI "
            "https://acme-v02.api.letsencrypt.org/acme/acct/1234 only"},
       kHereOnly},
      {"a critical property of an unknown tag outweighs the rest; an uncritical one is ignored",
       {{"shop.example.com.",
         {R"(0 issue "letsencrypt.org")", R"(128 tbs "unknown")", R"(0 future "x")", R"(129 TBS "again")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "letsencrypt.org"; 128 tbs "unknown"; 0 future "x"; 129 TBS "again")",
        "💀 " + kHere +
            " holds the critical property tbs, which certificate authorities do not know: they must refuse "
            "to "
            "issue"},
       kHereOnly},
      {"critical properties of known tags are fine",
       {{"shop.example.com.", {R"(128 issue "letsencrypt.org")", R"(128 iodef "mailto:caa@example.com")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 128 issue "letsencrypt.org"; 128 iodef "mailto:caa@example.com")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"issuewild only: the domain is free, the wildcard is not",
       {{"shop.example.com.", {R"(0 issuewild ";")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issuewild ";")", "✅ " + kHere + " lets letsencrypt.org issue by dns-01",
        "⚠️ " + kHere + " does not let letsencrypt.org issue for " + kWild +
            ": it allows no certificate authority"},
       kHereOnly},
      {"issuewild rules the wildcard in place of issue",
       {{"shop.example.com.", {R"(0 issue ";")", R"(0 issuewild "letsencrypt.org")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue ";"; 0 issuewild "letsencrypt.org")",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows no certificate authority",
        "✅ " + kHere + " lets letsencrypt.org issue for " + kWild + " by dns-01"},
       kHereOnly},
      {"issuewild for another method",
       {{"shop.example.com.",
         {R"(0 issue "letsencrypt.org")", R"(0 issuewild "letsencrypt.org; validationmethods=http-01")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "letsencrypt.org"; 0 issuewild "letsencrypt.org; validationmethods=http-01")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01",
        "⚠️ " + kHere + " lets letsencrypt.org issue for " + kWild + " only by http-01, not dns-01"},
       kHereOnly},
      {"a failed look-up ends the walk",
       {{"example.com.", {}, "", "the answer's response code is SERVFAIL"}},
       kLe,
       {"💀 " + kD +
        "the CAA look-up at example.com. failed (the answer's response code is SERVFAIL): certificate "
        "authorities refuse to issue when it fails"},
       kUpToParent},
      {"an alias with a set at its target",
       {{"shop.example.com.", {R"(0 issue "digicert.com")"}, "shops.cdn.example.net."}},
       kLe,
       {"ℹ️ " + kHere + R"( (an alias of shops.cdn.example.net.): 0 issue "digicert.com")",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows digicert.com"},
       kHereOnly},
      {"an alias whose target has no set: the parent of the name asked is next",
       {{"shop.example.com.", {}, "shops.cdn.example.net."},
        {"example.com.", {R"(0 issue "letsencrypt.org")"}}},
       kLe,
       {"ℹ️ " + kParent + R"(: 0 issue "letsencrypt.org")",
        "✅ " + kParent + " lets letsencrypt.org issue by dns-01"},
       kUpToParent},
  });
}

// Records read as a certificate authority reads them: tags and issuers
// without regard to case, grants adding up, a record that is malformed
// or cannot be met letting no one issue, and the other issuers listed
// with their limits.
TEST(DoctorCaaTest, RecordsAreReadAsACertificateAuthorityReadsThem) {
  // The byte positions count from 0 in the unescaped value. "letsencrypt.org." has 16 bytes, 0 to
  // 15, so the label missing after its last dot is reported at byte 16. In "ca\010..." the two
  // letters are bytes 0 and 1, and the escape is the single byte 10 at position 2. Issuers named
  // several times are merged in order of first appearance: the two sectigo.com records become one
  // entry with both methods. A grant by http-01 alone adds nothing to the account URIs listed for
  // dns-01.
  RunCases({
      {"tags and issuers in any case",
       {{"shop.example.com.", {R"(0 ISSUE "LetsEncrypt.ORG")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 ISSUE "LetsEncrypt.ORG")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"a malformed record lets no one issue",
       {{"shop.example.com.", {R"(0 issue "%%%%%")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "%%%%%")",
        "⚠️ " + kHere +
            R"(: 0 issue "%%%%%" is malformed ("%" at byte 0 where an issuer domain name or ";" belongs), so it )"
            "lets no certificate authority issue",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows no certificate authority"},
       kHereOnly},
      {"a malformed record beside a good one takes nothing away",
       {{"shop.example.com.", {R"(0 issue "letsencrypt.org.")", R"(0 issue "letsencrypt.org")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "letsencrypt.org."; 0 issue "letsencrypt.org")",
        "⚠️ " + kHere +
            R"(: 0 issue "letsencrypt.org." is malformed (the value ends at byte 16 where a label of the issuer )"
            "domain name belongs), so it lets no certificate authority issue",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"a record that cannot be met lets no one issue",
       {{"shop.example.com.",
         {R"(0 issue "letsencrypt.org; accounturi=https://a.example/1; accounturi=https://a.example/2")",
          R"(0 issuewild "letsencrypt.org; validationmethods=")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "letsencrypt.org; accounturi=https://a.example/1; accounturi=https://a.example/2"; )"
            R"(0 issuewild "letsencrypt.org; validationmethods=")",
        "⚠️ " + kHere +
            R"(: 0 issue "letsencrypt.org; accounturi=https://a.example/1; accounturi=https://a.example/2" cannot )"
            "be met (accounturi is given twice), so it lets no certificate authority issue",
        "⚠️ " + kHere +
            R"(: 0 issuewild "letsencrypt.org; validationmethods=" cannot be met (validationmethods "" is not a )"
            "list of method names), so it lets no certificate authority issue",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows no certificate authority",
        "⚠️ " + kHere + " does not let letsencrypt.org issue for " + kWild +
            ": it allows no certificate authority"},
       kHereOnly},
      {"the other issuers with their limits",
       {{"shop.example.com.",
         {R"(0 issue "sectigo.com; validationmethods=http-01")",
          R"(0 issue "digicert.com; accounturi=https://d/1")",
          R"(0 issue "sectigo.com; validationmethods=tls-alpn-01")", R"(0 issue "pki.goog; policy=ev")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "sectigo.com; validationmethods=http-01"; 0 issue "digicert.com; accounturi=https://d/1"; )"
            R"(0 issue "sectigo.com; validationmethods=tls-alpn-01"; 0 issue "pki.goog; policy=ev")",
        "💀 " + kHere +
            " does not let letsencrypt.org issue: it allows sectigo.com (only by http-01, tls-alpn-01), "
            "digicert.com (for the account URI https://d/1 only), pki.goog"},
       kHereOnly},
      {"grants add up: one without limits is enough",
       {{"shop.example.com.",
         {R"(0 issue "letsencrypt.org; validationmethods=http-01")",
          R"(0 issue "letsencrypt.org; accounturi=https://le/1")", R"(0 issue "letsencrypt.org")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "letsencrypt.org; validationmethods=http-01"; 0 issue "letsencrypt.org; )"
            R"(accounturi=https://le/1"; 0 issue "letsencrypt.org")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"grants add up: each dns-01 grant names an account",
       {{"shop.example.com.",
         {R"(0 issue "letsencrypt.org; accounturi=https://le/1")",
          R"(0 issue "letsencrypt.org; validationmethods=http-01")",
          R"(0 issue "letsencrypt.org; accounturi=https://le/2; validationmethods=dns-01")"}}},
       kLe,
       {"ℹ️ " + kHere +
            R"(: 0 issue "letsencrypt.org; accounturi=https://le/1"; 0 issue "letsencrypt.org; )"
            R"(validationmethods=http-01"; 0 issue "letsencrypt.org; accounturi=https://le/2; )"
            R"(validationmethods=dns-01")",
        "✅ " + kHere +
            " lets letsencrypt.org issue by dns-01, for the account URIs https://le/1, https://le/2 only"},
       kHereOnly},
      {"a set of iodef records only",
       {{"shop.example.com.", {R"(0 iodef "mailto:caa@example.com")"}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 iodef "mailto:caa@example.com")",
        "✅ " + kHere + " lets letsencrypt.org issue by dns-01"},
       kHereOnly},
      {"values are shown escaped",
       {{"shop.example.com.", {"0 issue \"ca\\010\\\"x\\255\""}}},
       kLe,
       {"ℹ️ " + kHere + R"(: 0 issue "ca\010\"x\255")",
        "⚠️ " + kHere +
            R"(: 0 issue "ca\010\"x\255" is malformed ("\010" at byte 2, which an issuer domain name may not )"
            "hold), so it lets no certificate authority issue",
        "💀 " + kHere + " does not let letsencrypt.org issue: it allows no certificate authority"},
       kHereOnly},
  });
}

// Without an identity the lines list who may issue; only a set that lets
// no certificate authority issue by dns-01 is a problem.
TEST(DoctorCaaTest, WithoutAnIdentityTheLinesListWhoMayIssue) {
  // The same sets as before can get other markers here: a list of issuers is ℹ️, since there is no
  // identity to approve. 💀 is left for a set that nobody can use by dns-01, for a critical unknown
  // tag and for a failed look-up. The failure text with a line break checks that it is printed as
  // \n, so that the message stays on one line.
  const std::optional<std::string> none;
  RunCases({
      {"no CAA record up to the root",
       {},
       none,
       {"✅ " + kD + "no CAA record at shop.example.com. or above it: every certificate authority may issue"}},
      {"issuers with their limits",
       {{"example.com.",
         {R"(0 issue "letsencrypt.org")", R"(0 issue "sectigo.com; validationmethods=http-01")",
          R"(0 issue "digicert.com; accounturi=https://d/1")"}}},
       none,
       {"ℹ️ " + kParent +
            R"(: 0 issue "letsencrypt.org"; 0 issue "sectigo.com; validationmethods=http-01"; 0 issue )"
            R"("digicert.com; accounturi=https://d/1")",
        "ℹ️ " + kParent +
            " lets these certificate authorities issue: letsencrypt.org, sectigo.com (only by http-01), "
            "digicert.com (for the account URI https://d/1 only)"},
       kUpToParent},
      {R"(issue ";")",
       {{"shop.example.com.", {R"(0 issue ";")", R"(0 issue "%")"}}},
       none,
       {"ℹ️ " + kHere + R"(: 0 issue ";"; 0 issue "%")",
        "⚠️ " + kHere +
            R"(: 0 issue "%" is malformed ("%" at byte 0 where an issuer domain name or ";" belongs), so it lets )"
            "no certificate authority issue",
        "💀 " + kHere + " allows no certificate authority"},
       kHereOnly},
      {"none by dns-01",
       {{"shop.example.com.", {R"(0 issue "letsencrypt.org; validationmethods=http-01")"}}},
       none,
       {"ℹ️ " + kHere + R"(: 0 issue "letsencrypt.org; validationmethods=http-01")",
        "💀 " + kHere +
            " lets no certificate authority issue by dns-01: it allows letsencrypt.org (only by http-01)"},
       kHereOnly},
      {"no issue property, and issuewild for none",
       {{"shop.example.com.", {R"(0 iodef "mailto:caa@example.com")", R"(0 issuewild ";")"}}},
       none,
       {"ℹ️ " + kHere + R"(: 0 iodef "mailto:caa@example.com"; 0 issuewild ";")",
        "ℹ️ " + kHere + " holds no issue property: every certificate authority may issue",
        "⚠️ " + kHere + " allows no certificate authority for " + kWild},
       kHereOnly},
      {"issuewild for some",
       {{"shop.example.com.", {R"(0 issue "sectigo.com")", R"(0 issuewild "letsencrypt.org")"}}},
       none,
       {"ℹ️ " + kHere + R"(: 0 issue "sectigo.com"; 0 issuewild "letsencrypt.org")",
        "ℹ️ " + kHere + " lets these certificate authorities issue: sectigo.com",
        "ℹ️ " + kHere + " lets these certificate authorities issue for " + kWild + ": letsencrypt.org"},
       kHereOnly},
      {"issuewild by another method",
       {{"shop.example.com.", {R"(0 issuewild "letsencrypt.org; validationmethods=http-01")"}}},
       none,
       {"ℹ️ " + kHere + R"(: 0 issuewild "letsencrypt.org; validationmethods=http-01")",
        "ℹ️ " + kHere + " holds no issue property: every certificate authority may issue",
        "⚠️ " + kHere + " lets no certificate authority issue for " + kWild +
            " by dns-01: it allows letsencrypt.org (only by http-01)"},
       kHereOnly},
      {"a critical property of an unknown tag",
       {{"shop.example.com.", {R"(128 tbs "x")"}}},
       none,
       {"ℹ️ " + kHere + R"(: 128 tbs "x")", "💀 " + kHere +
                                                    " holds the critical property tbs, which certificate "
                                                    "authorities do not know: they must refuse to "
                                                    "issue"},
       kHereOnly},
      {"a failed look-up",
       {{"shop.example.com.", {}, "", "no answer\nbefore the deadline"}},
       none,
       {"💀 " + kD +
        "the CAA look-up at shop.example.com. failed (no answer\\nbefore the deadline): certificate "
        "authorities "
        "refuse to issue when it fails"},
       kHereOnly},
  });
}

// The lines as the doctor prints them: each 💀 line counts as a problem.
TEST(DoctorCaaTest, CheckPrintsTheLinesAndCountsTheProblems) {
  // Runs CheckCaa as a whole, with a working printer, instead of the walk and the judgement apart.
  // It returns the printed text without its time stamps and hands the number of problems back
  // through the pointer. The names asked are not compared here, so their list is made and dropped.
  const auto run = [](const std::string& domain, std::vector<At> zone,
                      const std::optional<std::string>& identity, int* problems) {
    auto stream = std::make_shared<testing::CaptureStream>();
    const DebugPrintfFunc printer = MakeDebugFunc(true, stream);
    Findings findings(printer);
    CheckCaa(domain, FakeLookup(std::move(zone), std::make_shared<std::vector<std::string>>()), identity,
             findings);
    *problems = findings.problems();
    // The time stamp differs from run to run and has to go before texts can be compared. With
    // multiline, ^ matches at the start of every line; without it only the first line would lose
    // its prefix.
    static const std::regex prefix(R"(^quillon \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline);
    return std::regex_replace(stream->text(), prefix, "");
  };
  // Starts at a value no count can have, so a run that failed to set it could not pass for one
  // without problems.
  int problems = -1;
  // The domain has capitals and a final dot, and each line repeats it that way, though the fake
  // zone lists it in lower case. The wildcard grant names only the method x, so it does not help
  // dns-01 and gives a warning.
  EXPECT_EQ(
      run("Shop.Example.COM.",
          {{"shop.example.com.",
            {R"(0 issue ";")", R"(0 issuewild "letsencrypt.org; validationmethods=x")"}}},
          kLe, &problems),
      "ℹ️ [Shop.Example.COM.] CAA at Shop.Example.COM.: 0 issue \";\"; 0 issuewild \"letsencrypt.org; "
      "validationmethods=x\"\n"
      "💀 [Shop.Example.COM.] CAA at Shop.Example.COM. does not let letsencrypt.org issue: it allows no "
      "certificate authority\n"
      "⚠️ [Shop.Example.COM.] CAA at Shop.Example.COM. lets letsencrypt.org issue for "
      "*.Shop.Example.COM. "
      "only by x, not dns-01\n");
  // Of the three lines only the 💀 one counts; the ⚠️ for the wildcard does not.
  EXPECT_EQ(problems, 1);

  // Two different critical tags give one line and one problem each, unlike a tag that is repeated,
  // which is reported once. No verdict on the identity follows, since neither tag can be met.
  EXPECT_EQ(
      run(kDomain, {{"com.", {R"(128 a "")", R"(128 b "")"}}}, kLe, &problems),
      "ℹ️ [shop.example.com] CAA at com.: 128 a \"\"; 128 b \"\"\n"
      "💀 [shop.example.com] CAA at com. holds the critical property a, which certificate authorities do not "
      "know: they must refuse to issue\n"
      "💀 [shop.example.com] CAA at com. holds the critical property b, which certificate authorities do not "
      "know: they must refuse to issue\n");
  EXPECT_EQ(problems, 2);

  EXPECT_EQ(
      run(kDomain, {}, kLe, &problems),
      "✅ [shop.example.com] no CAA record at shop.example.com. or above it: every certificate authority may "
      "issue\n");
  // Each run makes its own Findings, so the 2 problems of the run before are not carried over.
  EXPECT_EQ(problems, 0);

  // A name with an empty label cannot be put in a question, so the check ends with a warning
  // instead of a verdict. The escape byte from the name is printed as \x1b rather than sent raw to
  // the terminal.
  EXPECT_EQ(
      run("a..b\x1b", {}, kLe, &problems),
      "⚠️ [a..b\\x1b] CAA not checked: the name cannot be asked for (DNS name has an empty label)\n");
  EXPECT_EQ(run(".", {}, kLe, &problems),
            "⚠️ [.] CAA not checked: the name cannot be asked for (it is the root)\n");
  EXPECT_EQ(problems, 0);
}

// An identity is brought into one form, lower case without the final dot, so that it can be set
// beside the issuer names in records. Whatever is not a plain domain name is refused, not
// repaired.
TEST(DoctorCaaTest, IdentitiesAreDomainNames) {
  EXPECT_EQ(ParseCaaIdentity("letsencrypt.org"), "letsencrypt.org");
  EXPECT_EQ(ParseCaaIdentity("LetsEncrypt.ORG."), "letsencrypt.org");
  // One final dot is accepted above, but two leave an empty label, and "." alone names the root.
  // "le;x=1" is refused because in an issue value the semicolon starts the parameters.
  for (const char* bad :
       {"", ".", "letsencrypt.org..", "https://letsencrypt.org", "lets encrypt", "le;x=1"}) {
    auto parsed = ParseCaaIdentity(bad);
    // ASSERT stops the test here, because the next check reads the error, which a successful
    // result does not hold.
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().message(),
              "\"" + std::string(bad) +
                  "\" is not the identity domain of a certificate authority (such as "
                  "letsencrypt.org)");
  }
}

}  // namespace
}  // namespace quillon
