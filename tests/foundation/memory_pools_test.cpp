/*
 * Checks the block pools from the choice of a size class through chunk layout to allocation and
 * freeing, then the length-prefixed heap strings. A freed block is expected back on the next
 * request of its class, and the checks of that reuse run only where kqbPoolsUseHeap is false.
 * Freeing can clear the caller's pointer, so the tests keep copies to compare with.
 */
#include "foundation/memory_pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(MemoryPools, SizeClasses) {
  // Up to 1024 bytes the classes step by 32, so 33 bytes take class 1 with 64-byte blocks. Above
  // that they step by 256: 1025 takes class 32 with 1280, and 16384 takes 31 + 15360 / 256 = 91.
  struct Case {
    size_t size;
    int cls;
    size_t block;
  };
  const Case cases[] = {
      {1, 0, 32},       {32, 0, 32},        {33, 1, 64},        {1024, 31, 1024},
      {1025, 32, 1280}, {1280, 32, 1280},   {1281, 33, 1536},   {16384, 91, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(qbPoolClassOf(c.size), c.cls);
    EXPECT_EQ(qbPoolClassBlockSize(c.cls), c.block);
  }
  EXPECT_EQ(qbPoolClassOf(16385), -1);
}

TEST(MemoryPools, ChunkGeometry) {
  struct Case {
    int32_t block;
    int32_t per_chunk;
  };
  // Blocks of 1280 bytes stop at 25 per chunk, 32000 bytes, as a 26th would pass the 32768 that
  // the rows for 32, 64 and 16384 fill exactly.
  const Case cases[] = {{32, 1024}, {64, 512}, {1280, 25}, {16384, 2}, {1, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    TqbMemoryPool pool(c.block, kqbDefaultBlocksPerChunk);
    EXPECT_EQ(pool.blocks_per_chunk(), c.per_chunk);
    EXPECT_LE(pool.blocks_per_chunk() * pool.block_size(), kqbMaxChunkPayload);
    EXPECT_EQ(pool.chunk_bytes(), pool.blocks_per_chunk() * pool.block_size() + kqbChunkHeader);
  }
}

TEST(MemoryPools, PoolReuseOrderAndChunks) {
  if (kqbPoolsUseHeap) GTEST_SKIP() << "blocks come from the heap in this build";
  TqbMemoryPool pool(16384, kqbDefaultBlocksPerChunk);
  void* a = pool.GetBlock();
  void* b = pool.GetBlock();
  EXPECT_EQ(pool.chunk_count(), 1);
  EXPECT_GT(a, b);  // a new chunk hands out from the highest address down
  void* c = pool.GetBlock();
  EXPECT_EQ(pool.chunk_count(), 2);  // every second 16 KB block takes a chunk
  void* saved = b;
  pool.PutBlock(b);
  EXPECT_EQ(b, nullptr);
  void* again = pool.GetBlock();
  EXPECT_EQ(again, saved);  // last freed, first given out
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  pool.PutBlock(a);
  pool.PutBlock(c);
  pool.PutBlock(again);
}

TEST(MemoryPools, AllocatorRoundTripsEveryClassAndTheHeap) {
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t size : {size_t{1}, size_t{32}, size_t{33}, size_t{1024}, size_t{1025},
                      size_t{16384}, size_t{16385}, size_t{100000}}) {
    void* p = qbPoolAlloc(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, size);  // the whole requested size is usable
    blocks.emplace_back(p, size);
  }
  // Every block is still held here, so a repeated address would mean memory with two owners.
  std::set<void*> distinct;
  for (auto& [p, size] : blocks) distinct.insert(p);
  EXPECT_EQ(distinct.size(), blocks.size());
  for (auto& [p, size] : blocks) {
    void* q = p;
    qbPoolFree(q, size);
    if (size <= kqbMaxPooledBlock) {
      EXPECT_EQ(q, nullptr);
    } else {
      EXPECT_EQ(q, p);  // heap blocks leave the pointer as it was
    }
  }
  if (!kqbPoolsUseHeap) {
    void* p = qbPoolAlloc(40);
    void* q = p;
    // Sizes 40 and 64 share class 1. The call clears q, while p keeps the address for the
    // comparison.
    qbPoolFree(q, 40);
    EXPECT_EQ(qbPoolAlloc(64), p);  // same class: same memory comes back
    qbPoolFree(p, 64);
  }
}

TEST(MemoryPools, ZeroedHeapBlock) {
  auto* p = static_cast<unsigned char*>(qbAllocZeroed(100));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  std::free(p);
}

TEST(HeapShortStr, CopiesCutsAndSharesTheEmptyString) {
  qbHeapShortStr empty = qbHeapShortStrNew("");
  EXPECT_EQ(empty, qbHeapShortStrEmpty());
  qbHeapShortStrFree(empty);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(qbHeapShortStrView(qbHeapShortStrEmpty()), "");  // still intact

  qbHeapShortStr s = qbHeapShortStrNew("TABLE");
  // Byte 0 holds the length, bytes 1 to 5 the text, and byte 6 the closing 0.
  EXPECT_EQ(s[0], 5);
  EXPECT_EQ(s[6], 0);
  EXPECT_EQ(qbHeapShortStrView(s), "TABLE");
  qbHeapShortStrFree(s);
  EXPECT_EQ(s, nullptr);

  // A one-byte length can count no further than 255, so the other 45 characters are dropped.
  const std::string long_text(300, 'x');
  qbHeapShortStr cut = qbHeapShortStrNew(long_text);
  EXPECT_EQ(qbHeapShortStrView(cut), std::string(255, 'x'));
  qbHeapShortStrFree(cut);
}

}  // namespace
