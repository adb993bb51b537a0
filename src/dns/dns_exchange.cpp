// The DNS exchange on every platform: the server's addresses tried side by
// side (RFC 8305), the query framed for its transport, the reply read under
// the exchange deadline and judged. The sockets and the wait over them come
// from the platform (dns_exchange_posix.cpp, dns_exchange_win32.cpp).
#include "dns/dns_exchange.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange_socket.h"
#include "os/deadline_call.h"

namespace quillon {

namespace {

std::string UnwritableAddress(const DnsServerAddress& address) {
  return "(an address of family " + std::to_string(address.family) + ")";
}

}  // namespace

std::string DnsServerAddressText(const DnsServerAddress& address) {
  const auto numeric = NumericHostAndPort(address);
  return numeric ? JoinHostPort(numeric->first, numeric->second) : UnwritableAddress(address);
}

std::string DnsServerAddressHost(const DnsServerAddress& address) {
  const auto numeric = NumericHostAndPort(address);
  return numeric ? numeric->first : UnwritableAddress(address);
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
      deadline, ThreadStack::kSmall,
      [host = host, port = port] { return LookupDnsServerAddresses(host, port, false); });
  if (!looked_up) return Fail("lookup of " + host + ": no answer in time");
  if (looked_up->addresses.empty()) return Fail("lookup of " + host + ": " + looked_up->error);
  return std::move(looked_up->addresses);
}

namespace {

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

// Over TCP every message goes behind a 16-bit length prefix.
std::vector<std::uint8_t> FramedForTcp(std::span<const std::uint8_t> query) {
  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  return framed;
}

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
  void Failed(Error why) {
    last_error_ = std::move(why);
    next_start_ = DnsClock::now();
  }
  // Running attempts that failed: (index, why) in increasing index order.
  void Failed(std::vector<std::pair<std::size_t, Error>> failed) {
    for (auto f = failed.rbegin(); f != failed.rend(); ++f) {
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(f->first));
      Failed(std::move(f->second));
    }
  }
  bool Exhausted() const { return running_.empty() && next_ >= addresses_.size(); }
  const Error& last_error() const { return last_error_; }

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
  Error last_error_{"no addresses"};
};

// The first connection that succeeds, before the deadline.
Result<std::unique_ptr<DnsSocket>> ConnectToFirst(Attempts& attempts, DnsClock::time_point deadline) {
  for (;;) {
    const auto now = DnsClock::now();
    if (now >= deadline) return Fail("timed out");
    if (attempts.NextIsDue(now)) {
      auto opened = OpenDnsSocket(attempts.StartNext(now), DnsTransport::kTcp);
      if (!opened) {
        attempts.Failed(std::move(opened.error()));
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
    std::vector<std::pair<std::size_t, Error>> failed;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (!waits[i].ready) continue;
      auto ok = attempts.running(i).ConnectResult();
      if (ok) return attempts.Take(i);
      failed.emplace_back(i, std::move(ok.error()));
    }
    attempts.Failed(std::move(failed));
  }
}

// What a datagram that is too short for a header or does not decode does
// to an exchange.
enum class BadDatagram {
  // It ends the exchange: without a reply when it is short, with what was
  // decoded otherwise.
  kEndsTheExchange,
  // It is dropped as a reply to another query would be, and reading goes on.
  kIsDropped,
};

// What one datagram means for the exchange; nothing when it is not the
// reply (another ID: late or forged) and reading goes on.
std::optional<DnsExchangeResult> JudgeDatagram(std::span<const std::uint8_t> datagram, bool truncated,
                                               std::uint16_t id, BadDatagram bad) {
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
  const bool ends = bad == BadDatagram::kEndsTheExchange;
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
        attempts.Failed(std::move(opened.error()));
      } else if (auto sent = SendAll(*opened->socket, query, deadline); !sent) {
        attempts.Failed(std::move(sent.error()));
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
    std::vector<std::pair<std::size_t, Error>> failed;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (!waits[i].ready) continue;
      auto got = attempts.running(i).TryReceiveDatagram(buffer);
      if (!got) {
        failed.emplace_back(i, std::move(got.error()));
        continue;
      }
      if (!got->has_value()) continue;
      const DnsDatagram& datagram = **got;
      auto judged = JudgeDatagram(std::span<const std::uint8_t>(buffer.data(), datagram.size),
                                  datagram.truncated, id, BadDatagram::kEndsTheExchange);
      if (judged) return std::move(*judged);
    }
    attempts.Failed(std::move(failed));
  }
}

