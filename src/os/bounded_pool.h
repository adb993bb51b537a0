// A small pool of threads for blocking calls that have no time limit of
// their own (the system resolver's address look-ups): at most a fixed
// number of threads, started when a job finds none idle and then kept for
// the life of the process; jobs beyond them wait in line, in order. A job
// whose deadline passes while it waits is dropped without running. A job
// that runs past its deadline holds its thread until it returns, so a call
// that hangs costs one thread of the pool, never a new one: its caller
// stops waiting at the deadline and the job must own what it touches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "os/thread.h"

namespace quillon {

class BoundedPool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  BoundedPool(std::size_t threads, ThreadStack stack);
  // Never destroyed while its threads wait on it (see LookupPool).
  ~BoundedPool() = default;
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues the job; false when no thread of the pool runs and none can be
  // started (the job is dropped).
  bool Submit(Deadline deadline, std::function<void()> job);

  std::size_t bound() const { return bound_; }
  // Threads started so far; never more than bound().
  std::size_t threads();

 private:
  struct Job {
    Deadline deadline;
    std::function<void()> run;
  };
  [[noreturn]] void Serve();

  const std::size_t bound_;
  const ThreadStack stack_;
  std::mutex mutex_;
  std::condition_variable work_;
  // Guarded by mutex_.
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Idle threads woken for a job that have not taken one yet.
  std::size_t signalled_ = 0;
};

// The pool of the system resolver's address look-ups of nameserver names:
// four threads of small stack, however many names are looked up at once.
BoundedPool& LookupPool();

}  // namespace quillon
