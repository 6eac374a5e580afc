// The stores the benchmarks run their workloads on.
#include "bench/bench_stores.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <system_error>

#include "platform/byte_order.h"

namespace qbbench {

// ---- Our engine -------------------------------------------------------------------

QuillbaseStore::QuillbaseStore(std::filesystem::path folder, bool remove_folder, bool build)
    : dir_(std::move(folder)), remove_folder_(remove_folder) {
  uint32_t hash = 0;
  Check(engine_.AttachServer(kClient, "bench", "", hash), "attach");
  Check(engine_.DatabaseOpenNoAlias(kClient, dir_.string(), kqbOpenReadWrite, kqbShareShared, db_),
        "database");
  // This local dictionary describes the table to build and gives the record size. With |build|
  // false it still sizes |record_|, so the table in the folder must have this same layout.
  TqbServerDataDict dictionary(4096);
  dictionary.NameTable("rows");
  // The order of these calls gives the field numbers, so it must agree with kFieldId, kFieldA,
  // kFieldB and kFieldMemo.
  dictionary.DefineField("Id", "", qbfldInt32, 0, 0, false);
  dictionary.DefineField("A", "", qbfldZStr, 31, 0, false);
  dictionary.DefineField("B", "", qbfldZStr, 63, 0, false);
  dictionary.DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  const int32_t by_a[] = {kFieldA};
  dictionary.DefineCompositeIndex("ByA", "", 0, by_a, true, true, false);
  if (build) Check(engine_.BuildTable(db_, false, dictionary, "rows"), "build");
  Check(engine_.OpenTable(db_, "rows", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                          scan_cursor_),
        "open");
  // ByA is opened as index 1, the first one after the built-in index 0. Each cursor keeps its own
  // position, so look-ups do not disturb a scan.
  Check(engine_.OpenTable(db_, "rows", "", 1, kqbOpenReadWrite, kqbShareShared, nullptr,
                          key_cursor_),
        "open by A");
  record_.resize(static_cast<size_t>(dictionary.RecordByteCount()));
  // From here on the open table's own dictionary is used, since the local one ends with the
  // constructor. It is reached through |scan_cursor_|, which must be open by now.
  dictionary_ = &LookUpDictionary();
}

// Closes in the reverse order of opening, and before the folder is removed. Results are ignored
// and remove_all takes an error code, because a destructor should not throw.
QuillbaseStore::~QuillbaseStore() {
  engine_.CursorClose(key_cursor_);
  engine_.CursorClose(scan_cursor_);
  engine_.DatabaseClose(db_);
  engine_.DetachServer(kClient);
  if (remove_folder_) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void QuillbaseStore::Insert(const std::vector<Row>& rows) {
  uint32_t transaction = 0;
  Check(engine_.StartTransaction(db_, false, transaction), "start");
  for (const Row& row : rows) {
    // The one buffer serves all rows, so the previous row's values are blanked first.
    dictionary_->BlankRecord(record_.data());
    SetInt(kFieldId, row.id);
    SetText(kFieldA, row.a);
    SetText(kFieldB, row.b);
    // 0 asks WriteMemo for a new BLOB. The memo is written before the record because the record
    // stores the number that comes back, as 4 little-endian bytes that ReadMemo loads again.
    uint32_t number = 0;
    Check(WriteMemo(scan_cursor_, row.memo, number), "memo");
    uint8_t bytes[4];
    platform::StoreU32LE(bytes, number);
    dictionary_->WriteFieldValue(kFieldMemo, record_.data(), bytes);
    Check(engine_.RecordInsert(scan_cursor_, kqbLockNone, record_), "insert");
  }
  Check(engine_.TransactionCommit(transaction), "commit");
}

void QuillbaseStore::Scan(size_t expected) {
  Check(engine_.CursorSetToBegin(scan_cursor_), "begin");
  size_t seen = 0;
  TqbResult r;
  while ((r = engine_.RecordGetNext(scan_cursor_, kqbLockNone, record_)) == kqbResSuccess) {
    Sink(record_.data(), record_.size());
    ReadMemo(scan_cursor_);
    ++seen;
  }
  // The loop stops at any result but success, so a real end of table is told from an error here,
  // and the count shows skipped or repeated records.
  if (r != kqbResEndOfTable || seen != expected) Fail("scan");
}

void QuillbaseStore::Lookup(const std::vector<Row>& rows, const std::vector<size_t>& order) {
  // The key goes in a buffer of its own, a blank record with only A filled in, while |record_|
  // receives the record found. Each index in |order| must be below rows.size().
  std::vector<uint8_t> probe(record_.size());
  for (size_t i : order) {
    dictionary_->BlankRecord(probe.data());
    WriteText(probe, kFieldA, rows[i].a);
    Check(engine_.RecordGetForKey(key_cursor_, false, 1, 0, probe, record_), "lookup");
    if (static_cast<int32_t>(platform::LoadU32LE(record_.data() + IdOffset())) != rows[i].id) {
      Fail("lookup found another record");
    }
    ReadMemo(key_cursor_);
  }
}

// |rewrites| must list the records in index-0 order, one for each record to visit; a different id
// throws before that record is changed. Walking index 0 and not ByA matters, because the new
// values of A would move records within ByA during the walk.
void QuillbaseStore::Road(const std::vector<Row>& rewrites) {
  Check(engine_.CursorSetToBegin(scan_cursor_), "begin");
  for (const Row& row : rewrites) {
    Check(engine_.RecordGetNext(scan_cursor_, kqbLockWrite, record_), "read");
    if (static_cast<int32_t>(platform::LoadU32LE(record_.data() + IdOffset())) != row.id) {
      Fail("road out of order");
    }
    uint32_t transaction = 0;
    Check(engine_.StartTransaction(db_, false, transaction), "start");
    // The record already has a BLOB, and WriteMemo rewrites it under the same number. The memo
    // field therefore stays as read, and only A and B are set in |record_| before the modify.
    uint32_t number = platform::LoadU32LE(record_.data() + dictionary_->OffsetOfField(kFieldMemo));
    Check(WriteMemo(scan_cursor_, row.memo, number), "memo");
    SetText(kFieldA, row.a);
    SetText(kFieldB, row.b);
    Check(engine_.RecordModify(scan_cursor_, record_, true), "modify");
    Check(engine_.TransactionCommit(transaction), "commit");
  }
}

std::vector<Row> QuillbaseStore::ReadAll() {
  std::vector<Row> rows;
  Check(engine_.CursorSetToBegin(scan_cursor_), "begin");
  TqbResult r;
  while ((r = engine_.RecordGetNext(scan_cursor_, kqbLockNone, record_)) == kqbResSuccess) {
    Row row;
    row.id = static_cast<int32_t>(platform::LoadU32LE(record_.data() + IdOffset()));
    // The pairs point into |row|, so it may be moved into the result only after both texts and the
    // memo are filled.
    for (const auto& [field, text] : {std::pair{kFieldA, &row.a}, std::pair{kFieldB, &row.b}}) {
      // The 64 zeroed bytes hold 63 characters and a closing zero, where the assign stops. A null
      // field leaves the text empty.
      uint8_t value[64] = {};
      bool is_null = false;
      dictionary_->ReadFieldValue(field, record_.data(), value, is_null);
      if (!is_null) text->assign(reinterpret_cast<const char*>(value));
    }
    ReadMemo(scan_cursor_);
    row.memo.assign(memo_.begin(), memo_.end());
    rows.push_back(std::move(row));
  }
  if (r != kqbResEndOfTable) Fail("read all");
  return rows;
}

void QuillbaseStore::Check(TqbResult r, const char* what) {
  if (r != kqbResSuccess) Fail(std::string("quillbase ") + what + ": " + std::to_string(r));
}

const TqbServerDataDict& QuillbaseStore::LookUpDictionary() {
  const TqbServerDataDict* d = nullptr;
  // Only the address leaves the lambda, through |d|, so Run has to have called it before the
  // return below.
  engine_.Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    engine_.LookupCursor(scan_cursor_, cursor);
    d = &cursor->Table().Dictionary();
    return kqbResSuccess;
  });
  return *d;
}

