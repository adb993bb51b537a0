// Where the HTTPS client on libcurl finds the certificates it trusts: a
// file (SSL_CERT_FILE, else libcurl's built-in bundle) asked first, then a
// folder of hashed links (SSL_CERT_DIR, else libcurl's built-in folder), as
// libcurl itself would set them up, but without decoding every certificate
// of a bundle at every start (that is most of a run's work).
//
//   - Neither variable set, and the system folder holds the hashed links
//     that update-ca-certificates and c_rehash make beside the bundle they
//     make from the same certificates, at least one for each block of the
//     bundle: only the folder is asked, and OpenSSL reads the one
//     certificate a chain needs.
//   - Otherwise the file is looked up lazily: its blocks are read once, and
//     only certificates whose subject a chain asks for are decoded. Then the
//     folder, as before.
//   - A file the lazy lookup does not take (anything but certificates in it,
//     unreadable, no certificate at all) and a proxy reached over TLS (whose
//     handshake would see the same lookups) keep libcurl's own loading, and
//     with it libcurl's errors.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The certificates of a PEM file, each with the bytes of its subject name.
struct PemCertificate {
  std::vector<std::uint8_t> der;
  std::size_t subject_offset = 0;
  std::size_t subject_size = 0;

  std::span<const std::uint8_t> subject() const {
    return std::span<const std::uint8_t>(der).subspan(subject_offset, subject_size);
  }
};

// The certificates of the file's text, in their order; nullopt unless the
// text is one or more "CERTIFICATE" blocks (junk between blocks allowed, as
// OpenSSL allows it) that each reach their subject name.
std::optional<std::vector<PemCertificate>> ReadPemCertificates(std::string_view text);

// The trust settings of one transfer, chosen from the environment.
class TrustStore {
 public:
  // Sets the handle's certificate options after curl_easy_reset; `tls_proxy`
  // tells that the transfer goes through a proxy reached over TLS. The
  // object must live until the transfer ends.
  void Apply(CURL* curl, bool tls_proxy);

 private:
  static CURLcode AddLookups(CURL* curl, void* ssl_ctx, void* self);

  std::shared_ptr<const std::vector<PemCertificate>> file_;
  std::string folder_;
};

}  // namespace quillon
