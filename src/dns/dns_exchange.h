// One DNS exchange with one server, over UDP or TCP: the query goes out,
// one reply comes back or the exchange fails. Every wait is bounded: the
// set-up (address lookup and connection) and the exchange itself (sending
// and reading) each have a limit, and nothing can block beyond them.
//
// A server name may stand for several addresses. They are tried the way
// the platforms' own connection procedures do it (RFC 8305, "Happy
// Eyeballs"): the address families interleaved in the resolver's order, a
// new attempt each attempt delay while the earlier ones keep running, the
// first success wins. So a dead first address costs one delay, not the
// whole limit, and never hides a live one.
//
// Each exchange is one state machine on a DnsLoop (dns_loop.h), so any
// number of them run side by side on one thread under one wait. A server
// given by name is looked up by the route the caller passes in
// (server_lookup.h has the program's); the exchange knows no resolver. The
// functions without a loop run one on a loop of their own and return when
// it has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_loop.h"
#include "dns/dns_message.h"
#include "text/error.h"

namespace quillon {

struct DnsExchangeLimits {
  // Address lookup and connection.
  std::chrono::milliseconds setup{2000};
  // Sending and reading, from the end of the set-up.
  std::chrono::milliseconds exchange{2000};
  // Bytes read from one UDP datagram.
  std::size_t udp_buffer = kDnsEdnsUdpSize;
  // How long an attempt on one address runs alone before the next address
  // is tried beside it (RFC 8305's connection attempt delay).
  std::chrono::milliseconds attempt_delay{300};
};

struct DnsExchangeResult {
  // A reply came back. It may be only partly decoded when `error` is set
  // too; its header is always complete.
  bool has_reply = false;
  DnsMessage reply;
  std::optional<Error> error;

