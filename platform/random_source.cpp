// The random source over getrandom(2).
#include "platform/random_source.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// Supplies random bytes through a replaceable function pointer, with KernelRandom standing in
// while it is null. FillRandom loads the pointer once, so the null test and the call agree even if
// SetRandomSource runs in between.
std::atomic<RandomSource> g_source{nullptr};

bool KernelRandom(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked for; the next round fills the rest.
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool FillRandom(void* buffer, size_t count) {
  RandomSource source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source(buffer, count) : KernelRandom(buffer, count);
}

void SetRandomSource(RandomSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace platform
