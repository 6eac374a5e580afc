// The engine's rebuild workers: the frame of named steps that a reindex,
// pack or restructure runs on its thread, the steps of each, the swap that
// ends a pack or restructure, and the field copy of a restructure. The
// requests that prepare a rebuild and start its thread are
// engine_rebuild.cpp's.
//
// Workers run without the engine lock, as a list of named steps over one
// state record (the rebuild frame below). Each step is an engine operation
// or a locked frame of its own, and between two steps requests of other
// threads run. A worker holds no pointer across steps: it names its
// database, cursors, transaction and status by id, and stops with a
// reported code (9990) when one of them has gone (its client detached) or
// the engine is shutting down.
//
// Crash safety comes from the order of the steps. A reindex builds the new
// tree aside (the index file's rebuild entry, index_header.h) while the
// index keeps its old one, and one journalled commit exchanges the two: after
// a crash the index has its old tree or its new one, whole, and a reindex
// that fails leaves the old one. Whichever tree is left aside is freed and
// the entry cleared, by the reindex itself or, after a crash or a failure
// to free it, by the next open of the table, which finds the entry in use
// (TqbSrTable::FreeRebuildLeftovers), and by the folder's next recovery
// through the reindex's mark (recovery.h); both also free the blocks the
// reindex took off the free chain and never linked into the tree. The end of a pack or
// restructure (commit, locks released, cursors closed, the temporary
// table's files swapped into the source's place) runs under one engine lock
// with every step checked, so no other request sees a half-replaced table;
// the swap (qbSwapTableFiles) syncs the new files first and leaves a marker
// that finishes it after a crash, and a temporary table cut off before its
// swap is deleted by the folder's next recovery through its mark, which
// names its files by identity. A failure closes the cursors,
// then deletes the temporary table and leaves the source as it was (unless
// the swap had begun: then the marker finishes it at the folder's next
// recovery).
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "server/engine/server_engine.h"
#include "server/storage/btree_index.h"
#include "server/storage/field_convert.h"
#include "server/storage/rebuild_leftovers.h"
#include "server/storage/recovery.h"
#include "server/storage/server_log.h"
#include "server/storage/table_file.h"

namespace {

// Partial commits and progress updates come every this many records read.
constexpr int32_t kProgressEvery = 10;
// The buffer through which BLOBs are copied.
constexpr size_t kBLOBCopyBufferSize = 2048;
// "Key was found in index when attempting to add it"
constexpr int32_t kMsgKeyPresent = 69;
// What a worker reports when an object it names has gone, or the engine is
// shutting down: its handles are no longer valid.
constexpr TqbResult kObjectGone = kqbResInvalidHandle;

bool IsBLOBType(uint8_t type) { return type >= qbfldBlobBinary && type <= qbfldBlobTyped; }

// The spelling that the data file of table |name| has in |folder| (found
// without case); |name| itself when there is none.
std::string SpelledTableName(const std::string& folder, std::string_view name) {
  const platform::ResolvedPath resolved =
      platform::ResolvePath(qbTableFileName(folder, name, kqbDataFileExtension));
  if (resolved.status != platform::ResolveStatus::kExists) return std::string(name);
  const size_t slash = resolved.path.find_last_of('/');
  const std::string file =
      slash == std::string::npos ? resolved.path : resolved.path.substr(slash + 1);
  const size_t dot = file.find_last_of('.');
  if (dot == std::string::npos) return std::string(name);
  std::string spelled = file.substr(0, dot);
  return platform::EqualsNoCase(spelled, name) ? spelled : std::string(name);
}

bool DataFileExists(const std::string& folder, std::string_view name) {
  return qbIsExistingFile(qbTableFileName(folder, name, kqbDataFileExtension));
}

// The index access of index |i| of |table|; server 0 when the table lacks
// the index's file.
void OpenIndexAccess(const TqbSrTable& table, int32_t i, TqbIndexAccess& access,
                     TqbSrCompareInfo& info) {
  table.MakeIndexAccess(i, access, info);
  if (access.file == nullptr) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), 0, {});
  }
}

void StoreBLOBNumber(const TqbDataDictionary& dictionary, int32_t field, uint8_t* record,
                     uint32_t number) {
  uint8_t bytes[4];
  platform::StoreU32LE(bytes, number);
  dictionary.WriteFieldValue(field, record, bytes);
}

}  // namespace

