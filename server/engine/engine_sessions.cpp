// The engine's session, database and alias operations: more sessions for a
// client, databases opened by alias or by path under the folder's exclusive
// rule, their closing (which rolls back what they still run), the list of a
// database's tables, and the server's aliases.
//
// Lists. The table list gives each file found as a TqbListedTable and the
// alias list each alias as a TqbListedAlias; the records that carry them on
// the wire are the requests' business (comms/database_requests.h). Nothing
// is ever cut to fit: a file whose name cannot be a table name with an
// extension of at most 3 characters is left out of the table list, and an
// alias or path that would not fit is refused when it is made.
// A fail-safe journal ("<database id>.QB$", kept in the folder until it has
// been read back) is the engine's own file, never a table's: no mask lists
// it.
//
// Table lists come sorted by name without ASCII case (byte order breaks
// ties), never in the order a folder happens to keep its entries. A mask
// may hold wildcards but no separator: it names files of the database's
// folder only.
//
// The alias changes run without the engine lock, under the configuration's
// padlock; readers of the alias list (DatabaseOpen, DatabaseAliasList) take
// that padlock too, so that a path change (remove, then add) is never seen
// half done.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "platform/file_names.h"
#include "server/engine/server_engine.h"

TqbResult TqbServerEngine::SessionAdd(int32_t client_id, uint32_t& session_id) {
  session_id = 0;
  return RunOnClient(client_id, [&](TqbSrClient& client) -> TqbResult {
    // The session inserts itself into the client's list, which owns it.
    auto* session = new TqbSrSession(client);
    try {
      sessions_->Insert(session);
    } catch (...) {
      delete session;
      throw;
    }
    // A client whose sessions have all been closed has no default session:
    // the new one becomes its default and current session, so that the
    // client can open databases again. Otherwise the current session stays.
    TqbSrSessionList& sessions = client.Sessions();
    if (sessions.DefaultSession() == nullptr) sessions.SetDefault(session);
    session_id = session->Id();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::SessionGetCurrent(int32_t client_id, uint32_t& session_id) {
  session_id = 0;
  return RunOnClient(client_id, [&](TqbSrClient& client) -> TqbResult {
    if (TqbSrSession* current = client.Sessions().CurrentSession(); current != nullptr) {
      session_id = current->Id();
    }
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::SessionSetCurrent(int32_t client_id, uint32_t session_id) {
  return RunOnSession(client_id, session_id, [&](TqbSrSession& session, TqbSrClient& client) {
    client.Sessions().SetCurrent(&session);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::SessionClose(int32_t client_id, uint32_t session_id) {
  return RunOnSession(client_id, session_id, [&](TqbSrSession& session, TqbSrClient& client) {
    RollbackSession(session);
    // Leave-all-lists: freeing it takes it out of the client's list and the
    // engine's; its databases and their cursors go with it.
    delete &session;
    // Re-seat the default and the current session: the current one stays
    // when it is still there, else the default (the first session left when
    // the default itself has gone) becomes current. With none left, the
    // next database open answers 9990.
    TqbSrSessionList& sessions = client.Sessions();
    TqbSrSession* current = sessions.CurrentSession();
    if (sessions.DefaultSession() == nullptr && sessions.Count() > 0) {
      sessions.SetDefault(sessions.SessionAt(0));
    }
    sessions.SetCurrent(current);
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

namespace {

// Steps shared by both opens once the folder path is known: the folder
// (made or found, one reference more), the exclusive rule against every
// database on it, and the new database.
TqbResult OpenDatabaseOnFolder(TqbSrFolderList& folders, TqbSrDatabaseList& engine_databases,
                               TqbSrSession& session, std::string_view path, int32_t open_mode,
                               int32_t share_mode, uint32_t& database_id) {
  TqbSrFolder* folder = folders.AddRef(path);
  const uint32_t folder_id = folder->Id();
  const bool shared = share_mode == kqbShareShared;
  const TqbResult share = qbCheckDatabaseShare(engine_databases, *folder, session, shared);
  if (share != kqbResSuccess) {
    // A refused open returns its folder reference.
    folders.Release(folder_id);
    return share;
  }
  TqbSrDatabase* database = nullptr;
  try {
    // From here the database owns the folder reference.
    database = new TqbSrDatabase(session, shared, open_mode == kqbOpenReadWrite, folders, *folder);
  } catch (...) {
    folders.Release(folder_id);
    throw;
  }
  bool inserted = false;
  try {
    inserted = engine_databases.Insert(database);
  } catch (...) {
    delete database;
    throw;
  }
  if (!inserted) {
    delete database;
    return kqbResInvalidHandle;
  }
  database_id = database->Id();
  return kqbResSuccess;
}

}  // namespace

TqbResult TqbServerEngine::DatabaseOpen(int32_t client_id, std::string_view alias,
                                        int32_t open_mode, int32_t share_mode,
                                        uint32_t& database_id) {
  database_id = 0;
  return RunOnCurrentSession(client_id, [&](TqbSrSession& session) -> TqbResult {
    // An alias longer than a name is never cut: it would name another one.
    std::string path;
    {
      TqbLockGuard config_guard(configuration_->Padlock());
      TqbAliasList& aliases = configuration_->AliasList();
      if (alias.size() > kqbNameMax || !aliases.Exists(alias)) return kqbResUnknownDatabase;
      path = aliases.PathOf(alias);
    }
    if (path.empty() || !qbIsExistingFolder(path)) return kqbResInvalidDirectory;
    return OpenDatabaseOnFolder(*folders_, *databases_, session, path, open_mode, share_mode,
                                database_id);
  });
}

TqbResult TqbServerEngine::DatabaseOpenNoAlias(int32_t client_id, std::string_view path,
                                               int32_t open_mode, int32_t share_mode,
                                               uint32_t& database_id) {
  database_id = 0;
  if (path.empty()) return kqbResInvalidDirectory;
  return RunOnCurrentSession(client_id, [&](TqbSrSession& session) -> TqbResult {
    // A path that does not fit a folder path is refused, never cut.
    if (path.size() > kqbFolderPathMax || !qbIsExistingFolder(path)) {
      return kqbResInvalidDirectory;
    }
    return OpenDatabaseOnFolder(*folders_, *databases_, session, path, open_mode, share_mode,
                                database_id);
  });
}

TqbResult TqbServerEngine::DatabaseClose(uint32_t database_id) {
  return RunOnDatabase(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    RollbackDatabase(*database);
    delete database;
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::DatabaseInTrans(uint32_t database_id, bool& in_transaction) {
  in_transaction = false;
  return RunOnDatabase(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    in_transaction = database->Transaction() != 0;
    return kqbResSuccess;
  });
}

// ---- Table list ---------------------------------------------------------------------

namespace {

constexpr size_t kExtensionMax = 3;

// Splits |name| at its last dot into |root| and |extension|. False when the
// name cannot be listed without cutting or changing it: the root is no
// table name (1..31 name characters, no dot), or the extension is longer
// than 3 characters or empty behind a dot; and for a journal's name.
bool SplitListedName(std::string_view name, std::string& root, std::string& extension) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    root.assign(name);
    extension.clear();
  } else {
    root.assign(name.substr(0, dot));
    extension.assign(name.substr(dot + 1));
    if (extension.size() > kExtensionMax || !qbValidExtension(extension)) return false;
    if (qbCompareShortStringNoCase(extension, kqbJournalExt) == 0) return false;
  }
  return qbValidTableName(root);
}

// Whether |mask| may be used: no separator (it would reach another folder)
// and no 0 byte.
bool ValidTableMask(std::string_view mask) {
  for (char c : mask) {
    if (c == '\0' || platform::IsPathSeparator(c)) return false;
  }
  return true;
}

// The order of a table list: names compared with a-z taken as A-Z; equal
// names without case are ordered by their bytes.
bool ListedBefore(const TqbListedTable& a, const TqbListedTable& b) {
  const int by_root = qbCompareShortStringNoCase(a.root, b.root);
  if (by_root != 0) return by_root < 0;
  const int by_extension = qbCompareShortStringNoCase(a.extension, b.extension);
  if (by_extension != 0) return by_extension < 0;
  if (a.root != b.root) return a.root < b.root;
  return a.extension < b.extension;
}

}  // namespace

TqbResult TqbServerEngine::DatabaseTableList(uint32_t database_id, std::string_view mask,
                                             std::vector<TqbListedTable>& tables) {
  tables.clear();
  return RunOnDatabaseFiles(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    // A mask names files of the database's folder; a separator would reach
    // another folder.
    if (!ValidTableMask(mask)) return kqbResInvalidTableName;
    std::string wildcard;
    if (mask.empty()) {
      wildcard = "*.";
      wildcard += kqbDataFileExt;
    } else {
      wildcard.assign(mask);
    }
    const std::string pattern = qbJoinPath(database->Folder().Path(), wildcard);

    std::vector<TqbListedTable> files;
    TqbFileScanRec scan;
    int error = qbSearchStart(pattern, kqbWantFiles, kqbAllAttributes, scan);
    while (error == platform::kErrorSuccess) {
      TqbListedTable file;
      if (SplitListedName(scan.name, file.root, file.extension)) {
        file.size = static_cast<uint64_t>(scan.size_high) << 32 | scan.size_low;
        file.dos_time_date = static_cast<uint32_t>(scan.date) << 16 | scan.time;
        files.push_back(std::move(file));
      }
      error = qbSearchNext(scan);
    }
    qbSearchEnd(scan);
    // The folder has gone since the database was opened.
    if (error == platform::kErrorPathNotFound) return kqbResInvalidDirectory;

    std::sort(files.begin(), files.end(), ListedBefore);
    tables = std::move(files);
    return kqbResSuccess;
  });
}

// ---- Aliases ------------------------------------------------------------------------

namespace {

// The frame of the alias changes: no engine lock, the configuration's
// padlock held, an exception turned into a code.
template <typename Work>
TqbResult RunUnderConfiguration(TqbServerConfiguration& configuration, Work&& work) noexcept {
  try {
    TqbLockGuard guard(configuration.Padlock());
    return work(configuration.AliasList());
  } catch (...) {
    return qbExceptionToResult(std::current_exception());
  }
}

// The code for an alias item that TqbAliasItem::Create refused: an alias
// name that is not one (empty, longer than 31, a separator or a control
// character) is an invalid parameter; otherwise the path did not fit.
TqbResult RefusedAliasCode(std::string_view alias) {
  return TqbAliasItem::Create(alias, {}) == nullptr ? kqbResInvalidParameter
                                                    : kqbResInvalidDirectory;
}

}  // namespace

TqbResult TqbServerEngine::DatabaseAliasList(std::vector<TqbListedAlias>& aliases_listed) {
  aliases_listed.clear();
  return Run([&]() -> TqbResult {
    TqbLockGuard config_guard(configuration_->Padlock());
    TqbAliasList& aliases = configuration_->AliasList();
    TqbLockGuard hold(aliases);
    for (int32_t i = 0, n = aliases.Count(); i < n; ++i) {
      const TqbAliasItem* item = aliases.Item(i);
      aliases_listed.push_back(TqbListedAlias{item->Name(), item->Path()});
    }
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::DatabaseAddAlias(std::string_view alias, std::string_view path) {
  return RunUnderConfiguration(*configuration_, [&](TqbAliasList& aliases) -> TqbResult {
    if (aliases.Exists(alias)) return kqbResNameNotUnique;
    std::unique_ptr<TqbAliasItem> item = TqbAliasItem::Create(alias, path);
    if (item == nullptr) return RefusedAliasCode(alias);
    return aliases.Insert(std::move(item)) ? kqbResSuccess : kqbResNameNotUnique;
  });
}

TqbResult TqbServerEngine::DatabaseChgAliasPath(std::string_view alias, std::string_view path) {
  return RunUnderConfiguration(*configuration_, [&](TqbAliasList& aliases) -> TqbResult {
    if (!aliases.Exists(alias)) return kqbResUnknownDatabase;
    // The new item is made before the old one goes: a path that does not
    // fit leaves the alias as it was.
    std::unique_ptr<TqbAliasItem> item = TqbAliasItem::Create(alias, path);
    if (item == nullptr) return RefusedAliasCode(alias);
    aliases.Remove(alias);
    return aliases.Insert(std::move(item)) ? kqbResSuccess : kqbResNameNotUnique;
  });
}

TqbResult TqbServerEngine::DatabaseDeleteAlias(std::string_view alias) {
  return RunUnderConfiguration(*configuration_, [&](TqbAliasList& aliases) -> TqbResult {
    return aliases.Remove(alias) ? kqbResSuccess : kqbResUnknownDatabase;
  });
}
