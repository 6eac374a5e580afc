// The server table: one open table inside the server.
//
// A TqbSrTable holds the open records of a table's files, its dictionary,
// the cursors that use it (TqbSrCursorList), its table and record locks
// (TqbLockContainer) and the user index routines of its indexes. The engine
// makes one when the first cursor opens the table and frees it when no
// cursor uses it any more (TqbSrTableList::FreeUnused); every cursor works
// through it. This module covers the building, opening, closing and
// emptying of the files, index addition and removal, key building and key
// comparison, record reads, table and record locks, and the share rules
// that decide who may open a database or a table.
//
// Ids. A table is a TqbSelfListItem: its id is an engine id, never its
// address. It keeps the id and the path of its folder (TqbSrFolder), not a
// pointer: a table may outlive its folder until the next sweep of unused
// tables, and a folder made later at the same address is another folder.
//
// Files. File 0 is "<folder>/<name>.QBD", file i > 0 the same name with the
// extension of file i in the dictionary. Names are built from the folder's
// real path and resolved without case by the file layer, never upper-cased.
// A table without open files (after a failed open or empty) raises server
// message 0 from any operation that needs a file.
//
// Keys. Index 0 is keyed by the record reference (4 bytes, little-endian,
// compared unsigned). Composite keys follow the dictionary's key layout
// (foundation/data_dictionary.h). A user-key index gets its keys from the
// build-key routine of its library and its order from the library's compare
// routine (server_configuration.h), bound by LoadUserRoutines. Partial keys
// never write outside the key field they belong to, and a user routine is
// never told a key longer than the index's.
//
// Result codes (TqbResult, result_codes.h) answer the refusals that the
// operations find themselves; failures of the storage arrive as
// EqbServerException and pass on to the engine operation.
//
// Not thread-safe: every call runs under the engine lock. A rebuild worker
// calls the key, record and lock routines from its thread while it holds the
// table's write lock and the engine lock around each engine operation.
#ifndef QB_SERVER_ENGINE_SERVER_TABLES_H_
#define QB_SERVER_ENGINE_SERVER_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/keyed_list.h"
#include "server/engine/lock_container.h"
#include "server/engine/result_codes.h"
#include "server/engine/server_configuration.h"
#include "server/storage/btree_navigation.h"
#include "server/storage/field_compare.h"
#include "server/storage/open_files.h"
#include "server/storage/table_file.h"

class TqbBufferManager;
class TqbSrCursor;
class TqbSrDatabase;
class TqbSrFolder;

// ---- Shared values ------------------------------------------------------------

// Lock types of every record and table operation.
inline constexpr uint8_t kqbLockNone = 0;
inline constexpr uint8_t kqbLockRead = 1;
inline constexpr uint8_t kqbLockWrite = 2;

// Search kinds of FindKey and the cursor's key searches.
inline constexpr int32_t kqbSearchExact = 0;           // the key itself
inline constexpr int32_t kqbSearchGreater = 1;         // the first key above it
inline constexpr int32_t kqbSearchGreaterOrEqual = 2;  // the first key at or above it

// The data file's extension.
inline constexpr std::string_view kqbDataFileExtension = "QBD";

// Server message of missing or unloadable user index routines.
inline constexpr int32_t kqbMsgUserRoutinesMissing = 187;

// A name that may select a table: a valid table name (qbValidTableName: at
// most 31 characters, no separator) without wildcards.
bool qbIsUsableTableName(std::string_view name);

// ---- Pooled buffers -------------------------------------------------------------

