// A table of the dataset layer.
#include "dataset/table.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "dataset/database.h"
#include "dataset/db_error.h"
#include "dataset/fields.h"
#include "dataset/session.h"
#include "platform/code_pages.h"

namespace {

// The driver type the class library names; the engine does not look at it.
constexpr const char* kDriverType = "PARADOX";

}  // namespace

TTable::TTable() : TTable(::Session()) {}

TTable::TTable(TSession& session) : session_(session) {}

TTable::~TTable() {
  try {
    Close();
  } catch (...) {  // a destructor reports nothing
  }
}

void TTable::SetDatabaseName(std::string name) {
  if (Active()) throw std::logic_error("TTable: the database of an open table cannot change");
  database_name_ = std::move(name);
}

void TTable::SetTableName(std::string name) {
  if (Active()) throw std::logic_error("TTable: the name of an open table cannot change");
  table_name_ = std::move(name);
}

const TqbEntryPoints& TTable::Calls() const {
  return session_.Calls();
}

void TTable::Check(DBIResult result) const {
  session_.Check(result);
}

void TTable::RequireActive() const {
  if (!Active()) throw std::logic_error("TTable: the table is not open");
}

void TTable::Open() {
  if (Active()) return;
  // This may open the session and the database as well; both stay open when a later step of this
  // open fails.
  TDatabase& database = session_.OpenDatabase(database_name_);
  const TqbEntryPoints& calls = Calls();
  hDBICur cursor{};
  Check(calls.DbiOpenTable(database.Handle(), table_name_.c_str(), kDriverType, nullptr, nullptr,
                           0, dbiREADWRITE, dbiOPENSHARED, xltFIELD, 0, nullptr, &cursor));
  // From here on the engine holds an open cursor, which every failure has to close before it
  // leaves.
  try {
    CURProps props{};
    Check(calls.DbiGetCursorProps(cursor, &props));
    // Room for one descriptor at least, so that the call gets a buffer.
    std::vector<FLDDesc> descs(std::max<size_t>(props.iFields, 1), FLDDesc{});
    Check(calls.DbiGetFieldDescs(cursor, descs.data()));
    void* locale = nullptr;
    Check(calls.DbiGetLdObj(cursor, &locale));

    cursor_ = cursor;
    locale_ = locale;
    record_.assign(props.iRecBufSize, 0);
    // The size kept here is also the measure by which GotoBookmark accepts a bookmark; at least
    // one byte gives the bookmark calls a real buffer.
    bookmark_.assign(std::max<size_t>(props.iBookMarkSize, 1), 0);
    fields_.clear();
    for (size_t i = 0; i < props.iFields; ++i) fields_.push_back(qbMakeField(*this, descs[i]));
  } catch (...) {
    fields_.clear();
    cursor_ = hDBICur{};
    calls.DbiCloseCursor(&cursor);  // its answer is dropped: the open's failure is reported
    throw;
  }
  database_ = &database;
  database.AddTable(this);
  eof_ = false;
  // Set last, since Active() follows from it: until then the table counts as closed, and Close
  // would do nothing.
  state_ = TDataSetState::dsBrowse;
}

void TTable::Forget() {
  fields_.clear();
  // Undoes the AddTable of Open, so that the database no longer holds a pointer to this table.
  if (database_ != nullptr) database_->RemoveTable(this);
  database_ = nullptr;
  cursor_ = hDBICur{};
  locale_ = nullptr;
  eof_ = false;
  record_before_edit_.clear();
  state_ = TDataSetState::dsInactive;
}

void TTable::Close() {
  if (!Active()) return;
  const TqbEntryPoints& calls = Calls();
  // Forget clears cursor_, so the handle is copied first for the two engine calls. Forgetting
  // before those calls is what leaves the table closed even when DbiCloseCursor fails and Check
  // throws.
  hDBICur cursor = cursor_;
  Forget();
  calls.DbiRelRecordLock(cursor, 0);  // answer dropped: the close releases every lock
  Check(calls.DbiCloseCursor(&cursor));
}

uint32_t TTable::RecordCount() {
  RequireActive();
  uint32_t count = 0;
  // Unlike the moves, a count neither posts a pending edit nor touches the record buffer.
  Check(Calls().DbiGetRecordCount(cursor_, &count));
  return count;
}

void TTable::CheckBrowseMode() {
  if (state_ == TDataSetState::dsEdit) Post();
}

void TTable::Fetch() {
  const TqbEntryPoints& calls = Calls();
  const DBIResult result = calls.DbiGetNextRecord(cursor_, dbiNOLOCK, record_.data(), nullptr);
  // The end of the table is an ordinary answer and must be caught before Check, which would raise
  // it. bookmark_ is not read again, so it still names the last record found.
  if (result == kqbResEndOfTable) {
    eof_ = true;
    return;
  }
  Check(result);
  Check(calls.DbiGetBookMark(cursor_, bookmark_.data()));
}

