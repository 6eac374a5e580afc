// The buffer manager: pages, their lists, the transactions and the journal.
#include "server/storage/buffer_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "foundation/memory_pools.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/page_memory.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"

namespace {

// Server messages raised here (besides those of the file primitives).
constexpr int32_t kMsgNotATableFile = 48;
constexpr int32_t kMsgEncryptedFile = 50;

constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
// The most blocks a table file may have (2^20 blocks of 4 KB: positions fit
// 32 bits).
constexpr uint32_t kMostBlocksOfAFile = 1u << 20;
constexpr int32_t kListCapacity = 128;
// The entry mark of a page used again (TqbBufferManager::StampEntry).
constexpr uint32_t kHotSince = 0xFFFFFFFFu;
// The least reuse distance, in blocks brought in.
constexpr uint32_t kLeastReuseDistance = 32;
constexpr int32_t kHeaderListCapacity = 32;

// ---- Page buffers --------------------------------------------------------------------
//
// Buffers of the four block sizes come from one arena per size: regions taken
// from the system in growing sizes (16 blocks, doubling up to 32 MB) and cut
// into block-aligned buffers, each stretch of up to 2 MB populated just
// before its first buffer goes out (one system call in place of a fault per
// 4 KB of fresh memory, and no memory brought in far ahead of its use). A buffer let go goes on its arena's free
// chain (linked through its first bytes) and is the next one handed out, so
// page memory is reused and never given back while a buffer manager lives; the
// regions go back to the system when the last buffer manager goes (no buffer
// is out then). Other sizes, and every size in the sanitizer build, come from
// the heap.

constexpr int32_t kArenaBlockSizes[4] = {4096, 8192, 16384, 32768};
constexpr size_t kFirstRegionBlocks = 16;
constexpr size_t kLargestRegion = size_t{32} << 20;
constexpr size_t kPopulateStretch = size_t{2} << 20;

class PageArena {
 public:
  explicit PageArena(int32_t block_size) : block_size_(static_cast<size_t>(block_size)) {}
  ~PageArena() {
    for (const Region& region : regions_) platform::UnmapRegion(region.start, region.bytes);
  }
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  // A buffer of the arena's block size, |zeroed| when it was never handed
  // out (a fresh region is zero-filled); std::bad_alloc when the system has
  // no more memory.
  uint8_t* Get(bool& zeroed) {
    if (free_ != nullptr) {
      uint8_t* buffer = free_;
      std::memcpy(&free_, buffer, sizeof free_);
      zeroed = false;
      return buffer;
    }
    if (next_ == end_) AddRegion();
    if (next_ == populated_) {
      const size_t stretch = std::min<size_t>(kPopulateStretch, static_cast<size_t>(end_ - next_));
      platform::Populate(next_, stretch);
      populated_ = next_ + stretch;
    }
    uint8_t* buffer = next_;
    next_ += block_size_;
    zeroed = true;
    return buffer;
  }
  void Put(uint8_t* buffer) {
    std::memcpy(buffer, &free_, sizeof free_);
    free_ = buffer;
  }

 private:
  struct Region {
    void* start;
    size_t bytes;
  };
  void AddRegion() {
    const size_t bytes = regions_.empty() ? kFirstRegionBlocks * block_size_
                                          : std::min(regions_.back().bytes * 2,
                                                     std::max(kLargestRegion, block_size_));
    regions_.reserve(regions_.size() + 1);
    void* start = platform::MapRegion(bytes);
    if (start == nullptr) throw std::bad_alloc();
    regions_.push_back({start, bytes});
    next_ = static_cast<uint8_t*>(start);
    populated_ = next_;
    end_ = next_ + bytes;
  }

  size_t block_size_;
  std::vector<Region> regions_;
  uint8_t* free_ = nullptr;  // the buffer let go last
  uint8_t* next_ = nullptr;  // the newest region's first buffer not handed out yet
  uint8_t* populated_ = nullptr;  // the end of its populated stretch
  uint8_t* end_ = nullptr;
};

std::mutex g_arenas_mutex;
std::unique_ptr<PageArena> g_arenas[4];
int32_t g_arena_users = 0;

int ArenaIndexOf(int32_t size) {
  for (int i = 0; i < 4; ++i) {
    if (kArenaBlockSizes[i] == size) return i;
  }
  return -1;
}

// A buffer of |size| bytes; |zeroed| tells whether it holds zeros.
uint8_t* AllocBuffer(int32_t size, bool& zeroed) {
  zeroed = false;
  const int i = kqbPoolsUseHeap ? -1 : ArenaIndexOf(size);
  if (i < 0) return static_cast<uint8_t*>(::operator new(static_cast<size_t>(size)));
  std::lock_guard<std::mutex> guard(g_arenas_mutex);
  if (!g_arenas[i]) g_arenas[i] = std::make_unique<PageArena>(kArenaBlockSizes[i]);
  return g_arenas[i]->Get(zeroed);
}

uint8_t* AllocBuffer(int32_t size) {
  bool zeroed = false;
  return AllocBuffer(size, zeroed);
}

void FreeBuffer(uint8_t*& buffer, int32_t size) {
  if (buffer == nullptr) return;
  const int i = kqbPoolsUseHeap ? -1 : ArenaIndexOf(size);
  if (i < 0) {
    ::operator delete(buffer);
  } else {
    std::lock_guard<std::mutex> guard(g_arenas_mutex);
    g_arenas[i]->Put(buffer);
  }
  buffer = nullptr;
}

void AddPoolUser() {
  std::lock_guard<std::mutex> guard(g_arenas_mutex);
  ++g_arena_users;
}

void DropPoolUser() {
  std::lock_guard<std::mutex> guard(g_arenas_mutex);
  if (--g_arena_users == 0) {
    for (auto& arena : g_arenas) arena.reset();
  }
}

// ---- Stored forms --------------------------------------------------------------------

void StoreTag(uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(tag[i]);
}

bool HasTag(const uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  return true;
}

[[noreturn]] void RaiseInvalidRecord() {
  qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgFileInfoInvalid);
}

// Server 0 unless |file| is a live record (open or not).
void CheckRecord(const TqbFileInfo* file) {
  if (file == nullptr || file->tag != kqbFileInfoTag) RaiseInvalidRecord();
}

// Server 0 unless the file's block size is known.
void CheckBlockSize(const TqbFileInfo* file) {
  if (file->block_size <= 0) RaiseInvalidRecord();
}

// Deletes a journal file; a failure changes nothing.
void DeleteQuietly(const std::string& name) {
  try {
    qbDeleteFile(name);
  } catch (const EqbException&) {
  }
}

// A journal marked complete holds the only full after-images of a commit that
// failed part-way: a new journal must not replace it. Raises server 1 (name,
// error 183) for such a file; anything else at the name may be replaced.
void RefuseCompleteJournal(std::string_view name) {
  TqbFileInfoPtr old(qbFileInfoCreate(name, kqbJournalExtension, nullptr));
  try {
    qbFileOpen(old.get(), false, true, false, false);
  } catch (const EqbException&) {
    return;  // none there (or not readable: the create will tell)
  }
  uint8_t head[kqbJournalHeadSize];
  const int32_t got = qbFileRead(old.get(), kqbJournalHeadSize, head);
  if (got == kqbJournalHeadSize && HasTag(head, "JQBH") && platform::LoadU32LE(head + 4) == 1) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {name, platform::kErrorAlreadyExists});
  }
}

void AddDistinct(std::vector<TqbFileInfo*>& files, TqbFileInfo* file) {
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

struct PageKey {
  uint32_t serial;
  uint32_t block;
};

// A page key as one number, in the order of the page lists.
uint64_t IndexKey(uint32_t serial, uint32_t block) {
  return (static_cast<uint64_t>(serial) << 32) | block;
}

}  // namespace

// ---- Pages ---------------------------------------------------------------------------

// One cached block. A free page has no file and no buffer.
class TqbbmRAMPage : public TqbListItem {
 public:
  TqbbmRAMPage() = default;
  ~TqbbmRAMPage() override {
    LeaveOwnerLists(true);
    DropImage();
    FreeBuffer(buffer, buffer_size);
  }

  // By serial, then block number (both unsigned): a stable order.
  int32_t Compare(const void* key) const override {
    const auto* other = static_cast<const PageKey*>(key);
    if (other->serial != key_.serial) return other->serial < key_.serial ? -1 : 1;
    if (other->block != key_.block) return other->block < key_.block ? -1 : 1;
    return 0;
  }
  const void* Key() const override { return &key_; }

  bool IsDirtyFor(uint32_t key) const { return dirty && owner == key; }
  uint32_t Block() const { return key_.block; }
  uint32_t Serial() const { return key_.serial; }
  uint64_t IndexKey() const { return ::IndexKey(key_.serial, key_.block); }
  void SetBlock(uint32_t block) { key_.block = block; }

