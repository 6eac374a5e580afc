// Recovery: the walk of a folder (journals read back, table swaps finished,
// rebuilds' leftovers taken away, refusals reported), the swap itself and
// the rebuild's mark.
#include "server/storage/recovery.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/file_names.h"
#include "platform/file_search.h"
#include "platform/files.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/journal_replay.h"
#include "server/storage/open_files.h"
#include "server/storage/rebuild_leftovers.h"
#include "server/storage/server_log.h"
#include "server/storage/table_file.h"

namespace {

constexpr int32_t kMsgNotTableFile = 48;

// ".<name>.<extension>": the entry of a mark the engine keeps beside a table.
std::string HiddenEntry(std::string_view name, std::string_view extension) {
  std::string entry = ".";
  entry += name;
  entry += '.';
  entry += extension;
  return entry;
}

// The name "<name>" of the hidden entry |entry| (".<name>.<extension>");
// empty when |entry| is not of that form.
std::string MarkedName(const std::string& entry, std::string_view extension) {
  const size_t suffix = 1 + extension.size();
  if (entry.size() <= 1 + suffix || entry[0] != '.') return std::string();
  return entry.substr(1, entry.size() - 1 - suffix);
}

[[noreturn]] void RaiseDamaged(std::string_view name) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotTableFile, {name});
}

[[noreturn]] void RaiseOpenError(std::string_view name, int32_t error) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen, {name, error});
}

// Server 1 (error 32): another open holds |name| of |folder|.
[[noreturn]] void RaiseBusy(std::string_view folder, std::string_view name) {
  RaiseOpenError(qbJoinPath(folder, name), platform::kErrorSharingViolation);
}

// Server 48 naming |name|, as an exception to keep.
std::exception_ptr DamagedFailure(std::string_view name) {
  try {
    RaiseDamaged(name);
  } catch (...) {
    return std::current_exception();
  }
}

bool IsUsableName(std::string_view name) {
  return qbValidTableName(name) && !platform::HasWildcard(name);
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The Win32 error that a file routine's failure names (its last integer
// argument), or -1.
int64_t FileErrorOf(const EqbServerException& e) {
  const auto args = e.Arguments();
  if (args.empty() || args.back().kind() != TqbFormatArg::Kind::kInteger) return -1;
  return static_cast<int64_t>(args.back().bits());
}

// The entries of |folder| that match |mask| and are no folders, as the
// folder spells them.
std::vector<std::string> FolderFiles(std::string_view folder, std::string_view mask) {
  std::vector<std::string> names;
  platform::DirectorySearch search;
  platform::FindData entry;
  for (int status = search.First(qbJoinPath(folder, mask), entry);
       status == platform::kErrorSuccess; status = search.Next(entry)) {
    if ((entry.attributes & platform::kAttrDirectory) == 0) names.push_back(entry.name);
  }
  return names;
}

// Reads |count| bytes at |offset|; False when the file ends first.
bool ReadAt(TqbFileInfo* file, int64_t offset, int32_t count, uint8_t* buffer) {
  qbFileSeek(file, offset);
  return qbFileRead(file, count, buffer) == count;
}

// Names |path| in the server log as a file recovery leaves alone.
void LogLeftAlone(std::string_view path, std::string_view why) {
  std::string line = "Recovery leaves ";
  line += path;
  line += " alone: ";
  line += why;
  qbLogWriteLine(line);
}

bool IsDataExtension(std::string_view extension) {
  return platform::EqualsNoCase(extension, kqbDataFileExt);
}

// ---- Files held beneath the folder --------------------------------------------------

// A file of the folder that recovery holds: opened beneath the folder, no
// link followed, without waiting, read-write and exclusive (a regular file
// only), with its identity.
struct HeldFile {
  std::string name;  // its name in the folder, as asked
  TqbFileInfoPtr file;
  platform::FileIdentity identity;
};

// kHeld; kMissing (no such file, or it left its name before the lock);
// kBusy (another open holds it); kForeign (a link, a FIFO, a device: no
// file this engine writes); kUnusable (a regular file that cannot be
// opened: no access, an ambiguous name).
enum class Hold { kHeld, kMissing, kBusy, kForeign, kUnusable };

Hold HoldFile(std::string_view folder, std::string_view name, HeldFile& held) {
  held.name = std::string(name);
  held.file = qbFileInfoForName(qbJoinPath(folder, name));
  try {
    qbFileOpenInside(held.file.get(), folder, name, true);
  } catch (const EqbServerException& e) {
    held.file.reset();
    if (&e.Table() != &qbServerStringTable() || e.MessageNumber() != kqbMsgFileOpen) throw;
    const int64_t error = FileErrorOf(e);
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
      return Hold::kMissing;
    }
    if (error == platform::kErrorSharingViolation) return Hold::kBusy;
    switch (platform::EntryKindInside(folder, name)) {
      case platform::EntryKind::kMissing:
        return Hold::kMissing;
      case platform::EntryKind::kRegular:
        return Hold::kUnusable;
      case platform::EntryKind::kLink:
      case platform::EntryKind::kOther:
        break;
    }
    return Hold::kForeign;
  }
  held.identity = qbFileIdentity(held.file.get());
  return Hold::kHeld;
}

