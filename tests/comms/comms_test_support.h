// The server-side test harness of the communications tests.
//
//   ScratchDataFolder  a folder of its own and the engine settings that name
//                      it (server log, configuration, tables), removed after
//   RecordingProtocol  a transport that records what the engine sends
//                      (datagrams, hang-ups, packets per connection) and
//                      delivers what a client would send; acks on or off,
//                      and the client side's acks on or off
//   RequestBuilder     request data written field by field at the layouts'
//                      named offsets
//   DecodeReplies      reply packets back into whole replies, every header
//                      byte checked (DecodeCompound: a compound reply's
//                      entries)
//   ServerHarness      a test clock, a scratch folder, a server engine, the
//                      server comms engine over a RecordingProtocol, the
//                      command handler and its notify window; requests sent
//                      as a client sends them, replies taken per client
//   CardTableTest      a harness with one attached client, a read-write
//                      database on the scratch folder and the kCursors
//                      cards table (tests/support/cards_table.h) holding
//                      the cards 10 "Cedar", 20 "alder", 30 "Birch", the
//                      client's cursor on ById before the first card: the
//                      cursor and record request tests
//   TableRequestsFixture  a harness with one attached client that has
//                      opened a read-write shared database on the scratch
//                      folder through request 0x0105, and the kRequests
//                      cards table built on demand: the database, table,
//                      BLOB, rebuild, session and transaction request tests
//
// The card fixtures build and check cards through the dictionary; what a
// test examines goes through requests, the engine is reached directly only
// to arrange a case or to look at the table afterwards.
//
// Everything runs on the test's thread under the harness's test clock.
#ifndef QB_TESTS_COMMS_COMMS_TEST_SUPPORT_H_
#define QB_TESTS_COMMS_COMMS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comms/base_protocol.h"
#include "comms/command_handler.h"
#include "comms/database_requests.h"
#include "comms/handler_engine.h"
#include "comms/packets.h"
#include "comms/rebuild_requests.h"
#include "comms/request_codes.h"
#include "comms/server_comms_engine.h"
#include "comms/table_requests.h"
#include "foundation/engine_settings.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "server/engine/server_engine.h"
#include "server/storage/table_file.h"
#include "tests/support/cards_table.h"
#include "tests/support/scratch_folder.h"

namespace qbtest {

using Bytes = std::vector<uint8_t>;

// ---- A data folder ------------------------------------------------------------------

class ScratchDataFolder {
 public:
  // Makes an empty scratch folder (tests/support/scratch_folder.h) and
  // starts the server log there. The folder goes with its ScratchFolder.
  ScratchDataFolder();
  ScratchDataFolder(const ScratchDataFolder&) = delete;
  ScratchDataFolder& operator=(const ScratchDataFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  // Engine settings whose data folder is this one (the engine's default
  // cache ceiling).
  TqbEngineSettings Settings() const { return TqbEngineSettings{.data_folder = path().string()}; }
  // Empties the server log (a new start line).
  void RestartLog();
  // The log's lines after its start line, each without its 13-character
  // tick column.
  std::vector<std::string> LogLines() const;

 private:
  ScratchFolder folder_{"qb_comms"};
};

// ---- A recording transport -------------------------------------------------------------

class RecordingProtocol : public TqbBaseCommsProtocol {
 public:
  RecordingProtocol(std::string_view name, bool is_server, bool needs_acks);

  void PrepareEndpoint() override { ++prepared; }
  uint32_t ConnectTo(std::string_view) override { return 0; }
  // Records the id, raises the connection-lost event, drops the connection.
  void HangUp(uint32_t connection_id) override;
  void StartListening() override { ++listening; }
  void AfterConnect(uint32_t) override {}
  // Records the message as the engine gave it (unscrambled). When the
  // client acks and this is a non-last reply packet to a live connection,
  // the client's acknowledgement arrives before the call returns (as on the
  // single-user transport).
  void SendData(uint32_t connection_id, const uint8_t* data, size_t length) override;
  void StartDatagramReceive() override {}
  void SendDatagram(std::string_view name, const uint8_t* data, size_t length) override;
  void StopDatagramReceive() override {}

