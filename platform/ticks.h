// Millisecond tick counter.
//
// The engine measures intervals with a 32-bit millisecond counter that wraps
// to 0 after about 49.7 days, as the original system's did; every user of it
// must therefore compare ticks with wrap-safe arithmetic. The counter starts
// at an arbitrary value and only ever moves forward (modulo 2^32). Tests may
// replace the clock with a source of their own.
#ifndef QB_PLATFORM_TICKS_H_
#define QB_PLATFORM_TICKS_H_

#include <cstdint>

namespace platform {

// Returns the current tick: milliseconds of a monotonic clock, modulo 2^32,
// or the value of the installed test source.
uint32_t GetTickCount();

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

}  // namespace platform

#endif  // QB_PLATFORM_TICKS_H_
