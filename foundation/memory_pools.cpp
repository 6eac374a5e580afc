// Size-class pools. A chunk is [link to previous chunk | block 0 | block 1 |
// ...]; a free block holds the link to the next free block in its first
// bytes. Links are native pointers, stored with memcpy so that nothing
// depends on the block's alignment beyond what the chunk gives.
#include "foundation/memory_pools.h"
#include "foundation/lock_guard.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

void* LoadLink(const void* at) {
  void* p;
  std::memcpy(&p, at, sizeof p);
  return p;
}

// The link goes through memcpy, so it overwrites the first bytes of whatever is there; only a
// chunk header or a block no longer in use may be passed.
void StoreLink(void* at, void* link) { std::memcpy(at, &link, sizeof link); }

std::atomic<TqbMemoryPool*> g_pool_table[kqbPoolClassCount];
std::mutex g_pool_table_mutex;  // only taken to create a class's pool
// Starts not yet matched by an end; read and changed only under g_pool_table_mutex.
int g_init_count = 0;

// Laid out like a pooled string, a length byte of 0 and then the 0 terminator. It is recognised by
// its address, not by its content.
constexpr unsigned char kEmptyShortStr[2] = {0, 0};

}  // namespace

// The offset 28 makes the two ranges meet: 1024 gives 1023 / 32 = 31, 1025 gives 1024 / 256 + 28 =
// 32, and 16384 gives 63 + 28 = 91, the last class. Size 0 shares class 0.
int qbPoolClassOf(size_t size) {
  if (size == 0) return 0;
  if (size <= 1024) return static_cast<int>((size - 1) / 32);
  if (size <= kqbMaxPooledBlock) return static_cast<int>((size - 1) / 256 + 28);
  return -1;
}

// Inverse of qbPoolClassOf, giving the largest size of the class: class 31 gives 1024, class 32
// gives 5 * 256 = 1280.
size_t qbPoolClassBlockSize(int cls) {
  if (cls < 32) return static_cast<size_t>(cls + 1) * 32;
  return static_cast<size_t>(cls - 28 + 1) * 256;
}

TqbMemoryPool::TqbMemoryPool(int32_t block_size, int32_t blocks_per_chunk) {
  block_size_ = std::max<int32_t>(block_size, static_cast<int32_t>(sizeof(void*)));
  blocks_per_chunk_ = std::max<int32_t>(blocks_per_chunk, 1);
  // The product is formed in 64 bits so that large arguments cannot overflow. With 1024 blocks
  // asked for, 32-byte blocks fill 32768 exactly and stay; 1280-byte blocks drop to 25, a chunk of
  // 32016 bytes with its header.
  if (static_cast<int64_t>(blocks_per_chunk_) * block_size_ > kqbMaxChunkPayload) {
    blocks_per_chunk_ = std::max<int32_t>(kqbMaxChunkPayload / block_size_, 1);
  }
  chunk_bytes_ = blocks_per_chunk_ * block_size_ + kqbChunkHeader;
}

TqbMemoryPool::~TqbMemoryPool() {
  TqbLockGuard guard(padlock_);
  while (chunks_ != nullptr) {
    // The link lies inside the chunk, so it must be read before the chunk is released.
    void* previous = LoadLink(chunks_);
    ::operator delete(chunks_, std::align_val_t{16});
    chunks_ = previous;
  }
  free_chain_ = nullptr;
}

// The new chain replaces free_chain_ rather than extending it, so the free chain must be empty on
// entry, as it is when GetBlockNoLock calls. The allocation comes before any member changes, so a
// throw leaves both chains intact.
void TqbMemoryPool::AddChunk() {
  auto* chunk = static_cast<unsigned char*>(
      ::operator new(static_cast<size_t>(chunk_bytes_), std::align_val_t{16}));
  StoreLink(chunk, chunks_);
  chunks_ = chunk;
  unsigned char* block = chunk + kqbChunkHeader;
  void* previous = nullptr;
  for (int32_t i = 0; i < blocks_per_chunk_; ++i, block += block_size_) {
    StoreLink(block, previous);
    previous = block;
  }
  free_chain_ = previous;  // the last block of the chunk
}

int32_t TqbMemoryPool::chunk_count() const {
  int32_t n = 0;
  for (void* c = chunks_; c != nullptr; c = LoadLink(c)) ++n;
  return n;
}

