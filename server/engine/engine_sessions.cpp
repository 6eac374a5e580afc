// The engine's session and database operations: more sessions for a client,
// databases opened by alias or by path under the folder's exclusive rule,
// and their closing (which rolls back what they still run).
#include <string>

#include "foundation/low_level.h"
#include "server/engine/server_engine.h"

TqbResult TqbServerEngine::SessionAdd(int32_t client_id, uint32_t& session_id) {
  session_id = 0;
  return Run([&]() -> TqbResult {
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
      return result;
    }
    // The session inserts itself into the client's list, which owns it.
    auto* session = new TqbSrSession(*client);
    sessions_->Insert(session);
    session_id = session->Id();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::SessionGetCurrent(int32_t client_id, uint32_t& session_id) {
  session_id = 0;
  return Run([&]() -> TqbResult {
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
      return result;
    }
    if (TqbSrSession* current = client->Sessions().CurrentSession(); current != nullptr) {
      session_id = current->Id();
    }
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::SessionSetCurrent(int32_t client_id, uint32_t session_id) {
  return Run([&]() -> TqbResult {
    TqbSrSession* session = nullptr;
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupSession(client_id, session_id, session, client);
        result != kqbResSuccess) {
      return result;
    }
    client->Sessions().SetCurrent(session);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::SessionClose(int32_t client_id, uint32_t session_id) {
  return Run([&]() -> TqbResult {
    TqbSrSession* session = nullptr;
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupSession(client_id, session_id, session, client);
        result != kqbResSuccess) {
      return result;
    }
    RollbackSession(*session);
    // Leave-all-lists: freeing it takes it out of the client's list and the
    // engine's; its databases and their cursors go with it.
    delete session;
    // Re-seat the default and the current session: the current one stays
    // when it is still there, else the default (the first session left when
    // the default itself has gone) becomes current. With none left, the
    // next database open answers 9990.
    TqbSrSessionList& sessions = client->Sessions();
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
  if (!engine_databases.Insert(database)) {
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
  return Run([&]() -> TqbResult {
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
      return result;
    }
    TqbSrSession* session = client->Sessions().CurrentSession();
    if (session == nullptr) return kqbResInvalidHandle;
    TqbAliasList& aliases = configuration_->AliasList();
    if (alias.size() > 31 || !aliases.Exists(alias)) return kqbResUnknownDatabase;
    const std::string path = aliases.PathOf(alias);
    if (path.empty() || !qbIsExistingFolder(path)) return kqbResInvalidDirectory;
    return OpenDatabaseOnFolder(*folders_, *databases_, *session, path, open_mode, share_mode,
                                database_id);
  });
}

TqbResult TqbServerEngine::DatabaseOpenNoAlias(int32_t client_id, std::string_view path,
                                               int32_t open_mode, int32_t share_mode,
                                               uint32_t& database_id) {
  database_id = 0;
  if (path.empty()) return kqbResInvalidDirectory;
  return Run([&]() -> TqbResult {
    TqbSrClient* client = nullptr;
    if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
      return result;
    }
    TqbSrSession* session = client->Sessions().CurrentSession();
    if (session == nullptr) return kqbResInvalidHandle;
    // A path that does not fit a folder path is refused, never cut.
    if (path.size() > kqbFolderPathMax || !qbIsExistingFolder(path)) {
      return kqbResInvalidDirectory;
    }
    return OpenDatabaseOnFolder(*folders_, *databases_, *session, path, open_mode, share_mode,
                                database_id);
  });
}

TqbResult TqbServerEngine::DatabaseClose(uint32_t database_id) {
  return Run([&]() -> TqbResult {
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database); result != kqbResSuccess) {
      return result;
    }
    RollbackDatabase(*database);
    delete database;
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::DatabaseInTrans(uint32_t database_id, bool& in_transaction) {
  in_transaction = false;
  return Run([&]() -> TqbResult {
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database); result != kqbResSuccess) {
      return result;
    }
    in_transaction = database->Transaction() != 0;
    return kqbResSuccess;
  });
}