// A zero-filled block from the memory pools that returns itself when it
// goes. Movable, not copyable. An empty buffer holds nothing.
class TqbPooledBuffer {
 public:
  TqbPooledBuffer() = default;
  // |size| bytes, zeroed; size 0 gives an empty buffer. Throws
  // std::bad_alloc.
  explicit TqbPooledBuffer(size_t size);
  ~TqbPooledBuffer();
  TqbPooledBuffer(TqbPooledBuffer&& other) noexcept;
  TqbPooledBuffer& operator=(TqbPooledBuffer&& other) noexcept;
  TqbPooledBuffer(const TqbPooledBuffer&) = delete;
  TqbPooledBuffer& operator=(const TqbPooledBuffer&) = delete;

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  std::span<uint8_t> Span() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// ---- Index access ----------------------------------------------------------------

// The compare information that a cursor keeps for its index: the fields of
// TqbCompareInfo (whose layout user compare routines receive) and, for a
// user-key index, the index's compare routine. The access record points at
// it; each cursor (and each clone) owns its own.
struct TqbSrCompareInfo : TqbCompareInfo {
  TqbUserCompareProc user_compare = nullptr;
};

// Routine kinds of an index access record.
inline constexpr uint8_t kqbRoutineComposite = 0;
inline constexpr uint8_t kqbRoutineReferenceOrUser = 1;

// ---- Cursor list ------------------------------------------------------------------

// A keyed list of cursors (by id). Three kinds hold cursors: the engine's
// list of all cursors, each table's and each database's.
class TqbSrCursorList : public TqbList {
 public:
  // The cursor at |index| / with id |id|; null when absent.
  TqbSrCursor* CursorAt(int32_t index) const;
  TqbSrCursor* CursorById(uint32_t id) const;
};

// ---- The table ---------------------------------------------------------------------

// What a table's OpenFiles calls with the stage number as each stage begins
// (0, 25, 50, 100, 200); an exception it raises fails the open at that stage.
using TqbOpenStageHook = void (*)(int32_t stage);

class TqbSrTable : public TqbSelfListItem {
 public:
  // A table |name| (at most 31 characters, a valid table name) in |folder|,
  // shared or not, without files yet. |configuration| gives the use-encryption
  // setting and the user index routines; it may be null (no encryption, no
  // user routines). |caller_byte| is stored with every file record. Sets
  // leave-all-lists. Not exclusively owned, no locks.
  TqbSrTable(std::string_view name, bool shared, TqbBufferManager* buffer_manager,
             const TqbSrFolder& folder, TqbServerConfiguration* configuration,
             uint8_t caller_byte = 0);
  // Frees the cursors first (they release their record locks), then closes
  // the files (changes not committed are lost), unloads the user routines
  // and leaves every list.
  ~TqbSrTable() override;

  // ---- Files ----

  // Opens the files of the existing table, in stages: 0 the record of file
  // 0; 25 opening file 0; 50 reading its header and the dictionary; 100 the
  // records of files 1..n-1; 200 opening each of them and reading its
  // header. Every file is checked against the dictionary (block size, record
  // length, index header: server 48, 64). On any failure what was made is
  // undone in reverse (files closed, their pages dropped, records freed), the
  // table is left without files and with its dictionary not built, and the
  // exception passes on. Records take the table's last transaction stamp.
  // General 114 when the table's name is not a valid table name; files
  // already open: server 0.
  void OpenFiles();
  // Frees what a reindex cut off (by a kill, a crash or a failure) left in
  // the table's files: when the rebuild entry of any of them is in use (in
  // a table of fewer than 256 indexes), the tree there and every block that
  // no structure reaches are freed and the entry cleared, crash-safely
  // (qbFreeRebuildLeftovers). The files are open, which holds them
  // exclusively: no rebuild of another process runs on them, and the caller
  // runs no rebuild of its own on them. No change of the table may be
  // pending. False when something was left (the failure is in the server
  // log; a journal of the freeing may be left for the folder's recovery);
  // never raises.
  bool FreeRebuildLeftovers() noexcept;
  // For tests: |hook| is called as each stage of this table's OpenFiles
  // begins (see TqbOpenStageHook); null (the default) calls nothing.
  void TEST_SetOpenStageHook(TqbOpenStageHook hook) { open_stage_hook_ = hook; }
  // Builds the files of a new table from |dictionary| inside buffer-manager
  // transaction |transaction| (the caller commits or rolls back): file 0's
  // record, the layout checked (VerifyLayout's exceptions pass on), the
  // table's dictionary replaced by a copy of |dictionary|, every file
  // created (BuildFile), the dictionary stream written to file 0 and every
  // index entered in its file's index header. On failure the table is left
  // without files and the exception passes on; the files on disk stay.
  void BuildFiles(uint32_t transaction, const TqbDataDictionary& dictionary);
  // Creates file |file_number| (extension |extension| cut to 3; ignored for
  // file 0, whose record BuildFiles makes) with its header block and index
  // header, its record stamped with |transaction|. On failure its pages are
  // dropped and the file closed; for a file above 0 the record is freed and
  // its slot cleared; the exception passes on.
  void BuildFile(int32_t file_number, std::string_view extension, uint32_t transaction);
  // Closes every file, drops its pages (changes not committed are lost) and
  // frees its record; the file list is empty afterwards. Never raises.
  void CloseFiles();
  // Empties the table inside buffer-manager transaction |transaction| (which
  // must exist: else kqbResNoTransaction, nothing changed): the files are
  // built again from a copy of the dictionary, written out with a partial
  // commit of the transaction, and opened again. The transaction is neither
  // committed nor rolled back here: the caller ends it, exactly once. On an
  // exception the transaction's unwritten pages are dropped, the table is
  // left without files and the exception passes on. On every path each
  // cursor of the table drops its key path, held key and reference (it goes
  // to BOF) and rebuilds its index access. The dictionary, the indexes and
  // the user routines stay. Result 0.
  TqbResult Empty(uint32_t transaction);

