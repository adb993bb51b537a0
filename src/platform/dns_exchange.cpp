// The DNS exchange on every platform: the query framed for its transport,
// the reply read under the exchange deadline and judged. The sockets come
// from the platform (dns_exchange_posix.cpp, dns_exchange_win32.cpp).
#include "platform/dns_exchange.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dns_exchange_socket.h"

namespace quillon {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("address " + std::string(address) + ": missing ']'");
    host = address.substr(1, close - 1);
    const auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return Fail("address " + std::string(address) + ": missing port");
    port = rest.substr(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("address " + std::string(address) + ": missing port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail("address " + std::string(address) + ": too many colons");
    }
  }
  if (port.empty()) return Fail("address " + std::string(address) + ": missing port");
  return std::make_pair(std::string(host), std::string(port));
}

namespace {

std::uint16_t QueryId(std::span<const std::uint8_t> query) {
  return static_cast<std::uint16_t>((query[0] << 8) | query[1]);
}

DnsExchangeResult Failed(std::string why) {
  DnsExchangeResult r;
  r.error = Error(std::move(why));
  return r;
}

// A reply with whatever its decoding left as the error.
DnsExchangeResult Replied(DnsDecodeResult decoded) {
  DnsExchangeResult r;
  r.has_reply = true;
  r.reply = std::move(decoded.message);
  r.error = std::move(decoded.error);
  return r;
}

// What one datagram means for the exchange; nothing when it is not the
// reply (another ID: late or forged) and reading goes on.
std::optional<DnsExchangeResult> JudgeDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                               std::uint16_t id) {
  if (truncated) {
    // Only the first bytes of a datagram larger than the buffer are there.
    auto decoded = DecodeDnsMessage(datagram);
    if (decoded.ok()) decoded.error = Error("reply larger than the receive buffer");
    return Replied(std::move(decoded));
  }
  if (datagram.size() < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  auto decoded = DecodeDnsMessage(datagram);
  if (!decoded.ok()) return Replied(std::move(decoded));
  if (decoded.message.header.id != id) return std::nullopt;
  return Replied(std::move(decoded));
}

DnsExchangeResult ExchangeUdp(std::string_view address, std::span<const std::uint8_t> query,
                              const DnsExchangeLimits& limits) {
  auto s = DialDnsServer(address, DnsTransport::kUdp, DnsClock::now() + limits.setup);
  if (!s) return Failed(s.error().message());
  DnsSocket& socket = **s;
  const auto deadline = DnsClock::now() + limits.exchange;
  if (auto ok = socket.SendAll(query, deadline); !ok) return Failed(ok.error().message());
  const std::uint16_t id = QueryId(query);
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(limits.udp_buffer, 512));
  for (;;) {
    // A steady stream of datagrams for other queries never leaves the
    // socket empty, so the deadline is checked here as well as in the wait.
    if (DnsClock::now() >= deadline) return Failed("read: timed out");
    auto got = socket.TryReceiveDatagram(buffer);
    if (!got) return Failed(got.error().message());
    if (!got->has_value()) {
      if (auto ok = socket.WaitReadable(deadline); !ok) return Failed("read: " + ok.error().message());
      continue;
    }
    const DnsDatagram& datagram = **got;
    auto judged =
        JudgeDatagram(std::span<const std::uint8_t>(buffer.data(), datagram.size), datagram.truncated, id);
    if (judged) return std::move(*judged);
  }
}

DnsExchangeResult ExchangeTcp(std::string_view address, std::span<const std::uint8_t> query,
                              const DnsExchangeLimits& limits) {
  if (query.size() > 65535) return Failed("query longer than 65535 bytes");
  auto s = DialDnsServer(address, DnsTransport::kTcp, DnsClock::now() + limits.setup);
  if (!s) return Failed(s.error().message());
  DnsSocket& socket = **s;
  const auto deadline = DnsClock::now() + limits.exchange;
  // Over TCP every message goes behind a 16-bit length prefix.
  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto ok = socket.SendAll(framed, deadline); !ok) return Failed(ok.error().message());
  std::uint8_t prefix[2];
  if (auto ok = socket.ReadExactly(prefix, deadline); !ok) return Failed(ok.error().message());
  const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  if (length < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  std::vector<std::uint8_t> reply(length);
  if (auto ok = socket.ReadExactly(reply, deadline); !ok) return Failed(ok.error().message());
  DnsExchangeResult r = Replied(DecodeDnsMessage(reply));
  if (r.ok() && r.reply.header.id != QueryId(query)) r.error = Error("reply carries another ID");
  return r;
}

}  // namespace

DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query,
                              DnsTransport transport, const DnsExchangeLimits& limits) {
  if (query.size() < kDnsHeaderSize) return Failed("query shorter than a DNS header");
  return transport == DnsTransport::kUdp ? ExchangeUdp(address, query, limits)
                                         : ExchangeTcp(address, query, limits);
}

}  // namespace quillon
