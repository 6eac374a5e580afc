// The page cache: the memory of the cached blocks of every table file, their
// index, and the choice of which page stays and which goes.
//
// The buffer manager (buffer_manager.h) holds one TqbPageCache by value and
// calls it under its padlock; the cache has no lock of its own, does no file
// I/O and knows no transaction. A block is cached in a page (TqbbmRAMPage)
// keyed by the file's serial (TqbFileInfo::serial, never reused in a run)
// and the block number. Block 0 (the file header) lives in its own small
// list and is never reused for another block; the other blocks share one
// list. A page is clean or dirty: a dirty page (its bytes changed for a
// transaction) is out of the cache's reach, never reused and never let go
// by it, until the buffer manager's commit path cleans it (LinkCleaned) or
// drops it (DropPage).
//
// Pointer validity. The engine brackets every operation with BeginUse and
// EndUse. A page handed out (or marked) during the operation has a stamp at
// or above the in-use bound and is never recycled before EndUse, so several
// pointers may be held at once; a page stays valid also afterwards until it
// is recycled, released or rolled back. Outside an operation (bound all
// bits set) only the pointer just returned may be used.
//
// Cache size. Up to a soft limit the cache grows; beyond it a page that is
// needed reuses first a free page, then a clean, not-in-use block page (see
// "Which page goes" below); with none, the cache grows further. A cache full
// of dirty or in-use pages never fails: a page dirty for a transaction stays
// until its commit writes it or its rollback drops it, however far that
// takes the cache past its limit. The soft limit is 500 pages, unless the
// cache is sized from the files in use (SizeFromFilesInUse, which the server
// engine sets with its cache ceiling: the one its settings give, or the
// settings file's CACHEMB): then it is the sum of the block counts of the
// files whose header page is cached (every file in use), at least 500 pages
// and at most as many pages of the largest block size in use as the
// ceiling's bytes hold. A cache so sized keeps whole tables while they fit
// the ceiling; past it, its pages are reused rather than more memory
// touched. Only pages used again grow it that far: the pages used once (the
// cold order below) hold at most the probation share (kqbProbationBytes of
// pages of the largest block size in use, at least 500 pages), and while
// they hold it a block brought in reuses one of them. So one pass over a
// table costs the probation share of memory, whatever the ceiling.
//
// Which page goes. The clean block pages wait in two orders, each in the
// order they were linked (brought in, cleaned, or passed over since their
// last use), the first to be reused first: the pages used in one pass only
// (the "cold" order, where every block brought in starts) and the pages used
// again (the "hot" order). A page is used again when a later use comes after
// at least a reuse distance of other blocks were brought in since the page
// came (an eighth of the soft limit, at most half the probation share, at
// least 32): the uses of one record's blocks by the operations of one
// change, or of one block's records by a walk, lie closer together and
// count as one. The page reused is the first cold one not used since it was
// linked (one used since goes to the end of its order: a second chance, as
// a clock's hand gives); only with no cold page to reuse, the first such hot
// one; either only with a stamp below the in-use bound. A hot order that
// holds more than its share (five eighths of the soft limit, or all of it
// but the probation share when that is more) gives up its own first, so
// that the pass of the moment always keeps room. So one pass over a table
// larger than the cache reuses its own pages, and the pages used again
// (index nodes, a table's hot blocks) stay. A pass through a file that the
// buffer manager reads ahead takes pages for the blocks after the one asked
// for only from the free pages, the cold order or within the soft limit
// (TakeReadAheadPage): never a page used again.
//
// Page memory. Page buffers (and the before-images the commit path keeps
// with a page) come from regions brought in a stretch at a time just ahead
// of their use, and are reused once let go (a page recycled for a block of
// the same size keeps its buffer); they go back to the system when the last
// page cache goes. A cache at its limit therefore touches no fresh memory.
//
// Speed. Besides its lists, the cache keeps an index of the cached pages (a
// table per file by block number, whose entries hold each page's buffer,
// stamp and the block count it came at: a read of a cached block touches its
// entry and its bytes, not the page; FindEntry and StampEntry are inline for
// that read) and the clean block pages in their two recycling orders (by the
// stamps they were linked with; among equal stamps the higher page key
// first), so that the page to reuse is known without a scan. A read that
// stamps a page leaves it in place (a newer stamp only moves it to the end
// of its order when a reuse reaches it, or at once to the hot order). The
// block pages sit in a slotted list (a page joins and leaves without moving
// the others); the rare walks that need the page-key order (fail-safe
// commits, rollbacks, ReleaseFile) sort the pages they take
// (BlockPagesByKey).
#ifndef QB_SERVER_STORAGE_PAGE_CACHE_H_
#define QB_SERVER_STORAGE_PAGE_CACHE_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/keyed_list.h"
#include "server/storage/open_files.h"

