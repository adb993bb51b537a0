// What the exchanges of dns_exchange.cpp and dns_exchange_pair.cpp make of
// a query and of what comes back: the rules that every form of exchange
// shares. Not for callers of the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_exchange_socket.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

// The ID of an encoded query or reply (its first two bytes).
std::uint16_t QueryId(std::span<const std::uint8_t> query);

DnsExchangeResult Failed(Error why);
DnsExchangeResult Failed(std::string why);
// A reply with whatever its decoding left as the error.
DnsExchangeResult Replied(DnsDecodeResult decoded);
// "connect to SERVER: why", the cause kept.
Error ConnectError(std::string_view server, Error why);

// What one datagram means for the exchange; nothing when it is not the
// reply (another ID: late or forged) and reading goes on.
std::optional<DnsExchangeResult> JudgeDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                               std::uint16_t id, DnsBadDatagram bad);

// The failure of a query that cannot be sent over the transport.
std::optional<DnsExchangeResult> BadQuery(std::span<const std::uint8_t> query, DnsTransport transport);

// The reply over TCP: its 16-bit length prefix, then the message of that
// length, read as the bytes come.
class TcpReply {
 public:
  void Reset();
  void Release();
  // Reads what the socket holds: nothing while more is to come, or the
  // end of the exchange.
  std::optional<DnsExchangeResult> ReadFrom(DnsSocket& socket, std::uint16_t id);

 private:
  std::vector<std::uint8_t> in_;  // the length prefix, then the reply
  std::size_t got_ = 0;
  bool length_read_ = false;
};

}  // namespace quillon
