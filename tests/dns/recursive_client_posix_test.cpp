// The program's own client to recursive servers, against scripted servers
// on loopback: what goes out (RD, DO), UDP then TCP, the order of the
// servers and what sends a question on to the next one, the deadline over
// all of it, and the address lookup of a host name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_text.h"
#include "dns/recursive_client.h"
#include "nameserver_options.h"
#include "support/scripted_dns_server.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::Encoded;
using testing::ScriptedDnsServer;
using Clock = std::chrono::steady_clock;

DnsName N(const std::string& text) { return *ParseDnsName(text); }

std::vector<DnsServerAddress> Servers(const std::vector<const ScriptedDnsServer*>& servers) {
  std::string list;
  for (const auto* s : servers) list += (list.empty() ? "" : ",") + s->address();
  auto parsed = ParseResolverList(list);
  EXPECT_TRUE(parsed.has_value()) << list;
  return parsed.value_or(std::vector<DnsServerAddress>{});
}

// A reply with one A record for the question's name.
DnsMessage Answer(const DnsMessage& q, std::uint8_t last_byte = 1) {
  DnsMessage r = MakeDnsReply(q);
  r.header.ra = true;
  const std::array<std::uint8_t, 4> a{192, 0, 2, last_byte};
  r.answers.push_back(MakeARecord(q.questions.at(0).name, 60, a));
  return r;
}

ScriptedDnsServer::Config Both(std::function<DnsMessage(const DnsMessage&)> reply) {
  return {.udp = [reply](const DnsMessage& q) { return std::vector<DnsBytes>{Encoded(reply(q))}; },
          .tcp = [reply](const DnsMessage& q) { return std::optional<DnsBytes>(Encoded(reply(q))); }};
}

// Takes every query, over UDP and TCP, and never answers.
ScriptedDnsServer::Config Silent() {
  return {.udp = [](const DnsMessage&) { return std::vector<DnsBytes>{}; },
          .tcp = [](const DnsMessage&) { return std::optional<DnsBytes>(); }};
}

std::string FirstAddress(const Result<DnsMessage>& reply) {
  if (!reply) return "error: " + reply.error().message();
  if (reply->answers.empty()) return "no answers";
  return FirstFieldText(reply->answers[0]).value_or("?");
}

TEST(RecursiveClientTest, AsksWithRecursionDesiredOverUdpThenTcpWhenTruncated) {
  std::atomic<bool> rd{false};
  std::atomic<bool> dnssec_ok{false};
  ScriptedDnsServer server(
      {.udp =
           [&](const DnsMessage& q) {
             rd = q.header.rd;
             const auto* opt = FindOptRecord(q);
             dnssec_ok = opt != nullptr && OptData(*opt)->dnssec_ok;
             DnsMessage r = MakeDnsReply(q);
             r.header.tc = true;
             return std::vector<DnsBytes>{Encoded(r)};
           },
       .tcp = [](const DnsMessage& q) { return std::optional<DnsBytes>(Encoded(Answer(q, 7))); }});
  ASSERT_TRUE(server.ok());
  const auto servers = Servers({&server});
  auto reply = RecursiveQuery(servers, {N("www.example.org"), kDnsTypeA}, Clock::now() + 5s);
  EXPECT_EQ(FirstAddress(reply), "192.0.2.7");
  EXPECT_TRUE(rd);
  EXPECT_FALSE(dnssec_ok);
  EXPECT_EQ(server.udp_queries(), 1);
  EXPECT_EQ(server.tcp_queries(), 1);

  reply = RecursiveQuery(servers, {N("www.example.org"), kDnsTypeA, true}, Clock::now() + 5s);
  EXPECT_EQ(FirstAddress(reply), "192.0.2.7");
  EXPECT_TRUE(dnssec_ok);
}

