// The engine's transaction operations: start, commit, rollback, and the
// partial commit and rollback that batch inserts and rebuilds use.
//
// A transaction belongs to a database and is registered with the
// database's folder; a folder runs at most one at a time (10256 for the
// next). While it runs, every open table of the folder files its page
// changes under the transaction's id (its stamp); the stamps are cleared
// when the transaction ends. The page work is the buffer manager's.
#include <exception>

#include "server/engine/server_engine.h"

namespace {

// Stamps every open table of folder |folder_id| with |transaction|; with
// |only_if| not 0, only the tables that carry that stamp now.
void StampFolderTables(TqbSrTableList& tables, uint32_t folder_id, uint32_t transaction,
                       uint32_t only_if) {
  TqbLockGuard hold(tables);  // one hold for the walk
  for (int32_t t = 0, n = tables.CountNoLock(); t < n; ++t) {
    auto* table = static_cast<TqbSrTable*>(tables.ItemAtNoLock(t));
    if (table->FolderId() != folder_id) continue;
    if (only_if != 0 && table->Transaction() != only_if) continue;
    table->StampTransaction(transaction);
  }
}

}  // namespace

TqbResult TqbServerEngine::StartTransaction(uint32_t database_id, bool fail_safe,
                                            uint32_t& transaction_id) {
  transaction_id = 0;
  // What a crash or a failed commit left in the folder is put right first.
  return RunOnDatabaseFiles(database_id, [&](TqbSrDatabase* database) -> TqbResult {
    TqbSrTransaction* transaction = nullptr;
    const TqbResult begun =
        transactions_->Begin(*folders_, database->Folder(), database_id, transaction);
    if (begun != kqbResSuccess) return begun;
    const uint32_t id = transaction->Id();
    try {
      const std::string journal =
          fail_safe ? qbJournalName(database->Folder().Path(), database_id) : std::string();
      buffer_manager_->StartTransaction(id, fail_safe, journal);
    } catch (...) {
      transactions_->RemoveById(id);
      throw;
    }
    database->SetTransaction(id);
    StampFolderTables(*tables_, database->FolderId(), id, 0);
    transaction_id = id;
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::TransactionCommit(uint32_t transaction_id) {
  return RunOnTransaction(transaction_id, [&](TqbSrTransaction* transaction) -> TqbResult {
    // A failed write raises here: the transaction stays registered with its
    // database for the caller to roll back, and its folder may hold a
    // journal to read back once it ends.
    try {
      buffer_manager_->Commit(transaction_id);
    } catch (...) {
      if (TqbSrFolder* folder = transaction->Folder()) folder->SetNeedsRecovery(true);
      throw;
    }
    if (TqbSrDatabase* database = databases_->DatabaseById(transaction->DatabaseId());
        database != nullptr && database->Transaction() == transaction_id) {
      database->SetTransaction(0);
    }
    StampFolderTables(*tables_, transaction->FolderId(), 0, transaction_id);
    transactions_->RemoveById(transaction_id);
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::TransactionRollback(uint32_t transaction_id) {
  return RunOnTransaction(transaction_id, [&](TqbSrTransaction* transaction) -> TqbResult {
    // Whatever the buffer manager says, the transaction ends here: a
    // transaction left registered would block its folder for good.
    std::exception_ptr failure;
    try {
      buffer_manager_->Rollback(transaction_id);
    } catch (...) {
      // A journal kept by a rollback that could not finish is read back
      // before the folder is used again.
      failure = std::current_exception();
      if (TqbSrFolder* folder = transaction->Folder()) folder->SetNeedsRecovery(true);
    }
    const uint32_t folder_id = transaction->FolderId();
    if (TqbSrDatabase* database = databases_->DatabaseById(transaction->DatabaseId());
        database != nullptr && database->Transaction() == transaction_id) {
      database->SetTransaction(0);
    }
    StampFolderTables(*tables_, folder_id, 0, transaction_id);
    transactions_->RemoveById(transaction_id);
    ResyncFolderCursors(folder_id);
    tables_->FreeUnused();
    if (failure) std::rethrow_exception(failure);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::TransactionCommitPartial(uint32_t transaction_id) {
  return RunOnTransaction(transaction_id, [&](TqbSrTransaction*) -> TqbResult {
    buffer_manager_->CommitPartial(transaction_id);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::TransactionRollbackPartial(uint32_t transaction_id) {
  return RunOnTransaction(transaction_id, [&](TqbSrTransaction* transaction) -> TqbResult {
    const uint32_t folder_id = transaction->FolderId();
    struct Resync {
      TqbServerEngine* engine;
      uint32_t folder;
      ~Resync() { engine->ResyncFolderCursors(folder); }
    } resync{this, folder_id};
    buffer_manager_->RollbackPartial(transaction_id);
    return kqbResSuccess;
  });
}
