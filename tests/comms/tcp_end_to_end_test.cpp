// End to end over TCP on 127.0.0.1: a server (engine, command handler, TCP
// server comms engine) on a thread of its own running the general loop, and
// on the test's thread a client talking through a TCP client protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comms/command_handler.h"
#include "comms/database_requests.h"
#include "comms/handler_engine.h"
#include "comms/message_queue.h"
#include "comms/packets.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/server_comms_engine.h"
#include "comms/table_requests.h"
#include "comms/winsock_protocol.h"
#include "foundation/client_configuration.h"
#include "foundation/engine_ids.h"
#include "platform/byte_order.h"
#include "platform/window_messages.h"
#include "server/engine/server_engine.h"
#include "server/storage/table_file.h"
#include "tests/comms/comms_test_support.h"

namespace {

using qbtest::Bytes;
using qbtest::Reply;

int32_t PortField(uint16_t port) {
  return ((port >> 8) & 0xFF) | ((port & 0xFF) << 8);
}

constexpr size_t kBigRecord = 3000;
constexpr int32_t kBigById = 1;

// The table "big": Id Int32, Text ZStr, index 1 "ById"; the text as long as
// makes a record of exactly kBigRecord bytes.
std::unique_ptr<TqbServerDataDict> BigDictionary() {
  for (int32_t text = static_cast<int32_t>(kBigRecord); text > 2900; --text) {
    auto d = std::make_unique<TqbServerDataDict>(4096);
    d->NameTable("big");
    d->DefineField("Id", "", qbfldInt32, 0, 0, true);
    d->DefineField("Text", "", qbfldZStr, text, 0, false);
    const int32_t by_id[] = {0};
    d->DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
    if (d->RecordByteCount() == static_cast<int32_t>(kBigRecord)) return d;
  }
  ADD_FAILURE() << "no text length makes a record of " << kBigRecord << " bytes";
  return nullptr;
}

// Its one record: Id 7 and a text that fills the field.
Bytes BigRecord(const TqbServerDataDict& d) {
  Bytes record(kBigRecord);
  d.BlankRecord(record.data());
  uint8_t id[4];
  platform::StoreI32LE(id, 7);
  d.WriteFieldValue(0, record.data(), id);
  Bytes text(static_cast<size_t>(d.LengthOfField(1)), 0);
  for (size_t i = 0; i + 1 < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  d.WriteFieldValue(1, record.data(), text.data());
  return record;
}

// Builds "big" in |folder| with its record, through a client of its own.
void BuildBigTable(TqbServerEngine& engine, const std::string& folder, const TqbServerDataDict& d) {
  const auto maker = static_cast<int32_t>(qbNewId());
  uint32_t hash = 0;
  uint32_t db = 0;
  uint32_t cursor = 0;
  ASSERT_EQ(engine.AttachServer(maker, "maker", "", hash), kqbResSuccess);
  ASSERT_EQ(engine.DatabaseOpenNoAlias(maker, folder, kqbOpenReadWrite, kqbShareShared, db),
            kqbResSuccess);
  ASSERT_EQ(engine.BuildTable(db, false, d, "big"), kqbResSuccess);
  ASSERT_EQ(
      engine.OpenTable(db, "big", "", kBigById, kqbOpenReadWrite, kqbShareShared, nullptr, cursor),
      kqbResSuccess);
  Bytes record = BigRecord(d);
  ASSERT_EQ(engine.RecordInsert(cursor, 0, record), kqbResSuccess);
  ASSERT_EQ(engine.DetachServer(maker), kqbResSuccess);
}

// The server's engine face, which notes the clients it detaches.
class NotingFace : public TqbHandlerEngineImpl {
 public:
  NotingFace(TqbServerEngine& engine, std::function<void(int32_t)> note)
      : TqbHandlerEngineImpl(engine), note_(std::move(note)) {}
  TqbResult DetachServer(int32_t client_id) override {
    note_(client_id);
    return TqbHandlerEngineImpl::DetachServer(client_id);
  }

 private:
  std::function<void(int32_t)> note_;
};

// A server on a thread of its own. |prepare| runs there on the engine before
// the comms engine starts; the loop then waits on the transport's and the
// notify window and runs the general loop until the object goes.
class ServerThread {
 public:
  // |wire|, when given, runs on the server's thread once the comms engine
  // is made (a test changes its transport's events there).
  explicit ServerThread(std::function<void(TqbServerEngine&)> prepare,
                        std::function<void(TqbServerCommsEngine&)> wire = {})
      : prepare_(std::move(prepare)), wire_(std::move(wire)), thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return ready_; });
  }
  ~ServerThread() {
    stop_ = true;
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // The listening port; 0 when the server could not start.
  uint16_t Port() const { return port_; }
  // The clients detached so far.
  std::vector<int32_t> Detached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return detached_;
  }
  // The bytes the server's request queue holds in messages being
  // assembled (the queue locks its lists itself).
  size_t IncompleteBytes() const {
    TqbServerCommsEngine* comms = comms_.load();
    return comms != nullptr ? comms->RequestQueue().IncompleteBytes() : 0;
  }

 private:
  void Run() {
    try {
      TqbServerEngine engine;
      prepare_(engine);
      NotingFace face(engine, [this](int32_t client) {
        std::lock_guard<std::mutex> lock(mutex_);
        detached_.push_back(client);
      });
      TqbServerCommsEngine comms("TcpServer", qbMakeTCPIPProtocol);
      if (wire_) wire_(comms);
      std::unique_ptr<TqbServerCommandHandler> handler;
      platform::Window notify([&](const platform::Message& message) {
        if (message.message == qbwmMessageWaiting && handler) handler->ServeRequests();
        return platform::LResult{0};
      });
      handler = std::make_unique<TqbServerCommandHandler>(face, comms);
      comms.SetNotifyWindow(notify.id());
      comms.Start();
      comms_ = &comms;
      Started(static_cast<TqbWinsockProtocol&>(comms.Protocol()).ListeningPort());
      const platform::WindowId windows[] = {comms.Protocol().Window(), notify.id()};
      while (!stop_) {
        platform::WaitMessage(windows, 50);
        platform::ProcessMessages();
      }
      comms_ = nullptr;
      handler.reset();
    } catch (const std::exception& e) {
      comms_ = nullptr;
      ADD_FAILURE() << "the server thread ended with: " << e.what();
      Started(0);
    }
  }
  void Started(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) return;
    port_ = port;
    ready_ = true;
    started_.notify_all();
  }

  std::function<void(TqbServerEngine&)> prepare_;
  std::function<void(TqbServerCommsEngine&)> wire_;
  std::atomic<TqbServerCommsEngine*> comms_{nullptr};
  mutable std::mutex mutex_;
  std::condition_variable started_;
  bool ready_ = false;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stop_{false};
  std::vector<int32_t> detached_;
  std::thread thread_;  // last: it starts once everything else stands
};

