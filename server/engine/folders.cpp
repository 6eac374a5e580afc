// Folders and server transactions.
#include "server/engine/folders.h"

#include "foundation/elf_hash.h"
#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/string_tables.h"
#include "foundation/universal_names.h"

namespace {

// Both refusals of qbFolderIdentity raise through here. Find catches this exception type and
// answers -1, while AddRef lets it pass to its caller.
[[noreturn]] void RaisePathNotFound() {
  qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgPathNotFound);
}

}  // namespace

std::string qbFolderIdentity(std::string_view path) {
  std::string identity = qbExpandToUNC(path);
  // The size test comes first, so back() is never called on an empty string and a lone "/" is
  // kept. A form such as "/data//" would lose both separators and become "/data".
  while (identity.size() > 1 && (identity.back() == '/' || identity.back() == '\\')) {
    identity.pop_back();
  }
  // The length is measured after the trim, so separators at the end don't count. An identity of
  // exactly kqbFolderPathMax characters still passes.
  if (identity.empty() || identity.size() > kqbFolderPathMax) RaisePathNotFound();
  return identity;
}

// ---- Folders -----------------------------------------------------------------------

TqbSrFolder::TqbSrFolder(std::string_view identity)
    : hash_(qbHashShortStr(identity)), path_(qbHeapShortStrNew(identity)) {}

TqbSrFolder::~TqbSrFolder() {
  LeaveOwnerLists(true);
  qbHeapShortStrFree(path_);
}

// The result points into refusals_, so it holds only until SetRefusals replaces the vector or the
// folder is freed.
const TqbRecoveryRefusal* TqbSrFolder::RefusalOf(std::string_view table) const {
  for (const TqbRecoveryRefusal& refusal : refusals_) {
    if (refusal.Stops(table)) return &refusal;
  }
  return nullptr;
}

// The list is keyed by id, so a search by path has to walk it.
int32_t TqbSrFolderList::FindIdentity(std::string_view identity, uint32_t hash) const {
  for (int32_t i = 0, n = Count(); i < n; ++i) {
    const TqbSrFolder* folder = FolderAt(i);
    // The hash only sorts out most mismatches cheaply. Two paths can share a hash, so the full
    // comparison decides.
    if (folder->Hash() == hash && folder->Path() == identity) return i;
  }
  return -1;
}

int32_t TqbSrFolderList::Find(std::string_view path) const {
  std::string identity;
  try {
    identity = qbFolderIdentity(path);
  } catch (const EqbServerException&) {
    return -1;
  }
  return FindIdentity(identity, qbHashShortStr(identity));
}

TqbSrFolder* TqbSrFolderList::AddRef(std::string_view path) {
  // This can raise, so it runs before the list or a count is touched.
  const std::string identity = qbFolderIdentity(path);
  const uint32_t hash = qbHashShortStr(identity);
  TqbSrFolder* folder = nullptr;
  if (const int32_t index = FindIdentity(identity, hash); index >= 0) {
    folder = FolderAt(index);
  } else {
    folder = new TqbSrFolder(identity);
    bool inserted = false;
    try {
      // Until Insert reports success the new folder belongs to this method, which deletes it both
      // on an exception and on a refusal.
      inserted = Insert(folder);
    } catch (...) {
      delete folder;
      throw;
    }
    if (!inserted) {
      delete folder;
      qbRaiseById<EqbServerException>(qbServerStringTable(), 0);
    }
  }
  // Counting comes last and serves both branches: a new folder goes from 0 to 1, a shared one
  // from, say, 2 to 3. A failed insert therefore leaves no count behind.
  ++folder->ref_count_;
  return folder;
}

void TqbSrFolderList::Release(uint32_t folder_id) {
  const int32_t key = qbIdKey(folder_id);
  const int32_t index = FindKey(&key);
  if (index < 0) return;
  TqbSrFolder* folder = FolderAt(index);
  // Going from 2 to 1 keeps the folder. Going from 1 to 0 frees it, and pointers that AddRef
  // returned earlier are then dangling.
  if (--folder->ref_count_ <= 0) RemoveAt(index);
}

TqbSrFolder* TqbSrFolderList::FolderById(uint32_t folder_id) const {
  const int32_t key = qbIdKey(folder_id);
  TqbLockGuard hold(*this);  // one hold for the search and the item
  return static_cast<TqbSrFolder*>(ItemAtNoLock(FindKeyNoLock(&key)));
}

TqbSrFolder* TqbSrFolderList::FolderAt(int32_t index) const {
  return static_cast<TqbSrFolder*>(ItemAt(index));
}

// ---- Server transactions -----------------------------------------------------------

TqbSrTransaction::TqbSrTransaction(TqbSrFolderList& folders, TqbSrFolder& folder,
                                   uint32_t database_id)
    : folders_(folders), folder_id_(folder.Id()), database_id_(database_id) {
  // The folder is marked before the transaction is in its list, so whoever gives up on the object
  // must delete it to clear the mark.
  folder.transaction_ = Id();
}

TqbSrTransaction::~TqbSrTransaction() {
  LeaveOwnerLists(true);
  // The folder is looked up by id because it may be gone already. Comparing the ids keeps this
  // destructor from clearing the mark of a different transaction.
  if (TqbSrFolder* folder = Folder(); folder != nullptr && folder->transaction_ == Id()) {
    folder->transaction_ = 0;
  }
}

TqbResult TqbSrTransactionList::Begin(TqbSrFolderList& folders, TqbSrFolder& folder,
                                      uint32_t database_id, TqbSrTransaction*& transaction) {
  transaction = nullptr;
  if (folder.Transaction() != 0) return kqbResTransactionActive;
  auto* made = new TqbSrTransaction(folders, folder, database_id);
  bool inserted = false;
  try {
    inserted = Insert(made);
  } catch (...) {
    // The destructor sets the folder's transaction back to 0, so the failed start doesn't block
    // the next one.
    delete made;
    throw;
  }
  if (!inserted) {
    delete made;
    qbRaiseById<EqbServerException>(qbServerStringTable(), 0);
  }
  transaction = made;
  return kqbResSuccess;
}

void TqbSrTransactionList::RemoveById(uint32_t id) {
  const int32_t key = qbIdKey(id);
  RemoveByKey(&key);
}

TqbSrTransaction* TqbSrTransactionList::TransactionById(uint32_t id) const {
  const int32_t key = qbIdKey(id);
  TqbLockGuard hold(*this);  // one hold for the search and the item
  return static_cast<TqbSrTransaction*>(ItemAtNoLock(FindKeyNoLock(&key)));
}

TqbSrTransaction* TqbSrTransactionList::TransactionAt(int32_t index) const {
  return static_cast<TqbSrTransaction*>(ItemAt(index));
}
