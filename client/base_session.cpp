// The base session: database descriptors, error information, information
// records, OEM and ANSI, and the base answers.
#include "client/base_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/bde_support.h"
#include "client/client_strings.h"
#include "client/config_records.h"
#include "client/database_lists.h"
#include "foundation/format.h"
#include "foundation/low_level.h"
#include "platform/code_pages.h"
#include "platform/user_name.h"

namespace {

// The text of |text| (nil: empty), read up to its NUL.
std::string_view TextOf(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// Converts |length| bytes from |source| into |destination| with |convert|
// (a platform buffer conversion, which takes the same buffer or two apart).
// Buffers that overlap without being the same go through a copy.
template <class Convert>
void ConvertBytes(Convert convert, const char* source, char* destination, uint32_t length) {
  // The addresses are compared as integers because ordering pointers into unrelated arrays has no
  // dependable result in C++.
  const auto from = reinterpret_cast<uintptr_t>(source);
  const auto to = reinterpret_cast<uintptr_t>(destination);
  // Both ranges are half open, so buffers that merely touch count as apart. With a source at 100
  // and a length of 10, a destination at 110 is converted directly, while one at 105 fails all
  // three tests and goes through the copy.
  const bool apart = from == to || from + length <= to || to + length <= from;
  if (apart) {
    convert(source, destination, length);
    return;
  }
  // The whole source is saved before the first write, since a direct conversion could overwrite
  // source bytes it has not read yet.
  std::vector<char> copy(source, source + length);
  convert(copy.data(), destination, length);
}

}  // namespace

// ---- TDatabaseDescCache -----------------------------------------------------

TDatabaseDescCache::TDatabaseDescCache(TqbCreateKey key, TBapiListItem* session, const DBDesc& desc,
                                       TGraniteCollection* cache)
    : TBapiListItem(key, session, cache), desc_(desc) {}

// ---- TBaseSession: life and shared state ------------------------------------

TBaseSession::TBaseSession(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
                           const char* name, const char* net_dir)
    : TBapiListItem(key, owner, collection) {
  // A longer name is cut at kqbSessionNameMax, not refused, and strnlen never reads past that
  // limit, so a name without a NUL inside it is still handled. A null name leaves name_ as it was
  // initialised.
  if (name != nullptr) name_.assign(name, strnlen(name, kqbSessionNameMax));
  const std::string_view dir = TextOf(net_dir);
  // A constructor has no result to return, so a directory that is too long is reported through
  // SetError. The object still exists afterwards, with its name set and neither directory
  // assigned.
  if (dir.size() > DBIMAXPATHLEN) {
    SetError(kqbResInvalidDirectory);
    return;
  }
  net_dir_.assign(dir);
  // The private directory starts out equal to the net directory and stays so until SetPrivateDir
  // replaces it.
  private_dir_.assign(dir);
}

// Databases go first and configuration records last. The tables made by OpenDatabaseList are given
// a pointer to cfg_records_, so the list cursors have to be gone before those records are freed.
void TBaseSession::Teardown() noexcept {
  databases_.FreeAllItems();
  list_cursors_.FreeAllItems();
  desc_cache_.FreeAllItems();
  cfg_records_.FreeAllItems();
}

// Membership is decided by the pointer itself, looked up in this session's own collection. Null,
// or a database held by another session, gives false; CloseDatabase relies on this before it frees
// anything.
bool TBaseSession::HoldsDatabase(const TBaseDatabase* database) const {
  return database != nullptr && databases_.IndexOf(database) >= 0;
}

// A null directory is taken as empty and clears the setting. A text of exactly DBIMAXPATHLEN
// characters is still accepted, and a refused one leaves the previous directory in place.
TqbResult TBaseSession::SetPrivateDir(const char* dir) {
  const std::string_view text = TextOf(dir);
  if (text.size() > DBIMAXPATHLEN) return Done(kqbResInvalidDirectory);
  private_dir_.assign(text);
  return Done(kqbResSuccess);
}

// The collection that holds this session is taken as the list of all sessions, so the count
// includes this one. A session without an owning collection answers 0.
uint16_t TBaseSession::SessionCount() const {
  const TGraniteCollection* sessions = OwningCollection();
  return sessions == nullptr ? 0 : static_cast<uint16_t>(sessions->Count());
}

// Keeps the name that could not be resolved together with its code, so that GetErrorInfo can later
// show the name next to the matching error. A null name is stored as empty text, and a long one is
// cut to DBIMAXMSGLEN.
TqbResult TBaseSession::Unresolved(const char* name, TqbResult code) {
  error_context_.assign(TextOf(name).substr(0, DBIMAXMSGLEN));
  error_context_code_ = code;
  return Done(code);
}

// ---- Properties -------------------------------------------------------------

TqbResult TBaseSession::GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) {
  // The length is cleared first, so the failure returns below report zero bytes written.
  length = 0;
  if (prop == kqbPropSessionCurrentDir) {
    // With an error_code argument a failing current_path reports through it, where the plain form
    // would throw.
    std::error_code error;
    const std::string dir = std::filesystem::current_path(error).string();
    if (error) return kqbResInvalidDirectory;
    // The terminating NUL counts towards the size: a directory of 10 characters needs max_length
    // to be at least 11. Passing this test also means that the size fits the 16-bit length set
    // below.
    if (value == nullptr || dir.size() + 1 > max_length) return kqbResInvalidParameter;
    std::memcpy(value, dir.c_str(), dir.size() + 1);
    length = static_cast<uint16_t>(dir.size() + 1);
    return kqbResSuccess;
  }
  if (prop == kqbPropSessionValue) {
    if (value == nullptr || max_length < sizeof prop_value_) return kqbResInvalidParameter;
    // Copying by bytes puts no alignment demand on the caller's buffer.
    std::memcpy(value, &prop_value_, sizeof prop_value_);
    length = sizeof prop_value_;
    return kqbResSuccess;
  }
  return TBapiListItem::GetProp(prop, value, max_length, length);
}