  // Gives the page to |file| (null: frees it). The same file keeps everything;
  // another gets a buffer of its block size (none while that is unknown), no
  // block, clean. When the buffer cannot be had the page is left free.
  void Reassign(TqbFileInfo* new_file) {
    DropImage();
    if (new_file != nullptr && file == new_file && key_.serial == new_file->serial) return;
    const int32_t size = new_file == nullptr ? 0 : std::max(new_file->block_size, 0);
    file = nullptr;
    key_ = {0, kNoBlock};
    dirty = false;
    owner = 0;
    if (size != buffer_size) Resize(size);
    file = new_file;
    key_.serial = new_file == nullptr ? 0 : new_file->serial;
  }

  // Keeps the page's bytes as its image (the bytes on disk before the first
  // change of a plain transaction).
  void KeepImage() {
    if (image == nullptr) image = AllocBuffer(buffer_size);
    std::memcpy(image, buffer, static_cast<size_t>(buffer_size));
  }
  void DropImage() { FreeBuffer(image, buffer_size); }

  // A buffer of |size| bytes (contents undefined); 0 frees it.
  void Resize(int32_t size) {
    DropImage();
    FreeBuffer(buffer, buffer_size);
    buffer_size = 0;
    if (size > 0) {
      buffer = AllocBuffer(size, zeroed);
      buffer_size = size;
    }
  }

  TqbFileInfo* file = nullptr;
  int32_t buffer_size = 0;
  uint8_t* buffer = nullptr;
  // Dirty for a transaction: the block's bytes on disk, kept at its first
  // change (what tells a changed page from one that is not, and what a failed
  // plain commit takes back); null otherwise.
  uint8_t* image = nullptr;
  uint32_t owner = 0;
  // True while the buffer holds zeros it was handed out with (never filled):
  // a block added at the end of a file needs no clearing then.
  bool zeroed = false;
  // The page's stamp while it is not in the page index (the index keeps it
  // otherwise: TqbBufferManager::StampOf).
  uint32_t stamp = 0;
  // The stamp the page had when it took its place in the recycling order; a
  // page stamped since (a newer stamp) keeps that place until a reuse looks
  // at it.
  uint32_t link_stamp = 0;
  bool dirty = false;
  // Place in one of the buffer manager's recycling orders, and which.
  bool recyclable = false;
  bool hot = false;
  // Index in the buffer manager's block-page list; -1 when not in it.
  int32_t block_slot = -1;
  TqbbmRAMPage* recycle_prev = nullptr;
  TqbbmRAMPage* recycle_next = nullptr;

 private:
  PageKey key_{0, kNoBlock};
};

namespace {

// True when |a| comes before |b| in the recycling order: the smaller stamp
// it was linked with, and among equal stamps the higher page key (the one a
// scan from the end of the block-page list meets first).
bool RecycledBefore(const TqbbmRAMPage* a, const TqbbmRAMPage* b) {
  if (a->link_stamp != b->link_stamp) return a->link_stamp < b->link_stamp;
  return a->IndexKey() > b->IndexKey();
}

}  // namespace

bool qbIsValidBlockSize(int64_t size) {
  return size == 4096 || size == 8192 || size == 16384 || size == 32768;
}

// ---- Transactions --------------------------------------------------------------------

TqbTransactionItem::~TqbTransactionItem() {
  LeaveOwnerLists(true);
  qbFileInfoFree(journal);
}

TqbTransactionList::TqbTransactionList() {
  list_.SetCapacity(32);
}

TqbTransactionList::~TqbTransactionList() = default;

TqbTransactionItem* TqbTransactionList::Add(uint32_t key) {
  auto* item = new TqbTransactionItem(key);
  int32_t index;
  try {
    index = list_.InsertReturnIndex(item);
  } catch (...) {
    delete item;
    throw;
  }
  if (index < 0) {
    delete item;
    RaiseInvalidRecord();
  }
  return item;
}

TqbTransactionItem* TqbTransactionList::Find(uint32_t key) const {
  const int32_t k = qbIdKey(key);
  return static_cast<TqbTransactionItem*>(list_.ItemAtNoLock(list_.FindKeyNoLock(&k)));
}

void TqbTransactionList::Remove(uint32_t key) {
  const int32_t k = qbIdKey(key);
  list_.RemoveByKey(&k);
}

// ---- The buffer manager --------------------------------------------------------------

TqbBufferManager::TqbBufferManager(TqbPadLock* padlock)
    : padlock_(padlock != nullptr ? *padlock : own_padlock_) {
  AddPoolUser();
  all_pages_.SetSorted(false);
  all_pages_.SetCapacity(kListCapacity);
  free_pages_.SetSorted(false);
  free_pages_.SetCapacity(kListCapacity);
  header_pages_.SetCapacity(kHeaderListCapacity);
  SetShares(maximum_pages_);
}

TqbBufferManager::~TqbBufferManager() {
  // The pages (and their buffers) go with the last list that holds them; the
  // buffer pools may go only after that.
  header_pages_.Clear();
  free_pages_.Clear();
  block_pages_.clear();  // holds no page: the all-pages list frees them
  all_pages_.Clear();
  DropPoolUser();
}

void TqbBufferManager::BeginUse() {
  padlock_.Lock();  // held until EndUse
  in_use_bound_ = stamp_counter_ + 1;
}

void TqbBufferManager::EndUse() {
  TqbLockGuard guard(padlock_);
  in_use_bound_ = kqbbmNoBound;
  padlock_.Unlock();  // BeginUse's hold (none when this thread holds none)
}

void TqbBufferManager::SizeFromFilesInUse(int64_t ceiling_bytes) {
  TqbLockGuard guard(padlock_);
  ceiling_bytes_ = std::max<int64_t>(ceiling_bytes, 0);
  limit_seen_ = 0;
  SetShares(ceiling_bytes_ == 0 ? maximum_pages_ : LimitOfFilesInUse());
}

void TqbBufferManager::SetShares(int32_t limit) {
  // The probation share is counted in pages of the largest block size in
  // use (the block size of the pages it holds is not known in advance).
  int64_t largest = 4096;
  for (int32_t i = 0, n = header_pages_.Count(); i < n; ++i) {
    largest = std::max<int64_t>(
        largest, static_cast<const TqbbmRAMPage*>(header_pages_.ItemAt(i))->buffer_size);
  }
  probation_ = static_cast<int32_t>(std::max<int64_t>(kqbProbationBytes / largest, maximum_pages_));
  // A page used again within half the probation share has outlived the
  // uses of one pass: it proves itself before the pass reuses it.
  const uint32_t distance = std::min<uint32_t>(static_cast<uint32_t>(limit) / 8,
                                               static_cast<uint32_t>(probation_) / 2);
  reuse_distance_ = std::max<uint32_t>(distance, kLeastReuseDistance);
  hot_share_ = std::max<int32_t>(
      {static_cast<int32_t>(int64_t{limit} * 5 / 8), limit - probation_, 1});
}

int32_t TqbBufferManager::ProbationShare() const {
  TqbLockGuard guard(padlock_);
  return probation_;
}

uint32_t TqbBufferManager::ReuseDistance() const {
  TqbLockGuard guard(padlock_);
  return reuse_distance_;
}

int32_t TqbBufferManager::HotShare() const {
  TqbLockGuard guard(padlock_);
  return hot_share_;
}

bool TqbBufferManager::AtSoftLimit(int32_t count) {
  if (count < maximum_pages_) return false;
  if (ceiling_bytes_ == 0) return true;
  // Worked out again only when the cache reaches the limit last seen: the
  // files in use may have grown since.
  if (count < limit_seen_) return false;
  limit_seen_ = LimitOfFilesInUse();
  SetShares(limit_seen_);
  return count >= limit_seen_;
}

int32_t TqbBufferManager::PageLimit() const {
  TqbLockGuard guard(padlock_);
  return ceiling_bytes_ == 0 ? maximum_pages_ : LimitOfFilesInUse();
}

int64_t TqbBufferManager::CacheCeiling() const {
  TqbLockGuard guard(padlock_);
  return ceiling_bytes_;
}

int32_t TqbBufferManager::LimitOfFilesInUse() const {
  // Every file in use has its header page cached, which counts its blocks
  // (a word read from the file: taken at most at the largest count a file
  // may have).
  int64_t blocks = 0;
  int64_t largest = 4096;
  for (int32_t i = 0, n = header_pages_.Count(); i < n; ++i) {
    const auto* page = static_cast<const TqbbmRAMPage*>(header_pages_.ItemAt(i));
    if (page->buffer == nullptr || page->buffer_size < kqbBlockHeaderSize + 28) continue;
    blocks += std::min<uint32_t>(platform::LoadU32LE(page->buffer + 24), kMostBlocksOfAFile);
    largest = std::max<int64_t>(largest, page->buffer_size);
  }
  const int64_t ceiling = std::max<int64_t>(ceiling_bytes_ / largest, maximum_pages_);
  return static_cast<int32_t>(
      std::clamp<int64_t>(blocks, maximum_pages_, std::min<int64_t>(ceiling, INT32_MAX)));
}

int32_t qbDefaultCacheMegabytes() {
  const int64_t quarter = (platform::PhysicalMemoryBytes() / 4) >> 20;
  return static_cast<int32_t>(
      std::clamp<int64_t>(quarter, kqbLeastDefaultCacheMegabytes, kqbMostCacheMegabytes));
}

uint32_t TqbBufferManager::StampCounter() const {
  TqbLockGuard guard(padlock_);
  return stamp_counter_;
}

