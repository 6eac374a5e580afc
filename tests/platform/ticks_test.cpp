#include "platform/ticks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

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

// The coarse tick reads the same clock: never ahead of the fine one, only a
// few milliseconds behind (a loaded machine may be slow between the reads,
// so the bound is loose), and it answers the installed source too.
TEST(Ticks, CoarseTickFollowsTheTickAndItsSource) {
  for (int i = 0; i < 100; ++i) {
    const uint32_t coarse = platform::GetCoarseTickCount();
    const uint32_t fine = platform::GetTickCount();
    ASSERT_LT(static_cast<uint32_t>(fine - coarse), 1000u) << "coarse ahead or far behind";
  }
  platform::ScopedTickSource fixed(&FixedTick);
  EXPECT_EQ(platform::GetCoarseTickCount(), 0xFFFFFFF0u);
}

// A wait that nothing ends early moves the test clock on by its time-out; a
// ready descriptor ends it at once and leaves the clock alone.
TEST(Ticks, TestClockWaitsWithoutSleeping) {
  platform::TestClock clock(0xFFFFFF00u);
  EXPECT_EQ(platform::GetTickCount(), 0xFFFFFF00u);
  platform::SleepMilliseconds(0x180);
  EXPECT_EQ(clock.Now(), 0x80u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pollfd watch{fds[0], POLLIN, 0};
  EXPECT_EQ(platform::WaitForDescriptors(&watch, 1, 5000), 0);
  EXPECT_EQ(clock.Now(), 0x80u + 5000u);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(platform::WaitForDescriptors(&watch, 1, 5000), 1);
  EXPECT_EQ(clock.Now(), 0x80u + 5000u);
  close(fds[0]);
  close(fds[1]);
  EXPECT_THROW(platform::TestClock second, std::logic_error);
}

}  // namespace
