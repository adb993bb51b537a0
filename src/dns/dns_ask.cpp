// The question over UDP, then TCP: one exchange at a time, each within the
// limits its bound leaves it.
#include "dns/dns_ask.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillon {
namespace {

using std::chrono::milliseconds;

// TCP follows when no reply came over UDP or it was truncated.
bool NeedsTcp(const DnsExchangeResult& udp) { return !udp.has_reply || udp.reply.header.tc; }

bool Unreachable(const DnsExchangeResult& r) { return r.error && r.error->Is(kErrAddressUnreachable); }

}  // namespace

// The timer's callback takes early_ without testing it, so early_ must be filled before deliver_
// is armed, as Ask does.
DnsAsk::DnsAsk(DnsLoop& loop)
    : loop_(loop), exchange_(loop), deliver_(loop, [this] { End(std::move(*early_)); }) {}

DnsAsk::~DnsAsk() = default;

void DnsAsk::Begin(const DnsAskTarget& target, std::span<const std::uint8_t> query, const DnsAskBound& bound,
                   DnsAskDone done) {
  // Both ways an earlier question could still end are shut off before done_ is replaced, so its
  // result cannot reach the new callback.
  exchange_.Stop();
  deliver_.Disarm();
  target_ = target;
  query_ = query;
  bound_ = bound;
  done_ = std::move(done);
}

void DnsAsk::Start(const DnsAskTarget& target, std::span<const std::uint8_t> query, const DnsAskBound& bound,
                   DnsAskDone done) {
  Begin(target, query, bound, std::move(done));
  Ask(DnsTransport::kUdp);
}

void DnsAsk::StartOverTcp(const DnsAskTarget& target, std::span<const std::uint8_t> query,
                          const DnsAskBound& bound, DnsAskDone done) {
  Begin(target, query, bound, std::move(done));
  Ask(DnsTransport::kTcp);
}

std::optional<DnsExchangeLimits> DnsAskLimits(const DnsAskBound& bound, DnsTransport transport,
                                              LoopClock::TimePoint now) {
  DnsExchangeLimits limits;
  if (bound.share == DnsAskBound::Share::kUsual) return limits;
  if (bound.share == DnsAskBound::Share::kAllLeft) {
    // May be zero or negative once the deadline has passed; the clamps then raise it to one
    // millisecond.
    const auto left = std::chrono::duration_cast<milliseconds>(bound.deadline - now);
    limits.setup = std::clamp(left, milliseconds(1), limits.setup);
    limits.exchange = std::clamp(left, milliseconds(1), limits.exchange);
    return limits;
  }
  if (bound.deadline <= now) return std::nullopt;
  // Set-up and exchange each get the share. With 4000 ms left, UDP gets 1000 ms for each; if it
  // uses them up, TCP gets half of the remaining 2000 ms for each and ends on the deadline. The
  // usual limits may shorten this.
  const auto share = std::chrono::duration_cast<milliseconds>((bound.deadline - now) /
                                                              (transport == DnsTransport::kUdp ? 4 : 2));
  // The cast drops fractions: 3 ms left gives UDP 0 ms, so nothing, but TCP 1 ms.
  if (share < milliseconds(1)) return std::nullopt;
  limits.setup = std::min(limits.setup, share);
  limits.exchange = std::min(limits.exchange, share);
  return limits;
}

void DnsAsk::Ask(DnsTransport transport) {
  transport_ = transport;
  // Worked out anew for each transport, so TCP shares what UDP actually left.
  const auto limits = DnsAskLimits(bound_, transport, loop_.Now());
  if (!limits) {
    early_.emplace();
    early_->error = Error::Of(kErrDnsNoTimeLeft);
    // Goes through the timer because the callback must not run from within Start.
    deliver_.ArmNow();
    return;
  }
  DnsExchangeDone answered = [this](DnsExchangeResult r) { Answered(std::move(r)); };
  if (!target_.server.empty()) {
    exchange_.Start(target_.lookup, target_.server, query_, transport, *limits, std::move(answered));
  } else {
    exchange_.Start(target_.addresses, query_, transport, *limits, target_.bad_datagram, std::move(answered));
  }
}

void DnsAsk::Answered(DnsExchangeResult result) {
  // A truncated UDP reply is dropped here, and the TCP result stands even if it is a failure. A
  // TCP result never leads to another exchange.
  if (transport_ == DnsTransport::kUdp && NeedsTcp(result) &&
      !(target_.unreachable_ends && Unreachable(result)))
    return Ask(DnsTransport::kTcp);
  End(std::move(result));
}

void DnsAsk::End(DnsExchangeResult result) {
  // The callback may start the next question on this object, or end it.
  DnsAskDone done = std::move(done_);
  // Called from a local, so replacing done_ or destroying this object does not destroy the
  // function while it runs. No member may be touched after this call.
  done(std::move(result));
}

std::unique_ptr<DnsAsk> StartDnsAsk(DnsLoop& loop, const DnsAskTarget& target,
                                    std::span<const std::uint8_t> query, const DnsAskBound& bound,
                                    DnsAskDone done) {
  auto ask = std::make_unique<DnsAsk>(loop);
  ask->Start(target, query, bound, std::move(done));
  return ask;
}

}  // namespace quillon