size_t QuillbaseStore::IdOffset() const {
  return static_cast<size_t>(dictionary_->OffsetOfField(kFieldId));
}

void QuillbaseStore::SetInt(int32_t field, int32_t value) {
  uint8_t bytes[4];
  // The cast keeps the bits of a negative value, and the readers of the id cast back to int32_t in
  // the same way.
  platform::StoreU32LE(bytes, static_cast<uint32_t>(value));
  dictionary_->WriteFieldValue(field, record_.data(), bytes);
}

void QuillbaseStore::WriteText(std::vector<uint8_t>& record, int32_t field,
                               const std::string& text) const {
  // The fields are at most 63 bytes: the value is built on the stack, so
  // that the workload pays no allocation of the benchmark's own.
  uint8_t value[64] = {};
  // One byte is kept for the closing zero: a length of 32 copies at most 31 characters. The length
  // must be at least 1, as the subtraction is unsigned.
  const size_t length =
      std::min<size_t>(static_cast<size_t>(dictionary_->LengthOfField(field)), sizeof value);
  std::memcpy(value, text.data(), std::min(text.size(), length - 1));
  dictionary_->WriteFieldValue(field, record.data(), value);
}

// Returns the first result that is not success and skips the later steps; the callers pass it to
// Check.
TqbResult QuillbaseStore::WriteMemo(uint32_t cursor_id, const std::string& memo,
                                    uint32_t& number) {
  TqbResult r = kqbResSuccess;
  int32_t old_length = 0;
  if (number == 0) {
    r = engine_.CreateBLOB(cursor_id, number);
  } else {
    r = engine_.GetBLOBLength(cursor_id, number, old_length);
  }
  const auto length = static_cast<int32_t>(memo.size());
  if (r == kqbResSuccess) {
    r = engine_.WriteBLOB(cursor_id, number, 0,
                          {reinterpret_cast<const uint8_t*>(memo.data()), memo.size()});
  }
  // Writing from offset 0 replaces only as many bytes as the new memo has. When 900 bytes replace
  // 1500, the old bytes 900..1499 would remain without this cut. A new BLOB has |old_length| 0 and
  // is never cut.
  if (r == kqbResSuccess && old_length > length) r = engine_.TruncateBLOB(cursor_id, number, length);
  return r;
}

