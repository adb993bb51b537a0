// The lists of dns-nameservers and dns-resolver: what each entry becomes,
// and the message that names a bad one.
#include "nameserver_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_exchange.h"

namespace quillon {
namespace {

// A host name of several labels gains a closing dot unless it has one, and the dot goes before the
// port: ns2.example.com:5300 becomes ns2.example.com.:5300. Upper and lower case stay as written.
// An IPv4 address is left alone, with or without a port, while an IPv6 address comes out in
// brackets and with a port, 53 if none was given. Without brackets the last group of 2001:db8::53
// belongs to the address and is not read as a port.
TEST(NameserverListTest, EntriesAsTheLinesWriteThem) {
  const struct {
    const char* list;
    std::vector<std::string> nameservers;
  } cases[] = {
      {"ns1.example.com", {"ns1.example.com."}},
      {"ns1.example.com.", {"ns1.example.com."}},
      {"NS1.Example.COM", {"NS1.Example.COM."}},
      {"ns2.example.com:5300", {"ns2.example.com.:5300"}},
      {"192.0.2.53", {"192.0.2.53"}},
      {"192.0.2.53:53", {"192.0.2.53:53"}},
      {"[2001:db8::53]:5353", {"[2001:db8::53]:5353"}},
      {"2001:db8::53", {"[2001:db8::53]:53"}},
      {"[2001:db8::53]", {"[2001:db8::53]:53"}},
      {"::1", {"[::1]:53"}},
      // A single label stays as it is, as the resolvers hand such names back.
      {"localhost", {"localhost"}},
      {"_ns.example.com", {"_ns.example.com."}},
      {" ns1.example.com ,\t192.0.2.53 ", {"ns1.example.com.", "192.0.2.53"}},
      {"ns1.example.com,192.0.2.53,[2001:db8::53]:5353,ns2.example.com:5300",
       {"ns1.example.com.", "192.0.2.53", "[2001:db8::53]:5353", "ns2.example.com.:5300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto list = ParseNameserverList(c.list);
    // ASSERT, since the next line dereferences the result and that needs a value. A failure here
    // ends the whole test, so the cases after it do not run.
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_EQ(*list, c.nameservers);
  }
}

TEST(NameserverListTest, ResolversAsAddresses) {
  const struct {
    const char* list;
    const char* shown;
  } cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"127.0.0.1, [::1]:53", "127.0.0.1:53, [::1]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto list = ParseResolverList(c.list);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    // The addresses are compared through their text, so a mismatch can come from the parsing or
    // from ResolversText, which joins entries with a comma and a blank.
    EXPECT_EQ(ResolversText(*list), c.shown);
  }
}

TEST(NameserverListTest, BadEntriesAreNamed) {
  const struct {
    // Picks the parser, as the same text can be good for one and bad for the other:
    // ns1.example.com is a nameserver but no resolver.
    bool resolver;
    const char* list;
    const char* error;
  } cases[] = {
      {false, "ns1..example.com", "»ns1..example.com« is neither a host name nor an address"},
      {false, "ns1.example.com,,192.0.2.53", "an entry is empty"},
      {false, "ns1.example.com,", "an entry is empty"},
      {false, " ", "an entry is empty"},
      {false, "ns_1.example.com:0", "»ns_1.example.com:0« has no valid port (1 to 65535)"},
      {false, "192.0.2.53:65536", "»192.0.2.53:65536« has no valid port (1 to 65535)"},
      {false, "192.0.2.53:", "»192.0.2.53:« has no valid port (1 to 65535)"},
      {false, "192.0.2.53:053", "»192.0.2.53:053« has no valid port (1 to 65535)"},
      {false, "192.0.2.53:5x", "»192.0.2.53:5x« has no valid port (1 to 65535)"},
      // Digits and dots that are no IPv4 address are no host name either.
      {false, "192.0.2", "»192.0.2« is neither a host name nor an address"},
      {false, "192.0.2.256", "»192.0.2.256« is neither a host name nor an address"},
      {false, "[2001:db8::53", "»[2001:db8::53« is neither a host name nor an address"},
      {false, "[2001:db8::53]5353", "»[2001:db8::53]5353« is neither a host name nor an address"},
      {false, "[192.0.2.53]:53", "»[192.0.2.53]:53« is neither a host name nor an address"},
      {false, "2001:db8::zz", "»2001:db8::zz« is neither a host name nor an address"},
      {false, "-ns.example.com", "»-ns.example.com« is neither a host name nor an address"},
      {false, "ns1.example.com/x", "»ns1.example.com/x« is neither a host name nor an address"},
      {false, ".", "».« is neither a host name nor an address"},
      // A control character is shown escaped, never raw.
      {false, "ns1\n.example.com", "»ns1\\n.example.com« is neither a host name nor an address"},
      {true, "ns1.example.com", "»ns1.example.com« is not an address"},
      {true, "192.0.2.53,resolver.example.com:53", "»resolver.example.com:53« is not an address"},
      {true, "192.0.2.53:99999", "»192.0.2.53:99999« has no valid port (1 to 65535)"},
      {true, "192.0.2.53,", "an entry is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    if (c.resolver) {
      auto list = ParseResolverList(c.list);
      // The error may be read only when there is no value, so an accepted entry has to end the
      // test here.
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message(), c.error);
    } else {
      auto list = ParseNameserverList(c.list);
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillon
