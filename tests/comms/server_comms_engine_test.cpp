/*
 * Drives the server side of the packet protocol through a transport that records what is sent and
 * lets a test deliver packets by hand. Delivered packets are checked, put together into messages
 * and queued under their connection, and a notice is posted to the owner's window; replies go the
 * other way, split into packets, with a wait for an acknowledgement between them when acks are on.
 * A connection that breaks a rule is hung up, and that, like any lost connection, leaves a detach
 * notice in the queue. Time comes from a test clock, so time-outs can be checked to the tick.
 */
#include "comms/server_comms_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "foundation/client_configuration.h"
#include "platform/byte_order.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// A server comms engine over a recording transport, with a notify window
// that counts its notices (and serves nothing), under a test clock.
class ServerCommsTest : public testing::Test {
 protected:
  // Builds and starts a fresh engine in place of the current one. Tests that need acks call it
  // again after SetUp, and connections made before that are gone.
  void Make(bool acks) {
    comms_ = std::make_unique<TqbServerCommsEngine>(
        "TestServer@ignored", [acks](std::string_view name, bool is_server) {
          return std::make_unique<RecordingProtocol>(name, is_server, acks);
        });
    // The factory above creates a RecordingProtocol, which makes this cast valid. The engine owns
    // it, so the pointer holds until the next Make.
    protocol_ = &static_cast<RecordingProtocol&>(comms_->Protocol());
    // Set before Start, so the queue has a window to notify before the first connection can
    // arrive.
    comms_->SetNotifyWindow(notify_.id());
    comms_->Start();
  }
  void SetUp() override { Make(false); }

  // Connection |c| counts as attached: it is sent a successful attach
  // reply, which is then forgotten with the rest of what was sent.
  void MarkAttached(uint32_t c) {
    // The engine learns of the attach from the reply it sends, so no request has to be delivered
    // first.
    comms_->SendReply(qbrqAttachServer2, c, kqbResSuccess, Bytes(kqbAttachReplySize));
    protocol_->sent.clear();
  }
  // Notices delivered to the notify window since the last call.
  int Notices() {
    platform::Message message;
    while (platform::Peek(notify_.id(), message)) platform::Dispatch(message);
    const int n = notices_;
    notices_ = 0;
    return n;
  }
  // The packets sent to |connection|, acks included.
  std::vector<Bytes> SentTo(uint32_t connection) const {
    std::vector<Bytes> packets;
    for (const auto& s : protocol_->sent) {
      if (s.connection_id == connection) packets.push_back(s.bytes);
    }
    return packets;
  }
  // Takes the queue's first message (code, client, data) and removes it.
  struct Queued {
    uint32_t code;
    uint32_t client_id;
    Bytes data;
  };
  std::vector<Queued> DrainQueue() {
    std::vector<Queued> all;
    TqbDataMessageQueue& queue = comms_->RequestQueue();
    // A message still being assembled doesn't show up here; PeekFirst gives null once no complete
    // one is left.
    while (TqbMessageRec* m = queue.PeekFirst()) {
      all.push_back({m->code, m->client_id, Bytes(m->Bytes().begin(), m->Bytes().end())});
      queue.RemoveFirst();
    }
    return all;
  }

  platform::TestClock clock_{1000};
  int notices_ = 0;
  // Declared before comms_ and therefore destroyed after it, so the engine never outlives the
  // window whose id it was given. It uses notices_, which is declared earlier still.
  platform::Window notify_{[this](const platform::Message& m) {
    if (m.message == qbwmMessageWaiting) ++notices_;
    return platform::LResult{0};
  }};
  std::unique_ptr<TqbServerCommsEngine> comms_;
  RecordingProtocol* protocol_ = nullptr;
};

TEST_F(ServerCommsTest, StartPreparesListensAndTakesAFreshSeed) {
  EXPECT_EQ(protocol_->prepared, 1);
  EXPECT_EQ(protocol_->listening, 1);
  EXPECT_NE(comms_->KeySeed(), 0u);
  // The part of the name from the @ on is dropped.
  EXPECT_EQ(comms_->GetServerName(), "TestServer");
  EXPECT_EQ(comms_->GetServerAddress(), "local-address");
  EXPECT_EQ(comms_->RequestQueue().OwnerWindow(), notify_.id());
}

// ---- Receiving -------------------------------------------------------------------------

