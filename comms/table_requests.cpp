// The table requests' bodies and rows.
#include "comms/table_requests.h"

#include <cstdint>
#include <string>

#include "comms/request_codes.h"
#include "comms/request_dictionary.h"
#include "foundation/data_dictionary.h"
#include "foundation/low_level.h"
#include "server/storage/table_file.h"

static_assert(kqbAddIndexDesc + kqbIndexDescBytes == kqbAddIndexSize);

namespace {

// ---- 0x0500: open ------------------------------------------------------------------------

void HandleOpenTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbOpenTableDatabase);
  // A name [31] takes 32 bytes with its length byte, so the table name at 4 runs up to the index
  // name at 4 + 32 = 36, and that one up to the index number at 36 + 32 = 68.
  const std::string table = in.ShortStr(kqbOpenTableName, kqbNameMax);
  const std::string index = in.ShortStr(kqbOpenTableIndexName, kqbNameMax);
  const int32_t number = in.Int(kqbOpenTableIndexNumber);
  // Choice is given the highest value allowed; a mode above it makes the request malformed.
  const uint8_t open_mode = in.Choice(kqbOpenTableMode, kqbLastOpenMode);
  const uint8_t share_mode = in.Choice(kqbOpenTableShare, kqbLastShareMode);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  TblName  [%s]", {table});
  rq.Trace("  InxName  [%s]", {index});
  rq.Trace("  InxNum   %d", {number});
  rq.Trace("  OpenMode %d", {open_mode});
  rq.Trace("  ShrMode  %d", {share_mode});
  platform::MemoryStream& reply = rq.Stream();
  // The engine needs a place for the new cursor's id, but this body does not send it: the client
  // finds the id in the reply stream, which the same call fills.
  uint32_t cursor = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    return e.OpenTable(database, table, index, number, open_mode, share_mode, &reply, cursor);
  });
  // The stream is traced only after a success, while the reply below goes out either way and
  // carries the error.
  if (r == kqbResSuccess) rq.TraceBlock("  Dictionary, etc", reply.Bytes());
  rq.ReplyStream(r);
}

// ---- 0x0510 - 0x0512: table locks ------------------------------------------------------------

void HandleAcqTableLock(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbTableLockCursor);
  const uint8_t lock = in.Choice(kqbTableLockType, kqbLastLockType);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  LockType %d", {lock});
  // The body does not wait for a conflicting lock. It replies with whatever the engine returned,
  // and the retry code kqbResRecordLocked in its row marks the result that is worth another try.
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.AcqTableLock(cursor, lock); }));
}

// The all-locks flag stands at 4, where the other two lock requests have the lock type, so the
// type moves to 5 and the offsets cannot be shared. Any flag value but 0 counts as set.
void HandleRelTableLock(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbRelTableLockCursor);
  const uint8_t all = in.Byte(kqbRelTableLockAll);
  const uint8_t lock = in.Choice(kqbRelTableLockType, kqbLastLockType);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  AllLocks %d", {all});
  rq.Trace("  LockType %d", {lock});
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.RelTableLock(cursor, all != 0, lock); }));
}

// Shares its layout constants with HandleAcqTableLock; moving a field for one moves it for the
// other.
void HandleIsTableLocked(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbTableLockCursor);
  const uint8_t lock = in.Choice(kqbTableLockType, kqbLastLockType);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  LockType %d", {lock});
  bool locked = false;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.IsTableLocked(cursor, lock, locked); });
  if (r == kqbResSuccess) rq.Trace("  Locked?  %d", {locked ? 1 : 0});
  // The condition groups as (success && locked) ? 1 : 0, so a failed call replies 0 even if the
  // engine had already set the flag.
  rq.ReplyByte(r, r == kqbResSuccess && locked ? 1 : 0);
}

// ---- 0x0513 - 0x0516: tables by name ------------------------------------------------------------

void HandleGetTableDictionary(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbNamedTableDatabase);
  const std::string table = in.ShortStr(kqbNamedTableName, kqbNameMax);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  TblName  [%s]", {table});
  // The engine writes straight into the request's own stream, which ReplyStream then sends;
  // nothing is copied here.
  platform::MemoryStream& reply = rq.Stream();
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.GetTableDictionary(database, table, reply); });
  if (r == kqbResSuccess) rq.TraceBlock("  Dictionary", reply.Bytes());
  rq.ReplyStream(r);
}

