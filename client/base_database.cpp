// The base database: shared state, cursor-based table operations and the
// base answers.
#include "client/base_database.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/bde_support.h"
#include "client/client_strings.h"
#include "foundation/low_level.h"

// Builds a database object from copied and borrowed inputs and answers operations on it, doing
// real work where a cursor suffices and refusing the rest with a named call word. Construction
// only stores; Init must then run, while the caller's option arrays still live, to extract the
// user name. Emptying a table and changing its indexes go through CursorFor, which yields the
// caller's cursor or a temporary one from the descendant's OpenTable. The lookups walk either
// cursors_ or a table list. Results mostly pass through Done, so the returned code and the stored
// last error agree.
TBaseDatabase::TBaseDatabase(TqbCreateKey key, TBapiListItem* session,
                             TGraniteCollection* collection, const DBDesc* desc,
                             DBIOpenMode open_mode, DBIShareMode share_mode, const char* password,
                             uint16_t option_count, const FLDDesc* option_descs,
                             const uint8_t* option_values)
    : TBapiListItem(key, session, collection),
      open_mode_(open_mode),
      share_mode_(share_mode),
      option_count_(option_count),
      option_descs_(option_descs),
      option_values_(option_values) {
  // Without a descriptor, desc_ keeps its zeroed initial value, so the directory reads as empty
  // text.
  if (desc != nullptr) desc_ = *desc;
  // The bounded length lets the source lack a NUL within the first 32 bytes: a 40-character
  // password is stored as its first 32 characters.
  if (password != nullptr) password_.assign(password, strnlen(password, kqbPasswordMax));
}

// This runs after construction because ReadUserName is virtual: called from the constructor, it
// would not reach a descendant's override.
void TBaseDatabase::Init() {
  ReadUserName(option_count_, option_descs_, option_values_);
  // The arrays belong to the caller and may go away after this step, so the borrowed pointers are
  // dropped together with their count.
  option_count_ = 0;
  option_descs_ = nullptr;
  option_values_ = nullptr;
}

void TBaseDatabase::Teardown() noexcept {
  // Cursors go before the logout, so none of them outlives the login state of the database they
  // were opened on.
  cursors_.FreeAllItems();
  try {
    Logout();
  } catch (...) {
    // Teardown never throws; the database goes all the same.
  }
}

// ---- Properties -------------------------------------------------------------

TqbResult TBaseDatabase::GetProp(uint32_t prop, void* value, uint16_t max_length,
                                 uint16_t& length) {
  // Set before the switch, so a refused request reports zero bytes.
  length = 0;
  switch (qbPropNumber(prop)) {
    case kqbPropDbMaxProps: {
      if (value == nullptr || max_length < sizeof(uint16_t)) return kqbResInvalidParameter;
      const uint16_t count = kqbDatabasePropertyCount;
      // Copied bytewise because the caller's buffer has no guaranteed alignment for a 16-bit
      // value.
      std::memcpy(value, &count, sizeof count);
      length = sizeof count;
      return kqbResSuccess;
    }
    case kqbPropDbType: {
      if (value == nullptr || max_length == 0) return kqbResInvalidParameter;
      const std::string type = GetDatabaseType();
      // One byte is held back for the NUL; the check above keeps the subtraction from going below
      // zero. For the 8-character "STANDARD", a max_length of 5 gives n = 4, the text "STAN" and
      // length 5; a max_length of 32 gives n = 8 and length 9.
      const size_t n = std::min<size_t>(type.size(), max_length - 1u);
      std::memcpy(value, type.data(), n);
      static_cast<char*>(value)[n] = '\0';
      length = static_cast<uint16_t>(n + 1);
      return kqbResSuccess;
    }
    default:
      return TBapiListItem::GetProp(prop, value, max_length, length);
  }
}

// The two properties that GetProp answers here are read-only: a nonzero value is refused, while
// zero passes as nothing to set. Other numbers are left to the base class.
TqbResult TBaseDatabase::ValidateProp(uint32_t prop, uint32_t value) {
  const uint16_t number = qbPropNumber(prop);
  if (number == kqbPropDbMaxProps || number == kqbPropDbType) {
    return value != 0 ? kqbResNotSupported : kqbResSuccess;
  }
  return TBapiListItem::ValidateProp(prop, value);
}

