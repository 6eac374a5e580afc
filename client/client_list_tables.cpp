// The client's list cursors and the makers of every client cursor.
#include "client/client_list_tables.h"

#include <cstring>
#include <string_view>

#include "client/bde_dates.h"
#include "client/bde_descriptors.h"
#include "client/bde_support.h"
#include "client/client_strings.h"
#include "comms/database_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"

namespace {

// The short string of |width| characters at |field| into |text|; false when
// its length byte claims more.
bool ReadShortString(const uint8_t* field, size_t width, std::string_view& text) {
  // The length byte can say up to 255, so it is checked before the view is made; a length equal to
  // the width still fits. The view points into the entry buffer and copies nothing, so it must not
  // outlive that buffer.
  if (field[0] > width) return false;
  text = std::string_view(reinterpret_cast<const char*>(field + 1), field[0]);
  return true;
}

// The next |size| bytes of |stream| into |entry|: 0; none left: 0x2202; an
// entry cut short: 0x2204.
TqbResult NextEntry(platform::MemoryStream& stream, uint8_t* entry, size_t size) {
  // Asked before the read, so that a stream ending exactly between two entries is told apart from
  // a torn one. With 48-byte entries, 100 bytes give two entries, then 4 bytes are left and the
  // third call answers 0x2204.
  if (stream.Remaining() == 0) return kqbResEndOfTable;
  if (stream.Read(entry, size) != size) return kqbResKeyOrRecordDeleted;
  return kqbResSuccess;
}

// The BDE date and time of a DOS date and time (0 for one that names no day
// or no time of day).
void DosToBde(uint32_t time_date, DBIDATE& date, TIME& time) {
  // The date is the high half and the time the low half. Date 0x5A21 splits into day 1, month 1
  // and 45 + 1980 = 2025; time 0x6C30 into hour 13, minute 33 and 16 units of two seconds, 32000
  // milliseconds.
  const uint32_t dos_date = time_date >> 16;
  const uint32_t dos_time = time_date & 0xFFFF;
  const auto day = static_cast<uint16_t>(dos_date & 0x1F);
  const auto month = static_cast<uint16_t>((dos_date >> 5) & 0x0F);
  const auto year = static_cast<int16_t>((dos_date >> 9) + 1980);
  // Date and time fail separately: a date that names no day becomes 0 while a good time beside it
  // is kept.
  if (qbBdeDateEncode(month, day, year, date) != kqbResSuccess) date = 0;
  const auto hour = static_cast<uint16_t>(dos_time >> 11);
  const auto minute = static_cast<uint16_t>((dos_time >> 5) & 0x3F);
  // Five bits reach at most 31, so the product ends at 62000 and still fits 16 bits.
  const auto milliseconds = static_cast<uint16_t>((dos_time & 0x1F) * 2 * 1000);
  if (qbBdeTimeEncode(hour, minute, milliseconds, time) != kqbResSuccess) time = 0;
}

// Copies the row |row| into the caller's |record|.
template <class Row>
void PutRow(uint8_t* record, const Row& row) {
  // The caller's record is plain bytes with no promised alignment, so the row is copied bytewise
  // rather than assigned through a cast pointer.
  std::memcpy(record, &row, sizeof row);
}

}  // namespace

// ---- TQBClientTblListTable -------------------------------------------------------------

TQBClientTblListTable::TQBClientTblListTable(TqbCreateKey key, TQBClientDatabase& database,
                                             bool extended, bool system, const char* wildcard)
    : TBaseTable(key, &database, &database.Cursors(), qbClientText(kqbTxtTableList).c_str(),
                 dbiREADONLY, dbiOPENEXCL),
      database_(database),
      extended_(extended),
      system_(system) {
  // A string cannot be built from a null pointer, hence the test; Open sends the same empty mask
  // for no wildcard and for an empty one.
  if (wildcard != nullptr) wildcard_ = wildcard;
}

uint32_t TQBClientTblListTable::GetRecordSize() const {
  return sizeof(TBLBaseDesc);
}

