// The server configuration: everything the server is configured with, held
// in memory.
//
// The server engine owns one TqbServerConfiguration: the aliases (a name for
// a folder), the users who may attach to a secure server, the user-defined
// index routines of tables whose indexes have user keys, and the general
// settings (TqbGeneralInfo). It is filled at start from the configuration
// tables, the alias script and the settings file; the engine's alias
// operations change it at run time.
//
// Each list wraps one sorted TqbList, so every lookup is a binary search on
// the item's key, compared without ASCII case (a-z as A-Z, nothing else
// folded). A list owns its items: a refused insertion frees the item.
//
// Names that select something are never cut to fit: an alias name or user id
// longer than 31 characters, an alias or table folder whose universal form is
// longer than 219, or a key-procedure key longer than a short string (255) is
// refused, since a cut name would select another alias, user, folder or
// index. Names that are only shown (a user's first and last name) are cut to
// 31 characters.
//
// User index libraries are bare file names looked up in the engine's data
// folder (DataFolder: the engine's settings, TqbEngineSettings), never by
// path and never in the system's search path.
//
// Passwords are kept only as their hash (qbHashShortStr); nothing here writes
// a password or a hash to the log.
//
// Concurrency: the three Add operations take the configuration's padlock; the
// lists carry their own padlocks, which guard each single operation. A caller
// that keeps an item pointer from Item() holds the list's Lock() (or the
// configuration's, where every change goes through it) for as long as it uses
// the item. Reading the general info takes no lock.
#ifndef QB_SERVER_ENGINE_SERVER_CONFIGURATION_H_
#define QB_SERVER_ENGINE_SERVER_CONFIGURATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/client_configuration.h"
#include "foundation/elf_hash.h"
#include "foundation/keyed_list.h"
#include "foundation/memory_pools.h"
#include "foundation/padlock.h"
#include "platform/dynamic_library.h"
#include "platform/file_names.h"
#include "server/storage/buffer_manager.h"

// The routines of a user-key index, exported with C linkage by the user's
// library.
extern "C" {
// Builds the key of |record| for index |index| into |key| (|key_length|
// bytes); nonzero when a key was built, 0 when the record has no key there.
typedef uint8_t (*TqbUserBuildKeyProc)(int32_t index, const void* record, void* key,
                                       int32_t key_length);
// Negative, 0 or positive as |key1| sorts before, with or after |key2|;
// |compare_info| is the index's compare information.
typedef int32_t (*TqbUserCompareProc)(const void* key1, const void* key2,
                                      const void* compare_info);
}

// The general settings. Most are only loaded, changed by settings and saved;
// the server acts on secure (attach and rights checks), use_encryption
// (marking new table files) and read_only_configuration (the configuration
// writers do nothing).
struct TqbGeneralInfo {
  std::string server_name;  // at most 31 characters
  int32_t max_ram_pages = 500;
  TqbProtocolClass protocol = TqbProtocolClass::kSingleUser;
  // Port fields as in the client configuration record, from which their
  // defaults come.
  int32_t tcp_port = qbClientConfig.tcp_port;
  int32_t udp_server_port = qbClientConfig.udp_server_port;
  int32_t udp_client_port = qbClientConfig.udp_client_port;
  int32_t ipx_server_socket = qbClientConfig.ipx_server_socket;
  int32_t ipx_client_socket = qbClientConfig.ipx_client_socket;
  int32_t spx_socket = qbClientConfig.spx_socket;
  bool secure = false;  // logins required
  bool auto_up = false;
  bool auto_minimise = false;
  bool debug_log = false;
  bool broadcasts = true;
  bool use_encryption = false;
  bool read_only_configuration = false;
  int32_t last_message_interval = 5000;  // ms
  int32_t keep_alive_interval = 2500;    // ms
  int32_t keep_alive_retries = 5;
  // The page cache's ceiling in MB (not stored in "QBSInfo"): the engine's
  // settings', else the default, until the settings file's CACHEMB changes
  // it.
  int32_t cache_megabytes = qbDefaultCacheMegabytes();
};

// An alias: a name (the key) for a folder path.
class TqbAliasItem : public TqbUCStrListItem {
 public:
  // Null (refused) when |name| is empty, longer than 31 characters, or holds
  // '/', '\' or a control character, or when |path| is not empty and its
  // universal form (qbExpandToUNC) is empty or longer than 219 characters.
  // The path may name any folder, existing or not.
  static std::unique_ptr<TqbAliasItem> Create(std::string_view name, std::string_view path);
  ~TqbAliasItem() override;

  std::string Name() const { return KeyText(); }
  // The universal form of the path given.
  std::string Path() const { return std::string(qbHeapShortStrView(path_)); }

 private:
  TqbAliasItem(std::string_view name, std::string_view path);

  qbHeapShortStr path_ = nullptr;
};

