// The longest a create run takes besides its two wait durations: the
// figure the README's budget of a create run ("Timeouts") gives, which the
// doctor's time fit adds to them.
#include <gtest/gtest.h>

#include <chrono>

#include "doctor/time_fit.h"

namespace quillon {
namespace {

TEST(DoctorTimeFitTest, CreateRunOverheadIsTheReadmesFigure) {
  // 10 s CNAME look-up, 60 s API request, 10 s nameserver search, 8 s last probe.
  EXPECT_EQ(CreateRunOverhead(), std::chrono::seconds(88)) << "change the README's budget with it";
}

}  // namespace
}  // namespace quillon
