// Runs a blocking call that has no time limit of its own (a system
// resolver query, an address lookup) so that the caller waits at most until
// a deadline. The call runs on a thread of its own; when the deadline
// passes first, the caller goes on without a result and the thread is left
// to finish by itself. It owns everything it touches (the function and the
// shared slot for its result), so it is harmless while it lingers and when
// the process ends under it.
#pragma once

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#endif
#include <chrono>
#include <condition_variable>
#include <functional>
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
#ifdef _WIN32
  // A native thread: MinGW's pthreads layer under std::thread races a
  // detached thread's start against the freeing of its start record, which
  // crashed runs with many lookups at once.
  {
    auto* owned = new std::function<void()>([slot, fn = std::move(fn)]() mutable { slot->Put(fn()); });
    const uintptr_t h = _beginthreadex(
        nullptr, 0,
        [](void* arg) -> unsigned {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
          (*f)();
          return 0;
        },
        owned, 0, nullptr);
    if (h == 0) {
      delete owned;
      return std::nullopt;
    }
    CloseHandle(reinterpret_cast<HANDLE>(h));
  }
#else
  try {
    std::thread([slot, fn = std::move(fn)]() mutable { slot->Put(fn()); }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
#endif
  return slot->WaitUntil(deadline);
}

}  // namespace quillon
