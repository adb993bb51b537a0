// How the propagation wait scales with the number of nameservers, in two
// set-ups, each against its 1-nameserver run.
//
// Named nameservers (what users run): the whole `quillon_simple-acme
// create` against the stand-in service in a private network namespace, on
// a zone with 1, 16, 64 and 256 nameservers that all serve the record at
// once.
// The hook finds them by their NS records and resolves each name at every
// probe through the system resolver (glibc, with /etc/resolv.conf pointing
// at the stand-in), as it does in production. Each run is its own process:
// its CPU time and peak resident memory come from wait4(), the address
// space it reserved (VmPeak) and its threads from /proc while it runs. The
// runs of the four sizes are interleaved, medians of several rounds.
//   cpu_per_named_nameserver_N: (CPU(N) - CPU(1)) / (N - 1), against the
//       floor measured in this process side by side: one getaddrinfo() of a
//       nameserver name and one UDP exchange on a new socket on one thread,
//       the least a probe can do (goals: 1.2 times it at 256, twice at 16);
//   cpu_per_named_nameserver_256_own_client: the same with dns-resolver,
//       the names asked by the program's own client, against the same
//       floor (goal: 0.8 times it);
//   address_space_256_named: VmPeak at 256 against the 1-nameserver run;
//   peak_rss_256_vs_1_named (goal 1.1), threads_256_vs_1_named (goal: at
//       most 10 threads).
//
// Literal addresses (the earlier set-up, kept beside): RunPropagationWait
// in a child process of this program, on nameservers given as 127.1.x.y
// addresses of stand-in nameservers in this process, so no name is looked
// up; threads, peak resident memory (VmHWM), address space and CPU time.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=... [goal=...]" lines (bench/run-all.sh collects them).
//
//   nameserver_scale_bench [ROUNDS]      default 7 rounds of the named runs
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

#include "bench_support.h"
#include "dns_server.h"
#include "wait/probe.h"
#include "wait/propagation_wait.h"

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
  std::printf("%ld %ld %ld %.3f %.1f %ld\n", peak_threads.load(), hwm_before, StatusField("VmHWM"), cpu, wall,
              StatusField("VmPeak"));
  return 0;
}

struct Figures {
  int nameservers = 0;
  long threads = 0;
  long hwm_before_kb = 0;
  long hwm_kb = 0;
  double cpu_ms = 0;
  double wall_ms = 0;
  long vm_peak_kb = 0;
};

