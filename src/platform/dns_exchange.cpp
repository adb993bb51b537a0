// The DNS exchange on every platform: the server's addresses tried side by
// side (RFC 8305), the query framed for its transport, the reply read under
// the exchange deadline and judged. The sockets and the wait over them come
// from the platform (dns_exchange_posix.cpp, dns_exchange_win32.cpp).
#include "platform/dns_exchange.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/deadline_call.h"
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

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool brackets = host.find(':') != std::string_view::npos;
  return (brackets ? "[" : "") + std::string(host) + (brackets ? "]:" : ":") + std::string(port);
}

std::vector<DnsServerAddress> InterleaveAddressFamilies(std::span<const DnsServerAddress> addresses) {
  // The families in the order of their first address, each with its
  // addresses in the resolver's order.
  std::vector<std::vector<const DnsServerAddress*>> families;
  for (const auto& a : addresses) {
    auto family = std::find_if(families.begin(), families.end(),
                               [&a](const auto& f) { return f.front()->family == a.family; });
    if (family == families.end()) {
      families.push_back({&a});
    } else {
      family->push_back(&a);
    }
  }
  std::vector<DnsServerAddress> ordered;
  ordered.reserve(addresses.size());
  for (std::size_t round = 0; ordered.size() < addresses.size(); ++round) {
    for (const auto& f : families) {
      if (round < f.size()) ordered.push_back(*f[round]);
    }
  }
  return ordered;
}

Result<std::vector<DnsServerAddress>> ResolveDnsServer(std::string_view address,
                                                       DnsClock::time_point deadline) {
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(parts.error());
  const auto& [host, port] = *parts;
  DnsAddressLookup literal = LookupDnsServerAddresses(host, port, true);
  if (!literal.addresses.empty()) return std::move(literal.addresses);
  // The resolver has no limit of its own: a name is looked up as a call
  // that is left behind at the deadline.
  auto looked_up = CallWithDeadline<DnsAddressLookup>(
      deadline, [host = host, port = port] { return LookupDnsServerAddresses(host, port, false); });
  if (!looked_up) return Fail("lookup of " + host + ": no answer in time");
  if (looked_up->addresses.empty()) return Fail("lookup of " + host + ": " + looked_up->error);
  return std::move(looked_up->addresses);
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

Status WaitForOne(DnsSocket& socket, DnsWaitFor what, DnsClock::time_point deadline) {
  DnsSocketWait wait{&socket, what};
  return WaitForDnsSockets(std::span<DnsSocketWait>(&wait, 1), deadline);
}

Status SendAll(DnsSocket& socket, std::span<const std::uint8_t> data, DnsClock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = socket.TrySend(data.subspan(sent));
    if (!n) return Fail(n.error());
    sent += *n;
    if (*n > 0) continue;
    if (DnsClock::now() >= deadline) return Fail("send: timed out");
    if (auto ok = WaitForOne(socket, DnsWaitFor::kWrite, deadline); !ok)
      return Fail("send: " + ok.error().message());
  }
  return {};
}

Status ReadExactly(DnsSocket& socket, std::span<std::uint8_t> out, DnsClock::time_point deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = socket.TryReceive(out.subspan(got));
    if (!n) return Fail(n.error());
    if (n->has_value()) {
      if (**n == 0) return Fail("connection closed by the server");
      got += **n;
      continue;
    }
    if (DnsClock::now() >= deadline) return Fail("read: timed out");
    if (auto ok = WaitForOne(socket, DnsWaitFor::kRead, deadline); !ok)
      return Fail("read: " + ok.error().message());
  }
  return {};
}

// The attempts on the addresses of one server, as RFC 8305 has them: the
// next address starts when no attempt is running or the attempt delay has
// passed since the last start, and at once when an attempt fails. Earlier
// attempts keep running; their sockets close when they fail or when the
// attempts end.
class Attempts {
 public:
  Attempts(std::span<const DnsServerAddress> addresses, std::chrono::milliseconds delay)
      : addresses_(InterleaveAddressFamilies(addresses)), delay_(delay) {}

