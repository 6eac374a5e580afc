// Recovery: journals read back and table swaps finished.
#include "server/storage/recovery.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/elf_hash.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "platform/file_search.h"
#include "platform/files.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"
#include "server/storage/table_file.h"

namespace {

// "<folder>/.<table>.<extension>": a mark the engine keeps beside a table.
std::string HiddenMarkName(std::string_view folder, std::string_view table,
                           std::string_view extension) {
  std::string name = ".";
  name += table;
  name += '.';
  name += extension;
  return qbJoinPath(folder, name);
}

constexpr int32_t kMsgNotTableFile = 48;
constexpr uint32_t kMarkerHeadSize = 12;
constexpr uint32_t kMarkerMaxBody = 4096;

[[noreturn]] void RaiseDamaged(std::string_view name) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotTableFile, {name});
}

bool HasTag(const uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  return true;
}

bool IsUsableName(std::string_view name) {
  return qbValidTableName(name) && !platform::HasWildcard(name);
}

// The Win32 error that a file routine's failure names (its second
// argument), or -1.
int64_t FileErrorOf(const EqbServerException& e) {
  const auto args = e.Arguments();
  if (args.size() < 2 || args[1].kind() != TqbFormatArg::Kind::kInteger) return -1;
  return static_cast<int64_t>(args[1].bits());
}

// True for the failure of an open refused because another open holds the
// file.
bool HeldElsewhere(const EqbServerException& e) {
  return &e.Table() == &qbServerStringTable() && e.MessageNumber() == kqbMsgFileOpen &&
         FileErrorOf(e) == platform::kErrorSharingViolation;
}

// The plain files of |folder| that match |mask|, as the folder spells them.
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

// Forces the file |path| to the device.
void SyncFile(const std::string& path) {
  TqbFileInfoPtr record = qbFileInfoForName(path);
  qbFileOpen(record.get(), true, false, false, false);
  qbFileFlush(record.get());
  qbFileClose(record.get());
}

void DeleteQuietly(const std::string& path) noexcept {
  try {
    qbDeleteFile(path);
  } catch (...) {
  }
}

// ---- Journals -----------------------------------------------------------------------

struct JournalImage {
  int64_t offset = 0;  // of the block's bytes in the journal
  uint32_t block = 0;
  int32_t size = 0;
  bool before = false;
  std::string file;  // the base name of the file the journal names
};

struct Journal {
  bool complete = false;
  std::vector<JournalImage> images;
};

// The last component of |stored| ('/' and '\' both separate).
std::string BaseName(std::string_view stored) {
  const size_t slash = stored.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
}

// True when |base| can be the name of a table's file: a usable table name,
// a dot and an extension that is neither a journal's nor a swap marker's.
bool IsTableFileName(std::string_view base) {
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = base.substr(dot + 1);
  return IsUsableName(base.substr(0, dot)) && qbValidExtension(extension) &&
         !platform::EqualsNoCase(extension, kqbJournalExtension) &&
         !platform::EqualsNoCase(extension, kqbSwapMarkerExtension);
}

// Reads the records of the open journal |journal| and checks their form
// (see the top of recovery.h); server 48 when damaged. The files they name
// are checked by OpenJournalFiles.
Journal ReadJournal(TqbFileInfo* journal) {
  const std::string name(qbFileInfoName(journal));
  Journal result;
  const int64_t size = qbFileSize(journal);
  if (size < kqbJournalHeadSize) return result;  // never begun
  uint8_t head[kqbJournalHeadSize];
  if (!ReadAt(journal, 0, kqbJournalHeadSize, head)) RaiseDamaged(name);
  const uint32_t flag = platform::LoadU32LE(head + 4);
  if (!HasTag(head, "JQBH") || flag > 1) RaiseDamaged(name);
  result.complete = flag == 1;

  int64_t at = kqbJournalHeadSize;
  while (at < size) {
    uint8_t record[kqbJournalRecordHeadSize];
    if (size - at < kqbJournalRecordHeadSize ||
        !ReadAt(journal, at, kqbJournalRecordHeadSize, record)) {
      if (result.complete) RaiseDamaged(name);
      break;  // appending stopped here
    }
    if (!result.complete &&
        std::all_of(record, record + kqbJournalRecordHeadSize, [](uint8_t b) { return b == 0; })) {
      break;  // never written
    }
    const uint32_t block = platform::LoadU32LE(record + 4);
    const uint32_t block_size = platform::LoadU32LE(record + 8);
    const uint32_t kind = platform::LoadU32LE(record + 12);
    if (!HasTag(record, "JFRH") || !qbIsValidBlockSize(block_size) ||
        (kind != kqbJournalImageBefore && kind != kqbJournalImageAfter)) {
      RaiseDamaged(name);
    }
    const int64_t data = at + kqbJournalRecordHeadSize;
    if (size - data < static_cast<int64_t>(block_size)) {
      if (result.complete) RaiseDamaged(name);
      break;  // appending stopped here
    }
    const uint8_t* field = record + 16;
    const uint8_t* end = std::find(field, field + kqbJournalNameSize, uint8_t{0});
    if (end == field || end == field + kqbJournalNameSize) RaiseDamaged(name);
    std::string file =
        BaseName(std::string_view(reinterpret_cast<const char*>(field),
                                  static_cast<size_t>(end - field)));
    if (!IsTableFileName(file)) RaiseDamaged(name);
    result.images.push_back({data, block, static_cast<int32_t>(block_size),
                             kind == kqbJournalImageBefore, std::move(file)});
    at = data + block_size;
  }
  return result;
}