  // A new connection (the connection-made event raised); its id.
  uint32_t Connect();
  // Delivers |message| from |connection_id| as the client's transport would:
  // scrambled with |key| (default: this transport's), then DoReceive.
  bool Deliver(uint32_t connection_id, Bytes message);
  bool Deliver(uint32_t connection_id, Bytes message, const TqbKeyStream& key);

  struct Sent {
    uint32_t connection_id;
    Bytes bytes;
  };
  struct Datagram {
    std::string to;
    Bytes bytes;
  };
  std::vector<Sent> sent;
  std::vector<Datagram> datagrams;
  std::vector<uint32_t> hung_up;
  int prepared = 0;
  int listening = 0;
  bool client_acks = true;
  // Called at each SendData before it records (a test looks at the
  // server's state at the moment a reply goes out).
  std::function<void()> on_send;
};

// ---- Requests ---------------------------------------------------------------------------

// Request data written field by field (little-endian) at given offsets; the
// data grows to hold what is written. Starts as |size| zero bytes.
class RequestBuilder {
 public:
  explicit RequestBuilder(size_t size = 0) : bytes_(size, 0) {}

  RequestBuilder& Id(size_t offset, uint32_t value) { return U32(offset, value); }
  RequestBuilder& U32(size_t offset, uint32_t value);
  RequestBuilder& Int(size_t offset, int32_t value);
  RequestBuilder& Byte(size_t offset, uint8_t value);
  // A short string field of 1 + |width| bytes (the text cut to |width|).
  RequestBuilder& ShortStr(size_t offset, size_t width, std::string_view text);
  RequestBuilder& Data(size_t offset, std::span<const uint8_t> data);
  RequestBuilder& Append(std::span<const uint8_t> data) { return Data(bytes_.size(), data); }

  const Bytes& bytes() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }  // NOLINT

 private:
  void Grow(size_t end);
  Bytes bytes_;
};

// The packets a client sends for request |code|: header client id
// |client_id|, retry period 10000, the split rule of comms/packets.h.
std::vector<Bytes> RequestPackets(uint32_t code, uint32_t client_id, std::span<const uint8_t> data,
                                  bool is_stream = false);

// ---- Replies ----------------------------------------------------------------------------

struct Reply {
  uint32_t code = 0;
  uint32_t client_id = 0;
  uint16_t error = 0;
  uint16_t retry_period = 0;
  uint8_t is_stream = 0;
  uint8_t reply_mark = 0;
  Bytes data;
  std::vector<size_t> packet_sizes;  // data bytes of each packet
};

// Whole messages from |packets| (in the order sent). Every packet is checked
// against its message byte for byte: its packet length, the first flag only
// on the first, the last flag only on the last, the same id, total, client
// id, error, retry period, stream flag and mark throughout, the total equal
// to the data. A violation fails the test; a message whose last packet is
// missing fails it too.
std::vector<Reply> DecodeReplies(const std::vector<Bytes>& packets);

struct SubReply {
  uint32_t code = 0;
  uint16_t error = 0;
  uint8_t is_stream = 0;
  Bytes data;
};

// The entries of a compound reply's data, each head checked (a length of at
// least 12 within the data, reserved byte 0); a violation fails the test.
std::vector<SubReply> DecodeCompound(std::span<const uint8_t> data);

// ---- The harness -----------------------------------------------------------------------

struct HarnessOptions {
  bool acks = false;  // the transport needs acks
  // Rows served besides the system's families (test families).
  std::vector<std::span<const TqbRequestRow>> extra_rows;
  // The engine face of the handler; default a TqbHandlerEngineImpl.
  std::function<std::unique_ptr<TqbHandlerEngine>(TqbServerEngine&)> make_face;
};

class ServerHarness {
 public:
  // In this order: test clock (at 1000), scratch folder, server engine,
  // face, server comms engine "TestServer" over a RecordingProtocol, notify
  // window, handler, Start. The trace is off (qbServerDebugLog := 0) until
  // SetTrace.
  explicit ServerHarness(HarnessOptions options = {});
  // Restores qbServerDebugLog; frees everything in reverse order.
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  platform::TestClock& clock() { return *clock_; }
  ScratchDataFolder& folder() { return *folder_; }
  TqbServerEngine& engine() { return *engine_; }
  TqbHandlerEngine& face() { return *face_; }
  TqbServerCommsEngine& comms() { return *comms_; }
  RecordingProtocol& protocol() { return *protocol_; }
  TqbServerCommandHandler& handler() { return *handler_; }
  platform::WindowId notify_window() const { return notify_->id(); }

