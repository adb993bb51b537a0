// CAA records: exact wire bytes against their presentation form both ways,
// what the decoder and the text reader say about damaged input, the CAA
// set of a resolver's answer, and the grammar of issue values with the
// limits of their account and method parameters.
#include "dns/caa_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_text.h"

namespace quillon {
namespace {

using namespace std::string_literals;

// Callers with a zero byte in the text must pass a std::string literal (the s suffix), because a
// plain literal would convert to a view that ends at the first NUL. A hex escape also takes in any
// hex digits that follow it, so a tag starting with a to f needs a split literal after its length
// byte.
DnsBytes Bytes(std::string_view text) { return DnsBytes(text.begin(), text.end()); }

// A bad name is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty name, so later failures may stem from this one.
DnsName Name(std::string_view text) {
  auto n = ParseDnsName(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(DnsName{});
}

// The wire form is a flags byte, a tag length byte, the tag, and then the value, which has no
// length of its own and takes the rest. "\x80\x09issuewild;" thus reads as flags 128, a tag of 9
// bytes and the value ";". Each row goes from wire to record to text and back again, so a mistake
// in one direction cannot be hidden by its mirror image.
TEST(CaaRecordTest, WireBytesAndPresentationFormRoundTrip) {
  const struct {
    DnsBytes wire;
    const char* text;
  } cases[] = {
      {Bytes("\x00\x05issueletsencrypt.org"s), R"(0 issue "letsencrypt.org")"},
      {Bytes("\x80\x09issuewild;"s), R"(128 issuewild ";")"},
      {Bytes("\x00\x05issue"s), R"(0 issue "")"},
      {Bytes("\x00\x05iodefmailto:caa@example.test"s), R"(0 iodef "mailto:caa@example.test")"},
      // Tags keep their case; reserved flag bits stay as they came.
      {Bytes("\x81\x05ISSUEca.example; account=1"s), R"(129 ISSUE "ca.example; account=1")"},
      // Quotes, backslashes and bytes outside printable ASCII are escaped.
      {Bytes("\x00\x03tbsa\"b\\c\x00\x7f\xff\x0a"s), R"(0 tbs "a\"b\\c\000\127\255\010")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeCaaRdata(c.wire);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(CaaRecordText(*decoded), c.text);
    auto parsed = ParseCaaRecordText(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    // Comparing the records as well as the bytes tells a fault in the text reader from one in the
    // encoder.
    EXPECT_EQ(*parsed, *decoded);
    auto wire = CaaRdata(*parsed);
    ASSERT_TRUE(wire.has_value()) << wire.error().message();
    EXPECT_EQ(*wire, c.wire);
  }
  // The critical flag is the top bit alone: 0x80 sets it, while 0x7f, with the seven other bits
  // set, does not. Both records end right after the tag, so their values are empty.
  auto critical = DecodeCaaRdata(Bytes("\x80\x03tbs"s));
  ASSERT_TRUE(critical.has_value());
  EXPECT_TRUE(critical->IsCritical());
  EXPECT_FALSE(DecodeCaaRdata(Bytes("\x7f\x03tbs"s))->IsCritical());
}

// The reader takes more spellings than the writer produces: unquoted values, runs of blanks and
// tabs, and needless escapes. A backslash before a character that is no digit gives that
// character, so \t is the letter t and not a tab, and \065 is decimal 65, the letter A; \l\e\t\065
// therefore reads as letA.
TEST(CaaRecordTest, OtherSpellingsOfTheTextReadAsTheSameRecord) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"0 issue letsencrypt.org", R"(0 issue "letsencrypt.org")"},
      {"  0\tissue   \"a b\"  ", R"(0 issue "a b")"},
      {R"(0 issue "\l\e\t\065")", R"(0 issue "letA")"},
      {R"(0 issue lets\ encrypt)", R"(0 issue "lets encrypt")"},
      {R"(255 issue "")", R"(255 issue "")"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCaaRecordText(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(CaaRecordText(*parsed), c.shown) << c.text;
  }
}

// Offsets count from the start of the record data, so the tag begins at byte 2. In
// "\x00\x05is-ue;" the hyphen is the tag's third byte and is reported at byte 4. A tag length of 6
// with five bytes left is reported at byte 2, where the tag starts, and not at the end of the
// data.
TEST(CaaRecordTest, DamagedRecordDataSaysWhereItStopped) {
  const struct {
    DnsBytes rdata;
    const char* error;
  } cases[] = {
      {{}, "CAA record data of 0 byte(s) ends before its tag length at byte 0"},
      {{0}, "CAA record data of 1 byte(s) ends before its tag length at byte 1"},
      {{0, 0, 'x'}, "CAA tag length is zero at byte 1"},
      {Bytes("\x00\x06issue"s), "CAA tag of 6 bytes runs past the end of the record data at byte 2"},
      {Bytes("\x00\x05is-ue;"s), "CAA tag holds a byte other than a letter or digit at byte 4"},
      {Bytes("\x00\x05issu\x00;"s), "CAA tag holds a byte other than a letter or digit at byte 6"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeCaaRdata(c.rdata);
    ASSERT_FALSE(decoded.has_value()) << c.error;
    EXPECT_EQ(decoded.error().message(), c.error);
  }
  // Every truncation of a record with a long tag fails before the value.
  const DnsBytes whole = Bytes("\x00\x09issuewildca.example"s);
  // The bound is 2 header bytes plus the 9 of "issuewild". A cut at 11 would leave a full tag with
  // an empty value, which is a valid record.
  for (std::size_t n = 0; n < 11; ++n) {
    EXPECT_FALSE(DecodeCaaRdata(std::span<const std::uint8_t>(whole).first(n)).has_value()) << n;
  }
}

// Offsets count characters of the source text, quotes and backslashes included: in 0 issue "\25"
// the opening quote is at byte 8 and the escape is reported at byte 9, where its backslash stands.
// A value that is absent is an error, whereas an empty quoted one is accepted.
TEST(CaaRecordTest, TextThatIsNoRecordIsRefused) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "CAA text has no flags at byte 0"},
      {"issue \"ca\"", "CAA text has no flags at byte 0"},
      {"256 issue \"ca\"", "CAA flags are above 255 at byte 0"},
      {"0issue \"ca\"", "CAA text has no blank after its flags at byte 1"},
      {"0 \"ca\"", "CAA text has no tag of letters and digits at byte 2"},
      {"0 is-sue \"ca\"", "CAA text has no blank after its tag at byte 4"},
      {"0 issue", "CAA text has no blank after its tag at byte 7"},
      {"0 issue ", "CAA text has no value at byte 8"},
      {"0 issue \"ca", "CAA text ends at byte 11 inside its quoted value"},
      {"0 issue \"ca\" x", "CAA text goes on after its value at byte 13"},
      {"0 issue ca;", "CAA text has \";\" at byte 10 outside quotes"},
      {"0 issue \"\\25\"", "CAA text has a short \\DDD escape at byte 9"},
      {"0 issue \"\\256\"", "CAA text has a \\DDD escape above 255 at byte 9"},
      {"0 issue \"a\nb\"", "CAA text has an unescaped control character at byte 10"},
      {"0 issue ca\\", "CAA text ends in a lone backslash at byte 10"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCaaRecordText(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
  // A record built by hand has not been through the decoder or the text reader, so the encoder has
  // to check the tag itself.
  EXPECT_FALSE(CaaRdata(CaaRecord{0, "", ";"}).has_value());
  EXPECT_FALSE(CaaRdata(CaaRecord{0, "is sue", ";"}).has_value());
  // Record data has a 16-bit length, so it may hold 65535 bytes. Flags, tag length and the five
  // letters of "issue" take 7, which leaves 65528 for the value; one more byte must be refused.
  EXPECT_FALSE(CaaRdata(CaaRecord{0, "issue", std::string(65535 - 6, 'x')}).has_value());
  EXPECT_TRUE(CaaRdata(CaaRecord{0, "issue", std::string(65535 - 7, 'x')}).has_value());
}

// The CAA set of an answer: the records at the end of the alias chain, in
// the answer's order, whatever else the answer holds.
TEST(CaaRecordTest, TheSetOfAnAnswerFollowsItsAliases) {
  const DnsName www = Name("www.example.test.");
  const DnsName cdn = Name("edge.cdn.test.");
  // The owner is spelled in capitals to show that names on the alias chain are compared without
  // regard to case.
  auto issue = MakeCaaRecord(Name("EDGE.cdn.test."), 300, {0, "issue", "ca.example"});
  auto wild = MakeCaaRecord(cdn, 300, {0, "issuewild", ";"});
  // This record sits at the alias itself, where its own issuer would show up in the result if the
  // lookup stopped before following the CNAME.
  auto elsewhere = MakeCaaRecord(www, 300, {0, "issue", "other.example"});
  auto alias = MakeCnameRecord(www, 300, cdn);
  // The four results are dereferenced below, so a failure to build one must end the test here.
  ASSERT_TRUE(issue && wild && elsewhere && alias);

  DnsMessage reply;
  reply.header.qr = true;
  // The record to be ignored stands between the two wanted ones, so the check covers both the
  // filtering and the order of what remains.
  reply.answers = {*alias, *issue, *elsewhere, *wild};
  // Through the codec, as a resolver's reply arrives.
  auto wire = EncodeDnsMessage(reply);
  ASSERT_TRUE(wire.has_value());
  auto decoded = DecodeDnsMessage(*wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error->message();

  auto answer = CaaAnswerOf(decoded.message, www);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->records.size(), 2u);
  EXPECT_EQ(CaaRecordText(answer->records[0]), R"(0 issue "ca.example")");
  EXPECT_EQ(CaaRecordText(answer->records[1]), R"(0 issuewild ";")");
  // The target is reported along with the records so that a caller can tell which name they belong
  // to when it differs from the one asked for.
  ASSERT_TRUE(answer->alias_target.has_value());
  EXPECT_EQ(DnsNameText(*answer->alias_target), "edge.cdn.test.");

  // Asked at the target itself: no alias.
  answer = CaaAnswerOf(decoded.message, cdn);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->records.size(), 2u);
  EXPECT_FALSE(answer->alias_target.has_value());

  // A name that does not exist has no records; a failed answer fails.
  DnsMessage nx;
  // A missing name is a successful lookup with an empty set, while SERVFAIL is an error. The two
  // must stay apart, because an empty set says there are no CAA records and a failure says nothing
  // about them.
  nx.header.rcode = kDnsRcodeNXDomain;
  answer = CaaAnswerOf(nx, www);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->records.empty());
  DnsMessage servfail;
  servfail.header.rcode = kDnsRcodeServFail;
  ASSERT_FALSE(CaaAnswerOf(servfail, www).has_value());
  EXPECT_EQ(CaaAnswerOf(servfail, www).error().message(), "the answer's response code is SERVFAIL");

  // One record that does not decode spoils the set.
  reply.answers.push_back(DnsWireRecord{cdn, kDnsTypeCAA, kDnsClassIN, 300, {0, 0}});
  // The damaged record, whose tag length is zero, is handed over without the codec. The two
  // readable records beside it are not returned as a partial set, and the message names the owner
  // at the end of the chain although www was asked.
  answer = CaaAnswerOf(reply, www);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(),
            "a CAA record of edge.cdn.test. cannot be read: CAA tag length is zero at byte 1");
}

// The whole tag has to match: "issuemail" and "issues" both start with "issue" and are still
// unknown.
TEST(CaaRecordTest, TagsNameTheirPropertyWithoutRegardToCase) {
  EXPECT_EQ(CaaPropertyOf("issue"), CaaProperty::kIssue);
  EXPECT_EQ(CaaPropertyOf("IsSuE"), CaaProperty::kIssue);
  EXPECT_EQ(CaaPropertyOf("ISSUEWILD"), CaaProperty::kIssueWild);
  EXPECT_EQ(CaaPropertyOf("iodef"), CaaProperty::kIodef);
  EXPECT_EQ(CaaPropertyOf("issuemail"), CaaProperty::kUnknown);
  EXPECT_EQ(CaaPropertyOf("issues"), CaaProperty::kUnknown);
}

// A value is an optional issuer domain name, then ";" and tag=value parameters, with blanks around
// the pieces dropped. The first "=" ends the tag, so "b-2=x=y" has the tag b-2 and the value x=y.
// A lone ";" after the name is fine, but one after a parameter must be followed by another.
TEST(CaaRecordTest, IssueValuesReadByTheGrammar) {
  using P = std::vector<CaaParameter>;
  const struct {
    const char* value;
    CaaIssueValue parsed;
    // The plain form is the normalised spelling: one blank after each ";" and none around "=".
    // With neither issuer nor parameters it is ";" and not an empty string.
    const char* plain;
  } cases[] = {
      {"letsencrypt.org", {"letsencrypt.org", {}}, "letsencrypt.org"},
      {"", {"", {}}, ";"},
      {";", {"", {}}, ";"},
      {" \t;  ", {"", {}}, ";"},
      {"ca.example;", {"ca.example", {}}, "ca.example"},
      {"  ca.example  ", {"ca.example", {}}, "ca.example"},
      {"xn--bcher-kva.example", {"xn--bcher-kva.example", {}}, "xn--bcher-kva.example"},
      {"a--b.0", {"a--b.0", {}}, "a--b.0"},
      {"ca.example; account=230123", {"ca.example", P{{"account", "230123"}}}, "ca.example; account=230123"},
      {"ca.example;a=1;b-2=x=y", {"ca.example", P{{"a", "1"}, {"b-2", "x=y"}}}, "ca.example; a=1; b-2=x=y"},
      {"ca.example ; a = 1 ;\tb=", {"ca.example", P{{"a", "1"}, {"b", ""}}}, "ca.example; a=1; b="},
      {"; policy=ev", {"", P{{"policy", "ev"}}}, "; policy=ev"},
      {"ca; accounturi=https://ca.example/acct/1",
       {"ca", P{{"accounturi", "https://ca.example/acct/1"}}},
       "ca; accounturi=https://ca.example/acct/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = ParseCaaIssueValue(c.value);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.parsed);
    EXPECT_EQ(CaaIssueValueText(*parsed), c.plain);
    // Reading the normalised spelling again must give an equal value, which also covers parameters
    // with an empty value such as "b=".
    auto again = ParseCaaIssueValue(CaaIssueValueText(*parsed));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed);
  }
}

// Positions are byte offsets taken after blanks are skipped, so "ca.example; a=1; " is reported at
// byte 17, its end, and not at the blank. Unprintable bytes appear as a backslash and three
// decimal digits: for the two-byte letter in "caf\xc3\xa9" the first byte, 0xc3, is shown as \195
// at byte 17.
TEST(CaaRecordTest, MalformedIssueValuesSayWhatStoodWhere) {
  const struct {
    std::string value;
    // The wording depends on the state of the reader: a hyphen is reported one way where a label
    // would start and another where it would end one, as "-ca.example" and "ca-.example" show.
    const char* error;
  } cases[] = {
      {"%%%%%", R"("%" at byte 0 where an issuer domain name or ";" belongs)"},
      {"letsencrypt.org.", R"(the value ends at byte 16 where a label of the issuer domain name belongs)"},
      {".org", R"("." at byte 0 where an issuer domain name or ";" belongs)"},
      {"ca..example", R"("." at byte 3 where a label of the issuer domain name belongs)"},
      {"ca-.example", R"("-" at byte 2 ends a label of the issuer domain name)"},
      {"-ca.example", R"("-" at byte 0 where an issuer domain name or ";" belongs)"},
      {"lets_encrypt.org", R"("_" at byte 4, which an issuer domain name may not hold)"},
      {"ca.example other", R"("o" at byte 11 where ";" belongs)"},
      {"ca.example;;", R"(";" at byte 11 where a parameter tag belongs)"},
      {"ca.example; a=1;", R"(the value ends at byte 16 where a parameter tag belongs)"},
      {"ca.example; a=1; ", R"(the value ends at byte 17 where a parameter tag belongs)"},
      {"ca.example; a", R"(the value ends at byte 13 where "=" belongs)"},
      {"ca.example; a 1", R"("1" at byte 14 where "=" belongs)"},
      {"ca.example; a_b=1", R"("_" at byte 13, which a parameter tag may not hold)"},
      {"ca.example; a-=1", R"("-" at byte 13 ends a parameter tag)"},
      {"ca.example; a=1 2", R"("2" at byte 16 where ";" belongs)"},
      {"ca.example; a=\x01"s, R"("\001" at byte 14, which a parameter value may not hold)"},
      {"ca.example; a=caf\xc3\xa9", R"("\195" at byte 17, which a parameter value may not hold)"},
      {"ca.example\n", R"("\010" at byte 10, which an issuer domain name may not hold)"},
      {"\xc3\xa9.example", R"("\195" at byte 0 where an issuer domain name or ";" belongs)"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCaaIssueValue(c.value);
    ASSERT_FALSE(parsed.has_value()) << c.value;
    EXPECT_EQ(parsed.error().message(), c.error) << c.value;
  }
}

TEST(CaaRecordTest, AccountAndMethodParametersLimitTheProperty) {
  // Values given here are meant to pass the grammar, so an error in the returned result comes from
  // reading the limits. A value that does not parse fails the test and is replaced by an empty
  // one.
  const auto limits = [](const char* value) {
    auto parsed = ParseCaaIssueValue(value);
    EXPECT_TRUE(parsed.has_value()) << value;
    return CaaLimitsOf(parsed.value_or(CaaIssueValue{}));
  };
  // A parameter other than the two limiting ones leaves the property open: no account is demanded
  // and dns-01 stays allowed.
  auto open = limits("ca.example; account=1");
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->account_uri.has_value());
  EXPECT_TRUE(open->AllowsMethod("dns-01"));

  // Parameter tags match without regard to case, but their values are kept as written: %41 is not
  // decoded to A. The method list is split at its commas and keeps its order.
  auto both = limits("ca.example; ValidationMethods=http-01,dns-01; AccountURI=https://ca.example/acct/9%41");
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->account_uri, "https://ca.example/acct/9%41");
  EXPECT_EQ(both->validation_methods, (std::vector<std::string>{"http-01", "dns-01"}));
  EXPECT_TRUE(both->AllowsMethod("dns-01"));
  EXPECT_FALSE(both->AllowsMethod("tls-alpn-01"));

