// Writes the seed corpora of the fuzz targets, built through the engine's
// own API, into <folder>/<target>/:
//   table_file         bundles of small tables: records, deleted records,
//                      BLOBs inline and in segments, a BLOB file, an index
//                      file, a file BLOB, two block sizes, an empty table;
//                      each in three lengths (see table_file_fuzzer.cpp)
//   dictionary_stream  the stream forms of those tables' dictionaries, also
//                      with an index descriptor behind
//   component_stream   the same forms behind a cut byte
//   string_resource    the program's own string tables
// Usage: qb_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "platform/resources.h"
#include "server/storage/blob_storage.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/record_storage.h"
#include "server/storage/table_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kTransaction = 1;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// A record of |dictionary| filled in by |fill|.
class RecordBuilder {
 public:
  explicit RecordBuilder(const TqbDataDictionary& dictionary)
      : dictionary_(dictionary), bytes_(static_cast<size_t>(dictionary.RecordByteCount())) {
    dictionary.BlankRecord(bytes_.data());
  }
  RecordBuilder& Set(int32_t field, std::vector<uint8_t> value) {
    value.resize(static_cast<size_t>(dictionary_.LengthOfField(field)));
    dictionary_.WriteFieldValue(field, bytes_.data(), value.data());
    return *this;
  }
  RecordBuilder& SetU32(int32_t field, uint32_t v) {
    std::vector<uint8_t> value(4);
    platform::StoreU32LE(value.data(), v);
    return Set(field, value);
  }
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
  TqbBLOBNr NewBLOB(size_t size, uint8_t seed) {
    const TqbBLOBNr number = QBTblAddBLOB(Blobs());
    const std::vector<uint8_t> bytes = Pattern(size, seed);
    QBTblWriteBLOB(Blobs(), number, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    return number;
  }
};

// Builds table "fuzz" from |dictionary|, fills it with |fill|, commits, and
// returns the bundle of its files (plus |extra| files of the folder).
std::vector<uint8_t> MakeTable(TqbServerDataDict& dictionary,
                               const std::function<void(Table&)>& fill,
                               const std::vector<std::string>& extra = {}) {
  qbfuzz::ClearScratchFolder();
  const fs::path& folder = qbfuzz::ScratchFolder();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> pieces;
  {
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
  for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
    const std::string extension = i == 0 ? std::string(kqbDataFileExt) : dictionary.ExtensionOfFile(i);
    pieces.emplace_back(extension, qbfuzz::ReadFileBytes(folder / ("fuzz." + extension)));
  }
  for (const std::string& extension : extra) {
    pieces.emplace_back(extension, qbfuzz::ReadFileBytes(folder / ("fuzz." + extension)));
  }
  return qbfuzz::PackBundle(pieces);
}

std::vector<uint8_t> StreamForm(TqbDataDictionary& dictionary) {
  platform::MemoryStream out;
  dictionary.WriteDictStream(out);
  return std::vector<uint8_t>(out.Bytes().begin(), out.Bytes().end());
}

// Fields: Id, Name, Memo, Flag; index ByName; BLOBs in the data file.
std::unique_ptr<TqbServerDataDict> PlainDictionary() {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->DefineField("Id", "Number", qbfldInt32, 0, 0, true);
  d->DefineField("Name", "", qbfldZStr, 20, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  d->DefineField("Flag", "", qbfldBool, 0, 0, false);
  const int32_t name[] = {1};
  d->DefineCompositeIndex("ByName", "", 0, name, true, true, true);
  return d;
}

void FillPlain(Table& t) {
  const TqbDataDictionary& d = *t.dictionary;
  std::vector<TqbRecordRef> refs;
  for (uint32_t i = 0; i < 5; ++i) {
    RecordBuilder r(d);
    r.SetU32(0, i + 1).SetText(1, "name " + std::to_string(i));
    if (i == 1) r.SetU32(2, t.NewBLOB(100, 1));
    if (i == 3) r.SetU32(2, t.NewBLOB(5000, 3));
    refs.push_back(QBTblAddRecord(t.Data(), r.Bytes()));
  }
  QBTblDeleteRecord(t.Data(), refs[2]);
  QBTblDeleteBLOB(t.Blobs(), t.NewBLOB(700, 9));
}

// A BLOB file, an index file, an auto-number field, a file BLOB.
std::unique_ptr<TqbServerDataDict> SplitDictionary() {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->DefineFile("Blobs", "QBB", 4096, qbfileBlobs);
  d->DefineFile("Keys", "QBX", 4096, qbfileKeys);
  d->DefineField("Id", "", qbfldAutoNumber, 0, 0, false);
  d->DefineField("Title", "", qbfldLenStr, 30, 0, true);
  d->DefineField("Picture", "", qbfldBlobBinary, 0, 0, false);
  d->DefineField("Notes", "", qbfldBlobMemo, 0, 0, false);
  const int32_t title_id[] = {1, 0};
  d->DefineCompositeIndex("ByTitle", "Title then number", 2, title_id, false, false, true);
  d->DefineUserKeyIndex("Custom", "", 0, 12, true, true, false);
  return d;
}

void FillSplit(Table& t) {
  const TqbDataDictionary& d = *t.dictionary;
  const size_t sizes[] = {0, 300, 9000};
  for (uint32_t i = 0; i < 3; ++i) {
    RecordBuilder r(d);
    r.SetU32(0, QBTblNextAutoIncValue(t.Data()));
    r.SetText(1, std::string(1, static_cast<char>(10 + i)) + "title");
    r.SetU32(2, t.NewBLOB(sizes[i], static_cast<uint8_t>(i)));
    if (i == 2) r.SetU32(3, QBTblAddFileBLOB(t.Blobs(), "fuzz.TXT"));
    QBTblAddRecord(t.Data(), r.Bytes());
  }
}

// 8 KB blocks, many field types with checks, two data blocks.
std::unique_ptr<TqbServerDataDict> WideDictionary() {
  auto d = std::make_unique<TqbServerDataDict>(8192);
  d->DefineField("Code", "", qbfldWideZStr, 40, 0, true);
  d->DefineField("Amount", "", qbfldMoney8, 12, 2, false);
  d->DefineField("Ratio", "", qbfldFloat10, 18, 6, false);
  d->DefineField("When", "", qbfldDateTime8, 0, 0, false);
  d->DefineField("Small", "", qbfldInt16, 3, 0, false);
  d->DefineField("Raw", "", qbfldBytes, 120, 0, false);
  d->DefineField("Text", "", qbfldBlobFmtMemo, 0, 0, false);
  TqbValidityRec v;
  v.picture = "###";
  v.has_minimum = v.has_maximum = v.has_default = true;
  platform::StoreI16LE(v.minimum.data(), -5);
  platform::StoreI16LE(v.maximum.data(), 500);
  platform::StoreI16LE(v.default_value.data(), 7);
  d->SetValidityOfField(4, &v);
  TqbValidityRec picture_only;
  picture_only.picture = "&&&";
  d->SetValidityOfField(0, &picture_only);
  const int32_t all[] = {4, 3, 1, 0};
  d->DefineCompositeIndex("Mixed", "", 0, all, true, true, false);
  return d;
}

void FillWide(Table& t) {
  const TqbDataDictionary& d = *t.dictionary;
  std::vector<TqbRecordRef> refs;
  for (uint32_t i = 0; i < 40; ++i) {
    RecordBuilder r(d);
    r.Set(0, Pattern(40, static_cast<uint8_t>(i))).SetU32(4, i * 3);
    if (i % 4 == 0) r.Set(5, Pattern(120, static_cast<uint8_t>(i)));
    if (i % 13 == 0) r.SetU32(6, t.NewBLOB(300 + i * 200, static_cast<uint8_t>(i)));
    refs.push_back(QBTblAddRecord(t.Data(), r.Bytes()));
  }
  for (size_t i = 5; i < refs.size(); i += 9) QBTblDeleteRecord(t.Data(), refs[i]);
}

std::unique_ptr<TqbServerDataDict> EmptyDictionary() {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->DefineField("Only", "", qbfldUInt8, 0, 0, false);
  return d;
}

void WriteSeed(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(folder);
  qbfuzz::WriteFileBytes(folder / name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qb_fuzz_seeds <folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  try {
    for (const char* target : {"table_file", "dictionary_stream", "component_stream",
                               "string_resource"}) {
      fs::remove_all(out / target);
    }
    struct Kind {
      const char* name;
      std::unique_ptr<TqbServerDataDict> (*dictionary)();
      void (*fill)(Table&);
      std::vector<std::string> extra;
    };
    const Kind kinds[] = {
        {"plain", PlainDictionary, FillPlain, {}},
        {"split", SplitDictionary, FillSplit, {"TXT"}},
        {"wide", WideDictionary, FillWide, {}},
        {"empty", EmptyDictionary, [](Table&) {}, {}},
    };
    for (const Kind& kind : kinds) {
      auto dictionary = kind.dictionary();
      std::vector<uint8_t> form = StreamForm(*dictionary);
      WriteSeed(out / "dictionary_stream", kind.name, form);
      // With an index descriptor behind it, for a new index on field 0.
      TqbIndexDescRec extra;
      extra.name = "Extra";
      extra.field_count = 1;
      extra.key_length = dictionary->LengthOfField(0) + 1;
      std::vector<uint8_t> with_index = form;
      with_index.resize(form.size() + kqbIndexDescBytes);
      qbIndexDescToBytes(extra, with_index.data() + form.size());
      WriteSeed(out / "dictionary_stream", std::string(kind.name) + "_index", with_index);
      form.insert(form.begin(), uint8_t{0});
      WriteSeed(out / "component_stream", kind.name, form);
      form[0] = 5;
      WriteSeed(out / "component_stream", std::string(kind.name) + "_cut", form);
      std::vector<uint8_t> bundle = MakeTable(*dictionary, [&](Table& t) {
        // The outside file of a file BLOB lies beside the table.
        for (const std::string& extension : kind.extra) {
          const std::vector<uint8_t> text = Pattern(700, 42);
          qbfuzz::WriteFileBytes(qbfuzz::ScratchFolder() / ("fuzz." + extension), text);
        }
        kind.fill(t);
      }, kind.extra);
      // The table fuzzer ends its changes by the input's length mod 3
      // (commit, fail-safe commit, rollback): one seed for each, padded at
      // the end of the last file.
      for (size_t ending = 0; ending < 3; ++ending) {
        while (bundle.size() % 3 != ending) bundle.push_back(0);
        WriteSeed(out / "table_file", std::string(kind.name) + "_" + std::to_string(ending), bundle);
      }
    }
    for (const platform::EmbeddedResource& r : platform::EmbeddedResources()) {
      WriteSeed(out / "string_resource", r.name, std::vector<uint8_t>(r.data, r.data + r.size));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qb_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}
