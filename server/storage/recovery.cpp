// Recovery: journals read back, table swaps finished, rebuilds' leftovers
// taken away.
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
#include "server/storage/btree_index.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/index_header.h"
#include "server/storage/open_files.h"
#include "server/storage/server_log.h"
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

// The entry name "<name>" of the hidden mark |entry| (".<name>.<extension>");
// empty when |entry| is not of that form.
std::string MarkedName(const std::string& entry, std::string_view extension) {
  const size_t suffix = 1 + extension.size();
  if (entry.size() <= 1 + suffix || entry[0] != '.') return std::string();
  return entry.substr(1, entry.size() - 1 - suffix);
}

constexpr int32_t kMsgNotTableFile = 48;
constexpr uint32_t kHeadSize = 12;  // of a marker and of a mark
constexpr uint32_t kMaxBody = 4096;
constexpr size_t kNodesPerCommit = kqbNodesPerPartialCommit;
// Buffer-manager transactions of the freeing of a reindex's tree.
constexpr uint32_t kChainTransaction = 1;
constexpr uint32_t kAdoptTransaction = 2;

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

bool HasTag(const uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  return true;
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

void DeleteQuietly(const std::string& path) noexcept {
  try {
    qbDeleteFile(path);
  } catch (...) {
    // Only ever cleaning up after a failure that the caller reports.
    qbLogDroppedFailure("Deleting " + path, std::current_exception());
  }
}

// Names |path| in the server log as a file recovery leaves alone.
void LogLeftAlone(std::string_view path, std::string_view why) {
  std::string line = "Recovery leaves ";
  line += path;
  line += " alone: ";
  line += why;
  qbLogWriteLine(line);
}

// ---- Files held beneath the folder --------------------------------------------------

// A file of the folder that recovery holds: opened beneath the folder, no
// link followed, without waiting, read-write and exclusive (a regular file
// only), with its identity.
struct HeldFile {
  std::string name;  // its name in the folder, as asked
  TqbFileInfoPtr file;
  uint64_t identity = 0;
};

enum class Hold { kHeld, kMissing, kBusy, kOther };

// Holds |name| of |folder| in |held|: kHeld, or kMissing (no such file),
// kBusy (another open holds it) or kOther (a link, a FIFO, a folder, no
// access, an ambiguous name: nothing recovery uses).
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
    return error == platform::kErrorSharingViolation ? Hold::kBusy : Hold::kOther;
  }
  held.identity = qbFileIdentity(held.file.get());
  return Hold::kHeld;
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

// ---- Short strings and numbers in markers and marks ------------------------------------

