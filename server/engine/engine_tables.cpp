// The engine's table operations: opening tables under the share rules,
// building, deleting, renaming and emptying them, index changes, the
// dictionary and record count, table locks and the auto-increment value.
//
// One TqbSrTable serves every cursor of a table file; it is made by the
// first open and freed by the next sweep once no cursor uses it (and no
// running transaction has touched it).
//
// Names. Every table name of a request selects a table only after it has
// passed qbIsUsableTableName (no separator, no wildcard, at most 31
// characters); a name with the data extension ("Cards.QBD", any case)
// selects the table in front of it, as qbDeleteTableFiles reads it. Open
// tables are found without ASCII case and files through the file layer's
// case-insensitive resolver, so "Cards.QBD", "cards.qbd" and "CARDS" are
// one table.
//
// Files. Delete and rename touch only the table's own files
// (qbListTableFiles: a table-file header, or an empty data file). A rename
// never replaces anything: a target table that exists is refused before
// any move, every move is checked, and the moves made are undone when a
// later one fails.
//
// Index and table changes run in a transaction of their own (10256 when
// the folder runs one). When it is rolled back, the table's files are read
// again, so that the dictionary in memory is the one in the file.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "server/engine/server_engine.h"
#include "server/storage/file_routines.h"
#include "server/storage/recovery.h"
#include "server/storage/server_log.h"
#include "server/storage/table_file.h"

namespace {

void WriteLe32(platform::MemoryStream& stream, uint32_t value) {
  uint8_t bytes[4];
  platform::StoreU32LE(bytes, value);
  stream.Write(bytes, sizeof bytes);
}

// Reads |table|'s files again after a rollback of a change to its
// dictionary or files: the user routines are released, the files closed
// (their pages dropped) and opened again, which reads the dictionary from
// the data file; the routines are bound again. Every cursor of the table
// drops its key path and rebuilds its index access (a cursor keeps its
// position; one whose index has gone has no access, and its next move
// raises). Never raises: a table whose files cannot be opened is left
// without files, and every later use of it answers the storage's error.
void ReloadTable(TqbSrTable& table) noexcept {
  try {
    table.ReleaseUserRoutines();
    table.CloseFiles();
    table.OpenFiles();
    table.LoadUserRoutines();
  } catch (...) {
    table.CloseFiles();
  }
  TqbSrCursorList& cursors = table.Cursors();
  for (int32_t c = 0, n = cursors.Count(); c < n; ++c) {
    TqbSrCursor* cursor = cursors.CursorAt(c);
    cursor->ClearKeyPath();
    cursor->RefreshIndexAccess(false);
  }
}

// Deletes the file |path| when it exists and is empty (a file that a
// failed build created and never wrote).
void DeleteIfEmpty(const std::string& path) {
  TqbFileScanRec rec;
  const bool found = qbSearchStart(path, kqbWantFiles, kqbAllAttributes, rec) == 0;
  qbSearchEnd(rec);
  if (found && rec.size_low == 0 && rec.size_high == 0) qbDeleteFile(path);
}

// The frame of a change to the table of |cursor| (empty, add or drop an
// index): a transaction of its own on the cursor's database (its failure,
// 10256 among others, is the answer), |change(transaction)|, then commit on
// 0 and rollback otherwise. When the change raised or the commit failed
// (the table may have changed in memory), the table is read again after
// the rollback. A refusal of the change itself leaves the table untouched.
template <typename Change>
TqbResult RunTableChange(TqbServerEngine& engine, TqbSrCursor& cursor, Change&& change) {
  TqbSrDatabase* database = cursor.Database();
  if (database == nullptr) return kqbResInvalidHandle;
  uint32_t own = 0;
  if (const TqbResult result = engine.StartTransaction(database->Id(), false, own);
      result != kqbResSuccess) {
    return result;
  }
  // The cursor keeps its table alive through the rollback's sweep.
  TqbSrTable& table = cursor.Table();
  TqbResult result;
  try {
    result = change(own);
  } catch (...) {
    engine.TransactionRollback(own);
    ReloadTable(table);
    throw;
  }
  if (result != kqbResSuccess) {
    engine.TransactionRollback(own);
    return result;
  }
  const TqbResult commit = engine.TransactionCommit(own);
  if (commit != kqbResSuccess) {
    engine.TransactionRollback(own);
    ReloadTable(table);
  }
  return commit;
}

// The table |name|'s own files in |folder| (qbListTableFiles), its data
// file first; empty when the table has no data file.
std::vector<std::string> TableFilesDataFirst(const std::string& folder, const std::string& name) {
  std::vector<std::string> files = qbListTableFiles(folder, name);
  const std::string data_file = name + "." + std::string(kqbDataFileExtension);
  const auto data = std::find_if(files.begin(), files.end(), [&](const std::string& f) {
    return platform::EqualsNoCase(f, data_file);
  });
  if (data == files.end()) return {};
  std::rotate(files.begin(), data, data + 1);
  return files;
}

}  // namespace

