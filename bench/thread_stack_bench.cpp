// How deep the threads with a small stack (ThreadStack::kSmall: the
// propagation wait's workers and the helpers that run the system
// resolver's lookups) go into their stacks, against the size they get.
//
// In a private network namespace, the program's own paths run against
// stand-in nameservers in this process, one of which is the system
// resolver (/etc/resolv.conf), on names found in /etc/hosts and names found
// only through DNS: a whole propagation wait (the NS lookup, workers whose
// probes look up their nameserver's name, UDP and, for a nameserver that
// truncates every UDP answer, TCP), the wait that asks every address, and
// the CNAME lookup. Then each small stack in /proc/self/maps (a mapping
// above a one-page guard) is asked with mincore() which of its pages were
// ever touched: a stack is mapped fresh, so the lowest resident page is the
// deepest the threads on it went, to the page.
//
// Prints the figure as a "RESULT figure=... measured=... reference=...
// ratio=... goal=..." line (bench/run-all.sh collects it): the deepest use
// against the stack size; the goal keeps a margin of four times or more.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "challenge_names.h"
#include "dns_server.h"
#include "os/thread.h"
#include "wait/challenge_match.h"
#include "wait/nameservers.h"
#include "wait/probe.h"
#include "wait/propagation_wait.h"

namespace {

using namespace std::chrono_literals;

const std::string kZone = "depth.test.";
const std::string kContent = "stack-depth-bench";

// The lines of the wait go nowhere.
class NullSink final : public quillon::OutputStream {
 public:
  void Write(std::string_view) override {}
};

struct Stack {
  std::uintptr_t low = 0;
  std::size_t size = 0;
};

// The mappings of this process that sit directly above a one-page mapping
// without access: thread stacks with their guard.
std::vector<Stack> GuardedStacks() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::vector<Stack> stacks;
  std::uintptr_t guard_end = 0;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range;
    std::string perms;
    std::string offset;
    std::string device;
    std::string inode;
    std::string path;
    in >> range >> perms >> offset >> device >> inode >> path;
    const auto dash = range.find('-');
    const std::uintptr_t low = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t high = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (perms.starts_with("rw") && low == guard_end && path.empty()) stacks.push_back({low, high - low});
    guard_end = perms.starts_with("---") && high - low == page && path.empty() ? high : 0;
  }
  return stacks;
}

// Bytes from the top of the stack down to its lowest page that was ever
// touched.
std::size_t DeepestUse(const Stack& s) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(s.size / page);
  if (mincore(reinterpret_cast<void*>(s.low), s.size, resident.data()) != 0) return 0;
  for (std::size_t i = 0; i < resident.size(); ++i) {
    if (resident[i] & 1) return s.size - i * page;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillon::bench;
  RunInPrivateNetwork(argc, argv, "thread_stack_bench");
  if (const char* why = std::getenv("QUILLON_NO_NETNS")) {
    std::printf("thread stacks: skipped: %s\n", why);
    std::printf("RESULT figure=deepest_small_stack_use measured=- reference=- ratio=SKIPPED\n");
    return 0;
  }
  // ns0 and ns1 are in /etc/hosts; ns2 and ns3 only in DNS; ns3 truncates
  // every UDP answer, so its probes go on over TCP. 127.0.0.11 is the
  // system resolver.
  quillon::standin::DnsServerConfig config;
  quillon::standin::DnsZoneConfig zone;
  zone.origin = kZone;
  std::ofstream hosts("/etc/hosts", std::ios::app);
  for (int i = 0; i < 4; ++i) {
    quillon::standin::DnsNameserverConfig ns;
    ns.name = "ns" + std::to_string(i) + "." + kZone;
    ns.address = "127.4.0." + std::to_string(i + 1);
    if (i == 3) ns.udp_fault = quillon::standin::UdpFault::kTruncate;
    if (i < 2) hosts << ns.address << " " << ns.name << "\n";
    config.nameservers.push_back(ns);
    zone.nameservers.push_back(ns.name);
  }
  hosts.close();
  quillon::standin::DnsNameserverConfig resolver;
  resolver.name = "resolver." + kZone;
  resolver.address = "127.0.0.11";
  config.nameservers.push_back(resolver);
  zone.txt.emplace_back("_acme-challenge." + kZone, kContent);
  zone.cnames.emplace_back("_acme-challenge.alias." + kZone, "_acme-challenge." + kZone);
  config.zones.push_back(zone);
  auto server = quillon::standin::DnsServer::Start(config, {});
  if (!server) {
    std::fprintf(stderr, "thread_stack_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.11\noptions timeout:1 attempts:2\n";

  quillon::OptionStore options([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  options.Bind("no-dns-failure-logging", quillon::OptionKind::kSwitch, "false");
  const auto printer = quillon::MakeDebugFunc(true, std::make_shared<NullSink>());
  const std::string name = "_acme-challenge." + kZone;
  for (const bool every_address : {false, true}) {
    quillon::PropagationWaitDeps deps;
    deps.discover = quillon::NameserversForFQDN;
    deps.probe = quillon::NameserverHasChallenge;
    if (every_address) deps.probe_every_address = quillon::NameserverAddressesHaveChallenge;
    deps.options = &options;
    deps.clock = &quillon::SteadyWaitClock();
    if (!quillon::RunPropagationWait({kContent, name, 10s, 1s, 0s}, deps, printer)) {
      std::fprintf(stderr, "thread_stack_bench: no nameservers found\n");
      return 1;
    }
  }
  const std::string alias = quillon::ResolveChallengeFQDN("_acme-challenge.alias." + kZone, printer);
  if (alias != name) {
    std::fprintf(stderr, "thread_stack_bench: the alias led to %s\n", alias.c_str());
    return 1;
  }

  const std::size_t size = quillon::SmallThreadStackBytes();
  std::size_t deepest = 0;
  int counted = 0;
  for (const Stack& s : GuardedStacks()) {
    const std::size_t used = s.size == size ? DeepestUse(s) : 0;
    if (used == 0) continue;
    ++counted;
    deepest = std::max(deepest, used);
  }
  if (counted == 0) {
    std::fprintf(stderr, "thread_stack_bench: no thread stacks found\n");
    return 1;
  }
  std::printf("%d small thread stacks of %zu KiB; the deepest use %zu KiB\n", counted, size / 1024,
              deepest / 1024);
  Result("deepest_small_stack_use", Fixed(static_cast<double>(deepest) / 1024, "KiB", 0),
         Fixed(static_cast<double>(size) / 1024, "KiB", 0),
         static_cast<double>(deepest) / static_cast<double>(size), "ratio<=0.25");
  return 0;
}
