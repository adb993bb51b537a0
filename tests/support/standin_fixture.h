// Helpers for tests that talk HTTPS to the stand-in service: a throw-away
// certificate authority, the stand-in running in the background with a
// configuration of the test's own, environment variables set for a scope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text/error.h"
#include "text/json_writer.h"

namespace quillon::testing {

// Sets (or with nullopt removes) an environment variable of this process
// and restores the old value at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct TestCA {
  std::string ca_file;    // trust this one (SSL_CERT_FILE)
  std::string cert_file;  // server certificate
  std::string key_file;
};

// Makes a CA and a server certificate for the names (default 127.0.0.1,
// ::1, localhost) in the folder, with scripts/make-test-ca.sh.
Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& names = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// The stand-in service, running until the object goes. The configuration
// gets its "https" member from the certificate given.
class StandinService {
 public:
  StandinService(const TestCA& ca, JsonValue config, const std::string& dir);
  // Empty when the service is up.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT", the form of a BaseURI.
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return process_ ? process_->output() : ""; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::string error_;
  int port_ = 0;
};

// GET or DELETE on the stand-in's test paths, trusting the CA.
Result<JsonValue> StandinGet(const StandinService& service, const TestCA& ca, const std::string& path);
Status StandinDelete(const StandinService& service, const TestCA& ca, const std::string& path);

}  // namespace quillon::testing