TqbResult TqbServerEngine::OpenTable(uint32_t database_id, std::string_view table_name,
                                     std::string_view index_name, int32_t index_number,
                                     int32_t open_mode, int32_t share_mode,
                                     platform::MemoryStream* reply, uint32_t& cursor_id,
                                     uint8_t caller_byte) {
  cursor_id = 0;
  // A table without its data file may be in the middle of another
  // process's swap. Each try holds the engine lock for itself only, and the
  // waits between tries run without it. Under a lock that the calling
  // thread already holds (an outer operation's, a request's hold) nothing
  // waits: the whole engine would wait with it, so a running swap answers
  // that the table is in use at once.
  const bool may_wait = !HeldByCurrentThread();
  for (int32_t attempt = 0;; ++attempt) {
    SwapMet met = SwapMet::kNone;
    const TqbResult result = OpenTableOnce(database_id, table_name, index_name, index_number,
                                           open_mode, share_mode, reply, cursor_id, caller_byte,
                                           met);
    if (met == SwapMet::kNone) return result;
    if (attempt == kSwapWaits) return kqbResSrFileOpen;
    if (met == SwapMet::kRunning) {
      if (!may_wait) return kqbResSrFileOpen;
      qbFileRoutines.Sleep(kSwapWaitMilliseconds);
    }
  }
}