DnsExchangeResult ExchangeTcp(Attempts& attempts, std::string_view server,
                              std::span<const std::uint8_t> query, DnsClock::time_point setup_deadline,
                              const DnsExchangeLimits& limits) {
  auto s = ConnectToFirst(attempts, setup_deadline);
  if (!s) return Failed(ConnectError(server, std::move(s.error())));
  DnsSocket& socket = **s;
  const auto deadline = DnsClock::now() + limits.exchange;
  if (auto ok = SendAll(socket, FramedForTcp(query), deadline); !ok) return Failed(std::move(ok.error()));
  std::uint8_t prefix[2];
  if (auto ok = ReadExactly(socket, prefix, deadline); !ok) return Failed(std::move(ok.error()));
  const std::size_t length = TcpLength(prefix);
  if (length < kDnsHeaderSize) return Failed("reply shorter than a DNS header");
  std::vector<std::uint8_t> reply(length);
  if (auto ok = ReadExactly(socket, reply, deadline); !ok) return Failed(std::move(ok.error()));
  return JudgeTcpReply(reply, QueryId(query));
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

// One exchange with one address that never waits by itself: Advance does
// what can be done now, Wait says what it waits for next and until when,
// and End closes it when that time has passed or the wait failed. The
// steps, limits and errors are those of ExchangeUdp and ExchangeTcp with a
// single address, but for a UDP datagram that is too short or does not
// decode: it is dropped like a reply to another query, since one such
// datagram must not cost an address its answer while the others are still
// read. ExchangeDnsEach runs many of them under one wait.
class Conversation {
 public:
  Conversation(const DnsServerAddress& address, std::span<const std::uint8_t> query, DnsTransport transport,
               const DnsExchangeLimits& limits)
      : address_(address),
        transport_(transport),
        exchange_limit_(limits.exchange),
        id_(QueryId(query)),
        out_(transport == DnsTransport::kTcp ? FramedForTcp(query)
                                             : std::vector<std::uint8_t>(query.begin(), query.end())),
        in_(transport == DnsTransport::kTcp ? 2 : std::max<std::size_t>(limits.udp_buffer, 512)) {}

  // Makes the socket and starts connecting (TCP) or sending (UDP); the
  // set-up deadline bounds the TCP connection.
  void Start(DnsClock::time_point setup_deadline) {
    const auto now = DnsClock::now();
    if (now >= setup_deadline) return Finish(Failed(NotConnected(Error("timed out"))));
    auto opened = OpenDnsSocket(address_, transport_);
    if (!opened) {
      Error why = std::move(opened.error());
      return Finish(Failed(transport_ == DnsTransport::kTcp ? NotConnected(std::move(why)) : why));
    }
    socket_ = std::move(opened->socket);
    if (transport_ == DnsTransport::kTcp && !opened->connected) {
      phase_ = Phase::kConnecting;
      deadline_ = setup_deadline;
      return;
    }
    BeginExchange(now);
    Advance(false);
  }

  // After a wait; `ready`: the socket was found ready for what Wait asked.
  void Advance(bool ready) {
    while (!done()) {
      switch (phase_) {
        case Phase::kConnecting: {
          if (!ready) return;
          auto connected = socket_->ConnectResult();
          if (!connected) return Finish(Failed(NotConnected(std::move(connected.error()))));
          BeginExchange(DnsClock::now());
          break;
        }
        case Phase::kSending: {
          auto n = socket_->TrySend(std::span<const std::uint8_t>(out_).subspan(sent_));
          if (!n) return Finish(Failed(std::move(n.error())));
          if (*n == 0) return;
          sent_ += *n;
          if (sent_ == out_.size()) phase_ = Phase::kReading;
          break;
        }
        case Phase::kReading:
          return transport_ == DnsTransport::kUdp ? ReadDatagram() : ReadStream();
      }
    }
  }

  // Ends the exchange where it stands: "timed out" at the deadline, or the
  // error of the wait.
  void End(const Error& why) {
    switch (phase_) {
      case Phase::kConnecting:
        return Finish(Failed(NotConnected(why)));
      case Phase::kSending:
        return Finish(Failed("send: " + why.message()));
      case Phase::kReading:
        return Finish(Failed("read: " + why.message()));
    }
  }

  bool done() const { return result_.has_value(); }
  DnsClock::time_point deadline() const { return deadline_; }
  DnsSocketWait Wait() const {
    return {socket_.get(), phase_ == Phase::kReading ? DnsWaitFor::kRead : DnsWaitFor::kWrite};
  }
  DnsExchangeResult TakeResult() { return std::move(*result_); }

 private:
  enum class Phase { kConnecting, kSending, kReading };

  // The address is written out only for an error's message.
  Error NotConnected(Error why) const { return ConnectError(DnsServerAddressText(address_), std::move(why)); }

  void BeginExchange(DnsClock::time_point now) {
    phase_ = Phase::kSending;
    deadline_ = now + exchange_limit_;
  }

  // The socket closes as soon as the exchange is over.
  void Finish(DnsExchangeResult result) {
    result_ = std::move(result);
    socket_.reset();
  }

  // One datagram per call, so that a stream of datagrams for other queries
  // cannot keep the exchange beyond its deadline, looked at between calls.
  void ReadDatagram() {
    auto got = socket_->TryReceiveDatagram(in_);
    if (!got) return Finish(Failed(std::move(got.error())));
    if (!got->has_value()) return;
    const DnsDatagram& datagram = **got;
    auto judged = JudgeDatagram(std::span<const std::uint8_t>(in_.data(), datagram.size), datagram.truncated,
                                id_, BadDatagram::kIsDropped);
    if (judged) Finish(std::move(*judged));
  }

  // The length prefix into in_, then the reply of that length in its place.
  void ReadStream() {
    for (;;) {
      auto n = socket_->TryReceive(std::span<std::uint8_t>(in_).subspan(got_));
      if (!n) return Finish(Failed(std::move(n.error())));
      if (!n->has_value()) return;
      if (**n == 0) return Finish(Failed("connection closed by the server"));
      got_ += **n;
      if (got_ < in_.size()) continue;
      if (length_read_) return Finish(JudgeTcpReply(in_, id_));
      const std::size_t length = TcpLength(in_.data());
      if (length < kDnsHeaderSize) return Finish(Failed("reply shorter than a DNS header"));
      in_.assign(length, 0);
      got_ = 0;
      length_read_ = true;
    }
  }

  DnsServerAddress address_;
  DnsTransport transport_;
  std::chrono::milliseconds exchange_limit_;
  std::uint16_t id_;
  std::vector<std::uint8_t> out_;
  std::size_t sent_ = 0;
  std::vector<std::uint8_t> in_;
  std::size_t got_ = 0;
  bool length_read_ = false;
  std::unique_ptr<DnsSocket> socket_;
  Phase phase_ = Phase::kSending;
  DnsClock::time_point deadline_{};
  std::optional<DnsExchangeResult> result_;
};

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

std::vector<DnsExchangeResult> ExchangeDnsEach(std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits) {
  if (auto bad = BadQuery(query, transport)) return std::vector<DnsExchangeResult>(addresses.size(), *bad);
  const auto setup_deadline = DnsClock::now() + limits.setup;
  std::vector<Conversation> conversations;
  conversations.reserve(addresses.size());
  for (const auto& address : addresses) {
    conversations.emplace_back(address, query, transport, limits);
    conversations.back().Start(setup_deadline);
  }
  // Every round ends the exchanges whose time is up, then waits once for
  // all others, until the earliest deadline among them.
  for (;;) {
    const auto now = DnsClock::now();
    std::vector<Conversation*> waiting;
    std::vector<DnsSocketWait> waits;
    auto until = DnsClock::time_point::max();
    for (auto& c : conversations) {
      if (c.done()) continue;
      if (now >= c.deadline()) {
        c.End(Error("timed out"));
        continue;
      }
      waiting.push_back(&c);
      waits.push_back(c.Wait());
      until = std::min(until, c.deadline());
    }
    if (waiting.empty()) break;
    if (auto ok = WaitForDnsSockets(waits, until); !ok) {
      for (Conversation* c : waiting) c->End(ok.error());
      break;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waits[i].ready) waiting[i]->Advance(true);
    }
  }
  std::vector<DnsExchangeResult> results;
  results.reserve(conversations.size());
  for (auto& c : conversations) results.push_back(c.TakeResult());
  return results;
}

}  // namespace quillon
