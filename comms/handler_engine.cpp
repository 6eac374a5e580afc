// The handler's operations, forwarded to the server engine.
#include "comms/handler_engine.h"

#include "server/engine/server_engine.h"

// Hands the command handler's calls to the one TqbServerEngine this object refers to. The bulk are
// plain forwards: the arguments go on in the same order, out-arguments are the caller's own
// variables, and the engine's code comes back unchanged, so the engine itself must keep the shared
// conventions. The gate look-ups differ. They ask whether this thread already holds the engine and
// then either call the bare look-up, catching what it raises here, or take the engine's own
// guarded way in. Lock comes before the gate checks and Unlock after the request's body, so both
// see one state of the engine.
void TqbHandlerEngineImpl::Lock() {
  engine_.Lock();
}

// Since this is noexcept, an exception leaving the engine's Unlock would end the process through
// std::terminate instead of reaching the guard that calls it.
void TqbHandlerEngineImpl::Unlock() noexcept {
  engine_.Unlock();
}

// The gate checks run under the request's hold as a rule: the engine's
// look-ups then answer without taking the engine lock again. A look-up that
// raises answers as an absent object would (as the engine's own frame does).

bool TqbHandlerEngineImpl::IsAttached(int32_t client_id) {
  // LookupClient needs a place for the client it finds, but only its result code counts here. The
  // pointer is dropped on return, so no client is referred to after the hold ends.
  TqbSrClient* client = nullptr;
  // The question is about this thread alone: while another thread holds the engine the answer is
  // false, and the call takes the Run path below.
  if (engine_.HeldByCurrentThread()) {
    try {
      return engine_.LookupClient(client_id, client) == kqbResSuccess;
    } catch (...) {
      // The caller sees the same false for a failed look-up as for an unknown client, so a gate
      // check built on this refuses the request instead of letting it through.
      return false;
    }
  }
  // Without a hold the look-up goes through Run, and its code is judged as above: 0 gives true,
  // and 9990, say, gives false.
  return engine_.Run([&] { return engine_.LookupClient(client_id, client); }) == kqbResSuccess;
}

// Nothing is kept here: each call reads the flag from the engine's configuration. The method takes
// no hold itself and does not ask for one, so it is the request's hold that ties the answer to the
// checks around it.
bool TqbHandlerEngineImpl::ServerIsSecure() {
  return engine_.Configuration().GeneralInfo().secure;
}

// The same question has two ways in: LookupOwner under this thread's hold, the engine's
// ClientOfObject without one. An empty answer is distinct from client id 0, so callers must test
// the optional before using its value.
std::optional<int32_t> TqbHandlerEngineImpl::ClientOfObject(uint32_t id) {
  if (engine_.HeldByCurrentThread()) {
    try {
      return engine_.LookupOwner(id);
    } catch (...) {
      return std::nullopt;
    }
  }
  return engine_.ClientOfObject(id);
}

// Works as IsAttached does, with the cursor pointer dropped after the look-up. False also covers a
// look-up that raised, so it does not prove that the id is unused.
bool TqbHandlerEngineImpl::CursorExists(uint32_t cursor_id) {
  TqbSrCursor* cursor = nullptr;
  if (engine_.HeldByCurrentThread()) {
    try {
      return engine_.LookupCursor(cursor_id, cursor) == kqbResSuccess;
    } catch (...) {
      return false;
    }
  }
  return engine_.Run([&] { return engine_.LookupCursor(cursor_id, cursor); }) == kqbResSuccess;
}

// Here a failure has a code to travel in, so it is not flattened to a plain no. |rights| is a set
// of bits that must all be present: on a secure server, asking for 3 when the client has only bit
// 1 answers 10498.
TqbResult TqbHandlerEngineImpl::CheckClientRights(int32_t client_id, uint8_t rights) {
  if (engine_.HeldByCurrentThread()) {
    try {
      return engine_.LookupRights(client_id, rights);
    } catch (...) {
      // std::current_exception gives the exception only while it is being handled, so this
      // conversion must stay inside the catch block.
      return qbExceptionToResult(std::current_exception());
    }
  }
  return engine_.CheckClientRights(client_id, rights);
}

// The name and user id are views that are not copied on the way, so the caller's text must stay
// alive until the call returns.
TqbResult TqbHandlerEngineImpl::AttachServer(int32_t client_id, std::string_view client_name,
                                             std::string_view user_id, uint32_t& password_hash) {
  return engine_.AttachServer(client_id, client_name, user_id, password_hash);
}

