// The API client against the stand-in service over real HTTPS on
// 127.0.0.1, with a throw-away CA trusted through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/fault_servers.h"
#include "support/standin_fixture.h"
#include "vestral/vestral_actions.h"
#include "vestral/vestral_client.h"
#include "vestral/vestral_provider.h"
#include "vestral/vestral_ta_generators.h"

namespace quillon {
namespace {

using testing::BackgroundProcess;
using testing::ScopedEnv;
using testing::StandinService;
using testing::TempDir;
using testing::TestCA;

// A token that must never show up in an error text.
constexpr const char* kSecretToken = "tok-Zq7SECRETx9";

std::string ExecutePath(const std::string& version) {
  return "/api/" + version + "/wapi/transaction/execute";
}

JsonValue Faults() {
  auto status = [](int code, const std::string& body) { return JsonValue{{"status", code}, {"body", body}}; };
  auto redirect = [](const std::string& host, const std::string& version, int code) {
    return JsonValue{{"redirect", "https://" + host + ":{port}" + ExecutePath(version)},
                     {"redirect_status", code}};
  };
  JsonValue f = JsonValue::object();
  f["s400"] = status(400, "");
  f["s401"] = status(401, "token not accepted");
  f["s500"] = status(500, "database on fire");
  f["s404"] = status(404, "this body is not used");
  f["s204"] = status(204, "");
  f["s201"] = status(201, "[]");
  f["null200"] = status(200, "null");
  f["empty200"] = status(200, "");
  f["object200"] = status(200, "{\"a\":[]}");
  f["twoempty"] = status(200, "[[],[]]");
  f["cut200"] = {{"status", 200}, {"body", "[[],[],[],[],[],[],[]]"}, {"truncate", true}};
  f["cut400"] = {{"status", 400}, {"body", "0123456789abcdefghij"}, {"truncate", true}};
  f["slowbody"] = {{"status", 200}, {"body", "[]"}, {"body_delay_ms", 8000}};
  f["slowhead"] = {{"status", 200}, {"body", "[]"}, {"delay_ms", 8000}};
  f["elsewhere"] = redirect("localhost", "4.2", 307);
  f["same307"] = redirect("127.0.0.1", "4.2", 307);
  f["same303"] = redirect("127.0.0.1", "4.2", 303);
  f["loop"] = redirect("127.0.0.1", "loop", 307);
  f["tohttp"] = {{"redirect", "http://127.0.0.1:{port}" + ExecutePath("4.2")}, {"redirect_status", 307}};
  // Past the 16 MiB that the client reads of an answer: sent as it is, and
  // packed (the stand-in packs JSON) into a few kilobytes.
  const int64_t past_limit = (int64_t{16} << 20) + 1;
  f["huge200"] = {{"status", 200},
                  {"body", "x"},
                  {"body_repeat", past_limit},
                  {"content_type", "application/octet-stream"}};
  f["bomb200"] = {
      {"status", 200}, {"body", "0"}, {"body_repeat", past_limit}, {"content_type", "application/json"}};
  f["huge400"] = {{"status", 400},
                  {"body", "x"},
                  {"body_repeat", past_limit},
                  {"content_type", "application/octet-stream"}};
  f["ctl400"] = status(400, "line one\nline two\x1b[2J\x07 done");
  // Answers that echo the token they were sent.
  f["echo401"] = status(401, std::string("token ") + kSecretToken + " is not accepted");
  f["echo200"] = status(200, std::string("[\"") + kSecretToken + "\", oops");
  f["long500"] = {{"status", 500}, {"body", "Fehler ✗ "}, {"body_repeat", 500}};
  return f;
}

class ApiHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto ca = testing::MakeTestCA(dir_->path() + "/ca");
    auto other = testing::MakeTestCA(dir_->path() + "/other");
    if (!ca || !other) {
      setup_error_ = !ca ? ca.error().message() : other.error().message();
      return;
    }
    ca_ = new TestCA(*ca);
    other_ca_ = new TestCA(*other);
    JsonValue config = {{"tokens", {"tok-a", "tok-b", kSecretToken}},
                        {"zones", {{{"name", "example.org."}}, {{"name", "example.net."}}}},
                        {"faults", Faults()}};
    service_ = new StandinService(*ca_, config, dir_->path());
    setup_error_ = service_->error();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete ca_;
    delete other_ca_;
    delete dir_;
    service_ = nullptr;
  }