  bool ok() const { return has_reply && !error.has_value(); }
};

// The address in text form, "192.0.2.1:53" or "[2001:db8::1]:53".
std::string DnsServerAddressText(const DnsServerAddress& address);
// The address alone, without port or brackets: "192.0.2.1", "2001:db8::1".
std::string DnsServerAddressHost(const DnsServerAddress& address);

// Every exchange sends the encoded query (its first two bytes are the ID)
// and reads its reply:
//   UDP: connected sockets; datagrams that decode but carry another ID are
//        dropped and reading goes on; a datagram shorter than the 12-byte
//        header ends the exchange without a reply; one that does not decode
//        ends it with the part that was decoded; one larger than the buffer
//        counts as a reply with the TC bit set, so that TCP is asked.
//        While no reply has come, the same query goes to the next address
//        each attempt delay, on a socket of its own.
//   TCP: the query behind a 16-bit length prefix, then one reply of the
//        length it announces; a short reply or one with another ID fails.

// The exchange with the addresses of one server (one or several); the
// set-up limit covers the connection. When every
// address failed, the error is that of the last failure, its cause kept.
DnsExchangeResult ExchangeDnsWith(std::span<const DnsServerAddress> addresses,
                                  std::span<const std::uint8_t> query, DnsTransport transport,
                                  const DnsExchangeLimits& limits = {});

// One exchange with each address on its own, all of them side by side on
// the calling thread (one wait over every socket), each by the rules and
// limits of ExchangeDnsWith with that address alone: so the whole takes no
// longer than one exchange, however many addresses there are. One result
// per address, in the order given. One rule differs: a UDP datagram shorter
// than a header or one that does not decode is dropped like one with
// another ID, and reading goes on until the reply or the deadline.
std::vector<DnsExchangeResult> ExchangeDnsEach(std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits = {});

// ---- The same on a loop ------------------------------------------------------
// Each starts the operation on the loop and calls `done` on the loop's
// thread with what the function above would return (see the top of
// dns_loop.h for the rules of tasks and their callbacks).

using DnsExchangeDone = std::function<void(DnsExchangeResult)>;
using DnsEachDone = std::function<void(std::vector<DnsExchangeResult>)>;
using DnsResolveDone = std::function<void(Result<std::vector<DnsServerAddress>>)>;

// The route of an exchange with a server given by name: a task that hands
// the addresses of "host:port" (in the resolver's order) to `done` before
// the deadline, or why there are none.
using DnsServerLookup = std::unique_ptr<LoopTask> (*)(DnsLoop& loop, std::string_view address,
                                                      DnsClock::time_point deadline, DnsResolveDone done);

// The exchange with the server at "host:port", its addresses looked up by
// `lookup` within the set-up limit; the server's name stands in its errors.
std::unique_ptr<LoopTask> StartExchangeDns(DnsLoop& loop, DnsServerLookup lookup, std::string_view address,
                                           std::span<const std::uint8_t> query, DnsTransport transport,
                                           const DnsExchangeLimits& limits, DnsExchangeDone done);
std::unique_ptr<LoopTask> StartExchangeDnsWith(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits, DnsExchangeDone done);
// What a UDP datagram shorter than a header, or one that does not decode,
// does to an exchange: it ends it (ExchangeDnsWith), or it is dropped like
// one with another ID and reading goes on (each of ExchangeDnsEach).
enum class DnsBadDatagram { kEndsTheExchange, kIsDropped };
std::unique_ptr<LoopTask> StartExchangeDnsEach(DnsLoop& loop, std::span<const DnsServerAddress> addresses,
                                               std::span<const std::uint8_t> query, DnsTransport transport,
                                               const DnsExchangeLimits& limits, DnsEachDone done);

// Two queries to one server over UDP on one socket, side by side (the AAAA
// and A questions of an address lookup): each reply is told by its ID, and
// each query ends on its own, by the rules of ExchangeDnsWith over UDP with
// that one address. What ends an exchange but belongs to neither (the
// socket failing, a datagram too short for a header or that does not
// decode, the deadline) ends both. The socket closes once both have ended.
std::unique_ptr<LoopTask> StartExchangeDnsPair(DnsLoop& loop, const DnsServerAddress& address,
                                               std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second,
                                               const DnsExchangeLimits& limits, DnsExchangeDone first_done,
                                               DnsExchangeDone second_done);

// An exchange that, once it has ended, asks the next query: what it holds
// (its attempts, timers and buffers) is kept for the next exchange. Each
// Start gives up the exchange under way and follows the rules of the
// function of its form above; `done` runs on the loop's thread, never from
// within Start, and may start the next exchange.
class DnsExchange final : public LoopTask {
 public:
  explicit DnsExchange(DnsLoop& loop);
  ~DnsExchange() override;
  DnsExchange(const DnsExchange&) = delete;
  DnsExchange& operator=(const DnsExchange&) = delete;

  void Start(DnsServerLookup lookup, std::string_view address, std::span<const std::uint8_t> query,
             DnsTransport transport, const DnsExchangeLimits& limits, DnsExchangeDone done);
  void Start(std::span<const DnsServerAddress> addresses, std::span<const std::uint8_t> query,
             DnsTransport transport, const DnsExchangeLimits& limits, DnsBadDatagram bad_datagram,
             DnsExchangeDone done);
  // Gives up the exchange under way; its callback does not run.
  void Stop();

 private:
  struct Impl;
  // Fails the exchange at the loop's next turn when `bad` holds why.
  bool Refused(std::optional<DnsExchangeResult> bad, DnsExchangeDone& done);
  std::unique_ptr<Impl> impl_;
};

// A value handed to `done` at the loop's next turn: for an operation whose
// outcome is known when it starts.
template <typename T>
std::unique_ptr<LoopTask> DeliverLater(DnsLoop& loop, T value, std::function<void(T)> done) {
  class Delivery final : public LoopTask {
   public:
    Delivery(DnsLoop& loop, T value, std::function<void(T)> done)
        : value_(std::move(value)),
          done_(std::move(done)),
          timer_(loop, [this] { done_(std::move(value_)); }) {
      timer_.ArmNow();
    }

   private:
    T value_;
    std::function<void(T)> done_;
    LoopTimer timer_;
  };
  return std::make_unique<Delivery>(loop, std::move(value), std::move(done));
}

}  // namespace quillon
