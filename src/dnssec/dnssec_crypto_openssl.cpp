// dnssec_crypto on POSIX: OpenSSL's EVP interface. Keys are built from
// their DNSKEY form for each check; the signature of ECDSA goes from r and
// s to the DER form OpenSSL expects.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_crypto_keys.h"

namespace quillon {
namespace {

// The free function is a template argument, so the deleter has no state and the pointers below can
// be made from a bare OpenSSL pointer alone.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A failure leaves its reasons on OpenSSL's queue of this thread, where
// the HTTPS client would later find them; they are dropped here.
tl::unexpected<Error> OpenSslFail(const std::string& what) {
  ERR_clear_error();
  return Fail(what);
}

// Reads the bytes as a big-endian number. The result is null when OpenSSL cannot allocate it,
// which callers test before use. The cast to int holds because ParseRsaKey limits a modulus to 512
// bytes and an exponent to no more than that.
BnPtr ToBignum(std::span<const std::uint8_t> bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The builder keeps references to the pushed numbers and strings and reads them only in
// OSSL_PARAM_BLD_to_param, so whatever the caller pushed must still be alive here. A null result
// leaves OpenSSL's error queue filled; callers empty it through OpenSslFail.
PkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// n and e stay owned by this function, and must not be freed before FromParams returns.
Result<PkeyPtr> RsaPublicKey(std::uint8_t algorithm, const dnssec_crypto::RsaKey& rsa) {
  BnPtr n = ToBignum(rsa.modulus);
  BnPtr e = ToBignum(rsa.exponent);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return OpenSslFail("RSA key cannot be built");
  }
  PkeyPtr pkey = FromParams("RSA", bld.get());
  if (!pkey) return OpenSslFail("RSA key of algorithm " + std::to_string(algorithm) + " is not accepted");
  return pkey;
}

// The key's size is checked before.
Result<PkeyPtr> EcdsaPublicKey(std::uint8_t algorithm, std::span<const std::uint8_t> key) {
  // The uncompressed point: 0x04, X, Y.
  DnsBytes point;
  // A DNSKEY carries only X and Y, while OpenSSL wants the leading byte that tells the point's
  // form. A P-256 key of 64 bytes becomes 65. The point must outlive the call of FromParams, as
  // the builder only refers to it.
  point.reserve(key.size() + 1);
  point.push_back(0x04);
  point.insert(point.end(), key.begin(), key.end());
  char group[] = "P-256";
  char group384[] = "P-384";
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The length 0 after the group name lets OpenSSL measure the string itself.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                      algorithm == kDnssecAlgEcdsaP256Sha256 ? group : group384, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return OpenSslFail("ECDSA key cannot be built");
  }
  PkeyPtr pkey = FromParams("EC", bld.get());
  if (!pkey) {
    return OpenSslFail("ECDSA key of algorithm " + std::to_string(algorithm) +
                       " is not a point of its curve");
  }
  return pkey;
}

// r and s, each of the curve's size, as a DER SEQUENCE; empty when the
// signature has another size.
DnsBytes EcdsaDer(std::uint8_t algorithm, std::span<const std::uint8_t> signature) {
  const std::size_t field = dnssec_crypto::EcdsaFieldBytes(algorithm);
  if (signature.size() != 2 * field) return {};
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BnPtr r = ToBignum(signature.first(field));
  BnPtr s = ToBignum(signature.subspan(field));
  // ECDSA_SIG_set0 takes r and s over only when it succeeds, so they are released after it.
  // Released earlier, they would leak on failure; not released at all, they would be freed twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  r.release();  // owned by sig from here on
  s.release();
  // A null der makes i2d_ECDSA_SIG allocate the buffer, which is then ours to free. The length
  // varies: a number whose top bit is set gets a zero byte in front, so P-256 needs up to 2 + 2 *
  // (2 + 33) = 72 bytes.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  DnsBytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// Uses the one-shot EVP_DigestVerify, the form Ed25519 requires, so that all algorithms share this
// path. For Ed25519 md is null, because the scheme does its own hashing. Failing to set up is an
// error; any result of the check other than 1 is false.
Result<bool> DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    return OpenSslFail("signature check cannot be set up");
  }
  const int verified =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
  // A signature that does not verify is an ordinary answer and does not pass through OpenSslFail,
  // so the queue is emptied here.
  if (verified != 1) ERR_clear_error();
  return verified == 1;
}

// The digests returned belong to OpenSSL and are not freed. SHA-1 is reached only through
// DnssecDigest, since SignatureHash never picks it. The null at the end is for a value outside the
// enum, which DnssecDigest tests for.
const EVP_MD* Md(DnssecHash hash) {
  switch (hash) {
    case DnssecHash::kSha1:
      return EVP_sha1();
    case DnssecHash::kSha256:
      return EVP_sha256();
    case DnssecHash::kSha384:
      return EVP_sha384();
    case DnssecHash::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

Result<DnsBytes> DnssecDigest(DnssecHash hash, std::span<const std::uint8_t> data) {
  const EVP_MD* md = Md(hash);
  // Sized for the longest digest OpenSSL has, then cut to the length reported, 32 bytes for
  // SHA-256.
  DnsBytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    return OpenSslFail("digest cannot be computed");
  }
  out.resize(length);
  return out;
}

namespace dnssec_crypto {

Result<bool> VerifyRsa(std::uint8_t algorithm, const RsaKey& rsa, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) {
  auto key = RsaPublicKey(algorithm, rsa);
  if (!key) return Fail(key.error());
  // No padding is set, so OpenSSL's default for RSA keys applies, PKCS#1 v1.5, the same that the
  // Windows side requests by flag.
  return DigestVerify(key->get(), Md(SignatureHash(algorithm)), data, signature);
}

Result<bool> VerifyEcdsa(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  // The key is built before the signature is looked at, so a key that is not accepted is an error
  // even if the signature's size is wrong as well.
  auto key = EcdsaPublicKey(algorithm, public_key);
  if (!key) return Fail(key.error());
  const DnsBytes der = EcdsaDer(algorithm, signature);
  if (der.empty()) return false;
  return DigestVerify(key->get(), Md(SignatureHash(algorithm)), data, der);
}

Result<bool> VerifyEd25519(std::span<const std::uint8_t, kEd25519KeyBytes> public_key,
                           std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t, kEd25519SignatureBytes> signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return OpenSslFail("Ed25519 key is not accepted");
  return DigestVerify(key.get(), nullptr, data, signature);
}

}  // namespace dnssec_crypto
}  // namespace quillon
