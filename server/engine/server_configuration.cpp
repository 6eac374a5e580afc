// The server's aliases, users, user index routines and general settings.
#include "server/engine/server_configuration.h"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "foundation/universal_names.h"
#include "platform/file_names.h"

namespace {

// Checks, builds and stores the entries of the server's configuration. An addition takes the
// configuration's padlock, lets the item's Create check the input and return null on a refusal,
// and passes the result to a list, which owns it once inserted. Lookups and removals turn the name
// into a short-string key and search under the list's own padlock, not the configuration's. An
// index routine item is stored unloaded: Load must succeed before its routines can be called, and
// Unload or destruction makes them invalid.
constexpr int32_t kMaxKeyProcIndex = 999999999;  // nine decimal digits

std::string_view CutTo(std::string_view text, size_t width) {
  return text.substr(0, std::min(text.size(), width));
}

// An alias name: 1..31 characters, none of them a separator or a control
// character (a name reaches file names and the alias script).
bool ValidAliasName(std::string_view name) {
  if (name.empty() || name.size() > kqbNameMax) return false;
  for (char c : name) {
    // The cast keeps bytes above 0x7F legal. Where char is signed, 0xE9 would be -23, fall below
    // 0x20 and be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || platform::IsPathSeparator(c)) return false;
  }
  return true;
}

// A library or routine name: 1..31 characters, no 0 byte.
bool ValidRoutineName(std::string_view name) {
  // A 0 byte would end the name early wherever it is handed on as a C string, so another library
  // or routine could be looked up.
  return !name.empty() && name.size() <= kqbNameMax && name.find('\0') == std::string_view::npos;
}

// The universal form of |folder|, or empty when it is empty or too long.
std::string UniversalFolder(std::string_view folder) {
  // Both failures come back as an empty string, so callers have one value to test. A form of 219
  // characters passes; one of 220 is refused.
  std::string universal = qbExpandToUNC(folder);
  if (universal.size() > kqbFolderPathMax) return {};
  return universal;
}

// Inserts |item| into |list|; a refused item is freed with the unique_ptr.
template <typename T>
bool InsertOwned(TqbList& list, std::unique_ptr<T> item) {
  if (!item) return false;
  // release() waits until the list has accepted the item. On a refusal or an exception the
  // unique_ptr still owns it, and after success the list is its one owner.
  if (!list.Insert(item.get())) return false;
  item.release();
  return true;
}

// Removes the item with key |key| (a short-string key pointer).
bool RemoveKey(TqbList& list, const void* key) {
  // One hold covers the search and the removal; otherwise another thread's change could shift the
  // positions and the wrong item would be removed.
  TqbLockGuard hold(list);
  const int32_t index = list.FindKeyNoLock(key);
  if (index >= 0) list.RemoveAtNoLock(index);
  return index >= 0;
}

}  // namespace

// ---- Items ---------------------------------------------------------------------------------

std::unique_ptr<TqbAliasItem> TqbAliasItem::Create(std::string_view name, std::string_view path) {
  if (!ValidAliasName(name)) return nullptr;
  std::string universal;
  // An empty path is legal and is stored empty. It is kept apart from the conversion because an
  // empty result there means a refusal.
  if (!path.empty()) {
    universal = UniversalFolder(path);
    if (universal.empty()) return nullptr;
  }
  return std::unique_ptr<TqbAliasItem>(new TqbAliasItem(name, universal));
}

TqbAliasItem::TqbAliasItem(std::string_view name, std::string_view path)
    : TqbUCStrListItem(name), path_(qbHeapShortStrNew(path)) {}

TqbAliasItem::~TqbAliasItem() {
  // The item leaves its lists before its string is freed, so that no list still leads to a
  // half-destroyed item.
  LeaveOwnerLists(true);
  qbHeapShortStrFree(path_);
}

std::unique_ptr<TqbUserItem> TqbUserItem::Create(std::string_view user_id,
                                                 std::string_view last_name,
                                                 std::string_view first_name,
                                                 uint32_t password_hash, uint8_t rights) {
  if (user_id.empty() || user_id.size() > kqbNameMax) return nullptr;
  return std::unique_ptr<TqbUserItem>(
      new TqbUserItem(user_id, last_name, first_name, password_hash, rights));
}

// The display names are cut here without an error: of a 40-character last name the first 31 are
// kept.
TqbUserItem::TqbUserItem(std::string_view user_id, std::string_view last_name,
                         std::string_view first_name, uint32_t password_hash, uint8_t rights)
    : TqbUCStrListItem(user_id),
      first_name_(qbHeapShortStrNew(CutTo(first_name, kqbNameMax))),
      last_name_(qbHeapShortStrNew(CutTo(last_name, kqbNameMax))),
      password_hash_(password_hash),
      rights_(rights) {}

