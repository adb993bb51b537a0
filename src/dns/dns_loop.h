// The event loop the DNS engine runs on: timers on one clock, the
// non-blocking sockets of every exchange under one wait, and results that
// other threads (the look-up pool) hand back through an inbox, all
// dispatched on the one thread that runs the loop. Nothing here blocks
// except the wait itself, and the wait is bounded by the earliest timer.
//
// Operations on a loop (exchanges, look-ups, probes) are LoopTasks: their
// owner holds them, destroying one ends it, and its callback runs on the
// loop's thread, never from within the call that started it. Inside a
// callback the owner must not destroy the task whose callback it is: it
// hands the task to Dispose, which destroys it once the callback is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dns/dns_exchange_socket.h"
#include "text/error.h"

namespace quillon {

// The time source of a loop: the steady clock, or a simulated one in
// tests, which must have no socket and no look-up on its loop.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LoopClock() = default;
  virtual TimePoint Now() = 0;
  // Returns at once when the moment has passed. The loop sleeps on its
  // clock only while it has no socket or look-up to wait for.
  virtual void SleepUntil(TimePoint deadline) = 0;
};

// The process's monotonic clock.
LoopClock& SteadyLoopClock();

class DnsLoop;

// An operation under way on a loop (see the top of this file).
class LoopTask {
 public:
  virtual ~LoopTask() = default;
};

// A callback at a moment of the loop's clock. Timers due at the same
// moment fire in the order they were armed.
class LoopTimer {
 public:
  LoopTimer(DnsLoop& loop, std::function<void()> fire);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Arms it anew (an armed timer moves).
  void ArmAt(LoopClock::TimePoint at);
  // Due at once: it fires at the loop's next turn, before the timers due
  // at a moment.
  void ArmNow();
  void Disarm();
  bool armed() const { return slot_.has_value(); }

 private:
  friend class DnsLoop;
  using Timers = std::multimap<LoopClock::TimePoint, LoopTimer*>;
  DnsLoop& loop_;
  std::function<void()> fire_;
  std::optional<Timers::iterator> slot_;
  // The timer's entry while it is not armed, kept so that arming it again
  // allocates nothing.
  Timers::node_type spare_;
};

// A non-blocking socket the loop watches. Its callback gets nothing when
// the socket is ready for what it waits for (or has an error the next call
// on it tells), or the error of the wait itself.
class LoopSocket {
 public:
  LoopSocket(DnsLoop& loop, std::unique_ptr<DnsSocket> socket,
             std::function<void(const Error* failed)> ready);
  ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  // Closes the socket it holds and takes this one (null: none).
  void Reset(std::unique_ptr<DnsSocket> socket);
  // Waits for reading or writing from now on.
  Status WaitFor(DnsWaitFor what);
  // Stops watching and closes the socket; the object stays, idle.
  void Close();
  bool open() const { return socket_ != nullptr; }
  DnsSocket& socket() { return *socket_; }

 private:
  friend class DnsLoop;
  using Sockets = std::unordered_map<std::uint64_t, LoopSocket*>;
  DnsLoop& loop_;
  std::unique_ptr<DnsSocket> socket_;
  std::function<void(const Error*)> ready_;
  std::uint64_t tag_ = 0;     // while watched
  Sockets::node_type spare_;  // its entry while not watched
};

// Hands work back to a loop from other threads.
class LoopInbox {
 public:
  explicit LoopInbox(std::unique_ptr<DnsWaker> waker) : waker_(std::move(waker)) {}
  // Any thread: runs fn on the loop's thread at its next turn. Once the loop
  // has ended, fn is dropped instead (on the calling thread). Without
  // `wake`, a sleeping loop finds it only when something else wakes it (a
  // later post, a timer): for a poster that knows more is coming.
  void Post(std::function<void()> fn, bool wake = true);

 private:
  friend class DnsLoop;
  // The posts so far, in the order they came; valid until the next Take.
  std::vector<std::function<void()>>& Take();
  void Close();

  // Null when none could be made: the loop then looks every few
  // milliseconds while it expects a post.
  const std::unique_ptr<DnsWaker> waker_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::function<void()>> posted_;
  // The posts the loop runs, emptied and handed back for the next ones, so
  // that the two vectors keep their room.
  std::vector<std::function<void()>> taken_;
  // A wake-up was sent since the loop last took the posts.
  bool woken_ = false;
  bool closed_ = false;
};

// While one lives, the loop expects a post in its inbox and waits for it
// beside its sockets instead of sleeping on its clock.
class ExpectedPost {
 public:
  explicit ExpectedPost(DnsLoop& loop);
  ~ExpectedPost();
  ExpectedPost(const ExpectedPost&) = delete;
  ExpectedPost& operator=(const ExpectedPost&) = delete;

 private:
  DnsLoop& loop_;
};

class DnsLoop {
 public:
  explicit DnsLoop(LoopClock& clock = SteadyLoopClock());
  ~DnsLoop();
  DnsLoop(const DnsLoop&) = delete;
  DnsLoop& operator=(const DnsLoop&) = delete;

  LoopClock::TimePoint Now() { return clock_.Now(); }
  LoopClock& clock() { return clock_; }

  // Runs the loop until `finished` holds (asked after every turn), or until
  // nothing is left that could make it hold: no timer, no socket, no post
  // expected.
  void RunUntil(const std::function<bool()>& finished);

  // Destroys the task once the callback under way has returned.
  void Dispose(std::unique_ptr<LoopTask> task);

  // The inbox for results from other threads, made on first use.
  std::shared_ptr<LoopInbox> Inbox();

  // A buffer for one datagram at a time, shared by every exchange on the loop.
  std::vector<std::uint8_t>& DatagramBuffer(std::size_t size);

 private:
  friend class LoopTimer;
  friend class LoopSocket;
  friend class ExpectedPost;

  void FireDueTimers();
  void DrainInbox();
  void DisposeNow();
  void Dispatch(const std::vector<std::uint64_t>& ready);
  void FailSockets(const Error& why);
  // The poller, opened on first use; null when it could not be.
  DnsPoller* Poller();

  LoopClock& clock_;
  std::multimap<LoopClock::TimePoint, LoopTimer*> timers_;
  std::unordered_map<std::uint64_t, LoopSocket*> sockets_;
  std::uint64_t next_tag_ = 1;
  std::vector<std::unique_ptr<LoopTask>> disposed_;
  std::vector<std::unique_ptr<LoopTask>> ending_;  // those being destroyed
  std::shared_ptr<LoopInbox> inbox_;
  int expected_posts_ = 0;
  std::unique_ptr<DnsPoller> poller_;
  std::optional<Error> poller_error_;
  bool waker_watched_ = false;
  std::vector<std::uint8_t> datagram_;
};

// Runs one operation on a loop of its own and returns the value it hands to
// its callback, or `none` when the loop ended without one. `start` makes
// the task: start(loop, callback).
template <typename T, typename Start>
T RunOnOwnLoop(Start start, T none) {
  DnsLoop loop;
  std::optional<T> result;
  auto task = start(loop, [&result](T r) { result = std::move(r); });
  loop.RunUntil([&result] { return result.has_value(); });
  task.reset();
  return result ? std::move(*result) : std::move(none);
}

}  // namespace quillon