uint32_t TqbBufferManager::InUseBound() const {
  TqbLockGuard guard(padlock_);
  return in_use_bound_;
}

uint64_t TqbBufferManager::RecycleSteps() const {
  TqbLockGuard guard(padlock_);
  return recycle_steps_;
}

size_t TqbBufferManager::PageIndexBytes() const {
  TqbLockGuard guard(padlock_);
  return page_index_.Bytes();
}

void TqbBufferManager::SetReadAheadBytes(int32_t bytes) {
  TqbLockGuard guard(padlock_);
  read_ahead_bytes_ = bytes;
}

void TqbBufferManager::SetStampCounter(uint32_t value) {
  TqbLockGuard guard(padlock_);
  stamp_counter_ = value;
}

int32_t TqbBufferManager::PageCount() const {
  TqbLockGuard guard(padlock_);
  return all_pages_.Count();
}

bool TqbBufferManager::HasTransaction(uint32_t key) const {
  TqbLockGuard guard(padlock_);
  return transactions_.Find(key) != nullptr;
}

bool TqbBufferManager::NeedsFile(uint32_t key, const TqbFileInfo* file) const {
  if (file == nullptr) return false;
  TqbLockGuard guard(padlock_);
  const TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return false;
  if (std::find(item->commit_files.begin(), item->commit_files.end(), file) !=
      item->commit_files.end()) {
    return true;
  }
  return std::any_of(item->dirty_pages.begin(), item->dirty_pages.end(),
                     [&](const TqbbmRAMPage* page) {
                       return page->IsDirtyFor(key) && page->Serial() == file->serial;
                     });
}

TqbbmPageState TqbBufferManager::PageState(const TqbFileInfo* file, uint32_t block) const {
  TqbLockGuard guard(padlock_);
  TqbbmPageState state;
  if (file == nullptr) return state;
  const TqbbmRAMPage* page = FindPage(file, block);
  if (page == nullptr) return state;
  state.cached = true;
  state.dirty = page->dirty;
  state.owner = page->owner;
  state.stamp = StampOf(page);
  state.buffer_size = page->buffer_size;
  state.hot = IsHot(page);
  return state;
}

// ---- The page index ------------------------------------------------------------------

TqbBufferManager::PageIndex::Table* TqbBufferManager::PageIndex::TableOf(uint32_t serial) const {
  if (last_ != nullptr && last_->serial == serial) return last_;
  for (const std::unique_ptr<Table>& table : tables_) {
    if (table->serial == serial) {
      last_ = table.get();
      return last_;
    }
  }
  return nullptr;
}

TqbbmRAMPage* TqbBufferManager::PageIndex::Find(uint64_t key) const {
  const Entry* entry = FindEntry(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
  return entry != nullptr ? entry->page : nullptr;
}

TqbBufferManager::PageIndex::Entry* TqbBufferManager::PageIndex::SlotOf(Table& table,
                                                                        uint32_t block) {
  if (!table.flat.empty()) return block < table.flat.size() ? &table.flat[block] : nullptr;
  const uint32_t at = block >> kChunkShift;
  if (at >= table.chunks.size() || table.chunks[at] == nullptr) return nullptr;
  return &table.chunks[at]->entries[block & (kChunkBlocks - 1)];
}

TqbBufferManager::PageIndex::Entry* TqbBufferManager::PageIndex::FindEntry(uint32_t serial,
                                                                           uint32_t block) const {
  Table* table = TableOf(serial);
  if (table == nullptr) return nullptr;
  Entry* entry = SlotOf(*table, block);
  return entry != nullptr && entry->page != nullptr ? entry : nullptr;
}

void TqbBufferManager::PageIndex::Refresh(const TqbbmRAMPage* page) {
  Entry* entry = FindEntry(page->Serial(), page->Block());
  if (entry != nullptr && entry->page == page) entry->buffer = page->buffer;
}

void TqbBufferManager::PageIndex::MakeFlat(Table& table) {
  std::vector<Entry> flat(table.chunks.size() * kChunkBlocks);
  for (size_t at = 0; at < table.chunks.size(); ++at) {
    if (table.chunks[at] == nullptr) continue;
    std::copy(table.chunks[at]->entries.begin(), table.chunks[at]->entries.end(),
              flat.begin() + static_cast<std::ptrdiff_t>(at * kChunkBlocks));
  }
  table.flat = std::move(flat);
  std::vector<std::unique_ptr<Chunk>>().swap(table.chunks);
}

void TqbBufferManager::PageIndex::MakeChunked(Table& table) {
  std::vector<std::unique_ptr<Chunk>> chunks((table.flat.size() + kChunkBlocks - 1) / kChunkBlocks);
  for (size_t block = 0; block < table.flat.size(); ++block) {
    const Entry& entry = table.flat[block];
    if (entry.page == nullptr) continue;
    std::unique_ptr<Chunk>& chunk = chunks[block >> kChunkShift];
    if (chunk == nullptr) chunk = std::make_unique<Chunk>();
    chunk->entries[block & (kChunkBlocks - 1)] = entry;
    ++chunk->count;
  }
  table.chunks = std::move(chunks);
  std::vector<Entry>().swap(table.flat);
}

void TqbBufferManager::PageIndex::Insert(uint64_t key, TqbbmRAMPage* page, uint32_t since) {
  const auto serial = static_cast<uint32_t>(key >> 32);
  const auto block = static_cast<uint32_t>(key);
  Table* table = TableOf(serial);
  if (table == nullptr) {
    tables_.reserve(tables_.size() + 1);
    auto made = std::make_unique<Table>();
    made->serial = serial;
    table = made.get();
    tables_.push_back(std::move(made));  // reserved: no throw
    last_ = table;
  }
  const Entry entry = {page, page->buffer, page->stamp, since};
  if (!table->flat.empty() && block >= table->flat.size()) {
    // Room for the block and, as files grow at their ends, for more; a
    // block so far beyond the end that the table would be sparse puts it
    // back into chunks.
    const size_t wanted = std::max<size_t>(size_t{block} + 1, table->flat.size() * 3 / 2);
    if (wanted > (table->count + 1) * kFlatFill) {
      MakeChunked(*table);
    } else {
      table->flat.resize(wanted);
    }
  }
  if (!table->flat.empty()) {
    table->flat[block] = entry;
  } else {
    const uint32_t at = block >> kChunkShift;
    if (at >= table->chunks.size()) {
      const size_t wanted = std::max<size_t>(size_t{at} + 1, table->chunks.size() * 3 / 2);
      table->chunks.resize(std::max<size_t>(wanted, 16));
    }
    std::unique_ptr<Chunk>& chunk = table->chunks[at];
    if (chunk == nullptr) chunk = std::make_unique<Chunk>();
    chunk->entries[block & (kChunkBlocks - 1)] = entry;
    ++chunk->count;
  }
  ++table->count;
  if (table->flat.empty() && table->count >= kLeastFlatPages &&
      table->count * 2 >= table->chunks.size() * kChunkBlocks) {
    try {
      MakeFlat(*table);
    } catch (const std::bad_alloc&) {
      // Stays in chunks: as sound, one index slower.
    }
  }
}

void TqbBufferManager::PageIndex::Erase(uint64_t key) {
  Table* table = TableOf(static_cast<uint32_t>(key >> 32));
  const auto block = static_cast<uint32_t>(key);
  Entry* entry = table != nullptr ? SlotOf(*table, block) : nullptr;
  if (entry == nullptr || entry->page == nullptr) return;
  entry->page->stamp = entry->stamp;
  *entry = {};
  if (table->flat.empty()) {
    std::unique_ptr<Chunk>& chunk = table->chunks[block >> kChunkShift];
    if (--chunk->count == 0) chunk.reset();
  }
  if (--table->count == 0) {
    // The file's last page went: so does its table.
    if (last_ == table) last_ = nullptr;
    tables_.erase(
        std::find_if(tables_.begin(), tables_.end(),
                     [table](const std::unique_ptr<Table>& t) { return t.get() == table; }));
    return;
  }
  if (!table->flat.empty() && table->count * kFlatFill < table->flat.size()) {
    try {
      MakeChunked(*table);
    } catch (const std::bad_alloc&) {
      // Stays flat until a later removal finds the memory.
    }
  }
}

size_t TqbBufferManager::PageIndex::Bytes() const {
  size_t bytes = tables_.capacity() * sizeof(std::unique_ptr<Table>);
  for (const std::unique_ptr<Table>& table : tables_) {
    bytes += sizeof(Table) + table->flat.capacity() * sizeof(Entry) +
             table->chunks.capacity() * sizeof(std::unique_ptr<Chunk>);
    for (const std::unique_ptr<Chunk>& chunk : table->chunks) {
      if (chunk != nullptr) bytes += sizeof(Chunk);
    }
  }
  return bytes;
}

// ---- The buffer manager (continued) ----------------------------------------------------

uint32_t TqbBufferManager::NextStamp() {
  if (++stamp_counter_ == 0) {
    // The counter wrapped: every cached page becomes equally old, and inside
    // an engine operation every one of them is pinned until it ends.
    for (int32_t i = 0, n = header_pages_.Count(); i < n; ++i) {
      SetStamp(static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(i)), 1);
    }
    for (TqbbmRAMPage* page : block_pages_) SetStamp(page, 1);
    newest_link_stamp_ = 0;
    RebuildRecycleOrder();
    if (in_use_bound_ != kqbbmNoBound) in_use_bound_ = 1;
    stamp_counter_ = 2;
  }
  return stamp_counter_;
}

