// The DNS exchange on every platform, as state machines on a DnsLoop: the
// server's addresses tried side by side (RFC 8305), the query framed for
// its transport, the reply read under the exchange deadline and judged. A
// server's name is looked up by the route the caller passes in. The sockets
// and the wait over them come from the platform (dns_exchange_posix.cpp,
// dns_exchange_win32.cpp).
#include "dns/dns_exchange.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange_reply.h"
#include "dns/dns_exchange_socket.h"

namespace quillon {

namespace {

using TimePoint = LoopClock::TimePoint;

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

namespace {

// ---- The exchange with one server ----------------------------------------------------

// One exchange with the addresses of one server. UDP: the query goes to
// one address after the other, each on its own socket, and every socket is
// read until a reply comes or the exchange deadline passes. TCP: the first
// connection made before the set-up deadline is asked, the others closed.
// The next address starts when no attempt is running or the attempt delay
// has passed since the last start, and at once when an attempt fails. The
// same object serves one exchange after the other: its attempts, timers and
// buffers are kept for the next.
class ServerExchange {
 public:
  explicit ServerExchange(DnsLoop& loop)
      : loop_(loop),
        deadline_(loop, [this] { DeadlinePassed(); }),
        next_attempt_(loop, [this] { StartAttempts(); }),
        finish_(loop, [this] { Deliver(); }) {}
  ServerExchange(const ServerExchange&) = delete;
  ServerExchange& operator=(const ServerExchange&) = delete;

  // Starts the exchange with the addresses (at least one), giving up one
  // under way. `server` names them in errors; empty: they are written out.
  // The set-up deadline bounds the TCP connection; the exchange deadline
  // runs from the start over UDP, from the connection over TCP.
  void Start(std::span<const DnsServerAddress> addresses, std::string_view server,
             std::span<const std::uint8_t> query, DnsTransport transport, const DnsExchangeLimits& limits,
             DnsBadDatagram bad, TimePoint setup_deadline, DnsExchangeDone done) {
    Stop();
    SetAddresses(addresses);
    given_first_ = addresses.front();
    given_count_ = addresses.size();
    server_.assign(server);
    transport_ = transport;
    limits_ = limits;
    bad_ = bad;
    id_ = QueryId(query);
    // Over TCP every message goes behind a 16-bit length prefix.
    out_.clear();
    if (transport == DnsTransport::kTcp) {
      out_.push_back(static_cast<std::uint8_t>(query.size() >> 8));
      out_.push_back(static_cast<std::uint8_t>(query.size()));
    }
    out_.insert(out_.end(), query.begin(), query.end());
    done_ = std::move(done);
    const TimePoint now = loop_.Now();
    if (now >= setup_deadline) return Finish(Failed(ConnectError(Server(), Error("timed out"))));
    deadline_.ArmAt(transport_ == DnsTransport::kUdp ? now + limits_.exchange : setup_deadline);
    StartAttempts();
  }

  // Ends the exchange under way without a result: its sockets close.
  void Stop() {
    for (std::size_t i = 0; i < used_; ++i) attempts_[i]->socket.Close();
    used_ = 0;
    next_ = 0;
    running_ = 0;
    next_start_ = {};
    last_error_ = Error("no addresses");
    winner_ = nullptr;
    reply_.Release();
    result_.reset();
    done_ = nullptr;
    deadline_.Disarm();
    next_attempt_.Disarm();
    finish_.Disarm();
  }

 private:
  enum class Phase { kConnecting, kSending, kReading };

  struct Attempt {
    explicit Attempt(DnsLoop& loop, ServerExchange& exchange)
        : socket(loop, nullptr, [this, &exchange](const Error* failed) { exchange.Ready(*this, failed); }) {}
    LoopSocket socket;
    Phase phase = Phase::kSending;
    std::size_t sent = 0;
  };

  bool udp() const { return transport_ == DnsTransport::kUdp; }

  // In the order they are tried: the families interleaved.
  void SetAddresses(std::span<const DnsServerAddress> addresses) {
    const bool one_family = std::all_of(addresses.begin(), addresses.end(), [&](const DnsServerAddress& a) {
      return a.family == addresses.front().family;
    });
    if (one_family) {
      addresses_.assign(addresses.begin(), addresses.end());
    } else {
      addresses_ = InterleaveAddressFamilies(addresses);
    }
  }

  std::string Server() const {
    if (!server_.empty()) return server_;
    std::string text = DnsServerAddressText(given_first_);
    if (given_count_ > 1) text += " and " + std::to_string(given_count_ - 1) + " more";
    return text;
  }

  // An attempt of this exchange, on the socket given.
  Attempt& NewAttempt(std::unique_ptr<DnsSocket> socket) {
    if (used_ == attempts_.size()) attempts_.push_back(std::make_unique<Attempt>(loop_, *this));
    Attempt& a = *attempts_[used_++];
    a.socket.Reset(std::move(socket));
    a.phase = Phase::kSending;
    a.sent = 0;
    return a;
  }