// ---- The rebuild frame ------------------------------------------------------------------
//
// A worker is a list of named steps over one RebuildRun, the state that
// travels from step to step. Each step is an engine operation or a locked
// frame of its own (OnCursors: the look-up of the rebuild's cursors, written
// once); the first step that answers anything but 0 ends the list, and the
// worker's end step then runs whatever happened.

namespace {

// The state of one rebuild, carried from step to step.
struct RebuildRun {
  RebuildRun(TqbServerEngine& e, const TqbRebuildParams& p)
      : engine(e), params(p), folder_path(p.folder_path) {}

  TqbServerEngine& engine;
  const TqbRebuildParams& params;
  int32_t read = 0;
  int32_t written = 0;
  uint32_t transaction = 0;
  // Known from the preparation, so that a worker whose database goes before
  // its first step still finds the temporary table's files.
  std::string folder_path;
  TqbRecordRef reference = 0;    // the record last read
  TqbPooledBuffer source_record;
  TqbPooledBuffer target_record;  // restructure: the record the map fills
  TqbPooledBuffer key;            // reindex
  std::vector<uint8_t> blob_buffer;
  std::vector<int32_t> blob_fields;  // pack: the BLOB fields
  int32_t auto_inc_field = -1;       // the target's auto-increment field
  uint32_t largest = 0;              // the largest auto-increment value copied
  bool any_value = false;
  bool tree_aside = false;  // reindex: the rebuild entry holds a tree of ours

  bool Restructure() const { return params.field_map != nullptr; }
  // The record inserted into the target: without a field map the source
  // record itself.
  TqbPooledBuffer& Record() { return Restructure() ? target_record : source_record; }
};

using RebuildStep = TqbResult (*)(RebuildRun&);

// Runs |work|(source, target) under the engine lock with the rebuild's
// cursors looked up (|target| null for a reindex); 9990 when the engine is
// stopping or a cursor has gone.
template <typename Work>
TqbResult OnCursors(RebuildRun& run, Work&& work) {
  TqbServerEngine& engine = run.engine;
  return engine.Run([&]() -> TqbResult {
    TqbSrCursor* source = nullptr;
    TqbSrCursor* target = nullptr;
    if (engine.Stopping() || engine.LookupCursor(run.params.source_cursor_id, source) != kqbResSuccess) {
      return kObjectGone;
    }
    if (run.params.target_cursor_id != 0 &&
        engine.LookupCursor(run.params.target_cursor_id, target) != kqbResSuccess) {
      return kObjectGone;
    }
    return work(*source, target);
  });
}

// Runs |steps| in order while each answers 0; an exception becomes its code.
TqbResult RunSteps(RebuildRun& run, std::initializer_list<RebuildStep> steps) {
  for (const RebuildStep step : steps) {
    TqbResult result;
    try {
      result = step(run);
    } catch (...) {
      result = qbExceptionToResult(std::current_exception());
    }
    if (result != kqbResSuccess) return result;
  }
  return kqbResSuccess;
}

// The status receives the counts and |result| and is marked finished.
TqbResult Report(RebuildRun& run, TqbResult result) {
  run.engine.RebuildStatuses().Update(run.params.status_id, run.read, run.written, result);
  run.engine.FinishRebuildStatus(run.params.status_id);
  return result;
}

// Step: the transaction of the work, without journal.
TqbResult StartWork(RebuildRun& run) {
  if (run.engine.Stopping()) return kObjectGone;
  return run.engine.StartTransaction(run.params.database_id, false, run.transaction);
}

// After every 10th record read: the pages so far are written and the
// status updated.
TqbResult Progress(RebuildRun& run) {
  if (run.read % kProgressEvery != 0) return kqbResSuccess;
  const TqbResult result = run.engine.TransactionCommitPartial(run.transaction);
  if (result != kqbResSuccess) return result;
  return run.engine.RebuildStatuses().Update(run.params.status_id, run.read, run.written,
                                             kqbResSuccess)
             ? kqbResSuccess
             : kObjectGone;
}

// Ends |transaction| (committed; rolled back when the commit fails); the
// commit's failure joins |result|.
void EndTransaction(TqbServerEngine& engine, uint32_t transaction, TqbResult& result) {
  const TqbResult committed = engine.TransactionCommit(transaction);
  if (committed != kqbResSuccess) engine.TransactionRollback(transaction);
  if (result == kqbResSuccess) result = committed;
}

// Ends the work's transaction, as EndTransaction does.
void EndWork(RebuildRun& run, TqbResult& result) {
  if (run.transaction == 0) return;
  EndTransaction(run.engine, run.transaction, result);
  run.transaction = 0;
}

// ---- Reindex steps ----
//
// The new tree is built aside, in the rebuild entry of the index's file
// (index_header.h), while the index keeps its old tree: pages of the work
// reach the file by partial commits, which no crash can make harmful, as no
// entry of the table names them yet. One journalled commit then exchanges
// the two entries (after a crash the index has either tree, whole); the old
// tree's nodes are then chained as free blocks and one more journalled
// commit adds them to the free chain (FreeTreeAside). A reindex that fails
// leaves the old index as it was and frees what it built.

// Nodes of an old tree chained as free blocks per partial commit.
constexpr size_t kNodesPerCommit = kqbNodesPerPartialCommit;

// The access of the rebuild entry of the index of |source|.
void AsideAccess(const TqbSrCursor& source, TqbIndexAccess& access, TqbSrCompareInfo& info) {
  OpenIndexAccess(source.Table(), source.IndexNumber(), access, info);
  access.entry = kqbRebuildEntry;
}

// Runs |work|(source) in a fail-safe transaction of its own, committed when
// it answers 0 and rolled back otherwise: its changes reach the files whole
// or not at all, also across a crash. Callers hold the engine lock.
template <typename Work>
TqbResult Atomically(RebuildRun& run, Work&& work) {
  uint32_t transaction = 0;
  TqbResult result = run.engine.StartTransaction(run.params.database_id, true, transaction);
  if (result != kqbResSuccess) return result;
  result = OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor*) { return work(source); });
  if (result == kqbResSuccess) result = run.engine.TransactionCommit(transaction);
  if (result != kqbResSuccess) run.engine.TransactionRollback(transaction);
  return result;
}

