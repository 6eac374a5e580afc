// Shared fixture of the server engine operation tests: a folder of its own,
// a live engine, client 1 attached with a read-write shared database on the
// folder, and helpers that build the "people" table and make its records
// through the engine's own operations.
#ifndef QB_TESTS_SERVER_ENGINE_SERVER_ENGINE_TEST_SUPPORT_H_
#define QB_TESTS_SERVER_ENGINE_SERVER_ENGINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "server/engine/server_engine.h"
#include "server/storage/file_routines.h"
#include "tests/server/engine/engine_test_support.h"
#include "tests/support/scratch_folder.h"

namespace qbtest {

class ServerEngineTest : public testing::Test {
 protected:
  static constexpr int32_t kClient = 1;

  void SetUp() override {
    engine_ = std::make_unique<TqbServerEngine>(settings_);
    AttachWithDatabase(kClient, "tester", db_);
  }
  // Attaches |client| as |user| (no password) and opens a read-write shared
  // database on the folder for it into |database| (asserting success).
  void AttachWithDatabase(int32_t client, const char* user, uint32_t& database) {
    uint32_t hash = 0;
    ASSERT_EQ(engine_->AttachServer(client, user, "", hash), kqbResSuccess);
    ASSERT_EQ(engine_->DatabaseOpenNoAlias(client, dir_.string(), kqbOpenReadWrite,
                                           kqbShareShared, database),
              kqbResSuccess);
  }
  void TearDown() override { engine_.reset(); }

  // Builds the people table |name| through the engine (asserting success).
  void BuildPeople(const std::string& name = "people", bool index_file = false) {
    ASSERT_EQ(engine_->BuildTable(db_, false, *PeopleDictionary(index_file), name),
              kqbResSuccess);
  }
  // Opens |name| on |index| (read-write, shared); 0 on failure (asserted).
  uint32_t Open(const std::string& name = "people", int32_t index = 0,
                int32_t open_mode = kqbOpenReadWrite, int32_t share_mode = kqbShareShared,
                uint32_t database = 0) {
    uint32_t cursor = 0;
    EXPECT_EQ(engine_->OpenTable(database != 0 ? database : db_, name, "", index, open_mode,
                                 share_mode, nullptr, cursor),
              kqbResSuccess);
    return cursor;
  }

  // A people record (the dictionary's layout) for |p|.
  static std::vector<uint8_t> PersonRecord(const Person& p) {
    const auto d = PeopleDictionary();
    std::vector<uint8_t> record(static_cast<size_t>(d->RecordByteCount()));
    d->BlankRecord(record.data());
    uint8_t id[4];
    platform::StoreU32LE(id, static_cast<uint32_t>(p.id));
    d->WriteFieldValue(kId, record.data(), id);
    if (p.name) {
      std::vector<uint8_t> v(static_cast<size_t>(d->LengthOfField(kName)), 0);
      v[0] = static_cast<uint8_t>(p.name->size());
      std::memcpy(v.data() + 1, p.name->data(), p.name->size());
      d->WriteFieldValue(kName, record.data(), v.data());
    }
    if (p.city) {
      std::vector<uint8_t> v(static_cast<size_t>(d->LengthOfField(kCity)), 0);
      std::memcpy(v.data(), p.city->data(), p.city->size());
      d->WriteFieldValue(kCity, record.data(), v.data());
    }
    return record;
  }
  static int32_t RecordLength() { return PeopleDictionary()->RecordByteCount(); }
  static int32_t IdOf(std::span<const uint8_t> record) {
    return static_cast<int32_t>(platform::LoadU32LE(record.data()));
  }

  // Inserts |p| through |cursor| (asserting success).
  void InsertPerson(uint32_t cursor, const Person& p) {
    std::vector<uint8_t> record = PersonRecord(p);
    ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  // The Ids that |cursor| reads from its position to the end.
  std::vector<int32_t> Ids(uint32_t cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    TqbResult r;
    while ((r = engine_->RecordGetNext(cursor, kqbLockNone, record)) == kqbResSuccess) {
      ids.push_back(IdOf(record));
    }
    EXPECT_EQ(r, kqbResEndOfTable);
    return ids;
  }

  // The routine table's scope: a test replaces slots through it.
  TqbScopedFileRoutines routines_;
  // The settings SetUp makes the engine with (a fixture may change them
  // before): the program's folder, the default cache ceiling.
  TqbEngineSettings settings_;
  qbtest::ScratchFolder scratch_{"qb_srengine"};
  const std::filesystem::path dir_ = scratch_.path();
  std::unique_ptr<TqbServerEngine> engine_;
  uint32_t db_ = 0;
};

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_ENGINE_SERVER_ENGINE_TEST_SUPPORT_H_