// The answer does not tell whether the client was attached; a caller that needs to know must ask
// IsAttached first.
TqbResult TqbHandlerEngineImpl::DetachServer(int32_t client_id) {
  return engine_.DetachServer(client_id);
}

TqbResult TqbHandlerEngineImpl::SessionAdd(int32_t client_id, uint32_t& session_id) {
  return engine_.SessionAdd(client_id, session_id);
}

TqbResult TqbHandlerEngineImpl::SessionGetCurrent(int32_t client_id, uint32_t& session_id) {
  return engine_.SessionGetCurrent(client_id, session_id);
}

TqbResult TqbHandlerEngineImpl::SessionSetCurrent(int32_t client_id, uint32_t session_id) {
  return engine_.SessionSetCurrent(client_id, session_id);
}

TqbResult TqbHandlerEngineImpl::SessionClose(int32_t client_id, uint32_t session_id) {
  return engine_.SessionClose(client_id, session_id);
}

// |open_mode| and |share_mode| are neighbours of the same type, so swapping them would compile
// without a word. The order must match the engine's here and in the other open calls.
TqbResult TqbHandlerEngineImpl::DatabaseOpen(int32_t client_id, std::string_view alias,
                                             int32_t open_mode, int32_t share_mode,
                                             uint32_t& database_id) {
  return engine_.DatabaseOpen(client_id, alias, open_mode, share_mode, database_id);
}

TqbResult TqbHandlerEngineImpl::DatabaseOpenNoAlias(int32_t client_id, std::string_view path,
                                                    int32_t open_mode, int32_t share_mode,
                                                    uint32_t& database_id) {
  return engine_.DatabaseOpenNoAlias(client_id, path, open_mode, share_mode, database_id);
}

// No client id comes in, so this call cannot tell whose database it closes. ClientOfObject answers
// that, and belongs before the close.
TqbResult TqbHandlerEngineImpl::DatabaseClose(uint32_t database_id) {
  return engine_.DatabaseClose(database_id);
}

TqbResult TqbHandlerEngineImpl::DatabaseInTrans(uint32_t database_id, bool& in_transaction) {
  return engine_.DatabaseInTrans(database_id, in_transaction);
}

// handler_engine.h only forward-declares TqbListedTable, so code that creates or reads the vector
// needs the full type, which this file gets through the engine's header.
TqbResult TqbHandlerEngineImpl::DatabaseTableList(uint32_t database_id, std::string_view mask,
                                                  std::vector<TqbListedTable>& tables) {
  return engine_.DatabaseTableList(database_id, mask, tables);
}

TqbResult TqbHandlerEngineImpl::DatabaseAliasList(std::vector<TqbListedAlias>& aliases) {
  return engine_.DatabaseAliasList(aliases);
}

TqbResult TqbHandlerEngineImpl::DatabaseAddAlias(std::string_view alias, std::string_view path) {
  return engine_.DatabaseAddAlias(alias, path);
}

TqbResult TqbHandlerEngineImpl::DatabaseChgAliasPath(std::string_view alias,
                                                     std::string_view path) {
  return engine_.DatabaseChgAliasPath(alias, path);
}

TqbResult TqbHandlerEngineImpl::DatabaseDeleteAlias(std::string_view alias) {
  return engine_.DatabaseDeleteAlias(alias);
}

// |reply| is passed on untested, so what a null stream means is for the engine to decide. Three
// int32_t arguments stand in a row here: index number, open mode, share mode.
TqbResult TqbHandlerEngineImpl::OpenTable(uint32_t database_id, std::string_view table_name,
                                          std::string_view index_name, int32_t index_number,
                                          int32_t open_mode, int32_t share_mode,
                                          platform::MemoryStream* reply, uint32_t& cursor_id) {
  return engine_.OpenTable(database_id, table_name, index_name, index_number, open_mode, share_mode,
                           reply, cursor_id);
}

TqbResult TqbHandlerEngineImpl::BuildTable(uint32_t database_id, bool overwrite,
                                           const TqbDataDictionary& dictionary,
                                           std::string_view table_name) {
  return engine_.BuildTable(database_id, overwrite, dictionary, table_name);
}

TqbResult TqbHandlerEngineImpl::DeleteTable(uint32_t database_id, std::string_view table_name) {
  return engine_.DeleteTable(database_id, table_name);
}

// Both names have the same type, so only their order says which one is replaced.
TqbResult TqbHandlerEngineImpl::RenameTable(uint32_t database_id, std::string_view old_name,
                                            std::string_view new_name) {
  return engine_.RenameTable(database_id, old_name, new_name);
}

