// The parts of dnssec_crypto that do not depend on the library: the
// algorithms offered, the choice among them and the checks of keys before
// use.
#include "dnssec/dnssec_crypto.h"

#include <string>

#include "dnssec/dnssec_crypto_keys.h"

namespace quillon {

// The list must match the cases of VerifyDnssecSignature: a number accepted here but without a
// case there would end in the unsupported-algorithm error. RSA/SHA-1 and Ed448 have constants in
// the header but give false here.
bool DnssecAlgorithmSupported(std::uint8_t algorithm) {
  switch (algorithm) {
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512:
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384:
    case kDnssecAlgEd25519:
      return true;
    default:
      return false;
  }
}

Result<bool> VerifyDnssecSignature(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t> signature) {
  using namespace dnssec_crypto;
  switch (algorithm) {
    case kDnssecAlgRsaSha256:
    case kDnssecAlgRsaSha512: {
      auto rsa = ParseRsaKey(algorithm, public_key);
      if (!rsa) return Fail(rsa.error());
      return VerifyRsa(algorithm, *rsa, data, signature);
    }
    case kDnssecAlgEcdsaP256Sha256:
    case kDnssecAlgEcdsaP384Sha384:
      if (auto ok = CheckEcdsaKeySize(algorithm, public_key); !ok) return Fail(ok.error());
      return VerifyEcdsa(algorithm, public_key, data, signature);
    case kDnssecAlgEd25519:
      if (public_key.size() != kEd25519KeyBytes) {
        return Fail("Ed25519 key is " + std::to_string(public_key.size()) + " bytes, not 32");
      }
      // The size has to be tested before the conversion below: first<64>() on a shorter span is
      // undefined, and on a longer one it would drop the extra bytes. The key is tested earlier
      // still, so a bad key is an error even when the signature has the wrong size too.
      if (signature.size() != kEd25519SignatureBytes) return false;
      return VerifyEd25519(public_key.first<kEd25519KeyBytes>(), data,
                           signature.first<kEd25519SignatureBytes>());
    default:
      return Fail(Error::Of(kDnssecUnsupportedAlgorithm,
                            "DNSSEC algorithm " + std::to_string(algorithm) + " is not supported"));
  }
}

namespace dnssec_crypto {

// The default takes in 8 and 13, but also every number not listed. A new algorithm with another
// digest needs its own case, or it would be checked with SHA-256.
DnssecHash SignatureHash(std::uint8_t algorithm) {
  switch (algorithm) {
    case kDnssecAlgRsaSha512:
      return DnssecHash::kSha512;
    case kDnssecAlgEcdsaP384Sha384:
      return DnssecHash::kSha384;
    default:
      return DnssecHash::kSha256;
  }
}

// The spans of the result point into key, so the caller must keep those bytes alive as long as the
// RsaKey. A key of 03 01 00 01 and 256 more bytes gives the exponent 01 00 01 and a 256-byte
// modulus.
Result<RsaKey> ParseRsaKey(std::uint8_t algorithm, std::span<const std::uint8_t> key) {
  const std::string what = "RSA key of algorithm " + std::to_string(algorithm);
  if (key.empty()) return Fail(what + " is empty");
  std::size_t exponent_length = key[0];
  std::size_t at = 1;
  if (exponent_length == 0) {
    // A long exponent: its length follows in two bytes.
    if (key.size() < 3) return Fail(what + " ends inside its exponent length");
    exponent_length = (static_cast<std::size_t>(key[1]) << 8) | key[2];
    at = 3;
  }
  if (exponent_length == 0) return Fail(what + " has an empty exponent");
  // The subtraction cannot wrap, as the key has at least one byte when at is 1 and three when it
  // is 3. Equality fails too, so the modulus has at least one byte and modulus[0] below can be
  // read.
  if (key.size() - at <= exponent_length) return Fail(what + " has no modulus after its exponent");
  RsaKey rsa;
  rsa.exponent = key.subspan(at, exponent_length);
  rsa.modulus = key.subspan(at + exponent_length);
  if (rsa.exponent[0] == 0 || rsa.modulus[0] == 0) return Fail(what + " has a leading zero byte");
  if (rsa.exponent.size() > rsa.modulus.size())
    return Fail(what + " has an exponent longer than its modulus");
  // Counts the significant bits of the first byte. A 256-byte modulus starting with 0xC5 has 255 *
  // 8 + 8 = 2048 bits, one starting with 0x01 has 2041.
  std::size_t top_bits = 0;
  for (unsigned v = rsa.modulus[0]; v != 0; v >>= 1) ++top_bits;
  rsa.modulus_bits = (rsa.modulus.size() - 1) * 8 + top_bits;
  const std::size_t smallest = algorithm == kDnssecAlgRsaSha512 ? 1024 : 512;
  if (rsa.modulus_bits < smallest || rsa.modulus_bits > 4096) {
    return Fail(what + " has a modulus of " + std::to_string(rsa.modulus_bits) + " bits, outside " +
                std::to_string(smallest) + " to 4096");
  }
  return rsa;
}

std::size_t EcdsaFieldBytes(std::uint8_t algorithm) {
  if (algorithm == kDnssecAlgEcdsaP256Sha256) return 32;
  if (algorithm == kDnssecAlgEcdsaP384Sha384) return 48;
  return 0;
}

// Only the length is judged, 64 bytes for P-256 and 96 for P-384; whether the point lies on the
// curve is left to the library.
Status CheckEcdsaKeySize(std::uint8_t algorithm, std::span<const std::uint8_t> key) {
  const std::size_t field = EcdsaFieldBytes(algorithm);
  if (key.size() != 2 * field) {
    return Fail("ECDSA key of algorithm " + std::to_string(algorithm) + " is " + std::to_string(key.size()) +
                " bytes, not " + std::to_string(2 * field));
  }
  return {};
}

}  // namespace dnssec_crypto
}  // namespace quillon
