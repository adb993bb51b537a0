// DNSKEY, RRSIG and DS record data: key tags and DS digests of the worked
// examples, the trip through the DNS codec, and what the decoders say
// about damaged data.
#include "dnssec/dnssec_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_text.h"
#include "support/dnssec_vectors.h"

namespace quillon {
namespace {

using testing::DnssecExamples;
using testing::FromBase64;
using testing::FromHex;
using testing::NameOf;

// Each example gives a key with its expected tag and, for some, a DS; the DS is built from the
// key, compared with the expected digest, then matched against altered copies and names.
TEST(DnssecRecordsTest, KeyTagsAndDsDigestsOfTheWorkedExamples) {
  for (const auto& ex : DnssecExamples()) {
    SCOPED_TRACE(ex.source);
    const DnskeyData key = ex.Key();
    EXPECT_EQ(DnskeyKeyTag(key), ex.key_tag);
    // Zero marks an example that comes without a DS; only its key tag is checked.
    if (ex.ds_digest_type == 0) continue;
    auto ds = MakeDsData(NameOf(ex.zone), key, ex.ds_digest_type);
    ASSERT_TRUE(ds.has_value()) << ds.error().message();
    EXPECT_EQ(ds->digest, FromHex(ex.ds_digest_hex));
    EXPECT_EQ(ds->key_tag, ex.key_tag);
    EXPECT_EQ(ds->algorithm, ex.algorithm);
    // The zone's name in any case gives the same digest.
    EXPECT_TRUE(DsMatchesDnskey(
        *ds, NameOf(std::string(ex.zone) == "example.net." ? "EXAMPLE.Net." : "Example.COM."), key));
    DsData other = *ds;
    other.digest.back() ^= 1;
    EXPECT_FALSE(DsMatchesDnskey(other, NameOf(ex.zone), key));
    other = *ds;
    // Tag and digest stay right here, so only the algorithm comparison can refuse this DS. That
    // needs every example with a DS to be of another algorithm than 8, or nothing would change.
    other.algorithm = 8;
    EXPECT_FALSE(DsMatchesDnskey(other, NameOf(ex.zone), key));
    // The owner name is hashed before the key, so the same key under another name has another
    // digest.
    EXPECT_FALSE(DsMatchesDnskey(*ds, NameOf("example.org."), key));
  }
}

TEST(DnssecRecordsTest, Sha1DigestAndOlderKeyTags) {
  // RFC 4034 5.4: the DS of an RSA/SHA-1 key.
  const DnskeyData key{
      256, 3, kDnssecAlgRsaSha1,
      FromBase64("AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSd"
                 "jMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/"
                 "rljwvFw==")};
  EXPECT_EQ(DnskeyKeyTag(key), 60485);
  auto ds = MakeDsData(NameOf("dskey.example.com."), key, kDsDigestSha1);
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ(ds->digest, FromHex("2bb183af5f22588179a53b0a98631fad1a292118"));
  EXPECT_FALSE(MakeDsData(NameOf("dskey.example.com."), key, 3).has_value());  // GOST: not offered

  // RSA/MD5 keys take their tag from the end of the modulus.
  const DnskeyData md5{256, 3, kDnssecAlgRsaMd5, {1, 3, 0xAA, 0xBB, 0x12, 0x34, 0xCC}};
  // The tag is the two bytes before the last one: the modulus is AA BB 12 34 CC, so CC is passed
  // over and 0x1234 remains.
  EXPECT_EQ(DnskeyKeyTag(md5), 0x1234);
}

TEST(DnssecRecordsTest, RecordsSurviveTheCodecAndTheDecoders) {
  const auto& ex = DnssecExamples()[2];
  const DnsName zone = NameOf("Example.NET.");
  const DnskeyData key = ex.Key();
  RrsigData sig = ex.Rrsig();
  sig.signer = NameOf("Example.NET.");  // the case as sent stays
  auto ds = MakeDsData(zone, key, kDsDigestSha256);
  ASSERT_TRUE(ds.has_value());
  auto rrsig = MakeRrsigRecord(zone, 3600, sig);
  ASSERT_TRUE(rrsig.has_value());
  // NSEC: next name with capitals, then a type bitmap.
  const DnsBytes nsec_rdata = {3,   'W', 'w', 'W', 7, 'e', 'x',  'a',  'm', 'p', 'l', 'e', 3,
                               'n', 'e', 't', 0,   0, 6,   0x40, 0x01, 0,   0,   0,   3};

  DnsMessage reply;
  reply.header.id = 7;
  reply.header.qr = true;
  reply.answers = {MakeDnskeyRecord(zone, 3600, key), *rrsig, MakeDsRecord(zone, 3600, *ds),
                   DnsWireRecord{zone, kDnsTypeNSEC, kDnsClassIN, 3600, nsec_rdata}};
  auto wire = EncodeDnsMessage(reply);
  ASSERT_TRUE(wire.has_value());
  const auto decoded = DecodeDnsMessage(*wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error->message();
  EXPECT_EQ(decoded.message, reply);
  // Encoding the decoded message again must give the same bytes, which also shows losses that a
  // comparison of messages might overlook.
  auto again = EncodeDnsMessage(decoded.message);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *wire);

  const auto& answers = decoded.message.answers;
  auto key_back = DecodeDnskey(answers[0]);
  ASSERT_TRUE(key_back.has_value());
  EXPECT_EQ(*key_back, key);
  EXPECT_TRUE(key_back->IsZoneKey());
  EXPECT_TRUE(key_back->IsSecureEntryPoint());
  auto sig_back = DecodeRrsig(answers[1]);
  ASSERT_TRUE(sig_back.has_value()) << sig_back.error().message();
  EXPECT_EQ(*sig_back, sig);
  // Compares the text because only the letters as written show that the signer's capitals were
  // kept.
  EXPECT_EQ(DnsNameText(sig_back->signer), "Example.NET.");
  auto ds_back = DecodeDs(answers[2]);
  ASSERT_TRUE(ds_back.has_value());
  EXPECT_EQ(*ds_back, *ds);
  // NSEC data is compared as raw bytes: the codec must pass its capitals and bitmap through
  // unchanged.
  EXPECT_EQ(answers[3].rdata, nsec_rdata);
}

TEST(DnssecRecordsTest, DamagedDataSaysWhereItStopped) {
  const DnsBytes head(18, 0);  // an RRSIG's fixed fields
  // Puts a tail of signer and signature after the fixed fields. The signer thus starts at byte 18,
  // and the offsets in the errors count from the start of the record data.
  const auto rrsig = [&head](DnsBytes tail) {
    DnsBytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* what;
    std::uint16_t type;
    DnsBytes rdata;
    const char* error;
  };
  // For the cut label 3 c o the error names byte 18, where the label starts; for 3 c o m the label
  // is whole and fills bytes 18 to 21, so the missing final zero is at 22.
  const Case cases[] = {
      {"DNSKEY of three bytes",
       kDnsTypeDNSKEY,
       {1, 1, 3},
       "DNSKEY record data ends inside its 4-byte header at byte 3"},
      {"RRSIG of seventeen bytes", kDnsTypeRRSIG, DnsBytes(17, 0),
       "RRSIG record data ends inside its 18-byte header at byte 17"},
      {"RRSIG signer's label cut", kDnsTypeRRSIG, rrsig({3, 'c', 'o'}),
       "RRSIG record data: signer name: label runs past the end of the record data at byte 18"},
      {"RRSIG signer without its final zero", kDnsTypeRRSIG, rrsig({3, 'c', 'o', 'm'}),
       "RRSIG record data: signer name: name runs past the end of the record data at byte 22"},
      {"RRSIG signer compressed", kDnsTypeRRSIG, rrsig({0xC0, 0x0C}),
       "RRSIG record data: signer name: name is compressed at byte 18"},
      {"RRSIG signer with a label of an unknown kind", kDnsTypeRRSIG, rrsig({0x40, 0}),
       "RRSIG record data: signer name: name has a label of an unknown kind at byte 18"},
      {"DS of two bytes", kDnsTypeDS, {0, 1}, "DS record data ends inside its 4-byte header at byte 2"},
      {"DS with a short SHA-256 digest", kDnsTypeDS,
       [] {
         // A DS header: key tag 0x1234, algorithm 13, digest type 2. The resize adds 31 bytes of
         // digest where SHA-256 has 32, so the length check fails.
         DnsBytes b = {0x12, 0x34, 13, 2};
         b.resize(4 + 31, 0xAB);
         return b;
       }(),
       "DS record data has a digest of type 2 that is 31 bytes, not 32, at byte 4"},
      {"DS with a long SHA-1 digest", kDnsTypeDS,
       [] {
         DnsBytes b = {0x12, 0x34, 5, 1};
         b.resize(4 + 21, 0xAB);
         return b;
       }(),
       "not 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DnsWireRecord rr{NameOf("example.net."), c.type, kDnsClassIN, 60, c.rdata};
    std::string error;
    // Exactly one of the three decoders runs per case, and it must fail, since error() is read at
    // once. The expected text is searched for inside the message, so a case may give just a part
    // of it, as the SHA-1 one does.
    if (c.type == kDnsTypeDNSKEY) error = DecodeDnskey(rr).error().message();
    if (c.type == kDnsTypeRRSIG) error = DecodeRrsig(rr).error().message();
    if (c.type == kDnsTypeDS) error = DecodeDs(rr).error().message();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Other types are refused by name, and the smallest well-formed data reads.
  const DnsWireRecord txt{NameOf("example.net."), kDnsTypeTXT, kDnsClassIN, 60, {0}};
  EXPECT_EQ(DecodeDnskey(txt).error().message(), "record is not of type DNSKEY");
  EXPECT_EQ(DecodeRrsig(txt).error().message(), "record is not of type RRSIG");
  EXPECT_EQ(DecodeDs(txt).error().message(), "record is not of type DS");
  // Eighteen zero bytes and one more: the single zero is the whole signer, the root, and nothing
  // is left for the signature. The decoder accepts that.
  auto bare = DecodeRrsig(DnsWireRecord{NameOf("example.net."), kDnsTypeRRSIG, kDnsClassIN, 60, rrsig({0})});
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->signer.IsRoot());
  EXPECT_TRUE(bare->signature.empty());
  // A DS of an unknown digest type keeps whatever digest it has.
  auto unknown =
      DecodeDs(DnsWireRecord{NameOf("example.net."), kDnsTypeDS, kDnsClassIN, 60, {0, 1, 13, 99, 7}});
  ASSERT_TRUE(unknown.has_value());
  // The header is 0, 1, 13, 99, so 7 is the digest; with no known length for type 99 there is
  // nothing to check it against.
  EXPECT_EQ(unknown->digest, DnsBytes{7});
}

}  // namespace
}  // namespace quillon