TEST_F(ServerCommsTest, AttachWithClientIdZeroIsQueuedUnderItsConnection) {
  const uint32_t c = protocol_->Connect();
  const Bytes data = RequestBuilder(kqbAttachRequestSize).ShortStr(0, 31, "me").bytes();
  // The header carries client id 0, which is accepted for an attach; the queue entry gets the
  // connection's id instead.
  for (Bytes& p : RequestPackets(qbrqAttachServer2, 0, data)) {
    EXPECT_TRUE(protocol_->Deliver(c, std::move(p)));
  }
  EXPECT_EQ(Notices(), 1);
  const std::vector<Queued> queued = DrainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code, qbrqAttachServer2);
  EXPECT_EQ(queued[0].client_id, c);
  EXPECT_EQ(queued[0].data, data);
  EXPECT_TRUE(protocol_->hung_up.empty());
}

TEST_F(ServerCommsTest, AWrongClientIdHangsUpAndQueuesTheDetachNotice) {
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t header_client;  // 0: the connection's own id + 1
  };
  for (const Case& k : {Case{"another id", qbrqCheckSecureComms, 0},
                        Case{"id 0 on a request", qbrqDetachServer, 1}}) {
    SCOPED_TRACE(k.what);
    const uint32_t c = protocol_->Connect();
    // The second case sends id 0, which an attach may do but a detach may not. With c = 5, the
    // first case would send 6.
    const uint32_t header_client = k.header_client == 0 ? c + 1 : 0;
    protocol_->hung_up.clear();
    // The log switch is global, so it is on just for the one delivery. The folder that receives
    // the log is made anew for each case, so its lines belong to that case alone.
    qbServerDebugLog = 1;
    ScratchDataFolder folder;
    EXPECT_FALSE(protocol_->Deliver(c, RequestPackets(k.code, header_client, {})[0]));
    qbServerDebugLog = 0;
    EXPECT_EQ(protocol_->hung_up, std::vector<uint32_t>{c});
    EXPECT_EQ(protocol_->FindConnection(c), nullptr);
    EXPECT_EQ(Notices(), 1);
    const std::vector<Queued> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    // The offending request itself is not queued; the handler sees just this notice that the
    // client is gone.
    EXPECT_EQ(queued[0].code, qbrqDetachServerJustInCase);
    EXPECT_EQ(queued[0].client_id, c);
    EXPECT_TRUE(queued[0].data.empty());
    EXPECT_EQ(folder.LogLines(),
              (std::vector<std::string>{"Hanging up due to bad client password",
                                        "  ConnHandle " + std::to_string(c),
                                        "  ClientID   " + std::to_string(header_client),
                                        "  MsgID      " + std::to_string(k.code)}));
  }
}

TEST_F(ServerCommsTest, AFirstPacketWithMoreDataThanItsTotalHangsUp) {
  const uint32_t c = protocol_->Connect();
  Bytes packet = RequestPackets(qbrqDetachServer, c, Bytes(10, 1))[0];
  // Only the total is changed, to 4 against the 10 bytes carried. The client id stays right, so
  // the size must be what ends the connection.
  platform::StoreU32LE(packet.data() + kqbHdrTotalLength, 4);
  EXPECT_FALSE(protocol_->Deliver(c, packet));
  EXPECT_EQ(protocol_->hung_up, std::vector<uint32_t>{c});
  const std::vector<Queued> queued = DrainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code, qbrqDetachServerJustInCase);
}

TEST_F(ServerCommsTest, AnAckClearsTheWaitAndPostsNothing) {
  Make(true);
  const uint32_t c = protocol_->Connect();
  // The transport no longer acknowledges by itself; the idle step below has to do it.
  protocol_->client_acks = false;
  // A two-packet reply whose acknowledgement arrives from the idle step of
  // the wait: the wait ends and the second packet follows.
  bool acked = false;
  protocol_->SetOnIdle([&](TqbBaseCommsProtocol&) {
    // The idle step may run more than once, but one ack is all that this reply needs.
    if (acked) return;
    acked = true;
    EXPECT_TRUE(comms_->WaitingForAck());
    Bytes ack(kqbPacketHeaderSize);
    qbStorePacketHeader(ack.data(), qbAckPacketHeader(c));
    EXPECT_TRUE(protocol_->Deliver(c, ack));
  });
  const uint32_t before = clock_.Now();
  // 3000 bytes go as 2024 + 976, so there is a single wait, between the two packets.
  comms_->SendReply(0x0801, c, 0, Bytes(3000, 7));
  EXPECT_TRUE(acked);
  EXPECT_FALSE(comms_->WaitingForAck());
  EXPECT_EQ(clock_.Now(), before);  // no time-out waited
  EXPECT_EQ(SentTo(c).size(), 2u);
  // An ack is used up by the engine: it is neither queued nor announced.
  EXPECT_EQ(Notices(), 0);
  EXPECT_TRUE(DrainQueue().empty());
}

