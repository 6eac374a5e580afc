// The stores the benchmarks run their workloads on: our server engine
// (called directly) and SQLite, each over the records of bench_records.h.
//
// Every store makes one table of the records: an integer key, the two texts,
// the memo, and a secondary index on the first text. The workloads:
//   Insert  every record in one transaction (our engine: each memo a BLOB),
//   Scan    every record, memo included, in the order of index 0 (our
//           engine: physical order; SQLite: rowid),
//   Lookup  one look-up by the secondary index per record, memo included,
//   Road    for each record in index-0 order, read it (our engine: with a
//           write lock), rewrite both texts and the memo with the record's
//           new values, modify; each record's change in its own transaction
//           (our engine: a transaction around the BLOB rewrite and
//           RecordModify, committed; SQLite: one UPDATE per record in
//           autocommit).
// Every refusal throws (Fail).
#ifndef QB_BENCH_BENCH_STORES_H_
#define QB_BENCH_BENCH_STORES_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_records.h"
#include "server/engine/server_engine.h"

namespace qbbench {

class Store {
 public:
  virtual ~Store() = default;
  virtual void Insert(const std::vector<Row>& rows) = 0;
  virtual void Scan(size_t expected) = 0;
  virtual void Lookup(const std::vector<Row>& rows, const std::vector<size_t>& order) = 0;
  virtual void Road(const std::vector<Row>& rewrites) = 0;
};

// Our engine's table "rows" ("rows.QBD" and its BLOB and index files).
class QuillbaseStore : public Store {
 public:
  // Field numbers of the table.
  static constexpr int32_t kFieldId = 0;
  static constexpr int32_t kFieldA = 1;
  static constexpr int32_t kFieldB = 2;
  static constexpr int32_t kFieldMemo = 3;

  // Builds the table in |folder| (a fresh one by default; with |build|
  // false the table there is opened as it stands) and opens a cursor on
  // index 0 and one on the secondary index. With |remove_folder| the folder
  // goes with the store; else the table's files stay, closed.
  explicit QuillbaseStore(std::filesystem::path folder = FreshFolder("qb"),
                          bool remove_folder = true, bool build = true);
  ~QuillbaseStore() override;
  QuillbaseStore(const QuillbaseStore&) = delete;
  QuillbaseStore& operator=(const QuillbaseStore&) = delete;

  void Insert(const std::vector<Row>& rows) override;
  void Scan(size_t expected) override;
  void Lookup(const std::vector<Row>& rows, const std::vector<size_t>& order) override;
  void Road(const std::vector<Row>& rewrites) override;

  // Every record in the order of index 0 (the memo's bytes included).
  std::vector<Row> ReadAll();

  TqbServerEngine& Engine() { return engine_; }
  uint32_t ScanCursor() const { return scan_cursor_; }
  const TqbServerDataDict& Dictionary() const { return *dictionary_; }
  const std::filesystem::path& Folder() const { return dir_; }

  // Throws unless |r| is success, naming |what|.
  static void Check(TqbResult r, const char* what);
  // Writes |text| (cut to the field's length) into text field |field| of
  // |record|.
  void WriteText(std::vector<uint8_t>& record, int32_t field, const std::string& text) const;

 private:
  const TqbServerDataDict& LookUpDictionary();
  size_t IdOffset() const;
  void SetInt(int32_t field, int32_t value);
  void SetText(int32_t field, const std::string& text) { WriteText(record_, field, text); }
  // Writes |memo| as the whole content of BLOB |number| of the cursor's
  // table (0: a new BLOB, its number returned) through the engine's BLOB
  // operations, in the transaction the database runs.
  TqbResult WriteMemo(uint32_t cursor_id, const std::string& memo, uint32_t& number);
  // Reads the memo of the cursor's current record (record_).
  void ReadMemo(uint32_t cursor_id);

  static constexpr int32_t kClient = 1;
  std::filesystem::path dir_;
  bool remove_folder_;
  TqbServerEngine engine_;
  uint32_t db_ = 0;
  uint32_t scan_cursor_ = 0;
  uint32_t key_cursor_ = 0;
  const TqbServerDataDict* dictionary_ = nullptr;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> memo_;
};

// SQLite's table "rows" in "rows.db": journal_mode=WAL with
// synchronous=NORMAL (|wal|), or journal_mode=OFF with synchronous=OFF.
class SqliteStore : public Store {
 public:
  explicit SqliteStore(bool wal);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void Insert(const std::vector<Row>& rows) override;
  void Scan(size_t expected) override;
  void Lookup(const std::vector<Row>& rows, const std::vector<size_t>& order) override;
  void Road(const std::vector<Row>& rewrites) override;

  // The database, for checks after a workload.
  sqlite3* Database() const { return db_; }
  const std::filesystem::path& Folder() const { return dir_; }

 private:
  void Exec(const char* sql);

  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
};

}  // namespace qbbench

#endif  // QB_BENCH_BENCH_STORES_H_
