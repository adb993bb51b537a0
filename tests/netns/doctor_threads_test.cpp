// The doctor checks every address of every nameserver side by side, on the
// program's small stacks: with a stack limit under which no thread of the
// default size can be had, the checks still run at once, not one after the
// other. Knot is the system resolver; the addresses are scripted servers
// silent over UDP, so each check costs the 2 s of UDP's limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "support/knot_server.h"
#include "support/scripted_dns_server.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedDnsServer;

// Lines without the "quillon DATE TIME " prefix.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    lines.push_back(line.size() > 28 ? line.substr(28) : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(DoctorThreadsTest, AddressesAreCheckedSideBySideOnSmallStacks) {
  QUILLON_REQUIRE_NETNS();
  const std::vector<std::pair<std::string, std::vector<std::string>>> nameservers = {
      {"ns1.threads.test.", {"127.0.0.71", "127.0.0.72", "127.0.0.73"}},
      {"ns2.threads.test.", {"127.0.0.74", "127.0.0.75", "127.0.0.76"}},
  };
  std::string zone;
  std::vector<std::unique_ptr<ScriptedDnsServer>> servers;
  for (const auto& [ns, ips] : nameservers) {
    zone += "@ NS " + ns + "\n";
    for (const auto& ip : ips) {
      zone += ns + " A " + ip + "\n";
      servers.push_back(std::make_unique<ScriptedDnsServer>(
          ScriptedDnsServer::Config{.udp = [](const DnsMessage&) { return std::vector<DnsBytes>{}; },
                                    .tcp =
                                        [](const DnsMessage& q) {
                                          DnsMessage r = MakeDnsReply(q);
                                          r.header.aa = true;
                                          return std::optional<DnsBytes>(testing::Encoded(r));
                                        },
                                    .ip = ip,
                                    .port = 53}));
      ASSERT_TRUE(servers.back()->ok()) << ip;
    }
  }
  // test. answers the CAA walk's last question as a top-level domain does,
  // and Knot, its nameserver, the delegation question for threads.test.
  auto knot = testing::KnotServer::Start("127.0.0.53", 53,
                                         {{"test", "@ NS ns\nns A 127.0.0.53\n"}, {"threads.test", zone}});
  ASSERT_TRUE(knot.has_value()) << knot.error().message();
  ASSERT_TRUE(testing::WriteResolvConf("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n"));

  // glibc gives a thread of the default kind a stack as large as the stack
  // limit: 256 GiB, more than the memory of any machine here, so no such
  // thread starts (where the kernel does not overcommit without bound).
  testing::TempDir home;
  testing::RunOptions options;
  options.clear_env = true;
  options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  const auto r = testing::Run({"/bin/sh", "-c", "ulimit -s 268435456 && exec \"$@\"", "sh",
                               QUILLON_HOOK_BINARY, "doctor", "threads.test"},
                              options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << "no VESTRAL client, and no answer over UDP";
  const auto lines = Lines(r.out);
  for (const auto& [ns, ips] : nameservers) {
    for (const auto& ip : ips) {
      EXPECT_THAT(lines, Contains("💀 " + ns + " at " + ip + ":53: no answer over UDP (read: timed out)"))
          << r.out;
    }
  }
  EXPECT_THAT(r.out, Not(HasSubstr("not checked")));
  EXPECT_THAT(lines, Contains("💀 doctor: 7 problem(s) found")) << r.out;
  // One after the other, the six checks would take 12 s.
  EXPECT_LT(r.elapsed, 6s) << r.out;
  for (const auto& s : servers) {
    EXPECT_EQ(s->udp_queries(), 1);
    EXPECT_EQ(s->tcp_queries(), 1);
  }
}

}  // namespace
}  // namespace quillon
