// Folders and server transactions.
//
// The server knows every directory that an open database uses as one
// TqbSrFolder, shared by all databases open on it and counted by references.
// A folder is identified by its canonical path (qbExpandToUNC: absolute,
// symbolic links, "." and ".." resolved, the letter case of an existing path
// found without case), kept in its real case and compared in full, byte for
// byte: two spellings of one directory (another case, a symbolic link,
// "x/../x", a separator at the end) find the same folder, while two
// directories whose names differ only in case stay two folders. The identity
// is never cut: a path whose canonical form is longer than 219 characters is
// refused (server message 147) rather than confused with another folder.
//
// A folder has at most one server transaction at a time. A TqbSrTransaction
// is made only by TqbSrTransactionList::Begin, which refuses a second one on
// the same folder (10256, "A user transaction is already in progress."); the
// transaction registers itself as its folder's for as long as it lives. A
// transaction refers to its folder by id through the folder list, so it may
// outlive the folder safely (it then has none).
//
// Ids are engine ids (TqbSelfListItem). Everything here is used under the
// engine lock.
#ifndef QB_SERVER_ENGINE_FOLDERS_H_
#define QB_SERVER_ENGINE_FOLDERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/keyed_list.h"
#include "foundation/low_level.h"
#include "server/engine/result_codes.h"
#include "server/storage/recovery.h"

// The longest folder identity (canonical path) that the server keeps is
// kqbFolderPathMax (foundation/low_level.h).

// Server message for a path that cannot name a folder ("The path does not
// exist").
inline constexpr int32_t kqbMsgPathNotFound = 147;

// The identity form of |path|: qbExpandToUNC without a separator at the end
// (the root stays "/"). Raises server 147 when it is empty (an empty path or
// one holding a 0 byte) or longer than kqbFolderPathMax.
std::string qbFolderIdentity(std::string_view path);

class TqbSrFolder : public TqbSelfListItem {
 public:
  // A folder for the identity form |identity| (see qbFolderIdentity), no
  // references, no transaction.
  explicit TqbSrFolder(std::string_view identity);
  ~TqbSrFolder() override;

  // qbHashShortStr of the path.
  uint32_t Hash() const { return hash_; }
  // The canonical path, at most 219 characters.
  std::string_view Path() const { return qbHeapShortStrView(path_); }
  // The id of the folder's current transaction; 0 when none.
  uint32_t Transaction() const { return transaction_; }
  // The number of open databases that use the folder.
  int32_t RefCount() const { return ref_count_; }
  // True while the folder may hold what a crash or a failure left half done
  // (a journal, a table swap): from its first use until a recovery of it
  // succeeds, and again after a failure that may leave one.
  bool NeedsRecovery() const { return needs_recovery_; }
  void SetNeedsRecovery(bool needs) { needs_recovery_ = needs; }
  // What the folder's last recovery left in place (a damaged journal or
  // marker, one naming a file another open holds): each stops the tables
  // it names (recovery.h). RefusalOf: the first that stops |table|, or
  // null.
  void SetRefusals(std::vector<TqbRecoveryRefusal> refusals) { refusals_ = std::move(refusals); }
  const TqbRecoveryRefusal* RefusalOf(std::string_view table) const;

 private:
  friend class TqbSrFolderList;
  friend class TqbSrTransaction;

  uint32_t hash_ = 0;
  uint32_t transaction_ = 0;
  qbHeapShortStr path_ = nullptr;
  int32_t ref_count_ = 0;
  bool needs_recovery_ = true;
  std::vector<TqbRecoveryRefusal> refusals_;
};

// The engine's folders, keyed by id.
class TqbSrFolderList : public TqbList {
 public:
  // The folder of |path|, made when there is none; its reference count goes
  // up by one. Raises server 147 for a path that cannot be a folder's
  // identity (qbFolderIdentity); nothing changes then.
  TqbSrFolder* AddRef(std::string_view path);
  // The position of the folder of |path|, or -1 (also for a path that cannot
  // be a folder's identity).
  int32_t Find(std::string_view path) const;
  // Counts one reference of folder |folder_id| down and frees the folder
  // when none is left. An id that names no folder here is ignored.
  void Release(uint32_t folder_id);
  // The folder with id |folder_id| / at |index|, or null.
  TqbSrFolder* FolderById(uint32_t folder_id) const;
  TqbSrFolder* FolderAt(int32_t index) const;

 private:
  int32_t FindIdentity(std::string_view identity, uint32_t hash) const;
};

class TqbSrTransaction : public TqbSelfListItem {
 public:
  // The folder's transaction goes back to 0 (when the folder is still in its
  // list and still names this transaction).
  ~TqbSrTransaction() override;

  uint32_t DatabaseId() const { return database_id_; }
  uint32_t FolderId() const { return folder_id_; }
  // The folder, or null when it has been freed meanwhile.
  TqbSrFolder* Folder() const { return folders_.FolderById(folder_id_); }

 private:
  friend class TqbSrTransactionList;
  TqbSrTransaction(TqbSrFolderList& folders, TqbSrFolder& folder, uint32_t database_id);

  TqbSrFolderList& folders_;
  uint32_t folder_id_;
  uint32_t database_id_;
};

// The engine's server transactions, keyed by id; the list owns them.
class TqbSrTransactionList : public TqbList {
 public:
  // Starts a transaction of database |database_id| on |folder| (a folder of
  // |folders|): kqbResTransactionActive when the folder has one already;
  // otherwise the new transaction is registered with the folder, inserted
  // and stored in |transaction|, and the result is kqbResSuccess. On an
  // exception nothing is left registered.
  TqbResult Begin(TqbSrFolderList& folders, TqbSrFolder& folder, uint32_t database_id,
                  TqbSrTransaction*& transaction);
  // Removes and frees transaction |id|, which frees its folder for the next
  // one; an unknown id is ignored.
  void RemoveById(uint32_t id);
  // The transaction with id |id| / at |index|, or null.
  TqbSrTransaction* TransactionById(uint32_t id) const;
  TqbSrTransaction* TransactionAt(int32_t index) const;
};

#endif  // QB_SERVER_ENGINE_FOLDERS_H_
