// The look-up of a server's name ("host:port") by the route in use: the
// system resolver, or the program's own client once recursive servers are
// put into use (resolver.h). It is the route every named exchange of the
// program takes (DnsServerLookup, dns_exchange.h). Literal addresses need
// no lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange.h"
#include "dns/dns_loop.h"
#include "text/error.h"

namespace quillon {

// The addresses of the server at "host:port" ("[v6-address]:port" for IPv6
// literals; a host with a colon needs the brackets), in the resolver's
// order, looked up before the deadline.
std::unique_ptr<LoopTask> StartResolveDnsServer(DnsLoop& loop, std::string_view address,
                                                DnsClock::time_point deadline, DnsResolveDone done);
Result<std::vector<DnsServerAddress>> ResolveDnsServer(std::string_view address,
                                                       DnsClock::time_point deadline);

// One exchange with the server at "host:port", looked up by the route in
// use within the set-up limit (the rules of dns_exchange.h).
DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query,
                              DnsTransport transport, const DnsExchangeLimits& limits = {});

}  // namespace quillon