  void SetUp() override {
    if (!setup_error_.empty()) FAIL() << setup_error_;
    trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_->ca_file);
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      proxies_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    ASSERT_TRUE(testing::StandinDelete(*service_, *ca_, "/_standin/requests"));
  }

  static std::shared_ptr<VESTRALClient> Client(
      const std::string& version = "4.2", GetSessionToken token = [] { return std::string("tok-a"); },
      const HttpClientOptions& options = VESTRALHttpOptions()) {
    return NewVESTRALClient(VESTRALConfig{service_->authority(), version, std::move(token)}, options);
  }

  static TransactionList ListStatement() {
    TransactionList ta;
    ta.AddEntries({TAStatement{.Idx = "l", .Name = "dns.fqdn.list", .Old = TAStatementDataMap{}}});
    return ta;
  }

  static JsonValue Requests() {
    auto log = testing::StandinGet(*service_, *ca_, "/_standin/requests");
    EXPECT_TRUE(log) << log.error().message();
    return log ? *log : JsonValue::array();
  }

  static JsonValue Records() {
    auto state = testing::StandinGet(*service_, *ca_, "/_standin/records");
    EXPECT_TRUE(state) << state.error().message();
    return state ? (*state)["records"] : JsonValue::array();
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCA* ca_ = nullptr;
  static inline TestCA* other_ca_ = nullptr;
  static inline StandinService* service_ = nullptr;
  static inline std::string setup_error_;
  std::unique_ptr<ScopedEnv> trust_;
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
};

TEST_F(ApiHttpsTest, RequestCarriesContentTypeAndBearerTokenOnceEach) {
  auto result = Client()->ExecuteTA(ListStatement());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->NumResults(), 1u);
  const JsonValue log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], ExecutePath("4.2"));
  EXPECT_EQ(log[0]["content_type"], JsonValue::array({"application/json"}));
  EXPECT_EQ(log[0]["authorization_count"], 1.0);
  EXPECT_EQ(log[0]["token_index"], 0.0);
  EXPECT_EQ(log[0]["body_size"], static_cast<double>(ListStatement().AsRequestBody().size()));
}

TEST_F(ApiHttpsTest, EmptyListSendsNothing) {
  auto result = Client()->ExecuteTA(TransactionList());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->NumResults(), 0u);
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ApiHttpsTest, EmptyTokenStillSendsTheHeader) {
  auto result = Client("4.2", [] { return std::string(); })->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(AuthorizationError));
  EXPECT_EQ(result.error().message(), "missing or invalid bearer token");
  const JsonValue log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["authorization_count"], 1.0);
}

struct StatusCase {
  std::string version;
  const ErrorKind* kind;  // nullptr: success
  std::string text;       // error text, or for success the decoded answer
};

TEST_F(ApiHttpsTest, AnswersAreClassifiedByStatus) {
  const StatusCase cases[] = {
      {"s400", &InvalidRequest, ""},
      {"s401", &AuthorizationError, "token not accepted"},
      {"s500", &InternalServerError, "database on fire"},
      {"s404", &OtherUnexpectedResponseError, "404 Not Found"},
      {"s204", &OtherUnexpectedResponseError, "204 No Content"},
      {"s201", &OtherUnexpectedResponseError, "201 Created"},
      {"unknown-version", &OtherUnexpectedResponseError, "404 Not Found"},
      {"null200", nullptr, "[]"},
      {"twoempty", nullptr, "[[],[]]"},
      {"4.2", nullptr, "[[]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto result = Client(c.version)->ExecuteTA(ListStatement());
    if (c.kind == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(EncodeJSON(JsonValue(result->results())), c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(*c.kind)) << result.error().message();
      EXPECT_EQ(result.error().message(), c.text);
    }
  }
  // The client reused its connection for these answers where it could;
  // every one of them was read to its end, or the next would have failed.
  EXPECT_EQ(Requests().size(), std::size(cases));
}

TEST_F(ApiHttpsTest, BodiesThatAreNoListAreDecodeErrors) {
  for (const std::string version : {"empty200", "object200"}) {
    SCOPED_TRACE(version);
    auto result = Client(version)->ExecuteTA(ListStatement());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("unable to decode result as JSON: "))
        << result.error().message();
  }
  auto result = Client("object200")->ExecuteTA(ListStatement());
  EXPECT_EQ(result.error().message(),
            "unable to decode result as JSON: cannot decode a JSON object as a list of results");
}

TEST_F(ApiHttpsTest, BrokenBodyFailsASuccessAndShortensAnErrorText) {
  auto ok = Client("cut200")->ExecuteTA(ListStatement());
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().message().starts_with("Post \"https://" + service_->authority()))
      << ok.error().message();
  auto bad = Client("cut400")->ExecuteTA(ListStatement());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(InvalidRequest));
  EXPECT_EQ(bad.error().message(), "0123456789");
}