TqbResult TQBClientTblListTable::Open() {
  // The old rows go before the mask is checked, so an open that is refused leaves an empty list,
  // not the previous one.
  rows_ = 0;
  replies_.Clear();
  const std::string_view mask = wildcard_ ? std::string_view(*wildcard_) : std::string_view();
  if (mask.size() > kqbTableListMaskWidth) return Done(kqbResInvalidParameter);
  // Stands as the last error should building the request or its reply run out of memory; Done
  // replaces it once an answer is there.
  SetError(kqbResNoMemory);
  TqbRequestWriter request(kqbTableListSize);
  request.Id(kqbTableListDatabase, database_.ServerId())
      .ShortStr(kqbTableListMask, kqbTableListMaskWidth, mask);
  TqbExchange exchange;
  exchange.code = qbrqDatabaseTableList;
  exchange.request = request.Data();
  exchange.reply_stream = &replies_;
  const TqbResult result = database_.Request(exchange);
  // Drops whatever part of a reply arrived before the failure, so that the next GetNextRecord
  // finds nothing left and answers 0x2202.
  if (result != kqbResSuccess) replies_.Clear();
  // The same stream is filled by the exchange and then read by GetNextRecord, which has to begin
  // at the first entry.
  replies_.SetPosition(0);
  return Done(result);
}

TqbResult TQBClientTblListTable::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  // Cleared before the entry is read, so a call that fails from here on leaves zeros and not the
  // row of the call before.
  std::memset(record, 0, sizeof(TBLBaseDesc));
  uint8_t entry[kqbTableListRecSize];
  if (const TqbResult next = NextEntry(replies_, entry, sizeof entry); next != kqbResSuccess) {
    return Done(next);
  }
  std::string_view name;
  std::string_view extension;
  // Both texts are checked before the row is built; a bad length in either one leaves the record
  // all zeros.
  if (!ReadShortString(entry + kqbTableListName, kqbNameMax, name) ||
      !ReadShortString(entry + kqbTableListExtension, DBIMAXEXTLEN, extension)) {
    return Done(kqbResKeyOrRecordDeleted);
  }
  TBLBaseDesc row{};
  qbPutText(row.szName, name);
  // The dot is added even when the extension is empty: "ORDERS" with no extension becomes
  // "ORDERS.".
  std::string file_name(name);
  file_name += '.';
  file_name += extension;
  qbPutText(row.szFileName, file_name);
  qbPutText(row.szExt, extension);
  qbPutText(row.szType, "QB");
  DBIDATE date = 0;
  TIME time = 0;
  DosToBde(platform::LoadU32LE(entry + kqbTableListTime), date, time);
  row.dtDate = date;
  row.tmTime = time;
  row.iSize = platform::LoadU32LE(entry + kqbTableListSizeLow);
  row.bView = 0;
  row.bSynonym = 0;
  PutRow(record, row);
  ++rows_;
  return Done(kqbResSuccess);
}

// ---- The dictionary lists -----------------------------------------------------------------

TqbClientDictListTable::TqbClientDictListTable(TqbCreateKey key, TQBClientDatabase& database,
                                               const char* cursor_name, const char* table_name)
    : TQBClientTable(key, database, dbiREADONLY, dbiOPENEXCL, 0, cursor_name, &database.Cursors()) {
  // A null name leaves the listed table's name empty, and Open passes that empty name on to
  // GetDictionary.
  if (table_name != nullptr) listed_table_ = table_name;
}

TqbResult TqbClientDictListTable::Open() {
  rows_ = 0;
  platform::MemoryStream stream;
  // The dictionary arrives in a local stream and is parsed into the cursor's own Dictionary(),
  // from which the derived lists take their rows. When the fetch fails, the method returns before
  // Dictionary() is touched, so rows then come from whatever it held before.
  const TqbResult result = Database().GetDictionary(listed_table_.c_str(), stream, false);
  if (result != kqbResSuccess) return Done(result);
  stream.SetPosition(0);
  return Done(qbReadServerDictionary(stream, Dictionary()));
}

// Overrides the table cursor's close, since there is no server cursor to release. The row counter
// and dictionary stay as they are; the next Open sets the counter back.
TqbResult TqbClientDictListTable::Close() {
  return Done(kqbResSuccess);
}

TQBClientFieldListTable::TQBClientFieldListTable(TqbCreateKey key, TQBClientDatabase& database,
                                                 const char* table_name, bool physical_types)
    : TqbClientDictListTable(key, database, qbClientText(kqbTxtFieldList).c_str(), table_name),
      physical_types_(physical_types) {}

