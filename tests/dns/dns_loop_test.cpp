// The DNS loop with the look-up pool: results that other threads hand back
// run on the loop's thread, many look-ups at once share the pool's few
// threads, and a result that comes after the loop has gone is dropped.
// ThreadSanitizer runs these with the rest.
#include "dns/dns_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dns/dns_exchange.h"
#include "dns/server_lookup.h"
#include "os/bounded_pool.h"

namespace quillon {
namespace {

TEST(DnsLoopTest, ManyLookupsShareThePoolAndComeBackOnTheLoop) {
  DnsLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  constexpr int kLookups = 64;
  int done = 0;
  int found = 0;
  bool elsewhere = false;
  std::vector<std::unique_ptr<LoopTask>> lookups;
  for (int i = 0; i < kLookups; ++i) {
    // A name and a literal: the second needs no thread at all.
    const char* address = i % 8 == 0 ? "127.0.0.1:53" : "localhost:53";
    lookups.push_back(StartResolveDnsServer(
        loop, address, loop.Now() + std::chrono::seconds(10), [&](Result<std::vector<DnsServerAddress>> r) {
          elsewhere = elsewhere || std::this_thread::get_id() != loop_thread;
          ++done;
          found += r && !r->empty() ? 1 : 0;
        }));
  }
  loop.RunUntil([&] { return done == kLookups; });
  EXPECT_EQ(done, kLookups);
  EXPECT_EQ(found, kLookups);
  EXPECT_FALSE(elsewhere) << "a result ran off the loop's thread";
  EXPECT_LE(LookupPool().threads(), LookupPool().bound());
}

TEST(DnsLoopTest, PostsFromOtherThreadsRunOnTheLoopInOrder) {
  DnsLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kPosts = 200;
  int ran = 0;
  bool elsewhere = false;
  std::vector<int> last(kThreads, -1);
  bool out_of_order = false;
  {
    ExpectedPost expected(loop);
    auto inbox = loop.Inbox();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t, inbox] {
        for (int i = 0; i < kPosts; ++i) {
          // Some posts leave the wake-up to a later one, as the pool's do.
          inbox->Post(
              [&, t, i] {
                elsewhere = elsewhere || std::this_thread::get_id() != loop_thread;
                out_of_order = out_of_order || last[t] != i - 1;
                last[t] = i;
                ++ran;
              },
              i % 3 != 0 || i == kPosts - 1);
        }
      });
    }
    loop.RunUntil([&] { return ran == kThreads * kPosts; });
    for (auto& p : posters) p.join();
  }
  EXPECT_EQ(ran, kThreads * kPosts);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(out_of_order) << "one thread's posts ran out of their order";
}

TEST(DnsLoopTest, APostAfterTheLoopHasGoneIsDropped) {
  std::shared_ptr<LoopInbox> inbox;
  {
    DnsLoop loop;
    inbox = loop.Inbox();
  }
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  std::thread poster([&] { inbox->Post([&ran, held] { ran = true; }); });
  poster.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1) << "the dropped function is released";
}

}  // namespace
}  // namespace quillon
