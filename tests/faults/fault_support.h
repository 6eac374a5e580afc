// Shared pieces of the fault and crash tests: the routine-table seam that
// fails or cuts the file calls of one operation, the "rows" table the tests
// change through the server engine, and the structural check of a table
// on disk.
//
// The seam. Every write-side file call of the storage (Write, Flush,
// SetEndOfFile, and CreateWhole, which makes a journal, mark or marker
// whole) goes through qbFileRoutines; FaultSeam replaces those slots,
// counts the calls, and from call |fail_at| on (1-based) makes them fail:
// once (that call only) or persistently (that call and every one after it),
// with EIO (Win32 1117), a full disk (112) or a short write (half of the
// bytes written, the count returned; other calls then fail as EIO). In cut
// mode it instead records the changes (every Write, CreateWhole, Delete and
// Rename, in call order) and, from change |cut_at| on, drops every write,
// creation, sync, deletion and rename silently: the folder keeps what reached it
// before the cut, as when the process is killed there (or the power goes,
// with the page cache written in call order). In kill mode the process
// stops dead (SIGKILL) at one write-side call. The seam replaces the slots
// through a scope of its own (TqbScopedFileRoutines), which puts the table
// back when the seam goes.
//
// The check. CheckTable puts the folder right as the engine would
// (qbRecoverFolder), then opens a table's files through the storage with a
// buffer manager of its own (no engine) and checks, bounded by the file's
// size: the header and every block reached (signatures, by the storage's
// own reads), the free-block chain (each block free, no loop, its length
// the header's count), the data blocks' record walk (the header's record
// count), every index through its B-tree (the entry count equal to the
// header's key count and to the record count, every entry naming a live
// record whose key it is, in strictly ascending order, no record twice),
// every BLOB that a record's BLOB fields name read to its end (null fields
// name none; no BLOB named twice; the header's BLOB count) and the free
// BLOB-slot chain (each slot free, no loop). It answers the problems found
// (empty: sound) and, for a table of the rows table's fields, the rows
// read, so that a test can compare the content with what it expects.
#ifndef QB_TESTS_FAULTS_FAULT_SUPPORT_H_
#define QB_TESTS_FAULTS_FAULT_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/engine/server_engine.h"
#include "server/storage/file_routines.h"
#include "server/storage/recovery.h"
#include "tests/support/index_file_reader.h"

namespace qbfaults {

// ---- The seam ----------------------------------------------------------------------

enum class FaultKind { kIO, kDiskFull, kShortWrite };
enum class FaultMode { kOnce, kPersistent };

class FaultSeam {
 public:
  FaultSeam();
  ~FaultSeam();
  FaultSeam(const FaultSeam&) = delete;
  FaultSeam& operator=(const FaultSeam&) = delete;

  // Counting only (no fault).
  void Count();
  // Fails the write-side calls from |fail_at| on as |kind| and |mode| says.
  void Fail(int64_t fail_at, FaultKind kind, FaultMode mode);
  // Drops every Write, Flush, SetEndOfFile, Delete, Rename and folder sync
  // from the |cut_at|-th change on.
  void Cut(int64_t cut_at);
  // Ends the process with SIGKILL at the |kill_at|-th write-side call,
  // before it runs (counting as Calls() does).
  void Kill(int64_t kill_at);

  // Write-side calls seen so far (Write, Flush, SetEndOfFile, CreateWhole).
  int64_t Calls() const;
  // Changes seen so far (Write, CreateWhole, Delete, Rename).
  int64_t Changes() const;
  // True once a call was made to fail (or was dropped).
  bool Fired() const;
  // Each change seen, in call order: "write <file>", "create <file>",
  // "delete <file>", "rename <file>"; with the syncs ("flush <file>", "sync <folder>")
  // between them.
  const std::vector<std::string>& Log() const;

