// The engine's rebuild requests: the preparations of reindex, pack and
// restructure, the rebuild statuses that a client polls, and the threads
// that run the workers. The workers themselves (the rebuild frame and its
// steps, the swap at the end of a pack or restructure, and the field copy)
// are engine_rebuild_workers.cpp's.
//
// An operation only prepares, under the engine lock: it opens the table
// exclusively, write-locks it, builds and opens the temporary table of a
// pack or restructure ("_PACKn", "_RESTn" beside the table, with its mark
// held open from before it is built until the rebuild is over, recovery.h),
// registers a rebuild status and starts a worker thread. Whatever a failing
// preparation made is taken back in reverse order; a temporary table that
// cannot be deleted then is left, through its mark, to the folder's
// recovery (EndRebuildMark).
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/string_tables.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "server/engine/server_engine.h"
#include "server/storage/recovery.h"
#include "server/storage/server_log.h"
#include "server/storage/table_file.h"

namespace {

constexpr size_t kMaxTableNameLength = 31;
constexpr std::string_view kPackPrefix = "_PACK";
constexpr std::string_view kRestructurePrefix = "_REST";
// "Cannot copy field [%s to %s], incompatible field types"
constexpr int32_t kMsgIncompatibleFields = 195;

// The files of a table of |dictionary| as a rebuild's mark names them: each
// file's extension, and its identity when |table| has it open.
std::vector<TqbRebuildMark::File> MarkFiles(const TqbDataDictionary& dictionary,
                                            const TqbSrTable* table) {
  std::vector<TqbRebuildMark::File> files;
  for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
    TqbRebuildMark::File file;
    file.extension = i == 0 ? std::string(kqbDataFileExtension) : dictionary.ExtensionOfFile(i);
    if (table != nullptr && table->FileInfo(i) != nullptr) {
      file.noted = true;
      file.identity = qbFileIdentity(table->FileInfo(i));
    }
    files.push_back(std::move(file));
  }
  return files;
}

// The configuration entries of user routines made for a temporary table
// from the source table's entries. They go again when this object goes: by
// then the temporary table is open and has bound its routines (the source
// table, open all along, keeps the libraries loaded).
class TempKeyProcs {
 public:
  TempKeyProcs(TqbServerConfiguration& configuration, std::string folder, std::string temp)
      : configuration_(configuration), folder_(std::move(folder)), temp_(std::move(temp)) {}
  ~TempKeyProcs() {
    TqbKeyProcList& procs = configuration_.KeyProcList();
    TqbLockGuard guard(configuration_.Padlock());
    for (const int32_t index : added_) procs.Remove(folder_, temp_, index);
  }
  TempKeyProcs(const TempKeyProcs&) = delete;
  TempKeyProcs& operator=(const TempKeyProcs&) = delete;

  // For every user-key index 1..count-1 of |dictionary|: the source table's
  // entry of that index number is copied for the temporary table. A missing
  // entry (or one that cannot be copied) raises server 187.
  void CopyFrom(std::string_view source_table, const TqbDataDictionary& dictionary) {
    for (int32_t i = 1; i < dictionary.IndexCount(); ++i) {
      if (!dictionary.IndexHasUserKey(i)) continue;
      std::string library, build_key, compare;
      {
        TqbKeyProcList& procs = configuration_.KeyProcList();
        TqbLockGuard hold(procs);
        const TqbKeyProcItem* item = procs.Item(procs.Find(folder_, source_table, i));
        if (item == nullptr) {
          qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgUserRoutinesMissing,
                                               {});
        }
        library = item->LibraryName();
        build_key = item->BuildKeyName();
        compare = item->CompareName();
      }
      if (!configuration_.AddKeyProc(folder_, temp_, i, library, build_key, compare)) {
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgUserRoutinesMissing,
                                             {});
      }
      added_.push_back(i);
    }
  }

 private:
  TqbServerConfiguration& configuration_;
  std::string folder_;
  std::string temp_;
  std::vector<int32_t> added_;
};

// What a preparation has made so far. Undo takes it back in reverse order;
// each step is an engine operation (never raises).
struct Preparation {
  explicit Preparation(TqbServerEngine& e) : engine(e) {}

