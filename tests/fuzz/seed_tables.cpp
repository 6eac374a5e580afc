// The seed tables of the fuzz targets.
#include "tests/fuzz/seed_tables.h"

#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/data_dictionary.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "server/storage/blob_storage.h"
#include "server/storage/btree_index.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/record_storage.h"
#include "server/storage/table_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/table_walk.h"

namespace qbfuzz {
namespace {

namespace fs = std::filesystem;
// One number is enough for all tables, because MakeTable gives each of them its own buffer manager
// and runs a single transaction in it.
constexpr uint32_t kTransaction = 1;

// Makes the same bytes for the same |size| and |seed| on every run. Multiples of 7 alone would
// repeat every 256 bytes; the i / 251 term shifts them, so with seed 1 byte 0 is 1 but byte 256 is
// 2.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// A record of |dictionary| being filled in.
class RecordBuilder {
 public:
  // Keeps a reference to |dictionary|, which must outlive the builder. A field that is never set
  // stays as BlankRecord leaves it.
  explicit RecordBuilder(const TqbDataDictionary& dictionary)
      : dictionary_(dictionary), bytes_(static_cast<size_t>(dictionary.RecordByteCount())) {
    dictionary.BlankRecord(bytes_.data());
  }
  RecordBuilder& Set(int32_t field, std::vector<uint8_t> value) {
    // WriteFieldValue gets a value of exactly the field's length: a shorter one is padded with
    // zeros, a longer one loses its tail.
    value.resize(static_cast<size_t>(dictionary_.LengthOfField(field)));
    dictionary_.WriteFieldValue(field, bytes_.data(), value.data());
    return *this;
  }
  RecordBuilder& SetU32(int32_t field, uint32_t v) {
    std::vector<uint8_t> value(4);
    // Low byte first, so when Set cuts the value for a shorter field it keeps the low part: 500 in
    // a two-byte field becomes F4 01.
    platform::StoreU32LE(value.data(), v);
    return Set(field, value);
  }
  // Adds no length byte. For a field that starts with its length the caller puts that byte into
  // |text|, as Split does.
  RecordBuilder& SetText(int32_t field, const std::string& text) {
    return Set(field, std::vector<uint8_t>(text.begin(), text.end()));
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  const TqbDataDictionary& dictionary_;
  std::vector<uint8_t> bytes_;
};

// A table being built in the scratch folder.
struct Table {
  TqbServerDataDict* dictionary;
  std::vector<TqbFileInfoPtr>& files;
  TqbFileInfo* Data() { return files[0].get(); }
  TqbFileInfo* Blobs() { return files[static_cast<size_t>(dictionary->BlobFileNumber())].get(); }
  // The number comes first, then the bytes at offset 0; |size| may be 0. The BLOB belongs to no
  // record until the caller stores the returned number in a field.
  TqbBLOBNr NewBLOB(size_t size, uint8_t seed) {
    const TqbBLOBNr number = QBTblAddBLOB(Blobs());
    const std::vector<uint8_t> bytes = Pattern(size, seed);
    QBTblWriteBLOB(Blobs(), number, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    return number;
  }
  // Adds the record and its keys.
  TqbRecordRef Add(const std::vector<uint8_t>& record) {
    // The record goes in first, because its keys are added with the reference this returns.
    const TqbRecordRef reference = QBTblAddRecord(Data(), record);
    AddRecordKeys(*dictionary, files, reference, record);
    return reference;
  }
  void Delete(TqbRecordRef reference) {
    std::vector<uint8_t> record(static_cast<size_t>(dictionary->RecordByteCount()));
    // The caller has only the reference, so the record is read back: DeleteRecordKeys needs its
    // bytes to find the keys. This has to happen while the record still exists.
    QBTblReadRecord(Data(), reference, record);
    DeleteRecordKeys(*dictionary, files, reference, record);
    QBTblDeleteRecord(Data(), reference);
  }
};

// Builds table "fuzz" from |dictionary|, fills it with |fill| and commits.
SeedTable MakeTable(const std::string& name, TqbServerDataDict& dictionary,
                    const std::function<void(Table&)>& fill, bool with_outside_file) {
  // Each table is called "fuzz", so files of the one before would otherwise lie in its place.
  ClearScratchFolder();
  const fs::path& folder = ScratchFolder();
  SeedTable seed;
  seed.name = name;
  {
    platform::MemoryStream form;
    dictionary.WriteDictStream(form);
    seed.dictionary_form.assign(form.Bytes().begin(), form.Bytes().end());
    // Needs at least one field, which is why even the empty table defines one.
    seed.first_field_length = dictionary.LengthOfField(0);
  }
  // Written before |fill| runs, since Split's records name this file in a file BLOB.
  if (with_outside_file) WriteFileBytes(folder / "fuzz.TXT", Pattern(700, 42));
  {
    // This block commits, closes the files and ends the manager's use before the files are read
    // back below, so the seed holds the finished table and not a state with changes still in
    // buffers.
    TqbBufferManager manager;
    manager.BeginUse();
    manager.StartTransaction(kTransaction, false, "");
    std::vector<TqbFileInfoPtr> files = qbBuildTableFiles(folder.string(), "fuzz", dictionary,
                                                          &manager, kTransaction, false, 0);
    Table table{&dictionary, files};
    fill(table);
    manager.Commit(kTransaction);
    qbCloseTableFiles(files);
    manager.EndUse();
  }
  // Follows the dictionary's file numbers, so the data file, number 0, comes first. The outside
  // file has no number and is added after the loop.
  for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
    const std::string extension =
        i == 0 ? std::string(kqbDataFileExt) : dictionary.ExtensionOfFile(i);
    seed.files.emplace_back(extension, ReadFileBytes(folder / ("fuzz." + extension)));
  }
  if (with_outside_file) seed.files.emplace_back("TXT", ReadFileBytes(folder / "fuzz.TXT"));
  return seed;
}

// Fields Id, Name, Memo, Flag; index ByName; BLOBs in the data file.
void Plain(std::vector<SeedTable>& seeds) {
  TqbServerDataDict d(4096);
  d.DefineField("Id", "Number", qbfldInt32, 0, 0, true);
  d.DefineField("Name", "", qbfldZStr, 20, 0, false);
  d.DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  d.DefineField("Flag", "", qbfldBool, 0, 0, false);
  const int32_t name[] = {1};
  d.DefineCompositeIndex("ByName", "", 0, name, true, true, true);
  seeds.push_back(MakeTable("plain", d, [](Table& t) {
    std::vector<TqbRecordRef> refs;
    // The names run 0, 1, 2, 0, 1, so ByName gets two pairs of equal keys.
    for (uint32_t i = 0; i < 5; ++i) {
      RecordBuilder r(*t.dictionary);
      r.SetU32(0, i + 1).SetText(1, "name " + std::to_string(i % 3));
      if (i == 1) r.SetU32(2, t.NewBLOB(100, 1));
      // 5000 bytes are more than a whole 4096-byte block, so this BLOB cannot lie in one block as
      // the 100-byte one can.
      if (i == 3) r.SetU32(2, t.NewBLOB(5000, 3));
      refs.push_back(t.Add(r.Bytes()));
    }
    // This is Id 3, "name 2", which has no BLOB, so no BLOB is left without its record.
    t.Delete(refs[2]);
    QBTblDeleteBLOB(t.Blobs(), t.NewBLOB(700, 9));
  }, false));
}

// A BLOB file, an index file, an auto-number field, a file BLOB.
void Split(std::vector<SeedTable>& seeds) {
  TqbServerDataDict d(4096);
  d.DefineFile("Blobs", "QBB", 4096, qbfileBlobs);
  d.DefineFile("Keys", "QBX", 4096, qbfileKeys);
  d.DefineField("Id", "", qbfldAutoNumber, 0, 0, false);
  d.DefineField("Title", "", qbfldLenStr, 30, 0, true);
  d.DefineField("Picture", "", qbfldBlobBinary, 0, 0, false);
  d.DefineField("Notes", "", qbfldBlobMemo, 0, 0, false);
  const int32_t title_id[] = {1, 0};
  d.DefineCompositeIndex("ByTitle", "Title then number", 2, title_id, false, false, true);
  d.DefineUserKeyIndex("Custom", "", 0, 12, true, true, false);
  seeds.push_back(MakeTable("split", d, [](Table& t) {
    // An empty BLOB, one well below the block size, and one longer than two 4096-byte blocks.
    const size_t sizes[] = {0, 300, 9000};
    for (uint32_t i = 0; i < 3; ++i) {
      RecordBuilder r(*t.dictionary);
      // The number must be in the record before Add, because ByTitle's key contains Id. The titles
      // are all equal, so Id alone tells those keys apart.
      r.SetU32(0, QBTblNextAutoIncValue(t.Data()));
      r.SetText(1, std::string(1, static_cast<char>(5)) + "title");
      r.SetU32(2, t.NewBLOB(sizes[i], static_cast<uint8_t>(i)));
      if (i == 2) r.SetU32(3, QBTblAddFileBLOB(t.Blobs(), "fuzz.TXT"));
      t.Add(r.Bytes());
    }
  }, true));
}

// 8 KB blocks, many field types with checks, two data blocks.
void Wide(std::vector<SeedTable>& seeds) {
  TqbServerDataDict d(8192);
  d.DefineField("Code", "", qbfldWideZStr, 40, 0, true);
  d.DefineField("Amount", "", qbfldMoney8, 12, 2, false);
  d.DefineField("Ratio", "", qbfldFloat10, 18, 6, false);
  d.DefineField("When", "", qbfldDateTime8, 0, 0, false);
  d.DefineField("Small", "", qbfldInt16, 3, 0, false);
  d.DefineField("Raw", "", qbfldBytes, 120, 0, false);
  d.DefineField("Text", "", qbfldBlobFmtMemo, 0, 0, false);
  TqbValidityRec v;
  v.picture = "###";
  v.has_minimum = v.has_maximum = v.has_default = true;
  // Field 4 is a qbfldInt16, so its bounds and default are stored as 16-bit values. The records
  // below use 0 to 16, inside -5 to 500.
  platform::StoreI16LE(v.minimum.data(), -5);
  platform::StoreI16LE(v.maximum.data(), 500);
  platform::StoreI16LE(v.default_value.data(), 7);
  d.SetValidityOfField(4, &v);
  TqbValidityRec picture_only;
  picture_only.picture = "&&&";
  d.SetValidityOfField(0, &picture_only);
  const int32_t mixed[] = {4, 3, 1, 0};
  d.DefineCompositeIndex("Mixed", "", 0, mixed, true, true, false);
  seeds.push_back(MakeTable("wide", d, [](Table& t) {
    std::vector<TqbRecordRef> refs;
    for (uint32_t i = 0; i < 40; ++i) {
      RecordBuilder r(*t.dictionary);
      r.Set(0, Pattern(40, static_cast<uint8_t>(i))).SetU32(4, i * 3 % 17);
      if (i % 4 == 0) r.Set(5, Pattern(120, static_cast<uint8_t>(i)));
      // Records 0, 13, 26 and 39 get BLOBs of 300, 2900, 5500 and 8100 bytes.
      if (i % 13 == 0) r.SetU32(6, t.NewBLOB(300 + i * 200, static_cast<uint8_t>(i)));
      refs.push_back(t.Add(r.Bytes()));
    }
    // Deletes records 5, 14, 23 and 32, none of which holds a BLOB.
    for (size_t i = 5; i < refs.size(); i += 9) t.Delete(refs[i]);
  }, false));
}

// Keys long enough that two indexes grow an inner level with few records;
// 16 KB blocks for the BLOB file.
void Many(std::vector<SeedTable>& seeds) {
  TqbServerDataDict d(4096);
  d.DefineFile("Blobs", "QBB", 16384, qbfileBlobs);
  d.DefineField("N", "", qbfldUInt16, 0, 0, true);
  d.DefineField("Code", "", qbfldBytes, 120, 0, false);
  d.DefineField("Tag", "", qbfldZStrLocale, 3, 0, false);
  d.DefineField("Blob", "", qbfldBlobGraphic, 0, 0, false);
  const int32_t code[] = {1};
  d.DefineCompositeIndex("ByCode", "", 0, code, false, true, false);
  const int32_t code_tag[] = {2, 1, 0};
  d.DefineCompositeIndex("ByTag", "", 0, code_tag, true, false, true);
  seeds.push_back(MakeTable("many", d, [](Table& t) {
    std::vector<TqbRecordRef> refs;
    for (uint32_t i = 0; i < 150; ++i) {
      RecordBuilder r(*t.dictionary);
      // 65521 is prime, so the 150 numbers all differ but come out of order: record 8 gets 63352,
      // record 9 gets 5750. The odd factor 37 likewise gives each record a different pattern seed.
      r.SetU32(0, i * 7919 % 65521).Set(1, Pattern(120, static_cast<uint8_t>(i * 37)));
      r.SetText(2, std::string(1, static_cast<char>('a' + i % 5)));
      // More than one 16384-byte block. The deletions below (3, 23, 43 and so on) pass this record
      // by.
      if (i == 17) r.SetU32(3, t.NewBLOB(20000, 5));
      refs.push_back(t.Add(r.Bytes()));
    }
    for (size_t i = 3; i < refs.size(); i += 20) t.Delete(refs[i]);
  }, false));
}

void Empty(std::vector<SeedTable>& seeds) {
  TqbServerDataDict d(4096);
  d.DefineField("Only", "", qbfldUInt8, 0, 0, false);
  seeds.push_back(MakeTable("empty", d, [](Table&) {}, false));
}

}  // namespace

// The tables are built one after another in the same folder, so the calls cannot overlap. An
// exception from one of them ends the whole set.
std::vector<SeedTable> MakeSeedTables() {
  std::vector<SeedTable> seeds;
  Plain(seeds);
  Split(seeds);
  Wide(seeds);
  Many(seeds);
  Empty(seeds);
  return seeds;
}

}  // namespace qbfuzz
