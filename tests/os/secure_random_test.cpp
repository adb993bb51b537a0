// The secure random source on this platform: every byte asked for is
// written, and the 16-bit value takes both of its bytes from it; the
// buffered values are drawn afresh when the buffer is used up.
#include "os/secure_random.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon {
namespace {

// Positions that FillSecureRandom leaves alone: over four rounds, each still
// holds what a buffer of zeros and a buffer of 0xFF held before the fill. A
// random byte stays a suspect for a round with a chance of 1 in 65,536.
std::vector<size_t> UnwrittenPositions(size_t size) {
  std::vector<size_t> suspects;
  for (int round = 0; round < 4 && (round == 0 || !suspects.empty()); ++round) {
    std::vector<std::uint8_t> zeros(size, 0x00);
    std::vector<std::uint8_t> ones(size, 0xFF);
    EXPECT_TRUE(FillSecureRandom(zeros));
    EXPECT_TRUE(FillSecureRandom(ones));
    const auto left_alone = [&](size_t i) { return zeros[i] == 0x00 && ones[i] == 0xFF; };
    std::vector<size_t> still;
    if (round == 0) {
      for (size_t i = 0; i < size; ++i) {
        if (left_alone(i)) still.push_back(i);
      }
    } else {
      for (size_t i : suspects) {
        if (left_alone(i)) still.push_back(i);
      }
    }
    suspects.swap(still);
  }
  return suspects;
}

TEST(SecureRandomTest, FillsEveryByte) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{4099}, (size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::vector<size_t> unwritten = UnwrittenPositions(size);
    EXPECT_TRUE(unwritten.empty()) << unwritten.size() << " byte(s) left alone, the first at "
                                   << (unwritten.empty() ? 0 : unwritten[0]);
  }
}

TEST(SecureRandomTest, SixteenBitValuesUseBothBytes) {
  // Each bit is set in one of 64 values unless the source is broken (or
  // once in 10^18 runs).
  unsigned seen = 0;
  for (int i = 0; i < 64; ++i) {
    const auto v = SecureRandomU16();
    ASSERT_TRUE(v) << v.error().message();
    seen |= *v;
  }
  EXPECT_EQ(seen, 0xFFFFu);
}

// The buffer holds 256 values: a buffer handed out again, or one that does
// not move on, repeats with that period. A repeat at a given distance comes
// by chance once in 65,536 pairs.
TEST(SecureRandomTest, BufferedValuesDoNotRepeatTheBuffer) {
  std::vector<std::uint16_t> values;
  unsigned seen = 0;
  for (int i = 0; i < 1024; ++i) {
    const auto v = BufferedSecureRandomU16();
    ASSERT_TRUE(v) << v.error().message();
    values.push_back(*v);
    seen |= *v;
  }
  EXPECT_EQ(seen, 0xFFFFu);
  for (const std::size_t period : {std::size_t{1}, std::size_t{256}}) {
    SCOPED_TRACE(period);
    int repeats = 0;
    for (std::size_t i = 0; i + period < values.size(); ++i) repeats += values[i] == values[i + period];
    EXPECT_LT(repeats, 8);
  }
}

}  // namespace
}  // namespace quillon
