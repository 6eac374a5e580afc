// End to end: client comms engines, the embedded server and a table in a
// scratch data folder, every request built at its layout's named offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comms/blob_requests.h"
#include "comms/client_comms_engine.h"
#include "comms/cursor_requests.h"
#include "comms/database_requests.h"
#include "comms/embedded_server.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/table_requests.h"
#include "foundation/client_configuration.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "server/engine/configuration_tables.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// Counts what passes a transport's receive event before the engine that
// owns it sees it: packets of each code and acknowledgements.
class PacketCounter {
 public:
  // Puts itself in front of |protocol|'s receive event, which goes on to
  // |receive|.
  PacketCounter(TqbBaseCommsProtocol& protocol, TqbBaseCommsProtocol::ReceiveEvent receive)
      : protocol_(protocol) {
    protocol.SetOnReceive(
        [this, receive](TqbBaseCommsProtocol& sender, uint32_t id, uint8_t* data, size_t length) {
          const uint32_t code = platform::LoadU32LE(data);
          if (code == qbcmPacketAck) {
            ++acks;
          } else {
            ++packets[code];
            ++all;
          }
          return receive(sender, id, data, length);
        });
  }

  std::map<uint32_t, int> packets;
  int all = 0;
  int acks = 0;

 private:
  TqbBaseCommsProtocol& protocol_;
};

class EndToEndTest : public testing::Test {
 protected:
  void TearDown() override { qbServerDebugLog = saved_debug_log_; }

  std::unique_ptr<TqbClientCommsEngine> Client() {
    auto client = std::make_unique<TqbClientCommsEngine>("tester", std::nullopt);
    client->StartEmbeddedServer(folder_.Settings(), std::nullopt);
    return client;
  }
  // The packets the server receives (counted in front of its comms engine).
  std::unique_ptr<PacketCounter> CountServerPackets(TqbClientCommsEngine& client) {
    TqbServerCommsEngine& comms = client.EmbeddedServer()->Comms();
    return std::make_unique<PacketCounter>(
        comms.Protocol(),
        [&comms](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
          return comms.PacketReceived(id, data, length);
        });
  }
  // The packets |client| receives.
  static std::unique_ptr<PacketCounter> CountClientPackets(TqbClientCommsEngine& client) {
    return std::make_unique<PacketCounter>(
        client.Protocol(),
        [&client](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
          return client.PacketReceived(id, data, length);
        });
  }

  // One request; the reply's data (at most |capacity| bytes) in |reply|.
  static TqbResult Ask(TqbClientCommsEngine& client, uint32_t code, std::span<const uint8_t> data,
                       Bytes* reply = nullptr, size_t capacity = 0) {
    Bytes buffer(capacity);
    TqbExchange x;
    x.code = code;
    x.request = data;
    x.reply = buffer;
    const TqbResult result = client.ExchangeRequest(x);
    if (reply != nullptr) {
      buffer.resize(std::min(capacity, x.reply_length));
      *reply = buffer;
    }
    return result;
  }
  static uint32_t AskId(TqbClientCommsEngine& client, uint32_t code,
                        std::span<const uint8_t> data) {
    Bytes reply;
    EXPECT_EQ(Ask(client, code, data, &reply, 4), kqbResSuccess)
        << "request 0x" << std::hex << code;
    return reply.size() == 4 ? platform::LoadU32LE(reply.data()) : 0;
  }