// Deletes the held |held| of |folder|; a name already gone (its maker
// deleted it) is nothing to do. False then.
bool DeleteHeld(std::string_view folder, HeldFile& held) {
  try {
    qbDeleteHeldFile(held.file.get(), folder, held.name);
  } catch (const EqbServerException& e) {
    if (&e.Table() != &qbGeneralStringTable() || e.MessageNumber() != kqbMsgDeleteFileError ||
        FileErrorOf(e) != platform::kErrorFileNotFound) {
      throw;
    }
    return false;
  }
  return true;
}

// Reads the whole of the held |file| when it has at most |limit| bytes;
// nothing when it is longer.
std::optional<std::vector<uint8_t>> ReadWhole(TqbFileInfo* file, int64_t limit) {
  const int64_t size = qbFileSize(file);
  if (size > limit) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !ReadAt(file, 0, static_cast<int32_t>(size), bytes.data())) return std::nullopt;
  return bytes;
}

// True when the held |file| begins as a table file does ("QBFH", -1, 0, a
// valid block size), or is empty and |data_file|.
bool IsTableFile(TqbFileInfo* file, bool data_file) {
  const int64_t size = qbFileSize(file);
  if (size == 0) return data_file;
  uint8_t head[16];
  return ReadAt(file, 0, sizeof head, head) &&
         qbBlockWord(head, kqbhwSignature) == kqbSigHeaderBlock &&
         qbBlockWord(head, kqbhwFreeNext) == kqbNone && qbBlockWord(head, kqbhwOwnNumber) == 0 &&
         qbIsValidBlockSize(qbBlockWord(head, kqbhwBlockSize));
}

// The file of |files| with |extension| (without case), or null.
const TqbNamedFile* FindFile(const std::vector<TqbNamedFile>& files, std::string_view extension) {
  for (const TqbNamedFile& file : files) {
    if (platform::EqualsNoCase(file.extension, extension)) return &file;
  }
  return nullptr;
}

// True when no two of |files| have one extension (without case).
bool ExtensionsDistinct(const std::vector<TqbNamedFile>& files) {
  std::set<std::string> seen;
  for (const TqbNamedFile& file : files) {
    if (!seen.insert(UpperCase(file.extension)).second) return false;
  }
  return true;
}

// True when the held |file| is the one |named| names: its identity (not
// noted yet: an empty file). A marker or mark of an older layout names no
// identity: only names and headers tell, where its caller lets them.
bool IsNamedFile(const TqbNamedFile& named, HeldFile& file) {
  switch (named.identity.state) {
    case TqbNamedIdentity::State::kNoted:
      return platform::SameFile(named.identity.identity, file.identity);
    case TqbNamedIdentity::State::kNotNoted:
      return qbFileSize(file.file.get()) == 0;
    case TqbNamedIdentity::State::kOlder:
      break;
  }
  return false;
}

// ---- Refusals -------------------------------------------------------------------------

void Refuse(TqbRecoveryReport& report, const std::string& path, std::vector<std::string> tables,
            std::exception_ptr failure) {
  qbLogDroppedFailure("Recovering " + path, failure);
  report.refused.push_back({path, std::move(tables), std::move(failure)});
}

// ---- Journals -----------------------------------------------------------------------

// Puts right the journal |entry| of |folder|; nothing when an open holds it
// or it is no regular file (left alone and logged). A journal that cannot
// be put right is refused for the tables its records name.
void RecoverJournal(std::string_view folder, const std::string& entry,
                    TqbRecoveryReport& report) {
  const std::string path = qbJoinPath(folder, entry);
  HeldFile journal;
  switch (HoldFile(folder, entry, journal)) {
    case Hold::kHeld:
      break;
    case Hold::kMissing:
    case Hold::kBusy:
      return;  // gone meanwhile, or its transaction still runs
    case Hold::kForeign:
      LogLeftAlone(path, "not a regular file");
      return;
    case Hold::kUnusable:
      Refuse(report, path, {}, DamagedFailure(path));
      return;
  }
  try {
    const TqbJournalContents contents = qbReadJournal(journal.file.get());
    report.blocks_written += qbReplayJournal(folder, journal.file.get(), contents);
    DeleteHeld(folder, journal);
    ++(contents.complete ? report.journals_rolled_forward : report.journals_rolled_back);
  } catch (const EqbException&) {
    const std::exception_ptr failure = std::current_exception();
    std::vector<std::string> tables;
    try {
      tables = qbJournalTableNames(journal.file.get());
    } catch (const EqbException&) {
      // No name can be read: every table.
    }
    Refuse(report, path, std::move(tables), failure);
  }
}

