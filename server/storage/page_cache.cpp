// The page cache: page memory, the page index, the recycling orders and the
// soft limit.
#include "server/storage/page_cache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/memory_pools.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/page_memory.h"
#include "server/storage/file_routines.h"

namespace {

// The most blocks a table file may have (2^20 blocks of 4 KB: positions fit
// 32 bits).
constexpr uint32_t kMostBlocksOfAFile = 1u << 20;
constexpr int32_t kListCapacity = 128;
constexpr int32_t kHeaderListCapacity = 32;
// The least reuse distance, in blocks brought in.
constexpr uint32_t kLeastReuseDistance = 32;
constexpr uint32_t kHotSince = TqbPageIndex::kHotSince;

// ---- Page buffers --------------------------------------------------------------------
//
// Buffers of the four block sizes come from one arena per size: regions taken
// from the system in growing sizes (16 blocks, doubling up to 32 MB) and cut
// into block-aligned buffers, each stretch of up to 2 MB populated just
// before its first buffer goes out (one system call in place of a fault per
// 4 KB of fresh memory, and no memory brought in far ahead of its use). A
// buffer let go goes on its arena's free chain (linked through its first
// bytes) and is the next one handed out, so page memory is reused and never
// given back while a page cache lives; the regions go back to the system
// when the last page cache goes (no buffer is out then). Other sizes, and
// every size in the sanitizer build, come from the heap.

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
// True when |a| comes before |b| in the recycling order: the smaller stamp
// it was linked with, and among equal stamps the higher page key (the one a
// scan from the end of the block-page list meets first).
bool RecycledBefore(const TqbbmRAMPage* a, const TqbbmRAMPage* b) {
  if (a->link_stamp != b->link_stamp) return a->link_stamp < b->link_stamp;
  return a->IndexKey() > b->IndexKey();
}

}  // namespace

void qbbmRaiseInvalidRecord() {
  qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgFileInfoInvalid);
}

bool qbIsValidBlockSize(int64_t size) {
  return size == 4096 || size == 8192 || size == 16384 || size == 32768;
}

// ---- Pages ---------------------------------------------------------------------------

TqbbmRAMPage::~TqbbmRAMPage() {
  LeaveOwnerLists(true);
  DropImage();
  FreeBuffer(buffer, buffer_size);
}