uint32_t TqbBufferManager::StampOf(const TqbbmRAMPage* page) const {
  const PageIndex::Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  return entry != nullptr && entry->page == page ? entry->stamp : page->stamp;
}

void TqbBufferManager::SetStamp(TqbbmRAMPage* page, uint32_t stamp) {
  PageIndex::Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  (entry != nullptr && entry->page == page ? entry->stamp : page->stamp) = stamp;
}

void TqbBufferManager::StampEntry(PageIndex::Entry* entry) {
  const uint32_t stamp = NextStamp();
  entry->stamp = stamp;
  TqbbmRAMPage* page = entry->page;
  if (entry->since != kHotSince && loads_ - entry->since >= reuse_distance_) {
    // Used again: a clean page moves to the hot order at once (its fresh
    // stamp puts it at the end), a dirty one joins it when cleaned.
    entry->since = kHotSince;
    if (page->recyclable) {
      Unlink(page);
      LinkByStamp(page);
    }
    return;
  }
  // A newer stamp leaves the page where it is (its place is corrected when
  // a reuse reaches it: NextToReuse); one that is not newer (a counter set
  // back by SetStampCounter) moves it at once. A stamp above every link
  // stamp is newer without a look at the page.
  if (stamp > newest_link_stamp_) return;
  if (page->recyclable && stamp <= page->link_stamp) {
    Unlink(page);
    LinkByStamp(page);
  }
}

void TqbBufferManager::Stamp(TqbbmRAMPage* page) {
  PageIndex::Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  if (entry != nullptr && entry->page == page) {
    StampEntry(entry);
    return;
  }
  const uint32_t stamp = NextStamp();
  page->stamp = stamp;
  if (stamp > newest_link_stamp_) return;
  if (page->recyclable && stamp <= page->link_stamp) {
    Unlink(page);
    LinkByStamp(page);
  }
}

TqbBufferManager::RecycleOrder& TqbBufferManager::OrderOf(const TqbbmRAMPage* page) {
  return page->hot ? hot_ : cold_;
}

bool TqbBufferManager::IsHot(const TqbbmRAMPage* page) const {
  const PageIndex::Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  return entry != nullptr && entry->page == page && entry->since == kHotSince;
}

TqbbmRAMPage* TqbBufferManager::NextToReuse(RecycleOrder& order) {
  // A page used since it was linked (a newer stamp than its link stamp)
  // gets a second chance: it goes to the end of its order, as if linked now.
  // (Its true place by stamp could lie anywhere: looking for it would cost a
  // walk through the order at every reuse of a cache full of pages used
  // since.) Each such move follows a use, so a reuse costs little.
  while (order.first != nullptr && StampOf(order.first) > order.first->link_stamp) {
    TqbbmRAMPage* page = order.first;
    Unlink(page);
    LinkAtEnd(page);
  }
  return order.first;
}

TqbbmRAMPage* TqbBufferManager::TakeReusablePage() {
  // The cold pages go first; a hot order beyond its share gives up its own
  // first. (Every order is tried: the first page of one may be pinned.)
  RecycleOrder* const orders[2] = {hot_.count > hot_share_ ? &hot_ : &cold_,
                                   hot_.count > hot_share_ ? &cold_ : &hot_};
  for (RecycleOrder* order : orders) {
    if (TqbbmRAMPage* page = TakeFirstOf(*order)) return page;
  }
  return nullptr;
}

TqbbmRAMPage* TqbBufferManager::TakeFirstOf(RecycleOrder& order) {
  TqbbmRAMPage* page = NextToReuse(order);
  if (page == nullptr || StampOf(page) >= in_use_bound_) return nullptr;
  Unlink(page);
  page_index_.Erase(page->IndexKey());
  RemoveBlockPage(page);
  return page;
}

void TqbBufferManager::Unlink(TqbbmRAMPage* page) {
  if (!page->recyclable) return;
  RecycleOrder& order = OrderOf(page);
  (page->recycle_prev != nullptr ? page->recycle_prev->recycle_next : order.first) =
      page->recycle_next;
  (page->recycle_next != nullptr ? page->recycle_next->recycle_prev : order.last) =
      page->recycle_prev;
  page->recycle_prev = nullptr;
  page->recycle_next = nullptr;
  page->recyclable = false;
  --order.count;
}

void TqbBufferManager::LinkByStamp(TqbbmRAMPage* page) {
  page->hot = IsHot(page);
  RecycleOrder& order = OrderOf(page);
  page->link_stamp = StampOf(page);
  newest_link_stamp_ = std::max(newest_link_stamp_, page->link_stamp);
  // The place after the last page reused before it: searched from the end
  // (a fresh stamp), or right at the start (an old one).
  TqbbmRAMPage* after = order.last;
  if (order.first != nullptr && !RecycledBefore(order.first, page)) {
    after = nullptr;
  } else {
    while (after != nullptr && RecycledBefore(page, after)) {
      after = after->recycle_prev;
      ++recycle_steps_;
    }
  }
  TqbbmRAMPage* before = after != nullptr ? after->recycle_next : order.first;
  page->recycle_prev = after;
  page->recycle_next = before;
  (after != nullptr ? after->recycle_next : order.first) = page;
  (before != nullptr ? before->recycle_prev : order.last) = page;
  page->recyclable = true;
  ++order.count;
}

void TqbBufferManager::LinkAtEnd(TqbbmRAMPage* page) {
  page->hot = IsHot(page);
  RecycleOrder& order = OrderOf(page);
  page->link_stamp = std::max(StampOf(page), newest_link_stamp_);
  newest_link_stamp_ = page->link_stamp;
  page->recycle_prev = order.last;
  page->recycle_next = nullptr;
  (order.last != nullptr ? order.last->recycle_next : order.first) = page;
  order.last = page;
  page->recyclable = true;
  ++order.count;
}

void TqbBufferManager::LinkCleaned(std::vector<TqbbmRAMPage*>& pages) noexcept {
  pages.erase(std::remove_if(pages.begin(), pages.end(),
                             [](const TqbbmRAMPage* page) {
                               return page->dirty || page->recyclable || page->file == nullptr ||
                                      page->Block() == 0;
                             }),
              pages.end());
  for (TqbbmRAMPage* page : pages) {
    page->hot = IsHot(page);
    page->link_stamp = StampOf(page);
    newest_link_stamp_ = std::max(newest_link_stamp_, page->link_stamp);
  }
  SortByRecycling(pages);
  // The cold pages first, the hot ones after, each in the recycling order.
  const auto hot_start = std::stable_partition(pages.begin(), pages.end(),
                                               [](const TqbbmRAMPage* page) { return !page->hot; });
  MergeInto(cold_, pages.data(), pages.data() + (hot_start - pages.begin()));
  MergeInto(hot_, pages.data() + (hot_start - pages.begin()), pages.data() + pages.size());
  pages.clear();
}

void TqbBufferManager::MergeInto(RecycleOrder& order, TqbbmRAMPage* const* begin,
                                 TqbbmRAMPage* const* end) noexcept {
  // One walk through the order from its end (pages just written carry the
  // newest stamps, so their places lie near it): each page, the last first,
  // goes after the last page reused before it.
  TqbbmRAMPage* after = order.last;
  for (TqbbmRAMPage* const* it = end; it != begin;) {
    TqbbmRAMPage* page = *--it;
    while (after != nullptr && RecycledBefore(page, after)) after = after->recycle_prev;
    TqbbmRAMPage* before = after != nullptr ? after->recycle_next : order.first;
    page->recycle_prev = after;
    page->recycle_next = before;
    (after != nullptr ? after->recycle_next : order.first) = page;
    (before != nullptr ? before->recycle_prev : order.last) = page;
    page->recyclable = true;
    ++order.count;
  }
}

void TqbBufferManager::SortByRecycling(std::vector<TqbbmRAMPage*>& pages) noexcept {
  // Sorted by copies of the order's keys, so that a large commit's pages are
  // each read once rather than at every comparison.
  struct Entry {
    uint32_t stamp;
    uint64_t key;
    TqbbmRAMPage* page;
  };
  std::vector<Entry> entries;
  try {
    entries.reserve(pages.size());
  } catch (const std::bad_alloc&) {
    std::sort(pages.begin(), pages.end(), RecycledBefore);
    return;
  }
  for (TqbbmRAMPage* page : pages) entries.push_back({page->link_stamp, page->IndexKey(), page});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.key > b.key;
  });
  for (size_t i = 0; i < entries.size(); ++i) pages[i] = entries[i].page;
}

void TqbBufferManager::RebuildRecycleOrder() {
  while (cold_.first != nullptr) Unlink(cold_.first);
  while (hot_.first != nullptr) Unlink(hot_.first);
  // The higher keys first: each page then finds its place at the end.
  const std::vector<TqbbmRAMPage*> clean =
      BlockPagesByKey([](const TqbbmRAMPage* page) { return !page->dirty; });
  for (auto it = clean.rbegin(); it != clean.rend(); ++it) LinkByStamp(*it);
}