// |record_| must hold a record just read from the cursor's table, since the BLOB number comes from
// there. |memo_| is kept between calls, so its memory is reused once it has grown to the longest
// memo.
void QuillbaseStore::ReadMemo(uint32_t cursor_id) {
  const uint32_t number =
      platform::LoadU32LE(record_.data() + dictionary_->OffsetOfField(kFieldMemo));
  int32_t length = 0;
  Check(engine_.GetBLOBLength(cursor_id, number, length), "memo length");
  memo_.resize(static_cast<size_t>(length));
  int32_t read = 0;
  Check(engine_.ReadBLOB(cursor_id, number, 0, memo_, read), "read memo");
  if (read != length) Fail("memo read short");
  Sink(memo_.data(), memo_.size());
}

// ---- SQLite -------------------------------------------------------------------------

namespace {

// Owns one prepared statement, compiled once and run for many rows. It must end before the
// database closes, because sqlite3_close refuses while a statement is left; the workloads keep
// theirs as locals.
struct Statement {
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &get, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(get); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void StepDone() {
    if (sqlite3_step(get) != SQLITE_DONE) Fail("sqlite step");
    // A statement that has been stepped must be reset before new values can be bound.
    sqlite3_reset(get);
  }
  sqlite3_stmt* get = nullptr;
};

// Expects the columns id, a, b, memo in that order. The column pointers hold only until the next
// step or reset, so callers reset afterwards.
void ReadRow(sqlite3_stmt* s) {
  SinkValue(static_cast<uint64_t>(sqlite3_column_int(s, 0)));
  for (int c = 1; c <= 3; ++c) {
    Sink(sqlite3_column_blob(s, c), static_cast<size_t>(sqlite3_column_bytes(s, c)));
  }
}

}  // namespace