TqbUserItem::~TqbUserItem() {
  LeaveOwnerLists(true);
  qbHeapShortStrFree(first_name_);
  qbHeapShortStrFree(last_name_);
}

std::string TqbKeyProcItem::KeyOf(std::string_view folder, std::string_view table, int32_t index) {
  // The range keeps the number free of a sign and at most nine digits long in the key.
  if (index < 0 || index > kMaxKeyProcIndex || !qbValidTableName(table)) return {};
  const std::string universal = UniversalFolder(folder);
  if (universal.empty()) return {};
  const std::string file = qbComposeFileName(table, kqbDataFileExt);
  if (file.empty()) return {};
  std::string key = qbJoinPath(universal, file);
  key += '|';
  key += std::to_string(index);
  // The parts can each be valid and still be too long together. A 219-character folder, one
  // separator, ".QBD", '|' and a nine-digit index take 234 characters, which leaves 21 for the
  // table name.
  if (key.size() > kqbShortStrMax) return {};
  return key;
}

std::unique_ptr<TqbKeyProcItem> TqbKeyProcItem::Create(std::string_view folder,
                                                       std::string_view table, int32_t index,
                                                       std::string_view library,
                                                       std::string_view build_key_name,
                                                       std::string_view compare_name) {
  if (!ValidRoutineName(library) || !ValidRoutineName(build_key_name) ||
      !ValidRoutineName(compare_name)) {
    return nullptr;
  }
  // A key that is not empty proves that the folder, table name and index passed their checks, so
  // the constructor does not repeat them.
  const std::string key = KeyOf(folder, table, index);
  if (key.empty()) return nullptr;
  return std::unique_ptr<TqbKeyProcItem>(new TqbKeyProcItem(
      key, UniversalFolder(folder), table, index, library, build_key_name, compare_name));
}

TqbKeyProcItem::TqbKeyProcItem(std::string_view key, std::string_view folder,
                               std::string_view table, int32_t index, std::string_view library,
                               std::string_view build_key_name, std::string_view compare_name)
    : TqbUCStrListItem(key),
      index_(index),
      library_name_(qbHeapShortStrNew(library)),
      build_key_name_(qbHeapShortStrNew(build_key_name)),
      compare_name_(qbHeapShortStrNew(compare_name)),
      folder_path_(qbHeapShortStrNew(folder)),
      table_name_(qbHeapShortStrNew(table)) {}

TqbKeyProcItem::~TqbKeyProcItem() {
  // Same order as in the other items: out of the lists first, then the library, then the strings.
  LeaveOwnerLists(true);
  Unload();
  qbHeapShortStrFree(library_name_);
  qbHeapShortStrFree(build_key_name_);
  qbHeapShortStrFree(compare_name_);
  qbHeapShortStrFree(folder_path_);
  qbHeapShortStrFree(table_name_);
}

bool TqbKeyProcItem::Load(std::string_view data_folder) {
  // The old library goes first, so a failed load leaves the item unloaded and does not fall back
  // to the earlier routines.
  Unload();
  const std::string path =
      platform::LibraryPathInFolder(data_folder, qbHeapShortStrView(library_name_));
  if (path.empty()) return false;
  std::unique_ptr<platform::DynamicLibrary> library = platform::DynamicLibrary::Open(path);
  if (!library) return false;
  void* build_key = library->Symbol(qbHeapShortStrView(build_key_name_));
  if (build_key == nullptr) return false;  // the library goes with |library|
  void* compare = library->Symbol(qbHeapShortStrView(compare_name_));
  if (compare == nullptr) return false;
  // The members are set only after both lookups succeeded, so the routines and the library are
  // present together or not at all. Moving the unique_ptr keeps the same library object, so the
  // addresses just found stay valid.
  build_key_ = reinterpret_cast<TqbUserBuildKeyProc>(build_key);
  compare_ = reinterpret_cast<TqbUserCompareProc>(compare);
  library_ = std::move(library);
  return true;
}

void TqbKeyProcItem::Unload() {
  // The routine pointers lead into the library's code, so they are cleared before the library is
  // released. Calling this on an unloaded item does nothing.
  build_key_ = nullptr;
  compare_ = nullptr;
  library_.reset();
}

// ---- Lists ---------------------------------------------------------------------------------

