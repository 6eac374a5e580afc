// A fail-safe journal read back.
#include "server/storage/journal_replay.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/recovery_marks.h"
#include "server/storage/table_file.h"

namespace {

// Turns a journal into a list of block images and then copies those images into the table files
// they belong to. qbReadJournal keeps only each image's position in the journal, not its bytes, so
// the journal must stay open and unchanged until qbReplayJournal has fetched them. qbReplayJournal
// has OpenJournalFiles open and check the whole set of targets before its first write, so a
// refusal leaves the tables as they were. qbJournalTableNames is a separate, tolerant walk that
// shares ReadRecordHead with the strict one: the strict walk raises on damage, the tolerant one
// stops and keeps what it has.
constexpr int32_t kMsgNotTableFile = 48;

[[noreturn]] void RaiseDamaged(std::string_view name) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotTableFile, {name});
}

// The array of five holds four characters and the closing NUL, which is not compared. |p| must
// have four readable bytes.
bool HasTag(const uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  return true;
}

// Only ASCII letters change, so the result does not depend on the locale and other bytes stay as
// they are.
std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Reads |count| bytes at |offset|; False when the file ends first.
bool ReadAt(TqbFileInfo* file, int64_t offset, int32_t count, uint8_t* buffer) {
  qbFileSeek(file, offset);
  return qbFileRead(file, count, buffer) == count;
}

// The last component of |stored| ('/' and '\' both separate).
std::string BaseName(std::string_view stored) {
  // For "old\data/T1.dat" the last separator is the slash, which leaves "T1.dat". A name that ends
  // in a separator gives an empty result, which IsTableFileName then refuses for want of a dot.
  const size_t slash = stored.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
}

// True when |base| can be the name of a table's file: a usable table name,
// a dot and an extension that none of the engine's own files has.
bool IsTableFileName(std::string_view base) {
  // The last dot splits the name; one at position 0 would leave the table name empty.
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view table = base.substr(0, dot);
  const std::string_view extension = base.substr(dot + 1);
  return qbValidTableName(table) && !platform::HasWildcard(table) && qbValidExtension(extension) &&
         !platform::EqualsNoCase(extension, kqbJournalExtension) &&
         !platform::EqualsNoCase(extension, kqbSwapMarkerExtension) &&
         !platform::EqualsNoCase(extension, kqbTempMarkExtension);
}

// One record's head as it stands at |at| of |journal| (|size| bytes):
// False when it is not a whole record of the journal's form.
struct RecordHead {
  uint32_t block = 0;
  uint32_t block_size = 0;
  uint32_t kind = 0;
  std::string file;  // the base name
};
// kCutShort covers both a partial head and a whole head whose block is incomplete. In the second
// case the head's fields, the file name included, are already filled in, and qbJournalTableNames
// makes use of that.
enum class RecordRead { kWhole, kCutShort, kZeros, kDamaged };
RecordRead ReadRecordHead(TqbFileInfo* journal, int64_t size, int64_t at, RecordHead& head) {
  uint8_t record[kqbJournalRecordHeadSize];
  if (size - at < kqbJournalRecordHeadSize ||
      !ReadAt(journal, at, kqbJournalRecordHeadSize, record)) {
    return RecordRead::kCutShort;
  }
  // Tested before the tag, since a head of zeros would otherwise fail the tag check and count as
  // damage instead of as the place where appending stopped.
  if (std::all_of(record, record + kqbJournalRecordHeadSize, [](uint8_t b) { return b == 0; })) {
    return RecordRead::kZeros;
  }
  head.block = platform::LoadU32LE(record + 4);
  head.block_size = platform::LoadU32LE(record + 8);
  head.kind = platform::LoadU32LE(record + 12);
  // The block size must pass here before it serves as a length: both walks step forward by it, and
  // it is later cast to a signed 32-bit size.
  if (!HasTag(record, "JFRH") || !qbIsValidBlockSize(head.block_size) ||
      (head.kind != kqbJournalImageBefore && head.kind != kqbJournalImageAfter)) {
    return RecordRead::kDamaged;
  }
  const uint8_t* field = record + 16;
  // The search is bounded by the field, so a name without a NUL ends at the field's end and is
  // refused, as is an empty one.
  const uint8_t* end = std::find(field, field + kqbJournalNameSize, uint8_t{0});
  if (end == field || end == field + kqbJournalNameSize) return RecordRead::kDamaged;
  head.file = BaseName(
      std::string_view(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field)));
  if (!IsTableFileName(head.file)) return RecordRead::kDamaged;
  // Checked last, so that a record that lacks part of its block still yields its name. With a
  // 4096-byte block and 3000 bytes left after the head, the record is cut short.
  if (size - (at + kqbJournalRecordHeadSize) < static_cast<int64_t>(head.block_size)) {
    return RecordRead::kCutShort;
  }
  return RecordRead::kWhole;
}

