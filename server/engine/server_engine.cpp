// The server engine's own life: creation and destruction, the engine lock,
// look-ups, clients and rights, and the shared helpers of the operations.
// The operations by kind live in the engine_*.cpp files beside this one.
#include "server/engine/server_engine.h"
#include "foundation/lock_guard.h"

#include <string>
#include <utility>

#include "foundation/low_level.h"
#include "server/storage/file_routines.h"
#include "server/storage/recovery.h"
#include "server/storage/server_log.h"

std::atomic<TqbServerEngine*> qbEmbeddedServerEngine{nullptr};

// ---- Lifecycle ----------------------------------------------------------------------

TqbServerEngine::TqbServerEngine(const TqbEngineSettings& settings) {
  qbEmbeddedServerEngine.store(this, std::memory_order_release);
  qbInstallFileRoutines();
  configuration_ = std::make_unique<TqbServerConfiguration>(settings.data_folder);
  clients_ = std::make_unique<TqbSrClientList>();
  sessions_ = std::make_unique<TqbSrSessionList>();
  databases_ = std::make_unique<TqbSrDatabaseList>();
  tables_ = std::make_unique<TqbSrTableList>();
  cursors_ = std::make_unique<TqbSrCursorList>();
  transactions_ = std::make_unique<TqbSrTransactionList>();
  folders_ = std::make_unique<TqbSrFolderList>();
  rebuild_statuses_ = std::make_unique<TqbSrRebuildStatusList>();
  buffer_manager_ = std::make_unique<TqbBufferManager>(&padlock_);
  TqbGeneralInfo& info = configuration_->GeneralInfo();
  info.cache_megabytes = settings.cache_megabytes.value_or(qbDefaultCacheMegabytes());
  buffer_manager_->SizeFromFilesInUse(int64_t{info.cache_megabytes} << 20);
}

TqbServerEngine::~TqbServerEngine() {
  // Workers first: they reach the objects below by id at every step.
  stopping_.store(true, std::memory_order_release);
  JoinRebuildWorkers(true);
  {
    TqbLockGuard guard(*this);
    RollbackAll();
    rebuild_statuses_.reset();
    transactions_.reset();
    // Clients own sessions, sessions own databases, databases and tables own
    // cursors: freeing the owners first frees each object exactly once, and
    // the engine's own lists only let go of what is left.
    clients_->Clear();
    sessions_->Clear();
    cursors_->Clear();
    tables_->Clear();
    databases_->Clear();
    folders_->Clear();
    configuration_.reset();
  }
  buffer_manager_.reset();
  TqbServerEngine* self = this;
  qbEmbeddedServerEngine.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void TqbServerEngine::RollbackAll() noexcept {
  if (transactions_ == nullptr) return;
  while (transactions_->Count() > 0) {
    TqbSrTransaction* transaction = transactions_->TransactionAt(transactions_->Count() - 1);
    const uint32_t id = transaction->Id();
    if (TransactionRollback(id) != kqbResSuccess) {
      // The rollback could not even find it: drop it by hand so that the
      // loop ends.
      try {
        buffer_manager_->Rollback(id);
      } catch (...) {
        // The engine is going: its pages go with it; the log says why.
        qbLogDroppedFailure("Rolling back a transaction at shut-down", std::current_exception());
      }
      transactions_->RemoveById(id);
    }
  }
}

void TqbServerEngine::RollbackDatabase(TqbSrDatabase& database) noexcept {
  const uint32_t transaction = database.Transaction();
  if (transaction == 0) return;
  if (TransactionRollback(transaction) != kqbResSuccess) database.SetTransaction(0);
}

void TqbServerEngine::RollbackSession(TqbSrSession& session) noexcept {
  TqbSrDatabaseList& databases = session.Databases();
  for (int32_t d = 0, n = databases.Count(); d < n; ++d) RollbackDatabase(*databases.DatabaseAt(d));
}

// ---- Engine lock --------------------------------------------------------------------

void TqbServerEngine::Lock() {
  padlock_.Lock();
  if (++lock_depth_ == 1) {
    try {
      buffer_manager_->BeginUse();
    } catch (...) {
      --lock_depth_;
      padlock_.Unlock();
      throw;
    }
  }
}

void TqbServerEngine::Unlock() noexcept {
  if (--lock_depth_ == 0) buffer_manager_->EndUse();
  padlock_.Unlock();
}

// ---- Look-ups -----------------------------------------------------------------------

TqbResult TqbServerEngine::LookupClient(int32_t client_id, TqbSrClient*& client) {
  // Client ids name one client at a time: the client found last is the
  // answer while no client has been freed since.
  if (client_cache_ != nullptr && client_cache_id_ == client_id &&
      client_cache_freed_ == TqbSrClient::FreedCount()) {
    client = client_cache_;
    return kqbResSuccess;
  }
  client = clients_->ClientById(client_id);
  if (client == nullptr) return kqbResInvalidHandle;
  client_cache_ = client;
  client_cache_id_ = client_id;
  client_cache_freed_ = TqbSrClient::FreedCount();
  return kqbResSuccess;
}

TqbResult TqbServerEngine::LookupCursor(uint32_t cursor_id, TqbSrCursor*& cursor) {
  cursor = nullptr;
  if (cursor_id == 0) return kqbResInvalidHandle;
  // Ids are never reused: a cursor found before is the answer while no
  // cursor has been freed since.
  if (const uint64_t freed = TqbSrCursor::FreedCount(); freed != cursor_cache_freed_) {
    cursor_cache_.fill({});
    cursor_cache_freed_ = freed;
  }
  CursorCacheEntry& entry = cursor_cache_[cursor_id % cursor_cache_.size()];
  if (entry.id == cursor_id) {
    cursor = entry.cursor;
    return kqbResSuccess;
  }
  cursor = cursors_->CursorById(cursor_id);
  if (cursor == nullptr) return kqbResInvalidHandle;
  entry = {cursor_id, cursor};
  return kqbResSuccess;
}

TqbResult TqbServerEngine::LookupDatabase(uint32_t database_id, TqbSrDatabase*& database) {
  database = database_id == 0 ? nullptr : databases_->DatabaseById(database_id);
  return database != nullptr ? kqbResSuccess : kqbResInvalidHandle;
}

TqbResult TqbServerEngine::LookupTransaction(uint32_t transaction_id,
                                             TqbSrTransaction*& transaction) {
  transaction = transaction_id == 0 ? nullptr : transactions_->TransactionById(transaction_id);
  return transaction != nullptr ? kqbResSuccess : kqbResInvalidHandle;
}

TqbResult TqbServerEngine::LookupSession(int32_t client_id, uint32_t session_id,
                                         TqbSrSession*& session, TqbSrClient*& client) {
  session = nullptr;
  return Run([&]() -> TqbResult {
    if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
      return result;
    }
    session = session_id == 0 ? nullptr : client->Sessions().SessionById(session_id);
    return session != nullptr ? kqbResSuccess : kqbResInvalidHandle;
  });
}

