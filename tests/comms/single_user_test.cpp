#include "comms/single_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "comms/packets.h"
#include "foundation/exceptions.h"
#include "tests/platform/no_wake_descriptor.h"

namespace {

// Window ids that no window of a test run reaches.
constexpr platform::WindowId kNowhere1 = 0x7FFFFF01;
constexpr platform::WindowId kNowhere2 = 0x7FFFFF02;

std::vector<uint8_t> Packet(uint32_t id, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 3 + 1);
  TqbPacketHeader h;
  h.message_id = id;
  h.packet_length = static_cast<uint32_t>(length);
  h.total_length = static_cast<uint32_t>(length - kqbPacketHeaderSize);
  qbStorePacketHeader(p.data(), h);
  return p;
}

// A server and a client protocol on this thread, with their events counted.
class SingleUserTest : public ::testing::Test {
 protected:
  SingleUserTest() {
    server_->SetKeySeed(0x600DF00D);
    client_->SetKeySeed(0x600DF00D);
    server_->SetOnConnectionMade([this](TqbBaseCommsProtocol&, uint32_t id) { made_.push_back(id); });
    server_->SetOnConnectionLost([this](TqbBaseCommsProtocol&, uint32_t id) { lost_.push_back(id); });
    server_->SetOnReceive([this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t n) {
      server_got_.push_back({id, data, std::vector<uint8_t>(data, data + n)});
      return true;
    });
    client_->SetOnConnectionLost(
        [this](TqbBaseCommsProtocol&, uint32_t id) { client_lost_.push_back(id); });
    client_->SetOnReceive([this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t n) {
      client_got_.push_back({id, data, std::vector<uint8_t>(data, data + n)});
      return true;
    });
  }

  struct Got {
    uint32_t id;
    const uint8_t* address;
    std::vector<uint8_t> bytes;
  };
  // Declared before the protocols, whose destruction still raises events.
  std::vector<uint32_t> made_, lost_, client_lost_;
  std::vector<Got> server_got_, client_got_;
  std::unique_ptr<TqbSingleUserProtocol> server_ =
      std::make_unique<TqbSingleUserProtocol>("SingleEXE", true);
  std::unique_ptr<TqbSingleUserProtocol> client_ =
      std::make_unique<TqbSingleUserProtocol>("Client", false);
};

TEST_F(SingleUserTest, FindAnswersAndConnectionsPerFind) {
  EXPECT_EQ(platform::Send(client_->Window(), qbwmSingleUserFind, 0, kNowhere1), 0);
  EXPECT_EQ(server_->ConnectionCount(), 0);
  EXPECT_EQ(client_->ConnectionCount(), 0);
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere1), qbsuServerHere);
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere2), qbsuServerHere);
  EXPECT_EQ(server_->ConnectionCount(), 2);
  EXPECT_EQ(made_.size(), 2u);
  ASSERT_NE(server_->FindByWindow(kNowhere1), nullptr);
  EXPECT_EQ(server_->FindByWindow(kNowhere1)->ConnectionId(), made_[0]);

  const uint32_t id = client_->ConnectTo("ignored");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(client_->ConnectionCount(), 1);
  EXPECT_EQ(server_->ConnectionCount(), 3);
  auto* connection = static_cast<TqbSingleUserConnection*>(client_->FindConnection(id));
  EXPECT_EQ(connection->RemoteWindow(), server_->Window());
  EXPECT_EQ(connection->OwnWindow(), client_->Window());
  EXPECT_EQ(server_->FindByWindow(client_->Window())->ConnectionId(), made_[2]);
}

TEST_F(SingleUserTest, DataTravelsScrambledAndIsUnscrambledInPlace) {
  const uint32_t id = client_->ConnectTo("");
  const std::vector<uint8_t> plain = Packet(0x801, 300);
  client_->SendData(id, plain.data(), plain.size());
  ASSERT_EQ(server_got_.size(), 1u);
  EXPECT_EQ(server_got_[0].id, server_->FindByWindow(client_->Window())->ConnectionId());
  EXPECT_EQ(server_got_[0].bytes, plain);
  // The receiver was handed the sender's transfer buffer and unscrambled it there.
  auto* sender = static_cast<TqbSingleUserConnection*>(client_->FindConnection(id));
  EXPECT_EQ(server_got_[0].address, sender->TransferBuffer());
  EXPECT_EQ(0, memcmp(sender->TransferBuffer(), plain.data(), plain.size()));

  // Without a receive handler nothing unscrambles: the sender's buffer holds
  // what went over the wire, scrambled from byte 8 on.
  server_->SetOnReceive(nullptr);
  client_->SendData(id, plain.data(), plain.size());
  std::vector<uint8_t> wire = plain;
  qbScrambleMessage(*client_, wire.data(), wire.size());
  EXPECT_NE(wire, plain);
  EXPECT_EQ(0, memcmp(sender->TransferBuffer(), wire.data(), wire.size()));

  // Replies go the other way.
  const uint32_t server_side = server_->FindByWindow(client_->Window())->ConnectionId();
  server_->SendData(server_side, plain.data(), plain.size());
  ASSERT_EQ(client_got_.size(), 1u);
  EXPECT_EQ(client_got_[0].id, id);
  EXPECT_EQ(client_got_[0].bytes, plain);
}

