// What a long propagation wait costs while it waits: the whole
// `quillon_simple-acme create` against the stand-in service in a private
// network namespace, on a zone of 4 nameservers that never serve the
// record, with wait-between 10s (the default). Two runs side by side, one
// with wait-timeout 15s and one with wait-timeout 15s plus LONG seconds;
// their difference in CPU time (wait4()) is what LONG seconds of waiting
// cost, start-up, the transaction and the first probes excluded, and is
// shown per hour.
//
// The reference is what the probes of that hour cost at the least, measured
// in this process side by side at the same rhythm: every 10 s one thread
// wakes and does what the 4 probes must do, for each nameserver one
// getaddrinfo() of its name and one UDP exchange on a new socket. After
// 10 s of sleep that costs a good deal more than in a tight loop (caches,
// and on a virtual machine the wake-up itself).
//
// Prints the figure as a "RESULT figure=... measured=... reference=...
// ratio=... goal=..." line (bench/run-all.sh collects it).
//
// The two runs are made three times (ROUNDS), and the medians are quoted.
//
//   long_wait_bench [LONG] [ROUNDS]     defaults 60 (seconds) and 3
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace quillon::bench;

constexpr int kNameservers = 4;
constexpr int kBetweenSeconds = 10;
// Neither time-out falls on a tick of the period, so that no probe depends
// on the coin that breaks a tie.
constexpr int kShortSeconds = 15;
const std::string kToken = "bench-token";
const std::string kDomain = "never.scale.test";

std::string Server(int i) { return "never" + std::to_string(i) + ".scale.test."; }

}  // namespace

int main(int argc, char** argv) {
#ifndef QUILLON_STANDIN_BINARY
  (void)argc;
  (void)argv;
  std::puts("long_wait_bench: skipped: the stand-in service is not built");
  return 0;
#else
  RunInPrivateNetwork(argc, argv, "long_wait_bench");
  if (const char* why = std::getenv("QUILLON_NO_NETNS")) {
    std::printf("long wait: skipped: %s\n", why);
    std::printf("RESULT figure=long_wait_cpu_per_hour measured=- reference=- ratio=SKIPPED\n");
    return 0;
  }
  const int long_extra = argc > 1 ? std::max(20, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char tmpl[] = "/tmp/quillon-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ca = dir + "/ca";
  const auto [prod_host, prod_port] = ProductionHost();
  if (!MakeTestCa(ca, {"127.0.0.1", prod_host}, dir + "/ca.log")) {
    std::fprintf(stderr, "long_wait_bench: cannot make the test CA: %s\n", ReadAll(dir + "/ca.log").c_str());
    return 1;
  }
  BenchZone zone{kDomain + ".", {}};
  std::vector<std::string> names;
  for (int i = 0; i < kNameservers; ++i) {
    zone.nameservers.push_back({Server(i), "127.3.0." + std::to_string(i + 1), true});
    names.push_back(Server(i));
  }
  // The names of the nameservers live in scale.test., whose own nameserver
  // is the system resolver.
  const std::vector<BenchZone> zones = {{"scale.test.", {{"resolver.scale.test.", "127.0.0.11"}}}, zone};
  PointHookAtStandin(prod_host, "127.0.0.11");
  StandinProcess standin(dir, StandinConfig(ca, prod_port, kToken, zones));
  if (standin.authority().empty()) {
    std::fprintf(stderr, "long_wait_bench: the stand-in did not start: %s\n", standin.log().c_str());
    return 1;
  }
  std::vector<std::string> env_text =
      EnvironmentWithout(HookFreeEnvironment(), {"SSL_CERT_FILE", "SSL_CERT_DIR"},
                         {"SSL_CERT_FILE=" + ca + "/ca.pem", "QUILLON_APITOKEN=" + kToken, "NO_PROXY=*"});
  std::vector<char*> env = EnvPointers(env_text);
  const std::string hook = HookBinary();
  auto argv_for = [&](int timeout) {
    return std::vector<std::string>{hook,
                                    "create",
                                    "--dns-wait-after",
                                    "0s",
                                    "--dns-wait-between",
                                    std::to_string(kBetweenSeconds) + "s",
                                    "--dns-wait-timeout",
                                    std::to_string(timeout) + "s",
                                    kDomain,
                                    "x",
                                    "long-wait-bench-token"};
  };

  // Rounds of the two runs side by side: one pair of single runs is at the
  // mercy of the noise in what both share (start-up, the transaction).
  std::vector<double> per_hour_ms;
  std::vector<double> floors;
  const auto slow = std::chrono::milliseconds(100);
  for (int round = 0; round < rounds; ++round) {
    RunCost short_run;
    RunCost long_run;
    std::thread long_thread([&] {
      long_run = RunAndWatch(argv_for(kShortSeconds + long_extra), dir + "/long.log", env.data(), slow);
    });
    // The floor's rounds fall between the probes of the runs, 5 s after
    // their ticks, so that neither waits for the other's core.
    const auto start = Clock::now();
    std::vector<double> round_floors;
    std::thread floor_thread([&] {
      for (int at = 5; at < kShortSeconds + long_extra; at += kBetweenSeconds) {
        std::this_thread::sleep_until(start + std::chrono::seconds(at));
        round_floors.push_back(ProbeFloorMicroseconds(names, "_acme-challenge." + kDomain + "."));
      }
    });
    short_run = RunAndWatch(argv_for(kShortSeconds), dir + "/short.log", env.data(), slow);
    long_thread.join();
    floor_thread.join();
    const std::string short_log = ReadAll(dir + "/short.log");
    const std::string long_log = ReadAll(dir + "/long.log");
    if (short_run.status != 0 || long_run.status != 0 || long_log.find("timed out") == std::string::npos) {
      std::fprintf(stderr, "long_wait_bench: the runs failed:\n%s\n%s\n", short_log.c_str(),
                   long_log.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    per_hour_ms.push_back((long_run.cpu_ms - short_run.cpu_ms) * 3600.0 / long_extra);
    floors.push_back(Median(round_floors));
    std::printf("  round %d: CPU %.1f ms and %.1f ms\n", round + 1, short_run.cpu_ms, long_run.cpu_ms);
  }
  std::filesystem::remove_all(dir);

  const double per_hour = Median(per_hour_ms);
  const double probes_per_hour = kNameservers * 3600.0 / kBetweenSeconds;
  const double floor_us = Median(floors);
  const double reference_ms = probes_per_hour * floor_us / 1e3;
  std::printf(
      "long wait, %d nameservers that never serve, wait-between %ds: %d s and %d s runs side by side, %d "
      "rounds, medians\n",
      kNameservers, kBetweenSeconds, kShortSeconds, kShortSeconds + long_extra, rounds);
  std::printf("  %.1f ms per hour of waiting\n", per_hour);
  std::printf("  floor of one probe at that rhythm %.1f us; %.0f probes per hour: %.1f ms\n", floor_us,
              probes_per_hour, reference_ms);
  Result("long_wait_cpu_per_hour", Fixed(per_hour / 1e3, "s", 3), Fixed(reference_ms / 1e3, "s", 3),
         per_hour / reference_ms, "ratio<=1.3");
  return 0;
#endif
}