  void Undo(TqbResult result) noexcept {
    if (target_locked) engine.RelTableLock(params.target_cursor_id, false, kqbLockWrite);
    if (params.target_cursor_id != 0) engine.CursorClose(params.target_cursor_id);
    // The cursors are closed first: an open table cannot be deleted.
    if (temp_built && !keep_temp) {
      engine.DeleteTable(params.database_id, params.target_table_name);
    }
    if (source_locked) engine.RelTableLock(params.source_cursor_id, false, kqbLockWrite);
    if (params.source_cursor_id != 0) engine.CursorClose(params.source_cursor_id);
    if (params.status_id != kqbNoRebuild) {
      try {
        engine.RebuildStatuses().Update(params.status_id, 0, 0, result);
      } catch (...) {
        // The status still finishes below; only its last code is missing.
        qbLogDroppedFailure("Reporting a rebuild's failure", std::current_exception());
      }
      engine.FinishRebuildStatus(params.status_id);
    }
    params.field_map.reset();
    // A temporary table still there (it could not be deleted, or holds the
    // only whole copy) is the folder's recovery's, through its mark.
    try {
      engine.EndRebuildMark(params, params.target_table_name.empty() ||
                                        !qbIsExistingFile(qbTableFileName(
                                            folder_path, params.target_table_name,
                                            kqbDataFileExtension)));
    } catch (...) {
      if (params.mark) params.mark->Release();
    }
  }

  TqbServerEngine& engine;
  TqbRebuildParams params;
  std::string folder_path;
  int32_t client_id = 0;
  bool source_locked = false;
  bool temp_built = false;
  bool target_locked = false;
  // The temporary table holds the only whole copy (a swap that stopped
  // part-way): it stays.
  bool keep_temp = false;
};

// The work of a preparation inside the operation's frame: |prepare| returns
// a code (or raises); on anything but 0 the preparation is undone under the
// same engine lock.
template <typename Prepare>
TqbResult Prepared(TqbServerEngine& engine, Preparation& prep, Prepare&& prepare) {
  return engine.Run([&]() -> TqbResult {
    TqbResult result;
    try {
      result = prepare();
    } catch (...) {
      result = qbExceptionToResult(std::current_exception());
    }
    if (result != kqbResSuccess) prep.Undo(result);
    return result;
  });
}

// Common steps 1-3 of every preparation: the database, then the table
// opened exclusively, read-write, on |index_name| / |index_number|.
TqbResult OpenSource(TqbServerEngine& engine, Preparation& prep, uint32_t database_id,
                     std::string_view table_name, std::string_view index_name,
                     int32_t index_number) {
  TqbSrDatabase* database = nullptr;
  if (const TqbResult result = engine.LookupDatabase(database_id, database);
      result != kqbResSuccess) {
    return result;
  }
  prep.folder_path = std::string(database->Folder().Path());
  prep.params.folder_path = prep.folder_path;
  prep.client_id = database->Client().ClientId();
  prep.params.database_id = database_id;
  prep.params.table_name = std::string(table_name.substr(0, kMaxTableNameLength));
  prep.params.index_name = std::string(index_name.substr(0, kMaxTableNameLength));
  prep.params.index_number = index_number;
  uint32_t cursor_id = 0;
  const TqbResult result =
      engine.OpenTable(database_id, table_name, prep.params.index_name, index_number,
                       kqbOpenReadWrite, kqbShareExclusive, nullptr, cursor_id);
  if (result != kqbResSuccess) return result;
  prep.params.source_cursor_id = cursor_id;
  return kqbResSuccess;
}

// Common step 4: the status for the source's record count.
TqbResult AddStatus(TqbServerEngine& engine, Preparation& prep, TqbRebuildID& rebuild_id) {
  TqbSrCursor* source = nullptr;
  if (const TqbResult result = engine.LookupCursor(prep.params.source_cursor_id, source);
      result != kqbResSuccess) {
    return result;
  }
  prep.params.status_id =
      engine.AddRebuildStatus(prep.client_id, source->Table().RecordCount());
  rebuild_id = prep.params.status_id;
  return kqbResSuccess;
}

// Common step 5 (and the target's lock): the write lock of |cursor_id|.
TqbResult WriteLock(TqbServerEngine& engine, uint32_t cursor_id, bool& locked) {
  const TqbResult result = engine.AcqTableLock(cursor_id, kqbLockWrite);
  if (result == kqbResSuccess) locked = true;
  return result;
}

