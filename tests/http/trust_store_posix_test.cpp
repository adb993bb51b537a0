// The trust store's reading of certificate files and names against
// OpenSSL's own: the same certificates in the same order, the canonical
// name OpenSSL compares and hashes, the texts and certificates it leaves to
// OpenSSL (and with them to libcurl), and the store it hands a handshake.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/trust_store_curl.h"
#include "http/x509_name.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate of a PEM text as OpenSSL reads one after another.
std::vector<X509Ptr> CertificatesByOpenSsl(const std::string& text) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  return out;
}

X509Ptr Decode(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes DerOf(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// X509_NAME_hash_ex computed from a canonical form: the first four bytes of
// its SHA-1, least significant first.
unsigned long HashOf(const Bytes& canonical) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(canonical.data(), canonical.size(), md);
  return static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
         static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
}

unsigned long OpenSslHash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  EXPECT_EQ(ok, 1);
  return h;
}

std::string Pem(const Bytes& der, size_t line = 64, const char* eol = "\n") {
  std::string b64(4 * ((der.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  std::string out = std::string("-----BEGIN CERTIFICATE-----") + eol;
  for (size_t i = 0; i < b64.size(); i += line) out += b64.substr(i, line) + eol;
  return out + "-----END CERTIFICATE-----" + eol;
}

std::string MakeSelfSigned(const testing::TempDir& dir, const std::string& name, const std::string& subject) {
  const auto made =
      testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", subject, "-keyout",
                    dir.path() + "/" + name + ".key", "-out", dir.path() + "/" + name + ".pem"});
  EXPECT_EQ(made.status, 0) << made.err;
  return testing::ReadFile(dir.path() + "/" + name + ".pem");
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(TrustStoreTest, EveryCertificateOfTheSystemBundleAsOpenSslReadsIt) {
  if (!std::filesystem::exists(kSystemBundle)) GTEST_SKIP() << "no " << kSystemBundle;
  const std::string text = testing::ReadFile(kSystemBundle);
  const auto expected = CertificatesByOpenSsl(text);
  ASSERT_GT(expected.size(), 10u);
  const auto read = ReadPemCertificates(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), expected.size());
  size_t left_to_openssl = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& c = (*read)[i];
    EXPECT_EQ(c.der, DerOf(expected[i].get())) << "certificate " << i;
    if (!c.canonical_subject) {
      ++left_to_openssl;
      continue;
    }
    EXPECT_EQ(HashOf(*c.canonical_subject), OpenSslHash(X509_get_subject_name(expected[i].get())))
        << "certificate " << i;
  }
  // Each certificate without a canonical subject is decoded at every run.
  EXPECT_LE(left_to_openssl, 3u);
}

// Names built by OpenSSL from (field, string type, value) triples.
struct NameField {
  const char* field;
  int type;  // V_ASN1_UTF8STRING, MBSTRING_ASC (PrintableString where it fits), ...
  std::string value;
};

X509_NAME* MakeName(const std::vector<NameField>& fields, bool multi_valued = false) {
  X509_NAME* name = X509_NAME_new();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_txt(nullptr, f.field, f.type,
                                                       reinterpret_cast<const unsigned char*>(f.value.data()),
                                                       static_cast<int>(f.value.size()));
    EXPECT_NE(e, nullptr) << f.field;
    if (e == nullptr) continue;
    // set -1: into the part before; 0: a part of its own.
    X509_NAME_add_entry(name, e, -1, multi_valued && i > 0 ? -1 : 0);
    X509_NAME_ENTRY_free(e);
  }
  return name;
}

Bytes NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t size = 0;
  EXPECT_EQ(X509_NAME_get0_der(name, &der, &size), 1);
  return Bytes(der, der + size);
}