// Soft limit of cached pages (the least, when sized from the files in use).
inline constexpr int32_t kqbbmMaximumPages = 500;
// The in-use bound outside engine operations: no page is pinned.
inline constexpr uint32_t kqbbmNoBound = 0xFFFFFFFFu;

// Block-header bytes every block starts with; the header block's checked
// words lie within them.
inline constexpr int32_t kqbBlockHeaderSize = 32;

// True for the four block sizes of table files (4096, 8192, 16384, 32768).
bool qbIsValidBlockSize(int64_t size);

// The ceiling of a cache sized from the files in use, in MB, when nothing
// sets it: a quarter of the machine's memory (what a desktop affords beside
// its other programs: only pages used again fill it, see the top of the
// file), at least kqbLeastDefaultCacheMegabytes (also when the system does
// not say) and at most kqbMostCacheMegabytes.
inline constexpr int32_t kqbLeastDefaultCacheMegabytes = 32;
int32_t qbDefaultCacheMegabytes();
// The bytes of the probation share: the most the pages used once (one pass)
// hold while the cache is larger, whatever its ceiling (see the top of the
// file); at least 500 pages.
inline constexpr int64_t kqbProbationBytes = int64_t{8} << 20;
// The most bytes a pass through a file reads ahead in one read (at least one
// block beyond the one asked for).
inline constexpr int32_t kqbbmReadAheadBytes = 64 << 10;

// Raises server message 0 (a record, list or page in a state it must not
// be in).
[[noreturn]] void qbbmRaiseInvalidRecord();

// A page key as one number (serial << 32 | block), in the order of the page
// lists.
inline uint64_t qbbmPageKey(uint32_t serial, uint32_t block) {
  return (static_cast<uint64_t>(serial) << 32) | block;
}

// One cached block. A free page has no file and no buffer. The page cache
// owns the page and its place in the lists and orders; the buffer manager's
// commit path owns its change state (dirty, owner, image), which the cache
// only reads (a dirty page is never reused nor linked for reuse).
class TqbbmRAMPage : public TqbListItem {
 public:
  static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

  TqbbmRAMPage() = default;
  // Leaves its lists; frees its buffer and image.
  ~TqbbmRAMPage() override;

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
  uint64_t IndexKey() const { return qbbmPageKey(key_.serial, key_.block); }
  void SetBlock(uint32_t block) { key_.block = block; }

  // Gives the page to |file| (null: frees it). The same file keeps everything;
  // another gets a buffer of its block size (none while that is unknown), no
  // block, clean. When the buffer cannot be had the page is left free.
  void Reassign(TqbFileInfo* new_file);

  // Keeps the page's bytes as its image (the bytes on disk before the first
  // change of a plain transaction); may throw std::bad_alloc, the page
  // unchanged.
  void KeepImage();
  // Forgets the image; nothing without one.
  void DropImage() {
    if (image != nullptr) FreeImage();
  }

  // A buffer of |size| bytes (contents undefined); 0 frees it. The image
  // goes.
  void Resize(int32_t size);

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
  // otherwise: TqbPageCache::StampOf).
  uint32_t stamp = 0;
  // The stamp the page had when it took its place in the recycling order; a
  // page stamped since (a newer stamp) keeps that place until a reuse looks
  // at it.
  uint32_t link_stamp = 0;
  bool dirty = false;
  // Place in one of the cache's recycling orders, and which.
  bool recyclable = false;
  bool hot = false;
  // Index in the cache's block-page list; -1 when not in it.
  int32_t block_slot = -1;
  TqbbmRAMPage* recycle_prev = nullptr;
  TqbbmRAMPage* recycle_next = nullptr;

