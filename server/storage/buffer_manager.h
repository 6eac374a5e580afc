// The buffer manager: the page cache of every table file, and the
// transactions whose changes it holds.
//
// Every read and write of a table-file block goes through one
// TqbBufferManager. A block is cached in a page (TqbbmRAMPage) keyed by the
// file's serial (TqbFileInfo::serial, never reused in a run) and the block
// number; callers get a raw pointer to the page's bytes and work on them in
// place. Block 0 (the file header) lives in its own small list and is never
// evicted; the other blocks share one list.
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
// settings file's CACHEMB): then it is the sum of the block counts of the files whose
// header page is cached (every file in use), at least 500 pages and at most
// as many pages of the largest block size in use as the ceiling's bytes
// hold. A cache so sized keeps whole tables while they fit the ceiling; past
// it, its pages are reused rather than more memory touched. Only pages used
// again grow it that far: the pages used once (the cold order below) hold
// at most the probation share (kqbProbationBytes of pages of the largest
// block size in use, at least 500 pages), and while they hold it a block
// brought in reuses one of them. So one pass over a table costs the
// probation share of memory, whatever the ceiling.
//
// Which page goes. The clean block pages wait in two orders, each in the
// order they were linked (brought in, cleaned, or passed over since their
// last use), the first to be reused first: the pages used in one pass only
// (the "cold" order, where every block brought in starts) and the pages used
// again (the "hot" order). A page is used again when a later use comes after
// at least a reuse distance of other blocks were brought in since the page
// came (an eighth of the soft limit, at most half the probation share, at
// least 32): the uses of one record's
// blocks by the operations of one change, or of one block's records by a
// walk, lie closer together and count as one. The page reused is the first
// cold one not used since it was linked (one used since goes to the end of
// its order: a second chance, as a clock's hand gives); only with no cold
// page to reuse, the first such hot one; either only with a stamp below the
// in-use bound. A hot order that holds more than its share (five eighths of
// the soft limit, or all of it but the probation share when that is more)
// gives up its own first, so that the pass of the moment always keeps room. So one pass over a table larger than the
// cache reuses its own pages, and the pages used again (index nodes, a
// table's hot blocks) stay.
//
// Page memory. Page buffers come from regions brought in a stretch at a time
// just ahead of their use, and are reused once let go (a page recycled for a
// block of the same size keeps its buffer); they go back to the system when
// the last buffer manager goes. A cache at its limit therefore touches no
// fresh memory.
//
// Changes. Reading "for update" (or MarkDirty, AddBlock) marks a page dirty
// for the key of the file's transaction (TqbFileInfo::transaction); a dirty
// page keeps its first owner. Changes stay in memory until a commit of their
// key writes them:
//  - without journal: the dirty pages are written, then every written file
//    is "closed and reopened" (qbFileReopen), which forces nothing to disk;
//  - fail-safe: the transaction's journal (extension "QB$") holds a
//    before-image of every block at its first change; the commit appends an
//    after-image of every dirty block, syncs the journal, marks it complete
//    and syncs it again (the commit point), writes the blocks, syncs every
//    written file, and then deletes the journal, which it holds open (and
//    locked) until then. A journal on disk with the complete flag set
//    therefore holds every after-image of a commit that may not have
//    reached the table files; one without it, the bytes before the
//    transaction of every block that a partial commit may have written (a
//    partial commit syncs the journal first). The folder's recovery reads
//    such a journal back (recovery.h).
// Either way only pages whose bytes changed are journalled and written: a
// transaction keeps each page's bytes from before its first change (its
// image, with the page), which are the bytes on disk until a commit writes
// the page, and a page equal to them is cleaned without a write (also after
// a partial rollback or a savepoint's: the comparison is with the disk's
// bytes, whatever happened in between). A commit that changed nothing
// therefore writes, syncs and reopens nothing (a fail-safe one deletes its
// journal). A page is written whole through the file routines, which are
// told the span of its bytes that differ, from the first to the last, so that
// the default routine moves only those. Pages added at the end of a file are
// always written.
// A rollback forgets the key's dirty pages, so that the next read brings back
// the bytes on disk. A fail-safe commit that fails stops where it is: pages
// written stay written and clean, the rest stay dirty, the transaction stays
// open. Once its journal was marked complete it can only go forward: a
// second Commit, and also a Rollback, finish the writes without touching the
// journal again; a Rollback whose writes fail again drops the pages and
// keeps the journal for the next recovery.
// A commit without journal that fails part-way (a failed or short write, a
// failed reopen) takes back what it wrote: a plain transaction keeps, in
// memory, the bytes of each page as they were before its first change, and
// the pages that the failed commit wrote (or was writing) get those bytes
// back on disk. Where the disk refuses that too, the bytes wait as repairs:
// a read of such a block is served from them, and every later commit,
// CommitPartial, change of a page and ReleaseFile writes them first (the
// commits and changes raising while the disk still fails). Either way the
// transaction is left as before the commit (its pages dirty, open), so a
// rollback leaves the file as it was before the transaction and a second
// Commit writes everything again. Pages added at the end of a file have no
// earlier bytes: on disk they lie beyond the restored header's block count.
//
// Stored forms (little-endian, written field by field):
//   journal head (8 bytes):  0 "JQBH", 4 complete flag (0 running, 1 complete)
//   journal record (276 + block size bytes, appended after the head):
//     0 "JFRH", 4 block number, 8 block size, 12 kind (1 before, 0 after),
//     16 file name (260 bytes, NUL-terminated, zero-filled), 276 the block.
//
// Failures. A block 0 that is not a table-file header (shorter than one
// block, wrong signature, free-chain word, block number or block size)
// raises server message 48 with the file name; an encrypted one, 50. Errors
// of the file primitives (server 0..12) pass through. A page whose load
// fails is dropped, so a later read tries again rather than serving
// unchecked bytes.
//
// Speed. Besides its lists, the cache keeps an index of the cached pages (a
// table per file by block number, whose entries hold each page's buffer,
// stamp and the block count it came at: a read of a cached block touches its
// entry and its bytes, not the page) and the clean block pages in their two
// recycling orders (by the stamps they were linked with; among equal stamps
// the higher page key first), so that the page to reuse is known without a
// scan. A read that stamps a page leaves it in place (a newer stamp only
// moves it to the end of its order when a reuse reaches it, or at once to
// the hot order). The block pages sit
// in a slotted list (a page joins and leaves without moving the others); the
// rare walks that need the page-key order (fail-safe commits, rollbacks,
// ReleaseFile) sort the pages they take.
//
// Locking. One padlock (re-entrant) guards the page lists and the
// transactions; every public operation takes it, the commits included.
// BeginUse enters it and EndUse leaves it, so that the calls of an engine
// operation re-enter a padlock their thread holds already. The padlock is
// the manager's own, or one its owner lends it (the server engine lends its
// engine lock, so that the manager's calls inside an engine operation cost
// no locking at all). The in-use bound belongs to the engine lock: one
// engine operation at a time sets it.
#ifndef QB_SERVER_STORAGE_BUFFER_MANAGER_H_
#define QB_SERVER_STORAGE_BUFFER_MANAGER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/engine_settings.h"
#include "foundation/keyed_list.h"
#include "foundation/padlock.h"