// A table file that a journal names, open for the images to be written.
struct JournalTarget {
  TqbFileInfoPtr file;
  uint32_t block_size = 0;
  // The blocks an image may name: those of the file, and the ones a commit
  // added after its end (each of which the journal holds an image of).
  uint64_t block_limit = 0;
};

// Tells a file that is in use from one that is unusable. The message's second argument is the
// system error code; its presence and kind are checked before its bits are read.
bool HeldElsewhere(const EqbServerException& e) {
  if (&e.Table() != &qbServerStringTable() || e.MessageNumber() != kqbMsgFileOpen) return false;
  const auto args = e.Arguments();
  return args.size() >= 2 && args[1].kind() == TqbFormatArg::Kind::kInteger &&
         static_cast<int64_t>(args[1].bits()) == platform::kErrorSharingViolation;
}

// Opens and checks every file that |contents| names (see the top of
// journal_replay.h).
std::map<std::string, JournalTarget> OpenJournalFiles(std::string_view folder,
                                                      const std::string& name,
                                                      const TqbJournalContents& contents) {
  std::map<std::string, JournalTarget> targets;
  for (const TqbJournalImage& image : contents.images) {
    // Many images may name one file, but only the first opens it: a second exclusive open would
    // collide with the first.
    const auto [entry, added] = targets.try_emplace(image.file);
    if (!added) continue;
    JournalTarget& target = entry->second;
    target.file = qbFileInfoForName(qbJoinPath(folder, image.file));
    try {
      qbFileOpenInside(target.file.get(), folder, image.file, true);
    } catch (const EqbServerException& e) {
      // A busy file says nothing about the journal, so this failure keeps its own identity for the
      // caller.
      if (HeldElsewhere(e)) throw;
      RaiseDamaged(name);  // missing, a link, not a regular file
    }
    // Room for the words from 0 up to the block count; a check of a later word would need a larger
    // buffer.
    uint8_t head[4 * (kqbhwBlockCount + 1)];
    if (!ReadAt(target.file.get(), 0, sizeof head, head) ||
        qbBlockWord(head, kqbhwSignature) != kqbSigHeaderBlock ||
        qbBlockWord(head, kqbhwFreeNext) != kqbNone || qbBlockWord(head, kqbhwOwnNumber) != 0 ||
        !qbIsValidBlockSize(qbBlockWord(head, kqbhwBlockSize))) {
      RaiseDamaged(name);
    }
    target.block_size = qbBlockWord(head, kqbhwBlockSize);
    const uint64_t size = static_cast<uint64_t>(qbFileSize(target.file.get()));
    // The size is rounded up to whole blocks. For 10000 bytes in blocks of 4096, (10000 + 4095) /
    // 4096 is 3, so a header count of 2 still gives a limit of 3.
    target.block_limit = std::max<uint64_t>(qbBlockWord(head, kqbhwBlockCount),
                                            (size + target.block_size - 1) / target.block_size);
  }
  // Blocks past a file's end: as many as the journal has distinct ones.
  std::map<std::string, std::set<uint32_t>> added_blocks;
  // A pass of its own, because the limit below needs the full number of distinct added blocks
  // before the first image is judged.
  for (const TqbJournalImage& image : contents.images) {
    if (image.block >= targets[image.file].block_limit) {
      added_blocks[image.file].insert(image.block);
    }
  }
  for (const TqbJournalImage& image : contents.images) {
    const JournalTarget& target = targets[image.file];
    // Growth must leave no gap. With a block limit of 10, images of blocks 10 and 11 raise it to
    // 12 and both pass; images of 10 and 12 also raise it to 12, and block 12 is refused.
    const uint64_t limit =
        std::min<uint64_t>(target.block_limit + added_blocks[image.file].size(),
                           qbMaxBlockCount(qbLog2OfBlockSize(target.block_size)));
    // Equal sizes matter to the replay, which multiplies the block number by the image's size to
    // find its place in the file.
    if (static_cast<uint32_t>(image.size) != target.block_size || image.block >= limit) {
      RaiseDamaged(name);
    }
  }
  return targets;
}

}  // namespace