TqbSrCursor* TqbServerEngine::CachedCursor(uint32_t cursor_id) {
  TqbSrCursor* cursor = nullptr;
  LookupCursor(cursor_id, cursor);
  return cursor;
}

std::optional<int32_t> TqbServerEngine::ClientOfObject(uint32_t id) {
  std::optional<int32_t> owner;
  Run([&]() -> TqbResult {
    owner = LookupOwner(id);
    return kqbResSuccess;
  });
  return owner;
}

std::optional<int32_t> TqbServerEngine::LookupOwner(uint32_t id) {
  std::optional<int32_t> owner;
  if (id == 0) return owner;
  KindSlot& slot = object_kinds_[id % object_kinds_.size()];
  // A remembered kind: only that list can hold the id (ids are unique
  // across kinds and never reused), and an id missing from it names an
  // object that has gone.
  const ObjectKind known = slot.id == id ? slot.kind : ObjectKind::kUnknown;
  auto may_be = [&](ObjectKind kind) { return known == ObjectKind::kUnknown || known == kind; };
  auto found = [&](ObjectKind kind) { slot = KindSlot{id, kind}; };
  if (TqbSrSession* s = may_be(ObjectKind::kSession) ? sessions_->SessionById(id) : nullptr) {
    owner = s->Client().ClientId();
    found(ObjectKind::kSession);
  } else if (TqbSrDatabase* d =
                 may_be(ObjectKind::kDatabase) ? databases_->DatabaseById(id) : nullptr) {
    owner = d->Client().ClientId();
    found(ObjectKind::kDatabase);
  } else if (TqbSrCursor* c = may_be(ObjectKind::kCursor) ? CachedCursor(id) : nullptr) {
    if (c->Database() != nullptr) owner = c->ClientId();
    found(ObjectKind::kCursor);
  } else if (TqbSrTransaction* t = may_be(ObjectKind::kTransaction)
                                       ? transactions_->TransactionById(id)
                                       : nullptr) {
    if (TqbSrDatabase* td = databases_->DatabaseById(t->DatabaseId()); td != nullptr) {
      owner = td->Client().ClientId();
    }
    found(ObjectKind::kTransaction);
  } else if (known == ObjectKind::kUnknown) {
    owner = rebuild_statuses_->ClientOf(id);
  }
  return owner;
}

// ---- Clients and rights -------------------------------------------------------------