// True for a mark that could not be made because an entry of its name
// appeared after the name was chosen: another process's rebuild took that
// temporary name first.
bool MarkNameTakenMeanwhile(const EqbServerException& e) {
  const auto args = e.Arguments();
  return !args.empty() && args.back().kind() == TqbFormatArg::Kind::kInteger &&
         static_cast<int64_t>(args.back().bits()) == platform::kErrorAlreadyExists;
}

// Builds the temporary table (prefix |prefix|) from |dictionary|, without
// overwrite. The mark claims the name: it is made only where no entry of
// its name exists, so of two processes that chose one name at once the
// second takes the next free one (a bounded number of times).
TqbResult BuildTemp(TqbServerEngine& engine, Preparation& prep, std::string_view prefix,
                    const TqbDataDictionary& dictionary) {
  constexpr int kNameTries = 16;
  for (int attempt = 1;; ++attempt) {
    prep.params.target_table_name = qbUniqueTempTableName(prep.folder_path, prefix);
    // The mark names the files before they exist (identities 0), and their
    // identities once they do, before anything is written into them.
    try {
      prep.params.mark = std::make_shared<TqbRebuildMark>(
          prep.folder_path, TqbRebuildMark::Kind::kTemporaryTable, prep.params.table_name,
          prep.params.target_table_name, MarkFiles(dictionary, nullptr));
      break;
    } catch (const EqbServerException& e) {
      if (attempt == kNameTries || !MarkNameTakenMeanwhile(e)) throw;
    }
  }
  const auto note_files = [&](TqbSrTable& table) {
    prep.params.mark->NoteFiles(MarkFiles(dictionary, &table));
  };
  const TqbResult result = engine.BuildTable(prep.params.database_id, false, dictionary,
                                             prep.params.target_table_name, 0, note_files);
  if (result == kqbResSuccess) prep.temp_built = true;
  return result;
}

// Opens the temporary table as the target (exclusive, read-write, index 0)
// with the user routines of |dictionary|'s indexes copied from the source's
// entries for the time of the open, then write-locks it.
TqbResult OpenTarget(TqbServerEngine& engine, Preparation& prep,
                     const TqbDataDictionary& dictionary) {
  {
    TempKeyProcs procs(engine.Configuration(), prep.folder_path, prep.params.target_table_name);
    procs.CopyFrom(prep.params.table_name, dictionary);
    uint32_t cursor_id = 0;
    const TqbResult result =
        engine.OpenTable(prep.params.database_id, prep.params.target_table_name, "", 0,
                         kqbOpenReadWrite, kqbShareExclusive, nullptr, cursor_id);
    if (result != kqbResSuccess) return result;
    prep.params.target_cursor_id = cursor_id;
  }
  return WriteLock(engine, prep.params.target_cursor_id, prep.target_locked);
}

