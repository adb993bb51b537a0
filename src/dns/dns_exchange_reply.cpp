// The rules of dns_exchange_reply.h.
#include "dns/dns_exchange_reply.h"

#include <utility>

namespace quillon {
namespace {

// The length announced by the 16-bit prefix at `prefix`.
std::size_t TcpLength(const std::uint8_t* prefix) {
  return (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
}

// The whole reply read over TCP (its length as announced).
DnsExchangeResult JudgeTcpReply(std::span<const std::uint8_t> reply, std::uint16_t id) {
  DnsExchangeResult r = Replied(DecodeDnsMessage(reply));
  if (r.ok() && r.reply.header.id != id) r.error = Error("reply carries another ID");
  return r;
}

}  // namespace

std::uint16_t QueryId(std::span<const std::uint8_t> query) {
  return static_cast<std::uint16_t>((query[0] << 8) | query[1]);
}

DnsExchangeResult Failed(Error why) {
  DnsExchangeResult r;
  r.error = std::move(why);
  return r;
}
DnsExchangeResult Failed(std::string why) { return Failed(Error(std::move(why))); }

// A reply with whatever its decoding left as the error.
DnsExchangeResult Replied(DnsDecodeResult decoded) {
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = std::move(decoded.message);
  r.error = std::move(decoded.error);
  return r;
}

// "connect to SERVER: why", the cause kept.
Error ConnectError(std::string_view server, Error why) {
  std::string message = "connect to " + std::string(server) + ": " + why.message();
  return Error::Wrap(std::move(message), {std::move(why)});
}

// What one datagram means for the exchange; nothing when it is not the
// reply (another ID: late or forged) and reading goes on.
std::optional<DnsExchangeResult> JudgeDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                               std::uint16_t id, DnsBadDatagram bad) {
  if (truncated) {
    // Only the first bytes of a datagram larger than the buffer are there
    // (never fewer than a header). The header says whose reply it is; the
    // rest is cut, so it counts as a reply with the TC bit and the question
    // goes again over TCP.
    auto decoded = DecodeDnsMessage(datagram);
    if (decoded.message.header.id != id) return std::nullopt;
    decoded.message.header.tc = true;
    if (decoded.ok()) decoded.error = Error("reply larger than the receive buffer");
    return Replied(std::move(decoded));
  }
  const bool ends = bad == DnsBadDatagram::kEndsTheExchange;
  if (datagram.size() < kDnsHeaderSize) {
    if (!ends) return std::nullopt;
    return Failed("reply shorter than a DNS header");
  }
  auto decoded = DecodeDnsMessage(datagram);
  if (!decoded.ok()) {
    if (!ends) return std::nullopt;
    return Replied(std::move(decoded));
  }
  if (decoded.message.header.id != id) return std::nullopt;
  return Replied(std::move(decoded));
}

std::optional<DnsExchangeResult> BadQuery(std::span<const std::uint8_t> query, DnsTransport transport) {
  if (query.size() < kDnsHeaderSize) return Failed("query shorter than a DNS header");
  if (transport == DnsTransport::kTcp && query.size() > 65535) return Failed("query longer than 65535 bytes");
  return std::nullopt;
}

void TcpReply::Reset() {
  in_.assign(2, 0);
  got_ = 0;
  length_read_ = false;
}

void TcpReply::Release() { in_ = {}; }

std::optional<DnsExchangeResult> TcpReply::ReadFrom(DnsSocket& socket, std::uint16_t id) {
  for (;;) {
    auto n = socket.TryReceive(std::span<std::uint8_t>(in_).subspan(got_));
    if (!n) return Failed(std::move(n.error()));
    if (!n->has_value()) return std::nullopt;
    if (**n == 0) return Failed("connection closed by the server");
    got_ += **n;
    if (got_ < in_.size()) continue;
    if (length_read_) return JudgeTcpReply(in_, id);
    const std::size_t length = TcpLength(in_.data());
    if (length < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
    in_.assign(length, 0);
    got_ = 0;
    length_read_ = true;
  }
}

}  // namespace quillon
