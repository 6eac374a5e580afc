// The client tests' fixture over the embedded server.
#include "tests/client/client_server_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "comms/base_protocol.h"
#include "comms/client_settings.h"
#include "comms/embedded_server_lease.h"
#include "comms/packets.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "platform/byte_order.h"
#include "platform/settings_store.h"

namespace qbtest {

namespace {

// The client's logical type of each engine type the kClient shape uses.
uint16_t ClientTypeOf(int32_t engine_type) {
  // An engine type with no row fails the test but does not stop it: the caller goes on with
  // fldUNKNOWN. A field type added to the kClient shape needs its row here.
  static constexpr struct {
    int32_t engine;
    uint16_t client;
  } kTypes[] = {{qbfldInt32, fldINT32}, {qbfldZStr, fldZSTRING}};
  for (const auto& row : kTypes) {
    if (row.engine == engine_type) return row.client;
  }
  ADD_FAILURE() << "no client type for engine type " << engine_type;
  return fldUNKNOWN;
}

}  // namespace

// The table descriptor ends up pointing into this object's own arrays, so the object has to
// outlive each use of it, and a plain copy would still point at the original's arrays.
CardsDesc::CardsDesc() {
  const std::span<const CardField> shape = CardFields(CardsShape::kClient);
  int32_t checked = 0;
  for (size_t i = 0; i < shape.size() && i < std::size(fields); ++i) {
    std::strcpy(fields[i].szName, shape[i].name);
    // The client numbers fields from 1 while the shape's rows count from 0, so row 0 becomes field
    // 1.
    fields[i].iFldNum = static_cast<uint16_t>(i + 1);
    fields[i].iFldType = ClientTypeOf(shape[i].type);
    fields[i].iUnits1 = static_cast<int16_t>(shape[i].units);
    // The number of the last required row is kept; 0 would mean that no row is required.
    if (shape[i].required) checked = static_cast<int32_t>(i + 1);
  }
  // The required field's two descriptors: the first one counts.
  checks[0].iFldNum = static_cast<uint16_t>(checked);
  checks[0].bRequired = 1;
  checks[1].iFldNum = static_cast<uint16_t>(checked);
  checks[1].bRequired = 0;
  const std::vector<CardIndex>& keys = CardIndexes(CardsShape::kClient);
  for (size_t i = 0; i < keys.size() && i < std::size(indexes); ++i) {
    std::strcpy(indexes[i].szName, keys[i].name);
    indexes[i].iFldsInKey = static_cast<uint16_t>(keys[i].fields.size());
    for (size_t k = 0; k < keys[i].fields.size(); ++k) {
      // Key fields are shape positions from 0, so they move up by one to match iFldNum: position 1
      // becomes field 2.
      indexes[i].aiKeyFld[k] = static_cast<uint16_t>(keys[i].fields[k] + 1);
    }
    // The shape says whether duplicates are allowed and the descriptor says the opposite, so the
    // flag is turned round.
    indexes[i].bUnique = keys[i].allows_duplicates ? 0 : 1;
    indexes[i].bCaseInsensitive = keys[i].case_insensitive ? 1 : 0;
  }
  std::strcpy(table.szTblName, "cards.qbd");
  table.iFldCount = static_cast<uint16_t>(shape.size());
  table.pfldDesc = fields;
  table.iValChkCount = 2;
  table.pvchkDesc = checks;
  table.iIdxCount = static_cast<uint16_t>(keys.size());
  table.pidxDesc = indexes;
}

// The cursor's own dictionary places the fields, so the record fits the table as the server
// described it to this cursor.
std::vector<uint8_t> CardRecord(TqbClientCursor& cursor, int32_t id, const std::string& note) {
  const TqbDataDictionary& dictionary = cursor.Dictionary();
  CardBytes record = BlankCard(dictionary);
  SetCardInt(dictionary, record, kCardId, id);
  SetCardText(dictionary, record, kCardNote, note);
  return record;
}

TqbResult InsertCard(TQBClientDatabase& database, TqbClientCursor& cursor, int32_t id,
                     const std::string& note) {
  const std::vector<uint8_t> record = CardRecord(cursor, id, note);
  // The buffer holds the fixed part of the request and then the record's bytes. The writer stays
  // in scope until Request returns, since the exchange refers to its data.
  TqbRequestWriter request(kqbChangeRequestSize + record.size());
  request.Id(kqbChangeCursor, cursor.ServerCursorId())
      .Int(kqbChangeRecordLength, static_cast<int32_t>(record.size()))
      .Int(kqbChangeBmSize, static_cast<int32_t>(cursor.GetBookmarkSize()))
      .Byte(kqbChangeLockType, 0)
      .Bytes(kqbChangeRecord, record);
  TqbExchange exchange;
  exchange.code = qbrqRecordInsert;
  exchange.request = request.Data();
  return database.Request(exchange);
}

// The installed handler captures this object, so the counter must be destroyed while the engine
// still exists.
ReplyCounter::ReplyCounter(TqbClientCommsEngine& comms) : comms_(comms) {
  comms.Protocol().SetOnReceive(
      [this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
        // A packet too short for a header is not counted, but it still goes on to the engine like
        // the others.
        if (length >= kqbPacketHeaderSize) {
          const TqbPacketHeader head = qbLoadPacketHeader(data);
          // Acknowledgements are no replies, and a reply split over several packets counts once,
          // by its first packet: three packets add 1.
          if (head.message_id != qbcmPacketAck && head.first_packet != 0) {
            ++replies_[head.message_id];
            ++all_;
          }
        }
        return comms_.PacketReceived(id, data, length);
      });
}

ReplyCounter::~ReplyCounter() {
  // The new handler captures the engine and not this object, which is about to go.
  TqbClientCommsEngine& comms = comms_;
  comms.Protocol().SetOnReceive(
      [&comms](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
        return comms.PacketReceived(id, data, length);
      });
}

int ReplyCounter::Of(uint32_t code) const {
  const auto found = replies_.find(code);
  return found == replies_.end() ? 0 : found->second;
}

void ReplyCounter::Reset() {
  replies_.clear();
  // Both are cleared together, so All() stays the sum of the counts per code.
  all_ = 0;
}

namespace {

// The fixture that lives now (one at a time in a test program).
ClientServerTest* g_live_fixture = nullptr;

}  // namespace

ClientServerTest::ClientServerTest() {
  g_live_fixture = this;
  // The saved value stays unset when the variable was absent, which lets the destructor tell an
  // absent variable from an empty one.
  if (const char* saved = std::getenv("QB_SETTINGS_FILE")) saved_settings_file_ = saved;
  ::setenv("QB_SETTINGS_FILE", (folder_.path() / "client.ini").c_str(), 1);
  env_.server_settings_file.reset();
  qbClientConfig.user_name.clear();
  qbClientConfig.password.clear();
  qbClientConfig.default_server_name.clear();
  qbClientConfig.login_tries = 3;
}

ClientServerTest::~ClientServerTest() {
  // Sessions go first, while the settings and configuration they were made with are still in
  // place; the user count below can reach 0 only after that.
  sessions_.FreeAllItems();
  // The last session's end shut the embedded server down.
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);
  g_live_fixture = nullptr;
  if (saved_settings_file_) {
    ::setenv("QB_SETTINGS_FILE", saved_settings_file_->c_str(), 1);
  } else {
    ::unsetenv("QB_SETTINGS_FILE");
  }
  qbClientConfig = saved_config_;
  qbServerDebugLog = saved_debug_log_;
}

