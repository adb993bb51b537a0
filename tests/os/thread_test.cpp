// Threads with a chosen kind of stack (os/thread.h): each runs its
// function once and is joined; small-stack threads alive at the same time
// never share a stack, and a stack whose thread has been joined serves the
// next one. Runs on both platforms (under Wine for Windows).
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace quillon {
namespace {

using namespace std::chrono_literals;

// The lowest address of the running thread's stack and its size, where the
// platform tells them; otherwise the address of a local and 0.
struct StackSpan {
  std::uintptr_t low = 0;
  std::size_t size = 0;
};

StackSpan CurrentStack() {
  StackSpan span;
#ifndef _WIN32
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    pthread_attr_getstack(&attr, &low, &span.size);
    span.low = reinterpret_cast<std::uintptr_t>(low);
    pthread_attr_destroy(&attr);
    return span;
  }
#endif
  volatile char here = 0;
  span.low = reinterpret_cast<std::uintptr_t>(&here);
  return span;
}

// Threads of both kinds run their function once, whether joined by Join,
// by the destructor or by a move assignment over them.
TEST(ThreadTest, EachThreadRunsOnceAndIsJoined) {
  for (const ThreadStack stack : {ThreadStack::kSmall, ThreadStack::kPlatformDefault}) {
    SCOPED_TRACE(stack == ThreadStack::kSmall ? "small" : "platform default");
    std::atomic<int> runs{0};
    const auto count = [&runs] {
      std::this_thread::sleep_for(20ms);
      ++runs;
    };
    {
      auto joined = Thread::Start(stack, count);
      ASSERT_TRUE(joined.has_value()) << joined.error().message();
      joined->Join();
      EXPECT_EQ(runs.load(), 1);
      joined->Join();  // a second Join does nothing
      auto destroyed = Thread::Start(stack, count);
      ASSERT_TRUE(destroyed.has_value());
    }
    EXPECT_EQ(runs.load(), 2);
    auto first = Thread::Start(stack, count);
    auto second = Thread::Start(stack, count);
    ASSERT_TRUE(first.has_value() && second.has_value());
    *first = std::move(*second);  // joins the first
    EXPECT_GE(runs.load(), 3);
    first->Join();
    EXPECT_EQ(runs.load(), 4);
  }
}

// Sixty-four small-stack threads alive at once each have a stack of their
// own, of the small size, and what each keeps on it stays its own; once
// joined, their stacks serve the next sixty-four.
constexpr int kThreads = 64;

TEST(ThreadTest, LiveSmallThreadsNeverShareAStackAndJoinedOnesLendTheirs) {
  const auto round = [] {
    std::mutex mutex;
    std::condition_variable all_filled;
    int filled = 0;
    std::vector<StackSpan> spans(kThreads);
    std::vector<char> intact(kThreads, 0);
    std::vector<Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      auto t = Thread::Start(ThreadStack::kSmall, [&, i] {
        spans[i] = CurrentStack();
        volatile unsigned char block[32 * 1024];
        const auto mark = static_cast<unsigned char>(i + 1);
        for (auto& b : block) b = mark;
        {
          // Every thread keeps its block until all of them have written theirs.
          std::unique_lock<std::mutex> lock(mutex);
          ++filled;
          all_filled.notify_all();
          all_filled.wait_for(lock, 10s, [&] { return filled == kThreads; });
        }
        bool same = true;
        for (const auto& b : block) same = same && b == mark;
        intact[i] = same;
      });
      EXPECT_TRUE(t.has_value()) << t.error().message();
      if (t) threads.push_back(std::move(*t));
    }
    for (auto& t : threads) t.Join();
    EXPECT_EQ(filled, kThreads);
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(intact[i]) << "thread " << i;
    return spans;
  };
  std::set<std::uintptr_t> lows;
  for (const auto& s : round()) {
    lows.insert(s.low);
    if (SmallThreadStackBytes() != 0) {
      EXPECT_EQ(s.size, SmallThreadStackBytes());
    }
  }
  EXPECT_EQ(lows.size(), static_cast<std::size_t>(kThreads)) << "two live threads on one stack";
  if (SmallThreadStackBytes() == 0) return;  // the platform's own stacks
  std::set<std::uintptr_t> again;
  for (const auto& s : round()) again.insert(s.low);
  EXPECT_EQ(again, lows) << "the joined threads' stacks serve the next ones";
}

// A detached thread runs on; its function owns all it touches.
TEST(ThreadTest, DetachedThreadRunsItsFunction) {
  for (const ThreadStack stack : {ThreadStack::kSmall, ThreadStack::kPlatformDefault}) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> result = done->get_future();
    ASSERT_TRUE(StartDetachedThread(stack, [done] { done->set_value(CurrentStack().size); }).has_value());
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    if (stack == ThreadStack::kSmall && SmallThreadStackBytes() != 0) {
      EXPECT_EQ(result.get(), SmallThreadStackBytes());
    }
  }
}

}  // namespace
}  // namespace quillon
