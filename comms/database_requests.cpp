// The database and alias requests' bodies and rows.
#include "comms/database_requests.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "comms/request_codes.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "server/engine/server_engine.h"

namespace {

// Stores |text| as a short string (length byte, then the characters) at
// |field|; the caller has made sure that it fits.
void StoreShortString(uint8_t* field, std::string_view text) {
  // The field takes size + 1 bytes, and one length byte can state at most 255 characters. The
  // callers compare each text with its field's width first, so the cast loses nothing.
  field[0] = static_cast<uint8_t>(text.size());
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(field + 1, text.data(), text.size());
}

// ---- 0x0100 and 0x0105: open a database ------------------------------------------------

void HandleDatabaseOpen(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const std::string alias = in.ShortStr(kqbDatabaseOpenAlias, kqbNameMax);
  const uint8_t open_mode = in.Choice(kqbDatabaseOpenMode, kqbLastOpenMode);
  const uint8_t share_mode = in.Choice(kqbDatabaseOpenShare, kqbLastShareMode);
  rq.Trace("  Alias    [%s]", {alias});
  rq.Trace("  OpenMode %d", {open_mode});
  rq.Trace("  ShrMode  %d", {share_mode});
  // Filled by reference inside the lambda. The reply sends it only on success, so a failed open
  // answers with id 0 whatever the engine stored here.
  uint32_t database = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    return e.DatabaseOpen(rq.EngineClientId(), alias, open_mode, share_mode, database);
  });
  if (r == kqbResSuccess) rq.Trace("  DBase ID %d", {database});
  rq.ReplyU32(r, r == kqbResSuccess ? database : 0);
}

// Works as the open by alias does, but the longer text moves the mode bytes: a length byte and 219
// characters fill offsets 0 to 219, so the modes sit at 220 and 221.
void HandleDatabaseOpenNoAlias(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const std::string path = in.ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax);
  const uint8_t open_mode = in.Choice(kqbDatabaseOpenPathMode, kqbLastOpenMode);
  const uint8_t share_mode = in.Choice(kqbDatabaseOpenPathShare, kqbLastShareMode);
  rq.Trace("  Path     [%s]", {path});
  rq.Trace("  OpenMode %d", {open_mode});
  rq.Trace("  ShrMode  %d", {share_mode});
  uint32_t database = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    return e.DatabaseOpenNoAlias(rq.EngineClientId(), path, open_mode, share_mode, database);
  });
  if (r == kqbResSuccess) rq.Trace("  DBase ID %d", {database});
  rq.ReplyU32(r, r == kqbResSuccess ? database : 0);
}

// ---- 0x0101 and 0x0106: a database by id --------------------------------------------------

void HandleDatabaseClose(TqbRequest& rq) {
  // The row of this request names the same offset in its id fields, so a change of the layout must
  // reach both places.
  const uint32_t database = rq.Reader().Id(kqbDatabaseId);
  rq.Trace("  DBaseID  %d", {database});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseClose(database); }));
}

void HandleDatabaseInTrans(TqbRequest& rq) {
  const uint32_t database = rq.Reader().Id(kqbDatabaseId);
  rq.Trace("  DBaseID  %d", {database});
  bool in_transaction = false;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseInTrans(database, in_transaction); });
  if (r == kqbResSuccess) rq.Trace("  InTrans  %d", {in_transaction ? 1 : 0});
  // The condition groups as (success and in_transaction) ? 1 : 0. A failed call therefore also
  // gives 0, and only the error code tells it apart from a database without a transaction.
  rq.ReplyByte(r, r == kqbResSuccess && in_transaction ? 1 : 0);
}

// ---- 0x0102 and 0x0103: lists as streams ----------------------------------------------------

void HandleDatabaseAliasList(TqbRequest& rq) {
  platform::MemoryStream& list = rq.Stream();
  std::vector<TqbListedAlias> aliases;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseAliasList(aliases); });
  // Runs whatever the result was: after a failure the stream gets records only for aliases the
  // engine had already put in the vector. The stream must be filled before ReplyStream.
  qbWriteAliasList(aliases, list);
  if (r == kqbResSuccess) rq.TraceBlock("  List", list.Bytes());
  rq.ReplyStream(r);
}

void HandleDatabaseTableList(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbTableListDatabase);
  // The mask ends the request: its length byte at 4 and 35 characters reach offset 39, which makes
  // the 40 bytes of kqbTableListSize.
  const std::string mask = in.ShortStr(kqbTableListMask, kqbTableListMaskWidth);
  rq.Trace("  DBaseID  %d", {database});
  rq.Trace("  Mask     [%s]", {mask});
  platform::MemoryStream& list = rq.Stream();
  std::vector<TqbListedTable> tables;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseTableList(database, mask, tables); });
  qbWriteTableList(tables, list);
  if (r == kqbResSuccess) rq.TraceBlock("  List", list.Bytes());
  rq.ReplyStream(r);
}

// ---- 0x0104, 0x0107 and 0x0108: aliases -------------------------------------------------------