// A client on the test's thread: a TCP client protocol, requests as a client
// sends them, whole replies back.
class TcpClient {
 public:
  TcpClient() : protocol_(std::make_unique<TqbTCPIPProtocol>("TestClient", false)) {
    protocol_->SetOnReceive([this](TqbBaseCommsProtocol&, uint32_t, uint8_t* data, size_t n) {
      packets_.emplace_back(data, data + n);
      return true;
    });
    protocol_->SetOnConnectionLost([this](TqbBaseCommsProtocol&, uint32_t) { lost_ = true; });
  }

  TqbTCPIPProtocol& protocol() { return *protocol_; }
  uint32_t connection() const { return connection_; }
  bool lost() const { return lost_; }

  bool Connect() {
    connection_ = protocol_->ConnectTo("127.0.0.1");
    return connection_ != 0;
  }
  // Sends request |code| (header client id |client_id|) and waits, at most
  // about 20 s, for its whole reply.
  Reply Request(uint32_t code, uint32_t client_id, std::span<const uint8_t> data) {
    packets_.clear();
    for (const Bytes& packet : qbtest::RequestPackets(code, client_id, data)) {
      protocol_->SendData(connection_, packet.data(), packet.size());
    }
    for (int round = 0; round < 400 && !lost_ && !ReplyWhole(); ++round) {
      platform::WaitMessage({protocol_->Window()}, 50);
      protocol_->Poll();
    }
    EXPECT_TRUE(ReplyWhole()) << "no whole reply to request " << code;
    if (!ReplyWhole()) return Reply{};
    std::vector<Reply> replies = qbtest::DecodeReplies(packets_);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies[0];
  }
  void Close() { protocol_.reset(); }
  // Attaches (request 11) and takes the reply's key; the client id, 0 on
  // failure (a test failure too).
  uint32_t Attach(std::string_view name) {
    Bytes attach(kqbAttachRequestSize);
    qbStoreAttachRequest(attach.data(), TqbAttachRequest{std::string(name), ""});
    const Reply attached = Request(qbrqAttachServer2, 0, attach);
    TqbAttachReply reply;
    EXPECT_EQ(attached.error, kqbResSuccess);
    if (attached.error != kqbResSuccess || !qbLoadAttachReply(attached.data, reply)) return 0;
    protocol_->SetKeySeed(reply.key_code);
    return reply.client_id;
  }
  // Sends one packet as it stands (scrambled by the transport).
  void SendPacket(const Bytes& packet) {
    protocol_->SendData(connection_, packet.data(), packet.size());
  }
  // Waits, at most about 20 s, until the server has hung up.
  bool WaitLost() {
    for (int round = 0; round < 400 && !lost_; ++round) {
      platform::WaitMessage({protocol_->Window()}, 50);
      protocol_->Poll();
    }
    return lost_;
  }

