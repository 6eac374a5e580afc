// The buffer manager: every read and write of a table-file block, and the
// commit path: the transactions whose changes it holds, what their commits
// write, in which order, and what a crash or a failure part-way leaves.
//
// Every read and write of a table-file block goes through one
// TqbBufferManager, the storage's entry point. It keeps the blocks in a page
// cache of its own (page_cache.h: the page memory, the page index, and which
// page stays and which goes, with the promises on pointer validity and
// cache size); callers get a raw pointer to a page's bytes and work on them
// in place. This file owns what becomes of a change.
//
// Changes. Reading "for update" (or MarkDirty, AddBlock) marks a page dirty
// for the key of the file's transaction (TqbFileInfo::transaction). Changes
// stay in memory until a commit of their key writes them, without journal
// (a plain transaction) or through the transaction's journal (fail-safe:
// extension "QB$", held open and locked from its start to its end). A
// transaction keeps each page's bytes from before its first change (its
// image, with the page), which are the bytes on disk until a commit writes
// the page. A page is written whole through the file routines, which are
// told the span of its bytes that differ from the image, from the first to
// the last, so that the default routine moves only those.
//
// Crash rules. What the commit path writes, in which order, and what a crash
// (or a failure) at any point leaves; each rule names where it is kept.
//  (1) No change reaches a table file before a commit of its key. A page
//      dirty for a transaction keeps its first owner (another key's change
//      of it is written by that owner's commit) and is written only by a
//      commit of that owner (Commit, CommitPartial, or a Rollback that
//      finishes a commit past its commit point: rule 7); the cache never
//      writes it, nor reuses it for another block: a dirty page is out of
//      the recycling orders, and the cache grows past its soft limit rather
//      than touch it. (PrepareForUpdate, AddBlock; TqbPageCache::GetPage.)
//  (2) A commit journals and writes only the pages whose bytes differ from
//      their images; a page equal to its image is cleaned without a write
//      (also after a partial commit, a partial rollback or a savepoint's:
//      the comparison is with the disk's bytes). Pages added at the end of a
//      file have no image and are always written. A commit that changed
//      nothing writes, syncs and reopens nothing (a fail-safe one deletes
//      its journal). (ChangedSpan.)
//  (3) A commit writes block 0 (the header page) of each file it changed
//      before any other of its pages; then the block pages from the highest
//      page key down (in a file, from its last changed block towards its
//      first; adjacent blocks of a file in one write of at most
//      kqbbmWriteRunBytes). A plain commit cut short by a crash may
//      therefore leave a file whose header is new and some of whose blocks
//      are old. (DirtyPagesOf, WritePages, WriteJournalPages.)
//  (4) In a fail-safe transaction the first change of a block appends its
//      bytes to the journal as a before-image before the page is marked
//      dirty (a block added at the end of a file gets none: it lies beyond
//      the block count of the header's before-image). The before-images are
//      on the device (the journal synced) before a partial commit
//      (CommitPartial) writes any page; a page that a partial commit wrote
//      gets a new before-image at its next change. (PrepareForUpdate,
//      WritePages.)
//  (5) The commit point of a fail-safe commit: an after-image of every page
//      it writes is appended to the journal, the journal synced, the
//      complete flag written, and the journal synced again. No table-file
//      page of the commit is written before it: a commit that fails or
//      stops earlier leaves the table files as it found them and the
//      journal not complete (read back, it is rolled back), with the
//      transaction open; a Rollback then deletes the journal.
//      (WriteJournalPages.)
//  (6) After its commit point a fail-safe commit writes its pages (rule 3),
//      syncs every table file it wrote, and only then deletes the journal
//      (while it still holds it) and closes it. A journal on disk marked
//      complete therefore holds every after-image of a commit that may not
//      have reached the table files (read back, it is rolled forward:
//      recovery.h). (WriteJournalPages.)
//  (7) Past its commit point a transaction only goes forward. A fail-safe
//      commit whose writes fail stops where it is: pages written stay
//      written and clean, the rest dirty, the transaction open; a second
//      Commit, and also a Rollback, finish the writes without touching the
//      journal again; a Rollback whose writes fail again drops the pages,
//      ends the transaction and keeps the journal for the next recovery. No
//      journal on disk is ever replaced by a new one: a new journal takes a
//      name no entry of the folder has (StartTransaction). (Commit,
//      Rollback.)
//  (8) A plain commit writes its pages (rule 3), then "closes and reopens"
//      every file it wrote (qbFileReopen), which forces nothing to the
//      device: a plain commit that returned survives a crash of the
//      program, not of the machine. (WritePages.)
//  (9) A plain commit (or a plain CommitPartial) that fails part-way (a
//      failed or short write, a failed reopen) takes back what it wrote:
//      every page it wrote or was writing gets its image back on disk and is
//      dirty for the transaction again, which stays open as before the
//      commit; a rollback then leaves the files as before the transaction,
//      a second Commit writes everything again. Where the disk refuses the
//      image too, it waits as a repair: a read of that block is served from
//      it, and every later commit, CommitPartial, change of a page and
//      ReleaseFile writes the repairs first (the commits and changes raising
//      while the disk still refuses). Pages added at the end of a file have
//      no image: they stay written beyond the restored header's block count.
//      A fail-safe transaction's failed partial commit takes nothing back:
//      its before-images (rule 4) undo it at the next recovery. (TakeBack,
//      WriteRepairs.)
// (10) A rollback writes nothing to the table files (but rule 7's): it
//      drops the key's dirty pages, so that the next read brings back the
//      disk's bytes, and deletes (while held) and closes a journal not
//      marked complete.
//      RollbackPartial does the same and keeps the transaction and its
//      journal. What a partial commit wrote stays written: only a crash
//      before the commit point takes it back, through the journal's
//      before-images. (Rollback, RollbackPartial, DropPagesOf.)
// (11) A savepoint lives in memory only: rolling back to it puts back the
//      bytes each page had when the savepoint was set (a page dirty then
//      stays dirty) and drops the pages added since; it writes nothing and
//      leaves the journal as it is. (RollbackToSavepoint.)
// (12) A fail-safe transaction exists only once its journal does: the
//      journal is made whole before any process can see it under its name
//      (unnamed, locked, its head with complete flag 0 written and synced,
//      then linked in under a name that no entry of the folder has, and the
//      folder synced: platform::CreateFileWhole), and it is deleted while
//      still held; a start that fails leaves no transaction and no new
//      journal. (StartTransaction.)
// (13) Letting go writes no change. ReleaseFile forgets every page of its
//      file, dirty ones included, without writing any (it writes the
//      file's repairs first, dropping them when the disk refuses) and takes
//      the file off a fail-safe commit in progress, which then no longer
//      syncs it. The manager's destructor writes nothing: changes not
//      committed are lost, and the journals of open transactions stay on
//      disk for the next recovery (not complete: rolled back, as after a
//      crash). (ReleaseFile, ~TqbBufferManager.)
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
// Reading ahead. A miss that continues a pass through a file (the block
// after the last one brought in from it) also brings in the blocks after it
// that are not cached, up to kqbbmReadAheadBytes, in the same read, into
// pages the cache gives for blocks read ahead (TqbPageCache::
// TakeReadAheadPage).
//
// Locking. One padlock (re-entrant) guards the page cache and the
// transactions; every public operation takes it, the commits included.
// BeginUse enters it and EndUse leaves it, so that the calls of an engine
// operation re-enter a padlock their thread holds already. The padlock is
// the manager's own, or one its owner lends it (the server engine lends its
// engine lock, so that the manager's calls inside an engine operation cost
// no locking at all). The in-use bound belongs to the engine lock: one
// engine operation at a time sets it.
#ifndef QB_SERVER_STORAGE_BUFFER_MANAGER_H_
#define QB_SERVER_STORAGE_BUFFER_MANAGER_H_

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/keyed_list.h"
#include "foundation/padlock.h"
#include "server/storage/page_cache.h"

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
  bool hot = false;  // used again (see "Which page goes" in page_cache.h)
};