// Step: the rebuild entry made empty for a tree of the index (what an
// interrupted rebuild left there is freed first; server 48 when it cannot
// be).
TqbResult MakeAsideEntry(RebuildRun& run) {
  return OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor*) -> TqbResult {
    TqbSrTable& table = source.Table();
    const int32_t index = source.IndexNumber();
    if (table.Dictionary().IndexCount() > kqbRebuildEntry) return kqbResTooManyIndexes;
    TqbIndexAccess access;
    TqbSrCompareInfo info;
    OpenIndexAccess(table, index, access, info);
    // A tree that a reindex cut off left aside is freed first, never
    // forgotten: its blocks would belong to nothing.
    if (qbRebuildEntryInUse(access.file) &&
        (!table.FreeRebuildLeftovers() || qbRebuildEntryInUse(access.file))) {
      qbRaiseNotTableFile(access.file);
    }
    qbStartIndexRebuild(access.file, index);
    run.tree_aside = true;
    run.source_record = TqbPooledBuffer(static_cast<size_t>(table.RecordLength()));
    run.key =
        TqbPooledBuffer(static_cast<size_t>(table.Dictionary().KeyLengthOfIndex(index)));
    return run.engine.TransactionCommitPartial(run.transaction);
  });
}

// The key of the record just read, added to the tree aside; |added| False
// when the user routine makes no key for it.
TqbResult AddKey(RebuildRun& run, TqbSrTable& table, int32_t index, const TqbIndexAccess& aside,
                 bool& added) {
  added = false;
  TqbIndexAccess access = aside;
  uint8_t* key = run.key.Data();
  if (index == 0) {
    platform::StoreU32LE(key, run.reference);
    if (!QBTblAddKey(access, run.reference, key)) {
      qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgKeyPresent, {});
    }
  } else if (table.Dictionary().IndexHasUserKey(index)) {
    const TqbUserBuildKeyProc routine = table.BuildKeyRoutine(index);
    if (routine == nullptr) return kqbResInvalidIndexType;
    // A record for which the routine makes no key stays out of the index,
    // as it does when it is inserted.
    if (routine(index, run.source_record.Data(), key, static_cast<int32_t>(run.key.Size())) == 0) {
      return kqbResSuccess;
    }
    if (!QBTblAddKey(access, run.reference, key)) return kqbResKeyViolation;
  } else {
    if (const TqbResult built = table.BuildKey(index, run.source_record.Data(), 0, 0, key);
        built != kqbResSuccess) {
      return built;
    }
    if (!QBTblAddKey(access, run.reference, key)) return kqbResKeyViolation;
  }
  added = true;
  return kqbResSuccess;
}