  void StartAttempts() {
    const TimePoint now = loop_.Now();
    while (!result_ && winner_ == nullptr && next_ < addresses_.size() &&
           (running_ == 0 || now >= next_start_)) {
      const DnsServerAddress& address = addresses_[next_++];
      next_start_ = now + limits_.attempt_delay;
      auto opened = OpenDnsSocket(address, transport_);
      if (!opened) {
        NoteFailure(std::move(opened.error()));
        continue;
      }
      Attempt& a = NewAttempt(std::move(opened->socket));
      ++running_;
      if (!udp()) {
        if (opened->connected) return Won(a);
        a.phase = Phase::kConnecting;
        if (auto ok = a.socket.WaitFor(DnsWaitFor::kWrite); !ok) Drop(a, std::move(ok.error()));
      } else {
        SendDatagram(a);
      }
    }
    if (result_ || winner_ != nullptr) return;
    if (running_ == 0 && next_ >= addresses_.size()) {
      return Finish(Failed(udp() ? last_error_ : ConnectError(Server(), last_error_)));
    }
    if (running_ > 0 && next_ < addresses_.size()) {
      next_attempt_.ArmAt(next_start_);
    } else {
      next_attempt_.Disarm();
    }
  }

  // An attempt that failed before it started or while it ran: the next
  // address is due at once.
  void NoteFailure(Error why) {
    last_error_ = std::move(why);
    next_start_ = TimePoint::min();
  }
  void Drop(Attempt& a, Error why) {
    a.socket.Close();
    --running_;
    NoteFailure(std::move(why));
  }

  void Ready(Attempt& a, const Error* failed) {
    if (result_ || !a.socket.open()) return;
    if (failed != nullptr) return WaitFailed(a, *failed);
    switch (a.phase) {
      case Phase::kConnecting: {
        auto ok = a.socket.socket().ConnectResult();
        if (ok) return Won(a);
        Drop(a, std::move(ok.error()));
        return StartAttempts();
      }
      case Phase::kSending:
        if (!udp()) return Converse(a);
        SendDatagram(a);
        if (!a.socket.open()) StartAttempts();
        return;
      case Phase::kReading:
        if (!udp()) return Converse(a);
        return ReadDatagram(a);
    }
  }

  void WaitFailed(const Attempt& a, const Error& why) {
    if (udp()) return Finish(Failed("read: " + why.message()));
    if (winner_ == nullptr) return Finish(Failed(ConnectError(Server(), why)));
    Finish(Failed((a.phase == Phase::kSending ? "send: " : "read: ") + why.message()));
  }

  void DeadlinePassed() {
    if (udp()) return Finish(Failed("read: timed out"));
    if (winner_ == nullptr) return Finish(Failed(ConnectError(Server(), Error("timed out"))));
    Finish(Failed(winner_->phase == Phase::kSending ? "send: timed out" : "read: timed out"));
  }

  // UDP: the query in one datagram, then the socket is read.
  void SendDatagram(Attempt& a) {
    a.phase = Phase::kSending;
    auto n = a.socket.socket().TrySend(out_);
    if (!n) return Drop(a, std::move(n.error()));
    if (*n == 0) {
      if (auto ok = a.socket.WaitFor(DnsWaitFor::kWrite); !ok) Drop(a, std::move(ok.error()));
      return;
    }
    a.phase = Phase::kReading;
    if (auto ok = a.socket.WaitFor(DnsWaitFor::kRead); !ok) Drop(a, std::move(ok.error()));
  }

  // One datagram per call, so that a stream of datagrams for other queries
  // on one socket neither starves the others nor outlasts the deadline.
  void ReadDatagram(Attempt& a) {
    const std::size_t size = std::max<std::size_t>(limits_.udp_buffer, 512);
    std::span<std::uint8_t> buffer(loop_.DatagramBuffer(size).data(), size);
    auto got = a.socket.socket().TryReceiveDatagram(buffer);
    if (!got) {
      Drop(a, std::move(got.error()));
      return StartAttempts();
    }
    if (!got->has_value()) return;
    const DnsDatagram& datagram = **got;
    auto judged = JudgeDatagram(buffer.first(datagram.size), datagram.truncated, id_, bad_);
    if (judged) Finish(std::move(*judged));
  }

  // TCP: the connection that is asked; the others close.
  void Won(Attempt& a) {
    winner_ = &a;
    next_attempt_.Disarm();
    for (std::size_t i = 0; i < used_; ++i) {
      if (attempts_[i].get() != &a) attempts_[i]->socket.Close();
    }
    running_ = 1;
    deadline_.ArmAt(loop_.Now() + limits_.exchange);
    a.phase = Phase::kSending;
    a.sent = 0;
    reply_.Reset();
    Converse(a);
  }