// ---- Swap markers ---------------------------------------------------------------------

// True for a marker of a swap that this engine makes: a table and a
// rebuild's temporary table, files of swap extensions only, each
// extension once, and a new data file.
bool IsEngineSwap(const TqbSwapMarkerContent& marker) {
  const auto swap_extensions = [](const std::vector<TqbNamedFile>& files) {
    return std::all_of(files.begin(), files.end(),
                       [](const TqbNamedFile& f) { return qbIsSwapExtension(f.extension); });
  };
  return IsUsableName(marker.table) && qbIsRebuildTempName(marker.temp) &&
         swap_extensions(marker.old_files) && swap_extensions(marker.new_files) &&
         ExtensionsDistinct(marker.old_files) && ExtensionsDistinct(marker.new_files) &&
         FindFile(marker.new_files, kqbDataFileExt) != nullptr;
}

// The files a swap holds, by their name in the folder (as the marker spells
// them).
using HeldFiles = std::map<std::string, HeldFile>;

// |name| of |folder| from |held|, held now when it is not there yet.
Hold Take(std::string_view folder, const std::string& name, HeldFiles& held, HeldFile*& file) {
  const auto found = held.find(name);
  if (found != held.end()) {
    file = &found->second;
    return Hold::kHeld;
  }
  HeldFile fresh;
  const Hold hold = HoldFile(folder, name, fresh);
  file = nullptr;
  if (hold == Hold::kHeld) file = &held.emplace(name, std::move(fresh)).first->second;
  return hold;
}

// Finishes the swap that |marker| (whole, IsEngineSwap; its file |path|)
// describes in |folder|. Every file is looked at first, and nothing changes
// unless every one is as the marker says it is at some step of the swap:
// server 48 naming the marker otherwise (also for a file named that is no
// table file, or whose identity is not known), server 1 (file, 32) when
// another open holds one. Then the old files that no new one replaces go
// (one that is not the old file is left alone), and each new file that has
// not moved yet replaces the old one (the data file last). |changed|
// becomes true at the first change. Files of |held| are used as they are
// held; with |trusted| they are the swap's own, held since before the
// marker was made, and are not checked against it.
void FinishSwap(std::string_view folder, const TqbSwapMarkerContent& marker,
                const std::string& path, HeldFiles& held, bool trusted, bool& changed) {
  const std::set<std::string> own = [&] {
    std::set<std::string> names;
    if (trusted) {
      for (const auto& [name, file] : held) names.insert(name);
    }
    return names;
  }();
  const bool older = marker.layout != TqbMarkLayout::kIdentity;
  const auto is_named = [&](const TqbNamedFile& named, HeldFile& file) {
    return older || own.count(file.name) != 0 || IsNamedFile(named, file);
  };
  const auto name_of = [](const std::string& table, const std::string& extension) {
    return table + "." + extension;
  };
  const auto held_or_fail = [&](const std::string& name, HeldFile*& file) {
    const Hold hold = Take(folder, name, held, file);
    if (hold == Hold::kBusy) RaiseBusy(folder, name);
    if (hold == Hold::kForeign || hold == Hold::kUnusable) RaiseDamaged(path);
    return hold == Hold::kHeld;
  };
  std::vector<HeldFile*> removals;  // old files that no new one replaces
  for (const TqbNamedFile& old_file : marker.old_files) {
    if (FindFile(marker.new_files, old_file.extension) != nullptr) continue;
    const std::string name = name_of(marker.table, old_file.extension);
    HeldFile* file = nullptr;
    const Hold hold = Take(folder, name, held, file);
    if (hold == Hold::kBusy) RaiseBusy(folder, name);
    if (hold == Hold::kHeld && is_named(old_file, *file)) {
      if (!IsTableFile(file->file.get(), IsDataExtension(old_file.extension))) RaiseDamaged(path);
      removals.push_back(file);
    } else if (hold != Hold::kMissing) {
      LogLeftAlone(qbJoinPath(folder, name), "not the file the swap marker names");
    }
  }
  struct Move {
    HeldFile* old_file;  // null: none in the way
    HeldFile* new_file;
    std::string target;
  };
  std::vector<Move> moves;
  std::vector<TqbNamedFile> new_files = marker.new_files;
  std::stable_partition(new_files.begin(), new_files.end(),
                        [](const TqbNamedFile& f) { return !IsDataExtension(f.extension); });
  for (const TqbNamedFile& new_file : new_files) {
    const std::string target = name_of(marker.table, new_file.extension);
    HeldFile* moving = nullptr;
    HeldFile* in_place = nullptr;
    const bool temp_there = held_or_fail(name_of(marker.temp, new_file.extension), moving);
    const bool target_there = held_or_fail(target, in_place);
    const bool data = IsDataExtension(new_file.extension);
    if (!temp_there) {
      // Moved already: the target must be the new file.
      if (!target_there || !is_named(new_file, *in_place) ||
          !IsTableFile(in_place->file.get(), data)) {
        RaiseDamaged(path);
      }
      continue;
    }
    const TqbNamedFile* old_file = FindFile(marker.old_files, new_file.extension);
    if (!is_named(new_file, *moving) || !IsTableFile(moving->file.get(), data) ||
        (target_there && (old_file == nullptr || !is_named(*old_file, *in_place) ||
                          !IsTableFile(in_place->file.get(), data)))) {
      RaiseDamaged(path);
    }
    moves.push_back({target_there ? in_place : nullptr, moving, target});
  }
  for (HeldFile* file : removals) {
    changed = true;
    qbDeleteHeldFile(file->file.get(), folder, file->name);
  }
  for (const Move& move : moves) {
    changed = true;
    if (move.old_file != nullptr) {
      qbDeleteHeldFile(move.old_file->file.get(), folder, move.old_file->name);
    }
    qbRenameHeldFile(move.new_file->file.get(), folder, move.new_file->name, move.target);
  }
}

