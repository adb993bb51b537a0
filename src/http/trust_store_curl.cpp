#include "http/trust_store_curl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "http/http_client_common.h"
#include "http/pem_text.h"
#include "http/x509_name.h"
#include "os/files.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// ---- PEM -----------------------------------------------------------------------------

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The DER bytes of the blocks of a text as OpenSSL's PEM reader reads them;
// nullopt unless every block is a "CERTIFICATE" (or "X509 CERTIFICATE")
// without headers and the text ends where a block could start.
std::optional<std::vector<Bytes>> ReadPemWithOpenSsl(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<Bytes> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    // Trusted certificates, revocation lists, keys and headers take
    // libcurl's way.
    const bool certificate =
        std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
    const bool plain = header[0] == '\0';
    Bytes der;
    if (certificate && plain && length > 0) der.assign(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (der.empty()) return std::nullopt;
    blocks.push_back(std::move(der));
  }
  // The end of the text reads as a missing start line; anything else is a
  // block that did not read.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return std::nullopt;
  return blocks;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

X509Ptr DecodeCertificate(ByteSpan der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- The lookup ------------------------------------------------------------------------

// OpenSSL's errors of a lookup stay out of the queue that libcurl reads its
// error texts from.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// Puts a certificate of the store with the name into `ret` as OpenSSL's
// lookups do: a pointer to the store's own object, for which the caller
// takes a reference of its own.
bool Retrieve(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (!X509_STORE_lock(store)) return false;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  const bool ok = found != nullptr && X509_OBJECT_set1_X509(ret, X509_OBJECT_get0_X509(found)) == 1;
  if (ok) X509_free(X509_OBJECT_get0_X509(ret));  // the store's reference is the one that counts
  X509_STORE_unlock(store);
  return ok;
}

// The lookup of one handshake's store: the certificates of the file, each
// decoded when its subject is asked for, then the folders.
//
// OpenSSL asks a lookup only for a name its store has no certificate of.
// With the file loaded whole, as libcurl loads it, the file's certificates
// of a name are all in the store before a folder's; so they are added here
// for every name asked and for every name a folder's file brings, before
// that file's certificates go in.
class FileLookup {
 public:
  FileLookup(std::shared_ptr<const std::vector<PemCertificate>> certificates,
             std::vector<std::string> folders)
      : certificates_(std::move(certificates)),
        folders_(std::move(folders)),
        decoded_(certificates_->size()),
        subjects_(certificates_->size()),
        added_(certificates_->size(), false) {}
  FileLookup(const FileLookup&) = delete;
  FileLookup& operator=(const FileLookup&) = delete;

  bool BySubject(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    if (AddFromFile(store, name) > 0) return Retrieve(store, name, ret);
    // The folders as OpenSSL's hashed-folder lookup reads them: in each,
    // the files HASH.0, HASH.1, ... up to the first that is missing or
    // does not load; the first folder that yields the name ends the search.
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return false;
    for (const std::string& folder : folders_) {
      for (int k = 0;; ++k) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, k);
        const std::string path = folder + leaf;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !LoadFolderFile(store, path)) break;
      }
      if (Retrieve(store, name, ret)) return true;
    }
    return false;
  }

 private:
  // Adds the file's certificates with the name to the store; returns how
  // many the file has, added now or before.
  std::size_t AddFromFile(X509_STORE* store, const X509_NAME* name) {
    const unsigned char* der = nullptr;
    std::size_t size = 0;
    std::optional<Bytes> canonical;
    if (X509_NAME_get0_der(name, &der, &size) == 1) canonical = CanonicalName(ByteSpan(der, size));
    std::size_t matched = 0;
    for (std::size_t i = 0; i < certificates_->size(); ++i) {
      const auto& subject = (*certificates_)[i].canonical_subject;
      const bool same = canonical && subject ? *canonical == *subject : SameSubject(i, name);
      if (!same) continue;
      ++matched;
      if (added_[i]) continue;
      added_[i] = true;
      if (X509* x = Decoded(i)) X509_STORE_add_cert(store, x);
    }
    return matched;
  }

  // Loads a folder's file as OpenSSL does: its PEM certificates one after
  // another, until the text ends after at least one.
  bool LoadFolderFile(X509_STORE* store, const std::string& path) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
    if (!in) return false;
    // An empty pass phrase: an encrypted block fails instead of asking the
    // terminal for one.
    static char no_pass_phrase[] = "";
    for (int count = 0;; ++count) {
      X509Ptr x(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, no_pass_phrase));
      if (!x) return count > 0 && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      AddFromFile(store, X509_get_subject_name(x.get()));
      if (X509_STORE_add_cert(store, x.get()) != 1) return false;
    }
  }

  // OpenSSL's comparison, for a name in a form CanonicalName leaves to it.
  bool SameSubject(std::size_t i, const X509_NAME* name) {
    if (!(*certificates_)[i].canonical_subject) {
      X509* x = Decoded(i);
      return x != nullptr && X509_NAME_cmp(X509_get_subject_name(x), name) == 0;
    }
    if (!subjects_[i]) {
      X509NameScratch scratch;
      const auto parsed = ParseCertificate((*certificates_)[i].der, scratch);
      if (!parsed) return false;
      const unsigned char* p = parsed->subject.data();
      subjects_[i].reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(parsed->subject.size())));
    }
    return subjects_[i] && X509_NAME_cmp(subjects_[i].get(), name) == 0;
  }

  X509* Decoded(std::size_t i) {
    if (!decoded_[i]) decoded_[i] = DecodeCertificate((*certificates_)[i].der);
    return decoded_[i].get();
  }

  std::shared_ptr<const std::vector<PemCertificate>> certificates_;
  std::vector<std::string> folders_;
  std::vector<X509Ptr> decoded_;
  std::vector<NamePtr> subjects_;
  std::vector<bool> added_;
};

int LookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* file = static_cast<FileLookup*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || file == nullptr || name == nullptr) return 0;
  ErrorMark mark;
  try {
    return file->BySubject(X509_LOOKUP_get_store(lookup), name, ret) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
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

// ---- Choosing ----------------------------------------------------------------------------

// libcurl's built-in bundle or folder; empty when it was built without one.
std::string BuiltIn(CURL* curl, CURLINFO what) {
  char* path = nullptr;
  if (curl_easy_getinfo(curl, what, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

// The folders of a CAPATH as OpenSSL splits it: at colons, each once, empty
// ones left out.
std::vector<std::string> SplitFolders(std::string_view list) {
  std::vector<std::string> folders;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    const std::string folder(list.substr(start, colon - start));
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
    start = colon + 1;
  }
  return folders;
}

bool LibcurlUsesLinkedOpenSsl(CURL* curl) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return false;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  return version != nullptr && version->ssl_version != nullptr &&
         IsLinkedOpenSsl(info->backend, version->ssl_version);
}

std::optional<std::string> ReadFileText(const std::string& path) {
  auto file = InputFile::Open(path);
  if (!file) return std::nullopt;
  auto text = ReadAll(**file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::vector<PemCertificate>> ReadPemCertificates(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  ErrorMark mark;
  auto blocks = ReadPlainPem(text);
  if (!blocks) blocks = ReadPemWithOpenSsl(text);
  if (!blocks || blocks->empty()) return std::nullopt;
  std::vector<PemCertificate> certificates;
  certificates.reserve(blocks->size());
  X509NameScratch scratch;
  for (Bytes& der : *blocks) {
    PemCertificate c;
    if (auto parsed = ParseCertificate(der, scratch)) {
      c.canonical_subject = std::move(parsed->canonical_subject);
    } else if (!DecodeCertificate(der)) {
      // libcurl fails on a file with a certificate OpenSSL does not
      // decode, and so must the lookup: such a file takes libcurl's way.
      return std::nullopt;
    }
    c.der = std::move(der);
    certificates.push_back(std::move(c));
  }
  return certificates;
}

bool IsLinkedOpenSsl(curl_sslbackend backend, std::string_view ssl_version) {
  // BoringSSL, LibreSSL and others share OpenSSL's number; their version
  // texts differ. A libcurl with several TLS libraries names each, those
  // not in use in parentheses.
  if (backend != CURLSSLBACKEND_OPENSSL) return false;
  const std::string linked = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
  for (std::size_t start = 0; start <= ssl_version.size();) {
    std::size_t space = ssl_version.find(' ', start);
    if (space == std::string_view::npos) space = ssl_version.size();
    if (ssl_version.substr(start, space - start) == linked) return true;
    start = space + 1;
  }
  return false;
}

void TrustStore::Apply(CURL* curl, bool tls_proxy) {
  file_.reset();
  folders_.clear();
  const auto cert_file = NonEmptyEnv("SSL_CERT_FILE");
  const auto cert_dir = NonEmptyEnv("SSL_CERT_DIR");
  const std::string file = cert_file ? *cert_file : BuiltIn(curl, CURLINFO_CAINFO);
  const std::string folder = cert_dir ? *cert_dir : BuiltIn(curl, CURLINFO_CAPATH);
  // libcurl's own loading; the lazy lookup below takes the file's place.
  if (cert_file) curl_easy_setopt(curl, CURLOPT_CAINFO, cert_file->c_str());
  if (cert_dir) curl_easy_setopt(curl, CURLOPT_CAPATH, cert_dir->c_str());
  // Without a folder libcurl would have neither file nor folder set, and one
  // built with its CA fall-back would add OpenSSL's default paths.
  if (tls_proxy || file.empty() || folder.empty() || FileLookupMethod() == nullptr ||
      !LibcurlUsesLinkedOpenSsl(curl)) {
    return;
  }
  const auto text = ReadFileText(file);
  auto certificates = text ? ReadPemCertificates(*text) : std::nullopt;
  if (!certificates) return;
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext) != CURLE_OK) return;
  file_ = std::make_shared<const std::vector<PemCertificate>>(std::move(*certificates));
  folders_ = SplitFolders(folder);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
  // A store kept from an earlier connection would hold the lookups of an
  // earlier environment.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // The folder stays with libcurl: it then adds no default paths, and its
  // own folder lookup, asked after this one, finds nothing this one did not.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
}

bool TrustStore::Install(ssl_ctx_st* ctx) const {
  if (!file_) return false;
  // libcurl 7.88 sets its store's flags and loads its folder after this
  // callback, into the store the context then has; later versions before
  // it, into the store replaced here. The flags are kept either way.
  X509_STORE* old = SSL_CTX_get_cert_store(ctx);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  if (old != nullptr && X509_STORE_set1_param(store, X509_STORE_get0_param(old)) != 1) {
    X509_STORE_free(store);
    return false;
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, FileLookupMethod());
  FileLookup* data = nullptr;
  try {
    if (lookup != nullptr) data = new FileLookup(file_, folders_);
  } catch (const std::bad_alloc&) {
    data = nullptr;
  }
  if (data == nullptr) {
    X509_STORE_free(store);
    return false;
  }
  X509_LOOKUP_set_method_data(lookup, data);
  SSL_CTX_set_cert_store(ctx, store);  // frees the old one
  return true;
}

CURLcode TrustStore::OnSslContext(CURL* /*curl*/, void* ssl_ctx, void* self) {
  const auto* trust = static_cast<const TrustStore*>(self);
  return trust->Install(static_cast<ssl_ctx_st*>(ssl_ctx)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

}  // namespace quillon
