/*
 * Keeps tables in memory and serves them through cursors, with faults that a test can plant on
 * opens, fetches and index changes. An open finds the table by name, makes a cursor, sets its
 * index order and faults, then loads the rows and opens it. The cursor works on its own rows and
 * puts them back when it is torn down, while index changes go straight to the shared table. Table
 * and field lists are built as rows of descriptor structs and read through a simple forward
 * cursor.
 */
#include "tests/client/fake_database.h"

#include <algorithm>
#include <cstring>

#include "foundation/low_level.h"

namespace {

// The lengths are compared first, so the comparison never runs past the shorter name, and "BYKEY"
// does not match "BYKEY1".
bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qbCompareShortStringNoCase(a, b, a.size()) == 0;
}

// Stops at the first zero or at width, so a fixed-size name field without a terminator is not read
// past its end. Null becomes the empty string, which the callers treat as no name given.
std::string TextOf(const char* text, size_t width) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, width));
}

// The bytes of a record struct.
template <class T>
std::vector<uint8_t> BytesOf(const T& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + sizeof record);
}

// The table's fault of |operation|; 0 when it has none.
TqbResult FaultOf(const TFakeTable* table, const std::string& operation) {
  // A missing table has no faults, so callers can ask for a fault before they test for the table.
  // Success is zero, which lets them use the result directly as a condition.
  if (table == nullptr) return kqbResSuccess;
  const auto found = table->cursor_faults.find(operation);
  return found == table->cursor_faults.end() ? kqbResSuccess : found->second;
}

}  // namespace

// ---- TFakeTableCursor -------------------------------------------------------

TFakeTableCursor::TFakeTableCursor(TqbCreateKey key, TBapiListItem* owner,
                                   TGraniteCollection* collection, const char* table_name,
                                   TFakeTable* table, TFakeCursorOptions options)
    : TFakeCursor(key, owner, collection, table_name,
                  table != nullptr ? table->fields : std::vector<TFakeField>{}, options),
      table_(table) {}

TqbResult TFakeTableCursor::AddIndex(const IDXDesc& desc) {
  if (const TqbResult f = FaultOf(table_, "AddIndex")) return Done(f);
  if (table_ == nullptr) return Done(kqbResNoSuchTable);
  const std::string name = TextOf(desc.szName, sizeof desc.szName);
  for (const TFakeIndex& index : table_->indexes) {
    // An id of 0 asks for a free id to be chosen, so it is not compared; the name must still be
    // new.
    if (SameNoCase(index.name, name) || (desc.iIndexId != 0 && index.id == desc.iIndexId)) {
      return Done(kqbResIndexExists);
    }
  }
  TFakeIndex added{name, desc.iIndexId, {}};
  // The new id is one above the highest in use: ids 1 and 4 give 5, and a table without indexes
  // gives 1.
  if (added.id == 0) {
    for (const TFakeIndex& index : table_->indexes)
      added.id = std::max<uint16_t>(added.id, index.id);
    ++added.id;
  }
  // The second bound keeps the loop inside aiKeyFld even when the descriptor claims more fields
  // than the array holds.
  for (uint16_t i = 0; i < desc.iFldsInKey && i < DBIMAXFLDSINKEY; ++i) {
    const uint16_t field = desc.aiKeyFld[i];  // a copy: the member is packed
    added.fields.push_back(field);
  }
  // Changes the table itself, so later opens can use the index; the order of this cursor stays as
  // it was.
  table_->indexes.push_back(added);
  return Done(kqbResSuccess);
}

TqbResult TFakeTableCursor::DeleteIndex(const char* index_name, const char*, uint16_t index_id) {
  if (const TqbResult f = FaultOf(table_, "DeleteIndex")) return Done(f);
  if (table_ == nullptr) return Done(kqbResNoSuchTable);
  const std::string name = TextOf(index_name, DBIMAXNAMELEN);
  auto found =
      std::find_if(table_->indexes.begin(), table_->indexes.end(), [&](const TFakeIndex& index) {
        // The id counts only when no name is given; a name that matches nothing is not retried by
        // id.
        return name.empty() ? index.id == index_id : SameNoCase(index.name, name);
      });
  if (found == table_->indexes.end()) return Done(kqbResNoSuchIndex);
  // The current index is recognised by the id that OpenTable put in the descriptor, where 0 means
  // no index. A cursor opened on "BYKEY" with id 1 is therefore refused both for that name and for
  // id 1.
  if (CurrentIndexDesc().iIndexId != 0 && CurrentIndexDesc().iIndexId == found->id) {
    return Done(kqbResIndexInUse);
  }
  table_->indexes.erase(found);
  return Done(kqbResSuccess);
}

void TFakeTableCursor::LoadRows() {
  for (const std::vector<uint8_t>& row : table_->rows) AddRow(row);
  // Marks the cursor's rows as the table's content. Without this flag, a cursor whose open failed
  // before loading would replace the table's rows with none.
  loaded_ = true;
}