TEST_F(ServerCommsTest, AMultiPacketRequestIsAckedAndAnnouncedOnce) {
  for (bool acks : {false, true}) {
    SCOPED_TRACE(acks ? "acks on" : "acks off");
    Make(acks);
    const uint32_t c = protocol_->Connect();
    MarkAttached(c);
    Bytes data(5000);
    // The pattern repeats after 256 bytes, and 2024 is no multiple of that, so packets joined in
    // the wrong order would show in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    for (Bytes& p : RequestPackets(0x0605, c, data)) protocol_->Deliver(c, std::move(p));
    EXPECT_EQ(Notices(), 1);
    const std::vector<Bytes> acks_sent = SentTo(c);
    // The data takes three packets, and each but the last is acknowledged.
    ASSERT_EQ(acks_sent.size(), acks ? 2u : 0u);
    for (const Bytes& ack : acks_sent) {
      Bytes expected(kqbPacketHeaderSize);
      // An ack from the server carries client id 0, whereas the client's own ack in the test above
      // carries its connection id.
      qbStorePacketHeader(expected.data(), qbAckPacketHeader(0));
      EXPECT_EQ(ack, expected);
    }
    const std::vector<Queued> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].data, data);
  }
}

// An owner that serves the queue by itself is told only of lost
// connections: requests, in one packet or several, are queued whole with no
// notice.
TEST_F(ServerCommsTest, UnannouncedRequestsAreQueuedAndALostConnectionStillPosts) {
  comms_->SetAnnounceRequests(false);
  const uint32_t c = protocol_->Connect();
  MarkAttached(c);
  const Bytes small(40, 3);
  Bytes large(5000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 5);
  for (const Bytes* data : {&small, static_cast<const Bytes*>(&large)}) {
    for (Bytes& p : RequestPackets(0x0605, c, *data)) protocol_->Deliver(c, std::move(p));
  }
  // Switching announcements off leaves the queue working: both messages are found below, in the
  // order sent.
  EXPECT_EQ(Notices(), 0);
  std::vector<Queued> queued = DrainQueue();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].data, small);
  EXPECT_EQ(queued[1].data, large);
  // The notice for a lost connection ignores the switch, since no request would otherwise tell the
  // owner that the client has gone.
  protocol_->HangUp(c);
  EXPECT_EQ(Notices(), 1);
  queued = DrainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code, qbrqDetachServerJustInCase);
  // Announcing again: the next request posts its notice.
  comms_->SetAnnounceRequests(true);
  const uint32_t d = protocol_->Connect();
  MarkAttached(d);
  protocol_->Deliver(d, RequestPackets(0x0605, d, small)[0]);
  EXPECT_EQ(Notices(), 1);
}

