// The server engine as the command handler sees it.
//
// TqbHandlerEngine declares only the operations the request handlers call;
// TqbHandlerEngineImpl forwards each to a TqbServerEngine
// (server/engine/server_engine.h). Handler tests give an engine of their own
// (a TqbHandlerEngineImpl with one operation overridden, say) to inject a
// code such as 10241 or 10256.
//
// Conventions every operation shares:
//   - it answers a TqbResult (0 success) and never lets an exception out;
//   - an id that names no live object of the kind expected answers 9990;
//   - out-arguments hold a meaningful value only when the answer is 0 (the
//     handlers send them only then);
//   - client ids are the engine's (a connection id as int32), other ids
//     engine ids;
//   - spans are the caller's; an empty span where data is optional means
//     "none" (as in TqbServerEngine).
// Thread-safe as the engine is.
//
// The request's hold. The command handler holds the engine (Lock / Unlock,
// through a TqbLockGuard) from a request's gate checks to the end of its
// body, so that the checks and the operations of one request run as one use
// of the engine: the operations inside take the engine lock again only as a
// nesting. The reply is sent after the hold ends.
#ifndef QB_COMMS_HANDLER_ENGINE_H_
#define QB_COMMS_HANDLER_ENGINE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/result_codes.h"
#include "platform/memory_stream.h"
#include "server/engine/rebuild_status.h"

class TqbServerEngine;
struct TqbListedAlias;
struct TqbListedTable;

class TqbHandlerEngine {
 public:
  virtual ~TqbHandlerEngine() = default;

  // ---- The request's hold ----

  // Holds the engine for one request (nothing by default: a face of its own
  // needs no hold). May raise; nothing is held then.
  virtual void Lock() {}
  // Ends the hold that the matching Lock began. Never raises.
  virtual void Unlock() noexcept {}

  // ---- Clients, rights and ownership ----

  // True while |client_id| is attached.
  virtual bool IsAttached(int32_t client_id) = 0;
  // True when the server requires logins (its general settings).
  virtual bool ServerIsSecure() = 0;
  // The client that session, database, cursor, transaction or rebuild id
  // |id| belongs to; empty when |id| names none of them.
  virtual std::optional<int32_t> ClientOfObject(uint32_t id) = 0;
  // True when |cursor_id| names a live cursor.
  virtual bool CursorExists(uint32_t cursor_id) = 0;
  // 0 on a server that is not secure; else 9990 (not attached) or 10498
  // (a bit of |rights| missing).
  virtual TqbResult CheckClientRights(int32_t client_id, uint8_t rights) = 0;
  // 10036 (unknown user on a secure server), 9990 (already attached);
  // |password_hash|: the user's stored hash, 0 without login.
  virtual TqbResult AttachServer(int32_t client_id, std::string_view client_name,
                                 std::string_view user_id, uint32_t& password_hash) = 0;
  // Always 0.
  virtual TqbResult DetachServer(int32_t client_id) = 0;

  // ---- Sessions, databases and aliases ----

  virtual TqbResult SessionAdd(int32_t client_id, uint32_t& session_id) = 0;
  // |session_id| 0 when the client has no current session.
  virtual TqbResult SessionGetCurrent(int32_t client_id, uint32_t& session_id) = 0;
  virtual TqbResult SessionSetCurrent(int32_t client_id, uint32_t session_id) = 0;
  virtual TqbResult SessionClose(int32_t client_id, uint32_t session_id) = 0;
  // 10014 unknown alias, 10018 its folder missing.
  virtual TqbResult DatabaseOpen(int32_t client_id, std::string_view alias, int32_t open_mode,
                                 int32_t share_mode, uint32_t& database_id) = 0;
  // 10018 no such folder.
  virtual TqbResult DatabaseOpenNoAlias(int32_t client_id, std::string_view path, int32_t open_mode,
                                        int32_t share_mode, uint32_t& database_id) = 0;
  virtual TqbResult DatabaseClose(uint32_t database_id) = 0;
  virtual TqbResult DatabaseInTrans(uint32_t database_id, bool& in_transaction) = 0;
  // |tables| := the files found, in the list's order.
  virtual TqbResult DatabaseTableList(uint32_t database_id, std::string_view mask,
                                      std::vector<TqbListedTable>& tables) = 0;
  // |aliases| := the configuration's aliases.
  virtual TqbResult DatabaseAliasList(std::vector<TqbListedAlias>& aliases) = 0;
  virtual TqbResult DatabaseAddAlias(std::string_view alias, std::string_view path) = 0;
  virtual TqbResult DatabaseChgAliasPath(std::string_view alias, std::string_view path) = 0;
  virtual TqbResult DatabaseDeleteAlias(std::string_view alias) = 0;

