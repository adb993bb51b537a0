// The cryptography DNSSEC needs: the digests of DS records and the check of
// one signature with one public key in DNSKEY form. Knows algorithm numbers
// and key formats, nothing of records or zones. OpenSSL on POSIX
// (dnssec_crypto_openssl.cpp), BCrypt with our own Ed25519 on Windows
// (dnssec_crypto_win32.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// Algorithm numbers (IANA "DNS Security Algorithm Numbers").
inline constexpr std::uint8_t kDnssecAlgRsaMd5 = 1;
inline constexpr std::uint8_t kDnssecAlgRsaSha1 = 5;
inline constexpr std::uint8_t kDnssecAlgRsaSha1Nsec3 = 7;
inline constexpr std::uint8_t kDnssecAlgRsaSha256 = 8;
inline constexpr std::uint8_t kDnssecAlgRsaSha512 = 10;
inline constexpr std::uint8_t kDnssecAlgEcdsaP256Sha256 = 13;
inline constexpr std::uint8_t kDnssecAlgEcdsaP384Sha384 = 14;
inline constexpr std::uint8_t kDnssecAlgEd25519 = 15;
inline constexpr std::uint8_t kDnssecAlgEd448 = 16;

enum class DnssecHash { kSha1, kSha256, kSha384, kSha512 };

// The digest of the data.
Result<DnsBytes> DnssecDigest(DnssecHash hash, std::span<const std::uint8_t> data);

// RSA/SHA-256, RSA/SHA-512, ECDSA P-256 and P-384, Ed25519.
bool DnssecAlgorithmSupported(std::uint8_t algorithm);

// The error of a signature check whose algorithm is not supported.
inline constexpr ErrorKind kDnssecUnsupportedAlgorithm{"DNSSEC algorithm is not supported"};

// Checks a signature over the data with the public key in the form a
// DNSKEY carries it (RSA: RFC 3110; ECDSA: the point's X and Y, RFC 6605;
// Ed25519: the 32 bytes of RFC 8080), the signature in the form an RRSIG
// carries it (ECDSA: r and s, each of the curve's size). True when it
// verifies, false when it does not (a signature of the wrong size
// included); an error when the key cannot be used (kDnssecUnsupportedAlgorithm,
// or a key of the wrong form or size).
Result<bool> VerifyDnssecSignature(std::uint8_t algorithm, std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t> signature);

}  // namespace quillon