// A table file that a journal names, open for the images to be written.
struct JournalTarget {
  TqbFileInfoPtr file;
  uint32_t block_size = 0;
  // The blocks an image may name: those of the file, and the ones a commit
  // added after its end (each of which the journal holds an image of).
  uint64_t block_limit = 0;
};

// Opens, beneath |folder| and by base name, every file that |contents|
// names, and checks each image against its file's header (block size,
// block number); server 48 naming the journal |name| for anything that is
// not a table file of the folder or an image that does not fit. A file that
// another open holds passes on the open's failure (server 1, error 32).
std::map<std::string, JournalTarget> OpenJournalFiles(std::string_view folder,
                                                      const std::string& name,
                                                      const Journal& contents) {
  std::map<std::string, JournalTarget> targets;
  for (const JournalImage& image : contents.images) {
    const auto [entry, added] = targets.try_emplace(image.file);
    if (!added) continue;
    JournalTarget& target = entry->second;
    target.file = qbFileInfoForName(qbJoinPath(folder, image.file));
    try {
      qbFileOpenInside(target.file.get(), folder, image.file, true);
    } catch (const EqbServerException& e) {
      if (HeldElsewhere(e)) throw;
      RaiseDamaged(name);  // missing, a link, not a regular file
    }
    uint8_t head[4 * (kqbhwBlockCount + 1)];
    if (!ReadAt(target.file.get(), 0, sizeof head, head) ||
        qbBlockWord(head, kqbhwSignature) != kqbSigHeaderBlock ||
        qbBlockWord(head, kqbhwFreeNext) != kqbNone || qbBlockWord(head, kqbhwOwnNumber) != 0 ||
        !qbIsValidBlockSize(qbBlockWord(head, kqbhwBlockSize))) {
      RaiseDamaged(name);
    }
    target.block_size = qbBlockWord(head, kqbhwBlockSize);
    const uint64_t size = static_cast<uint64_t>(qbFileSize(target.file.get()));
    target.block_limit = std::max<uint64_t>(qbBlockWord(head, kqbhwBlockCount),
                                            (size + target.block_size - 1) / target.block_size);
  }
  // Blocks past a file's end: as many as the journal has distinct ones.
  std::map<std::string, std::set<uint32_t>> added_blocks;
  for (const JournalImage& image : contents.images) {
    if (image.block >= targets[image.file].block_limit) {
      added_blocks[image.file].insert(image.block);
    }
  }
  for (const JournalImage& image : contents.images) {
    const JournalTarget& target = targets[image.file];
    const uint64_t limit = std::min<uint64_t>(
        target.block_limit + added_blocks[image.file].size(),
        qbMaxBlockCount(qbLog2OfBlockSize(target.block_size)));
    if (static_cast<uint32_t>(image.size) != target.block_size || image.block >= limit) {
      RaiseDamaged(name);
    }
  }
  return targets;
}

// Writes the images that |contents| calls for (after-images when complete,
// else the first before-image of each block) into the files of |targets|
// and syncs them. Returns the number of blocks written.
int64_t ApplyJournal(TqbFileInfo* journal, const Journal& contents,
                     std::map<std::string, JournalTarget>& targets) {
  std::set<std::pair<std::string, uint32_t>> restored;
  std::vector<uint8_t> bytes;
  int64_t written = 0;
  for (const JournalImage& image : contents.images) {
    if (image.before == contents.complete) continue;
    if (image.before && !restored.emplace(image.file, image.block).second) continue;
    bytes.resize(static_cast<size_t>(image.size));
    qbFileReadAt(journal, image.offset, image.size, bytes.data());
    qbFileWriteAt(targets[image.file].file.get(), static_cast<int64_t>(image.block) * image.size,
                  image.size, bytes.data());
    ++written;
  }
  for (auto& [base, target] : targets) {
    qbFileFlush(target.file.get());
    qbFileClose(target.file.get());
  }
  return written;
}

// Puts right the journal |entry| of |folder|; nothing when an open holds it.
void RecoverJournal(std::string_view folder, const std::string& entry,
                    TqbRecoveryReport& report) {
  const std::string path = qbJoinPath(folder, entry);
  TqbFileInfoPtr journal = qbFileInfoForName(path);
  try {
    qbFileOpen(journal.get(), true, false, false, false);
  } catch (const EqbServerException& e) {
    if (HeldElsewhere(e)) return;  // its transaction still runs
    throw;
  }
  const Journal contents = ReadJournal(journal.get());
  std::map<std::string, JournalTarget> targets = OpenJournalFiles(folder, path, contents);
  report.blocks_written += ApplyJournal(journal.get(), contents, targets);
  qbFileClose(journal.get());
  qbDeleteFile(path);
  ++(contents.complete ? report.journals_rolled_forward : report.journals_rolled_back);
}

// ---- Swap markers ---------------------------------------------------------------------

struct SwapMarker {
  std::string table;
  std::string temp;
  std::vector<std::string> old_extensions;
  std::vector<std::string> new_extensions;
};

void PutShortString(std::vector<uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::vector<uint8_t> EncodeMarker(const SwapMarker& marker) {
  std::vector<uint8_t> body;
  PutShortString(body, marker.table);
  PutShortString(body, marker.temp);
  for (const auto* list : {&marker.old_extensions, &marker.new_extensions}) {
    body.push_back(static_cast<uint8_t>(list->size()));
    for (const std::string& extension : *list) PutShortString(body, extension);
  }
  std::vector<uint8_t> bytes(kMarkerHeadSize);
  bytes[0] = 'Q';
  bytes[1] = 'B';
  bytes[2] = 'S';
  bytes[3] = 'W';
  platform::StoreU32LE(bytes.data() + 4, static_cast<uint32_t>(body.size()));
  platform::StoreU32LE(bytes.data() + 8, qbHashBytes(body.data(), body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Reads the short string at |at| of |body|; False when it runs past the end.
bool TakeShortString(const std::vector<uint8_t>& body, size_t& at, std::string& text) {
  if (at >= body.size() || body.size() - at - 1 < body[at]) return false;
  text.assign(reinterpret_cast<const char*>(body.data() + at + 1), body[at]);
  at += 1 + body[at];
  return true;
}

// The marker held in |bytes|, or nothing when they are not a whole one.
std::optional<SwapMarker> DecodeMarker(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kMarkerHeadSize || !HasTag(bytes.data(), "QBSW")) return std::nullopt;
  const uint32_t length = platform::LoadU32LE(bytes.data() + 4);
  if (length > kMarkerMaxBody || bytes.size() != kMarkerHeadSize + length) return std::nullopt;
  const std::vector<uint8_t> body(bytes.begin() + kMarkerHeadSize, bytes.end());
  if (platform::LoadU32LE(bytes.data() + 8) != qbHashBytes(body.data(), body.size())) {
    return std::nullopt;
  }
  SwapMarker marker;
  size_t at = 0;
  if (!TakeShortString(body, at, marker.table) || !TakeShortString(body, at, marker.temp) ||
      !IsUsableName(marker.table) || !IsUsableName(marker.temp)) {
    return std::nullopt;
  }
  for (auto* list : {&marker.old_extensions, &marker.new_extensions}) {
    if (at >= body.size()) return std::nullopt;
    const uint8_t count = body[at++];
    for (uint8_t i = 0; i < count; ++i) {
      std::string extension;
      if (!TakeShortString(body, at, extension) || !qbValidExtension(extension)) {
        return std::nullopt;
      }
      list->push_back(std::move(extension));
    }
  }
  if (at != body.size()) return std::nullopt;
  return marker;
}

bool IsDataExtension(std::string_view extension) {
  return platform::EqualsNoCase(extension, kqbDataFileExt);
}

bool HasExtension(const std::vector<std::string>& list, std::string_view extension) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return platform::EqualsNoCase(e, extension); });
}

// The extensions of the files |files| of table |table| (names as
// qbListTableFiles gives them).
std::vector<std::string> ExtensionsOf(const std::vector<std::string>& files,
                                      std::string_view table) {
  std::vector<std::string> extensions;
  for (const std::string& file : files) {
    if (file.size() > table.size() + 1) extensions.push_back(file.substr(table.size() + 1));
  }
  return extensions;
}