 private:
  bool ReplyWhole() const {
    return !packets_.empty() && packets_.back().size() >= kqbPacketHeaderSize &&
           packets_.back()[kqbHdrLastPacket] == 1;
  }

  std::unique_ptr<TqbTCPIPProtocol> protocol_;
  uint32_t connection_ = 0;
  std::vector<Bytes> packets_;
  bool lost_ = false;
};

class TcpEndToEndTest : public testing::Test {
 protected:
  TcpEndToEndTest() : saved_(qbClientConfig), saved_debug_log_(qbServerDebugLog.load()) {
    qbClientConfig.tcp_port = 0;
    qbServerDebugLog = 0;
  }
  ~TcpEndToEndTest() override {
    qbClientConfig = saved_;
    qbServerDebugLog = saved_debug_log_;
  }

  TqbClientConfig saved_;
  uint8_t saved_debug_log_;
  qbtest::ScratchDataFolder folder_;
};

TEST_F(TcpEndToEndTest, AClientAttachesOpensATableFetchesA3000ByteRecordAndItsCloseDetachesIt) {
  const std::unique_ptr<TqbServerDataDict> dict = BigDictionary();
  ASSERT_NE(dict, nullptr);
  const std::string folder = folder_.path().string();
  ServerThread server([&](TqbServerEngine& engine) { BuildBigTable(engine, folder, *dict); });
  ASSERT_NE(server.Port(), 0);
  qbClientConfig.tcp_port = PortField(server.Port());
  TcpClient client;
  ASSERT_TRUE(client.Connect());

  // Attach: never scrambled; the reply gives the client id and the key.
  Bytes attach(kqbAttachRequestSize);
  qbStoreAttachRequest(attach.data(), TqbAttachRequest{"tcp tester", ""});
  const Reply attached = client.Request(qbrqAttachServer2, 0, attach);
  ASSERT_EQ(attached.error, kqbResSuccess);
  TqbAttachReply reply;
  ASSERT_TRUE(qbLoadAttachReply(attached.data, reply));
  EXPECT_EQ(reply.secure, 0);
  ASSERT_NE(reply.key_code, 0u);
  const uint32_t client_id = reply.client_id;
  client.protocol().SetKeySeed(reply.key_code);

  // The first scrambled request proves that both ends hold the same key.
  const Reply checked = client.Request(qbrqCheckSecureComms, client_id, {});
  EXPECT_EQ(checked.code, qbrqCheckSecureComms);
  EXPECT_EQ(checked.error, kqbResSuccess);
  EXPECT_EQ(checked.client_id, client_id);

  // A database on the folder, the table on ById.
  const Reply opened = client.Request(qbrqDatabaseOpenNoAlias, client_id,
                                      qbtest::RequestBuilder(kqbDatabaseOpenPathSize)
                                          .ShortStr(kqbDatabaseOpenPath, 219, folder)
                                          .Byte(kqbDatabaseOpenPathMode, kqbOpenReadWrite)
                                          .Byte(kqbDatabaseOpenPathShare, kqbShareShared));
  ASSERT_EQ(opened.error, kqbResSuccess);
  ASSERT_EQ(opened.data.size(), 4u);
  const uint32_t db = platform::LoadU32LE(opened.data.data());
  const Reply table = client.Request(qbrqOpenTable, client_id,
                                     qbtest::RequestBuilder(kqbOpenTableSize)
                                         .Id(kqbOpenTableDatabase, db)
                                         .ShortStr(kqbOpenTableName, 31, "big")
                                         .Int(kqbOpenTableIndexNumber, kBigById)
                                         .Byte(kqbOpenTableMode, kqbOpenReadWrite)
                                         .Byte(kqbOpenTableShare, kqbShareShared));
  ASSERT_EQ(table.error, kqbResSuccess);
  EXPECT_EQ(table.is_stream, 1);
  ASSERT_GE(table.data.size(), 8u);
  const uint32_t cursor = platform::LoadU32LE(table.data.data());
  EXPECT_EQ(platform::LoadI32LE(table.data.data() + table.data.size() - 4), kBigById);

  // The record comes back whole, with its bookmark, over two packets.
  const int32_t bookmark_size = 20 + dict->KeyLengthOfIndex(kBigById);
  const Reply fetched =
      client.Request(qbrqRecordGetNext, client_id,
                     qbtest::RequestBuilder(kqbFetchRequestSize)
                         .Id(kqbFetchCursor, cursor)
                         .Int(kqbFetchRecordLength, static_cast<int32_t>(kBigRecord))
                         .Int(kqbFetchBmSize, bookmark_size)
                         .Byte(kqbFetchLockType, 0));
  EXPECT_EQ(fetched.code, qbcmCompoundReply);
  EXPECT_EQ(fetched.error, kqbResSuccess);
  EXPECT_EQ(fetched.packet_sizes.size(), 2u);
  const std::vector<qbtest::SubReply> entries = qbtest::DecodeCompound(fetched.data);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, qbrqRecordGetNext);
  EXPECT_EQ(entries[0].error, kqbResSuccess);
  EXPECT_EQ(entries[0].data, BigRecord(*dict));
  EXPECT_EQ(entries[1].code, qbrqGetBookmark);
  EXPECT_EQ(entries[1].error, kqbResSuccess);
  EXPECT_EQ(entries[1].data.size(), static_cast<size_t>(bookmark_size));

  // Closing the client drops the connection: the server queues request 4,
  // which detaches the client.
  client.Close();
  std::vector<int32_t> detached;
  for (int round = 0; round < 400 && detached.empty(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    detached = server.Detached();
  }
  EXPECT_EQ(detached, std::vector<int32_t>{static_cast<int32_t>(client_id)});
}