  uint32_t OpenDatabase(TqbClientCommsEngine& client) {
    return AskId(client, qbrqDatabaseOpenNoAlias,
                 RequestBuilder(kqbDatabaseOpenPathSize)
                     .ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax, folder_.path().string())
                     .Byte(kqbDatabaseOpenPathMode, 1)
                     .Byte(kqbDatabaseOpenPathShare, 1));
  }
  void BuildCards(TqbClientCommsEngine& client, uint32_t db) {
    const Bytes fixed = RequestBuilder(kqbBuildTableFixedSize)
                            .Id(kqbBuildTableDatabase, db)
                            .Byte(kqbBuildTableOverwrite, 0)
                            .ShortStr(kqbBuildTableName, kqbNameMax, "cards")
                            .bytes();
    platform::MemoryStream request(fixed);
    request.SetPosition(request.Size());
    dict_->WriteDictStream(request);
    TqbExchange x;
    x.code = qbrqBuildTable;
    x.request_stream = &request;
    ASSERT_EQ(client.ExchangeRequest(x), kqbResSuccess);
  }
  uint32_t OpenCards(TqbClientCommsEngine& client, uint32_t db) {
    platform::MemoryStream reply;
    const Bytes request = RequestBuilder(kqbOpenTableSize)
                              .Id(kqbOpenTableDatabase, db)
                              .ShortStr(kqbOpenTableName, kqbNameMax, "cards")
                              .ShortStr(kqbOpenTableIndexName, kqbNameMax, "")
                              .Int(kqbOpenTableIndexNumber, kById)
                              .Byte(kqbOpenTableMode, 1)
                              .Byte(kqbOpenTableShare, 1)
                              .bytes();
    TqbExchange x;
    x.code = qbrqOpenTable;
    x.request = request;
    x.reply_stream = &reply;
    EXPECT_EQ(client.ExchangeRequest(x), kqbResSuccess);
    EXPECT_GT(reply.Size(), 4u);
    return reply.Size() >= 4 ? platform::LoadU32LE(reply.Memory()) : 0;
  }

  int32_t RecLen() const { return dict_->RecordByteCount(); }
  int32_t BmSize() const { return 20 + dict_->KeyLengthOfIndex(kById); }
  Bytes Card(int32_t id, std::string_view title,
             std::optional<uint32_t> memo = std::nullopt) const {
    Bytes record(static_cast<size_t>(RecLen()));
    dict_->BlankRecord(record.data());
    uint8_t value[4];
    platform::StoreI32LE(value, id);
    dict_->WriteFieldValue(kCardId, record.data(), value);
    Bytes text(static_cast<size_t>(dict_->LengthOfField(kCardTitle)), 0);
    std::copy(title.begin(), title.end(), text.begin());
    dict_->WriteFieldValue(kCardTitle, record.data(), text.data());
    if (memo) {
      platform::StoreU32LE(value, *memo);
      dict_->WriteFieldValue(kCardMemo, record.data(), value);
    }
    return record;
  }
  Bytes Fetch(uint32_t cursor, uint8_t lock_type = 0) const {
    return RequestBuilder(kqbFetchRequestSize)
        .Id(kqbFetchCursor, cursor)
        .Int(kqbFetchRecordLength, RecLen())
        .Int(kqbFetchBmSize, BmSize())
        .Byte(kqbFetchLockType, lock_type)
        .bytes();
  }
  Bytes Change(uint32_t cursor, const Bytes& record, uint8_t lock_or_release = 0) const {
    return RequestBuilder(kqbChangeRequestSize)
        .Id(kqbChangeCursor, cursor)
        .Int(kqbChangeRecordLength, RecLen())
        .Int(kqbChangeBmSize, BmSize())
        .Byte(kqbChangeLockType, lock_or_release)
        .Data(kqbChangeRecord, record)
        .bytes();
  }
  Bytes GetBookmark(uint32_t cursor) const {
    return RequestBuilder(kqbGetBookmarkRequestSize)
        .Id(kqbGetBookmarkCursor, cursor)
        .Int(kqbGetBookmarkBmSize, BmSize())
        .bytes();
  }
  static Bytes CursorOnly(uint32_t cursor) {
    return RequestBuilder(kqbCursorRequestSize).Id(kqbCursorRequestCursor, cursor).bytes();
  }
  static int32_t IdOf(std::span<const uint8_t> record) {
    return record.size() < 4 ? -1 : platform::LoadI32LE(record.data());
  }
  Bytes KeyOf(const Bytes& record) const {
    Bytes key(static_cast<size_t>(dict_->KeyLengthOfIndex(kById)));
    dict_->MakeCompositeKey(kById, record.data(), key.data());
    return key;
  }
  bool TableExists(std::string_view name) const {
    return fs::exists(folder_.path() / (std::string(name) + ".QBD"));
  }

  platform::TestClock clock_{1000};
  ScratchDataFolder folder_;
  uint8_t saved_debug_log_ = qbServerDebugLog.load();
  std::unique_ptr<TqbServerDataDict> dict_ = CardsDictionary(CardsShape::kCursors);
};