  auto http = limits("ca.example; validationmethods=http-01");
  ASSERT_TRUE(http.has_value());
  EXPECT_FALSE(http->AllowsMethod("dns-01"));
  // Method names are matched exactly, as the certificate authority matches them.
  EXPECT_FALSE(limits("ca.example; validationmethods=DNS-01")->AllowsMethod("dns-01"));

  // These values are well formed under the grammar, yet their limits cannot be honoured, so they
  // yield an error and not an open property. A repeated parameter is refused even when both values
  // agree, and its name is reported in lower case however it was spelled. "%4" fails because a
  // percent escape needs two hex digits.
  const struct {
    const char* value;
    const char* error;
  } unmet[] = {
      {"ca; accounturi=https://ca/1; accounturi=https://ca/2", "accounturi is given twice"},
      {"ca; validationmethods=dns-01; VALIDATIONMETHODS=dns-01", "validationmethods is given twice"},
      {"ca; accounturi=", R"(accounturi "" is not a URI)"},
      {"ca; accounturi=ca.example/acct/1", R"(accounturi "ca.example/acct/1" is not a URI)"},
      {"ca; accounturi=https://ca/\"1\"", R"(accounturi "https://ca/\"1\"" is not a URI)"},
      {"ca; accounturi=https://ca/%4", R"(accounturi "https://ca/%4" is not a URI)"},
      {"ca; validationmethods=", R"(validationmethods "" is not a list of method names)"},
      {"ca; validationmethods=dns-01,", R"(validationmethods "dns-01," is not a list of method names)"},
      {"ca; validationmethods=dns-01,,http-01",
       R"(validationmethods "dns-01,,http-01" is not a list of method names)"},
      {"ca; validationmethods=dns_01", R"(validationmethods "dns_01" is not a list of method names)"},
  };
  for (const auto& c : unmet) {
    auto got = limits(c.value);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(), c.error) << c.value;
  }
}

// This check takes a bare name and is stricter than the issue value grammar: surrounding blanks,
// an empty text and anything from ";" onward are refused here, though ParseCaaIssueValue accepts
// them. A trailing dot fails in both.
TEST(CaaRecordTest, IssuerDomainNames) {
  for (const char* good : {"letsencrypt.org", "a", "0.0", "xn--p1ai", "a-b-c.d"}) {
    EXPECT_TRUE(IsCaaIssuerDomainName(good)) << good;
  }
  for (const char* bad : {"", "letsencrypt.org.", " a", "a ", "a;", "a..b", "-a", "a-", "a_b", "a;b=c"}) {
    EXPECT_FALSE(IsCaaIssuerDomainName(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillon
