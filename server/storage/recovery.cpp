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
  std::string file;  // as the journal names it
};

struct Journal {
  bool complete = false;
  std::vector<JournalImage> images;
};

// True when |file| names an existing file (not a folder) right inside the
// folder whose canonical path is |folder|.
bool NamesFileOfFolder(const std::string& file, const std::string& folder) {
  if (file.empty() || platform::IsPathSeparator(file.back())) return false;
  const std::string dir = qbFileDirPart(file);
  if (dir.empty()) return false;
  const std::optional<std::string> canonical = platform::CanonicalPathName(dir);
  if (!canonical || *canonical != folder || !qbIsExistingFile(file)) return false;
  const std::optional<uint32_t> attributes = platform::GetFileAttributes(file);
  return attributes && (*attributes & platform::kAttrDirectory) == 0;
}

// Reads and checks the open journal |journal| of the folder whose canonical
// path is |folder| (see the top of recovery.h); server 48 when damaged.
Journal ReadJournal(TqbFileInfo* journal, const std::string& folder) {
  const std::string name(qbFileInfoName(journal));
  Journal result;
  const int64_t size = qbFileSize(journal);
  if (size < kqbJournalHeadSize) return result;  // never begun
  uint8_t head[kqbJournalHeadSize];
  if (!ReadAt(journal, 0, kqbJournalHeadSize, head)) RaiseDamaged(name);
  const uint32_t flag = platform::LoadU32LE(head + 4);
  if (!HasTag(head, "JQBH") || flag > 1) RaiseDamaged(name);
  result.complete = flag == 1;

  std::map<std::string, bool> names_checked;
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
    std::string file(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field));
    const auto [checked, added] = names_checked.try_emplace(file, false);
    if (added) checked->second = NamesFileOfFolder(file, folder);
    if (!checked->second) RaiseDamaged(name);
    result.images.push_back({data, block, static_cast<int32_t>(block_size),
                             kind == kqbJournalImageBefore, std::move(file)});
    at = data + block_size;
  }
  return result;
}

// Writes the images that |journal| calls for (after-images when complete,
// else the first before-image of each block) and syncs the files written.
// Returns the number of blocks written.
int64_t ApplyJournal(TqbFileInfo* journal, const Journal& contents) {
  std::map<std::string, TqbFileInfoPtr> files;
  std::set<std::pair<std::string, uint32_t>> restored;
  std::vector<uint8_t> bytes;
  int64_t written = 0;
  for (const JournalImage& image : contents.images) {
    if (image.before == contents.complete) continue;
    if (image.before && !restored.emplace(image.file, image.block).second) continue;
    TqbFileInfoPtr& file = files[image.file];
    if (file == nullptr) {
      file = qbFileInfoForName(image.file);
      qbFileOpen(file.get(), true, false, false, false);
    }
    bytes.resize(static_cast<size_t>(image.size));
    qbFileReadAt(journal, image.offset, image.size, bytes.data());
    qbFileWriteAt(file.get(), static_cast<int64_t>(image.block) * image.size, image.size,
                  bytes.data());
    ++written;
  }
  for (auto& [name, file] : files) {
    qbFileFlush(file.get());
    qbFileClose(file.get());
  }
  return written;
}

// Puts right the journal |path| of the folder whose canonical path is
// |folder|; nothing when an open holds it.
void RecoverJournal(const std::string& path, const std::string& folder, TqbRecoveryReport& report) {
  TqbFileInfoPtr journal = qbFileInfoForName(path);
  try {
    qbFileOpen(journal.get(), true, false, false, false);
  } catch (const EqbServerException& e) {
    if (HeldElsewhere(e)) return;  // its transaction still runs
    throw;
  }
  const Journal contents = ReadJournal(journal.get(), folder);
  report.blocks_written += ApplyJournal(journal.get(), contents);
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

}  // namespace

std::string qbSwapMarkerName(std::string_view folder, std::string_view table) {
  std::string name = ".";
  name += table;
  name += '.';
  name += kqbSwapMarkerExtension;
  return qbJoinPath(folder, name);
}

TqbRecoveryReport qbRecoverFolder(std::string_view folder) {
  TqbRecoveryReport report;
  const std::optional<std::string> canonical = platform::CanonicalPathName(folder);
  if (!canonical) return report;  // no folder: nothing was left in it
  for (const std::string& entry : FolderFiles(folder, std::string("*.") + kqbJournalExtension)) {
    RecoverJournal(qbJoinPath(folder, entry), *canonical, report);
  }
  for (const std::string& entry :
       FolderFiles(folder, std::string(".*.") + kqbSwapMarkerExtension)) {
    RecoverSwap(folder, entry, report);
  }
  if (report.journals_rolled_forward + report.journals_rolled_back + report.swaps_dropped > 0) {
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