TEST(TrustStoreTest, CanonicalNamesCompareAsOpenSslComparesThem) {
  const std::string bmp_ab("\0A\0b", 4);
  const std::string univ_ab("\0\0\0A\0\0\0b", 8);
  const struct {
    const char* what;
    std::vector<NameField> fields;
  } names[] = {
      {"UTF8String", {{"CN", V_ASN1_UTF8STRING, "Quillon  Test CA"}}},
      {"the same in lower case, spaces collapsed", {{"CN", V_ASN1_UTF8STRING, " quillon test\tca "}}},
      {"PrintableString", {{"C", V_ASN1_PRINTABLESTRING, "DE"}, {"CN", V_ASN1_PRINTABLESTRING, "Ab"}}},
      {"the same as UTF8String", {{"C", V_ASN1_UTF8STRING, "de"}, {"CN", V_ASN1_UTF8STRING, "AB"}}},
      {"BMPString", {{"C", V_ASN1_UTF8STRING, "DE"}, {"CN", V_ASN1_BMPSTRING, bmp_ab}}},
      {"UniversalString", {{"C", V_ASN1_UTF8STRING, "DE"}, {"CN", V_ASN1_UNIVERSALSTRING, univ_ab}}},
      {"T61String of Latin-1", {{"CN", V_ASN1_T61STRING, "Gr\xfc\xdf"}}},
      {"UTF-8 beyond ASCII, not lower-cased", {{"CN", V_ASN1_UTF8STRING, "GR\xc3\x9c\xc3\x9f"}}},
      {"IA5String", {{"emailAddress", V_ASN1_IA5STRING, "CA@Example.org"}}},
      {"empty value", {{"O", V_ASN1_UTF8STRING, ""}, {"CN", V_ASN1_UTF8STRING, "   "}}},
      {"no parts at all", {}},
  };
  std::vector<X509_NAME*> built;
  for (const auto& n : names) {
    SCOPED_TRACE(n.what);
    X509_NAME* name = MakeName(n.fields);
    built.push_back(name);
    const auto canonical = CanonicalName(NameDer(name));
    ASSERT_TRUE(canonical);
    EXPECT_EQ(HashOf(*canonical), OpenSslHash(name));
  }
  // Equal canonical forms exactly where OpenSSL finds the names equal.
  for (size_t i = 0; i < built.size(); ++i) {
    for (size_t j = 0; j < built.size(); ++j) {
      const bool equal = *CanonicalName(NameDer(built[i])) == *CanonicalName(NameDer(built[j]));
      EXPECT_EQ(equal, X509_NAME_cmp(built[i], built[j]) == 0) << names[i].what << " / " << names[j].what;
    }
  }
  for (X509_NAME* n : built) X509_NAME_free(n);

  // Left to OpenSSL: forms it compares that are not worked out here, and
  // names it does not decode.
  X509_NAME* multi = MakeName({{"CN", V_ASN1_UTF8STRING, "a"}, {"O", V_ASN1_UTF8STRING, "b"}}, true);
  X509_NAME* numeric = MakeName({{"serialNumber", V_ASN1_NUMERICSTRING, "123"}});
  EXPECT_FALSE(CanonicalName(NameDer(multi))) << "several attributes in one part";
  EXPECT_FALSE(CanonicalName(NameDer(numeric))) << "NumericString";
  X509_NAME_free(multi);
  X509_NAME_free(numeric);
  const Bytes bad_utf8 = {0x30, 0x0c, 0x31, 0x0a, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x01, 0xff};
  const Bytes odd_bmp = {0x30, 0x0c, 0x31, 0x0a, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x1e, 0x01, 0x41};
  const Bytes surrogate = {0x30, 0x0e, 0x31, 0x0c, 0x30, 0x0a, 0x06, 0x03,
                           0x55, 0x04, 0x03, 0x0c, 0x03, 0xed, 0xa0, 0x80};
  for (const Bytes& der : {bad_utf8, odd_bmp, surrogate}) {
    const unsigned char* p = der.data();
    X509_NAME* decoded = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_EQ(decoded, nullptr) << "OpenSSL refuses it";
    X509_NAME_free(decoded);
    EXPECT_FALSE(CanonicalName(der));
  }
}

// The certificate's DER with the first occurrence of `from` replaced by
// `to` (of the same length).
Bytes Patched(Bytes der, const std::string& from, const std::string& to) {
  const auto at = std::search(der.begin(), der.end(), from.begin(), from.end());
  EXPECT_NE(at, der.end()) << from;
  if (at != der.end()) std::copy(to.begin(), to.end(), at);
  return der;
}

