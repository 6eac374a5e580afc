// Millisecond tick counter, and the one place where the engine sleeps.
//
// The engine measures intervals with a 32-bit millisecond counter that wraps
// to 0 after about 49.7 days, as the original system's did; every user of it
// must therefore compare ticks with wrap-safe arithmetic. The counter starts
// at an arbitrary value and only ever moves forward (modulo 2^32). Tests may
// replace the clock with a source of their own.
//
// Every blocking wait of the engine (the message wait of
// platform/window_messages.h, a plain sleep) goes through WaitForDescriptors,
// which has poll(2)'s contract. A TestClock replaces both the tick and that
// wait: a wait that no descriptor ends early then moves the test clock on by
// its whole time-out at once instead of sleeping, so that tests of timers and
// time-outs run at full speed and see exact tick values.
#ifndef QB_PLATFORM_TICKS_H_
#define QB_PLATFORM_TICKS_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Returns the current tick: milliseconds of a monotonic clock, modulo 2^32,
// or the value of the installed test source.
uint32_t GetTickCount();
// The same clock read cheaply: the monotonic clock as the kernel last
// updated it (its coarse form), at most a few milliseconds behind
// GetTickCount and never ahead of it; the installed test source when there
// is one. For stamps taken at every message, where a few milliseconds do
// not matter.
uint32_t GetCoarseTickCount();

// A replacement clock for tests.
using TickSource = uint32_t (*)();

// Installs |source| as the clock; nullptr restores the monotonic clock.
// Thread-safe; affects every thread.
void SetTickSource(TickSource source);

// Installs |source| for the lifetime of the guard and restores the real clock
// afterwards.
class ScopedTickSource {
 public:
  explicit ScopedTickSource(TickSource source) { SetTickSource(source); }
  ~ScopedTickSource() { SetTickSource(nullptr); }
  ScopedTickSource(const ScopedTickSource&) = delete;
  ScopedTickSource& operator=(const ScopedTickSource&) = delete;
};

// ---- Waiting ------------------------------------------------------------------

// Waits as poll(2) does: until one of the |count| descriptors is ready or
// |timeout_ms| milliseconds have passed (negative: no limit; 0: only looks).
// Returns the number of ready descriptors (their revents set), 0 on time-out,
// -1 with errno on failure. An interrupted wait goes on for the time left.
// |fds| may be null when |count| is 0, which makes a plain sleep.
int WaitForDescriptors(pollfd* fds, size_t count, int timeout_ms);

// Sleeps |ms| milliseconds through WaitForDescriptors.
void SleepMilliseconds(uint32_t ms);

// A replacement for WaitForDescriptors, with its contract.
using WaitSource = int (*)(pollfd* fds, size_t count, int timeout_ms);

// Installs |source| as the wait; nullptr restores poll(2). Thread-safe;
// affects every thread.
void SetWaitSource(WaitSource source);

// A clock for tests: while it lives, GetTickCount answers its tick, which
// moves only when the test sets or advances it or when a wait runs out. A wait
// with a time-out first looks at its descriptors; when none is ready it
// advances the tick by the whole time-out and returns 0 at once, without
// sleeping. A wait without a time-out blocks until a descriptor is ready
// (another thread's post wakes it), leaving the tick alone.
// At most one TestClock exists at a time; it installs itself on construction
// and restores the real clock and wait when destroyed. The tick may be read
// and moved from any thread.
class TestClock {
 public:
  explicit TestClock(uint32_t start = 1000);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  uint32_t Now() const;
  void Set(uint32_t tick);
  // Moves the tick on by |ms| (modulo 2^32).
  void Advance(uint32_t ms);
};

}  // namespace platform

#endif  // QB_PLATFORM_TICKS_H_
