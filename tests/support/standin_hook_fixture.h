// The stand-in service where the hook program meets its API in production,
// for tests that run the real binary inside the private network namespace:
// HTTPS on 127.0.0.1 at the port of the built-in production host (443
// unless the build names one), with a certificate of a private CA for that
// host and for further names, all of them mapped to 127.0.0.1 in
// /etc/hosts, and, when the test asks for it, the stand-in's nameservers as
// the system resolver.
//
//   HookStandinSetup setup;
//   setup.tokens = {"token-a"};
//   HookStandin standin(setup);
//   ASSERT_EQ(standin.error(), "");
//   RunResult r = RunHook({"create", "--no-dns-wait", "www.example.test", "x", "c"},
//                         standin.HookOptions({{"QUILLON_APITOKEN", "token-a"}}));
//   auto records = standin.Get("/_standin/records");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/standin_fixture.h"
#include "support/test_support.h"
#include "text/error.h"
#include "text/json_writer.h"

namespace quillon::testing {

struct HookStandinSetup {
  std::vector<std::string> tokens;
  // Host names besides the production host: in the certificate and mapped
  // to 127.0.0.1.
  std::vector<std::string> hosts;
  // The stand-in's "zones", "dns" and "faults" members (README of the
  // stand-in); null leaves a member out.
  JsonValue zones;
  JsonValue dns;
  JsonValue faults;
  // Written to /etc/resolv.conf as the system resolver when not empty.
  std::string resolver;
};

class HookStandin {
 public:
  explicit HookStandin(const HookStandinSetup& setup);
  ~HookStandin();
  HookStandin(const HookStandin&) = delete;
  HookStandin& operator=(const HookStandin&) = delete;

  // Empty when the service is up.
  const std::string& error() const { return error_; }
  std::string output() const { return process_ ? process_->output() : ""; }

  // The production host without its port, and the port the service is on.
  const std::string& production_host() const { return production_host_; }
  int port() const { return port_; }

  // An empty home folder for the hook (HOME points here); its
  // .config/drumlin_client.ini is the first place the hook looks.
  std::string home() const { return dir_.path() + "/home"; }
  // A folder for files of the test.
  const TempDir& dir() const { return dir_; }

  // The environment of a hook run: the CA trusted, no proxy, HOME in the
  // folder above, the working directory empty, none of the hook's own
  // variables from the test's environment; then the variables given.
  RunOptions HookOptions(const std::map<std::string, std::optional<std::string>>& env = {}) const;

  // GET of one of the stand-in's test paths (/_standin/records,
  // /_standin/requests), decoded; DELETE of /_standin/requests.
  Result<JsonValue> Get(const std::string& path) const;
  Status ClearRequests() const;

 private:
  Result<JsonValue> Call(const std::string& method, const std::string& path) const;

  TempDir dir_;
  std::optional<TestCA> ca_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string production_host_;
  int port_ = 443;
  std::string error_;
};

}  // namespace quillon::testing
