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

// NTSTATUS is signed and failures have the top bit set, so they are negative. A signature mismatch
// is such a failure status too.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// The provider of the algorithm, opened on first use; null when it cannot
// be opened.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm) {
  // The handle is not closed here; callers hold it in a function-local static, so this must not be
  // called once per check.
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE HashProvider(DnssecHash hash) {
  // The first call opens all four providers, whichever hash was requested, and C++ makes this
  // initialisation happen once even with several threads. A provider that fails to open stays null
  // for the rest of the process, so callers have to test the result.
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
  // A copy would destroy the same BCrypt key twice.
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // Meant for one import into an empty KeyHandle: a second one would overwrite the first handle
  // without destroying it.
  BCRYPT_KEY_HANDLE* out() { return &key_; }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// Tests the provider for null on behalf of VerifyRsa and VerifyEcdsa, which pass their statics
// unchecked. The blob is not const because BCrypt takes it as writable memory.
Status ImportKey(BCRYPT_ALG_HANDLE provider, const wchar_t* blob_type, std::vector<UCHAR>& blob,
                 KeyHandle& key, const std::string& what) {
  if (provider == nullptr) return Fail(what + ": the BCrypt provider cannot be opened");
  if (!Succeeded(BCryptImportKeyPair(provider, nullptr, blob_type, key.out(), blob.data(),
                                     static_cast<ULONG>(blob.size()), 0))) {
    return Fail(what + " is not accepted");
  }
  return {};
}

// BCrypt expects the numbers right behind the header, without gaps and in a fixed order: exponent
// then modulus for RSA, X then Y for a curve. An RSA header of 24 bytes, an exponent of 3 and a
// modulus of 256 make a blob of 283. Header is copied bytewise, so it must be a plain struct.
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
  // BCryptVerifySignature takes the digest rather than the data, so the hashing comes first. A
  // failure of it is an error, whereas any failing status of the check itself becomes false.
  auto digest = DnssecDigest(hash, data);
  if (!digest) return Fail(digest.error());
  // BCrypt takes the signature as writable memory, though it only reads it.
  std::vector<UCHAR> sig(signature.begin(), signature.end());
  const NTSTATUS status =
      BCryptVerifySignature(key.get(), padding, digest->data(), static_cast<ULONG>(digest->size()),
                            sig.data(), static_cast<ULONG>(sig.size()), flags);
  return Succeeded(status);
}

}  // namespace

Result<DnsBytes> DnssecDigest(DnssecHash hash, std::span<const std::uint8_t> data) {
  BCRYPT_ALG_HANDLE provider = HashProvider(hash);
  if (provider == nullptr) return Fail("digest: the BCrypt provider cannot be opened");
  DWORD length = 0;
  ULONG got = 0;
  // The length is taken from the provider because BCryptFinishHash wants a buffer of exactly the
  // digest's size, such as 32 bytes for SHA-256.
  if (!Succeeded(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                   sizeof length, &got, 0))) {
    return Fail("digest: its length is not known");
  }
  BCRYPT_HASH_HANDLE handle = nullptr;
  // With no buffer given for the hash object, BCrypt allocates it and BCryptDestroyHash frees it.
  if (!Succeeded(BCryptCreateHash(provider, &handle, nullptr, 0, nullptr, 0, 0))) {
    return Fail("digest cannot be computed");
  }
  DnsBytes out(length);
  // BCrypt takes the input as writable memory, though it only reads it.
  const bool ok = Succeeded(BCryptHashData(handle, const_cast<PUCHAR>(data.data()),
                                           static_cast<ULONG>(data.size()), 0)) &&
                  Succeeded(BCryptFinishHash(handle, out.data(), static_cast<ULONG>(out.size()), 0));
  // Destroyed before ok is looked at, so that success and failure both release the handle.
  BCryptDestroyHash(handle);
  if (!ok) return Fail("digest cannot be computed");
  return out;
}

namespace dnssec_crypto {

Result<bool> VerifyRsa(std::uint8_t algorithm, const RsaKey& rsa, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_RSA_ALGORITHM);
  // The braces set all fields to zero, which leaves the two prime lengths at 0, as a public key
  // has no primes.
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  // The exact bit count, not the byte count times 8: 2041 for a 256-byte modulus that starts with
  // 0x01.
  header.BitLength = static_cast<ULONG>(rsa.modulus_bits);
  header.cbPublicExp = static_cast<ULONG>(rsa.exponent.size());
  header.cbModulus = static_cast<ULONG>(rsa.modulus.size());
  std::vector<UCHAR> blob = Blob(header, {rsa.exponent, rsa.modulus});
  KeyHandle key;
  if (auto ok = ImportKey(provider, BCRYPT_RSAPUBLIC_BLOB, blob, key,
                          "RSA key of algorithm " + std::to_string(algorithm));
      !ok) {
    return Fail(ok.error());
  }
  const DnssecHash hash = SignatureHash(algorithm);
  // PKCS#1 v1.5 puts the digest's identifier into the signed block, so BCrypt must be told which
  // one to expect. Two choices are enough, since SignatureHash gives SHA-256 for algorithm 8 and
  // SHA-512 for 10.
  BCRYPT_PKCS1_PADDING_INFO padding{hash == DnssecHash::kSha256 ? BCRYPT_SHA256_ALGORITHM
                                                                : BCRYPT_SHA512_ALGORITHM};
  return VerifyHashed(key, &padding, hash, data, signature, BCRYPT_PAD_PKCS1);
}

Result<bool> VerifyEcdsa(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  const bool p256 = algorithm == kDnssecAlgEcdsaP256Sha256;
  static const BCRYPT_ALG_HANDLE provider256 = Provider(BCRYPT_ECDSA_P256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE provider384 = Provider(BCRYPT_ECDSA_P384_ALGORITHM);
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = p256 ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
  // The size of one coordinate, not of the whole key: 32 for P-256, with 64 bytes of X and Y
  // following the header.
  header.cbKey = static_cast<ULONG>(EcdsaFieldBytes(algorithm));
  std::vector<UCHAR> blob = Blob(header, {public_key});
  KeyHandle key;
  // Imported before the signature's size is tested, so that an unusable key is an error here in
  // the same cases as with OpenSSL.
  if (auto ok = ImportKey(p256 ? provider256 : provider384, BCRYPT_ECCPUBLIC_BLOB, blob, key,
                          "ECDSA key of algorithm " + std::to_string(algorithm));
      !ok) {
    return Fail(ok.error());
  }
  // BCrypt takes r and s as they stand in the RRSIG.
  if (signature.size() != 2 * EcdsaFieldBytes(algorithm)) return false;
  // ECDSA has no padding, hence the null pointer and the flags of 0.
  return VerifyHashed(key, nullptr, SignatureHash(algorithm), data, signature, 0);
}

Result<bool> VerifyEd25519(std::span<const std::uint8_t, kEd25519KeyBytes> public_key,
                           std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t, kEd25519SignatureBytes> signature) {
  // The data goes in undigested, because Ed25519 hashes the message itself together with parts of
  // the signature and key.
  return Ed25519Verify(public_key, data, signature);
}

}  // namespace dnssec_crypto
}  // namespace quillon