void TFakeTableCursor::Teardown() noexcept {
  // Runs before the base teardown, while the cursor still has its rows. The flag also covers a
  // null table, since LoadRows needs a table to set it. The whole row list is replaced, so of two
  // loaded cursors on one table the one freed last decides the rows.
  if (loaded_) table_->rows = RowsAsAdded();
  TFakeCursor::Teardown();
}

// ---- TFakeListCursor --------------------------------------------------------

TFakeListCursor::TFakeListCursor(TqbCreateKey key, TBapiListItem* owner,
                                 TGraniteCollection* collection, const char* name,
                                 uint32_t record_size, std::vector<std::vector<uint8_t>> rows)
    : TBaseTable(key, owner, collection, name, dbiREADONLY, dbiOPENEXCL),
      record_size_(record_size),
      rows_(std::move(rows)) {}

void TFakeListCursor::FailFetch(TqbResult code, int after) {
  fetch_fault_ = code;
  fetch_fault_after_ = after;
}

TqbResult TFakeListCursor::Open() {
  // A planted fault answers before anything changes, so the row position and state stay as they
  // were. A successful open rewinds to the first row but resets neither the fetch count nor the
  // fault countdown.
  if (open_fault_ != kqbResSuccess) return Done(open_fault_);
  next_ = 0;
  SetPositionState(kqbPosOpen);
  return Done(kqbResSuccess);
}

TqbResult TFakeListCursor::GetNextRecord(DBILockType, uint8_t* record, RECProps*) {
  // Counts every call, including those that fail or find no row.
  ++fetches_;
  if (fetch_fault_ != kqbResSuccess) {
    // The countdown stays at 0 once reached, so the fault repeats. With after set to 2, two calls
    // pass this check and the third and all later ones answer the code.
    if (fetch_fault_after_ == 0) return Done(fetch_fault_);
    --fetch_fault_after_;
  }
  // Tested before next_ moves, so a null record does not use up a row.
  if (record == nullptr) return Done(kqbResInvalidParameter);
  if (next_ >= rows_.size()) return Done(kqbResEndOfTable);
  const std::vector<uint8_t>& row = rows_[next_++];
  // Clearing first gives a short row a zero tail, and the minimum below cuts a long row at the
  // record size, which is all the caller's buffer has to hold.
  std::memset(record, 0, record_size_);
  std::memcpy(record, row.data(), std::min<size_t>(row.size(), record_size_));
  SetPositionState(kqbPosOnRecord);
  return Done(kqbResSuccess);
}

// ---- TFakeDatabase ----------------------------------------------------------

TFakeDatabase::TFakeDatabase(TqbCreateKey key, TBapiListItem* session,
                             TGraniteCollection* collection, const DBDesc* desc,
                             const char* password, uint16_t option_count,
                             const FLDDesc* option_descs, const uint8_t* option_values)
    : TBaseDatabase(key, session, collection, desc, dbiREADWRITE, dbiOPENSHARED, password,
                    option_count, option_descs, option_values) {}

TFakeTable& TFakeDatabase::AddTable(const std::string& name, std::vector<TFakeField> fields) {
  // Appending to a deque leaves existing elements in place, so the table pointers held by open
  // cursors stay valid when tables are added.
  tables_.push_back(TFakeTable{name, std::move(fields), {}, {}, {}});
  return tables_.back();
}

TFakeTable& TFakeDatabase::AddKeyedTable(const std::string& name,
                                         const std::vector<int32_t>& keys) {
  TFakeTable& table = AddTable(name, qbFakeKeyedFields());
  table.indexes.push_back(TFakeIndex{"BYKEY", 1, {1}});
  // A detached cursor lays the rows out as every cursor of the table will.
  TGraniteOwned<TFakeCursor> layout(
      qbCreate<TFakeCursor>(nullptr, nullptr, name.c_str(), table.fields));
  // The division drops the remainder, so key 42 gives the row 42, 4.
  for (int32_t key : keys) table.rows.push_back(layout->RecordOf({key, key / 10}));
  return table;
}

TFakeTable* TFakeDatabase::FindTable(std::string_view name) {
  // Names are not checked for duplicates when tables are added; the earliest one added is found.
  for (TFakeTable& table : tables_) {
    if (SameNoCase(table.name, name)) return &table;
  }
  return nullptr;
}

void TFakeDatabase::FailOpen(TqbResult code, int after) {
  open_fault_ = code;
  open_fault_after_ = after;
}

void TFakeDatabase::FailTableListFetch(TqbResult code, int after) {
  list_fetch_fault_ = code;
  list_fetch_fault_after_ = after;
}

