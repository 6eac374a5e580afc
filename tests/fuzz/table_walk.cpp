// The walk of a table for the table fuzz targets.
#include "tests/fuzz/table_walk.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/byte_order.h"
#include "server/storage/blob_storage.h"
#include "server/storage/btree_index.h"
#include "server/storage/btree_navigation.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/field_compare.h"
#include "server/storage/field_convert.h"
#include "server/storage/index_header.h"
#include "server/storage/record_storage.h"

namespace qbfuzz {
namespace {


constexpr uint32_t kTransaction = 1;
constexpr const char* kTable = "fuzz";
// BLOB bytes read per call, and the most read of one BLOB: no sound BLOB is
// longer than the input that holds it.
constexpr int32_t kChunk = 8192;
// The most records one input adds.
constexpr int kMaxAdded = 150;
// Records whose values go through the compare and conversion routines.
constexpr size_t kValueRecords = 64;

bool IsBLOBType(uint8_t type) { return type >= qbfldBlobBinary && type <= qbfldBlobTyped; }

// A relative file name without "..": the walk reads only outside files of
// its own folder (a stored absolute name could name a device).
bool IsHarmlessName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) {
    return false;
  }
  return name.find("..") == std::string::npos;
}

// Reads the whole of BLOB |number| in chunks.
void ReadBLOB(TqbFileInfo* file, TqbBLOBNr number, int64_t limit) {
  std::string name;
  if (QBTblIsFileBLOB(file, number, name) && !IsHarmlessName(name)) return;
  uint16_t result = 0;
  const int64_t length = QBTblGetBLOBLength(file, number, result);
  if (length < 0) Fail("a BLOB length below 0");
  const int64_t end = std::min<int64_t>({length, limit, kqbBLOBMaxOffset});
  std::vector<uint8_t> buffer(kChunk);
  for (int64_t offset = 0; offset < end; offset += kChunk) {
    int32_t done = -1;
    QBTblReadBLOB(file, number, static_cast<int32_t>(offset), kChunk, buffer.data(), done, result);
    if (done < 0 || done > kChunk) Fail("a BLOB read answered an impossible count");
    if (result != 0) break;
  }
}

// Runs |step| and swallows the engine's refusals (but for a sound input).
template <typename F>
void Try(F step) {
  try {
    step();
  } catch (const EqbException& e) {
    if (SoundInputsExpected()) Fail("a sound table was refused", e.what());
  }
}

// Every engine field type but the BLOB types, with its length for 10 units.
std::vector<std::pair<int32_t, int32_t>> ValueTypes() {
  std::vector<std::pair<int32_t, int32_t>> types;
  TqbDataDictionary scratch(4096);
  for (int32_t type = 0; type <= qbfldWideZStr; ++type) {
    if (IsBLOBType(static_cast<uint8_t>(type))) continue;
    try {
      TqbFieldDescRec rec;
      scratch.BuildFieldRec(rec, type, 10, 2);
      types.emplace_back(type, rec.length);
    } catch (const EqbException&) {
    }
  }
  return types;
}

int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

