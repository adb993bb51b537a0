// How soon the propagation wait notices a record once a nameserver serves
// it. Stand-in nameservers in this process start serving the record at
// known moments, each its own; the wait probes them all with a period of
// one second. Each success line must come within the period plus 50 ms of
// its nameserver's moment. Prints every lag, and the lag beyond the probe
// that the schedule itself would have made first (the reference).
//
// Prints two figures as "RESULT figure=... measured=... reference=...
// ratio=... [goal=...]" lines (bench/run-all.sh collects them): the worst
// lag against its bound (the period plus 50 ms; the goal is the period
// plus 1 ms), and the worst lag beyond the schedule's own probe against
// the 50 ms allowance. A ratio up to 1 is within the bound.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dns_server.h"
#include "wait/probe.h"
#include "wait/propagation_wait.h"

namespace {

using namespace std::chrono_literals;
using quillon::Duration;
using Clock = std::chrono::steady_clock;

const std::string kZone = "lag.test.";
const std::string kName = "_acme-challenge.lag.test.";
const std::string kContent = "lag-bench-token";
constexpr Duration kBetween = 1s;
constexpr Duration kAllowance = 50ms;
const std::vector<Duration> kPublishDelays = {600ms, 1250ms, 1500ms, 1990ms, 2010ms, 2750ms, 3300ms, 3999ms};

// Notes the moment at which each success line is written.
class SuccessClock final : public quillon::OutputStream {
 public:
  void Write(std::string_view bytes) override {
    const auto now = Clock::now();
    if (bytes.find("✅") == std::string_view::npos) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& address : addresses_) {
      if (bytes.find(" on " + address + " ") != std::string_view::npos) seen_[address] = now;
    }
  }
  void Expect(const std::string& address) { addresses_.push_back(address); }
  std::map<std::string, Clock::time_point> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::vector<std::string> addresses_;  // written before the wait only
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
};

double Ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  quillon::standin::DnsServerConfig config;
  quillon::standin::DnsZoneConfig zone;
  zone.origin = kZone;
  for (size_t i = 0; i < kPublishDelays.size(); ++i) {
    quillon::standin::DnsNameserverConfig ns;
    ns.name = "ns" + std::to_string(i) + "." + kZone;
    ns.address = "127.2.0." + std::to_string(i + 1);
    ns.publish_delay = kPublishDelays[i];
    config.nameservers.push_back(ns);
    zone.nameservers.push_back(ns.name);
  }
  config.zones.push_back(zone);

  // The record is written through the "API" at this moment.
  const auto created = Clock::now();
  const auto created_wall = std::chrono::system_clock::now();
  auto txt = [created_wall] {
    return std::vector<quillon::standin::StoredTxt>{{kName, "\"" + kContent + "\"", created_wall}};
  };
  std::unique_ptr<quillon::standin::DnsServer> server;
  int port = 0;
  for (int attempt = 0; attempt < 20 && !server; ++attempt) {
    port = 20000 + static_cast<int>((getpid() * 11 + attempt * 173) % 30000);
    for (auto& ns : config.nameservers) ns.port = static_cast<uint16_t>(port);
    auto started = quillon::standin::DnsServer::Start(config, txt);
    if (started) server = std::move(*started);
  }
  if (!server) {
    std::fprintf(stderr, "cannot start the nameservers on 127.2.0.x\n");
    return 1;
  }

  auto sink = std::make_shared<SuccessClock>();
  std::vector<std::string> addresses;
  for (const auto& ns : config.nameservers) {
    addresses.push_back(ns.address + ":" + std::to_string(port));
    sink->Expect(addresses.back());
  }
  quillon::OptionStore options([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  options.Bind("no-dns-failure-logging", quillon::OptionKind::kSwitch, "false");
  quillon::PropagationWaitDeps deps;
  deps.discover = [&addresses](const std::string&) -> quillon::Result<std::vector<std::string>> {
    return addresses;
  };
  deps.options = &options;
  deps.clock = &quillon::SteadyWaitClock();
  const auto wait_start = Clock::now();
  if (!quillon::RunPropagationWait({kContent, kName, 10s, kBetween, 0s}, deps,
                                   quillon::MakeDebugFunc(true, sink))) {
    std::fprintf(stderr, "no nameservers\n");
    return 1;
  }

  std::printf("detection lag, wait-between %s, bound wait-between + %s\n",
              quillon::FormatDuration(kBetween).c_str(), quillon::FormatDuration(kAllowance).c_str());
  std::printf("%10s %12s %12s %10s %16s\n", "publish", "detected", "lag", "bound", "beyond schedule");
  const auto seen = sink->seen();
  bool ok = true;
  Duration worst{0};
  Duration worst_beyond{0};
  for (size_t i = 0; i < kPublishDelays.size(); ++i) {
    const auto it = seen.find(addresses[i]);
    if (it == seen.end()) {
      std::printf("%10s     never seen\n", quillon::FormatDuration(kPublishDelays[i]).c_str());
      ok = false;
      continue;
    }
    const auto published = created + kPublishDelays[i];
    const Duration lag = it->second - published;
    // The first probe the schedule makes at or after the publication:
    // 500 ms after the start, then every period.
    const Duration since_start = published - wait_start;
    Duration scheduled = quillon::kFirstProbeDelay;
    if (since_start > scheduled) scheduled = ((since_start + kBetween - Duration(1)) / kBetween) * kBetween;
    const Duration beyond = it->second - (wait_start + scheduled);
    worst = std::max(worst, lag);
    worst_beyond = std::max(worst_beyond, beyond);
    const bool within = lag <= kBetween + kAllowance;
    ok = ok && within;
    std::printf("%10s %12s %12s %10s %16s%s\n", quillon::FormatDuration(kPublishDelays[i]).c_str(),
                quillon::FormatDuration(it->second - created).c_str(), quillon::FormatDuration(lag).c_str(),
                within ? "ok" : "EXCEEDED", quillon::FormatDuration(beyond).c_str(), "");
  }
  std::printf("worst lag %.1f ms of %.1f ms allowed\n", Ms(worst), Ms(kBetween + kAllowance));
  if (seen.size() == kPublishDelays.size()) {
    std::printf(
        "RESULT figure=detection_lag_worst_vs_bound measured=%.1fms reference=%.1fms ratio=%.3f "
        "goal=measured<=%.0fms\n",
        Ms(worst), Ms(kBetween + kAllowance), Ms(worst) / Ms(kBetween + kAllowance), Ms(kBetween) + 1);
    std::printf(
        "RESULT figure=detection_lag_beyond_schedule_vs_allowance measured=%.1fms reference=%.1fms "
        "ratio=%.3f\n",
        Ms(worst_beyond), Ms(kAllowance), Ms(worst_beyond) / Ms(kAllowance));
  }
  return ok ? 0 : 1;
}