void* TqbMemoryPool::GetBlockNoLock() {
  if constexpr (kqbPoolsUseHeap) {
    return ::operator new(static_cast<size_t>(block_size_), std::align_val_t{16});
  }
  if (free_chain_ == nullptr) AddChunk();
  void* block = free_chain_;
  // The next link must be taken now, because the caller will overwrite the block's first bytes.
  free_chain_ = LoadLink(block);
  return block;
}

void* TqbMemoryPool::GetBlock() {
  TqbLockGuard guard(padlock_);
  return GetBlockNoLock();
}

void TqbMemoryPool::PutBlock(void*& block) {
  if (block == nullptr) return;
  if constexpr (kqbPoolsUseHeap) {
    ::operator delete(block, std::align_val_t{16});
    block = nullptr;
    return;
  }
  TqbLockGuard guard(padlock_);
  StoreLink(block, free_chain_);
  free_chain_ = block;
  block = nullptr;
}

TqbMemoryPool* qbPoolOfClass(int cls) {
  if (cls < 0 || cls >= kqbPoolClassCount) return nullptr;
  return g_pool_table[cls].load(std::memory_order_acquire);
}

namespace {

TqbMemoryPool& PoolForClass(int cls) {
  TqbMemoryPool* pool = g_pool_table[cls].load(std::memory_order_acquire);
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a fully built pool, without taking the mutex.
  if (pool != nullptr) return *pool;
  std::lock_guard<std::mutex> guard(g_pool_table_mutex);
  // Another thread may have created the pool while this one waited. Relaxed order is enough, since
  // the mutex already orders the two.
  pool = g_pool_table[cls].load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = new TqbMemoryPool(static_cast<int32_t>(qbPoolClassBlockSize(cls)),
                             kqbDefaultBlocksPerChunk);
    g_pool_table[cls].store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace

void* qbPoolAlloc(size_t size) {
  const int cls = qbPoolClassOf(size);
  if (cls < 0) return ::operator new(size, std::align_val_t{16});
  return PoolForClass(cls).GetBlock();
}

void qbPoolFree(void*& block, size_t size) {
  if (block == nullptr) return;
  // The block carries no size of its own, so |size| alone picks the pool or the heap; a size from
  // another class would put the block on the wrong free chain.
  const int cls = qbPoolClassOf(size);
  if (cls < 0) {
    ::operator delete(block, std::align_val_t{16});
    return;
  }
  PoolForClass(cls).PutBlock(block);
}

void* qbAllocZeroed(size_t n) {
  // calloc may return null for 0 bytes, which would look like a failure, so one byte is requested.
  void* p = std::calloc(n == 0 ? 1 : n, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void qbInitLowLevelBase() {
  std::lock_guard<std::mutex> guard(g_pool_table_mutex);
  // The table starts out empty (static zero initialisation); a class's pool
  // is created on first use, also before the first start.
  ++g_init_count;
}

void qbDoneLowLevelBase() {
  std::lock_guard<std::mutex> guard(g_pool_table_mutex);
  if (g_init_count == 0) return;
  // Only the end that matches the first start goes on: after two starts, the first end frees
  // nothing.
  if (--g_init_count > 0) return;
  for (auto& entry : g_pool_table) {
    // Each entry is left null, so a later request builds a new pool. Deleting the null of an
    // unused class does nothing.
    delete entry.exchange(nullptr, std::memory_order_acq_rel);
  }
}

qbHeapShortStr qbHeapShortStrEmpty() { return kEmptyShortStr; }

qbHeapShortStr qbHeapShortStrNew(std::string_view s) {
  const size_t n = std::min<size_t>(s.size(), 255);
  if (n == 0) return kEmptyShortStr;
  auto* p = static_cast<unsigned char*>(qbPoolAlloc(n + 2));
  p[0] = static_cast<unsigned char>(n);
  std::memcpy(p + 1, s.data(), n);
  p[n + 1] = 0;
  return p;
}

void qbHeapShortStrFree(qbHeapShortStr& p) {
  if (p != nullptr && p != kEmptyShortStr) {
    void* block = const_cast<unsigned char*>(p);
    // The size is rebuilt from the length byte, which must therefore be unchanged since
    // qbHeapShortStrNew: length 30 means 32 bytes and class 0, length 31 means 33 bytes and class
    // 1.
    qbPoolFree(block, static_cast<size_t>(p[0]) + 2);
  }
  p = nullptr;
}

std::string_view qbHeapShortStrView(qbHeapShortStr p) {
  if (p == nullptr) return {};
  // The length byte sets the extent, so 0 bytes within the text are kept. The view points into the
  // block and ends with it.
  return std::string_view(reinterpret_cast<const char*>(p + 1), p[0]);
}