  // ---- Indexes ----

  // Adds the composite index |desc| as the next index number: dictionary,
  // dictionary stream of file 0, and the index header of its file; its keys
  // are not built here. On failure the dictionary drops the index again and
  // the exception passes on.
  void AddIndex(const TqbIndexDescRec& desc);
  // Removes index |i| (1..count-1) from the dictionary (later indexes move
  // down), rewrites the dictionary stream and removes the index from the
  // index header of every file. The caller has freed the index's nodes and
  // made sure no cursor uses index |i| or a later one.
  void DropIndex(int32_t i);
  // Fills |access| and |info| for index |i|: the file that holds it (null
  // when the table has no such file open), the record-reference compare for
  // index 0, the user compare for a user-key index, the composite compare
  // otherwise; key length, dictionary, index number, ascending and
  // ignore-case of the index, field count and partial length 0.
  // access.compare_info := &info. The dictionary raises 96 for a number out
  // of range.
  void MakeIndexAccess(int32_t i, TqbIndexAccess& access, TqbSrCompareInfo& info) const;

  // ---- Keys ----

  // Builds the key of index |index| from |record| (record length bytes) into
  // |key| (key length bytes). A user-key index calls its routine with the key
  // length when |field_count| and |partial_length| are both 0, else with the
  // partial length clamped to 0..key length; False from the routine gives
  // kqbResKeyViolation (9729). A composite index: BuildCompositeKey. Index 0
  // or a user-key index without its routine: kqbResInvalidIndexType.
  TqbResult BuildKey(int32_t index, const uint8_t* record, int32_t field_count,
                     int32_t partial_length, uint8_t* key) const;
  // The composite key of index |index|: every field null first; then the
  // first n whole fields (all with field count 0 and no partial length, none
  // with field count 0 and a partial length, else min(field count, index
  // fields - 1 with a partial length or index fields without)) copied when
  // not null; then with a partial length p > 0 the next field: null in the
  // record gives 0 at once; not a string type (46..50): kqbResInvalidFieldType
  // (10000); else its first p characters (2p bytes for qbfldWideZStr; for
  // the length-prefixed types the length byte and p characters, the length
  // byte set to p or the stored length when shorter), never more than the
  // field holds, marked not null. Result 0. A user-key index:
  // kqbResInvalidIndexType.
  TqbResult BuildCompositeKey(int32_t index, const uint8_t* record, int32_t partial_length,
                              int32_t field_count, uint8_t* key) const;
  // A new pooled buffer of the key length holding the whole key of |record|
  // (BuildKey with field count and partial length 0). On a non-zero result
  // |key| is left empty and the result returned.
  TqbResult BuildKeyAlloc(int32_t index, const uint8_t* record, TqbPooledBuffer& key) const;
  // Negative, 0 or positive as |key1| sorts before, with or after |key2| in
  // the index of |access|, under its compare information.
  int32_t CompareKeys(const TqbIndexAccess& access, const uint8_t* key1,
                      const uint8_t* key2) const;
  // The routines of index |i|; null for index 0, composite indexes, routines
  // not loaded and numbers out of range.
  TqbUserBuildKeyProc BuildKeyRoutine(int32_t i) const;
  TqbUserCompareProc CompareRoutine(int32_t i) const;

  // Searches the index of |access| for |key| with search kind |kind|
  // (kqbSearch*), |reference| as the tie-break among equal keys of an index
  // with duplicates when not 0; on a position the entry's reference and key
  // come back in |reference| and |key|. The B-tree's find (btree_navigation.h).
  bool FindKey(TqbIndexAccess& access, TqbRecordRef& reference, int32_t kind, TqbKeyPath& path,
               uint8_t* key) const;
  // Steps |path| forward: 0 with the next entry's reference and key, or
  // kqbResEndOfTable.
  TqbResult NextKey(TqbIndexAccess& access, TqbRecordRef& reference, TqbKeyPath& path,
                    uint8_t* key) const;

