// Shared fixture of the server table and cursor tests: a folder of its own,
// the folder list, a buffer manager inside one engine operation with an open
// transaction, a "people" table built through the server table, and records
// inserted directly through the storage with every key added by hand (the
// record-change layer is not used).
#ifndef QB_TESTS_SERVER_ENGINE_ENGINE_TEST_SUPPORT_H_
#define QB_TESTS_SERVER_ENGINE_ENGINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/byte_order.h"
#include "server/engine/folders.h"
#include "server/engine/server_cursors.h"
#include "server/engine/server_databases.h"
#include "server/engine/server_tables.h"
#include "server/storage/btree_index.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/file_routines.h"
#include "server/storage/record_storage.h"
#include "tests/support/scratch_folder.h"

namespace qbtest {

// Field and index numbers of the people table.
inline constexpr int32_t kId = 0;        // Int32
inline constexpr int32_t kName = 1;      // LenStr, 20 characters
inline constexpr int32_t kCity = 2;      // ZStr, 15 characters
inline constexpr int32_t kNick = 3;      // WideZStr, 8 characters
inline constexpr int32_t kByName = 1;    // Name, duplicates, ignores case
inline constexpr int32_t kById = 2;      // Id, unique
inline constexpr int32_t kByCityName = 3;  // City, Name, duplicates

struct Person {
  Person(int32_t id_value, std::optional<std::string> name_value = {},
         std::optional<std::string> city_value = {}, std::optional<std::u16string> nick_value = {})
      : id(id_value), name(std::move(name_value)), city(std::move(city_value)),
        nick(std::move(nick_value)) {}

  int32_t id;
  std::optional<std::string> name;
  std::optional<std::string> city;
  std::optional<std::u16string> nick;
};

// The people dictionary; with |index_file| its indexes 1..3 live in a second
// file "QBX".
inline std::unique_ptr<TqbServerDataDict> PeopleDictionary(bool index_file = false) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable("people");
  const int32_t file = index_file ? d->DefineFile("Keys", "QBX", 4096, qbfileKeys) : 0;
  d->DefineField("Id", "", qbfldInt32, 0, 0, false);
  d->DefineField("Name", "", qbfldLenStr, 20, 0, false);
  d->DefineField("City", "", qbfldZStr, 15, 0, false);
  d->DefineField("Nick", "", qbfldWideZStr, 8, 0, false);
  const int32_t by_name[] = {kName};
  const int32_t by_id[] = {kId};
  const int32_t by_city_name[] = {kCity, kName};
  d->DefineCompositeIndex("ByName", "", file, by_name, true, true, true);
  d->DefineCompositeIndex("ById", "", file, by_id, false, true, false);
  d->DefineCompositeIndex("ByCityName", "", file, by_city_name, true, true, false);
  return d;
}

class EngineTest : public testing::Test {
 protected:
  static constexpr uint32_t kTransaction = 77;

  // The configuration's data folder (where user index libraries are found)
  // is |data_folder|.
  explicit EngineTest(std::string data_folder = platform::ProgramFolder())
      : config_(std::move(data_folder)) {}

  void SetUp() override {
    folder_ = folders_.AddRef(dir_.string());
    manager_ = std::make_unique<TqbBufferManager>();
    manager_->BeginUse();
    manager_->StartTransaction(kTransaction, false, "");
  }
  void TearDown() override {
    tables_.Clear();
    loose_tables_.clear();
    if (manager_ != nullptr) manager_->EndUse();
    manager_.reset();
  }

  // Builds table |name| through a table object inside a transaction of its
  // own, commits it and frees the object.
  void BuildTable(const std::string& name, const TqbDataDictionary& dictionary) {
    constexpr uint32_t kBuild = 78;
    manager_->StartTransaction(kBuild, false, "");
    {
      TqbSrTable table(name, false, manager_.get(), *folder_, &config_);
      table.BuildFiles(kBuild, dictionary);
      manager_->Commit(kBuild);
    }
  }
  void BuildPeople(bool index_file = false) { BuildTable("people", *PeopleDictionary(index_file)); }

  // Opens |name| as the engine does for a new table (files, routines), joins
  // it to the table list and stamps it with the fixture's transaction.
  TqbSrTable* OpenTable(const std::string& name = "people", bool shared = false) {
    auto* table = new TqbSrTable(name, shared, manager_.get(), *folder_, &config_);
    try {
      table->OpenFiles();
      table->LoadUserRoutines();
    } catch (...) {
      delete table;
      throw;
    }
    table->StampTransaction(kTransaction);
    tables_.Insert(table);
    return table;
  }

  // Overwrites the first word of the file |path| (its signature) with zeros.
  static void PatchFirstWord(const std::filesystem::path& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const char zeros[4] = {};
    f.write(zeros, 4);
  }

  // ---- Records ----

