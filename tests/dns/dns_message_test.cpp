// The DNS wire codec: exact bytes of encoded messages, names in
// presentation form, record text forms, and the decoder's behaviour on
// hostile input (compression loops, truncation, counts beyond the data).
#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_text.h"

namespace quillon {
namespace {

// A text that does not parse is a non-fatal failure, and the root name stands in, so the calling
// test goes on. EXPECT is needed here, since gtest's ASSERT macros return without a value and do
// not compile in a function that returns one.
DnsName Name(std::string_view text) {
  auto n = ParseDnsName(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(DnsName{});
}

// Takes ints so that numbers and character literals can stand side by side without a cast at each
// use. The cast keeps the low eight bits, so a value above 255 would wrap silently.
DnsBytes Bytes(std::initializer_list<int> values) {
  DnsBytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Joins the parts with nothing between them, so a part's offset in the message is the sum of the
// sizes before it. The byte positions in expected errors and compression pointers are counted this
// way.
DnsBytes Concat(std::initializer_list<DnsBytes> parts) {
  DnsBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The probe's query for _acme-challenge.example.org. with ID 0xBEEF.
const DnsBytes kTxtQuery = Concat({
    Bytes({0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1}),
    Bytes({15}),
    DnsBytes{'_', 'a', 'c', 'm', 'e', '-', 'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'},
    Bytes({7}),
    DnsBytes{'e', 'x', 'a', 'm', 'p', 'l', 'e'},
    Bytes({3}),
    DnsBytes{'o', 'r', 'g'},
    Bytes({0, 0, 16, 0, 1}),
    Bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}),
});

// Checks the encoder against bytes written by hand before the round trip, because an encoder and a
// decoder that share a mistake would still agree with each other.
TEST(DnsMessageTest, EncodesTheTxtQueryByteForByte) {
  const DnsMessage q =
      MakeDnsQuery(0xBEEF, Name("_acme-challenge.example.org."), kDnsTypeTXT, true, kDnsEdnsUdpSize);
  // Recursion desired is the one flag set: 0x0100, the third and fourth bytes of kTxtQuery.
  EXPECT_EQ(q.header.Flags(), 0x0100);
  auto wire = EncodeDnsMessage(q);
  ASSERT_TRUE(wire.has_value()) << wire.error().message();
  EXPECT_EQ(*wire, kTxtQuery);

  // Decoding must give back the same model, the OPT record in the additional section included.
  auto back = DecodeDnsMessage(*wire);
  ASSERT_TRUE(back.ok()) << back.error->message();
  EXPECT_EQ(back.message, q);
  const auto* opt = FindOptRecord(back.message);
  ASSERT_NE(opt, nullptr);
  auto data = OptData(*opt);
  ASSERT_TRUE(data.has_value());
  // An OPT record carries the UDP size in its class field: the bytes 0x04 0xD0 are 4 * 256 + 208 =
  // 1232.
  EXPECT_EQ(data->udp_payload_size, 1232);
  EXPECT_EQ(data->version, 0);
  EXPECT_FALSE(data->dnssec_ok);
}

// Each flag or field is set alone and the whole word is compared, so a bit that lands in a
// neighbour's place shows. The last case mixes them: 0x8583 is 0x8000 + 0x0400 + 0x0100 + 0x0080 +
// 3.
TEST(DnsMessageTest, HeaderFlagsMapToTheirBits) {
  const struct {
    std::uint16_t flags;
    DnsHeader header;
  } cases[] = {
      {0x8000, {.qr = true}},
      {0x7800, {.opcode = 15}},
      {0x0400, {.aa = true}},
      {0x0200, {.tc = true}},
      {0x0100, {.rd = true}},
      {0x0080, {.ra = true}},
      {0x0040, {.z = true}},
      {0x0020, {.ad = true}},
      {0x0010, {.cd = true}},
      {0x000F, {.rcode = 15}},
      {0x8583, {.qr = true, .aa = true, .rd = true, .ra = true, .rcode = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(c.header.Flags(), c.flags);
    // Starts from a default header, so the comparison also catches SetFlags touching a field that
    // is not part of the flag word, such as the ID.
    DnsHeader h;
    h.SetFlags(c.flags);
    EXPECT_EQ(h, c.header);
  }
}

// Parsing takes several spellings of a name, while writing has one form: a dot at the end, \DDD
// for bytes outside printable ASCII and for the space, and a backslash before special characters.
// So the text that comes back often differs from the text that went in.
TEST(DnsMessageTest, ParsesNamesInPresentationForm) {
  const struct {
    const char* text;
    // Labels hold raw bytes with the escapes resolved. \065\000\255 becomes the three bytes 'A', 0
    // and 255, which is why that expected label is built with an explicit length. The 65 is
    // printable and comes back as a plain A.
    std::vector<std::string> labels;
    const char* back;  // DnsNameText
  } cases[] = {
      {"", {}, "."},
      {".", {}, "."},
      {"org", {"org"}, "org."},
      {"Example.ORG.", {"Example", "ORG"}, "Example.ORG."},
      {"a\\.b.c", {"a.b", "c"}, "a\\.b.c."},
      {"a\\\\.c.", {"a\\", "c"}, "a\\\\.c."},
      {"a\\\\\\..", {"a\\."}, "a\\\\\\.."},
      {"\\065\\000\\255.x", {std::string("A\0\xff", 3), "x"}, "A\\000\\255.x."},
      {"\\q\\\"", {"q\""}, "q\\\"."},
      {"sp\\032ace", {"sp ace"}, "sp\\032ace."},
      {"a\\.", {"a."}, "a\\.."},
      // The zone-file specials are written escaped, and read back the same.
      {"\\(\\)\\;\\@\\$\\'", {"();@$'"}, "\\(\\)\\;\\@\\$\\'."},
      {"();@$'", {"();@$'"}, "\\(\\)\\;\\@\\$\\'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = ParseDnsName(c.text);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->labels, c.labels);
    EXPECT_EQ(DnsNameText(*n), c.back);
    // The written form must parse to the same labels, or a name passed on as text could turn into
    // a different name.
    auto again = ParseDnsName(DnsNameText(*n));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *n);
  }
}

// Two limits apply to the wire form: 63 bytes for a label and 255 for the name, counting a length
// byte for each label and the zero byte at the end.
TEST(DnsMessageTest, RejectsNamesTheWireCannotCarry) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 bytes: 4*64+1 = 257 bytes in wire form.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  // 3*64 + 62 + 1 = 255 bytes: the longest name.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  EXPECT_TRUE(ParseDnsName(label63 + ".org").has_value());
  auto l = ParseDnsName(longest);
  ASSERT_TRUE(l.has_value());
  // Exactly at the limit. Adding one more character below makes the last label 62 bytes and the
  // name 256, which is refused.
  EXPECT_EQ(l->WireLength(), 255u);
  // After the length cases come empty labels at the middle, the start and the end, then broken
  // escapes: a backslash with nothing after it, two digits instead of three, a value above 255,
  // and a non-digit among the digits.
  for (const std::string& bad :
       {label64 + ".org", too_long, longest + "c", std::string("a..b"), std::string(".a"), std::string(".."),
        std::string("a\\"), std::string("a\\25"), std::string("\\256"), std::string("\\1x2")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDnsName(bad).has_value());
  }
  // Escapes count as the bytes they stand for.
  std::string escaped;
  // Each \097 is four characters of text but one byte, 'a'. The label is 252 characters long and
  // still a valid 63 bytes; one more escape makes 64.
  for (int i = 0; i < 63; ++i) escaped += "\\097";
  EXPECT_TRUE(ParseDnsName(escaped + ".org").has_value());
  EXPECT_FALSE(ParseDnsName(escaped + "\\097.org").has_value());
}

TEST(DnsMessageTest, ComparesNamesWithoutRegardToAsciiCase) {
  EXPECT_TRUE(SameDnsName(Name("WwW.Example.ORG"), Name("www.example.org.")));
  EXPECT_FALSE(SameDnsName(Name("www.example.org"), Name("www.example.com")));
  // Both would read a.b if the dot were not escaped, but the first has two labels and the second
  // has one label of three bytes. A comparison of joined text would confuse them.
  EXPECT_FALSE(SameDnsName(Name("a.b"), Name("a\\.b")));
  // Only ASCII letters fold: 0xC4 and 0xE4 stay different.
  EXPECT_FALSE(SameDnsName(Name("\\196"), Name("\\228")));
}

// Strings of one record are joined by a space, so {"abc def"} and {"abc", "def"} share a text
// form. The space itself stays plain here, unlike in names, where it is written \032.
TEST(DnsMessageTest, TxtTextFormEscapesQuotesBackslashesAndOtherBytes) {
  const struct {
    std::vector<std::string> strings;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"abc def"}, "abc def"},
      {{"abc", "def"}, "abc def"},
      {{"a\"b"}, "a\\\"b"},
      {{"back\\slash"}, "back\\\\slash"},
      {{std::string("nl\ntab\t\x7f\x80\xff\0", 11)}, "nl\\010tab\\009\\127\\128\\255\\000"},
      {{" ~"}, " ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rr = MakeTxtRecord(Name("x.org"), 60, c.strings);
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(FirstFieldText(*rr), std::optional<std::string>(c.text));
    // The text cannot tell no string from one empty string, nor one string from two, so the
    // strings are read back from the record data as well.
    auto strings = TxtStrings(*rr);
    ASSERT_TRUE(strings.has_value());
    EXPECT_EQ(*strings, c.strings);
  }
  // A TXT string has a one-byte length in front of it, so 255 bytes is the most it can hold.
  EXPECT_FALSE(MakeTxtRecord(Name("x.org"), 60, {std::string(256, 'a')}).has_value());
  EXPECT_TRUE(MakeTxtRecord(Name("x.org"), 60, {std::string(255, 'a')}).has_value());
}

TEST(DnsMessageTest, OtherTypesShowTheirFirstField) {
  const DnsName owner = Name("x.org");
  const std::uint8_t v4[4] = {192, 0, 2, 1};
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The groups are 2001:db8:0:1:0:0:1:0. The run of two zeros becomes "::", while the single zeros
  // stay written out, giving 2001:db8:0:1::1:0.
  const std::uint8_t v6b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
  const std::uint8_t v6zero[16] = {};
  // The five numbers differ from each other, so a mix-up in their order can be seen.
  DnsSoaData soa{Name("ns1.x.org"), Name("hostmaster.x.org"), 1, 2, 3, 4, 5};
  // An empty optional means there is no text form, which is not the same as an empty text. Of the
  // MX data the preference is the first field, so its text is "10" without the host. A type
  // without a form of its own is shown as \#, the length and the hex bytes.
  const struct {
    DnsWireRecord rr;
    std::optional<std::string> text;
  } cases[] = {
      {MakeARecord(owner, 1, v4), "192.0.2.1"},
      {MakeAaaaRecord(owner, 1, v6), "2001:db8::1"},
      {MakeAaaaRecord(owner, 1, v6b), "2001:db8:0:1::1:0"},
      {MakeAaaaRecord(owner, 1, v6zero), "::"},
      {*MakeNsRecord(owner, 1, Name("NS1.x.org")), "NS1.x.org."},
      {*MakeCnameRecord(owner, 1, Name("t\\.a.x.org")), "t\\.a.x.org."},
      {DnsWireRecord{owner, kDnsTypePTR, kDnsClassIN, 1, Bytes({1, 'p', 0})}, "p."},
      {DnsWireRecord{owner, kDnsTypeDNAME, kDnsClassIN, 1, Bytes({1, 'd', 0})}, "d."},
      {*MakeSoaRecord(owner, 1, soa), "ns1.x.org."},
      {DnsWireRecord{owner, kDnsTypeMX, kDnsClassIN, 1, Bytes({0, 10, 0})}, "10"},
      {MakeOptRecord({}), std::nullopt},
      {MakeOptRecord({.options = Bytes({0, 10, 0, 2, 0xAB, 0xCD})}), "000a0002abcd"},
      // Malformed data has no text form.
      {DnsWireRecord{owner, kDnsTypeA, kDnsClassIN, 1, Bytes({192, 0, 2})}, std::nullopt},
      {DnsWireRecord{owner, kDnsTypeTXT, kDnsClassIN, 1, Bytes({3, 'a'})}, std::nullopt},
      {DnsWireRecord{owner, kDnsTypeCNAME, kDnsClassIN, 1, Bytes({1, 'c'})}, std::nullopt},
      {DnsWireRecord{owner, 99, kDnsClassIN, 1, Bytes({0xAB, 0x01})}, "\\# 2 ab01"},
      {DnsWireRecord{owner, 99, kDnsClassIN, 1, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rr.type);
    EXPECT_EQ(FirstFieldText(c.rr), c.text);
  }
  // FirstFieldText shows just the primary server's name, so the second name and the last number
  // are checked through SoaData.
  auto s = SoaData(*MakeSoaRecord(owner, 1, soa));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rname, soa.rname);
  EXPECT_EQ(s->minimum, 5u);
}

// A reply as servers send it: compressed names everywhere.
TEST(DnsMessageTest, DecodesCompressedRepliesAndReencodesThemExpanded) {
  // Pointers count from the start of the message. Offset 16 is the "example" label, four bytes
  // after the question's name starts at 12, so 0xC0 16 stands for example.org. The offsets are
  // fixed numbers: changing the length of an earlier part means recounting the later pointers.
  const DnsBytes wire = Concat({
      Bytes({0x12, 0x34, 0x84, 0x00, 0, 1, 0, 2, 0, 1, 0, 0}),
      // question at offset 12: www.example.org A
      Bytes({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 5, 0, 1}),
      // www.example.org CNAME web.example.org (owner and target compressed)
      Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0x0e, 0x10, 0, 6, 3, 'w', 'e', 'b', 0xC0, 16}),
      // web.example.org TXT "hi" (owner points into the CNAME's data at 45)
      Bytes({0xC0, 45, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 2, 'h', 'i'}),
      // example.org SOA, both names compressed
      Bytes({0xC0, 16, 0, 6, 0, 1, 0, 0, 0, 60, 0, 29, 2, 'n', 's', 0xC0, 16, 1, 'h', 0xC0, 16}),
      Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}),
  });
  auto d = DecodeDnsMessage(wire);
  ASSERT_TRUE(d.ok()) << d.error->message();
  const DnsMessage& m = d.message;
  EXPECT_EQ(m.header.id, 0x1234);
  EXPECT_TRUE(m.header.qr);
  EXPECT_TRUE(m.header.aa);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(DnsNameText(m.questions[0].name), "www.example.org.");
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(DnsNameText(m.answers[0].owner), "www.example.org.");
  // FirstFieldText gets the record without the message around it, so the decoder must already have
  // replaced the pointer in the record data with the full name.
  EXPECT_EQ(FirstFieldText(m.answers[0]), "web.example.org.");
  // The TTL bytes 0x0E 0x10 are 14 * 256 + 16 = 3600.
  EXPECT_EQ(m.answers[0].ttl, 3600u);
  // This owner takes two jumps: to 45 for "web", and from the pointer after it to 16 for
  // example.org.
  EXPECT_EQ(DnsNameText(m.answers[1].owner), "web.example.org.");
  EXPECT_EQ(FirstFieldText(m.answers[1]), "hi");
  ASSERT_EQ(m.authority.size(), 1u);
  auto soa = SoaData(m.authority[0]);
  ASSERT_TRUE(soa.has_value()) << soa.error().message();
  EXPECT_EQ(DnsNameText(soa->mname), "ns.example.org.");
  EXPECT_EQ(DnsNameText(soa->rname), "h.example.org.");
  EXPECT_EQ(soa->expire, 4u);

  // Encoded again without compression, the message decodes to the same model.
  auto again = EncodeDnsMessage(m);
  ASSERT_TRUE(again.has_value());
  // With the names written out, the 107 bytes grow to 181.
  EXPECT_GT(again->size(), wire.size());
  auto d2 = DecodeDnsMessage(*again);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2.message, m);
}