  // ---- Tables ----

  // Writes the cursor id, the dictionary and the index number to |reply|.
  virtual TqbResult OpenTable(uint32_t database_id, std::string_view table_name,
                              std::string_view index_name, int32_t index_number, int32_t open_mode,
                              int32_t share_mode, platform::MemoryStream* reply,
                              uint32_t& cursor_id) = 0;
  virtual TqbResult BuildTable(uint32_t database_id, bool overwrite,
                               const TqbDataDictionary& dictionary,
                               std::string_view table_name) = 0;
  virtual TqbResult DeleteTable(uint32_t database_id, std::string_view table_name) = 0;
  virtual TqbResult RenameTable(uint32_t database_id, std::string_view old_name,
                                std::string_view new_name) = 0;
  virtual TqbResult EmptyTable(uint32_t database_id, uint32_t cursor_id,
                               std::string_view table_name) = 0;
  // With a cursor, |database_id| and |table_name| become the cursor's.
  virtual TqbResult AddIndex(uint32_t& database_id, uint32_t cursor_id, const TqbIndexDescRec& desc,
                             std::string& table_name) = 0;
  virtual TqbResult DropIndex(uint32_t database_id, uint32_t cursor_id, std::string_view index_name,
                              int32_t index_number, std::string_view table_name) = 0;
  virtual TqbResult GetTableDictionary(uint32_t database_id, std::string_view table_name,
                                       platform::MemoryStream& stream) = 0;
  virtual TqbResult GetTableRecCount(uint32_t cursor_id, int32_t& count) = 0;
  virtual TqbResult IsTableLocked(uint32_t cursor_id, uint8_t lock_type, bool& locked) = 0;
  // 10241 while another client holds a conflicting lock (retried).
  virtual TqbResult AcqTableLock(uint32_t cursor_id, uint8_t lock_type) = 0;
  virtual TqbResult RelTableLock(uint32_t cursor_id, bool all, uint8_t lock_type) = 0;
  virtual TqbResult SetTableAutoIncValue(uint32_t cursor_id, uint32_t value) = 0;

  // ---- Cursors ----

  virtual TqbResult CursorClone(uint32_t cursor_id, int32_t open_mode, uint32_t& new_cursor_id) = 0;
  virtual TqbResult CursorClose(uint32_t cursor_id) = 0;
  virtual TqbResult CursorCompareBookmarks(uint32_t cursor_id, std::span<const uint8_t> bookmark1,
                                           std::span<const uint8_t> bookmark2,
                                           int32_t& comparison) = 0;
  // 10021 when |buffer| is shorter than the cursor's bookmark.
  virtual TqbResult CursorGetBookmark(uint32_t cursor_id, std::span<uint8_t> buffer) = 0;
  virtual TqbResult CursorResetRange(uint32_t cursor_id) = 0;
  // Empty key data leaves that end open.
  virtual TqbResult CursorSetRange(uint32_t cursor_id, bool direct_key, int32_t start_field_count,
                                   int32_t start_partial_length, std::span<const uint8_t> start_key,
                                   bool start_inclusive, int32_t end_field_count,
                                   int32_t end_partial_length, std::span<const uint8_t> end_key,
                                   bool end_inclusive) = 0;
  virtual TqbResult CursorSetToBegin(uint32_t cursor_id) = 0;
  virtual TqbResult CursorSetToBookmark(uint32_t cursor_id, std::span<const uint8_t> bookmark) = 0;
  virtual TqbResult CursorSetToCursor(uint32_t cursor_id, uint32_t source_cursor_id) = 0;
  virtual TqbResult CursorSetToEnd(uint32_t cursor_id) = 0;
  virtual TqbResult CursorSetToKey(uint32_t cursor_id, int32_t action, bool direct_key,
                                   int32_t field_count, int32_t partial_length,
                                   std::span<const uint8_t> key_data) = 0;
  virtual TqbResult CursorSwitchToIndex(uint32_t cursor_id, std::string_view index_name,
                                        int32_t index_number, bool keep_position) = 0;

  // ---- Records ----