  bool NextIsDue(DnsClock::time_point now) const {
    return next_ < addresses_.size() && (running_.empty() || now >= next_start_);
  }
  const DnsServerAddress& StartNext(DnsClock::time_point now) {
    next_start_ = now + delay_;
    return addresses_[next_++];
  }
  void Add(std::unique_ptr<DnsSocket> socket) { running_.push_back(std::move(socket)); }
  // An attempt that failed before or after it was added.
  void Failed(std::string why) {
    last_error_ = std::move(why);
    next_start_ = DnsClock::now();
  }
  // Running attempts that failed: (index, why) in increasing index order.
  void Failed(std::vector<std::pair<std::size_t, std::string>> failed) {
    for (auto f = failed.rbegin(); f != failed.rend(); ++f) {
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(f->first));
      Failed(std::move(f->second));
    }
  }
  bool Exhausted() const { return running_.empty() && next_ >= addresses_.size(); }
  const std::string& last_error() const { return last_error_; }

  // The running sockets, each waiting for the same thing.
  std::vector<DnsSocketWait> Waits(DnsWaitFor what) const {
    std::vector<DnsSocketWait> waits;
    for (const auto& s : running_) waits.push_back({s.get(), what});
    return waits;
  }
  // Until when to wait: the deadline, or the start of the next attempt.
  DnsClock::time_point WaitUntil(DnsClock::time_point deadline) const {
    return next_ < addresses_.size() ? std::min(deadline, next_start_) : deadline;
  }
  DnsSocket& running(std::size_t i) { return *running_[i]; }
  std::unique_ptr<DnsSocket> Take(std::size_t i) { return std::move(running_[i]); }

 private:
  const std::vector<DnsServerAddress> addresses_;
  const std::chrono::milliseconds delay_;
  std::size_t next_ = 0;
  DnsClock::time_point next_start_{};
  std::vector<std::unique_ptr<DnsSocket>> running_;
  std::string last_error_ = "no addresses";
};

// The first connection that succeeds, before the deadline.
Result<std::unique_ptr<DnsSocket>> ConnectToFirst(Attempts& attempts, DnsClock::time_point deadline) {
  for (;;) {
    const auto now = DnsClock::now();
    if (now >= deadline) return Fail("timed out");
    if (attempts.NextIsDue(now)) {
      auto opened = OpenDnsSocket(attempts.StartNext(now), DnsTransport::kTcp);
      if (!opened) {
        attempts.Failed(opened.error().message());
      } else if (opened->connected) {
        return std::move(opened->socket);
      } else {
        attempts.Add(std::move(opened->socket));
      }
      continue;
    }
    if (attempts.Exhausted()) return Fail(attempts.last_error());
    auto waits = attempts.Waits(DnsWaitFor::kWrite);
    if (auto ok = WaitForDnsSockets(waits, attempts.WaitUntil(deadline)); !ok) return Fail(ok.error());
    // Of two that succeed at once, the earlier attempt wins.
    std::vector<std::pair<std::size_t, std::string>> failed;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (!waits[i].ready) continue;
      auto ok = attempts.running(i).ConnectResult();
      if (ok) return attempts.Take(i);
      failed.emplace_back(i, ok.error().message());
    }
    attempts.Failed(std::move(failed));
  }
}

// What one datagram means for the exchange; nothing when it is not the
// reply (another ID: late or forged) and reading goes on.
std::optional<DnsExchangeResult> JudgeDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                               std::uint16_t id) {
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
  if (datagram.size() < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  auto decoded = DecodeDnsMessage(datagram);
  if (!decoded.ok()) return Replied(std::move(decoded));
  if (decoded.message.header.id != id) return std::nullopt;
  return Replied(std::move(decoded));
}

// The query goes to one address after the other, each on its own socket,
// until one of them replies; every socket is read until the deadline.
DnsExchangeResult ExchangeUdp(Attempts& attempts, std::span<const std::uint8_t> query,
                              const DnsExchangeLimits& limits) {
  const auto deadline = DnsClock::now() + limits.exchange;
  const std::uint16_t id = QueryId(query);
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(limits.udp_buffer, 512));
  for (;;) {
    const auto now = DnsClock::now();
    if (now >= deadline) return Failed("read: timed out");
    if (attempts.NextIsDue(now)) {
      auto opened = OpenDnsSocket(attempts.StartNext(now), DnsTransport::kUdp);
      if (!opened) {
        attempts.Failed(opened.error().message());
      } else if (auto sent = SendAll(*opened->socket, query, deadline); !sent) {
        attempts.Failed(sent.error().message());
      } else {
        attempts.Add(std::move(opened->socket));
      }
      continue;
    }
    if (attempts.Exhausted()) return Failed(attempts.last_error());
    auto waits = attempts.Waits(DnsWaitFor::kRead);
    if (auto ok = WaitForDnsSockets(waits, attempts.WaitUntil(deadline)); !ok)
      return Failed("read: " + ok.error().message());
    // One datagram from each socket that has one, earlier attempts first,
    // then the wait again: a steady stream of datagrams for other queries on
    // one socket neither starves the others nor outlasts the deadline
    // checked above.
    std::vector<std::pair<std::size_t, std::string>> failed;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (!waits[i].ready) continue;
      auto got = attempts.running(i).TryReceiveDatagram(buffer);
      if (!got) {
        failed.emplace_back(i, got.error().message());
        continue;
      }
      if (!got->has_value()) continue;
      const DnsDatagram& datagram = **got;
      auto judged =
          JudgeDatagram(std::span<const std::uint8_t>(buffer.data(), datagram.size), datagram.truncated, id);
      if (judged) return std::move(*judged);
    }
    attempts.Failed(std::move(failed));
  }
}