void PutShortString(std::vector<uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void PutU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads the short string at |at| of |body|; False when it runs past the end.
bool TakeShortString(const std::vector<uint8_t>& body, size_t& at, std::string& text) {
  if (at >= body.size() || body.size() - at - 1 < body[at]) return false;
  text.assign(reinterpret_cast<const char*>(body.data() + at + 1), body[at]);
  at += 1 + body[at];
  return true;
}

bool TakeU64(const std::vector<uint8_t>& body, size_t& at, uint64_t& value) {
  if (body.size() - at < 8) return false;
  value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(body[at + i]) << (8 * i);
  at += 8;
  return true;
}

// |body| under the head "<tag>", its length and its hash.
std::vector<uint8_t> WithHead(const char (&tag)[5], const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes(kHeadSize);
  std::copy(tag, tag + 4, bytes.begin());
  platform::StoreU32LE(bytes.data() + 4, static_cast<uint32_t>(body.size()));
  platform::StoreU32LE(bytes.data() + 8, qbHashBytes(body.data(), body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The body of |bytes| when they are a whole "<tag>" head and body.
std::optional<std::vector<uint8_t>> BodyOf(const char (&tag)[5],
                                           const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeadSize || !HasTag(bytes.data(), tag)) return std::nullopt;
  const uint32_t length = platform::LoadU32LE(bytes.data() + 4);
  if (length > kMaxBody || bytes.size() != kHeadSize + length) return std::nullopt;
  std::vector<uint8_t> body(bytes.begin() + kHeadSize, bytes.end());
  if (platform::LoadU32LE(bytes.data() + 8) != qbHashBytes(body.data(), body.size())) {
    return std::nullopt;
  }
  return body;
}

// True when |bytes| are the beginning of a "<tag>" head and body that its
// writing did not finish: nothing yet, part of the tag or head, or fewer
// body bytes than the head says.
bool IsCutShort(const char (&tag)[5], const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < std::min<size_t>(bytes.size(), 4); ++i) {
    if (bytes[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  if (bytes.size() < kHeadSize) return true;
  const uint32_t length = platform::LoadU32LE(bytes.data() + 4);
  return length <= kMaxBody && bytes.size() < kHeadSize + length;
}

// A file that a marker or a mark names.
struct NamedFile {
  std::string extension;
  uint64_t identity = 0;
};

void PutFiles(std::vector<uint8_t>& out, const std::vector<NamedFile>& files) {
  out.push_back(static_cast<uint8_t>(files.size()));
  for (const NamedFile& file : files) {
    PutShortString(out, file.extension);
    PutU64(out, file.identity);
  }
}

bool TakeFiles(const std::vector<uint8_t>& body, size_t& at, std::vector<NamedFile>& files) {
  if (at >= body.size()) return false;
  const uint8_t count = body[at++];
  for (uint8_t i = 0; i < count; ++i) {
    NamedFile file;
    if (!TakeShortString(body, at, file.extension) || !qbValidExtension(file.extension) ||
        !TakeU64(body, at, file.identity)) {
      return false;
    }
    files.push_back(std::move(file));
  }
  return true;
}

// The file of |files| with |extension| (without case), or null.
const NamedFile* FindFile(const std::vector<NamedFile>& files, std::string_view extension) {
  for (const NamedFile& file : files) {
    if (platform::EqualsNoCase(file.extension, extension)) return &file;
  }
  return nullptr;
}

// True when no two of |files| have one extension (without case).
bool ExtensionsDistinct(const std::vector<NamedFile>& files) {
  std::set<std::string> seen;
  for (const NamedFile& file : files) {
    if (!seen.insert(UpperCase(file.extension)).second) return false;
  }
  return true;
}

bool IsDataExtension(std::string_view extension) {
  return platform::EqualsNoCase(extension, kqbDataFileExt);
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
  // One file in two spellings would be two targets of one file.
  std::map<std::string, std::string> spellings;  // upper case -> as named
  for (const JournalImage& image : result.images) {
    const auto [known, added] = spellings.try_emplace(UpperCase(image.file), image.file);
    if (!added && known->second != image.file) RaiseDamaged(name);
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
// A journal that is no regular file (a link, a FIFO) is damaged.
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
    case Hold::kOther:
      LogLeftAlone(path, "not a regular file");
      RaiseDamaged(path);
  }
  const Journal contents = ReadJournal(journal.file.get());
  std::map<std::string, JournalTarget> targets = OpenJournalFiles(folder, path, contents);
  report.blocks_written += ApplyJournal(journal.file.get(), contents, targets);
  qbDeleteHeldFile(journal.file.get(), folder, entry);
  ++(contents.complete ? report.journals_rolled_forward : report.journals_rolled_back);
}

// ---- Swap markers ---------------------------------------------------------------------

struct SwapMarker {
  std::string table;
  std::string temp;
  std::vector<NamedFile> old_files;
  std::vector<NamedFile> new_files;
};

std::vector<uint8_t> EncodeMarker(const SwapMarker& marker) {
  std::vector<uint8_t> body;
  PutShortString(body, marker.table);
  PutShortString(body, marker.temp);
  PutFiles(body, marker.old_files);
  PutFiles(body, marker.new_files);
  return WithHead("QBSW", body);
}

// The marker held in |bytes|, or nothing when they are not a whole one.
std::optional<SwapMarker> DecodeMarker(const std::vector<uint8_t>& bytes) {
  const std::optional<std::vector<uint8_t>> body = BodyOf("QBSW", bytes);
  if (!body) return std::nullopt;
  SwapMarker marker;
  size_t at = 0;
  if (!TakeShortString(*body, at, marker.table) || !TakeShortString(*body, at, marker.temp) ||
      !TakeFiles(*body, at, marker.old_files) || !TakeFiles(*body, at, marker.new_files) ||
      at != body->size()) {
    return std::nullopt;
  }
  return marker;
}

// True for a marker of a swap that this engine makes: a table and a
// rebuild's temporary table, files of swap extensions only, each
// extension once, and a new data file.
bool IsEngineSwap(const SwapMarker& marker) {
  const auto swap_extensions = [](const std::vector<NamedFile>& files) {
    return std::all_of(files.begin(), files.end(),
                       [](const NamedFile& f) { return qbIsSwapExtension(f.extension); });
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

// Finishes the swap that |marker| (whole, IsEngineSwap; its file |path|)
// describes in |folder|. Every file is looked at first, and nothing changes
// unless every one is as the marker says it is at some step of the swap:
// server 48 naming the marker otherwise (also for a file named that is no
// table file), server 1 (file, 32) when another open holds one. Then the
// old files that no new one replaces go (one that is not the old file is
// left alone), and each new file that has not moved
// yet replaces the old one (the data file last). |changed| becomes true at
// the first change. Files of |held| are used as they are held.
void FinishSwap(std::string_view folder, const SwapMarker& marker, const std::string& path,
                HeldFiles& held, bool& changed) {
  const auto name_of = [](const std::string& table, const std::string& extension) {
    return table + "." + extension;
  };
  const auto held_or_fail = [&](const std::string& name, HeldFile*& file) {
    const Hold hold = Take(folder, name, held, file);
    if (hold == Hold::kBusy) RaiseBusy(folder, name);
    if (hold == Hold::kOther) RaiseDamaged(path);
    return hold == Hold::kHeld;
  };
  std::vector<HeldFile*> removals;  // old files that no new one replaces
  for (const NamedFile& old_file : marker.old_files) {
    if (FindFile(marker.new_files, old_file.extension) != nullptr) continue;
    const std::string name = name_of(marker.table, old_file.extension);
    HeldFile* file = nullptr;
    const Hold hold = Take(folder, name, held, file);
    if (hold == Hold::kBusy) RaiseBusy(folder, name);
    if (hold == Hold::kHeld && file->identity == old_file.identity) {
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
  std::vector<NamedFile> new_files = marker.new_files;
  std::stable_partition(new_files.begin(), new_files.end(),
                        [](const NamedFile& f) { return !IsDataExtension(f.extension); });
  for (const NamedFile& new_file : new_files) {
    const std::string target = name_of(marker.table, new_file.extension);
    HeldFile* moving = nullptr;
    HeldFile* in_place = nullptr;
    const bool temp_there = held_or_fail(name_of(marker.temp, new_file.extension), moving);
    const bool target_there = held_or_fail(target, in_place);
    if (!temp_there) {
      // Moved already: the target must be the new file.
      if (!target_there || in_place->identity != new_file.identity) RaiseDamaged(path);
      continue;
    }
    const NamedFile* old_file = FindFile(marker.old_files, new_file.extension);
    const bool data = IsDataExtension(new_file.extension);
    if (moving->identity != new_file.identity || !IsTableFile(moving->file.get(), data) ||
        (target_there && (old_file == nullptr || in_place->identity != old_file->identity ||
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
                    const std::vector<NamedFile>* moving_in, HeldFiles& held,
                    std::vector<NamedFile>& files) {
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
      case Hold::kOther:
        if (qbIsSwapExtension(extension) &&
            (moving_in == nullptr || FindFile(*moving_in, extension) != nullptr)) {
          RaiseOpenError(qbJoinPath(folder, entry), platform::kErrorAccessDenied);
        }
        continue;
    }
    if (!IsTableFile(file.file.get(), IsDataExtension(extension))) continue;
    if (!qbIsSwapExtension(extension)) qbRaiseInvalidParameter("qbSwapTableFiles", parameter);
    files.push_back({extension, file.identity});
    held.emplace(key, std::move(file));
  }
}

// Holds the marker or mark |entry| of |folder| (its path |path|) into
// |held| and reads its bytes into |bytes| (none when it holds more than a
// whole one can). False, with nothing held, when it has gone, an open holds
// it (its swap or rebuild runs) or it is no regular file (left alone and
// logged).
bool HoldAndRead(std::string_view folder, const std::string& entry, const std::string& path,
                 HeldFile& held, std::optional<std::vector<uint8_t>>& bytes) {
  switch (HoldFile(folder, entry, held)) {
    case Hold::kHeld:
      break;
    case Hold::kMissing:
    case Hold::kBusy:
      return false;
    case Hold::kOther:
      LogLeftAlone(path, "not a regular file");
      return false;
  }
  bytes = ReadWhole(held.file.get(), kHeadSize + kMaxBody);
  return true;
}

// Puts right the marker |entry| of |folder|; nothing when an open holds it
// (its swap is running) or it is no regular file (left alone).
void RecoverSwap(std::string_view folder, const std::string& entry, TqbRecoveryReport& report) {
  const std::string path = qbJoinPath(folder, entry);
  const std::string table = MarkedName(entry, kqbSwapMarkerExtension);
  HeldFile held_marker;
  std::optional<std::vector<uint8_t>> bytes;
  if (!HoldAndRead(folder, entry, path, held_marker, bytes)) return;
  const std::optional<SwapMarker> marker =
      bytes ? DecodeMarker(*bytes) : std::optional<SwapMarker>();
  if (!marker || !platform::EqualsNoCase(marker->table, table)) {
    // Cut short: written before any old file went, unless the table has
    // lost its data file.
    if (IsUsableName(table) && qbIsExistingFile(qbTableFileName(folder, table, kqbDataFileExt))) {
      qbDeleteHeldFile(held_marker.file.get(), folder, entry);
      ++report.swaps_dropped;
      return;
    }
    RaiseDamaged(path);
  }
  if (!IsEngineSwap(*marker)) RaiseDamaged(path);
  HeldFiles held;
  bool changed = false;
  FinishSwap(folder, *marker, path, held, changed);
  held.clear();
  qbSyncFolder(folder);
  qbDeleteHeldFile(held_marker.file.get(), folder, entry);
  ++report.swaps_finished;
}

// ---- Rebuilds' marks --------------------------------------------------------------------

struct MarkContent {
  uint8_t kind = 0;
  std::string table;
  std::string name;
  std::vector<NamedFile> files;
};

std::vector<uint8_t> EncodeMark(uint8_t kind, std::string_view table, std::string_view name,
                                const std::vector<NamedFile>& files) {
  std::vector<uint8_t> body;
  body.push_back(kind);
  PutShortString(body, table);
  PutShortString(body, name);
  PutFiles(body, files);
  return WithHead("QBTM", body);
}

std::optional<MarkContent> DecodeMark(const std::vector<uint8_t>& bytes) {
  const std::optional<std::vector<uint8_t>> body = BodyOf("QBTM", bytes);
  if (!body || body->empty()) return std::nullopt;
  MarkContent mark;
  mark.kind = (*body)[0];
  size_t at = 1;
  if (!TakeShortString(*body, at, mark.table) || !TakeShortString(*body, at, mark.name) ||
      !TakeFiles(*body, at, mark.files) || at != body->size() || !IsUsableName(mark.table) ||
      !IsUsableName(mark.name) || !ExtensionsDistinct(mark.files)) {
    return std::nullopt;
  }
  return mark;
}

constexpr uint8_t kMarkTemporaryTable =
    static_cast<uint8_t>(TqbRebuildMark::Kind::kTemporaryTable);
constexpr uint8_t kMarkReindex = static_cast<uint8_t>(TqbRebuildMark::Kind::kReindex);

// Holds the files that |mark| names beside |mark.name|. False when one of
// them is held by another open (|held| is then empty). |match| becomes
// false when a file is not the one named (another identity, a file that
// should still be empty and is not, no regular file), or when a file of
// |required| extension is missing.
bool HoldNamedFiles(std::string_view folder, const MarkContent& mark,
                    std::string_view required, std::vector<HeldFile>& held, bool& match) {
  match = true;
  for (const NamedFile& named : mark.files) {
    HeldFile file;
    const std::string name = mark.name + "." + named.extension;
    switch (HoldFile(folder, name, file)) {
      case Hold::kBusy:
        held.clear();
        return false;
      case Hold::kMissing:
        if (platform::EqualsNoCase(named.extension, required)) match = false;
        continue;
      case Hold::kOther:
        match = false;
        continue;
      case Hold::kHeld:
        break;
    }
    const bool same = named.identity != 0 ? file.identity == named.identity
                                          : qbFileSize(file.file.get()) == 0;
    if (!same) match = false;
    held.push_back(std::move(file));
  }
  return true;
}

// Deletes the temporary table that |mark| names, whole or not at all (see
// recovery.h). True when the mark may go.
bool DeleteTemporaryTable(std::string_view folder, const MarkContent& mark,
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

// Frees the tree left in the rebuild entry of |file| (open in |manager|'s
// transactions) and clears the entry, as recovery.h says; the journal of
// the last commit is |journal|. True when there was one.
bool FreeLeftTree(TqbBufferManager& manager, TqbFileInfo* file, const std::string& journal) {
  const uint8_t* ih = qbReadIndexHeader(file, qbReadHeader(file, false), false);
  const bool entry_used = qbIndexKeyLength(ih, kqbRebuildEntry) != 0 ||
                          qbIndexRoot(ih, kqbRebuildEntry) != kqbNone ||
                          qbIndexKeyCount(ih, kqbRebuildEntry) != 0 ||
                          qbIndexNodeCount(ih, kqbRebuildEntry) != 0 ||
                          qbIndexFlags(ih, kqbRebuildEntry) != 0;
  if (!entry_used) return false;
  const std::vector<uint32_t> blocks = qbLeftRebuildTreeBlocks(file);
  const uint32_t old_head = qbBlockWord(qbReadHeader(file, false), kqbhwFirstFreeBlock);
  file->transaction = kChainTransaction;
  manager.StartTransaction(kChainTransaction, false, "");
  for (size_t at = 0; at < blocks.size(); at += kNodesPerCommit) {
    const size_t count = std::min(kNodesPerCommit, blocks.size() - at);
    const uint32_t next = at + count < blocks.size() ? blocks[at + count] : old_head;
    qbChainLeftRebuildBlocks(file, std::span<const uint32_t>(blocks).subspan(at, count), next);
    manager.CommitPartial(kChainTransaction);
  }
  manager.Commit(kChainTransaction);
  file->transaction = kAdoptTransaction;
  manager.StartTransaction(kAdoptTransaction, true, journal);
  if (!blocks.empty()) {
    qbAdoptFreeChain(file, qbReadHeader(file, true), blocks.front(),
                     static_cast<uint32_t>(blocks.size()), old_head);
  }
  qbClearRebuildEntry(file);
  manager.Commit(kAdoptTransaction);
  return true;
}

// Frees what the reindex that |mark| names left in its table's rebuild
// entries (see recovery.h). True when the mark may go.
bool FreeReindexLeftovers(std::string_view folder, const MarkContent& mark,
                          TqbRecoveryReport& report) {
  std::vector<HeldFile> held;
  bool match = true;
  if (!HoldNamedFiles(folder, mark, kqbDataFileExt, held, match)) return false;
  if (!match || FindFile(mark.files, kqbDataFileExt) == nullptr) return true;  // gone or replaced
  const std::string journal = HiddenMarkName(folder, mark.name, kqbJournalExtension);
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
      if (IsDataExtension(file.name.substr(mark.name.size() + 1))) data = &file;
    }
    if (data == nullptr) return true;
    TqbServerDataDict dictionary;
    dictionary.NameTable(mark.name);
    qbReadHeader(data->file.get(), false);
    dictionary.ReadFromFile(data->file.get());
    if (dictionary.IndexCount() > kqbRebuildEntry) return true;  // entry 255 is an index
    for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
      const std::string extension =
          i == 0 ? std::string(kqbDataFileExt) : dictionary.ExtensionOfFile(i);
      for (HeldFile& file : held) {
        if (!platform::EqualsNoCase(file.name.substr(mark.name.size() + 1), extension)) continue;
        qbCheckOpenedTableFile(file.file.get(), dictionary, i);
        if (FreeLeftTree(manager, file.file.get(), journal)) ++report.trees_freed;
      }
    }
  } catch (const EqbException& e) {
    LogLeftAlone(qbTempMarkName(folder, mark.name),
                 std::string("the tree its reindex left could not be freed: ") + e.what());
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
  if (!HoldAndRead(folder, entry, path, held_mark, bytes)) return;
  const std::optional<MarkContent> mark = bytes ? DecodeMark(*bytes) : std::nullopt;
  if (!mark) {
    // Deletes nothing of a table: a mark cut short goes, anything else stays.
    if (bytes && IsCutShort("QBTM", *bytes)) {
      qbDeleteHeldFile(held_mark.file.get(), folder, entry);
    } else {
      LogLeftAlone(path, "not a mark of this engine");
    }
    return;
  }
  bool done = false;
  if (!platform::EqualsNoCase(mark->name, name)) {
    LogLeftAlone(path, "a mark of another name");
  } else if (mark->kind == kMarkTemporaryTable && qbIsRebuildTempName(mark->name)) {
    done = DeleteTemporaryTable(folder, *mark, report);
  } else if (mark->kind == kMarkReindex && platform::EqualsNoCase(mark->table, mark->name)) {
    done = FreeReindexLeftovers(folder, *mark, report);
  } else {
    LogLeftAlone(path, "a mark of no rebuild of this engine");
  }
  if (done) qbDeleteHeldFile(held_mark.file.get(), folder, entry);
}

}  // namespace

std::string qbTempMarkName(std::string_view folder, std::string_view name) {
  return HiddenMarkName(folder, name, kqbTempMarkExtension);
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

TqbRebuildMark::TqbRebuildMark(std::string_view folder, Kind kind, std::string_view table,
                               std::string_view name, std::vector<File> files)
    : path_(qbTempMarkName(folder, name)),
      kind_(kind),
      table_(table),
      name_(name),
      files_(std::move(files)),
      held_(qbFileInfoForName(path_)) {
  try {
    if (files_.size() > 255) qbRaiseInvalidParameter("TqbRebuildMark", 5);
    qbFileOpen(held_.get(), true, false, false, true);
    const std::vector<uint8_t> bytes = Encode();
    qbFileWriteAt(held_.get(), 0, static_cast<int32_t>(bytes.size()), bytes.data());
    qbFileFlush(held_.get());
    qbSyncFolder(folder);
  } catch (...) {
    held_.reset();
    DeleteQuietly(path_);
    throw;
  }
}

std::vector<uint8_t> TqbRebuildMark::Encode() const {
  std::vector<NamedFile> files;
  for (const File& file : files_) files.push_back({file.extension, file.identity});
  return EncodeMark(static_cast<uint8_t>(kind_), table_, name_, files);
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
  held_.reset();  // closes it
  DeleteQuietly(path_);
}

void TqbRebuildMark::Keep() noexcept { held_.reset(); }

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
    RecoverMark(folder, entry, report);
  }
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
    std::string entry = ".";
    entry += table;
    entry += '.';
    entry += kqbSwapMarkerExtension;
    switch (HoldFile(folder, entry, marker)) {
      case Hold::kHeld:
        return TqbSwapState::kLeft;
      case Hold::kBusy:
        return TqbSwapState::kRunning;
      case Hold::kMissing:
      case Hold::kOther:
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
  SwapMarker marker;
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
  const std::string marker_name = qbSwapMarkerName(folder, table);
  if (qbIsExistingFile(marker_name)) RaiseOpenError(marker_name, platform::kErrorAlreadyExists);

  // The new files, then the marker (held open, so that no recovery takes
  // the swap over), reach the device before any old file goes.
  for (const NamedFile& file : marker.new_files) {
    qbFileFlush(held.at(std::string(temp) + "." + file.extension).file.get());
  }
  TqbFileInfoPtr marker_file = qbFileInfoForName(marker_name);
  try {
    const std::vector<uint8_t> bytes = EncodeMarker(marker);
    qbFileOpen(marker_file.get(), true, false, false, true);
    qbFileWriteAt(marker_file.get(), 0, static_cast<int32_t>(bytes.size()), bytes.data());
    qbFileFlush(marker_file.get());
    qbSyncFolder(folder);
  } catch (...) {
    marker_file.reset();  // closes it
    DeleteQuietly(marker_name);
    throw;
  }

  bool changed = false;
  try {
    FinishSwap(folder, marker, marker_name, held, changed);
    held.clear();
    qbSyncFolder(folder);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    held.clear();
    if (!changed) {
      marker_file.reset();
      DeleteQuietly(marker_name);
      throw;
    }
    // Past the first change the swap only goes forward.
    try {
      HeldFiles again;
      bool more = false;
      FinishSwap(folder, marker, marker_name, again, more);
      again.clear();
      qbSyncFolder(folder);
    } catch (...) {
      std::rethrow_exception(failure);  // the marker stays for the next recovery
    }
  }
  // The swap is whole: a marker that cannot go is finished (as a no-op) and
  // deleted by the next recovery.
  try {
    std::string entry = ".";
    entry += table;
    entry += '.';
    entry += kqbSwapMarkerExtension;
    qbDeleteHeldFile(marker_file.get(), folder, entry);
  } catch (...) {
    qbLogDroppedFailure("Deleting the swap marker of " + std::string(table),
                        std::current_exception());
  }
}