struct TqbFileInfo;
class TqbbmRAMPage;

// Soft limit of cached pages (the least, when sized from the files in use).
inline constexpr int32_t kqbbmMaximumPages = 500;
// The in-use bound outside engine operations: no page is pinned.
inline constexpr uint32_t kqbbmNoBound = 0xFFFFFFFFu;

// Transaction modes.
inline constexpr uint8_t kqbbmModePlain = 1;     // without journal
inline constexpr uint8_t kqbbmModeFailSafe = 2;  // with journal

// Journal layout.
inline constexpr const char* kqbJournalExtension = "QB$";
inline constexpr int32_t kqbJournalHeadSize = 8;
inline constexpr int32_t kqbJournalRecordHeadSize = 276;
inline constexpr int32_t kqbJournalNameSize = 260;
inline constexpr uint32_t kqbJournalImageBefore = 1;
inline constexpr uint32_t kqbJournalImageAfter = 0;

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
// The most bytes of pages of adjacent blocks that a commit writes in one
// write (a longer run goes in several). Short: a file system that caches a
// file in folios as large as the writes that made them (ext4 on Linux 6.x)
// walks every block of the folio for each later small write into it, and
// a pass that changes a few bytes per block then costs far more than the
// writes a long run saves.
inline constexpr int32_t kqbbmWriteRunBytes = 16 << 10;
// One open buffer-manager transaction, keyed by its transaction key (the key
// as a signed value, qbIdKey). Owns its journal record.
class TqbTransactionItem : public TqbIntListItem {
 public:
  explicit TqbTransactionItem(uint32_t key) : TqbIntListItem(qbIdKey(key)) {}
  // Frees the journal record (closing its file, which stays on disk).
  ~TqbTransactionItem() override;