DnsExchangeResult ExchangeTcp(Attempts& attempts, std::string_view server,
                              std::span<const std::uint8_t> query, DnsClock::time_point setup_deadline,
                              const DnsExchangeLimits& limits) {
  auto s = ConnectToFirst(attempts, setup_deadline);
  if (!s) return Failed("connect to " + std::string(server) + ": " + s.error().message());
  DnsSocket& socket = **s;
  const auto deadline = DnsClock::now() + limits.exchange;
  // Over TCP every message goes behind a 16-bit length prefix.
  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto ok = SendAll(socket, framed, deadline); !ok) return Failed(ok.error().message());
  std::uint8_t prefix[2];
  if (auto ok = ReadExactly(socket, prefix, deadline); !ok) return Failed(ok.error().message());
  const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  if (length < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  std::vector<std::uint8_t> reply(length);
  if (auto ok = ReadExactly(socket, reply, deadline); !ok) return Failed(ok.error().message());
  DnsExchangeResult r = Replied(DecodeDnsMessage(reply));
  if (r.ok() && r.reply.header.id != QueryId(query)) r.error = Error("reply carries another ID");
  return r;
}

// The exchange once the addresses are known; `server` names them in errors.
DnsExchangeResult Exchange(std::span<const DnsServerAddress> addresses, std::string_view server,
                           std::span<const std::uint8_t> query, DnsTransport transport,
                           DnsClock::time_point setup_deadline, const DnsExchangeLimits& limits) {
  if (DnsClock::now() >= setup_deadline) return Failed("connect to " + std::string(server) + ": timed out");
  Attempts attempts(addresses, limits.attempt_delay);
  return transport == DnsTransport::kUdp ? ExchangeUdp(attempts, query, limits)
                                         : ExchangeTcp(attempts, server, query, setup_deadline, limits);
}

std::optional<DnsExchangeResult> BadQuery(std::span<const std::uint8_t> query, DnsTransport transport) {
  if (query.size() < kDnsHeaderSize) return Failed("query shorter than a DNS header");
  if (transport == DnsTransport::kTcp && query.size() > 65535) return Failed("query longer than 65535 bytes");
  return std::nullopt;
}

}  // namespace

DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query,
                              DnsTransport transport, const DnsExchangeLimits& limits) {
  if (auto bad = BadQuery(query, transport)) return std::move(*bad);
  const auto setup_deadline = DnsClock::now() + limits.setup;
  auto addresses = ResolveDnsServer(address, setup_deadline);
  if (!addresses) return Failed(addresses.error().message());
  return Exchange(*addresses, address, query, transport, setup_deadline, limits);
}

DnsExchangeResult ExchangeDnsWith(std::span<const DnsServerAddress> addresses,
                                  std::span<const std::uint8_t> query, DnsTransport transport,
                                  const DnsExchangeLimits& limits) {
  if (auto bad = BadQuery(query, transport)) return std::move(*bad);
  if (addresses.empty()) return Failed("no addresses to connect to");
  std::string server = DnsServerAddressText(addresses.front());
  if (addresses.size() > 1) server += " and " + std::to_string(addresses.size() - 1) + " more";
  return Exchange(addresses, server, query, transport, DnsClock::now() + limits.setup, limits);
}

}  // namespace quillon