void TTable::First() {
  RequireActive();
  CheckBrowseMode();
  Check(Calls().DbiSetToBegin(cursor_));
  // Cleared before the fetch, which sets it again at once when the table has no records.
  eof_ = false;
  Fetch();
}

void TTable::Next() {
  RequireActive();
  // Posting comes before the Eof test, so a pending edit is stored even when there is no further
  // record to move to.
  CheckBrowseMode();
  if (eof_) return;
  Fetch();
}

TBookmark TTable::GetBookmark() const {
  RequireActive();
  return bookmark_;
}

void TTable::GotoBookmark(const TBookmark& bookmark) {
  RequireActive();
  // The post also precedes the size test below: a bookmark that is then refused has already ended
  // the edit.
  CheckBrowseMode();
  // The engine reads as many bytes as the cursor's bookmarks take.
  if (bookmark.size() != bookmark_.size()) {
    throw std::invalid_argument("TTable: a bookmark of another table");
  }
  const TqbEntryPoints& calls = Calls();
  Check(calls.DbiSetToBookMark(cursor_, bookmark.data()));
  eof_ = false;
  Check(calls.DbiGetRecord(cursor_, dbiNOLOCK, record_.data(), nullptr));
  Check(calls.DbiGetBookMark(cursor_, bookmark_.data()));
}

void TTable::Edit() {
  RequireActive();
  if (state_ == TDataSetState::dsEdit) return;
  // The buffer a cancel goes back to: the record as the browse showed it
  // (copied into the vector kept for it, which keeps its memory).
  record_before_edit_.assign(record_.begin(), record_.end());
  try {
    // The locked read overwrites record_ with the record as it is now stored, which another user
    // may have changed since the browse. That is why the copy for Cancel is taken before it.
    Check(Calls().DbiGetRecord(cursor_, dbiWRITELOCK, record_.data(), nullptr));
  } catch (...) {
    record_.swap(record_before_edit_);  // a refused read may have left part of a reply
    record_before_edit_.clear();
    throw;
  }
  state_ = TDataSetState::dsEdit;
}

void TTable::Post() {
  RequireActive();
  if (state_ != TDataSetState::dsEdit) throw std::logic_error("TTable: Post without Edit");
  const TqbEntryPoints& calls = Calls();
  // When the engine refuses the record, Check throws with the state still dsEdit and the buffer
  // untouched, so the caller can correct the fields and post again, or cancel.
  Check(calls.DbiModifyRecord(cursor_, record_.data(), 1));
  // The record is stored and its lock released by now, so the edit ends before the reads below.
  // Should one of them fail, a later move does not post the same edit again.
  state_ = TDataSetState::dsBrowse;
  record_before_edit_.clear();
  Check(calls.DbiGetRecord(cursor_, dbiNOLOCK, record_.data(), nullptr));
  Check(calls.DbiGetBookMark(cursor_, bookmark_.data()));
}

void TTable::Cancel() {
  RequireActive();
  if (state_ != TDataSetState::dsEdit) return;
  // The swap restores the old bytes without copying or allocating, and the discarded edit's memory
  // stays with record_before_edit_ for the next Edit.
  record_.swap(record_before_edit_);
  record_before_edit_.clear();
  state_ = TDataSetState::dsBrowse;
  Check(Calls().DbiRelRecordLock(cursor_, 0));
}

TField& TTable::Fields(int index) const {
  // The negative test must come before the cast to size_t, which would turn -1 into a huge index.
  if (index < 0 || index >= FieldCount()) throw std::out_of_range("TTable: no such field");
  return *fields_[static_cast<size_t>(index)];
}

void TTable::NativeToAnsi(char* text, size_t n) const {
  if (n == 0) return;
  if (locale_ == nullptr) {
    platform::OemToAnsiBuff(text, text, n);
    return;
  }
  // The engine call gets separate source and destination buffers, so the bytes are copied and the
  // result is written over the caller's text. The length is passed explicitly, so the text needs
  // no terminator.
  const std::string native(text, n);
  BOOL16 data_loss = 0;
  Check(Calls().DbiNativeToAnsi(locale_, text, native.data(), static_cast<uint32_t>(n),
                                &data_loss));
}

void TTable::AnsiToNative(char* text, size_t n) const {
  if (n == 0) return;
  // The choice mirrors NativeToAnsi, so that a value read and written back passes through the same
  // converter in both directions.
  if (locale_ == nullptr) {
    platform::AnsiToOemBuff(text, text, n);
    return;
  }
  const std::string ansi(text, n);
  BOOL16 data_loss = 0;
  Check(Calls().DbiAnsiToNative(locale_, text, ansi.data(), static_cast<uint32_t>(n),
                                &data_loss));
}
