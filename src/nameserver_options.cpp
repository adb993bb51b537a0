/*
 * Turns the text of two options into checked lists and hands the resolvers to the DNS code. Both
 * lists take the same path: ReadList cuts the text at its commas, ReadEntry takes each piece apart
 * and checks it, and the two Parse functions turn the entries into nameserver texts or socket
 * addresses. The first bad entry ends the reading, so a list is taken whole or not at all. The
 * Given functions fetch the option text and put the option's name in front of an error. The Apply
 * functions act on the outcome.
 */
#include "nameserver_options.h"

#include <algorithm>
#include <utility>

#include "challenge_names.h"
#include "cli/option_store.h"
#include "dns/dns_exchange.h"
#include "dns/dns_exchange_socket.h"
#include "dns/resolver.h"
#include "text/ascii.h"
#include "text/shown_text.h"

namespace quillon {
namespace {

enum class EntryKind { kName, kIPv4, kIPv6 };

// One entry of a list, taken apart.
struct Entry {
  EntryKind kind = EntryKind::kName;
  std::string host;  // without brackets
  // Unset when the entry names no port. ReadEntry leaves it so, and the Parse functions decide
  // whether 53 is filled in.
  std::optional<std::string> port;
};

std::string Quoted(std::string_view entry) { return "»" + EscapedText(entry) + "«"; }

// Four decimal numbers from 0 to 255, without leading zeros, between three
// dots: the one form of an IPv4 address that reads the same everywhere.
bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes the end of the text, so "1.2.3." comes round once more with no digits left
  // and is refused, as is an empty text.
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && IsAsciiDigit(text[j])) ++j;
    const std::size_t digits = j - i;
    // The limit of three digits also keeps std::stoi below from overflowing.
    if (digits == 0 || digits > 3 || (digits > 1 && text[i] == '0')) return false;
    if (std::stoi(std::string(text.substr(i, digits))) > 255) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4;
}

// An IPv6 address as the platform reads it (a scope after "%" included).
bool IsIPv6Literal(const std::string& text) {
  if (text.find(':') == std::string::npos) return false;
  const bool chars_ok = std::all_of(text.begin(), text.end(), [](char c) {
    return IsAsciiHexDigit(c) || c == ':' || c == '.' || c == '%' || IsAsciiAlnum(c);
  });
  // The character check comes first, so text with other characters never reaches the lookup. The
  // port given here does not matter, since only whether an address came back counts.
  return chars_ok && !LookupDnsServerAddresses(text, "53", true).addresses.empty();
}

bool IsPort(std::string_view text) {
  // Refusing a leading zero also rules out port 0, and five digits at most (99999) keep std::stoi
  // in range.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return IsAsciiDigit(c); })) return false;
  return std::stoi(std::string(text)) <= 65535;
}

// Splits an entry into host and port and tells what the host is. Names
// are accepted only where `names` says so.
Result<Entry> ReadEntry(std::string_view entry, bool names) {
  const std::string what =
      Quoted(entry) + (names ? " is neither a host name nor an address" : " is not an address");
  Entry e;
  std::string_view host = entry;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return Fail(what);
    host = entry.substr(1, close - 1);
    // For "[2001:db8::53]:5353" the host is 2001:db8::53 and the rest ":5353". Anything but a
    // colon after the bracket is an error.
    const auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(what);
      e.port = std::string(rest.substr(1));
    }
    e.host = std::string(host);
    if (!IsIPv6Literal(e.host)) return Fail(what);
    e.kind = EntryKind::kIPv6;
  } else if (std::count(entry.begin(), entry.end(), ':') >= 2) {
    // An IPv6 address without brackets cannot carry a port.
    e.host = std::string(entry);
    if (!IsIPv6Literal(e.host)) return Fail(what);
    e.kind = EntryKind::kIPv6;
  } else {
    // At most one colon is left in this branch, so it can only divide host from port.
    if (const auto colon = entry.find(':'); colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      e.port = std::string(entry.substr(colon + 1));
    }
    e.host = std::string(host);
    if (IsDottedQuad(host)) {
      e.kind = EntryKind::kIPv4;
    } else if (names && host != "." && IsValidHostName(host)) {
      e.kind = EntryKind::kName;
    } else {
      return Fail(what);
    }
  }
  if (e.port && !IsPort(*e.port)) return Fail(Quoted(entry) + " has no valid port (1 to 65535)");
  return e;
}

