#include "dns/dns_loop.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace quillon {
namespace {

class SteadyClock final : public LoopClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  // A sleep may end a little early (the Windows timer's granularity): it
  // goes on until the moment has come.
  void SleepUntil(TimePoint deadline) override {
    while (Now() < deadline) std::this_thread::sleep_until(deadline);
  }
};

// The longest single wait; the loop then looks again.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::seconds(60);
// How often the loop looks into its inbox when no wake-up can tell it.
constexpr std::chrono::nanoseconds kInboxLookEvery = std::chrono::milliseconds(10);

}  // namespace

LoopClock& SteadyLoopClock() {
  static SteadyClock clock;
  return clock;
}

// ---- Timers ---------------------------------------------------------------------

LoopTimer::LoopTimer(DnsLoop& loop, std::function<void()> fire) : loop_(loop), fire_(std::move(fire)) {}

LoopTimer::~LoopTimer() { Disarm(); }

void LoopTimer::ArmAt(LoopClock::TimePoint at) {
  Disarm();
  if (spare_.empty()) {
    slot_ = loop_.timers_.emplace(at, this);
    return;
  }
  spare_.key() = at;
  slot_ = loop_.timers_.insert(std::move(spare_));
}

void LoopTimer::ArmNow() { ArmAt(LoopClock::TimePoint::min()); }

void LoopTimer::Disarm() {
  if (!slot_) return;
  spare_ = loop_.timers_.extract(*slot_);
  slot_.reset();
}

// ---- Sockets --------------------------------------------------------------------

LoopSocket::LoopSocket(DnsLoop& loop, std::unique_ptr<DnsSocket> socket,
                       std::function<void(const Error* failed)> ready)
    : loop_(loop), socket_(std::move(socket)), ready_(std::move(ready)) {}

LoopSocket::~LoopSocket() { Close(); }

void LoopSocket::Reset(std::unique_ptr<DnsSocket> socket) {
  Close();
  socket_ = std::move(socket);
}

Status LoopSocket::WaitFor(DnsWaitFor what) {
  if (!socket_) return Fail("wait: the socket is closed");
  DnsPoller* poller = loop_.Poller();
  if (poller == nullptr) return Fail(*loop_.poller_error_);
  const bool added = tag_ == 0;
  if (added) {
    tag_ = loop_.next_tag_++;
    if (spare_.empty()) {
      loop_.sockets_.emplace(tag_, this);
    } else {
      spare_.key() = tag_;
      loop_.sockets_.insert(std::move(spare_));
    }
  }
  if (auto ok = poller->Watch(*socket_, tag_, what); !ok) {
    if (added) {
      spare_ = loop_.sockets_.extract(tag_);
      tag_ = 0;
    }
    return ok;
  }
  return {};
}

void LoopSocket::Close() {
  if (tag_ != 0) {
    loop_.poller_->Forget(*socket_);
    spare_ = loop_.sockets_.extract(tag_);
    tag_ = 0;
  }
  socket_.reset();
}

// ---- The inbox ------------------------------------------------------------------

void LoopInbox::Post(std::function<void()> fn, bool wake) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      wake = false;
    } else {
      // One wake-up for a batch: the loop takes all that is there.
      wake = wake && !woken_;
      woken_ = woken_ || wake;
      posted_.push_back(std::move(fn));
    }
  }
  // A dropped fn goes here, outside the lock.
  fn = nullptr;
  if (wake && waker_) waker_->Wake();
}

std::vector<std::function<void()>>& LoopInbox::Take() {
  taken_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  taken_.swap(posted_);
  woken_ = false;
  return taken_;
}

void LoopInbox::Close() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  dropped.swap(posted_);
}

ExpectedPost::ExpectedPost(DnsLoop& loop) : loop_(loop) { ++loop_.expected_posts_; }
ExpectedPost::~ExpectedPost() { --loop_.expected_posts_; }

// ---- The loop -------------------------------------------------------------------

DnsLoop::DnsLoop(LoopClock& clock) : clock_(clock) {}

DnsLoop::~DnsLoop() {
  DisposeNow();
  if (inbox_) inbox_->Close();
}