TqbResult TFakeDatabase::OpenTable(const char* table_name, const char*, const char* index_name,
                                   const char*, uint16_t index_id, DBIOpenMode open_mode,
                                   DBIShareMode share_mode, XLTMode, bool, const void*,
                                   TBaseTable*& cursor) {
  const std::string name = TextOf(table_name, DBIMAXTBLNAMELEN);
  const std::string index = TextOf(index_name, DBIMAXNAMELEN);
  // Recorded before any check, so failed opens appear in the list too.
  opens_.push_back(TFakeOpen{name, index, index_id, open_mode, share_mode});
  TFakeTable* table = FindTable(name);
  TFakeCursorOptions options;
  options.open_mode = open_mode;
  options.share_mode = share_mode;
  auto* made = qbCreate<TFakeTableCursor>(this, &Cursors(), name.c_str(), table, options);
  // Handed over before the first early return, so the caller receives the cursor on every path.
  cursor = made;
  if (open_fault_ != kqbResSuccess) {
    // An open that passes here uses up one count even if it then fails on a missing table or
    // index. With after set to 1, the first open passes and the second and later ones answer the
    // fault.
    if (open_fault_after_ == 0) return Done(open_fault_);
    --open_fault_after_;
  }
  if (table == nullptr) return Done(kqbResNoSuchTable);
  if (!index.empty() || index_id != 0) {
    const auto found = std::find_if(
        table->indexes.begin(), table->indexes.end(), [&](const TFakeIndex& candidate) {
          return index.empty() ? candidate.id == index_id : SameNoCase(candidate.name, index);
        });
    if (found == table->indexes.end()) return Done(kqbResNoSuchIndex);
    made->UseKey(found->fields);
    // DeleteIndex reads this id to refuse removing the index that orders the cursor.
    made->MutableIndexDesc().iIndexId = found->id;
    std::strncpy(made->MutableIndexDesc().szName, found->name.c_str(), DBIMAXNAMELEN);
  }
  // These are passed on once, ahead of Open. Faults added to the table later do not reach this
  // cursor, except "AddIndex" and "DeleteIndex", which are looked up in the table at each call.
  for (const auto& [operation, code] : table->cursor_faults) made->Fail(operation, code);
  // Comes after the checks for table and index, so a cursor refused by them never writes back.
  // From here on it does, even if Open fails.
  made->LoadRows();
  return Done(made->Open());
}

TqbResult TFakeDatabase::OpenTableList(bool, bool, const char*, TBaseTable*& cursor) {
  ++table_lists_;
  std::vector<std::vector<uint8_t>> rows;
  // The rows are a snapshot: tables added after this call do not show up in the list. A table
  // named "orders" is listed with the file name "orders.qbd".
  for (const TFakeTable& table : tables_) {
    TBLBaseDesc row{};
    std::strncpy(row.szName, table.name.c_str(), DBIMAXTBLNAMELEN);
    std::strncpy(row.szFileName, (table.name + ".qbd").c_str(), DBIMAXTBLNAMELEN);
    std::strcpy(row.szExt, "qbd");
    std::strcpy(row.szType, "QB");
    rows.push_back(BytesOf(row));
  }
  auto* list = qbCreate<TFakeListCursor>(
      this, &Cursors(), "TABLELIST", static_cast<uint32_t>(sizeof(TBLBaseDesc)), std::move(rows));
  cursor = list;
  // The faults must be set before Open, which checks its own at once.
  list->FailOpen(list_open_fault_);
  list->FailFetch(list_fetch_fault_, list_fetch_fault_after_);
  return Done(list->Open());
}

TqbResult TFakeDatabase::OpenFieldList(const char* table_name, const char*, bool,
                                       TBaseTable*& cursor) {
  const TFakeTable* table = FindTable(TextOf(table_name, DBIMAXTBLNAMELEN));
  std::vector<std::vector<uint8_t>> rows;
  if (table != nullptr) {
    uint16_t offset = 0;
    for (size_t i = 0; i < table->fields.size(); ++i) {
      const TFakeField& field = table->fields[i];
      FLDDesc desc{};
      desc.iFldNum = static_cast<uint16_t>(i + 1);
      std::strncpy(desc.szName, field.name.c_str(), DBIMAXNAMELEN);
      desc.iFldType = field.bde_type;
      // Offsets are the running sum of the lengths before the field: lengths 4, 2 and 10 give
      // offsets 0, 4 and 6. Field numbers start at 1.
      desc.iOffset = offset;
      desc.iLen = field.length;
      offset = static_cast<uint16_t>(offset + field.length);
      rows.push_back(BytesOf(desc));
    }
  }
  auto* list = qbCreate<TFakeListCursor>(this, &Cursors(), "FIELDLIST",
                                         static_cast<uint32_t>(sizeof(FLDDesc)), std::move(rows));
  cursor = list;
  // The caller still gets a list cursor for a missing table, but one without rows and not opened.
  if (table == nullptr) return Done(kqbResNoSuchTable);
  return Done(list->Open());
}
