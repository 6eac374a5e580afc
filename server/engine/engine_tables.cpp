// The engine's table operations: opening tables under the share rules,
// building, deleting, renaming and emptying them, index changes, the
// dictionary and record count, table locks and the auto-increment value.
//
// One TqbSrTable serves every cursor of a table file; it is made by the
// first open and freed by the next sweep once no cursor uses it (and no
// running transaction has touched it).
#include <string>

#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "server/engine/server_engine.h"
#include "server/storage/table_file.h"

namespace {

void WriteLe32(platform::MemoryStream& stream, uint32_t value) {
  uint8_t bytes[4];
  platform::StoreU32LE(bytes, value);
  stream.Write(bytes, sizeof bytes);
}

}  // namespace

TqbResult TqbServerEngine::OpenTable(uint32_t database_id, std::string_view table_name,
                                     std::string_view index_name, int32_t index_number,
                                     int32_t open_mode, int32_t share_mode,
                                     platform::MemoryStream* reply, uint32_t& cursor_id,
                                     uint8_t caller_byte) {
  cursor_id = 0;
  return Run([&]() -> TqbResult {
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database); result != kqbResSuccess) {
      return result;
    }
    TqbSrCursor* cursor = nullptr;
    const TqbResult result = tables_->OpenCursor(
        *database, table_name, index_name.substr(0, 31), index_number,
        open_mode == kqbOpenReadWrite, share_mode == kqbShareShared, buffer_manager_.get(),
        configuration_.get(), caller_byte, cursor);
    if (result != kqbResSuccess) return result;
    try {
      if (!cursors_->Insert(cursor)) return kqbResInvalidHandle;
      if (reply != nullptr) {
        WriteLe32(*reply, cursor->Id());
        cursor->Table().Dictionary().WriteDictStream(*reply);
        WriteLe32(*reply, static_cast<uint32_t>(cursor->IndexNumber()));
      }
    } catch (...) {
      delete cursor;
      tables_->FreeUnused();
      throw;
    }
    cursor_id = cursor->Id();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::BuildTable(uint32_t database_id, bool overwrite,
                                      const TqbDataDictionary& dictionary,
                                      std::string_view table_name, uint8_t caller_byte) {
  return Run([&]() -> TqbResult {
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database); result != kqbResSuccess) {
      return result;
    }
    if (!database->ReadWrite()) return kqbResReadOnlyDatabase;
    if (IsTableOpen(database->Folder(), table_name)) return kqbResTableOpen;
    if (!qbIsUsableTableName(table_name)) return kqbResInvalidTableName;
    const std::string folder(database->Folder().Path());
    if (qbIsExistingFile(qbTableFileName(folder, table_name, kqbDataFileExtension))) {
      if (!overwrite) return kqbResTableExists;
      qbDeleteTableFiles(folder, table_name);
    }
    TqbSrTable table(table_name, false, buffer_manager_.get(), database->Folder(),
                     configuration_.get(), caller_byte);
    uint32_t own = 0;
    if (const TqbResult result = StartTransaction(database_id, false, own);
        result != kqbResSuccess) {
      return result;
    }
    try {
      table.BuildFiles(own, dictionary);
    } catch (...) {
      TransactionRollback(own);
      throw;
    }
    const TqbResult commit = TransactionCommit(own);
    if (commit != kqbResSuccess) TransactionRollback(own);
    return commit;
  });
}