  // The framed query out, then the reply in.
  void Converse(Attempt& a) {
    DnsSocket& socket = a.socket.socket();
    while (a.phase == Phase::kSending) {
      auto n = socket.TrySend(std::span<const std::uint8_t>(out_).subspan(a.sent));
      if (!n) return Finish(Failed(std::move(n.error())));
      if (*n == 0) return WaitOrFail(a, DnsWaitFor::kWrite);
      a.sent += *n;
      if (a.sent < out_.size()) continue;
      a.phase = Phase::kReading;
      return WaitOrFail(a, DnsWaitFor::kRead);
    }
    if (auto done = reply_.ReadFrom(socket, id_)) Finish(std::move(*done));
  }

  void WaitOrFail(Attempt& a, DnsWaitFor what) {
    if (auto ok = a.socket.WaitFor(what); !ok)
      Finish(Failed((what == DnsWaitFor::kWrite ? "send: " : "read: ") + ok.error().message()));
  }

  // The sockets close as soon as the exchange is over; the result is
  // handed over at the loop's next turn.
  void Finish(DnsExchangeResult result) {
    if (result_) return;
    result_ = std::move(result);
    for (std::size_t i = 0; i < used_; ++i) attempts_[i]->socket.Close();
    running_ = 0;
    deadline_.Disarm();
    next_attempt_.Disarm();
    reply_.Release();
    finish_.ArmNow();
  }

  // The callback may start the next exchange on this object.
  void Deliver() {
    DnsExchangeDone done = std::move(done_);
    DnsExchangeResult result = std::move(*result_);
    result_.reset();
    done(std::move(result));
  }

  DnsLoop& loop_;
  std::vector<DnsServerAddress> addresses_;  // in the order they are tried
  DnsServerAddress given_first_;
  std::size_t given_count_ = 0;
  std::string server_;
  DnsTransport transport_ = DnsTransport::kUdp;
  DnsExchangeLimits limits_;
  DnsBadDatagram bad_ = DnsBadDatagram::kEndsTheExchange;
  std::uint16_t id_ = 0;
  std::vector<std::uint8_t> out_;  // the query, framed for TCP
  DnsExchangeDone done_;

  // The attempts so far, the first used_ of them this exchange's.
  std::vector<std::unique_ptr<Attempt>> attempts_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;     // the next address to try
  std::size_t running_ = 0;  // attempts with an open socket
  TimePoint next_start_{};
  Error last_error_{"no addresses"};
  Attempt* winner_ = nullptr;  // TCP: the connection asked
  TcpReply reply_;
  std::optional<DnsExchangeResult> result_;
  LoopTimer deadline_;
  LoopTimer next_attempt_;
  LoopTimer finish_;
};

}  // namespace

// The exchange with a server given by name: its addresses looked up within
// the set-up limit, then the exchange with them.
struct DnsExchange::Impl {
  explicit Impl(DnsLoop& l) : loop(l), exchange(l) {}

  void Found(Result<std::vector<DnsServerAddress>> addresses) {
    loop.Dispose(std::move(lookup));
    if (!addresses) {
      DnsExchangeDone call = std::move(done);
      return call(Failed(addresses.error().message()));
    }
    exchange.Start(*addresses, address, query, transport, limits, DnsBadDatagram::kEndsTheExchange,
                   setup_deadline, std::move(done));
  }

