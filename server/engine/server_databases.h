// Server clients, sessions and databases: the objects above the cursors.
//
// For each attached client the server keeps a TqbSrClient (keyed by the
// client id: the connection's id, -1 for the engine's own configuration
// client), the client's sessions (TqbSrSession) and each session's open
// databases (TqbSrDatabase, an open folder). A session or database id is an
// engine id (TqbSelfListItem), never an address. Every object knows its
// owner, so a cursor knows its client through its database and session.
//
// Ownership is the keyed lists' (keyed_list.h): every object here sets
// leave-all-lists, so that an object freed by its owner also leaves the
// engine's lists. Freeing a client frees its sessions, a session its
// databases, a database its cursors (which release their record locks).
// A database holds one reference to its folder and returns it when freed.
//
// The database-open share rule lives here (qbCheckDatabaseShare); the
// table-open rules are the table list's (server_tables.h).
//
// Not thread-safe: used under the engine lock.
#ifndef QB_SERVER_ENGINE_SERVER_DATABASES_H_
#define QB_SERVER_ENGINE_SERVER_DATABASES_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/keyed_list.h"
#include "server/engine/folders.h"
#include "server/engine/result_codes.h"
#include "server/engine/server_configuration.h"
#include "server/engine/server_tables.h"

class TqbSrClient;
class TqbSrSession;
class TqbSrDatabase;

// The engine's clients, keyed by client id.
class TqbSrClientList : public TqbList {
 public:
  TqbSrClient* ClientAt(int32_t index) const;
  TqbSrClient* ClientById(int32_t client_id) const;
  // Removes the client (freeing it, its sessions, databases and cursors);
  // nothing for an unknown id.
  void RemoveById(int32_t client_id);
};

// A keyed list of databases (by id).
class TqbSrDatabaseList : public TqbList {
 public:
  TqbSrDatabase* DatabaseAt(int32_t index) const;
  TqbSrDatabase* DatabaseById(uint32_t id) const;
  // The first database of the list open on folder |folder_id|, or null.
  TqbSrDatabase* FindByFolder(uint32_t folder_id) const;
};

// A client's sessions, with its default and current session (kept by id, so
// that a freed session is never named).
class TqbSrSessionList : public TqbList {
 public:
  TqbSrSession* SessionAt(int32_t index) const;
  TqbSrSession* SessionById(uint32_t id) const;
  // |session| becomes the default and the current session.
  void SetDefault(TqbSrSession* session);
  // |session| becomes current; null makes the default current.
  void SetCurrent(TqbSrSession* session);
  // The current session; the default when the current one has gone; null
  // when both have.
  TqbSrSession* CurrentSession() const;
  TqbSrSession* DefaultSession() const { return SessionById(default_id_); }

 private:
  uint32_t default_id_ = 0;
  uint32_t current_id_ = 0;
};

class TqbSrSession : public TqbSelfListItem {
 public:
  // A session of |client| with no databases; it inserts itself into the
  // client's session list.
  explicit TqbSrSession(TqbSrClient& client);
  // Frees its databases.
  ~TqbSrSession() override;

  TqbSrClient& Client() const { return client_; }
  TqbSrDatabaseList& Databases() { return *databases_; }

 private:
  TqbSrClient& client_;
  std::unique_ptr<TqbSrDatabaseList> databases_;
};

class TqbSrClient : public TqbIntListItem {
 public:
  // A client |client_id| named |name| (cut to 255) with one session, which
  // is its default and current session. With |user|, the user id, names
  // (each cut to 31) and rights are copied from it; without, they stay
  // empty and the rights 0.
  TqbSrClient(int32_t client_id, const TqbUserItem* user, std::string_view name);
  // Frees its sessions (and with them their databases and cursors).
  ~TqbSrClient() override;
  // Clients freed so far in the process: a pointer to a client found before
  // is still good while this has not changed.
  static uint64_t FreedCount() { return freed_count_.load(std::memory_order_relaxed); }

  int32_t ClientId() const { return KeyValue(); }
  std::string_view Name() const { return qbHeapShortStrView(name_); }
  const std::string& UserId() const { return user_id_; }
  const std::string& FirstName() const { return first_name_; }
  const std::string& LastName() const { return last_name_; }
  uint8_t Rights() const { return rights_; }
  TqbSrSessionList& Sessions() { return *sessions_; }

 private:
  static std::atomic<uint64_t> freed_count_;
  qbHeapShortStr name_ = nullptr;
  std::unique_ptr<TqbSrSessionList> sessions_;
  std::string user_id_;
  std::string first_name_;
  std::string last_name_;
  uint8_t rights_ = 0;
};

class TqbSrDatabase : public TqbSelfListItem {
 public:
  // A database of |session| on |folder| (a folder of |folders| on which the
  // caller has taken one reference for it: the database returns it when
  // freed). Inserts itself into the session's database list.
  TqbSrDatabase(TqbSrSession& session, bool shared, bool read_write, TqbSrFolderList& folders,
                TqbSrFolder& folder);
  // Frees its cursors, then returns its folder reference. The engine rolls
  // back the database's transaction before it frees the database.
  ~TqbSrDatabase() override;

  TqbSrSession& Session() const { return session_; }
  TqbSrClient& Client() const { return session_.Client(); }
  TqbSrFolder& Folder() const { return folder_; }
  uint32_t FolderId() const { return folder_id_; }
  bool Shared() const { return shared_; }
  bool ReadWrite() const { return read_write_; }
  // The id of the database's server transaction; 0 when none.
  uint32_t Transaction() const { return transaction_; }
  void SetTransaction(uint32_t id) { transaction_ = id; }
  TqbSrCursorList& Cursors() { return *cursors_; }

 private:
  std::unique_ptr<TqbSrCursorList> cursors_;
  TqbSrFolderList& folders_;
  TqbSrFolder& folder_;
  uint32_t folder_id_;
  bool read_write_;
  TqbSrSession& session_;
  bool shared_;
  uint32_t transaction_ = 0;
};

// The share rule of a database open by |session| on |folder|: every
// database of |open_databases| (the engine's) on that folder is checked;
// when it or the new open is exclusive (|shared| False), the open is allowed
// only when that database belongs to |session| (and so to its client); else
// kqbResNeedExclusive. 0 when allowed.
TqbResult qbCheckDatabaseShare(const TqbSrDatabaseList& open_databases, const TqbSrFolder& folder,
                               const TqbSrSession& session, bool shared);

#endif  // QB_SERVER_ENGINE_SERVER_DATABASES_H_