  // 10256 when the folder runs another database's transaction (retried);
  // an empty |old_record|: the deleted record is not wanted.
  virtual TqbResult RecordDelete(uint32_t cursor_id, std::span<uint8_t> old_record) = 0;
  // An empty |record|: the cursor's current record.
  virtual TqbResult RecordExtractKey(uint32_t cursor_id, std::span<const uint8_t> record,
                                     std::span<uint8_t> key) = 0;
  // 10241 on a record locked by another client.
  virtual TqbResult RecordGet(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record) = 0;
  // |count| records read into |buffer|, |record_length| bytes each.
  virtual TqbResult RecordGetBatch(uint32_t cursor_id, int32_t max_count, std::span<uint8_t> buffer,
                                   int32_t record_length, int32_t& count) = 0;
  virtual TqbResult RecordGetForKey(uint32_t cursor_id, bool direct_key, int32_t field_count,
                                    int32_t partial_length, std::span<const uint8_t> key_data,
                                    std::span<uint8_t> record) = 0;
  // 8706 at the end of the table; 10241 on a locked record.
  virtual TqbResult RecordGetNext(uint32_t cursor_id, uint8_t lock_type,
                                  std::span<uint8_t> record) = 0;
  // 8705 at the beginning of the table; 10241 on a locked record.
  virtual TqbResult RecordGetPrev(uint32_t cursor_id, uint8_t lock_type,
                                  std::span<uint8_t> record) = 0;
  // 10256 as RecordDelete; 9729 key violation.
  virtual TqbResult RecordInsert(uint32_t cursor_id, uint8_t lock_type,
                                 std::span<uint8_t> record) = 0;
  // One code per record into |results| (|count| slots).
  virtual TqbResult RecordInsertBatch(uint32_t cursor_id, int32_t count, std::span<uint8_t> records,
                                      int32_t record_length, std::span<int32_t> results) = 0;
  // 10256 as RecordDelete.
  virtual TqbResult RecordModify(uint32_t cursor_id, std::span<const uint8_t> record,
                                 bool release_lock) = 0;
  virtual TqbResult RecordRelLock(uint32_t cursor_id, bool all) = 0;

  // ---- BLOBs (each change: 10256 as RecordDelete) ----

  virtual TqbResult CreateBLOB(uint32_t cursor_id, uint32_t& blob_number) = 0;
  virtual TqbResult AddFileBLOB(uint32_t cursor_id, std::string_view file_name,
                                uint32_t& blob_number) = 0;
  virtual TqbResult WriteBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                              std::span<const uint8_t> data) = 0;
  virtual TqbResult TruncateBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t length) = 0;
  virtual TqbResult DeleteBLOB(uint32_t cursor_id, uint32_t blob_number) = 0;
  // 13058 when the BLOB was changed meanwhile (an answer, not a refusal).
  virtual TqbResult FreeBLOB(uint32_t cursor_id, uint32_t blob_number) = 0;
  virtual TqbResult GetBLOBLength(uint32_t cursor_id, uint32_t blob_number, int32_t& length) = 0;
  // |bytes_read| bytes of the BLOB from |offset| into |buffer| (fewer at its
  // end).
  virtual TqbResult ReadBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                             std::span<uint8_t> buffer, int32_t& bytes_read) = 0;

  // ---- Transactions ----

  // 10256 when the folder runs another database's transaction (retried).
  virtual TqbResult StartTransaction(uint32_t database_id, bool fail_safe,
                                     uint32_t& transaction_id) = 0;
  virtual TqbResult TransactionCommit(uint32_t transaction_id) = 0;
  virtual TqbResult TransactionRollback(uint32_t transaction_id) = 0;

  // ---- Reindex, pack and restructure ----

  virtual TqbResult ReindexTable(uint32_t database_id, std::string_view table_name,
                                 std::string_view index_name, int32_t index_number,
                                 TqbRebuildID& rebuild_id) = 0;
  virtual TqbResult PackTable(uint32_t database_id, std::string_view table_name,
                              TqbRebuildID& rebuild_id) = 0;
  // A null |field_map|: no field is copied.
  virtual TqbResult RestructureTable(uint32_t database_id, std::string_view table_name,
                                     const TqbDataDictionary& new_dictionary,
                                     const std::vector<std::string>* field_map,
                                     TqbRebuildID& rebuild_id) = 0;
  // |found| false when |rebuild_id| names no status; a finished status is
  // answered once, then forgotten.
  virtual TqbResult GetRebuildStatus(TqbRebuildID rebuild_id, bool& found,
                                     TqbRebuildStatusRec& rec) = 0;
};