std::shared_ptr<LoopInbox> DnsLoop::Inbox() {
  if (!inbox_) {
    auto waker = OpenDnsWaker();
    inbox_ = std::make_shared<LoopInbox>(waker ? std::move(*waker) : nullptr);
    if (poller_ && inbox_->waker_) waker_watched_ = poller_->WatchWaker(*inbox_->waker_).has_value();
  }
  return inbox_;
}

DnsPoller* DnsLoop::Poller() {
  if (!poller_ && !poller_error_) {
    auto opened = OpenDnsPoller();
    if (!opened) {
      poller_error_ = std::move(opened.error());
      return nullptr;
    }
    poller_ = std::move(*opened);
    if (inbox_ && inbox_->waker_) waker_watched_ = poller_->WatchWaker(*inbox_->waker_).has_value();
  }
  return poller_.get();
}

std::vector<std::uint8_t>& DnsLoop::DatagramBuffer(std::size_t size) {
  if (datagram_.size() < size) datagram_.resize(size);
  return datagram_;
}

void DnsLoop::Dispose(std::unique_ptr<LoopTask> task) { disposed_.push_back(std::move(task)); }

void DnsLoop::DisposeNow() {
  // Ending a task may dispose of others. Both vectors keep their room.
  while (!disposed_.empty()) {
    ending_.swap(disposed_);
    ending_.clear();
  }
}

void DnsLoop::FireDueTimers() {
  const auto now = clock_.Now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    LoopTimer* timer = timers_.begin()->second;
    timer->spare_ = timers_.extract(timers_.begin());
    timer->slot_.reset();
    timer->fire_();
    DisposeNow();
  }
}

void DnsLoop::DrainInbox() {
  if (!inbox_) return;
  for (auto& fn : inbox_->Take()) {
    fn();
    fn = nullptr;
    DisposeNow();
  }
}

void DnsLoop::Dispatch(const std::vector<std::uint64_t>& ready) {
  // Tags count up as sockets are watched: of several that are ready at
  // once, the one watched first goes first. A socket closed by an earlier
  // callback is gone from the map.
  for (const std::uint64_t tag : ready) {
    const auto found = sockets_.find(tag);
    if (found == sockets_.end()) continue;
    found->second->ready_(nullptr);
    DisposeNow();
  }
}

void DnsLoop::FailSockets(const Error& why) {
  std::vector<std::uint64_t> tags;
  tags.reserve(sockets_.size());
  for (const auto& [tag, socket] : sockets_) tags.push_back(tag);
  std::sort(tags.begin(), tags.end());
  for (const std::uint64_t tag : tags) {
    const auto found = sockets_.find(tag);
    if (found == sockets_.end()) continue;
    found->second->ready_(&why);
    DisposeNow();
  }
}

void DnsLoop::RunUntil(const std::function<bool()>& finished) {
  std::vector<std::uint64_t> ready;
  for (;;) {
    FireDueTimers();
    DrainInbox();
    if (finished()) return;
    const bool on_poller = !sockets_.empty() || expected_posts_ > 0;
    if (!on_poller) {
      // Nothing but timers: sleep on the clock, which a simulated clock
      // turns into a jump to the earliest.
      if (timers_.empty()) return;
      clock_.SleepUntil(timers_.begin()->first);
      continue;
    }
    auto timeout = kLongestWait;
    if (!timers_.empty()) {
      // A timer due at once stands at the clock's earliest moment: the
      // difference to it would overflow.
      const auto first = timers_.begin()->first;
      const auto now = clock_.Now();
      timeout = first <= now ? std::chrono::nanoseconds(0)
                             : std::min<std::chrono::nanoseconds>(first - now, kLongestWait);
    }
    if (expected_posts_ > 0 && !waker_watched_) timeout = std::min(timeout, kInboxLookEvery);
    DnsPoller* poller = Poller();
    if (poller == nullptr) {
      // No socket can be watched without one: only posts are awaited.
      clock_.SleepUntil(clock_.Now() + timeout);
      continue;
    }
    ready.clear();
    bool woken = false;
    if (auto ok = poller->Wait(timeout, ready, woken); !ok) {
      FailSockets(ok.error());
      continue;
    }
    std::sort(ready.begin(), ready.end());
    Dispatch(ready);
  }
}

}  // namespace quillon