// Each message is a valid header followed by a defect. The decoder must
// reject it, keep the header and say at which byte it stopped.
TEST(DnsMessageTest, RejectsHostileMessagesButKeepsTheirHeader) {
  // ID 0xABCD with the flags 0x8200, which are QR and TC: values that differ from a default
  // header, so the loop below can tell that the header was kept. It promises one question, whose
  // name starts at byte 12.
  const DnsBytes header_q1 = Bytes({0xAB, 0xCD, 0x82, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  const DnsBytes header_a1 = Bytes({0xAB, 0xCD, 0x82, 0x00, 0, 0, 0, 1, 0, 0, 0, 0});
  // Type TXT, class IN and a TTL of zero. After a one-byte root owner at 12 and with the two
  // length bytes added by each case, the record data starts at 12 + 1 + 8 + 2 = 23.
  const DnsBytes rr_tail = Bytes({0, 16, 0, 1, 0, 0, 0, 0});
  // The byte in each error counts from the start of the message, also inside record data. A
  // pointer must lead to before the start of the name being read, not merely before itself: at
  // byte 14 a pointer to 12 is refused because its name began at 12. Each jump thus goes further
  // back, so following pointers must end. Names in record data are bounded by that data: the label
  // "abc" lies within the message but exceeds its two bytes of data.
  const struct {
    const char* what;
    DnsBytes wire;
    const char* error;
  } cases[] = {
      {"pointer to itself", Concat({header_q1, Bytes({0xC0, 12, 0, 16, 0, 1})}),
       "DNS question: DNS compression pointer does not point backwards at byte 12"},
      {"pointer forwards", Concat({header_q1, Bytes({0xC0, 14, 0, 0, 16, 0, 1})}),
       "DNS question: DNS compression pointer does not point backwards at byte 12"},
      {"pointer back to the start of its own name",
       Concat({header_a1, Bytes({1, 'a', 0xC0, 12}), rr_tail, Bytes({0, 0})}),
       "DNS answer record: DNS compression pointer does not point backwards at byte 14"},
      {"pointers in a loop through record data",
       Concat({header_a1, Bytes({0}), Bytes({0, 5, 0, 1, 0, 0, 0, 0, 0, 4, 1, 'b', 0xC0, 23})}),
       "DNS answer record: DNS compression pointer does not point backwards at byte 25"},
      {"pointer cut short", Concat({header_q1, Bytes({0xC0})}),
       "DNS question: DNS compression pointer runs past the end of the data at byte 12"},
      {"pointer beyond the message", Concat({header_q1, Bytes({0xC3, 0xFF, 0, 16, 0, 1})}),
       "DNS question: DNS compression pointer does not point backwards at byte 12"},
      {"label type 01", Concat({header_q1, Bytes({0x41, 'a', 0, 0, 16, 0, 1})}),
       "DNS question: DNS name has a label of an unknown kind at byte 12"},
      {"label past the end", Concat({header_q1, Bytes({5, 'a', 'b'})}),
       "DNS question: DNS label runs past the end of the data at byte 12"},
      {"name without its end", Concat({header_q1, Bytes({1, 'a'})}),
       "DNS question: DNS name runs past the end of the data at byte 14"},
      {"question without type", Concat({header_q1, Bytes({0, 0})}), "DNS question is truncated at byte 13"},
      {"counts beyond the data", Bytes({0xAB, 0xCD, 0x82, 0x00, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}),
       "DNS answer record: DNS name runs past the end of the data at byte 12"},
      {"record data past the end", Concat({header_a1, Bytes({0}), rr_tail, Bytes({0, 5, 1, 'a'})}),
       "DNS answer record: DNS record data runs past the end of the message at byte 23"},
      {"TXT string past its data", Concat({header_a1, Bytes({0}), rr_tail, Bytes({0, 2, 5, 'a'})}),
       "DNS answer record: TXT string runs past the end of the record data at byte 23"},
      {"A of 3 bytes", Concat({header_a1, Bytes({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3})}),
       "DNS answer record: A record data is not 4 bytes at byte 23"},
      {"CNAME with bytes after its name",
       Concat({header_a1, Bytes({0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})}),
       "DNS answer record: record data has bytes after its last field at byte 24"},
      {"CNAME name past its data",
       Concat({header_a1, Bytes({0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c', 0})}),
       "DNS answer record: DNS label runs past the end of the data at byte 23"},
      {"MX without its name", Concat({header_a1, Bytes({0, 0, 15, 0, 1, 0, 0, 0, 0, 0, 1, 7})}),
       "DNS answer record: MX record data is truncated at byte 23"},
      {"EDNS option past its data",
       Concat({header_a1, Bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 5})}),
       "DNS answer record: EDNS option runs past the end of the record data at byte 23"},
      {"trailing bytes", Concat({header_a1, Bytes({0}), rr_tail, Bytes({0, 0, 0xEE})}),
       "DNS message has bytes after its last record at byte 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = DecodeDnsMessage(c.wire);
    EXPECT_FALSE(d.ok());
    EXPECT_TRUE(d.header_complete);
    EXPECT_EQ(d.message.header.id, 0xABCD);
    EXPECT_TRUE(d.message.header.qr);
    EXPECT_TRUE(d.message.header.tc);
    ASSERT_TRUE(d.error.has_value());
    // The full text is compared, so changed wording or a shifted position in the decoder fails
    // here.
    EXPECT_EQ(d.error->message(), c.error);
  }
}

// Covers 0 to 11 bytes. Unlike the defects above, these leave header_complete false, so a caller
// can tell that the header fields were not read.
TEST(DnsMessageTest, ShortMessagesHaveNoHeader) {
  for (std::size_t n = 0; n < kDnsHeaderSize; ++n) {
    DnsBytes wire(kTxtQuery.begin(), kTxtQuery.begin() + static_cast<std::ptrdiff_t>(n));
    auto d = DecodeDnsMessage(wire);
    EXPECT_FALSE(d.ok());
    EXPECT_FALSE(d.header_complete);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->message(),
              "DNS message of " + std::to_string(n) + " bytes is shorter than its 12-byte header");
  }
}

TEST(DnsMessageTest, EveryTruncationOfAValidMessageFails) {
  DnsMessage m = MakeDnsReply(MakeDnsQuery(7, Name("a.example.org"), kDnsTypeTXT, true, 1232));
  m.answers.push_back(*MakeTxtRecord(Name("a.example.org"), 300, {"first", "second"}));
  m.answers.push_back(*MakeCnameRecord(Name("a.example.org"), 300, Name("b.example.org")));
  m.authority.push_back(*MakeNsRecord(Name("example.org"), 300, Name("ns1.example.org")));
  m.additional.push_back(MakeOptRecord({}));
  auto wire = EncodeDnsMessage(m);
  ASSERT_TRUE(wire.has_value());
  // The uncut message must decode, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(DecodeDnsMessage(*wire).ok());
  // Starts at a bare header, whose counts already promise records that are not there, and ends one
  // byte short of the whole.
  for (std::size_t n = kDnsHeaderSize; n < wire->size(); ++n) {
    SCOPED_TRACE(n);
    auto d = DecodeDnsMessage(std::span<const std::uint8_t>(wire->data(), n));
    EXPECT_FALSE(d.ok());
    // The header lies before every cut, so it must come out unchanged, counts aside, whatever
    // fails later.
    EXPECT_EQ(d.message.header, m.header);
    // What came before the cut is kept.
    EXPECT_LE(d.message.answers.size(), m.answers.size());
  }
  // A cut inside the second answer keeps the question and the first answer.
  const std::size_t cut = wire->size() - 20;
  auto partial = DecodeDnsMessage(std::span<const std::uint8_t>(wire->data(), cut));
  EXPECT_EQ(partial.message.questions, m.questions);
}

TEST(DnsMessageTest, LimitedEncodingTruncatesWithTheTcBit) {
  DnsMessage m = MakeDnsReply(MakeDnsQuery(9, Name("big.example.org"), kDnsTypeTXT, true, 1232));
  m.additional.push_back(MakeOptRecord({}));
  // Each answer takes 17 bytes of owner, 10 of fixed fields and 101 of data, 128 in all. Twenty of
  // them make 2560 bytes, well over the 1232 asked for below.
  for (int i = 0; i < 20; ++i) {
    m.answers.push_back(
        *MakeTxtRecord(Name("big.example.org"), 60, {std::string(100, static_cast<char>('a' + i))}));
  }
  auto full = EncodeDnsMessageLimited(m, 65535);
  ASSERT_TRUE(full.has_value());
  // Where the message fits its limit, the limited encoder must change nothing, the TC bit
  // included.
  EXPECT_EQ(*full, *EncodeDnsMessage(m));
  auto cut = EncodeDnsMessageLimited(m, 1232);
  ASSERT_TRUE(cut.has_value());
  EXPECT_LE(cut->size(), 1232u);
  auto d = DecodeDnsMessage(*cut);
  // The shortened message must be whole in itself: had the header kept the old counts, decoding
  // would run past the end.
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d.message.header.tc);
  // Nine answers would have fitted, but none is sent: a client that sees TC asks again over TCP.
  // The question and the OPT record stay, so the reply can still be matched to its query and shows
  // the EDNS data.
  EXPECT_TRUE(d.message.answers.empty());
  EXPECT_EQ(d.message.questions, m.questions);
  EXPECT_NE(FindOptRecord(d.message), nullptr);
}

TEST(DnsMessageTest, EncodingChecksNamesAndSizes) {
  DnsMessage m;
  // Builds the name directly from labels, around ParseDnsName and its checks, so the encoder has
  // to find the bad length itself.
  m.questions.push_back(DnsQuestion{DnsName{{std::string(64, 'a')}}, kDnsTypeTXT, kDnsClassIN});
  EXPECT_FALSE(EncodeDnsMessage(m).has_value());
  // An empty label would be written as a zero byte, which ends a name on the wire, and the real
  // end after it would be read as the start of the type.
  m.questions[0].name = DnsName{{"a", ""}};
  EXPECT_FALSE(EncodeDnsMessage(m).has_value());
  // The target is encoded into the record data when the record is made, so a bad name already
  // fails there and not in EncodeDnsMessage.
  EXPECT_FALSE(MakeCnameRecord(Name("a"), 1, DnsName{{std::string(64, 'a')}}).has_value());
  DnsMessage big;
  // One byte more than the 16-bit length field can hold; cut to 16 bits, 65536 would be written as
  // 0.
  big.answers.push_back(DnsWireRecord{Name("a"), 99, kDnsClassIN, 0, DnsBytes(65536, 0)});
  EXPECT_FALSE(EncodeDnsMessage(big).has_value());
}

}  // namespace
}  // namespace quillon
