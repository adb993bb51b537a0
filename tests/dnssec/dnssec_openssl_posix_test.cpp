// Signatures made by OpenSSL in the test with fresh keys of every
// supported algorithm, checked by the verifier: whole RRsets, wildcard
// expansions, windows across the wrap of the 32-bit clock, the long
// exponent form of RSA keys; and our own Ed25519 against OpenSSL's on many
// keys and message lengths.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_verify.h"
#include "dnssec/ed25519_verify.h"
#include "support/dnssec_signer_posix.h"
#include "support/dnssec_vectors.h"

namespace quillon {
namespace {

using testing::MakeKey;
using testing::NameOf;
using testing::Sign;
using testing::SignRRset;
using testing::TestKey;
using Sigs = std::vector<RrsigData>;
using Keys = std::vector<DnskeyData>;

// Gives two TXT records at one owner that differ only in their first string, so a test can reorder
// them or drop one and know what has changed.
std::vector<DnsWireRecord> ChallengeRRset(const char* owner) {
  std::vector<DnsWireRecord> rrset;
  for (const char* text : {"token-one", "token-two"}) {
    auto rr = MakeTxtRecord(NameOf(owner), 300, {text, "second string"});
    rrset.push_back(*rr);
  }
  return rrset;
}

constexpr std::uint32_t kNow = 1700000000;
const std::uint8_t kAlgorithms[] = {kDnssecAlgRsaSha256, kDnssecAlgRsaSha512, kDnssecAlgEcdsaP256Sha256,
                                    kDnssecAlgEcdsaP384Sha384, kDnssecAlgEd25519};

TEST(DnssecOpenSslTest, FreshKeysOfEveryAlgorithm) {
  const DnsName zone = NameOf("example.test.");
  for (std::uint8_t alg : kAlgorithms) {
    SCOPED_TRACE("algorithm " + std::to_string(alg));
    const TestKey key = MakeKey(alg);
    ASSERT_TRUE(key.pkey);
    const auto rrset = ChallengeRRset("_acme-challenge.example.test.");
    // The labels field is 3 because _acme-challenge, example and test are three labels and the
    // root is not counted. The window runs from an hour before kNow to a day after it.
    const RrsigData rrsig = SignRRset(key, rrset, zone, 3, kNow - 3600, kNow + 86400);
    const auto verdict = VerifyRRset(rrset, Sigs{rrsig}, Keys{key.dnskey}, zone, kNow);
    EXPECT_TRUE(verdict.valid()) << verdict.detail;
    // The records in another order and case, served by a cache with less TTL.
    auto shuffled = rrset;
    // The signature still fits because the verifier hashes a canonical form: records sorted by
    // their data, owners in lower case, and the RRSIG's original TTL in place of the 17 seconds
    // set here.
    std::swap(shuffled[0], shuffled[1]);
    for (auto& rr : shuffled) {
      rr.owner = NameOf("_ACME-Challenge.Example.TEST.");
      rr.ttl = 17;
    }
    EXPECT_TRUE(VerifyRRset(shuffled, Sigs{rrsig}, Keys{key.dnskey}, zone, kNow).valid());
    // One record more or less than was signed.
    auto fewer = rrset;
    fewer.pop_back();
    EXPECT_EQ(VerifyRRset(fewer, Sigs{rrsig}, Keys{key.dnskey}, zone, kNow).status, DnssecStatus::kBogus);
    // Another key of the same algorithm that the zone does not publish.
    const TestKey stranger = MakeKey(alg);
    const RrsigData foreign = SignRRset(stranger, rrset, zone, 3, kNow - 3600, kNow + 86400);
    EXPECT_EQ(VerifyRRset(rrset, Sigs{foreign}, Keys{key.dnskey}, zone, kNow).status,
              DnssecStatus::kUnknownKey);
    // The RRSIG of the unknown key comes first, so a verifier that stopped at the first failure
    // would not reach the one that fits.
    EXPECT_TRUE(VerifyRRset(rrset, Sigs{foreign, rrsig}, Keys{key.dnskey}, zone, kNow).valid());
    // Its DS.
    auto ds = MakeDsData(zone, key.dnskey, kDsDigestSha256);
    ASSERT_TRUE(ds.has_value());
    EXPECT_TRUE(DsMatchesDnskey(*ds, zone, key.dnskey));
    EXPECT_FALSE(DsMatchesDnskey(*ds, zone, stranger.dnskey));
  }
}

TEST(DnssecOpenSslTest, WildcardsAndTheWrapOfTheClock) {
  const DnsName zone = NameOf("example.test.");
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  // Served for _acme-challenge.a.example.test. from *.example.test.
  const auto expanded = ChallengeRRset("_acme-challenge.a.example.test.");
  // Labels is 2, as the asterisk is not counted. The expanded owner has four labels, so the
  // verifier keeps the last two, puts an asterisk before them and gets back the *.example.test.
  // that was signed.
  const RrsigData wildcard = SignRRset(key, ChallengeRRset("*.example.test."), zone, 2, kNow - 60, kNow + 60);
  EXPECT_TRUE(VerifyRRset(expanded, Sigs{wildcard}, Keys{key.dnskey}, zone, kNow).valid());
  RrsigData claimed = wildcard;
  claimed.labels = 3;  // the signature is not over _acme-challenge.a's own name
  EXPECT_EQ(VerifyRRset(expanded, Sigs{claimed}, Keys{key.dnskey}, zone, kNow).status, DnssecStatus::kBogus);

  // Opens 256 seconds before the counter wraps and closes 256 seconds after. The expiration is the
  // smaller number, so a plain comparison would call this window already over.
  const RrsigData wrap = SignRRset(key, expanded, zone, 4, 0xFFFFFF00u, 0x00000100u);
  for (std::uint32_t now : {0xFFFFFF00u, 0xFFFFFFFFu, 0u, 0x100u}) {
    EXPECT_TRUE(VerifyRRset(expanded, Sigs{wrap}, Keys{key.dnskey}, zone, now).valid()) << now;
  }
  EXPECT_EQ(VerifyRRset(expanded, Sigs{wrap}, Keys{key.dnskey}, zone, 0x101u).status, DnssecStatus::kExpired);
}

TEST(DnssecOpenSslTest, RsaKeysInTheLongExponentForm) {
  const TestKey key = MakeKey(kDnssecAlgRsaSha256);
  const DnsBytes data = {'s', 'i', 'g', 'n', 'e', 'd'};
  const DnsBytes sig = Sign(key, data);
  // 1, exponent, modulus becomes 0, 0, 3, exponent, modulus.
  DnsBytes long_form = {0, 0, key.dnskey.public_key[0]};
  long_form.insert(long_form.end(), key.dnskey.public_key.begin() + 1, key.dnskey.public_key.end());
  for (const DnsBytes& form : {key.dnskey.public_key, long_form}) {
    auto ok = VerifyDnssecSignature(kDnssecAlgRsaSha256, form, data, sig);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_TRUE(*ok);
    // RSA keys look the same under both algorithms, so this key is taken and the call succeeds;
    // the answer is false because the signature was made over a SHA-256 hash.
    auto other_hash = VerifyDnssecSignature(kDnssecAlgRsaSha512, form, data, sig);
    ASSERT_TRUE(other_hash.has_value());
    EXPECT_FALSE(*other_hash);
  }
}

TEST(DnssecOpenSslTest, OurEd25519AgreesWithOpenSsl) {
  // Ed25519 verification hashes 64 bytes of signature and key before the message with SHA-512,
  // whose blocks are 128 bytes: messages of 63 and 64 bytes end one byte short of a block and
  // exactly on it.
  const std::size_t lengths[] = {0, 1, 2, 63, 64, 111, 112, 113, 127, 128, 129, 200, 1000, 4096};
  for (int k = 0; k < 8; ++k) {
    const TestKey key = MakeKey(kDnssecAlgEd25519);
    const std::span<const std::uint8_t, 32> pub(key.dnskey.public_key.data(), 32);
    for (std::size_t length : lengths) {
      DnsBytes message(length);
      RAND_bytes(message.data(), static_cast<int>(message.size()));
      DnsBytes sig = Sign(key, message);
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_TRUE(Ed25519Verify(pub, message, std::span<const std::uint8_t, 64>(sig.data(), 64))) << length;
      // Flips a bit at byte 0, 8, 16 or 24 for the first four keys, in the R half of the
      // signature, and at byte 32, 40, 48 or 56 for the others, in the S half.
      sig[static_cast<std::size_t>(k) * 8] ^= 0x10;
      auto openssl = VerifyDnssecSignature(kDnssecAlgEd25519, key.dnskey.public_key, message, sig);
      ASSERT_TRUE(openssl.has_value());
      EXPECT_EQ(Ed25519Verify(pub, message, std::span<const std::uint8_t, 64>(sig.data(), 64)), *openssl);
      EXPECT_FALSE(*openssl);
    }
  }
}

}  // namespace
}  // namespace quillon