// ---- Kind, user, directory --------------------------------------------------

std::string TBaseDatabase::GetDatabaseType() {
  return qbClientText(kqbTxtStandard);
}

bool TBaseDatabase::IsSQLBased() {
  return false;
}

void TBaseDatabase::ReadUserName(uint16_t count, const FLDDesc* descs, const uint8_t* values) {
  if (count == 0 || descs == nullptr || values == nullptr) return;
  const std::string word = qbClientText(kqbTxtUserName);
  for (uint16_t i = 0; i < count; ++i) {
    const FLDDesc& desc = descs[i];
    // Both sides are bounded: the descriptor's name is read no further than its own array, even if
    // it has no NUL.
    if (!qbSameTextNoCase(qbTextWithin(desc.szName, sizeof desc.szName), word)) continue;
    // iOffset is a byte offset into the shared value block, not an index into the descriptors.
    const char* text = reinterpret_cast<const char*>(values + desc.iOffset);
    // The smaller of field length and name limit bounds the read: an iLen of 20 reads at most 20
    // bytes, an iLen of 64 at most 31. The loop goes on after a match, which is what lets a later
    // descriptor win.
    user_name_ = qbTextWithin(text, std::min<size_t>(desc.iLen, kqbUserNameMax));
  }
}

TqbResult TBaseDatabase::SetDirectory(const char* directory) {
  if (directory == nullptr) return Done(kqbResInvalidHandle);
  // Scanning one character past the limit makes an overlong path recognisable: it measures 261 and
  // PutDirectory refuses it, instead of being silently cut to 260.
  const std::string_view text(directory, strnlen(directory, DBIMAXPATHLEN + 1));
  return Done(PutDirectory(text) ? kqbResSuccess : kqbResInvalidDirectory);
}

bool TBaseDatabase::PutDirectory(std::string_view directory) {
  // The check comes before any write, so a refusal leaves the old directory whole. A path of
  // exactly 260 characters fits, with its NUL at index 260.
  if (directory.size() > DBIMAXPATHLEN) return false;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!directory.empty()) std::memcpy(desc_.szPhyName, directory.data(), directory.size());
  desc_.szPhyName[directory.size()] = '\0';
  return true;
}

TqbResult TBaseDatabase::GetDirectory(bool, char* buffer) {
  if (buffer == nullptr) return Done(kqbResInvalidParameter);
  const size_t length = strnlen(desc_.szPhyName, DBIMAXPATHLEN);
  std::memcpy(buffer, desc_.szPhyName, length);
  buffer[length] = '\0';
  return Done(kqbResSuccess);
}

TqbResult TBaseDatabase::FormFullName(const char*, const char*, char*) {
  return NotSupportedSilent(TqbCallWord::kFormFullName);
}

// ---- Opening tables and lists -----------------------------------------------

TqbResult TBaseDatabase::OpenTableListShort(const char* wildcard, TBaseTable*& cursor) {
  return OpenTableList(false, false, wildcard, cursor);
}

// The new cursor is placed in the out parameter before Open runs, so the caller receives it even
// when Open fails. cursors_ lists it, and Teardown frees it if nobody has done so earlier.
TqbResult TBaseDatabase::OpenBlankList(TBaseTable*& cursor) {
  cursor = qbCreate<TBaseTable>(this, &cursors_, nullptr, dbiREADONLY, dbiOPENEXCL);
  return Done(cursor->Open());
}

// The out cursor is cleared before refusing, here and in the list openers below, so a caller that
// ignores the result doesn't go on with a stale pointer.
TqbResult TBaseDatabase::OpenIndexList(const char*, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedSilent(TqbCallWord::kOpenIndexList);
}

TqbResult TBaseDatabase::OpenLockList(bool, bool, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedSilent(TqbCallWord::kOpenLockList);
}

TqbResult TBaseDatabase::OpenVchkList(const char*, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedSilent(TqbCallWord::kOpenVchkList);
}

TqbResult TBaseDatabase::OpenRintList(const char*, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedSilent(TqbCallWord::kOpenRintList);
}