// Whether the user-key indexes of |target| can be filled as those of
// |source| are: indexes beyond the source's count use no user routines, and
// a user-key index below it matches a user-key index of the source with the
// same key length.
bool UserIndexesFit(const TqbDataDictionary& source, const TqbDataDictionary& target) {
  for (int32_t i = source.IndexCount(); i < target.IndexCount(); ++i) {
    if (target.IndexHasUserKey(i)) return false;
  }
  const int32_t common = std::min(source.IndexCount(), target.IndexCount());
  for (int32_t i = 1; i < common; ++i) {
    if (!target.IndexHasUserKey(i)) continue;
    if (!source.IndexHasUserKey(i) || source.KeyLengthOfIndex(i) != target.KeyLengthOfIndex(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string qbUniqueTempTableName(std::string_view folder_path, std::string_view prefix) {
  // The stems that the folder's entries take, without ASCII case: the part
  // of "<stem>.<anything>" and of the hidden ".<stem>.<anything>" before the
  // dot. Entries of every kind count (a dangling link or a folder in the
  // place of a file of the table, which no build may create or empty; a
  // mark without its table, a crash's, for the folder's recovery).
  const auto fold = [](std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
  };
  std::unordered_set<std::string> taken;
  for (const std::string& entry : platform::FolderEntryNames(folder_path)) {
    std::string_view rest = entry;
    if (rest.front() == '.') rest.remove_prefix(1);
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos) taken.insert(fold(rest.substr(0, dot)));
  }
  std::string name;
  // Bounded: when the cut leaves no room for new digits, or a folder is full
  // of such names, the search ends and the build of the last name tried
  // refuses it.
  for (uint32_t n = 1; n <= 1000000; ++n) {
    std::string next = std::string(prefix) + std::to_string(n);
    if (next.size() > kMaxTableNameLength) next.resize(kMaxTableNameLength);
    if (next == name) break;
    name = std::move(next);
    if (taken.count(fold(name)) == 0) break;
  }
  return name;
}

void TqbServerEngine::EndRebuildMark(const TqbRebuildParams& params, bool over) {
  if (!params.mark) return;
  if (over) {
    params.mark->Release();
    return;
  }
  params.mark->Keep();
  TqbSrFolderList& folders = Folders();
  if (TqbSrFolder* folder = folders.FolderAt(folders.Find(params.folder_path))) {
    folder->SetNeedsRecovery(true);
  }
}

// ---- Preparations -------------------------------------------------------------------

TqbResult TqbServerEngine::ReindexTable(uint32_t database_id, std::string_view table_name,
                                        std::string_view index_name, int32_t index_number,
                                        TqbRebuildID& rebuild_id) {
  rebuild_id = kqbNoRebuild;
  Preparation prep(*this);
  return Prepared(*this, prep, [&]() -> TqbResult {
    TqbResult result = OpenSource(*this, prep, database_id, table_name, index_name, index_number);
    if (result == kqbResSuccess) result = AddStatus(*this, prep, rebuild_id);
    if (result == kqbResSuccess) result = WriteLock(*this, prep.params.source_cursor_id,
                                                    prep.source_locked);
    if (result != kqbResSuccess) return result;
    // The mark, held while the reindex runs, names the table's files: left
    // unheld by a crash, it has the folder's recovery free what the
    // reindex took (rebuild_leftovers.h) in those very files.
    TqbSrCursor* source = nullptr;
    if (result = LookupCursor(prep.params.source_cursor_id, source); result != kqbResSuccess) {
      return result;
    }
    const TqbSrTable& table = source->Table();
    prep.params.mark = std::make_shared<TqbRebuildMark>(
        prep.folder_path, TqbRebuildMark::Kind::kReindex, table.TableName(), table.TableName(),
        MarkFiles(table.Dictionary(), &table));
    StartRebuildWorker(TqbRebuildKind::kReindex, prep.params);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::PackTable(uint32_t database_id, std::string_view table_name,
                                     TqbRebuildID& rebuild_id) {
  rebuild_id = kqbNoRebuild;
  Preparation prep(*this);
  return Prepared(*this, prep, [&]() -> TqbResult {
    TqbResult result = OpenSource(*this, prep, database_id, table_name, "", 0);
    if (result == kqbResSuccess) result = AddStatus(*this, prep, rebuild_id);
    if (result == kqbResSuccess) result = WriteLock(*this, prep.params.source_cursor_id,
                                                    prep.source_locked);
    if (result != kqbResSuccess) return result;
    TqbSrCursor* source = nullptr;
    if (result = LookupCursor(prep.params.source_cursor_id, source); result != kqbResSuccess) {
      return result;
    }
    const TqbServerDataDict& source_dictionary = source->Table().Dictionary();
    TqbServerDataDict copy(source_dictionary.BaseBlockSize());
    copy.Assign(&source_dictionary);
    copy.NameTable(source_dictionary.TableName());
    if (result = BuildTemp(*this, prep, kPackPrefix, copy); result != kqbResSuccess) {
      return result;
    }
    if (result = OpenTarget(*this, prep, copy); result != kqbResSuccess) return result;
    StartRebuildWorker(TqbRebuildKind::kPack, prep.params);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::RestructureTable(uint32_t database_id, std::string_view table_name,
                                            const TqbDataDictionary& new_dictionary,
                                            const std::vector<std::string>* field_map,
                                            TqbRebuildID& rebuild_id) {
  rebuild_id = kqbNoRebuild;
  Preparation prep(*this);
  return Prepared(*this, prep, [&]() -> TqbResult {
    TqbResult result = OpenSource(*this, prep, database_id, table_name, "", 0);
    if (result != kqbResSuccess) return result;
    TqbSrCursor* source = nullptr;
    if (result = LookupCursor(prep.params.source_cursor_id, source); result != kqbResSuccess) {
      return result;
    }
    const TqbServerDataDict& source_dictionary = source->Table().Dictionary();
    if (field_map != nullptr && !UserIndexesFit(source_dictionary, new_dictionary)) {
      return kqbResInvalidRestructure;
    }
    if (result = WriteLock(*this, prep.params.source_cursor_id, prep.source_locked);
        result != kqbResSuccess) {
      return result;
    }
    if (result = BuildTemp(*this, prep, kRestructurePrefix, new_dictionary);
        result != kqbResSuccess) {
      return result;
    }

    if (field_map == nullptr) {
      // Nothing to copy: the empty table of the new structure takes the
      // source's place at once.
      if (result = RelTableLock(prep.params.source_cursor_id, false, kqbLockWrite);
          result != kqbResSuccess) {
        return result;
      }
      prep.source_locked = false;
      if (result = CursorClose(prep.params.source_cursor_id); result != kqbResSuccess) {
        return result;
      }
      prep.params.source_cursor_id = 0;
      result = ReplaceWithRebuiltTable(database_id, prep.params.table_name,
                                       prep.params.target_table_name, prep.keep_temp);
      if (result == kqbResSuccess) {
        prep.temp_built = false;
        prep.params.mark->Release();
      }
      return result;
    }

    prep.params.field_map =
        std::make_shared<TqbSrFieldMapList>(&source_dictionary, &new_dictionary);
    if (result = OpenTarget(*this, prep, new_dictionary); result != kqbResSuccess) return result;
    if (result = prep.params.field_map->AddFromStrings(*field_map); result != kqbResSuccess) {
      return result;
    }
    TqbSrFieldMapList& map = *prep.params.field_map;
    for (int32_t i = 0; i < map.Count(); ++i) {
      TqbSrFieldMapDesc from;
      TqbSrFieldMapDesc to;
      if (!map.SourceField(i, from) || !map.TargetField(i, to)) return kqbResInvalidFieldName;
      if (CopyField({}, {}, {}, to.number, from.number, prep.params.target_cursor_id,
                    prep.params.source_cursor_id) != kqbResSuccess) {
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgIncompatibleFields,
                                             {from.name, to.name});
      }
    }
    if (result = AddStatus(*this, prep, rebuild_id); result != kqbResSuccess) return result;
    StartRebuildWorker(TqbRebuildKind::kRestructure, prep.params);
    return kqbResSuccess;
  });
}

// ---- Statuses -----------------------------------------------------------------------

TqbResult TqbServerEngine::GetRebuildStatus(TqbRebuildID rebuild_id, bool& found,
                                            TqbRebuildStatusRec& rec) {
  // The status list's padlock only: a query never waits for the engine lock
  // that a long request holds.
  found = false;
  try {
    found = rebuild_statuses_->GetStatus(rebuild_id, rec);
  } catch (...) {
    found = false;
  }
  return kqbResSuccess;
}

TqbRebuildID TqbServerEngine::AddRebuildStatus(int32_t client_id, int32_t total_records) {
  return rebuild_statuses_->Add(client_id, total_records);
}

void TqbServerEngine::FinishRebuildStatus(TqbRebuildID rebuild_id) {
  try {
    rebuild_statuses_->MarkFinished(rebuild_id);
  } catch (...) {
    qbLogDroppedFailure("Finishing a rebuild's status", std::current_exception());
  }
}

// ---- Threads ------------------------------------------------------------------------

TqbResult TqbServerEngine::RunRebuild(TqbRebuildKind kind, const TqbRebuildParams& params) {
  try {
    return kind == TqbRebuildKind::kReindex ? ReindexWorker(params) : CopyTableWorker(params);
  } catch (...) {
    return qbExceptionToResult(std::current_exception());
  }
}

void TqbServerEngine::StartRebuildWorker(TqbRebuildKind kind, TqbRebuildParams params) {
  JoinRebuildWorkers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> guard(workers_mutex_);
  // Room first: once the thread runs, keeping it must not fail.
  workers_.reserve(workers_.size() + 1);
  std::thread thread([this, kind, params = std::move(params), done]() {
    RunRebuild(kind, params);
    done->store(true, std::memory_order_release);
  });
  workers_.push_back(Worker{std::move(thread), std::move(done)});
}
