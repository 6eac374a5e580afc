// Memory for page caches: large regions of anonymous memory, and the size of
// the machine's memory.
//
// A region is mapped private and populated at once (MAP_POPULATE): one system
// call brings in every page of it, where touching fresh memory page by page
// costs a fault per 4 KB. Regions are page-aligned and zero-filled. Nothing
// here keeps state; callers keep their regions and give them back.
#ifndef QB_PLATFORM_PAGE_MEMORY_H_
#define QB_PLATFORM_PAGE_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// A populated region of |bytes| (a multiple of the system's page size), or
// null when the system refuses it.
void* MapPopulatedRegion(size_t bytes);
// Gives back a region of MapPopulatedRegion with the size it was asked for.
void UnmapRegion(void* region, size_t bytes);

// The machine's physical memory in bytes (0 when the system does not say).
int64_t PhysicalMemoryBytes();

}  // namespace platform

#endif  // QB_PLATFORM_PAGE_MEMORY_H_
