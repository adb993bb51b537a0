// Ed25519 signature verification (RFC 8032), our own, in portable C++: for
// Windows, whose BCrypt has no Ed25519. Verify-only and not constant-time:
// it handles public keys and signatures, never a secret.
#pragma once

#include <cstdint>
#include <span>

namespace quillon {

// True when the 64-byte signature of the message verifies with the 32-byte
// public key: the key decodes to a point of the curve, S is below the group
// order L, and [S]B = R + [SHA-512(R || A || M)]A, with the sum compared in
// its encoded form. False in every other case.
bool Ed25519Verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature);

// SHA-512 of the data (FIPS 180-4), which Ed25519 is built on.
void Ed25519Sha512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> digest);

}  // namespace quillon