void TqbbmRAMPage::Reassign(TqbFileInfo* new_file) {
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

void TqbbmRAMPage::KeepImage() {
  if (image == nullptr) image = AllocBuffer(buffer_size);
  std::memcpy(image, buffer, static_cast<size_t>(buffer_size));
}

void TqbbmRAMPage::FreeImage() {
  FreeBuffer(image, buffer_size);
}

void TqbbmRAMPage::Resize(int32_t size) {
  DropImage();
  FreeBuffer(buffer, buffer_size);
  buffer_size = 0;
  if (size > 0) {
    buffer = AllocBuffer(size, zeroed);
    buffer_size = size;
  }
}

// ---- The cache's size ----------------------------------------------------------------

int32_t qbDefaultCacheMegabytes() {
  const int64_t quarter = (platform::PhysicalMemoryBytes() / 4) >> 20;
  return static_cast<int32_t>(
      std::clamp<int64_t>(quarter, kqbLeastDefaultCacheMegabytes, kqbMostCacheMegabytes));
}

void TqbPageCache::SizeFromFilesInUse(int64_t ceiling_bytes) {
  ceiling_bytes_ = std::max<int64_t>(ceiling_bytes, 0);
  limit_seen_ = 0;
  SetShares(ceiling_bytes_ == 0 ? maximum_pages_ : LimitOfFilesInUse());
}

void TqbPageCache::SetShares(int32_t limit) {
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

bool TqbPageCache::AtSoftLimit(int32_t count) {
  if (count < maximum_pages_) return false;
  if (ceiling_bytes_ == 0) return true;
  // Worked out again only when the cache reaches the limit last seen: the
  // files in use may have grown since.
  if (count < limit_seen_) return false;
  limit_seen_ = LimitOfFilesInUse();
  SetShares(limit_seen_);
  return count >= limit_seen_;
}

int32_t TqbPageCache::PageLimit() const {
  return ceiling_bytes_ == 0 ? maximum_pages_ : LimitOfFilesInUse();
}

int32_t TqbPageCache::LimitOfFilesInUse() const {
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

// ---- The page index ------------------------------------------------------------------

TqbPageIndex::Table* TqbPageIndex::TableOf(uint32_t serial) const {
  if (last_ != nullptr && last_->serial == serial) return last_;
  for (const std::unique_ptr<Table>& table : tables_) {
    if (table->serial == serial) {
      last_ = table.get();
      return last_;
    }
  }
  return nullptr;
}

void TqbPageIndex::Refresh(const TqbbmRAMPage* page) {
  Entry* entry = FindEntry(page->Serial(), page->Block());
  if (entry != nullptr && entry->page == page) entry->buffer = page->buffer;
}

void TqbPageIndex::MakeFlat(Table& table) {
  std::vector<Entry> flat(table.chunks.size() * kChunkBlocks);
  for (size_t at = 0; at < table.chunks.size(); ++at) {
    if (table.chunks[at] == nullptr) continue;
    std::copy(table.chunks[at]->entries.begin(), table.chunks[at]->entries.end(),
              flat.begin() + static_cast<std::ptrdiff_t>(at * kChunkBlocks));
  }
  table.flat = std::move(flat);
  std::vector<std::unique_ptr<Chunk>>().swap(table.chunks);
}

void TqbPageIndex::MakeChunked(Table& table) {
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

void TqbPageIndex::Insert(uint64_t key, TqbbmRAMPage* page, uint32_t since) {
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

void TqbPageIndex::Erase(uint64_t key) {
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

size_t TqbPageIndex::Bytes() const {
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

// ---- The cache -----------------------------------------------------------------------

TqbPageCache::TqbPageCache() {
  AddPoolUser();
  all_pages_.SetSorted(false);
  all_pages_.SetCapacity(kListCapacity);
  free_pages_.SetSorted(false);
  free_pages_.SetCapacity(kListCapacity);
  header_pages_.SetCapacity(kHeaderListCapacity);
  SetShares(maximum_pages_);
}

TqbPageCache::~TqbPageCache() {
  // The pages (and their buffers) go with the last list that holds them; the
  // buffer pools may go only after that.
  header_pages_.Clear();
  free_pages_.Clear();
  block_pages_.clear();  // holds no page: the all-pages list frees them
  all_pages_.Clear();
  DropPoolUser();
}

// ---- Stamps --------------------------------------------------------------------------

void TqbPageCache::WrapStamps() {
  // Every cached page becomes equally old, and inside an engine operation
  // every one of them is pinned until it ends.
  for (int32_t i = 0, n = header_pages_.Count(); i < n; ++i) {
    SetStamp(static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(i)), 1);
  }
  for (TqbbmRAMPage* page : block_pages_) SetStamp(page, 1);
  newest_link_stamp_ = 0;
  RebuildRecycleOrder();
  if (in_use_bound_ != kqbbmNoBound) in_use_bound_ = 1;
  stamp_counter_ = 2;
}

uint32_t TqbPageCache::StampOf(const TqbbmRAMPage* page) const {
  const Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  return entry != nullptr && entry->page == page ? entry->stamp : page->stamp;
}

void TqbPageCache::SetStamp(TqbbmRAMPage* page, uint32_t stamp) {
  Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  (entry != nullptr && entry->page == page ? entry->stamp : page->stamp) = stamp;
}

void TqbPageCache::MakeHot(Entry* entry) {
  // Used again: a clean page moves to the hot order at once (its fresh
  // stamp puts it at the end), a dirty one joins it when cleaned.
  entry->since = kHotSince;
  TqbbmRAMPage* page = entry->page;
  if (page->recyclable) {
    Unlink(page);
    LinkByStamp(page);
  }
}

void TqbPageCache::Restamped(TqbbmRAMPage* page, uint32_t stamp) {
  // A stamp that is not newer than the page's link stamp (a counter set
  // back by SetStampCounter) moves the page at once.
  if (page->recyclable && stamp <= page->link_stamp) {
    Unlink(page);
    LinkByStamp(page);
  }
}

void TqbPageCache::Stamp(TqbbmRAMPage* page) {
  Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  if (entry != nullptr && entry->page == page) {
    StampEntry(entry);
    return;
  }
  const uint32_t stamp = NextStamp();
  page->stamp = stamp;
  if (stamp > newest_link_stamp_) return;
  Restamped(page, stamp);
}

bool TqbPageCache::IsHot(const TqbbmRAMPage* page) const {
  const Entry* entry = page_index_.FindEntry(page->Serial(), page->Block());
  return entry != nullptr && entry->page == page && entry->since == kHotSince;
}

TqbbmRAMPage* TqbPageCache::NextToReuse(RecycleOrder& order) {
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

TqbbmRAMPage* TqbPageCache::TakeReusablePage() {
  // The cold pages go first; a hot order beyond its share gives up its own
  // first. (Every order is tried: the first page of one may be pinned.)
  RecycleOrder* const orders[2] = {hot_.count > hot_share_ ? &hot_ : &cold_,
                                   hot_.count > hot_share_ ? &cold_ : &hot_};
  for (RecycleOrder* order : orders) {
    if (TqbbmRAMPage* page = TakeFirstOf(*order)) return page;
  }
  return nullptr;
}

TqbbmRAMPage* TqbPageCache::TakeFirstOf(RecycleOrder& order) {
  TqbbmRAMPage* page = NextToReuse(order);
  if (page == nullptr || StampOf(page) >= in_use_bound_) return nullptr;
  Unlink(page);
  page_index_.Erase(page->IndexKey());
  RemoveBlockPage(page);
  return page;
}

// ---- The recycling orders ------------------------------------------------------------

void TqbPageCache::UnlinkFromOrder(TqbbmRAMPage* page) {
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

void TqbPageCache::LinkByStamp(TqbbmRAMPage* page) {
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
  LinkAfter(order, page, after);
}

void TqbPageCache::LinkAfter(RecycleOrder& order, TqbbmRAMPage* page,
                             TqbbmRAMPage* after) noexcept {
  TqbbmRAMPage* before = after != nullptr ? after->recycle_next : order.first;
  page->recycle_prev = after;
  page->recycle_next = before;
  (after != nullptr ? after->recycle_next : order.first) = page;
  (before != nullptr ? before->recycle_prev : order.last) = page;
  page->recyclable = true;
  ++order.count;
}

void TqbPageCache::LinkAtEnd(TqbbmRAMPage* page) {
  page->hot = IsHot(page);
  RecycleOrder& order = OrderOf(page);
  page->link_stamp = std::max(StampOf(page), newest_link_stamp_);
  newest_link_stamp_ = page->link_stamp;
  LinkAfter(order, page, order.last);
}

void TqbPageCache::LinkCleaned(std::vector<TqbbmRAMPage*>& pages) noexcept {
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

void TqbPageCache::MergeInto(RecycleOrder& order, TqbbmRAMPage* const* begin,
                                 TqbbmRAMPage* const* end) noexcept {
  // One walk through the order from its end (pages just written carry the
  // newest stamps, so their places lie near it): each page, the last first,
  // goes after the last page reused before it.
  TqbbmRAMPage* after = order.last;
  for (TqbbmRAMPage* const* it = end; it != begin;) {
    TqbbmRAMPage* page = *--it;
    while (after != nullptr && RecycledBefore(page, after)) after = after->recycle_prev;
    LinkAfter(order, page, after);
  }
}

void TqbPageCache::SortByRecycling(std::vector<TqbbmRAMPage*>& pages) noexcept {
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

void TqbPageCache::RebuildRecycleOrder() {
  while (cold_.first != nullptr) Unlink(cold_.first);
  while (hot_.first != nullptr) Unlink(hot_.first);
  // The higher keys first: each page then finds its place at the end.
  const std::vector<TqbbmRAMPage*> clean =
      BlockPagesByKey([](const TqbbmRAMPage* page) { return !page->dirty; });
  for (auto it = clean.rbegin(); it != clean.rend(); ++it) LinkByStamp(*it);
}

void TqbPageCache::AddBlockPage(TqbbmRAMPage* page) {
  block_pages_.push_back(page);
  page->block_slot = static_cast<int32_t>(block_pages_.size() - 1);
}

void TqbPageCache::RemoveBlockPage(TqbbmRAMPage* page) {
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

void TqbPageCache::RemoveHeaderPage(TqbbmRAMPage* page) {
  TqbLockGuard hold(header_pages_);
  const int32_t index = header_pages_.FindKeyNoLock(page->Key());
  if (index >= 0 && header_pages_.ItemAt(index) == page) header_pages_.RemoveAtNoLock(index);
}

// ---- Taking and letting go of pages --------------------------------------------------

void TqbPageCache::DropPage(TqbbmRAMPage* page) {
  Unlink(page);
  if (page_index_.Find(page->IndexKey()) == page) page_index_.Erase(page->IndexKey());
  if (page->Block() == 0) {
    RemoveHeaderPage(page);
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

TqbbmRAMPage* TqbPageCache::GetPage(TqbFileInfo* file, uint32_t block, int32_t read_ahead) {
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
      if (!all_pages_.Insert(page)) qbbmRaiseInvalidRecord();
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
        RemoveHeaderPage(page);
      } else {
        RemoveBlockPage(page);
      }
      inserted = false;
    }
  }
  if (!inserted) {
    page->Reassign(nullptr);
    free_pages_.Insert(page);
    qbbmRaiseInvalidRecord();
  }
  // Not in the recycling order: linked with the stamp it has (none, or that
  // of the block it held before) it would sit at the start of the order,
  // and a page could find its place only by passing all the others. The
  // caller links it once stamped.
  return page;
}

void TqbPageCache::DropPagesOfFile(const TqbFileInfo* file) {
  limit_seen_ = 0;  // the files in use change
  const uint32_t serial = file->serial;
  const std::vector<TqbbmRAMPage*> pages =
      BlockPagesByKey([serial](const TqbbmRAMPage* page) { return page->Serial() == serial; });
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) DropPage(*it);
  if (TqbbmRAMPage* page = FindPage(file, 0)) DropPage(page);
}

void TqbPageCache::HeaderBroughtIn() {
  if (ceiling_bytes_ != 0) SetShares(LimitOfFilesInUse());
}

// ---- Reading ahead -------------------------------------------------------------------

TqbbmRAMPage* TqbPageCache::TakeReadAheadPage(TqbFileInfo* file, uint32_t block, int32_t ahead) {
  TqbbmRAMPage* page = nullptr;
  try {
    page = GetPage(file, block, ahead);
  } catch (...) {
    // No page for it: the pass reads it when it gets there.
  }
  if (page != nullptr) read_ahead_.push_back(page);  // reserved: no throw
  return page;
}

void TqbPageCache::LinkReadAhead() {
  for (TqbbmRAMPage* page : read_ahead_) {
    Stamp(page);
    if (!page->dirty && !page->recyclable) LinkByStamp(page);
  }
  read_ahead_.clear();
}
