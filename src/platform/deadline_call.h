// Runs a blocking call that has no time limit of its own (a system
// resolver query, an address lookup) so that the caller waits at most until
// a deadline. The call runs on a thread of its own; when the deadline
// passes first, the caller goes on without a result and the thread is left
// to finish by itself. It owns everything it touches (the function and the
// shared slot for its result), so it is harmless while it lingers and when
// the process ends under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace quillon {

using SteadyDeadline = std::chrono::steady_clock::time_point;

template <typename T, typename Fn>
std::optional<T> CallWithDeadline(SteadyDeadline deadline, Fn fn) {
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
  try {
    std::thread([slot, fn = std::move(fn)]() mutable { slot->Put(fn()); }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return slot->WaitUntil(deadline);
}

}  // namespace quillon
