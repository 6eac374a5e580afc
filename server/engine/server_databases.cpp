// Server clients, sessions and databases, and the database-open share rule.
#include "server/engine/server_databases.h"

#include "foundation/lock_guard.h"
#include "server/engine/server_cursors.h"

namespace {

// Applied with substr, which keeps a shorter value whole: a 40-character user id keeps its first
// 31 characters.
constexpr size_t kNameMax = 31;

// One hold of the list's padlock for the search and the item.
template <typename T>
T* ById(const TqbList& list, uint32_t id) {
  const int32_t key = qbIdKey(id);
  // The index found is good only while the list stays as it is, so the search and the fetch share
  // this hold and use the NoLock calls.
  TqbLockGuard hold(list);
  return static_cast<T*>(list.ItemAtNoLock(list.FindKeyNoLock(&key)));
}

}  // namespace

// ---- Lists -------------------------------------------------------------------------

TqbSrClient* TqbSrClientList::ClientAt(int32_t index) const {
  return static_cast<TqbSrClient*>(ItemAt(index));
}

TqbSrClient* TqbSrClientList::ClientById(int32_t client_id) const {
  TqbLockGuard hold(*this);
  return static_cast<TqbSrClient*>(ItemAtNoLock(FindKeyNoLock(&client_id)));
}

void TqbSrClientList::RemoveById(int32_t client_id) { RemoveAt(FindKey(&client_id)); }

TqbSrDatabase* TqbSrDatabaseList::DatabaseAt(int32_t index) const {
  return static_cast<TqbSrDatabase*>(ItemAt(index));
}

TqbSrDatabase* TqbSrDatabaseList::DatabaseById(uint32_t id) const {
  return ById<TqbSrDatabase>(*this, id);
}

TqbSrDatabase* TqbSrDatabaseList::FindByFolder(uint32_t folder_id) const {
  for (int32_t i = 0, n = Count(); i < n; ++i) {
    TqbSrDatabase* database = DatabaseAt(i);
    if (database->FolderId() == folder_id) return database;
  }
  return nullptr;
}

TqbSrSession* TqbSrSessionList::SessionAt(int32_t index) const {
  return static_cast<TqbSrSession*>(ItemAt(index));
}

TqbSrSession* TqbSrSessionList::SessionById(uint32_t id) const {
  return ById<TqbSrSession>(*this, id);
}

void TqbSrSessionList::SetDefault(TqbSrSession* session) {
  default_id_ = session != nullptr ? session->Id() : 0;
  // Moves the current session too, so an earlier SetCurrent is lost; with null both ids become 0.
  current_id_ = default_id_;
}

void TqbSrSessionList::SetCurrent(TqbSrSession* session) {
  current_id_ = session != nullptr ? session->Id() : default_id_;
}

TqbSrSession* TqbSrSessionList::CurrentSession() const {
  // The id is looked up afresh each time: if current is 12, default is 7 and session 12 has been
  // freed, the search for 12 finds nothing and session 7 is returned. current_id_ itself stays 12.
  if (TqbSrSession* current = SessionById(current_id_)) return current;
  return DefaultSession();
}

// ---- Sessions and clients -------------------------------------------------------------

TqbSrSession::TqbSrSession(TqbSrClient& client)
    : client_(client), databases_(new TqbSrDatabaseList) {
  SetLeaveAllLists(true);
  client.Sessions().Insert(this);
}

TqbSrSession::~TqbSrSession() {
  LeaveOwnerLists(true);
  // Done in the body, while databases_ and client_ still exist for the databases being freed.
  databases_->Clear();
}

TqbSrClient::TqbSrClient(int32_t client_id, const TqbUserItem* user, std::string_view name)
    : TqbIntListItem(client_id), sessions_(new TqbSrSessionList) {
  SetLeaveAllLists(true);
  name_ = qbHeapShortStrNew(name);
  // AttachServer passes null when the engine is not secure, has no users or is attaching its
  // configuration client. The values are copied, so a later change to the user entry does not
  // reach a client already attached.
  if (user != nullptr) {
    user_id_ = user->UserId().substr(0, kNameMax);
    first_name_ = user->FirstName().substr(0, kNameMax);
    last_name_ = user->LastName().substr(0, kNameMax);
    rights_ = user->Rights();
  }
  try {
    // The session inserts itself into the list, which owns it from then on.
    sessions_->SetDefault(new TqbSrSession(*this));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the raw name_ must be freed here;
    // sessions_ frees itself.
    qbHeapShortStrFree(name_);
    throw;
  }
}

std::atomic<uint64_t> TqbSrClient::freed_count_{0};

TqbSrClient::~TqbSrClient() {
  // Makes LookupClient drop its remembered pointer: one cached at count 4 no longer matches at 5,
  // and the list is searched again.
  freed_count_.fetch_add(1, std::memory_order_relaxed);
  LeaveOwnerLists(true);
  sessions_->Clear();
  qbHeapShortStrFree(name_);
}

// ---- Databases ---------------------------------------------------------------------------

TqbSrDatabase::TqbSrDatabase(TqbSrSession& session, bool shared, bool read_write,
                             TqbSrFolderList& folders, TqbSrFolder& folder)
    : cursors_(new TqbSrCursorList),
      folders_(folders),
      folder_(folder),
      folder_id_(folder.Id()),
      read_write_(read_write),
      session_(session),
      shared_(shared) {
  SetLeaveAllLists(true);
  session.Databases().Insert(this);
}

TqbSrDatabase::~TqbSrDatabase() {
  LeaveOwnerLists(true);
  cursors_->Clear();
  // Comes last, so the folder reference is held until the cursors have gone.
  folders_.Release(folder_id_);
}

// ---- Share rule ------------------------------------------------------------------------

TqbResult qbCheckDatabaseShare(const TqbSrDatabaseList& open_databases, const TqbSrFolder& folder,
                               const TqbSrSession& session, bool shared) {
  for (int32_t i = 0, n = open_databases.Count(); i < n; ++i) {
    const TqbSrDatabase* other = open_databases.DatabaseAt(i);
    if (other->FolderId() != folder.Id()) continue;
    // Two shared opens never conflict. If either is exclusive, the owner decides: a shared open is
    // refused while another session holds the folder exclusively, but passes if the same session
    // does.
    if (other->Shared() && shared) continue;
    if (&other->Session() != &session || &other->Client() != &session.Client()) {
      return kqbResNeedExclusive;
    }
  }
  return kqbResSuccess;
}
