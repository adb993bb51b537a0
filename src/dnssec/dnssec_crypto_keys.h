// What both sides of dnssec_crypto share: the public keys of DNSKEY
// records taken apart and checked before any library sees them, so that
// OpenSSL and BCrypt accept and refuse the same keys, and what each side
// offers the one choice among the algorithms (VerifyDnssecSignature in
// dnssec_crypto.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dnssec/dnssec_crypto.h"
#include "text/error.h"

namespace quillon::dnssec_crypto {

// An RSA public key of RFC 3110: exponent and modulus, big-endian, without
// leading zero bytes.
struct RsaKey {
  std::span<const std::uint8_t> exponent;
  std::span<const std::uint8_t> modulus;
  std::size_t modulus_bits = 0;
};

// Takes the key of an RSA algorithm (8 or 10) apart; fails on a key that
// does not read, on leading zero bytes, and on a modulus outside the sizes
// the algorithm allows (RFC 5702: 512 to 4096 bits for SHA-256, 1024 to
// 4096 for SHA-512).
Result<RsaKey> ParseRsaKey(std::uint8_t algorithm, std::span<const std::uint8_t> key);

// Bytes of one coordinate (and of r and of s) of the algorithm's curve: 32
// for P-256, 48 for P-384, 0 for other algorithms.
std::size_t EcdsaFieldBytes(std::uint8_t algorithm);

// Checks that an ECDSA key has two coordinates of the curve's size.
Status CheckEcdsaKeySize(std::uint8_t algorithm, std::span<const std::uint8_t> key);

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// The digest an RSA or ECDSA algorithm signs: SHA-256 for 8 and 13,
// SHA-512 for 10, SHA-384 for 14.
DnssecHash SignatureHash(std::uint8_t algorithm);

// The checks each side makes with its library, the algorithm supported and
// the key's form already checked: true when the signature verifies, false
// when it does not (a signature of the wrong size included), an error when
// the library does not take the key.
Result<bool> VerifyRsa(std::uint8_t algorithm, const RsaKey& key, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature);
Result<bool> VerifyEcdsa(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature);
Result<bool> VerifyEd25519(std::span<const std::uint8_t, kEd25519KeyBytes> public_key,
                           std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t, kEd25519SignatureBytes> signature);

}  // namespace quillon::dnssec_crypto
