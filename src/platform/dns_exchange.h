// One DNS exchange with one server, over UDP or TCP: the query goes out,
// one reply comes back or the exchange fails. Every wait is bounded: the
// set-up (address lookup and connection) and the exchange itself (sending
// and reading) each have a limit, and nothing can block beyond them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/dns_message.h"
#include "platform/error.h"

namespace quillon {

enum class DnsTransport { kUdp, kTcp };

struct DnsExchangeLimits {
  // Address lookup and connection.
  std::chrono::milliseconds setup{2000};
  // Sending and reading, from the end of the set-up.
  std::chrono::milliseconds exchange{2000};
  // Bytes read from one UDP datagram.
  std::size_t udp_buffer = kDnsEdnsUdpSize;
};

struct DnsExchangeResult {
  // A reply came back. It may be only partly decoded when `error` is set
  // too; its header is always complete.
  bool has_reply = false;
  DnsMessage reply;
  std::optional<Error> error;

  bool ok() const { return has_reply && !error.has_value(); }
};

// Sends the encoded query (its first two bytes are the ID) to the server
// at "host:port" ("[v6-address]:port" for IPv6 literals; a host with a colon
// needs the brackets) and reads its reply.
//   UDP: a connected socket; datagrams that decode but carry another ID are
//        dropped and reading goes on; a datagram shorter than the 12-byte
//        header ends the exchange without a reply; one that does not decode
//        ends it with the part that was decoded.
//   TCP: the query behind a 16-bit length prefix, then one reply of the
//        length it announces; a short reply or one with another ID fails.
DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query,
                              DnsTransport transport, const DnsExchangeLimits& limits = {});

}  // namespace quillon