uint32_t TQBClientFieldListTable::GetRecordSize() const {
  // Must stay the size that GetNextRecord clears and writes, because callers size their record by
  // it.
  return sizeof(FLDDesc);
}

TqbResult TQBClientFieldListTable::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  std::memset(record, 0, sizeof(FLDDesc));
  // The count of rows given doubles as the zero-based number of the next field. With three fields,
  // counts 0, 1 and 2 give rows and 3 answers 0x2202, without moving the counter.
  if (Rows() >= static_cast<uint32_t>(Dictionary().FieldCount())) return Done(kqbResEndOfTable);
  FLDDesc row{};
  qbFieldDescToFLDDesc(Dictionary().FieldRec(static_cast<int32_t>(Rows())), row);
  PutRow(record, row);
  NextRow();
  return Done(kqbResSuccess);
}

TQBClientIndexListTable::TQBClientIndexListTable(TqbCreateKey key, TQBClientDatabase& database,
                                                 const char* table_name)
    : TqbClientDictListTable(key, database, qbClientText(kqbTxtIndexList).c_str(), table_name) {}

uint32_t TQBClientIndexListTable::GetRecordSize() const {
  return sizeof(IDXDesc);
}

TqbResult TQBClientIndexListTable::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  std::memset(record, 0, sizeof(IDXDesc));
  // The count includes index 0, so the empty dictionary of a failed first open still yields one
  // row here, where the field list yields none.
  if (Rows() >= static_cast<uint32_t>(Dictionary().IndexCount())) return Done(kqbResEndOfTable);
  IDXDesc row{};
  qbIndexDescToIDXDesc(Dictionary().IndexRec(static_cast<int32_t>(Rows())), row);
  PutRow(record, row);
  NextRow();
  return Done(kqbResSuccess);
}

TQBClientVChkListTable::TQBClientVChkListTable(TqbCreateKey key, TQBClientDatabase& database,
                                               const char* table_name)
    : TqbClientDictListTable(key, database, kqbVChkListName, table_name) {}

uint32_t TQBClientVChkListTable::GetRecordSize() const {
  return sizeof(VCHKDesc);
}

TqbResult TQBClientVChkListTable::Open() {
  checked_ = 0;
  const TqbResult result = TqbClientDictListTable::Open();
  const TqbDataDictionary& dictionary = Dictionary();
  // Counts even after a failed open, over the dictionary the cursor then holds, so checked_ always
  // agrees with what GetNextRecord will scan. The open's own result is returned unchanged.
  for (int32_t i = 0; i < dictionary.FieldCount(); ++i) {
    // GetNextRecord skips fields by the negation of this same condition; the two must change
    // together, or the count and the rows given drift apart.
    if (dictionary.FieldIsRequired(i) || dictionary.ValidityOfField(i) != nullptr) ++checked_;
  }
  return Done(result);
}

TqbResult TQBClientVChkListTable::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  std::memset(record, 0, sizeof(VCHKDesc));
  const TqbDataDictionary& dictionary = Dictionary();
  uint32_t seen = 0;
  // Each call scans again from field 0, as rows and field numbers do not run in step. If fields 1
  // and 3 of five qualify and one row was given, field 1 raises seen to 1, then field 3 matches
  // and becomes the row with iFldNum 4. Once all checked_ rows are given, the loop does not start.
  for (int32_t i = 0; i < dictionary.FieldCount() && Rows() < checked_; ++i) {
    if (!dictionary.FieldIsRequired(i) && dictionary.ValidityOfField(i) == nullptr) continue;
    if (seen++ != Rows()) continue;
    VCHKDesc row{};
    // The pointer is null for a field that is required but has no checks. The field number and
    // required flag are set after this call, so the conversion cannot overwrite them.
    qbValidityToVCHKDesc(dictionary.ValidityOfField(i), row);
    // BDE field numbers start at 1, the dictionary's at 0.
    row.iFldNum = static_cast<uint16_t>(i + 1);
    row.bRequired = dictionary.FieldIsRequired(i) ? 1 : 0;
    PutRow(record, row);
    NextRow();
    return Done(kqbResSuccess);
  }
  return Done(kqbResEndOfTable);
}

// ---- TStreamDBListTable -----------------------------------------------------------------

