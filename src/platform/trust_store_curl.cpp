// The trust settings of the HTTPS client on libcurl; see trust_store_curl.h.
#include "platform/trust_store_curl.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/http_client_common.h"

namespace quillon {
namespace {

// ---- DER, as far as a certificate's subject ------------------------------------

// One DER element: its tag, all its bytes and its contents.
struct DerElement {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole;
  std::span<const std::uint8_t> contents;
};

// The element at the start of the bytes; nullopt when its length is not
// DER (indefinite, or more than four bytes) or runs past the end.
std::optional<DerElement> ReadDer(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t pos = 2;
  std::size_t length = in[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() - pos < count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[pos++];
  }
  if (in.size() - pos < length) return std::nullopt;
  return DerElement{in[0], in.first(pos + length), in.subspan(pos, length)};
}

constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerVersionTag = 0xa0;  // [0] EXPLICIT, the version

// Where the subject name of a certificate lies in its DER bytes:
// Certificate { TBSCertificate { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }.
std::optional<std::pair<std::size_t, std::size_t>> SubjectOf(std::span<const std::uint8_t> der) {
  const auto certificate = ReadDer(der);
  if (!certificate || certificate->tag != kDerSequence) return std::nullopt;
  const auto tbs = ReadDer(certificate->contents);
  if (!tbs || tbs->tag != kDerSequence) return std::nullopt;
  std::span<const std::uint8_t> rest = tbs->contents;
  // serialNumber, signature, issuer, validity; then the subject.
  const std::uint8_t expected[] = {kDerInteger, kDerSequence, kDerSequence, kDerSequence};
  for (std::size_t field = 0; field <= std::size(expected); ++field) {
    auto e = ReadDer(rest);
    if (e && field == 0 && e->tag == kDerVersionTag) {
      rest = rest.subspan(e->whole.size());
      e = ReadDer(rest);
    }
    if (!e) return std::nullopt;
    if (field == std::size(expected)) {
      if (e->tag != kDerSequence) return std::nullopt;
      return std::make_pair(static_cast<std::size_t>(e->whole.data() - der.data()), e->whole.size());
    }
    if (e->tag != expected[field]) return std::nullopt;
    rest = rest.subspan(e->whole.size());
  }
  return std::nullopt;
}

// ---- The lazy lookup -------------------------------------------------------------

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// The certificates of one file as a lookup of one handshake's store sees
// them: subjects are decoded at the first question, and a certificate only
// when its subject is asked for.
class FileLookup {
 public:
  explicit FileLookup(std::shared_ptr<const std::vector<PemCertificate>> certificates)
      : certificates_(std::move(certificates)) {}

  // Adds every certificate whose subject equals the name, as OpenSSL
  // compares names, to the store, and puts one of them into `ret` as the
  // lookups of OpenSSL do: a pointer to the store's own object, for which
  // the caller takes a reference of its own.
  bool BySubject(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    DecodeSubjects();
    bool added = false;
    for (std::size_t i = 0; i < certificates_->size(); ++i) {
      if (subjects_[i] == nullptr || X509_NAME_cmp(subjects_[i].get(), name) != 0) continue;
      const std::vector<std::uint8_t>& der = (*certificates_)[i].der;
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (x == nullptr) continue;
      added = X509_STORE_add_cert(store, x) == 1 || added;
      X509_free(x);
    }
    ERR_clear_error();
    if (!added || !X509_STORE_lock(store)) return false;
    X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    const bool ok = found != nullptr && X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(found)) == 1;
    if (ok) X509_free(X509_OBJECT_get0_X509(ret));  // the store's reference is the one that counts
    X509_STORE_unlock(store);
    return ok;
  }

 private:
  void DecodeSubjects() {
    if (!subjects_.empty()) return;
    subjects_.reserve(certificates_->size());
    for (const auto& c : *certificates_) {
      const auto subject = c.subject();
      const unsigned char* p = subject.data();
      subjects_.emplace_back(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
    }
  }

  std::shared_ptr<const std::vector<PemCertificate>> certificates_;
  std::vector<NamePtr> subjects_;
};

int LookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* file = static_cast<FileLookup*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || file == nullptr) return 0;
  return file->BySubject(X509_LOOKUP_get_store(lookup), name, ret) ? 1 : 0;
}

void FreeLookup(X509_LOOKUP* lookup) {
  delete static_cast<FileLookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once and kept for the life of the process, as OpenSSL's own methods.
X509_LOOKUP_METHOD* FileLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("quillon certificate file, read on demand");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, LookupBySubject);
      X509_LOOKUP_meth_set_free(m, FreeLookup);
    }
    return m;
  }();
  return method;
}