 private:
  struct PageKey {
    uint32_t serial;
    uint32_t block;
  };
  void FreeImage();

  PageKey key_{0, kNoBlock};
};

// Pages by page key (serial << 32 | block): a table per file, by block
// number, so that the pages of neighbouring blocks lie side by side. A
// table whose pages fill a large share of its blocks is flat (an entry per
// block: the page of a block is one index away); a sparse one is in chunks
// of kChunkBlocks, each living only while it holds a page (two indexes
// away). Either way the index grows with the pages cached, not with the
// size of the files: a flat table is at most kFlatFill entries per page it
// holds, and a file of a million blocks costs a table in chunks a
// directory of 16k pointers.
class TqbPageIndex {
 public:
  // A cached block: its page, the page's buffer and the page's stamp
  // (kept here while the page is indexed, so that a read finds the bytes
  // and stamps the page without touching it).
  struct Entry {
    TqbbmRAMPage* page = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t stamp = 0;
    // The block count (TqbPageCache's loads) when the page came; kHotSince
    // once used again.
    uint32_t since = 0;
  };
  // The mark of an entry whose page was used again.
  static constexpr uint32_t kHotSince = 0xFFFFFFFFu;

  // The page of |key|, or null.
  TqbbmRAMPage* Find(uint64_t key) const {
    const Entry* entry = FindEntry(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
    return entry != nullptr ? entry->page : nullptr;
  }
  // The entry of block |block| of file |serial|, or null.
  Entry* FindEntry(uint32_t serial, uint32_t block) const {
    Table* table = last_ != nullptr && last_->serial == serial ? last_ : TableOf(serial);
    if (table == nullptr) return nullptr;
    Entry* entry = SlotOf(*table, block);
    return entry != nullptr && entry->page != nullptr ? entry : nullptr;
  }
  // The entry of |page| (indexed) takes its buffer again after a resize.
  void Refresh(const TqbbmRAMPage* page);
  // Adds |key| (absent) with |page| (not null), which hands its stamp to
  // the entry, come at block count |since|; may throw std::bad_alloc,
  // leaving the index as it was.
  void Insert(uint64_t key, TqbbmRAMPage* page, uint32_t since);
  // Removes |key|, whose page takes its stamp back; nothing when absent. A
  // file's table goes with its last page.
  void Erase(uint64_t key);
  // The bytes the tables hold (entries, chunks and directories).
  size_t Bytes() const;

 private:
  static constexpr uint32_t kChunkShift = 6;
  static constexpr uint32_t kChunkBlocks = 1u << kChunkShift;
  // A table in chunks becomes flat when its pages reach half the blocks
  // its directory spans (and at least kLeastFlatPages); a flat one goes
  // back to chunks when they fall below one entry in kFlatFill, or when a
  // block far beyond its end would make them so.
  static constexpr size_t kFlatFill = 8;
  static constexpr size_t kLeastFlatPages = 1024;
  struct Chunk {
    std::array<Entry, kChunkBlocks> entries;  // page null: not cached
    uint32_t count = 0;                       // pages in the chunk
  };
  struct Table {
    uint32_t serial = 0;
    size_t count = 0;  // pages in the table
    // By block number when flat (not empty), else by block number /
    // kChunkBlocks.
    std::vector<Entry> flat;
    std::vector<std::unique_ptr<Chunk>> chunks;
  };
  // The table of file |serial|, or null; it becomes the table found last.
  Table* TableOf(uint32_t serial) const;
  // The slot of |block| in |table| (its page null when not cached), or
  // null when the table has none.
  static Entry* SlotOf(Table& table, uint32_t block) {
    if (!table.flat.empty()) return block < table.flat.size() ? &table.flat[block] : nullptr;
    const uint32_t at = block >> kChunkShift;
    if (at >= table.chunks.size() || table.chunks[at] == nullptr) return nullptr;
    return &table.chunks[at]->entries[block & (kChunkBlocks - 1)];
  }
  // |table| flat, or in chunks, with the same entries; may throw
  // std::bad_alloc, leaving the table as it was.
  static void MakeFlat(Table& table);
  static void MakeChunked(Table& table);
  std::vector<std::unique_ptr<Table>> tables_;
  mutable Table* last_ = nullptr;  // the table found last
};

// The pages of one buffer manager and the policy that recycles them. Not
// thread-safe: its owner's padlock guards every call.
class TqbPageCache {
 public:
  using Entry = TqbPageIndex::Entry;