TqbResult TqbHandlerEngineImpl::EmptyTable(uint32_t database_id, uint32_t cursor_id,
                                           std::string_view table_name) {
  return engine_.EmptyTable(database_id, cursor_id, table_name);
}

// |database_id| and |table_name| go in and come out, and must stay references down to the engine.
// Called with a cursor and an empty table name, the caller gets the table's name back; a copy made
// here would lose it.
TqbResult TqbHandlerEngineImpl::AddIndex(uint32_t& database_id, uint32_t cursor_id,
                                         const TqbIndexDescRec& desc, std::string& table_name) {
  return engine_.AddIndex(database_id, cursor_id, desc, table_name);
}

// Unlike AddIndex, the database id and table name are inputs only, so the caller learns nothing
// from them about the cursor's table.
TqbResult TqbHandlerEngineImpl::DropIndex(uint32_t database_id, uint32_t cursor_id,
                                          std::string_view index_name, int32_t index_number,
                                          std::string_view table_name) {
  return engine_.DropIndex(database_id, cursor_id, index_name, index_number, table_name);
}

TqbResult TqbHandlerEngineImpl::GetTableDictionary(uint32_t database_id,
                                                   std::string_view table_name,
                                                   platform::MemoryStream& stream) {
  return engine_.GetTableDictionary(database_id, table_name, stream);
}

TqbResult TqbHandlerEngineImpl::GetTableRecCount(uint32_t cursor_id, int32_t& count) {
  return engine_.GetTableRecCount(cursor_id, count);
}

TqbResult TqbHandlerEngineImpl::IsTableLocked(uint32_t cursor_id, uint8_t lock_type, bool& locked) {
  return engine_.IsTableLocked(cursor_id, lock_type, locked);
}

// A 10241 goes straight back with no wait here. The call runs inside the request's hold, so
// waiting would keep the engine from the very client that has to release the lock.
TqbResult TqbHandlerEngineImpl::AcqTableLock(uint32_t cursor_id, uint8_t lock_type) {
  return engine_.AcqTableLock(cursor_id, lock_type);
}

// bool and uint8_t convert into each other silently, so the order matters: with the last two
// swapped, (false, 2) would arrive as all = true and lock type 0.
TqbResult TqbHandlerEngineImpl::RelTableLock(uint32_t cursor_id, bool all, uint8_t lock_type) {
  return engine_.RelTableLock(cursor_id, all, lock_type);
}

TqbResult TqbHandlerEngineImpl::SetTableAutoIncValue(uint32_t cursor_id, uint32_t value) {
  return engine_.SetTableAutoIncValue(cursor_id, value);
}

TqbResult TqbHandlerEngineImpl::CursorClone(uint32_t cursor_id, int32_t open_mode,
                                            uint32_t& new_cursor_id) {
  return engine_.CursorClone(cursor_id, open_mode, new_cursor_id);
}

TqbResult TqbHandlerEngineImpl::CursorClose(uint32_t cursor_id) {
  return engine_.CursorClose(cursor_id);
}

TqbResult TqbHandlerEngineImpl::CursorCompareBookmarks(uint32_t cursor_id,
                                                       std::span<const uint8_t> bookmark1,
                                                       std::span<const uint8_t> bookmark2,
                                                       int32_t& comparison) {
  return engine_.CursorCompareBookmarks(cursor_id, bookmark1, bookmark2, comparison);
}

// The span carries its length along, which lets the engine answer 10021 for a short buffer instead
// of writing past its end.
TqbResult TqbHandlerEngineImpl::CursorGetBookmark(uint32_t cursor_id, std::span<uint8_t> buffer) {
  return engine_.CursorGetBookmark(cursor_id, buffer);
}

TqbResult TqbHandlerEngineImpl::CursorResetRange(uint32_t cursor_id) {
  return engine_.CursorResetRange(cursor_id);
}

// The start and end groups have the same shape: field count, partial length, key, inclusive flag.
// A swap between or within them would mostly still compile, so check each position against the
// engine's declaration.
TqbResult TqbHandlerEngineImpl::CursorSetRange(
    uint32_t cursor_id, bool direct_key, int32_t start_field_count, int32_t start_partial_length,
    std::span<const uint8_t> start_key, bool start_inclusive, int32_t end_field_count,
    int32_t end_partial_length, std::span<const uint8_t> end_key, bool end_inclusive) {
  return engine_.CursorSetRange(cursor_id, direct_key, start_field_count, start_partial_length,
                                start_key, start_inclusive, end_field_count, end_partial_length,
                                end_key, end_inclusive);
}

TqbResult TqbHandlerEngineImpl::CursorSetToBegin(uint32_t cursor_id) {
  return engine_.CursorSetToBegin(cursor_id);
}

