// The HTTPS client's trust against curl's, side by side on the same
// set-ups: the system's trust folder (libcurl's built-in bundle and folder)
// replaced by one of the test's own inside its private namespace, or
// SSL_CERT_FILE and SSL_CERT_DIR naming files and folders of its own. Each
// row runs the program's client and the curl program against the stand-in
// service serving one certificate chain, and requires the same verdict.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http/trust_store_curl.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kSystemFolder = "/etc/ssl/certs";

// The certificates of the rows, made once per test process:
//   ca, leaf          the stand-in's usual authority and a server of it
//   other0..2         authorities of names of their own; snakeoil, one more
//   twin_a, twin_b    two authorities of one name, each with its own key,
//                     and leaf_twin_a, a server of twin_a
//   bare_a, bare_b    the same without key identifiers, so that OpenSSL
//                     takes the first of the name; leaf_bare_a
//   new_root, old_root, cross   a root, an older one, and the new root's
//                     key certified by the old one; leaf_cross, a server of
//                     the new root, sent with the cross certificate
// Chains the stand-in can serve: leaf, leaf_twin_a, leaf_bare_a, chain_cross.
constexpr const char* kMakePki = R"sh(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {  # NAME SUBJECT KEY [more -addext]
  local name=$1 subject=$2 k=$3; shift 3
  openssl req -x509 -new -key "$k.key" -subj "$subject" -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "$@" -out "$name.pem"
}
server() {  # NAME ISSUER ISSUER-KEY [more extension lines]
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n%s\n' "${4:-}" > "$1.ext"
  openssl req -new -key server.key -subj /CN=127.0.0.1 -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$3.key" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
for k in server ca other0 other1 other2 snakeoil twin_a twin_b new old; do key $k; done
ca ca "/CN=quillon test CA" ca
for n in other0 other1 other2 snakeoil; do ca $n "/CN=quillon $n" $n; done
ca twin_a "/CN=quillon twin" twin_a
ca twin_b "/CN=quillon twin" twin_b
ca bare_a "/CN=quillon bare twin" twin_a -addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none
ca bare_b "/CN=quillon bare twin" twin_b -addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none
ca new_root "/CN=quillon new root" new
ca old_root "/CN=quillon old root" old
openssl req -new -key new.key -subj "/CN=quillon new root" -out cross.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > cross.ext
openssl x509 -req -in cross.csr -CA old_root.pem -CAkey old.key -CAcreateserial -days 2 -extfile cross.ext -out cross.pem 2>/dev/null
server leaf ca ca
server leaf_twin_a twin_a twin_a
server leaf_bare_a bare_a twin_a "$(printf 'subjectKeyIdentifier=none\nauthorityKeyIdentifier=none')"
server leaf_cross new_root new
cat leaf_cross.pem cross.pem > chain_cross.pem
cat ca.key ca.pem > ca_key_block.pem
openssl x509 -in ca.pem -trustout -addtrust serverAuth -out ca_trusted.pem
openssl x509 -in ca.pem -trustout -addreject serverAuth -out ca_rejected.pem
)sh";

// A folder of hashed links, as update-ca-certificates and c_rehash make.
struct Folder {
  std::vector<std::string> linked;  // certificates with a file and a link each
  bool dangling = false;            // and a link to nothing, deadbeef.0
};

struct TrustRow {
  const char* what;
  const char* chain;  // what the stand-in serves
  // The system's folder and bundle; both empty: the system's own are kept.
  Folder system_folder;
  std::vector<std::string> system_bundle;
  std::optional<std::vector<std::string>> cert_file;  // SSL_CERT_FILE
  std::vector<Folder> cert_dirs;                      // SSL_CERT_DIR, colon-separated
  bool trusted;
  bool lazy;  // the file is looked up lazily, not loaded by libcurl
};

std::ostream& operator<<(std::ostream& os, const TrustRow& row) { return os << row.what; }

