// What the benchmark programs that run the hook share: starting a program
// and watching what it costs, running again inside the private network
// namespace, the stand-in service in a process of its own, and the RESULT
// lines that bench/run-all.sh collects.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "dns/dns_message.h"
#include "dns/dns_text.h"

extern char** environ;

namespace quillon::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts argv[0] with standard output and error in `out_path`; `env` is the
// environment (null: this process's). The process id, or -1.
inline int Spawn(const std::vector<std::string>& argv, const std::string& out_path,
                 char* const* env = nullptr) {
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

// The exit status, or -1 when the program did not start or did not exit.
inline int RunToEnd(const std::vector<std::string>& argv, const std::string& out_path,
                    char* const* env = nullptr) {
  const int pid = Spawn(argv, out_path, env);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field of a process's /proc status in kB or as a count; -1 when the
// process has gone.
inline long ProcStatusField(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// What one run of a program cost.
struct RunCost {
  int status = -1;
  double cpu_ms = 0;      // user and system time of the process and its threads
  long max_rss_kb = 0;    // peak resident memory
  long vm_peak_kb = 0;    // peak address space reserved, as last seen
  long threads_peak = 0;  // most threads seen at once
  double wall_ms = 0;
};

// Runs the program to its end, looking at its /proc status at each
// interval: the address space peak (VmPeak only grows, so the last look
// before the end holds it, give or take an interval) and the threads.
inline RunCost RunAndWatch(const std::vector<std::string>& argv, const std::string& out_path,
                           char* const* env,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  RunCost cost;
  const auto start = Clock::now();
  const int pid = Spawn(argv, out_path, env);
  if (pid < 0) return cost;
  int status = 0;
  rusage usage{};
  for (;;) {
    const int done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return cost;
    const long peak = ProcStatusField(pid, "VmPeak");
    const long threads = ProcStatusField(pid, "Threads");
    cost.vm_peak_kb = std::max(cost.vm_peak_kb, peak);
    cost.threads_peak = std::max(cost.threads_peak, threads);
    std::this_thread::sleep_for(interval);
  }
  cost.wall_ms = Ms(Clock::now() - start);
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  cost.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  cost.max_rss_kb = usage.ru_maxrss;
  return cost;
}

// One RESULT line; `goal` (such as "ratio<=0.6") may be empty.
inline void Result(const std::string& figure, const std::string& measured, const std::string& reference,
                   double ratio, const std::string& goal = "") {
  std::printf("RESULT figure=%s measured=%s reference=%s ratio=%.3f%s%s\n", figure.c_str(), measured.c_str(),
              reference.c_str(), ratio, goal.empty() ? "" : " goal=", goal.c_str());
}

inline std::string Fixed(double value, const char* unit, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
  return text;
}

// Runs this program again inside scripts/in-netns.sh unless it runs there
// already (QUILLON_IN_NETNS) or no namespace can be made there
// (QUILLON_NO_NETNS); returns only in those two cases.
inline void RunInPrivateNetwork(int argc, char** argv, const char* name) {
  if (std::getenv("QUILLON_IN_NETNS") != nullptr || std::getenv("QUILLON_NO_NETNS") != nullptr) return;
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
  std::fprintf(stderr, "%s: cannot run scripts/in-netns.sh\n", name);
  std::exit(1);
}

// The environment without the named variables, plus the extra entries.
inline std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& base,
                                                   std::initializer_list<std::string_view> names,
                                                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> out;
  for (const auto& e : base) {
    bool drop = false;
    for (std::string_view n : names)
      drop = drop || (e.size() > n.size() && e.starts_with(n) && e[n.size()] == '=');
    if (!drop) out.push_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers execve wants, into the texts (which must outlive them).
inline std::vector<char*> EnvPointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& e : texts) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment without the hook's own settings and the
// proxy settings, which would change what a run does.
inline std::vector<std::string> HookFreeEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool setting = false;
    for (std::string_view prefix : {"QUILLON_", "DRUMLIN_", "VESTRAL_"}) {
      setting = setting || (entry.starts_with(prefix) && !entry.starts_with("QUILLON_IN_NETNS="));
    }
    for (std::string_view proxy :
         {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="}) {
      setting = setting || entry.starts_with(proxy);
    }
    if (!setting) out.emplace_back(entry);
  }
  return out;
}

// A throw-away CA and a server certificate for the names, made by
// scripts/make-test-ca.sh into the folder.
inline bool MakeTestCa(const std::string& folder, const std::vector<std::string>& names,
                       const std::string& log) {
  std::vector<std::string> argv = {"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/scripts/make-test-ca.sh",
                                   folder};
  argv.insert(argv.end(), names.begin(), names.end());
  return RunToEnd(argv, log) == 0;
}

// The hook build to time: QUILLON_BENCH_HOOK names another one (an older
// build, for figures before and after a change).
inline std::string HookBinary() {
  const char* other = std::getenv("QUILLON_BENCH_HOOK");
  return other != nullptr ? other : QUILLON_HOOK_BINARY;
}

#ifdef QUILLON_STANDIN_BINARY
// The stand-in service in a process of its own, stopped with the object.
class StandinProcess {
 public:
  // Starts it with the configuration text; error() says why it did not.
  StandinProcess(const std::string& dir, const std::string& config_json) : log_(dir + "/standin.log") {
    std::ofstream(dir + "/standin.json") << config_json;
    pid_ = Spawn({QUILLON_STANDIN_BINARY, "--config", dir + "/standin.json"}, log_);
    for (int i = 0; i < 1000 && authority_.empty() && pid_ > 0; ++i) {
      std::smatch m;
      const std::string log = ReadAll(log_);
      if (log.find("quillon-standin: ready") != std::string::npos &&
          std::regex_search(log, m, std::regex("https listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
        authority_ = m[1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StandinProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // "127.0.0.1:PORT", empty when it did not start.
  const std::string& authority() const { return authority_; }
  std::string log() const { return ReadAll(log_); }

 private:
  std::string log_;
  int pid_ = -1;
  std::string authority_;
};
#endif

// A nameserver of the stand-in: its name, the IPv4 address it listens on
// (port 53), and whether it never serves the records written through the
// API.
struct BenchNameserver {
  std::string name;
  std::string address;
  bool never_serves = false;
};
struct BenchZone {
  std::string name;
  std::vector<BenchNameserver> nameservers;
};

// The stand-in's configuration: HTTPS on 127.0.0.1 with the CA folder's
// server certificate, one token, the zones.
inline std::string StandinConfig(const std::string& ca_folder, int https_port, const std::string& token,
                                 const std::vector<BenchZone>& zones) {
  nlohmann::json config = {{"https",
                            {{"listen", "127.0.0.1:" + std::to_string(https_port)},
                             {"cert_file", ca_folder + "/server.pem"},
                             {"key_file", ca_folder + "/server.key"}}},
                           {"tokens", {token}},
                           {"zones", nlohmann::json::array()},
                           {"dns", {{"nameservers", nlohmann::json::object()}}}};
  for (const auto& z : zones) {
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& ns : z.nameservers) {
      servers.push_back({{"name", ns.name}, {"address", ns.address}});
      if (ns.never_serves) config["dns"]["nameservers"][ns.name] = {{"publish_delay", "never"}};
    }
    // A zone without nameservers is served by the API alone.
    nlohmann::json zone = {{"name", z.name}};
    if (!servers.empty()) zone["nameservers"] = servers;
    config["zones"].push_back(zone);
  }
  return config.dump();
}

// In the private namespace: the production host is 127.0.0.1, and the
// system resolver is the stand-in's nameserver at the address.
inline void PointHookAtStandin(const std::string& prod_host, const std::string& resolver) {
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << prod_host << "\n";
  std::ofstream("/etc/resolv.conf") << "nameserver " << resolver << "\noptions timeout:1 attempts:2\n";
}

// The least a probe of a named nameserver can do, in CPU time of the
// calling thread per name: getaddrinfo() of the name through the system resolver,
// then a TXT query for the challenge name over UDP on a new socket and its
// answer. 0 when a name did not resolve or answer.
inline double ProbeFloorMicroseconds(const std::vector<std::string>& names, const std::string& challenge) {
  auto qname = ParseDnsName(challenge);
  if (!qname || names.empty()) return 0;
  auto wire = EncodeDnsMessage(MakeDnsQuery(0x4242, *qname, kDnsTypeTXT, true, kDnsEdnsUdpSize));
  if (!wire) return 0;
  timespec t0{};
  timespec t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  size_t answered = 0;
  for (const auto& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), "53", &hints, &list) != 0) continue;
    const int fd = socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint8_t reply[kDnsEdnsUdpSize];
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && connect(fd, list->ai_addr, list->ai_addrlen) == 0 &&
        send(fd, wire->data(), wire->size(), 0) == static_cast<ssize_t>(wire->size()) &&
        poll(&p, 1, 2000) == 1 && recv(fd, reply, sizeof reply, 0) > 12) {
      ++answered;
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(list);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  if (answered != names.size()) return 0;
  const double ns =
      static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  return ns / 1e3 / static_cast<double>(names.size());
}

// The built-in production host, split into host and port.
inline std::pair<std::string, int> ProductionHost() {
  std::smatch m;
  const std::string text = QUILLON_PROD_HOST;
  if (std::regex_match(text, m, std::regex("(.+):([0-9]+)"))) return {m[1], std::stoi(m[2])};
  return {text, 443};
}

}  // namespace quillon::bench