  uint32_t TransactionKey() const { return qbIdOfKey(KeyValue()); }

  TqbFileInfo* journal = nullptr;  // null without journal
  uint8_t mode = kqbbmModePlain;
  // Set once a commit has marked the journal complete; the journal file is
  // then kept whatever follows.
  bool journal_complete = false;
  // The files that the fail-safe commit in progress writes; each is synced
  // before the journal goes. A file leaves the list when its pages are
  // released.
  std::vector<TqbFileInfo*> commit_files;
  // The pages made dirty for this transaction (some may have been dropped or
  // reused since: a commit keeps those still dirty for its key), so that a
  // commit finds them without walking the whole cache.
  std::vector<TqbbmRAMPage*> dirty_pages;
  // While a savepoint is set: each page's bytes before its first change
  // since the savepoint, by page key, and the pages added since.
  bool savepoint = false;
  std::unordered_map<uint64_t, std::vector<uint8_t>> savepoint_images;
  std::vector<uint64_t> savepoint_added;
};

// The open transactions, sorted by key, capacity 32. Used only under its
// buffer manager's padlock, which guards it: Find (asked at every page
// change) takes no lock of its own.
class TqbTransactionList : public TqbObject {
 public:
  TqbTransactionList();
  ~TqbTransactionList() override;

  // A new item for |key|, inserted and returned. Raises server message 0
  // when |key| is present already; the item is freed when the insertion
  // fails and the failure passes on.
  TqbTransactionItem* Add(uint32_t key);
  // The item of |key|, or null.
  TqbTransactionItem* Find(uint32_t key) const;
  // Removes and frees the item of |key|; nothing when absent.
  void Remove(uint32_t key);
  int32_t Count() const { return list_.Count(); }
  // Calls |f| with every item, in key order; |f| must not add or remove
  // items.
  template <typename F>
  void ForEach(F f) const {
    for (int32_t i = 0, n = list_.Count(); i < n; ++i) {
      f(static_cast<TqbTransactionItem*>(list_.ItemAt(i)));
    }
  }

 private:
  TqbList list_;
};

// What the cache knows of one block (for diagnostics and tests).
struct TqbbmPageState {
  bool cached = false;
  bool dirty = false;
  uint32_t owner = 0;  // transaction key of the unwritten change
  uint32_t stamp = 0;
  int32_t buffer_size = 0;
  bool hot = false;  // used again (see "Which page goes" at the top)
};

class TqbBufferManager : public TqbObject {
 public:
  // Empty lists, no transactions, stamp counter 0, in-use bound 0. The
  // padlock is |padlock| when given (it must outlive the manager), else the
  // manager's own.
  explicit TqbBufferManager(TqbPadLock* padlock = nullptr);
  // Frees every page and transaction; changes not committed are lost,
  // journals of open transactions stay on disk. Free every file record with
  // pages here only after this, or after ReleaseFile.
  ~TqbBufferManager() override;

  // Start of an engine operation: pages stamped from now on are pinned.
  void BeginUse();
  // End of an engine operation: nothing is pinned.
  void EndUse();

