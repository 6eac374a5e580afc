// The server engine: the one object through which everything reaches the
// embedded server.
//
// TqbServerEngine owns the page cache (TqbBufferManager, sized from the table
// files in use up to the ceiling its settings give, by default a quarter of
// the machine's memory, and locked by the engine lock itself), the
// configuration and the engine's lists of clients, sessions, databases,
// tables, cursors, folders, transactions and rebuild statuses. Its operations are what a
// client may ask of the server; each answers a result code (TqbResult) and
// never lets an exception out.
//
// Shape of an operation. Every operation takes the engine lock, does its
// work, and releases the lock on every path; an exception that escapes the
// work is turned into a code by qbExceptionToResult (which writes "Exception
// Cvt: ..." to the server log). Run() is that frame. Operations may call
// other operations: the engine lock is recursive and counts its depth, and
// the buffer manager's BeginUse / EndUse run only at the outermost level, so
// an inner operation never unpins the pages of the outer one.
//
// Ids. Sessions, databases, cursors, transactions and rebuild statuses are
// named by engine ids (one process-wide counter; an id is never an address
// and never reused), clients by their client id. Every look-up answers 9990
// for 0, for an id of another kind and for the id of a freed object. Every
// object can tell the client it belongs to (ClientOfObject), so the layer
// that knows who asks can refuse another client's id.
//
// Own transactions. A change asked for while the cursor's database runs no
// transaction runs in a transaction of its own, committed at once
// (RunChange); a failed commit rolls that transaction back, so the folder
// is free for the next change.
//
// Rollbacks. After any rollback (whole or partial) every cursor of the
// folder's open tables drops its key path and re-synchronises before it
// next moves, so no cursor walks pages that the rollback dropped.
//
// Recovery. Before an operation uses the files of a folder (a table opened,
// built, deleted, renamed or listed, a dictionary read, a transaction
// started) the folder is put right (qbRecoverFolder: fail-safe journals read
// back, interrupted table swaps finished, what rebuilds cut off left taken
// away) the first time the engine meets it, and again after a commit,
// rollback, swap or rebuild that failed part-way. It runs only while the
// folder has no transaction; a failure of it is the operation's answer, and
// it is tried again by the next one. A journal or marker that it refuses
// (damaged: server 48 naming it; naming a file another process holds)
// stops only the tables it names: an operation on one of them (open,
// build, delete, rename, dictionary) tries the folder's recovery again and
// answers that failure while it stands; every other table is used as
// usual. The
// end of a pack or restructure swaps the files through qbSwapTableFiles, so
// that a crash leaves either the old or the new table.
//
// Rebuild workers run on threads of their own; each step they take calls an
// engine operation, which takes the engine lock. Workers name their database,
// cursors and status by id, and stop with a reported code when one has gone
// or the engine is shutting down. The destructor stops and joins them before
// it frees anything.
//
// Settings. The engine reads nothing of the process's environment: the data
// folder (configuration tables, alias script, user index libraries) and the
// page cache's ceiling come from the TqbEngineSettings it is made with
// (foundation/engine_settings.h).
//
// Thread-safety: every operation is safe to call from any thread. The alias
// changes (configuration padlock) and GetRebuildStatus (status list padlock)
// take no engine lock. Lock order: engine lock (which is also the buffer
// manager's padlock), then the lists', the configuration's and the status
// list's padlocks.
#ifndef QB_SERVER_ENGINE_SERVER_ENGINE_H_
#define QB_SERVER_ENGINE_SERVER_ENGINE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/engine_settings.h"
#include "foundation/keyed_list.h"
#include "foundation/lock_guard.h"
#include "foundation/padlock.h"
#include "platform/memory_stream.h"
#include "server/engine/folders.h"
#include "server/engine/rebuild_status.h"
#include "server/engine/result_codes.h"
#include "server/engine/server_configuration.h"
#include "server/engine/server_cursors.h"
#include "server/engine/server_databases.h"
#include "server/engine/server_tables.h"
#include "server/storage/buffer_manager.h"

// Open modes and share modes of databases and tables.
inline constexpr int32_t kqbOpenReadOnly = 0;
inline constexpr int32_t kqbOpenReadWrite = 1;
inline constexpr int32_t kqbShareExclusive = 0;
inline constexpr int32_t kqbShareShared = 1;

