// Fuzz target: opening a table from its files, walking all of it, changing
// it and opening it again.
//
// The input is a table bundle (fuzz_support.h): the data file and any
// further files of the table. They are written to the scratch folder as
// table "fuzz" and opened through the storage layer (qbOpenTableFiles with a
// buffer manager). Then every record is walked in physical order and read
// again by its reference, every field of it is read, the values of the first
// records compared and converted (field_compare.h, field_convert.h), every
// composite key built and compared, every BLOB of every BLOB field read to its end, and the index header
// of every file with the root node of every index read. Then a round of
// changes runs, each on its own: records added until a new data block is
// needed, one updated and one deleted, BLOBs added, written, truncated and
// deleted, a file BLOB added and deleted, the dictionary stream rewritten.
// The input's length mod 3 chooses how they end: a commit, a fail-safe
// commit (with its journal) or a rollback. Then the table is opened and
// walked once more.
//
// Every failure must be an engine exception (EqbException family): anything
// else escapes and crashes the fuzzer, and so does any sanitizer report, a
// hang or std::bad_alloc.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "platform/byte_order.h"
#include "server/storage/blob_storage.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/field_compare.h"
#include "server/storage/field_convert.h"
#include "server/storage/index_header.h"
#include "server/storage/record_storage.h"
#include "server/storage/table_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using qbfuzz::Fail;

constexpr uint32_t kTransaction = 1;
constexpr const char* kTable = "fuzz";
// BLOB bytes read per call, and the most read of one BLOB: no sound BLOB is
// longer than the input that holds it.
constexpr int32_t kChunk = 8192;
// The most records one input adds.
constexpr int kMaxAdded = 600;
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
    if (qbfuzz::SoundInputsExpected()) Fail("a sound table was refused", e.what());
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
        if (qbfuzz::SoundInputsExpected()) Fail("a sound BLOB was refused", e.what());
      }
    }
    // Values of the first records only: the walk stays quick.
    if (walk.records.size() <= kValueRecords) UseValues(dictionary, record, previous);
    previous = record;
  }
}

// The index header of every file and the root node of every index.
void WalkIndexes(const TqbServerDataDict& dictionary, std::vector<TqbFileInfoPtr>& files) {
  for (auto& file : files) {
    const uint8_t* header = qbReadHeader(file.get(), false);
    const uint8_t* index_header = qbReadIndexHeader(file.get(), header, false);
    for (int32_t i = 0; i < kqbIndexEntryCount; ++i) {
      qbIndexKeyLength(index_header, i);
      qbIndexFlags(index_header, i);
      qbIndexKeyCount(index_header, i);
      qbIndexNodeCount(index_header, i);
    }
  }
  for (int32_t i = 0; i < dictionary.IndexCount() && i < kqbIndexEntryCount; ++i) {
    TqbFileInfo* file = files.at(static_cast<size_t>(dictionary.FileOfIndex(i))).get();
    const uint8_t* header = qbReadHeader(file, false);
    const uint32_t root = qbIndexRoot(qbReadIndexHeader(file, header, false), i);
    if (root == kqbNone) continue;
    Try([&] { QBTblReadIndexBlock(file, header, false, root, kqbIndexKindNode); });
  }
}

// Changes of every kind on the (possibly damaged) table.
void Change(TqbServerDataDict& dictionary, TqbFileInfo* data, TqbFileInfo* blob_file,
            const Walk& walk) {
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  dictionary.BlankRecord(record.data());
  Try([&] { QBTblAddRecord(data, record); });
  // Enough records to fill the last data block and start a new one.
  Try([&] {
    for (int i = 0; i < kMaxAdded && QBTblGetRecordInfo(data).free_slot_count > 0; ++i) {
      QBTblAddRecord(data, record);
    }
    QBTblAddRecord(data, record);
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
      QBTblUpdateRecord(data, use.record, record);
    });
  }
  dictionary.BlankRecord(record.data());
  if (!walk.records.empty()) {
    Try([&] { QBTblUpdateRecord(data, walk.records.front(), record); });
    Try([&] { QBTblDeleteRecord(data, walk.records.back()); });
  }
  Try([&] { dictionary.WriteToFile(data); });
}

// How the changes end: committed without or with a journal, or rolled back.
enum class Ending { kCommit, kFailSafeCommit, kRollback };

// Opens the table in the scratch folder, walks it, and, with |ending|,
// changes it and ends the changes so. Returns the number of records walked
// (0 when the table was refused).
size_t OpenAndWalk(size_t input_size, const Ending* ending) {
  const auto& folder = qbfuzz::ScratchFolder();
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
    if (qbfuzz::SoundInputsExpected()) Fail("a sound table was refused", e.what());
  }
  Walk walk;
  if (!files.empty()) {
    if (static_cast<int32_t>(files.size()) != dictionary.FileCount()) Fail("file count differs");
    TqbFileInfo* data = files[0].get();
    TqbFileInfo* blob_file = files.at(static_cast<size_t>(dictionary.BlobFileNumber())).get();
    Try([&] { WalkRecords(dictionary, data, blob_file, input_size, walk); });
    Try([&] { WalkIndexes(dictionary, files); });
    if (ending != nullptr) {
      Change(dictionary, data, blob_file, walk);
      if (*ending != Ending::kRollback) Try([&] { manager.Commit(kTransaction); });
    }
  }
  manager.Rollback(kTransaction);
  qbCloseTableFiles(files);
  manager.EndUse();
  return walk.records.size();
}

void Run(std::span<const uint8_t> input) {
  qbfuzz::ClearScratchFolder();
  for (const qbfuzz::BundleFile& file : qbfuzz::SplitBundle(input)) {
    qbfuzz::WriteFileBytes(qbfuzz::ScratchFolder() / (std::string(kTable) + "." + file.extension),
                           file.bytes);
  }
  // The input's length picks the ending, so that each input has one.
  const Ending ending = static_cast<Ending>(input.size() % 3);
  const size_t before = OpenAndWalk(input.size(), &ending);
  // What the changes left (on disk, or nothing after a rollback) opens and
  // walks again; the file may have grown by the changes.
  const size_t after = OpenAndWalk(input.size() + (1u << 20), nullptr);
  if (qbfuzz::SoundInputsExpected()) {
    // The changes add a block's worth of records and one more, and delete one.
    std::fprintf(stderr, "  %zu records, then %zu\n", before, after);
    if (ending == Ending::kRollback ? after != before : after <= before) {
      Fail("the changes did not end as asked");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::span<const uint8_t>(data, size));
  return 0;
}
