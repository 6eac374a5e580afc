// The seam, the rows table and the structural check of the fault tests.
#include "tests/faults/fault_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "server/storage/blob_storage.h"
#include "server/storage/btree_index.h"
#include "server/storage/btree_navigation.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/field_compare.h"
#include "server/storage/index_header.h"
#include "server/storage/open_files.h"
#include "server/storage/record_storage.h"
#include "server/storage/recovery.h"
#include "server/storage/table_file.h"

namespace qbfaults {
namespace {

// ---- The seam's state (one seam at a time) ----

enum class SeamMode { kCount, kFail, kCut, kKill };

// Two counters run side by side. A write or a whole-file creation raises both; a flush or a
// set-end raises only calls; a deletion or rename raises only changes; a folder sync raises
// neither. In fail and kill mode |at| is a number of calls, in cut mode a number of changes.
struct SeamState {
  SeamMode mode = SeamMode::kCount;
  int64_t calls = 0;
  int64_t changes = 0;
  int64_t at = 0;
  FaultKind kind = FaultKind::kIO;
  FaultMode fault_mode = FaultMode::kOnce;
  bool fired = false;
  std::vector<std::string> log;
};
// The seam routines get no seam argument, so they find the armed fault here; arming again replaces
// the whole state.
SeamState g_seam;

[[noreturn]] void RaiseFile(int32_t message, TqbFileInfo* info, int32_t error) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), message,
                                       {qbFileInfoName(info), error});
}

// True when this write-side call (already counted) is to fail.
bool Failing() {
  // With |at| = 3, kOnce fails the third call alone and the other mode fails the third and each
  // later one. The caller must have raised |calls| first, since the first call is number 1.
  if (g_seam.mode != SeamMode::kFail) return false;
  const bool hit = g_seam.fault_mode == FaultMode::kOnce ? g_seam.calls == g_seam.at
                                                         : g_seam.calls >= g_seam.at;
  if (hit) g_seam.fired = true;
  return hit;
}
// A short write that cannot be halved, and a flush or set-end under that kind, also end up here
// and get the device error.
int32_t ErrorOf(FaultKind kind) {
  return kind == FaultKind::kDiskFull ? platform::kErrorDiskFull : platform::kErrorIoDevice;
}
// Ends the process when this write-side call (already counted) is the one
// to stop at.
void KillNow() {
  // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy the folder.
  if (g_seam.mode == SeamMode::kKill && g_seam.calls == g_seam.at) std::raise(SIGKILL);
}
// The comparison holds for every later change too, so the cut lasts. With |at| = 3, changes 1 and
// 2 land and the third is the first one dropped; a flush between changes 2 and 3 still goes
// through, one after the third does not.
bool CutNow() {
  if (g_seam.mode != SeamMode::kCut || g_seam.changes < g_seam.at) return false;
  g_seam.fired = true;
  return true;
}

// The crash test searches these entries by their first word and its space ("write ", "delete ",
// "rename "), so the words are part of the contract.
void Note(const char* what, std::string_view name) {
  g_seam.log.push_back(std::string(what) + " " + std::string(name));
}

