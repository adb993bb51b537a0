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

#include "dns/dnssec_crypto.h"
#include "dns/dnssec_verify.h"
#include "dns/ed25519_verify.h"
#include "support/dnssec_vectors.h"

namespace quillon {
namespace {

using testing::NameOf;
using Sigs = std::vector<RrsigData>;
using Keys = std::vector<DnskeyData>;

// Makes keys with OpenSSL, signs record sets with them and expects the verifier to accept the
// result, and to refuse it once keys, records, fields or clock no longer fit. MakeKey yields a
// private key together with its DNSKEY. SignRRset fills in an RRSIG, has DnssecSignedData lay out
// the bytes to sign and passes them to Sign, which returns the signature as DNSSEC carries it. The
// tests then call VerifyRRset for whole sets, or the signature functions directly. Keys are new on
// each run, so no expected bytes are stored.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The result is big-endian without leading zeros, as a DNSKEY wants its RSA numbers. Empty when
// the key lacks the parameter.
DnsBytes BignumBytes(const EVP_PKEY* pkey, const char* param) {
  BIGNUM* bn = nullptr;
  // With bn null, OpenSSL allocates the number and the caller owns it, hence the BN_free below.
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) return {};
  DnsBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// A fresh key of the algorithm with its DNSKEY.
struct TestKey {
  Pkey pkey;
  DnskeyData dnskey;
};

// An algorithm not listed leaves pkey null and the public key empty.
TestKey MakeKey(std::uint8_t algorithm) {
  TestKey key;
  key.dnskey.flags = 257;
  key.dnskey.algorithm = algorithm;
  switch (algorithm) {
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512: {
      // The bit count is read as a variadic argument of type size_t, so the type must be spelled
      // out; a plain 2048 would be passed as an int.
      key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
      const DnsBytes e = BignumBytes(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E);
      const DnsBytes n = BignumBytes(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N);
      // One length byte, the exponent, then the modulus. With e = 65537 that is 3, 1, 0, 1 and 256
      // bytes of modulus. The single byte is enough for exponents of up to 255 bytes.
      key.dnskey.public_key = {static_cast<std::uint8_t>(e.size())};
      key.dnskey.public_key.insert(key.dnskey.public_key.end(), e.begin(), e.end());
      key.dnskey.public_key.insert(key.dnskey.public_key.end(), n.begin(), n.end());
      break;
    }
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384: {
      key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                                       algorithm == kDnssecAlgEcdsaP256Sha256 ? "P-256" : "P-384"));
      // Room for the larger curve: a leading form byte and two coordinates of 48 bytes. P-256
      // fills 65 of the 97, and length tells how many.
      DnsBytes point(97);
      std::size_t length = 0;
      EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length);
      // Drops the form byte, since a DNSKEY holds the bare X and Y: 64 bytes for P-256, 96 for
      // P-384.
      key.dnskey.public_key.assign(point.begin() + 1, point.begin() + static_cast<std::ptrdiff_t>(length));
      break;
    }
    case kDnssecAlgEd25519: {
      key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      DnsBytes raw(32);
      std::size_t length = raw.size();
      EVP_PKEY_get_raw_public_key(key.pkey.get(), raw.data(), &length);
      key.dnskey.public_key = raw;
      break;
    }
    default:
      break;
  }
  return key;
}

// The signature in the form an RRSIG carries it.
DnsBytes Sign(const TestKey& key, std::span<const std::uint8_t> data) {
  const std::uint8_t alg = key.dnskey.algorithm;
  // Ed25519 gets a null digest: it hashes internally, and OpenSSL refuses a digest set for it.
  const EVP_MD* md = alg == kDnssecAlgRsaSha256 || alg == kDnssecAlgEcdsaP256Sha256 ? EVP_sha256()
                     : alg == kDnssecAlgRsaSha512                                   ? EVP_sha512()
                     : alg == kDnssecAlgEcdsaP384Sha384                             ? EVP_sha384()
                                                                                    : nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.pkey.get());
  // Called without a buffer it reports the largest size. The second call writes the signature and
  // sets the true length, which for ECDSA can be smaller, so the buffer is trimmed afterwards. The
  // one-shot call is used because Ed25519 has no incremental signing.
  EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
  DnsBytes sig(length);
  EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size());
  sig.resize(length);
  EVP_MD_CTX_free(ctx);
  if (alg != kDnssecAlgEcdsaP256Sha256 && alg != kDnssecAlgEcdsaP384Sha384) return sig;
  // DER to r and s of the curve's size each.
  const std::size_t field = alg == kDnssecAlgEcdsaP256Sha256 ? 32 : 48;
  // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a copy.
  const unsigned char* p = sig.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  DnsBytes out(2 * field);
  // Pads on the left to the full width. An r of 31 bytes on P-256 gets one zero in front, so s
  // still starts at byte 32. Both numbers belong to parsed, which must outlive the copies.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), out.data(), static_cast<int>(field));
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), out.data() + field, static_cast<int>(field));
  ECDSA_SIG_free(parsed);
  return out;
}