TqbResult TBaseDatabase::OpenSecurityList(const char*, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedSilent(TqbCallWord::kOpenSecurityList);
}

TqbResult TBaseDatabase::OpenFamilyList(const char*, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedSilent(TqbCallWord::kOpenFamilyList);
}

TqbResult TBaseDatabase::OpenSPList(bool, bool, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedNoSet(TqbCallWord::kOpenSpList);
}

TqbResult TBaseDatabase::OpenSPParamsList(const char*, bool, uint16_t, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedNoSet(TqbCallWord::kOpenSpParamsList);
}

TqbResult TBaseDatabase::OpenFunctionList(uint32_t, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenFunctionList);
}

TqbResult TBaseDatabase::OpenFunctionArgsList(const char*, uint16_t, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kOpenFunctionArgsList);
}

// ---- Tables through cursors -------------------------------------------------

TqbResult TBaseDatabase::OpenOwnCursor(const char* name, TGraniteOwned<TBaseTable>& cursor) {
  // OpenTable fills a raw pointer, and qbOwnHandedOut moves what it finds there into the owner.
  // The null arguments are driver type, index name, tag name and options; with index id 0 they
  // select no particular index.
  return qbOwnHandedOut(
      [&](TBaseTable*& opened) {
        return OpenTable(name, nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENEXCL, xltNONE,
                         true, nullptr, opened);
      },
      cursor);
}

// Replaces a null |cursor| in the caller's own variable. |own| stays empty when the caller
// supplied a cursor, so that one is not freed here; otherwise |own| must outlive the use of
// |cursor|, which then merely points into it.
TqbResult TBaseDatabase::CursorFor(TBaseTable*& cursor, const char* name,
                                   TGraniteOwned<TBaseTable>& own) {
  if (cursor != nullptr) {
    SetError(kqbResSuccess);
    return kqbResSuccess;
  }
  const TqbResult opened = OpenOwnCursor(name, own);
  // The code is returned without storing it; the callers pass it to Done.
  if (opened != kqbResSuccess) return opened;
  // A success code without a cursor is turned into a failure, since the callers dereference
  // |cursor| after a success.
  if (own == nullptr) return kqbResInvalidHandle;
  cursor = own.get();
  return kqbResSuccess;
}

TqbResult TBaseDatabase::TableExists(const char* name, bool& exists) {
  exists = false;
  if (name == nullptr) return Done(kqbResInvalidParameter);
  TGraniteOwned<TBaseTable> list;
  TqbResult result = qbOwnHandedOut(
      [&](TBaseTable*& opened) { return OpenTableList(false, true, nullptr, opened); }, list);
  if (result != kqbResSuccess) return Done(result);
  if (list == nullptr) return Done(kqbResInvalidHandle);
  // The buffer takes the larger of the list's record size and TBLBaseDesc, so a fetch has room for
  // its whole row and reading the name below stays inside even if the list reports a smaller
  // record.
  std::vector<uint8_t> record(std::max<size_t>(list->GetRecordSize(), sizeof(TBLBaseDesc)));
  // The wanted name is cut to the length a row can hold.
  const std::string_view wanted(name, strnlen(name, DBIMAXTBLNAMELEN));
  do {
    result = list->GetNextRecord(dbiNOLOCK, record.data(), nullptr);
    // The end of the list arrives here as a nonzero code like a failed fetch; |exists| is still
    // false, and the code itself becomes the answer.
    if (result != kqbResSuccess) break;
    // The row's name is its first member, so it starts at the record's first byte.
    const char* row_name = reinterpret_cast<const char*>(record.data());
    exists = qbSameTextNoCase(qbTextWithin(row_name, DBIMAXTBLNAMELEN + 1), wanted);
  } while (!exists);
  return Done(result);
}

TqbResult TBaseDatabase::CountOpenCursors(const char* name, const char*, uint16_t& count) {
  count = 0;
  if (name != nullptr) {
    const std::string_view wanted(name, strnlen(name, DBIMAXTBLNAMELEN));
    for (int32_t i = 0; i < cursors_.Count(); ++i) {
      // The collection holds general list items, so entries that are not table cursors are passed
      // over.
      const auto* cursor = dynamic_cast<const TBaseTable*>(cursors_.ItemAt(i));
      if (cursor == nullptr) continue;
      // Names that differ only beyond the compared length count as the same table.
      if (qbCompareShortStringNoCase(cursor->GetTableName(), wanted, DBIMAXNAMELEN) == 0) ++count;
    }
  }
  return Done(count == 0 ? kqbResNoSuchTable : kqbResSuccess);
}