// The operations of a live TqbServerEngine, which must outlive this object.
class TqbHandlerEngineImpl : public TqbHandlerEngine {
 public:
  explicit TqbHandlerEngineImpl(TqbServerEngine& engine) : engine_(engine) {}

  TqbServerEngine& Engine() { return engine_; }

  // The engine lock (TqbServerEngine::Lock / Unlock): the buffer manager's
  // use begins and ends with the outermost hold.
  void Lock() override;
  void Unlock() noexcept override;

  bool IsAttached(int32_t client_id) override;
  bool ServerIsSecure() override;
  std::optional<int32_t> ClientOfObject(uint32_t id) override;
  bool CursorExists(uint32_t cursor_id) override;
  TqbResult CheckClientRights(int32_t client_id, uint8_t rights) override;
  TqbResult AttachServer(int32_t client_id, std::string_view client_name, std::string_view user_id,
                         uint32_t& password_hash) override;
  TqbResult DetachServer(int32_t client_id) override;

  TqbResult SessionAdd(int32_t client_id, uint32_t& session_id) override;
  TqbResult SessionGetCurrent(int32_t client_id, uint32_t& session_id) override;
  TqbResult SessionSetCurrent(int32_t client_id, uint32_t session_id) override;
  TqbResult SessionClose(int32_t client_id, uint32_t session_id) override;
  TqbResult DatabaseOpen(int32_t client_id, std::string_view alias, int32_t open_mode,
                         int32_t share_mode, uint32_t& database_id) override;
  TqbResult DatabaseOpenNoAlias(int32_t client_id, std::string_view path, int32_t open_mode,
                                int32_t share_mode, uint32_t& database_id) override;
  TqbResult DatabaseClose(uint32_t database_id) override;
  TqbResult DatabaseInTrans(uint32_t database_id, bool& in_transaction) override;
  TqbResult DatabaseTableList(uint32_t database_id, std::string_view mask,
                              std::vector<TqbListedTable>& tables) override;
  TqbResult DatabaseAliasList(std::vector<TqbListedAlias>& aliases) override;
  TqbResult DatabaseAddAlias(std::string_view alias, std::string_view path) override;
  TqbResult DatabaseChgAliasPath(std::string_view alias, std::string_view path) override;
  TqbResult DatabaseDeleteAlias(std::string_view alias) override;

  TqbResult OpenTable(uint32_t database_id, std::string_view table_name,
                      std::string_view index_name, int32_t index_number, int32_t open_mode,
                      int32_t share_mode, platform::MemoryStream* reply,
                      uint32_t& cursor_id) override;
  TqbResult BuildTable(uint32_t database_id, bool overwrite, const TqbDataDictionary& dictionary,
                       std::string_view table_name) override;
  TqbResult DeleteTable(uint32_t database_id, std::string_view table_name) override;
  TqbResult RenameTable(uint32_t database_id, std::string_view old_name,
                        std::string_view new_name) override;
  TqbResult EmptyTable(uint32_t database_id, uint32_t cursor_id,
                       std::string_view table_name) override;
  TqbResult AddIndex(uint32_t& database_id, uint32_t cursor_id, const TqbIndexDescRec& desc,
                     std::string& table_name) override;
  TqbResult DropIndex(uint32_t database_id, uint32_t cursor_id, std::string_view index_name,
                      int32_t index_number, std::string_view table_name) override;
  TqbResult GetTableDictionary(uint32_t database_id, std::string_view table_name,
                               platform::MemoryStream& stream) override;
  TqbResult GetTableRecCount(uint32_t cursor_id, int32_t& count) override;
  TqbResult IsTableLocked(uint32_t cursor_id, uint8_t lock_type, bool& locked) override;
  TqbResult AcqTableLock(uint32_t cursor_id, uint8_t lock_type) override;
  TqbResult RelTableLock(uint32_t cursor_id, bool all, uint8_t lock_type) override;
  TqbResult SetTableAutoIncValue(uint32_t cursor_id, uint32_t value) override;

