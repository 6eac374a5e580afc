// Page memory: anonymous regions, populated a stretch at a time, and the
// physical memory size.
#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void* MapRegion(size_t bytes) {
  void* region =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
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