  // Block 0 of |file| (open). The first read checks the header (server 48,
  // 50), learns the file's block size and clears its encrypted byte. With
  // |for_update| the page is marked dirty for the file's transaction (after a
  // before-image goes to a fail-safe transaction's journal). Returns the
  // whole block.
  uint8_t* ReadHeaderBlock(TqbFileInfo* file, bool for_update);
  // Block |block| of |file| (open, block size known: else server 0), block 0
  // included (cached by ReadHeaderBlock or AddBlock). No range check: a block
  // beyond the end raises server 7. |for_update| as above.
  uint8_t* ReadBlock(TqbFileInfo* file, uint32_t block, bool for_update);
  // The page of a block being added at the end of |file| (block size known):
  // not read; a page not cached before (or cached clean) is zero-filled; it
  // is marked dirty for the file's transaction without a before-image.
  uint8_t* AddBlock(TqbFileInfo* file, uint32_t block);
  // The for-update step of a cached block; a block not cached is left alone.
  void MarkDirty(TqbFileInfo* file, uint32_t block);
  // Forgets every page of |file| (not checked; null does nothing), dirty or
  // not, without writing, and takes the file off a fail-safe commit in
  // progress. Called before a file record is freed.
  void ReleaseFile(const TqbFileInfo* file);
  // Number of pages, free ones included.
  int32_t PageCount() const;

  // Records a transaction for |key|; nothing when one exists. |fail_safe|
  // creates its journal |journal_path| with extension "QB$" anew (exclusive,
  // write-through), writes the head and syncs it and its folder. A journal
  // at that name that is marked complete is never replaced: server 1 (name,
  // error 183). When the start fails no transaction and no new journal file
  // are left and the failure passes on.
  void StartTransaction(uint32_t key, bool fail_safe, std::string_view journal_path);
  // Writes the key's dirty pages (see the top of the file) and ends the
  // transaction. Nothing for an unknown key.
  void Commit(uint32_t key);
  // Writes the key's dirty pages without journal and keeps the transaction
  // (a fail-safe transaction's journal, holding the before-images, is synced
  // first).
  void CommitPartial(uint32_t key);
  // Forgets the key's dirty pages and ends the transaction; the journal is
  // closed and deleted (failures ignored). A transaction whose journal was
  // marked complete by a failed Commit is finished instead (see the top of
  // the file); when that fails, the transaction ends all the same, the
  // journal stays and the failure passes on.
  void Rollback(uint32_t key);
  // Forgets the key's dirty pages; the transaction and its journal stay.
  void RollbackPartial(uint32_t key);
  // True while a transaction for |key| exists.
  bool HasTransaction(uint32_t key) const;

  // ---- Savepoints: one operation's changes inside a longer transaction ----
  // Sets a savepoint in transaction |key|: from now on the first change of
  // each page for |key| (also of a page the transaction changed before)
  // keeps the page's bytes, and each page added is noted. Nothing for an
  // unknown key; server 0 when |key| has a savepoint set already. A
  // savepoint ends with RollbackToSavepoint or ReleaseSavepoint, or when its
  // transaction commits or rolls back, wholly or in part.
  void SetSavepoint(uint32_t key);
  // Puts every page changed since the savepoint back as it was then (still
  // dirty for |key| where it was dirty; pages added since are dropped) and
  // ends the savepoint. Nothing without one.
  void RollbackToSavepoint(uint32_t key) noexcept;
  // Ends the savepoint, keeping the changes made since.
  void ReleaseSavepoint(uint32_t key) noexcept;
  // True while transaction |key| still needs |file|: a page of it is dirty
  // for |key|, or a fail-safe commit of |key| that stopped part-way has
  // still to sync it. A file that it does not need may be closed.
  bool NeedsFile(uint32_t key, const TqbFileInfo* file) const;

  // ---- Cache size ----
  // Sizes the cache from the files in use, up to |ceiling_bytes| of pages
  // (see the top of the file); 0 keeps the fixed soft limit of 500 pages.
  void SizeFromFilesInUse(int64_t ceiling_bytes);
  // The soft limit in force now.
  int32_t PageLimit() const;
  // The ceiling given to SizeFromFilesInUse (0: the fixed soft limit).
  int64_t CacheCeiling() const;

  // ---- Inspection ----
  TqbbmPageState PageState(const TqbFileInfo* file, uint32_t block) const;
  // The least soft limit (500 pages).
  int32_t MaximumPages() const { return maximum_pages_; }
  uint32_t StampCounter() const;
  uint32_t InUseBound() const;
  // The pages passed over so far while single pages found their places in
  // the recycling orders (to check that linking a page stays cheap).
  uint64_t RecycleSteps() const;
  // The bytes the page index holds (to check that it grows with the pages
  // cached, not with the size of the files).
  size_t PageIndexBytes() const;
  // The blocks brought in since a page came that make its next use count
  // as a use again (see the top of the file), for the soft limit in force.
  uint32_t ReuseDistance() const;
  // The hot order's share (five eighths of the soft limit): beyond it, its
  // own pages are reused first.
  int32_t HotShare() const;
  // The probation share: while the cold order holds this many pages, a
  // block brought in reuses a cold page rather than growing the cache.
  int32_t ProbationShare() const;
  // Sets the stamp counter (to test the wrap of the 32-bit counter).
  void SetStampCounter(uint32_t value);
  // The most bytes a pass through a file reads in one read (see
  // LoadPageReadingAhead); at most one block: no read ahead. Default
  // kqbbmReadAheadBytes.
  void SetReadAheadBytes(int32_t bytes);