void TqbBufferManager::AddBlockPage(TqbbmRAMPage* page) {
  block_pages_.push_back(page);
  page->block_slot = static_cast<int32_t>(block_pages_.size() - 1);
}

void TqbBufferManager::RemoveBlockPage(TqbbmRAMPage* page) {
  const int32_t slot = page->block_slot;
  if (slot < 0 || static_cast<size_t>(slot) >= block_pages_.size() ||
      block_pages_[static_cast<size_t>(slot)] != page) {
    return;
  }
  // The last page takes the slot.
  TqbbmRAMPage* last = block_pages_.back();
  block_pages_[static_cast<size_t>(slot)] = last;
  last->block_slot = slot;
  block_pages_.pop_back();
  page->block_slot = -1;
}

template <typename Wanted>
std::vector<TqbbmRAMPage*> TqbBufferManager::BlockPagesByKey(Wanted wanted) const {
  std::vector<TqbbmRAMPage*> pages;
  for (TqbbmRAMPage* page : block_pages_) {
    if (wanted(static_cast<const TqbbmRAMPage*>(page))) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end(), [](const TqbbmRAMPage* a, const TqbbmRAMPage* b) {
    return a->IndexKey() < b->IndexKey();
  });
  return pages;
}

TqbbmRAMPage* TqbBufferManager::FindPage(const TqbFileInfo* file, uint32_t block) const {
  return page_index_.Find(IndexKey(file->serial, block));
}

void TqbBufferManager::DropPage(TqbbmRAMPage* page) {
  Unlink(page);
  if (page_index_.Find(page->IndexKey()) == page) page_index_.Erase(page->IndexKey());
  if (page->Block() == 0) {
    TqbLockGuard hold(header_pages_);
    const int32_t index = header_pages_.FindKeyNoLock(page->Key());
    if (index >= 0 && header_pages_.ItemAt(index) == page) header_pages_.RemoveAtNoLock(index);
  } else {
    RemoveBlockPage(page);
  }
  page->Reassign(nullptr);
  try {
    free_pages_.Insert(page);
  } catch (const std::bad_alloc&) {
    // The page stays in the all-pages list only, unused, until the end.
  }
}

TqbbmRAMPage* TqbBufferManager::GetPage(TqbFileInfo* file, uint32_t block, int32_t read_ahead) {
  TqbbmRAMPage* page = nullptr;
  // The pages of a read in progress are used once, as the cold ones, before
  // they are linked.
  if (const int32_t free_count = free_pages_.CountNoLock(); free_count > 0) {
    page = static_cast<TqbbmRAMPage*>(free_pages_.ItemAt(free_count - 1));
    free_pages_.RemoveAt(free_count - 1);
  } else if (cold_.count + read_ahead >= probation_ && block != 0) {
    // The pages used once hold their share: the pass of the moment reuses
    // its own pages rather than growing the cache towards its limit.
    page = TakeFirstOf(cold_);
  }
  if (page == nullptr && free_pages_.CountNoLock() == 0 && AtSoftLimit(all_pages_.CountNoLock())) {
    // A block read ahead takes no page used again, nor one past the limit.
    page = read_ahead > 0 ? TakeFirstOf(cold_) : TakeReusablePage();
    if (page == nullptr && read_ahead > 0) return nullptr;
  }

  if (page != nullptr) {
    try {
      page->Reassign(file);
    } catch (...) {
      page->Reassign(nullptr);
      free_pages_.Insert(page);
      throw;
    }
  } else {
    page = new TqbbmRAMPage;
    try {
      page->Reassign(file);
      if (!all_pages_.Insert(page)) RaiseInvalidRecord();
    } catch (...) {
      delete page;
      throw;
    }
  }

  page->SetBlock(block);
  bool inserted = false;
  try {
    if (block == 0) {
      inserted = header_pages_.Insert(page);
    } else if (page_index_.Find(page->IndexKey()) == nullptr) {
      AddBlockPage(page);
      inserted = true;
    }
    if (inserted) {
      if (block != 0 && ++loads_ == kHotSince) loads_ = 0;
      page_index_.Insert(page->IndexKey(), page, loads_);
    }
  } catch (...) {
    if (inserted) {
      if (block == 0) {
        TqbLockGuard hold(header_pages_);
        const int32_t index = header_pages_.FindKeyNoLock(page->Key());
        if (index >= 0 && header_pages_.ItemAt(index) == page) {
          header_pages_.RemoveAtNoLock(index);
        }
      } else {
        RemoveBlockPage(page);
      }
      inserted = false;
    }
  }
  if (!inserted) {
    page->Reassign(nullptr);
    free_pages_.Insert(page);
    RaiseInvalidRecord();
  }
  // Not in the recycling order: linked with the stamp it has (none, or that
  // of the block it held before) it would sit at the start of the order,
  // and a page could find its place only by passing all the others. The
  // caller links it once stamped.
  return page;
}

void TqbBufferManager::LoadPage(TqbbmRAMPage* page) {
  TqbFileInfo* file = page->file;
  page->zeroed = false;
  if (const std::vector<uint8_t>* repair = FindRepair(file, page->Block());
      repair != nullptr && static_cast<int32_t>(repair->size()) == page->buffer_size) {
    std::memcpy(page->buffer, repair->data(), repair->size());
    return;
  }
  qbFileReadAt(file, static_cast<int64_t>(page->Block()) * page->buffer_size, page->buffer_size,
               page->buffer);
}

void TqbBufferManager::LoadPageReadingAhead(TqbbmRAMPage* page) {
  TqbFileInfo* file = page->file;
  const uint32_t block = page->Block();
  const int32_t size = page->buffer_size;
  // The blocks from |block| on that this read brings in (after |block|: not
  // cached, owing no repair), and where the pass goes on after them: past a
  // cached block that stops them.
  uint32_t count = 1;
  uint32_t next = block + 1;
  if (block == file->read_ahead_next && FindRepair(file, block) == nullptr) {
    const uint32_t most = static_cast<uint32_t>(std::max(read_ahead_bytes_ / size, 1));
    while (count < most && block + count != 0 && FindRepair(file, block + count) == nullptr) {
      if (page_index_.Find(IndexKey(file->serial, block + count)) != nullptr) {
        next = block + count + 1;
        break;
      }
      next = block + ++count;
    }
  }
  file->read_ahead_next = next;
  if (count > 1) {
    try {
      transfer_.resize(static_cast<size_t>(count) * static_cast<size_t>(size));
      read_ahead_.reserve(count);
    } catch (const std::bad_alloc&) {
      count = 1;
    }
  }
  if (count == 1) {
    LoadPage(page);
    return;
  }
  page->zeroed = false;
  qbFileSeek(file, static_cast<int64_t>(block) * size);
  const int32_t got = qbFileRead(file, static_cast<int32_t>(count) * size, transfer_.data());
  if (got < size) {
    file->read_ahead_next = block + 1;
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileReadShort,
                                         {qbFileInfoName(file), size});
  }
  std::memcpy(page->buffer, transfer_.data(), static_cast<size_t>(size));
  // Whole blocks only: the file may end within the read.
  const auto whole = static_cast<uint32_t>(got / size);
  for (uint32_t i = 1; i < whole; ++i) {
    TqbbmRAMPage* ahead = nullptr;
    try {
      ahead = GetPage(file, block + i, static_cast<int32_t>(i));
    } catch (...) {
      // No page for it: the pass reads it when it gets there.
    }
    if (ahead == nullptr) {
      file->read_ahead_next = block + i;
      return;
    }
    std::memcpy(ahead->buffer, transfer_.data() + static_cast<size_t>(i) * size,
                static_cast<size_t>(size));
    ahead->zeroed = false;
    read_ahead_.push_back(ahead);  // reserved: no throw
  }
  if (whole < count) file->read_ahead_next = block + whole;
}

void TqbBufferManager::LinkReadAhead() {
  for (TqbbmRAMPage* page : read_ahead_) {
    Stamp(page);
    if (!page->dirty && !page->recyclable) LinkByStamp(page);
  }
  read_ahead_.clear();
}

void TqbBufferManager::AppendJournalImage(TqbFileInfo* journal, const TqbbmRAMPage* page,
                                          uint32_t kind) {
  uint8_t head[kqbJournalRecordHeadSize] = {};
  StoreTag(head, "JFRH");
  platform::StoreU32LE(head + 4, page->Block());
  platform::StoreI32LE(head + 8, page->buffer_size);
  platform::StoreU32LE(head + 12, kind);
  const std::string_view name = qbFileInfoName(page->file);
  const size_t n = std::min<size_t>(name.size(), kqbJournalNameSize - 1);
  for (size_t i = 0; i < n; ++i) head[16 + i] = static_cast<uint8_t>(name[i]);
  qbFileSeekEnd(journal);
  qbFileWriteExact(journal, kqbJournalRecordHeadSize, head);
  qbFileWriteExact(journal, page->buffer_size, page->buffer);
}