// The values of |record| (a record of the file, so any bytes at all) go
// through the field compare and conversion routines: each value compares
// equal to itself, the compare with |previous|'s value is antisymmetric,
// the composite keys of the two records compare antisymmetrically, and each
// value converts into every type its type converts to.
void UseValues(const TqbServerDataDict& dictionary, const std::vector<uint8_t>& record,
               const std::vector<uint8_t>& previous) {
  static const std::vector<std::pair<int32_t, int32_t>> types = ValueTypes();
  std::vector<uint8_t> target(2 * 10 + 2);
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    const TqbFieldDescRec& field = dictionary.FieldRec(f);
    if (IsBLOBType(field.type)) continue;
    const uint8_t* a = record.data() + field.offset;
    const uint8_t* b = previous.data() + field.offset;
    for (bool ignore_case : {false, true}) {
      if (qbCompareFieldValues(a, a, field.type, field.length, ignore_case) != 0) {
        Fail("a value differs from itself");
      }
      if (qbCompareFieldValues(a, b, field.type, field.length, ignore_case) !=
          -qbCompareFieldValues(b, a, field.type, field.length, ignore_case)) {
        Fail("a value compare is not antisymmetric");
      }
    }
    for (const auto& [type, length] : types) {
      if (!qbFieldTypesConvert(field.type, type)) continue;
      qbConvertFieldValue(a, target.data(), field.type, type, field.length, length);
    }
  }
  for (int32_t i = 1; i < dictionary.IndexCount(); ++i) {
    if (dictionary.IndexHasUserKey(i)) continue;
    const size_t key_length = static_cast<size_t>(dictionary.KeyLengthOfIndex(i));
    std::vector<uint8_t> a(key_length), b(key_length);
    dictionary.MakeCompositeKey(i, record.data(), a.data());
    dictionary.MakeCompositeKey(i, previous.data(), b.data());
    TqbCompareInfo info;
    info.key_length = static_cast<int32_t>(key_length);
    info.dictionary = &dictionary;
    info.index_number = i;
    info.ascending = dictionary.IndexRunsAscending(i);
    info.ignore_case = dictionary.IndexIgnoresCase(i);
    for (int32_t partial : {0, 3}) {
      info.field_count = partial == 0 ? 0 : 1;
      info.partial_length = partial;
      if (qbCompareCompositeKeys(a.data(), a.data(), &info) != 0) Fail("a key differs from itself");
      if (Sign(qbCompareCompositeKeys(a.data(), b.data(), &info)) !=
          -Sign(qbCompareCompositeKeys(b.data(), a.data(), &info))) {
        Fail("a key compare is not antisymmetric");
      }
    }
  }
}

// A BLOB that a record's field names.
struct BLOBUse {
  TqbRecordRef record;
  int32_t field;
  TqbBLOBNr number;
};

struct Walk {
  std::vector<TqbRecordRef> records;
  std::vector<BLOBUse> blobs;
};

// Every record, its fields, keys and BLOBs.
void WalkRecords(const TqbServerDataDict& dictionary, TqbFileInfo* data, TqbFileInfo* blob_file,
                 size_t file_size, Walk& walk) {
  const TqbRecordInfo info = QBTblGetRecordInfo(data);
  if (info.record_length != dictionary.RecordByteCount()) Fail("record length differs");
  std::vector<uint8_t> record(static_cast<size_t>(info.record_length));
  std::vector<uint8_t> again(record.size());
  std::vector<uint8_t> value(record.size());
  std::vector<uint8_t> previous(record.size());
  dictionary.BlankRecord(previous.data());
  TqbRecordRef reference = 0;
  for (;;) {
    TqbRecordRef next = 0;
    QBTblNextRecord(data, reference, next, record);
    if (next == 0) break;
    reference = next;
    walk.records.push_back(reference);
    // Every record has a slot of its own in the file.
    if (walk.records.size() > file_size) Fail("the record walk does not end");
    QBTblReadRecord(data, reference, again);
    if (again != record) Fail("a record reads back other bytes");

    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      bool is_null = false;
      dictionary.ReadFieldValue(f, record.data(), value.data(), is_null);
      if (is_null || !IsBLOBType(dictionary.TypeOfField(f))) continue;
      const TqbBLOBNr number = platform::LoadU32LE(value.data());
      try {
        ReadBLOB(blob_file, number, static_cast<int64_t>(file_size));
        walk.blobs.push_back({reference, f, number});
      } catch (const EqbException& e) {
        // A damaged BLOB stops its own reading only.
        if (SoundInputsExpected()) Fail("a sound BLOB was refused", e.what());
      }
    }
    // Values of the first records only: the walk stays quick.
    if (walk.records.size() <= kValueRecords) UseValues(dictionary, record, previous);
    previous = record;
  }
}

