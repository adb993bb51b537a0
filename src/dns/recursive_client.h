// The program's own stub resolver: one question, recursion desired, to
// recursive servers named by address, in their order; to each over UDP
// first, over TCP when the UDP reply is truncated or none came. It runs on
// the one DNS engine (dns_exchange.h), so a question is a task on a
// DnsLoop beside any other exchange, and needs no thread. The blocking
// forms run one on a loop of their own.
//
// A server's reply counts when it answers the question that was asked
// with NOERROR or NXDOMAIN; the first reply that counts, from whichever
// server, is the answer. The next server is asked as soon as one fails (no
// reply over either transport, another response code such as SERVFAIL or
// REFUSED, a reply to another question), and otherwise after a few hundred
// milliseconds, less when the deadline is near, while the servers asked
// before are still listened to: every server hears the question well
// inside the deadline, which bounds the whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_loop.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

struct RecursiveQuestion {
  DnsName name;
  std::uint16_t type = 0;
  // Sets the DO bit of the query's OPT record (RFC 3225): the answer then
  // carries its signatures.
  bool dnssec_ok = false;
};

// The reply of the first server whose reply counts (NOERROR or NXDOMAIN),
// or why none did.
using RecursiveDone = std::function<void(Result<DnsMessage>)>;

std::unique_ptr<LoopTask> StartRecursiveQuery(DnsLoop& loop, std::span<const DnsServerAddress> servers,
                                              const RecursiveQuestion& question,
                                              DnsClock::time_point deadline, RecursiveDone done);
Result<DnsMessage> RecursiveQuery(std::span<const DnsServerAddress> servers,
                                  const RecursiveQuestion& question, DnsClock::time_point deadline);

// The addresses of a host name: its AAAA and A records asked side by side,
// the aliases of each answer followed from the name (at most 10 links),
// the IPv6 addresses first and then the IPv4 ones, each family in the
// servers' order, every address once, each with the port given. Fails
// when neither question gives an address.
using AddressesDone = std::function<void(Result<std::vector<DnsServerAddress>>)>;
std::unique_ptr<LoopTask> StartRecursiveAddressLookup(DnsLoop& loop,
                                                      std::span<const DnsServerAddress> servers,
                                                      const std::string& host, const std::string& port,
                                                      DnsClock::time_point deadline, AddressesDone done);

}  // namespace quillon