// A packet of message |code| for client |client_id|: |data| behind a header
// with the flags and the total given (the total may claim more than comes).
Bytes RawPacket(uint32_t code, uint32_t client_id, uint32_t total, bool first, bool last,
                const Bytes& data) {
  Bytes packet(kqbPacketHeaderSize + data.size());
  TqbPacketHeader head;
  head.message_id = code;
  head.packet_length = static_cast<uint32_t>(packet.size());
  head.total_length = total;
  head.client_id = client_id;
  head.retry_period = kqbRequestRetryPeriod;
  head.first_packet = first ? 1 : 0;
  head.last_packet = last ? 1 : 0;
  qbStorePacketHeader(packet.data(), head);
  std::copy(data.begin(), data.end(), packet.begin() + kqbPacketHeaderSize);
  return packet;
}

// Polls |done| every 10 ms, at most about 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (int round = 0; round < 2000; ++round) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(TcpEndToEndTest, WhatAMessageBeingAssembledHoldsFollowsTheBytesAndGoesWithItsConnection) {
  ServerThread server([](TqbServerEngine&) {});
  ASSERT_NE(server.Port(), 0);
  qbClientConfig.tcp_port = PortField(server.Port());
  const Bytes chunk(qbPacketData, 0x5A);

  // A stranger may not begin a message in packets, attach request or not:
  // it is hung up at once and the server holds nothing of it.
  for (const uint32_t code : {qbrqAttachServer, qbrqAttachServer2}) {
    SCOPED_TRACE(code);
    TcpClient stranger;
    ASSERT_TRUE(stranger.Connect());
    stranger.SendPacket(RawPacket(code, 0, 1 << 30, true, false, chunk));
    EXPECT_TRUE(stranger.WaitLost());
    EXPECT_EQ(server.IncompleteBytes(), 0u);
  }

  // An attached client's message in packets holds at most twice what has
  // come of it, whatever its total claims; it goes with the connection.
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  const uint32_t id = client.Attach("assembler");
  ASSERT_NE(id, 0u);
  client.SendPacket(RawPacket(qbrqWriteBLOB, id, 0x7FFFFFFF, true, false, chunk));
  size_t sent = chunk.size();
  for (int i = 0; i < 60; ++i) {
    client.SendPacket(RawPacket(qbrqWriteBLOB, id, 0x7FFFFFFF, false, false, chunk));
    sent += chunk.size();
  }
  ASSERT_TRUE(Eventually([&] { return server.IncompleteBytes() >= sent; }));
  EXPECT_LE(server.IncompleteBytes(), 2 * sent);
  // A new message of the client frees the one it left unfinished.
  client.SendPacket(RawPacket(qbrqWriteBLOB, id, 0x7FFFFFFF, true, false, chunk));
  ASSERT_TRUE(Eventually([&] { return server.IncompleteBytes() < sent; }));
  EXPECT_GE(server.IncompleteBytes(), chunk.size());
  client.Close();
  EXPECT_TRUE(Eventually([&] { return server.IncompleteBytes() == 0; }));
  // Its detach notice follows those of the strangers' connections.
  EXPECT_TRUE(Eventually([&] {
    const std::vector<int32_t> detached = server.Detached();
    return !detached.empty() && detached.back() == static_cast<int32_t>(id);
  }));

  // The server serves on.
  TcpClient next;
  ASSERT_TRUE(next.Connect());
  EXPECT_NE(next.Attach("next"), 0u);
}