TqbResult TqbHandlerEngineImpl::CursorSetToBookmark(uint32_t cursor_id,
                                                    std::span<const uint8_t> bookmark) {
  return engine_.CursorSetToBookmark(cursor_id, bookmark);
}

// Both ids are uint32_t; the first is the cursor to be set and the second the one it is set from.
TqbResult TqbHandlerEngineImpl::CursorSetToCursor(uint32_t cursor_id, uint32_t source_cursor_id) {
  return engine_.CursorSetToCursor(cursor_id, source_cursor_id);
}

TqbResult TqbHandlerEngineImpl::CursorSetToEnd(uint32_t cursor_id) {
  return engine_.CursorSetToEnd(cursor_id);
}

TqbResult TqbHandlerEngineImpl::CursorSetToKey(uint32_t cursor_id, int32_t action, bool direct_key,
                                               int32_t field_count, int32_t partial_length,
                                               std::span<const uint8_t> key_data) {
  return engine_.CursorSetToKey(cursor_id, action, direct_key, field_count, partial_length,
                                key_data);
}

TqbResult TqbHandlerEngineImpl::CursorSwitchToIndex(uint32_t cursor_id, std::string_view index_name,
                                                    int32_t index_number, bool keep_position) {
  return engine_.CursorSwitchToIndex(cursor_id, index_name, index_number, keep_position);
}

TqbResult TqbHandlerEngineImpl::RecordDelete(uint32_t cursor_id, std::span<uint8_t> old_record) {
  return engine_.RecordDelete(cursor_id, old_record);
}

// The record is read and the key is written, and the span types guard this: a const span does not
// convert to a writable one, so swapped arguments do not compile.
TqbResult TqbHandlerEngineImpl::RecordExtractKey(uint32_t cursor_id,
                                                 std::span<const uint8_t> record,
                                                 std::span<uint8_t> key) {
  return engine_.RecordExtractKey(cursor_id, record, key);
}

TqbResult TqbHandlerEngineImpl::RecordGet(uint32_t cursor_id, uint8_t lock_type,
                                          std::span<uint8_t> record) {
  return engine_.RecordGet(cursor_id, lock_type, record);
}

// The buffer must have room for |max_count| records, which is not checked here. Ten records of 100
// bytes need 1000 bytes, and a |count| of 3 means that only the first 300 hold records.
TqbResult TqbHandlerEngineImpl::RecordGetBatch(uint32_t cursor_id, int32_t max_count,
                                               std::span<uint8_t> buffer, int32_t record_length,
                                               int32_t& count) {
  return engine_.RecordGetBatch(cursor_id, max_count, buffer, record_length, count);
}

TqbResult TqbHandlerEngineImpl::RecordGetForKey(uint32_t cursor_id, bool direct_key,
                                                int32_t field_count, int32_t partial_length,
                                                std::span<const uint8_t> key_data,
                                                std::span<uint8_t> record) {
  return engine_.RecordGetForKey(cursor_id, direct_key, field_count, partial_length, key_data,
                                 record);
}

TqbResult TqbHandlerEngineImpl::RecordGetNext(uint32_t cursor_id, uint8_t lock_type,
                                              std::span<uint8_t> record) {
  return engine_.RecordGetNext(cursor_id, lock_type, record);
}

TqbResult TqbHandlerEngineImpl::RecordGetPrev(uint32_t cursor_id, uint8_t lock_type,
                                              std::span<uint8_t> record) {
  return engine_.RecordGetPrev(cursor_id, lock_type, record);
}

// The span is writable, unlike RecordModify's, so a caller must not count on its record bytes
// being unchanged afterwards.
TqbResult TqbHandlerEngineImpl::RecordInsert(uint32_t cursor_id, uint8_t lock_type,
                                             std::span<uint8_t> record) {
  return engine_.RecordInsert(cursor_id, lock_type, record);
}

// Success or failure of single records is told in |results|, apart from the returned code, so
// callers look at both. Three records of 100 bytes take 300 bytes in |records| and three slots in
// |results|.
TqbResult TqbHandlerEngineImpl::RecordInsertBatch(uint32_t cursor_id, int32_t count,
                                                  std::span<uint8_t> records, int32_t record_length,
                                                  std::span<int32_t> results) {
  return engine_.RecordInsertBatch(cursor_id, count, records, record_length, results);
}

TqbResult TqbHandlerEngineImpl::RecordModify(uint32_t cursor_id, std::span<const uint8_t> record,
                                             bool release_lock) {
  return engine_.RecordModify(cursor_id, record, release_lock);
}