// What an error answer's body shows in the error text: control
// characters and bytes that are not UTF-8 escaped, and no more than 2 KiB,
// cut where a character ends.
TEST_F(ApiHttpsTest, ErrorBodiesAreShownEscapedAndCut) {
  auto control = Client("ctl400")->ExecuteTA(ListStatement());
  ASSERT_FALSE(control);
  EXPECT_TRUE(control.error().Is(InvalidRequest));
  EXPECT_EQ(control.error().message(), "line one\\nline two\\x1b[2J\\a done");
  auto long_text = Client("long500")->ExecuteTA(ListStatement());
  ASSERT_FALSE(long_text);
  EXPECT_TRUE(long_text.error().Is(InternalServerError));
  // "Fehler ✗ " is 11 bytes: 186 of them and two bytes fill the 2048.
  std::string shown;
  for (int i = 0; i < 186; ++i) shown += "Fehler ✗ ";
  EXPECT_EQ(long_text.error().message(), shown + "Fe… (cut: 5500 bytes in all)");
}

// The client reads at most 16 MiB of any answer, unpacked: beyond that the
// request fails and says why, whatever the status.
TEST_F(ApiHttpsTest, AnswersBeyondTheReadLimitFail) {
  for (const std::string version : {"huge200", "bomb200", "huge400"}) {
    SCOPED_TRACE(version);
    auto result = Client(version)->ExecuteTA(ListStatement());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().Is(InvalidRequest));
    EXPECT_EQ(result.error().message(), "Post \"https://" + service_->authority() + ExecutePath(version) +
                                            "\": answer too large: its body exceeds 16 MiB");
  }
  // The packed answer was small on the wire: the limit is one of the
  // unpacked body. A client with room for it gets it whole.
  HttpClientOptions roomy = VESTRALHttpOptions();
  roomy.max_body_bytes = size_t{32} << 20;
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + service_->authority() + ExecutePath("bomb200");
  req.body = "[]";
  auto whole = NewHttpClient(roomy, {})->Do(std::move(req));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), (size_t{16} << 20) + 1);
  const bool packed = std::any_of(whole->headers.begin(), whole->headers.end(),
                                  [](const HttpHeader& h) { return h.name == "Content-Encoding"; });
  EXPECT_TRUE(packed);
}

TEST_F(ApiHttpsTest, TimeLimitCoversTheWholeBody) {
  HttpClientOptions options = VESTRALHttpOptions();
  options.overall_timeout = std::chrono::milliseconds(1500);
  for (const std::string version : {"slowhead", "slowbody"}) {
    SCOPED_TRACE(version);
    const auto start = std::chrono::steady_clock::now();
    auto result = Client(
                      version, [] { return std::string("tok-a"); }, options)
                      ->ExecuteTA(ListStatement());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("timed out"), std::string::npos) << result.error().message();
    // Connected, so the request's own limit is the one that ran out.
    EXPECT_TRUE(result.error().message().ends_with(" (request time limit of 1500 ms)"))
        << result.error().message();
    EXPECT_TRUE(result.error().Is(kHttpTimedOut));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST_F(ApiHttpsTest, RedirectFollowUpsPassTheAuthenticationStepAgain) {
  // The provider gives another token at each call; both are accepted.
  std::atomic<int> calls{0};
  auto alternating = [&calls] { return std::string(calls++ % 2 == 0 ? "tok-a" : "tok-b"); };
  auto result = Client("same307", alternating)->ExecuteTA(ListStatement());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(calls.load(), 2);
  JsonValue log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"], "POST");  // 307 repeats the method and the body
  EXPECT_EQ(log[1]["body_size"], log[0]["body_size"]);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(log[i]["content_type"], JsonValue::array({"application/json"})) << i;
    EXPECT_EQ(log[i]["authorization_count"], 1.0) << i;
    EXPECT_EQ(log[i]["token_index"], static_cast<double>(i)) << i;
  }

  // 303 turns the follow-up into a GET without a body.
  ASSERT_TRUE(testing::StandinDelete(*service_, *ca_, "/_standin/requests"));
  auto see_other = Client("same303")->ExecuteTA(ListStatement());
  ASSERT_FALSE(see_other);
  EXPECT_EQ(see_other.error().message(), "405 Method Not Allowed");
  log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["body_size"], 0.0);
  EXPECT_EQ(log[1]["authorization_count"], 1.0);
}

