// The client comms engine against a scripted server: a single-user server
// transport of the test's own that assembles requests, acknowledges packets
// and answers as each test says.
#include "comms/client_comms_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "comms/packets.h"
#include "comms/request_codes.h"
#include "foundation/client_configuration.h"
#include "foundation/elf_hash.h"
#include "platform/byte_order.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

constexpr uint32_t kServerSeed = 0x5EED1234;

struct Part {
  uint32_t code;
  uint16_t error;
  Bytes data;
};

// The data of a compound reply holding |parts|.
Bytes Compound(const std::vector<Part>& parts) {
  Bytes bytes;
  for (const Part& part : parts) {
    const size_t at = bytes.size();
    bytes.resize(at + kqbSubReplyHeadSize + part.data.size());
    qbPackSubReply(bytes.data() + at, part.code, part.error, 0,
                   part.data.empty() ? nullptr : part.data.data(),
                   static_cast<uint32_t>(part.data.size()));
  }
  return bytes;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// A record fetch or bookmark request of |cursor| (lock type at 12).
Bytes CursorRequest(uint32_t cursor, uint8_t lock_type = 0) {
  return RequestBuilder(13).Id(0, cursor).Int(4, 10).Int(8, 8).Byte(12, lock_type).bytes();
}

// A server on the single-user transport that answers by script.
class FakeServer {
 public:
  struct Request {
    uint32_t code = 0;
    uint32_t client_id = 0;
    uint8_t is_stream = 0;
    Bytes data;
    std::vector<size_t> packet_sizes;
  };
  // Answers a whole request: (connection, request).
  using Script = std::function<void(FakeServer&, uint32_t, const Request&)>;

  explicit FakeServer(int32_t version = qbVersionNumber) : version_(version) {
    protocol_.Activate();
    protocol_.SetKeySeed(kServerSeed);
    protocol_.SetOnReceive([this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t n) {
      Received(id, data, n);
      return true;
    });
  }

  // Sends a reply of |code| in packets (reply mark, retry period 0).
  void Reply(uint32_t connection, uint32_t code, uint16_t error, std::span<const uint8_t> data) {
    TqbPacketHeader head;
    head.message_id = code;
    head.client_id = connection;
    head.error = error;
    head.reply_mark = kqbReplyMark;
    uint8_t packet[qbPacketSize];
    qbWritePackets(head, data, packet, [&](const TqbPacketOut& out) {
      protocol_.SendData(connection, out.bytes, out.packet_length);
      return true;
    });
  }

  TqbSingleUserProtocol& protocol() { return protocol_; }
  // Scripts by code; a code without one is answered with error 0, no data.
  std::map<uint32_t, Script> scripts;
  // Codes that get no answer at all.
  std::vector<uint32_t> silent;
  std::vector<Request> requests;  // whole requests, attach and acks apart
  int acks_received = 0;
  int acks_sent = 0;
  TqbAttachReply attach_reply{0, 0, kServerSeed, 6000, 3000, 4, 0};

 private:
  void Received(uint32_t connection, const uint8_t* data, size_t length) {
    const TqbPacketHeader h = qbLoadPacketHeader(data);
    if (h.message_id == qbcmPacketAck) {
      ++acks_received;
      return;
    }
    Request& open = open_[connection];
    if (h.first_packet != 0) open = Request{h.message_id, h.client_id, h.is_stream, {}, {}};
    open.data.insert(open.data.end(), data + kqbPacketHeaderSize, data + length);
    open.packet_sizes.push_back(length - kqbPacketHeaderSize);
    if (h.last_packet == 0) {
      uint8_t ack[kqbPacketHeaderSize];
      qbStorePacketHeader(ack, qbAckPacketHeader(0));
      ++acks_sent;
      protocol_.SendData(connection, ack, sizeof ack);
      return;
    }
    const Request request = open;
    open_.erase(connection);
    if (request.code == qbrqAttachServer2) {
      TqbAttachReply reply = attach_reply;
      reply.client_id = connection;
      reply.version = version_;
      uint8_t bytes[kqbAttachReplySize];
      qbStoreAttachReply(bytes, reply);
      Reply(connection, request.code, 0, bytes);
      return;
    }
    requests.push_back(request);
    if (std::find(silent.begin(), silent.end(), request.code) != silent.end()) return;
    const auto script = scripts.find(request.code);
    if (script != scripts.end()) {
      script->second(*this, connection, request);
    } else {
      Reply(connection, request.code, 0, {});
    }
  }

  int32_t version_;
  std::map<uint32_t, Request> open_;
  TqbSingleUserProtocol protocol_{"Fake", true};
};

// A test clock, a scripted server and a client engine attached to it.
class ClientEngineTest : public testing::Test {
 protected:
  void SetUp() override { saved_config_ = qbClientConfig; }
  void TearDown() override {
    engine_.reset();
    server_.reset();
    qbClientConfig = saved_config_;
  }

  void Start(int32_t version = qbVersionNumber) {
    server_ = std::make_unique<FakeServer>(version);
    engine_ = std::make_unique<TqbClientCommsEngine>("tester", std::nullopt);
  }
  void StartAttached() {
    Start();
    ASSERT_EQ(engine_->AttachToServer("Fake", "", ""), kqbResSuccess);
  }

  // One exchange with request bytes and a reply buffer.
  TqbResult Exchange(uint32_t code, std::span<const uint8_t> request, std::span<uint8_t> reply,
                     size_t* reply_length = nullptr) {
    TqbExchange x;
    x.code = code;
    x.request = request;
    x.reply = reply;
    const TqbResult result = engine_->ExchangeRequest(x);
    if (reply_length != nullptr) *reply_length = x.reply_length;
    return result;
  }

  platform::TestClock clock_{1000};
  TqbClientConfig saved_config_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<TqbClientCommsEngine> engine_;
};

TEST_F(ClientEngineTest, NotConnectedAnswers11278AndSendsNothing) {
  Start();
  Bytes reply(4, 0xAA);
  EXPECT_EQ(Exchange(qbrqSetToBegin, CursorRequest(1), reply), kqbResCannotConnect);
  EXPECT_TRUE(server_->requests.empty());
  EXPECT_EQ(reply, Bytes(4, 0xAA));
  // No server window at all: the attach finds none.
  server_.reset();
  EXPECT_EQ(engine_->AttachToServer("Fake", "", ""), kqbResCannotConnect);
  EXPECT_FALSE(engine_->IsConnected());
}

TEST_F(ClientEngineTest, AttachTakesIdKeyAndKeepAliveValues) {
  StartAttached();
  EXPECT_TRUE(engine_->IsConnected());
  ASSERT_EQ(server_->protocol().ConnectionCount(), 1);
  EXPECT_EQ(engine_->ClientId(), server_->protocol().ConnectionIds()[0]);
  EXPECT_EQ(engine_->ServerName(), "Fake");
  EXPECT_EQ(engine_->Protocol().KeySeed(), kServerSeed);
  EXPECT_EQ(qbClientConfig.last_message_interval, 6000);
  EXPECT_EQ(qbClientConfig.keep_alive_interval, 3000);
  EXPECT_EQ(qbClientConfig.keep_alive_retries, 4);
  // The check of the key went out scrambled with it and came through.
  ASSERT_EQ(server_->requests.size(), 1u);
  EXPECT_EQ(server_->requests[0].code, qbrqCheckSecureComms);
  EXPECT_EQ(server_->requests[0].client_id, engine_->ClientId());

  engine_->DetachFromServer();
  EXPECT_FALSE(engine_->IsConnected());
  EXPECT_EQ(engine_->ServerName(), "");
  EXPECT_EQ(server_->requests.back().code, qbrqDetachServer);
  EXPECT_EQ(server_->protocol().ConnectionCount(), 0);
  engine_->DetachFromServer();  // nothing more
  EXPECT_EQ(server_->requests.size(), 2u);
}

TEST_F(ClientEngineTest, SecureServerKeyIsXoredWithThePasswordHash) {
  Start();
  server_->attach_reply.secure = 1;
  server_->attach_reply.key_code = kServerSeed ^ qbHashShortStr("secret");
  ASSERT_EQ(engine_->AttachToServer("Fake", "ADMIN", "secret"), kqbResSuccess);
  EXPECT_EQ(engine_->Protocol().KeySeed(), kServerSeed);
}

// The major version (number div 100) of the server may not be below the
// client's: 10799 is refused, 10899 accepted.
TEST_F(ClientEngineTest, VersionRule) {
  const struct {
    int32_t version;
    TqbResult result;
  } cases[] = {
      {10800, kqbResSuccess},
      {10899, kqbResSuccess},
      {20000, kqbResSuccess},
      {10799, kqbResIncompatibleVersion},
      {10700, kqbResIncompatibleVersion},
      {0, kqbResIncompatibleVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Start(c.version);
    EXPECT_EQ(engine_->AttachToServer("Fake", "", ""), c.result);
    const bool accepted = c.result == kqbResSuccess;
    EXPECT_EQ(engine_->IsConnected(), accepted);
    EXPECT_EQ(server_->protocol().ConnectionCount(), accepted ? 1 : 0);
    engine_.reset();
  }
}

TEST_F(ClientEngineTest, FailedKeyCheckLeavesTheEngineUnconnected) {
  Start();
  server_->scripts[qbrqCheckSecureComms] = [](FakeServer& s, uint32_t connection,
                                              const FakeServer::Request&) {
    s.Reply(connection, qbrqCheckSecureComms, kqbResInvalidHandle, {});
  };
  EXPECT_EQ(engine_->AttachToServer("Fake", "", ""), kqbResUnknownUser);
  EXPECT_FALSE(engine_->IsConnected());
  EXPECT_EQ(server_->protocol().ConnectionCount(), 0);
}

// Errors copy nothing; a buffer takes what fits; a stream takes all, from 0.
TEST_F(ClientEngineTest, ReplyDataIntoBuffersAndStreams) {
  StartAttached();
  const Bytes thirty = Pattern(30, 1);
  server_->scripts[0x0501] = [&](FakeServer& s, uint32_t c, const FakeServer::Request& r) {
    s.Reply(c, r.code, 0, thirty);
  };
  server_->scripts[0x0502] = [](FakeServer& s, uint32_t c, const FakeServer::Request& r) {
    s.Reply(c, r.code, kqbResEndOfTable, Pattern(10, 9));
  };
  Bytes reply(25, 0xEE);
  size_t length = 0;
  EXPECT_EQ(Exchange(0x0501, {}, reply, &length), kqbResSuccess);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(reply, Bytes(thirty.begin(), thirty.begin() + 25));

  reply.assign(25, 0xEE);
  EXPECT_EQ(Exchange(0x0502, {}, reply, &length), kqbResEndOfTable);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(reply, Bytes(25, 0xEE));

  // A head and a tail: the head's bytes, then what follows as far as the
  // tail holds; nothing past either; an error fills neither.
  for (const size_t tail_size : {size_t{10}, size_t{26}, size_t{40}}) {
    SCOPED_TRACE(tail_size);
    Bytes head(4, 0xEE);
    Bytes tail(tail_size + 3, 0xEE);
    TqbExchange split;
    split.code = 0x0501;
    split.reply = head;
    split.reply_tail = std::span<uint8_t>(tail.data(), tail_size);
    EXPECT_EQ(engine_->ExchangeRequest(split), kqbResSuccess);
    EXPECT_EQ(split.reply_length, 30u);
    EXPECT_EQ(head, Bytes(thirty.begin(), thirty.begin() + 4));
    const size_t landed = std::min<size_t>(tail_size, 26);
    Bytes expected(thirty.begin() + 4, thirty.begin() + 4 + static_cast<std::ptrdiff_t>(landed));
    expected.resize(tail.size(), 0xEE);
    EXPECT_EQ(tail, expected);
    split.code = 0x0502;
    head.assign(4, 0xEE);
    tail.assign(tail.size(), 0xEE);
    EXPECT_EQ(engine_->ExchangeRequest(split), kqbResEndOfTable);
    EXPECT_EQ(head, Bytes(4, 0xEE));
    EXPECT_EQ(tail, Bytes(tail.size(), 0xEE));
  }

  platform::MemoryStream stream(Pattern(40, 3));
  stream.SetPosition(40);
  TqbExchange x;
  x.code = 0x0501;
  x.reply_stream = &stream;
  EXPECT_EQ(engine_->ExchangeRequest(x), kqbResSuccess);
  EXPECT_EQ(x.reply_length, 30u);
  EXPECT_EQ(Bytes(stream.Bytes().begin(), stream.Bytes().begin() + 30), thirty);
  EXPECT_EQ(stream.Size(), 40u);  // written from position 0
  EXPECT_TRUE(engine_->ReplyQueue().IsEmpty());
}

// 5000 bytes go as three packets; the server's two acknowledgements are
// consumed between them. A reply of 3000 bytes comes in two packets, and
// the engine acknowledges the first.
TEST_F(ClientEngineTest, LongRequestsAndRepliesWithAcknowledgements) {
  StartAttached();
  const Bytes big = Pattern(5000, 5);
  const Bytes answer = Pattern(3000, 11);
  server_->scripts[qbrqWriteBLOB] = [&](FakeServer& s, uint32_t c, const FakeServer::Request& r) {
    s.Reply(c, r.code, 0, answer);
  };
  Bytes reply(3000);
  size_t length = 0;
  EXPECT_EQ(Exchange(qbrqWriteBLOB, big, reply, &length), kqbResSuccess);
  const FakeServer::Request& got = server_->requests.back();
  EXPECT_EQ(got.code, qbrqWriteBLOB);
  EXPECT_EQ(got.data, big);
  EXPECT_EQ(got.packet_sizes, (std::vector<size_t>{2024, 2024, 952}));
  EXPECT_EQ(server_->acks_sent, 2);
  EXPECT_EQ(server_->acks_received, 1);
  EXPECT_EQ(length, 3000u);
  EXPECT_EQ(reply, answer);
  EXPECT_TRUE(engine_->ReplyQueue().IsEmpty());

  // A request stream goes whole, with the stream flag.
  platform::MemoryStream request(Pattern(2100, 2));
  request.SetPosition(1000);
  TqbExchange x;
  x.code = qbrqBuildTable;
  x.request_stream = &request;
  EXPECT_EQ(engine_->ExchangeRequest(x), kqbResSuccess);
  EXPECT_EQ(server_->requests.back().is_stream, 1);
  EXPECT_EQ(server_->requests.back().data, Pattern(2100, 2));
}

// The parts a compound reply leaves queued answer only a later request of
// their own code for the same cursor (and a record get only without a
// lock); anything else drops them and goes to the server.
TEST_F(ClientEngineTest, QueuedCompoundParts) {
  StartAttached();
  const Bytes record = Pattern(10, 1);
  const Bytes bookmark = Pattern(8, 50);
  const Bytes reread = Pattern(10, 90);
  server_->scripts[qbrqRecordGetNext] = [&](FakeServer& s, uint32_t c, const FakeServer::Request&) {
    s.Reply(c, qbcmCompoundReply, 0,
            Compound({{qbrqRecordGetNext, 0, record}, {qbrqGetBookmark, 0, bookmark}}));
  };
  server_->scripts[qbrqRecordModify] = [&](FakeServer& s, uint32_t c, const FakeServer::Request&) {
    s.Reply(c, qbcmCompoundReply, 0,
            Compound({{qbrqRecordModify, 0, {}},
                      {qbrqRecordGet, 0, reread},
                      {qbrqGetBookmark, 0, bookmark}}));
  };
  const struct {
    const char* name;
    uint32_t first;  // the compound request (cursor 7)
    uint32_t code;   // the later request
    uint32_t cursor;
    uint8_t lock_type;
    bool from_queue;
  } cases[] = {
      {"bookmark after get next", qbrqRecordGetNext, qbrqGetBookmark, 7, 0, true},
      {"bookmark of another cursor", qbrqRecordGetNext, qbrqGetBookmark, 8, 0, false},
      {"another code", qbrqRecordGetNext, qbrqRecordGetPrev, 7, 0, false},
      {"get after modify", qbrqRecordModify, qbrqRecordGet, 7, 0, true},
      {"get with a read lock after modify", qbrqRecordModify, qbrqRecordGet, 7, 1, false},
      {"get with lock 2 after modify", qbrqRecordModify, qbrqRecordGet, 7, 2, false},
      {"get of another cursor after modify", qbrqRecordModify, qbrqRecordGet, 9, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first_reply(10);
    ASSERT_EQ(Exchange(c.first, CursorRequest(7), first_reply), kqbResSuccess);
    const size_t sent = server_->requests.size();
    Bytes reply(10, 0);
    size_t length = 0;
    EXPECT_EQ(Exchange(c.code, CursorRequest(c.cursor, c.lock_type), reply, &length),
              kqbResSuccess);
    EXPECT_EQ(server_->requests.size(), sent + (c.from_queue ? 0 : 1));
    if (c.from_queue) {
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length),
                c.code == qbrqGetBookmark ? bookmark : reread);
    } else {
      EXPECT_EQ(server_->requests.back().code, c.code);
    }
    // Whatever was left of the compound is gone by the next other request.
    EXPECT_EQ(Exchange(qbrqSetToBegin, CursorRequest(7), {}), kqbResSuccess);
    EXPECT_TRUE(engine_->ReplyQueue().IsEmpty());
  }

  // The parts answer one after another: the re-read, then the bookmark.
  Bytes reply(10);
  ASSERT_EQ(Exchange(qbrqRecordModify, CursorRequest(7), reply), kqbResSuccess);
  const size_t sent = server_->requests.size();
  EXPECT_EQ(Exchange(qbrqRecordGet, CursorRequest(7), reply), kqbResSuccess);
  EXPECT_EQ(reply, reread);
  EXPECT_EQ(Exchange(qbrqGetBookmark, CursorRequest(7), reply), kqbResSuccess);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), bookmark);
  EXPECT_EQ(server_->requests.size(), sent);
}