// One client's road: discovery, attach, a database, a table, a BLOB in
// three packets, an insert, fetches whose bookmark part answers from the
// queue, and the requests that discard it.
TEST_F(EndToEndTest, OneClientsRoad) {
  auto client = Client();
  TqbStringList found;
  uint32_t start = clock_.Now();
  client->FindServers(found, 3000);
  EXPECT_EQ(clock_.Now() - start, 3000u);
  EXPECT_EQ(found.Count(), 0);

  ASSERT_EQ(client->AttachToServer("", "", ""), kqbResSuccess);
  const uint32_t db = OpenDatabase(*client);
  ASSERT_NE(db, 0u);
  BuildCards(*client, db);
  const uint32_t cursor = OpenCards(*client, db);
  ASSERT_NE(cursor, 0u);
  const uint32_t other = OpenCards(*client, db);
  ASSERT_NE(other, 0u);

  // 5000 bytes of memo: three packets, both of the server's acknowledgements
  // consumed; read back in a reply of three packets that the client
  // acknowledges twice.
  auto server_in = CountServerPackets(*client);
  auto client_in = CountClientPackets(*client);
  const uint32_t blob =
      AskId(*client, qbrqCreateBLOB, RequestBuilder(kqbBlobCursorSize).Id(kqbBlobCursor, cursor));
  Bytes memo(5000);
  for (size_t i = 0; i < memo.size(); ++i) memo[i] = static_cast<uint8_t>('a' + i % 26);
  ASSERT_EQ(Ask(*client, qbrqWriteBLOB,
                RequestBuilder(kqbWriteBlobData)
                    .Id(kqbBlobCursor, cursor)
                    .U32(kqbBlobNumber, blob)
                    .Int(kqbWriteBlobOffset, 0)
                    .Int(kqbWriteBlobLength, 5000)
                    .Data(kqbWriteBlobData, memo)),
            kqbResSuccess);
  EXPECT_EQ(server_in->packets[qbrqWriteBLOB], 3);
  EXPECT_EQ(client_in->acks, 2);
  EXPECT_TRUE(client->ReplyQueue().IsEmpty());
  Bytes read;
  ASSERT_EQ(Ask(*client, qbrqReadBLOB,
                RequestBuilder(kqbReadBlobSize)
                    .Id(kqbBlobCursor, cursor)
                    .U32(kqbBlobNumber, blob)
                    .Int(kqbReadBlobOffset, 0)
                    .Int(kqbReadBlobLength, 5000),
                &read, 5004),
            kqbResSuccess);
  ASSERT_EQ(read.size(), 5004u);
  EXPECT_EQ(platform::LoadI32LE(read.data() + kqbReadBlobReplyCount), 5000);
  EXPECT_EQ(Bytes(read.begin() + kqbReadBlobReplyData, read.end()), memo);
  EXPECT_EQ(server_in->acks, 2);

  // Inserts: the change, the re-read and the bookmark come back together.
  Bytes reply;
  ASSERT_EQ(Ask(*client, qbrqRecordInsert, Change(cursor, Card(10, "Cedar", blob)), &reply, 0),
            kqbResSuccess);
  ASSERT_EQ(Ask(*client, qbrqRecordInsert, Change(cursor, Card(20, "alder")), &reply, 0),
            kqbResSuccess);

  // Get next, then its bookmark from the queue: no packet goes out.
  ASSERT_EQ(Ask(*client, qbrqSetToBegin, CursorOnly(cursor)), kqbResSuccess);
  EXPECT_TRUE(client->ReplyQueue().IsEmpty());
  ASSERT_EQ(Ask(*client, qbrqRecordGetNext, Fetch(cursor), &reply, RecLen()), kqbResSuccess);
  EXPECT_EQ(IdOf(reply), 10);
  int sent = server_in->all;
  Bytes bookmark;
  ASSERT_EQ(Ask(*client, qbrqGetBookmark, GetBookmark(cursor), &bookmark, BmSize()), kqbResSuccess);
  EXPECT_EQ(server_in->all, sent);
  EXPECT_EQ(static_cast<int32_t>(bookmark.size()), BmSize());
  EXPECT_EQ(DecodeBookmark(bookmark).key, KeyOf(Card(10, "")));
  // Asked again, it goes to the server, which gives the same bookmark.
  Bytes again;
  ASSERT_EQ(Ask(*client, qbrqGetBookmark, GetBookmark(cursor), &again, BmSize()), kqbResSuccess);
  EXPECT_EQ(server_in->all, sent + 1);
  EXPECT_EQ(again, bookmark);

  // A bookmark request of another cursor discards the queued part.
  ASSERT_EQ(Ask(*client, qbrqRecordGetNext, Fetch(cursor), &reply, RecLen()), kqbResSuccess);
  EXPECT_EQ(IdOf(reply), 20);
  sent = server_in->all;
  ASSERT_EQ(Ask(*client, qbrqSetToBegin, CursorOnly(other)), kqbResSuccess);
  ASSERT_EQ(Ask(*client, qbrqRecordGetNext, Fetch(other), &reply, RecLen()), kqbResSuccess);
  ASSERT_EQ(Ask(*client, qbrqGetBookmark, GetBookmark(cursor), &again, BmSize()), kqbResSuccess);
  EXPECT_EQ(server_in->all, sent + 3);
  EXPECT_TRUE(client->ReplyQueue().IsEmpty());
  EXPECT_EQ(DecodeBookmark(again).key, KeyOf(Card(20, "")));

  // A request of another code discards it too.
  ASSERT_EQ(Ask(*client, qbrqRecordGetPrev, Fetch(cursor), &reply, RecLen()), kqbResSuccess);
  EXPECT_EQ(IdOf(reply), 10);
  sent = server_in->all;
  ASSERT_EQ(Ask(*client, qbrqSetToEnd, CursorOnly(cursor)), kqbResSuccess);
  EXPECT_TRUE(client->ReplyQueue().IsEmpty());
  ASSERT_EQ(Ask(*client, qbrqGetBookmark, GetBookmark(cursor), &again, BmSize()), kqbResSuccess);
  EXPECT_EQ(server_in->all, sent + 2);

  // After a modify the re-read answers a get without a lock from the queue,
  // but a get with lock 2 goes to the server.
  ASSERT_EQ(Ask(*client, qbrqSetToBegin, CursorOnly(cursor)), kqbResSuccess);
  ASSERT_EQ(Ask(*client, qbrqRecordGetNext, Fetch(cursor), &reply, RecLen()), kqbResSuccess);
  ASSERT_EQ(Ask(*client, qbrqRecordModify, Change(cursor, Card(10, "Cypress", blob)), &reply, 0),
            kqbResSuccess);
  sent = server_in->all;
  ASSERT_EQ(Ask(*client, qbrqRecordGet, Fetch(cursor, 0), &reply, RecLen()), kqbResSuccess);
  EXPECT_EQ(server_in->all, sent);
  EXPECT_EQ(reply, Card(10, "Cypress", blob));
  ASSERT_EQ(Ask(*client, qbrqRecordModify, Change(cursor, Card(10, "Cedar", blob)), &reply, 0),
            kqbResSuccess);
  sent = server_in->all;
  ASSERT_EQ(Ask(*client, qbrqRecordGet, Fetch(cursor, 2), &reply, RecLen()), kqbResSuccess);
  EXPECT_EQ(server_in->all, sent + 1);
  EXPECT_EQ(reply, Card(10, "Cedar", blob));
}