class TrustStoreTest : public ::testing::TestWithParam<TrustRow> {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TempDir;
    const auto made =
        testing::Run({"/bin/bash", "-c", std::string("cd '") + pki_->path() + "'; " + kMakePki});
    pki_error_ = made.status == 0 ? "" : made.out + made.err;
    if (pki_error_.empty()) MakeDamaged();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A copy of other0 whose subject is no longer UTF-8: its DER has the
  // outline of a certificate, and OpenSSL does not decode it.
  static void MakeDamaged() {
    const std::string pem = testing::ReadFile(pki_->path() + "/other0.pem");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    X509_free(x);
    std::string bytes(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    const std::string subject = "quillon other0";
    const size_t at = bytes.rfind(subject);
    bytes.replace(at + 8, 3, "\xff\xfe\xfd");
    std::string b64(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                    reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    std::ofstream(pki_->path() + "/damaged.pem") << out << "-----END CERTIFICATE-----\n";
  }

  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    ASSERT_EQ(pki_error_, "") << "making the certificates failed";
  }

  void TearDown() override {
    if (mounted_) ::umount2(kSystemFolder, MNT_DETACH);
  }

  static std::string Pem(const std::string& name) {
    return testing::ReadFile(pki_->path() + "/" + name + ".pem");
  }

  static std::string Bundle(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += Pem(n);
    return text;
  }

  // Makes a folder of hashed links below the test's folder.
  std::string MakeFolder(const std::string& name, const Folder& folder) {
    const std::string path = dir_.path() + "/" + name;
    std::string script = "set -e; mkdir '" + path + "'; cd '" + path + "'; ";
    for (const auto& c : folder.linked) script += "cp '" + pki_->path() + "/" + c + ".pem' .; ";
    script += "openssl rehash . 2>&1; ";
    if (folder.dangling) script += "ln -s nowhere.pem deadbeef.0; ";
    const auto made = testing::Run({"/bin/bash", "-c", script});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return path;
  }

  void MakeSystemStore(const Folder& folder, const std::vector<std::string>& bundle) {
    const std::string store = MakeFolder("system", folder);
    std::ofstream(store + "/ca-certificates.crt") << Bundle(bundle);
    ASSERT_EQ(::mount(store.c_str(), kSystemFolder, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_ = true;
  }

  void StartServer(const std::string& chain) {
    const testing::TestCA served{pki_->path() + "/ca.pem", pki_->path() + "/" + chain + ".pem",
                                 pki_->path() + "/server.key"};
    service_ =
        std::make_unique<testing::StandinService>(served, JsonValue{{"tokens", {"tok-a"}}}, dir_.path());
    ASSERT_EQ(service_->error(), "");
  }

  std::string Url() const { return "https://" + service_->authority() + "/_standin/requests"; }

  // The environment of both programs.
  std::map<std::string, std::optional<std::string>> Environment() const {
    return {{"SSL_CERT_FILE", cert_file_},
            {"SSL_CERT_DIR", cert_dir_},
            {"CURL_CA_BUNDLE", std::nullopt},
            {"NO_PROXY", "*"},
            {"no_proxy", "*"},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt}};
  }

  struct Verdict {
    bool ok = false;
    std::string detail;
  };

  Verdict Program() const {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : Environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto client = NewHttpClient(HttpClientOptions{}, {});
    HttpRequest req;
    req.method = "GET";
    req.url = Url();
    auto response = client->Do(std::move(req));
    if (!response) return {false, response.error().message()};
    return {response->status_code == 200, "status " + std::to_string(response->status_code)};
  }

  // curl with the same file and folders: --cacert and --capath where the
  // program has SSL_CERT_FILE and SSL_CERT_DIR, its built-in ones where not.
  // (The curl program reading the variables itself takes only one of them.)
  Verdict Curl() const {
    testing::RunOptions options;
    options.env = Environment();
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) options.env[name] = std::nullopt;
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "--max-time", "20"};
    if (cert_file_) args.insert(args.end(), {"--cacert", *cert_file_});
    if (cert_dir_) args.insert(args.end(), {"--capath", *cert_dir_});
    args.push_back(Url());
    const auto run = testing::Run(args, options);
    return {run.status == 0, "exit " + std::to_string(run.status) + ": " + run.err};
  }

  // Whether the program's trust store reads the file lazily.
  bool Lazy() const {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : Environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    TrustStore trust;
    trust.Apply(curl.get(), false);
    return trust.lazy();
  }