// The order matters: both counters are raised before the trigger is looked at, and the entry is
// noted before a cut or failure, so the log also names writes that never landed.
int32_t SeamWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  ++g_seam.calls;
  ++g_seam.changes;
  KillNow();
  Note("write", qbFileInfoName(info));
  // Claiming the full count lets the engine carry on as if the write had worked; only the folder
  // shows the cut.
  if (CutNow()) return count;
  if (Failing()) {
    // Half the bytes really land and their number is returned without an error: 4096 asked gives
    // 2048 written. A write of one byte would halve to nothing, so it raises an error instead.
    if (g_seam.kind == FaultKind::kShortWrite && count > 1) {
      return qbioWrite(info, count / 2, buffer);
    }
    RaiseFile(kqbMsgFileWrite, info, ErrorOf(g_seam.kind));
  }
  return qbioWrite(info, count, buffer);
}
// A flush has a call number, so it can be failed or killed at, but no change number: no cut starts
// at a flush, though flushes after the cut are dropped.
void SeamFlush(TqbFileInfo* info) {
  ++g_seam.calls;
  KillNow();
  Note("flush", qbFileInfoName(info));
  if (CutNow()) return;
  if (Failing()) RaiseFile(kqbMsgFileFlush, info, ErrorOf(g_seam.kind));
  qbioFlush(info);
}
// Counted as a call like a flush, but it leaves no log entry.
void SeamSetEnd(TqbFileInfo* info, int64_t offset) {
  ++g_seam.calls;
  KillNow();
  if (CutNow()) return;
  if (Failing()) RaiseFile(kqbMsgFileSetEnd, info, ErrorOf(g_seam.kind));
  qbioSetEndOfFile(info, offset);
}
// Deletions, renames and folder syncs are cut, never failed: the fault
// figures count the calls above only.
void SeamDelete(std::string_view name) {
  // Raised before CutNow looks, so the deletion whose number equals |at| is itself dropped.
  ++g_seam.changes;
  Note("delete", name);
  if (!CutNow()) qbioDelete(name);
}
void SeamRename(std::string_view from, std::string_view to) {
  ++g_seam.changes;
  // Only the old name is logged; the new one does not appear.
  Note("rename", from);
  if (!CutNow()) qbioRename(from, to);
}
void SeamDeleteInside(TqbFileInfo* held, std::string_view folder, std::string_view name) {
  ++g_seam.changes;
  Note("delete", name);
  if (!CutNow()) qbioDeleteInside(held, folder, name);
}
void SeamRenameInside(TqbFileInfo* held, std::string_view folder, std::string_view from,
                      std::string_view to) {
  ++g_seam.changes;
  Note("rename", from);
  if (!CutNow()) qbioRenameInside(held, folder, from, to);
}
// Leaves both counters alone, so a folder sync never shifts the numbers at which the other
// routines are cut or failed.
void SeamSyncFolder(std::string_view folder) {
  Note("sync", folder);
  if (!CutNow()) qbioSyncFolder(folder);
}
// A file made whole (a journal, mark or marker) is one write-side call and
// one change; once cut, nothing is made (the handle reaches nowhere).
int32_t SeamCreateWhole(std::string_view folder, std::string_view name, std::string_view bytes) {
  ++g_seam.calls;
  ++g_seam.changes;
  KillNow();
  Note("create", name);
  // The caller still gets a real descriptor that it can write to and close, while the bytes go
  // nowhere.
  if (CutNow()) return ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (Failing()) {
    // There is no TqbFileInfo for a file not yet made, so the message takes the joined path and
    // RaiseFile cannot be used.
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {qbJoinPath(folder, name), ErrorOf(g_seam.kind)});
  }
  return qbioCreateWhole(folder, name, bytes);
}

}  // namespace

namespace {

// (Re)fills the seam's slots: a new engine fills the whole table afresh.
void InstallSeam(TqbScopedFileRoutines& routines) {
  routines.Set(&TqbFileRoutines::Write, SeamWrite);
  routines.Set(&TqbFileRoutines::Flush, SeamFlush);
  routines.Set(&TqbFileRoutines::SetEndOfFile, SeamSetEnd);
  routines.Set(&TqbFileRoutines::Delete, SeamDelete);
  routines.Set(&TqbFileRoutines::Rename, SeamRename);
  routines.Set(&TqbFileRoutines::SyncFolder, SeamSyncFolder);
  routines.Set(&TqbFileRoutines::DeleteInside, SeamDeleteInside);
  routines.Set(&TqbFileRoutines::RenameInside, SeamRenameInside);
  routines.Set(&TqbFileRoutines::CreateWhole, SeamCreateWhole);
}

}  // namespace

FaultSeam::FaultSeam() { Count(); }
FaultSeam::~FaultSeam() = default;
// Also the state of a new seam: everything is passed through and counted. A counting run gives the
// range of numbers for a later Fail, Cut or Kill of the same operation.
void FaultSeam::Count() {
  g_seam = SeamState{};
  InstallSeam(routines_);
}
// |fail_at| counts from this call, not from the seam's construction, because the state is reset
// first. The fields must be set after that reset, or it would wipe them.
void FaultSeam::Fail(int64_t fail_at, FaultKind kind, FaultMode mode) {
  g_seam = SeamState{};
  InstallSeam(routines_);
  g_seam.mode = SeamMode::kFail;
  g_seam.at = fail_at;
  g_seam.kind = kind;
  g_seam.fault_mode = mode;
}
// |cut_at| is a change number, to be taken from Changes() and not from Calls().
void FaultSeam::Cut(int64_t cut_at) {
  g_seam = SeamState{};
  InstallSeam(routines_);
  g_seam.mode = SeamMode::kCut;
  g_seam.at = cut_at;
}
// |kill_at| is a call number. The process that reaches it dies, so nothing after it in that
// process runs.
void FaultSeam::Kill(int64_t kill_at) {
  g_seam = SeamState{};
  InstallSeam(routines_);
  g_seam.mode = SeamMode::kKill;
  g_seam.at = kill_at;
}
int64_t FaultSeam::Calls() const { return g_seam.calls; }
// If a counting run gives n, cutting at 1 to n drops at least one change each time, and cutting at
// n + 1 drops none, provided the operation repeats itself exactly.
int64_t FaultSeam::Changes() const {
  return g_seam.changes;
}
// Still false after a run when the number armed lay beyond the last call or change. Kill mode does
// not set it.
bool FaultSeam::Fired() const { return g_seam.fired; }
// The reference is to the shared state, so the next arming empties what it shows; copy the log to
// keep it longer.
const std::vector<std::string>& FaultSeam::Log() const {
  return g_seam.log;
}