TEST_F(TcpEndToEndTest, ACompoundMessageFromAClientIsRefusedWith9986NeverSplit) {
  ServerThread server([](TqbServerEngine&) {});
  ASSERT_NE(server.Port(), 0);
  qbClientConfig.tcp_port = PortField(server.Port());
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  const uint32_t id = client.Attach("compounder");
  ASSERT_NE(id, 0u);
  // Two parts that would each be a request of their own: a session and a
  // detach.
  Bytes chain(2 * kqbSubReplyHeadSize);
  qbPackSubReply(chain.data(), qbrqSessionAdd, 0, 0, nullptr, 0);
  qbPackSubReply(chain.data() + kqbSubReplyHeadSize, qbrqDetachServer, 0, 0, nullptr, 0);
  const Reply refused = client.Request(qbcmCompoundReply, id, chain);
  EXPECT_EQ(refused.code, qbcmCompoundReply);
  EXPECT_EQ(refused.error, kqbResInvalidParameter);
  EXPECT_TRUE(refused.data.empty());
  // No part ran: the client is still attached and answered.
  const Reply checked = client.Request(qbrqCheckSecureComms, id, {});
  EXPECT_EQ(checked.error, kqbResSuccess);
  EXPECT_TRUE(server.Detached().empty());
}

TEST_F(TcpEndToEndTest, AnExceptionInAnEventHandlerHangsUpItsConnectionAndTheServerServesOn) {
  constexpr uint32_t kFaulting = 0x7777;
  ServerThread server([](TqbServerEngine&) {}, [](TqbServerCommsEngine& comms) {
    // The engine's receive handler, made to raise for one message id.
    comms.Protocol().SetOnReceive(
        [&comms](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
          if (length >= 4 && platform::LoadU32LE(data) == kFaulting) {
            throw std::runtime_error("receive handler fault");
          }
          return comms.PacketReceived(id, data, length);
        });
  });
  ASSERT_NE(server.Port(), 0);
  qbClientConfig.tcp_port = PortField(server.Port());
  TcpClient bystander;
  ASSERT_TRUE(bystander.Connect());
  const uint32_t bystander_id = bystander.Attach("bystander");
  ASSERT_NE(bystander_id, 0u);
  TcpClient faulting;
  ASSERT_TRUE(faulting.Connect());
  faulting.SendPacket(RawPacket(kFaulting, 0, 0, true, true, {}));
  EXPECT_TRUE(faulting.WaitLost());
  // Its connection went the way of a lost one; the log says why.
  bool noted = false;
  for (const std::string& line : folder_.LogLines()) {
    noted = noted || (line.find("Hanging up connection") != std::string::npos &&
                      line.find("receive handler fault") != std::string::npos);
  }
  EXPECT_TRUE(noted);
  // The others are served, and new clients too.
  EXPECT_EQ(bystander.Request(qbrqCheckSecureComms, bystander_id, {}).error, kqbResSuccess);
  TcpClient next;
  ASSERT_TRUE(next.Connect());
  EXPECT_NE(next.Attach("next"), 0u);
  EXPECT_FALSE(bystander.lost());
}

}  // namespace
