// Challenge name rules: label splitting, absolute and canonical names,
// the challenge prefix and the host-name validity rule.
#include "challenge_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wait/challenge_match.h"
#include "wait/probe.h"

namespace quillon {
namespace {

// A dot separates labels only when an even number of backslashes stands before it: a\\.b splits in
// two, a\.b and a\\\.b stay whole, and the escapes remain in the labels. One unescaped final dot
// ends the name and adds no label, so "a.." gives "a" and one empty label, and "." gives none.
TEST(DnsNamesTest, SplitsLabelsKeepingEscapes) {
  const struct {
    const char* name;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {}},
      {".", {}},
      {"org", {"org"}},
      {"example.org", {"example", "org"}},
      {"example.org.", {"example", "org"}},
      {"a..b", {"a", "", "b"}},
      {".a", {"", "a"}},
      {"a..", {"a", ""}},
      {"..", {"", ""}},
      {"a\\.b.c", {"a\\.b", "c"}},
      {"a\\\\.b", {"a\\\\", "b"}},
      {"a\\\\\\.b", {"a\\\\\\.b"}},
      {"a\\.", {"a\\."}},
      {"a\\\\.", {"a\\\\"}},
      {"\\065b.c", {"\\065b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLabels(c.name), c.labels);
  }
}

// A name is absolute when it ends in an unescaped dot. The canonical form adds that dot where it
// is missing, so a\. becomes a\.. with the escaped dot kept, and the empty name becomes the root.
// Only ASCII letters are lowered: the two bytes outside ASCII pass unchanged, and \065 is not
// decoded.
TEST(DnsNamesTest, AbsoluteAndCanonicalForms) {
  const struct {
    const char* name;
    bool absolute;
    const char* canonical;
  } cases[] = {
      {"", false, "."},
      {".", true, "."},
      {"Example.ORG", false, "example.org."},
      {"Example.ORG.", true, "example.org."},
      {"a\\.", false, "a\\.."},
      {"a\\\\.", true, "a\\\\."},
      {"a\\\\\\.", false, "a\\\\\\.."},
      {"_ACME-Challenge.Host\\065.\xc3\x84.org", false, "_acme-challenge.host\\065.\xc3\x84.org."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAbsoluteName(c.name), c.absolute);
    EXPECT_EQ(CanonicalName(c.name), c.canonical);
  }
}

// The prefix is added unless the first label already equals it byte for byte, so building from a
// built name changes nothing, while the upper-case spelling gets a second prefix. Unlike
// CanonicalName, this keeps the case of the domain.
TEST(DnsNamesTest, BuildsTheChallengeName) {
  const struct {
    const char* domain;
    const char* name;
  } cases[] = {
      {"example.org", "_acme-challenge.example.org."},
      {"example.org.", "_acme-challenge.example.org."},
      {"_acme-challenge.example.org", "_acme-challenge.example.org."},
      {"_acme-challenge.example.org.", "_acme-challenge.example.org."},
      {"_ACME-CHALLENGE.example.org", "_acme-challenge._ACME-CHALLENGE.example.org."},
      {"*.example.org", "_acme-challenge.*.example.org."},
      {"_acme-challenge", "_acme-challenge."},
      {"Host.Example.ORG", "_acme-challenge.Host.Example.ORG."},
      // An escaped dot keeps the first label whole, and the escape stays.
      {"_acme-challenge\\.example.org", "_acme-challenge._acme-challenge\\.example.org."},
      // Only the last byte is looked at: an escaped final dot gets no dot.
      {"example.org\\.", "_acme-challenge.example.org\\."},
      // No labels at all: the prefix label alone.
      {"", "_acme-challenge."},
      {".", "_acme-challenge."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(BuildAcmeChallengeFQDN(c.domain), c.name);
  }
}

// The final dot goes only together with the prefix: host.example.org. comes back untouched, dot
// included. The match is on the whole first label and minds case, so an escaped dot right after
// the prefix text prevents it.
TEST(DnsNamesTest, StripsTheChallengePrefix) {
  const struct {
    const char* name;
    const char* stripped;
  } cases[] = {
      {"_acme-challenge.host.example.org.", "host.example.org"},
      {"_acme-challenge.host.example.org", "host.example.org"},
      {"host.example.org.", "host.example.org."},
      {"_acme-challenge.", ""},
      {"_acme-challenge", ""},
      {"_Acme-Challenge.example.org.", "_Acme-Challenge.example.org."},
      {"_acme-challenge.a\\.b.org.", "a\\.b.org"},
      {"_acme-challenge\\.x.org.", "_acme-challenge\\.x.org."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripChallengePrefix(c.name), c.stripped);
  }
}

TEST(DnsNamesTest, HostNameValidityRule) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 253 bytes: 3 labels of 63 and one of 61, with dots between.
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // 3 * 63 + 61 + 3 dots = 253. One more b makes the last label 62, still a legal label, so those
  // cases fail on the total length alone. The final dot is not counted, as n253 plus a dot is
  // valid.
  ASSERT_EQ(n253.size(), 253u);
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {".", true},
      {"ns1.example.org.", true},
      {"ns1.example.org", true},
      {"localhost", true},
      {"_acme-challenge.x-y.org.", true},
      {"a-b.c", true},
      {"EXAMPLE.org", true},
      {"1.2.3.example", true},
      {"-", false},
      {"_", true},
      {"x.-a.org", false},
      {"x.a-.org", false},
      {"x.a-", false},
      {"-a.org", false},
      {"", false},
      {"..", false},
      {".a", false},
      {"a..b", false},
      {"a.b..", false},
      {"192.0.2.1", false},
      {"192.0.2.1.", false},
      {"12", false},
      {"bad!name.org.", false},
      {"sp ace.org", false},
      {"a\\.b.org.", false},
      {"caf\xc3\xa9.org", false},
      {l63 + ".org", true},
      {l64 + ".org", false},
      {"org." + l63, true},
      {"org." + l64, false},
      {n253, true},
      {n253 + ".", true},
      {n253 + "b", false},
      {n253 + "b.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidHostName(c.name), c.valid);
  }
}

// A challenge name that the wire cannot carry makes every probe false
// before anything is sent (the address is never even looked up).
TEST(DnsNamesTest, ProbeOfAnUnencodableNameIsFalse) {
  // A label on the wire is limited to 63 bytes, so 64 is the shortest that cannot be encoded.
  const std::string name = "_acme-challenge." + std::string(64, 'a') + ".example.org.";
  EXPECT_FALSE(NameserverHasChallenge("192.0.2.1:53", name, "x"));
  // The empty label in the middle cannot be encoded either, since a zero length byte ends a name
  // on the wire.
  EXPECT_FALSE(NameserverHasChallenge("192.0.2.1:53", "a..b.", "x"));
}

}  // namespace
}  // namespace quillon