// Until it has been sent a successful attach reply, a connection's message
// must come whole in one packet; afterwards what a message being assembled
// holds goes with the connection.
TEST_F(ServerCommsTest, MessagesInPacketsWaitForAttachAndGoWithTheirConnection) {
  const Bytes data(5000, 0x33);
  const uint32_t stranger = protocol_->Connect();
  EXPECT_TRUE(protocol_->Deliver(stranger, RequestPackets(0x0100, stranger, Bytes(8))[0]));
  // The first of three packets from a connection that has not attached: it is refused before
  // anything is stored, as the zero below shows.
  EXPECT_FALSE(protocol_->Deliver(stranger, RequestPackets(0x0605, stranger, data)[0]));
  EXPECT_EQ(protocol_->hung_up, std::vector<uint32_t>{stranger});
  EXPECT_EQ(comms_->RequestQueue().IncompleteBytes(), 0u);
  std::vector<Queued> queued = DrainQueue();
  ASSERT_EQ(queued.size(), 2u);  // the whole one, for the handler to refuse, and the notice
  EXPECT_EQ(queued[0].code, 0x0100u);
  EXPECT_EQ(queued[1].code, qbrqDetachServerJustInCase);

  // A failed attach reply admits nothing; a successful one does, until a
  // successful detach reply.
  const uint32_t c = protocol_->Connect();
  // An attach reply with an error goes out like any other, but the connection stays limited to
  // messages of one packet.
  comms_->SendReply(qbrqAttachServer2, c, kqbResUnknownUser, {});
  EXPECT_FALSE(protocol_->Deliver(c, RequestPackets(0x0605, c, data)[0]));
  const uint32_t d = protocol_->Connect();
  MarkAttached(d);
  std::vector<Bytes> packets = RequestPackets(0x0605, d, data);
  EXPECT_TRUE(protocol_->Deliver(d, packets[0]));
  EXPECT_TRUE(protocol_->Deliver(d, packets[1]));
  const size_t held = comms_->RequestQueue().IncompleteBytes(d);
  // The range is wide on purpose: at least the data of the two packets delivered, at most twice
  // that, so the way the queue sizes its buffer stays open.
  EXPECT_GE(held, 2 * qbPacketData);
  EXPECT_LE(held, 4 * qbPacketData);
  // A successful detach reply takes back what the attach reply allowed, even with a message half
  // assembled.
  comms_->SendReply(qbrqDetachServer, d, kqbResSuccess, {});
  EXPECT_FALSE(protocol_->Deliver(d, RequestPackets(0x0605, d, data)[0]));
  EXPECT_EQ(comms_->RequestQueue().IncompleteBytes(), 0u);  // freed with the connection
  // The list was never cleared, so it shows all three connections in the order they were dropped.
  EXPECT_EQ(protocol_->hung_up, (std::vector<uint32_t>{stranger, c, d}));
  DrainQueue();

  const uint32_t e = protocol_->Connect();
  MarkAttached(e);
  EXPECT_TRUE(protocol_->Deliver(e, RequestPackets(0x0605, e, data)[0]));
  EXPECT_GT(comms_->RequestQueue().IncompleteBytes(e), 0u);
  // A connection lost without any fault of its packets frees its half-assembled message as well.
  protocol_->HangUp(e);
  EXPECT_EQ(comms_->RequestQueue().IncompleteBytes(), 0u);
}

// ---- Replies -------------------------------------------------------------------------------

TEST_F(ServerCommsTest, RepliesFollowTheSplitRuleWithTheReplyHeader) {
  const uint32_t c = protocol_->Connect();
  struct Case {
    const char* what;
    TqbResult error;
    size_t size;
    std::vector<size_t> packets;  // data bytes of each packet
  };
  // A packet holds 2024 data bytes, so 3000 become 2024 and 976. A reply without data still takes
  // one packet, for its header, and an error drops the 100 bytes it was given.
  for (const Case& k :
       {Case{"error drops the data", 10241, 100, {0}}, Case{"no data", 0, 0, {0}},
        Case{"one packet", 0, 2024, {2024}}, Case{"two packets", 0, 3000, {2024, 976}}}) {
    SCOPED_TRACE(k.what);
    // Both the transport and the connection serve all the cases, so earlier replies must be
    // forgotten for the count of one to hold.
    protocol_->sent.clear();
    Bytes data(k.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    comms_->SendReply(0x0802, c, k.error, data);
    const std::vector<Reply> replies = DecodeReplies(SentTo(c));
    ASSERT_EQ(replies.size(), 1u);
    const Reply& r = replies[0];
    EXPECT_EQ(r.code, 0x0802u);
    EXPECT_EQ(r.client_id, c);
    EXPECT_EQ(r.error, k.error);
    EXPECT_EQ(r.retry_period, 0);
    EXPECT_EQ(r.reply_mark, 0xFF);
    EXPECT_EQ(r.is_stream, 0);
    EXPECT_EQ(r.packet_sizes, k.packets);
    EXPECT_EQ(r.data, k.error == 0 ? data : Bytes{});
  }
}

TEST_F(ServerCommsTest, AStreamReplyGoesWholeWithTheStreamFlag) {
  const uint32_t c = protocol_->Connect();
  platform::MemoryStream stream;
  const Bytes bytes(2500, 0x33);
  stream.Write(bytes);  // position at the end
  // The stream stands at its end, so the engine must send it from the start; reading on from the
  // position would give no data. The 2500 bytes take two packets, which DecodeReplies joins into
  // one reply.
  comms_->SendReply(0x0513, c, 0, stream);
  std::vector<Reply> replies = DecodeReplies(SentTo(c));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].is_stream, 1);
  EXPECT_EQ(replies[0].data, bytes);
  // On error: no data, no stream flag.
  protocol_->sent.clear();
  comms_->SendReply(0x0513, c, 10024, stream);
  replies = DecodeReplies(SentTo(c));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].is_stream, 0);
  EXPECT_TRUE(replies[0].data.empty());
}