  // The trace on or off (qbServerDebugLog); on also empties the log.
  void SetTrace(bool on);

  // A new connection, not attached.
  uint32_t Connect();
  // A new connection attached with request 0x000B (asserted to succeed);
  // its client id.
  uint32_t Attach(std::string_view client_name = "tester", std::string_view user = "");

  // Sends request |code| from connection |client| as its client would
  // (header client id: 0 for the attach requests, else the connection id;
  // scrambled with the server's key), then serves the notify window.
  void Send(uint32_t client, uint32_t code, std::span<const uint8_t> data = {},
            bool is_stream = false);
  // Send, then the one reply |client| got (a failure unless exactly one).
  Reply Request(uint32_t client, uint32_t code, std::span<const uint8_t> data = {},
                bool is_stream = false);
  // The replies sent to |client| since the last take, in order; the server's
  // acknowledgements are counted apart (AcksTo).
  std::vector<Reply> TakeReplies(uint32_t client);
  int AcksTo(uint32_t client) const;

  // Serves what the notify window has now (requests, due retry ticks).
  void Pump();
  // Lets |ms| of the test clock pass, serving the notify window whenever a
  // message or a timer of it falls due.
  void RunFor(uint32_t ms);

 private:
  std::unique_ptr<platform::TestClock> clock_;
  std::unique_ptr<ScratchDataFolder> folder_;
  uint8_t saved_debug_log_ = 0;
  std::unique_ptr<TqbServerEngine> engine_;
  std::unique_ptr<TqbHandlerEngine> face_;
  std::unique_ptr<TqbServerCommsEngine> comms_;
  RecordingProtocol* protocol_ = nullptr;
  std::unique_ptr<platform::Window> notify_;
  std::unique_ptr<TqbServerCommandHandler> handler_;
  std::map<uint32_t, size_t> taken_;  // packets of each client already taken
};

// ---- The cards fixtures ---------------------------------------------------------------

class CardTableTest : public testing::Test {
 protected:
  explicit CardTableTest(HarnessOptions options = {}) : h_(std::move(options)) {}

  void SetUp() override {
    client_ = h_.Attach();
    db_ = OpenDatabase(client_);
    ASSERT_EQ(h_.engine().BuildTable(db_, false, *dict_, "cards"), kqbResSuccess);
    cursor_ = OpenCursor(kById);
    for (const auto& [id, title] : {std::pair{10, "Cedar"}, {20, "alder"}, {30, "Birch"}}) {
      Bytes card = Card(id, title);
      ASSERT_EQ(h_.engine().RecordInsert(cursor_, 0, card), kqbResSuccess);
    }
    ASSERT_EQ(h_.engine().CursorSetToBegin(cursor_), kqbResSuccess);
  }

  // A read-write shared database of |client| on the scratch folder.
  uint32_t OpenDatabase(uint32_t client) {
    uint32_t db = 0;
    EXPECT_EQ(
        h_.engine().DatabaseOpenNoAlias(static_cast<int32_t>(client), h_.folder().path().string(),
                                        kqbOpenReadWrite, kqbShareShared, db),
        kqbResSuccess);
    return db;
  }
  // A new cursor on "cards" in |index| (of the client's database unless
  // another is given).
  uint32_t OpenCursor(int32_t index, int32_t open_mode = kqbOpenReadWrite, uint32_t db = 0) {
    uint32_t cursor = 0;
    EXPECT_EQ(h_.engine().OpenTable(db != 0 ? db : db_, "cards", "", index, open_mode,
                                    kqbShareShared, nullptr, cursor),
              kqbResSuccess);
    return cursor;
  }

  // ---- Cards ----------------------------------------------------------------------------