// The entries of a comma-separated list, blanks around each dropped.
Result<std::vector<Entry>> ReadList(std::string_view text, bool names) {
  std::vector<Entry> entries;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto entry =
        TrimAsciiBlanks(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    // Catches an empty list, "a,,b" and a comma at the end, after which start equals the text's
    // size and the last piece is empty.
    if (entry.empty()) return Fail("an entry is empty");
    auto e = ReadEntry(entry, names);
    if (!e) return Fail(std::move(e.error()));
    entries.push_back(std::move(*e));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return entries;
}

// Gives, for example: Invalid value for dns-resolver: »ns.example.org« is not an address.
Error OptionError(std::string_view option, const Error& why) {
  return Error("Invalid value for " + std::string(option) + ": " + why.message());
}

}  // namespace

Result<std::vector<std::string>> ParseNameserverList(std::string_view text) {
  auto entries = ReadList(text, true);
  if (!entries) return Fail(std::move(entries.error()));
  std::vector<std::string> nameservers;
  for (const auto& e : *entries) {
    std::string host = e.host;
    // Absolute, as the walk hands names over; a single label stays.
    if (e.kind == EntryKind::kName && host.find('.') != std::string::npos && !IsAbsoluteName(host))
      host += '.';
    if (e.kind == EntryKind::kIPv6) {
      nameservers.push_back(JoinHostPort(host, e.port.value_or("53")));
    } else {
      // Without a port, names and IPv4 addresses stay bare; only the IPv6 form above gets 53
      // written out.
      nameservers.push_back(e.port ? host + ":" + *e.port : host);
    }
  }
  return nameservers;
}

Result<std::vector<DnsServerAddress>> ParseResolverList(std::string_view text) {
  auto entries = ReadList(text, false);
  if (!entries) return Fail(std::move(entries.error()));
  std::vector<DnsServerAddress> resolvers;
  for (const auto& e : *entries) {
    auto found = LookupDnsServerAddresses(e.host, e.port.value_or("53"), true);
    if (found.addresses.empty()) return Fail(Quoted(e.host) + " is not an address");
    // One address per entry, so the result matches the list in length and order.
    resolvers.push_back(found.addresses.front());
  }
  return resolvers;
}

Result<std::optional<std::vector<std::string>>> GivenNameservers() {
  const std::string text = Options().OptionText("dns-nameservers");
  // An unset option has to be caught before parsing, which would refuse the empty text. Callers
  // test two levels: the Result for an error, then the optional for a list.
  if (text.empty()) return std::optional<std::vector<std::string>>();
  auto list = ParseNameserverList(text);
  if (!list) return Fail(OptionError("dns-nameservers", list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<std::optional<std::vector<DnsServerAddress>>> GivenResolvers() {
  const std::string text = Options().OptionText("dns-resolver");
  if (text.empty()) return std::optional<std::vector<DnsServerAddress>>();
  auto list = ParseResolverList(text);
  if (!list) return Fail(OptionError("dns-resolver", list.error()));
  return std::optional<std::vector<DnsServerAddress>>(std::move(*list));
}

Status ApplyDnsServerOptions() {
  auto nameservers = GivenNameservers();
  if (!nameservers) return Fail(std::move(nameservers.error()));
  // The administrator named the nameservers to probe: the delegation would
  // add others behind their back.
  if (*nameservers && Options().OptionSwitch("dns-check-delegation")) {
    return Fail(
        "dns-check-delegation cannot be used with dns-nameservers: the nameservers to probe are those "
        "dns-nameservers names");
  }
  return ApplyDnsResolverOption();
}

Status ApplyDnsResolverOption() {
  auto resolvers = GivenResolvers();
  if (!resolvers) return Fail(std::move(resolvers.error()));
  // Without the option, UseRecursiveServers is not called and the resolvers stay as they were.
  if (*resolvers) UseRecursiveServers(std::move(**resolvers));
  return {};
}

std::string ResolversText(const std::vector<DnsServerAddress>& resolvers) {
  std::string out;
  for (const auto& r : resolvers) {
    if (!out.empty()) out += ", ";
    out += DnsServerAddressText(r);
  }
  return out;
}

}  // namespace quillon
