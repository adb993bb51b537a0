// The trust store reads certificate files and names that anyone who can
// write a bundle controls, and decides by itself where OpenSSL would fail
// on them. The first byte of the input chooses what the rest is:
//   0: the text of a certificate file. Where ReadPemCertificates reads it,
//      OpenSSL's reader for libcurl's files reads it too, to the same
//      certificates in the same order, and each canonical subject hashes
//      as OpenSSL hashes that subject.
//   1: the DER of a certificate. Where CertificateSubject vouches for it,
//      OpenSSL decodes it, to a subject that hashes as its canonical form.
//   2: the DER of a name. Where CanonicalName gives a form, OpenSSL decodes
//      the name and hashes it as that form.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/trust_store_curl.h"
#include "http/x509_name.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// X509_NAME_hash_ex of a name whose canonical form is the bytes.
unsigned long HashOf(const Bytes& canonical) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(canonical.data(), canonical.size(), md);
  return static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
         static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
}

void CheckSubject(const Bytes& canonical, const X509_NAME* subject, std::string_view what) {
  int ok = 0;
  const unsigned long expected = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
  QUILLON_FUZZ_CHECK(ok == 1, what);
  QUILLON_FUZZ_CHECK(HashOf(canonical) == expected, what);
}

struct InfoFree {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

void CheckFile(std::string_view text) {
  const auto read = quillon::ReadPemCertificates(text);
  if (!read) return;
  // What libcurl's loading of a CAINFO file reads.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  std::unique_ptr<STACK_OF(X509_INFO), InfoFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  QUILLON_FUZZ_CHECK(infos != nullptr, "OpenSSL does not load a file that was read");
  QUILLON_FUZZ_CHECK(static_cast<std::size_t>(sk_X509_INFO_num(infos.get())) == read->size(),
                     "OpenSSL loads another number of certificates");
  for (std::size_t i = 0; i < read->size(); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), static_cast<int>(i));
    QUILLON_FUZZ_CHECK(info->x509 != nullptr && info->crl == nullptr && info->x_pkey == nullptr,
                       "OpenSSL loads something other than a certificate");
    const Bytes& der = (*read)[i].der;
    const unsigned char* p = der.data();
    X509* mine = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    QUILLON_FUZZ_CHECK(mine != nullptr, "a certificate that was read does not decode");
    const bool same = X509_cmp(mine, info->x509) == 0;
    X509_free(mine);
    QUILLON_FUZZ_CHECK(same, "OpenSSL loads another certificate");
    if ((*read)[i].canonical_subject) {
      CheckSubject(*(*read)[i].canonical_subject, X509_get_subject_name(info->x509),
                   "a certificate's subject");
    }
  }
}

void CheckCertificate(const Bytes& der) {
  const auto subject = quillon::CertificateSubject(der);
  if (!subject) return;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  QUILLON_FUZZ_CHECK(x != nullptr, "OpenSSL does not decode a certificate that was vouched for");
  CheckSubject(*subject, X509_get_subject_name(x), "the vouched-for certificate's subject");
  X509_free(x);
}

void CheckName(const Bytes& der) {
  const auto canonical = quillon::CanonicalName(der);
  if (!canonical) return;
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  QUILLON_FUZZ_CHECK(name != nullptr, "OpenSSL does not decode a name that has a canonical form");
  CheckSubject(*canonical, name, "a name");
  X509_NAME_free(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      CheckFile(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    case 1:
      CheckCertificate(rest);
      break;
    default:
      CheckName(rest);
      break;
  }
  return 0;
}