 private:
  // Pages by page key (serial << 32 | block): a table per file, by block
  // number, so that the pages of neighbouring blocks lie side by side. A
  // table whose pages fill a large share of its blocks is flat (an entry per
  // block: the page of a block is one index away); a sparse one is in chunks
  // of kChunkBlocks, each living only while it holds a page (two indexes
  // away). Either way the index grows with the pages cached, not with the
  // size of the files: a flat table is at most kFlatFill entries per page it
  // holds, and a file of a million blocks costs a table in chunks a
  // directory of 16k pointers.
  class PageIndex {
   public:
    // A cached block: its page, the page's buffer and the page's stamp
    // (kept here while the page is indexed, so that a read finds the bytes
    // and stamps the page without touching it).
    struct Entry {
      TqbbmRAMPage* page = nullptr;
      uint8_t* buffer = nullptr;
      uint32_t stamp = 0;
      // The block count (loads_) when the page came; kHotSince once used
      // again.
      uint32_t since = 0;
    };
    // The page of |key|, or null.
    TqbbmRAMPage* Find(uint64_t key) const;
    // The entry of block |block| of file |serial|, or null.
    Entry* FindEntry(uint32_t serial, uint32_t block) const;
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
    // The table of file |serial|, or null.
    Table* TableOf(uint32_t serial) const;
    // The slot of |block| in |table| (its page null when not cached), or
    // null when the table has none.
    static Entry* SlotOf(Table& table, uint32_t block);
    // |table| flat, or in chunks, with the same entries; may throw
    // std::bad_alloc, leaving the table as it was.
    static void MakeFlat(Table& table);
    static void MakeChunked(Table& table);
    std::vector<std::unique_ptr<Table>> tables_;
    mutable Table* last_ = nullptr;  // the table found last
  };

