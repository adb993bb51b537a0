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
// figure is reported as skipped. Three trust set-ups, every round of each
// interleaved with the others, the same for both programs:
//   system store: no SSL_CERT_FILE; the namespace's /etc/ssl/certs is a
//                 copy of the system's with the test CA added the way
//                 update-ca-certificates adds one (its file, its hashed
//                 link, its place at the end of the bundle). What users run.
//   cert file:    SSL_CERT_FILE (curl: --cacert) naming a bundle of the
//                 system's certificates with the test CA at its end.
//   one-cert file: SSL_CERT_FILE naming the test CA alone, the set-up of the
//                 earlier figures, kept beside the others.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=... [goal=...]" lines (bench/run-all.sh collects them); a ratio
// below 1 means quillon needs less time than curl.
//
//   create_bench [ROUNDS]
// QUILLON_BENCH_HOOK names another build of the hook to time instead (an
// older one, for figures before and after a change).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "vestral/vestral_client.h"
#include "vestral/vestral_ta_generators.h"

namespace {

using namespace quillon::bench;

void Result(const std::string& figure, double measured, double reference, const char* goal = nullptr) {
  quillon::bench::Result(figure, Fixed(measured, "ms"), Fixed(reference, "ms"), measured / reference,
                         goal != nullptr ? goal : "");
}

// Puts a copy of /etc/ssl/certs with the test CA added in its place, as
// update-ca-certificates adds a local CA: its file, a hashed link to it and
// its certificate at the end of the bundle. Also writes `bundle`, a file of
// the system's certificates with the test CA at the end. Only in the
// private namespace, whose mounts end with it.
bool InstallTestCaInSystemStore(const std::string& dir, const std::string& ca_pem,
                                const std::string& bundle) {
  const std::string store = dir + "/certs";
  const std::string script =
      "set -e\n"
      "mkdir -p '" +
      store +
      "'\n"
      "cp -a /etc/ssl/certs/. '" +
      store +
      "/'\n"
      "cp '" +
      ca_pem + "' '" + store +
      "/quillon-bench-ca.pem'\n"
      "ln -s quillon-bench-ca.pem '" +
      store + "/'$(openssl x509 -hash -noout -in '" + ca_pem +
      "').0\n"
      "rm -f '" +
      store +
      "/ca-certificates.crt'\n"
      "cat /etc/ssl/certs/ca-certificates.crt '" +
      ca_pem + "' > '" + store +
      "/ca-certificates.crt'\n"
      "cp '" +
      store + "/ca-certificates.crt' '" + bundle +
      "'\n"
      "mount --bind '" +
      store + "' /etc/ssl/certs\n";
  return RunToEnd({"/bin/bash", "-c", script}, dir + "/store.log") == 0;
}

// The number of certificates in a PEM file.
int CertificatesIn(const std::string& path) {
  const std::string text = ReadAll(path);
  int n = 0;
  for (size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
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
  RunInPrivateNetwork(argc, argv, "create_bench");
  const char* no_netns = std::getenv("QUILLON_NO_NETNS");
  const bool in_netns = no_netns == nullptr;

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char tmpl[] = "/tmp/quillon-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ca = dir + "/ca";

  const auto [prod_host, prod_port] = ProductionHost();
  if (!MakeTestCa(ca, {"127.0.0.1", "::1", "localhost", prod_host}, dir + "/ca.log")) {
    std::fprintf(stderr, "create_bench: cannot make the test CA: %s\n", ReadAll(dir + "/ca.log").c_str());
    return 1;
  }
  const std::string token = "bench-token";
  // In the namespace the stand-in takes the production host's port on
  // 127.0.0.1 and serves the zone's nameserver on 127.0.0.11:53, the
  // system resolver there.
  BenchZone zone{"example.org.", {}};
  if (in_netns) {
    zone.nameservers.push_back({"ns1.example.org.", "127.0.0.11"});
    PointHookAtStandin(prod_host, "127.0.0.11");
  }
  const std::string standin_config = StandinConfig(ca, in_netns ? prod_port : 0, token, {zone});
  auto standin = std::make_unique<StandinProcess>(dir, standin_config);
  const std::string authority = standin->authority();
  if (authority.empty()) {
    std::fprintf(stderr, "create_bench: the stand-in did not start: %s\n", standin->log().c_str());
    return 1;
  }
  setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  // The environment of the hook and curl runs: this one without the hook's
  // own settings and the proxies; the trust set-up adds its own settings.
  const std::vector<std::string> base_env =
      EnvironmentWithout(HookFreeEnvironment(), {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"});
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
  // One trust set-up: SSL_CERT_FILE of both programs (nullopt: none, the
  // system store) and the rounds' times.
  struct TrustSetUp {
    std::string figure;  // after "hook_create_vs_curl"
    std::string what;
    std::optional<std::string> cert_file;
    const char* goal = nullptr;
    std::vector<std::string> hook_env_text;
    std::vector<char*> hook_env;
    std::vector<std::string> curl_env_text;
    std::vector<char*> curl_env;
    std::vector<double> hook_create, hook_delete, curl_create, curl_delete;
  };
  std::vector<TrustSetUp> setups;
  std::string hook_skipped;
  const std::string bundle = dir + "/bundle.pem";
  const std::string hook_binary = HookBinary();
  if (!in_netns) {
    hook_skipped = no_netns;
  } else if (!InstallTestCaInSystemStore(dir, ca + "/ca.pem", bundle)) {
    std::fprintf(stderr, "create_bench: cannot add the test CA to the system store: %s\n",
                 ReadAll(dir + "/store.log").c_str());
    return 1;
  } else {
    auto add = [&](std::string figure, std::string what, std::optional<std::string> cert_file,
                   const char* goal) {
      TrustSetUp t;
      t.figure = std::move(figure);
      t.what = std::move(what);
      t.cert_file = std::move(cert_file);
      t.goal = goal;
      setups.push_back(std::move(t));
    };
    const std::string bundled = std::to_string(CertificatesIn(bundle));
    add("_system_store", "system store, no SSL_CERT_FILE", std::nullopt, "ratio<=0.6");
    add("_cert_file_" + bundled, "SSL_CERT_FILE of " + bundled + " certificates", bundle, "ratio<=0.7");
    add("", "SSL_CERT_FILE of the test CA alone (earlier set-up)", ca + "/ca.pem", nullptr);
    for (auto& t : setups) {
      std::vector<std::string> extra;
      if (t.cert_file) extra.push_back("SSL_CERT_FILE=" + *t.cert_file);
      t.hook_env_text = EnvironmentWithout(base_env, {}, extra);
      t.hook_env_text.push_back("QUILLON_APITOKEN=" + token);
      t.hook_env = EnvPointers(t.hook_env_text);
      // curl takes the file by --cacert, and nothing from the environment.
      t.curl_env_text = base_env;
      t.curl_env = EnvPointers(t.curl_env_text);
    }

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
    const std::vector<std::string> hook_create_argv = {hook_binary, "create",  "--no-dns-wait",
                                                       domain,      "ignored", content};
    const std::vector<std::string> hook_delete_argv = {hook_binary, "delete", domain, "ignored", content};
    auto curl_argv_for = [&](const TrustSetUp& t, const std::string& body_file) {
      std::vector<std::string> args = curl_post(prod_url, body_file);
      // Without --cacert curl uses its built-in bundle and folder.
      const auto cacert = std::find(args.begin(), args.end(), "--cacert");
      if (t.cert_file) {
        *(cacert + 1) = *t.cert_file;
      } else {
        args.erase(cacert, cacert + 2);
      }
      return args;
    };
    const std::string requests = "https://" + authority + "/_standin/requests";

    // One run of each side first, which also checks that curl posts what
    // the hook posts: the stand-in's log of the hook's two requests must
    // hold exactly the two bodies curl sends.
    run_or_exit({"/usr/bin/curl", "-sS", "-f", "-X", "DELETE", "--cacert", ca + "/ca.pem", requests},
                "clearing the stand-in's request log");
    run_or_exit(hook_create_argv, "quillon_simple-acme create", setups.back().hook_env.data());
    run_or_exit(hook_delete_argv, "quillon_simple-acme delete", setups.back().hook_env.data());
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
    for (auto& t : setups) {
      run_or_exit(hook_create_argv, ("quillon_simple-acme create, " + t.what).c_str(), t.hook_env.data());
      run_or_exit(hook_delete_argv, ("quillon_simple-acme delete, " + t.what).c_str(), t.hook_env.data());
      run_or_exit(curl_argv_for(t, dir + "/create.json"), ("curl (create), " + t.what).c_str(),
                  t.curl_env.data());
      run_or_exit(curl_argv_for(t, dir + "/delete.json"), ("curl (delete), " + t.what).c_str(),
                  t.curl_env.data());
    }

    for (int i = 0; i < rounds; ++i) {
      for (auto& t : setups) {
        const auto curl_create_argv = curl_argv_for(t, dir + "/create.json");
        const auto curl_delete_argv = curl_argv_for(t, dir + "/delete.json");
        auto t0 = Clock::now();
        run_or_exit(hook_create_argv, "quillon_simple-acme create", t.hook_env.data());
        auto t1 = Clock::now();
        run_or_exit(hook_delete_argv, "quillon_simple-acme delete", t.hook_env.data());
        auto t2 = Clock::now();
        run_or_exit(curl_create_argv, "curl (create)", t.curl_env.data());
        auto t3 = Clock::now();
        run_or_exit(curl_delete_argv, "curl (delete)", t.curl_env.data());
        auto t4 = Clock::now();
        t.hook_create.push_back(Ms(t1 - t0));
        t.hook_delete.push_back(Ms(t2 - t1));
        t.curl_create.push_back(Ms(t3 - t2));
        t.curl_delete.push_back(Ms(t4 - t3));
      }
    }
  }
  standin.reset();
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
  }
  for (const auto& t : setups) {
    std::vector<double> hook_pair;
    std::vector<double> curl_pair;
    for (size_t i = 0; i < t.hook_create.size(); ++i) {
      hook_pair.push_back(t.hook_create[i] + t.hook_delete[i]);
      curl_pair.push_back(t.curl_create[i] + t.curl_delete[i]);
    }
    const double hc = Median(t.hook_create);
    const double hd = Median(t.hook_delete);
    const double cc = Median(t.curl_create);
    const double cd = Median(t.curl_delete);
    const double hp = Median(hook_pair);
    const double cp = Median(curl_pair);
    std::printf("hook program against curl, %s, processes started each time, %d rounds, medians:\n",
                t.what.c_str(), rounds);
    std::printf("  quillon_simple-acme create --no-dns-wait: %8.3f ms   curl: %8.3f ms   ratio %.3f\n", hc,
                cc, hc / cc);
    std::printf("  quillon_simple-acme delete:               %8.3f ms   curl: %8.3f ms   ratio %.3f\n", hd,
                cd, hd / cd);
    std::printf("  create and delete:                        %8.3f ms   curl: %8.3f ms   ratio %.3f\n", hp,
                cp, hp / cp);
    Result("hook_create_vs_curl" + t.figure, hc, cc, t.goal);
    if (t.figure.empty()) {
      Result("hook_create_delete_vs_curl", hp, cp);
      Result("hook_delete_vs_curl", hd, cd);
    }
  }
  return l / c <= 1.2 ? 0 : 1;
#endif
}