TEST(RecursiveClientTest, WhatSendsTheQuestionOnToTheNextServer) {
  ScriptedDnsServer second(Both([](const DnsMessage& q) { return Answer(q, 2); }));
  ASSERT_TRUE(second.ok());
  const auto with_rcode = [](std::uint8_t rcode) {
    return [rcode](const DnsMessage& q) {
      DnsMessage r = MakeDnsReply(q);
      r.header.rcode = rcode;
      return r;
    };
  };
  const auto other_question = [](const DnsMessage& q) {
    DnsMessage r = Answer(q, 9);
    r.questions[0].name = N("elsewhere.example.org");
    return r;
  };
  const struct {
    const char* what;
    ScriptedDnsServer::Config first;
    const char* result;
  } cases[] = {
      {"SERVFAIL", Both(with_rcode(kDnsRcodeServFail)), "192.0.2.2"},
      {"REFUSED", Both(with_rcode(kDnsRcodeRefused)), "192.0.2.2"},
      {"a reply to another question", Both(other_question), "192.0.2.2"},
      // Silent over UDP, and no TCP listener: the connection is refused.
      {"silence", {.udp = [](const DnsMessage&) { return std::vector<DnsBytes>{}; }}, "192.0.2.2"},
      // Answers that count end the search at the first server.
      {"NXDOMAIN", Both(with_rcode(kDnsRcodeNXDomain)), "no answers"},
      {"NOERROR", Both([](const DnsMessage& q) { return Answer(q, 1); }), "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer first(c.first);
    ASSERT_TRUE(first.ok());
    const int before = second.udp_queries();
    auto reply =
        RecursiveQuery(Servers({&first, &second}), {N("www.example.org"), kDnsTypeA}, Clock::now() + 8s);
    EXPECT_EQ(FirstAddress(reply), c.result);
    EXPECT_EQ(second.udp_queries() - before, std::string(c.result) == "192.0.2.2" ? 1 : 0);
  }
}

TEST(RecursiveClientTest, FailsWithEveryReasonAndKeepsItsDeadline) {
  ScriptedDnsServer failing(Both([](const DnsMessage& q) {
    DnsMessage r = MakeDnsReply(q);
    r.header.rcode = kDnsRcodeServFail;
    return r;
  }));
  ScriptedDnsServer silent(Silent());
  ASSERT_TRUE(failing.ok() && silent.ok());
  auto reply = RecursiveQuery(Servers({&failing}), {N("www.example.org"), kDnsTypeA}, Clock::now() + 5s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(),
            "www.example.org. A: no server answered (" + failing.address() + " over UDP: answers SERVFAIL)");

  // The second server is asked while the first stays silent, and fails;
  // the first is waited for until the deadline.
  const auto start = Clock::now();
  reply = RecursiveQuery(Servers({&silent, &failing}), {N("www.example.org"), kDnsTypeA}, start + 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  // The silent server's UDP exchange may end with the deadline, and TCP be
  // asked: either way it gave no reply.
  const std::string message = reply.error().message();
  EXPECT_TRUE(message.starts_with("www.example.org. A: no answer in time (" + silent.address() + " over "))
      << message;
  EXPECT_TRUE(message.ends_with("; " + failing.address() + " over UDP: answers SERVFAIL)")) << message;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(failing.udp_queries(), 2);

  // A deadline already past: nothing is sent.
  const int before = silent.udp_queries();
  EXPECT_FALSE(
      RecursiveQuery(Servers({&silent}), {N("www.example.org"), kDnsTypeA}, Clock::now()).has_value());
  EXPECT_EQ(silent.udp_queries(), before);
}

// Silent servers ahead of a healthy one cost it a few hundred milliseconds
// each, not their own limits: the question reaches every server well
// inside a deadline as short as that of a nameserver's address look-up
// (2 s), and the servers asked earlier are still listened to.
TEST(RecursiveClientTest, SilentServersHoldUpTheNextOnlyBriefly) {
  ScriptedDnsServer healthy(Both([](const DnsMessage& q) { return Answer(q, 2); }));
  // Answers over UDP after the next server has been asked.
  ScriptedDnsServer late({.udp = [](const DnsMessage& q) {
    std::this_thread::sleep_for(700ms);
    return std::vector<DnsBytes>{Encoded(Answer(q, 1))};
  }});
  std::vector<std::unique_ptr<ScriptedDnsServer>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<ScriptedDnsServer>(Silent()));
    ASSERT_TRUE(silent.back()->ok());
  }
  ASSERT_TRUE(healthy.ok() && late.ok());
  const struct {
    const char* what;
    std::vector<const ScriptedDnsServer*> servers;
    const char* result;
  } cases[] = {
      {"one silent server first", {silent[0].get(), &healthy}, "192.0.2.2"},
      {"three silent servers first",
       {silent[0].get(), silent[1].get(), silent[2].get(), &healthy},
       "192.0.2.2"},
      {"a slow first server and a silent second", {&late, silent[0].get()}, "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> before;
    for (const auto* server : c.servers) before.push_back(server->udp_queries());
    const auto start = Clock::now();
    auto reply = RecursiveQuery(Servers(c.servers), {N("ns1.example.org"), kDnsTypeA}, start + 2s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(FirstAddress(reply), c.result);
    EXPECT_LT(took, 1500ms);
    // Each server was asked once, over UDP.
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      EXPECT_EQ(c.servers[i]->udp_queries() - before[i], 1) << "server " << i;
    }
  }
}

TEST(RecursiveClientTest, AddressesOfANameIPv6FirstEachOnce) {
  ScriptedDnsServer server(Both([](const DnsMessage& q) {
    DnsMessage r = MakeDnsReply(q);
    r.header.ra = true;
    const DnsQuestion& question = q.questions.at(0);
    if (SameDnsName(question.name, N("none.example.org"))) return r;
    // ns.example.org is an alias of host.example.org, which has two
    // addresses of each family, one of them twice.
    r.answers.push_back(*MakeCnameRecord(question.name, 60, N("host.example.org")));
    const DnsName host = N("host.example.org");
    if (question.type == kDnsTypeA) {
      for (std::uint8_t last : {2, 1, 2}) {
        const std::array<std::uint8_t, 4> a{192, 0, 2, last};
        r.answers.push_back(MakeARecord(host, 60, a));
      }
      // Not the end of the chain: does not count.
      const std::array<std::uint8_t, 4> other{192, 0, 2, 99};
      r.answers.push_back(MakeARecord(question.name, 60, other));
    } else if (question.type == kDnsTypeAAAA) {
      for (std::uint8_t last : {1, 1, 2}) {
        std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
        a[15] = last;
        r.answers.push_back(MakeAaaaRecord(host, 60, a));
      }
    }
    return r;
  }));
  ASSERT_TRUE(server.ok());
  const auto servers = Servers({&server});
  using Found = Result<std::vector<DnsServerAddress>>;
  const auto lookup = [&](const std::string& host) {
    return RunOnOwnLoop<Found>(
        [&](DnsLoop& loop, AddressesDone done) {
          return StartRecursiveAddressLookup(loop, servers, host, "5300", Clock::now() + 5s, std::move(done));
        },
        Fail("no result"));
  };
  auto found = lookup("ns.example.org.");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<std::string> texts;
  for (const auto& a : *found) texts.push_back(DnsServerAddressText(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"[2001:db8::1]:5300", "[2001:db8::2]:5300", "192.0.2.2:5300",
                                             "192.0.2.1:5300"}));
  auto none = lookup("none.example.org.");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "lookup of none.example.org.: no addresses");
}