TqbResult TqbServerEngine::OpenTableOnce(uint32_t database_id, std::string_view table_name,
                                         std::string_view index_name, int32_t index_number,
                                         int32_t open_mode, int32_t share_mode,
                                         platform::MemoryStream* reply, uint32_t& cursor_id,
                                         uint8_t caller_byte, SwapMet& met) {
  met = SwapMet::kNone;
  return RunOnDatabaseFiles(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    const std::string name = qbTableNameOf(table_name);
    if (!IsTableOpen(database->Folder(), name)) RaiseIfStopped(database->Folder(), name);
    const TqbResult result = tables_->OpenCursor(
        *database, name, index_name.substr(0, 31), index_number,
        open_mode == kqbOpenReadWrite, share_mode == kqbShareShared, buffer_manager_.get(),
        configuration_.get(), caller_byte, cursor);
    if (result == kqbResNoSuchTable) met = SwapOf(database->Folder(), name);
    if (result != kqbResSuccess) return result;
    // From here a failure frees the cursor (it leaves every list) and with
    // it a table that no other cursor uses.
    try {
      if (!cursors_->Insert(cursor)) {
        delete cursor;
        tables_->FreeUnused();
        return kqbResInvalidHandle;
      }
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

TqbServerEngine::SwapMet TqbServerEngine::SwapOf(TqbSrFolder& folder, const std::string& name) {
  const std::string path(folder.Path());
  switch (qbSwapStateOf(path, name)) {
    case TqbSwapState::kRunning:
      return SwapMet::kRunning;
    case TqbSwapState::kLeft:
      // A crash's: the folder's recovery finishes it before the next try.
      folder.SetNeedsRecovery(true);
      return SwapMet::kFinished;
    case TqbSwapState::kNone:
      break;
  }
  // No marker now: a swap that ended between the two looks has put the
  // data file back.
  return qbIsExistingFile(qbTableFileName(path, name, kqbDataFileExtension)) ? SwapMet::kFinished
                                                                            : SwapMet::kNone;
}

TqbResult TqbServerEngine::BuildTable(uint32_t database_id, bool overwrite,
                                      const TqbDataDictionary& dictionary,
                                      std::string_view table_name, uint8_t caller_byte) {
  return BuildTable(database_id, overwrite, dictionary, table_name, caller_byte, nullptr);
}

TqbResult TqbServerEngine::BuildTable(uint32_t database_id, bool overwrite,
                                      const TqbDataDictionary& dictionary,
                                      std::string_view table_name, uint8_t caller_byte,
                                      const std::function<void(TqbSrTable&)>& made) {
  return RunOnDatabaseFiles(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    if (!database->ReadWrite()) return kqbResReadOnlyDatabase;
    const std::string name = qbTableNameOf(table_name);
    if (IsTableOpen(database->Folder(), name)) return kqbResTableOpen;
    if (!qbIsUsableTableName(name)) return kqbResInvalidTableName;
    RaiseIfStopped(database->Folder(), name);
    // A key longer than a client's key buffer could never be read back.
    if (dictionary.LongestKeyLength() > kqbMaxKeyLength) return kqbResInvalidIndexDesc;
    const std::string folder(database->Folder().Path());
    if (qbIsExistingFile(qbTableFileName(folder, name, kqbDataFileExtension))) {
      if (!overwrite) return kqbResTableExists;
      qbDeleteTableFiles(folder, name);
    }
    // A file the build would create that is still there is not one of a
    // table's (those are gone now): creating it anew would destroy it.
    for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
      const std::string_view extension =
          i == 0 ? kqbDataFileExtension : std::string_view(dictionary.ExtensionOfFile(i));
      if (qbIsExistingFile(qbTableFileName(folder, name, extension))) return kqbResTableExists;
    }
    uint32_t own = 0;
    if (const TqbResult result = StartTransaction(database_id, false, own);
        result != kqbResSuccess) {
      return result;
    }
    // No table of this name exists now: whatever a failed build leaves (an
    // empty data file, files with headers only) goes, so that the name is
    // free for the next build.
    const auto remove_leftovers = [&]() noexcept {
      try {
        qbDeleteTableFiles(folder, name);
        for (int32_t i = 1; i < dictionary.FileCount(); ++i) {
          DeleteIfEmpty(qbTableFileName(folder, name, dictionary.ExtensionOfFile(i)));
        }
      } catch (...) {
        // The build's own failure is the answer; what is left in the way of
        // the name is named in the log.
        qbLogDroppedFailure("Removing what a failed build of " + name + " left",
                            std::current_exception());
      }
    };
    TqbResult commit;
    {
      TqbSrTable table(name, false, buffer_manager_.get(), database->Folder(),
                       configuration_.get(), caller_byte);
      try {
        table.BuildFiles(own, dictionary);
        if (made) made(table);
      } catch (...) {
        TransactionRollback(own);
        table.CloseFiles();
        remove_leftovers();
        throw;
      }
      commit = TransactionCommit(own);
      if (commit != kqbResSuccess) TransactionRollback(own);
    }  // the table's files are closed here
    if (commit != kqbResSuccess) remove_leftovers();
    return commit;
  });
}

TqbResult TqbServerEngine::DeleteTable(uint32_t database_id, std::string_view table_name) {
  return RunOnDatabaseFiles(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    if (!database->ReadWrite()) return kqbResReadOnlyDatabase;
    const std::string name = qbTableNameOf(table_name);
    if (!qbIsUsableTableName(name)) return kqbResInvalidTableName;
    if (IsTableOpen(database->Folder(), name)) return kqbResTableOpen;
    RaiseIfStopped(database->Folder(), name);
    const std::string folder(database->Folder().Path());
    // The data file goes first: should a later deletion fail, the table no
    // longer exists and the next build of the name starts clean.
    const std::vector<std::string> files = TableFilesDataFirst(folder, name);
    if (files.empty()) return kqbResNoSuchTable;
    for (const std::string& file : files) qbDeleteFile(qbJoinPath(folder, file));
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::RenameTable(uint32_t database_id, std::string_view old_name,
                                       std::string_view new_name) {
  return Run([&]() -> TqbResult {
    const std::string to = qbTableNameOf(new_name);
    if (!qbIsUsableTableName(to)) return kqbResInvalidTableName;
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database); result != kqbResSuccess) {
      return result;
    }
    RecoverFolder(database->Folder());
    if (!database->ReadWrite()) return kqbResReadOnlyDatabase;
    const std::string from = qbTableNameOf(old_name);
    if (!qbIsUsableTableName(from)) return kqbResInvalidTableName;
    if (IsTableOpen(database->Folder(), from)) return kqbResTableOpen;
    RaiseIfStopped(database->Folder(), from);
    RaiseIfStopped(database->Folder(), to);
    const std::string folder(database->Folder().Path());
    std::vector<std::string> files = TableFilesDataFirst(folder, from);
    if (files.empty()) return kqbResNoSuchTable;
    // A new name that differs only in case renames the files in place;
    // any other existing table of the new name stays whole.
    if (!platform::EqualsNoCase(from, to)) {
      if (IsTableOpen(database->Folder(), to)) return kqbResTableOpen;
      if (qbIsExistingFile(qbTableFileName(folder, to, kqbDataFileExtension))) {
        return kqbResTableExists;
      }
    }
    // The data file moves last: until every other file has moved the table
    // stays under its old name.
    std::rotate(files.begin(), files.begin() + 1, files.end());
    std::vector<std::pair<std::string, std::string>> moved;
    try {
      for (const std::string& file : files) {
        // |file| is "<from>.<ext>" as the folder spells it.
        std::string source = qbJoinPath(folder, file);
        std::string target = qbJoinPath(folder, to + file.substr(from.size()));
        qbRenameFile(source, target);
        moved.emplace_back(std::move(source), std::move(target));
      }
    } catch (...) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        try {
          qbRenameFile(it->second, it->first);
        } catch (...) {
          // The rename's own failure is the answer; a file left under the
          // new name is named in the log.
          qbLogDroppedFailure("Renaming " + it->second + " back to " + it->first,
                              std::current_exception());
        }
      }
      throw;
    }
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::EmptyTable(uint32_t database_id, uint32_t cursor_id,
                                      std::string_view table_name) {
  return Run([&]() -> TqbResult {
    if (cursor_id != 0) {
      // Through a cursor: the cursor's own database runs the transaction.
      TqbSrCursor* cursor = nullptr;
      if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
        return result;
      }
      return RunTableChange(*this, *cursor,
                            [&](uint32_t own) { return cursor->EmptyTable(own); });
    }
    platform::MemoryStream stream;
    if (const TqbResult result = GetTableDictionary(database_id, table_name, stream);
        result != kqbResSuccess) {
      return result;
    }
    stream.SetPosition(0);
    TqbServerDataDict dictionary(4096);
    dictionary.ReadDictStream(stream);
    return BuildTable(database_id, true, dictionary, table_name);
  });
}

namespace {

// Closes the cursor that an index change opened for itself, on every path.
struct OwnCursorCloser {
  TqbServerEngine& engine;
  uint32_t cursor_id = 0;
  ~OwnCursorCloser() {
    if (cursor_id != 0) engine.CursorClose(cursor_id);
  }
};

// The cursor of an index change: cursor |cursor_id| when it is not 0, else
// one that |own| opens on |table_name| through |database_id| (exclusive,
// read-write, index 0) and closes when it goes. Under the engine lock.
TqbResult IndexChangeCursor(TqbServerEngine& engine, uint32_t database_id,
                            std::string_view table_name, uint32_t cursor_id,
                            OwnCursorCloser& own, TqbSrCursor*& cursor) {
  if (cursor_id == 0) {
    if (const TqbResult result = engine.OpenTable(database_id, table_name, "", 0,
                                                  kqbOpenReadWrite, kqbShareExclusive, nullptr,
                                                  own.cursor_id);
        result != kqbResSuccess) {
      return result;
    }
    cursor_id = own.cursor_id;
  }
  return engine.LookupCursor(cursor_id, cursor);
}

}  // namespace

TqbResult TqbServerEngine::AddIndex(uint32_t& database_id, uint32_t cursor_id,
                                    const TqbIndexDescRec& desc, std::string& table_name) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    OwnCursorCloser own_cursor{*this};
    if (const TqbResult result =
            IndexChangeCursor(*this, database_id, table_name, cursor_id, own_cursor, cursor);
        result != kqbResSuccess) {
      return result;
    }
    if (cursor_id != 0) {
      if (cursor->Database() == nullptr) return kqbResInvalidHandle;
      database_id = cursor->Database()->Id();
      table_name = std::string(cursor->Table().TableName().substr(0, 31));
    }
    return RunTableChange(*this, *cursor, [&](uint32_t) { return cursor->CheckAddIndex(desc); });
  });
}