TEST_F(ServerCommsTest, AWaitForAnAckGivesUpAfterTheKeepAliveTimeAndHangsUp) {
  Make(true);
  const uint32_t c = protocol_->Connect();
  protocol_->client_acks = false;
  const uint32_t before = clock_.Now();
  comms_->SendReply(0x0801, c, 0, Bytes(5000, 1));
  // Interval times retries, multiplied in 64 bits so that the product can't overflow.
  const int64_t limit =
      int64_t{qbClientConfig.last_message_interval} * qbClientConfig.keep_alive_retries;
  // Exact equality works because the clock is a test clock that moves only with the wait.
  EXPECT_EQ(clock_.Now() - before, limit);
  EXPECT_EQ(protocol_->hung_up, std::vector<uint32_t>{c});
  // Of three packets the first is out; the wait after it fails, and the reply is given up.
  EXPECT_EQ(SentTo(c).size(), 1u);  // the rest is not sent
  EXPECT_FALSE(comms_->WaitingForAck());
  const std::vector<Queued> queued = DrainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code, qbrqDetachServerJustInCase);
}

TEST_F(ServerCommsTest, AReplyToAGoneConnectionStopsWithoutWaiting) {
  Make(true);
  const uint32_t c = protocol_->Connect();
  protocol_->HangUp(c);
  // Removes the detach notice left by the hang-up, so that the reply is tested with an empty
  // queue.
  DrainQueue();
  const uint32_t before = clock_.Now();
  comms_->SendReply(0x0801, c, 0, Bytes(5000, 1));
  EXPECT_EQ(clock_.Now(), before);
  // The recording counts what the engine tried to send, whether or not the connection still
  // exists.
  EXPECT_EQ(protocol_->sent.size(), 1u);  // the first packet, dropped by the transport
  EXPECT_FALSE(comms_->WaitingForAck());
}

// ---- Discovery, lost connections, idle ---------------------------------------------------------

TEST_F(ServerCommsTest, OnlyAFourByteFindDatagramIsAnswered) {
  struct Case {
    Bytes datagram;
    bool answered;
  };
  // The length must be exactly 4 and the value 6, stored little-endian: 8 bytes that begin the
  // same way, another value, or 3 bytes get no answer.
  for (const Case& k : {Case{{6, 0, 0, 0}, true}, Case{{6, 0, 0, 0, 0, 0, 0, 0}, false},
                        Case{{7, 0, 0, 0}, false}, Case{{6, 0, 0}, false}}) {
    protocol_->datagrams.clear();
    protocol_->DoDatagram("asker", k.datagram.data(), k.datagram.size());
    ASSERT_EQ(protocol_->datagrams.size(), k.answered ? 1u : 0u) << k.datagram.size();
    if (!k.answered) continue;
    EXPECT_EQ(protocol_->datagrams[0].to, "asker");
    ASSERT_EQ(protocol_->datagrams[0].bytes.size(), 68u);
    TqbServerAnswerRec answer;
    ASSERT_TRUE(qbLoadServerAnswer(protocol_->datagrams[0].bytes, answer));
    EXPECT_EQ(answer.server_name, "TestServer");
    EXPECT_EQ(answer.server_address, "local-address");
  }
}

TEST_F(ServerCommsTest, ALostConnectionQueuesItsDetachNotice) {
  const uint32_t c = protocol_->Connect();
  protocol_->HangUp(c);
  EXPECT_EQ(Notices(), 1);
  // Looked at directly and not through DrainQueue, whose records leave out the size and the retry
  // flag checked here.
  TqbMessageRec* m = comms_->RequestQueue().PeekFirst();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code, qbrqDetachServerJustInCase);
  EXPECT_EQ(m->client_id, c);
  EXPECT_EQ(m->total_size, 0);
  EXPECT_EQ(m->retry_allowed, 0);
  comms_->RequestQueue().RemoveFirst();
}

TEST_F(ServerCommsTest, IdleServesOneMessageOfTheNotifyWindow) {
  platform::Post(notify_.id(), qbwmMessageWaiting, 0, 0);
  platform::Post(notify_.id(), qbwmMessageWaiting, 0, 0);
  protocol_->Poll();
  // Reads the counter itself, because Notices() would dispatch the second message and hide that
  // one Poll serves just one.
  EXPECT_EQ(notices_, 1);
  protocol_->Poll();
  EXPECT_EQ(notices_, 2);
  // The window has no messages left, so a further Poll changes nothing.
  protocol_->Poll();
  EXPECT_EQ(notices_, 2);
  notices_ = 0;
}

}  // namespace
}  // namespace qbtest