// A part with an error answers with that error; a compound whose first part
// failed leaves nothing queued.
TEST_F(ClientEngineTest, CompoundPartErrors) {
  StartAttached();
  server_->scripts[qbrqRecordGetNext] = [](FakeServer& s, uint32_t c, const FakeServer::Request&) {
    s.Reply(c, qbcmCompoundReply, 0,
            Compound({{qbrqRecordGetNext, kqbResEndOfTable, Pattern(10, 1)},
                      {qbrqGetBookmark, 0, Pattern(8, 2)}}));
  };
  server_->scripts[qbrqRecordGetPrev] = [](FakeServer& s, uint32_t c, const FakeServer::Request&) {
    s.Reply(c, qbcmCompoundReply, 0,
            Compound({{qbrqRecordGetPrev, 0, Pattern(10, 1)},
                      {qbrqGetBookmark, kqbResBookmarkMismatch, {}}}));
  };
  Bytes reply(10, 0xEE);
  EXPECT_EQ(Exchange(qbrqRecordGetNext, CursorRequest(7), reply), kqbResEndOfTable);
  EXPECT_EQ(reply, Bytes(10, 0xEE));
  EXPECT_TRUE(engine_->ReplyQueue().IsEmpty());

  EXPECT_EQ(Exchange(qbrqRecordGetPrev, CursorRequest(7), reply), kqbResSuccess);
  const size_t sent = server_->requests.size();
  EXPECT_EQ(Exchange(qbrqGetBookmark, CursorRequest(7), reply), kqbResBookmarkMismatch);
  EXPECT_EQ(server_->requests.size(), sent);
}

