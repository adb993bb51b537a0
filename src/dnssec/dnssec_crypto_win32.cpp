// dnssec_crypto on Windows: BCrypt for the digests, RSA PKCS#1 v1.5 and
// ECDSA; Ed25519, which BCrypt lacks, through ed25519_verify. The
// algorithm providers are opened once and kept for the life of the
// process: BCrypt allows them to be used from several threads at once.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "dnssec/dnssec_crypto.h"
#include "dnssec/dnssec_crypto_keys.h"
#include "dnssec/ed25519_verify.h"

namespace quillon {
namespace {

using dnssec_crypto::kEd25519KeyBytes;
using dnssec_crypto::kEd25519SignatureBytes;

bool Succeeded(NTSTATUS status) { return status >= 0; }

// The provider of the algorithm, opened on first use; null when it cannot
// be opened.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE HashProvider(DnssecHash hash) {
  static const BCRYPT_ALG_HANDLE sha1 = Provider(BCRYPT_SHA1_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha256 = Provider(BCRYPT_SHA256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha384 = Provider(BCRYPT_SHA384_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha512 = Provider(BCRYPT_SHA512_ALGORITHM);
  switch (hash) {
    case DnssecHash::kSha1:
      return sha1;
    case DnssecHash::kSha256:
      return sha256;
    case DnssecHash::kSha384:
      return sha384;
    case DnssecHash::kSha512:
      return sha512;
  }
  return nullptr;
}

// Closes a key handle on every way out.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_ != nullptr) BCryptDestroyKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  BCRYPT_KEY_HANDLE* out() { return &key_; }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

Status ImportKey(BCRYPT_ALG_HANDLE provider, const wchar_t* blob_type, std::vector<UCHAR>& blob,
                 KeyHandle& key, const std::string& what) {
  if (provider == nullptr) return Fail(what + ": the BCrypt provider cannot be opened");
  if (!Succeeded(BCryptImportKeyPair(provider, nullptr, blob_type, key.out(), blob.data(),
                                     static_cast<ULONG>(blob.size()), 0))) {
    return Fail(what + " is not accepted");
  }
  return {};
}

template <typename Header>
std::vector<UCHAR> Blob(const Header& header, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<UCHAR> blob(sizeof header);
  std::memcpy(blob.data(), &header, sizeof header);
  for (const auto& part : parts) blob.insert(blob.end(), part.begin(), part.end());
  return blob;
}

Result<bool> VerifyHashed(const KeyHandle& key, void* padding, DnssecHash hash,
                          std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                          ULONG flags) {
  auto digest = DnssecDigest(hash, data);
  if (!digest) return Fail(digest.error());
  // BCrypt takes the signature as writable memory, though it only reads it.
  std::vector<UCHAR> sig(signature.begin(), signature.end());
  const NTSTATUS status =
      BCryptVerifySignature(key.get(), padding, digest->data(), static_cast<ULONG>(digest->size()),
                            sig.data(), static_cast<ULONG>(sig.size()), flags);
  return Succeeded(status);
}

Result<bool> VerifyRsa(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                       std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  auto rsa = dnssec_crypto::ParseRsaKey(algorithm, public_key);
  if (!rsa) return Fail(rsa.error());
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_RSA_ALGORITHM);
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = static_cast<ULONG>(rsa->modulus_bits);
  header.cbPublicExp = static_cast<ULONG>(rsa->exponent.size());
  header.cbModulus = static_cast<ULONG>(rsa->modulus.size());
  std::vector<UCHAR> blob = Blob(header, {rsa->exponent, rsa->modulus});
  KeyHandle key;
  if (auto ok = ImportKey(provider, BCRYPT_RSAPUBLIC_BLOB, blob, key,
                          "RSA key of algorithm " + std::to_string(algorithm));
      !ok) {
    return Fail(ok.error());
  }
  const bool sha256 = algorithm == kDnssecAlgRsaSha256;
  BCRYPT_PKCS1_PADDING_INFO padding{sha256 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA512_ALGORITHM};
  return VerifyHashed(key, &padding, sha256 ? DnssecHash::kSha256 : DnssecHash::kSha512, data, signature,
                      BCRYPT_PAD_PKCS1);
}

Result<bool> VerifyEcdsa(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  if (auto ok = dnssec_crypto::CheckEcdsaKeySize(algorithm, public_key); !ok) return Fail(ok.error());
  const bool p256 = algorithm == kDnssecAlgEcdsaP256Sha256;
  static const BCRYPT_ALG_HANDLE provider256 = Provider(BCRYPT_ECDSA_P256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE provider384 = Provider(BCRYPT_ECDSA_P384_ALGORITHM);
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = p256 ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
  header.cbKey = static_cast<ULONG>(dnssec_crypto::EcdsaFieldBytes(algorithm));
  std::vector<UCHAR> blob = Blob(header, {public_key});
  KeyHandle key;
  if (auto ok = ImportKey(p256 ? provider256 : provider384, BCRYPT_ECCPUBLIC_BLOB, blob, key,
                          "ECDSA key of algorithm " + std::to_string(algorithm));
      !ok) {
    return Fail(ok.error());
  }
  // BCrypt takes r and s as they stand in the RRSIG.
  if (signature.size() != 2 * dnssec_crypto::EcdsaFieldBytes(algorithm)) return false;
  return VerifyHashed(key, nullptr, p256 ? DnssecHash::kSha256 : DnssecHash::kSha384, data, signature, 0);
}

}  // namespace

Result<DnsBytes> DnssecDigest(DnssecHash hash, std::span<const std::uint8_t> data) {
  BCRYPT_ALG_HANDLE provider = HashProvider(hash);
  if (provider == nullptr) return Fail("digest: the BCrypt provider cannot be opened");
  DWORD length = 0;
  ULONG got = 0;
  if (!Succeeded(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                   sizeof length, &got, 0))) {
    return Fail("digest: its length is not known");
  }
  BCRYPT_HASH_HANDLE handle = nullptr;
  if (!Succeeded(BCryptCreateHash(provider, &handle, nullptr, 0, nullptr, 0, 0))) {
    return Fail("digest cannot be computed");
  }
  DnsBytes out(length);
  // BCrypt takes the input as writable memory, though it only reads it.
  const bool ok = Succeeded(BCryptHashData(handle, const_cast<PUCHAR>(data.data()),
                                           static_cast<ULONG>(data.size()), 0)) &&
                  Succeeded(BCryptFinishHash(handle, out.data(), static_cast<ULONG>(out.size()), 0));
  BCryptDestroyHash(handle);
  if (!ok) return Fail("digest cannot be computed");
  return out;
}

Result<bool> VerifyDnssecSignature(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t> signature) {
  switch (algorithm) {
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512:
      return VerifyRsa(algorithm, public_key, data, signature);
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384:
      return VerifyEcdsa(algorithm, public_key, data, signature);
    case kDnssecAlgEd25519:
      if (public_key.size() != kEd25519KeyBytes) {
        return Fail("Ed25519 key is " + std::to_string(public_key.size()) + " bytes, not 32");
      }
      if (signature.size() != kEd25519SignatureBytes) return false;
      return Ed25519Verify(public_key.first<kEd25519KeyBytes>(), data,
                           signature.first<kEd25519SignatureBytes>());
    default:
      return Fail(Error::Of(kDnssecUnsupportedAlgorithm,
                            "DNSSEC algorithm " + std::to_string(algorithm) + " is not supported"));
  }
}

}  // namespace quillon