TqbResult TqbServerEngine::AttachServer(int32_t client_id, std::string_view client_name,
                                        std::string_view user_id, uint32_t& password_hash) {
  password_hash = 0;
  return Run([&]() -> TqbResult {
    const TqbGeneralInfo& info = configuration_->GeneralInfo();
    TqbUserList& users = configuration_->UserList();
    // The user entry is read under the list's lock: an alias or user change
    // of another thread never frees it under us.
    TqbLockGuard hold(users);
    const TqbUserItem* user = nullptr;
    // The configuration client is the engine itself: it needs no user entry
    // (the built-in user may be missing from a table edited by hand).
    if (info.secure && users.Count() > 0 && client_id != kqbConfigurationClientId) {
      const int32_t at = users.Find(user_id);
      if (at < 0) return kqbResUnknownUser;
      user = users.Item(at);
      password_hash = user->PasswordHash();
    }
    if (clients_->ClientById(client_id) != nullptr) return kqbResInvalidHandle;
    std::unique_ptr<TqbSrClient> client(new TqbSrClient(client_id, user, client_name));
    if (!clients_->Insert(client.get())) return kqbResInvalidHandle;
    TqbSrClient* attached = client.release();
    try {
      TqbSrSession* session = attached->Sessions().DefaultSession();
      if (session != nullptr) sessions_->Insert(session);
    } catch (...) {
      clients_->RemoveById(client_id);
      throw;
    }
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::DetachServer(int32_t client_id) {
  return Run([&]() -> TqbResult {
    if (TqbSrClient* client = clients_->ClientById(client_id); client != nullptr) {
      // The client's databases roll back their transactions before they go.
      TqbSrSessionList& sessions = client->Sessions();
      for (int32_t s = 0; s < sessions.Count(); ++s) RollbackSession(*sessions.SessionAt(s));
      clients_->RemoveById(client_id);
    }
    rebuild_statuses_->RemoveForClient(client_id);
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CheckClientRights(int32_t client_id, uint8_t rights) {
  return Run([&]() -> TqbResult { return LookupRights(client_id, rights); });
}

TqbResult TqbServerEngine::LookupRights(int32_t client_id, uint8_t rights) {
  if (!configuration_->GeneralInfo().secure) return kqbResSuccess;
  TqbSrClient* client = nullptr;
  if (const TqbResult result = LookupClient(client_id, client); result != kqbResSuccess) {
    return result;
  }
  return (client->Rights() & rights) == rights ? kqbResSuccess : kqbResNoRights;
}

// ---- Shared helpers -----------------------------------------------------------------

TqbSrTable* TqbServerEngine::FindOpenTable(const TqbSrFolder& folder,
                                           std::string_view table_name) const {
  return tables_->FindOpenTable(folder.Id(), table_name);
}

bool TqbServerEngine::IsTableOpen(const TqbSrFolder& folder, std::string_view table_name) const {
  return FindOpenTable(folder, table_name) != nullptr;
}

void TqbServerEngine::ResyncFolderCursors(uint32_t folder_id) noexcept {
  for (int32_t t = 0, n = tables_->Count(); t < n; ++t) {
    TqbSrTable* table = tables_->TableAt(t);
    if (table->FolderId() != folder_id) continue;
    TqbSrCursorList& cursors = table->Cursors();
    for (int32_t c = 0, m = cursors.Count(); c < m; ++c) {
      TqbSrCursor* cursor = cursors.CursorAt(c);
      cursor->ClearKeyPath();
      cursor->RefreshIndexAccess(false);
    }
  }
}

void TqbServerEngine::RecoverFolder(TqbSrFolder& folder) {
  if (!folder.NeedsRecovery() || folder.Transaction() != 0) return;
  TqbRecoveryReport report = qbRecoverFolder(folder.Path());
  folder.SetNeedsRecovery(false);
  folder.SetRefusals(std::move(report.refused));
  if (!report.TablesChanged()) return;
  // No transaction runs on the folder: its tables hold no change, and their
  // pages are read again from the files as they are now.
  for (int32_t t = 0, n = tables_->Count(); t < n; ++t) {
    TqbSrTable* table = tables_->TableAt(t);
    if (table->FolderId() != folder.Id()) continue;
    for (int32_t f = 0; f < table->FileCount(); ++f) {
      buffer_manager_->ReleaseFile(table->FileInfo(f));
    }
  }
  ResyncFolderCursors(folder.Id());
}

void TqbServerEngine::RaiseIfStopped(TqbSrFolder& folder, std::string_view table) {
  if (folder.RefusalOf(table) == nullptr) return;
  // What stopped it may have been put right or removed meanwhile.
  folder.SetNeedsRecovery(true);
  RecoverFolder(folder);
  if (const TqbRecoveryRefusal* refusal = folder.RefusalOf(table)) {
    std::rethrow_exception(refusal->failure);
  }
}

std::string qbJournalName(std::string_view folder_path, uint32_t database_id) {
  std::string name(folder_path);
  if (name.empty() || (name.back() != '/' && name.back() != '\\')) name += '/';
  name += std::to_string(database_id);
  name += '.';
  name += kqbJournalExtension;
  return name;
}

// ---- Rebuild workers ----------------------------------------------------------------

void TqbServerEngine::JoinRebuildWorkers(bool all) {
  std::vector<Worker> joining;
  {
    std::lock_guard<std::mutex> guard(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load(std::memory_order_acquire)) {
        joining.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the mutex (and never under the engine lock by the
  // destructor): a worker's last step may still need the engine lock.
  for (Worker& worker : joining) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}