  TqbResult CursorClone(uint32_t cursor_id, int32_t open_mode, uint32_t& new_cursor_id) override;
  TqbResult CursorClose(uint32_t cursor_id) override;
  TqbResult CursorCompareBookmarks(uint32_t cursor_id, std::span<const uint8_t> bookmark1,
                                   std::span<const uint8_t> bookmark2,
                                   int32_t& comparison) override;
  TqbResult CursorGetBookmark(uint32_t cursor_id, std::span<uint8_t> buffer) override;
  TqbResult CursorResetRange(uint32_t cursor_id) override;
  TqbResult CursorSetRange(uint32_t cursor_id, bool direct_key, int32_t start_field_count,
                           int32_t start_partial_length, std::span<const uint8_t> start_key,
                           bool start_inclusive, int32_t end_field_count,
                           int32_t end_partial_length, std::span<const uint8_t> end_key,
                           bool end_inclusive) override;
  TqbResult CursorSetToBegin(uint32_t cursor_id) override;
  TqbResult CursorSetToBookmark(uint32_t cursor_id, std::span<const uint8_t> bookmark) override;
  TqbResult CursorSetToCursor(uint32_t cursor_id, uint32_t source_cursor_id) override;
  TqbResult CursorSetToEnd(uint32_t cursor_id) override;
  TqbResult CursorSetToKey(uint32_t cursor_id, int32_t action, bool direct_key, int32_t field_count,
                           int32_t partial_length, std::span<const uint8_t> key_data) override;
  TqbResult CursorSwitchToIndex(uint32_t cursor_id, std::string_view index_name,
                                int32_t index_number, bool keep_position) override;

  TqbResult RecordDelete(uint32_t cursor_id, std::span<uint8_t> old_record) override;
  TqbResult RecordExtractKey(uint32_t cursor_id, std::span<const uint8_t> record,
                             std::span<uint8_t> key) override;
  TqbResult RecordGet(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record) override;
  TqbResult RecordGetBatch(uint32_t cursor_id, int32_t max_count, std::span<uint8_t> buffer,
                           int32_t record_length, int32_t& count) override;
  TqbResult RecordGetForKey(uint32_t cursor_id, bool direct_key, int32_t field_count,
                            int32_t partial_length, std::span<const uint8_t> key_data,
                            std::span<uint8_t> record) override;
  TqbResult RecordGetNext(uint32_t cursor_id, uint8_t lock_type,
                          std::span<uint8_t> record) override;
  TqbResult RecordGetPrev(uint32_t cursor_id, uint8_t lock_type,
                          std::span<uint8_t> record) override;
  TqbResult RecordInsert(uint32_t cursor_id, uint8_t lock_type, std::span<uint8_t> record) override;
  TqbResult RecordInsertBatch(uint32_t cursor_id, int32_t count, std::span<uint8_t> records,
                              int32_t record_length, std::span<int32_t> results) override;
  TqbResult RecordModify(uint32_t cursor_id, std::span<const uint8_t> record,
                         bool release_lock) override;
  TqbResult RecordRelLock(uint32_t cursor_id, bool all) override;

  TqbResult CreateBLOB(uint32_t cursor_id, uint32_t& blob_number) override;
  TqbResult AddFileBLOB(uint32_t cursor_id, std::string_view file_name,
                        uint32_t& blob_number) override;
  TqbResult WriteBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                      std::span<const uint8_t> data) override;
  TqbResult TruncateBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t length) override;
  TqbResult DeleteBLOB(uint32_t cursor_id, uint32_t blob_number) override;
  TqbResult FreeBLOB(uint32_t cursor_id, uint32_t blob_number) override;
  TqbResult GetBLOBLength(uint32_t cursor_id, uint32_t blob_number, int32_t& length) override;
  TqbResult ReadBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                     std::span<uint8_t> buffer, int32_t& bytes_read) override;

  TqbResult StartTransaction(uint32_t database_id, bool fail_safe,
                             uint32_t& transaction_id) override;
  TqbResult TransactionCommit(uint32_t transaction_id) override;
  TqbResult TransactionRollback(uint32_t transaction_id) override;

  TqbResult ReindexTable(uint32_t database_id, std::string_view table_name,
                         std::string_view index_name, int32_t index_number,
                         TqbRebuildID& rebuild_id) override;
  TqbResult PackTable(uint32_t database_id, std::string_view table_name,
                      TqbRebuildID& rebuild_id) override;
  TqbResult RestructureTable(uint32_t database_id, std::string_view table_name,
                             const TqbDataDictionary& new_dictionary,
                             const std::vector<std::string>* field_map,
                             TqbRebuildID& rebuild_id) override;
  TqbResult GetRebuildStatus(TqbRebuildID rebuild_id, bool& found,
                             TqbRebuildStatusRec& rec) override;

 private:
  TqbServerEngine& engine_;
};

#endif  // QB_COMMS_HANDLER_ENGINE_H_