TEST_F(SingleUserTest, EmptyOversizedAndStrayRecordsAreDropped) {
  const uint32_t id = client_->ConnectTo("");
  client_->SendData(id, nullptr, 0);  // a record without a buffer
  EXPECT_TRUE(server_got_.empty());
  EXPECT_EQ(server_->ConnectionCount(), 1);

  std::vector<uint8_t> big = Packet(0x801, qbPacketSize + 1);
  EXPECT_THROW(client_->SendData(id, big.data(), big.size()), EqbCommsException);
  EXPECT_TRUE(server_got_.empty());

  // A record longer than a packet, however it got there, is not taken.
  TqbTransferRec record{qbsuData, static_cast<uint32_t>(big.size()), big.data()};
  platform::Send(server_->Window(), qbwmSingleUserData, client_->Window(),
                 reinterpret_cast<platform::LParam>(&record));
  EXPECT_TRUE(server_got_.empty());
  EXPECT_EQ(server_->ConnectionCount(), 1);

  // Data and hang-ups from a window without a connection change nothing.
  std::vector<uint8_t> packet = Packet(0x801, 100);
  TqbTransferRec stray{qbsuData, 100, packet.data()};
  platform::Send(server_->Window(), qbwmSingleUserData, kNowhere1,
                 reinterpret_cast<platform::LParam>(&stray));
  TqbTransferRec hang_up{qbsuHangUp, 0, nullptr};
  platform::Send(server_->Window(), qbwmSingleUserData, kNowhere1,
                 reinterpret_cast<platform::LParam>(&hang_up));
  TqbTransferRec unknown{0x4254, 0, nullptr};
  platform::Send(server_->Window(), qbwmSingleUserData, client_->Window(),
                 reinterpret_cast<platform::LParam>(&unknown));
  EXPECT_TRUE(server_got_.empty());
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(server_->ConnectionCount(), 1);
  EXPECT_EQ(client_->ConnectionCount(), 1);
}

TEST_F(SingleUserTest, FreeingTheClientLosesItsServerConnectionOnce) {
  client_->ConnectTo("");
  const uint32_t server_side = server_->FindByWindow(client_->Window())->ConnectionId();
  client_.reset();
  EXPECT_EQ(lost_, std::vector<uint32_t>{server_side});
  EXPECT_EQ(server_->ConnectionCount(), 0);
  EXPECT_TRUE(client_lost_.empty());  // the server's connection sent nothing back
}

TEST_F(SingleUserTest, HangUpEndsBothSides) {
  const uint32_t id = client_->ConnectTo("");
  const uint32_t server_side = server_->FindByWindow(client_->Window())->ConnectionId();
  client_->HangUp(id);
  EXPECT_EQ(client_lost_, std::vector<uint32_t>{id});
  EXPECT_EQ(lost_, std::vector<uint32_t>{server_side});
  EXPECT_EQ(client_->ConnectionCount(), 0);
  EXPECT_EQ(server_->ConnectionCount(), 0);
  // A malformed message makes the receiver hang the pair up inside the send.
  const uint32_t again = client_->ConnectTo("");
  std::vector<uint8_t> lying = Packet(0x801, 100);
  lying[kqbHdrPacketLength] = 90;
  client_->SendData(again, lying.data(), lying.size());
  EXPECT_TRUE(server_got_.empty());
  EXPECT_EQ(client_->FindConnection(again), nullptr);
  EXPECT_EQ(server_->ConnectionCount(), 0);
}

// The transport's thread answers its last look-ups again without the
// padlock; a look-up from another thread searches the list, and a change of
// the list made there is seen by the transport's thread at once.
TEST_F(SingleUserTest, LookUpsFromAnotherThreadAndChangesMadeThereKeepTheAnswersRight) {
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere1), qbsuServerHere);
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere2), qbsuServerHere);
  ASSERT_EQ(made_.size(), 2u);
  const uint32_t first = made_[0];
  const uint32_t second = made_[1];
  TqbConnection* found_first = server_->FindConnection(first);
  ASSERT_NE(found_first, nullptr);
  EXPECT_EQ(server_->FindByWindow(kNowhere1), found_first);
  uint32_t seen_second = 0;
  uint32_t seen_by_window = 0;
  bool first_gone_there = false;
  std::thread([&] {
    if (TqbConnection* c = server_->FindConnection(second)) seen_second = c->ConnectionId();
    if (auto* c = server_->FindByWindow(kNowhere2)) seen_by_window = c->ConnectionId();
    server_->RemoveConnection(first);
    first_gone_there = server_->FindConnection(first) == nullptr;
  }).join();
  EXPECT_EQ(seen_second, second);
  EXPECT_EQ(seen_by_window, second);
  EXPECT_TRUE(first_gone_there);
  EXPECT_EQ(server_->FindConnection(first), nullptr);
  EXPECT_EQ(server_->FindByWindow(kNowhere1), nullptr);
  ASSERT_NE(server_->FindConnection(second), nullptr);
  EXPECT_EQ(server_->FindConnection(second)->ConnectionId(), second);
  EXPECT_EQ(server_->FindByWindow(kNowhere2), server_->FindConnection(second));
}

