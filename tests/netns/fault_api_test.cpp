// The hook against an API that misbehaves: every failure of the transaction
// must end the run with the one fatal line that names the cause, status 1,
// within its time bound, and without the token anywhere in the output. The
// stand-in service plays the faults it knows (error answers, slowness,
// redirects, cut bodies); small servers of the test's own play the rest
// (resets, broken TLS).
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_hook.h"
#include "support/fault_servers.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FaultApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_NETNS();
    auto ca = MakeTestCA(dir_.path());
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    ca_ = *ca;
  }

  // create with the credentials file pointing at base_url; the DNS wait
  // is off, so the transaction is the last step.
  RunResult Create(const std::string& base_url, const std::string& api_version = "4.2",
                   milliseconds limit = seconds(30),
                   std::map<std::string, std::optional<std::string>> environment = {}) {
    TempDir files;
    const std::string config = WriteCredentials(files, base_url);
    return RunHook({"create", "--no-dns-wait", "--config", config, "--apiversion", api_version,
                    kChallengeDomain, "x", kChallengeText},
                   HookEnvironment(ca_.ca_file, limit, std::move(environment)));
  }

  // The run failed at the transaction with the expected API error text.
  static void ExpectDeployFailure(const RunResult& r, const std::string& api_error, milliseconds bound) {
    SCOPED_TRACE(Transcript(r));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FatalMessage(r.err), std::string("💀 [") + kChallengeName +
                                       "] Error deploying challenge. API error: »" + api_error + "«");
    EXPECT_LT(r.elapsed, bound);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(kDistinctiveToken), std::string::npos);
  }

  // The start of an error of the HTTP client for the request to host.
  static std::string PostError(const std::string& host, const std::string& version = "4.2") {
    return "Post \"https://" + host + "/api/" + version + "/wapi/transaction/execute\": ";
  }

  TempDir dir_;
  TestCA ca_;
};

// The part of a fatal message between the API error's quotes.
std::string ApiError(const RunResult& r) {
  const std::string m = FatalMessage(r.err);
  const auto open = m.find("»");
  const auto close = m.rfind("«");
  if (open == std::string::npos || close == std::string::npos || close < open) return m;
  return m.substr(open + 2, close - open - 2);
}

TEST_F(FaultApiTest, HostThatDoesNotResolve) {
  // The namespace's resolver knows no such name and answers at once.
  const RunResult r = Create("no-such-host.invalid");
  const std::string e = ApiError(r);
  EXPECT_EQ(e.rfind(PostError("no-such-host.invalid"), 0), 0u) << e;
  EXPECT_NE(e.find("no-such-host.invalid"), std::string::npos) << e;
  ExpectDeployFailure(r, e, seconds(15));
  EXPECT_NE(e.find("resolve"), std::string::npos) << e;
}

TEST_F(FaultApiTest, ConnectionRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(FreeTcpPort());
  const RunResult r = Create(host);
  const std::string e = ApiError(r);
  EXPECT_EQ(e.rfind(PostError(host), 0), 0u) << e;
  ExpectDeployFailure(r, e, seconds(10));
  EXPECT_NE(e.find("onnect"), std::string::npos) << e;
}