  DnsLoop& loop;
  ServerExchange exchange;
  std::string address;
  std::vector<std::uint8_t> query;
  DnsTransport transport = DnsTransport::kUdp;
  DnsExchangeLimits limits;
  DnsExchangeDone done;
  TimePoint setup_deadline{};
  std::unique_ptr<LoopTask> lookup;
  // A query that cannot be sent, failed at the loop's next turn.
  std::optional<DnsExchangeResult> refused;
  LoopTimer refuse{loop, [this] {
                     DnsExchangeDone call = std::move(done);
                     DnsExchangeResult r = std::move(*refused);
                     refused.reset();
                     call(std::move(r));
                   }};
};

DnsExchange::DnsExchange(DnsLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}

DnsExchange::~DnsExchange() = default;

void DnsExchange::Stop() {
  impl_->exchange.Stop();
  if (impl_->lookup) impl_->loop.Dispose(std::move(impl_->lookup));
  impl_->refuse.Disarm();
  impl_->refused.reset();
  impl_->done = nullptr;
}

bool DnsExchange::Refused(std::optional<DnsExchangeResult> bad, DnsExchangeDone& done) {
  if (!bad) return false;
  impl_->refused = std::move(*bad);
  impl_->done = std::move(done);
  impl_->refuse.ArmNow();
  return true;
}

void DnsExchange::Start(DnsServerLookup lookup, std::string_view address, std::span<const std::uint8_t> query,
                        DnsTransport transport, const DnsExchangeLimits& limits, DnsExchangeDone done) {
  Stop();
  if (Refused(BadQuery(query, transport), done)) return;
  Impl& d = *impl_;
  d.address.assign(address);
  d.query.assign(query.begin(), query.end());
  d.transport = transport;
  d.limits = limits;
  d.done = std::move(done);
  d.setup_deadline = d.loop.Now() + limits.setup;
  d.lookup = lookup(d.loop, d.address, d.setup_deadline,
                    [&d](Result<std::vector<DnsServerAddress>> found) { d.Found(std::move(found)); });
}

void DnsExchange::Start(std::span<const DnsServerAddress> addresses, std::span<const std::uint8_t> query,
                        DnsTransport transport, const DnsExchangeLimits& limits, DnsBadDatagram bad_datagram,
                        DnsExchangeDone done) {
  Stop();
  auto bad = BadQuery(query, transport);
  if (!bad && addresses.empty()) bad = Failed("no addresses to connect to");
  if (Refused(std::move(bad), done)) return;
  impl_->exchange.Start(addresses, {}, query, transport, limits, bad_datagram,
                        impl_->loop.Now() + limits.setup, std::move(done));
}

namespace {

// One exchange with each address on its own, all side by side.
class EachExchange final : public LoopTask {
 public:
  EachExchange(std::size_t count, DnsEachDone done) : results_(count), left_(count), done_(std::move(done)) {
    exchanges_.reserve(count);
  }

  void Start(DnsLoop& loop, std::span<const DnsServerAddress> addresses, std::span<const std::uint8_t> query,
             DnsTransport transport, const DnsExchangeLimits& limits) {
    const TimePoint setup_deadline = loop.Now() + limits.setup;
    for (std::size_t i = 0; i < addresses.size(); ++i)
      exchanges_.push_back(std::make_unique<ServerExchange>(loop));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      exchanges_[i]->Start(addresses.subspan(i, 1), {}, query, transport, limits, DnsBadDatagram::kIsDropped,
                           setup_deadline, [this, i](DnsExchangeResult r) {
                             results_[i] = std::move(r);
                             if (--left_ == 0) done_(std::move(results_));
                           });
    }
  }

 private:
  std::vector<DnsExchangeResult> results_;
  std::size_t left_;
  DnsEachDone done_;
  std::vector<std::unique_ptr<ServerExchange>> exchanges_;
};

}  // namespace

std::unique_ptr<LoopTask> StartExchangeDns(DnsLoop& loop, DnsServerLookup lookup, std::string_view address,
                                           std::span<const std::uint8_t> query, DnsTransport transport,
                                           const DnsExchangeLimits& limits, DnsExchangeDone done) {
  auto exchange = std::make_unique<DnsExchange>(loop);
  exchange->Start(lookup, address, query, transport, limits, std::move(done));
  return exchange;
}

std::unique_ptr<LoopTask> StartExchangeDnsWith(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits, DnsExchangeDone done) {
  auto exchange = std::make_unique<DnsExchange>(loop);
  exchange->Start(addresses, query, transport, limits, DnsBadDatagram::kEndsTheExchange, std::move(done));
  return exchange;
}

std::unique_ptr<LoopTask> StartExchangeDnsEach(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits, DnsEachDone done) {
  if (auto bad = BadQuery(query, transport)) {
    return DeliverLater(loop, std::vector<DnsExchangeResult>(addresses.size(), *bad), std::move(done));
  }
  if (addresses.empty()) return DeliverLater(loop, std::vector<DnsExchangeResult>(), std::move(done));
  auto each = std::make_unique<EachExchange>(addresses.size(), std::move(done));
  each->Start(loop, addresses, query, transport, limits);
  return each;
}

DnsExchangeResult ExchangeDnsWith(std::span<const DnsServerAddress> addresses,
                                  std::span<const std::uint8_t> query, DnsTransport transport,
                                  const DnsExchangeLimits& limits) {
  return RunOnOwnLoop<DnsExchangeResult>(
      [&](DnsLoop& loop, DnsExchangeDone done) {
        return StartExchangeDnsWith(loop, addresses, query, transport, limits, std::move(done));
      },
      Failed("the exchange ended without a result"));
}

std::vector<DnsExchangeResult> ExchangeDnsEach(std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits) {
  return RunOnOwnLoop<std::vector<DnsExchangeResult>>(
      [&](DnsLoop& loop, DnsEachDone done) {
        return StartExchangeDnsEach(loop, addresses, query, transport, limits, std::move(done));
      },
      std::vector<DnsExchangeResult>(addresses.size(), Failed("the exchange ended without a result")));
}

}  // namespace quillon