TEST_F(ApiHttpsTest, RedirectToAnotherHostCarriesNoAuthorization) {
  auto result = Client("elsewhere", [] { return std::string(kSecretToken); })->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(AuthorizationError));
  const JsonValue log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["host"], service_->authority());
  EXPECT_EQ(log[0]["token_index"], 2.0);
  EXPECT_EQ(log[1]["host"], "localhost:" + std::to_string(service_->port()));
  EXPECT_EQ(log[1]["authorization_count"], 0.0);
  EXPECT_EQ(log[1]["content_type"], JsonValue::array({"application/json"}));
}

TEST_F(ApiHttpsTest, RedirectsStopAfterTen) {
  auto result = Client("loop")->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Post \"https://" + service_->authority() + ExecutePath("loop") +
                                          "\": stopped after 10 redirects");
  EXPECT_EQ(Requests().size(), 11u);

  // Nothing, the token least of all, goes out unencrypted.
  ASSERT_TRUE(testing::StandinDelete(*service_, *ca_, "/_standin/requests"));
  auto plain = Client("tohttp")->ExecuteTA(ListStatement());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Post \"http://" + service_->authority() + ExecutePath("4.2") +
                                         "\": unsupported protocol scheme \"http\": only https is used");
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ApiHttpsTest, CertificateThatDoesNotVerifyIsRefused) {
  ScopedEnv other("SSL_CERT_FILE", other_ca_->ca_file);
  auto result = Client()->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("certificate"), std::string::npos) << result.error().message();
  EXPECT_TRUE(result.error().Is(kHttpUntrustedCertificate));
  EXPECT_EQ(Requests().size(), 0u);  // nothing retried without verification
}

TEST_F(ApiHttpsTest, CertificateForAnotherNameIsRefused) {
  auto wrong = testing::MakeTestCA(dir_->path() + "/wrong", {"wrong.example"});
  ASSERT_TRUE(wrong);
  StandinService service(*wrong, JsonValue{{"tokens", {"tok-a"}}}, dir_->path());
  ASSERT_EQ(service.error(), "");
  ScopedEnv trust("SSL_CERT_FILE", wrong->ca_file);
  auto client =
      NewVESTRALClient(VESTRALConfig{service.authority(), "4.2", [] { return std::string("tok-a"); }});
  auto result = client->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("127.0.0.1"), std::string::npos) << result.error().message();
  EXPECT_NE(result.error().message().find("SSL"), std::string::npos) << result.error().message();
  // Trusting another authority would not mend it.
  EXPECT_FALSE(result.error().Is(kHttpUntrustedCertificate));
}

TEST_F(ApiHttpsTest, ServerOfferingOnlyTLS11IsRefused) {
  const int port = testing::FreeTcpPort();
  BackgroundProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                            "-cert", ca_->cert_file, "-key", ca_->key_file, "-tls1_1", "-cipher",
                            "DEFAULT@SECLEVEL=0", "-www"});
  ASSERT_TRUE(testing::WaitForTcpPort("127.0.0.1", port, std::chrono::seconds(10)));
  // The server does speak TLS 1.1 to a client that allows it.
  const auto probe = testing::Run({"/bin/sh", "-c",
                                   "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                       " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1"});
  ASSERT_NE(probe.out.find("TLSv1.1"), std::string::npos) << probe.out;

  auto client = NewVESTRALClient(
      VESTRALConfig{"127.0.0.1:" + std::to_string(port), "4.2", [] { return std::string(kSecretToken); }});
  auto result = client->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("SSL"), std::string::npos) << result.error().message();
  EXPECT_EQ(result.error().message().find(kSecretToken), std::string::npos);
}

TEST_F(ApiHttpsTest, AnswersArriveUnpacked) {
  // The stand-in compresses what the client says it can unpack.
  auto client = NewHttpClient(HttpClientOptions{}, {});
  HttpRequest req;
  req.method = "GET";
  req.url = "https://" + service_->authority() + "/_standin/records";
  auto res = client->Do(std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  std::string encoding;
  for (const auto& h : res->headers) {
    if (h.name == "Content-Encoding") encoding = h.value;
  }
  EXPECT_FALSE(encoding.empty());
  EXPECT_TRUE(DecodeJSON(res->body)) << res->body;
}

TEST_F(ApiHttpsTest, HTTP2IsNegotiatedAndItsStatusGetsTheStandardPhrase) {
  // nghttpd serves a file for a POST to its path and 404 for any other.
  TempDir root;
  root.Write("docs/api/4.2/wapi/transaction/execute", "[[]]");
  const int port = testing::FreeTcpPort();
  BackgroundProcess server({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", root.path() + "/docs",
                            std::to_string(port), ca_->key_file, ca_->cert_file});
  if (!testing::WaitForTcpPort("127.0.0.1", port, std::chrono::seconds(10))) {
    FAIL() << "nghttpd (Debian package nghttp2-server) did not start: " << server.output();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto ok = NewVESTRALClient(VESTRALConfig{host, "4.2", [] { return std::string("t"); }})
                ->ExecuteTA(ListStatement());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->NumResults(), 1u);
  auto missing = NewVESTRALClient(VESTRALConfig{host, "9.9", [] { return std::string("t"); }})
                     ->ExecuteTA(ListStatement());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(OtherUnexpectedResponseError));
  EXPECT_EQ(missing.error().message(), "404 Not Found");

  auto client = NewHttpClient(HttpClientOptions{}, {});
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + host + "/nothing";
  req.body = "[]";
  auto res = client->Do(std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->protocol, "HTTP/2");
  EXPECT_EQ(res->status, "404 Not Found");
}