TStreamDBListTable::TStreamDBListTable(TqbCreateKey key, TQBClientSession& session,
                                       const char* driver_name, const char* cursor_name)
    : TBaseDBListTable(key, &session, driver_name, cursor_name, &session.CfgRecords(),
                       &session.ListCursors()),
      session_(session) {}

TqbResult TStreamDBListTable::Open() {
  rows_ = 0;
  SetListPosition(0);
  SetError(kqbResNoMemory);
  // A fresh stream for each open; assigning it frees the one of an earlier open that was not
  // closed.
  replies_ = std::make_unique<platform::MemoryStream>();
  TqbExchange exchange;
  exchange.code = qbrqDatabaseAliasList;
  exchange.reply_stream = replies_.get();
  const TqbResult result = session_.Request(exchange);
  // Set before the result is looked at, because Close frees the stream only when the state is not
  // closed; a failed open can thus be closed like a good one.
  SetPositionState(kqbPosOpen);
  if (result != kqbResSuccess) replies_->Clear();
  replies_->SetPosition(0);
  return Done(result);
}

TqbResult TStreamDBListTable::Close() {
  // Makes a second close, or one before any open, do nothing.
  if (PositionState() != kqbPosClosed) {
    SetPositionState(kqbPosClosed);
    replies_.reset();
  }
  return Done(kqbResSuccess);
}

TqbResult TStreamDBListTable::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  std::memset(record, 0, sizeof(DBDesc));
  // There is no stream before the first Open or after Close; both read as an empty list.
  if (replies_ == nullptr) return Done(kqbResEndOfTable);
  uint8_t entry[kqbAliasListRecSize];
  if (const TqbResult next = NextEntry(*replies_, entry, sizeof entry); next != kqbResSuccess) {
    return Done(next);
  }
  std::string_view alias;
  std::string_view path;
  DBDesc row{};
  // The tests run left to right, so qbFillDbDesc sees alias and path only after both lengths have
  // passed. The path is given twice, once for the descriptive text and once for the physical name.
  if (!ReadShortString(entry + kqbAliasListName, kqbNameMax, alias) ||
      !ReadShortString(entry + kqbAliasListPath, kqbFolderPathMax, path) ||
      !qbFillDbDesc(row, alias, path, path, TypeName())) {
    return Done(kqbResKeyOrRecordDeleted);
  }
  PutRow(record, row);
  ++rows_;
  // Keeps the base list's position equal to the rows given: 1 after the first row.
  SetListPosition(rows_);
  return Done(kqbResSuccess);
}

// ---- Makers ---------------------------------------------------------------------------------

TqbClientCursorMakers qbClientTableMakers() {
  // The makers capture nothing, so copies of this set may outlive the call. Each one only
  // constructs its cursor; opening it is left to the caller, as TQBClientSession::OpenDatabaseList
  // does.
  TqbClientCursorMakers makers;
  makers.table = [](TQBClientDatabase& database, DBIOpenMode open_mode, DBIShareMode share_mode,
                    uint16_t index_id, const char* table_name) -> TqbClientCursor* {
    return qbCreate<TQBClientTable>(database, open_mode, share_mode, index_id, table_name,
                                    &database.Cursors());
  };
  makers.table_list = [](TQBClientDatabase& database, bool extended, bool system,
                         const char* wildcard) -> TBaseTable* {
    return qbCreate<TQBClientTblListTable>(database, extended, system, wildcard);
  };
  makers.field_list = [](TQBClientDatabase& database, const char* table_name,
                         bool physical_types) -> TBaseTable* {
    return qbCreate<TQBClientFieldListTable>(database, table_name, physical_types);
  };
  makers.index_list = [](TQBClientDatabase& database, const char* table_name) -> TBaseTable* {
    return qbCreate<TQBClientIndexListTable>(database, table_name);
  };
  makers.vchk_list = [](TQBClientDatabase& database, const char* table_name) -> TBaseTable* {
    return qbCreate<TQBClientVChkListTable>(database, table_name);
  };
  makers.database_list = [](TQBClientSession& session) -> TBaseTable* {
    // Both strings end when the maker returns, so their pointers are good only while the cursor is
    // being constructed.
    const std::string driver = session.GetDriverName();
    const std::string name = qbClientText(kqbTxtDbList);
    return qbCreate<TStreamDBListTable>(session, driver.c_str(), name.c_str());
  };
  return makers;
}
