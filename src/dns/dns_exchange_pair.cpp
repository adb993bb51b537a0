// Two queries to one server on one UDP socket (StartExchangeDnsPair).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/dns_exchange_reply.h"
#include "dns/dns_exchange_socket.h"

namespace quillon {
namespace {

// Two queries to one address over UDP on one socket: both go out, and
// each reply is told by its ID. Each query ends on its own (its reply, or
// what ends both: the socket failing, a datagram that ends an exchange and
// cannot be told for either, the deadline); the socket closes when both
// have ended. Results are handed over at the loop's next turn.
class PairExchange final : public LoopTask {
 public:
  explicit PairExchange(DnsLoop& loop)
      : loop_(loop),
        socket_(loop, nullptr, [this](const Error* failed) { Ready(failed); }),
        deadline_(loop, [this] { EndAll(Failed("read: timed out")); }),
        deliver_(loop, [this] { Deliver(); }) {}

  void Start(const DnsServerAddress& address, std::span<const std::uint8_t> first,
             std::span<const std::uint8_t> second, const DnsExchangeLimits& limits,
             DnsExchangeDone first_done, DnsExchangeDone second_done) {
    limits_ = limits;
    const std::span<const std::uint8_t> queries[2] = {first, second};
    DnsExchangeDone* dones[2] = {&first_done, &second_done};
    for (int k = 0; k < 2; ++k) {
      Query& q = queries_[k];
      q.done = std::move(*dones[k]);
      if (auto bad = BadQuery(queries[k], DnsTransport::kUdp)) {
        End(k, std::move(*bad));
        continue;
      }
      q.id = QueryId(queries[k]);
      q.out.assign(queries[k].begin(), queries[k].end());
      q.pending = true;
    }
    if (!queries_[0].pending && !queries_[1].pending) return;
    auto opened = OpenDnsSocket(address, DnsTransport::kUdp);
    if (!opened) return EndAll(Failed(std::move(opened.error())));
    socket_.Reset(std::move(opened->socket));
    deadline_.ArmAt(loop_.Now() + limits_.exchange);
    Send();
  }

 private:
  struct Query {
    std::uint16_t id = 0;
    std::vector<std::uint8_t> out;
    bool pending = false;  // sent or to be sent, and not ended
    bool sent = false;
    std::optional<DnsExchangeResult> result;  // ended, not handed over yet
    DnsExchangeDone done;
  };

  void Send() {
    // Both at once where the platform can.
    if (queries_[0].pending && !queries_[0].sent && queries_[1].pending && !queries_[1].sent) {
      auto n = socket_.socket().TrySendTwo(queries_[0].out, queries_[1].out);
      if (!n) return EndAll(Failed(std::move(n.error())));
      for (std::size_t k = 0; k < *n; ++k) queries_[k].sent = true;
    }
    for (Query& q : queries_) {
      if (!q.pending || q.sent) continue;
      auto n = socket_.socket().TrySend(q.out);
      if (!n) return EndAll(Failed(std::move(n.error())));
      if (*n == 0) {
        if (auto ok = socket_.WaitFor(DnsWaitFor::kWrite); !ok) EndAll(Failed(std::move(ok.error())));
        return;
      }
      q.sent = true;
    }
    sending_ = false;
    if (auto ok = socket_.WaitFor(DnsWaitFor::kRead); !ok) EndAll(Failed(std::move(ok.error())));
  }

  void Ready(const Error* failed) {
    if (!socket_.open()) return;
    if (failed != nullptr) return EndAll(Failed("read: " + failed->message()));
    if (sending_) return Send();
    Read();
  }

  // One datagram per call, as an exchange reads them.
  void Read() {
    const std::size_t size = std::max<std::size_t>(limits_.udp_buffer, 512);
    std::span<std::uint8_t> buffer(loop_.DatagramBuffer(size).data(), size);
    auto got = socket_.socket().TryReceiveDatagram(buffer);
    if (!got) return EndAll(Failed(std::move(got.error())));
    if (!got->has_value()) return;
    const std::span<const std::uint8_t> datagram = buffer.first((*got)->size);
    const bool truncated = (*got)->truncated;
    for (int k = 0; k < 2; ++k) {
      Query& q = queries_[k];
      if (!q.pending || datagram.size() < kDnsHeaderSize || QueryId(datagram) != q.id) continue;
      if (auto judged = JudgeDatagram(datagram, truncated, q.id, DnsBadDatagram::kEndsTheExchange))
        End(k, std::move(*judged));
      return;
    }
    // Not the reply to either: dropped, unless it ends an exchange whoever
    // it was for (too short for a header, or not decoding).
    if (truncated) return;
    if (auto judged = JudgeDatagram(datagram, false, 0, DnsBadDatagram::kEndsTheExchange);
        judged && judged->error) {
      EndAll(std::move(*judged));
    }
  }

  void End(int k, DnsExchangeResult result) {
    Query& q = queries_[k];
    q.pending = false;
    q.result = std::move(result);
    if (!queries_[0].pending && !queries_[1].pending) {
      socket_.Close();
      deadline_.Disarm();
    }
    deliver_.ArmNow();
  }

  void EndAll(DnsExchangeResult result) {
    for (int k = 0; k < 2; ++k) {
      if (queries_[k].pending) End(k, result);
    }
  }

  void Deliver() {
    for (Query& q : queries_) {
      if (!q.result) continue;
      DnsExchangeResult r = std::move(*q.result);
      q.result.reset();
      DnsExchangeDone done = std::move(q.done);
      done(std::move(r));
    }
  }

  DnsLoop& loop_;
  DnsExchangeLimits limits_;
  Query queries_[2];
  bool sending_ = true;
  LoopSocket socket_;
  LoopTimer deadline_;
  LoopTimer deliver_;
};

}  // namespace

std::unique_ptr<LoopTask> StartExchangeDnsPair(DnsLoop& loop, const DnsServerAddress& address,
                                               std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second,
                                               const DnsExchangeLimits& limits, DnsExchangeDone first_done,
                                               DnsExchangeDone second_done) {
  auto pair = std::make_unique<PairExchange>(loop);
  pair->Start(address, first, second, limits, std::move(first_done), std::move(second_done));
  return pair;
}

}  // namespace quillon