TqbResult TqbServerEngine::DropIndex(uint32_t database_id, uint32_t cursor_id,
                                     std::string_view index_name, int32_t index_number,
                                     std::string_view table_name) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    OwnCursorCloser own_cursor{*this};
    if (const TqbResult result =
            IndexChangeCursor(*this, database_id, table_name, cursor_id, own_cursor, cursor);
        result != kqbResSuccess) {
      return result;
    }
    const std::string_view name = index_name.substr(0, 31);
    return RunTableChange(*this, *cursor,
                          [&](uint32_t) { return cursor->DropIndex(name, index_number); });
  });
}

TqbResult TqbServerEngine::GetTableDictionary(uint32_t database_id, std::string_view table_name,
                                              platform::MemoryStream& stream) {
  return RunOnDatabaseFiles(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    const std::string name = qbTableNameOf(table_name);
    if (TqbSrTable* open = FindOpenTable(database->Folder(), name); open != nullptr) {
      open->Dictionary().WriteDictStream(stream);
      return kqbResSuccess;
    }
    if (!qbIsUsableTableName(name)) return kqbResInvalidTableName;
    RaiseIfStopped(database->Folder(), name);
    if (!qbIsExistingFile(qbTableFileName(database->Folder().Path(), name,
                                          kqbDataFileExtension))) {
      // Another process's swap has the data file out of its place for a
      // moment: the table is in use, not gone.
      return SwapOf(database->Folder(), name) == SwapMet::kNone ? kqbResNoSuchTable
                                                                : kqbResSrFileOpen;
    }
    // A table of its own for the read, freed (files closed) on every path.
    TqbSrTable table(name, true, buffer_manager_.get(), database->Folder(), configuration_.get());
    table.OpenFiles();
    table.Dictionary().WriteDictStream(stream);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::GetTableRecCount(uint32_t cursor_id, int32_t& count) {
  count = 0;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->GetRecordCount(count);
  });
}

TqbResult TqbServerEngine::IsTableLocked(uint32_t cursor_id, uint8_t lock_type, bool& locked) {
  locked = false;
  if (lock_type == kqbLockNone) return kqbResSuccess;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    locked = cursor->Table().TableLockHeld(cursor->Owner(), lock_type);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::AcqTableLock(uint32_t cursor_id, uint8_t lock_type) {
  if (lock_type == kqbLockNone) return kqbResSuccess;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->Table().AcquireTableLock(cursor->Owner(), lock_type);
  });
}

TqbResult TqbServerEngine::RelTableLock(uint32_t cursor_id, bool all, uint8_t lock_type) {
  if (lock_type == kqbLockNone) return kqbResSuccess;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->Table().ReleaseTableLock(cursor->Owner(), cursor->Id(), lock_type, all);
  });
}

TqbResult TqbServerEngine::SetTableAutoIncValue(uint32_t cursor_id, uint32_t value) {
  return RunChange(cursor_id, false,
                   [&](TqbSrCursor& cursor) { return cursor.SetAutoIncValue(value); });
}