  // The soft limit when sized from the files in use.
  int32_t LimitOfFilesInUse() const;
  // True when a cache of |count| pages is at its soft limit (worked out
  // again from the files in use when the limit last seen is reached).
  bool AtSoftLimit(int32_t count);
  uint32_t NextStamp();
  // A new stamp for |page|, which keeps its place in the recycling order.
  void Stamp(TqbbmRAMPage* page);
  // As Stamp, for the page of |entry|; a use that proves the page hot (see
  // the top of the file) moves it to the hot order.
  void StampEntry(PageIndex::Entry* entry);
  // The stamp of |page| (the index keeps it while the page is indexed), and
  // its setter.
  uint32_t StampOf(const TqbbmRAMPage* page) const;
  void SetStamp(TqbbmRAMPage* page, uint32_t stamp);
  // The newest stamp any page was linked into the recycling order with: a
  // newer stamp never needs the page moved at once (Stamp).
  uint32_t newest_link_stamp_ = 0;
  TqbbmRAMPage* FindPage(const TqbFileInfo* file, uint32_t block) const;
  // A page for |block| of |file| (not cached): a free page, the first of
  // the recycling order when the cache is full, or a new one; in the lists
  // and the index, clean, its bytes not loaded. It is not in the recycling
  // order: the caller links a clean block page after stamping it. A block
  // read ahead of |read_ahead| pages not linked yet (those of the same read)
  // takes only a free page, a cold one or a new one within the soft limit,
  // else gets null.
  TqbbmRAMPage* GetPage(TqbFileInfo* file, uint32_t block, int32_t read_ahead = 0);
  void LoadPage(TqbbmRAMPage* page);
  // Loads block page |page| (just taken for a block that was not cached).
  // A miss that continues a pass through the file (the block after the last
  // one brought in from it) also brings in the blocks after it that are not
  // cached, up to kqbbmReadAheadBytes, in the same read: clean pages used
  // once (a later use of one within the pass is its first). A failure to
  // read ahead is none of the read asked for: only |page| must come in.
  // The pages it brought in beyond |page| are in read_ahead_, neither
  // stamped nor in the recycling order: LinkReadAhead stamps and links them
  // (after |page|, which the pass uses first).
  void LoadPageReadingAhead(TqbbmRAMPage* page);
  void LinkReadAhead();
  // Bytes [first, end) of a page; end 0: none.
  struct ByteSpan {
    int32_t first;
    int32_t end;
  };
  // Writes |page| and cleans it; a block page is first noted in |cleaned|
  // (which LinkCleaned takes afterwards, whatever happened). Of the page's
  // bytes only |changed| differ from the file's (none: the whole page may),
  // which the file routines hear (TqbFileInfo::changed_buffer).
  void WritePage(TqbbmRAMPage* page, std::vector<TqbFileInfo*>& files,
                 std::vector<TqbbmRAMPage*>& cleaned, ByteSpan changed);
  // Writes pages [begin, end) of |pages|, dirty block pages of adjacent
  // blocks of one file listed from the highest block down, whose changed
  // bytes are |spans| (same places), in one write, and cleans them (noted in
  // |cleaned| first, as WritePage does). False, with nothing written, when
  // there is no memory to put them together: the caller writes them one by
  // one.
  bool WriteAdjacentPages(const std::vector<TqbbmRAMPage*>& pages,
                          const std::vector<ByteSpan>& spans, size_t begin, size_t end,
                          std::vector<TqbFileInfo*>& files, std::vector<TqbbmRAMPage*>& cleaned);
  // The bytes of dirty |page| that differ from those on disk (its image),
  // from the first to the last that differs: none when it equals its image,
  // the whole page when it has none.
  static ByteSpan ChangedSpan(const TqbbmRAMPage* page);
  void DropPage(TqbbmRAMPage* page);
  void PrepareForUpdate(TqbbmRAMPage* page, TqbFileInfo* file);
  void AppendJournalImage(TqbFileInfo* journal, const TqbbmRAMPage* page, uint32_t kind);
  void WritePages(uint32_t key);
  // The pages dirty for |key| in the order a commit writes them: through
  // |item|'s list, or (no item) by walking the lists.
  std::vector<TqbbmRAMPage*> DirtyPagesOf(uint32_t key, const TqbTransactionItem* item) const;
  // After a failed plain commit of |item|: every page of |touched| that has
  // a before-image gets it back on disk (or as a repair) and is dirty for
  // the transaction again. Never raises.
  void TakeBack(TqbTransactionItem* item, const std::vector<TqbbmRAMPage*>& touched) noexcept;
  // Writes the repairs (of |file| only, when not null); raises the first
  // failure, the repairs not written staying.
  void WriteRepairs(const TqbFileInfo* file);
  // The repair bytes of |block| of |file|, or null.
  const std::vector<uint8_t>* FindRepair(const TqbFileInfo* file, uint32_t block) const;
  struct Repair {
    TqbFileInfo* file = nullptr;
    uint32_t block = 0;
    std::vector<uint8_t> bytes;
  };
  std::unordered_map<uint64_t, Repair> repairs_;
  void WriteJournalPages(TqbTransactionItem* item);
  void DropPagesOf(uint32_t key);
  // Before a change of |page| for transaction |key|: its bytes go to the
  // transaction's savepoint, when one is set and has none of the page yet.
  void KeepForSavepoint(const TqbbmRAMPage* page, uint32_t key);
  // Ends |item|'s savepoint, forgetting what it kept.
  void EndSavepoint(TqbTransactionItem* item) noexcept;
  // Transactions with a savepoint set (a change looks for one only then).
  int32_t savepoints_ = 0;

