// The doctor's delegation lines from what the walk, the parent's
// nameservers and the nameservers only the delegation names answered. The
// check fails closed: ✅ only when every parent nameserver gave the set.
#include "doctor/delegation_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_text.h"

namespace quillon {
namespace {

// Stands for what a nameserver says when asked for the zone's SOA. Only an authoritative answer
// without an error carries the record, so SoaAnswer(false) is a NOERROR reply with an empty answer
// section, and SoaAnswer(false, kDnsRcodeRefused) a refusal.
DnsExchangeResult SoaAnswer(bool aa, std::uint8_t rcode = kDnsRcodeNoError) {
  DnsExchangeResult r;
  r.has_reply = true;
  const DnsName zone = *ParseDnsName("shop.test.");
  r.reply = MakeDnsReply(MakeDnsQuery(1, zone, kDnsTypeSOA, false, kDnsEdnsUdpSize));
  // Both header fields are set after the reply is built, so they hold whatever MakeDnsReply put
  // there.
  r.reply.header.aa = aa;
  r.reply.header.rcode = rcode;
  DnsSoaData soa;
  soa.mname = *ParseDnsName("ns1.shop.test.");
  soa.rname = *ParseDnsName("hostmaster.shop.test.");
  if (aa && rcode == kDnsRcodeNoError) r.reply.answers.push_back(*MakeSoaRecord(zone, 60, soa));
  return r;
}

ParentAnswer Gave(const std::string& parent, std::vector<std::string> nameservers) {
  ParentAnswer a;
  a.nameserver = parent;
  a.nameservers = std::move(nameservers);
  return a;
}

// The nameserver list stays empty, so a failed parent adds nothing to the union that Of builds; it
// only shows up as an answer with a failure.
ParentAnswer Failed(const std::string& parent, const std::string& why) {
  ParentAnswer a;
  a.nameserver = parent;
  a.failure = Error(why);
  return a;
}

// Builds the delegation from the single answers: its nameservers are the union of what the parents
// gave, in the order first seen.
Delegation Of(std::vector<ParentAnswer> answers) {
  Delegation d;
  d.zone = "shop.test.";
  d.parent = "test.";
  for (const auto& a : answers) {
    for (const auto& ns : a.nameservers) {
      // NamesNotIn returns the names of the first list that the second lacks. Asked about one
      // name, a size of 1 means it is not in the union yet, so a name given by two parents is
      // added once.
      if (NamesNotIn({ns}, d.nameservers).size() == 1) d.nameservers.push_back(ns);
    }
  }
  // Moved only now, because the loop above still reads the answers.
  d.answers = std::move(answers);
  return d;
}

TEST(DelegationCheckTest, LinesForEachDifference) {
  // NS2 is in capitals here and in lower case in the parents' answers. The two must count as one
  // name, and the lines print the zone's spelling.
  const ZoneNameservers own{"shop.test.", {"ns1.shop.test.", "NS2.shop.test."}};
  const std::string same =
      "the parent's delegation of shop.test. names the same nameservers as the zone: "
      "ns1.shop.test., NS2.shop.test.";
  struct Case {
    const char* what;
    Delegation delegation;
    // One result for each nameserver that only the delegation names, in the delegation's order. In
    // the case with three extras, ns1.shop.test. takes no place: the first result belongs to
    // live.example., the second to lame.example. and the third to silent.example.
    std::vector<DnsExchangeResult> served;
    // The flag is true on exactly the 💀 lines, those that report a nameserver failing to serve the
    // zone.
    std::vector<DelegationLine> lines;
  };
  Delegation not_found;
  not_found.zone = "shop.test.";
  not_found.failure = Error("its parent zone was not found: unable to find nameserver for domain");
  // In the first case b.test. gives only one of the two names and the line is still ✅, because the
  // zone is compared with the union. When every parent failed there is nothing to compare, so no
  // line claims that the zone's own nameservers are missing from the delegation.
  const Case cases[] = {
      {"the same set, in another order and case",
       Of({Gave("a.test.", {"ns2.shop.test.", "ns1.shop.test."}), Gave("b.test.", {"ns1.shop.test."})}),
       {},
       {{false, "✅ [shop.test] " + same}}},
      // One parent nameserver did not answer: what it would name is not
      // known, so no ✅.
      {"a parent nameserver silent",
       Of({Gave("a.test.", {"ns1.shop.test.", "ns2.shop.test."}),
           Failed("b.test.", "no answer (read: timed out)")}),
       {},
       {{false,
         "⚠️ [shop.test] the parent's nameserver b.test. did not give the delegation of "
         "shop.test. (no answer (read: timed out))"},
        {false,
         "ℹ️ [shop.test] the parent's nameservers that answered name the same nameservers as "
         "shop.test.: ns1.shop.test., NS2.shop.test."}}},
      {"the parent not found",
       not_found,
       {},
       {{false,
         "⚠️ [shop.test] the parent's delegation of shop.test. could not be looked up (its "
         "parent zone was not found: unable to find nameserver for domain)"}}},
      {"every parent nameserver failed",
       Of({Failed("a.test.", "answers REFUSED")}),
       {},
       {{false,
         "⚠️ [shop.test] the parent's nameserver a.test. did not give the delegation of "
         "shop.test. (answers REFUSED)"}}},
      {"extras that serve the zone, that do not, and one the parent lacks",
       Of({Gave("a.test.", {"ns1.shop.test.", "live.example.", "lame.example.", "silent.example."})}),
       {SoaAnswer(true), SoaAnswer(false, kDnsRcodeRefused),
        DnsExchangeResult{false, {}, Error("read: timed out")}},
       {{false,
         "⚠️ [shop.test] live.example. is named by the parent's delegation of shop.test. but "
         "not by the zone itself; it answers for the zone, so resolvers that follow the "
         "delegation will ask it"},
        {true,
         "💀 [shop.test] lame.example. is named by the parent's delegation of shop.test. but "
         "does not serve the zone (not authoritative for the zone (REFUSED)): resolvers that "
         "follow the delegation will fail on it"},
        {true,
         "💀 [shop.test] silent.example. is named by the parent's delegation of shop.test. but "
         "does not serve the zone (no answer (read: timed out)): resolvers that follow the "
         "delegation will fail on it"},
        {false,
         "⚠️ [shop.test] NS2.shop.test. is named by shop.test. but not by its parent's delegation"}}},
      // An answer without authority is no sign that it serves the zone.
      {"an extra that answers without authority",
       Of({Gave("a.test.", {"ns1.shop.test.", "ns2.shop.test.", "cache.example."})}),
       {SoaAnswer(false)},
       {{true,
         "💀 [shop.test] cache.example. is named by the parent's delegation of shop.test. but "
         "does not serve the zone (not authoritative for the zone (AA clear)): resolvers that "
         "follow the delegation will fail on it"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares flags, texts and order together. The first argument, without a final dot, is what
    // the brackets show; the zone's name in the text has the dot.
    EXPECT_EQ(JudgeDelegation("shop.test", own, c.delegation, c.served), c.lines);
  }
}

}  // namespace
}  // namespace quillon