// Two clients share one server: a lock of one holds the other's locked get
// in retries every 100 ms inside its wait until the request's 10 s run out;
// the first one's end frees its lock; the last end writes the
// configuration, although the second client's database (never closed) is
// open on the data folder: its detach notice is served first.
TEST_F(EndToEndTest, TwoClientsShareTheServer) {
  auto first = Client();
  auto second = Client();
  ASSERT_EQ(first->AttachToServer("", "", ""), kqbResSuccess);
  ASSERT_EQ(second->AttachToServer("", "", ""), kqbResSuccess);
  const uint32_t db1 = OpenDatabase(*first);
  BuildCards(*first, db1);
  const uint32_t c1 = OpenCards(*first, db1);
  Bytes reply;
  ASSERT_EQ(Ask(*first, qbrqRecordInsert, Change(c1, Card(10, "Cedar")), &reply, 0), kqbResSuccess);
  const uint32_t db2 = OpenDatabase(*second);
  const uint32_t c2 = OpenCards(*second, db2);

  ASSERT_EQ(Ask(*first, qbrqSetToBegin, CursorOnly(c1)), kqbResSuccess);
  ASSERT_EQ(Ask(*first, qbrqRecordGetNext, Fetch(c1, 2), &reply, RecLen()), kqbResSuccess);
  ASSERT_EQ(Ask(*second, qbrqSetToBegin, CursorOnly(c2)), kqbResSuccess);
  ASSERT_EQ(Ask(*second, qbrqRecordGetNext, Fetch(c2), &reply, RecLen()), kqbResSuccess);

  qbServerDebugLog = 1;
  folder_.RestartLog();
  const uint32_t start = clock_.Now();
  EXPECT_EQ(Ask(*second, qbrqRecordGet, Fetch(c2, 2), &reply, RecLen()), kqbResRecordLocked);
  EXPECT_EQ(clock_.Now() - start, 10000u);
  qbServerDebugLog = 0;
  int retries = 0;
  for (const std::string& line : folder_.LogLines()) {
    retries += line.find("-- retrying until") != std::string::npos;
  }
  EXPECT_EQ(retries, 100);

  // The first client goes: its detach notice frees its lock before the
  // second one's next request runs.
  first.reset();
  EXPECT_EQ(qbEmbeddedServerUsers(), 1);
  EXPECT_FALSE(TableExists(kqbGeneralInfoTable));
  EXPECT_FALSE(TableExists(kqbAliasTable));
  ASSERT_EQ(Ask(*second, qbrqRecordGet, Fetch(c2, 2), &reply, RecLen()), kqbResSuccess);
  EXPECT_EQ(IdOf(reply), 10);

  second.reset();
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  EXPECT_TRUE(TableExists(kqbGeneralInfoTable));
  EXPECT_TRUE(TableExists(kqbAliasTable));
}

}  // namespace
}  // namespace qbtest
