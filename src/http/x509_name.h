// X.509 names as the trust store compares them: a strict DER reader, the
// canonical form OpenSSL compares and hashes names by, and the subject of
// a certificate that OpenSSL is sure to decode, all without OpenSSL. Reads
// bytes anyone who can write a certificate bundle controls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillon {

// OpenSSL's canonical form of a DER-encoded name (X509_NAME_cmp compares
// these bytes, X509_NAME_hash_ex hashes them); nullopt for a name this
// program leaves to OpenSSL: one it would not decode, multi-valued parts,
// string types other than UTF8, Printable, T61, IA5, Universal and BMP.
std::optional<std::vector<std::uint8_t>> CanonicalName(std::span<const std::uint8_t> der);

// The canonical subject of a DER certificate that OpenSSL is sure to
// decode, checked without OpenSSL; nullopt when that is not certain (a
// damaged certificate, or a form this check does not vouch for).
std::optional<std::vector<std::uint8_t>> CertificateSubject(std::span<const std::uint8_t> der);

// Buffers reused from one name to the next.
struct X509NameScratch {
  std::vector<std::uint8_t> utf8;
  std::vector<std::uint8_t> value;
};

// The subject of a certificate read by ParseCertificate: its DER bytes
// inside the certificate, and their canonical form.
struct ParsedCertificate {
  std::span<const std::uint8_t> subject;
  std::vector<std::uint8_t> canonical_subject;
};

// CertificateSubject with the subject's bytes as well, reusing `scratch`
// over many certificates.
std::optional<ParsedCertificate> ParseCertificate(std::span<const std::uint8_t> der,
                                                  X509NameScratch& scratch);

}  // namespace quillon
