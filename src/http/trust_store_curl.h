// Where the HTTPS client on libcurl finds the certificates it trusts: the
// file (SSL_CERT_FILE, else libcurl's bundle), then the folders of hashed
// links (SSL_CERT_DIR, else libcurl's folder), with the outcome of libcurl's
// own loading, but decoding a bundle's certificates only when a chain asks
// for their subject: decoding all of them is most of a run's work.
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

// Whether libcurl's TLS back end, as curl_easy_getinfo(CURLINFO_TLS_SSL_PTR)
// and curl_version_info() report it, is the OpenSSL this program is linked
// with, whose SSL_CTX the context callback may then use.
bool IsLinkedOpenSsl(curl_sslbackend backend, std::string_view ssl_version);

// The trust settings of one transfer, chosen from the environment.
class TrustStore {
 public:
  // Sets the handle's certificate options after curl_easy_reset; `tls_proxy`
  // tells that the transfer goes through a proxy reached over TLS. libcurl
  // loads the trust itself for a file that is not only plain certificates,
  // a TLS proxy (whose handshake would see the same lookups), no folder, or
  // a TLS library other than the OpenSSL linked here. The object must live
  // until the transfer ends.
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
