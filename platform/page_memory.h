// Memory for page caches: large regions of anonymous memory, brought in a
// stretch at a time, and the size of the machine's memory.
//
// A region is mapped private and zero-filled; Populate brings a stretch of it
// in at once (one system call where touching fresh memory page by page costs
// a fault per 4 KB), so that a cache can bring in memory just ahead of its
// use. Nothing here keeps state; callers keep their regions and give them
// back.
#ifndef QB_PLATFORM_PAGE_MEMORY_H_
#define QB_PLATFORM_PAGE_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// A region of |bytes| (a multiple of the system's page size), or null when
// the system refuses it.
void* MapRegion(size_t bytes);
// Brings [start, start + bytes) of a region in; a system that cannot leaves
// the pages to come in at their first touch.
void Populate(void* start, size_t bytes);
// Gives back a region of MapRegion with the size it was asked for.
void UnmapRegion(void* region, size_t bytes);

// The machine's physical memory in bytes (0 when the system does not say).
int64_t PhysicalMemoryBytes();

}  // namespace platform

#endif  // QB_PLATFORM_PAGE_MEMORY_H_
