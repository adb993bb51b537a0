// A small pool of threads for blocking calls that have no time limit of
// their own (the system resolver's address look-ups): at most a fixed
// number of threads, started as they are needed and then kept for the
// life of the process; jobs beyond them wait in line, in order. A job
// whose deadline passes while it waits is dropped without running. A job
// that runs past its deadline holds its thread until it returns, so a call
// that hangs costs one thread of the pool, never a new one: its caller
// stops waiting at the deadline and the job must own what it touches.
//
// Waking a thread costs more than the short calls it runs, so a few jobs
// queued at once go to one thread, one after the other: another thread is
// woken only when more jobs wait than those awake take in turn, or when a
// caller finds that its job has waited too long (Nudge). For the same
// reason a pool may run each job on the processor of the thread that
// queued it, where the platform allows: the caller waits for the result
// meanwhile, and handing the job over and the result back then wakes no
// other core.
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

  // At most `threads` threads; each awake thread takes up to
  // `jobs_per_thread` waiting jobs before another is woken for them. With
  // `near_caller`, a job runs on the processor its caller ran on.
  BoundedPool(std::size_t threads, ThreadStack stack, std::size_t jobs_per_thread = 1,
              bool near_caller = false);
  // Never destroyed while its threads wait on it (see LookupPool).
  ~BoundedPool() = default;
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues the job; false when no thread of the pool runs and none can be
  // started (the job is dropped).
  bool Submit(Deadline deadline, std::function<void()> job);
  // Wakes or starts one more thread, within the bound, when jobs wait: for
  // a caller whose job has waited behind a slow one.
  void Nudge();

  // Whether jobs wait for a thread: a job about to hand over its result may
  // leave the wake-up to the one behind it.
  bool HasWaitingJobs();

  std::size_t bound() const { return bound_; }
  // Threads started so far; never more than bound().
  std::size_t threads();

 private:
  struct Job {
    Deadline deadline;
    std::function<void()> run;
    int processor = -1;  // where it is to run; -1: anywhere
  };
  [[noreturn]] void Serve();
  // What WakeOne did: an idle thread is to be notified, or nothing is to be
  // done (a thread was started, or the bound is reached), or no thread runs
  // and none could be started.
  enum class Wake { kIdle, kNone, kNobody };
  // One more thread for the waiting jobs, if the bound allows; under the lock.
  Wake WakeOne();

  const std::size_t bound_;
  const std::size_t jobs_per_thread_;
  const bool near_caller_;
  const ThreadStack stack_;
  std::mutex mutex_;
  std::condition_variable work_;
  // Guarded by mutex_.
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Wake-ups sent to idle threads that no thread has woken from yet.
  std::size_t signalled_ = 0;
};

// The pool of the system resolver's address look-ups of nameserver names:
// four threads of small stack, however many names are looked up at once,
// and one of them for up to eight look-ups at a time, each on the processor
// of the loop that asked.
BoundedPool& LookupPool();

}  // namespace quillon
