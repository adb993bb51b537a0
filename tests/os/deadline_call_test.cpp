// Calls with a deadline (os/deadline_call.h): the result when the
// call ends in time; nothing at the deadline, while the call runs on by
// itself and ends harmlessly; no call for a deadline already past; idle
// helpers taken again, and a call that hangs never holding up another.
// Runs on both platforms (under Wine for Windows).
#include "os/deadline_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeadlineCallTest, ResultOfACallThatEndsInTime) {
  for (const ThreadStack stack : {ThreadStack::kSmall, ThreadStack::kPlatformDefault}) {
    const auto r =
        CallWithDeadline<std::string>(Clock::now() + 10s, stack, [] { return std::string(1000, 'x'); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::string(1000, 'x'));
    // A result that can only be moved.
    const auto moved = CallWithDeadline<std::unique_ptr<int>>(Clock::now() + 10s, stack,
                                                              [] { return std::make_unique<int>(7); });
    ASSERT_TRUE(moved.has_value() && *moved != nullptr);
    EXPECT_EQ(**moved, 7);
  }
}

// The caller goes on at the deadline without a result; the call, left
// behind, runs to its end later with everything it holds still alive.
TEST(DeadlineCallTest, CallLeftBehindAtTheDeadlineEndsByItself) {
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<std::string>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<std::string> result = ended->get_future();
  const auto start = Clock::now();
  const auto r = CallWithDeadline<std::string>(start + 300ms, ThreadStack::kSmall, [released, ended] {
    released.wait();
    std::string text = "finished late";
    ended->set_value(text);
    return text;
  });
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.has_value());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  release->set_value();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "finished late");
}

TEST(DeadlineCallTest, DeadlineAlreadyPastRunsNothing) {
  std::atomic<bool> ran{false};
  const auto r = CallWithDeadline<int>(Clock::now() - 1ms, ThreadStack::kSmall, [&ran] {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(r.has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
}

// A helper that has finished its call takes the next one; a call that
// hangs keeps its helper, and the next call gets another at once.
TEST(DeadlineCallTest, IdleHelpersAreTakenAgainAndAHangingCallHoldsUpNoOther) {
  const auto helper = [] {
    return CallWithDeadline<std::thread::id>(Clock::now() + 10s, ThreadStack::kSmall,
                                             [] { return std::this_thread::get_id(); });
  };
  const auto first = helper();
  ASSERT_TRUE(first.has_value());
  // The helper is idle again shortly after it has handed its result over.
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    std::this_thread::sleep_for(10ms);
    reused = helper() == first;
  }
  EXPECT_TRUE(reused) << "every call had a new helper";

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  EXPECT_FALSE(CallWithDeadline<int>(Clock::now() + 100ms, ThreadStack::kSmall, [released] {
                 released.wait();
                 return 0;
               }).has_value());
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(helper().has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  release->set_value();
}

// Many callers at once, each with its own result.
TEST(DeadlineCallTest, CallersSideBySideEachGetTheirOwnResult) {
  constexpr int kCallers = 32;
  std::vector<int> got(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([i, &got] {
      for (int round = 0; round < 20; ++round) {
        const auto r = CallWithDeadline<int>(Clock::now() + 10s, ThreadStack::kSmall, [i] { return i; });
        if (!r || *r != i) return;
      }
      got[i] = i;
    });
  }
  for (auto& c : callers) c.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace quillon
