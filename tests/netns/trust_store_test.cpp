// Where the HTTPS client finds the certificates it trusts, with the
// system's trust folder (libcurl's built-in bundle and folder) replaced by
// one of the test's own inside its private namespace: the folder alone, a
// bundle holding more than the folder, a bundle named by SSL_CERT_FILE, a
// bundle that holds more than certificates, and a store without the
// server's issuer.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::ScopedEnv;
using testing::StandinService;
using testing::TempDir;
using testing::TestCA;

constexpr const char* kSystemFolder = "/etc/ssl/certs";

struct TrustCase {
  const char* what;
  bool link_in_folder;  // the server's CA has a hashed link in the system folder
  bool in_bundle;       // ... is in the system bundle
  bool cert_file;       // SSL_CERT_FILE names a bundle of the other CAs ...
  bool in_cert_file;    // ... with the server's CA last
  bool key_in_bundle;   // a private key block opens the bundle it is in
  bool trusted;
};

class TrustStoreTest : public ::testing::TestWithParam<TrustCase> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    auto ca = testing::MakeTestCA(dir_.path() + "/ca");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    // Other authorities, each of a name of its own: a certificate of the
    // server's issuer's name would answer for it.
    for (int i = 0; i < 3; ++i) {
      const std::string name = "other" + std::to_string(i);
      const auto made = testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                                      "/CN=quillon " + name, "-keyout", dir_.path() + "/" + name + ".key",
                                      "-out", dir_.path() + "/" + name + ".pem"});
      ASSERT_EQ(made.status, 0) << made.err;
      others_.push_back(testing::ReadFile(dir_.path() + "/" + name + ".pem"));
    }
    service_ = std::make_unique<StandinService>(ca_, JsonValue{{"tokens", {"tok-a"}}}, dir_.path());
    ASSERT_EQ(service_->error(), "");
  }

  void TearDown() override {
    if (mounted_) ::umount2(kSystemFolder, MNT_DETACH);
  }

  // A bundle of the other CAs, then the server's when `with_ca`, opened by
  // a key block when `with_key`.
  std::string Bundle(bool with_ca, bool with_key) const {
    std::string text;
    if (with_key) text += testing::ReadFile(ca_.key_file);
    for (const auto& pem : others_) text += pem;
    if (with_ca) text += testing::ReadFile(ca_.ca_file);
    return text;
  }

  // Makes the system folder: a file and a hashed link for each of the
  // other CAs (and for the server's when `link`), and the bundle.
  void MakeSystemFolder(bool link, const std::string& bundle) {
    const std::string store = dir_.path() + "/certs";
    std::string script = "set -e; mkdir '" + store + "'; cd '" + store + "'; ";
    for (size_t i = 0; i < others_.size(); ++i) {
      script += "cp '" + dir_.path() + "/other" + std::to_string(i) + ".pem' .; ";
    }
    if (link) script += "cp '" + ca_.ca_file + "' server-ca.pem; ";
    script += "openssl rehash . 2>&1";
    const auto made = testing::Run({"/bin/bash", "-c", script});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::ofstream(store + "/ca-certificates.crt") << bundle;
    ASSERT_EQ(::mount(store.c_str(), kSystemFolder, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_ = true;
  }

  Result<HttpResponse> Get() const {
    auto client = NewHttpClient(HttpClientOptions{}, {});
    HttpRequest req;
    req.method = "GET";
    req.url = "https://" + service_->authority() + "/_standin/requests";
    return client->Do(std::move(req));
  }

  TempDir dir_;
  TestCA ca_;
  std::vector<std::string> others_;
  std::unique_ptr<StandinService> service_;
  bool mounted_ = false;
};

TEST_P(TrustStoreTest, ServerIsTrustedExactlyWhenItsIssuerIsInTheStore) {
  const TrustCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      MakeSystemFolder(c.link_in_folder, Bundle(c.in_bundle, c.key_in_bundle && !c.cert_file)));
  std::optional<std::string> cert_file;
  if (c.cert_file) cert_file = dir_.Write("bundle.pem", Bundle(c.in_cert_file, c.key_in_bundle));
  ScopedEnv file("SSL_CERT_FILE", cert_file);
  ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
  ScopedEnv no_proxy("NO_PROXY", "*");

  // Twice, so that a store kept from the first connection cannot make the
  // second differ.
  for (int round = 0; round < 2; ++round) {
    auto response = Get();
    if (c.trusted) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().message();
      EXPECT_EQ(response->status_code, 200) << c.what;
    } else {
      ASSERT_FALSE(response) << c.what;
      EXPECT_TRUE(response.error().Is(kHttpUntrustedCertificate))
          << c.what << ": " << response.error().message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, TrustStoreTest,
    ::testing::Values(
        TrustCase{"issuer only in the folder", true, false, false, false, false, true},
        TrustCase{"issuer appended to the bundle by hand, no link", false, true, false, false, false, true},
        TrustCase{"issuer in both", true, true, false, false, false, true},
        TrustCase{"issuer in neither", false, false, false, false, false, false},
        TrustCase{"system bundle opened by a key block", false, true, false, false, true, true},
        TrustCase{"issuer last in SSL_CERT_FILE", false, false, true, true, false, true},
        TrustCase{"issuer only in the folder beside SSL_CERT_FILE", true, false, true, false, false, true},
        TrustCase{"SSL_CERT_FILE opened by a key block", false, false, true, true, true, true},
        TrustCase{"issuer in neither SSL_CERT_FILE nor the folder", false, false, true, false, false,
                  false}));

}  // namespace
}  // namespace quillon
