/*
 * Generates fresh OpenSSL keys and signs RRsets with them in DNSSEC form. MakeKey creates a key
 * pair and repacks its public half from OpenSSL's layout into the DNSKEY's. SignRRset fills the
 * RRSIG fields, has DnssecSignedData build the bytes they cover and passes those to Sign, which
 * picks the digest from the DNSKEY's algorithm number. The two halves of a TestKey must therefore
 * stay together.
 */
#include "support/dnssec_signer_posix.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_verify.h"

namespace quillon::testing {
namespace {

// OpenSSL allocates the number because bn starts out null, so it is freed here. The bytes are
// big-endian without leading zeros; an unreadable parameter gives an empty result.
DnsBytes BignumBytes(const EVP_PKEY* pkey, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1) return {};
  DnsBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

}  // namespace

TestKey MakeKey(std::uint8_t algorithm) {
  TestKey key;
  key.dnskey.flags = 257;
  key.dnskey.algorithm = algorithm;
  switch (algorithm) {
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512: {
      key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
      const DnsBytes e = BignumBytes(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E);
      const DnsBytes n = BignumBytes(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N);
      // One byte of exponent length, then exponent and modulus: for 65537 that is 3, 1, 0, 1 and
      // the 256 modulus bytes.
      key.dnskey.public_key = {static_cast<std::uint8_t>(e.size())};
      key.dnskey.public_key.insert(key.dnskey.public_key.end(), e.begin(), e.end());
      key.dnskey.public_key.insert(key.dnskey.public_key.end(), n.begin(), n.end());
      break;
    }
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384: {
      key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                                       algorithm == kDnssecAlgEcdsaP256Sha256 ? "P-256" : "P-384"));
      // Room for the larger curve: a format byte and two 48-byte coordinates. P-256 fills 65. The
      // DNSKEY leaves out the format byte, hence begin() + 1 below.
      DnsBytes point(97);
      std::size_t length = 0;
      EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length);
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

DnsBytes Sign(const TestKey& key, std::span<const std::uint8_t> data) {
  const std::uint8_t alg = key.dnskey.algorithm;
  // Ed25519 hashes internally, so OpenSSL requires a null digest for it.
  const EVP_MD* md = alg == kDnssecAlgRsaSha256 || alg == kDnssecAlgEcdsaP256Sha256 ? EVP_sha256()
                     : alg == kDnssecAlgRsaSha512                                   ? EVP_sha512()
                     : alg == kDnssecAlgEcdsaP384Sha384                             ? EVP_sha384()
                                                                                    : nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.pkey.get());
  // Asks for the largest size first; a DER signature can come out shorter, so the real length is
  // applied afterwards.
  EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
  DnsBytes sig(length);
  EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size());
  sig.resize(length);
  EVP_MD_CTX_free(ctx);
  if (alg != kDnssecAlgEcdsaP256Sha256 && alg != kDnssecAlgEcdsaP384Sha384) return sig;
  // DER to r and s of the curve's size each.
  const std::size_t field = alg == kDnssecAlgEcdsaP256Sha256 ? 32 : 48;
  const unsigned char* p = sig.data();
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  DnsBytes out(2 * field);
  // Pads on the left with zeros, so a 31-byte r still fills its 32 bytes and s starts at the fixed
  // offset.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), out.data(), static_cast<int>(field));
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), out.data() + field, static_cast<int>(field));
  ECDSA_SIG_free(parsed);
  return out;
}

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
  // The signed bytes include the RRSIG's other fields, so those must be final by now. The RRset
  // must not be empty, as front() is read above.
  auto data = DnssecSignedData(rrsig, rrset);
  EXPECT_TRUE(data.has_value()) << data.error().message();
  if (data) rrsig.signature = Sign(key, *data);
  return rrsig;
}
}  // namespace quillon::testing