TqbResult TBaseDatabase::FindOpenCursor(const char* name, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  if (cursors_.Count() == 0 || name == nullptr) return Done(kqbResInvalidParameter);
  std::string wanted(name, strnlen(name, DBIMAXTBLNAMELEN));
  // Anything from the first ';' on is dropped: "ORDERS;X" is searched as "ORDERS". Without a ';',
  // find gives npos and substr keeps the whole text.
  wanted = wanted.substr(0, wanted.find(';'));
  // Decided once from the wanted name: a path is compared with full names, a bare name with table
  // names.
  const bool by_path = qbIsPathName(wanted, true);
  for (int32_t i = 0; i < cursors_.Count(); ++i) {
    auto* candidate = dynamic_cast<TBaseTable*>(cursors_.ItemAt(i));
    if (candidate == nullptr) continue;
    const std::string full_name = candidate->GetFullName();
    const std::string compared = by_path ? full_name : candidate->GetTableName();
    // The full name must be present even when comparing table names, so a cursor such as the one
    // from OpenBlankList, which is created without a name, is not meant to match. The cursor
    // handed out stays owned by the collection.
    if (!full_name.empty() && qbSameTextNoCase(compared, wanted)) {
      cursor = candidate;
      return Done(kqbResSuccess);
    }
  }
  return Done(kqbResNoSuchTable);
}

// |own| is declared first so that a temporary cursor lives through the operation and is freed on
// return, after Done has stored the result. AddIndex and DeleteIndex follow the same pattern.
TqbResult TBaseDatabase::EmptyTable(TBaseTable* cursor, const char* name, const char*) {
  TGraniteOwned<TBaseTable> own;
  const TqbResult opened = CursorFor(cursor, name, own);
  if (opened != kqbResSuccess) return Done(opened);
  return Done(cursor->EmptyTable());
}

TqbResult TBaseDatabase::AddIndex(TBaseTable* cursor, const char* name, const char*,
                                  const IDXDesc& desc, const char*) {
  TGraniteOwned<TBaseTable> own;
  const TqbResult opened = CursorFor(cursor, name, own);
  if (opened != kqbResSuccess) return Done(opened);
  return Done(cursor->AddIndex(desc));
}

TqbResult TBaseDatabase::DeleteIndex(TBaseTable* cursor, const char* name, const char*,
                                     const char* index_name, const char* tag_name,
                                     uint16_t index_id) {
  // The temporary cursor is opened without the index to be dropped; the index arguments go only to
  // the cursor's DeleteIndex.
  TGraniteOwned<TBaseTable> own;
  const TqbResult opened = CursorFor(cursor, name, own);
  if (opened != kqbResSuccess) return Done(opened);
  return Done(cursor->DeleteIndex(index_name, tag_name, index_id));
}

// ---- Table operations of the engine ------------------------------------------

TqbResult TBaseDatabase::PackTable(TBaseTable*, const char*, const char*, bool) {
  return NotSupported(TqbCallWord::kPackTable);
}

TqbResult TBaseDatabase::ReindexTable(TBaseTable*, const char*, const char*, const char*,
                                      const char*, uint16_t) {
  return NotSupported(TqbCallWord::kReindexTable);
}

TqbResult TBaseDatabase::SortTable(const char*, const char*, TBaseTable*, const char*,
                                   TBaseTable*& sorted, TBaseTable*, uint16_t, const uint16_t*,
                                   const BOOL16*, const int32_t*, bool, uint32_t&) {
  // Cleared although nothing is sorted, so the caller cannot mistake an old pointer for a result
  // table. The table creators below do the same with their cursors.
  sorted = nullptr;
  return NotSupported(TqbCallWord::kSortTable);
}

TqbResult TBaseDatabase::CreateTable(bool, const CRTblDesc&) {
  return NotSupported(TqbCallWord::kCreateTable);
}