// A user who may attach to a secure server, keyed by the user id.
class TqbUserItem : public TqbUCStrListItem {
 public:
  // Null (refused) when |user_id| is empty or longer than 31 characters. The
  // names are cut to 31 characters. |password_hash| is qbHashShortStr of the
  // password; |rights| holds the bits 1, 2, 4, 8 and 16.
  static std::unique_ptr<TqbUserItem> Create(std::string_view user_id, std::string_view last_name,
                                             std::string_view first_name, uint32_t password_hash,
                                             uint8_t rights);
  ~TqbUserItem() override;

  std::string UserId() const { return KeyText(); }
  std::string FirstName() const { return std::string(qbHeapShortStrView(first_name_)); }
  std::string LastName() const { return std::string(qbHeapShortStrView(last_name_)); }
  uint32_t PasswordHash() const { return password_hash_; }
  uint8_t Rights() const { return rights_; }

 private:
  TqbUserItem(std::string_view user_id, std::string_view last_name, std::string_view first_name,
              uint32_t password_hash, uint8_t rights);

  qbHeapShortStr first_name_ = nullptr;
  qbHeapShortStr last_name_ = nullptr;
  uint32_t password_hash_ = 0;
  uint8_t rights_ = 0;
};

// The user routines of one user-key index of one table, and the library that
// exports them. Keyed by "<folder>/<TABLE>.QBD|<index>": the universal form
// of the folder, the table's data file name and the index number in decimal.
class TqbKeyProcItem : public TqbUCStrListItem {
 public:
  // The key for (folder, table, index), or empty when refused: the folder's
  // universal form is empty or longer than 219 characters, the table name is
  // not a valid table name, the index number is outside 0..999999999, or the
  // key would exceed 255 characters. A relative folder is taken from the
  // current folder, so one table is found however its folder is written.
  static std::string KeyOf(std::string_view folder, std::string_view table, int32_t index);

  // Null (refused) when KeyOf refuses, or when the library or either routine
  // name is empty or longer than 31 characters. Nothing is loaded yet.
  static std::unique_ptr<TqbKeyProcItem> Create(std::string_view folder, std::string_view table,
                                                int32_t index, std::string_view library,
                                                std::string_view build_key_name,
                                                std::string_view compare_name);
  // Unloads the library.
  ~TqbKeyProcItem() override;

  // Unloads, then loads the library (a bare file name, found in
  // |data_folder|; see platform::LibraryPathInFolder) and looks up the
  // build-key routine, then the compare routine. True when both are found;
  // otherwise nothing stays loaded and the answer is False.
  bool Load(std::string_view data_folder);
  // Frees the library if loaded; clears the handle and both routines.
  void Unload();
  bool Loaded() const { return library_ != nullptr; }

  int32_t IndexNumber() const { return index_; }
  std::string LibraryName() const { return std::string(qbHeapShortStrView(library_name_)); }
  std::string BuildKeyName() const { return std::string(qbHeapShortStrView(build_key_name_)); }
  std::string CompareName() const { return std::string(qbHeapShortStrView(compare_name_)); }
  // The universal form of the folder given.
  std::string FolderPath() const { return std::string(qbHeapShortStrView(folder_path_)); }
  std::string TableName() const { return std::string(qbHeapShortStrView(table_name_)); }
  // The routines; null while not loaded.
  TqbUserBuildKeyProc BuildKeyRoutine() const { return build_key_; }
  TqbUserCompareProc CompareRoutine() const { return compare_; }

 private:
  TqbKeyProcItem(std::string_view key, std::string_view folder, std::string_view table,
                 int32_t index, std::string_view library, std::string_view build_key_name,
                 std::string_view compare_name);

  int32_t index_ = 0;
  qbHeapShortStr library_name_ = nullptr;
  TqbUserBuildKeyProc build_key_ = nullptr;
  qbHeapShortStr build_key_name_ = nullptr;
  TqbUserCompareProc compare_ = nullptr;
  qbHeapShortStr compare_name_ = nullptr;
  qbHeapShortStr folder_path_ = nullptr;
  qbHeapShortStr table_name_ = nullptr;
  std::unique_ptr<platform::DynamicLibrary> library_;
};

// The password that the built-in administrator gets when the server creates
// it (a setting of the server; only its hash is kept).
inline constexpr std::string_view kqbDefaultAdminPassword = "Morvikandu";

// The aliases, sorted by name without ASCII case.
class TqbAliasList {
 public:
  TqbAliasList() = default;
  TqbAliasList(const TqbAliasList&) = delete;
  TqbAliasList& operator=(const TqbAliasList&) = delete;

  // True when |item| was inserted in key order; False (the item is freed)
  // when it is null or an alias of that name is present.
  bool Insert(std::unique_ptr<TqbAliasItem> item);
  bool Exists(std::string_view name) const;
  int32_t Count() const { return list_.Count(); }
  // True when the alias was present and is removed.
  bool Remove(std::string_view name);
  void Clear() { list_.Clear(); }
  // The alias at |position|; null outside 0..Count-1.
  const TqbAliasItem* Item(int32_t position) const;
  // The path of alias |name|; empty when there is no such alias.
  std::string PathOf(std::string_view name) const;
  void Lock() const { list_.Lock(); }
  void Unlock() const { list_.Unlock(); }