bool TqbAliasList::Insert(std::unique_ptr<TqbAliasItem> item) {
  return InsertOwned(list_, std::move(item));
}

bool TqbAliasList::Exists(std::string_view name) const {
  // The temporary key lives until the end of the full expression, so its pointer is good for this
  // call; it must not be stored for later use.
  return list_.ContainsKey(TqbShortStrKey(name).Ptr());
}

bool TqbAliasList::Remove(std::string_view name) {
  return RemoveKey(list_, TqbShortStrKey(name).Ptr());
}

const TqbAliasItem* TqbAliasList::Item(int32_t position) const {
  // The downcast holds because Insert is the one way into list_ and takes only alias items.
  return static_cast<const TqbAliasItem*>(list_.ItemAt(position));
}

std::string TqbAliasList::PathOf(std::string_view name) const {
  // The hold lasts until the path has been copied into the result, so the alias may be removed
  // right afterwards and the caller needs no lock.
  TqbLockGuard hold(list_);
  const int32_t index = list_.FindKeyNoLock(TqbShortStrKey(name).Ptr());
  if (index < 0) return {};
  return static_cast<const TqbAliasItem*>(list_.ItemAt(index))->Path();
}

bool TqbUserList::Insert(std::unique_ptr<TqbUserItem> item) {
  return InsertOwned(list_, std::move(item));
}

int32_t TqbUserList::Find(std::string_view user_id) const {
  return list_.FindKey(TqbShortStrKey(user_id).Ptr());
}

const TqbUserItem* TqbUserList::Item(int32_t position) const {
  return static_cast<const TqbUserItem*>(list_.ItemAt(position));
}

uint32_t TqbUserList::PasswordHash(std::string_view user_id) const {
  // No stored user is hidden by this answer, since TqbUserItem::Create refuses an empty id.
  if (user_id.empty()) return 0;
  TqbLockGuard hold(list_);
  const int32_t index = list_.FindKeyNoLock(TqbShortStrKey(user_id).Ptr());
  // The hash is read under the same hold as the search, so the position still belongs to this
  // user.
  return index >= 0 ? static_cast<const TqbUserItem*>(list_.ItemAt(index))->PasswordHash()
                    : kUnknownUser;
}

bool TqbKeyProcList::Insert(std::unique_ptr<TqbKeyProcItem> item) {
  return InsertOwned(list_, std::move(item));
}

TqbKeyProcItem* TqbKeyProcList::Item(int32_t position) const {
  return static_cast<TqbKeyProcItem*>(list_.ItemAt(position));
}

bool TqbKeyProcList::Remove(std::string_view folder, std::string_view table, int32_t index) {
  const std::string key = TqbKeyProcItem::KeyOf(folder, table, index);
  // Create refuses the same input through the same KeyOf, so no item can be stored under a refused
  // key and no search is needed.
  if (key.empty()) return false;
  return RemoveKey(list_, TqbShortStrKey(key).Ptr());
}

int32_t TqbKeyProcList::Find(std::string_view folder, std::string_view table,
                             int32_t index) const {
  const std::string key = TqbKeyProcItem::KeyOf(folder, table, index);
  if (key.empty()) return -1;
  return list_.FindKey(TqbShortStrKey(key).Ptr());
}

// ---- Configuration -------------------------------------------------------------------------

bool TqbServerConfiguration::AddAlias(std::string_view name, std::string_view path) {
  // Create runs while the padlock is held; if it raises, the guard releases the padlock on the way
  // out.
  TqbLockGuard guard(padlock_);
  return alias_list_.Insert(TqbAliasItem::Create(name, path));
}

bool TqbServerConfiguration::AddKeyProc(std::string_view folder, std::string_view table,
                                        int32_t index, std::string_view library,
                                        std::string_view build_key_name,
                                        std::string_view compare_name) {
  TqbLockGuard guard(padlock_);
  // Adding does not open the library, so a wrong library or routine name shows up only when Load
  // is called.
  return key_proc_list_.Insert(
      TqbKeyProcItem::Create(folder, table, index, library, build_key_name, compare_name));
}

bool TqbServerConfiguration::AddUser(std::string_view user_id, std::string_view last_name,
                                     std::string_view first_name, uint32_t password_hash,
                                     uint8_t rights) {
  TqbLockGuard guard(padlock_);
  // A null from Create goes straight to Insert, which answers False, so a caller cannot tell a
  // refused user id from one already present. The hash and the rights are passed on unchecked.
  return user_list_.Insert(
      TqbUserItem::Create(user_id, last_name, first_name, password_hash, rights));
}
