// The bounded pool on its own, with nobody to nudge it: every job must be
// started by the pool's own wake-ups. Runs on both platforms (under Wine
// for Windows) and under ThreadSanitizer with the rest.
#include "os/bounded_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Set once; waited for with a bound.
class Event {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

BoundedPool::Deadline Far() { return std::chrono::steady_clock::now() + 60s; }

// A thread woken for a job that a busy thread, freed at that moment, takes
// first must not count as awake once it has gone back to waiting: else the
// next lone job on the idle pool is left for it and waits for a nudge that
// this test never gives. Each round sets up that race; the busy thread is
// let go just as the idle one is woken, so it usually wins.
TEST(BoundedPoolTest, ALoneJobStartsAfterAWakeUpWentToAnotherThread) {
  // Never destroyed, as the program's pools are: its threads wait on it
  // until the process ends.
  static BoundedPool& pool = *new BoundedPool(2, ThreadStack::kSmall, 1);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Shared with the jobs, which may outlive a round that failed.
    struct Round {
      std::atomic<bool> release{false};
      std::atomic<int> quick{0};
      Event busy, both, lone;
    };
    auto r = std::make_shared<Round>();
    ASSERT_TRUE(pool.Submit(Far(), [r] {
      r->busy.Set();
      while (!r->release.load()) std::this_thread::yield();
    }));
    ASSERT_TRUE(r->busy.WaitFor(10s));

    // The second of these wakes the idle thread (starts it, in the first
    // round); the busy one is freed at once and races it for both.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.Submit(Far(), [r] {
        if (++r->quick == 2) r->both.Set();
      }));
    }
    r->release = true;
    ASSERT_TRUE(r->both.WaitFor(10s));
    // Time for a thread that woke to find nothing to go back to waiting.
    std::this_thread::sleep_for(2ms);

    ASSERT_TRUE(pool.Submit(Far(), [r] { r->lone.Set(); }));
    ASSERT_TRUE(r->lone.WaitFor(10s)) << "a lone job on an idle pool did not start without a nudge";
  }
  EXPECT_EQ(pool.threads(), 2U);
}

}  // namespace
}  // namespace quillon