// The compare set-up of index |i|: index 0 by reference, a composite index
// by its fields, another user-key index by its bytes (the engine's user
// routines are not at hand here).
void SetUpAccess(const TqbDataDictionary& dictionary, std::vector<TqbFileInfoPtr>& files,
                 int32_t i, TqbIndexAccess& access, TqbCompareInfo& info) {
  info = TqbCompareInfo{};
  info.key_length = dictionary.KeyLengthOfIndex(i);
  info.ascending = dictionary.IndexRunsAscending(i);
  info.ignore_case = dictionary.IndexIgnoresCase(i);
  access = TqbIndexAccess{};
  access.file = files.at(static_cast<size_t>(dictionary.FileOfIndex(i))).get();
  access.index = i;
  access.compare_info = &info;
  if (i == 0) {
    access.compare = qbCompareRefKeys;
    info.ascending = true;
  } else if (dictionary.IndexHasUserKey(i)) {
    access.compare = qbCompareBytes;
  } else {
    access.compare = qbCompareCompositeKeys;
    info.dictionary = &dictionary;
    info.index_number = i;
  }
}

// The key of |record| in index |i|, or false for a user key.
bool RecordKey(const TqbDataDictionary& dictionary, int32_t i, TqbRecordRef reference,
               const std::vector<uint8_t>& record, std::vector<uint8_t>& key) {
  key.assign(static_cast<size_t>(kqbMaxKeyLength), 0);
  if (i == 0) {
    platform::StoreU32LE(key.data(), reference);
    return true;
  }
  if (dictionary.IndexHasUserKey(i)) return false;
  dictionary.MakeCompositeKey(i, record.data(), key.data());
  return true;
}

// Walks index |i| forwards and backwards and finds some entries again;
// returns the entries walked forwards.
size_t WalkIndex(const TqbServerDataDict& dictionary, std::vector<TqbFileInfoPtr>& files,
                 int32_t i, size_t limit) {
  TqbIndexAccess access;
  TqbCompareInfo info;
  SetUpAccess(dictionary, files, i, access, info);
  const TqbIndexShape shape = qbOpenIndexAccess(access, false);
  const uint32_t key_count = qbIndexKeyCount(access.index_header, i);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
  std::vector<uint8_t> key(static_cast<size_t>(kqbMaxKeyLength) + 8);
  TqbKeyPath path;
  uint32_t reference = 0;
  qbKeyPathSetBOF(path);
  // A damaged tree may name one node from several parents, so that a walk
  // could meet its entries very often: it is cut at the input's size.
  while (entries.size() < limit && QBTblNextKey(access, reference, key.data(), path)) {
    entries.emplace_back(reference, key);
  }
  size_t backwards = 0;
  qbKeyPathSetEOF(path);
  while (backwards < limit && QBTblPrevKey(access, reference, key.data(), path)) ++backwards;
  if (SoundInputsExpected() && (entries.size() != key_count || backwards != key_count)) {
    Fail("an index walk does not meet every key");
  }
  // The first, middle and last entries are found again.
  for (size_t k : {size_t{0}, entries.size() / 2, entries.size() - 1}) {
    if (k >= entries.size()) continue;
    for (int32_t mode : {kqbFindExact, kqbFindAfter, kqbFindAtOrAfter}) {
      uint32_t found = shape.allows_duplicates ? entries[k].first : 0;
      std::vector<uint8_t> wanted = entries[k].second;
      const bool hit = QBTblFindKey(access, found, wanted.data(), mode, path);
      if (SoundInputsExpected() && mode == kqbFindExact && !hit) Fail("a key is not found again");
    }
  }
  return entries.size();
}

// Every index of the dictionary through its B-tree.
void WalkIndexes(const TqbServerDataDict& dictionary, std::vector<TqbFileInfoPtr>& files,
                 size_t limit) {
  for (int32_t i = 0; i < dictionary.IndexCount() && i < kqbIndexEntryCount; ++i) {
    Try([&] { WalkIndex(dictionary, files, i, limit); });
  }
}