// Holds, into |held|, every file of table |name| of |folder| (the files
// "<name>.*" that are table files, as qbListTableFiles finds them, but
// taken by an exclusive open beneath the folder, so that a file another
// open holds is never passed over) and notes each in |files|. Raises
// server 1 (file, 32) when another open holds one; server 1 (file, 5) for
// an entry of a swap extension that is no regular file, where |moving_in|
// (the files that will take the table's names) has its extension or is
// null; and general 114 ("qbSwapTableFiles", |parameter|) for a table
// file of a reserved extension.
void HoldTableFiles(std::string_view folder, std::string_view name, int32_t parameter,
                    const std::vector<TqbNamedFile>* moving_in, HeldFiles& held,
                    std::vector<TqbNamedFile>& files) {
  for (const std::string& entry : FolderFiles(folder, std::string(name) + ".*")) {
    if (entry.size() <= name.size() + 1 || entry[name.size()] != '.' ||
        !platform::EqualsNoCase(std::string_view(entry).substr(0, name.size()), name)) {
      continue;
    }
    const std::string extension = entry.substr(name.size() + 1);
    const std::string key = std::string(name) + "." + extension;
    HeldFile file;
    switch (HoldFile(folder, key, file)) {
      case Hold::kHeld:
        break;
      case Hold::kMissing:
        continue;
      case Hold::kBusy:
        RaiseBusy(folder, entry);
      case Hold::kForeign:
      case Hold::kUnusable:
        if (qbIsSwapExtension(extension) &&
            (moving_in == nullptr || FindFile(*moving_in, extension) != nullptr)) {
          RaiseOpenError(qbJoinPath(folder, entry), platform::kErrorAccessDenied);
        }
        continue;
    }
    if (!IsTableFile(file.file.get(), IsDataExtension(extension))) continue;
    if (!qbIsSwapExtension(extension)) qbRaiseInvalidParameter("qbSwapTableFiles", parameter);
    TqbNamedFile named;
    named.extension = extension;
    named.identity.state = TqbNamedIdentity::State::kNoted;
    named.identity.identity = file.identity;
    files.push_back(std::move(named));
    held.emplace(key, std::move(file));
  }
}

// Holds the marker or mark |entry| of |folder| (its path |path|) into
// |held| and reads its bytes into |bytes| (none when it holds more than a
// whole one can). kHeld, or what HoldFile answered (nothing held); one that
// is no regular file, or cannot be opened, is named in the log.
Hold HoldAndRead(std::string_view folder, const std::string& entry, const std::string& path,
                 HeldFile& held, std::optional<std::vector<uint8_t>>& bytes) {
  const Hold hold = HoldFile(folder, entry, held);
  if (hold == Hold::kForeign) LogLeftAlone(path, "not a regular file");
  if (hold == Hold::kUnusable) LogLeftAlone(path, "it cannot be opened");
  if (hold == Hold::kHeld) bytes = ReadWhole(held.file.get(), kqbMarkHeadSize + kqbMarkMaxBody);
  return hold;
}