// Step: every live record's key added to the tree aside, one record per
// engine lock.
TqbResult BuildIndexAside(RebuildRun& run) {
  for (;;) {
    bool done = false;
    TqbResult result = OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor*) -> TqbResult {
      TqbSrTable& table = source.Table();
      table.NextPhysicalRecord(run.reference, run.source_record.Span());
      done = run.reference == 0;
      if (done) return kqbResSuccess;
      ++run.read;
      TqbIndexAccess aside;
      TqbSrCompareInfo info;
      AsideAccess(source, aside, info);
      bool added = false;
      const TqbResult result = AddKey(run, table, source.IndexNumber(), aside, added);
      if (added) ++run.written;
      return result;
    });
    if (result == kqbResSuccess && !done) result = Progress(run);
    if (result != kqbResSuccess || done) return result;
  }
}

// Frees the tree that the rebuild entry holds and clears the entry. Its
// nodes are chained as free blocks in a plain transaction (a crash then
// leaves them unused, never the free chain half changed), and one
// journalled commit puts the chain at the head of the file's free chain and
// clears the entry. Callers hold the engine lock and have ended the work's
// transaction.
TqbResult FreeTreeAside(RebuildRun& run) {
  std::vector<uint32_t> blocks;
  uint32_t old_head = kqbNone;
  TqbResult result = OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor*) -> TqbResult {
    TqbIndexAccess aside;
    TqbSrCompareInfo info;
    AsideAccess(source, aside, info);
    blocks = qbIndexNodeBlocks(aside);
    old_head = qbBlockWord(qbReadHeader(aside.file, false), kqbhwFirstFreeBlock);
    return kqbResSuccess;
  });
  if (result != kqbResSuccess) return result;
  if (!blocks.empty()) {
    uint32_t transaction = 0;
    result = run.engine.StartTransaction(run.params.database_id, false, transaction);
    for (size_t at = 0; result == kqbResSuccess && at < blocks.size(); at += kNodesPerCommit) {
      const size_t count = std::min(kNodesPerCommit, blocks.size() - at);
      const uint32_t next = at + count < blocks.size() ? blocks[at + count] : old_head;
      result = OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor*) -> TqbResult {
        TqbIndexAccess aside;
        TqbSrCompareInfo info;
        AsideAccess(source, aside, info);
        QBTblChainIndexNodes(aside, std::span<const uint32_t>(blocks).subspan(at, count), next);
        return kqbResSuccess;
      });
      if (result == kqbResSuccess) result = run.engine.TransactionCommitPartial(transaction);
    }
    if (transaction != 0) EndTransaction(run.engine, transaction, result);
    if (result != kqbResSuccess) return result;
  }
  result = Atomically(run, [&](TqbSrCursor& source) -> TqbResult {
    TqbIndexAccess aside;
    TqbSrCompareInfo info;
    AsideAccess(source, aside, info);
    if (!blocks.empty()) {
      qbAdoptFreeChain(aside.file, qbReadHeader(aside.file, true), blocks.front(),
                       static_cast<uint32_t>(blocks.size()), old_head);
    }
    qbClearRebuildEntry(aside.file);
    return kqbResSuccess;
  });
  if (result == kqbResSuccess) run.tree_aside = false;
  return result;
}

// Step (the swap): under one engine lock, the work's pages are written and
// synced, one journalled commit gives the index the new tree (and the
// rebuild entry the old one), and the old tree is freed. No cursor keeps a
// path into the old tree.
TqbResult InstallIndex(RebuildRun& run) {
  return run.engine.Run([&]() -> TqbResult {
    TqbResult result = kqbResSuccess;
    EndWork(run, result);
    if (result != kqbResSuccess) return result;
    result = Atomically(run, [&](TqbSrCursor& source) -> TqbResult {
      TqbIndexAccess index;
      TqbSrCompareInfo info;
      OpenIndexAccess(source.Table(), source.IndexNumber(), index, info);
      qbFileFlush(index.file);  // the new tree on the device before it is named
      qbExchangeRebuildEntry(index.file, source.IndexNumber());
      const TqbSrCursorList& cursors = source.Table().Cursors();
      for (int32_t k = 0, n = cursors.Count(); k < n; ++k) {
        TqbSrCursor* cursor = cursors.CursorAt(k);
        if (cursor->IndexNumber() == source.IndexNumber()) cursor->ClearKeyPath();
      }
      return kqbResSuccess;
    });
    if (result != kqbResSuccess) return result;
    // The index is whole from here on: a failure to free the old tree
    // leaves it in the rebuild entry, and is reported.
    return FreeTreeAside(run);
  });
}