// Changes of every kind on the (possibly damaged) table.
void Change(TqbServerDataDict& dictionary, std::vector<TqbFileInfoPtr>& files, const Walk& walk,
            Ending ending) {
  TqbFileInfo* data = files[0].get();
  TqbFileInfo* blob_file = files.at(static_cast<size_t>(dictionary.BlobFileNumber())).get();
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  std::vector<uint8_t> old(record.size());
  dictionary.BlankRecord(record.data());
  auto add = [&] { AddRecordKeys(dictionary, files, QBTblAddRecord(data, record), record); };
  // Rewrites the record at |reference| as |record|, its keys with it.
  auto update = [&](TqbRecordRef reference) {
    QBTblReadRecord(data, reference, old);
    DeleteRecordKeys(dictionary, files, reference, old);
    QBTblUpdateRecord(data, reference, record);
    AddRecordKeys(dictionary, files, reference, record);
  };
  Try(add);
  // Enough records to fill the last data block and start a new one.
  Try([&] {
    for (int i = 0; i < kMaxAdded && QBTblGetRecordInfo(data).free_slot_count > 0; ++i) add();
    add();
  });
  Try([&] { QBTblSetAutoIncValue(data, 1000); });
  Try([&] { QBTblNextAutoIncValue(data); });
  const std::vector<uint8_t> bytes(6000, 0x5A);
  Try([&] { QBTblDeleteBLOB(blob_file, QBTblAddFileBLOB(blob_file, "fuzz.TXT")); });
  Try([&] {
    const TqbBLOBNr number = QBTblAddBLOB(blob_file);
    QBTblWriteBLOB(blob_file, number, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    QBTblTruncateBLOB(blob_file, number, 300);
    QBTblDeleteBLOB(blob_file, number);
  });
  // Each BLOB of the walk grows, shrinks and goes; its field becomes null.
  for (const BLOBUse& use : walk.blobs) {
    Try([&] {
      const TqbBLOBNr number = use.number;
      uint16_t result = 0;
      std::string name;
      if (!QBTblIsFileBLOB(blob_file, number, name)) {
        const int64_t length = QBTblGetBLOBLength(blob_file, number, result);
        if (length <= kqbBLOBMaxOffset - 5000) {
          QBTblWriteBLOB(blob_file, number, static_cast<int32_t>(length), bytes.data(), 5000);
        }
        QBTblTruncateBLOB(blob_file, number, 10);
        if (QBTblFreeBLOB(blob_file, number)) Fail("a BLOB of 10 bytes was freed as empty");
      }
      QBTblDeleteBLOB(blob_file, number);
      QBTblReadRecord(data, use.record, record);
      dictionary.WriteFieldValue(use.field, record.data(), nullptr);
      update(use.record);
    });
  }
  dictionary.BlankRecord(record.data());
  if (!walk.records.empty()) {
    Try([&] { update(walk.records.front()); });
    Try([&] {
      QBTblReadRecord(data, walk.records.back(), old);
      DeleteRecordKeys(dictionary, files, walk.records.back(), old);
      QBTblDeleteRecord(data, walk.records.back());
    });
  }
  // The last index emptied and filled again from the records. Emptying
  // writes pages between its steps (partial commits), so only a committing
  // ending does it.
  const int32_t last = dictionary.IndexCount() - 1;
  if (ending != Ending::kRollback && last < kqbIndexEntryCount) {
    Try([&] {
      TqbIndexAccess access;
      TqbCompareInfo info;
      SetUpAccess(dictionary, files, last, access, info);
      QBTblDeleteAllKeys(access);
      TqbRecordRef reference = 0;
      for (size_t n = 0; n <= walk.records.size() + kMaxAdded + 2; ++n) {
        TqbRecordRef next = 0;
        QBTblNextRecord(data, reference, next, record);
        if (next == 0) break;
        AddRecordKeys(dictionary, files, next, record, last);
        reference = next;
      }
    });
  }
  Try([&] { dictionary.WriteToFile(data); });
}

// Opens the table in the scratch folder, walks it, and, with |ending|,
// changes it and ends the changes so. Returns the number of records walked
// (0 when the table was refused).
size_t OpenAndWalk(size_t input_size, const Ending* ending) {
  const auto& folder = ScratchFolder();
  TqbBufferManager manager;
  manager.BeginUse();
  const bool fail_safe = ending != nullptr && *ending == Ending::kFailSafeCommit;
  manager.StartTransaction(kTransaction, fail_safe, (folder / kTable).string());
  TqbServerDataDict dictionary;
  dictionary.NameTable(kTable);
  std::vector<TqbFileInfoPtr> files;
  try {
    files = qbOpenTableFiles(folder.string(), kTable, dictionary, &manager, kTransaction);
  } catch (const EqbException& e) {
    if (dictionary.Built()) Fail("a refused open left the dictionary built");
    if (SoundInputsExpected()) Fail("a sound table was refused", e.what());
  }
  Walk walk;
  if (!files.empty()) {
    if (static_cast<int32_t>(files.size()) != dictionary.FileCount()) Fail("file count differs");
    TqbFileInfo* data = files[0].get();
    TqbFileInfo* blob_file = files.at(static_cast<size_t>(dictionary.BlobFileNumber())).get();
    Try([&] { WalkRecords(dictionary, data, blob_file, input_size, walk); });
    WalkIndexes(dictionary, files, input_size / 4 + 16);
    if (ending != nullptr) {
      Change(dictionary, files, walk, *ending);
      if (*ending != Ending::kRollback) Try([&] { manager.Commit(kTransaction); });
    }
  }
  manager.Rollback(kTransaction);
  qbCloseTableFiles(files);
  manager.EndUse();
  return walk.records.size();
}

}  // namespace