// The only request here of variable length: the row's minimum size covers just the fixed fields, 5
// + 32 = 37 bytes, and the dictionary's stream form starts right behind them.
void HandleBuildTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbBuildTableDatabase);
  const uint8_t overwrite = in.Byte(kqbBuildTableOverwrite);
  const std::string table = in.ShortStr(kqbBuildTableName, kqbNameMax);
  TqbServerDataDict dictionary(4096);
  // Fills the dictionary that the engine call below uses, so it has to come before that call. The
  // returned bytes serve only the trace.
  const std::span<const uint8_t> form =
      qbReadRequestDictionary(in, kqbBuildTableDictionary, dictionary);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  OverWrite %d", {overwrite});
  rq.Trace("  TblName  [%s]", {table});
  rq.TraceBlock("  Dictionary", form);
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) {
    return e.BuildTable(database, overwrite != 0, dictionary, table);
  }));
}

// Reads the same fields at the same offsets as HandleGetTableDictionary, so a change to the
// kqbNamedTable constants touches both requests.
void HandleDeleteTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbNamedTableDatabase);
  const std::string table = in.ShortStr(kqbNamedTableName, kqbNameMax);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  TblName  [%s]", {table});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DeleteTable(database, table); }));
}

// The two names are not compared here; what happens when they are equal, or when the new one is
// taken, is the engine's decision.
void HandleRenameTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbRenameTableDatabase);
  const std::string old_name = in.ShortStr(kqbRenameTableOldName, kqbNameMax);
  const std::string new_name = in.ShortStr(kqbRenameTableNewName, kqbNameMax);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  OldTblName  [%s]", {old_name});
  rq.Trace("  NewTblName  [%s]", {new_name});
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.RenameTable(database, old_name, new_name); }));
}

// ---- 0x0517 and 0x0518: records ---------------------------------------------------------------

void HandleGetTableRecCount(TqbRequest& rq) {
  const uint32_t cursor = rq.Reader().Id(kqbRecCountCursor);
  rq.Trace("  CursorID %d", {cursor});
  int32_t count = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.GetTableRecCount(cursor, count); });
  if (r == kqbResSuccess) rq.Trace("  Count   %d", {count});
  // A failed call replies 0 as the count, so a client has to look at the error before it takes 0
  // for an empty table.
  rq.ReplyI32(r, r == kqbResSuccess ? count : 0);
}

void HandleEmptyTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbEmptyTableDatabase);
  const uint32_t cursor = in.Id(kqbEmptyTableCursor);
  const std::string table = in.ShortStr(kqbEmptyTableName, kqbNameMax);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  TblName  [%s]", {table});
  // Both the cursor and the name are passed on, whichever the client filled in: with cursor 0 the
  // name picks the table, otherwise the cursor does.
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.EmptyTable(database, cursor, table); }));
}

// ---- 0x0519 and 0x051A: indexes -----------------------------------------------------------------

void HandleAddIndex(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  // The database id and the table name are not const because AddIndex may replace them with those
  // of the cursor's table. The reindex below needs the replaced values, since it takes no cursor.
  uint32_t database = in.Id(kqbAddIndexDatabase);
  const uint32_t cursor = in.Id(kqbAddIndexCursor);
  std::string table = in.ShortStr(kqbAddIndexTableName, kqbNameMax);
  const std::span<const uint8_t> desc_bytes = in.Part(kqbAddIndexDesc, kqbIndexDescBytes);
  TqbIndexDescRec desc;
  // The order of the tests matters: qbIndexDescFromBytes gets a bare pointer without a length, so
  // it may run only once the reader has found all 179 bytes. A descriptor it refuses marks the
  // request malformed, just as a short one would.
  if (!in.Malformed() && !qbIndexDescFromBytes(desc_bytes.data(), desc)) in.MarkMalformed();
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  TblName  [%s]", {table});
  TqbRebuildID rebuild = 0;
  // The traces above come first on purpose of order: they show the ids and name as the client sent
  // them, before this call can change them.
  TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.AddIndex(database, cursor, desc, table); });
  // The new index is empty: a reindex by its name fills it, in the
  // background.
  if (r == kqbResSuccess) {
    // Runs only after the index was added and takes over r, so the error replied may come from
    // either step. When the reindex is the one refused, the added index stays, as nothing here
    // drops it.
    r = rq.Call([&](TqbHandlerEngine& e) {
      return e.ReindexTable(database, table, desc.name, 0, rebuild);
    });
  }
  if (r == kqbResSuccess) rq.Trace("  RebuildID %x", {rebuild});
  // Rebuild id 0 goes out with any error.
  rq.ReplyU32(r, r == kqbResSuccess ? rebuild : 0);
}

