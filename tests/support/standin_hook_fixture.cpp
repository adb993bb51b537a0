#include "support/standin_hook_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string_view>

#include "build_config.h"
#include "http/http_client.h"

extern char** environ;

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

// The hook's own variables and the proxy settings, which would change what
// a run does.
bool InheritedSetting(std::string_view name) {
  // QUILLON_IN_NETNS matches the first prefix but is passed on; other names with these prefixes
  // are removed.
  for (std::string_view prefix : {"QUILLON_", "DRUMLIN_", "VESTRAL_"}) {
    if (name.starts_with(prefix) && name != "QUILLON_IN_NETNS") return true;
  }
  for (std::string_view proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) {
    if (name == proxy) return true;
  }
  return false;
}

}  // namespace

HookStandin::HookStandin(const HookStandinSetup& setup) {
#ifndef QUILLON_STANDIN_BINARY
  (void)setup;
  error_ = "the stand-in service is not built";
#else
  production_host_ = QUILLON_PROD_HOST;
  std::smatch m;
  if (std::regex_match(production_host_, m, std::regex("(.+):([0-9]+)"))) {
    // The matches in m point into production_host_, so the port is read before the host is
    // overwritten. "api.example.test:8443" gives port 8443 and host "api.example.test"; without a
    // port, 443 stays.
    port_ = std::stoi(m[2]);
    production_host_ = m[1];
  }
  mkdir(home().c_str(), 0700);
  mkdir((dir_.path() + "/cwd").c_str(), 0700);

  std::vector<std::string> names{production_host_, "127.0.0.1"};
  names.insert(names.end(), setup.hosts.begin(), setup.hosts.end());
  auto ca = MakeTestCA(dir_.path() + "/ca", names);
  if (!ca) {
    error_ = ca.error().message();
    return;
  }
  ca_ = *ca;

  std::ofstream hosts("/etc/hosts", std::ios::app);
  for (const auto& name : names) {
    if (name != "127.0.0.1") hosts << "127.0.0.1 " << name << "\n";
  }
  // Closing writes the lines out before the service starts and names are looked up.
  hosts.close();
  if (!setup.resolver.empty()) {
    std::ofstream("/etc/resolv.conf")
        << "nameserver " << setup.resolver << "\noptions timeout:1 attempts:2\n";
  }

  JsonValue config = {
      {"https",
       {{"listen", "127.0.0.1:" + std::to_string(port_)},
        {"cert_file", ca_->cert_file},
        {"key_file", ca_->key_file}}},
      {"tokens", setup.tokens},
      {"state_file", dir_.path() + "/state.json"},
  };
  if (!setup.zones.is_null()) config["zones"] = setup.zones;
  if (!setup.dns.is_null()) config["dns"] = setup.dns;
  if (!setup.faults.is_null()) config["faults"] = setup.faults;
  const std::string path = dir_.Write("standin.json", config.dump(1));

  process_ =
      std::make_unique<BackgroundProcess>(std::vector<std::string>{QUILLON_STANDIN_BINARY, "--config", path});
  if (!process_->WaitForOutput("quillon-standin: ready", 20s)) {
    error_ = "the stand-in service did not start: " + process_->output();
  }
#endif
}

// process_ is declared after dir_, so the service is stopped before its folder is removed.
HookStandin::~HookStandin() = default;

RunOptions HookStandin::HookOptions(const std::map<std::string, std::optional<std::string>>& env) const {
  RunOptions options;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (InheritedSetting(name)) options.env[name] = std::nullopt;
  }
  options.env["SSL_CERT_FILE"] = ca_ ? ca_->ca_file : "";
  options.env["NO_PROXY"] = "*";
  options.env["no_proxy"] = "*";
  options.env["HOME"] = home();
  // Last, so that the caller's values win: a QUILLON_APITOKEN from the test's environment is first
  // marked for removal and then set to "token-a".
  for (const auto& [name, value] : env) options.env[name] = value;
  options.cwd = dir_.path() + "/cwd";
  options.timeout = 30s;
  return options;
}

Result<JsonValue> HookStandin::Call(const std::string& method, const std::string& path) const {
  if (!ca_) return Fail("the stand-in has no certificate");
  ScopedEnv trust("SSL_CERT_FILE", ca_->ca_file);
  ScopedEnv no_proxy("NO_PROXY", "*");
  auto client = NewHttpClient(HttpClientOptions{}, {});
  HttpRequest request;
  request.method = method;
  request.url = "https://127.0.0.1:" + std::to_string(port_) + path;
  auto response = client->Do(std::move(request));
  if (!response) return Fail(response.error());
  if (response->status_code >= 300) return Fail(method + " " + path + ": " + response->status);
  // An empty body is no JSON text; it gives a null value, so a DELETE answered without a body
  // still succeeds.
  if (response->body.empty()) return JsonValue();
  return DecodeJSON(response->body);
}

Result<JsonValue> HookStandin::Get(const std::string& path) const { return Call("GET", path); }

Status HookStandin::ClearRequests() const {
  auto done = Call("DELETE", "/_standin/requests");
  if (!done) return Fail(done.error());
  return {};
}

}  // namespace quillon::testing