// ---- The rows table ----

std::unique_ptr<TqbServerDataDict> RowsDictionary() {
  // The order of definition fixes the numbers: fields must follow the kField constants, and since
  // index 0 runs by record reference, ByA is index 1 and ById index 2, the number that RowsEngine
  // opens.
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable(kRowsTable);
  d->DefineField("Id", "", qbfldInt32, 0, 0, false);
  d->DefineField("A", "", qbfldZStr, 31, 0, false);
  d->DefineField("B", "", qbfldZStr, 63, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  const int32_t by_a[] = {kFieldA};
  const int32_t by_id[] = {kFieldId};
  d->DefineCompositeIndex("ByA", "", 0, by_a, true, true, false);
  d->DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
  return d;
}

qbtest::FileLayout RowsLayout() {
  qbtest::FileLayout layout;
  layout.records = true;
  layout.blobs = true;
  // Taken from the dictionary, so the offset follows when the fields change.
  layout.blob_fields.push_back(static_cast<uint32_t>(RowsDictionary()->OffsetOfField(kFieldMemo)));
  return layout;
}

// The same id and version give the same row each time, so a test can compare a table with rows
// made afresh. The three texts draw from one generator in turn; changing the order or number of
// draws changes all that follow.
Row MakeRow(int32_t id, int32_t version) {
  // Id 3 gives seed 23758 at version 0 and 128487 at version 1, so a modified row gets other
  // texts.
  std::mt19937 rng(static_cast<uint32_t>(id * 7919 + version * 104729 + 1));
  auto text = [&](size_t length) {
    std::string s(length, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  Row row;
  row.id = id;
  // 5 to 24 letters and then the id; as the letters hold no digits, two ids never share an A. B
  // has 20 to 62 letters and the memo 100 to 2000.
  row.a = text(5 + rng() % 20) + std::to_string(id);
  row.b = text(20 + rng() % 43);
  row.memo = text(100 + rng() % 1901);
  return row;
}

namespace {

// Copies at most one byte less than the field's width into a zeroed buffer, so a terminating zero
// remains: a width of 32 keeps 31 bytes and drops the rest.
void WriteText(const TqbDataDictionary& d, std::vector<uint8_t>& record, int32_t field,
               const std::string& text) {
  std::vector<uint8_t> value(static_cast<size_t>(d.LengthOfField(field)), 0);
  std::memcpy(value.data(), text.data(), std::min(text.size(), value.size() - 1));
  d.WriteFieldValue(field, record.data(), value.data());
}
// The search for the zero stops at the field's width, so a damaged record without one is not read
// past its field.
std::string ReadText(const TqbDataDictionary& d, const std::vector<uint8_t>& record,
                     int32_t field) {
  const char* p = reinterpret_cast<const char*>(record.data() + d.OffsetOfField(field));
  return std::string(p, strnlen(p, static_cast<size_t>(d.LengthOfField(field))));
}

}  // namespace

// Each step runs only if those before it succeeded, so open_result_ keeps the first error. Without
// |build| the table must already be in the folder. One cursor runs in reference order for inserts
// and full reads, the other in id order for lookups.
RowsEngine::RowsEngine(const std::filesystem::path& folder, bool build, const char* table)
    : engine_(std::make_unique<TqbServerEngine>()) {
  uint32_t hash = 0;
  open_result_ = engine_->AttachServer(1, "faults", "", hash);
  if (open_result_ == 0) {
    open_result_ = engine_->DatabaseOpenNoAlias(1, folder.string(), kqbOpenReadWrite,
                                                kqbShareShared, db_);
  }
  if (open_result_ == 0 && build) {
    open_result_ = engine_->BuildTable(db_, false, *RowsDictionary(), table);
  }
  if (open_result_ == 0) {
    open_result_ =
        engine_->OpenTable(db_, table, "", 0, kqbOpenReadWrite, kqbShareShared, nullptr, cursor_);
  }
  if (open_result_ == 0) {
    open_result_ = engine_->OpenTable(db_, table, "", 2, kqbOpenReadWrite, kqbShareShared, nullptr,
                                      id_cursor_);
  }
}

RowsEngine::~RowsEngine() = default;

// A |number| of 0 asks for a new BLOB, whose number is passed back through it; any other number is
// overwritten in place.
TqbResult RowsEngine::WriteMemo(const std::string& memo, uint32_t& number) {
  TqbResult r = kqbResSuccess;
  int32_t old_length = 0;
  if (number == 0) {
    r = engine_->CreateBLOB(cursor_, number);
  } else {
    r = engine_->GetBLOBLength(cursor_, number, old_length);
  }
  const auto length = static_cast<int32_t>(memo.size());
  if (r == kqbResSuccess) {
    r = engine_->WriteBLOB(cursor_, number, 0,
                           {reinterpret_cast<const uint8_t*>(memo.data()), memo.size()});
  }
  // Writing from offset 0 does not shorten a BLOB. Going from 1500 bytes to 400, the write
  // replaces the first 400 and this drops the other 1100; a longer memo needs no cut.
  if (r == kqbResSuccess && old_length > length) r = engine_->TruncateBLOB(cursor_, number, length);
  return r;
}

// Memo and record change together in one transaction: the caller's if one is running, otherwise
// one started here. A failure inside the caller's transaction is only returned, and the caller
// decides whether to roll back.
TqbResult RowsEngine::Change(bool insert, const Row& row) {
  auto d = RowsDictionary();
  std::vector<uint8_t> record(static_cast<size_t>(d->RecordByteCount()));
  bool in_transaction = false;
  TqbResult r = engine_->DatabaseInTrans(db_, in_transaction);
  if (r != kqbResSuccess) return r;
  // Stays 0 when the caller's transaction is joined, which is how the end of this method knows not
  // to commit or roll back.
  uint32_t own = 0;
  if (!in_transaction && (r = engine_->StartTransaction(db_, false, own)) != kqbResSuccess) {
    return r;
  }
  auto work = [&]() -> TqbResult {
    uint32_t number = 0;
    if (insert) {
      d->BlankRecord(record.data());
      uint8_t id[4];
      platform::StoreU32LE(id, static_cast<uint32_t>(row.id));
      d->WriteFieldValue(kFieldId, record.data(), id);
    } else {
      // The record of the id through index 2, read with a write lock.
      std::vector<uint8_t> probe(record.size());
      d->BlankRecord(probe.data());
      uint8_t id[4];
      platform::StoreU32LE(id, static_cast<uint32_t>(row.id));
      d->WriteFieldValue(kFieldId, probe.data(), id);
      // The lookup places id_cursor_ on the row; the second read takes the write lock there, and
      // RecordModify later works through the same cursor.
      TqbResult found = engine_->RecordGetForKey(id_cursor_, false, 0, 0, probe, record);
      if (found == kqbResSuccess) found = engine_->RecordGet(id_cursor_, kqbLockWrite, record);
      if (found != kqbResSuccess) return found;
      // Keeping the old number makes WriteMemo reuse the row's BLOB instead of leaving it behind
      // unnamed.
      number = platform::LoadU32LE(record.data() + d->OffsetOfField(kFieldMemo));
    }
    // Must come before the record is stored, because for an insert the BLOB's number is known only
    // now.
    TqbResult done = WriteMemo(row.memo, number);
    if (done != kqbResSuccess) return done;
    uint8_t bytes[4];
    platform::StoreU32LE(bytes, number);
    d->WriteFieldValue(kFieldMemo, record.data(), bytes);
    WriteText(*d, record, kFieldA, row.a);
    WriteText(*d, record, kFieldB, row.b);
    return insert ? engine_->RecordInsert(cursor_, kqbLockNone, record)
                  : engine_->RecordModify(id_cursor_, record, true);
  };
  r = work();
  if (own != 0) {
    // A failed commit falls through to the rollback below. The rollback's own result is dropped,
    // so the caller sees the first error.
    if (r == kqbResSuccess) r = engine_->TransactionCommit(own);
    if (r != kqbResSuccess) engine_->TransactionRollback(own);
  }
  // Reached after success and failure alike, so a lock taken for a modify does not outlive it; the
  // early returns above come before any lock.
  if (!insert) engine_->RecordRelLock(id_cursor_, true);
  return r;
}

// Finds the row through the id index and deletes it at the cursor. Unlike Change it starts no
// transaction; an id that is not there gives the lookup's error.
TqbResult RowsEngine::Delete(int32_t id) {
  auto d = RowsDictionary();
  std::vector<uint8_t> probe(static_cast<size_t>(d->RecordByteCount()));
  std::vector<uint8_t> record(probe.size());
  d->BlankRecord(probe.data());
  uint8_t word[4];
  platform::StoreU32LE(word, static_cast<uint32_t>(id));
  d->WriteFieldValue(kFieldId, probe.data(), word);
  const TqbResult found = engine_->RecordGetForKey(id_cursor_, false, 0, 0, probe, record);
  return found == kqbResSuccess ? engine_->RecordDelete(id_cursor_, {}) : found;
}

// |content| is kept in step with the table, so after an error it holds what had succeeded. |step|
// must be above 0. A count of 6 with first_deleted 2 and step 3 deletes 2 and 5 and leaves 1, 3, 4
// and 6; a first_deleted beyond the count deletes nothing.
TqbResult RowsEngine::Fill(int32_t count, int32_t first_deleted, int32_t step,
                           Content& content) {
  content.clear();
  for (int32_t id = 1; id <= count; ++id) {
    if (const TqbResult r = Insert(MakeRow(id)); r != kqbResSuccess) return r;
    content[id] = MakeRow(id);
  }
  for (int32_t id = first_deleted; id <= count; id += step) {
    if (const TqbResult r = Delete(id); r != kqbResSuccess) return r;
    content.erase(id);
  }
  return kqbResSuccess;
}

TqbResult RowsEngine::Insert(const Row& row) { return Change(true, row); }
TqbResult RowsEngine::Modify(const Row& row) { return Change(false, row); }

// Walks in reference order, but |content| is keyed by id, so a second row with the same id would
// replace the first.
TqbResult RowsEngine::ReadAll(Content& content) {
  content.clear();
  auto d = RowsDictionary();
  std::vector<uint8_t> record(static_cast<size_t>(d->RecordByteCount()));
  TqbResult r = engine_->CursorSetToBegin(cursor_);
  while (r == kqbResSuccess &&
         (r = engine_->RecordGetNext(cursor_, kqbLockNone, record)) == kqbResSuccess) {
    Row row;
    row.id = static_cast<int32_t>(platform::LoadU32LE(record.data() + d->OffsetOfField(kFieldId)));
    row.a = ReadText(*d, record, kFieldA);
    row.b = ReadText(*d, record, kFieldB);
    const uint32_t number = platform::LoadU32LE(record.data() + d->OffsetOfField(kFieldMemo));
    int32_t length = 0;
    // An error here or in the read below ends the loop and is returned; the row it struck is still
    // in |content|, with an incomplete memo.
    r = engine_->GetBLOBLength(cursor_, number, length);
    row.memo.resize(static_cast<size_t>(std::max(length, 0)));
    int32_t read = 0;
    if (r == kqbResSuccess) {
      r = engine_->ReadBLOB(cursor_, number, 0,
                            {reinterpret_cast<uint8_t*>(row.memo.data()), row.memo.size()}, read);
    }
    content[row.id] = row;
  }
  // Running off the end is how a full read finishes, so it counts as success.
  return r == kqbResEndOfTable ? kqbResSuccess : r;
}

// Handles are set to 0 once closed, so a second call does nothing. Inserts, changes and reads need
// the cursors and cannot follow this.
void RowsEngine::CloseCursors() {
  for (uint32_t* cursor : {&cursor_, &id_cursor_}) {
    if (*cursor != 0) engine_->CursorClose(*cursor);
    *cursor = 0;
  }
}

int32_t RowsEngine::RunningTransactions() {
  int32_t count = 0;
  engine_->Run([&]() -> TqbResult {
    count = engine_->Transactions().Count();
    return kqbResSuccess;
  });
  return count;
}

// ---- The check ----

namespace {

// Collects problems instead of stopping at the first. The records step must run before the index
// and BLOB steps, which compare what they find with records_; blocks_ must be set before all of
// them, as it bounds the chains.
class Checker {
 public:
  Checker(CheckResult& result, const TqbServerDataDict& d, std::vector<TqbFileInfoPtr>& files)
      : result_(result), d_(d), files_(files) {}

  void Run() {
    TqbFileInfo* data = files_[0].get();
    const uint8_t* header = qbReadHeader(data, false);
    blocks_ = qbBlockWord(header, kqbhwBlockCount);
    Step("free blocks", [&] { CheckFreeBlocks(data); });
    Step("records", [&] { CheckRecords(data); });
    for (int32_t i = 0; i < d_.IndexCount(); ++i) {
      Step("index " + std::to_string(i), [&] { CheckIndex(i); });
    }
    Step("BLOBs", [&] { CheckBLOBs(); });
  }

 private:
  template <typename F>
  void Step(const std::string& what, F body) {
    // An engine error becomes a problem under the step's name and the next step still runs.
    // Exceptions of other types pass through.
    try {
      body();
    } catch (const EqbException& e) {
      Problem(what + ": " + e.what());
    }
  }
  void Problem(const std::string& text) { result_.problems.push_back(text); }

  void CheckFreeBlocks(TqbFileInfo* file) {
    const uint8_t* header = qbReadHeader(file, false);
    const uint32_t count = qbBlockWord(header, kqbhwFreeBlockCount);
    uint32_t block = qbBlockWord(header, kqbhwFirstFreeBlock);
    std::set<uint32_t> seen;
    // The set of visited blocks catches loops: a chain 5, 9, 5 stops at the second 5. Numbers
    // outside 1 to blocks_ - 1 are refused before the block is read.
    while (block != kqbNone) {
      if (block == 0 || block >= blocks_ || !seen.insert(block).second) {
        return Problem("free-block chain leaves the file or loops at " + std::to_string(block));
      }
      const uint8_t* p = qbReadBlock(file, block, false);
      if (qbBlockWord(p, kqbbwSignature) != kqbSigFreeBlock) {
        return Problem("free-block chain names a block in use: " + std::to_string(block));
      }
      block = qbBlockWord(p, kqbbwFreeNext);
    }
    // Reached only when the chain ended properly, so a difference here means the header's count
    // and the chain disagree.
    if (seen.size() != count) Problem("free-block count differs from its chain");
  }

  // Reference 0 starts the walk, and a next reference of 0 ends it.
  void CheckRecords(TqbFileInfo* data) {
    const TqbRecordInfo info = QBTblGetRecordInfo(data);
    std::vector<uint8_t> record(static_cast<size_t>(info.record_length));
    TqbRecordRef reference = 0;
    const size_t limit = static_cast<size_t>(blocks_) * 4096;
    for (;;) {
      TqbRecordRef next = 0;
      QBTblNextRecord(data, reference, next, record);
      if (next == 0) break;
      reference = next;
      // A copy of the record under its own reference, so the later steps need not read the data
      // file again.
      records_[reference] = record;
      if (records_.size() > limit) return Problem("record walk does not end");
    }
    if (records_.size() != static_cast<size_t>(info.record_count)) {
      Problem("record count " + std::to_string(info.record_count) + " but " +
              std::to_string(records_.size()) + " records");
    }
  }

  // Walks the index in key order and checks each entry four ways: it names a live record, no other
  // entry names that record, its key equals the one built from the record, and it follows the
  // entry before it.
  void CheckIndex(int32_t i) {
    TqbCompareInfo info;
    info.key_length = d_.KeyLengthOfIndex(i);
    info.ascending = i == 0 || d_.IndexRunsAscending(i);
    info.ignore_case = i != 0 && d_.IndexIgnoresCase(i);
    TqbIndexAccess access;
    access.file = files_.at(static_cast<size_t>(d_.FileOfIndex(i))).get();
    access.index = i;
    access.compare_info = &info;
    access.compare = i == 0 ? qbCompareRefKeys : qbCompareCompositeKeys;
    if (i != 0) {
      // Index 0 has the record reference itself as its key. The others compare field by field and
      // need the dictionary and index number, set here before the index is opened.
      info.dictionary = &d_;
      info.index_number = i;
    }
    const TqbIndexShape shape = qbOpenIndexAccess(access, false);
    const uint32_t key_count = qbIndexKeyCount(access.index_header, i);
    const size_t key_length = static_cast<size_t>(shape.key_length);
    std::vector<uint8_t> key(key_length + 8), previous(key_length + 8), expected(key_length + 8);
    uint32_t previous_ref = 0;
    std::set<uint32_t> refs;
    TqbKeyPath path;
    // Starting before the first entry makes the first QBTblNextKey return the lowest one.
    qbKeyPathSetBOF(path);
    uint32_t reference = 0;
    size_t entries = 0;
    const std::string name = "index " + std::to_string(i) + ": ";
    while (QBTblNextKey(access, reference, key.data(), path)) {
      // Ends a walk that goes round in a damaged tree: with 6 records and a key count of 6, the
      // 14th entry stops it.
      if (++entries > records_.size() + key_count + 1) return Problem(name + "walk does not end");
      const auto live = records_.find(reference);
      if (live == records_.end()) {
        return Problem(name + "entry names no live record: " + std::to_string(reference));
      }
      if (!refs.insert(reference).second) return Problem(name + "a record twice");
      if (i == 0) {
        platform::StoreU32LE(expected.data(), reference);
      } else {
        d_.MakeCompositeKey(i, live->second.data(), expected.data());
      }
      if (access.compare(key.data(), expected.data(), &info) != 0) {
        return Problem(name + "entry's key is not its record's");
      }
      if (entries > 1) {
        int32_t order = access.compare(key.data(), previous.data(), &info);
        // Where duplicates are allowed, equal keys must rise by reference: 10 then 14 passes, 14
        // then 10 does not. Elsewhere equal keys leave |order| at 0 and are reported.
        if (order == 0 && shape.allows_duplicates) order = reference > previous_ref ? 1 : -1;
        if (order <= 0) return Problem(name + "entries out of key order");
      }
      previous = key;
      previous_ref = reference;
    }
    if (entries != key_count) Problem(name + "key count differs from its entries");
    // As each entry names a different live record, equal numbers prove that no record is absent
    // from the index.
    if (entries != records_.size()) Problem(name + "entries differ from the records");
  }

  // True when the table has the rows table's fields (its content is kept).
  bool IsRowsTable() const {
    // Compares number and types of fields, not names; only a match lets the caller read fields by
    // the kField constants.
    const uint8_t types[] = {qbfldInt32, qbfldZStr, qbfldZStr, qbfldBlobMemo};
    if (d_.FieldCount() != static_cast<int32_t>(std::size(types))) return false;
    for (int32_t f = 0; f < d_.FieldCount(); ++f) {
      if (d_.TypeOfField(f) != types[f]) return false;
    }
    return true;
  }

  // Reads the BLOB |number| to its end; |bytes| := its bytes.
  void ReadBLOB(TqbFileInfo* file, TqbBLOBNr number, std::string& bytes) {
    // Has its own catch so that one unreadable BLOB is reported and the remaining ones are still
    // checked, which Step's catch would prevent.
    try {
      uint16_t status = 0;
      const int64_t length = QBTblGetBLOBLength(file, number, status);
      bytes.resize(static_cast<size_t>(length));
      int32_t read = 0;
      QBTblReadBLOB(file, number, 0, static_cast<int32_t>(length),
                    reinterpret_cast<uint8_t*>(bytes.data()), read, status);
      if (read != length) Problem("BLOB shorter than its length");
    } catch (const EqbException& e) {
      Problem(std::string("BLOB of a record: ") + e.what());
    }
  }

  // Every BLOB that a record names (a BLOB field that is not null) is read
  // to its end and named once; the header counts them.
  void CheckBLOBs() {
    TqbFileInfo* file = files_.at(static_cast<size_t>(d_.BlobFileNumber())).get();
    std::set<TqbBLOBNr> numbers;
    const bool rows = IsRowsTable();
    for (const auto& [reference, record] : records_) {
      Row row;
      for (int32_t f = 0; f < d_.FieldCount(); ++f) {
        const uint8_t type = d_.TypeOfField(f);
        // The range test relies on the BLOB types being numbered without a gap from
        // qbfldBlobBinary to qbfldBlobTyped.
        if (type < qbfldBlobBinary || type > qbfldBlobTyped) continue;
        if (d_.FieldValueIsNull(f, record.data())) continue;
        const TqbBLOBNr number = platform::LoadU32LE(record.data() + d_.OffsetOfField(f));
        // A BLOB belongs to one field of one record. The second naming is reported and not read,
        // so that row's memo stays empty.
        if (!numbers.insert(number).second) {
          Problem("BLOB " + std::to_string(number) + " named twice");
          continue;
        }
        std::string bytes;
        ReadBLOB(file, number, bytes);
        if (rows && f == kFieldMemo) row.memo = bytes;
      }
      if (!rows) continue;
      row.id = static_cast<int32_t>(
          platform::LoadU32LE(record.data() + d_.OffsetOfField(kFieldId)));
      row.a = ReadText(d_, record, kFieldA);
      row.b = ReadText(d_, record, kFieldB);
      // Keeps the first row of an id; the second is reported.
      if (!result_.content.emplace(row.id, row).second) {
        Problem("id " + std::to_string(row.id) + " twice");
      }
    }
    const uint8_t* header = qbReadHeader(file, false);
    // Finds BLOBs that no record names: a header count of 7 with 6 named is a BLOB left behind.
    if (qbBlockWord(header, kqbhwBLOBCount) != numbers.size()) {
      Problem("BLOB count " + std::to_string(qbBlockWord(header, kqbhwBLOBCount)) + " but " +
              std::to_string(numbers.size()) + " BLOBs named");
    }
    // The free-slot chain: free slots only, no loop, no slot named by a record.
    TqbBLOBNr slot_number = qbBlockWord(header, kqbhwFirstFreeBLOB);
    std::set<TqbBLOBNr> free_slots;
    while (slot_number != kqbNone) {
      if (numbers.count(slot_number) != 0 || !free_slots.insert(slot_number).second ||
          free_slots.size() > static_cast<size_t>(blocks_) * 16) {
        return Problem("free BLOB chain names a live slot or loops");
      }
      uint32_t offset = 0;
      const uint8_t* block = QBTblReadBLOBSlot(file, header, false, slot_number, offset);
      const uint8_t* slot = block + offset;
      // A freed slot carries this mark in place of its segments; without it the link read below
      // could not be relied on.
      if (platform::LoadU32LE(slot + kqbBsSegments) != kqbBLOBFreeMark) {
        return Problem("free BLOB chain names an unmarked slot");
      }
      slot_number = platform::LoadU32LE(slot + kqbBsLink);
    }
  }

  CheckResult& result_;
  const TqbServerDataDict& d_;
  std::vector<TqbFileInfoPtr>& files_;
  uint32_t blocks_ = 0;
  std::map<TqbRecordRef, std::vector<uint8_t>> records_;
};

}  // namespace

// Starts the rebuild, waits for it and returns its outcome. An error on starting comes back at
// once after the wait; otherwise the result is the one in the status record.
TqbResult RunRebuild(RowsEngine& rows, Rebuild kind) {
  TqbServerEngine& engine = rows.Engine();
  TqbRebuildID id = kqbNoRebuild;
  TqbResult result = 0;
  // Maps each field to itself and the new dictionary equals the old, so a restructure should keep
  // the content as it was.
  const std::vector<std::string> map = {"Id=Id", "A=A", "B=B", "Memo=Memo"};
  switch (kind) {
    case Rebuild::kReindex:
      result = engine.ReindexTable(rows.Database(), kRowsTable, "ByA", 0, id);
      break;
    case Rebuild::kPack:
      result = engine.PackTable(rows.Database(), kRowsTable, id);
      break;
    case Rebuild::kRestructure:
      result = engine.RestructureTable(rows.Database(), kRowsTable, *RowsDictionary(), &map, id);
      break;
  }
  // Must come before the status is read, which could otherwise be that of a rebuild still running.
  engine.JoinRebuildWorkers(true);
  if (result != kqbResSuccess) return result;
  bool found = false;
  TqbRebuildStatusRec status;
  engine.GetRebuildStatus(id, found, status);
  return found ? status.result : kqbResInvalidHandle;
}

// Gives an empty string when the table opened and no problem was found.
std::string CheckResult::Describe() const {
  std::ostringstream out;
  if (!opened) out << "not opened: " << open_error;
  for (const std::string& p : problems) out << p << "; ";
  return out.str();
}

// Recovers the folder first, which may change its files, then opens the table with a buffer
// manager of its own. A failure to recover or open is reported in open_error, with |opened| left
// false.
CheckResult CheckTable(const std::filesystem::path& folder, const std::string& table) {
  CheckResult result;
  // As the engine does before it opens a table of a folder.
  try {
    result.recovery = qbRecoverFolder(folder.string());
  } catch (const EqbException& e) {
    result.open_error = std::string("recovery: ") + e.what();
    return result;
  }
  // Looks only for a refusal of this table; a refused table elsewhere in the folder does not stop
  // the check.
  if (const TqbRecoveryRefusal* refusal = result.recovery.RefusalOf(table)) {
    result.open_error = "recovery refused " + refusal->file;
    return result;
  }
  TqbBufferManager manager;
  manager.BeginUse();
  constexpr uint32_t kTransaction = 1;
  // The files are opened and read under this transaction, which is never committed; it is rolled
  // back below before the files are closed and the manager's use ends.
  manager.StartTransaction(kTransaction, false, "");
  TqbServerDataDict dictionary;
  dictionary.NameTable(table);
  std::vector<TqbFileInfoPtr> files;
  try {
    // If this throws, |files| stays empty and the tidying below still runs.
    files = qbOpenTableFiles(folder.string(), table, dictionary, &manager, kTransaction);
    result.opened = true;
  } catch (const EqbException& e) {
    result.open_error = e.what();
  }
  if (result.opened) Checker(result, dictionary, files).Run();
  manager.Rollback(kTransaction);
  qbCloseTableFiles(files);
  manager.EndUse();
  return result;
}

// Counts the entries of Linux's /proc/self/fd, including the descriptor that the listing itself
// holds open, so compare two counts instead of reading one alone. If the folder cannot be opened
// the result is 0.
int32_t OpenDescriptors() {
  int32_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace qbfaults
