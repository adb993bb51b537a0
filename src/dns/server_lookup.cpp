// The look-up of a server's name, the route of the program's named
// exchanges: a literal address at once; otherwise the system resolver on
// the look-up pool, which hands the addresses back to the loop, or, with
// recursive servers in use (resolver.h), the program's own client to them
// on the loop itself.
#include "dns/server_lookup.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_address.h"
#include "dns/dns_exchange_socket.h"
#include "dns/recursive_client.h"
#include "dns/resolver.h"
#include "os/bounded_pool.h"

namespace quillon {
namespace {

// The name as the resolver is asked for it. The hosts file lists names
// without their final dot, and glibc's files backend (as Wine's, on top of
// it) does not match an absolute name against them; DNS takes either form.
std::string WithoutFinalDot(const std::string& host) {
  std::size_t backslashes = 0;
  while (host.size() > backslashes + 1 && host[host.size() - 2 - backslashes] == '\\') ++backslashes;
  if (host.size() < 2 || host.back() != '.' || backslashes % 2 == 1) return host;
  return host.substr(0, host.size() - 1);
}

// The resolver has no limit of its own: the name is looked up on the
// look-up pool, and at the deadline the loop stops waiting for it. A
// result that comes later finds no owner and is dropped. A look-up still
// waiting after a short while may be queued behind a slow one: it asks the
// pool for another thread. One timer serves both moments: it is armed for
// the nudge, then again for the deadline.
class AddressLookup final : public LoopTask {
 public:
  AddressLookup(DnsLoop& loop, std::string host, DnsResolveDone done)
      : loop_(loop), host_(std::move(host)), done_(std::move(done)), timer_(loop, [this] { TimerFired(); }) {}
  ~AddressLookup() override {
    if (slot_) slot_->owner = nullptr;
  }
  AddressLookup(const AddressLookup&) = delete;
  AddressLookup& operator=(const AddressLookup&) = delete;

  void Start(const std::string& port, DnsClock::time_point deadline) {
    slot_ = std::make_shared<Slot>(Slot{this});
    auto job = [inbox = loop_.Inbox(), slot = slot_, host = WithoutFinalDot(host_), port] {
      DnsAddressLookup found = LookupDnsServerAddresses(host, port, false);
      // With look-ups still waiting, the last of them wakes the loop for
      // all (or the loop's timers do, should it hang).
      inbox->Post(
          [slot, found = std::move(found)]() mutable {
            if (slot->owner != nullptr) slot->owner->LookedUp(std::move(found));
          },
          !LookupPool().HasWaitingJobs());
    };
    if (!LookupPool().Submit(deadline, std::move(job))) {
      // No thread to look it up: as if no answer came in time.
      deadline_ = DnsClock::time_point::min();
      timer_.ArmNow();
      return;
    }
    expected_.emplace(loop_);
    deadline_ = deadline;
    // A nudge due with the deadline or after it would find the look-up
    // already given up.
    const auto nudge_at = loop_.Now() + kNudgeAfter;
    timer_.ArmAt(nudge_at < deadline ? nudge_at : deadline);
  }

 private:
  // A look-up takes well under this unless the resolver is slow.
  static constexpr std::chrono::milliseconds kNudgeAfter{20};

  // Whom a result from the pool is for; touched on the loop's thread only.
  struct Slot {
    AddressLookup* owner;
  };

  void LookedUp(DnsAddressLookup found) {
    if (found.addresses.empty()) return End(Fail("lookup of " + host_ + ": " + found.error));
    End(WithoutRepeats(std::move(found.addresses)));
  }
  void TimerFired() {
    if (loop_.Now() >= deadline_) return End(Fail("lookup of " + host_ + ": no answer in time"));
    LookupPool().Nudge();
    timer_.ArmAt(deadline_);
  }

  void End(Result<std::vector<DnsServerAddress>> result) {
    slot_->owner = nullptr;
    timer_.Disarm();
    expected_.reset();
    done_(std::move(result));
  }

  DnsLoop& loop_;
  const std::string host_;
  DnsResolveDone done_;
  std::shared_ptr<Slot> slot_;
  std::optional<ExpectedPost> expected_;
  DnsClock::time_point deadline_{};
  LoopTimer timer_;  // the nudge, then the deadline
};

// Whether the host may be an address written out (IPv4 in any of the
// forms the resolvers take, IPv6 with or without a scope): a name with any
// other letter is looked up without asking for a literal first.
bool MayBeLiteral(std::string_view host) {
  if (host.find('%') != std::string_view::npos) return true;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':' || c == 'x' || c == 'X';
  });
}

}  // namespace

std::unique_ptr<LoopTask> StartResolveDnsServer(DnsLoop& loop, std::string_view address,
                                                DnsClock::time_point deadline, DnsResolveDone done) {
  using Found = Result<std::vector<DnsServerAddress>>;
  auto parts = SplitHostPort(address);
  if (!parts) return DeliverLater<Found>(loop, Fail(parts.error()), std::move(done));
  auto& [host, port] = *parts;
  if (MayBeLiteral(host)) {
    DnsAddressLookup literal = LookupDnsServerAddresses(host, port, true);
    if (!literal.addresses.empty())
      return DeliverLater<Found>(loop, std::move(literal.addresses), std::move(done));
  }
  if (loop.Now() >= deadline)
    return DeliverLater<Found>(loop, Fail("lookup of " + host + ": no answer in time"), std::move(done));
  // With recursive servers in use, the name goes to them, on this loop.
  if (const auto servers = RecursiveServersInUse(); !servers.empty())
    return StartRecursiveAddressLookup(loop, servers, host, port, deadline, std::move(done));
  auto lookup = std::make_unique<AddressLookup>(loop, host, std::move(done));
  lookup->Start(port, deadline);
  return lookup;
}

Result<std::vector<DnsServerAddress>> ResolveDnsServer(std::string_view address,
                                                       DnsClock::time_point deadline) {
  using Found = Result<std::vector<DnsServerAddress>>;
  return RunOnOwnLoop<Found>(
      [&](DnsLoop& loop, DnsResolveDone done) {
        return StartResolveDnsServer(loop, address, deadline, done);
      },
      Fail("lookup of " + std::string(address) + ": no answer in time"));
}

DnsExchangeResult ExchangeDns(std::string_view address, std::span<const std::uint8_t> query,
                              DnsTransport transport, const DnsExchangeLimits& limits) {
  return RunOnOwnLoop<DnsExchangeResult>(
      [&](DnsLoop& loop, DnsExchangeDone done) {
        return StartExchangeDns(loop, StartResolveDnsServer, address, query, transport, limits,
                                std::move(done));
      },
      DnsExchangeResult{false, {}, Error("the exchange ended without a result")});
}

}  // namespace quillon