void TqbBufferManager::PrepareForUpdate(TqbbmRAMPage* page, TqbFileInfo* file) {
  const uint32_t key = file->transaction;
  if (savepoints_ > 0) KeepForSavepoint(page, key);
  if (page->IsDirtyFor(key)) return;
  // No change starts on a file whose disk still owes a repair.
  if (!repairs_.empty()) WriteRepairs(file);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item != nullptr && item->mode == kqbbmModeFailSafe) {
    AppendJournalImage(item->journal, page, kqbJournalImageBefore);
  }
  if (item != nullptr && !page->dirty) page->KeepImage();
  if (!page->dirty) {
    Unlink(page);
    page->dirty = true;
    page->owner = key;
    if (item != nullptr) item->dirty_pages.push_back(page);
  }
}

uint8_t* TqbBufferManager::ReadHeaderBlock(TqbFileInfo* file, bool for_update) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  if (!for_update && file->block_size != 0) {
    if (PageIndex::Entry* entry = page_index_.FindEntry(file->serial, 0)) {
      StampEntry(entry);
      return entry->buffer;
    }
  }
  TqbbmRAMPage* page = FindPage(file, 0);
  const std::vector<uint8_t>* repair = page == nullptr ? FindRepair(file, 0) : nullptr;
  if (repair != nullptr) {
    // The header a failed commit took back and the disk still owes.
    page = GetPage(file, 0);
    const auto block_size = static_cast<int32_t>(repair->size());
    if (page->buffer_size != block_size) {
      page->Resize(block_size);
      page_index_.Refresh(page);
    }
    std::memcpy(page->buffer, repair->data(), repair->size());
    page->zeroed = false;
    file->block_size = block_size;
    file->encrypted = 0;
  } else if (page == nullptr) {
    page = GetPage(file, 0);
    try {
      // The block header first: the checked words decide whether the file is
      // a table file at all and give its block size.
      uint8_t head[kqbBlockHeaderSize];
      qbFileSeek(file, 0);
      const int32_t got = qbFileRead(file, kqbBlockHeaderSize, head);
      const uint32_t size = got == kqbBlockHeaderSize ? platform::LoadU32LE(head + 12) : 0;
      if (got != kqbBlockHeaderSize || !HasTag(head, "QBFH") ||
          platform::LoadU32LE(head + 4) != 0xFFFFFFFFu || platform::LoadU32LE(head + 8) != 0 ||
          !qbIsValidBlockSize(size)) {
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotATableFile,
                                             {qbFileInfoName(file)});
      }
      if (platform::LoadU32LE(head + 16) == 1) {
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgEncryptedFile,
                                             {qbFileInfoName(file)});
      }
      const auto block_size = static_cast<int32_t>(size);
      if (page->buffer_size != block_size) {
        page->Resize(block_size);
        page_index_.Refresh(page);
      }
      qbFileSeek(file, 0);
      page->zeroed = false;
      if (qbFileRead(file, block_size, page->buffer) != block_size) {
        // A header block cut short is a damaged header, not a table file.
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotATableFile,
                                             {qbFileInfoName(file)});
      }
      file->block_size = block_size;
      file->encrypted = 0;
    } catch (...) {
      DropPage(page);
      throw;
    }
    // One more file in use: the soft limit may grow, and the shares with it.
    if (ceiling_bytes_ != 0) SetShares(LimitOfFilesInUse());
  } else if (file->block_size == 0) {
    file->block_size = page->buffer_size;
  }
  if (for_update) PrepareForUpdate(page, file);
  Stamp(page);
  return page->buffer;
}

uint8_t* TqbBufferManager::ReadBlock(TqbFileInfo* file, uint32_t block, bool for_update) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  if (!for_update) {
    // A cached block read as it is: its bytes without a look at the page.
    if (PageIndex::Entry* entry = page_index_.FindEntry(file->serial, block)) {
      StampEntry(entry);
      return entry->buffer;
    }
  }
  TqbbmRAMPage* page = FindPage(file, block);
  if (page == nullptr) {
    CheckBlockSize(file);
    page = GetPage(file, block);
    try {
      LoadPageReadingAhead(page);
    } catch (...) {
      DropPage(page);
      LinkReadAhead();
      throw;
    }
  }
  // A block page just brought in that stays clean joins the recycling order
  // once stamped: its fresh stamp is the newest, so its place is found at the
  // end. (A wrap of the counter while stamping it has linked it already.)
  // When the step for update fails, it joins with the stamp it has.
  const auto join_order = [this, page] {
    if (page->Block() != 0 && !page->dirty && !page->recyclable) LinkByStamp(page);
    LinkReadAhead();  // after |page|: the pass comes to them later
  };
  if (for_update) {
    try {
      PrepareForUpdate(page, file);
    } catch (...) {
      join_order();
      throw;
    }
  }
  Stamp(page);
  join_order();
  return page->buffer;
}

uint8_t* TqbBufferManager::AddBlock(TqbFileInfo* file, uint32_t block) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  TqbbmRAMPage* page = FindPage(file, block);
  if (page == nullptr) {
    CheckBlockSize(file);
    page = GetPage(file, block);
  }
  if (!page->dirty) {
    TqbTransactionItem* item = transactions_.Find(file->transaction);
    if (item != nullptr && item->savepoint) item->savepoint_added.push_back(page->IndexKey());
    // A recycled buffer must not carry another block's bytes into the file.
    if (!page->zeroed) std::memset(page->buffer, 0, static_cast<size_t>(page->buffer_size));
    page->zeroed = false;
    Unlink(page);
    page->dirty = true;
    page->owner = file->transaction;
    if (item != nullptr) item->dirty_pages.push_back(page);
  } else if (savepoints_ > 0) {
    KeepForSavepoint(page, file->transaction);
  }
  Stamp(page);
  return page->buffer;
}

void TqbBufferManager::MarkDirty(TqbFileInfo* file, uint32_t block) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  TqbbmRAMPage* page = FindPage(file, block);
  if (page == nullptr) return;
  PrepareForUpdate(page, file);
  Stamp(page);
}

void TqbBufferManager::ReleaseFile(const TqbFileInfo* file) {
  if (file == nullptr) return;
  TqbLockGuard guard(padlock_);
  limit_seen_ = 0;  // the files in use change
  if (!repairs_.empty()) {
    try {
      WriteRepairs(file);
    } catch (const EqbException&) {
      // The file goes: what its disk still owes cannot be written any more.
    }
    for (auto it = repairs_.begin(); it != repairs_.end();) {
      it = it->second.file == file ? repairs_.erase(it) : std::next(it);
    }
  }
  const uint32_t serial = file->serial;
  const std::vector<TqbbmRAMPage*> pages =
      BlockPagesByKey([serial](const TqbbmRAMPage* page) { return page->Serial() == serial; });
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) DropPage(*it);
  if (TqbbmRAMPage* page = FindPage(file, 0)) DropPage(page);
  // A fail-safe commit in progress no longer syncs the file: its record may
  // be freed now.
  transactions_.ForEach([file](TqbTransactionItem* item) {
    auto& files = item->commit_files;
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
  });
}

// ---- Commits and rollbacks -----------------------------------------------------------

void TqbBufferManager::StartTransaction(uint32_t key, bool fail_safe,
                                        std::string_view journal_path) {
  TqbLockGuard guard(padlock_);
  if (transactions_.Find(key) != nullptr) return;
  TqbTransactionItem* item = transactions_.Add(key);
  if (!fail_safe) {
    item->mode = kqbbmModePlain;
    return;
  }
  bool created = false;
  try {
    item->journal = qbFileInfoCreate(journal_path, kqbJournalExtension, nullptr);
    RefuseCompleteJournal(qbFileInfoName(item->journal));
    qbFileOpen(item->journal, true, false, true, true);
    created = true;
    uint8_t head[kqbJournalHeadSize];
    StoreTag(head, "JQBH");
    platform::StoreU32LE(head + 4, 0);
    qbFileWriteAt(item->journal, 0, kqbJournalHeadSize, head);
    qbFileFlush(item->journal);
    // The journal's name in its folder reaches the device too: a journal
    // lost with the folder's entries could not be read back.
    qbSyncFolder(qbFileDirPart(qbFileInfoName(item->journal)));
    item->mode = kqbbmModeFailSafe;
  } catch (...) {
    const std::string name(qbFileInfoName(item->journal));
    qbFileInfoFree(item->journal);  // closes the file when it is open
    if (created) DeleteQuietly(name);
    transactions_.Remove(key);
    throw;
  }
}

void TqbBufferManager::WritePage(TqbbmRAMPage* page, std::vector<TqbFileInfo*>& files,
                                 std::vector<TqbbmRAMPage*>& cleaned, ByteSpan changed) {
  if (page->Block() != 0) cleaned.push_back(page);
  AddDistinct(files, page->file);
  // The file routines hear which bytes the file does not hold yet.
  TqbFileInfo* file = page->file;
  struct ChangedBytes {
    TqbFileInfo* file;
    ~ChangedBytes() { file->changed_buffer = nullptr; }
  } hint{file};
  if (changed.end > 0) {
    file->changed_buffer = page->buffer;
    file->changed_first = changed.first;
    file->changed_end = changed.end;
  }
  qbFileWriteAt(file, static_cast<int64_t>(page->Block()) * page->buffer_size, page->buffer_size,
                page->buffer);
  page->dirty = false;
  page->owner = 0;
}