class TqbBufferManager : public TqbObject {
 public:
  // Empty lists, no transactions, stamp counter 0, in-use bound 0. The
  // padlock is |padlock| when given (it must outlive the manager), else the
  // manager's own.
  explicit TqbBufferManager(TqbPadLock* padlock = nullptr);
  // Frees every page and transaction, writing nothing: changes not
  // committed are lost, journals of open transactions stay on disk (crash
  // rule 13). Free every file record with pages here only after this, or
  // after ReleaseFile.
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
  // not, without writing (after the repairs its disk owes: crash rule 13),
  // and takes the file off a fail-safe commit in progress. Called before a
  // file record is freed.
  void ReleaseFile(const TqbFileInfo* file);
  // Number of pages, free ones included.
  int32_t PageCount() const;

  // Records a transaction for |key|; nothing when one exists. |fail_safe|
  // makes its journal whole and held (crash rule 12): under |journal_path|
  // with extension "QB$", or, when an entry of that name exists (another
  // process's journal, or one left for recovery), under another decimal
  // name "<n>.QB$" of the same folder that no entry has, taken atomically,
  // so that a journal's name is unique among every process using the
  // folder and no journal is replaced. When the start fails no transaction
  // and no new journal file are left and the failure passes on.
  void StartTransaction(uint32_t key, bool fail_safe, std::string_view journal_path);
  // Writes the key's dirty pages (crash rules 2 to 9) and ends the
  // transaction. Nothing for an unknown key.
  void Commit(uint32_t key);
  // Writes the key's dirty pages without journal and keeps the transaction
  // (a fail-safe transaction's journal, holding the before-images, is synced
  // first).
  void CommitPartial(uint32_t key);
  // Forgets the key's dirty pages and ends the transaction; the journal is
  // deleted (while held) and closed (failures ignored). A transaction whose
  // journal was marked complete by a failed Commit is finished instead
  // (crash rule 7);
  // when that fails, the transaction ends all the same, the journal stays
  // and the failure passes on.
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
  // (page_cache.h); 0 keeps the fixed soft limit of 500 pages.
  void SizeFromFilesInUse(int64_t ceiling_bytes);
  // The soft limit in force now.
  int32_t PageLimit() const;
  // The ceiling given to SizeFromFilesInUse (0: the fixed soft limit).
  int64_t CacheCeiling() const;

