// How the propagation wait scales with the number of nameservers: threads,
// peak resident memory (VmHWM) and CPU time of one wait on 1, 64 and 256
// nameservers that all serve the record at once, with the 1-nameserver run
// as the reference.
//
// The nameservers are the stand-in's, listening on 127.1.x.y in this
// process; each wait runs in a fresh child process so that its peak memory
// is its own. Run without arguments.
//
// Prints the figures for 64 and 256 nameservers as "RESULT figure=...
// measured=... reference=... ratio=..." lines (bench/run-all.sh collects
// them), each against the 1-nameserver run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dns_server.h"
#include "dns_utils.h"
#include "propagation_wait.h"

namespace {

using namespace std::chrono_literals;
using quillon::Duration;

constexpr int kMaxNameservers = 256;
const std::string kZone = "scale.test.";
const std::string kName = "_acme-challenge.scale.test.";
const std::string kContent = "scale-bench-token";

std::string Address(int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

long StatusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

class CountingSink final : public quillon::OutputStream {
 public:
  void Write(std::string_view bytes) override {
    if (bytes.find("✅") != std::string_view::npos) ++successes;
    if (bytes.find("timed out") != std::string_view::npos) ++timeouts;
  }
  std::atomic<int> successes{0};
  std::atomic<int> timeouts{0};
};

// The child: one wait on the first n nameservers; prints its figures.
int ChildWait(int n, int port) {
  RaiseFileLimit();
  quillon::OptionStore options([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  options.Bind("no-dns-failure-logging", quillon::OptionKind::kSwitch, "false");
  quillon::PropagationWaitDeps deps;
  deps.discover = [n, port](const std::string&) -> quillon::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Address(i) + ":" + std::to_string(port));
    return out;
  };
  deps.probe = quillon::NameserverHasChallenge;
  deps.options = &options;
  deps.clock = &quillon::SteadyWaitClock();
  auto sink = std::make_shared<CountingSink>();

  std::atomic<bool> done{false};
  std::atomic<long> peak_threads{0};
  // The sampler's own CPU time, taken out of the wait's: reading
  // /proc/self/status every millisecond costs about as much as a wait on
  // one nameserver.
  std::atomic<double> sampler_cpu{0};
  std::thread sampler([&] {
    const double start = ThreadCpuMs();
    while (!done) {
      const long t = StatusField("Threads") - 1;  // not the sampler itself
      if (t > peak_threads) peak_threads = t;
      std::this_thread::sleep_for(1ms);
    }
    sampler_cpu = ThreadCpuMs() - start;
  });
  const long hwm_before = StatusField("VmHWM");
  const double cpu_before = CpuMs();
  const auto start = std::chrono::steady_clock::now();
  const auto ok =
      quillon::RunPropagationWait({kContent, kName, 10s, 1s, 0s}, deps, quillon::MakeDebugFunc(true, sink));
  const auto wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  const double cpu = CpuMs() - cpu_before - sampler_cpu;
  if (!ok || sink->successes != n) {
    std::fprintf(stderr, "wait on %d nameservers: %d successes, %d time-outs\n", n, sink->successes.load(),
                 sink->timeouts.load());
    return 1;
  }
  std::printf("%ld %ld %ld %.3f %.1f\n", peak_threads.load(), hwm_before, StatusField("VmHWM"), cpu, wall);
  return 0;
}

struct Figures {
  int nameservers = 0;
  long threads = 0;
  long hwm_before_kb = 0;
  long hwm_kb = 0;
  double cpu_ms = 0;
  double wall_ms = 0;
};

bool RunChild(const std::string& self, int n, int port, Figures& f) {
  const std::string cmd = self + " --wait " + std::to_string(n) + " " + std::to_string(port);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  f.nameservers = n;
  const int got =
      std::fscanf(p, "%ld %ld %ld %lf %lf", &f.threads, &f.hwm_before_kb, &f.hwm_kb, &f.cpu_ms, &f.wall_ms);
  const int status = pclose(p);
  return got == 5 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--wait") return ChildWait(std::atoi(argv[2]), std::atoi(argv[3]));
  RaiseFileLimit();

  quillon::standin::DnsServerConfig config;
  quillon::standin::DnsZoneConfig zone;
  zone.origin = kZone;
  for (int i = 0; i < kMaxNameservers; ++i) {
    quillon::standin::DnsNameserverConfig ns;
    ns.name = "ns" + std::to_string(i) + "." + kZone;
    ns.address = Address(i);
    config.nameservers.push_back(ns);
    zone.nameservers.push_back(ns.name);
  }
  zone.txt.emplace_back(kName, kContent);
  config.zones.push_back(zone);

  std::unique_ptr<quillon::standin::DnsServer> server;
  int port = 0;
  for (int attempt = 0; attempt < 20 && !server; ++attempt) {
    port = 20000 + static_cast<int>((getpid() * 7 + attempt * 131) % 30000);
    for (auto& ns : config.nameservers) ns.port = static_cast<uint16_t>(port);
    auto started = quillon::standin::DnsServer::Start(config, {});
    if (started) server = std::move(*started);
  }
  if (!server) {
    std::fprintf(stderr, "cannot start %d nameservers on 127.1.x.y\n", kMaxNameservers);
    return 1;
  }

  const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  std::vector<Figures> runs;
  for (int n : {1, 64, 256}) {
    Figures f;
    if (!RunChild(self, n, port, f)) {
      std::fprintf(stderr, "the wait on %d nameservers failed\n", n);
      return 1;
    }
    runs.push_back(f);
  }

  const Figures& ref = runs.front();
  std::printf("propagation wait, every nameserver serving at once (first probe after 500 ms)\n");
  std::printf("%12s %8s %10s %12s %10s %12s %9s | %8s %8s %8s\n", "nameservers", "threads", "VmHWM kB",
              "+kB per NS", "CPU ms", "CPU ms / NS", "wall ms", "threads", "VmHWM", "CPU");
  for (const auto& f : runs) {
    const double extra_kb =
        f.nameservers > 1 ? static_cast<double>(f.hwm_kb - ref.hwm_kb) / (f.nameservers - 1) : 0.0;
    std::printf("%12d %8ld %10ld %12.1f %10.2f %12.3f %9.1f | %7.1fx %7.2fx %7.1fx\n", f.nameservers,
                f.threads, f.hwm_kb, extra_kb, f.cpu_ms, f.cpu_ms / f.nameservers, f.wall_ms,
                static_cast<double>(f.threads) / static_cast<double>(ref.threads),
                static_cast<double>(f.hwm_kb) / static_cast<double>(ref.hwm_kb), f.cpu_ms / ref.cpu_ms);
  }
  std::printf("ratios against the 1-nameserver run; threads counted without the sampling thread\n");
  for (const auto& f : runs) {
    if (f.nameservers == ref.nameservers) continue;
    std::printf("RESULT figure=threads_%d_vs_1_nameserver measured=%ld reference=%ld ratio=%.3f\n",
                f.nameservers, f.threads, ref.threads,
                static_cast<double>(f.threads) / static_cast<double>(ref.threads));
    std::printf("RESULT figure=peak_memory_%d_vs_1_nameserver measured=%ldkB reference=%ldkB ratio=%.3f\n",
                f.nameservers, f.hwm_kb, ref.hwm_kb,
                static_cast<double>(f.hwm_kb) / static_cast<double>(ref.hwm_kb));
    std::printf("RESULT figure=cpu_time_%d_vs_1_nameserver measured=%.2fms reference=%.2fms ratio=%.3f\n",
                f.nameservers, f.cpu_ms, ref.cpu_ms, f.cpu_ms / ref.cpu_ms);
  }
  return 0;
}