bool TqbBufferManager::WriteAdjacentPages(const std::vector<TqbbmRAMPage*>& pages,
                                          const std::vector<ByteSpan>& spans, size_t begin,
                                          size_t end, std::vector<TqbFileInfo*>& files,
                                          std::vector<TqbbmRAMPage*>& cleaned) {
  // Listed from the highest block down: |end - 1| is the lowest.
  TqbbmRAMPage* const lowest = pages[end - 1];
  const auto size = static_cast<size_t>(lowest->buffer_size);
  const size_t count = end - begin;
  try {
    transfer_.resize(count * size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The run's bytes from the first changed one of its lowest block to the
  // last changed one of its highest; those between are the pages' own,
  // which the file holds already.
  const size_t first = static_cast<size_t>(spans[end - 1].first);
  const size_t last = (count - 1) * size + static_cast<size_t>(spans[begin].end);
  for (size_t k = 0; k < count; ++k) {
    const size_t from = k == 0 ? first : 0;
    const size_t to = k + 1 == count ? static_cast<size_t>(spans[begin].end) : size;
    std::memcpy(transfer_.data() + k * size + from, pages[end - 1 - k]->buffer + from, to - from);
  }
  TqbFileInfo* file = lowest->file;
  for (size_t k = begin; k < end; ++k) {
    if (pages[k]->Block() != 0) cleaned.push_back(pages[k]);
  }
  AddDistinct(files, file);
  struct ChangedBytes {
    TqbFileInfo* file;
    ~ChangedBytes() { file->changed_buffer = nullptr; }
  } hint{file};
  file->changed_buffer = transfer_.data();
  file->changed_first = static_cast<int32_t>(first);
  file->changed_end = static_cast<int32_t>(last);
  qbFileWriteAt(file, static_cast<int64_t>(lowest->Block()) * lowest->buffer_size,
                static_cast<int32_t>(count * size), transfer_.data());
  for (size_t k = begin; k < end; ++k) {
    pages[k]->dirty = false;
    pages[k]->owner = 0;
  }
  return true;
}

TqbBufferManager::ByteSpan TqbBufferManager::ChangedSpan(const TqbbmRAMPage* page) {
  const int32_t size = page->buffer_size;
  if (page->image == nullptr) return {0, size};  // no bytes on disk to compare with
  const uint8_t* now = page->buffer;
  const uint8_t* disk = page->image;
  // Equal runs are passed in large steps first (memcmp is quick over them),
  // then in lines, then byte by byte; from the start and from the end.
  constexpr int32_t kSteps[2] = {512, 64};
  int32_t first = 0;
  for (const int32_t step : kSteps) {
    while (first + step <= size &&
           std::memcmp(now + first, disk + first, static_cast<size_t>(step)) == 0) {
      first += step;
    }
  }
  while (first < size && now[first] == disk[first]) ++first;
  if (first == size) return {};
  int32_t end = size;
  for (const int32_t step : kSteps) {
    while (end - step >= first &&
           std::memcmp(now + end - step, disk + end - step, static_cast<size_t>(step)) == 0) {
      end -= step;
    }
  }
  while (now[end - 1] == disk[end - 1]) --end;
  return {first, end};
}

void TqbBufferManager::WritePages(uint32_t key) {
  if (!repairs_.empty()) WriteRepairs(nullptr);
  TqbTransactionItem* item = transactions_.Find(key);
  // A fail-safe transaction's before-images reach the device before the
  // pages they undo: a crash during this partial commit is rolled back from
  // them.
  if (item != nullptr && item->mode == kqbbmModeFailSafe && !item->journal_complete) {
    qbFileFlush(item->journal);
  }
  std::vector<TqbFileInfo*> files;
  // Pages written become candidates for reuse, also when a write fails.
  std::vector<TqbbmRAMPage*> cleaned;
  // Pages written or being written: what a failure takes back.
  std::vector<TqbbmRAMPage*> touched;
  // Pages whose bytes are those on disk: clean without a write once the
  // commit has succeeded (dirty as before when it fails).
  std::vector<TqbbmRAMPage*> unchanged;
  try {
    // The pages to write and their changed bytes.
    std::vector<TqbbmRAMPage*> changed;
    std::vector<ByteSpan> spans;
    for (TqbbmRAMPage* page : DirtyPagesOf(key, item)) {
      const ByteSpan span = ChangedSpan(page);
      if (span.end == 0) {
        unchanged.push_back(page);
        continue;
      }
      changed.push_back(page);
      spans.push_back(span);
    }
    touched.reserve(changed.size());
    // In that order; block pages of adjacent blocks of a file (listed from
    // the highest down) go in one write, of at most kqbbmWriteRunBytes.
    for (size_t i = 0; i < changed.size();) {
      size_t end = i + 1;
      if (changed[i]->Block() != 0) {
        const auto most = static_cast<size_t>(
            std::max(kqbbmWriteRunBytes / changed[i]->buffer_size, 1));
        while (end < changed.size() && end - i < most && changed[end]->file == changed[i]->file &&
               changed[end]->buffer_size == changed[i]->buffer_size &&
               changed[end]->Block() + 1 == changed[end - 1]->Block()) {
          ++end;
        }
      }
      // Pages being written join |touched| (reserved: no throw) before
      // their write: what a failure takes back.
      const size_t before = touched.size();
      touched.insert(touched.end(), changed.begin() + static_cast<ptrdiff_t>(i),
                     changed.begin() + static_cast<ptrdiff_t>(end));
      if (end - i == 1 || !WriteAdjacentPages(changed, spans, i, end, files, cleaned)) {
        touched.resize(before);
        for (size_t k = i; k < end; ++k) {
          touched.push_back(changed[k]);
          WritePage(changed[k], files, cleaned, spans[k]);
        }
      }
      i = end;
    }
    for (TqbFileInfo* file : files) qbFileReopen(file);
    cleaned.reserve(cleaned.size() + unchanged.size());
  } catch (...) {
    if (item != nullptr && item->mode == kqbbmModePlain) TakeBack(item, touched);
    LinkCleaned(cleaned);
    throw;
  }
  for (TqbbmRAMPage* page : unchanged) {
    page->dirty = false;
    page->owner = 0;
    if (page->Block() != 0) cleaned.push_back(page);  // reserved: no throw
  }
  // What is on disk now is the bytes before any later change.
  for (TqbbmRAMPage* page : touched) page->DropImage();
  for (TqbbmRAMPage* page : unchanged) page->DropImage();
  LinkCleaned(cleaned);
  if (item != nullptr) item->dirty_pages.clear();
}

std::vector<TqbbmRAMPage*> TqbBufferManager::DirtyPagesOf(uint32_t key,
                                                          const TqbTransactionItem* item) const {
  std::vector<TqbbmRAMPage*> pages;
  if (item == nullptr) {
    for (int32_t i = header_pages_.Count() - 1; i >= 0; --i) {
      auto* page = static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(i));
      if (page->IsDirtyFor(key)) pages.push_back(page);
    }
    const std::vector<TqbbmRAMPage*> blocks =
        BlockPagesByKey([key](const TqbbmRAMPage* page) { return page->IsDirtyFor(key); });
    pages.insert(pages.end(), blocks.rbegin(), blocks.rend());
    return pages;
  }
  // The order of the lists walked from their ends: headers first, then the
  // block pages from the highest page key down; sorted by copies of the
  // keys, each page read once.
  struct Entry {
    bool block_page;
    uint64_t key;
    TqbbmRAMPage* page;
  };
  std::vector<Entry> order;
  order.reserve(item->dirty_pages.size());
  for (TqbbmRAMPage* page : item->dirty_pages) {
    if (page->IsDirtyFor(key)) order.push_back({page->Block() != 0, page->IndexKey(), page});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.block_page != b.block_page) return b.block_page;
    return a.key > b.key;
  });
  // A page listed twice (made dirty, dropped, dirty again) is written once.
  order.erase(std::unique(order.begin(), order.end(),
                          [](const Entry& a, const Entry& b) { return a.page == b.page; }),
              order.end());
  pages.reserve(order.size());
  for (const Entry& entry : order) pages.push_back(entry.page);
  return pages;
}

void TqbBufferManager::TakeBack(TqbTransactionItem* item,
                                const std::vector<TqbbmRAMPage*>& touched) noexcept {
  const uint32_t key = item->TransactionKey();
  for (TqbbmRAMPage* page : touched) {
    if (!page->dirty) {
      // Written: the transaction's change is unwritten again.
      Unlink(page);
      page->dirty = true;
      page->owner = key;
    }
    if (page->image == nullptr) continue;  // added at the end of its file
    try {
      Repair repair{page->file, page->Block(),
                    std::vector<uint8_t>(page->image, page->image + page->buffer_size)};
      repairs_.insert_or_assign(page->IndexKey(), std::move(repair));
    } catch (const std::bad_alloc&) {
      // Nothing to take back with: the page stays as written.
    }
  }
  try {
    WriteRepairs(nullptr);
  } catch (...) {
    // The disk refuses still: the repairs wait for the next write.
  }
}