// Puts right the marker |entry| of |folder|; nothing when an open holds it
// (its swap is running) or it is no regular file (left alone). A marker
// that cannot be obeyed is refused for its table (and its temporary table).
void RecoverSwap(std::string_view folder, const std::string& entry, TqbRecoveryReport& report) {
  const std::string path = qbJoinPath(folder, entry);
  const std::string table = MarkedName(entry, kqbSwapMarkerExtension);
  HeldFile held_marker;
  std::optional<std::vector<uint8_t>> bytes;
  switch (HoldAndRead(folder, entry, path, held_marker, bytes)) {
    case Hold::kHeld:
      break;
    case Hold::kUnusable:
      Refuse(report, path, {table}, DamagedFailure(path));
      return;
    default:
      return;
  }
  std::vector<std::string> tables = {table};
  try {
    const std::optional<TqbSwapMarkerContent> marker =
        bytes ? qbDecodeSwapMarker(*bytes) : std::nullopt;
    if (!marker || !platform::EqualsNoCase(marker->table, table)) {
      // Cut short: written before any old file went, unless the table has
      // lost its data file.
      if (bytes && qbIsSwapMarkerCutShort(*bytes) && IsUsableName(table) &&
          qbIsExistingFile(qbTableFileName(folder, table, kqbDataFileExt))) {
        if (DeleteHeld(folder, held_marker)) ++report.swaps_dropped;
        return;
      }
      RaiseDamaged(path);
    }
    if (IsUsableName(marker->temp)) tables.push_back(marker->temp);
    if (!IsEngineSwap(*marker)) RaiseDamaged(path);
    HeldFiles held;
    bool changed = false;
    FinishSwap(folder, *marker, path, held, false, changed);
    held.clear();
    qbSyncFolder(folder);
    DeleteHeld(folder, held_marker);
    ++report.swaps_finished;
  } catch (const EqbException&) {
    Refuse(report, path, std::move(tables), std::current_exception());
  }
}

// ---- Rebuilds' marks --------------------------------------------------------------------

constexpr uint8_t kMarkTemporaryTable =
    static_cast<uint8_t>(TqbRebuildMark::Kind::kTemporaryTable);
constexpr uint8_t kMarkReindex = static_cast<uint8_t>(TqbRebuildMark::Kind::kReindex);

// Holds the files that |mark| names beside |mark.name|. False when one of
// them is held by another open (|held| is then empty). |match| becomes
// false when a file is not the one named (another identity, a file that
// should still be empty and is not, no regular file), or when a file of
// |required| extension is missing.
bool HoldNamedFiles(std::string_view folder, const TqbRebuildMarkContent& mark,
                    std::string_view required, std::vector<HeldFile>& held, bool& match) {
  match = true;
  for (const TqbNamedFile& named : mark.files) {
    HeldFile file;
    const std::string name = mark.name + "." + named.extension;
    switch (HoldFile(folder, name, file)) {
      case Hold::kBusy:
        held.clear();
        return false;
      case Hold::kMissing:
        if (platform::EqualsNoCase(named.extension, required)) match = false;
        continue;
      case Hold::kForeign:
      case Hold::kUnusable:
        match = false;
        continue;
      case Hold::kHeld:
        break;
    }
    if (!IsNamedFile(named, file)) match = false;
    held.push_back(std::move(file));
  }
  return true;
}

// Deletes the temporary table that |mark| names, whole or not at all (see
// recovery.h). True when the mark may go.
bool DeleteTemporaryTable(std::string_view folder, const TqbRebuildMarkContent& mark,
                          TqbRecoveryReport& report) {
  std::vector<HeldFile> held;
  bool match = true;
  if (!HoldNamedFiles(folder, mark, "", held, match)) return false;  // in use: later
  if (!match) {
    LogLeftAlone(qbJoinPath(folder, mark.name), "its files are not the ones its mark names");
    return true;
  }
  for (HeldFile& file : held) qbDeleteHeldFile(file.file.get(), folder, file.name);
  if (!held.empty()) ++report.temps_deleted;
  return true;
}

