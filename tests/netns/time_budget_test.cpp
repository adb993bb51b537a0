// The time budget of a create run (the guide's page on simple-acme),
// dns-wait-timeout + dns-wait-after + the overhead the doctor adds
// (CreateRunBound), against
// the real binary with every step slow but just inside its own limit: the
// API answers after 58.5 s, the system resolver answers the CNAME look-up
// after 9.5 s and each query of the nameserver search after 3.1 s, and
// each look-up of a nameserver's address after up to 1.8 s; the zone's
// four nameservers never answer, over UDP or TCP, so every probe runs into
// its limits. Their first probes are short by different amounts, so that a
// second probe starts shortly before the time-out and runs on after it.
// Three runs, side by side, must each end within the budget.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "doctor/time_fit.h"
#include "support/fault_hook.h"
#include "support/fault_servers.h"
#include "support/knot_server.h"
#include "support/standin_fixture.h"
#include "support/test_support.h"

namespace quillon::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeCNAME = 5;

constexpr int kRuns = 3;
constexpr int kNameservers = 4;
// How much shorter than the later ones the first probe of each nameserver
// is: twice this (its UDP and its TCP address look-up) below 4 s.
constexpr milliseconds kFirstLookup[kNameservers] = {milliseconds(0), milliseconds(100), milliseconds(200),
                                                     milliseconds(240)};
constexpr milliseconds kLaterLookup{1800};

std::string Zone(int run) { return "run" + std::to_string(run) + ".test."; }
std::string NameserverName(int run, int k) { return "ns" + std::to_string(k) + "." + Zone(run); }
std::string NameserverAddress(int run, int k) {
  return "127." + std::to_string(100 + run) + ".0." + std::to_string(k);
}

// A nameserver that never answers: its UDP socket is never read, and its
// TCP listener takes connections (the system completes them) that nobody
// accepts or answers.
class SilentNameserver {
 public:
  explicit SilentNameserver(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = udp_ >= 0 && tcp_ >= 0 && bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 64) == 0;
  }
  ~SilentNameserver() {
    for (int fd : {udp_, tcp_}) {
      if (fd >= 0) close(fd);
    }
  }
  SilentNameserver(const SilentNameserver&) = delete;
  SilentNameserver& operator=(const SilentNameserver&) = delete;
  bool ok() const { return ok_; }

 private:
  int udp_ = -1;
  int tcp_ = -1;
  bool ok_ = false;
};

