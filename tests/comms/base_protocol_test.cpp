/*
 * Tests the base of the transports without a network: a transport derived from it keeps its sends
 * and hang-ups in memory, so a test can pass bytes to DoReceive and look at what follows. The
 * keep-alive tests move a test clock on and then run the message loop, which lets the timer fire.
 * The other tests follow a message through the length checks and the unscrambling to the receiver
 * set last, and look at the key seed, the names and the list of connections. The client
 * configuration and the random source are shared by the whole process, so a test that changes one
 * must undo it.
 */
#include "comms/base_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "comms/packets.h"
#include "foundation/client_configuration.h"
#include "platform/byte_order.h"
#include "platform/random_source.h"
#include "platform/ticks.h"

namespace {

// A transport that records what it is asked to send and hang up.
class RecordingProtocol : public TqbBaseCommsProtocol {
 public:
  // The base takes the part before the "@" as the server name, here "Rec".
  explicit RecordingProtocol(bool is_server = true) : TqbBaseCommsProtocol("Rec@addr", is_server) {}

  void PrepareEndpoint() override { ++prepared; }
  uint32_t ConnectTo(std::string_view) override { return 0; }
  // The loss is told before the connection is removed, so the lost event comes first and
  // FindConnection gives null once HangUp has returned.
  void HangUp(uint32_t id) override {
    hung_up.push_back(id);
    DoConnectionLost(id);
    RemoveConnection(id);
  }
  void StartListening() override {}
  void AfterConnect(uint32_t) override {}
  void SendData(uint32_t id, const uint8_t* data, size_t length) override {
    // Raises before the send is noted, so a failed send is never counted by KeepAlivesTo.
    if (id == failing) throw std::runtime_error("send failed");
    sent.push_back({id, std::vector<uint8_t>(data, data + length)});
  }
  void StartDatagramReceive() override {}
  void SendDatagram(std::string_view, const uint8_t*, size_t) override {}
  void StopDatagramReceive() override {}

  uint32_t Connect() { return AddConnection(std::make_unique<TqbConnection>(*this, "peer")); }
  size_t KeepAlivesTo(uint32_t id) const {
    size_t n = 0;
    for (const auto& s : sent) {
      // The whole condition is one bool that adds 0 or 1: the send must have gone to this
      // connection and consist of exactly the four keep-alive bytes.
      n += s.id == id && s.bytes == std::vector<uint8_t>(qbKeepAliveMsg, qbKeepAliveMsg + 4);
    }
    return n;
  }

