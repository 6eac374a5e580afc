// Page memory: anonymous regions, populated a stretch at a time, and the
// physical memory size.
#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr size_t kHugePageBytes = size_t{2} << 20;
}  // namespace

void* MapRegion(size_t bytes) {
  void* region =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // A large region may be backed by huge pages: a cache of gigabytes then
  // costs far fewer address-translation misses. (A failure changes nothing.)
  if (bytes >= kHugePageBytes) ::madvise(region, bytes, MADV_HUGEPAGE);
#endif
  return region;
}

void Populate(void* start, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(start, bytes, MADV_POPULATE_WRITE);  // a failure leaves the faults
#else
  (void)start;
  (void)bytes;
#endif
}

void UnmapRegion(void* region, size_t bytes) {
  if (region != nullptr) ::munmap(region, bytes);
}

int64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<int64_t>(pages) * page_size;
}

}  // namespace platform