 private:
  TqbScopedFileRoutines routines_;
};

// ---- The rows table ----------------------------------------------------------------

// Field numbers of the rows table: Id (Int32), A (ZStr 31), B (ZStr 63),
// Memo (memo BLOB); index 1 "ByA" on A (duplicates), index 2 "ById" on Id
// (unique).
inline constexpr int32_t kFieldId = 0;
inline constexpr int32_t kFieldA = 1;
inline constexpr int32_t kFieldB = 2;
inline constexpr int32_t kFieldMemo = 3;
inline constexpr const char* kRowsTable = "rows";
// Index 0 and the two above.
inline constexpr int32_t kRowsIndexCount = 3;

std::unique_ptr<TqbServerDataDict> RowsDictionary();

// Where the rows table's data file holds its records and BLOBs, for the
// independent reader (qbtest::CheckEveryBlock).
qbtest::FileLayout RowsLayout();

// What one record holds.
struct Row {
  int32_t id = 0;
  std::string a;
  std::string b;
  std::string memo;
  bool operator==(const Row&) const = default;
};
// Rows by id.
using Content = std::map<int32_t, Row>;

// The row |id|, version |version| (memo of 100..2000 bytes).
Row MakeRow(int32_t id, int32_t version = 0);

// An engine with client 1 attached and a database on |folder|, the rows
// table open through a cursor on index 0 and one on index 2. Every change
// runs through the engine's operations (the memo through its BLOB
// operations).
class RowsEngine {
 public:
  // Opens the table (the rows table's fields, named |table|) in |folder|
  // (it must exist unless |build|).
  RowsEngine(const std::filesystem::path& folder, bool build, const char* table = kRowsTable);
  ~RowsEngine();

  TqbServerEngine& Engine() { return *engine_; }
  uint32_t Database() const { return db_; }
  uint32_t Cursor() const { return cursor_; }
  // The code of the open (0 when the table opened).
  TqbResult OpenResult() const { return open_result_; }

  // Inserts |row| (its memo in a BLOB) in the running transaction, or in
  // one of its own that it commits.
  TqbResult Insert(const Row& row);
  // Rewrites the record |row.id| as |row| (memo rewritten in place) in the
  // running transaction, or in one of its own that it commits.
  TqbResult Modify(const Row& row);
  // Deletes the record |id| (with its memo) in the running transaction, or
  // in one of its own.
  TqbResult Delete(int32_t id);
  // Inserts the rows 1..|count| (MakeRow) and deletes every |step|th from
  // |first_deleted| on, so that a pack has space to drop and the indexes
  // have inner nodes; |content| becomes what the table then holds. Answers
  // the first failure.
  TqbResult Fill(int32_t count, int32_t first_deleted, int32_t step, Content& content);
  // Every row through the engine (records by index 0, memos read).
  TqbResult ReadAll(Content& content);
  // Transactions the engine still runs.
  int32_t RunningTransactions();
  // Closes the two cursors (the table is then no longer open).
  void CloseCursors();

 private:
  TqbResult WriteMemo(const std::string& memo, uint32_t& number);
  TqbResult Change(bool insert, const Row& row);

  std::unique_ptr<TqbServerEngine> engine_;
  uint32_t db_ = 0;
  uint32_t cursor_ = 0;     // index 0
  uint32_t id_cursor_ = 0;  // index 2 (ById)
  TqbResult open_result_ = 0;
};

// ---- Rebuilds ----------------------------------------------------------------------

enum class Rebuild { kReindex, kPack, kRestructure };

// Rebuilds the rows table through |rows| (whose cursors are closed): a
// reindex of "ByA", a pack, or a restructure into the same structure; waits
// for the worker and answers its result (0 when it ended with 0).
TqbResult RunRebuild(RowsEngine& rows, Rebuild kind);

// ---- The check ---------------------------------------------------------------------

struct CheckResult {
  TqbRecoveryReport recovery;  // what the folder's recovery did first
  bool opened = false;
  std::string open_error;
  std::vector<std::string> problems;  // empty: sound
  Content content;
  bool Sound() const { return opened && problems.empty(); }
  std::string Describe() const;
};

// Recovers the folder first (qbRecoverFolder, as the engine does before it
// opens a table; a failure, or a refusal that stops the table, counts as
// not opened), then opens and checks.
CheckResult CheckTable(const std::filesystem::path& folder, const std::string& table);

// Open file descriptors of this process.
int32_t OpenDescriptors();

}  // namespace qbfaults

#endif  // QB_TESTS_FAULTS_FAULT_SUPPORT_H_
