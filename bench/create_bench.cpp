// Times the create transaction against the stand-in service, side by side
// with the curl program posting the identical body with the same TLS
// settings, and prints the ratios (target for the library: at most 1.2).
//
// Each library round makes a new client, as one run of the hook does, so
// both sides pay for a new connection and TLS handshake per transaction.
// curl also pays for starting a process; the time of a bare "curl
// --version" is measured too and shown, with the ratio against curl's
// time less that start-up cost.
//
// The hook program itself is timed as well: `quillon_simple-acme create
// --no-dns-wait` and `delete` with the token in QUILLON_APITOKEN, against
// curl posting the same two transactions, process start on both sides.
// The hook talks to its built-in production host, so this figure runs in a
// private network namespace (scripts/in-netns.sh) where that host is
// 127.0.0.1 and the stand-in's nameserver 127.0.0.11 is the system
// resolver, as in scripts/demo.sh. Where no namespace can be made, the
// figure is reported as skipped.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=..." lines (bench/run-all.sh collects them); a ratio below 1 means
// quillon needs less time than curl.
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
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "vestral_client.h"
#include "vestral_ta_generators.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0] with standard output and error in `out_path`; `env` is the
// environment (null: this process's).
int Spawn(const std::vector<std::string>& argv, const std::string& out_path, char* const* env = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env != nullptr ? env : environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& out_path, char* const* env = nullptr) {
  const int pid = Spawn(argv, out_path, env);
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

void Result(const char* figure, double measured, double reference) {
  std::printf("RESULT figure=%s measured=%.2fms reference=%.2fms ratio=%.3f\n", figure, measured, reference,
              measured / reference);
}

// The hook's own settings and the proxy settings, which would change what
// a run does.
bool InheritedSetting(std::string_view entry) {
  for (std::string_view prefix : {"QUILLON_", "DRUMLIN_", "VESTRAL_"}) {
    if (entry.starts_with(prefix) && !entry.starts_with("QUILLON_IN_NETNS=")) return true;
  }
  for (std::string_view proxy :
       {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="}) {
    if (entry.starts_with(proxy)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef QUILLON_STANDIN_BINARY
  (void)argc;
  (void)argv;
  std::puts("create_bench: skipped: the stand-in service is not built");
  return 0;
#else
  // The hook figure needs a network namespace of its own: run again inside
  // one. scripts/in-netns.sh sets QUILLON_IN_NETNS there, or
  // QUILLON_NO_NETNS when it cannot make one.
  if (std::getenv("QUILLON_IN_NETNS") == nullptr && std::getenv("QUILLON_NO_NETNS") == nullptr) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::vector<std::string> again = {"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/scripts/in-netns.sh",
                                      self};
    for (int i = 1; i < argc; ++i) again.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& a : again) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(stdout);
    execv(args[0], args.data());
    std::perror("create_bench: cannot run scripts/in-netns.sh");
    return 1;
  }
  const char* no_netns = std::getenv("QUILLON_NO_NETNS");
  const bool in_netns = no_netns == nullptr;

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char tmpl[] = "/tmp/quillon-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ca = dir + "/ca";

  // The built-in production host, host[:port].
  std::string prod_host = QUILLON_PROD_HOST;
  int prod_port = 443;
  {
    std::smatch m;
    const std::string text = prod_host;
    if (std::regex_match(text, m, std::regex("(.+):([0-9]+)"))) {
      prod_host = m[1];
      prod_port = std::stoi(m[2]);
    }
  }
  if (RunToEnd({"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/scripts/make-test-ca.sh", ca, "127.0.0.1",
                "::1", "localhost", prod_host},
               dir + "/ca.log") != 0) {
    std::fprintf(stderr, "create_bench: cannot make the test CA: %s\n", ReadAll(dir + "/ca.log").c_str());
    return 1;
  }
  const std::string token = "bench-token";
  // In the namespace the stand-in takes the production host's port on
  // 127.0.0.1 and serves the zone's nameserver on 127.0.0.11:53, the
  // system resolver there.
  std::ofstream(dir + "/standin.json")
      << "{\"https\":{\"listen\":\"127.0.0.1:" << (in_netns ? prod_port : 0) << "\",\"cert_file\":\"" << ca
      << "/server.pem\",\"key_file\":\"" << ca << "/server.key\"},\"tokens\":[\"" << token
      << "\"],\"zones\":[{\"name\":\"example.org.\""
      << (in_netns ? ",\"nameservers\":[{\"name\":\"ns1.example.org.\",\"address\":\"127.0.0.11\"}]" : "")
      << "}]}";
  if (in_netns) {
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << prod_host << "\n";
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.11\noptions timeout:1 attempts:2\n";
  }
  const int standin =
      Spawn({QUILLON_STANDIN_BINARY, "--config", dir + "/standin.json"}, dir + "/standin.log");
  std::string authority;
  for (int i = 0; i < 500 && authority.empty(); ++i) {
    std::smatch m;
    const std::string log = ReadAll(dir + "/standin.log");
    if (log.find("quillon-standin: ready") != std::string::npos &&
        std::regex_search(log, m, std::regex("https listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
      authority = m[1];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (authority.empty()) {
    std::fprintf(stderr, "create_bench: the stand-in did not start: %s\n",
                 ReadAll(dir + "/standin.log").c_str());
    kill(standin, SIGTERM);
    return 1;
  }
  setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  // The environment of the hook runs: this one without the hook's own
  // settings and the proxies, with the token.
  std::vector<std::string> hook_env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!InheritedSetting(*e)) hook_env_text.emplace_back(*e);
  }
  hook_env_text.push_back("QUILLON_APITOKEN=" + token);
  std::vector<char*> hook_env;
  for (auto& e : hook_env_text) hook_env.push_back(e.data());
  hook_env.push_back(nullptr);
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);

  const std::string name = "_acme-challenge.bench.example.org.";
  quillon::TransactionList ta;
  quillon::CreateChallengeTA(ta, name, "bench-challenge-text");
  const std::string body = ta.AsRequestBody();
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
  // curl with the transport settings of the hook's client.
  auto curl_post = [&](const std::string& to, const std::string& body_file) {
    return std::vector<std::string>{"/usr/bin/curl",
                                    "-sS",
                                    "-f",
                                    "-o",
                                    "/dev/null",
                                    "--http2",
                                    "--tlsv1.2",
                                    "--compressed",
                                    "--connect-timeout",
                                    "30",
                                    "--max-time",
                                    "60",
                                    "--keepalive-time",
                                    "30",
                                    "--cacert",
                                    ca + "/ca.pem",
                                    "-H",
                                    "Content-Type: application/json",
                                    "-H",
                                    "Authorization: Bearer " + token,
                                    "--data-binary",
                                    "@" + body_file,
                                    to};
  };
  const std::vector<std::string> curl_argv = curl_post(url, dir + "/body.json");
  auto shared_client = quillon::NewVESTRALClient(config);
  auto reused_round = [&] {
    auto result = shared_client->ExecuteTA(ta);
    if (!result) {
      std::fprintf(stderr, "create_bench: %s\n", result.error().message().c_str());
      std::exit(1);
    }
  };
  auto run_or_exit = [&](const std::vector<std::string>& args, const char* what, char* const* env = nullptr) {
    if (RunToEnd(args, dir + "/run.log", env) != 0) {
      std::fprintf(stderr, "create_bench: %s failed: %s\n", what, ReadAll(dir + "/run.log").c_str());
      std::exit(1);
    }
  };
  auto curl_round = [&] { run_or_exit(curl_argv, "curl"); };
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

  // ---- The hook program against curl, process start on both sides ----------
  std::vector<double> hook_create;
  std::vector<double> hook_delete;
  std::vector<double> curl_create;
  std::vector<double> curl_delete;
  std::string hook_skipped;
  if (!in_netns) {
    hook_skipped = no_netns;
  } else {
    const std::string domain = "hook.example.org";
    const std::string content = "hook-bench-challenge-text";
    quillon::TransactionList create_ta;
    quillon::CreateChallengeTA(create_ta, "_acme-challenge." + domain + ".", content);
    quillon::TransactionList delete_ta;
    quillon::DeleteChallengeTA(delete_ta, "_acme-challenge." + domain + ".", content);
    std::ofstream(dir + "/create.json", std::ios::binary) << create_ta.AsRequestBody();
    std::ofstream(dir + "/delete.json", std::ios::binary) << delete_ta.AsRequestBody();
    // curl reaches the stand-in by the same name as the hook does.
    const std::string prod_url =
        "https://" + std::string(QUILLON_PROD_HOST) + "/api/4.2/wapi/transaction/execute";
    const std::vector<std::string> hook_create_argv = {QUILLON_HOOK_BINARY, "create", "--no-dns-wait", domain,
                                                       "ignored",           content};
    const std::vector<std::string> hook_delete_argv = {QUILLON_HOOK_BINARY, "delete", domain, "ignored",
                                                       content};
    const auto curl_create_argv = curl_post(prod_url, dir + "/create.json");
    const auto curl_delete_argv = curl_post(prod_url, dir + "/delete.json");
    const std::string requests = "https://" + authority + "/_standin/requests";

    // One run of each side first, which also checks that curl posts what
    // the hook posts: the stand-in's log of the hook's two requests must
    // hold exactly the two bodies curl sends.
    run_or_exit({"/usr/bin/curl", "-sS", "-f", "-X", "DELETE", "--cacert", ca + "/ca.pem", requests},
                "clearing the stand-in's request log");
    run_or_exit(hook_create_argv, "quillon_simple-acme create", hook_env.data());
    run_or_exit(hook_delete_argv, "quillon_simple-acme delete", hook_env.data());
    run_or_exit(
        {"/usr/bin/curl", "-sS", "-f", "-o", dir + "/requests.json", "--cacert", ca + "/ca.pem", requests},
        "reading the stand-in's request log");
    const auto log = nlohmann::json::parse(ReadAll(dir + "/requests.json"), nullptr, false);
    if (!log.is_array() || log.size() != 2 || log[0].value("body", "") != ReadAll(dir + "/create.json") ||
        log[1].value("body", "") != ReadAll(dir + "/delete.json") ||
        log[0].value("host", "") != QUILLON_PROD_HOST) {
      std::fprintf(stderr, "create_bench: the hook's requests are not the ones curl sends:\n%s\n",
                   ReadAll(dir + "/requests.json").c_str());
      std::exit(1);
    }
    run_or_exit(curl_create_argv, "curl (create)");
    run_or_exit(curl_delete_argv, "curl (delete)");

    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      run_or_exit(hook_create_argv, "quillon_simple-acme create", hook_env.data());
      auto t1 = Clock::now();
      run_or_exit(hook_delete_argv, "quillon_simple-acme delete", hook_env.data());
      auto t2 = Clock::now();
      run_or_exit(curl_create_argv, "curl (create)");
      auto t3 = Clock::now();
      run_or_exit(curl_delete_argv, "curl (delete)");
      auto t4 = Clock::now();
      hook_create.push_back(Ms(t1 - t0));
      hook_delete.push_back(Ms(t2 - t1));
      curl_create.push_back(Ms(t3 - t2));
      curl_delete.push_back(Ms(t4 - t3));
    }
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
  Result("create_library_vs_curl", l, c);
  if (c > s) Result("create_library_vs_curl_less_process_start", l, c - s);

  if (!hook_skipped.empty()) {
    std::printf("hook program against curl: skipped: %s\n", hook_skipped.c_str());
    std::printf("RESULT figure=hook_create_delete_vs_curl measured=- reference=- ratio=SKIPPED\n");
  } else {
    std::vector<double> hook_pair;
    std::vector<double> curl_pair;
    for (size_t i = 0; i < hook_create.size(); ++i) {
      hook_pair.push_back(hook_create[i] + hook_delete[i]);
      curl_pair.push_back(curl_create[i] + curl_delete[i]);
    }
    const double hc = Median(hook_create);
    const double hd = Median(hook_delete);
    const double cc = Median(curl_create);
    const double cd = Median(curl_delete);
    const double hp = Median(hook_pair);
    const double cp = Median(curl_pair);
    std::printf("hook program against curl, processes started each time, %d rounds, medians:\n", rounds);
    std::printf("  quillon_simple-acme create --no-dns-wait: %8.3f ms   curl: %8.3f ms   ratio %.3f\n", hc,
                cc, hc / cc);
    std::printf("  quillon_simple-acme delete:               %8.3f ms   curl: %8.3f ms   ratio %.3f\n", hd,
                cd, hd / cd);
    std::printf("  create and delete:                        %8.3f ms   curl: %8.3f ms   ratio %.3f\n", hp,
                cp, hp / cp);
    Result("hook_create_delete_vs_curl", hp, cp);
    Result("hook_create_vs_curl", hc, cc);
    Result("hook_delete_vs_curl", hd, cd);
  }
  return l / c <= 1.2 ? 0 : 1;
#endif
}