// The end of a reindex, whatever happened: the work's transaction ends, a
// tree still aside (a failed reindex) is freed, the write lock goes and
// the cursor is closed.
TqbResult EndReindex(RebuildRun& run, TqbResult result) {
  const TqbResult ended = run.engine.Run([&]() -> TqbResult {
    TqbResult outcome = kqbResSuccess;
    if (result != kqbResSuccess && run.transaction != 0) {
      // What the last step changed may be half done: the tree aside goes
      // back to its last partial commit before it is freed.
      run.engine.TransactionRollback(run.transaction);
      run.transaction = 0;
    }
    EndWork(run, outcome);
    if (run.tree_aside) {
      const TqbResult freed = FreeTreeAside(run);
      if (outcome == kqbResSuccess) outcome = freed;
    }
    const TqbResult unlocked =
        run.engine.RelTableLock(run.params.source_cursor_id, false, kqbLockWrite);
    const TqbResult closed = run.engine.CursorClose(run.params.source_cursor_id);
    if (outcome == kqbResSuccess) outcome = unlocked;
    if (outcome == kqbResSuccess) outcome = closed;
    // A tree still aside is the folder's recovery's to free.
    run.engine.EndRebuildMark(run.params, !run.tree_aside);
    return outcome;
  });
  return result == kqbResSuccess ? ended : result;
}

// ---- Pack and restructure steps ----

// Step: what the copy needs, noted once: the target's auto-increment field,
// the record buffers and, for a pack, the BLOB fields.
TqbResult NoteTables(RebuildRun& run) {
  return OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor* target) -> TqbResult {
    if (TqbSrDatabase* database = nullptr;
        run.engine.LookupDatabase(run.params.database_id, database) == kqbResSuccess) {
      run.folder_path = std::string(database->Folder().Path());
    } else {
      return kObjectGone;
    }
    if (!target->Table().Dictionary().LocateAutoIncField(run.auto_inc_field)) {
      run.auto_inc_field = -1;
    }
    run.source_record = TqbPooledBuffer(static_cast<size_t>(source.Table().RecordLength()));
    if (run.Restructure()) {
      run.target_record = TqbPooledBuffer(static_cast<size_t>(target->Table().RecordLength()));
      return kqbResSuccess;
    }
    const TqbServerDataDict& dictionary = source.Table().Dictionary();
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      if (IsBLOBType(dictionary.TypeOfField(f))) run.blob_fields.push_back(f);
    }
    return kqbResSuccess;
  });
}

// The next live record of the source (|done| when there is none); for a
// restructure the target record is blanked.
TqbResult ReadNextRecord(RebuildRun& run, bool& done) {
  return OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor* target) -> TqbResult {
    source.Table().NextPhysicalRecord(run.reference, run.source_record.Span());
    done = run.reference == 0;
    if (!done && run.Restructure()) {
      target->Table().Dictionary().BlankRecord(run.target_record.Data());
    }
    return kqbResSuccess;
  });
}

// Stores BLOB number |number| in field |field| of the record being copied.
TqbResult PutBLOBNumber(RebuildRun& run, int32_t field, uint32_t number) {
  return OnCursors(run, [&](TqbSrCursor&, TqbSrCursor* target) -> TqbResult {
    StoreBLOBNumber(target->Table().Dictionary(), field, run.Record().Data(), number);
    return kqbResSuccess;
  });
}

