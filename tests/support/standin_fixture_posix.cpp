#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "http/http_client.h"
#include "support/standin_fixture.h"

namespace quillon::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied into old_ before setenv, which may invalidate the pointer that getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> argv{"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/scripts/make-test-ca.sh",
                                dir};
  argv.insert(argv.end(), names.begin(), names.end());
  RunOptions options;
  options.timeout = std::chrono::milliseconds(30000);
  // A run killed at the limit has status 137 (128 + SIGKILL's 9), so a timeout is reported as a
  // failure here too.
  const RunResult r = Run(argv, options);
  if (r.status != 0) return Fail("make-test-ca.sh failed: " + r.err);
  return TestCA{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

int FreeTcpPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose, and getsockname then tells which port it was. The result stays
  // 0 when bind fails.
  sa.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  close(s);
  return port;
}

StandinService::StandinService(const TestCA& ca, JsonValue config, const std::string& dir) {
#ifndef QUILLON_STANDIN_BINARY
  error_ = "the stand-in service is not built";
  (void)ca;
  (void)config;
  (void)dir;
#else
  config["https"] = {{"listen", "127.0.0.1:0"}, {"cert_file", ca.cert_file}, {"key_file", ca.key_file}};
  // Shared by the whole process, so two services in one folder read standin-1.json and
  // standin-2.json rather than the same file.
  static std::atomic<int> counter{0};
  const std::string path = dir + "/standin-" + std::to_string(++counter) + ".json";
  std::ofstream(path) << config.dump(1);
  process_ =
      std::make_unique<BackgroundProcess>(std::vector<std::string>{QUILLON_STANDIN_BINARY, "--config", path});
  if (!process_->WaitForOutput("quillon-standin: ready", std::chrono::seconds(20))) {
    error_ = "the stand-in service did not start: " + process_->output();
    return;
  }
  std::smatch m;
  const std::string out = process_->output();
  if (!std::regex_search(out, m, std::regex("https listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
    error_ = "no port in the stand-in's output: " + out;
    return;
  }
  port_ = std::stoi(m[1]);
#endif
}

namespace {

Result<HttpResponse> Plain(const StandinService& service, const TestCA& ca, const std::string& method,
                           const std::string& path) {
  ScopedEnv trust("SSL_CERT_FILE", ca.ca_file);
  ScopedEnv no_proxy("NO_PROXY", "*");
  auto client = NewHttpClient(HttpClientOptions{}, {});
  HttpRequest req;
  req.method = method;
  req.url = "https://" + service.authority() + path;
  return client->Do(std::move(req));
}

}  // namespace

Result<JsonValue> StandinGet(const StandinService& service, const TestCA& ca, const std::string& path) {
  auto res = Plain(service, ca, "GET", path);
  if (!res) return Fail(res.error());
  if (res->status_code != 200) return Fail("GET " + path + ": " + res->status);
  return DecodeJSON(res->body);
}

Status StandinDelete(const StandinService& service, const TestCA& ca, const std::string& path) {
  auto res = Plain(service, ca, "DELETE", path);
  if (!res) return Fail(res.error());
  if (res->status_code >= 300) return Fail("DELETE " + path + ": " + res->status);
  return {};
}

}  // namespace quillon::testing