void HandleDatabaseAddAlias(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  // The name's length byte and 31 characters fill offsets 0 to 31, so the path starts at 32 and
  // ends at 251. The request that changes a path shares these offsets and the size of 252.
  const std::string alias = in.ShortStr(kqbAliasName, kqbNameMax);
  const std::string path = in.ShortStr(kqbAliasPath, kqbFolderPathMax);
  rq.Trace("  Alias    [%s]", {alias});
  rq.Trace("  Path     [%s]", {path});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseAddAlias(alias, path); }));
}

// Uses the alias offset of the add request, but its minimum size is 32 bytes, the name alone, so
// no path may be read here.
void HandleDatabaseDeleteAlias(TqbRequest& rq) {
  const std::string alias = rq.Reader().ShortStr(kqbAliasName, kqbNameMax);
  rq.Trace("  Alias    [%s]", {alias});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseDeleteAlias(alias); }));
}

void HandleDatabaseChgAliasPath(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const std::string alias = in.ShortStr(kqbAliasName, kqbNameMax);
  const std::string path = in.ShortStr(kqbAliasPath, kqbFolderPathMax);
  rq.Trace("  Alias    [%s]", {alias});
  rq.Trace("  NewPath  [%s]", {path});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseChgAliasPath(alias, path); }));
}

// ---- Rows ----------------------------------------------------------------------------------

constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqDatabaseOpen, "DatabaseOpen", 2, 0, kqbDatabaseOpenSize, HandleDatabaseOpen},
    {qbrqDatabaseClose, "DatabaseClose", 0, 0, kqbDatabaseIdSize, HandleDatabaseClose,
     qbIdsAt(kqbDatabaseId)},
    {qbrqDatabaseAliasList, "DatabaseAliasList", 2, 0, 0, HandleDatabaseAliasList},
    {qbrqDatabaseTableList, "DatabaseTableList", 2, 0, kqbTableListSize, HandleDatabaseTableList,
     qbIdsAt(kqbTableListDatabase)},
    {qbrqDatabaseAddAlias, "DatabaseAddAlias", 4, 0, kqbAliasSize, HandleDatabaseAddAlias},
    {qbrqDatabaseOpenNoAlias, "DatabaseOpenNoAlias", 2, 0, kqbDatabaseOpenPathSize,
     HandleDatabaseOpenNoAlias},
    {qbrqDatabaseInTrans, "DatabaseInTrans", 2, 0, kqbDatabaseIdSize, HandleDatabaseInTrans,
     qbIdsAt(kqbDatabaseId)},
    {qbrqDatabaseDeleteAlias, "DatabaseDeleteAlias", 16, 0, kqbAliasNameSize,
     HandleDatabaseDeleteAlias},
    {qbrqDatabaseChgAliasPath, "DatabaseChgAliasPath", 10, 0, kqbAliasSize,
     HandleDatabaseChgAliasPath},
};

}  // namespace

// The span views a constant array of static storage, so it stays valid after the return, and its
// length follows the rows of the table.
std::span<const TqbRequestRow> qbDatabaseRequestRows() {
  return kRows;
}

// ---- List records ---------------------------------------------------------------------

void qbWriteTableList(const std::vector<TqbListedTable>& tables, platform::MemoryStream& list) {
  // One buffer serves every file, so each round has to clear it before filling it.
  uint8_t record[kqbTableListRecSize];
  for (const TqbListedTable& file : tables) {
    // The extension field spans offsets 32 to 35; a fourth character would land on 36, the first
    // byte of the size. A skipped file leaves no gap, so the stream can hold fewer records than
    // the vector has entries.
    if (file.root.size() > kqbNameMax || file.extension.size() > kqbTableListExtensionWidth) {
      continue;
    }
    // Without this, a short name after a long one would be followed by the rest of the earlier
    // name, and the first record by uninitialized stack bytes.
    std::memset(record, 0, sizeof record);
    StoreShortString(record + kqbTableListName, file.root);
    StoreShortString(record + kqbTableListExtension, file.extension);
    platform::StoreU32LE(record + kqbTableListSizeLow, static_cast<uint32_t>(file.size));
    // The size is split into two 32-bit halves. For a file of 5,368,709,120 bytes (5 GiB) the low
    // half is 1,073,741,824 and the high half 1; a reader gets the size back as high * 2^32 + low.
    platform::StoreU32LE(record + kqbTableListSizeHigh, static_cast<uint32_t>(file.size >> 32));
    platform::StoreU32LE(record + kqbTableListTime, file.dos_time_date);
    // The full fixed width is written however short the names are, so record n of the written ones
    // starts n * 48 bytes after the first.
    list.Write(record, sizeof record);
  }
}

void qbWriteAliasList(const std::vector<TqbListedAlias>& aliases, platform::MemoryStream& list) {
  uint8_t record[kqbAliasListRecSize];
  for (const TqbListedAlias& alias : aliases) {
    // Both bounds matter: a name over its width would run into the path at 32, and a path over 219
    // characters would run past the end of the buffer, since 32 + 1 + 219 is exactly 252.
    if (alias.name.size() > kqbNameMax || alias.path.size() > kqbFolderPathMax) continue;
    // Clears what the previous alias left, since a short path fills only part of its 220 bytes.
    std::memset(record, 0, sizeof record);
    StoreShortString(record + kqbAliasListName, alias.name);
    StoreShortString(record + kqbAliasListPath, alias.path);
    list.Write(record, sizeof record);
  }
}
