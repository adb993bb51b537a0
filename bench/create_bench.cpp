// Times the create transaction through the library against the stand-in
// service, side by side with the curl program posting the identical body
// with the same TLS settings, and prints the ratio (target: at most 1.2).
//
// Each library round makes a new client, as one run of the hook does, so
// both sides pay for a new connection and TLS handshake per transaction.
// curl also pays for starting a process; the time of a bare "curl
// --version" is measured too and shown, with the ratio against curl's
// time less that start-up cost.
//
//   create_bench [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vestral_client.h"
#include "vestral_ta_generators.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& out_path) {
  const int pid = Spawn(argv, out_path);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
#ifndef QUILLON_STANDIN_BINARY
  std::puts("create_bench: skipped: the stand-in service is not built");
  return 0;
#else
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char tmpl[] = "/tmp/quillon-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ca = dir + "/ca";
  if (RunToEnd({"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/scripts/make-test-ca.sh", ca}, dir + "/ca.log") != 0) {
    std::fprintf(stderr, "create_bench: cannot make the test CA: %s\n", ReadAll(dir + "/ca.log").c_str());
    return 1;
  }
  const std::string token = "bench-token";
  std::ofstream(dir + "/standin.json")
      << "{\"https\":{\"listen\":\"127.0.0.1:0\",\"cert_file\":\"" << ca << "/server.pem\",\"key_file\":\"" << ca
      << "/server.key\"},\"tokens\":[\"" << token << "\"],\"zones\":[{\"name\":\"example.org.\"}]}";
  const int standin = Spawn({QUILLON_STANDIN_BINARY, "--config", dir + "/standin.json"}, dir + "/standin.log");
  std::string authority;
  for (int i = 0; i < 500 && authority.empty(); ++i) {
    std::smatch m;
    const std::string log = ReadAll(dir + "/standin.log");
    if (log.find("ready") != std::string::npos && std::regex_search(log, m, std::regex("on (127\\.0\\.0\\.1:[0-9]+)"))) {
      authority = m[1];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (authority.empty()) {
    std::fprintf(stderr, "create_bench: the stand-in did not start: %s\n", ReadAll(dir + "/standin.log").c_str());
    kill(standin, SIGTERM);
    return 1;
  }
  setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
  unsetenv("all_proxy");

  const std::string name = "_acme-challenge.bench.example.org.";
  quillon::TransactionList ta;
  quillon::CreateChallengeTA(ta, name, "bench-challenge-text");
  const std::string body = ta.RequestBodyText();
  std::ofstream(dir + "/body.json", std::ios::binary) << body;
  const std::string url = "https://" + authority + "/api/4.2/wapi/transaction/execute";
  const quillon::VESTRALConfig config{authority, "4.2", [&] { return token; }};

  auto library_round = [&] {
    auto client = quillon::NewVESTRALClient(config);
    auto result = client->ExecuteTA(ta);
    if (!result) {
      std::fprintf(stderr, "create_bench: %s\n", result.error().message().c_str());
      std::exit(1);
    }
  };
  const std::vector<std::string> curl_argv = {
      "/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "--http2", "--tlsv1.2", "--compressed",
      "--connect-timeout", "30", "--max-time", "60", "--keepalive-time", "30", "--cacert", ca + "/ca.pem",
      "-H", "Content-Type: application/json", "-H", "Authorization: Bearer " + token,
      "--data-binary", "@" + dir + "/body.json", url};
  auto shared_client = quillon::NewVESTRALClient(config);
  auto reused_round = [&] {
    auto result = shared_client->ExecuteTA(ta);
    if (!result) {
      std::fprintf(stderr, "create_bench: %s\n", result.error().message().c_str());
      std::exit(1);
    }
  };
  auto curl_round = [&] {
    if (RunToEnd(curl_argv, dir + "/curl.log") != 0) {
      std::fprintf(stderr, "create_bench: curl failed: %s\n", ReadAll(dir + "/curl.log").c_str());
      std::exit(1);
    }
  };
  auto spawn_round = [&] { RunToEnd({"/usr/bin/curl", "--version"}, dir + "/version.log"); };

  // The first transaction creates the names and the record; every timed
  // one after it finds them and only lists.
  library_round();
  curl_round();
  reused_round();

  std::vector<double> lib;
  std::vector<double> cli;
  std::vector<double> spawn;
  std::vector<double> reused;
  for (int i = 0; i < rounds; ++i) {
    // Interleaved, so that drift of the machine hits both sides alike.
    auto t0 = Clock::now();
    library_round();
    auto t1 = Clock::now();
    curl_round();
    auto t2 = Clock::now();
    spawn_round();
    auto t3 = Clock::now();
    reused_round();
    auto t4 = Clock::now();
    reused.push_back(Ms(t4 - t3));
    lib.push_back(Ms(t1 - t0));
    cli.push_back(Ms(t2 - t1));
    spawn.push_back(Ms(t3 - t2));
  }
  kill(standin, SIGTERM);
  waitpid(standin, nullptr, 0);
  std::filesystem::remove_all(dir);

  const double l = Median(lib);
  const double c = Median(cli);
  const double s = Median(spawn);
  std::printf("create transaction, %d rounds, body %zu bytes, medians:\n", rounds, body.size());
  std::printf("  library (new client each round): %8.3f ms\n", l);
  std::printf("  library (one client, reused):    %8.3f ms\n", Median(reused));
  std::printf("  curl program:                    %8.3f ms\n", c);
  std::printf("  curl --version (process start):  %8.3f ms\n", s);
  std::printf("ratio library/curl: %.3f (target <= 1.2)\n", l / c);
  if (c > s) std::printf("ratio library/(curl - process start): %.3f\n", l / (c - s));
  return l / c <= 1.2 ? 0 : 1;
#endif
}
