// Fixed-size memory pools and the pooled allocator.
//
// The engine takes its many small, short-lived blocks (object instances, list
// keys, record and key buffers, queued messages) from 92 size classes, one
// pool per class, so that allocation and release are a pointer swap:
//   size 1..1024:      class (n - 1) / 32,       blocks of n rounded up to 32
//   size 1025..16384:  class (n - 1) / 256 + 28, blocks of n rounded up to 256
//   larger:            no class; the block comes from the heap.
// A pool takes memory from the heap in chunks of at most 32 KB of blocks and
// gives it back only when the pool is destroyed. The last block freed in a
// class is the first handed out again.
//
// When built with QB_POOL_USE_HEAP (the sanitizer build) every block goes to
// and from the heap on its own, so that the sanitizers can watch each one; the
// size classes and the interfaces stay the same.
#ifndef QB_FOUNDATION_MEMORY_POOLS_H_
#define QB_FOUNDATION_MEMORY_POOLS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/padlock.h"

#if defined(QB_POOL_USE_HEAP) && QB_POOL_USE_HEAP
inline constexpr bool kqbPoolsUseHeap = true;
#else
inline constexpr bool kqbPoolsUseHeap = false;
#endif

// Largest block served by the pools, and the number of size classes.
inline constexpr size_t kqbMaxPooledBlock = 16384;
inline constexpr int kqbPoolClassCount = 92;
// Blocks per chunk that the allocator asks of its pools.
inline constexpr int32_t kqbDefaultBlocksPerChunk = 1024;
// Bytes of blocks a chunk may hold at most, and the chunk's link header
// (pointer-sized, rounded to 16 so that blocks keep 16-byte alignment).
inline constexpr int32_t kqbMaxChunkPayload = 32768;
inline constexpr int32_t kqbChunkHeader = 16;

// Size class of a request of |size| bytes (1..16384), or -1 for the heap.
int qbPoolClassOf(size_t size);
// Block size of class |cls| (0..91).
size_t qbPoolClassBlockSize(int cls);

// One size class: a chain of chunks and a chain of free blocks, both linked
// through their first pointer-sized bytes.
class TqbMemoryPool {
 public:
  // block_size is raised to at least a pointer's size; blocks_per_chunk is
  // lowered so that a chunk's blocks fit in 32 KB. No chunk is taken yet.
  TqbMemoryPool(int32_t block_size, int32_t blocks_per_chunk);
  // Gives every chunk back to the heap. Blocks still in use become invalid.
  ~TqbMemoryPool();
  TqbMemoryPool(const TqbMemoryPool&) = delete;
  TqbMemoryPool& operator=(const TqbMemoryPool&) = delete;

  // A block of block_size() bytes, under the padlock; contents undefined.
  // Throws std::bad_alloc when a new chunk cannot be had (the pool is then
  // unchanged).
  void* GetBlock();
  // As GetBlock, for a caller that holds Lock().
  void* GetBlockNoLock();
  // Returns |block| (from this pool) and sets the caller's pointer to null.
  void PutBlock(void*& block);
  void Lock() { padlock_.Lock(); }
  void Unlock() { padlock_.Unlock(); }
  // Takes one more chunk from the heap and puts its blocks on the free chain,
  // so that they are handed out from the highest address down.
  void AddChunk();

  int32_t block_size() const { return block_size_; }
  int32_t blocks_per_chunk() const { return blocks_per_chunk_; }
  int32_t chunk_bytes() const { return chunk_bytes_; }
  // Number of chunks taken so far.
  int32_t chunk_count() const;

 private:
  int32_t block_size_;
  int32_t blocks_per_chunk_;
  int32_t chunk_bytes_;
  void* chunks_ = nullptr;      // newest chunk; each links to the one before
  void* free_chain_ = nullptr;  // first free block
  TqbPadLock padlock_;
};

// A block of at least |size| bytes (size >= 1); contents undefined. Blocks up
// to 16384 bytes come from the class pools, larger ones from the heap. Throws
// std::bad_alloc when memory runs out.
void* qbPoolAlloc(size_t size);
// Returns a block; |size| must be the size given to qbPoolAlloc. A pooled
// block's pointer is set to null; a heap block's pointer is left as it was.
void qbPoolFree(void*& block, size_t size);
// Convenience for typed pointers.
template <typename T>
void qbPoolFree(T*& block, size_t size) {
  void* p = block;
  qbPoolFree(p, size);
  block = static_cast<T*>(p);
}

// n zeroed bytes from the heap, not pooled; release with std::free.
void* qbAllocZeroed(size_t n);

// The pool of class |cls|, or null when that class has not been used yet.
TqbMemoryPool* qbPoolOfClass(int cls);

// Unit start and end: the first start clears the pool table; the last end
// frees every pool.
void qbInitLowLevelBase();
void qbDoneLowLevelBase();

// Heap short strings: a pooled block of length + 2 bytes, holding the length
// byte, the characters and a 0 byte. The empty string is one shared constant
// that is never allocated or freed.
using qbHeapShortStr = const unsigned char*;

// A copy of |s| (cut to 255 characters), or the shared empty string.
qbHeapShortStr qbHeapShortStrNew(std::string_view s);
// Frees |p| unless it is null or the shared empty string; clears |p|.
void qbHeapShortStrFree(qbHeapShortStr& p);
// The text of a heap short string (empty for null).
std::string_view qbHeapShortStrView(qbHeapShortStr p);
// The shared empty string.
qbHeapShortStr qbHeapShortStrEmpty();

#endif  // QB_FOUNDATION_MEMORY_POOLS_H_