// Pack: each BLOB of the record copied into a new BLOB of the target.
TqbResult CopyBLOBs(RebuildRun& run) {
  TqbServerEngine& engine = run.engine;
  for (const int32_t field : run.blob_fields) {
    uint32_t source_blob = 0;
    TqbResult result = OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor*) -> TqbResult {
      const TqbServerDataDict& dictionary = source.Table().Dictionary();
      if (!dictionary.FieldValueIsNull(field, run.Record().Data())) {
        source_blob = platform::LoadU32LE(run.Record().Data() + dictionary.OffsetOfField(field));
      }
      return kqbResSuccess;
    });
    if (result != kqbResSuccess) return result;
    if (source_blob == 0) continue;
    if (run.blob_buffer.empty()) run.blob_buffer.resize(kBLOBCopyBufferSize);
    uint32_t target_blob = 0;
    result = engine.CreateBLOB(run.params.target_cursor_id, target_blob);
    if (result == kqbResSuccess) {
      result = engine.CopyBLOB(run.params.source_cursor_id, run.params.target_cursor_id,
                               run.blob_buffer, target_blob, source_blob);
    }
    if (result == kqbResSuccess) result = PutBLOBNumber(run, field, target_blob);
    if (result != kqbResSuccess) return result;
  }
  return kqbResSuccess;
}

// Restructure: every pair of the map copied; a value that cannot be
// converted ends the restructure (the table stays as it was) rather than
// being dropped.
TqbResult MapFields(RebuildRun& run) {
  TqbSrFieldMapList& map = *run.params.field_map;
  for (int32_t i = 0; i < map.Count(); ++i) {
    TqbSrFieldMapDesc from;
    TqbSrFieldMapDesc to;
    if (!map.SourceField(i, from) || !map.TargetField(i, to)) return kqbResInvalidFieldName;
    if (run.blob_buffer.empty()) run.blob_buffer.resize(kBLOBCopyBufferSize);
    const TqbResult result = run.engine.CopyField(
        run.source_record.Span(), run.target_record.Span(), run.blob_buffer, to.number,
        from.number, run.params.target_cursor_id, run.params.source_cursor_id);
    if (result != kqbResSuccess) return result;
  }
  return kqbResSuccess;
}

// Restructure: required target fields still null get their blank value (a
// BLOB field a new empty BLOB).
TqbResult FillRequiredFields(RebuildRun& run) {
  std::vector<int32_t> new_blobs;
  TqbResult result = OnCursors(run, [&](TqbSrCursor&, TqbSrCursor* target) -> TqbResult {
    const TqbServerDataDict& dictionary = target->Table().Dictionary();
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      if (!dictionary.FieldIsRequired(f) ||
          !dictionary.FieldValueIsNull(f, run.target_record.Data())) {
        continue;
      }
      if (IsBLOBType(dictionary.TypeOfField(f))) {
        new_blobs.push_back(f);
        continue;
      }
      const std::vector<uint8_t> blank(static_cast<size_t>(dictionary.LengthOfField(f)), 0);
      dictionary.WriteFieldValue(f, run.target_record.Data(), blank.data());
    }
    return kqbResSuccess;
  });
  for (const int32_t field : new_blobs) {
    if (result != kqbResSuccess) break;
    uint32_t blob = 0;
    result = run.engine.CreateBLOB(run.params.target_cursor_id, blob);
    if (result == kqbResSuccess) result = PutBLOBNumber(run, field, blob);
  }
  return result;
}

// The record inserted through the target cursor, without lock; the largest
// auto-increment value is noted.
TqbResult InsertRecord(RebuildRun& run) {
  return OnCursors(run, [&](TqbSrCursor&, TqbSrCursor* target) -> TqbResult {
    TqbPooledBuffer& record = run.Record();
    const TqbResult inserted = target->InsertRecord(record.Span(), kqbLockNone);
    if (inserted != kqbResSuccess) return inserted;
    ++run.written;
    if (run.auto_inc_field < 0) return kqbResSuccess;
    const TqbServerDataDict& dictionary = target->Table().Dictionary();
    if (!dictionary.FieldValueIsNull(run.auto_inc_field, record.Data())) {
      const uint32_t value =
          platform::LoadU32LE(record.Data() + dictionary.OffsetOfField(run.auto_inc_field));
      run.largest = run.any_value ? std::max(run.largest, value) : value;
      run.any_value = true;
    }
    return kqbResSuccess;
  });
}

// Step: every live record of the source copied into the target (its BLOBs,
// or its fields through the map), the target's indexes built as each is
// inserted.
TqbResult CopyRecords(RebuildRun& run) {
  for (;;) {
    bool done = false;
    TqbResult result = ReadNextRecord(run, done);
    if (result != kqbResSuccess || done) return result;
    ++run.read;
    if (run.Restructure()) {
      result = MapFields(run);
      if (result == kqbResSuccess) result = FillRequiredFields(run);
    } else {
      result = CopyBLOBs(run);
    }
    if (result == kqbResSuccess) result = InsertRecord(run);
    if (result == kqbResSuccess) result = Progress(run);
    if (result != kqbResSuccess) return result;
  }
}