TEST(TrustStoreTest, TextsAndCertificatesLeftToLibcurl) {
  testing::TempDir dir;
  const std::string cert = MakeSelfSigned(dir, "one", "/CN=quillon one");
  const std::string key = testing::ReadFile(dir.path() + "/one.key");
  const auto x = CertificatesByOpenSsl(cert);
  ASSERT_EQ(x.size(), 1u);
  const Bytes der = DerOf(x[0].get());

  // Read, with the certificates OpenSSL reads from the same text.
  std::string old_name = cert;
  old_name.replace(old_name.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
  old_name.replace(old_name.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
  const struct {
    const char* what;
    std::string text;
    size_t count;
  } read[] = {
      {"text between blocks, as OpenSSL allows it", "# a comment\n" + cert + "\nsome words\n" + cert, 2},
      {"CRLF line ends, lines of 76", Pem(der, 76, "\r\n") + Pem(der, 76, "\r\n"), 2},
      {"no line end after the last marker", cert.substr(0, cert.size() - 1), 1},
      {"white space after a marker", Pem(der) + "-----BEGIN CERTIFICATE----- \n" + Pem(der).substr(28), 2},
      {"the old name of the block", old_name, 1},
      {"an extension whose value does not decode (OpenSSL decodes the certificate)",
       Pem(Patched(der, std::string("\x55\x1d\x0e\x04\x16\x04", 6),
                   std::string("\x55\x1d\x0e\x04\x16\x05", 6))),
       1},
  };
  for (const auto& r : read) {
    SCOPED_TRACE(r.what);
    const auto got = ReadPemCertificates(r.text);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), r.count);
    const auto by_openssl = CertificatesByOpenSsl(r.text);
    ASSERT_EQ(by_openssl.size(), r.count);
    for (size_t i = 0; i < r.count; ++i) {
      EXPECT_EQ(X509_cmp(by_openssl[i].get(), Decode((*got)[i].der).get()), 0);
    }
  }

  std::string trusted = cert;
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  // The outline of a certificate whose subject does not decode: OpenSSL,
  // and with it libcurl, refuses the whole file.
  const Bytes damaged = Patched(der, "quillon one", "quillon \xff\xfe\xfd");
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"no block", "just words\n"},
      {"a key beside the certificate", cert + key},
      {"a trusted certificate", trusted},
      {"a block with headers",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + cert.substr(cert.find('\n') + 1)},
      {"DER that stops short of its subject",
       "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n"},
      {"a block without its end", cert.substr(0, cert.find("-----END"))},
      {"a certificate that does not decode, after a good one", cert + Pem(damaged)},
      {"a key of a BIT STRING with 9 unused bits",
       Pem(Patched(der, std::string("\x03\x42\x00\x04", 4), std::string("\x03\x42\x09\x04", 4)))},
  };
  for (const auto& r : refused) EXPECT_FALSE(ReadPemCertificates(r.text)) << r.what;
  EXPECT_FALSE(CertificateSubject(damaged));
  EXPECT_TRUE(CertificateSubject(der));
}

// The result of verifying the leaf against the store alone.
int Verify(X509_STORE* store, X509* leaf) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr), 1);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TrustStoreTest, TheHandshakeGetsAStoreOfTheFileAndTheFoldersAlone) {
  testing::TempDir dir;
  auto ca = testing::MakeTestCA(dir.path() + "/ca");
  auto other = testing::MakeTestCA(dir.path() + "/other");
  ASSERT_TRUE(ca && other);
  const std::string bundle =
      dir.Write("bundle.pem", MakeSelfSigned(dir, "unused", "/CN=unused") + testing::ReadFile(ca->ca_file));
  std::filesystem::create_directory(dir.path() + "/folder");
  testing::ScopedEnv file("SSL_CERT_FILE", bundle);
  testing::ScopedEnv folder("SSL_CERT_DIR", dir.path() + "/folder");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  TrustStore trust;
  trust.Apply(curl.get(), false);
  ASSERT_TRUE(trust.lazy()) << "libcurl's own loading was chosen";

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  // What the store may hold when the callback runs: the flags libcurl sets,
  // and what a libcurl built with its CA fall-back loads from OpenSSL's
  // default paths (here: another authority).
  X509_STORE* old = SSL_CTX_get_cert_store(ctx.get());
  const auto other_ca = CertificatesByOpenSsl(testing::ReadFile(other->ca_file));
  ASSERT_EQ(X509_STORE_add_cert(old, other_ca.at(0).get()), 1);
  const unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST;
  X509_STORE_set_flags(old, flags);

  ASSERT_TRUE(trust.Install(ctx.get()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store)) & flags, flags);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);

  const auto server = CertificatesByOpenSsl(testing::ReadFile(ca->cert_file));
  const auto other_server = CertificatesByOpenSsl(testing::ReadFile(other->cert_file));
  EXPECT_EQ(Verify(store, server.at(0).get()), X509_V_OK);
  EXPECT_EQ(Verify(store, other_server.at(0).get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // Only the issuer was decoded and added, not the file's other certificate.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
}

TEST(TrustStoreTest, TheLookupIsUsedOnlyWithTheLinkedOpenSsl) {
  const std::string linked = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
  const struct {
    curl_sslbackend backend;
    std::string version;
    bool ours;
  } cases[] = {
      {CURLSSLBACKEND_OPENSSL, linked, true},
      {CURLSSLBACKEND_OPENSSL, linked + " (GnuTLS/3.7.9)", true},
      {CURLSSLBACKEND_OPENSSL, "(GnuTLS/3.7.9) " + linked, true},
      {CURLSSLBACKEND_GNUTLS, "(" + linked + ") GnuTLS/3.7.9", false},
      {CURLSSLBACKEND_GNUTLS, "GnuTLS/3.7.9", false},
      {CURLSSLBACKEND_MBEDTLS, "mbedTLS/3.4.0", false},
      {CURLSSLBACKEND_OPENSSL, "BoringSSL", false},
      {CURLSSLBACKEND_OPENSSL, "LibreSSL/3.8.2", false},
      {CURLSSLBACKEND_OPENSSL, "OpenSSL/1.1.1w", false},
      {CURLSSLBACKEND_OPENSSL, linked + ".1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLinkedOpenSsl(c.backend, c.version), c.ours) << c.version;
}

}  // namespace
}  // namespace quillon