  // ---- Records ----

  // Copies record |reference| into |buffer| (at least the record length:
  // else general 114).
  void ReadRecord(TqbRecordRef reference, std::span<uint8_t> buffer) const;
  // Reads the record, then LockRecordIfAsked; a lock of another cursor gives
  // kqbResRecordLocked (the buffer holds the record all the same).
  TqbResult GetRecord(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                      std::span<uint8_t> buffer, TqbRecordRef reference);
  // Steps |path| forward (backward): no entry gives kqbResEndOfTable
  // (kqbResBeginOfTable); else |reference| and |key| name the entry reached,
  // its record is read into |buffer| and locked when asked
  // (kqbResRecordLocked when another cursor holds it).
  TqbResult GetNextRecord(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                          std::span<uint8_t> buffer, TqbKeyPath& path, uint8_t* key,
                          TqbRecordRef& reference, TqbIndexAccess& access);
  TqbResult GetPriorRecord(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                           std::span<uint8_t> buffer, TqbKeyPath& path, uint8_t* key,
                           TqbRecordRef& reference, TqbIndexAccess& access);
  // The next live record after |reference| in physical order (0: from the
  // start) into |buffer|; |reference| := its reference, 0 when none is left.
  void NextPhysicalRecord(TqbRecordRef& reference, std::span<uint8_t> buffer) const;
  // Records in the data file (deleted ones not counted).
  int32_t RecordCount() const;

  // ---- Record changes (record_changes.cpp) ----
  // A change is all or nothing: the record is checked, every key it needs is
  // built and every index without duplicates is probed for a conflict
  // before anything is written, so a refused change leaves the data, the
  // indexes and the auto-increment counter as they were. Storage exceptions
  // pass on (the engine operation's transaction is then rolled back).

  // Notification kinds of NotifyCursors.
  static constexpr int32_t kNoteInserted = 0;
  static constexpr int32_t kNoteDeleted = 1;
  static constexpr int32_t kNoteKeyChanged = 2;

  // Inserts |record| (at least the record length, else
  // kqbResInvalidParameter). The auto-increment field (the first of type
  // qbfldAutoNumber), when null or 0, gets the counter + 1 (written into
  // |record|, null bit cleared, counter raised); a non-zero value is kept
  // and the counter not touched. That happens before the required-field
  // check (kqbResFieldRequired). Key-building errors are returned; an equal
  // key in an index without duplicates gives kqbResKeyViolation. Then the
  // data record and its keys (index 0 first) are written, |reference| set,
  // the record locked for (|owner|, |cursor|) when |lock_type| asks
  // (another cursor's lock: kqbResRecordLocked, the record stays) and the
  // other cursors told (kNoteInserted). On a refusal before the write,
  // |record| and |reference| are left as they were.
  TqbResult InsertRecord(uint32_t owner, uint32_t cursor, TqbRecordRef& reference,
                         uint8_t lock_type, std::span<uint8_t> record);
  // Replaces record |reference| by |record| (record length, else
  // kqbResInvalidParameter): required fields (kqbResFieldRequired), a lock
  // of another cursor (kqbResRecordLocked), key building, and for every
  // index whose key changes a conflicting key in an index without
  // duplicates (kqbResKeyViolation) are checked first. Then the changed keys
  // are moved, the record written and every cursor of a changed index told
  // (kNoteKeyChanged). With |release_lock| the lock that |cursor| holds on
  // the record goes, whatever the result after the lock check. BLOB fields
  // are not touched.
  TqbResult ModifyRecord(uint32_t cursor, TqbRecordRef reference, bool release_lock,
                         std::span<const uint8_t> record);
  // Deletes record |reference|: a lock of another cursor gives
  // kqbResRecordLocked; then its keys go (index 0 first; a missing key is a
  // damaged index: kqbResKeyViolation), its BLOBs are freed, the record is
  // deleted and the other cursors told (kNoteDeleted). All or nothing:
  // when any step fails (a code or an exception) every page is put back as
  // before the delete (a savepoint of the transaction), so the record keeps
  // its keys and BLOBs. The lock that |cursor| holds on it goes on every way
  // out after the lock check.
  TqbResult DeleteRecord(uint32_t cursor, TqbRecordRef reference);
  // Adds (removes) the keys of |record| stored at |reference| in every index,
  // index 0 first; an index whose user routine gives no key for the record
  // is skipped. The first refusal ends the walk with kqbResKeyViolation
  // (keys done stay); key-building errors are returned. No probing: the
  // rebuild workers and the change routines above use them.
  TqbResult InsertRecordKeys(TqbRecordRef reference, const uint8_t* record);
  TqbResult DeleteRecordKeys(TqbRecordRef reference, const uint8_t* record);
  // Deletes every BLOB that a BLOB field (types 18..24, not null, number
  // not 0) of |record| names, in the dictionary's BLOB file.
  void FreeBLOBFields(const uint8_t* record);
  // NoteChange(|kind|, |reference|, |index|) on every cursor of the table
  // but |cursor|.
  void NotifyCursors(uint32_t cursor, int32_t kind, TqbRecordRef reference, int32_t index = 0);
  // The auto-increment counter := the larger of it and |value| (unsigned).
  void RaiseAutoIncValue(uint32_t value);
  // The counter (the last value handed out).
  uint32_t AutoIncValue() const;