// Step: the target's counter goes at least as far as the source's and the
// largest value copied (never lowered).
TqbResult RaiseCounter(RebuildRun& run) {
  return OnCursors(run, [&](TqbSrCursor& source, TqbSrCursor* target) -> TqbResult {
    target->Table().RaiseAutoIncValue(std::max(run.largest, source.Table().AutoIncValue()));
    return kqbResSuccess;
  });
}

// Deletes the temporary table after a failure (the cursors closed). Without
// the database (its client detached) the files go directly, unless someone
// has opened a table of that name meanwhile.
void DropTemp(RebuildRun& run) {
  TqbServerEngine& engine = run.engine;
  if (engine.DeleteTable(run.params.database_id, run.params.target_table_name) !=
          kqbResInvalidHandle ||
      run.folder_path.empty()) {
    return;
  }
  for (int32_t t = 0, n = engine.Tables().Count(); t < n; ++t) {
    const TqbSrTable* table = engine.Tables().TableAt(t);
    if (table->FolderPath() == run.folder_path &&
        platform::EqualsNoCase(table->TableName(), run.params.target_table_name)) {
      return;
    }
  }
  try {
    qbDeleteTableFiles(run.folder_path, run.params.target_table_name);
  } catch (...) {
    // Left to the folder's recovery, through the rebuild's mark.
    qbLogDroppedFailure("Deleting the temporary table " + run.params.target_table_name,
                        std::current_exception());
  }
}

// The end of a pack or restructure, under one engine lock (the swap): the
// work's transaction ends, the locks go and the cursors are closed, then
// the source is replaced by the temporary table, every step checked; on a
// failure the temporary table goes (unless it holds the only whole copy).
TqbResult EndCopy(RebuildRun& run, TqbResult result) {
  TqbServerEngine& engine = run.engine;
  const TqbRebuildParams& params = run.params;
  const TqbResult ended = engine.Run([&]() -> TqbResult {
    TqbResult outcome = result;
    EndWork(run, outcome);
    const TqbResult steps[] = {
        engine.RelTableLock(params.target_cursor_id, false, kqbLockWrite),
        engine.RelTableLock(params.source_cursor_id, false, kqbLockWrite),
        engine.CursorClose(params.target_cursor_id),
        engine.CursorClose(params.source_cursor_id),
    };
    for (const TqbResult step : steps) {
      if (outcome == kqbResSuccess) outcome = step;
    }
    bool keep_temp = false;
    if (outcome == kqbResSuccess) {
      outcome = engine.ReplaceWithRebuiltTable(params.database_id, params.table_name,
                                               params.target_table_name, keep_temp);
    }
    if (outcome != kqbResSuccess && !keep_temp) DropTemp(run);
    // The temporary table is in place or deleted; one that is still there
    // (the only whole copy, or one that could not be deleted) is the
    // folder's recovery's to finish or delete.
    engine.EndRebuildMark(params, !DataFileExists(run.folder_path, params.target_table_name));
    return outcome;
  });
  return result == kqbResSuccess ? ended : result;
}

}  // namespace

// ---- The swap -------------------------------------------------------------------------

TqbResult TqbServerEngine::ReplaceWithRebuiltTable(uint32_t database_id, std::string_view table,
                                                   std::string_view temp, bool& keep_temp) {
  keep_temp = false;
  return Run([&]() -> TqbResult {
    TqbSrDatabase* database = nullptr;
    if (const TqbResult result = LookupDatabase(database_id, database);
        result != kqbResSuccess) {
      return result;
    }
    if (!database->ReadWrite()) return kqbResReadOnlyDatabase;
    TqbSrFolder& folder = database->Folder();
    if (IsTableOpen(folder, table) || IsTableOpen(folder, temp)) {
      return kqbResTableOpen;
    }
    const std::string path(folder.Path());
    if (!DataFileExists(path, table)) {
      keep_temp = true;
      return kqbResNoSuchTable;
    }
    const std::string spelled = SpelledTableName(path, table);
    try {
      qbSwapTableFiles(path, spelled, temp);
    } catch (...) {
      keep_temp = qbIsExistingFile(qbSwapMarkerName(path, spelled));
      if (keep_temp) folder.SetNeedsRecovery(true);
      throw;
    }
    // A rename that reports success but leaves no data file behind.
    if (!DataFileExists(path, spelled)) return kqbResSrFileRename;
    return kqbResSuccess;
  });
}