// The engine's own client: the configuration tables are read and written
// through it. No connection is ever given this id (the id counter skips
// 0xFFFFFFFF), and it attaches to a secure server whatever its user id.
inline constexpr int32_t kqbConfigurationClientId = -1;

// The rebuild id answered while no rebuild status exists.
inline constexpr TqbRebuildID kqbNoRebuild = 0xFFFFFFFFu;

// One file of a database's table list: its name split at the last dot
// (a table name of 1..31 characters, an extension of at most 3), its size
// and the DOS time (low 16 bits) and date (high 16) of its last write.
struct TqbListedTable {
  std::string root;
  std::string extension;
  uint64_t size = 0;
  uint32_t dos_time_date = 0;
};

// One alias of the configuration: its name and its folder path.
struct TqbListedAlias {
  std::string name;
  std::string path;
};

// The record that a rebuild operation fills for its worker. Everything is
// named by id: a worker finds its objects again under the engine lock at
// each step and stops when one has gone.
class TqbRebuildMark;
class TqbSrTable;

struct TqbRebuildParams {
  uint32_t database_id = 0;
  std::string table_name;  // at most 31 characters
  std::string index_name;  // reindex only; empty: by number
  int32_t index_number = 0;
  TqbRebuildID status_id = kqbNoRebuild;
  uint32_t source_cursor_id = 0;
  uint32_t target_cursor_id = 0;  // pack and restructure
  std::string target_table_name;  // pack and restructure: the temporary table
  std::string folder_path;  // the folder of both tables (to clean up when the database has gone)
  std::shared_ptr<TqbSrFieldMapList> field_map;  // restructure only
  // The rebuild's mark (recovery.h): a pack's or restructure's for its
  // temporary table, a reindex's for its table; held until the rebuild is
  // over.
  std::shared_ptr<TqbRebuildMark> mark;
};

// Kinds of rebuild worker.
enum class TqbRebuildKind { kReindex, kPack, kRestructure };

class TqbServerEngine;

// The live engine: set by the constructor, cleared by the destructor of the
// engine it names. A second engine makes it name the newest.
extern std::atomic<TqbServerEngine*> qbEmbeddedServerEngine;

class TqbServerEngine : public TqbObject {
 public:
  // Fills the file-routine table, then makes the padlock, a configuration
  // empty but for the data folder of |settings|, the lists and last the
  // buffer manager, sized up to the cache ceiling of |settings| (none: the
  // default, qbDefaultCacheMegabytes); sets qbEmbeddedServerEngine.
  explicit TqbServerEngine(const TqbEngineSettings& settings = TqbEngineSettings());
  // Stops and joins the rebuild workers, rolls back every running
  // transaction, then frees the statuses, transactions, sessions, cursors,
  // tables (their files closed), databases, clients, folders, configuration
  // and buffer manager. Clears qbEmbeddedServerEngine only when it names
  // this engine. Takes the engine lock while it frees; sends nothing.
  ~TqbServerEngine() override;

  // ---- Engine lock ----

  // Enters the engine lock; at depth 0 -> 1 the buffer manager begins a use
  // (pages stamped from now on are pinned). A caller may hold it around
  // several operations (the command handler holds it for a request's
  // checks and operations): they then run as one use. Nothing may wait
  // under it for another thread that needs it, nor for another process.
  void Lock();
  // Leaves it; at depth 1 -> 0 the buffer manager ends the use. Never
  // raises (it runs in the destructors of guards).
  void Unlock() noexcept;
  // The nesting depth of the engine lock held by the calling thread's
  // operation (0 when not held).
  int32_t LockDepth() const { return lock_depth_; }

  // The frame of every operation: Lock, |work| (returning a TqbResult),
  // Unlock on every path; an exception becomes qbExceptionToResult's code.
  template <typename Work>
  TqbResult Run(Work&& work) noexcept;

  // ---- Owned objects (use under the engine lock) ----