  int32_t RecLen() const { return dict_->RecordByteCount(); }
  // Bookmarks of a cursor on ById: the 20-byte head and the key.
  int32_t BmSize() const { return 20 + dict_->KeyLengthOfIndex(kById); }
  // A card record: Id, Title and Note set, the memo null.
  static Bytes Card(int32_t id, std::string_view title, std::string_view note = "") {
    return CursorCard(id, title, note);
  }
  static int32_t IdOf(std::span<const uint8_t> record) {
    return record.size() < 4 ? -1 : platform::LoadI32LE(record.data());
  }
  // The key of |record| in |index|.
  Bytes KeyOf(std::span<const uint8_t> record, int32_t index = kById) const {
    Bytes key(static_cast<size_t>(dict_->KeyLengthOfIndex(index)));
    dict_->MakeCompositeKey(index, record.data(), key.data());
    return key;
  }

  // ---- The engine's view ----------------------------------------------------------------

  // The Ids of the table in ById order (read through a cursor of its own).
  std::vector<int32_t> TableIds() {
    const uint32_t reader = OpenCursor(kById);
    std::vector<int32_t> ids;
    Bytes record(static_cast<size_t>(RecLen()));
    while (h_.engine().RecordGetNext(reader, 0, record) == kqbResSuccess) {
      ids.push_back(IdOf(record));
    }
    EXPECT_EQ(h_.engine().CursorClose(reader), kqbResSuccess);
    return ids;
  }
  // |cursor|'s current record (empty when it is on none).
  Bytes Current(uint32_t cursor) {
    Bytes record(static_cast<size_t>(RecLen()));
    if (h_.engine().RecordGet(cursor, 0, record) != kqbResSuccess) return {};
    return record;
  }
  // |cursor|'s bookmark as the engine makes it.
  Bytes Bookmark(uint32_t cursor) {
    Bytes bookmark(static_cast<size_t>(BmSize()));
    EXPECT_EQ(h_.engine().CursorGetBookmark(cursor, bookmark), kqbResSuccess);
    return bookmark;
  }
  // Moves |cursor| onto the card |id| (ById cursors).
  void MoveTo(uint32_t cursor, int32_t id) {
    const Bytes card = Card(id, "");
    Bytes record(static_cast<size_t>(RecLen()));
    ASSERT_EQ(h_.engine().RecordGetForKey(cursor, false, 1, 0, card, record), kqbResSuccess);
  }

  // ---- Requests -------------------------------------------------------------------------

  Reply Ask(uint32_t code, std::span<const uint8_t> data) {
    return h_.Request(client_, code, data);
  }

  std::unique_ptr<TqbServerDataDict> dict_ = CardsDictionary(CardsShape::kCursors);
  ServerHarness h_;
  uint32_t client_ = 0;
  uint32_t db_ = 0;
  uint32_t cursor_ = 0;
};

// A bookmark's fields (the layout the engine keeps for its bookmarks).
struct BookmarkFields {
  int32_t index;
  uint8_t position;
  uint8_t has_key;
  uint32_t reference;
  int32_t key_length;
  Bytes key;
};

inline BookmarkFields DecodeBookmark(std::span<const uint8_t> b) {
  EXPECT_GE(b.size(), 20u);
  if (b.size() < 20) return {};
  const auto key_length = platform::LoadI32LE(b.data() + 16);
  return BookmarkFields{
      platform::LoadI32LE(b.data() + 4),  b[8],       b[9],
      platform::LoadU32LE(b.data() + 12), key_length, Bytes(b.begin() + 20, b.end())};
}

// The lines of a trace without the hexadecimal rows of its blocks.
inline std::vector<std::string> TraceWithoutDumps(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    const bool dump = line.size() >= 3 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                      std::isxdigit(static_cast<unsigned char>(line[1])) && line[2] == ' ';
    if (!dump) kept.push_back(line);
  }
  return kept;
}

// ---- The request tests' cards --------------------------------------------------------

// The stream form of |dictionary|.
inline Bytes DictionaryForm(TqbDataDictionary& dictionary) {
  platform::MemoryStream stream;
  dictionary.WriteDictStream(stream);
  return Bytes(stream.Bytes().begin(), stream.Bytes().end());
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
    ASSERT_EQ(h_.engine().BuildTable(db_, false, *CardsDictionary(CardsShape::kRequests), name),
              kqbResSuccess);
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
    Bytes record = RequestCard(id, name);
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

#endif  // QB_TESTS_COMMS_COMMS_TEST_SUPPORT_H_
