// The certificates of a PEM bundle as the lazy trust lookup reads them:
// every certificate of the system's bundle with the subject OpenSSL decodes
// for it, and the texts that must be left to libcurl's own loading.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/trust_store_curl.h"
#include "support/test_support.h"

namespace quillon {
namespace {

// The DER bytes of each certificate's subject, decoded by OpenSSL.
std::vector<std::vector<unsigned char>> SubjectsByOpenSsl(const std::string& text) {
  std::vector<std::vector<unsigned char>> subjects;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &der);
    subjects.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
  }
  return subjects;
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(TrustStoreTest, EveryCertificateOfTheSystemBundleWithItsSubject) {
  if (!std::filesystem::exists(kSystemBundle)) GTEST_SKIP() << "no " << kSystemBundle;
  const std::string text = testing::ReadFile(kSystemBundle);
  const auto expected = SubjectsByOpenSsl(text);
  ASSERT_GT(expected.size(), 10u);
  const auto read = ReadPemCertificates(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto subject = (*read)[i].subject();
    EXPECT_EQ(std::vector<unsigned char>(subject.begin(), subject.end()), expected[i]) << "certificate " << i;
  }
}

TEST(TrustStoreTest, TextsLeftToLibcurl) {
  testing::TempDir dir;
  const auto made = testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=one",
                                  "-keyout", dir.path() + "/key.pem", "-out", dir.path() + "/cert.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string cert = testing::ReadFile(dir.path() + "/cert.pem");
  const std::string key = testing::ReadFile(dir.path() + "/key.pem");

  // Text between blocks is allowed, as OpenSSL allows it.
  const auto two = ReadPemCertificates("# a comment\n" + cert + "\nsome words\n" + cert);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  std::string trusted = cert;
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  std::string garbage = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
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
      {"DER that stops short of its subject", garbage},
      {"a block without its end", cert.substr(0, cert.find("-----END"))},
  };
  for (const auto& r : refused) EXPECT_FALSE(ReadPemCertificates(r.text)) << r.what;
}

}  // namespace
}  // namespace quillon
