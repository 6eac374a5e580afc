// Millisecond tick counter over CLOCK_MONOTONIC; waits over poll(2).
#include "platform/ticks.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace platform {
namespace {

// Provides millisecond ticks and descriptor waits, each through a replaceable function pointer
// that falls back to the system when null. SleepMilliseconds is a wait on no descriptors, so a
// replaced wait source governs sleeps too. TestClock installs TestTick and TestWait together,
// which share g_test_tick: a wait that finds nothing ready moves the tick forward instead of
// taking real time.
std::atomic<TickSource> g_source{nullptr};
std::atomic<WaitSource> g_wait{nullptr};

uint64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t MonotonicTicks() {
  return static_cast<uint32_t>(MonotonicMilliseconds());  // wraps modulo 2^32 by design
}

// The coarse clock trades resolution for a cheaper read. Both clocks count from the same start, so
// the fallback stays on the same scale.
uint32_t CoarseMonotonicTicks() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return MonotonicTicks();
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

int PollWait(pollfd* fds, size_t count, int timeout_ms) {
  // Kept in 64 bits, so the elapsed time is right even when the 32-bit tick wraps during the wait.
  const uint64_t start = MonotonicMilliseconds();
  int left = timeout_ms;
  for (;;) {
    const int n = ::poll(fds, static_cast<nfds_t>(count), left);
    if (n >= 0 || errno != EINTR) return n;
    if (timeout_ms < 0) continue;
    const uint64_t spent = MonotonicMilliseconds() - start;
    if (spent >= static_cast<uint64_t>(timeout_ms)) return 0;
    // Only the remainder is waited for, so repeated signals cannot stretch the timeout: 1000 ms
    // interrupted after 300 goes on with 700.
    left = static_cast<int>(static_cast<uint64_t>(timeout_ms) - spent);
  }
}

// The test clock's state: one clock at a time.
std::atomic<uint32_t> g_test_tick{0};
std::atomic<bool> g_test_clock_live{false};

uint32_t TestTick() { return g_test_tick.load(std::memory_order_acquire); }

int TestWait(pollfd* fds, size_t count, int timeout_ms) {
  // An endless wait has no length to add to the tick, so it really blocks until a descriptor is
  // ready.
  if (timeout_ms < 0) return PollWait(fds, count, -1);
  const int ready = count == 0 ? 0 : PollWait(fds, count, 0);
  if (ready != 0) return ready;
  // The whole timeout passes at once, and only when nothing was ready; a ready descriptor or an
  // error leaves the tick alone.
  g_test_tick.fetch_add(static_cast<uint32_t>(timeout_ms), std::memory_order_acq_rel);
  return 0;
}

}  // namespace

uint32_t GetTickCount() {
  TickSource source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : MonotonicTicks();
}

uint32_t GetCoarseTickCount() {
  TickSource source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : CoarseMonotonicTicks();
}

void SetTickSource(TickSource source) { g_source.store(source, std::memory_order_release); }

int WaitForDescriptors(pollfd* fds, size_t count, int timeout_ms) {
  WaitSource source = g_wait.load(std::memory_order_acquire);
  return source != nullptr ? source(fds, count, timeout_ms) : PollWait(fds, count, timeout_ms);
}

void SleepMilliseconds(uint32_t ms) {
  // Cut to poll's range: about 24.8 days per call at most.
  const int timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
  WaitForDescriptors(nullptr, 0, timeout);
}

void SetWaitSource(WaitSource source) { g_wait.store(source, std::memory_order_release); }

TestClock::TestClock(uint32_t start) {
  // The exchange tests and claims in one step. A second clock throws before touching the tick or
  // sources, and its destructor does not run, so the live clock is undisturbed.
  if (g_test_clock_live.exchange(true)) throw std::logic_error("a test clock is live already");
  // The tick is set before TestTick is installed, so no reader gets a previous clock's value.
  g_test_tick.store(start, std::memory_order_release);
  SetTickSource(&TestTick);
  SetWaitSource(&TestWait);
}

TestClock::~TestClock() {
  SetWaitSource(nullptr);
  SetTickSource(nullptr);
  // Released last: a clock created earlier could have its own sources removed by this destructor.
  g_test_clock_live.store(false);
}

uint32_t TestClock::Now() const { return TestTick(); }

void TestClock::Set(uint32_t tick) { g_test_tick.store(tick, std::memory_order_release); }

void TestClock::Advance(uint32_t ms) { g_test_tick.fetch_add(ms, std::memory_order_acq_rel); }

}  // namespace platform