// Frees what the reindex that |mark| names left in its table's files (see
// recovery.h). True when the mark may go.
bool FreeReindexLeftovers(std::string_view folder, const TqbRebuildMarkContent& mark,
                          TqbRecoveryReport& report) {
  std::vector<HeldFile> held;
  bool match = true;
  if (!HoldNamedFiles(folder, mark, kqbDataFileExt, held, match)) return false;
  if (!match || FindFile(mark.files, kqbDataFileExt) == nullptr) {
    LogLeftAlone(qbTempMarkName(folder, mark.name),
                 "the table's files are not the ones the reindex's mark names");
    return true;
  }
  const auto extension_of = [&](const HeldFile& file) {
    return file.name.substr(mark.name.size() + 1);
  };
  try {
    TqbBufferManager manager;
    manager.BeginUse();
    struct Release {
      TqbBufferManager& manager;
      std::vector<HeldFile>& held;
      ~Release() {
        for (HeldFile& file : held) {
          manager.ReleaseFile(file.file.get());
          file.file->buffer_manager = nullptr;
        }
        manager.EndUse();
      }
    } release{manager, held};
    HeldFile* data = nullptr;
    for (HeldFile& file : held) {
      file.file->buffer_manager = &manager;
      if (IsDataExtension(extension_of(file))) data = &file;
    }
    if (data == nullptr) return true;
    TqbServerDataDict dictionary;
    dictionary.NameTable(mark.name);
    qbReadHeader(data->file.get(), false);
    dictionary.ReadFromFile(data->file.get());
    // The table's files in the dictionary's order: each one the mark named.
    std::vector<TqbFileInfo*> files;
    for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
      const std::string extension =
          i == 0 ? std::string(kqbDataFileExt) : dictionary.ExtensionOfFile(i);
      const auto found = std::find_if(held.begin(), held.end(), [&](const HeldFile& file) {
        return platform::EqualsNoCase(extension_of(file), extension);
      });
      if (found == held.end()) {
        LogLeftAlone(qbTempMarkName(folder, mark.name),
                     "the reindex's mark does not name the table's file " + extension);
        return true;
      }
      qbCheckOpenedTableFile(found->file.get(), dictionary, i);
      files.push_back(found->file.get());
    }
    const TqbLeftoverReport freed =
        qbFreeRebuildLeftovers(manager, files, dictionary, folder, true);
    report.trees_freed += freed.entries_cleared;
    report.blocks_freed += freed.blocks_freed;
  } catch (const EqbException& e) {
    LogLeftAlone(qbTempMarkName(folder, mark.name),
                 std::string("what its reindex left could not be freed: ") + e.what());
    return false;
  }
  return true;
}

// Puts right what the mark |entry| of |folder| names; nothing when an open
// holds it (its rebuild runs).
void RecoverMark(std::string_view folder, const std::string& entry, TqbRecoveryReport& report) {
  const std::string path = qbJoinPath(folder, entry);
  const std::string name = MarkedName(entry, kqbTempMarkExtension);
  HeldFile held_mark;
  std::optional<std::vector<uint8_t>> bytes;
  if (HoldAndRead(folder, entry, path, held_mark, bytes) != Hold::kHeld) return;
  const std::optional<TqbRebuildMarkContent> mark =
      bytes ? qbDecodeRebuildMark(*bytes) : std::nullopt;
  if (!mark) {
    // Changes nothing of a table: a mark cut short goes, anything else stays.
    if (bytes && qbIsRebuildMarkCutShort(*bytes)) {
      DeleteHeld(folder, held_mark);
    } else {
      LogLeftAlone(path, "not a mark of this engine");
    }
    return;
  }
  bool done = false;
  const bool temporary = mark->kind == kMarkTemporaryTable && qbIsRebuildTempName(mark->name);
  const bool reindex =
      mark->kind == kMarkReindex && platform::EqualsNoCase(mark->table, mark->name);
  if (!platform::EqualsNoCase(mark->name, name) || !IsUsableName(mark->name) ||
      !IsUsableName(mark->table) || !ExtensionsDistinct(mark->files) || (!temporary && !reindex)) {
    LogLeftAlone(path, "a mark of no rebuild of this engine");
  } else if (mark->layout != TqbMarkLayout::kIdentity) {
    // Proves nothing of the files it names: it changes nothing and goes.
    if (temporary) {
      LogLeftAlone(qbJoinPath(folder, mark->name),
                   "a temporary table that an older mark names by name only");
    }
    done = true;
  } else if (temporary) {
    done = DeleteTemporaryTable(folder, *mark, report);
  } else {
    done = FreeReindexLeftovers(folder, *mark, report);
  }
  if (done) DeleteHeld(folder, held_mark);
}

// Deletes the temporary file |entry| of |folder| that a killed process's
// CreateFileWhole left, when no open holds it.
void DeleteLeftTemporary(std::string_view folder, const std::string& entry) {
  HeldFile held;
  if (HoldFile(folder, entry, held) == Hold::kHeld) DeleteHeld(folder, held);
}

}  // namespace