bool RunChild(const std::string& self, int n, int port, Figures& f) {
  const std::string cmd = self + " --wait " + std::to_string(n) + " " + std::to_string(port);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  f.nameservers = n;
  const int got = std::fscanf(p, "%ld %ld %ld %lf %lf %ld", &f.threads, &f.hwm_before_kb, &f.hwm_kb,
                              &f.cpu_ms, &f.wall_ms, &f.vm_peak_kb);
  const int status = pclose(p);
  return got == 6 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The earlier set-up: nameservers given as literal addresses.
int LiteralAddresses() {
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
  const Figures& big = runs.back();
  std::printf("RESULT figure=address_space_%d_literal measured=%.1fMB reference=%.1fMB ratio=%.3f\n",
              big.nameservers, big.vm_peak_kb / 1024.0, ref.vm_peak_kb / 1024.0,
              static_cast<double>(big.vm_peak_kb) / static_cast<double>(ref.vm_peak_kb));
  return 0;
}

// ---- Named nameservers: the whole create ------------------------------------------

const std::string kToken = "bench-token";

std::string NamedAddress(int i) { return Address(i); }
std::string NamedServer(int i) { return "ns" + std::to_string(i) + ".scale.test."; }
std::string ZoneOf(int n) { return "n" + std::to_string(n) + ".scale.test"; }

// Medians of the runs of one size.
struct NamedFigures {
  int nameservers = 0;
  std::vector<double> cpu_ms, rss_kb, vm_peak_kb, threads, wall_ms;
  double Cpu() const { return quillon::bench::Median(cpu_ms); }
  double Rss() const { return quillon::bench::Median(rss_kb); }
  double VmPeak() const { return quillon::bench::Median(vm_peak_kb); }
  double Threads() const { return quillon::bench::Median(threads); }
  double Wall() const { return quillon::bench::Median(wall_ms); }
};

int NamedNameservers(int rounds) {
  using namespace quillon::bench;
  if (const char* why = std::getenv("QUILLON_NO_NETNS")) {
    std::printf("named nameservers: skipped: %s\n", why);
    std::printf("RESULT figure=cpu_per_named_nameserver_256 measured=- reference=- ratio=SKIPPED\n");
    return 0;
  }
  char tmpl[] = "/tmp/quillon-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ca = dir + "/ca";
  const auto [prod_host, prod_port] = ProductionHost();
  if (!MakeTestCa(ca, {"127.0.0.1", prod_host}, dir + "/ca.log")) {
    std::fprintf(stderr, "cannot make the test CA: %s\n", ReadAll(dir + "/ca.log").c_str());
    return 1;
  }
  // The names of the nameservers live in scale.test., whose own nameserver
  // is the system resolver.
  std::vector<BenchZone> zones = {{"scale.test.", {{"resolver.scale.test.", "127.0.0.11"}}}};
  const std::vector<int> sizes = {1, 16, 64, kMaxNameservers};
  for (int n : sizes) {
    BenchZone z{ZoneOf(n) + ".", {}};
    for (int i = 0; i < n; ++i) z.nameservers.push_back({NamedServer(i), NamedAddress(i)});
    zones.push_back(z);
  }
  PointHookAtStandin(prod_host, "127.0.0.11");
  StandinProcess standin(dir, StandinConfig(ca, prod_port, kToken, zones));
  if (standin.authority().empty()) {
    std::fprintf(stderr, "the stand-in did not start: %s\n", standin.log().c_str());
    return 1;
  }
  std::vector<std::string> env_text =
      EnvironmentWithout(HookFreeEnvironment(), {"SSL_CERT_FILE", "SSL_CERT_DIR"},
                         {"SSL_CERT_FILE=" + ca + "/ca.pem", "QUILLON_APITOKEN=" + kToken, "NO_PROXY=*"});
  std::vector<char*> env = EnvPointers(env_text);
  const std::string hook = HookBinary();

  // One create; false when it did not see every nameserver serve the record.
  // With own_client, the names go to the program's own client
  // (dns-resolver, to the stand-in's resolver) instead of the system's.
  auto run = [&](int n, RunCost& cost, bool own_client = false) {
    const std::string out = dir + "/create-" + std::to_string(n) + ".log";
    std::vector<std::string> args = {hook, "create", "--dns-wait-after", "0s", "--dns-wait-timeout", "30s"};
    if (own_client) args.insert(args.end(), {"--dns-resolver", "127.0.0.11"});
    args.insert(args.end(), {ZoneOf(n), "x", kContent});
    cost = RunAndWatch(args, out, env.data());
    const std::string log = ReadAll(out);
    int successes = 0;
    for (size_t at = log.find("✅"); at != std::string::npos; at = log.find("✅", at + 1)) ++successes;
    if (cost.status != 0 || successes != n) {
      std::fprintf(stderr, "create on %d nameservers: status %d, %d successes:\n%s\n", n, cost.status,
                   successes, log.c_str());
      return false;
    }
    return true;
  };
  std::vector<NamedFigures> figures;
  for (int n : sizes) {
    RunCost warm;
    if (!run(n, warm)) return 1;  // creates the record; later runs find it
    figures.push_back({});
    figures.back().nameservers = n;
  }
  // The same at 1 and 256 nameservers through the own client.
  std::vector<double> own_cpu_ms[2];
  std::vector<double> floor_us;
  for (int r = 0; r < rounds; ++r) {
    for (auto& f : figures) {
      RunCost c;
      if (!run(f.nameservers, c)) return 1;
      f.cpu_ms.push_back(c.cpu_ms);
      f.rss_kb.push_back(static_cast<double>(c.max_rss_kb));
      f.vm_peak_kb.push_back(static_cast<double>(c.vm_peak_kb));
      f.threads.push_back(static_cast<double>(c.threads_peak));
      f.wall_ms.push_back(c.wall_ms);
    }
    for (int k = 0; k < 2; ++k) {
      RunCost c;
      if (!run(k == 0 ? 1 : kMaxNameservers, c, true)) return 1;
      own_cpu_ms[k].push_back(c.cpu_ms);
    }
    std::vector<std::string> names;
    for (int i = 0; i < kMaxNameservers; ++i) names.push_back(NamedServer(i));
    floor_us.push_back(ProbeFloorMicroseconds(names, "_acme-challenge." + ZoneOf(kMaxNameservers) + "."));
  }
  std::filesystem::remove_all(dir);

  const NamedFigures& one = figures.front();
  std::printf("create with the DNS wait, named nameservers resolved at every probe, %d rounds, medians\n",
              rounds);
  std::printf("%12s %8s %10s %12s %10s %14s %9s\n", "nameservers", "threads", "RSS kB", "VmPeak MB", "CPU ms",
              "CPU us / +NS", "wall ms");
  for (const auto& f : figures) {
    const double per_ns = f.nameservers > 1 ? (f.Cpu() - one.Cpu()) * 1e3 / (f.nameservers - 1) : 0.0;
    std::printf("%12d %8.0f %10.0f %12.1f %10.2f %14.1f %9.1f\n", f.nameservers, f.Threads(), f.Rss(),
                f.VmPeak() / 1024, f.Cpu(), per_ns, f.Wall());
  }
  const double floor = Median(floor_us);
  std::printf("floor per nameserver (getaddrinfo and one UDP exchange on a new socket): %.1f us\n", floor);
  for (size_t k = 1; k < figures.size(); ++k) {
    const NamedFigures& f = figures[k];
    const std::string n = std::to_string(f.nameservers);
    const double per_ns = (f.Cpu() - one.Cpu()) * 1e3 / (f.nameservers - 1);
    const bool goals = f.nameservers == kMaxNameservers;
    // The floor is what one thread needs for the probes alone; the whole
    // create on many nameservers is to cost little more per nameserver.
    std::string cpu_goal = goals ? "ratio<=1.2" : "";
    if (f.nameservers == 16) cpu_goal = "ratio<=2";
    Result("cpu_per_named_nameserver_" + n, Fixed(per_ns, "us", 1), Fixed(floor, "us", 1), per_ns / floor,
           cpu_goal);
    Result("address_space_" + n + "_named", Fixed(f.VmPeak() / 1024, "MB", 1),
           Fixed(one.VmPeak() / 1024, "MB", 1), f.VmPeak() / one.VmPeak(), goals ? "measured<=1024MB" : "");
    Result("peak_rss_" + n + "_vs_1_named", Fixed(f.Rss(), "kB", 0), Fixed(one.Rss(), "kB", 0),
           f.Rss() / one.Rss(), goals ? "ratio<=1.1" : "");
    Result("threads_" + n + "_vs_1_named", Fixed(f.Threads(), "", 0), Fixed(one.Threads(), "", 0),
           f.Threads() / one.Threads(), goals ? "measured<=10" : "");
  }
  // The own client asks the stand-in's resolver itself, the AAAA and A
  // questions of a name on one socket, and so needs less than the system
  // resolver, which reads its files and its name service switch first.
  const double own_per_ns = (Median(own_cpu_ms[1]) - Median(own_cpu_ms[0])) * 1e3 / (kMaxNameservers - 1);
  std::printf("through the own client (dns-resolver): CPU %.2f ms at 1, %.2f ms at %d nameservers\n",
              Median(own_cpu_ms[0]), Median(own_cpu_ms[1]), kMaxNameservers);
  Result("cpu_per_named_nameserver_" + std::to_string(kMaxNameservers) + "_own_client",
         Fixed(own_per_ns, "us", 1), Fixed(floor, "us", 1), own_per_ns / floor, "ratio<=0.8");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--wait") return ChildWait(std::atoi(argv[2]), std::atoi(argv[3]));
  quillon::bench::RunInPrivateNetwork(argc, argv, "nameserver_scale_bench");
  RaiseFileLimit();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (const int rc = LiteralAddresses(); rc != 0) return rc;
  return NamedNameservers(rounds);
}
