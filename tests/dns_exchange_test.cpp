// The parts of the DNS exchange that need no server: literal addresses and
// their text form, and the order in which a server's addresses are tried.
// Runs on both platforms (under Wine for Windows).
#include "platform/dns_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dns_exchange_socket.h"

namespace quillon {
namespace {

// A text that fails to resolve is reported as a non-fatal failure and left out, so the result can
// be shorter than the input. What does resolve keeps the order of the texts.
std::vector<DnsServerAddress> Literals(const std::vector<std::string>& texts) {
  std::vector<DnsServerAddress> out;
  for (const auto& t : texts) {
    auto a = ResolveDnsServer(t, DnsClock::now() + std::chrono::seconds(1));
    // The message is only evaluated when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(a.has_value()) << t << ": " << a.error().message();
    if (a) out.insert(out.end(), a->begin(), a->end());
  }
  return out;
}

// Keeps order and duplicates, so comparing the texts also checks the order of the addresses.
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
    // Leaves the whole test on failure, because the next line dereferences the result.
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
    // The cases have no name, so the input list identifies a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.resolved));
    const auto resolved = Literals(c.resolved);
    EXPECT_EQ(Texts(InterleaveAddressFamilies(resolved)), c.tried);
  }
}

}  // namespace
}  // namespace quillon