  std::vector<uint8_t> Record(const TqbSrTable& table, const Person& p) const {
    const TqbDataDictionary& d = table.Dictionary();
    std::vector<uint8_t> record(static_cast<size_t>(d.RecordByteCount()));
    d.BlankRecord(record.data());
    uint8_t id[4];
    platform::StoreU32LE(id, static_cast<uint32_t>(p.id));
    d.WriteFieldValue(kId, record.data(), id);
    if (p.name) {
      std::vector<uint8_t> v(static_cast<size_t>(d.LengthOfField(kName)), 0);
      v[0] = static_cast<uint8_t>(p.name->size());
      std::memcpy(v.data() + 1, p.name->data(), p.name->size());
      d.WriteFieldValue(kName, record.data(), v.data());
    }
    if (p.city) {
      std::vector<uint8_t> v(static_cast<size_t>(d.LengthOfField(kCity)), 0);
      std::memcpy(v.data(), p.city->data(), p.city->size());
      d.WriteFieldValue(kCity, record.data(), v.data());
    }
    if (p.nick) {
      std::vector<uint8_t> v(static_cast<size_t>(d.LengthOfField(kNick)), 0);
      for (size_t i = 0; i < p.nick->size(); ++i) platform::StoreU16LE(v.data() + 2 * i, (*p.nick)[i]);
      d.WriteFieldValue(kNick, record.data(), v.data());
    }
    return record;
  }

  // The key of |record| in index |index| of |table| (index 0: |reference|).
  static std::vector<uint8_t> KeyOf(TqbSrTable& table, int32_t index, const uint8_t* record,
                                    TqbRecordRef reference) {
    std::vector<uint8_t> key(static_cast<size_t>(table.Dictionary().KeyLengthOfIndex(index)));
    if (index == 0) {
      platform::StoreU32LE(key.data(), reference);
    } else {
      EXPECT_EQ(table.BuildKey(index, record, 0, 0, key.data()), kqbResSuccess);
    }
    return key;
  }

  // Stores |record| and adds its key to every index; returns its reference.
  static TqbRecordRef InsertRaw(TqbSrTable& table, const std::vector<uint8_t>& record) {
    const TqbRecordRef reference = QBTblAddRecord(table.FileInfo(0), record);
    for (int32_t i = 0; i < table.Dictionary().IndexCount(); ++i) {
      TqbIndexAccess access;
      TqbSrCompareInfo info;
      table.MakeIndexAccess(i, access, info);
      const std::vector<uint8_t> key = KeyOf(table, i, record.data(), reference);
      EXPECT_TRUE(QBTblAddKey(access, reference, key.data())) << "index " << i;
    }
    return reference;
  }
  TqbRecordRef Insert(TqbSrTable& table, const Person& p) { return InsertRaw(table, Record(table, p)); }

  // Removes record |reference| and its keys.
  static void Delete(TqbSrTable& table, TqbRecordRef reference) {
    std::vector<uint8_t> record(static_cast<size_t>(table.RecordLength()));
    table.ReadRecord(reference, record);
    for (int32_t i = 0; i < table.Dictionary().IndexCount(); ++i) {
      TqbIndexAccess access;
      TqbSrCompareInfo info;
      table.MakeIndexAccess(i, access, info);
      const std::vector<uint8_t> key = KeyOf(table, i, record.data(), reference);
      EXPECT_TRUE(QBTblDeleteKey(access, reference, key.data())) << "index " << i;
    }
    QBTblDeleteRecord(table.FileInfo(0), reference);
  }

  // The Id field of |record|.
  static int32_t IdOf(std::span<const uint8_t> record) {
    return static_cast<int32_t>(platform::LoadU32LE(record.data()));
  }

  // Every Id that |cursor| visits stepping forward (backward) until the end.
  static std::vector<int32_t> Walk(TqbSrCursor& cursor, bool forward = true) {
    std::vector<int32_t> ids;
    for (;;) {
      const TqbResult r = forward ? cursor.GetNextRecord({}, kqbLockNone)
                                  : cursor.GetPriorRecord({}, kqbLockNone);
      if (r != kqbResSuccess) {
        EXPECT_EQ(r, forward ? kqbResEndOfTable : kqbResBeginOfTable);
        break;
      }
      ids.push_back(IdOf(cursor.RecordBuffer()));
    }
    return ids;
  }

  // The routine table's scope: a test replaces slots through it.
  TqbScopedFileRoutines routines_;
  qbtest::ScratchFolder scratch_{"qb_engine"};
  const std::filesystem::path dir_ = scratch_.path();
  TqbSrFolderList folders_;
  TqbSrFolder* folder_ = nullptr;
  TqbServerConfiguration config_;
  std::unique_ptr<TqbBufferManager> manager_;
  TqbSrTableList tables_;
  std::vector<std::unique_ptr<TqbSrTable>> loose_tables_;
};

// The server exception that |body| raises, or nothing.
template <typename F>
std::optional<EqbException> Raised(F body) {
  try {
    body();
  } catch (const EqbException& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_ENGINE_ENGINE_TEST_SUPPORT_H_
