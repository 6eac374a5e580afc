#include "platform/ticks.h"

#include <gtest/gtest.h>

namespace {

uint32_t FixedTick() { return 0xFFFFFFF0u; }

TEST(Ticks, RealClockMovesForwardAndSourceCanBeReplaced) {
  const uint32_t a = platform::GetTickCount();
  const uint32_t b = platform::GetTickCount();
  EXPECT_LT(static_cast<uint32_t>(b - a), 1000u);  // forward, modulo 2^32
  {
    platform::ScopedTickSource fixed(&FixedTick);
    EXPECT_EQ(platform::GetTickCount(), 0xFFFFFFF0u);
  }
  EXPECT_NE(platform::GetTickCount(), 0xFFFFFFF0u);
}

}  // namespace