// Look-ups remember their last answer beside the connection list; a change
// of the list must never leave them naming a connection that has gone, nor
// hide the first of several connections to one window.
TEST_F(SingleUserTest, RememberedLookUpsFollowTheConnectionList) {
  // Two connections to one client window (one per find message).
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere1), qbsuServerHere);
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere1), qbsuServerHere);
  ASSERT_EQ(made_.size(), 2u);
  const uint32_t first = made_[0];
  const uint32_t second = made_[1];
  TqbConnection* found_first = server_->FindConnection(first);
  ASSERT_NE(found_first, nullptr);
  EXPECT_EQ(server_->FindConnection(first), found_first);  // remembered
  EXPECT_EQ(server_->FindByWindow(kNowhere1)->ConnectionId(), first);
  EXPECT_EQ(server_->FindByWindow(kNowhere1)->ConnectionId(), first);

  // The remembered connection goes: neither look-up names it any more, and
  // the window's look-up falls to the connection that is left.
  server_->HangUp(first);
  EXPECT_EQ(server_->FindConnection(first), nullptr);
  ASSERT_NE(server_->FindByWindow(kNowhere1), nullptr);
  EXPECT_EQ(server_->FindByWindow(kNowhere1)->ConnectionId(), second);
  EXPECT_EQ(server_->FindConnection(second)->ConnectionId(), second);
  server_->HangUp(second);
  EXPECT_EQ(server_->FindConnection(second), nullptr);
  EXPECT_EQ(server_->FindByWindow(kNowhere1), nullptr);

  // A new connection takes a new id (an id is never handed out twice), and
  // the old ids stay unknown after it came.
  EXPECT_EQ(platform::Send(server_->Window(), qbwmSingleUserFind, 0, kNowhere1), qbsuServerHere);
  ASSERT_EQ(made_.size(), 3u);
  EXPECT_NE(made_[2], first);
  EXPECT_NE(made_[2], second);
  EXPECT_EQ(server_->FindConnection(first), nullptr);
  EXPECT_EQ(server_->FindConnection(second), nullptr);
  EXPECT_EQ(server_->FindByWindow(kNowhere1)->ConnectionId(), made_[2]);
  EXPECT_EQ(server_->FindByWindow(kNowhere2), nullptr);

  // Data after the peer hung up inside an exchange finds no connection: a
  // client that connects, sends, and is freed leaves nothing behind.
  const uint32_t id = client_->ConnectTo("");
  const std::vector<uint8_t> plain = Packet(0x801, 64);
  client_->SendData(id, plain.data(), plain.size());
  ASSERT_EQ(server_got_.size(), 1u);
  const uint32_t server_side = server_got_[0].id;
  const platform::WindowId client_window = client_->Window();
  EXPECT_EQ(server_->FindByWindow(client_window)->ConnectionId(), server_side);
  client_.reset();
  EXPECT_EQ(server_->FindConnection(server_side), nullptr);
  EXPECT_EQ(server_->FindByWindow(client_window), nullptr);
  server_->SendData(server_side, plain.data(), plain.size());  // nothing to send to
  EXPECT_EQ(server_->ConnectionCount(), 1);
}

TEST_F(SingleUserTest, PollServesOneMessageOfItsWindowThenIdles) {
  int idles = 0;
  client_->SetOnIdle([&](TqbBaseCommsProtocol&) { ++idles; });
  platform::Post(client_->Window(), qbwmSingleUserFind, 0, 0);
  platform::Post(server_->Window(), qbwmSingleUserFind, 0, 0);
  client_->Poll();
  EXPECT_EQ(idles, 1);
  EXPECT_EQ(server_->ConnectionCount(), 0);  // the server's window was not served
  server_->Poll();
  EXPECT_EQ(server_->ConnectionCount(), 1);
}

TEST_F(SingleUserTest, RefusalsOfTheTransport) {
  try {
    server_->ConnectTo("");
    FAIL() << "a server connected";
  } catch (const EqbCommsException& e) {
    EXPECT_EQ(e.MessageNumber(), 129);
  }
  // A server window of another thread answers 0: the client finds nothing.
  server_.reset();
  std::atomic<bool> ready{false}, done{false};
  std::thread other([&] {
    TqbSingleUserProtocol elsewhere("Other", true);
    ready = true;
    while (!done) std::this_thread::yield();
  });
  while (!ready) std::this_thread::yield();
  EXPECT_EQ(client_->ConnectTo(""), 0u);
  done = true;
  other.join();
  EXPECT_EQ(client_->ConnectionCount(), 0);
}

// A thread that can make no window makes no protocol.
TEST(SingleUser, NoWindowIsRefused) {
  int32_t number = 0;
  qbtest::RunWithoutWakeDescriptor([&] {
    try {
      TqbSingleUserProtocol protocol("Client", false);
    } catch (const EqbCommsException& e) {
      number = e.MessageNumber();
    }
  });
  EXPECT_EQ(number, 128);
}

}  // namespace
