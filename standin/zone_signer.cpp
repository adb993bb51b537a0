/*
 * Makes a key pair through OpenSSL and signs with it, turning OpenSSL's forms of public keys and
 * signatures into those DNSSEC records carry. Generate builds the signer step by step and hands it
 * out as a pointer to const once key, DNSKEY and key tag are in place. Sign then only reads that
 * key and keeps its working state in a context of its own call. The digest and the ECDSA field
 * size stored by Generate decide how Sign runs and whether its result is converted.
 */
#include "zone_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace quillon::standin {

// Owns the OpenSSL key: the destructor frees pkey, and EVP_PKEY_free accepts null, so a failed
// generation needs no extra cleanup. md points to a digest OpenSSL keeps, which is not freed.
struct ZoneSigner::Key {
  EVP_PKEY* pkey = nullptr;
  const EVP_MD* md = nullptr;   // null for Ed25519 and Ed448
  std::size_t ecdsa_field = 0;  // bytes of r and of s; 0 for other algorithms
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Gives the number big-endian without leading zero bytes, or an empty result when the key has no
// such parameter.
DnsBytes BignumBytes(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return {};
  DnsBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

}  // namespace

// Defined here because unique_ptr needs the complete Key to delete it, and the header only
// declares that type.
ZoneSigner::~ZoneSigner() = default;

Result<std::shared_ptr<const ZoneSigner>> ZoneSigner::Generate(std::uint8_t algorithm, std::uint16_t flags) {
  std::shared_ptr<ZoneSigner> signer(new ZoneSigner());
  signer->key_ = std::make_unique<Key>();
  Key& key = *signer->key_;
  DnsBytes public_key;
  switch (algorithm) {
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512: {
      key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
      if (key.pkey == nullptr) break;
      const DnsBytes e = BignumBytes(key.pkey, OSSL_PKEY_PARAM_RSA_E);
      // With OpenSSL's default exponent 65537 the result is 03, 01 00 01, then 256 bytes of
      // modulus: 260 bytes.
      const DnsBytes n = BignumBytes(key.pkey, OSSL_PKEY_PARAM_RSA_N);
      // RFC 3110: exponent length, exponent, modulus.
      public_key.push_back(static_cast<std::uint8_t>(e.size()));
      public_key.insert(public_key.end(), e.begin(), e.end());
      public_key.insert(public_key.end(), n.begin(), n.end());
      key.md = algorithm == kDnssecAlgRsaSha256 ? EVP_sha256() : EVP_sha512();
      break;
    }
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384: {
      const bool p256 = algorithm == kDnssecAlgEcdsaP256Sha256;
      key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", p256 ? "P-256" : "P-384");
      if (key.pkey == nullptr) break;
      key.ecdsa_field = p256 ? 32 : 48;
      // One form byte plus X and Y: 65 bytes for P-256, 97 for P-384. Another length leaves
      // public_key empty, which the check after the switch turns into an error.
      DnsBytes point(1 + 2 * key.ecdsa_field);
      std::size_t length = 0;
      if (EVP_PKEY_get_octet_string_param(key.pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                          &length) != 1 ||
          length != point.size()) {
        break;
      }
      // RFC 6605: X and Y without the 0x04 of the uncompressed form.
      public_key.assign(point.begin() + 1, point.end());
      key.md = p256 ? EVP_sha256() : EVP_sha384();
      break;
    }
    case kDnssecAlgEd25519:
    case kDnssecAlgEd448: {
      const bool ed25519 = algorithm == kDnssecAlgEd25519;
      key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, ed25519 ? "ED25519" : "ED448");
      if (key.pkey == nullptr) break;
      // RFC 8080: the raw public key, 32 or 57 bytes.
      public_key.resize(ed25519 ? 32 : 57);
      std::size_t length = public_key.size();
      if (EVP_PKEY_get_raw_public_key(key.pkey, public_key.data(), &length) != 1) public_key.clear();
      break;
    }
    default:
      return Fail("dns: DNSSEC algorithm " + std::to_string(algorithm) + " cannot be signed with");
  }
  if (key.pkey == nullptr || public_key.empty()) {
    ERR_clear_error();
    return Fail("dns: no key of DNSSEC algorithm " + std::to_string(algorithm) + " could be made");
  }
  signer->dnskey_ = DnskeyData{flags, kDnskeyProtocol, algorithm, std::move(public_key)};
  signer->key_tag_ = DnskeyKeyTag(signer->dnskey_);
  return std::shared_ptr<const ZoneSigner>(std::move(signer));
}

Result<DnsBytes> ZoneSigner::Sign(std::span<const std::uint8_t> data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  DnsBytes sig;
  // The first EVP_DigestSign, without a buffer, only asks for the size. For ECDSA that is an upper
  // bound, so the buffer is cut to the real length after the second call.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, key_->md, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(length);
    ok = EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size()) == 1;
    sig.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return Fail("dns: signing failed");
  }
  if (key_->ecdsa_field == 0) return sig;
  // ECDSA: OpenSSL's DER SEQUENCE to r and s of the curve's size.
  const unsigned char* p = sig.data();
  // Parsing advances the pointer it is given, hence the copy p.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (parsed == nullptr) return Fail("dns: signing gave no ECDSA signature");
  DnsBytes out(2 * key_->ecdsa_field);
  const int field = static_cast<int>(key_->ecdsa_field);
  // Pads on the left with zeros: an r of 31 bytes on P-256 gets one 00 in front, so s starts at
  // byte 32 regardless.
  const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(parsed), out.data(), field) == field &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), out.data() + field, field) == field;
  ECDSA_SIG_free(parsed);
  if (!fits) return Fail("dns: signing gave an ECDSA signature out of range");
  return out;
}

}  // namespace quillon::standin