// Finishes the swap that |marker| describes in |folder| (see recovery.h);
// every step looks first whether it is still to be done.
void FinishSwap(std::string_view folder, const SwapMarker& marker) {
  const auto file_of = [&](const std::string& table, std::string_view extension) {
    return qbTableFileName(folder, table, extension);
  };
  const bool moving = qbIsExistingFile(file_of(marker.temp, kqbDataFileExt));
  // Old files that no new one replaces.
  for (const std::string& extension : marker.old_extensions) {
    if (HasExtension(marker.new_extensions, extension)) continue;
    const std::string old_file = file_of(marker.table, extension);
    if (qbIsExistingFile(old_file)) qbDeleteFile(old_file);
  }
  if (!moving) return;  // every new file has its place
  std::vector<std::string> extensions = marker.new_extensions;
  std::stable_partition(extensions.begin(), extensions.end(),
                        [](const std::string& e) { return !IsDataExtension(e); });
  for (const std::string& extension : extensions) {
    const std::string new_file = file_of(marker.temp, extension);
    if (!qbIsExistingFile(new_file)) continue;  // moved already
    const std::string target = file_of(marker.table, extension);
    if (qbIsExistingFile(target)) qbDeleteFile(target);  // the old file
    qbRenameFile(new_file, target);
  }
}

// Puts right the marker |entry| of |folder|; nothing when an open holds it
// (its swap is running).
void RecoverSwap(std::string_view folder, const std::string& entry, TqbRecoveryReport& report) {
  const std::string path = qbJoinPath(folder, entry);
  const size_t suffix = 1 + std::string_view(kqbSwapMarkerExtension).size();
  const std::string table =
      entry.size() > 1 + suffix ? entry.substr(1, entry.size() - 1 - suffix) : std::string();
  std::vector<uint8_t> bytes;
  {
    TqbFileInfoPtr record = qbFileInfoForName(path);
    try {
      qbFileOpen(record.get(), false, true, false, false);
    } catch (const EqbServerException& e) {
      if (HeldElsewhere(e)) return;
      throw;
    }
    const int64_t size = qbFileSize(record.get());
    if (size <= static_cast<int64_t>(kMarkerHeadSize + kMarkerMaxBody)) {
      bytes.resize(static_cast<size_t>(size));
      if (!ReadAt(record.get(), 0, static_cast<int32_t>(size), bytes.data())) bytes.clear();
    }
    qbFileClose(record.get());
  }
  const std::optional<SwapMarker> marker = DecodeMarker(bytes);
  if (!marker || !platform::EqualsNoCase(marker->table, table)) {
    // Cut short: written before any old file went, unless the table has
    // lost its data file.
    if (IsUsableName(table) && qbIsExistingFile(qbTableFileName(folder, table, kqbDataFileExt))) {
      qbDeleteFile(path);
      ++report.swaps_dropped;
      return;
    }
    RaiseDamaged(path);
  }
  FinishSwap(folder, *marker);
  qbSyncFolder(folder);
  qbDeleteFile(path);
  ++report.swaps_finished;
}

// ---- Temporary tables' marks ----------------------------------------------------------

// Deletes what is left of the temporary table whose mark is |entry| in
// |folder|, then the mark; nothing when an open holds the mark (its rebuild
// runs) or the table's data file, or when the name is not a rebuild's.
void RecoverTemp(std::string_view folder, const std::string& entry, TqbRecoveryReport& report) {
  const size_t suffix = 1 + std::string_view(kqbTempMarkExtension).size();
  if (entry.size() <= 1 + suffix) return;
  const std::string temp = entry.substr(1, entry.size() - 1 - suffix);
  if (!qbIsRebuildTempName(temp)) return;  // not a mark the engine writes
  const std::string path = qbJoinPath(folder, entry);
  for (const std::string& file : {path, qbTableFileName(folder, temp, kqbDataFileExt)}) {
    if (file != path && !qbIsExistingFile(file)) continue;
    TqbFileInfoPtr record = qbFileInfoForName(file);
    try {
      qbFileOpen(record.get(), false, false, false, false);
    } catch (const EqbServerException& e) {
      if (HeldElsewhere(e)) return;
      throw;
    }
    qbFileClose(record.get());
  }
  qbDeleteTableFiles(folder, temp);
  qbDeleteFile(path);
  ++report.temps_deleted;
}

}  // namespace