// ---- Choosing -------------------------------------------------------------------------

// libcurl's built-in bundle or folder; empty when it was built without one.
std::string BuiltIn(CURL* curl, CURLINFO what) {
  char* path = nullptr;
  if (curl_easy_getinfo(curl, what, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

// An entry such as "9d04f354.0", the subject hash and a counter, the form
// of the links that c_rehash and update-ca-certificates make.
bool IsHashedLinkName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (std::size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::size_t HashedLinkCount(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsHashedLinkName(entry->d_name)) ++count;
  }
  ::closedir(dir);
  return count;
}

// The number of PEM blocks of any kind the text starts.
std::size_t PemBlockCount(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t count = 0;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1))
    ++count;
  return count;
}

std::optional<std::string> ReadFileText(const std::string& path) {
  auto file = InputFile::Open(path);
  if (!file) return std::nullopt;
  auto text = ReadAll(**file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::optional<std::vector<PemCertificate>> ReadPemCertificates(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<PemCertificate> certificates;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    // OpenSSL reads these two names as plain certificates; trusted
    // certificates, revocation lists, keys and headers take libcurl's way.
    const bool certificate =
        std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
    const bool plain = header[0] == '\0';
    PemCertificate c;
    if (certificate && plain && length > 0) c.der.assign(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    const auto subject = c.der.empty() ? std::nullopt : SubjectOf(c.der);
    if (!subject) return std::nullopt;
    c.subject_offset = subject->first;
    c.subject_size = subject->second;
    certificates.push_back(std::move(c));
  }
  // The end of the text reads as a missing start line; anything else is a
  // block that did not read.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return std::nullopt;
  if (certificates.empty()) return std::nullopt;
  return certificates;
}

void TrustStore::Apply(CURL* curl, bool tls_proxy) {
  const auto cert_file = NonEmptyEnv("SSL_CERT_FILE");
  const auto cert_dir = NonEmptyEnv("SSL_CERT_DIR");
  const std::string file = cert_file ? *cert_file : BuiltIn(curl, CURLINFO_CAINFO);
  folder_ = cert_dir ? *cert_dir : BuiltIn(curl, CURLINFO_CAPATH);
  const auto libcurls_own = [&] {
    if (cert_file) curl_easy_setopt(curl, CURLOPT_CAINFO, cert_file->c_str());
    if (cert_dir) curl_easy_setopt(curl, CURLOPT_CAPATH, cert_dir->c_str());
  };
  if (tls_proxy || file.empty()) return libcurls_own();
  const auto text = ReadFileText(file);
  // The folder alone where it holds a link for every block of the bundle.
  // A bundle with more (a certificate appended by hand, a duplicate) is not
  // the folder's twin, and is looked up as any other file. The bundle must
  // be there as libcurl needs it, or every request would have failed before.
  if (!cert_file && !cert_dir && !folder_.empty() && text && !text->empty() &&
      PemBlockCount(*text) <= HashedLinkCount(folder_)) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    return;
  }
  auto certificates = text ? ReadPemCertificates(*text) : std::nullopt;
  if (!certificates || FileLookupMethod() == nullptr) return libcurls_own();
  file_ = std::make_shared<const std::vector<PemCertificate>>(std::move(*certificates));
  // The lookups go in when the handshake's context is made, and libcurl
  // loads nothing itself. A store kept from an earlier connection would hold
  // the lookups of an earlier environment.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddLookups) != CURLE_OK) return libcurls_own();
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

CURLcode TrustStore::AddLookups(CURL* /*curl*/, void* ssl_ctx, void* self) {
  const auto* trust = static_cast<const TrustStore*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The file first, then the folder, in the order libcurl sets them.
  X509_LOOKUP* file = X509_STORE_add_lookup(store, FileLookupMethod());
  if (file == nullptr) return CURLE_OUT_OF_MEMORY;
  if (X509_LOOKUP_get_method_data(file) == nullptr) {
    auto* lookup = new (std::nothrow) FileLookup(trust->file_);
    if (lookup == nullptr) return CURLE_OUT_OF_MEMORY;
    X509_LOOKUP_set_method_data(file, lookup);
  }
  if (!trust->folder_.empty()) {
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folder == nullptr || X509_LOOKUP_add_dir(folder, trust->folder_.c_str(), X509_FILETYPE_PEM) != 1) {
      return CURLE_OUT_OF_MEMORY;
    }
  }
  return CURLE_OK;
}

}  // namespace quillon