void HandleDropIndex(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbDropIndexDatabase);
  const uint32_t cursor = in.Id(kqbDropIndexCursor);
  const std::string table = in.ShortStr(kqbDropIndexTableName, kqbNameMax);
  const std::string index = in.ShortStr(kqbDropIndexName, kqbNameMax);
  const int32_t number = in.Int(kqbDropIndexNumber);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  TblName  [%s]", {table});
  rq.Trace("  InxName  [%s]", {index});
  rq.Trace("  IndexID  [%d]", {number});
  // Index name and number are both handed over, and the engine goes by the number when the name is
  // empty. The engine takes the table name last, unlike the order of the fields in the request.
  rq.ReplyError(rq.Call(
      [&](TqbHandlerEngine& e) { return e.DropIndex(database, cursor, index, number, table); }));
}

// ---- 0x051B: the auto-increment counter --------------------------------------------------

void HandleSetTableAutoIncValue(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbAutoIncCursor);
  const int32_t value = in.Int(kqbAutoIncValue);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  Value %d", {value});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) {
    // The value is read as signed and keeps its bits in the cast: -1 in the request sets the
    // counter to 4294967295, though the trace above shows -1.
    return e.SetTableAutoIncValue(cursor, static_cast<uint32_t>(value));
  }));
}

// ---- Rows ----------------------------------------------------------------------------------

constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqOpenTable, "OpenTable", 2, 0, kqbOpenTableSize, HandleOpenTable,
     qbIdsAt(kqbOpenTableDatabase)},
    {qbrqAcqTableLock, "AcqTableLock", 10, kqbResRecordLocked, kqbTableLockSize, HandleAcqTableLock,
     qbIdsAt(kqbTableLockCursor)},
    {qbrqRelTableLock, "RelTableLock", 0, 0, kqbRelTableLockSize, HandleRelTableLock,
     qbIdsAt(kqbRelTableLockCursor)},
    {qbrqIsTableLocked, "IsTableLocked", 2, 0, kqbTableLockSize, HandleIsTableLocked,
     qbIdsAt(kqbTableLockCursor)},
    {qbrqGetTableDictionary, "GetTableDictionary", 2, 0, kqbNamedTableSize,
     HandleGetTableDictionary, qbIdsAt(kqbNamedTableDatabase)},
    {qbrqBuildTable, "BuildTable", 4, 0, kqbBuildTableFixedSize, HandleBuildTable,
     qbIdsAt(kqbBuildTableDatabase)},
    {qbrqDeleteTable, "DeleteTable", 16, 0, kqbNamedTableSize, HandleDeleteTable,
     qbIdsAt(kqbNamedTableDatabase)},
    {qbrqRenameTable, "RenameTable", 8, 0, kqbRenameTableSize, HandleRenameTable,
     qbIdsAt(kqbRenameTableDatabase)},
    {qbrqGetTableRecCount, "GetTableRecCount", 2, 0, kqbRecCountSize, HandleGetTableRecCount,
     qbIdsAt(kqbRecCountCursor)},
    {qbrqEmptyTable, "EmptyTable", 16, 0, kqbEmptyTableSize, HandleEmptyTable,
     qbIdsAt(kqbEmptyTableDatabase, kqbEmptyTableCursor)},
    {qbrqAddIndex, "AddIndex", 14, 0, kqbAddIndexSize, HandleAddIndex,
     qbIdsAt(kqbAddIndexDatabase, kqbAddIndexCursor)},
    {qbrqDropIndex, "DropIndex", 16, 0, kqbDropIndexSize, HandleDropIndex,
     qbIdsAt(kqbDropIndexDatabase, kqbDropIndexCursor)},
    {qbrqSetTableAutoIncValue, "SetTableAutoIncValue", 8, 0, kqbAutoIncSize,
     HandleSetTableAutoIncValue, qbIdsAt(kqbAutoIncCursor)},
};

}  // namespace

// The rows have static storage, so the span stays valid for the whole run.
std::span<const TqbRequestRow> qbTableRequestRows() {
  return kRows;
}
