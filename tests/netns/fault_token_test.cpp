// The token never reaches the screen. Every way of giving it (option,
// environment variable, credentials file) is combined with every way a run
// can fail, and neither output stream may hold it. The built-in production
// host is pointed at a server of the test's own through /etc/hosts of the
// namespace; the server answers each API version in the URL with another
// fault.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/fault_hook.h"
#include "support/fault_servers.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

using std::chrono::seconds;

std::string ProdHostName() {
  const std::string host = QUILLON_PROD_HOST;
  return host.substr(0, host.find(':'));
}

int ProdHostPort() {
  const std::string host = QUILLON_PROD_HOST;
  const auto colon = host.find(':');
  return colon == std::string::npos ? 443 : std::stoi(host.substr(colon + 1));
}

// The API version between "/api/" and the next "/" of a request line.
std::string VersionOf(const std::string& request) {
  const auto at = request.find("/api/");
  if (at == std::string::npos) return "";
  return request.substr(at + 5, request.find('/', at + 5) - at - 5);
}

void ServeFaults(FaultConnection& c) {
  std::string request;
  if (!c.ReadHttpRequest(&request, seconds(10))) return;
  const std::string version = VersionOf(request);
  if (version == "401") {
    c.Write(HttpAnswer(401, "Unauthorized", "invalid token", "text/plain"));
  } else if (version == "500") {
    c.Write(
        HttpAnswer(500, "Internal Server Error", "<html><body>upstream failed</body></html>", "text/html"));
  } else if (version == "400") {
    c.Write(HttpAnswer(400, "Bad Request", "unknown function \"dns.record.list\"", "text/plain"));
  } else if (version == "reset") {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[[");
    c.Reset();
  } else if (version == "loop") {
    c.Write(HttpAnswer(307, "Temporary Redirect", "", "text/plain",
                       {"Location: /api/loop/wapi/transaction/execute"}));
  } else if (version == "badjson") {
    c.Write(HttpAnswer(200, "OK", "[[],{", "application/json"));
  } else if (version == "short") {
    c.Write(HttpAnswer(200, "OK", "[[]]", "application/json"));
  } else {
    c.Write(HttpAnswer(200, "OK", "[[],[],[],[],[],[]]", "application/json"));
  }
}

TEST(FaultTokenTest, NoErrorPathShowsTheToken) {
  QUILLON_REQUIRE_NETNS();
  TempDir dir;
  auto ca = MakeTestCA(dir.path(), {ProdHostName(), "127.0.0.1"});
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "127.0.0.1 " << ProdHostName() << "\n";
  }
  FaultServer server(ServeFaults, {.port = ProdHostPort(), .tls = {ca->cert_file, ca->key_file}});
  ASSERT_TRUE(server.ok()) << "cannot listen on port " << ProdHostPort();

  const std::string token = kDistinctiveToken;
  const std::string file = WriteCredentials(dir, QUILLON_PROD_HOST, token);
  // A file that fails after its token line, and one whose token section is
  // not the one chosen.
  const std::string broken =
      dir.Write("broken.ini", "endpoint = fault\n[fault]\ntoken = " + token + "\n[other\n");
  const std::string other =
      dir.Write("other.ini", "endpoint = fault\n[fault]\ntoken = " + token + "\n[second]\nbase_url = x\n");

  struct Way {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Way ways[] = {
      {"option", {"--apitoken", token}, {}},
      {"short option", {"-a" + token}, {}},
      {"QUILLON_APITOKEN", {}, {{"QUILLON_APITOKEN", token}}},
      {"DRUMLIN_API_TOKEN", {}, {{"DRUMLIN_API_TOKEN", token}}},
      {"file", {"--config", file}, {}},
  };
  struct Fault {
    const char* name;
    std::vector<std::string> args;  // before the operation's arguments
    bool create = true;
  };
  const Fault faults[] = {
      {"401", {"--apiversion", "401"}},
      {"400", {"--apiversion", "400"}},
      {"500", {"--apiversion", "500"}},
      {"reset", {"--apiversion", "reset"}},
      {"redirect loop", {"--apiversion", "loop"}},
      {"bad json", {"--apiversion", "badjson"}},
      {"short delete answer", {"--apiversion", "short"}, false},
      {"unknown endpoint", {"--endpoint", "Prod"}},
      {"no nameserver", {}},
      {"too small timeout", {"--dns-wait-timeout", "1s"}},
      {"unknown option", {"--bogus"}},
      {"argument count", {}, true},
      {"success", {"--no-dns-wait"}},
  };

  std::vector<std::string> failures;
  int runs = 0;
  for (const Way& way : ways) {
    for (const Fault& fault : faults) {
      std::vector<std::string> args = {fault.create ? "create" : "delete"};
      args.insert(args.end(), way.args.begin(), way.args.end());
      args.insert(args.end(), fault.args.begin(), fault.args.end());
      args.insert(args.end(), {kChallengeDomain, "x", kChallengeText});
      if (std::string(fault.name) == "argument count") args.push_back("extra");
      const RunResult r = RunHook(args, HookEnvironment(ca->ca_file, seconds(30), way.env));
      ++runs;
      const std::string where = std::string(way.name) + " / " + fault.name;
      if (r.timed_out) failures.push_back(where + ": did not end\n" + Transcript(r));
      const bool expect_success = std::string(fault.name) == "success";
      if ((r.status == 0) != expect_success)
        failures.push_back(where + ": unexpected status\n" + Transcript(r));
      if (r.out.find(token) != std::string::npos || r.err.find(token) != std::string::npos) {
        failures.push_back(where + ": the token is in the output\n" + Transcript(r));
      }
    }
  }
  // The file way's own failures.
  for (const auto& [name, config] : {std::pair{"file with a later syntax error", broken},
                                     std::pair{"file with a section without token", other}}) {
    const RunResult r = RunHook({"delete", "--config", config, kChallengeDomain, "x", kChallengeText},
                                HookEnvironment(ca->ca_file, seconds(30)));
    ++runs;
    if (r.status != 1) failures.push_back(std::string(name) + ": unexpected status\n" + Transcript(r));
    if (r.err.find(token) != std::string::npos || r.out.find(token) != std::string::npos) {
      failures.push_back(std::string(name) + ": the token is in the output\n" + Transcript(r));
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs failed:\n"
                                << [&] {
                                     std::string all;
                                     for (const auto& f : failures) all += f + "\n\n";
                                     return all;
                                   }();
  EXPECT_GT(server.requests(), 0);
}

}  // namespace
}  // namespace quillon::testing