TEST_F(FaultApiTest, ConnectionResetInTheMiddleOfTheAnswer) {
  FaultServer server(
      [](FaultConnection& c) {
        if (!c.ReadHttpRequest(nullptr, seconds(10))) return;
        c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n[[],[],");
        c.Sleep(milliseconds(200));
        c.Reset();
      },
      {.tls = {ca_.cert_file, ca_.key_file}});
  ASSERT_TRUE(server.ok());
  const RunResult r = Create(server.authority());
  const std::string e = ApiError(r);
  EXPECT_EQ(e.rfind(PostError(server.authority()), 0), 0u) << e;
  ExpectDeployFailure(r, e, seconds(10));
  EXPECT_EQ(server.requests(), 1);
}

// The reason phrase of an unexpected status is the server's text: control
// characters in it are shown escaped, so they cannot rewrite the log.
TEST_F(FaultApiTest, ReasonPhraseIsShownEscaped) {
  FaultServer server(
      [](FaultConnection& c) {
        if (!c.ReadHttpRequest(nullptr, seconds(10))) return;
        c.Write("HTTP/1.1 418 I\x1b[2J am\x07 a teapot\r\nContent-Length: 0\r\n\r\n");
      },
      {.tls = {ca_.cert_file, ca_.key_file}});
  ASSERT_TRUE(server.ok());
  const RunResult r = Create(server.authority());
  ExpectDeployFailure(r, "418 I\\x1b[2J am\\a a teapot", seconds(10));
}

// Three ways a TLS handshake goes wrong: the port speaks plain HTTP, the
// certificate is one nobody trusts, the server never says a word. The
// last is ended by the 10-second handshake limit.
TEST_F(FaultApiTest, TlsHandshakeFailures) {
  std::string error;
  const TestCertificate stranger = MakeTestCertificate(dir_.path(), "stranger", &error);
  ASSERT_FALSE(stranger.cert_path.empty()) << error;
  FaultServer plain([](FaultConnection& c) {
    c.ReadSome(seconds(2));
    c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  FaultServer untrusted([](FaultConnection& c) { c.ReadHttpRequest(nullptr, seconds(5)); },
                        {.tls = stranger});
  FaultServer silent([](FaultConnection& c) { c.Sleep(seconds(40)); });
  ASSERT_TRUE(plain.ok() && untrusted.ok() && silent.ok());

  // The three runs share their waiting time.
  auto run = [this](const FaultServer* s) {
    return std::async(std::launch::async, [this, s] { return Create(s->authority()); });
  };
  auto plain_run = run(&plain);
  auto untrusted_run = run(&untrusted);
  auto silent_run = run(&silent);

  const RunResult plain_result = plain_run.get();
  const RunResult untrusted_result = untrusted_run.get();
  const RunResult silent_result = silent_run.get();
  for (auto [name, server, result, bound] :
       {std::tuple{"plain", &plain, &plain_result, milliseconds(seconds(10))},
        std::tuple{"untrusted", &untrusted, &untrusted_result, milliseconds(seconds(10))},
        std::tuple{"silent", &silent, &silent_result, milliseconds(seconds(15))}}) {
    SCOPED_TRACE(name);
    const std::string e = ApiError(*result);
    EXPECT_EQ(e.rfind(PostError(server->authority()), 0), 0u) << e;
    ExpectDeployFailure(*result, e, bound);
    // Nothing got as far as a request.
    EXPECT_EQ(server->requests(), 0);
  }
  EXPECT_NE(ApiError(untrusted_result).find("certificate"), std::string::npos) << ApiError(untrusted_result);
  EXPECT_EQ(ApiError(silent_result), PostError(silent.authority()) + "TLS handshake timeout");
  EXPECT_GE(silent_result.elapsed, milliseconds(9500));
}

// Answers that arrive whole but are not what a transaction answer must be.
TEST_F(FaultApiTest, BadAnswers) {
  const std::string html500 =
      "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
      "<body><h1>Internal Server Error</h1><p>The proxy could not reach the upstream &amp; gave "
      "up.</p></body></html>\n";
  const std::string html503 =
      "<html><body><h1>503 Service Unavailable</h1>\nNo server is available.</body></html>\n";
  JsonValue config = {
      {"tokens", {kDistinctiveToken}},
      {"faults",
       {{"html500", {{"status", 500}, {"body", html500}, {"content_type", "text/html"}}},
        {"html503", {{"status", 503}, {"body", html503}, {"content_type", "text/html"}}},
        {"html502", {{"status", 502}, {"body", "<html>Bad Gateway</html>"}, {"content_type", "text/html"}}},
        {"halfjson", {{"status", 200}, {"body", "[[],[],[],[{\"gpk\":\"1\",\"fqdn\":"}}},
        {"cut", {{"truncate", true}}},
        {"loop",
         {{"redirect", "https://127.0.0.1:{port}/api/loop/wapi/transaction/execute"},
          {"redirect_status", 307}}}}}};
  StandinService standin(ca_, config, dir_.path());
  ASSERT_EQ(standin.error(), "");
  const std::string host = standin.authority();

  struct Case {
    const char* version;
    std::string api_error;  // exact, or the start when prefix_only
    bool prefix_only;
  };
  const Case cases[] = {
      // 500 is an internal server error: the body is the message, on one
      // line, its line breaks escaped.
      {"html500",
       "<!DOCTYPE html>\\n<html><head><title>500 Internal Server Error</title></head>\\n"
       "<body><h1>Internal Server Error</h1><p>The proxy could not reach the upstream &amp; gave "
       "up.</p></body></html>\\n",
       false},
      // Other statuses are reported by their status line.
      {"html503", "503 Service Unavailable", false},
      {"html502", "502 Bad Gateway", false},
      {"halfjson", "unable to decode result as JSON: ", true},
      {"cut", PostError(host, "cut"), true},
      {"loop", PostError(host, "loop") + "stopped after 10 redirects", false},
  };
  std::vector<std::future<RunResult>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&, c] { return Create(host, c.version); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.version);
    const RunResult r = runs[i].get();
    const std::string e = ApiError(r);
    if (c.prefix_only) {
      EXPECT_EQ(e.rfind(c.api_error, 0), 0u) << e;
      EXPECT_GT(e.size(), c.api_error.size()) << e;
      ExpectDeployFailure(r, e, seconds(10));
    } else {
      ExpectDeployFailure(r, c.api_error, seconds(10));
    }
  }
}

// A password in HTTPS_PROXY shows on neither stream, whatever the proxy's
// failure: a setting that does not parse, a proxy name that does not
// resolve, a proxy that refuses the connection.
TEST_F(FaultApiTest, ProxyPasswordNeverShows) {
  const std::string host = "127.0.0.1:" + std::to_string(FreeTcpPort());
  const struct {
    std::string proxy;
    std::string error_part;
  } cases[] = {
      // Refused before anything is sent: libcurl would look up a piece of
      // the first password as the proxy's name.
      {"http://admin:Hu@nter:2/x%y@127.0.0.1:3128", "proxyconnect: proxy address is not valid"},
      {"http://admin:Hu@nter@127.0.0.1:3128", "proxyconnect: proxy host name is not valid"},
      {"http://admin:Hu%40nter%3A2%2Fx%25y@no-such-proxy.invalid:3128", "no-such-proxy.invalid"},
      {"admin:Hu%40nter%3A2%2Fx%25y@127.0.0.1:" + std::to_string(FreeTcpPort()),
       "Failed to connect to 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const RunResult r = Create(host, "4.2", seconds(30), {{"HTTPS_PROXY", c.proxy}});
    const std::string e = ApiError(r);
    EXPECT_EQ(e.rfind(PostError(host), 0), 0u) << e;
    EXPECT_NE(e.find(c.error_part), std::string::npos) << e;
    ExpectDeployFailure(r, e, seconds(15));
    for (const char* secret : {"Hu@nter", "Hu%40nter", "nter", "2/x", "admin"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace quillon::testing