  TqbBufferManager& BufferManager() { return *buffer_manager_; }
  TqbServerConfiguration& Configuration() { return *configuration_; }
  TqbSrClientList& Clients() { return *clients_; }
  TqbSrSessionList& Sessions() { return *sessions_; }
  TqbSrDatabaseList& Databases() { return *databases_; }
  TqbSrTableList& Tables() { return *tables_; }
  TqbSrCursorList& Cursors() { return *cursors_; }
  TqbSrFolderList& Folders() { return *folders_; }
  TqbSrTransactionList& Transactions() { return *transactions_; }
  TqbSrRebuildStatusList& RebuildStatuses() { return *rebuild_statuses_; }

  // ---- Look-ups (no lock of their own; 9990 and null when absent) ----

  TqbResult LookupClient(int32_t client_id, TqbSrClient*& client);
  TqbResult LookupCursor(uint32_t cursor_id, TqbSrCursor*& cursor);
  // LookupCursor's cursor, or null.
  TqbSrCursor* CachedCursor(uint32_t cursor_id);
  TqbResult LookupDatabase(uint32_t database_id, TqbSrDatabase*& database);
  TqbResult LookupTransaction(uint32_t transaction_id, TqbSrTransaction*& transaction);
  // Locked: the client, then session |session_id| among that client's
  // sessions (9990 when it is not the client's).
  TqbResult LookupSession(int32_t client_id, uint32_t session_id, TqbSrSession*& session,
                          TqbSrClient*& client);
  // The client id that session, database, cursor, transaction or rebuild
  // status |id| belongs to; empty when |id| names none of them (or a cursor
  // or transaction whose database has gone). Locked. The kind of object an
  // id named is remembered for the ids asked last (an id is never reused,
  // so its kind never changes): a later question looks in that one list.
  std::optional<int32_t> ClientOfObject(uint32_t id);
  // ClientOfObject's answer with no lock of its own (under the engine lock).
  std::optional<int32_t> LookupOwner(uint32_t id);
  // True when the calling thread holds the engine lock.
  bool HeldByCurrentThread() const { return padlock_.HeldByCurrentThread(); }

  // ---- Clients and rights ----

  // Attaches client |client_id| named |client_name|. A secure server with
  // users admits only a known |user_id| (10036 otherwise, nothing made) and
  // answers that user's password hash; otherwise the hash is 0 (so for the
  // configuration client kqbConfigurationClientId, always). The client
  // and its default session join the engine's lists. A client id already
  // attached keeps its first client and answers 9990.
  TqbResult AttachServer(int32_t client_id, std::string_view client_name,
                         std::string_view user_id, uint32_t& password_hash);
  // Frees client |client_id| (nothing for an unknown id) with its sessions,
  // databases (their transactions rolled back) and cursors, drops its
  // rebuild statuses and frees every table no cursor uses. 0.
  TqbResult DetachServer(int32_t client_id);
  // 0 at once on a server that is not secure; else 9990 for an unknown
  // client, 10498 unless every bit of |rights| is the client's.
  TqbResult CheckClientRights(int32_t client_id, uint8_t rights);
  // CheckClientRights's answer with no lock of its own (under the engine
  // lock).
  TqbResult LookupRights(int32_t client_id, uint8_t rights);

  // ---- Sessions, databases and aliases ----

  TqbResult SessionAdd(int32_t client_id, uint32_t& session_id);
  TqbResult SessionGetCurrent(int32_t client_id, uint32_t& session_id);
  TqbResult SessionSetCurrent(int32_t client_id, uint32_t session_id);
  TqbResult SessionClose(int32_t client_id, uint32_t session_id);
  TqbResult DatabaseOpen(int32_t client_id, std::string_view alias, int32_t open_mode,
                         int32_t share_mode, uint32_t& database_id);
  TqbResult DatabaseOpenNoAlias(int32_t client_id, std::string_view path, int32_t open_mode,
                                int32_t share_mode, uint32_t& database_id);
  TqbResult DatabaseClose(uint32_t database_id);
  TqbResult DatabaseInTrans(uint32_t database_id, bool& in_transaction);
  TqbResult DatabaseTableList(uint32_t database_id, std::string_view mask,
                              std::vector<TqbListedTable>& tables);
  TqbResult DatabaseAliasList(std::vector<TqbListedAlias>& aliases);
  TqbResult DatabaseAddAlias(std::string_view alias, std::string_view path);
  TqbResult DatabaseChgAliasPath(std::string_view alias, std::string_view path);
  TqbResult DatabaseDeleteAlias(std::string_view alias);