TEST_F(ApiHttpsTest, SilentServerEndsAtTheHandshakeLimit) {
  // A socket that listens but never answers: the kernel completes the TCP
  // connection and the TLS handshake then waits.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  HttpClientOptions options = VESTRALHttpOptions();
  options.tls_handshake_timeout = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  auto result = NewVESTRALClient(VESTRALConfig{host, "4.2", [] { return std::string("t"); }}, options)
                    ->ExecuteTA(ListStatement());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  close(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Post \"https://" + host + ExecutePath("4.2") + "\": TLS handshake timeout");
  EXPECT_TRUE(result.error().Is(kHttpTimedOut));
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(4));
}

class ProxyTest : public ApiHttpsTest {
 protected:
  void SetUp() override {
    ApiHttpsTest::SetUp();
    if (IsSkipped()) return;
    proxy_port_ = StartTinyproxy("");
  }
  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

  // Starts a tinyproxy of the test's own with the extra configuration
  // lines; returns its port, 0 when it did not start.
  int StartTinyproxy(const std::string& extra) {
    const int port = testing::FreeTcpPort();
    const std::string name = "tinyproxy-" + std::to_string(proxies_started_.size());
    const std::string log = proxy_dir_.path() + "/" + name + ".log";
    const std::string conf = proxy_dir_.Write(
        name + ".conf", "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log +
                            "\"\nLogLevel Info\nMaxClients 20\n" + extra);
    if (log_.empty()) log_ = log;
    proxies_started_.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}));
    if (!testing::WaitForTcpPort("127.0.0.1", port, std::chrono::seconds(10))) {
      ADD_FAILURE() << "tinyproxy did not start: " << testing::ReadFile(log);
      return 0;
    }
    return port;
  }

  TempDir proxy_dir_;
  int proxy_port_ = 0;
  std::string log_;
  std::vector<std::unique_ptr<BackgroundProcess>> proxies_started_;
};

TEST_F(ProxyTest, HttpsProxyIsUsedAndNoProxyBypassesIt) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    ScopedEnv proxy(variable, ProxyURL());
    auto result = Client()->ExecuteTA(ListStatement());
    ASSERT_TRUE(result) << result.error().message();
  }
  const std::string log = testing::ReadFile(log_);
  EXPECT_NE(log.find("CONNECT " + service_->authority()), std::string::npos) << log;

  // A proxy that is not there: the request fails through it, unless
  // NO_PROXY names the host.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  ScopedEnv proxy("HTTPS_PROXY", dead);
  auto through_dead = Client()->ExecuteTA(ListStatement());
  ASSERT_FALSE(through_dead);
  EXPECT_TRUE(through_dead.error().Is(kHttpProxyFailed)) << through_dead.error().message();
  {
    // Also when NO_PROXY names other hosts only.
    ScopedEnv others("NO_PROXY", "example.org,localhost");
    auto still_dead = Client()->ExecuteTA(ListStatement());
    ASSERT_FALSE(still_dead);
    EXPECT_TRUE(still_dead.error().Is(kHttpProxyFailed)) << still_dead.error().message();
  }
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    ScopedEnv bypass(variable, "localhost,127.0.0.1");
    auto direct = Client()->ExecuteTA(ListStatement());
    EXPECT_TRUE(direct) << direct.error().message();
  }
}

TEST_F(ProxyTest, WithoutHttpsProxyTheConnectionIsDirect) {
  // Only HTTPS_PROXY names a proxy for the API; the variables for other
  // schemes and for all of them do not.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  for (const char* variable : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    ScopedEnv proxy(variable, dead);
    auto direct = Client()->ExecuteTA(ListStatement());
    EXPECT_TRUE(direct) << direct.error().message();
  }
  // Beside HTTPS_PROXY, ALL_PROXY changes nothing.
  ScopedEnv all("ALL_PROXY", dead);
  ScopedEnv https("HTTPS_PROXY", ProxyURL());
  auto through = Client()->ExecuteTA(ListStatement());
  EXPECT_TRUE(through) << through.error().message();
}