 private:
  TqbList list_;
};

// The users, sorted by user id without ASCII case.
class TqbUserList {
 public:
  // The answer of PasswordHash for a user id that is not in the list; no
  // password hashes to it (a hash never has its top four bits set).
  static constexpr uint32_t kUnknownUser = 0xFFFFFFFFu;

  TqbUserList() = default;
  TqbUserList(const TqbUserList&) = delete;
  TqbUserList& operator=(const TqbUserList&) = delete;

  // True when |item| was inserted in key order; False (the item is freed)
  // when it is null or a user with that id is present.
  bool Insert(std::unique_ptr<TqbUserItem> item);
  bool Exists(std::string_view user_id) const { return Find(user_id) >= 0; }
  // The position of |user_id|, or -1.
  int32_t Find(std::string_view user_id) const;
  int32_t Count() const { return list_.Count(); }
  void Clear() { list_.Clear(); }
  const TqbUserItem* Item(int32_t position) const;
  // 0 for an empty user id, kUnknownUser for a user id not in the list, else
  // the user's stored password hash.
  uint32_t PasswordHash(std::string_view user_id) const;
  void Lock() const { list_.Lock(); }
  void Unlock() const { list_.Unlock(); }

 private:
  TqbList list_;
};

// The user index routines, sorted by their keys without ASCII case.
class TqbKeyProcList {
 public:
  TqbKeyProcList() = default;
  TqbKeyProcList(const TqbKeyProcList&) = delete;
  TqbKeyProcList& operator=(const TqbKeyProcList&) = delete;

  // True when |item| was inserted in key order; False (the item is freed)
  // when it is null or an item with that key is present.
  bool Insert(std::unique_ptr<TqbKeyProcItem> item);
  // Frees every item, unloading its library.
  void Clear() { list_.Clear(); }
  int32_t Count() const { return list_.Count(); }
  TqbKeyProcItem* Item(int32_t position) const;
  // By (folder, table, index), the key formed as TqbKeyProcItem::KeyOf does;
  // a refused key is never found.
  bool Remove(std::string_view folder, std::string_view table, int32_t index);
  bool Exists(std::string_view folder, std::string_view table, int32_t index) const {
    return Find(folder, table, index) >= 0;
  }
  int32_t Find(std::string_view folder, std::string_view table, int32_t index) const;
  void Lock() const { list_.Lock(); }
  void Unlock() const { list_.Unlock(); }

 private:
  TqbList list_;
};

class TqbServerConfiguration : public TqbObject {
 public:
  // Empty lists; the general info holds its defaults. |data_folder| is the
  // engine's (TqbEngineSettings::data_folder).
  explicit TqbServerConfiguration(std::string data_folder = platform::ProgramFolder())
      : data_folder_(std::move(data_folder)) {}
  // Frees the user list, the key-procedure list (unloading every library),
  // the alias list and the padlock, in that order.
  ~TqbServerConfiguration() override = default;

  // The folder of the configuration tables, the alias script and the user
  // index libraries; set at construction.
  const std::string& DataFolder() const { return data_folder_; }

  // To read and change in place.
  TqbGeneralInfo& GeneralInfo() { return general_info_; }
  TqbAliasList& AliasList() { return alias_list_; }
  TqbUserList& UserList() { return user_list_; }
  TqbKeyProcList& KeyProcList() { return key_proc_list_; }

  // Each takes the padlock, makes the item and inserts it. True when added;
  // False when an item with its key is present or the item's Create refuses
  // the input. Exceptions (std::bad_alloc) pass on with nothing added.
  bool AddAlias(std::string_view name, std::string_view path);
  bool AddKeyProc(std::string_view folder, std::string_view table, int32_t index,
                  std::string_view library, std::string_view build_key_name,
                  std::string_view compare_name);
  bool AddUser(std::string_view user_id, std::string_view last_name, std::string_view first_name,
               uint32_t password_hash, uint8_t rights);

  // The hash (qbHashShortStr) of the password that the built-in
  // administrator gets when the server creates it; at first that of
  // kqbDefaultAdminPassword. The password itself is never kept.
  uint32_t DefaultAdminPasswordHash() const { return default_admin_password_hash_; }
  void SetDefaultAdminPassword(std::string_view password) {
    default_admin_password_hash_ = qbHashShortStr(password);
  }

  // The configuration's padlock.
  void Lock() { padlock_.Lock(); }
  void Unlock() { padlock_.Unlock(); }
  TqbPadLock& Padlock() { return padlock_; }

 private:
  const std::string data_folder_;
  TqbPadLock padlock_;
  TqbAliasList alias_list_;
  TqbGeneralInfo general_info_;
  TqbKeyProcList key_proc_list_;
  TqbUserList user_list_;
  uint32_t default_admin_password_hash_ = qbHashShortStr(kqbDefaultAdminPassword);
};

#endif  // QB_SERVER_ENGINE_SERVER_CONFIGURATION_H_
