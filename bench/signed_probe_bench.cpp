// The cost of the signature check (the switch dns-check-signatures): one
// probe of a signed zone with the check against the probe without it, side
// by side, on loopback. The nameserver is a local Knot DNS on a free high
// port of 127.0.0.1 that signs two zones itself (dnssec-signing on): one
// with ECDSA P-256, one with RSA/SHA-256 of 2048 bits; it signs once and
// serves its stored signatures, so the figures are the probe's own.
//
// For each algorithm, the means over many runs, the two sides interleaved:
//   signed_first_ALG:  the first probe of a wait (the TXT query with the DO
//                      bit, the DNSKEY query, both RRsets verified) against
//                      the plain probe;
//   signed_later_ALG:  a later probe, the keys kept (the TXT query and one
//                      verification) against the plain probe.
// Wall time of each probe and CPU time of this process. On loopback a reply
// takes microseconds, so the figures show the check's cost at its largest:
// against a distant nameserver the round trips dominate both sides, and the
// first probe's DNSKEY query adds one round trip.
//
//   signed_probe_bench [RUNS]        default 300 runs per side
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_text.h"
#include "dnssec/dnssec_verify.h"
#include "wait/challenge_match.h"
#include "wait/challenge_signatures.h"
#include "wait/probe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kContent = "bench-token-0123456789abcdefghijklmnopqrstuvwxyz";

std::chrono::nanoseconds CpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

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

struct Zone {
  const char* figure;
  const char* origin;  // without the final dot
  const char* policy;
};
constexpr Zone kZones[] = {{"p256", "p256.bench.test", "p256"}, {"rsa", "rsa.bench.test", "rsa"}};

// knotd in the folder on the port, signing both zones; its process id.
pid_t StartKnot(const std::string& dir, int port) {
  std::filesystem::create_directories(dir + "/zones");
  std::filesystem::create_directories(dir + "/db");
  std::ofstream conf(dir + "/knot.conf");
  conf << "server:\n    rundir: \"" << dir << "\"\n    listen: 127.0.0.1@" << port << "\n"
       << "    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
       << "control:\n    listen: \"" << dir << "/knot.sock\"\n"
       << "log:\n  - target: stderr\n    any: error\n"
       << "database:\n    storage: \"" << dir << "/db\"\n"
       << "policy:\n  - id: p256\n    algorithm: ecdsap256sha256\n"
       << "  - id: rsa\n    algorithm: rsasha256\n    ksk-size: 2048\n    zsk-size: 2048\n"
       << "template:\n  - id: default\n    storage: \"" << dir << "/zones\"\n    file: \"%s.zone\"\n"
       << "    zonefile-sync: -1\n    journal-content: changes\n    semantic-checks: off\n"
       << "    dnssec-signing: on\n"
       << "zone:\n";
  for (const auto& z : kZones) {
    conf << "  - domain: " << z.origin << "\n    dnssec-policy: " << z.policy << "\n";
    std::ofstream zone(dir + "/zones/" + z.origin + ".zone");
    zone << "$ORIGIN " << z.origin << ".\n$TTL 60\n@ SOA ns1 hostmaster 1 3600 600 86400 60\n@ NS ns1\n"
         << "ns1 A 127.0.0.1\n_acme-challenge TXT \"" << kContent << "\"\n";
  }
  conf.close();
  const std::string knotd = "/usr/sbin/knotd";
  const std::string path = dir + "/knot.conf";
  char* args[] = {const_cast<char*>(knotd.c_str()), const_cast<char*>("-c"), const_cast<char*>(path.c_str()),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0) return -1;
  return pid;
}

struct Side {
  std::chrono::nanoseconds wall{}, cpu{};
};

void Print(const std::string& figure, const char* what, std::chrono::nanoseconds measured,
           std::chrono::nanoseconds reference, int runs) {
  const double m = static_cast<double>(measured.count()) / runs / 1000.0;
  const double r = static_cast<double>(reference.count()) / runs / 1000.0;
  std::printf("RESULT figure=%s_%s measured=%.1fus reference=%.1fus ratio=%.3f\n", figure.c_str(), what, m, r,
              r > 0 ? m / r : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  char tmpl[] = "/tmp/quillon-signed-probe-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  const int port = FreePort();
  const pid_t knot = StartKnot(dir, port);
  const std::string nameserver = "127.0.0.1:" + std::to_string(port);
  const auto check_of = [](const Zone& z) {
    return quillon::SignatureCheck{*quillon::ParseDnsName(std::string(z.origin) + "."),
                                   [] { return quillon::DnssecTime(std::chrono::system_clock::now()); },
                                   {},
                                   false};
  };
  // Up once every zone is served signed.
  bool ready = knot > 0;
  for (const auto& z : kZones) {
    bool served = false;
    for (int i = 0; ready && i < 200 && !served; ++i) {
      quillon::SignatureCheck check = check_of(z);
      quillon::SignatureJudge judge(std::string("_acme-challenge.") + z.origin + ".", kContent, check);
      served = quillon::ProbeNameserver(nameserver, judge).found() && judge.keys().keys &&
               judge.keys().keys->IsSigned();
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready = ready && served;
  }
  const auto stop = [&] {
    if (knot > 0) {
      ::kill(knot, SIGTERM);
      int status = 0;
      ::waitpid(knot, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  if (!ready) {
    std::fprintf(stderr, "signed_probe_bench: knotd did not serve the signed zones on %s\n",
                 nameserver.c_str());
    stop();
    return 2;
  }

  int failures = 0;
  for (const auto& z : kZones) {
    const std::string name = std::string("_acme-challenge.") + z.origin + ".";
    quillon::SignatureCheck check = check_of(z);
    quillon::SignatureJudge kept(name, kContent, check);
    failures += !quillon::ProbeNameserver(nameserver, kept).found();
    Side first, later, plain;
    const auto timed = [](Side& side, auto&& probe) {
      const auto w0 = Clock::now();
      const auto c0 = CpuNow();
      const bool found = probe();
      side.cpu += CpuNow() - c0;
      side.wall += Clock::now() - w0;
      return found ? 0 : 1;
    };
    for (int i = 0; i < runs; ++i) {
      failures += timed(plain, [&] { return quillon::NameserverHasChallenge(nameserver, name, kContent); });
      failures += timed(first, [&] {
        quillon::SignatureJudge fresh(name, kContent, check);
        return quillon::ProbeNameserver(nameserver, fresh).found();
      });
      failures += timed(later, [&] { return quillon::ProbeNameserver(nameserver, kept).found(); });
    }
    Print(std::string("signed_first_") + z.figure, "wall", first.wall, plain.wall, runs);
    Print(std::string("signed_first_") + z.figure, "cpu", first.cpu, plain.cpu, runs);
    Print(std::string("signed_later_") + z.figure, "wall", later.wall, plain.wall, runs);
    Print(std::string("signed_later_") + z.figure, "cpu", later.cpu, plain.cpu, runs);
  }
  stop();
  if (failures > 0) {
    std::fprintf(stderr, "signed_probe_bench: %d probes did not find the record\n", failures);
    return 1;
  }
  return 0;
}
