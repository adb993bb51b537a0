// Runs a blocking call that has no time limit of its own (a system
// resolver query, an address lookup) so that the caller waits at most until
// a deadline. The call runs on a helper thread; when the deadline passes
// first, the caller goes on without a result and the helper is left to
// finish by itself. The call owns everything it touches (the function and
// the shared slot for its result), so it is harmless while it lingers and
// when the process ends under it.
//
// Helpers are kept and reused: one that has finished its call waits for the
// next, and a new one is started only when every helper is busy, so a call
// never waits for another call to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "os/thread.h"

namespace quillon {

using SteadyDeadline = std::chrono::steady_clock::time_point;

// Runs the job on an idle helper with that kind of stack, or on a new one;
// false when no helper was idle and no thread could be started.
bool RunOnHelper(ThreadStack stack, std::function<void()> job);

template <typename T, typename Fn>
std::optional<T> CallWithDeadline(SteadyDeadline deadline, ThreadStack stack, Fn fn) {
  // The result slot is reachable only under its lock.
  class Slot {
   public:
    void Put(T value) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
      }
      ready_.notify_all();
    }
    std::optional<T> WaitUntil(SteadyDeadline until) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait_until(lock, until, [this] { return value_.has_value(); });
      return std::move(value_);
    }

   private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
  };
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  auto slot = std::make_shared<Slot>();
  // std::function needs a copyable function: the call is shared with it.
  auto call = std::make_shared<Fn>(std::move(fn));
  if (!RunOnHelper(stack, [slot, call] { slot->Put((*call)()); })) return std::nullopt;
  return slot->WaitUntil(deadline);
}

}  // namespace quillon