  // ---- Tables ----

  // An open that meets another process's swap of the table (its files
  // being replaced by a rebuilt table's) answers 0x3C01 (the table is in
  // use), never that the table does not exist. Called without the engine
  // lock, it first waits for the swap, up to as long as a request waits for
  // a lock, and holds the lock only for each try, never while it waits.
  // Called under the engine lock (by an operation that opens the table for
  // itself: AddIndex and DropIndex by table name, the rebuilds'
  // preparations; or inside a request's hold), it never waits: the whole
  // engine would wait with it.
  TqbResult OpenTable(uint32_t database_id, std::string_view table_name,
                      std::string_view index_name, int32_t index_number, int32_t open_mode,
                      int32_t share_mode, platform::MemoryStream* reply, uint32_t& cursor_id,
                      uint8_t caller_byte = 0);
  // Builds table |table_name| of |dictionary| in the database's folder. A
  // dictionary with a key longer than kqbMaxKeyLength (1024) bytes answers
  // 10023 (invalid index descriptor) and builds nothing; so does the
  // restructure that builds through it.
  TqbResult BuildTable(uint32_t database_id, bool overwrite, const TqbDataDictionary& dictionary,
                       std::string_view table_name, uint8_t caller_byte = 0);
  // BuildTable, with |made| called (under the engine lock) once the table's
  // files exist and before any byte of them is written: a rebuild notes
  // their identities in its mark. Its failure fails the build, which then
  // leaves nothing behind.
  TqbResult BuildTable(uint32_t database_id, bool overwrite, const TqbDataDictionary& dictionary,
                       std::string_view table_name, uint8_t caller_byte,
                       const std::function<void(TqbSrTable&)>& made);
  TqbResult DeleteTable(uint32_t database_id, std::string_view table_name);
  TqbResult RenameTable(uint32_t database_id, std::string_view old_name,
                        std::string_view new_name);
  TqbResult EmptyTable(uint32_t database_id, uint32_t cursor_id, std::string_view table_name);
  // With a cursor, |database_id| and |table_name| become the cursor's.
  TqbResult AddIndex(uint32_t& database_id, uint32_t cursor_id, const TqbIndexDescRec& desc,
                     std::string& table_name);
  TqbResult DropIndex(uint32_t database_id, uint32_t cursor_id, std::string_view index_name,
                      int32_t index_number, std::string_view table_name);
  // The dictionary stream of table |table_name|: 0x3C01 (in use) while
  // another process's swap has its data file out of its place, 10024 when
  // it does not exist.
  TqbResult GetTableDictionary(uint32_t database_id, std::string_view table_name,
                               platform::MemoryStream& stream);
  TqbResult GetTableRecCount(uint32_t cursor_id, int32_t& count);
  TqbResult IsTableLocked(uint32_t cursor_id, uint8_t lock_type, bool& locked);
  TqbResult AcqTableLock(uint32_t cursor_id, uint8_t lock_type);
  TqbResult RelTableLock(uint32_t cursor_id, bool all, uint8_t lock_type);
  TqbResult SetTableAutoIncValue(uint32_t cursor_id, uint32_t value);
  // No lock of their own.
  TqbSrTable* FindOpenTable(const TqbSrFolder& folder, std::string_view table_name) const;
  bool IsTableOpen(const TqbSrFolder& folder, std::string_view table_name) const;

  // ---- Cursors ----