// A host's AAAA and A records, as a reply to either question.
DnsMessage HostAddresses(const DnsMessage& q, std::uint8_t last) {
  DnsMessage r = MakeDnsReply(q);
  r.header.ra = true;
  const DnsQuestion& question = q.questions.at(0);
  if (question.type == kDnsTypeA) {
    const std::array<std::uint8_t, 4> a{192, 0, 2, last};
    r.answers.push_back(MakeARecord(question.name, 60, a));
  } else {
    std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
    a[15] = last;
    r.answers.push_back(MakeAaaaRecord(question.name, 60, a));
  }
  return r;
}

std::vector<std::string> LookUp(const std::vector<DnsServerAddress>& servers, const std::string& host) {
  using Found = Result<std::vector<DnsServerAddress>>;
  auto found = RunOnOwnLoop<Found>(
      [&](DnsLoop& loop, AddressesDone done) {
        return StartRecursiveAddressLookup(loop, servers, host, "53", Clock::now() + 3s, std::move(done));
      },
      Fail("no result"));
  if (!found) return {"error: " + found.error().message()};
  std::vector<std::string> texts;
  for (const auto& a : *found) texts.push_back(DnsServerAddressText(a));
  return texts;
}

// The AAAA and the A question of an address lookup go to the first server
// over UDP on one socket, each reply told by its ID; and each question goes
// on to the next server on its own.
TEST(RecursiveClientTest, AddressQuestionsShareOneSocketAndMoveOnAlone) {
  // A server that notes the source port of each query and answers it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> ports;
  std::thread serve([&] {
    for (int n = 0; n < 2; ++n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) return;
      std::uint8_t buffer[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t got =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got <= 0) return;
      ports.push_back(ntohs(from.sin_port));
      auto query = DecodeDnsMessage(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
      if (!query.ok()) return;
      const DnsBytes reply = Encoded(HostAddresses(query.message, 7));
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  auto one = ParseResolverList(std::string(text) + ":" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(LookUp(*one, "host.example.org."),
            (std::vector<std::string>{"[2001:db8::7]:53", "192.0.2.7:53"}));
  serve.join();
  ::close(fd);
  ASSERT_EQ(ports.size(), 2U);
  EXPECT_EQ(ports[0], ports[1]) << "the two questions came from two sockets";

  // The first server fails the AAAA question and answers the A question:
  // only the AAAA question goes on to the second.
  ScriptedDnsServer first(Both([](const DnsMessage& q) {
    if (q.questions.at(0).type == kDnsTypeA) return HostAddresses(q, 1);
    DnsMessage r = MakeDnsReply(q);
    r.header.rcode = kDnsRcodeServFail;
    return r;
  }));
  ScriptedDnsServer second(Both([](const DnsMessage& q) { return HostAddresses(q, 2); }));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(LookUp(Servers({&first, &second}), "host.example.org."),
            (std::vector<std::string>{"[2001:db8::2]:53", "192.0.2.1:53"}));
  EXPECT_EQ(first.udp_queries(), 2);
  EXPECT_EQ(second.udp_queries(), 1);
}

}  // namespace
}  // namespace quillon
