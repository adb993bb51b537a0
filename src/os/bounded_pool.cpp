#include "os/bounded_pool.h"

#include <utility>

namespace quillon {

BoundedPool::BoundedPool(std::size_t threads, ThreadStack stack) : bound_(threads), stack_(stack) {}

bool BoundedPool::Submit(Deadline deadline, std::function<void()> job) {
  Job dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({deadline, std::move(job)});
    if (idle_ > signalled_) {
      // An idle thread that no earlier job has woken yet takes it.
      ++signalled_;
      work_.notify_one();
      return true;
    }
    if (threads_ >= bound_) return true;  // taken by the first thread to finish
    // Counted as started before it runs, so that jobs queued meanwhile
    // start no more than the bound.
    ++threads_;
    if (StartDetachedThread(stack_, [this] { Serve(); })) return true;
    --threads_;
    if (threads_ > 0) return true;
    // Nobody would ever take it.
    dropped = std::move(queue_.back());
    queue_.pop_back();
  }
  return false;
}

std::size_t BoundedPool::threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void BoundedPool::Serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        ++idle_;
        work_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        if (signalled_ > 0) --signalled_;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job that waited beyond its deadline has no caller any more.
    if (std::chrono::steady_clock::now() < job.deadline) job.run();
    // What the job holds goes before the next wait.
    job.run = nullptr;
  }
}

BoundedPool& LookupPool() {
  // Never destroyed: its threads wait on it until the process ends.
  static BoundedPool* const pool = new BoundedPool(4, ThreadStack::kSmall);
  return *pool;
}

}  // namespace quillon