TqbResult TBaseDatabase::CreateInMemTable(const char*, uint16_t, const FLDDesc*,
                                          TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kCreateInMemoryTable);
}

TqbResult TBaseDatabase::CreateTempTable(const CRTblDesc&, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupported(TqbCallWord::kCreateTempTable);
}

TqbResult TBaseDatabase::DoRestructure(uint16_t, const CRTblDesc*, const char*, const char*,
                                       const char*, bool) {
  return NotSupported(TqbCallWord::kDoRestructure);
}

TqbResult TBaseDatabase::RenameTable(const char*, const char*, const char*) {
  return NotSupported(TqbCallWord::kRenameTable);
}

TqbResult TBaseDatabase::DeleteTable(const char*, const char*) {
  return NotSupported(TqbCallWord::kDeleteTable);
}

TqbResult TBaseDatabase::CopyTable(bool, const char*, const char*, const char*) {
  return NotSupported(TqbCallWord::kCopyTable);
}

// ---- Transactions -----------------------------------------------------------

TqbResult TBaseDatabase::BeginTran(eXILType, hDBIXact& transaction) {
  transaction = hDBIXact{0};
  return NotSupported(TqbCallWord::kBeginTran);
}

TqbResult TBaseDatabase::EndTran(hDBIXact, eXEnd) {
  return NotSupported(TqbCallWord::kEndTran);
}

TqbResult TBaseDatabase::GetTranInfo(hDBIXact, XInfo& info) {
  // Clearing the whole structure first gives the members not set below a defined zero value.
  info = XInfo{};
  info.exState = transaction_state_;
  info.eXIL = isolation_;
  return Done(kqbResSuccess);
}

// ---- Login and persistent locks ---------------------------------------------

TqbResult TBaseDatabase::Login() {
  // The flag drops before the refusal, so a failed login cannot leave the database looking logged
  // in from earlier.
  logged_in_ = false;
  return NotSupportedSilent(TqbCallWord::kLogin);
}

// Needs no earlier login and may be repeated, which lets Teardown call it unconditionally.
TqbResult TBaseDatabase::Logout() {
  logged_in_ = false;
  return Done(kqbResSuccess);
}

TqbResult TBaseDatabase::AcqPersistTableLock(const char*, const char*) {
  return NotSupported(TqbCallWord::kAcqPersistentTableLock);
}

TqbResult TBaseDatabase::RelPersistTableLock(const char*, const char*) {
  return NotSupported(TqbCallWord::kRelPersistentTableLock);
}

// ---- Queries ----------------------------------------------------------------

TqbResult TBaseDatabase::QExecDirect(int32_t, const char*, TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedNoSet(TqbCallWord::kQExecDirect);
}

TqbResult TBaseDatabase::QAlloc(int32_t, hDBIStmt& statement) {
  statement = hDBIStmt{0};
  return NotSupportedNoSet(TqbCallWord::kQAlloc);
}

TqbResult TBaseDatabase::QPrepare(int32_t, const char*, hDBIStmt& statement) {
  statement = hDBIStmt{0};
  return NotSupportedNoSet(TqbCallWord::kQPrepare);
}

TqbResult TBaseDatabase::QPrepareExt(int32_t, const char*, uint16_t, hDBIStmt& statement) {
  statement = hDBIStmt{0};
  return NotSupportedNoSet(TqbCallWord::kQPrepareExt);
}

TqbResult TBaseDatabase::QExecProcDirect(const char*, uint16_t, const void*, uint8_t*,
                                         TBaseTable*& cursor) {
  cursor = nullptr;
  return NotSupportedNoSet(TqbCallWord::kQExecProcDirect);
}

TqbResult TBaseDatabase::QPrepareProc(const char*, uint16_t, const void*, uint8_t*,
                                      hDBIStmt& statement) {
  statement = hDBIStmt{0};
  return NotSupportedNoSet(TqbCallWord::kQPrepareProc);
}

// ---- Locale -----------------------------------------------------------------

TqbResult TBaseDatabase::GetLdNameFromDB(const char*, char*) {
  return Done(kqbResNotApplicable);
}