  struct Sent {
    uint32_t id;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent;
  std::vector<uint32_t> hung_up;
  int prepared = 0;
  uint32_t failing = 0;  // a send on this connection raises
};

// Builds a packet whose header agrees with its size: packet_length is the whole length,
// total_length what is left behind the header, so a bare header has 0. A length below the header
// size must not be passed, as the subtraction would wrap and the header would not fit the buffer.
std::vector<uint8_t> Packet(uint32_t id, size_t length) {
  std::vector<uint8_t> p(length, 0x5A);
  TqbPacketHeader h;
  h.message_id = id;
  h.packet_length = static_cast<uint32_t>(length);
  h.total_length = static_cast<uint32_t>(length - kqbPacketHeaderSize);
  qbStorePacketHeader(p.data(), h);
  return p;
}

// The keep-alive interval is 2500 ms, the idle time 5000 ms and the retries
// 5 (qbClientConfig's defaults); the timer runs from construction.
class KeepAliveTest : public ::testing::Test {
 protected:
  // One keep-alive period on, then the general loop.
  void Tick() {
    clock_.Advance(2500);
    platform::ProcessMessages();
  }
  // Must stay declared before protocol_: members are constructed in this order, so the protocol's
  // timer starts on the test clock, and the clock is still there when the protocol is destroyed.
  platform::TestClock clock_{1000};
  RecordingProtocol protocol_;
};

// A connection that has received nothing yet is sent a keep-alive at the very first tick, without
// waiting for the idle time of 5000 ms. With the clock starting at 1000, the five keep-alives go
// out at 3500, 6000, 8500, 11000 and 13500, and the hang-up comes at 16000.
TEST_F(KeepAliveTest, SilentPeerGetsFiveKeepAlivesAndIsHungUpAtTheSixthTick) {
  int lost = 0;
  protocol_.SetOnConnectionLost([&](TqbBaseCommsProtocol&, uint32_t) { ++lost; });
  const uint32_t id = protocol_.Connect();
  for (int tick = 1; tick <= 5; ++tick) {
    Tick();
    EXPECT_EQ(protocol_.KeepAlivesTo(id), static_cast<size_t>(tick));
    EXPECT_TRUE(protocol_.hung_up.empty());
  }
  Tick();
  EXPECT_EQ(protocol_.hung_up, std::vector<uint32_t>{id});
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(protocol_.FindConnection(id), nullptr);
  // The sixth tick hangs up instead of sending, so the number stays at five.
  EXPECT_EQ(protocol_.KeepAlivesTo(id), 5u);
}

TEST_F(KeepAliveTest, ReceivedKeepAliveIsAnsweredAtTheNextTickAndNeverHandedOn) {
  int handed_on = 0;
  protocol_.SetOnReceive([&](TqbBaseCommsProtocol&, uint32_t, uint8_t*, size_t) {
    ++handed_on;
    return true;
  });
  const uint32_t id = protocol_.Connect();
  Tick();
  Tick();
  // Two silent ticks have raised the count to 2, so there is something for the received keep-alive
  // to clear.
  ASSERT_EQ(protocol_.FindConnection(id)->KeepAliveCount(), 2);
  uint8_t keep_alive[4];
  // DoReceive takes a writable buffer, so it is given a copy and not the constant itself.
  memcpy(keep_alive, qbKeepAliveMsg, 4);
  EXPECT_TRUE(protocol_.DoReceive(id, keep_alive, 4));
  EXPECT_EQ(handed_on, 0);
  EXPECT_EQ(protocol_.FindConnection(id)->KeepAliveCount(), 0);
  // On the clock: the keep-alive came in at 6000, is answered at 8500, and at 11000 exactly 5000
  // ms have passed, which is enough to be idle. The packet then arrives at 11000, so the tick at
  // 13500 sends nothing.
  const size_t before = protocol_.KeepAlivesTo(id);
  Tick();  // not idle any more, but the keep-alive is answered
  EXPECT_EQ(protocol_.KeepAlivesTo(id), before + 1);
  Tick();  // 5000 ms after the keep-alive: idle again, a keep-alive of its own
  EXPECT_EQ(protocol_.KeepAlivesTo(id), before + 2);
  std::vector<uint8_t> packet = Packet(0x801, 40);
  EXPECT_TRUE(protocol_.DoReceive(id, packet.data(), packet.size()));
  EXPECT_EQ(handed_on, 1);
  EXPECT_EQ(protocol_.FindConnection(id)->KeepAliveCount(), 0);  // any message clears it
  Tick();  // a message arrived 2500 ms ago: nothing to say
  EXPECT_EQ(protocol_.KeepAlivesTo(id), before + 2);
}

// The hang-up takes a connection out of the list while the timer is walking it. With one
// connection before and one behind the broken one, the test shows that the walk neither stops at
// the exception nor skips or repeats a neighbour.
TEST_F(KeepAliveTest, AKeepAliveWhoseSendRaisesHangsUpThatConnectionOnly) {
  std::vector<uint32_t> lost;
  protocol_.SetOnConnectionLost([&](TqbBaseCommsProtocol&, uint32_t id) { lost.push_back(id); });
  const uint32_t first = protocol_.Connect();
  const uint32_t broken = protocol_.Connect();
  const uint32_t last = protocol_.Connect();
  protocol_.failing = broken;
  Tick();  // the walk meets the broken connection between the others
  EXPECT_EQ(protocol_.hung_up, std::vector<uint32_t>{broken});
  EXPECT_EQ(lost, std::vector<uint32_t>{broken});
  EXPECT_EQ(protocol_.FindConnection(broken), nullptr);
  EXPECT_EQ(protocol_.KeepAlivesTo(first), 1u);
  EXPECT_EQ(protocol_.KeepAlivesTo(last), 1u);
  // A second tick shows that the timer itself has survived the failed send.
  Tick();
  EXPECT_EQ(protocol_.KeepAlivesTo(first), 2u);
  EXPECT_EQ(protocol_.KeepAlivesTo(last), 2u);
}

TEST_F(KeepAliveTest, RestartTakesTheConfiguredInterval) {
  const uint32_t id = protocol_.Connect();
  const int32_t saved = qbClientConfig.keep_alive_interval;
  qbClientConfig.keep_alive_interval = 1000;
  protocol_.RestartKeepAliveTimer();
  // With the interval of 2500 ms from construction, 1000 ms would send nothing, so the one
  // keep-alive shows that the restart took the new value.
  clock_.Advance(1000);
  platform::ProcessMessages();
  // The configuration is global; without this line, protocols made by later tests would start with
  // 1000 ms.
  qbClientConfig.keep_alive_interval = saved;
  EXPECT_EQ(protocol_.KeepAlivesTo(id), 1u);
}

// What DoReceive hands on, and what hangs the connection up.
TEST(BaseProtocol, ReceiveGuard) {
  struct Row {
    const char* what;
    std::vector<uint8_t> message;
    // Two separate flags, because a keep-alive is neither handed on nor a reason to hang up.
    bool handed_on;
    bool hung_up;
  };
  std::vector<uint8_t> lying = Packet(0x801, 100);
  // The length in the header no longer agrees with the 100 bytes that arrive.
  lying[kqbHdrPacketLength] = 99;
  // One byte over the limit, with a header that agrees with the size, so that only the limit can
  // be the reason for the refusal.
  std::vector<uint8_t> too_long = Packet(0x801, qbPacketSize + 1);
  const Row rows[] = {
      {"a packet", Packet(0x801, 100), true, false},
      {"a bare header", Packet(0x801, 24), true, false},
      {"a full packet", Packet(0x801, qbPacketSize), true, false},
      {"a keep-alive", {10, 0, 0, 0}, false, false},
      {"shorter than a header", {1, 2, 3, 4, 5, 6, 7, 8}, false, true},
      {"three bytes", {1, 2, 3}, false, true},
      {"longer than a packet", too_long, false, true},
      {"a packet length that lies", lying, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new protocol for each row, since a refused message removes its connection and the counts
    // must start from 0.
    RecordingProtocol protocol;
    std::vector<std::vector<uint8_t>> received;
    protocol.SetOnReceive([&](TqbBaseCommsProtocol&, uint32_t, uint8_t* data, size_t length) {
      received.emplace_back(data, data + length);
      return true;
    });
    const uint32_t id = protocol.Connect();
    std::vector<uint8_t> message = row.message;
    // The answer tells whether the connection is still there: it is false just for the rows that
    // hang up, and true for a keep-alive although nobody was handed it.
    EXPECT_EQ(protocol.DoReceive(id, message.data(), message.size()), !row.hung_up);
    EXPECT_EQ(received.size(), row.handed_on ? 1u : 0u);
    EXPECT_EQ(protocol.hung_up.size(), row.hung_up ? 1u : 0u);
    EXPECT_EQ(protocol.FindConnection(id) == nullptr, row.hung_up);
  }
}

TEST(BaseProtocol, ReceivedMessagesAreUnscrambledBeforeTheyAreHandedOn) {
  RecordingProtocol protocol;
  protocol.SetKeySeed(0x2468ACE0);
  std::vector<uint8_t> handed;
  protocol.SetOnReceive([&](TqbBaseCommsProtocol&, uint32_t, uint8_t* data, size_t length) {
    handed.assign(data, data + length);
    return true;
  });
  const uint32_t id = protocol.Connect();
  const std::vector<uint8_t> plain = Packet(0x801, 64);
  std::vector<uint8_t> wire = plain;
  // The same protocol object plays both ends, so the message is scrambled with the key stream that
  // DoReceive will use.
  qbScrambleMessage(protocol, wire.data(), wire.size());
  // If scrambling left the bytes as they were, the comparisons below would prove nothing.
  ASSERT_NE(wire, plain);
  EXPECT_TRUE(protocol.DoReceive(id, wire.data(), wire.size()));
  EXPECT_EQ(handed, plain);
  EXPECT_EQ(wire, plain);  // in place
}

// A receive target gets what the receive event would, unscrambled, and its
// answer is DoReceive's; the receive event and the target replace each
// other, so only the one set last is called.
TEST(BaseProtocol, AReceiveTargetAndTheReceiveEventReplaceEachOther) {
  struct Target : TqbReceiveTarget {
    bool ReceiveMessage(uint32_t id, uint8_t* data, size_t length) override {
      ids.push_back(id);
      handed.assign(data, data + length);
      return answer;
    }
    std::vector<uint32_t> ids;
    std::vector<uint8_t> handed;
    bool answer = true;
  } target;
  RecordingProtocol protocol;
  protocol.SetKeySeed(0x13579BDF);
  int event_calls = 0;
  protocol.SetOnReceive([&](TqbBaseCommsProtocol&, uint32_t, uint8_t*, size_t) {
    ++event_calls;
    return true;
  });
  protocol.SetReceiveTarget(&target);
  const uint32_t id = protocol.Connect();
  const std::vector<uint8_t> plain = Packet(0x801, 80);
  auto receive = [&] {
    // Scrambled afresh for each call, because DoReceive unscrambles in place and would otherwise
    // be given plain bytes the second time.
    std::vector<uint8_t> wire = plain;
    qbScrambleMessage(protocol, wire.data(), wire.size());
    return protocol.DoReceive(id, wire.data(), wire.size());
  };
  EXPECT_TRUE(receive());
  target.answer = false;  // the target hung the connection up
  EXPECT_FALSE(receive());
  EXPECT_EQ(event_calls, 0);
  EXPECT_EQ(target.ids, (std::vector<uint32_t>{id, id}));
  EXPECT_EQ(target.handed, plain);
  // A keep-alive is not handed on.
  std::vector<uint8_t> keep_alive(qbKeepAliveMsg, qbKeepAliveMsg + 4);
  // It goes in unscrambled although a key seed is set, and is still recognised.
  EXPECT_TRUE(protocol.DoReceive(id, keep_alive.data(), keep_alive.size()));
  EXPECT_EQ(target.ids.size(), 2u);
  protocol.SetOnReceive([&](TqbBaseCommsProtocol&, uint32_t, uint8_t*, size_t) {
    ++event_calls;
    return true;
  });
  // The target's answer is still false, so the true here can only come from the event.
  EXPECT_TRUE(receive());
  EXPECT_EQ(event_calls, 1);
  EXPECT_EQ(target.ids.size(), 2u);
  protocol.SetOnReceive(nullptr);  // neither: handed to nobody, true
  EXPECT_TRUE(receive());
  EXPECT_EQ(target.ids.size(), 2u);
  EXPECT_EQ(event_calls, 1);
}

uint32_t g_random_value = 0;
// Fills the whole buffer with zeros first, so that a request for more than four bytes gets defined
// contents; the value goes into the first four.
bool FixedRandom(void* buffer, size_t count) {
  memset(buffer, 0, count);
  memcpy(buffer, &g_random_value, std::min(count, sizeof g_random_value));
  return true;
}
bool FailingRandom(void*, size_t) { return false; }

// A seed of 0 asks for a fresh one, and any other is taken as it is. Since 0 must not come out as
// a seed, the fallback steps in both when the source delivers 0 and when it fails.
TEST(BaseProtocol, FreshKeySeedComesFromTheRandomSourceAndIsNeverZero) {
  RecordingProtocol protocol;
  EXPECT_EQ(protocol.KeySeed(), 0u);
  EXPECT_EQ(protocol.KeyStream(), TqbKeyStream{});
  protocol.SetKeySeed(0);
  EXPECT_NE(protocol.KeySeed(), 0u);  // the kernel's source
  platform::SetRandomSource(&FixedRandom);
  g_random_value = 0xCAFEF00D;
  platform::TestClock clock(0);  // a tick of 0 plays no part
  protocol.SetKeySeed(0);
  EXPECT_EQ(protocol.KeySeed(), 0xCAFEF00Du);
  g_random_value = 0;
  protocol.SetKeySeed(0);
  EXPECT_EQ(protocol.KeySeed(), kqbFallbackKeySeed);
  platform::SetRandomSource(&FailingRandom);
  protocol.SetKeySeed(0);
  EXPECT_EQ(protocol.KeySeed(), kqbFallbackKeySeed);
  // Takes the test's source out again, as it would otherwise stay in force for the tests that
  // follow.
  platform::SetRandomSource(nullptr);
  protocol.SetKeySeed(77);
  EXPECT_EQ(protocol.KeySeed(), 77u);
  TqbKeyStream expected{};
  qbMakeKeyStream(77, expected);
  EXPECT_EQ(protocol.KeyStream(), expected);
}

TEST(BaseProtocol, NamesActivationAndConnections) {
  RecordingProtocol protocol;
  EXPECT_EQ(protocol.GetServerName(), "Rec");
  EXPECT_EQ(protocol.GetLocalName(), "");
  EXPECT_TRUE(protocol.IsServer());
  EXPECT_TRUE(protocol.NeedsAcks());
  protocol.Activate();
  // The second call does nothing: the endpoint is prepared once.
  protocol.Activate();
  EXPECT_EQ(protocol.prepared, 1);
  EXPECT_TRUE(protocol.Activated());
  const uint32_t a = protocol.Connect();
  const uint32_t b = protocol.Connect();
  EXPECT_NE(a, b);
  // The ids are listed in the order in which the connections were added.
  EXPECT_EQ(protocol.ConnectionIds(), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(protocol.FindConnection(a)->RemoteName(), "peer");
  protocol.RemoveConnection(a);
  protocol.RemoveConnection(a);  // an id not in the list: nothing
  EXPECT_EQ(protocol.ConnectionIds(), std::vector<uint32_t>{b});
  // Made directly and not through AddConnection, as only the cut of the name matters: of 80
  // characters 63 are kept.
  TqbConnection long_name(protocol, std::string(80, 'r'));
  EXPECT_EQ(long_name.RemoteName().size(), 63u);
}

}  // namespace