  // Both programs, twice each (a store kept from the first connection must
  // not make the second differ); the verdicts must agree.
  void ExpectSameVerdict(bool trusted, const std::string& what) {
    for (int round = 0; round < 2; ++round) {
      const Verdict program = Program();
      const Verdict curl = Curl();
      EXPECT_EQ(program.ok, curl.ok) << what << ": the program: " << program.detail
                                     << "; curl: " << curl.detail;
      EXPECT_EQ(program.ok, trusted) << what << ": " << program.detail;
    }
  }

  static TempDir* pki_;
  static std::string pki_error_;
  TempDir dir_;
  std::unique_ptr<testing::StandinService> service_;
  std::optional<std::string> cert_file_;
  std::optional<std::string> cert_dir_;
  bool mounted_ = false;
};

TempDir* TrustStoreTest::pki_ = nullptr;
std::string TrustStoreTest::pki_error_;

TEST_P(TrustStoreTest, TheSameVerdictAsCurl) {
  const TrustRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer(row.chain));
  if (!row.system_bundle.empty() || !row.system_folder.linked.empty()) {
    ASSERT_NO_FATAL_FAILURE(MakeSystemStore(row.system_folder, row.system_bundle));
  }
  if (row.cert_file) cert_file_ = dir_.Write("cert-file.pem", Bundle(*row.cert_file));
  for (size_t i = 0; i < row.cert_dirs.size(); ++i) {
    const std::string folder = MakeFolder("dir" + std::to_string(i), row.cert_dirs[i]);
    cert_dir_ = cert_dir_ ? *cert_dir_ + ":" + folder : folder;
  }
  EXPECT_EQ(Lazy(), row.lazy);
  ExpectSameVerdict(row.trusted, row.what);
}

const std::vector<std::string> kOthers = {"other0", "other1", "other2"};