  // ---- The recycling orders: every clean page of the block-page list, in
  // the cold or the hot order (TqbbmRAMPage::hot), each from the first to be
  // reused to the last.
  struct RecycleOrder {
    TqbbmRAMPage* first = nullptr;
    TqbbmRAMPage* last = nullptr;
    int32_t count = 0;
  };
  // The order |page| is linked into (or, not linked, would be).
  RecycleOrder& OrderOf(const TqbbmRAMPage* page);
  // True when |page| (indexed) belongs to the hot order.
  bool IsHot(const TqbbmRAMPage* page) const;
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
  // Takes |page| out of its order; nothing when it is not in one.
  void Unlink(TqbbmRAMPage* page);
  // Puts |page| (not in an order) at its place in the order it belongs to.
  void LinkByStamp(TqbbmRAMPage* page);
  // Puts |page| (not in an order) at the end of the order it belongs to,
  // linked with its stamp or the newest link stamp, whichever is newer.
  void LinkAtEnd(TqbbmRAMPage* page);
  // Puts the clean block pages of |pages| that are not in an order yet at
  // their places, in one merge per order.
  void LinkCleaned(std::vector<TqbbmRAMPage*>& pages) noexcept;
  // Merges the pages [begin, end) (sorted by SortByRecycling, none linked)
  // into |order|.
  void MergeInto(RecycleOrder& order, TqbbmRAMPage* const* begin,
                 TqbbmRAMPage* const* end) noexcept;
  // Sorts |pages| into the recycling order by their link stamps.
  static void SortByRecycling(std::vector<TqbbmRAMPage*>& pages) noexcept;
  // Builds the orders anew from the block-page list.
  void RebuildRecycleOrder();
  // Works out the reuse distance and the hot order's share for |limit|.
  void SetShares(int32_t limit);

  // The block pages (every cached page but the headers), in no order: a page
  // knows its slot, so that it joins and leaves without moving the others.
  // Walks that need the page-key order sort a copy (BlockPagesByKey).
  void AddBlockPage(TqbbmRAMPage* page);
  void RemoveBlockPage(TqbbmRAMPage* page);
  // The block pages that |wanted| accepts, by ascending page key.
  template <typename Wanted>
  std::vector<TqbbmRAMPage*> BlockPagesByKey(Wanted wanted) const;

  TqbList all_pages_;
  std::vector<TqbbmRAMPage*> block_pages_;
  TqbList free_pages_;
  TqbList header_pages_;
  // Every page of the header-page and block-page lists by page key
  // (serial << 32 | block).
  PageIndex page_index_;
  RecycleOrder cold_;
  RecycleOrder hot_;
  // Block pages brought in so far (never kHotSince: it is skipped).
  uint32_t loads_ = 0;
  uint32_t reuse_distance_ = 0;  // see SetShares
  int32_t hot_share_ = 0;
  int32_t probation_ = kqbbmMaximumPages;  // see SetShares
  TqbTransactionList transactions_;
  TqbPadLock own_padlock_;
  TqbPadLock& padlock_;
  int32_t maximum_pages_ = kqbbmMaximumPages;
  int64_t ceiling_bytes_ = 0;  // 0: the soft limit is maximum_pages_
  // The soft limit as last worked out from the files in use; worked out
  // again only when the cache reaches it (it grows with the files).
  int32_t limit_seen_ = 0;
  uint32_t stamp_counter_ = 0;
  uint32_t in_use_bound_ = 0;
  // Pages passed over so far by LinkByStamp (RecycleSteps).
  uint64_t recycle_steps_ = 0;
  // The bytes of a read ahead (LoadPageReadingAhead) and of a commit's
  // adjacent pages written together (WritePages), kept for the next one.
  std::vector<uint8_t> transfer_;
  std::vector<TqbbmRAMPage*> read_ahead_;
  int32_t read_ahead_bytes_ = kqbbmReadAheadBytes;
};

// Guard of a savepoint (TqbBufferManager::SetSavepoint) of transaction
// |key|: set when made (nothing without a buffer manager or transaction),
// rolled back to when the guard goes unless Keep was called first.
class TqbSavepointGuard {
 public:
  TqbSavepointGuard(TqbBufferManager* manager, uint32_t key);
  ~TqbSavepointGuard();
  TqbSavepointGuard(const TqbSavepointGuard&) = delete;
  TqbSavepointGuard& operator=(const TqbSavepointGuard&) = delete;
  // Keeps the changes made since the savepoint and ends it.
  void Keep() noexcept;

 private:
  TqbBufferManager* manager_;
  uint32_t key_;
};

#endif  // QB_SERVER_STORAGE_BUFFER_MANAGER_H_