// The system resolver: slow, and just quick enough for each limit.
class SlowResolver {
 public:
  DnsFaultReply Answer(const DnsQueryInfo& q) {
    auto reply = dnswire::ReplyTo(q);
    for (int run = 1; run <= kRuns; ++run) {
      const std::string zone = Zone(run);
      if (q.qname == "_acme-challenge.www." + zone && q.qtype == kTypeCNAME) {
        return {{dnswire::ReplyTo(q, 3).Bytes()}, {}, milliseconds(9500)};
      }
      if (q.qtype == kTypeNS && q.qname.ends_with(zone)) {
        if (q.qname == zone) {
          for (int k = 1; k <= kNameservers; ++k) {
            reply.answers.push_back(
                {dnswire::Name(zone), kTypeNS, 60, dnswire::Name(NameserverName(run, k))});
          }
        }
        // The names below the zone exist without NS records of their own.
        return {{reply.Bytes()}, {}, milliseconds(3100)};
      }
      for (int k = 1; k <= kNameservers; ++k) {
        if (q.qname != NameserverName(run, k)) continue;
        // The address is the answer; the empty IPv6 answer comes at once.
        if (q.qtype != kTypeA) return {{reply.Bytes()}, {}, milliseconds(0)};
        reply.answers.push_back(
            {dnswire::Name(q.qname), kTypeA, 60, dnswire::AData(NameserverAddress(run, k))});
        std::lock_guard lock(mutex_);
        // Each probe looks the address up twice, for UDP and for TCP.
        const bool first_probe = ++lookups_[q.qname] <= 2;
        return {{reply.Bytes()}, {}, first_probe ? kFirstLookup[k - 1] : kLaterLookup};
      }
    }
    return {{dnswire::ReplyTo(q, 3).Bytes()}, {}};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> lookups_;  // guarded by mutex_
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TimeBudgetTest, CreateEndsWithinTheBudgetWhenEveryStepIsSlow) {
  QUILLON_REQUIRE_NETNS();
  TempDir dir;
  auto ca = MakeTestCA(dir.path());
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  // Answers each transaction 58.5 s after it came in: inside the API's
  // 60 s, connection and handshake included.
  FaultServer api(
      [](FaultConnection& c) {
        while (c.ReadHttpRequest(nullptr, seconds(5))) {
          if (!c.Sleep(milliseconds(58500))) return;
          c.Write(HttpAnswer(200, "OK", "[[],[],[],[],[],[]]"));
        }
      },
      FaultServerOptions{.tls = {ca->cert_file, ca->key_file}});
  ASSERT_TRUE(api.ok());
  const std::string config = WriteCredentials(dir, api.authority());

  SlowResolver resolver;
  FaultDnsServer resolver_server([&resolver](const DnsQueryInfo& q) { return resolver.Answer(q); },
                                 {.address = "127.0.0.53"});
  ASSERT_EQ(resolver_server.error(), "");
  // glibc waits long enough for the slowest answer; the program's own
  // deadlines are the limits.
  ASSERT_TRUE(WriteResolvConf("nameserver 127.0.0.53\noptions timeout:10 attempts:1\n"));
  std::vector<std::unique_ptr<SilentNameserver>> nameservers;
  for (int run = 1; run <= kRuns; ++run) {
    for (int k = 1; k <= kNameservers; ++k) {
      nameservers.push_back(std::make_unique<SilentNameserver>(NameserverAddress(run, k)));
      ASSERT_TRUE(nameservers.back()->ok()) << NameserverAddress(run, k);
    }
  }

  const Duration wait_timeout = seconds(5);
  const Duration wait_after = seconds(1);
  const auto budget = std::chrono::duration_cast<milliseconds>(CreateRunBound(wait_timeout, wait_after));
  std::vector<std::future<RunResult>> runs;
  for (int run = 1; run <= kRuns; ++run) {
    runs.push_back(std::async(std::launch::async, [&config, &ca, run] {
      return RunHook(
          {"create", "--config", config, "--dns-wait-timeout", "5s", "--dns-wait-between", "1s",
           "--dns-wait-after", "1s", "www.run" + std::to_string(run) + ".test", "x", kChallengeText},
          HookEnvironment(ca->ca_file, seconds(150)));
    }));
  }
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunResult r = runs[static_cast<size_t>(run - 1)].get();
    const std::string name = "_acme-challenge.www." + Zone(run);
    EXPECT_EQ(r.status, 0) << Transcript(r);
    EXPECT_LE(r.elapsed, budget) << Transcript(r);
    // Every step was as slow as the test makes it: the run came close.
    EXPECT_GE(r.elapsed, budget - seconds(8)) << Transcript(r);
    EXPECT_TRUE(Has(r.err, "✨ [" + name + "] has nameservers ")) << Transcript(r);
    for (int k = 1; k <= kNameservers; ++k) {
      EXPECT_TRUE(Has(r.err, "💀 [" + name + "] DNS check on nameserver »" + NameserverName(run, k) +
                                 "« timed out after 5s\n"))
          << Transcript(r);
    }
    EXPECT_TRUE(r.err.ends_with("✨ Waiting 1s after successful DNS checks\n")) << Transcript(r);
  }
}

// The system resolver never answers, and glibc would wait for it for
// 150 s (30 s, five times): the look-up of the API host's name is given up
// at the connect limit, which covers it, and the run ends within its
// budget, saying which limit ran out.
TEST(TimeBudgetTest, AHungLookUpOfTheApiHostEndsWithinTheBudget) {
  QUILLON_REQUIRE_NETNS();
  TempDir dir;
  SilentNameserver resolver("127.0.0.53");
  ASSERT_TRUE(resolver.ok());
  ASSERT_TRUE(WriteResolvConf("nameserver 127.0.0.53\noptions timeout:30 attempts:5\n"));
  // The name is in no hosts file: only the resolver could tell its address.
  const std::string config = WriteCredentials(dir, "api.hung.test:8443");

  const auto budget = std::chrono::duration_cast<milliseconds>(CreateRunBound(seconds(5), seconds(0)));
  const RunResult r = RunHook({"create", "--config", config, "--dns-wait-timeout", "5s", "--dns-wait-after",
                               "0s", "www.hung.test", "x", kChallengeText},
                              HookEnvironment("", seconds(200)));
  EXPECT_FALSE(r.timed_out) << Transcript(r);
  EXPECT_EQ(r.status, 1) << Transcript(r);
  EXPECT_LE(r.elapsed, budget) << Transcript(r);
  // libcurl counts the milliseconds it waited.
  EXPECT_TRUE(std::regex_match(
      FatalMessage(r.err),
      std::regex(
          "💀 \\[_acme-challenge\\.www\\.hung\\.test\\.\\] Error deploying challenge\\. API error: »Post "
          "\"https://api\\.hung\\.test:8443/api/4\\.2/wapi/transaction/execute\": Resolving timed out "
          "after 300[0-9][0-9] milliseconds \\(connect time limit of 30000 ms\\)«")))
      << Transcript(r);
}

}  // namespace
}  // namespace quillon::testing
