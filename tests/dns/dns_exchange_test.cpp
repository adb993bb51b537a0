// The parts of the DNS exchange that need no server: literal addresses and
// their text forms, the order in which a server's addresses are tried, and
// an address the host cannot send to at all.
// Runs on both platforms (under Wine for Windows).
#include "dns/dns_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange_socket.h"
#include "dns/server_lookup.h"

namespace quillon {
namespace {

std::vector<DnsServerAddress> Literals(const std::vector<std::string>& texts) {
  std::vector<DnsServerAddress> out;
  for (const auto& t : texts) {
    auto a = ResolveDnsServer(t, DnsClock::now() + std::chrono::seconds(1));
    EXPECT_TRUE(a.has_value()) << t << ": " << a.error().message();
    if (a) out.insert(out.end(), a->begin(), a->end());
  }
  return out;
}

std::vector<std::string> Texts(const std::vector<DnsServerAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(DnsServerAddressText(a));
  return out;
}

TEST(DnsExchangeAddressTest, LiteralsNeedNoLookup) {
  const struct {
    std::string address;
    std::string text;  // empty: no address
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1:53"},
      {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:db8::2]:853", "[2001:db8::2]:853"},
      {"::1", ""},
      {"127.0.0.1", ""},
      {"[::1]", ""},
      {"127.0.0.1:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = ResolveDnsServer(c.address, DnsClock::now() + std::chrono::seconds(1));
    if (c.text.empty()) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(Texts(*a), std::vector<std::string>{c.text});
  }
}

TEST(DnsExchangeAddressTest, FamiliesTakeTurnsInTheResolversOrder) {
  const struct {
    std::vector<std::string> resolved;
    std::vector<std::string> tried;
  } cases[] = {
      {{}, {}},
      {{"127.0.0.1:53"}, {"127.0.0.1:53"}},
      {{"[::1]:53", "[2001:db8::1]:53", "127.0.0.1:53", "192.0.2.1:53"},
       {"[::1]:53", "127.0.0.1:53", "[2001:db8::1]:53", "192.0.2.1:53"}},
      // The family of the first address goes first.
      {{"192.0.2.1:53", "[::1]:53", "[2001:db8::1]:53", "[2001:db8::2]:53"},
       {"192.0.2.1:53", "[::1]:53", "[2001:db8::1]:53", "[2001:db8::2]:53"}},
      {{"[::1]:53", "127.0.0.1:53", "192.0.2.1:53", "192.0.2.2:53", "[2001:db8::1]:53"},
       {"[::1]:53", "127.0.0.1:53", "[2001:db8::1]:53", "192.0.2.1:53", "192.0.2.2:53"}},
      {{"192.0.2.3:53", "192.0.2.1:53", "192.0.2.2:53"}, {"192.0.2.3:53", "192.0.2.1:53", "192.0.2.2:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.resolved));
    const auto resolved = Literals(c.resolved);
    EXPECT_EQ(Texts(InterleaveAddressFamilies(resolved)), c.tried);
  }
}

// The address alone, as lines name it: no port, no brackets.
TEST(DnsExchangeAddressTest, HostTextHasNeitherPortNorBrackets) {
  const auto addresses = Literals({"192.0.2.1:5353", "[::1]:53", "[2001:db8::2]:853"});
  std::vector<std::string> hosts;
  for (const auto& a : addresses) hosts.push_back(DnsServerAddressHost(a));
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.0.2.1", "::1", "2001:db8::2"}));
}

// An address of a family this host makes no sockets for cannot be sent to
// at all: the failure says so by its kind, with the system's reason, and
// keeps its message; on either transport, alone or beside others.
TEST(DnsExchangeAddressTest, AddressOfAFamilyWithoutSocketsIsUnreachable) {
  DnsServerAddress odd;
  odd.family = 200;
  const std::uint16_t family = 200;
  std::memcpy(odd.bytes.data(), &family, sizeof family);
  odd.length = 16;
  const std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 1};
  for (const DnsTransport transport : {DnsTransport::kUdp, DnsTransport::kTcp}) {
    const bool udp = transport == DnsTransport::kUdp;
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    const DnsExchangeResult with = ExchangeDnsWith(std::span(&odd, 1), query, transport);
    const auto each = ExchangeDnsEach(std::vector<DnsServerAddress>{odd, odd}, query, transport);
    ASSERT_EQ(each.size(), 2U);
    for (const DnsExchangeResult* r : {&with, &each[0], &each[1]}) {
      ASSERT_TRUE(r->error.has_value());
      EXPECT_FALSE(r->has_reply);
      const Error* cause = r->error->Find(kErrAddressUnreachable);
      ASSERT_NE(cause, nullptr) << r->error->message();
      EXPECT_FALSE(cause->message().empty());
      const std::string prefix = udp ? "socket: " : "connect to (an address of family 200): socket: ";
      EXPECT_EQ(r->error->message(), prefix + cause->message());
    }
  }
  EXPECT_TRUE(ExchangeDnsEach({}, query, DnsTransport::kUdp).empty());
}

}  // namespace
}  // namespace quillon