  TqbResult CursorClone(uint32_t cursor_id, int32_t open_mode, uint32_t& new_cursor_id);
  TqbResult CursorClose(uint32_t cursor_id);
  TqbResult CursorCompareBookmarks(uint32_t cursor_id, std::span<const uint8_t> bookmark1,
                                   std::span<const uint8_t> bookmark2, int32_t& comparison);
  TqbResult CursorGetBookmark(uint32_t cursor_id, std::span<uint8_t> buffer);
  TqbResult CursorResetRange(uint32_t cursor_id);
  // Empty key data leaves that end open.
  TqbResult CursorSetRange(uint32_t cursor_id, bool direct_key, int32_t start_field_count,
                           int32_t start_partial_length, std::span<const uint8_t> start_key,
                           bool start_inclusive, int32_t end_field_count,
                           int32_t end_partial_length, std::span<const uint8_t> end_key,
                           bool end_inclusive);
  TqbResult CursorSetToBegin(uint32_t cursor_id);
  TqbResult CursorSetToBookmark(uint32_t cursor_id, std::span<const uint8_t> bookmark);
  TqbResult CursorSetToCursor(uint32_t cursor_id, uint32_t source_cursor_id);
  TqbResult CursorSetToEnd(uint32_t cursor_id);
  TqbResult CursorSetToKey(uint32_t cursor_id, int32_t action, bool direct_key,
                           int32_t field_count, int32_t partial_length,
                           std::span<const uint8_t> key_data);
  TqbResult CursorSwitchToIndex(uint32_t cursor_id, std::string_view index_name,
                                int32_t index_number, bool keep_position);
  // Empties the cursor's index (the reindex worker refills it).
  TqbResult CursorResetIndex(uint32_t cursor_id);

  // ---- Records ----

  // Empty |old_record|: the deleted record is not wanted.
  TqbResult RecordDelete(uint32_t cursor_id, std::span<uint8_t> old_record);
  // Empty |record|: the cursor's current record.
  TqbResult RecordExtractKey(uint32_t cursor_id, std::span<const uint8_t> record,
                             std::span<uint8_t> key);
  TqbResult RecordGet(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record);
  // Reads up to |max_count| records of |record_length| bytes into |buffer|.
  TqbResult RecordGetBatch(uint32_t cursor_id, int32_t max_count, std::span<uint8_t> buffer,
                           int32_t record_length, int32_t& count);
  TqbResult RecordGetForKey(uint32_t cursor_id, bool direct_key, int32_t field_count,
                            int32_t partial_length, std::span<const uint8_t> key_data,
                            std::span<uint8_t> record);
  TqbResult RecordGetNext(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record);
  TqbResult RecordGetPrev(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record);
  TqbResult RecordInsert(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record);
  // |count| records of |record_length| bytes from |records|; one code per
  // record into |results| (at least |count| slots).
  TqbResult RecordInsertBatch(uint32_t cursor_id, int32_t count, std::span<uint8_t> records,
                              int32_t record_length, std::span<int32_t> results);
  TqbResult RecordModify(uint32_t cursor_id, std::span<const uint8_t> record, bool release_lock);
  TqbResult RecordRelLock(uint32_t cursor_id, bool all);

  // ---- BLOBs ----

