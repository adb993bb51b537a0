// The helpers behind CallWithDeadline.
#include "os/deadline_call.h"

#include <vector>

namespace quillon {
namespace {

// One helper's mailbox: the job it is given while it waits.
class Mailbox {
 public:
  void Put(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
    }
    ready_.notify_one();
  }
  std::function<void()> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return job_ != nullptr; });
    return std::exchange(job_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> job_;
};

// The helpers with one kind of stack. A helper runs one job at a time, then
// puts its mailbox on the idle list and waits there for the next: each
// wait is on a lock of its own, so helpers that are handed jobs at the
// same moment do not wake each other.
class Helpers {
 public:
  explicit Helpers(ThreadStack stack) : stack_(stack) {}

  bool Run(std::function<void()> job) {
    Mailbox* idle = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
      }
    }
    if (idle != nullptr) {
      idle->Put(std::move(job));
      return true;
    }
    return StartDetachedThread(stack_, [this, job = std::move(job)]() mutable { Serve(std::move(job)); })
        .has_value();
  }

 private:
  [[noreturn]] void Serve(std::function<void()> job) {
    // The helper never returns, so its mailbox lives as long as it does.
    Mailbox mailbox;
    for (;;) {
      job();
      job = nullptr;  // what the job holds goes before the wait
      {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(&mailbox);
      }
      job = mailbox.Take();
    }
  }

  const ThreadStack stack_;
  std::mutex mutex_;
  std::vector<Mailbox*> idle_;  // guarded by mutex_
};

}  // namespace

bool RunOnHelper(ThreadStack stack, std::function<void()> job) {
  // Never destroyed: helpers wait on them until the process ends.
  static Helpers* const small = new Helpers(ThreadStack::kSmall);
  static Helpers* const platform_default = new Helpers(ThreadStack::kPlatformDefault);
  return (stack == ThreadStack::kSmall ? small : platform_default)->Run(std::move(job));
}

}  // namespace quillon