TqbResult TqbHandlerEngineImpl::RecordRelLock(uint32_t cursor_id, bool all) {
  return engine_.RecordRelLock(cursor_id, all);
}

TqbResult TqbHandlerEngineImpl::CreateBLOB(uint32_t cursor_id, uint32_t& blob_number) {
  return engine_.CreateBLOB(cursor_id, blob_number);
}

TqbResult TqbHandlerEngineImpl::AddFileBLOB(uint32_t cursor_id, std::string_view file_name,
                                            uint32_t& blob_number) {
  return engine_.AddFileBLOB(cursor_id, file_name, blob_number);
}

// There is no length argument: the size of |data| says how many bytes to write.
TqbResult TqbHandlerEngineImpl::WriteBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                                          std::span<const uint8_t> data) {
  return engine_.WriteBLOB(cursor_id, blob_number, offset, data);
}

TqbResult TqbHandlerEngineImpl::TruncateBLOB(uint32_t cursor_id, uint32_t blob_number,
                                             int32_t length) {
  return engine_.TruncateBLOB(cursor_id, blob_number, length);
}

TqbResult TqbHandlerEngineImpl::DeleteBLOB(uint32_t cursor_id, uint32_t blob_number) {
  return engine_.DeleteBLOB(cursor_id, blob_number);
}

// The code must pass through as it is: folding every nonzero answer into one failure would hide
// 13058 from the handler.
TqbResult TqbHandlerEngineImpl::FreeBLOB(uint32_t cursor_id, uint32_t blob_number) {
  return engine_.FreeBLOB(cursor_id, blob_number);
}

TqbResult TqbHandlerEngineImpl::GetBLOBLength(uint32_t cursor_id, uint32_t blob_number,
                                              int32_t& length) {
  return engine_.GetBLOBLength(cursor_id, blob_number, length);
}

// Only the first |bytes_read| bytes of the buffer are BLOB data. Reading from offset 200 of a
// 250-byte BLOB into 100 bytes gives 50.
TqbResult TqbHandlerEngineImpl::ReadBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                                         std::span<uint8_t> buffer, int32_t& bytes_read) {
  return engine_.ReadBLOB(cursor_id, blob_number, offset, buffer, bytes_read);
}

// The start is addressed by database, but commit and rollback by the transaction id given out
// here, so the caller must keep it.
TqbResult TqbHandlerEngineImpl::StartTransaction(uint32_t database_id, bool fail_safe,
                                                 uint32_t& transaction_id) {
  return engine_.StartTransaction(database_id, fail_safe, transaction_id);
}

// Database and transaction ids are both uint32_t, so the compiler does not notice when the wrong
// kind is passed.
TqbResult TqbHandlerEngineImpl::TransactionCommit(uint32_t transaction_id) {
  return engine_.TransactionCommit(transaction_id);
}

TqbResult TqbHandlerEngineImpl::TransactionRollback(uint32_t transaction_id) {
  return engine_.TransactionRollback(transaction_id);
}

// The id written here is what GetRebuildStatus is later asked with; PackTable and RestructureTable
// give out theirs the same way.
TqbResult TqbHandlerEngineImpl::ReindexTable(uint32_t database_id, std::string_view table_name,
                                             std::string_view index_name, int32_t index_number,
                                             TqbRebuildID& rebuild_id) {
  return engine_.ReindexTable(database_id, table_name, index_name, index_number, rebuild_id);
}

TqbResult TqbHandlerEngineImpl::PackTable(uint32_t database_id, std::string_view table_name,
                                          TqbRebuildID& rebuild_id) {
  return engine_.PackTable(database_id, table_name, rebuild_id);
}

// |field_map| stays a pointer all the way so that null, which has its own meaning, can be told
// from a list that is there.
TqbResult TqbHandlerEngineImpl::RestructureTable(uint32_t database_id, std::string_view table_name,
                                                 const TqbDataDictionary& new_dictionary,
                                                 const std::vector<std::string>* field_map,
                                                 TqbRebuildID& rebuild_id) {
  return engine_.RestructureTable(database_id, table_name, new_dictionary, field_map, rebuild_id);
}

// |rec| is worth reading only when the code is 0 and |found| is true. A caller that polls must
// keep the finished status it receives, since asking again with that id finds nothing.
TqbResult TqbHandlerEngineImpl::GetRebuildStatus(TqbRebuildID rebuild_id, bool& found,
                                                 TqbRebuildStatusRec& rec) {
  return engine_.GetRebuildStatus(rebuild_id, found, rec);
}