  TqbResult CreateBLOB(uint32_t cursor_id, uint32_t& blob_number);
  TqbResult AddFileBLOB(uint32_t cursor_id, std::string_view file_name, uint32_t& blob_number);
  TqbResult WriteBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                      std::span<const uint8_t> data);
  TqbResult TruncateBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t length);
  TqbResult DeleteBLOB(uint32_t cursor_id, uint32_t blob_number);
  TqbResult FreeBLOB(uint32_t cursor_id, uint32_t blob_number);
  TqbResult GetBLOBLength(uint32_t cursor_id, uint32_t blob_number, int32_t& length);
  TqbResult ReadBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                     std::span<uint8_t> buffer, int32_t& bytes_read);
  TqbResult CopyBLOB(uint32_t source_cursor_id, uint32_t target_cursor_id,
                     std::span<uint8_t> buffer, uint32_t& target_blob_number,
                     uint32_t source_blob_number);

  // ---- Transactions ----

  TqbResult StartTransaction(uint32_t database_id, bool fail_safe, uint32_t& transaction_id);
  TqbResult TransactionCommit(uint32_t transaction_id);
  TqbResult TransactionRollback(uint32_t transaction_id);
  TqbResult TransactionCommitPartial(uint32_t transaction_id);
  TqbResult TransactionRollbackPartial(uint32_t transaction_id);

  // ---- Reindex, pack and restructure ----

  TqbResult ReindexTable(uint32_t database_id, std::string_view table_name,
                         std::string_view index_name, int32_t index_number,
                         TqbRebuildID& rebuild_id);
  TqbResult PackTable(uint32_t database_id, std::string_view table_name,
                      TqbRebuildID& rebuild_id);
  // |field_map| null: no field is copied (the table gets the new structure
  // and no records).
  TqbResult RestructureTable(uint32_t database_id, std::string_view table_name,
                             const TqbDataDictionary& new_dictionary,
                             const std::vector<std::string>* field_map,
                             TqbRebuildID& rebuild_id);
  TqbResult GetRebuildStatus(TqbRebuildID rebuild_id, bool& found, TqbRebuildStatusRec& rec);
  TqbRebuildID AddRebuildStatus(int32_t client_id, int32_t total_records);
  void FinishRebuildStatus(TqbRebuildID rebuild_id);
  TqbResult ReindexWorker(const TqbRebuildParams& params);
  TqbResult CopyTableWorker(const TqbRebuildParams& params);
  // Empty records: only whether the conversion is possible.
  TqbResult CopyField(std::span<const uint8_t> source_record, std::span<uint8_t> target_record,
                      std::span<uint8_t> blob_buffer, int32_t target_field, int32_t source_field,
                      uint32_t target_cursor_id, uint32_t source_cursor_id);
  // Puts the temporary table |temp| in the place of table |table| of
  // database |database_id|, both closed (qbSwapTableFiles: the new files are
  // on the device before the old ones go, and a crash at any point leaves
  // either table whole once the folder is recovered). Codes: 9990 for a
  // database that has gone, 10501 read-only, 10031 while either table is
  // open, 10024 when the table has no data file, the swap's failures.
  // |keep_temp| says whether the temporary table must stay: when the table's
  // data file has gone, and after a failure past the swap's first deletion
  // (its marker then finishes the swap at the folder's next recovery).
  TqbResult ReplaceWithRebuiltTable(uint32_t database_id, std::string_view table,
                                    std::string_view temp, bool& keep_temp);
  // Ends the mark of the rebuild of |params| (none: nothing): deleted when
  // what it names is over (|over|), else kept for the folder's recovery,
  // which the folder of |params.folder_path| then runs again before its
  // next use. Under the engine lock.
  void EndRebuildMark(const TqbRebuildParams& params, bool over);
  // Runs a worker in the calling thread (what a rebuild thread runs).
  TqbResult RunRebuild(TqbRebuildKind kind, const TqbRebuildParams& params);
  // Starts a worker thread for |params|; the engine joins it at the latest
  // when it is destroyed.
  void StartRebuildWorker(TqbRebuildKind kind, TqbRebuildParams params);
  // Joins every worker that has finished; with |all|, waits for all. Never
  // call it while holding the engine lock: a worker's next step needs it.
  void JoinRebuildWorkers(bool all);
  // True once the engine is shutting down: workers stop at their next step.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  // Run with the object looked up first: its failure (9990) is the answer,
  // else |work(object)|'s.
  template <typename Work>
  TqbResult RunOnCursor(uint32_t cursor_id, Work&& work) noexcept;
  template <typename Work>
  TqbResult RunOnClient(int32_t client_id, Work&& work) noexcept;
  // |work(session, client)| for session |session_id| of client |client_id|.
  template <typename Work>
  TqbResult RunOnSession(int32_t client_id, uint32_t session_id, Work&& work) noexcept;
  // |work(session)| for the current session of client |client_id|; 9990
  // when it has none.
  template <typename Work>
  TqbResult RunOnCurrentSession(int32_t client_id, Work&& work) noexcept;
  template <typename Work>
  TqbResult RunOnDatabase(uint32_t database_id, Work&& work) noexcept;
  // RunOnDatabase, with the database's folder recovered first (RecoverFolder).
  template <typename Work>
  TqbResult RunOnDatabaseFiles(uint32_t database_id, Work&& work) noexcept;
  template <typename Work>
  TqbResult RunOnTransaction(uint32_t transaction_id, Work&& work) noexcept;
  // The frame of a change through cursor |cursor_id| (record, BLOB and
  // auto-increment changes): look-up, update check (|record_wanted|), a
  // transaction of its own on 10257, |work(cursor)|, then commit on 0 and
  // rollback otherwise (also on an exception). |success_codes| other than 0
  // that count as success for the commit (13058 of FreeBLOB).
  template <typename Work>
  TqbResult RunChange(uint32_t cursor_id, bool record_wanted, Work&& work,
                      TqbResult extra_success = 0) noexcept;
  // Every cursor of the open tables of folder |folder_id| drops its key
  // path and index access (re-synchronises before it next moves).
  void ResyncFolderCursors(uint32_t folder_id) noexcept;
  // Puts |folder| right (qbRecoverFolder) when it needs it and runs no
  // transaction; when a table file changed, the folder's open tables drop
  // their cached pages and their cursors re-synchronise. Raises what the
  // recovery raises; the folder then stays marked for the next try.
  void RecoverFolder(TqbSrFolder& folder);
  // Raises what stops table |table| of |folder| (the failure of a journal or
  // marker that the folder's recovery refused and that names it), after
  // trying the folder's recovery once more; nothing for any other table.
  void RaiseIfStopped(TqbSrFolder& folder, std::string_view table);
  // How an open that found no data file met a swap of the table (another
  // process's, qbSwapTableFiles): running (its marker held), or over or
  // left by a crash (to be tried again at once; the folder's recovery
  // finishes a swap a crash left); kNone: the table does not exist.
  enum class SwapMet { kNone, kRunning, kFinished };
  // A swap of another process is waited for this many times this long (as
  // long as a request waits for a lock), by an open called without the
  // engine lock only; the open then answers that the table is in use
  // (0x3C01, as for a table another process holds).
  static constexpr int32_t kSwapWaits = 500;
  static constexpr uint32_t kSwapWaitMilliseconds = 20;
  // One try of OpenTable; |met| says how it met a swap.
  TqbResult OpenTableOnce(uint32_t database_id, std::string_view table_name,
                          std::string_view index_name, int32_t index_number, int32_t open_mode,
                          int32_t share_mode, platform::MemoryStream* reply, uint32_t& cursor_id,
                          uint8_t caller_byte, SwapMet& met);
  // The swap of table |name| of |folder| that an open without data file
  // meets; under the engine lock.
  SwapMet SwapOf(TqbSrFolder& folder, const std::string& name);
  // Rolls back and forgets every running transaction; never raises.
  void RollbackAll() noexcept;
  // Rolls back the transaction that |database| (or every database of
  // |session|) still runs; under the engine lock, never raises.
  void RollbackDatabase(TqbSrDatabase& database) noexcept;
  void RollbackSession(TqbSrSession& session) noexcept;

  TqbPadLock padlock_;
  int32_t lock_depth_ = 0;
  // Cursors looked up lately, by id (LookupCursor); emptied whenever a
  // cursor has been freed.
  struct CursorCacheEntry {
    uint32_t id = 0;
    TqbSrCursor* cursor = nullptr;
  };
  std::array<CursorCacheEntry, 8> cursor_cache_{};
  uint64_t cursor_cache_freed_ = 0;
  // The client looked up last (LookupClient; every request names its
  // client): good while no client has been freed since.
  TqbSrClient* client_cache_ = nullptr;
  int32_t client_cache_id_ = 0;
  uint64_t client_cache_freed_ = 0;
  std::unique_ptr<TqbServerConfiguration> configuration_;
  std::unique_ptr<TqbSrClientList> clients_;
  std::unique_ptr<TqbSrSessionList> sessions_;
  std::unique_ptr<TqbSrDatabaseList> databases_;
  std::unique_ptr<TqbSrTableList> tables_;
  std::unique_ptr<TqbSrCursorList> cursors_;
  std::unique_ptr<TqbSrTransactionList> transactions_;
  std::unique_ptr<TqbSrFolderList> folders_;
  std::unique_ptr<TqbSrRebuildStatusList> rebuild_statuses_;
  // ClientOfObject's memory of the kinds of the ids it answered, a slot per
  // id modulo its size (under the engine lock).
  enum class ObjectKind : uint8_t { kUnknown, kSession, kDatabase, kCursor, kTransaction };
  struct KindSlot {
    uint32_t id = 0;
    ObjectKind kind = ObjectKind::kUnknown;
  };
  std::array<KindSlot, 16> object_kinds_{};
  std::unique_ptr<TqbBufferManager> buffer_manager_;

  std::atomic<bool> stopping_{false};
  std::mutex workers_mutex_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// The journal path of a fail-safe transaction of database |database_id| on