SqliteStore::SqliteStore(bool wal) : dir_(FreshFolder(wal ? "sqlite_wal" : "sqlite_off")) {
  if (sqlite3_open((dir_ / "rows.db").c_str(), &db_) != SQLITE_OK) Fail("sqlite open");
  Exec(wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
           : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  // An INTEGER PRIMARY KEY is the rowid itself, so Scan's ORDER BY id follows the table without a
  // sort.
  Exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, a TEXT, b TEXT, memo BLOB);"
       "CREATE INDEX rows_a ON rows(a);");
}

SqliteStore::~SqliteStore() {
  sqlite3_close(db_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void SqliteStore::Insert(const std::vector<Row>& rows) {
  // Without this BEGIN each INSERT would commit by itself.
  Exec("BEGIN");
  Statement s(db_, "INSERT INTO rows(id, a, b, memo) VALUES(?, ?, ?, ?)");
  for (const Row& row : rows) {
    sqlite3_bind_int(s.get, 1, row.id);
    // SQLITE_STATIC makes SQLite use the row's bytes without a copy. They must stay unchanged
    // until the step is done, which holds as |rows| outlives the loop.
    sqlite3_bind_text(s.get, 2, row.a.data(), static_cast<int>(row.a.size()), SQLITE_STATIC);
    sqlite3_bind_text(s.get, 3, row.b.data(), static_cast<int>(row.b.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s.get, 4, row.memo.data(), static_cast<int>(row.memo.size()),
                      SQLITE_STATIC);
    s.StepDone();
  }
  Exec("COMMIT");
}

void SqliteStore::Scan(size_t expected) {
  Statement s(db_, "SELECT id, a, b, memo FROM rows ORDER BY id");
  size_t seen = 0;
  while (sqlite3_step(s.get) == SQLITE_ROW) {
    ReadRow(s.get);
    ++seen;
  }
  // A walk that breaks off early shows as a wrong count.
  if (seen != expected) Fail("sqlite scan");
}

void SqliteStore::Lookup(const std::vector<Row>& rows, const std::vector<size_t>& order) {
  Statement s(db_, "SELECT id, a, b, memo FROM rows WHERE a = ?");
  for (size_t i : order) {
    const Row& row = rows[i];
    sqlite3_bind_text(s.get, 1, row.a.data(), static_cast<int>(row.a.size()), SQLITE_STATIC);
    if (sqlite3_step(s.get) != SQLITE_ROW || sqlite3_column_int(s.get, 0) != row.id) {
      Fail("sqlite lookup");
    }
    ReadRow(s.get);
    // Frees the statement for the next key and ends the read that the step began.
    sqlite3_reset(s.get);
  }
}

void SqliteStore::Road(const std::vector<Row>& rewrites) {
  Statement read(db_, "SELECT id, a, b, memo FROM rows WHERE id = ?");
  Statement update(db_, "UPDATE rows SET a = ?, b = ?, memo = ? WHERE id = ?");
  for (const Row& row : rewrites) {
    sqlite3_bind_int(read.get, 1, row.id);
    if (sqlite3_step(read.get) != SQLITE_ROW) Fail("sqlite road read");
    ReadRow(read.get);
    // The read is ended before the UPDATE starts. No BEGIN is open, so each StepDone below commits
    // its own record.
    sqlite3_reset(read.get);
    sqlite3_bind_text(update.get, 1, row.a.data(), static_cast<int>(row.a.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(update.get, 2, row.b.data(), static_cast<int>(row.b.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(update.get, 3, row.memo.data(), static_cast<int>(row.memo.size()),
                      SQLITE_STATIC);
    // The id is parameter 4 because the WHERE clause comes last in the UPDATE.
    sqlite3_bind_int(update.get, 4, row.id);
    update.StepDone();
  }
}

void SqliteStore::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The text belongs to SQLite and is copied before it is freed, since Fail throws and nothing
    // after it would run.
    const std::string message = error != nullptr ? error : "?";
    sqlite3_free(error);
    Fail("sqlite: " + message);
  }
}

}  // namespace qbbench