TqbResult TBaseSession::SetProp(uint32_t prop, uint32_t value) {
  // Of the two properties GetProp answers here, only this one can be set; the current directory
  // goes on to the base class like any other property.
  if (prop == kqbPropSessionValue) {
    prop_value_ = value;
    return kqbResSuccess;
  }
  return TBapiListItem::SetProp(prop, value);
}

// ---- Tag, reserved slots, errors ---------------------------------------------

TqbResult TBaseSession::SetSessionTag(uint16_t tag) {
  tag_ = tag;
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::ReservedC() {
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetErrorEntry(uint16_t entry, uint32_t& native_error, char*) {
  const TqbResult native = qbNativeErrorCode();
  // Only entry 1 can carry an error. For another entry, or when there is no native code, the
  // answer is success and native_error keeps whatever the caller had in it.
  if (entry != 1 || native == kqbNoResultCode) return Done(kqbResSuccess);
  native_error = native;
  // The native code is both stored and returned, so a result other than success here means that an
  // entry was found, not that the call failed.
  return Done(native);
}

TqbResult TBaseSession::GetErrorString(TqbResult code, char* buffer) {
  return qbGetErrorString(code, buffer);
}

TqbResult TBaseSession::GetErrorContext(int16_t, char*) {
  return NotSupported(TqbCallWord::kGetErrorContext);
}

TqbResult TBaseSession::GetErrorInfo(bool, DBIErrInfo& info) {
  info = DBIErrInfo{};
  // The last code is read before anything else, because the error text and both context lines
  // below are derived from it.
  info.iError = qbLastErrorCode();
  GetErrorString(info.iError, info.szErrCode);
  qbPutText(info.szContext[0],
            Format(qbClientText(kqbTxtErrorContext), {static_cast<int32_t>(info.iError)}));
  // The stored name is shown only while the last error still has the code it was stored with. If
  // an unknown database was recorded and the last error is now kqbResInvalidHandle, the second
  // context line stays empty.
  if (!error_context_.empty() && error_context_code_ == info.iError) {
    qbPutText(info.szContext[1], error_context_);
  }
  return Done(kqbResSuccess);
}

// ---- Information records -----------------------------------------------------

TqbResult TBaseSession::FillSesInfo(SESInfo& info) {
  info = SESInfo{};
  info.iSession = static_cast<uint16_t>(IndexInOwner());
  qbPutText(info.szName, name_);
  info.iDatabases = static_cast<uint16_t>(databases_.Count());
  // The sum is kept in 32 bits and clamped at the end. Two databases with 40000 and 30000 cursors
  // give 70000, reported as 65535; a bare cast to 16 bits would give 4464.
  uint32_t cursors = 0;
  for (int32_t i = 0; i < databases_.Count(); ++i) {
    const auto* database = dynamic_cast<const TBaseDatabase*>(databases_.ItemAt(i));
    // An item that is not a TBaseDatabase makes the cast yield null and adds nothing to the
    // cursors, though it is still counted in iDatabases.
    if (database != nullptr) cursors += static_cast<uint32_t>(database->Cursors().Count());
  }
  info.iCursors = static_cast<uint16_t>(cursors > 0xFFFF ? 0xFFFF : cursors);
  qbPutText(info.szNetDir, net_dir_);
  qbPutText(info.szPrivDir, private_dir_);
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::ReservedCount(uint32_t& value) {
  value = 0;
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::ClearInfoRecord(uint16_t, void* record) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  // The record kind is ignored and a fixed number of bytes is cleared, so the caller's buffer must
  // hold at least kqbInfoRecordClearSize bytes whatever record it stands for.
  std::memset(record, 0, kqbInfoRecordClearSize);
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::ReservedD() {
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::ReservedE() {
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetSysVersion(SYSVersion& version) {
  version = SYSVersion{};
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetSysConfig(SYSConfig& config) {
  config = SYSConfig{};
  config.bLocalShare = 1;
  config.bNetShare = 1;
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetClientInfo(CLIENTInfo& info) {
  info = CLIENTInfo{};
  info.iSessions = SessionCount();
  // The working directory given here is the session's net directory, not the process directory
  // that GetProp reads.
  qbPutText(info.szWorkingDir, net_dir_);
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::DriverLimit() {
  return Done(kqbResTooManyDrivers);
}

TqbResult TBaseSession::GetSysInfo(SYSInfo& info) {
  info = SYSInfo{};
  info.iSessions = SessionCount();
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetSesInfo(SESInfo& info) {
  // FillSesInfo clears the record and fills the shared part, so the lock wait has to be added
  // after it.
  if (FillSesInfo(info) != kqbResSuccess) return LastError();
  info.iLockWait = lock_wait_;
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetNetUserName(char* buffer) {
  if (buffer == nullptr) return Done(kqbResInvalidParameter);
  // The name is cut to DBIMAXNAMELEN and its NUL is copied too, so the buffer must have room for
  // DBIMAXNAMELEN + 1 bytes.
  const std::string name = platform::EffectiveUserName().substr(0, DBIMAXNAMELEN);
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return Done(kqbResSuccess);
}

// ---- Database descriptors ----------------------------------------------------

std::string TBaseSession::GetDriverName() {
  return qbClientText(kqbTxtDriverName).substr(0, kqbShortStrMax);
}

void TBaseSession::SetDescType(bool keep_type, DBDesc& desc) {
  // With keep_type the type read from the database list survives, which OpenDatabase asks for.
  // Without it the type is replaced by the standard text, as for folders and cached descriptors.
  if (!keep_type) qbPutText(desc.szDbType, qbClientText(kqbTxtStandard));
}

TqbResult TBaseSession::FolderDesc(const char* name, DBDesc& desc) {
  // Clearing first means that a folder refused for its length comes back as an empty descriptor.
  desc = DBDesc{};
  const std::string folder = qbAddBackslash(name);
  // The length is measured after qbAddBackslash, so the limit applies to the very text stored in
  // szPhyName.
  if (folder.size() > DBIMAXPATHLEN) return kqbResInvalidDirectory;
  const std::string path_word = qbClientText(kqbTxtPath);
  // A folder has no alias of its own, so the same fixed word serves as name and description; only
  // szPhyName tells one folder from another.
  qbPutText(desc.szName, path_word);
  qbPutText(desc.szText, path_word);
  qbPutText(desc.szPhyName, folder);
  SetDescType(false, desc);
  return kqbResSuccess;
}

bool TBaseSession::FindInDatabaseList(const char* name, DBDesc& desc) {
  desc = DBDesc{};
  TGraniteOwned<TBaseTable> list;
  // OpenDatabaseList hands out a cursor the caller has to free. Placing it in an owner releases it
  // on each way out of this method, including the early return on a match.
  qbOwnHandedOut([&](TBaseTable*& cursor) { return OpenDatabaseList(cursor); }, list);
  if (list == nullptr) return false;
  // A row is a DBDesc; a list whose records are larger gets room for them.
  std::vector<uint8_t> row(std::max<size_t>(list->GetRecordSize(), sizeof(DBDesc)));
  const std::string_view wanted(name);
  while (list->GetNextRecord(dbiNOLOCK, row.data(), nullptr) == kqbResSuccess) {
    // The copy takes sizeof(DBDesc) bytes whatever the record size is, which is why the row buffer
    // is never smaller than that.
    std::memcpy(&desc, row.data(), sizeof desc);
    // The comparison ignores case and is bounded by the field size, so a name that fills the whole
    // field without a NUL is not read past its end. The first match wins, and desc already holds
    // its row.
    if (qbSameTextNoCase(qbTextWithin(desc.szName, sizeof desc.szName), wanted)) return true;
  }
  // The loop leaves the last row that did not match in desc, so it is wiped before reporting that
  // nothing was found.
  desc = DBDesc{};
  return false;
}

TqbResult TBaseSession::GetDatabaseDesc(const char* name, DBDesc& desc, bool keep_type) {
  // The name kept from an earlier failure is dropped before the new lookup, so it cannot appear
  // beside an error it does not belong to.
  error_context_.clear();
  if (name == nullptr) {
    desc = DBDesc{};
    return Unresolved(name, kqbResUnknownDatabase);
  }
  // Path names are settled before the list is opened, so a folder never needs an entry in the
  // database list.
  if (qbIsPathName(name, true)) {
    const TqbResult result = FolderDesc(name, desc);
    // FolderDesc returns a bare code; the failing name is recorded here, through Unresolved.
    return result == kqbResSuccess ? Done(result) : Unresolved(name, result);
  }
  if (!FindInDatabaseList(name, desc)) return Unresolved(name, kqbResUnknownDatabase);
  SetDescType(keep_type, desc);
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetCachedDatabaseDesc(const char* name, DBDesc& desc) {
  // An empty name is refused here as well as null, whereas GetDatabaseDesc itself refuses only
  // null.
  if (name == nullptr || *name == '\0') return Unresolved(name, kqbResUnknownDatabase);
  // Folder descriptors are worked out from the name alone, so they bypass the cache.
  if (qbIsPathName(name, true)) return GetDatabaseDesc(name, desc, false);
  const std::string_view wanted(name);
  for (int32_t i = 0; i < desc_cache_.Count(); ++i) {
    const auto* cached = dynamic_cast<const TDatabaseDescCache*>(desc_cache_.ItemAt(i));
    if (cached == nullptr) continue;
    const DBDesc& found = cached->Desc();
    if (qbSameTextNoCase(qbTextWithin(found.szName, sizeof found.szName), wanted)) {
      desc = found;
      return kqbResSuccess;
    }
  }
  // Only successful lookups are cached; an unknown name is searched for again on the next call.
  // Nothing here removes an entry before Teardown, so later changes to the configuration records
  // do not reach a descriptor already cached.
  if (GetDatabaseDesc(name, desc, false) == kqbResSuccess) {
    // The result can be dropped because the new item is created into desc_cache_, which Teardown
    // frees.
    qbCreate<TDatabaseDescCache>(this, desc, &desc_cache_);
  }
  return LastError();
}

// ---- Databases and lists -----------------------------------------------------

TqbResult TBaseSession::OpenDatabaseDesc(const DBDesc&, DBIOpenMode, DBIShareMode, const char*,
                                         uint16_t, const FLDDesc*, const uint8_t*,
                                         TBaseDatabase*& database) {
  // The base session opens no database itself: even a descriptor that OpenDatabase resolved
  // properly ends here in kqbResInvalidHandle with a null database.
  database = nullptr;
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseSession::OpenDatabase(const char* name, const char*, DBIOpenMode open_mode,
                                     DBIShareMode share_mode, const char* password,
                                     uint16_t option_count, const FLDDesc* option_descs,
                                     const uint8_t* option_values, TBaseDatabase*& database) {
  // Cleared before any check, so each failing return leaves the caller with null.
  database = nullptr;
  if (name == nullptr) return Unresolved(name, kqbResUnknownDatabase);
  DBDesc desc{};
  // The descriptor is read afresh instead of from the cache, since cached ones have had their type
  // overwritten and keep_type is needed here.
  if (GetDatabaseDesc(name, desc, true) != kqbResSuccess) return LastError();
  return OpenDatabaseDesc(desc, open_mode, share_mode, password, option_count, option_descs,
                          option_values, database);
}

TqbResult TBaseSession::OpenDatabaseList(TBaseTable*& cursor) {
  cursor = nullptr;
  const std::string type_name = GetDriverName();
  const std::string table_name = qbClientText(kqbTxtDbList);
  // The table is given cfg_records_ as its source and is created into list_cursors_, so Teardown
  // can still reach a cursor that the caller never released.
  TGraniteOwned<TBaseTable> list(qbCreate<TRegDBListTable>(
      this, type_name.c_str(), table_name.c_str(), &cfg_records_, &list_cursors_));
  const TqbResult result = list->Open();
  // The cursor is handed out even when Open failed, so a caller must take charge of it whatever
  // the result says.
  cursor = list.release();
  return Done(result);
}

TqbResult TBaseSession::CloseDatabase(TBaseDatabase*& database) {
  // The pointer is freed only after it was found among this session's databases. Closing null or a
  // foreign pointer gives kqbResInvalidHandle and leaves the caller's variable unchanged.
  if (!HoldsDatabase(database)) return Done(kqbResInvalidHandle);
  TGraniteObject::Free(database);
  database = nullptr;
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetLdObj(TBaseTable*, void*& locale) {
  // The caller receives the address of a member, so it is valid only as long as the session lives
  // and must not be freed.
  locale = &locale_object_;
  return Done(kqbResSuccess);
}

TqbResult TBaseSession::GetTableOpenCount(TBaseDatabase* database, const char* table_name,
                                          const char* driver_type, uint16_t& count) {
  count = 0;
  // The database only has to be non-null; the loop below then asks each database of the session,
  // not just this one.
  if (database == nullptr) return Done(kqbResInvalidHandle);
  uint32_t sum = 0;
  bool counted = false;
  // This is the answer when the session holds no databases at all.
  TqbResult last = kqbResNoSuchTable;
  for (int32_t i = 0; i < databases_.Count(); ++i) {
    auto* each = dynamic_cast<TBaseDatabase*>(databases_.ItemAt(i));
    if (each == nullptr) continue;
    uint16_t found = 0;
    last = each->CountOpenCursors(table_name, driver_type, found);
    SetError(last);
    // A failing database is passed over, and one success is enough for the whole call. Answers of
    // 2, a failure and 3 give a count of 5 with success; if all of them fail, the code of the last
    // one is returned.
    if (last != kqbResSuccess) continue;
    counted = true;
    sum += found;
  }
  // The sum is held at 65535 so that it cannot wrap round to a small count.
  count = static_cast<uint16_t>(sum > 0xFFFF ? 0xFFFF : sum);
  return Done(counted ? kqbResSuccess : last);
}

// ---- OEM and ANSI ------------------------------------------------------------

TqbResult TBaseSession::NativeToAnsi(void*, char* ansi, const char* native, uint32_t length,
                                     BOOL16& data_loss) {
  // The flag is cleared and not set again below, so a conversion never reports lost characters.
  data_loss = 0;
  SetError(kqbResSuccess);
  // A zero length is accepted before the pointers are looked at, so null buffers are allowed with
  // it.
  if (length == 0) return kqbResSuccess;
  if (ansi == nullptr || native == nullptr) return Done(kqbResInvalidParameter);
  if (copy_instead_of_oem_to_ansi_) {
    // The plain copy has to cope with overlapping buffers as ConvertBytes does, hence memmove and
    // not memcpy.
    std::memmove(ansi, native, length);
  } else {
    ConvertBytes([](const char* s, char* d, size_t n) { platform::OemToAnsiBuff(s, d, n); }, native,
                 ansi, length);
  }
  return kqbResSuccess;
}

TqbResult TBaseSession::AnsiToNative(void*, char* native, const char* ansi, uint32_t length,
                                     BOOL16& data_loss) {
  data_loss = 0;
  SetError(kqbResSuccess);
  if (length == 0) return kqbResSuccess;
  if (ansi == nullptr || native == nullptr) return Done(kqbResInvalidParameter);
  // This direction has its own switch, separate from the one NativeToAnsi tests, so plain copying
  // can be on for one and off for the other.
  if (copy_instead_of_ansi_to_oem_) {
    std::memmove(native, ansi, length);
  } else {
    ConvertBytes([](const char* s, char* d, size_t n) { platform::AnsiToOemBuff(s, d, n); }, ansi,
                 native, length);
  }
  return kqbResSuccess;
}

// ---- Configuration records ---------------------------------------------------

TqbResult TBaseSession::CfgGetRecord(hDBICfg, const char* path, uint16_t& count, FLDDesc* descs,
                                     uint8_t* values) {
  // The configuration handle is ignored. Reading, adding, modifying and dropping all work on this
  // session's cfg_records_, the same collection that OpenDatabaseList passes to its table, so
  // changes made through these calls concern the database list too.
  return qbCfgGetRecord(cfg_records_, path, count, descs, values);
}

TqbResult TBaseSession::CfgAddRecord(hDBICfg, const char* path, uint16_t count,
                                     const FLDDesc* descs, const uint8_t* values) {
  return qbCfgAddRecord(*this, cfg_records_, path, count, descs, values);
}

TqbResult TBaseSession::CfgModifyRecord(hDBICfg, const char* path, uint16_t count,
                                        const FLDDesc* descs, const uint8_t* values) {
  return qbCfgModifyRecord(cfg_records_, path, count, descs, values);
}

TqbResult TBaseSession::CfgDropRecord(hDBICfg, const char* path) {
  return qbCfgDropRecord(cfg_records_, path);
}

// ---- Not supported -----------------------------------------------------------

TqbResult TBaseSession::OpenTableTypesList(const char*, TBaseTable*& cursor) {
  // In this group, output cursors and handles are reset before the refusal, so a caller that
  // overlooks the result does not go on with a stale value.
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenTableTypesList);
}

TqbResult TBaseSession::GetTableTypeDesc(const char*, const char*, TBLType*) {
  return NotSupported(TqbCallWord::kGetTableTypeDesc);
}

TqbResult TBaseSession::OpenFieldTypesList(const char*, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenFieldTypesList);
}

TqbResult TBaseSession::GetFieldTypeDesc(const char*, const char*, const char*, FLDType*) {
  return NotSupported(TqbCallWord::kGetFieldTypeDesc);
}

TqbResult TBaseSession::OpenIndexTypesList(const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenIndexTypesList);
}

TqbResult TBaseSession::OpenLdList(TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenLdList);
}

TqbResult TBaseSession::GetLdName(const char*, const char*, char*) {
  return NotSupportedSilent(TqbCallWord::kGetLdName);
}

TqbResult TBaseSession::AddPassword(const char*) {
  return NotSupported(TqbCallWord::kAddPassword);
}

TqbResult TBaseSession::DropPassword(const char*) {
  return NotSupported(TqbCallWord::kDropPassword);
}

TqbResult TBaseSession::OpenFieldXlt(const char*, const char*, const FLDDesc*, const char*,
                                     const char*, FLDDesc*, BOOL16&, hDBIXlt& translation) {
  translation = hDBIXlt{};
  return NotSupported(TqbCallWord::kOpenFieldXlt);
}

TqbResult TBaseSession::TranslateField(hDBIXlt, const void*, void*) {
  return NotSupported(TqbCallWord::kTranslateField);
}

TqbResult TBaseSession::CloseFieldXlt(hDBIXlt) {
  return NotSupported(TqbCallWord::kCloseFieldXlt);
}

TqbResult TBaseSession::OpenUserList(TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenUserList);
}

TqbResult TBaseSession::RegisterCallBack(hDBICur, CBType, uint32_t, uint16_t, void*,
                                         pfDBICallBack) {
  return NotSupportedSilent(TqbCallWord::kRegisterCallBack);
}

TqbResult TBaseSession::GetCallBack(hDBICur, CBType, uint32_t& client_data, uint16_t& buffer_length,
                                    void*& buffer, pfDBICallBack& callback) {
  // All four outputs are reset, so a caller that saves the current callback to restore it later
  // gets a null one.
  client_data = 0;
  buffer_length = 0;
  buffer = nullptr;
  callback = nullptr;
  return NotSupportedSilent(TqbCallWord::kGetCallBack);
}

TqbResult TBaseSession::GetNumberFormat(FMTNumber*) {
  return NotSupported(TqbCallWord::kGetNumberFormat);
}

TqbResult TBaseSession::SetNumberFormat(const FMTNumber*) {
  return NotSupported(TqbCallWord::kSetNumberFormat);
}

TqbResult TBaseSession::GetIndexTypeDesc(const char*, const char*, IDXType*) {
  return NotSupported(TqbCallWord::kGetIndexTypeDesc);
}

TqbResult TBaseSession::AddAlias(const char*, const char*, const char*, bool) {
  return NotSupported(TqbCallWord::kAddAlias);
}

TqbResult TBaseSession::DeleteAlias(const char*) {
  return NotSupported(TqbCallWord::kDeleteAlias);
}

TqbResult TBaseSession::OpenCfgInfoList(hDBICfg, DBIOpenMode, int32_t, const char*,
                                        TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenCfgInfoList);
}

TqbResult TBaseSession::OpenConfigFile(const char*, bool, hDBICfg& config) {
  config = hDBICfg{};
  return NotSupported(TqbCallWord::kOpenConfigFile);
}

TqbResult TBaseSession::CloseConfigFile(hDBICfg& config, bool, bool, bool) {
  // The caller's handle is reset although the call is refused, so it cannot be used again after
  // this.
  config = hDBICfg{};
  return NotSupported(TqbCallWord::kCloseConfigFile);
}

TqbResult TBaseSession::ConfigSave(hDBICfg, const char*, bool) {
  return NotSupportedSilent(TqbCallWord::kConfigSave);
}

TqbResult TBaseSession::CfgBuildPath(hDBICfg, const char*, const char*, char*) {
  return NotSupported(TqbCallWord::kCfgBuildPath);
}

TqbResult TBaseSession::CfgPosition(hDBICfg, const char*) {
  return NotSupportedSilent(TqbCallWord::kConfigPosition);
}

TqbResult TBaseSession::CfgNextNode(char*) {
  return NotSupported(TqbCallWord::kCfgNextNode);
}

TqbResult TBaseSession::CfgTranslate(hDBICfg, const char*, uint16_t, const FLDDesc*, const uint8_t*,
                                     uint8_t*) {
  return NotSupported(TqbCallWord::kConfigTranslate);
}

TqbResult TBaseSession::CfgGetHelp(hDBICfg, const char*, const char*, char*) {
  return NotSupported(TqbCallWord::kCfgGetHelp);
}

TqbResult TBaseSession::CfgMerge(hDBICfg, const char*, const char*) {
  return NotSupported(TqbCallWord::kCfgMerge);
}