std::string qbTempMarkName(std::string_view folder, std::string_view temp) {
  return HiddenMarkName(folder, temp, kqbTempMarkExtension);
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

TqbTempTableMark::TqbTempTableMark(std::string_view folder, std::string_view temp)
    : path_(qbTempMarkName(folder, temp)), held_(qbFileInfoForName(path_)) {
  try {
    qbFileOpen(held_.get(), true, false, false, true);
    qbFileWriteAt(held_.get(), 0, 4, "QBTM");
    qbFileFlush(held_.get());
    qbSyncFolder(folder);
  } catch (...) {
    held_.reset();
    DeleteQuietly(path_);
    throw;
  }
}

void TqbTempTableMark::Release() noexcept {
  if (held_ == nullptr) return;
  held_.reset();  // closes it
  DeleteQuietly(path_);
}

std::string qbSwapMarkerName(std::string_view folder, std::string_view table) {
  return HiddenMarkName(folder, table, kqbSwapMarkerExtension);
}

TqbRecoveryReport qbRecoverFolder(std::string_view folder) {
  TqbRecoveryReport report;
  if (!platform::CanonicalPathName(folder)) return report;  // no folder: nothing was left in it
  for (const std::string& entry : FolderFiles(folder, std::string("*.") + kqbJournalExtension)) {
    RecoverJournal(folder, entry, report);
  }
  for (const std::string& entry :
       FolderFiles(folder, std::string(".*.") + kqbSwapMarkerExtension)) {
    RecoverSwap(folder, entry, report);
  }
  for (const std::string& entry : FolderFiles(folder, std::string(".*.") + kqbTempMarkExtension)) {
    RecoverTemp(folder, entry, report);
  }
  if (report.journals_rolled_forward + report.journals_rolled_back + report.swaps_dropped +
          report.temps_deleted >
      0) {
    qbSyncFolder(folder);
  }
  return report;
}

void qbSwapTableFiles(std::string_view folder, std::string_view table, std::string_view temp) {
  if (!IsUsableName(table)) qbRaiseInvalidParameter("qbSwapTableFiles", 2);
  if (!IsUsableName(temp)) qbRaiseInvalidParameter("qbSwapTableFiles", 3);
  SwapMarker marker;
  marker.table = std::string(table);
  marker.temp = std::string(temp);
  marker.old_extensions = ExtensionsOf(qbListTableFiles(folder, table), table);
  marker.new_extensions = ExtensionsOf(qbListTableFiles(folder, temp), temp);
  if (!HasExtension(marker.new_extensions, kqbDataFileExt)) {
    qbRaiseInvalidParameter("qbSwapTableFiles", 3);
  }
  const std::string marker_name = qbSwapMarkerName(folder, table);
  if (qbIsExistingFile(marker_name)) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {marker_name, platform::kErrorAlreadyExists});
  }
  const auto file_of = [&](std::string_view name, std::string_view extension) {
    return qbTableFileName(folder, name, extension);
  };

  // The new files, then the marker (held open, so that no other recovery
  // takes the swap over), reach the device before any old file goes.
  for (const std::string& extension : marker.new_extensions) SyncFile(file_of(temp, extension));
  TqbFileInfoPtr held = qbFileInfoForName(marker_name);
  try {
    const std::vector<uint8_t> bytes = EncodeMarker(marker);
    qbFileOpen(held.get(), true, false, false, true);
    qbFileWriteAt(held.get(), 0, static_cast<int32_t>(bytes.size()), bytes.data());
    qbFileFlush(held.get());
    qbSyncFolder(folder);
  } catch (...) {
    held.reset();  // closes it
    DeleteQuietly(marker_name);
    throw;
  }

  try {
    std::vector<std::string> old_extensions = marker.old_extensions;
    std::stable_partition(old_extensions.begin(), old_extensions.end(), IsDataExtension);
    for (const std::string& extension : old_extensions) qbDeleteFile(file_of(table, extension));
    std::vector<std::string> new_extensions = marker.new_extensions;
    std::stable_partition(new_extensions.begin(), new_extensions.end(),
                          [](const std::string& e) { return !IsDataExtension(e); });
    for (const std::string& extension : new_extensions) {
      qbRenameFile(file_of(temp, extension), file_of(table, extension));
    }
    qbSyncFolder(folder);
  } catch (...) {
    // Past the first deletion the swap only goes forward.
    const std::exception_ptr failure = std::current_exception();
    try {
      FinishSwap(folder, marker);
      qbSyncFolder(folder);
    } catch (...) {
      std::rethrow_exception(failure);  // the marker stays for the next recovery
    }
  }
  held.reset();
  // The swap is whole: a marker that cannot go is finished (as a no-op) and
  // deleted by the next recovery.
  DeleteQuietly(marker_name);
}
