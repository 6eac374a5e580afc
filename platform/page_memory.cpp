// Page memory: populated anonymous regions and the physical memory size.
#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void* MapPopulatedRegion(size_t bytes) {
  void* region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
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