// ---- Workers --------------------------------------------------------------------------

TqbResult TqbServerEngine::ReindexWorker(const TqbRebuildParams& params) {
  RebuildRun run(*this, params);
  TqbResult result = RunSteps(run, {StartWork, MakeAsideEntry, BuildIndexAside, InstallIndex});
  return Report(run, EndReindex(run, result));
}

TqbResult TqbServerEngine::CopyTableWorker(const TqbRebuildParams& params) {
  RebuildRun run(*this, params);
  TqbResult result = RunSteps(run, {NoteTables, StartWork, CopyRecords, RaiseCounter});
  return Report(run, EndCopy(run, result));
}

// ---- Field copy -----------------------------------------------------------------------

TqbResult TqbServerEngine::CopyField(std::span<const uint8_t> source_record,
                                     std::span<uint8_t> target_record,
                                     std::span<uint8_t> blob_buffer, int32_t target_field,
                                     int32_t source_field, uint32_t target_cursor_id,
                                     uint32_t source_cursor_id) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* source = nullptr;
    TqbSrCursor* target = nullptr;
    if (const TqbResult result = LookupCursor(source_cursor_id, source); result != kqbResSuccess) {
      return result;
    }
    if (const TqbResult result = LookupCursor(target_cursor_id, target); result != kqbResSuccess) {
      return result;
    }
    const TqbServerDataDict& from = source->Table().Dictionary();
    const TqbServerDataDict& to = target->Table().Dictionary();
    const TqbFieldDescRec& source_desc = from.FieldRec(source_field);
    const TqbFieldDescRec& target_desc = to.FieldRec(target_field);
    const bool with_source = !source_record.empty();
    const bool with_target = !target_record.empty();
    if ((with_source && source_record.size() < static_cast<size_t>(from.RecordByteCount())) ||
        (with_target && target_record.size() < static_cast<size_t>(to.RecordByteCount())) ||
        (with_target && !with_source)) {
      return kqbResInvalidParameter;
    }
    if (with_source && from.FieldValueIsNull(source_field, source_record.data())) {
      if (with_target) to.WriteFieldValue(target_field, target_record.data(), nullptr);
      return kqbResSuccess;
    }
    if (!with_target) {
      return qbConvertFieldValue(nullptr, nullptr, source_desc.type, target_desc.type,
                                 source_desc.length, target_desc.length);
    }
    const uint8_t* value = source_record.data() + source_desc.offset;
    std::vector<uint8_t> converted(static_cast<size_t>(target_desc.length), 0);
    if (const TqbResult result =
            qbConvertFieldValue(value, converted.data(), source_desc.type, target_desc.type,
                                source_desc.length, target_desc.length);
        result != kqbResSuccess) {
      return result;
    }
    if (!IsBLOBType(target_desc.type)) {
      to.WriteFieldValue(target_field, target_record.data(), converted.data());
      return kqbResSuccess;
    }
    // A BLOB target: a new BLOB filled from the source's BLOB or bytes.
    std::vector<uint8_t> own_buffer;
    if (blob_buffer.empty()) {
      own_buffer.resize(kBLOBCopyBufferSize);
      blob_buffer = own_buffer;
    }
    uint32_t blob = 0;
    if (const TqbResult result = CreateBLOB(target_cursor_id, blob); result != kqbResSuccess) {
      return result;
    }
    TqbResult filled = kqbResSuccess;
    if (IsBLOBType(source_desc.type)) {
      const uint32_t source_blob = platform::LoadU32LE(value);
      if (source_blob != 0) {
        filled = CopyBLOB(source_cursor_id, target_cursor_id, blob_buffer, blob, source_blob);
      }
    } else {
      filled = WriteBLOB(target_cursor_id, blob, 0,
                         std::span<const uint8_t>(value, static_cast<size_t>(source_desc.length)));
    }
    if (filled != kqbResSuccess) return filled;
    StoreBLOBNumber(to, target_field, target_record.data(), blob);
    return kqbResSuccess;
  });
}