  // No pages, stamp counter 0, in-use bound 0, soft limit 500 pages.
  TqbPageCache();
  // Frees every page (and its buffers).
  ~TqbPageCache();
  TqbPageCache(const TqbPageCache&) = delete;
  TqbPageCache& operator=(const TqbPageCache&) = delete;

  // ---- Operations: pages stamped from BeginUse on are pinned until EndUse.
  void BeginUse() { in_use_bound_ = stamp_counter_ + 1; }
  void EndUse() { in_use_bound_ = kqbbmNoBound; }

  // ---- Finding and stamping (a cached block's read) ----
  // The index entry of block |block| of file |serial|, or null when the
  // block is not cached.
  Entry* FindEntry(uint32_t serial, uint32_t block) const {
    return page_index_.FindEntry(serial, block);
  }
  // The page of block |block| of |file|, or null.
  TqbbmRAMPage* FindPage(const TqbFileInfo* file, uint32_t block) const {
    return page_index_.Find(qbbmPageKey(file->serial, block));
  }
  // The page of page key |key|, or null.
  TqbbmRAMPage* Find(uint64_t key) const { return page_index_.Find(key); }
  // A new stamp for the page of |entry| (a use), which keeps its place in
  // the recycling order; a use that proves the page hot (see the top of the
  // file) moves it to the hot order.
  void StampEntry(Entry* entry);
  // As StampEntry, for |page| (indexed or not).
  void Stamp(TqbbmRAMPage* page);
  // The stamp of |page| (the index keeps it while the page is indexed).
  uint32_t StampOf(const TqbbmRAMPage* page) const;
  // True when |page| (indexed) belongs to the hot order.
  bool IsHot(const TqbbmRAMPage* page) const;

  // ---- Taking and letting go of pages ----
  // A page for |block| of |file| (not cached): a free page, the first of
  // the recycling order when the cache is full, or a new one; in the lists
  // and the index, clean, its bytes not loaded. It is not in the recycling
  // order: the caller links a clean block page (LinkByStamp) after stamping
  // it. Raises std::bad_alloc or server 0 with no page taken.
  TqbbmRAMPage* GetPage(TqbFileInfo* file, uint32_t block) { return GetPage(file, block, 0); }
  // Takes |page| out of the lists, the index and its order and makes it
  // free; its buffers go back to the page memory.
  void DropPage(TqbbmRAMPage* page);
  // Drops every page of |file|, dirty or not; the soft limit is worked out
  // again when the cache next reaches it (the files in use change).
  void DropPagesOfFile(const TqbFileInfo* file);
  // The index entry of |page| takes its buffer again after page->Resize.
  void RefreshIndex(const TqbbmRAMPage* page) { page_index_.Refresh(page); }
  // A header page was brought in: one more file in use, so the soft limit
  // (and the shares with it) may grow.
  void HeaderBroughtIn();

  // ---- Reading ahead ----
  // Room for |count| pages read ahead; may throw std::bad_alloc.
  void ReserveReadAhead(uint32_t count) { read_ahead_.reserve(count); }
  // A page for block |block| of |file|, the |ahead|-th after the block a
  // pass asked for (at least 1; room reserved): as GetPage, but only a free
  // page, a cold one or a new one within the soft limit; null when there is
  // none (or no memory for one). The page is noted for LinkReadAhead.
  TqbbmRAMPage* TakeReadAheadPage(TqbFileInfo* file, uint32_t block, int32_t ahead);
  // Stamps and links the pages taken by TakeReadAheadPage since the last
  // call (clean ones into the cold order), in the order they were taken.
  void LinkReadAhead();

  // ---- The recycling orders ----
  // Takes |page| out of its order (a page made dirty); nothing when it is
  // not in one.
  void Unlink(TqbbmRAMPage* page) {
    if (page->recyclable) UnlinkFromOrder(page);
  }
  // Puts |page| (clean, not in an order) at its place in the order it
  // belongs to.
  void LinkByStamp(TqbbmRAMPage* page);
  // Puts the clean block pages of |pages| that are not in an order yet at
  // their places, in one merge per order; |pages| is emptied.
  void LinkCleaned(std::vector<TqbbmRAMPage*>& pages) noexcept;

