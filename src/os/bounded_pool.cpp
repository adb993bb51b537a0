#include "os/bounded_pool.h"

#include <utility>

namespace quillon {

BoundedPool::BoundedPool(std::size_t threads, ThreadStack stack, std::size_t jobs_per_thread,
                         bool near_caller)
    : bound_(threads), jobs_per_thread_(jobs_per_thread), near_caller_(near_caller), stack_(stack) {}

bool BoundedPool::Submit(Deadline deadline, std::function<void()> job) {
  Job dropped;
  Wake wake = Wake::kNone;
  const int processor = near_caller_ ? CurrentProcessor() : -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({deadline, std::move(job), processor});
    // Threads running a job, or woken for one: each takes the next job when
    // it is done.
    const std::size_t awake = threads_ - idle_ + signalled_;
    if (queue_.size() > awake * jobs_per_thread_) wake = WakeOne();
    if (wake == Wake::kNobody) {
      dropped = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  // Notified outside the lock, so that the thread does not wake to wait for it.
  if (wake == Wake::kIdle) work_.notify_one();
  return wake != Wake::kNobody;
}

void BoundedPool::Nudge() {
  Wake wake = Wake::kNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) wake = WakeOne();
  }
  if (wake == Wake::kIdle) work_.notify_one();
}

BoundedPool::Wake BoundedPool::WakeOne() {
  if (idle_ > signalled_) {
    // An idle thread that nothing has woken yet.
    ++signalled_;
    return Wake::kIdle;
  }
  if (threads_ >= bound_) return Wake::kNone;
  // Counted as started before it runs, so that jobs queued meanwhile start
  // no more than the bound.
  ++threads_;
  if (StartDetachedThread(stack_, [this] { Serve(); })) return Wake::kNone;
  --threads_;
  return threads_ > 0 ? Wake::kNone : Wake::kNobody;
}

bool BoundedPool::HasWaitingJobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty();
}

std::size_t BoundedPool::threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void BoundedPool::Serve() {
  int processor = -1;  // the one this thread was last asked to stay on
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        ++idle_;
        // Each wake-up settles one signal, also when the job it was for has
        // gone to a thread that came back from its own job first: else the
        // pool would count this one as awake while it waits on.
        do {
          work_.wait(lock);
          if (signalled_ > 0) --signalled_;
        } while (queue_.empty());
        --idle_;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.processor >= 0 && job.processor != processor) {
      processor = job.processor;
      StayOnProcessor(processor);
    }
    // A job that waited beyond its deadline has no caller any more.
    if (std::chrono::steady_clock::now() < job.deadline) job.run();
    // What the job holds goes before the next wait.
    job.run = nullptr;
  }
}

BoundedPool& LookupPool() {
  // Never destroyed: its threads wait on it until the process ends.
  static BoundedPool* const pool = new BoundedPool(4, ThreadStack::kSmall, 8, true);
  return *pool;
}

}  // namespace quillon
