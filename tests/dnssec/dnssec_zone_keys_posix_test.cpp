// The zone keys read from a DNSKEY reply: the set's own signature with keys
// made by OpenSSL in the test, each way it can fail, the earliest expiry,
// zones without keys or with only algorithms not checked here, and replies
// that cannot be used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_zone_keys.h"
#include "support/dnssec_signer_posix.h"
#include "support/dnssec_vectors.h"

namespace quillon {
namespace {

using testing::MakeKey;
using testing::NameOf;
using testing::SignRRset;
using testing::TestKey;
using Records = std::vector<DnsWireRecord>;

// Builds DNSKEY replies in memory, hands them to ReadDnssecZoneKeys and checks what it reports
// about the keys, their signatures and the time left. KeySet turns keys into records, SignRRset
// signs those same records, RrsigRecord wraps a signature, and Reply puts the lot into a message.
// Read is the shortcut for replies that must be accepted, while the last test calls the reader
// directly to see its errors. The clock is a fixed number passed in, so expected expiries are
// exact differences from it.
constexpr std::uint32_t kNow = 1700000000;
const char* const kZone = "example.test.";

// Keeps the order of the keys, which the key_tags check relies on. The result serves both as the
// set to sign and as the start of the answer section, so the two cannot drift apart.
Records KeySet(const std::vector<DnskeyData>& keys) {
  Records out;
  for (const auto& key : keys) out.push_back(MakeDnskeyRecord(NameOf(kZone), 300, key));
  return out;
}

DnsWireRecord RrsigRecord(const RrsigData& rrsig) { return *MakeRrsigRecord(NameOf(kZone), 300, rrsig); }

// Starts from a real query for the zone's DNSKEY, so question and header match what the reader is
// asked about. An empty list gives a valid reply without keys.
DnsMessage Reply(const Records& answers) {
  DnsMessage reply = MakeDnsReply(MakeDnsQuery(7, NameOf(kZone), kDnsTypeDNSKEY, false, kDnsEdnsUdpSize));
  reply.header.aa = true;
  reply.answers = answers;
  return reply;
}

DnssecZoneKeys Read(const Records& answers) {
  auto keys = ReadDnssecZoneKeys(Reply(answers), NameOf(kZone), kNow);
  // The streamed message is evaluated when the check fails, so error() is not touched on a good
  // result. The check does not stop the test, hence the empty value returned below.
  EXPECT_TRUE(keys.has_value()) << keys.error().message();
  return keys ? *keys : DnssecZoneKeys{};
}

TEST(DnssecZoneKeysTest, KeySetSignedByItsOwnKeyOfEachAlgorithm) {
  const DnsName zone = NameOf(kZone);
  for (std::uint8_t alg : {kDnssecAlgRsaSha256, kDnssecAlgEcdsaP256Sha256, kDnssecAlgEd25519}) {
    SCOPED_TRACE("algorithm " + std::to_string(alg));
    TestKey ksk = MakeKey(alg);
    TestKey zsk = MakeKey(alg);
    // 256 is a zone key without the secure entry point bit. The flags are part of the record data
    // that key tag and signature cover, so they must be set before KeySet and SignRRset.
    zsk.dnskey.flags = 256;
    const Records set = KeySet({ksk.dnskey, zsk.dnskey});
    // Two signatures by the zone and one by its parent: the earliest of
    // the zone's own is the one that counts.
    const RrsigData by_ksk = SignRRset(ksk, set, zone, 2, kNow - 3600, kNow + 86400);
    const RrsigData by_zsk = SignRRset(zsk, set, zone, 2, kNow - 3600, kNow + 7200);
    // Would leave 10 seconds if it counted, against 86400 and 7200 for the zone's own two. It also
    // comes first in the answers, so a reader that stopped at the first signature would fail here.
    RrsigData by_parent = by_zsk;
    by_parent.signer = NameOf("test.");
    by_parent.expiration = kNow + 10;
    Records answers = set;
    answers.push_back(RrsigRecord(by_parent));
    answers.push_back(RrsigRecord(by_ksk));
    answers.push_back(RrsigRecord(by_zsk));
    // Another owner's records do not belong to the set.
    answers.push_back(MakeDnskeyRecord(NameOf("sub.example.test."), 300, MakeKey(alg).dnskey));

    const DnssecZoneKeys keys = Read(answers);
    EXPECT_TRUE(keys.IsSigned());
    EXPECT_FALSE(keys.OnlyUnsupportedAlgorithms());
    // Two, not three: the key owned by sub.example.test. is left out.
    ASSERT_EQ(keys.keys.size(), 2u);
    EXPECT_EQ(keys.key_tags,
              (std::vector<std::uint16_t>{DnskeyKeyTag(ksk.dnskey), DnskeyKeyTag(zsk.dnskey)}));
    // The parent's signature is still listed, though it has no say in the expiry.
    EXPECT_EQ(keys.rrsigs.size(), 3u);
    EXPECT_TRUE(keys.self_signature.valid()) << keys.self_signature.detail;
    ASSERT_TRUE(keys.seconds_to_expiry.has_value());
    EXPECT_EQ(*keys.seconds_to_expiry, 7200);
    // Both keys use the same algorithm, which is listed once.
    EXPECT_EQ(keys.algorithms, std::vector<std::uint8_t>{alg});
    EXPECT_EQ(keys.supported_algorithms, std::vector<std::uint8_t>{alg});
    EXPECT_TRUE(keys.HasKey(DnskeyKeyTag(zsk.dnskey), alg));
    // Picks an algorithm the set does not use: 8 when alg is 13, otherwise 13. The tag is right,
    // so this shows that tag and algorithm must both match.
    EXPECT_FALSE(keys.HasKey(DnskeyKeyTag(zsk.dnskey), alg == 13 ? 8 : 13));
    EXPECT_FALSE(keys.HasKey(static_cast<std::uint16_t>(DnskeyKeyTag(zsk.dnskey) + 1), alg));
  }
}

TEST(DnssecZoneKeysTest, SelfSignatureThatFails) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const TestKey stranger = MakeKey(kDnssecAlgEcdsaP256Sha256);
  const Records set = KeySet({key.dnskey});
  RrsigData corrupt = SignRRset(key, set, zone, 2, kNow - 60, kNow + 60);
  // Flipped after signing, so key tag, signer and times still fit and the cryptographic check
  // alone can fail.
  corrupt.signature[5] ^= 0x10;
  RrsigData by_parent = SignRRset(key, set, zone, 2, kNow - 60, kNow + 60);
  by_parent.signer = NameOf("test.");
  struct Case {
    const char* what;
    std::vector<RrsigData> rrsigs;
    DnssecStatus status;
    // Counted from kNow and negative once past: an expiration of kNow - 3600 gives -3600. Empty
    // when no signature by the zone itself is present.
    std::optional<std::int64_t> seconds_to_expiry;
  } cases[] = {
      {"no signature", {}, DnssecStatus::kMissingSignature, std::nullopt},
      {"expired", {SignRRset(key, set, zone, 2, kNow - 7200, kNow - 3600)}, DnssecStatus::kExpired, -3600},
      {"not yet valid",
       {SignRRset(key, set, zone, 2, kNow + 60, kNow + 7200)},
       DnssecStatus::kNotYetValid,
       7200},
      {"a key outside the set",
       {SignRRset(stranger, set, zone, 2, kNow - 60, kNow + 60)},
       DnssecStatus::kUnknownKey,
       60},
      {"corrupt", {corrupt}, DnssecStatus::kBogus, 60},
      {"the parent's", {by_parent}, DnssecStatus::kWrongSigner, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Records answers = set;
    for (const auto& rrsig : c.rrsigs) answers.push_back(RrsigRecord(rrsig));
    const DnssecZoneKeys keys = Read(answers);
    // Holds in all these cases, even with no RRSIG at all: having zone keys makes a zone signed,
    // not having a good signature.
    EXPECT_TRUE(keys.IsSigned());
    EXPECT_EQ(keys.self_signature.status, c.status) << keys.self_signature.detail;
    EXPECT_EQ(keys.seconds_to_expiry, c.seconds_to_expiry);
  }
}

TEST(DnssecZoneKeysTest, UnsignedZoneAndUnsupportedAlgorithms) {
  // No answers is a result, not an error: Read expects success here.
  const DnssecZoneKeys none = Read({});
  EXPECT_FALSE(none.IsSigned());
  EXPECT_FALSE(none.OnlyUnsupportedAlgorithms());
  EXPECT_EQ(none.self_signature.status, DnssecStatus::kMissingSignature);
  EXPECT_FALSE(none.HasKey(0, kDnssecAlgEcdsaP256Sha256));

  // RSA/SHA-1 only; a key that is not a zone key does not count.
  DnskeyData sha1{257, kDnskeyProtocol, kDnssecAlgRsaSha1, {3, 1, 0, 1, 0xC0, 0xFF, 0xEE}};
  // Flags of 0 lack the zone key bit. Its algorithm is a supported one, so counting this key would
  // make OnlyUnsupportedAlgorithms false and add a second entry to algorithms.
  DnskeyData other{0, kDnskeyProtocol, kDnssecAlgEcdsaP256Sha256, DnsBytes(64, 7)};
  const Records set = KeySet({sha1, other});
  // The window is open at kNow and the tag names the key in the set, which leaves the algorithm as
  // the reason for the status. The signature bytes are filler.
  RrsigData rrsig{kDnsTypeDNSKEY, kDnssecAlgRsaSha1, 2, 300, kNow + 60, kNow - 60, DnskeyKeyTag(sha1),
                  NameOf(kZone),  DnsBytes(8, 1)};
  Records answers = set;
  answers.push_back(RrsigRecord(rrsig));
  const DnssecZoneKeys keys = Read(answers);
  EXPECT_TRUE(keys.IsSigned());
  EXPECT_TRUE(keys.OnlyUnsupportedAlgorithms());
  EXPECT_EQ(keys.algorithms, std::vector<std::uint8_t>{kDnssecAlgRsaSha1});
  EXPECT_TRUE(keys.supported_algorithms.empty());
  EXPECT_EQ(keys.self_signature.status, DnssecStatus::kUnsupportedAlgorithm);
}

TEST(DnssecZoneKeysTest, RepliesThatCannotBeUsed) {
  const DnsName zone = NameOf(kZone);
  const TestKey key = MakeKey(kDnssecAlgEd25519);
  const Records set = KeySet({key.dnskey});
  Records signed_set = set;
  signed_set.push_back(RrsigRecord(SignRRset(key, set, zone, 2, kNow - 60, kNow + 60)));

  // The bytes of a good reply read the same as the message.
  auto wire = EncodeDnsMessage(Reply(signed_set));
  ASSERT_TRUE(wire.has_value());
  auto from_wire = ReadDnssecZoneKeys(*wire, zone, kNow);
  ASSERT_TRUE(from_wire.has_value()) << from_wire.error().message();
  EXPECT_TRUE(from_wire->self_signature.valid());

  DnsMessage servfail = Reply({});
  servfail.header.rcode = kDnsRcodeServFail;
  // Carries the full signed set, so the TC flag is the one thing wrong with it.
  DnsMessage truncated = Reply(signed_set);
  truncated.header.tc = true;
  Records short_key = set;
  // A DNSKEY starts with four fixed bytes (flags, protocol, algorithm), so three cannot hold even
  // those.
  short_key.front().rdata.resize(3);
  Records short_rrsig = set;
  short_rrsig.push_back(RrsigRecord(SignRRset(key, set, zone, 2, kNow - 60, kNow + 60)));
  // The fixed fields of an RRSIG take 18 bytes before the signer's name; ten end inside them.
  short_rrsig.back().rdata.resize(10);
  for (const auto& [what, reply] :
       std::vector<std::pair<std::string, DnsMessage>>{{"SERVFAIL", servfail},
                                                       {"truncated", truncated},
                                                       {"a DNSKEY cut short", Reply(short_key)},
                                                       {"an RRSIG cut short", Reply(short_rrsig)}}) {
    SCOPED_TRACE(what);
    auto keys = ReadDnssecZoneKeys(reply, zone, kNow);
    ASSERT_FALSE(keys.has_value());
    EXPECT_NE(keys.error().message().find("example.test"), std::string::npos) << keys.error().message();
  }
  // These bytes were read without error above, so the missing three at the end are what makes this
  // fail.
  wire->resize(wire->size() - 3);
  EXPECT_FALSE(ReadDnssecZoneKeys(*wire, zone, kNow).has_value());
}

}  // namespace
}  // namespace quillon