  // ---- Walks ----
  // The block pages that |wanted| accepts, by ascending page key.
  template <typename Wanted>
  std::vector<TqbbmRAMPage*> BlockPagesByKey(Wanted wanted) const;
  // The header pages, by ascending page key.
  int32_t HeaderPageCount() const { return header_pages_.Count(); }
  TqbbmRAMPage* HeaderPageAt(int32_t index) const {
    return static_cast<TqbbmRAMPage*>(header_pages_.ItemAt(index));
  }

  // ---- Cache size ----
  // Sizes the cache from the files in use, up to |ceiling_bytes| of pages
  // (see the top of the file); 0 keeps the fixed soft limit of 500 pages.
  void SizeFromFilesInUse(int64_t ceiling_bytes);
  // The soft limit in force now.
  int32_t PageLimit() const;
  // The ceiling given to SizeFromFilesInUse (0: the fixed soft limit).
  int64_t CacheCeiling() const { return ceiling_bytes_; }

  // ---- Inspection (see TqbBufferManager) ----
  // Number of pages, free ones included.
  int32_t PageCount() const { return all_pages_.Count(); }
  int32_t MaximumPages() const { return maximum_pages_; }
  uint32_t StampCounter() const { return stamp_counter_; }
  uint32_t InUseBound() const { return in_use_bound_; }
  uint64_t RecycleSteps() const { return recycle_steps_; }
  size_t PageIndexBytes() const { return page_index_.Bytes(); }
  uint32_t ReuseDistance() const { return reuse_distance_; }
  int32_t HotShare() const { return hot_share_; }
  int32_t ProbationShare() const { return probation_; }
  void SetStampCounter(uint32_t value) { stamp_counter_ = value; }

 private:
  // One of the recycling orders: clean pages of the block-page list, from
  // the first to be reused to the last.
  struct RecycleOrder {
    TqbbmRAMPage* first = nullptr;
    TqbbmRAMPage* last = nullptr;
    int32_t count = 0;
  };

  // As the public GetPage; a block read ahead of |read_ahead| pages not
  // linked yet (those of the same read) takes only a free page, a cold one
  // or a new one within the soft limit, else gets null.
  TqbbmRAMPage* GetPage(TqbFileInfo* file, uint32_t block, int32_t read_ahead);
  // The soft limit when sized from the files in use.
  int32_t LimitOfFilesInUse() const;
  // True when a cache of |count| pages is at its soft limit (worked out
  // again from the files in use when the limit last seen is reached).
  bool AtSoftLimit(int32_t count);
  // Works out the reuse distance and the hot order's share for |limit|.
  void SetShares(int32_t limit);
  // The next stamp; a wrap of the counter makes every page equally old.
  uint32_t NextStamp() {
    if (++stamp_counter_ == 0) WrapStamps();
    return stamp_counter_;
  }
  // After the counter wrapped: every cached page gets stamp 1 (pinned when
  // inside an operation), the orders are built anew, the counter goes on
  // from 2.
  void WrapStamps();
  void SetStamp(TqbbmRAMPage* page, uint32_t stamp);
  // The page of |entry| was used again: it joins the hot order.
  void MakeHot(Entry* entry);
  // |page| got |stamp|, not newer than every link stamp: a page whose stamp
  // is not newer than its link stamp (a counter set back) moves at once.
  void Restamped(TqbbmRAMPage* page, uint32_t stamp);
  // The order |page| is linked into (or, not linked, would be).
  RecycleOrder& OrderOf(const TqbbmRAMPage* page) { return page->hot ? hot_ : cold_; }
  // The first page of |order|, after moving every page at its start that
  // was stamped since it was linked to its end; null when the order is
  // empty.
  TqbbmRAMPage* NextToReuse(RecycleOrder& order);
  // The page to reuse (taken out of the orders), or null: the first cold
  // page, else the first hot one (the other way round while the hot order
  // holds more than its share), when its stamp is below the in-use bound.
  TqbbmRAMPage* TakeReusablePage();
  // The first page of |order| to reuse (taken out of the orders), when its
  // stamp is below the in-use bound; else null.
  TqbbmRAMPage* TakeFirstOf(RecycleOrder& order);
  // Takes |page| (in an order) out of it.
  void UnlinkFromOrder(TqbbmRAMPage* page);
  // Links |page| (in no order) into |order| right after |after| (one of its
  // pages; null: at its start).
  static void LinkAfter(RecycleOrder& order, TqbbmRAMPage* page, TqbbmRAMPage* after) noexcept;
  // Puts |page| (not in an order) at the end of the order it belongs to,
  // linked with its stamp or the newest link stamp, whichever is newer.
  void LinkAtEnd(TqbbmRAMPage* page);
  // Merges the pages [begin, end) (sorted by SortByRecycling, none linked)
  // into |order|.
  void MergeInto(RecycleOrder& order, TqbbmRAMPage* const* begin,
                 TqbbmRAMPage* const* end) noexcept;
  // Sorts |pages| into the recycling order by their link stamps.
  static void SortByRecycling(std::vector<TqbbmRAMPage*>& pages) noexcept;
  // Builds the orders anew from the block-page list.
  void RebuildRecycleOrder();
  // The block pages (every cached page but the headers), in no order: a page
  // knows its slot, so that it joins and leaves without moving the others.
  void AddBlockPage(TqbbmRAMPage* page);
  void RemoveBlockPage(TqbbmRAMPage* page);
  // Takes |page| (block 0) out of the header-page list, when it is there.
  void RemoveHeaderPage(TqbbmRAMPage* page);