void ClientServerTest::UseServerSettings(const std::string& lines) {
  const std::filesystem::path file = folder_.path() / "server.set";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // name is handed on. A later call replaces the earlier lines.
  std::ofstream(file) << lines;
  env_.server_settings_file = file.string();
}

DBIResult ClientServerTest::DbiInitOverFixture(DBIEnv*) noexcept {
  // A static entry point has no fixture to work on, so it goes through the global; without one it
  // fails the test and returns an error code.
  if (g_live_fixture == nullptr) {
    ADD_FAILURE() << "DbiInitOverFixture without a live ClientServerTest";
    return kqbResEngineNotInitialized;
  }
  return g_live_fixture->InitEngine();
}

void ClientServerTest::SetServerNameSetting(const std::string& name) {
  platform::SettingsKey key;
  ASSERT_TRUE(key.Open(qbClientConfigKey(), true));
  ASSERT_TRUE(key.WriteString(kqbServerNameValue, name));
}

TQBClientDatabase* ClientServerTest::OpenScratchDatabase(TQBClientSession& session) {
  TBaseDatabase* database = nullptr;
  const std::string path = folder_.path().string();
  EXPECT_EQ(session.OpenDatabase(path.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                 nullptr, nullptr, database),
            kqbResSuccess);
  // A failed open leaves the pointer null and the cast passes that on, so callers check the
  // result.
  return dynamic_cast<TQBClientDatabase*>(database);
}

}  // namespace qbtest