// No reply within the reply time-out: the engine detaches and answers 11276.
TEST_F(ClientEngineTest, TimeOutDetaches) {
  StartAttached();
  server_->silent.push_back(qbrqSetToEnd);
  const uint32_t start = clock_.Now();
  EXPECT_EQ(Exchange(qbrqSetToEnd, CursorRequest(7), {}), kqbResConnectionLost);
  EXPECT_EQ(clock_.Now() - start, static_cast<uint32_t>(kqbReplyTimeout));
  EXPECT_FALSE(engine_->IsConnected());
  EXPECT_EQ(server_->requests.back().code, qbrqDetachServer);
  EXPECT_EQ(server_->protocol().ConnectionCount(), 0);
  EXPECT_EQ(Exchange(qbrqSetToEnd, CursorRequest(7), {}), kqbResCannotConnect);
}

// A detach that itself gets no answer waits once and hangs up.
TEST_F(ClientEngineTest, SilentDetachEndsAfterOneTimeOut) {
  StartAttached();
  server_->silent = {qbrqSetToEnd, qbrqDetachServer};
  const uint32_t start = clock_.Now();
  EXPECT_EQ(Exchange(qbrqSetToEnd, CursorRequest(7), {}), kqbResConnectionLost);
  EXPECT_EQ(clock_.Now() - start, 2u * kqbReplyTimeout);
  EXPECT_FALSE(engine_->IsConnected());
  EXPECT_EQ(server_->protocol().ConnectionCount(), 0);
}