TqbJournalContents qbReadJournal(TqbFileInfo* journal) {
  const std::string name(qbFileInfoName(journal));
  TqbJournalContents result;
  const int64_t size = qbFileSize(journal);
  if (size < kqbJournalHeadSize) return result;  // never begun
  uint8_t head[kqbJournalHeadSize];
  if (!ReadAt(journal, 0, kqbJournalHeadSize, head)) RaiseDamaged(name);
  const uint32_t flag = platform::LoadU32LE(head + 4);
  if (!HasTag(head, "JQBH") || flag > 1) RaiseDamaged(name);
  result.complete = flag == 1;

  // A whole record moves |at| on by its head and at least 4096 bytes, so the loop ends.
  for (int64_t at = kqbJournalHeadSize; at < size;) {
    RecordHead record;
    const RecordRead read = ReadRecordHead(journal, size, at, record);
    if (read == RecordRead::kDamaged) RaiseDamaged(name);
    if (read != RecordRead::kWhole) {
      // A journal marked complete has no excuse for a partial record: its images could not all be
      // written.
      if (result.complete) RaiseDamaged(name);
      break;  // appending stopped here
    }
    const int64_t data = at + kqbJournalRecordHeadSize;
    result.images.push_back({data, record.block, static_cast<int32_t>(record.block_size),
                             record.kind == kqbJournalImageBefore, std::move(record.file)});
    at = data + record.block_size;
  }
  // One file in two spellings would be two targets of one file.
  std::map<std::string, std::string> spellings;  // upper case -> as named
  for (const TqbJournalImage& image : result.images) {
    // "T1.DAT" and "t1.dat" share the key "T1.DAT", so the second spelling is refused; the same
    // spelling again is fine.
    const auto [known, added] = spellings.try_emplace(UpperCase(image.file), image.file);
    if (!added && known->second != image.file) RaiseDamaged(name);
  }
  return result;
}

// The journal's own head is not looked at, so a wrong tag or flag there does not hide the names
// behind it.
std::vector<std::string> qbJournalTableNames(TqbFileInfo* journal) {
  std::vector<std::string> tables;
  const int64_t size = qbFileSize(journal);
  for (int64_t at = kqbJournalHeadSize; at < size;) {
    RecordHead record;
    const RecordRead read = ReadRecordHead(journal, size, at, record);
    if (read == RecordRead::kZeros || read == RecordRead::kDamaged) break;
    // Empty when the record ended inside its head, before a name could be read.
    if (!record.file.empty()) {
      std::string table = record.file.substr(0, record.file.rfind('.'));
      // Compared without case, keeping the first spelling. Files that differ only in extension
      // give one table.
      if (std::none_of(tables.begin(), tables.end(),
                       [&](const std::string& t) { return platform::EqualsNoCase(t, table); })) {
        tables.push_back(std::move(table));
      }
    }
    if (read != RecordRead::kWhole) break;
    at += kqbJournalRecordHeadSize + record.block_size;
  }
  return tables;
}

int64_t qbReplayJournal(std::string_view folder, TqbFileInfo* journal,
                        const TqbJournalContents& contents) {
  std::map<std::string, JournalTarget> targets =
      OpenJournalFiles(folder, std::string(qbFileInfoName(journal)), contents);
  std::set<std::pair<std::string, uint32_t>> restored;
  std::vector<uint8_t> bytes;
  int64_t written = 0;
  for (const TqbJournalImage& image : contents.images) {
    // Equality means the wrong kind: before-images are skipped in a complete journal, after-images
    // in an incomplete one.
    if (image.before == contents.complete) continue;
    // The first before-image holds the oldest state, so later ones of the same block are passed
    // over and not counted. After-images are written in journal order, so the last one stands, and
    // each adds to the count.
    if (image.before && !restored.emplace(image.file, image.block).second) continue;
    bytes.resize(static_cast<size_t>(image.size));
    qbFileReadAt(journal, image.offset, image.size, bytes.data());
    // The cast makes the product 64 bits wide; block 3 of 4096 bytes goes to offset 12288.
    qbFileWriteAt(targets[image.file].file.get(), static_cast<int64_t>(image.block) * image.size,
                  image.size, bytes.data());
    ++written;
  }
  // Closing here lets a failed close raise, where the holder's deleter would swallow it. If a
  // write above raises, the deleters close the files without this flush.
  for (auto& [base, target] : targets) {
    qbFileFlush(target.file.get());
    qbFileClose(target.file.get());
  }
  return written;
}