// the folder |folder_path|: "<folder>/<id>.QB$". It is the first choice:
// when an entry of that name exists (another process numbers its databases
// alike), the buffer manager takes another decimal name of the folder.
std::string qbJournalName(std::string_view folder_path, uint32_t database_id);

// The name of a new temporary table in |folder_path|: |prefix| ("_PACK",
// "_REST") followed by 1, 2, 3, ... in decimal (cut to 31 characters), the
// first that no entry of the folder takes: no "<name>.<extension>" (any
// extension, so any file a dictionary can give the table) and no hidden
// ".<name>.<extension>" (a rebuild's mark), without ASCII case, and of any
// kind (a symbolic link, dangling or not, a folder or a FIFO as well as a
// file), so that no build of it meets an entry it may not create or empty.
std::string qbUniqueTempTableName(std::string_view folder_path, std::string_view prefix);

// ---- Templates ----------------------------------------------------------------------

template <typename Work>
TqbResult TqbServerEngine::Run(Work&& work) noexcept {
  try {
    TqbLockGuard guard(*this);
    return work();
  } catch (...) {
    return qbExceptionToResult(std::current_exception());
  }
}

template <typename Work>
TqbResult TqbServerEngine::RunOnCursor(uint32_t cursor_id, Work&& work) noexcept {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
      return result;
    }
    return work(cursor);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunOnClient(int32_t client_id, Work&& work) noexcept {
  return Run([&]() -> TqbResult {
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
      return result;
    }
    return work(*client);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunOnSession(int32_t client_id, uint32_t session_id,
                                        Work&& work) noexcept {
  return Run([&]() -> TqbResult {
    TqbSrSession* session = nullptr;
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupSession(client_id, session_id, session, client);
        result != kqbResSuccess) {
      return result;
    }
    return work(*session, *client);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunOnCurrentSession(int32_t client_id, Work&& work) noexcept {
  return RunOnClient(client_id, [&](TqbSrClient& client) -> TqbResult {
    TqbSrSession* session = client.Sessions().CurrentSession();
    if (session == nullptr) return kqbResInvalidHandle;
    return work(*session);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunOnDatabase(uint32_t database_id, Work&& work) noexcept {
  return Run([&]() -> TqbResult {
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database); result != kqbResSuccess) {
      return result;
    }
    return work(database);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunOnDatabaseFiles(uint32_t database_id, Work&& work) noexcept {
  return RunOnDatabase(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    RecoverFolder(database->Folder());
    return work(database);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunOnTransaction(uint32_t transaction_id, Work&& work) noexcept {
  return Run([&]() -> TqbResult {
    TqbSrTransaction* transaction = nullptr;
    if (const TqbResult result = LookupTransaction(transaction_id, transaction);
        result != kqbResSuccess) {
      return result;
    }
    return work(transaction);
  });
}

template <typename Work>
TqbResult TqbServerEngine::RunChange(uint32_t cursor_id, bool record_wanted, Work&& work,
                                     TqbResult extra_success) noexcept {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    TqbResult result = cursor->CheckUpdate(record_wanted);
    uint32_t own = 0;
    if (result == kqbResNoTransaction) {
      if (cursor->Database() == nullptr) return result;
      result = StartTransaction(cursor->Database()->Id(), false, own);
      if (result != kqbResSuccess) return result;
    } else if (result != kqbResSuccess) {
      return result;
    }
    try {
      result = work(*cursor);
    } catch (...) {
      if (own != 0) TransactionRollback(own);
      throw;
    }
    if (own != 0) {
      if (result == kqbResSuccess || (extra_success != 0 && result == extra_success)) {
        // A commit that fails leaves the transaction registered: roll it
        // back, so that the folder is free for the next change.
        const TqbResult commit = TransactionCommit(own);
        if (commit != kqbResSuccess) {
          TransactionRollback(own);
          return commit;
        }
      } else {
        TransactionRollback(own);
      }
    }
    return result;
  });
}

#endif  // QB_SERVER_ENGINE_SERVER_ENGINE_H_