// The set must not be empty, as its first record supplies the type covered. The caller picks
// labels, and a value below the owner's own label count marks a wildcard signature.
RrsigData SignRRset(const TestKey& key, const std::vector<DnsWireRecord>& rrset, const DnsName& zone,
                    std::uint8_t labels, std::uint32_t inception, std::uint32_t expiration) {
  RrsigData rrsig;
  rrsig.type_covered = rrset.front().type;
  rrsig.algorithm = key.dnskey.algorithm;
  rrsig.labels = labels;
  rrsig.original_ttl = 300;
  rrsig.inception = inception;
  rrsig.expiration = expiration;
  rrsig.key_tag = DnskeyKeyTag(key.dnskey);
  rrsig.signer = zone;
  // The signed data begins with the RRSIG's own fields, so all of them but the signature must be
  // set by now. Changing one later breaks the signature, which some tests do on purpose.
  auto data = DnssecSignedData(rrsig, rrset);
  EXPECT_TRUE(data.has_value()) << data.error().message();
  if (data) rrsig.signature = Sign(key, *data);
  return rrsig;
}

// The texts do not depend on the owner, so sets for a wildcard and for a name expanded from it
// differ in the owner alone.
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
    // Three labels: _acme-challenge, example and test.
    const RrsigData rrsig = SignRRset(key, rrset, zone, 3, kNow - 3600, kNow + 86400);
    const auto verdict = VerifyRRset(rrset, Sigs{rrsig}, Keys{key.dnskey}, zone, kNow);
    EXPECT_TRUE(verdict.valid()) << verdict.detail;
    // The records in another order and case, served by a cache with less TTL.
    auto shuffled = rrset;
    std::swap(shuffled[0], shuffled[1]);
    // None of this may matter: the signed form has names in lower case, records sorted, and the
    // RRSIG's original TTL of 300 in place of the 17 served.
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
    // The unusable signature comes first, so the verifier has to go on to the next instead of
    // giving up.
    EXPECT_TRUE(VerifyRRset(rrset, Sigs{foreign, rrsig}, Keys{key.dnskey}, zone, kNow).valid());
    // Its DS.
    auto ds = MakeDsData(zone, key.dnskey, kDsDigestSha256);
    ASSERT_TRUE(ds.has_value());
    EXPECT_TRUE(DsMatchesDnskey(*ds, zone, key.dnskey));
    // The digest covers the zone's name and the whole DNSKEY, so another key must not match.
    EXPECT_FALSE(DsMatchesDnskey(*ds, zone, stranger.dnskey));
  }
}

TEST(DnssecOpenSslTest, WildcardsAndTheWrapOfTheClock) {
  const DnsName zone = NameOf("example.test.");
  const TestKey key = MakeKey(kDnssecAlgEcdsaP256Sha256);
  // Served for _acme-challenge.a.example.test. from *.example.test.
  const auto expanded = ChallengeRRset("_acme-challenge.a.example.test.");
  // Two labels are signed, but the expanded name has four. The verifier takes the last two,
  // example.test., and puts an asterisk in front to get back the name that was signed.
  const RrsigData wildcard = SignRRset(key, ChallengeRRset("*.example.test."), zone, 2, kNow - 60, kNow + 60);
  EXPECT_TRUE(VerifyRRset(expanded, Sigs{wildcard}, Keys{key.dnskey}, zone, kNow).valid());
  RrsigData claimed = wildcard;
  // With three labels the rebuilt name is *.a.example.test. instead, and the labels field is
  // itself under the signature.
  claimed.labels = 3;  // the signature is not over _acme-challenge.a's own name
  EXPECT_EQ(VerifyRRset(expanded, Sigs{claimed}, Keys{key.dnskey}, zone, kNow).status, DnssecStatus::kBogus);

  // The window lasts 0x200 seconds across the wrap, so expiration is the smaller number and a
  // plain comparison would call it expired. Four labels match the owner, so no wildcard is
  // involved. Both ends are still valid; 0x101 is one second too late.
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
    // The key is readable and the algorithm known, so a wrong hash is a plain false, not an error.
    auto other_hash = VerifyDnssecSignature(kDnssecAlgRsaSha512, form, data, sig);
    ASSERT_TRUE(other_hash.has_value());
    EXPECT_FALSE(*other_hash);
  }
}

TEST(DnssecOpenSslTest, OurEd25519AgreesWithOpenSsl) {
  // Sits close around SHA-512's 128-byte blocks. The verifier hashes R and the key, 64 bytes,
  // before the message, so lengths 63 and 64 make 127 and 128 in all.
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
      // Each key damages another byte: 0, 8, 16 and 24 lie in R, 32 to 56 in S.
      sig[static_cast<std::size_t>(k) * 8] ^= 0x10;
      auto openssl = VerifyDnssecSignature(kDnssecAlgEd25519, key.dnskey.public_key, message, sig);
      ASSERT_TRUE(openssl.has_value());
      EXPECT_EQ(Ed25519Verify(pub, message, std::span<const std::uint8_t, 64>(sig.data(), 64)), *openssl);
      // Agreement alone would also hold if both accepted the damaged signature, so the answer is
      // pinned to false.
      EXPECT_FALSE(*openssl);
    }
  }
}

}  // namespace
}  // namespace quillon
