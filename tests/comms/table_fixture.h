// The fixture of the database, table, BLOB, rebuild, session and
// transaction request tests: a server harness with one attached client that
// has opened a read-write shared database on the scratch folder through
// request 0x0105, and helpers for the "cards" table (Id Int32, Name of 20
// characters, Memo BLOB; indexes ById and ByName).
//
// What a test examines goes through requests; what it only needs as a
// starting point (a table built, records inserted) goes through the engine.
#ifndef QB_TESTS_COMMS_TABLE_FIXTURE_H_
#define QB_TESTS_COMMS_TABLE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comms/database_requests.h"
#include "comms/rebuild_requests.h"
#include "comms/request_codes.h"
#include "comms/table_requests.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "server/storage/table_file.h"
#include "tests/comms/card_table_support.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {

// Field and index numbers of this cards table that differ from the cursor
// tests' table (card_table_support.h, whose kCardId and kById serve here
// too; the memo is the third field here and is never named by number).
inline constexpr int32_t kCardName = 1;
inline constexpr int32_t kCardsByName = 2;

// The cards dictionary; |padding_fields| further Int32 fields with long
// descriptions make its stream form as long as a test needs.
inline std::unique_ptr<TqbServerDataDict> CardsDictionary(int padding_fields = 0) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable("cards");
  d->DefineField("Id", "", qbfldInt32, 0, 0, false);
  d->DefineField("Name", "", qbfldLenStr, 20, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  for (int i = 0; i < padding_fields; ++i) {
    d->DefineField("Pad" + std::to_string(i), std::string(60, static_cast<char>('a' + i % 26)),
                   qbfldInt32, 0, 0, false);
  }
  const int32_t by_id[] = {kCardId};
  const int32_t by_name[] = {kCardName};
  d->DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
  d->DefineCompositeIndex("ByName", "", 0, by_name, true, true, true);
  return d;
}

// The stream form of |dictionary|.
inline Bytes DictionaryForm(TqbDataDictionary& dictionary) {
  platform::MemoryStream stream;
  dictionary.WriteDictStream(stream);
  return Bytes(stream.Bytes().begin(), stream.Bytes().end());
}

// A cards record: |id|, |name|, the memo null.
inline Bytes CardRecord(int32_t id, std::string_view name) {
  const auto d = CardsDictionary();
  Bytes record(static_cast<size_t>(d->RecordByteCount()));
  d->BlankRecord(record.data());
  uint8_t value[4];
  platform::StoreI32LE(value, id);
  d->WriteFieldValue(kCardId, record.data(), value);
  Bytes text(static_cast<size_t>(d->LengthOfField(kCardName)), 0);
  text[0] = static_cast<uint8_t>(name.size());
  std::memcpy(text.data() + 1, name.data(), name.size());
  d->WriteFieldValue(kCardName, record.data(), text.data());
  return record;
}

// A 4-byte reply's value.
inline uint32_t ReplyU32(const Reply& reply) {
  EXPECT_EQ(reply.data.size(), 4u) << "reply to 0x" << std::hex << reply.code;
  return reply.data.size() >= 4 ? platform::LoadU32LE(reply.data.data()) : 0;
}

class TableRequestsFixture : public testing::Test {
 protected:
  explicit TableRequestsFixture(HarnessOptions options = {}) : h_(std::move(options)) {}

  void SetUp() override {
    client_ = h_.Attach("cards");
    db_ = OpenDatabase(client_);
  }

  static int32_t Engine(uint32_t client) { return static_cast<int32_t>(client); }
  std::string Folder() { return h_.folder().path().string(); }

  // Opens the scratch folder for |client| through 0x0105 (asserted).
  uint32_t OpenDatabase(uint32_t client, uint8_t share_mode = 1, uint8_t open_mode = 1) {
    const Reply reply = h_.Request(client, qbrqDatabaseOpenNoAlias,
                                   RequestBuilder(kqbDatabaseOpenPathSize)
                                       .ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax, Folder())
                                       .Byte(kqbDatabaseOpenPathMode, open_mode)
                                       .Byte(kqbDatabaseOpenPathShare, share_mode));
    EXPECT_EQ(reply.error, kqbResSuccess);
    return ReplyU32(reply);
  }

  // Builds table |name| through the engine (asserted).
  void BuildCards(const std::string& name = "cards") {
    ASSERT_EQ(h_.engine().BuildTable(db_, false, *CardsDictionary(), name), kqbResSuccess);
  }

  // The data of request 0x0500.
  static Bytes OpenTableData(uint32_t database, std::string_view table,
                             std::string_view index_name = "", int32_t index_number = 0,
                             uint8_t open_mode = 1, uint8_t share_mode = 1) {
    return RequestBuilder(kqbOpenTableSize)
        .Id(kqbOpenTableDatabase, database)
        .ShortStr(kqbOpenTableName, kqbNameMax, table)
        .ShortStr(kqbOpenTableIndexName, kqbNameMax, index_name)
        .Int(kqbOpenTableIndexNumber, index_number)
        .Byte(kqbOpenTableMode, open_mode)
        .Byte(kqbOpenTableShare, share_mode)
        .bytes();
  }
  // Opens |table| of db_ through 0x0500 (asserted); the new cursor's id.
  uint32_t OpenCursor(std::string_view table = "cards", int32_t index_number = 0,
                      uint8_t share_mode = 1, uint32_t client = 0, uint32_t database = 0) {
    const Reply reply = h_.Request(
        client != 0 ? client : client_, qbrqOpenTable,
        OpenTableData(database != 0 ? database : db_, table, "", index_number, 1, share_mode));
    EXPECT_EQ(reply.error, kqbResSuccess) << table;
    EXPECT_GE(reply.data.size(), 8u);
    return reply.data.size() >= 4 ? platform::LoadU32LE(reply.data.data()) : 0;
  }

  // Inserts card |id| through the engine (asserted).
  void InsertCard(uint32_t cursor, int32_t id, std::string_view name) {
    Bytes record = CardRecord(id, name);
    ASSERT_EQ(h_.engine().RecordInsert(cursor, 0, record), kqbResSuccess);
  }
  // The number of records the engine counts through |cursor|.
  int32_t EngineCount(uint32_t cursor) {
    int32_t count = -1;
    EXPECT_EQ(h_.engine().GetTableRecCount(cursor, count), kqbResSuccess);
    return count;
  }

  // Asks 0x0303 for |rebuild| until its status shows finished (at most 10 s
  // of real time: the worker is a thread); the last 33-byte reply.
  Bytes AwaitRebuild(uint32_t rebuild, uint32_t client = 0) {
    Bytes data;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const Reply reply = h_.Request(client != 0 ? client : client_, qbrqGetRebuildStatus,
                                     RequestBuilder().Id(kqbRebuildStatusId, rebuild));
      EXPECT_EQ(reply.error, kqbResSuccess);
      data = reply.data;
      if (data.size() != kqbRebuildStatusReplySize || data[28] != 0 ||
          data[kqbRebuildStatusIsThere] == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(data.size(), kqbRebuildStatusReplySize);
    return data;
  }

  ServerHarness h_;
  uint32_t client_ = 0;
  uint32_t db_ = 0;
};

}  // namespace qbtest

#endif  // QB_TESTS_COMMS_TABLE_FIXTURE_H_