  TqbList all_pages_;
  std::vector<TqbbmRAMPage*> block_pages_;
  TqbList free_pages_;
  TqbList header_pages_;
  // Every page of the header-page and block-page lists by page key.
  TqbPageIndex page_index_;
  RecycleOrder cold_;
  RecycleOrder hot_;
  // The newest stamp any page was linked into the recycling order with: a
  // newer stamp never needs the page moved at once (StampEntry).
  uint32_t newest_link_stamp_ = 0;
  // Block pages brought in so far (never kHotSince: it is skipped).
  uint32_t loads_ = 0;
  uint32_t reuse_distance_ = 0;  // see SetShares
  int32_t hot_share_ = 0;
  int32_t probation_ = kqbbmMaximumPages;  // see SetShares
  int32_t maximum_pages_ = kqbbmMaximumPages;
  int64_t ceiling_bytes_ = 0;  // 0: the soft limit is maximum_pages_
  // The soft limit as last worked out from the files in use; worked out
  // again only when the cache reaches it (it grows with the files).
  int32_t limit_seen_ = 0;
  uint32_t stamp_counter_ = 0;
  uint32_t in_use_bound_ = 0;
  // Pages passed over so far by LinkByStamp (RecycleSteps).
  uint64_t recycle_steps_ = 0;
  // The pages of a read ahead, neither stamped nor linked yet.
  std::vector<TqbbmRAMPage*> read_ahead_;
};

inline void TqbPageCache::StampEntry(Entry* entry) {
  const uint32_t stamp = NextStamp();
  entry->stamp = stamp;
  if (entry->since != TqbPageIndex::kHotSince && loads_ - entry->since >= reuse_distance_) {
    MakeHot(entry);
    return;
  }
  // A newer stamp leaves the page where it is (its place is corrected when
  // a reuse reaches it: NextToReuse). A stamp above every link stamp is
  // newer without a look at the page.
  if (stamp > newest_link_stamp_) return;
  Restamped(entry->page, stamp);
}

template <typename Wanted>
std::vector<TqbbmRAMPage*> TqbPageCache::BlockPagesByKey(Wanted wanted) const {
  std::vector<TqbbmRAMPage*> pages;
  for (TqbbmRAMPage* page : block_pages_) {
    if (wanted(static_cast<const TqbbmRAMPage*>(page))) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end(), [](const TqbbmRAMPage* a, const TqbbmRAMPage* b) {
    return a->IndexKey() < b->IndexKey();
  });
  return pages;
}

#endif  // QB_SERVER_STORAGE_PAGE_CACHE_H_