std::vector<std::string> With(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(
    SetUps, TrustStoreTest,
    ::testing::Values(
        // The system store.
        TrustRow{"issuer only in the folder", "leaf", {With(kOthers, {"ca"})}, kOthers, {}, {}, true, true},
        TrustRow{"issuer appended to the bundle, one more link than the bundle has blocks (snakeoil)",
                 "leaf",
                 {With(kOthers, {"snakeoil"})},
                 With(kOthers, {"ca"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"issuer appended to the bundle, a dangling link",
                 "leaf",
                 {kOthers, true},
                 With(kOthers, {"ca"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"a bundle certificate replaced by the issuer, as many blocks as links",
                 "leaf",
                 {kOthers},
                 {"other0", "other1", "ca"},
                 {},
                 {},
                 true,
                 true},
        TrustRow{"issuer in neither", "leaf", {kOthers}, kOthers, {}, {}, false, true},
        TrustRow{"a certificate that does not decode after the issuer",
                 "leaf",
                 {With(kOthers, {"ca"})},
                 With(kOthers, {"ca", "damaged"}),
                 {},
                 {},
                 false,
                 false},
        TrustRow{"one subject, two keys, the issuer first",
                 "leaf_twin_a",
                 {kOthers},
                 With(kOthers, {"twin_a", "twin_b"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"one subject, two keys, the issuer last",
                 "leaf_twin_a",
                 {kOthers},
                 With(kOthers, {"twin_b", "twin_a"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"one subject without key identifiers, the issuer first",
                 "leaf_bare_a",
                 {kOthers},
                 With(kOthers, {"bare_a", "bare_b"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"one subject without key identifiers, the other key first",
                 "leaf_bare_a",
                 {kOthers},
                 With(kOthers, {"bare_b", "bare_a"}),
                 {},
                 {},
                 false,
                 true},
        TrustRow{"one subject: the other key in the bundle, the issuer only in the folder",
                 "leaf_twin_a",
                 {With(kOthers, {"twin_a", "twin_b"})},
                 With(kOthers, {"twin_b"}),
                 {},
                 {},
                 false,
                 true},
        TrustRow{"a TRUSTED CERTIFICATE block for serverAuth",
                 "leaf",
                 {kOthers},
                 With(kOthers, {"ca_trusted"}),
                 {},
                 {},
                 true,
                 false},
        TrustRow{"a TRUSTED CERTIFICATE block rejecting serverAuth",
                 "leaf",
                 {kOthers},
                 With(kOthers, {"ca_rejected"}),
                 {},
                 {},
                 false,
                 false},
        TrustRow{"cross-signed: the new root in the bundle",
                 "chain_cross",
                 {kOthers},
                 With(kOthers, {"new_root"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"cross-signed: only the old root, in the bundle",
                 "chain_cross",
                 {kOthers},
                 With(kOthers, {"old_root"}),
                 {},
                 {},
                 true,
                 true},
        TrustRow{"cross-signed: only the old root, in the folder",
                 "chain_cross",
                 {With(kOthers, {"old_root"})},
                 kOthers,
                 {},
                 {},
                 true,
                 true},
        // SSL_CERT_FILE and SSL_CERT_DIR.
        TrustRow{"issuer last in SSL_CERT_FILE", "leaf", {}, {}, With(kOthers, {"ca"}), {}, true, true},
        TrustRow{"SSL_CERT_FILE opened by a key block",
                 "leaf",
                 {},
                 {},
                 std::vector<std::string>{"ca_key_block"},
                 {},
                 true,
                 false},
        TrustRow{"a certificate that does not decode in SSL_CERT_FILE",
                 "leaf",
                 {},
                 {},
                 With({"damaged"}, {"ca"}),
                 {},
                 false,
                 false},
        TrustRow{"SSL_CERT_DIR of two folders, the issuer in the second",
                 "leaf",
                 {},
                 {},
                 std::nullopt,
                 {{kOthers}, {{"ca"}}},
                 true,
                 true},
        TrustRow{"SSL_CERT_DIR of two folders, the issuer in neither",
                 "leaf",
                 {},
                 {},
                 std::nullopt,
                 {{kOthers}, {{"snakeoil"}, true}},
                 false,
                 true},
        TrustRow{"SSL_CERT_FILE of others and SSL_CERT_DIR of two folders, the issuer in the second",
                 "leaf",
                 {},
                 {},
                 kOthers,
                 {{{"other1"}}, {{"ca"}}},
                 true,
                 true},
        TrustRow{"cross-signed: the old root in the second folder of SSL_CERT_DIR",
                 "chain_cross",
                 {},
                 {},
                 kOthers,
                 {{kOthers}, {{"old_root"}}},
                 true,
                 true}));

// The bundle is read at every run: changed between two, the second run
// trusts what it now holds, as curl does.
TEST_F(TrustStoreTest, ABundleChangedBetweenTwoRuns) {
  ASSERT_NO_FATAL_FAILURE(StartServer("leaf"));
  cert_file_ = dir_.Write("cert-file.pem", Bundle(kOthers));
  cert_dir_ = MakeFolder("empty", {});
  ExpectSameVerdict(false, "without the issuer");
  std::ofstream(*cert_file_) << Bundle(With(kOthers, {"ca"}));
  ExpectSameVerdict(true, "with the issuer added");
  std::ofstream(*cert_file_) << Bundle({"other0", "other1", "twin_a"});
  ExpectSameVerdict(false, "with the issuer replaced");
}

// The program's error for a file that libcurl does not load is libcurl's.
TEST_F(TrustStoreTest, ADamagedFileFailsWithCurlsError) {
  ASSERT_NO_FATAL_FAILURE(StartServer("leaf"));
  cert_file_ = dir_.Write("cert-file.pem", Bundle({"ca", "damaged"}));
  EXPECT_FALSE(Lazy());
  const Verdict program = Program();
  const Verdict curl = Curl();
  EXPECT_FALSE(program.ok);
  EXPECT_NE(program.detail.find("error setting certificate file"), std::string::npos) << program.detail;
  EXPECT_NE(curl.detail.find("exit 77"), std::string::npos) << curl.detail;
  const auto verify =
      testing::Run({"/usr/bin/openssl", "verify", "-CAfile", *cert_file_, pki_->path() + "/leaf.pem"});
  EXPECT_NE(verify.status, 0) << "openssl verify accepts the file";
}

}  // namespace
}  // namespace quillon