void AddRecordKeys(const TqbDataDictionary& dictionary, std::vector<TqbFileInfoPtr>& files,
                   TqbRecordRef reference, const std::vector<uint8_t>& record, int32_t only) {
  std::vector<uint8_t> key;
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    if ((only >= 0 && i != only) || !RecordKey(dictionary, i, reference, record, key)) continue;
    TqbIndexAccess access;
    TqbCompareInfo info;
    SetUpAccess(dictionary, files, i, access, info);
    QBTblAddKey(access, reference, key.data());
  }
}

void DeleteRecordKeys(const TqbDataDictionary& dictionary, std::vector<TqbFileInfoPtr>& files,
                      TqbRecordRef reference, const std::vector<uint8_t>& record) {
  std::vector<uint8_t> key;
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    if (!RecordKey(dictionary, i, reference, record, key)) continue;
    TqbIndexAccess access;
    TqbCompareInfo info;
    SetUpAccess(dictionary, files, i, access, info);
    QBTblDeleteKey(access, reference, key.data());
  }
}

void RunTable(const std::vector<BundleFile>& files, size_t input_size, Ending ending) {
  ClearScratchFolder();
  for (const BundleFile& file : files) {
    WriteFileBytes(ScratchFolder() / (std::string(kTable) + "." + file.extension), file.bytes);
  }
  const size_t before = OpenAndWalk(input_size, &ending);
  // What the changes left (on disk, or nothing after a rollback) opens and
  // walks again; the files may have grown by the changes.
  const size_t after = OpenAndWalk(input_size + (size_t{1} << 20), nullptr);
  if (SoundInputsExpected()) {
    // The changes add a block's worth of records and one more, and delete one.
    std::fprintf(stderr, "  %zu records, then %zu\n", before, after);
    if (ending == Ending::kRollback ? after != before : after <= before) {
      Fail("the changes did not end as asked");
    }
  }
}

}  // namespace qbfuzz