  // ---- Locks ----
  // Table locks belong to sessions (|owner|), record locks to cursors.

  // Type 1: a read lock for |owner|; type 2: the write lock (a read lock of
  // the owner stays beside it). Refused: kqbResRecordLocked. Any other type:
  // 0, nothing done.
  TqbResult AcquireTableLock(uint32_t owner, uint8_t lock_type);
  // With |all|: the owner's write and read locks and every record lock of
  // |cursor| go; 0. Else type 1 / 2 removes the owner's read / write lock,
  // kqbResUnlockFailed when it held none; any other type: 0.
  TqbResult ReleaseTableLock(uint32_t owner, uint32_t cursor, uint8_t lock_type, bool all);
  // Type 1 / 2: whether |owner| holds a read / the write lock; any other
  // type: True.
  bool TableLockHeld(uint32_t owner, uint8_t lock_type) const;
  // TqbLockContainer answers: kNotLocked, kLockedByHolder, kLockedByOther.
  int32_t ReadLockState(uint32_t owner) const;
  int32_t WriteLockState(uint32_t owner) const;
  int32_t RecordLockState(uint32_t cursor, TqbRecordRef reference) const;
  // Type 0: True. Otherwise a record lock of (owner, cursor) on |reference|:
  // True when added or held by this cursor already, False when another
  // cursor holds it.
  bool LockRecordIfAsked(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                         TqbRecordRef reference);
  // Reference 0: every record lock of |cursor|; else the lock on |reference|
  // when |cursor| holds it.
  void ReleaseRecordLocks(uint32_t cursor, TqbRecordRef reference);
  TqbLockContainer& Locks() { return *locks_; }

  // ---- User routines and transactions ----

  // Binds the routines of every user-key index (1..count-1) from the
  // configuration's key-procedure item of (folder, table, index): no item,
  // no configuration, or a library or routine that cannot be loaded raises
  // EqbServerException server 187. Composite indexes and index 0 get none.
  void LoadUserRoutines();
  // Unloads the item of every user-key index that has one; the routine lists
  // are emptied.
  void ReleaseUserRoutines();
  // Files every later change of the table's pages under buffer-manager
  // transaction |transaction|: every file record now, and the records that
  // OpenFiles makes later.
  void StampTransaction(uint32_t transaction);
  uint32_t Transaction() const { return transaction_; }
  // True while the transaction of the stamp holds a change of the table's
  // files that it has not written (closing them would lose it).
  bool HoldsUnwrittenChanges() const;

  // ---- Share rules ----

  // The share rule of an open of this (open) table by session |session|:
  // a table opened exclusively admits only its owner session (else
  // kqbResRecordLocked), and that open becomes exclusive (|shared| :=
  // False); a shared table refuses an exclusive open (kqbResNeedExclusive).
  TqbResult CheckShare(uint32_t session, bool& shared) const;

  // ---- Accessors ----