bool TqbRecoveryRefusal::Stops(std::string_view table) const {
  return tables.empty() || std::any_of(tables.begin(), tables.end(), [&](const std::string& t) {
           return platform::EqualsNoCase(t, table);
         });
}

const TqbRecoveryRefusal* TqbRecoveryReport::RefusalOf(std::string_view table) const {
  for (const TqbRecoveryRefusal& refusal : refused) {
    if (refusal.Stops(table)) return &refusal;
  }
  return nullptr;
}

std::string qbTempMarkName(std::string_view folder, std::string_view name) {
  return qbJoinPath(folder, HiddenEntry(name, kqbTempMarkExtension));
}

std::string qbSwapMarkerName(std::string_view folder, std::string_view table) {
  return qbJoinPath(folder, HiddenEntry(table, kqbSwapMarkerExtension));
}

bool qbIsRebuildTempName(std::string_view name) {
  constexpr size_t kPrefix = 5;
  if (name.size() <= kPrefix) return false;
  const std::string_view prefix = name.substr(0, kPrefix);
  if (!platform::EqualsNoCase(prefix, "_PACK") && !platform::EqualsNoCase(prefix, "_REST")) {
    return false;
  }
  return std::all_of(name.begin() + kPrefix, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool qbIsSwapExtension(std::string_view extension) {
  return qbValidExtension(extension) && !platform::EqualsNoCase(extension, kqbJournalExtension) &&
         !platform::EqualsNoCase(extension, kqbSwapMarkerExtension) &&
         !platform::EqualsNoCase(extension, kqbTempMarkExtension);
}

// ---- The rebuild's mark -------------------------------------------------------------------

TqbRebuildMark::TqbRebuildMark(std::string_view folder, Kind kind, std::string_view table,
                               std::string_view name, std::vector<File> files)
    : folder_(folder),
      entry_(HiddenEntry(name, kqbTempMarkExtension)),
      kind_(kind),
      table_(table),
      name_(name),
      files_(std::move(files)),
      held_(qbFileInfoForName(qbJoinPath(folder, entry_))) {
  if (files_.size() > 255) qbRaiseInvalidParameter("TqbRebuildMark", 5);
  const std::vector<uint8_t> bytes = Encode();
  try {
    qbFileCreateWhole(held_.get(), folder_, entry_,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (...) {
    held_.reset();
    throw;
  }
}

std::vector<uint8_t> TqbRebuildMark::Encode() const {
  TqbRebuildMarkContent mark;
  mark.kind = static_cast<uint8_t>(kind_);
  mark.table = table_;
  mark.name = name_;
  for (const File& file : files_) {
    TqbNamedFile named;
    named.extension = file.extension;
    named.identity.state =
        file.noted ? TqbNamedIdentity::State::kNoted : TqbNamedIdentity::State::kNotNoted;
    named.identity.identity = file.identity;
    mark.files.push_back(std::move(named));
  }
  return qbEncodeRebuildMark(mark);
}

void TqbRebuildMark::NoteFiles(const std::vector<File>& files) {
  if (held_ == nullptr || files.size() != files_.size()) {
    qbRaiseInvalidParameter("NoteFiles", 1);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].extension != files_[i].extension) qbRaiseInvalidParameter("NoteFiles", 1);
  }
  files_ = files;
  const std::vector<uint8_t> bytes = Encode();
  qbFileWriteAt(held_.get(), 0, static_cast<int32_t>(bytes.size()), bytes.data());
  qbFileFlush(held_.get());
}

void TqbRebuildMark::Release() noexcept {
  if (held_ == nullptr) return;
  try {
    qbDeleteHeldFile(held_.get(), folder_, entry_);
  } catch (...) {
    // Left for the next recovery, which finds nothing to do with it.
    qbLogDroppedFailure("Deleting the mark " + entry_, std::current_exception());
  }
  held_.reset();  // closes it
}

void TqbRebuildMark::Keep() noexcept { held_.reset(); }

// ---- The folder's recovery --------------------------------------------------------------

TqbRecoveryReport qbRecoverFolder(std::string_view folder) {
  TqbRecoveryReport report;
  if (!platform::CanonicalPathName(folder)) return report;  // no folder: nothing was left in it
  // Each file on its own: what one of them raises stops only what it names
  // (a journal or marker), or nothing (a mark, a temporary file).
  const auto each = [&](std::string_view mask, auto&& recover, auto&& failed) {
    for (const std::string& entry : FolderFiles(folder, mask)) {
      try {
        recover(entry);
      } catch (const EqbException&) {
        failed(entry, std::current_exception());
      }
    }
  };
  const auto log_failure = [&](const std::string& entry, const std::exception_ptr& failure) {
    qbLogDroppedFailure("Recovering " + qbJoinPath(folder, entry), failure);
  };
  each(
      std::string(platform::kTemporaryFilePrefix) + "*",
      [&](const std::string& entry) {
        if (platform::IsTemporaryFileName(entry)) DeleteLeftTemporary(folder, entry);
      },
      log_failure);
  each(
      std::string("*.") + kqbJournalExtension,
      [&](const std::string& entry) { RecoverJournal(folder, entry, report); },
      [&](const std::string& entry, const std::exception_ptr& failure) {
        Refuse(report, qbJoinPath(folder, entry), {}, failure);
      });
  each(
      std::string(".*.") + kqbSwapMarkerExtension,
      [&](const std::string& entry) { RecoverSwap(folder, entry, report); },
      [&](const std::string& entry, const std::exception_ptr& failure) {
        Refuse(report, qbJoinPath(folder, entry), {MarkedName(entry, kqbSwapMarkerExtension)},
               failure);
      });
  each(
      std::string(".*.") + kqbTempMarkExtension,
      [&](const std::string& entry) { RecoverMark(folder, entry, report); }, log_failure);
  if (report.journals_rolled_forward + report.journals_rolled_back + report.swaps_dropped +
          report.temps_deleted + report.trees_freed >
      0) {
    qbSyncFolder(folder);
  }
  return report;
}

TqbSwapState qbSwapStateOf(std::string_view folder, std::string_view table) {
  try {
    HeldFile marker;
    switch (HoldFile(folder, HiddenEntry(table, kqbSwapMarkerExtension), marker)) {
      case Hold::kHeld:
        return TqbSwapState::kLeft;
      case Hold::kBusy:
        return TqbSwapState::kRunning;
      case Hold::kMissing:
      case Hold::kForeign:
      case Hold::kUnusable:
        break;
    }
  } catch (...) {
    // A marker that cannot be looked at is the folder's recovery's to find.
    qbLogDroppedFailure("Looking for the swap marker of " + std::string(table),
                        std::current_exception());
  }
  return TqbSwapState::kNone;
}

void qbSwapTableFiles(std::string_view folder, std::string_view table, std::string_view temp) {
  if (!IsUsableName(table)) qbRaiseInvalidParameter("qbSwapTableFiles", 2);
  if (!IsUsableName(temp) || !qbIsRebuildTempName(temp)) {
    qbRaiseInvalidParameter("qbSwapTableFiles", 3);
  }
  TqbSwapMarkerContent marker;
  marker.table = std::string(table);
  marker.temp = std::string(temp);
  HeldFiles held;
  // Every file of both tables is held from here to the end: no other open
  // comes between the steps.
  HoldTableFiles(folder, temp, 3, nullptr, held, marker.new_files);
  HoldTableFiles(folder, table, 2, &marker.new_files, held, marker.old_files);
  if (FindFile(marker.new_files, kqbDataFileExt) == nullptr) {
    qbRaiseInvalidParameter("qbSwapTableFiles", 3);
  }
  const std::string entry = HiddenEntry(table, kqbSwapMarkerExtension);
  const std::string marker_name = qbJoinPath(folder, entry);

  // The new files, then the marker (made whole and held, so that no
  // recovery takes the swap over), reach the device before any old file
  // goes.
  for (const TqbNamedFile& file : marker.new_files) {
    qbFileFlush(held.at(std::string(temp) + "." + file.extension).file.get());
  }
  TqbFileInfoPtr marker_file = qbFileInfoForName(marker_name);
  const std::vector<uint8_t> bytes = qbEncodeSwapMarker(marker);
  qbFileCreateWhole(marker_file.get(), folder, entry,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto delete_marker = [&](const char* doing) noexcept {
    try {
      qbDeleteHeldFile(marker_file.get(), folder, entry);
    } catch (...) {
      qbLogDroppedFailure(std::string(doing) + std::string(table), std::current_exception());
    }
    marker_file.reset();
  };

  bool changed = false;
  try {
    FinishSwap(folder, marker, marker_name, held, true, changed);
    held.clear();
    qbSyncFolder(folder);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    held.clear();
    if (!changed) {
      delete_marker("Deleting the swap marker of a swap that changed nothing, of ");
      throw;
    }
    // Past the first change the swap only goes forward.
    try {
      HeldFiles again;
      bool more = false;
      FinishSwap(folder, marker, marker_name, again, false, more);
      again.clear();
      qbSyncFolder(folder);
    } catch (...) {
      std::rethrow_exception(failure);  // the marker stays for the next recovery
    }
  }
  // The swap is whole: a marker that cannot go is finished (as a no-op) and
  // deleted by the next recovery.
  delete_marker("Deleting the swap marker of ");
}