  // ---- Inspection ----
  TqbbmPageState PageState(const TqbFileInfo* file, uint32_t block) const;
  // The least soft limit (500 pages).
  int32_t MaximumPages() const { return cache_.MaximumPages(); }
  uint32_t StampCounter() const;
  uint32_t InUseBound() const;
  // The pages passed over so far while single pages found their places in
  // the recycling orders (to check that linking a page stays cheap).
  uint64_t RecycleSteps() const;
  // The bytes the page index holds (to check that it grows with the pages
  // cached, not with the size of the files).
  size_t PageIndexBytes() const;
  // The blocks brought in since a page came that make its next use count
  // as a use again (page_cache.h), for the soft limit in force.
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
  // Bytes [first, end) of a page; end 0: none.
  struct ByteSpan {
    int32_t first;
    int32_t end;
  };
  // A block's bytes before a failed plain commit, which its disk still owes
  // (crash rule 9).
  struct Repair {
    TqbFileInfo* file = nullptr;
    uint32_t block = 0;
    std::vector<uint8_t> bytes;
  };

  // ---- Reading
  // Loads page |page| from its file (or from the repair its block waits
  // for).
  void LoadPage(TqbbmRAMPage* page);
  // Loads block page |page| (just taken for a block that was not cached).
  // A miss that continues a pass through the file (the block after the last
  // one brought in from it) also brings in the blocks after it that are not
  // cached and owe no repair, up to read_ahead_bytes_, in the same read:
  // clean pages used once (a later use of one within the pass is its
  // first), taken with TqbPageCache::TakeReadAheadPage. A failure to read
  // ahead is none of the read asked for: only |page| must come in. The
  // pages it brought in beyond |page| are neither stamped nor in the
  // recycling order: the cache's LinkReadAhead stamps and links them (after
  // |page|, which the pass uses first).
  void LoadPageReadingAhead(TqbbmRAMPage* page);

  // ---- Changes
  // The for-update step of |page| for the transaction of |file| (crash
  // rules 1 and 4): keeps the page for a savepoint, writes the repairs the
  // file owes, journals a fail-safe transaction's before-image, keeps the
  // image and marks the page dirty, out of the recycling order. Nothing but
  // the savepoint's keeping for a page dirty for that key already.
  void PrepareForUpdate(TqbbmRAMPage* page, TqbFileInfo* file);
  // Appends |page| to |journal| as an image of |kind|.
  void AppendJournalImage(TqbFileInfo* journal, const TqbbmRAMPage* page, uint32_t kind);

  // ---- Commits
  // Writes the dirty pages of |key| (crash rules 2, 3, 8, 9; a fail-safe
  // transaction's journal synced first: rule 4).
  void WritePages(uint32_t key);
  // The fail-safe commit of |item| (crash rules 5, 6, 7).
  void WriteJournalPages(TqbTransactionItem* item);
  // Writes |page| and cleans it; a block page is first noted in |cleaned|
  // (which the cache's LinkCleaned takes afterwards, whatever happened). Of
  // the page's bytes only |changed| differ from the file's (none: the whole
  // page may), which the file routines hear (TqbFileInfo::changed_buffer).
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
  // The pages dirty for |key| in the order a plain commit writes them
  // (crash rule 3): through |item|'s list, or (no item) by walking the
  // cache's lists.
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

  // ---- Rollbacks and savepoints
  // Drops the pages dirty for |key|, unwritten.
  void DropPagesOf(uint32_t key);
  // Before a change of |page| for transaction |key|: its bytes go to the
  // transaction's savepoint, when one is set and has none of the page yet.
  void KeepForSavepoint(const TqbbmRAMPage* page, uint32_t key);
  // Ends |item|'s savepoint, forgetting what it kept.
  void EndSavepoint(TqbTransactionItem* item) noexcept;

  TqbPadLock own_padlock_;
  TqbPadLock& padlock_;
  TqbPageCache cache_;
  TqbTransactionList transactions_;
  // By page key.
  std::unordered_map<uint64_t, Repair> repairs_;
  // Transactions with a savepoint set (a change looks for one only then).
  int32_t savepoints_ = 0;
  // The bytes of a read ahead (LoadPageReadingAhead) and of a commit's
  // adjacent pages written together (WritePages), kept for the next one.
  std::vector<uint8_t> transfer_;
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
