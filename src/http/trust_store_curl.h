// Where the HTTPS client on libcurl finds the certificates it trusts: a
// file (SSL_CERT_FILE, else libcurl's built-in bundle) asked first, then
// folders of hashed links (SSL_CERT_DIR, colon-separated, else libcurl's
// built-in folder), with the outcome libcurl's own loading has, but without
// decoding every certificate of a bundle at every start (that is most of a
// run's work).
//
//   - The file is read and checked once per request: every block must be a
//     plain certificate that OpenSSL decodes, or libcurl loads the file
//     itself (and gives its own error for a damaged one). Its certificates
//     are decoded only when a chain asks for their subject.
//   - The lookup asks the file, then the folders, as OpenSSL asks the
//     certificates libcurl loaded and then the folders: the certificates of
//     the file with a name are in the store before any of the folders'.
//   - libcurl's own loading is kept for a file that is not only plain
//     certificates, for a proxy reached over TLS (whose handshake would see
//     the same lookups), where libcurl has no folder, and where libcurl's
//     TLS library is not the OpenSSL this program is linked with.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quillon {

// A certificate of a PEM file: its DER bytes and, where this program derives
// it, the canonical form of its subject name (what OpenSSL compares names
// by); without it OpenSSL compares.
struct PemCertificate {
  std::vector<std::uint8_t> der;
  std::optional<std::vector<std::uint8_t>> canonical_subject;
};

// The certificates of the file's text, in their order; nullopt unless the
// text is one or more "CERTIFICATE" blocks without headers (text between
// blocks allowed, as OpenSSL allows it) whose every certificate OpenSSL
// decodes.
std::optional<std::vector<PemCertificate>> ReadPemCertificates(std::string_view text);

// OpenSSL's canonical form of a DER-encoded name (X509_NAME_cmp compares
// these bytes, X509_NAME_hash_ex hashes them); nullopt for a name this
// program leaves to OpenSSL: one it would not decode, multi-valued parts,
// string types other than UTF8, Printable, T61, IA5, Universal and BMP.
std::optional<std::vector<std::uint8_t>> CanonicalName(std::span<const std::uint8_t> der);

// The canonical subject of a DER certificate that OpenSSL is sure to
// decode, checked without OpenSSL; nullopt when that is not certain (a
// damaged certificate, or a form this check does not vouch for).
std::optional<std::vector<std::uint8_t>> CertificateSubject(std::span<const std::uint8_t> der);

// Whether libcurl's TLS back end, as curl_easy_getinfo(CURLINFO_TLS_SSL_PTR)
// and curl_version_info() report it, is the OpenSSL this program is linked
// with, whose SSL_CTX the context callback may then use.
bool IsLinkedOpenSsl(curl_sslbackend backend, std::string_view ssl_version);

// The trust settings of one transfer, chosen from the environment.
class TrustStore {
 public:
  // Sets the handle's certificate options after curl_easy_reset; `tls_proxy`
  // tells that the transfer goes through a proxy reached over TLS. The
  // object must live until the transfer ends.
  void Apply(CURL* curl, bool tls_proxy);

  // Whether Apply chose the lazy lookup (false: libcurl's own loading).
  bool lazy() const { return file_ != nullptr; }

  // What the SSL-context callback does: gives the context a new store that
  // keeps the verification settings of the one it had and asks the file,
  // then the folders. Whatever the old store held (OpenSSL's default paths,
  // which a libcurl built with its CA fall-back adds) goes with it.
  bool Install(ssl_ctx_st* ctx) const;

 private:
  static CURLcode OnSslContext(CURL* curl, void* ssl_ctx, void* self);

  std::shared_ptr<const std::vector<PemCertificate>> file_;
  std::vector<std::string> folders_;
};

}  // namespace quillon