// The server hangs up while the client waits: the wait ends at once with
// 11276, long before the time-out.
TEST_F(ClientEngineTest, ConnectionLostWhileWaiting) {
  StartAttached();
  server_->silent.push_back(qbrqSetToEnd);
  platform::Timer hang_up(engine_->Protocol().Window());
  hang_up.SetInterval(500);
  hang_up.SetEvent([&] {
    hang_up.SetEnabled(false);
    server_->protocol().HangUp(server_->protocol().ConnectionIds().at(0));
  });
  hang_up.SetEnabled(true);
  const uint32_t start = clock_.Now();
  EXPECT_EQ(Exchange(qbrqSetToEnd, CursorRequest(7), {}), kqbResConnectionLost);
  EXPECT_EQ(clock_.Now() - start, 500u);
  EXPECT_FALSE(engine_->IsConnected());
  EXPECT_EQ(Exchange(qbrqSetToEnd, CursorRequest(7), {}), kqbResCannotConnect);
}

// Discovery runs its full time in 500 ms rounds; answers that arrive are
// listed once each, and the single-user transport alone brings none.
TEST_F(ClientEngineTest, FindServers) {
  Start();
  TqbStringList list;
  list.Insert("stale");
  uint32_t start = clock_.Now();
  engine_->FindServers(list, 3000);
  EXPECT_EQ(clock_.Now() - start, 3000u);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(engine_->Protocol().DatagramsOn());

  uint8_t answer[kqbServerAnswerSize];
  qbStoreServerAnswer(answer, TqbServerAnswerRec{"Srv", "host"});
  std::vector<uint32_t> rounds;
  platform::Timer datagrams(engine_->Protocol().Window());
  datagrams.SetInterval(700);
  datagrams.SetEvent([&] {
    rounds.push_back(clock_.Now() - start);
    EXPECT_TRUE(engine_->Protocol().DatagramsOn());
    engine_->Protocol().DoDatagram("host", answer, sizeof answer);
    engine_->Protocol().DoDatagram("other", qbFindServerMsg, sizeof qbFindServerMsg);
  });
  datagrams.SetEnabled(true);
  start = clock_.Now();
  engine_->FindServers(list, 1600);  // four rounds
  EXPECT_EQ(clock_.Now() - start, 2000u);
  EXPECT_EQ(rounds, (std::vector<uint32_t>{700, 1400}));
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.StringAt(0), "Srv@host");
  EXPECT_FALSE(engine_->Protocol().DatagramsOn());

  start = clock_.Now();
  engine_->FindServers(list, 0);
  EXPECT_EQ(clock_.Now(), start);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace qbtest
