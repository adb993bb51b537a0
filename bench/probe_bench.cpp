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
// Then the probe of every address (the switch dns-check-every-address) of
// a nameserver with 1, 4 and 16 addresses (Knot listens on 127.0.0.1 to
// 127.0.0.16), wall and CPU time of this process, each against the probe
// of one address, interleaved:
//   every_address_N_wall, every_address_N_cpu:  N addresses against 1;
//                the target is a wall ratio well under 2;
//   every_address_1_vs_probe: one address asked that way against the
//                probe of one address of today (NameserverHasChallenge).
// On loopback a reply takes microseconds and the figure is the CPU time of
// the sockets, which grows with their number. So the same once more with
// distant nameservers, stand-ins that answer after 5 ms (a round trip to a
// nameserver elsewhere), where the figure is what waiting for them costs:
//   every_address_N_wall_5ms:  N addresses against 1.
//
// Prints the figures as "RESULT figure=... measured=... reference=...
// ratio=..." lines (bench/run-all.sh collects them); a ratio below 1 means
// the probe needs less time than dig, or than its reference.
//
//   probe_bench [RUNS]        default 200 runs per side
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_message.h"
#include "dns/server_lookup.h"
#include "wait/challenge_match.h"
#include "wait/probe.h"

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

// CPU time of this process.
std::chrono::nanoseconds CpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

constexpr int kMostAddresses = 16;

std::vector<quillon::DnsServerAddress> LoopbackAddresses(int n, int port) {
  std::vector<quillon::DnsServerAddress> out;
  for (int i = 1; i <= n; ++i) {
    auto a = quillon::ResolveDnsServer("127.0.0." + std::to_string(i) + ":" + std::to_string(port),
                                       quillon::DnsClock::now() + std::chrono::seconds(1));
    if (a) out.insert(out.end(), a->begin(), a->end());
  }
  return out;
}

// Nameservers far away: on each of 127.0.0.1 to 127.0.0.N, a UDP socket
// whose thread answers every query with the record after the delay.
class DistantServers {
 public:
  DistantServers(int n, int port, std::chrono::milliseconds delay) : delay_(delay) {
    for (int i = 1; i <= n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, ("127.0.0." + std::to_string(i)).c_str(), &a.sin_addr);
      const timeval poll_stop{0, 100000};  // looks at stop_ ten times a second
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll_stop, sizeof poll_stop) != 0) {
        if (fd >= 0) ::close(fd);
        ok_ = false;
        continue;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  ~DistantServers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (const int fd : fds_) ::close(fd);
  }
  DistantServers(const DistantServers&) = delete;
  DistantServers& operator=(const DistantServers&) = delete;
  bool ok() const { return ok_; }

 private:
  void Serve(int fd) {
    std::uint8_t buf[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      const auto q =
          quillon::DecodeDnsMessage(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      if (!q.ok() || q.message.questions.empty()) continue;
      quillon::DnsMessage reply = quillon::MakeDnsReply(q.message);
      reply.header.aa = true;
      auto txt = quillon::MakeTxtRecord(q.message.questions[0].name, 60, {kContent});
      if (txt) reply.answers.push_back(*txt);
      const auto wire = quillon::EncodeDnsMessage(reply);
      if (!wire) continue;
      std::this_thread::sleep_for(delay_);
      ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  const std::chrono::milliseconds delay_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Wall and CPU time of the probe of 1, 4 and 16 addresses, interleaved, and
// of the probe of one address without the switch; then the wall time of the
// same against distant nameservers.
int EveryAddressFigures(int runs, int port, const std::string& server) {
  const int sizes[] = {1, 4, kMostAddresses};
  std::vector<std::vector<quillon::DnsServerAddress>> addresses;
  for (const int n : sizes) addresses.push_back(LoopbackAddresses(n, port));
  std::chrono::nanoseconds wall[3]{}, cpu[3]{}, single{};
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < addresses.size(); ++k) {
      const auto w0 = Clock::now();
      const auto c0 = CpuNow();
      const quillon::EveryAddressProbe probe = quillon::AddressesHaveChallenge(addresses[k], kName, kContent);
      cpu[k] += CpuNow() - c0;
      wall[k] += Clock::now() - w0;
      failures += !probe.found() || probe.served.size() != static_cast<std::size_t>(sizes[k]);
    }
    const auto w0 = Clock::now();
    failures += !quillon::NameserverHasChallenge(server, kName, kContent);
    single += Clock::now() - w0;
  }
  auto us = [runs](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::micro>(d).count() / runs;
  };
  std::printf("  every address, 1     %10.1f us wall %8.1f us CPU per probe\n", us(wall[0]), us(cpu[0]));
  for (std::size_t k = 1; k < addresses.size(); ++k) {
    std::printf("  every address, %-5d %10.1f us wall %8.1f us CPU   ratio %.3f wall, %.3f CPU\n", sizes[k],
                us(wall[k]), us(cpu[k]), us(wall[k]) / us(wall[0]), us(cpu[k]) / us(cpu[0]));
    // Sixteen addresses cost 2.9 times one on loopback when each exchange
    // had a helper thread; one loop over all of them is to do no worse.
    std::printf("RESULT figure=every_address_%d_wall measured=%.1fus reference=%.1fus ratio=%.3f%s\n",
                sizes[k], us(wall[k]), us(wall[0]), us(wall[k]) / us(wall[0]),
                sizes[k] == 16 ? " goal=ratio<=2.9" : "");
    std::printf("RESULT figure=every_address_%d_cpu measured=%.1fus reference=%.1fus ratio=%.3f\n", sizes[k],
                us(cpu[k]), us(cpu[0]), us(cpu[k]) / us(cpu[0]));
  }
  std::printf("RESULT figure=every_address_1_vs_probe measured=%.1fus reference=%.1fus ratio=%.3f\n",
              us(wall[0]), us(single), us(wall[0]) / us(single));

  const int distant_port = FreePort();
  DistantServers distant(kMostAddresses, distant_port, std::chrono::milliseconds(5));
  if (!distant.ok()) {
    std::printf("  distant nameservers could not be set up on port %d\n", distant_port);
    return failures + 1;
  }
  std::vector<std::vector<quillon::DnsServerAddress>> far;
  for (const int n : sizes) far.push_back(LoopbackAddresses(n, distant_port));
  std::chrono::nanoseconds far_wall[3]{};
  const int far_runs = std::max(1, runs / 4);
  for (int i = 0; i < far_runs; ++i) {
    for (std::size_t k = 0; k < far.size(); ++k) {
      const auto w0 = Clock::now();
      failures += !quillon::AddressesHaveChallenge(far[k], kName, kContent).found();
      far_wall[k] += Clock::now() - w0;
    }
  }
  auto far_us = [far_runs](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::micro>(d).count() / far_runs;
  };
  std::printf("  5 ms away, 1         %10.1f us wall per probe\n", far_us(far_wall[0]));
  for (std::size_t k = 1; k < far.size(); ++k) {
    std::printf("  5 ms away, %-5d     %10.1f us wall   ratio %.3f\n", sizes[k], far_us(far_wall[k]),
                far_us(far_wall[k]) / far_us(far_wall[0]));
    std::printf("RESULT figure=every_address_%d_wall_5ms measured=%.1fus reference=%.1fus ratio=%.3f\n",
                sizes[k], far_us(far_wall[k]), far_us(far_wall[0]),
                far_us(far_wall[k]) / far_us(far_wall[0]));
  }
  if (failures) std::printf("  %d every-address runs failed\n", failures);
  return failures;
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
    // 127.0.0.1 for the figures against dig, all of them for the probe of
    // every address.
    conf << "server:\n    rundir: \"" << dir << "\"\n    listen: [";
    for (int i = 1; i <= kMostAddresses; ++i) conf << (i > 1 ? ", " : "") << "127.0.0." << i << "@" << port;
    conf << "]\n    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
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
    if (EveryAddressFigures(runs, port, server) != 0) rc = 1;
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