// Every way a proxy can fail, with a password in HTTPS_PROXY: the error
// text never shows it, written as given or decoded, and shows "***" where
// it quotes the setting.
TEST_F(ProxyTest, ProxyPasswordNeverAppearsInErrorTexts) {
  const int auth_port = StartTinyproxy("BasicAuth quillon right-pass\n");
  const int no_tunnel_port = StartTinyproxy("ConnectPort 1\n");
  ASSERT_TRUE(auth_port != 0 && no_tunnel_port != 0);
  testing::FaultServer closes([](testing::FaultConnection& c) { c.ReadSome(std::chrono::seconds(2)); });
  testing::FaultServer silent([](testing::FaultConnection& c) { c.Sleep(std::chrono::seconds(10)); });
  testing::FaultServer asks([](testing::FaultConnection& c) {
    if (!c.ReadHttpRequest(nullptr, std::chrono::seconds(5))) return;
    c.Write(testing::HttpAnswer(407, "Proxy Authentication Required", "", "text/plain",
                                {"Proxy-Authenticate: Basic realm=\"proxy\""}));
  });
  // A plain HTTP proxy, which answers a TLS greeting as a bad request.
  testing::FaultServer plain_http([](testing::FaultConnection& c) {
    if (c.ReadSome(std::chrono::seconds(2)).empty()) return;
    c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // An https:// proxy whose certificate no trusted authority signed.
  testing::FaultServer untrusted_tls([](testing::FaultConnection& c) { c.ReadSome(std::chrono::seconds(2)); },
                                     {.tls = {other_ca_->cert_file, other_ca_->key_file}});
  ASSERT_TRUE(closes.ok() && silent.ok() && asks.ok() && plain_http.ok() && untrusted_tls.ok());
  // The password holds each character that must be encoded in a URL.
  const std::string encoded = "quillon:p%40ss%3Aw%2Fo%25rd";
  const std::string raw = "quillon:p@ss:w/o%rd";
  auto at = [](const std::string& info, int port) {
    return "http://" + info + "@127.0.0.1:" + std::to_string(port);
  };
  HttpClientOptions quick = VESTRALHttpOptions();
  quick.overall_timeout = std::chrono::milliseconds(1500);
  const struct {
    const char* name;
    std::string proxy;
    std::string error_part;  // what the text says about the failure
    const ErrorKind* kind;   // what the failure is taken for
    bool other_ca = false;
  } cases[] = {
      // Refused before libcurl sees them, with the words of the Windows side.
      {"unencoded password", at(raw, auth_port),
       "proxyconnect: proxy address is not valid (write \"@\" as %40", &kHttpProxyFailed},
      {"unencoded password, no scheme", raw + "@127.0.0.1:1", "proxyconnect: proxy address is not valid",
       &kHttpProxyFailed},
      // libcurl would take "ss/w@127.0.0.1" apart and send "quillon:p" to a
      // host named after a piece of the password.
      {"unencoded password with a slash", "http://quillon:p@ss/w@127.0.0.1:1",
       "proxyconnect: proxy address is not valid (write \"@\" as %40", &kHttpProxyFailed},
      // libcurl is handed the proxy without its credentials.
      {"unknown scheme", "socks9://" + encoded + "@127.0.0.1:1",
       "Unsupported proxy scheme for 'socks9://127.0.0.1:1'", &kHttpProxyFailed},
      {"refused", at(encoded, testing::FreeTcpPort()), "Failed to connect to 127.0.0.1 port ",
       &kHttpProxyFailed},
      // tinyproxy answers a wrong password with 401.
      {"wrong password", at(encoded, auth_port), "CONNECT tunnel failed, response 401", &kHttpProxyFailed},
      {"credentials not accepted", at(encoded, asks.port()), "CONNECT tunnel failed, response 407",
       &kHttpProxyFailed},
      {"tunnel refused", at(encoded, no_tunnel_port), "CONNECT tunnel failed, response 403",
       &kHttpProxyFailed},
      {"proxy closes", at(encoded, closes.port()), "Proxy CONNECT aborted", &kHttpProxyFailed},
      // "… timed out", or under load "Proxy CONNECT aborted due to timeout".
      {"proxy silent", at(encoded, silent.port()), "time", &kHttpTimedOut},
      // The TLS with an https:// proxy fails before any CONNECT: the
      // proxy's failure, not the API host's.
      {"https proxy that speaks plain HTTP",
       "https://" + encoded + "@127.0.0.1:" + std::to_string(plain_http.port()), "wrong version number",
       &kHttpProxyFailed},
      {"https proxy with an untrusted certificate",
       "https://" + encoded + "@127.0.0.1:" + std::to_string(untrusted_tls.port()), "SSL certificate problem",
       &kHttpProxyFailed},
      {"certificate behind the proxy", at("quillon:right-pass", auth_port), "certificate",
       &kHttpUntrustedCertificate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv proxy("HTTPS_PROXY", c.proxy);
    std::optional<ScopedEnv> trust;
    if (c.other_ca) trust.emplace("SSL_CERT_FILE", other_ca_->ca_file);
    auto result = Client(
                      "4.2", [] { return std::string(kSecretToken); }, quick)
                      ->ExecuteTA(ListStatement());
    ASSERT_FALSE(result);
    const std::string& text = result.error().message();
    EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
    for (const ErrorKind* kind : {&kHttpProxyFailed, &kHttpTimedOut, &kHttpUntrustedCertificate}) {
      EXPECT_EQ(result.error().Is(*kind), kind == c.kind) << kind->text() << ": " << text;
    }
    for (const char* secret : {"p@ss", "p%40ss", "w/o", "%2Fo", "right-pass", "quillon:", "Zq7SECRET"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    if (std::getenv("QUILLON_SHOW_ERRORS") != nullptr) std::fprintf(stderr, "error text: %s\n", text.c_str());
  }
  // The right password, decoded by the client, opens the tunnel.
  ScopedEnv proxy("HTTPS_PROXY", at("quillon:right%2Dpass", auth_port));
  auto through = Client()->ExecuteTA(ListStatement());
  EXPECT_TRUE(through) << through.error().message();
}

TEST_F(ApiHttpsTest, TokenNeverAppearsInErrorTexts) {
  auto secret = [] { return std::string(kSecretToken); };
  std::vector<std::string> texts;
  for (const std::string version :
       {"s400", "s401", "s404", "elsewhere", "loop", "cut200", "object200", "echo401", "echo200"}) {
    auto result = Client(version, secret)->ExecuteTA(ListStatement());
    ASSERT_FALSE(result) << version;
    texts.push_back(result.error().message());
  }
  {
    ScopedEnv other("SSL_CERT_FILE", other_ca_->ca_file);
    auto result = Client("4.2", secret)->ExecuteTA(ListStatement());
    ASSERT_FALSE(result);
    texts.push_back(result.error().message());
  }
  // A token that would break the header block is refused without showing it.
  auto broken = Client("4.2", [] {
                  return std::string(kSecretToken) + "\r\nX-Injected: 1";
                })->ExecuteTA(ListStatement());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("invalid header field value for \"Authorization\""),
            std::string::npos)
      << broken.error().message();
  texts.push_back(broken.error().message());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("Zq7SECRET"), std::string::npos) << text;
    // To read what a user would see: QUILLON_SHOW_ERRORS=1.
    if (std::getenv("QUILLON_SHOW_ERRORS") != nullptr) std::fprintf(stderr, "error text: %s\n", text.c_str());
  }
}

TEST_F(ApiHttpsTest, UnbuildableURLSendsNothing) {
  auto client = NewVESTRALClient(VESTRALConfig{"bad host", "4.2", [] { return std::string("tok-a"); }});
  auto result = client->ExecuteTA(ListStatement());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "parse \"https://bad host/api/4.2/wapi/transaction/execute\": Bad hostname");
  EXPECT_EQ(Requests().size(), 0u);
}

struct AuthCase {
  std::string base_uri;
  std::string url;  // empty: the transaction URL formed from the host
  bool authorized;
};

TEST(AuthInterceptorTest, TokenGoesToTheAPIHostWhateverTheFormOfItsName) {
  const AuthCase cases[] = {
      {"api.example", "", true},
      {"api.example:8443", "", true},
      {"API.Example.:443", "https://api.example/api/4.2/wapi/transaction/execute", true},
      // A host written with a path or a final slash is still the API host.
      {"api.example/", "", true},
      {"api.example/vestral", "", true},
      {"api.example", "https://other.example/api/4.2/wapi/transaction/execute", false},
      {"api.example/", "https://other.example/", false},
      {"api.example:8443", "https://api.example/api/4.2/wapi/transaction/execute", false},
  };
  for (const auto& c : cases) {
    const std::string url = c.url.empty() ? "https://" + c.base_uri + ExecutePath("4.2") : c.url;
    SCOPED_TRACE(c.base_uri + " " + url);
    int calls = 0;
    const HttpInterceptor auth = MakeAuthInterceptor(c.base_uri, [&calls] {
      ++calls;
      return std::string("tok-a");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    HttpRequest seen;
    auto answer = auth(request, [&seen](HttpRequest& r) -> Result<HttpResponse> {
      seen = r;
      HttpResponse ok;
      ok.status_code = 200;
      return ok;
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(seen.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen.HeaderValues("Authorization"),
              c.authorized ? std::vector<std::string>{"Bearer tok-a"} : std::vector<std::string>{});
  }
}

JsonValue RecordsAt(const JsonValue& records, const std::string& fqdn) {
  JsonValue out = JsonValue::array();
  for (const auto& r : records) {
    if (r["fqdn"] == fqdn) out.push_back(r);
  }
  return out;
}

TEST_F(ApiHttpsTest, DeployAndCleanChangeTheServiceRecords) {
  auto client = Client();
  for (const std::string name : {"_acme-challenge.www.example.org.", "token.challenges.example.net."}) {
    SCOPED_TRACE(name);
    // Twice: the second run finds the names and the record and creates nothing.
    for (int i = 0; i < 2; ++i) {
      auto deployed = DeployChallenge(*client, name, "abc");
      ASSERT_TRUE(deployed) << deployed.error().message();
    }
    JsonValue records = RecordsAt(Records(), name);
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["type"], "TXT");
    EXPECT_EQ(records[0]["data"], "\"abc\"");

    auto cleaned = CleanChallenge(*client, name, "abc");
    ASSERT_TRUE(cleaned) << cleaned.error().message();
    EXPECT_EQ(RecordsAt(Records(), name).size(), 0u);
    // Nothing left to remove is no failure.
    cleaned = CleanChallenge(*client, name, "abc");
    EXPECT_TRUE(cleaned) << cleaned.error().message();
  }
  // The certificate's name was created beside the challenge name.
  auto state = testing::StandinGet(*service_, *ca_, "/_standin/records");
  ASSERT_TRUE(state);
  std::vector<std::string> names;
  for (const auto& f : (*state)["fqdns"])
    names.push_back(f["value"].get<std::string>() + "/" + f["type"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "www.example.org/domain"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "_acme-challenge.www.example.org./meta"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "token.challenges.example.net./meta"), names.end());
}

// The service through the provider interface, as create, delete and the
// doctor use it: it lists what it wrote as the texts it was given, and a
// failed write counts as possibly written unless the service itself
// answered that the transaction failed.
TEST_F(ApiHttpsTest, ProviderListsWhatItWroteAndTellsWhichFailuresMayHaveWritten) {
  VestralProvider provider(Client());
  const std::string name = "_acme-challenge.provider.example.org.";
  for (const char* text : {"abc", "def"}) {
    auto written = provider.WriteChallenge(name, text);
    ASSERT_TRUE(written) << written.error().message();
  }
  auto listed = provider.ListChallenges(name);
  ASSERT_TRUE(listed) << listed.error().message();
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"abc", "def"}));
  ASSERT_TRUE(provider.RemoveChallenge(name, "abc"));
  listed = provider.ListChallenges(name);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"def"}));
  ASSERT_TRUE(provider.RemoveChallenge(name, "def"));
  EXPECT_TRUE(provider.CheckAccess(name));
  EXPECT_EQ(provider.ShownHost(), service_->authority());

  const struct {
    const char* version;
    bool may_have_written;
  } cases[] = {
      {"s400", false}, {"s401", false}, {"s500", false}, {"s404", true}, {"empty200", true}, {"cut200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    VestralProvider failing(Client(c.version));
    auto written = failing.WriteChallenge(name, "abc");
    ASSERT_FALSE(written);
    EXPECT_EQ(failing.MayHaveWritten(written.error()), c.may_have_written) << written.error().message();
  }
}

TEST_F(ApiHttpsTest, ServiceRejectsWhatItDoesNotKnow) {
  TransactionList ta;
  ta.AddEntries({TAStatement{.Idx = "x", .Name = "dns.record.frobnicate"}});
  auto result = Client()->ExecuteTA(ta);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(InvalidRequest));
  EXPECT_EQ(result.error().message(), "statement 0 (x): unknown function \"dns.record.frobnicate\"");
  // Outside the configured zones nothing is created.
  TransactionList outside;
  CreateChallengeTA(outside, "_acme-challenge.elsewhere.test.", "abc");
  result = Client()->ExecuteTA(outside);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(InvalidRequest));
  EXPECT_NE(result.error().message().find("in no zone"), std::string::npos) << result.error().message();
}

}  // namespace
}  // namespace quillon