void TqbBufferManager::WriteRepairs(const TqbFileInfo* file) {
  for (auto it = repairs_.begin(); it != repairs_.end();) {
    Repair& repair = it->second;
    if (file != nullptr && repair.file != file) {
      ++it;
      continue;
    }
    qbFileWriteAt(repair.file, static_cast<int64_t>(repair.block) * repair.bytes.size(),
                  static_cast<int32_t>(repair.bytes.size()), repair.bytes.data());
    it = repairs_.erase(it);
  }
}

const std::vector<uint8_t>* TqbBufferManager::FindRepair(const TqbFileInfo* file,
                                                         uint32_t block) const {
  if (repairs_.empty()) return nullptr;
  const auto it = repairs_.find(IndexKey(file->serial, block));
  return it == repairs_.end() ? nullptr : &it->second.bytes;
}

void TqbBufferManager::WriteJournalPages(TqbTransactionItem* item) {
  const uint32_t key = item->TransactionKey();
  const std::string journal_name(qbFileInfoName(item->journal));
  if (!item->journal_complete) {
    // Pages whose bytes are those on disk are clean as they stand: neither
    // journalled nor written. With none left, the commit is done.
    std::vector<TqbbmRAMPage*> unchanged;
    bool changed = false;
    for (TqbbmRAMPage* page : DirtyPagesOf(key, item)) {
      if (ChangedSpan(page).end == 0) {
        unchanged.push_back(page);
      } else {
        changed = true;
      }
    }
    for (TqbbmRAMPage* page : unchanged) {
      page->dirty = false;
      page->owner = 0;
      page->DropImage();
    }
    unchanged.erase(std::remove_if(unchanged.begin(), unchanged.end(),
                                   [](const TqbbmRAMPage* page) { return page->Block() == 0; }),
                    unchanged.end());
    LinkCleaned(unchanged);
    if (!changed) {
      if (qbFileIsOpen(item->journal)) {
        try {
          qbFileClose(item->journal);
        } catch (const EqbException&) {
          // Nothing of this transaction waits on it.
        }
      }
      DeleteQuietly(journal_name);
      return;
    }
    // Every after-image goes to the journal, and the journal is marked
    // complete and on the device, before any table file is touched.
    item->commit_files.clear();
    auto journal_image = [&](TqbbmRAMPage* page) {
      AddDistinct(item->commit_files, page->file);
      AppendJournalImage(item->journal, page, kqbJournalImageAfter);
    };
    for (int32_t i = 0, n = header_pages_.Count(); i < n; ++i) {
      auto* page = static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(i));
      if (page->IsDirtyFor(key)) journal_image(page);
    }
    for (TqbbmRAMPage* page :
         BlockPagesByKey([key](const TqbbmRAMPage* p) { return p->IsDirtyFor(key); })) {
      journal_image(page);
    }
    // The images are on the device before the flag that makes them count:
    // a device may reorder the writes of one sync.
    qbFileFlush(item->journal);
    uint8_t head[kqbJournalHeadSize];
    StoreTag(head, "JQBH");
    platform::StoreU32LE(head + 4, 1);
    qbFileWriteAt(item->journal, 0, kqbJournalHeadSize, head);
    qbFileFlush(item->journal);
    item->journal_complete = true;
  }
  std::vector<TqbFileInfo*>& files = item->commit_files;
  std::vector<TqbbmRAMPage*> cleaned;
  try {
    const auto write = [&](TqbbmRAMPage* page) {
      WritePage(page, files, cleaned, ChangedSpan(page));
      page->DropImage();
    };
    for (int32_t i = 0, n = header_pages_.Count(); i < n; ++i) {
      auto* page = static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(i));
      if (page->IsDirtyFor(key)) write(page);
    }
    const std::vector<TqbbmRAMPage*> blocks =
        BlockPagesByKey([key](const TqbbmRAMPage* p) { return p->IsDirtyFor(key); });
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if ((*it)->IsDirtyFor(key)) write(*it);
    }
  } catch (...) {
    LinkCleaned(cleaned);
    throw;
  }
  LinkCleaned(cleaned);
  // The table files reach the device before the journal that could redo them
  // goes. Until then the journal stays open (and locked), so that no
  // recovery of another engine takes it for a crash's.
  for (TqbFileInfo* file : files) {
    qbFileFlush(file);
    qbFileReopen(file);
  }
  if (qbFileIsOpen(item->journal)) {
    try {
      qbFileClose(item->journal);
    } catch (const EqbException&) {
      // Its bytes are on the device already.
    }
  }
  DeleteQuietly(journal_name);
}

void TqbBufferManager::Commit(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  if (!repairs_.empty()) WriteRepairs(nullptr);
  EndSavepoint(item);
  if (item->mode == kqbbmModeFailSafe) {
    WriteJournalPages(item);
  } else {
    WritePages(key);
  }
  transactions_.Remove(key);
}

void TqbBufferManager::CommitPartial(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  EndSavepoint(item);
  WritePages(key);
}

void TqbBufferManager::DropPagesOf(uint32_t key) {
  const std::vector<TqbbmRAMPage*> blocks =
      BlockPagesByKey([key](const TqbbmRAMPage* page) { return page->IsDirtyFor(key); });
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) DropPage(*it);
  for (int32_t i = header_pages_.Count() - 1; i >= 0; --i) {
    auto* page = static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(i));
    if (page->IsDirtyFor(key)) DropPage(page);
  }
}

void TqbBufferManager::Rollback(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  EndSavepoint(item);
  if (item->mode == kqbbmModeFailSafe && item->journal_complete) {
    // Past its commit point (the journal complete on the device) the
    // transaction can only be finished: the next open of the folder would
    // roll the journal forward anyway. What the failed commit left is
    // written now; when that fails again, the pages go, the journal stays for
    // that open and the failure passes on.
    try {
      WriteJournalPages(item);
    } catch (...) {
      DropPagesOf(key);
      transactions_.Remove(key);
      throw;
    }
    transactions_.Remove(key);
    return;
  }
  if (item->mode == kqbbmModeFailSafe) {
    const std::string name(qbFileInfoName(item->journal));
    if (qbFileIsOpen(item->journal)) {
      try {
        qbFileClose(item->journal);
      } catch (const EqbException&) {
      }
    }
    DeleteQuietly(name);
  }
  DropPagesOf(key);
  transactions_.Remove(key);
}

void TqbBufferManager::RollbackPartial(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  EndSavepoint(item);
  DropPagesOf(key);
  item->dirty_pages.clear();
}

// ---- Savepoints ----------------------------------------------------------------------

void TqbBufferManager::SetSavepoint(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  if (item->savepoint) RaiseInvalidRecord();
  item->savepoint = true;
  ++savepoints_;
}

void TqbBufferManager::KeepForSavepoint(const TqbbmRAMPage* page, uint32_t key) {
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr || !item->savepoint) return;
  const auto [image, added] = item->savepoint_images.try_emplace(page->IndexKey());
  if (!added) return;
  try {
    image->second.assign(page->buffer, page->buffer + page->buffer_size);
  } catch (...) {
    item->savepoint_images.erase(image);
    throw;  // before the change: nothing is lost
  }
}

void TqbBufferManager::RollbackToSavepoint(uint32_t key) noexcept {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr || !item->savepoint) return;
  for (const auto& [page_key, bytes] : item->savepoint_images) {
    TqbbmRAMPage* page = page_index_.Find(page_key);
    if (page == nullptr || page->buffer_size != static_cast<int32_t>(bytes.size())) continue;
    std::memcpy(page->buffer, bytes.data(), bytes.size());
  }
  // Pages added since the savepoint lie beyond the restored headers' block
  // counts: nothing refers to them.
  for (const uint64_t page_key : item->savepoint_added) {
    TqbbmRAMPage* page = page_index_.Find(page_key);
    if (page != nullptr && page->IsDirtyFor(key) &&
        item->savepoint_images.find(page_key) == item->savepoint_images.end()) {
      DropPage(page);
    }
  }
  EndSavepoint(item);
}

void TqbBufferManager::ReleaseSavepoint(uint32_t key) noexcept {
  TqbLockGuard guard(padlock_);
  if (TqbTransactionItem* item = transactions_.Find(key)) EndSavepoint(item);
}

void TqbBufferManager::EndSavepoint(TqbTransactionItem* item) noexcept {
  if (!item->savepoint) return;
  item->savepoint = false;
  item->savepoint_images.clear();
  item->savepoint_added.clear();
  --savepoints_;
}

TqbSavepointGuard::TqbSavepointGuard(TqbBufferManager* manager, uint32_t key)
    : manager_(manager), key_(key) {
  if (manager_ != nullptr) manager_->SetSavepoint(key_);
}

TqbSavepointGuard::~TqbSavepointGuard() {
  if (manager_ != nullptr) manager_->RollbackToSavepoint(key_);
}

void TqbSavepointGuard::Keep() noexcept {
  if (manager_ != nullptr) manager_->ReleaseSavepoint(key_);
  manager_ = nullptr;
}