  std::string_view TableName() const { return qbHeapShortStrView(name_); }
  uint32_t FolderId() const { return folder_id_; }
  const std::string& FolderPath() const { return folder_path_; }
  bool Shared() const { return shared_; }
  // The session that opened the table exclusively; 0 while shared.
  uint32_t ExclusiveOwner() const { return exclusive_owner_; }
  void SetExclusiveOwner(uint32_t session) { exclusive_owner_ = session; }
  TqbBufferManager* BufferManager() const { return buffer_manager_; }
  TqbServerDataDict& Dictionary() const { return *dictionary_; }
  int32_t RecordLength() const { return dictionary_->RecordByteCount(); }
  TqbSrCursorList& Cursors() { return *cursors_; }
  const TqbSrCursorList& Cursors() const { return *cursors_; }
  // The record of file |i|; null out of range or while absent.
  TqbFileInfo* FileInfo(int32_t i) const;
  int32_t FileCount() const { return static_cast<int32_t>(files_.size()); }
  // Puts |record| into slot |i| (0..count-1), releasing the record there
  // (pages dropped, file closed, record freed).
  void SetFile(int32_t i, TqbFileInfoPtr record);
  // Sets the number of slots; slots cut off are released as by SetFile, new
  // ones are empty.
  void SetFileCount(int32_t n);

 private:
  // File 0's record / the record of the file holding index |index|, or
  // server 0 when the table has none.
  TqbFileInfo* DataFile() const;
  TqbFileInfo* IndexFile(int32_t index) const;
  TqbFileInfoPtr NewFileRecord(std::string_view extension) const;
  // Rebuilds every cursor's index access after the files changed.
  void RefreshCursors(bool forget_positions) noexcept;

  qbHeapShortStr name_ = nullptr;
  TqbBufferManager* buffer_manager_;
  TqbServerConfiguration* configuration_;
  std::unique_ptr<TqbSrCursorList> cursors_;
  std::unique_ptr<TqbServerDataDict> dictionary_;
  std::vector<TqbFileInfoPtr> files_;
  uint32_t folder_id_;
  std::string folder_path_;
  uint32_t exclusive_owner_ = 0;
  bool shared_;
  uint8_t caller_byte_;
  uint32_t transaction_ = 0;
  std::unique_ptr<TqbLockContainer> locks_;
  std::vector<TqbUserBuildKeyProc> build_key_routines_;
  std::vector<TqbUserCompareProc> compare_routines_;
  // Set by LoadUserRoutines: ReleaseUserRoutines unloads only what this
  // table loaded.
  bool routines_loaded_ = false;
  TqbOpenStageHook open_stage_hook_ = nullptr;
};

// ---- The table list -------------------------------------------------------------

// The engine's open tables, keyed by id.
class TqbSrTableList : public TqbList {
 public:
  TqbSrTable* TableAt(int32_t index) const;
  TqbSrTable* TableById(uint32_t id) const;
  // The first table (in list order) of folder |folder_id| whose name equals
  // |name| without ASCII case; null when none.
  TqbSrTable* FindOpenTable(uint32_t folder_id, std::string_view name) const;
  // Frees, from the last to the first, every table that no cursor uses and
  // that holds no unwritten change of the running transaction that stamped
  // it (closing its files would lose the change). A table freed during a
  // transaction is stamped again when it is opened again.
  void FreeUnused();

  // Opens a cursor on table |name| through |database| by the share rules:
  //  1. a read-write open in a read-only database: kqbResReadOnlyDatabase;
  //  2. an exclusive database makes the open exclusive;
  //  3. a table open in the database's folder: TqbSrTable::CheckShare for
  //     the database's session; not open: an invalid name gives
  //     kqbResInvalidTableName, a missing data file kqbResNoSuchTable, else a
  //     new table (the open's share mode) has its files opened, what a cut-off
  //     reindex left in them freed (FreeRebuildLeftovers; a failure there
  //     marks the folder for recovery and leaves the open as it is) and its
  //     user routines loaded;
  //  4. the index by |index_name| when not empty, else |index_number|
  //     (0..count-1): kqbResNoSuchIndex when there is none;
  //  5. a new cursor on the table (read-write as asked) through |database|;
  //     a new table records the session as its exclusive owner when the open
  //     is exclusive, joins this list and is stamped with the transaction
  //     that the folder runs, if any (whichever database of the folder runs
  //     it: a change through any of them belongs to that transaction).
  // Result 0 and |cursor| set, or a code with nothing left made. On an
  // exception the new cursor and a new table are freed (files closed) and
  // the exception passes on. The caller adds the cursor to its own lists.
  TqbResult OpenCursor(TqbSrDatabase& database, std::string_view name,
                       std::string_view index_name, int32_t index_number, bool read_write,
                       bool shared, TqbBufferManager* buffer_manager,
                       TqbServerConfiguration* configuration, uint8_t caller_byte,
                       TqbSrCursor*& cursor);
};

#endif  // QB_SERVER_ENGINE_SERVER_TABLES_H_
