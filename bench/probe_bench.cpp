// One TXT probe of a nameserver, timed against dig asking the same server
// the same question (dig +norecurse +tries=1 @SERVER -p PORT NAME TXT).
// The nameserver is a local Knot DNS on a free high port of 127.0.0.1.
//
// Two figures, each the mean over many runs, the two sides interleaved:
//   process: this program started with --probe (one probe, then exit)
//            against one dig process: like for like, start-up included;
//            this is the figure the target (ratio <= 1.0) applies to.
//   call:    NameserverHasChallenge called in this process, against dig;
//            shown for scale, since it has no process start-up.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=..." lines (bench/run-all.sh collects them); a ratio below 1 means
// the probe needs less time than dig.
//
//   probe_bench [RUNS]        default 200 runs per side
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_utils.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kName = "_acme-challenge.bench.example.org.";
constexpr const char* kContent = "bench-token-0123456789abcdefghijklmnopqrstuvwxyz";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int RunToEnd(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, true);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SelfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--probe") {
    return quillon::NameserverHasChallenge(argv[2], argv[3], argv[4]) ? 0 : 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

  char tmpl[] = "/tmp/quillon-probe-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  const int port = FreePort();
  std::filesystem::create_directories(dir + "/zones");
  std::filesystem::create_directories(dir + "/db");
  {
    std::ofstream conf(dir + "/knot.conf");
    conf << "server:\n    rundir: \"" << dir << "\"\n    listen: 127.0.0.1@" << port
         << "\n    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
         << "control:\n    listen: \"" << dir << "/knot.sock\"\n"
         << "log:\n  - target: stderr\n    any: error\n"
         << "database:\n    storage: \"" << dir << "/db\"\n"
         << "template:\n  - id: default\n    storage: \"" << dir << "/zones\"\n    file: \"%s.zone\"\n"
         << "    zonefile-sync: -1\n    journal-content: none\n    semantic-checks: off\n"
         << "zone:\n  - domain: example.org\n";
    std::ofstream zone(dir + "/zones/example.org.zone");
    zone << "$ORIGIN example.org.\n$TTL 60\n@ SOA ns1 hostmaster 1 3600 600 86400 60\n@ NS ns1\n"
         << "ns1 A 127.0.0.1\n_acme-challenge.bench TXT \"" << kContent << "\"\n";
  }
  const pid_t knot = Spawn({"/usr/sbin/knotd", "-c", dir + "/knot.conf"}, false);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = quillon::NameserverHasChallenge(server, kName, kContent);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = 0;
  if (knot < 0 || !ready) {
    std::fprintf(stderr, "probe_bench: knotd did not come up on %s\n", server.c_str());
    rc = 2;
  } else {
    const std::vector<std::string> dig = {"/usr/bin/dig", "+norecurse",         "+tries=1", "@127.0.0.1",
                                          "-p",           std::to_string(port), kName,      "TXT"};
    const std::vector<std::string> self = {SelfPath(), "--probe", server, kName, kContent};
    Clock::duration ours_process{0}, ours_call{0}, dig_total{0};
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      failures += RunToEnd(self) != 0;
      auto t1 = Clock::now();
      failures += RunToEnd(dig) != 0;
      auto t2 = Clock::now();
      failures += !quillon::NameserverHasChallenge(server, kName, kContent);
      auto t3 = Clock::now();
      ours_process += t1 - t0;
      dig_total += t2 - t1;
      ours_call += t3 - t2;
    }
    auto us = [runs](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count() / runs;
    };
    std::printf("probe_bench: %d runs per side against knotd on %s\n", runs, server.c_str());
    std::printf("  dig process          %10.1f us per query\n", us(dig_total));
    std::printf("  probe process        %10.1f us per probe   ratio %.3f (target <= 1.0)\n", us(ours_process),
                us(ours_process) / us(dig_total));
    std::printf("  probe call           %10.1f us per probe   ratio %.3f\n", us(ours_call),
                us(ours_call) / us(dig_total));
    std::printf("RESULT figure=probe_process_vs_dig measured=%.1fus reference=%.1fus ratio=%.3f\n",
                us(ours_process), us(dig_total), us(ours_process) / us(dig_total));
    std::printf("RESULT figure=probe_call_vs_dig measured=%.1fus reference=%.1fus ratio=%.3f\n",
                us(ours_call), us(dig_total), us(ours_call) / us(dig_total));
    if (failures) {
      std::printf("  %d runs failed\n", failures);
      rc = 1;
    }
  }
  if (knot > 0) {
    ::kill(knot, SIGTERM);
    int status = 0;
    ::waitpid(knot, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
