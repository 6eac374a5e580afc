// Millisecond tick counter over CLOCK_MONOTONIC.
#include "platform/ticks.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<TickSource> g_source{nullptr};

uint32_t MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                      static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps modulo 2^32 by design
}

}  // namespace

uint32_t GetTickCount() {
  TickSource source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : MonotonicTicks();
}

void SetTickSource(TickSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace platform
