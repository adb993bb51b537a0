// One question to one server: over UDP, then over TCP when no reply came
// or the reply was truncated. Every part of the program that asks a server
// something asks it so: the probe, the doctor's questions, the program's
// own stub resolver and the search for the zone of a name. A question is a
// task on a DnsLoop, made of the exchanges of dns_exchange.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "dns/dns_address.h"
#include "dns/dns_exchange.h"
#include "dns/dns_loop.h"
#include "text/error.h"

namespace quillon {

// Whom a question goes to: a server by its name, looked up by the route
// given at each exchange, or the addresses of one server.
struct DnsAskTarget {
  std::string_view server;  // "host:port"; empty: `addresses`
  DnsServerLookup lookup = nullptr;
  std::span<const DnsServerAddress> addresses;
  // What a UDP datagram that does not decode does to each exchange.
  DnsBadDatagram bad_datagram = DnsBadDatagram::kEndsTheExchange;
  // The host cannot send to the address at all (kErrAddressUnreachable over
  // UDP): TCP could not reach it either, and the UDP result stands.
  bool unreachable_ends = false;

  static DnsAskTarget Named(std::string_view server, DnsServerLookup lookup) { return {server, lookup, {}}; }
  static DnsAskTarget At(std::span<const DnsServerAddress> addresses) { return {{}, nullptr, addresses}; }
};

// How long each exchange of a question may take.
struct DnsAskBound {
  enum class Share {
    kUsual,  // the usual limits of an exchange
    // A share of what is left before the deadline, so that the question
    // ends by then: over UDP a quarter for the set-up and a quarter for the
    // exchange, over TCP half and half, never more than the usual limits.
    // With less than a millisecond for either, the question fails
    // (kErrDnsNoTimeLeft).
    kShareOfLeft,
    // What is left before the deadline for each, never more than the usual
    // limits nor less than a millisecond (the caller keeps the deadline).
    kAllLeft,
  };
  Share share = Share::kUsual;
  LoopClock::TimePoint deadline{};
};

inline constexpr ErrorKind kErrDnsNoTimeLeft{"no time was left in this check"};

// The limits of one exchange of a question over the transport, asked at
// `now`; nothing when no time is left for it (DnsAskBound::kShareOfLeft).
std::optional<DnsExchangeLimits> DnsAskLimits(const DnsAskBound& bound, DnsTransport transport,
                                              LoopClock::TimePoint now);

// The reply over the last transport asked (DnsAsk::transport()), or why
// none came.
using DnsAskDone = std::function<void(DnsExchangeResult)>;

// A question under way. Once it has ended, the same object asks the next
// one (a probe's next question), keeping what it holds.
class DnsAsk final : public LoopTask {
 public:
  explicit DnsAsk(DnsLoop& loop);
  ~DnsAsk() override;
  DnsAsk(const DnsAsk&) = delete;
  DnsAsk& operator=(const DnsAsk&) = delete;

  // Asks the query of the target, giving up a question under way. `done`
  // runs on the loop's thread, never from within Start; the target's name
  // and addresses and the query must stay as they are until it has run.
  void Start(const DnsAskTarget& target, std::span<const std::uint8_t> query, const DnsAskBound& bound,
             DnsAskDone done);
  // The question over TCP alone, for a UDP reply had by other means that
  // was truncated, or none.
  void StartOverTcp(const DnsAskTarget& target, std::span<const std::uint8_t> query, const DnsAskBound& bound,
                    DnsAskDone done);
  // The transport of the exchange under way, or of the last one.
  DnsTransport transport() const { return transport_; }

 private:
  void Begin(const DnsAskTarget& target, std::span<const std::uint8_t> query, const DnsAskBound& bound,
             DnsAskDone done);
  void Ask(DnsTransport transport);
  void Answered(DnsExchangeResult result);
  void End(DnsExchangeResult result);

  DnsLoop& loop_;
  DnsAskTarget target_;
  std::span<const std::uint8_t> query_;
  DnsAskBound bound_;
  DnsAskDone done_;
  DnsTransport transport_ = DnsTransport::kUdp;
  DnsExchange exchange_;
  // A result known before any exchange (no time left), handed over later.
  std::optional<DnsExchangeResult> early_;
  LoopTimer deliver_;
};

// A question on a DnsAsk of its own.
std::unique_ptr<DnsAsk> StartDnsAsk(DnsLoop& loop, const DnsAskTarget& target,
                                    std::span<const std::uint8_t> query, const DnsAskBound& bound,
                                    DnsAskDone done);

}  // namespace quillon
