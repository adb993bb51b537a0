// Reading a parent nameserver's reply to the NS question for a zone: a
// referral, or the authoritative answer of a server that serves both
// zones; anything else is a failure that says what came back.
#include "wait/delegation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_text.h"

namespace quillon {
namespace {

// Feeds hand-built exchange results to ReadDelegationReply and literal name lists to NamesNotIn,
// so nothing here touches the network. Name parses a literal, Ns wraps two of them in a record,
// and Reply turns such records into a finished exchange. The literals must parse, because the
// helpers dereference the results directly. One loop then runs the table of replies, asking about
// the same zone for every row.
DnsName Name(const std::string& text) { return *ParseDnsName(text); }

DnsWireRecord Ns(const std::string& owner, const std::string& target) {
  return *MakeNsRecord(Name(owner), 60, Name(target));
}

// The reply is derived from a real NS query, so its question section matches what was asked. The
// default question is the zone the loop passes in; a row overrides it to get a reply that belongs
// to another name.
DnsExchangeResult Reply(bool aa, std::uint8_t rcode, std::vector<DnsWireRecord> answers,
                        std::vector<DnsWireRecord> authority, const std::string& question = "shop.test.") {
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = MakeDnsReply(MakeDnsQuery(1, Name(question), kDnsTypeNS, false, kDnsEdnsUdpSize));
  // This flag decides how NS records in the answer section count: the same ns1.shop.test. record
  // gives the set with aa on and a failure with it off.
  r.reply.header.aa = aa;
  r.reply.header.rcode = rcode;
  r.reply.answers = std::move(answers);
  r.reply.authority = std::move(authority);
  return r;
}

TEST(DelegationReplyTest, ReferralsAndAuthoritativeAnswersGiveTheSet) {
  struct Case {
    const char* what;
    DnsExchangeResult result;
    std::vector<std::string> nameservers;
    bool authoritative;
    std::string failure;  // empty: none
  };
  // Built without Reply, since only the error is set; its text must reappear in parentheses in the
  // failure message.
  DnsExchangeResult silent;
  silent.error = Error("read: timed out");
  // In the last row \032 is the decimal escape for a space: valid in a DNS name, but not in a host
  // name.
  const Case cases[] = {
      {"referral",
       Reply(false, kDnsRcodeNoError, {},
             {Ns("shop.test.", "ns1.shop.test."), Ns("shop.test.", "old.example.")}),
       {"ns1.shop.test.", "old.example."},
       false,
       ""},
      // Names compare as DNS compares them, and each comes once, in
      // canonical form.
      {"referral in mixed case",
       Reply(false, kDnsRcodeNoError, {},
             {Ns("SHOP.test.", "NS1.Shop.Test."), Ns("shop.test.", "ns1.shop.test."),
              Ns("shop.test.", "b.x.")}),
       {"ns1.shop.test.", "b.x."},
       false,
       ""},
      {"a server of both zones answers from the zone",
       Reply(true, kDnsRcodeNoError, {Ns("shop.test.", "ns1.shop.test.")}, {}),
       {"ns1.shop.test."},
       true,
       ""},
      {"authoritative without NS: no delegation",
       Reply(true, kDnsRcodeNoError, {}, {}),
       {},
       true,
       "answers with authority that the name has no NS records: the zone is not delegated"},
      {"a referral elsewhere",
       Reply(false, kDnsRcodeNoError, {}, {Ns("test.", "a.root.")}),
       {},
       false,
       "refers to test. instead of giving the delegation"},
      {"neither authority nor referral",
       Reply(false, kDnsRcodeNoError, {}, {}),
       {},
       false,
       "answers without authority and without a referral"},
      // A cache's answer is no delegation.
      {"NS records in the answer without authority",
       Reply(false, kDnsRcodeNoError, {Ns("shop.test.", "ns1.shop.test.")}, {}),
       {},
       false,
       "answers without authority and without a referral"},
      {"refused", Reply(false, kDnsRcodeRefused, {}, {}), {}, false, "answers REFUSED"},
      {"server failure", Reply(false, kDnsRcodeServFail, {}, {}), {}, false, "answers SERVFAIL"},
      {"the NS set of another name",
       Reply(false, kDnsRcodeNoError, {}, {Ns("www.shop.test.", "ns1.shop.test.")}, "www.shop.test."),
       {},
       false,
       "answers another question"},
      {"no reply", silent, {}, false, "no answer (read: timed out)"},
      {"a name that is no host name",
       Reply(false, kDnsRcodeNoError, {},
             {Ns("shop.test.", "ns1.shop.test."), Ns("shop.test.", "a\\032b.test.")}),
       {},
       false,
       "names a\\032b.test., which is no host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParentAnswer a = ReadDelegationReply(Name("shop.test."), c.result);
    // Compared for failures too: one bad name must empty the whole list, even when ns1.shop.test.
    // beside it is good.
    EXPECT_EQ(a.nameservers, c.nameservers);
    EXPECT_EQ(a.failure ? a.failure->message() : "", c.failure);
    // After a failure the flag is not compared, so its value in those rows has no effect.
    if (!a.failure) {
      EXPECT_EQ(a.authoritative, c.authoritative);
    }
  }
}

TEST(DelegationReplyTest, NamesNotInComparesAsDnsDoes) {
  // NS1.example. drops out despite its case, Ns2.Example. repeats ns2.example., and ns3.example
  // comes back as spelled, without a final dot.
  EXPECT_EQ(NamesNotIn({"NS1.example.", "ns2.example.", "Ns2.Example.", "ns3.example"}, {"ns1.example."}),
            (std::vector<std::string>{"ns2.example.", "ns3.example"}));
  // A missing final dot does not make a name different either.
  EXPECT_TRUE(NamesNotIn({"ns1.example."}, {"NS1.EXAMPLE"}).empty());
}

}  // namespace
}  // namespace quillon
