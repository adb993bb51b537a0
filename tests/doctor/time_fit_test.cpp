// The longest a create run takes besides its two wait durations: the
// figure the budget of a create run gives (the guide's page on simple-acme,
// "Time limits"), which the doctor's time fit adds to them.
#include "doctor/time_fit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillon {
namespace {

TEST(DoctorTimeFitTest, CreateRunOverheadIsTheReadmesFigure) {
  // 10 s CNAME look-up, 60 s API request, 10 s nameserver search, 8 s last probe.
  EXPECT_EQ(CreateRunOverhead(), std::chrono::seconds(88))
      << "change the budget in docs/simple-acme.md with it";
}

// The budget of a create run: the wait, the final pause when there is one,
// the overhead; held at the largest duration.
TEST(DoctorTimeFitTest, CreateRunBoundAddsTheWaitThePauseAndTheOverhead) {
  using std::chrono::seconds;
  const struct {
    Duration timeout;
    Duration after;
    Duration bound;
  } cases[] = {
      {seconds(5), seconds(1), seconds(94)},
      {seconds(480), seconds(10), seconds(578)},
      {seconds(5), seconds(0), seconds(93)},
      {seconds(5), seconds(-30), seconds(93)},
      {Duration::max() - seconds(90), seconds(10), Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateRunBound(c.timeout, c.after), c.bound) << c.timeout.count() << " " << c.after.count();
  }
}

}  // namespace
}  // namespace quillon
