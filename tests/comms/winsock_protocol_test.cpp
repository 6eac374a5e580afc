// The TCP/IP transport over real sockets. Every socket talks to 127.0.0.1
// only, on ports of the system's choosing, and every wait is a bounded loop.
#include "comms/winsock_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comms/packets.h"
#include "comms/server_comms_engine.h"
#include "foundation/client_configuration.h"
#include "foundation/exceptions.h"
#include "platform/byte_order.h"
#include "platform/socket_errors.h"
#include "platform/ticks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A packet of |length| bytes (header and data) with recognisable data.
Bytes Packet(size_t length, uint8_t seed = 1) {
  Bytes p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  TqbPacketHeader h;
  h.message_id = 0x0100;
  h.packet_length = static_cast<uint32_t>(length);
  h.total_length =
      static_cast<uint32_t>(length >= kqbPacketHeaderSize ? length - kqbPacketHeaderSize : 0);
  h.first_packet = 1;
  h.last_packet = 1;
  qbStorePacketHeader(p.data(), h);
  return p;
}

Bytes KeepAlive() {
  return Bytes(qbKeepAliveMsg, qbKeepAliveMsg + sizeof qbKeepAliveMsg);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The events of one protocol.
struct Recorder {
  std::map<uint32_t, std::vector<Bytes>> received;
  std::vector<uint32_t> made, lost;
  std::vector<std::pair<std::string, Bytes>> datagrams;
  int idle = 0;
  std::function<void()> on_idle;

  void Attach(TqbBaseCommsProtocol& p) {
    p.SetOnReceive([this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t n) {
      received[id].emplace_back(data, data + n);
      return true;
    });
    p.SetOnConnectionMade([this](TqbBaseCommsProtocol&, uint32_t id) { made.push_back(id); });
    p.SetOnConnectionLost([this](TqbBaseCommsProtocol&, uint32_t id) { lost.push_back(id); });
    p.SetOnDatagram(
        [this](TqbBaseCommsProtocol&, std::string_view from, const uint8_t* data, size_t n) {
          datagrams.emplace_back(std::string(from), Bytes(data, data + n));
        });
    p.SetOnIdle([this](TqbBaseCommsProtocol&) {
      ++idle;
      if (on_idle) on_idle();
    });
  }
};

// Polls the protocols, waiting on their windows between rounds, until
// |done| (at most 400 rounds of at most 50 ms).
bool PumpUntil(std::initializer_list<TqbWinsockProtocol*> protocols,
               const std::function<bool()>& done) {
  std::vector<platform::WindowId> windows;
  for (TqbWinsockProtocol* p : protocols) windows.push_back(p->Window());
  for (int round = 0; round < 400; ++round) {
    if (done()) return true;
    platform::WaitMessage(windows, 50);
    for (TqbWinsockProtocol* p : protocols) p->Poll();
  }
  return done();
}

// The port field of qbClientConfig that holds |port| (network byte order in
// its first two bytes).
int32_t PortField(uint16_t port) {
  return ((port >> 8) & 0xFF) | ((port & 0xFF) << 8);
}

// A blocking TCP socket of the test, connected to 127.0.0.1:|port|.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void Write(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

// Every test runs on ports of the system's choosing (the fixed ports may be
// in use on the machine); the configuration comes back afterwards.
class WinsockTest : public ::testing::Test {
 protected:
  WinsockTest() : saved_(qbClientConfig) {
    qbClientConfig.tcp_port = 0;
    qbClientConfig.udp_server_port = 0;
    qbClientConfig.udp_client_port = 0;
  }
  ~WinsockTest() override { qbClientConfig = saved_; }

  // A listening server protocol (not secure); the clients' TCP port follows it.
  std::unique_ptr<TqbTCPIPProtocol> ListeningServer(Recorder& events) {
    auto server = std::make_unique<TqbTCPIPProtocol>("TestServer", true);
    events.Attach(*server);
    server->Activate();
    server->StartListening();
    qbClientConfig.tcp_port = PortField(server->ListeningPort());
    return server;
  }

  TqbClientConfig saved_;
};

TEST_F(WinsockTest, StreamBytesAreSplitIntoTheMessagesTheyCarry) {
  const Bytes p24 = Packet(24, 1), p100 = Packet(100, 2), p40 = Packet(40, 3), p30 = Packet(30, 4),
              p50 = Packet(50, 5), p2048 = Packet(2048, 6);
  Bytes bad23 = Packet(30), bad2049 = Packet(30);
  platform::StoreU32LE(bad23.data() + kqbHdrPacketLength, 23);
  platform::StoreU32LE(bad2049.data() + kqbHdrPacketLength, 2049);
  std::vector<Bytes> one_by_one;
  for (uint8_t b : p30) one_by_one.push_back({b});
  const struct {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> delivered;
    bool keep_alive;
    bool hung_up;
  } kCases[] = {
      {"a keep-alive alone", {KeepAlive()}, {}, true, false},
      {"a packet one byte per read", one_by_one, {p30}, false, false},
      {"two packets in one read", {Join({p24, p100})}, {p24, p100}, false, false},
      // The packet behind the keep-alive clears its answer flag again.
      {"a keep-alive and a packet in one read", {Join({KeepAlive(), p40})}, {p40}, false, false},
      {"a packet and a keep-alive in one read", {Join({p40, KeepAlive()})}, {p40}, true, false},
      {"a packet and part of the next, then the rest",
       {Join({p50, Bytes(p2048.begin(), p2048.begin() + 1000)}),
        Bytes(p2048.begin() + 1000, p2048.end())},
       {p50, p2048},
       false,
       false},
      {"packet length 23", {bad23}, {}, false, true},
      {"packet length 2049", {bad2049}, {}, false, true},
  };
  Recorder events;
  auto server = ListeningServer(events);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous case's connection has gone.
    ASSERT_TRUE(PumpUntil({server.get()}, [&] { return server->ConnectionCount() == 0; }));
    events = Recorder{};
    events.Attach(*server);
    RawClient client(server->ListeningPort());
    ASSERT_TRUE(PumpUntil({server.get()}, [&] { return !events.made.empty(); }));
    const uint32_t id = events.made[0];
    uint64_t written = 0;
    for (const Bytes& read : c.reads) {
      client.Write(read);
      written += read.size();
      // Each write is read by the server before the next is made.
      ASSERT_TRUE(PumpUntil({server.get()}, [&] {
        auto* connection = static_cast<TqbWinsockConnection*>(server->FindConnection(id));
        return connection == nullptr || connection->BytesReceived() == written;
      }));
    }
    EXPECT_EQ(events.received[id], c.delivered);
    auto* connection = static_cast<TqbWinsockConnection*>(server->FindConnection(id));
    if (c.hung_up) {
      EXPECT_EQ(connection, nullptr);
      EXPECT_EQ(events.lost, std::vector<uint32_t>{id});
      continue;
    }
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GatheredCount(), 0u);
    EXPECT_EQ(connection->TakeAnswerFlag(), c.keep_alive);
    EXPECT_TRUE(events.lost.empty());
  }
}

TEST_F(WinsockTest, TwoProtocolsConnectAndExchangeScrambledMessagesOverLoopback) {
  Recorder server_events, client_events;
  auto server = ListeningServer(server_events);
  EXPECT_EQ(server->GetLocalName(), "127.0.0.1");
  // Not secure: listening on 127.0.0.1 only.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_TRUE(server->Listening());
  server->StartListening();  // a second time changes nothing
  auto client = std::make_unique<TqbTCPIPProtocol>("TestClient", false);
  client_events.Attach(*client);
  server->SetKeySeed(0x5EED);
  client->SetKeySeed(0x5EED);
  const uint32_t id = client->ConnectTo("127.0.0.1");
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(client_events.made.empty());  // a client's connect raises no event
  ASSERT_TRUE(PumpUntil({server.get(), client.get()}, [&] { return !server_events.made.empty(); }));
  const uint32_t server_id = server_events.made[0];
  auto* accepted = static_cast<TqbWinsockConnection*>(server->FindConnection(server_id));
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->RemoteName(), "");
  ASSERT_EQ(::getsockname(accepted->Socket(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // Client to server: a whole packet, scrambled on the wire, plain on arrival.
  const Bytes request = Packet(2048, 9);
  client->SendData(id, request.data(), request.size());
  client->SendData(id, qbKeepAliveMsg, sizeof qbKeepAliveMsg);
  ASSERT_TRUE(PumpUntil({server.get()}, [&] {
    return server_events.received[server_id].size() == 1 && accepted->GatheredCount() == 0 &&
           accepted->BytesReceived() == request.size() + 4;
  }));
  EXPECT_EQ(server_events.received[server_id][0], request);
  EXPECT_TRUE(accepted->TakeAnswerFlag());
  // Server to client.
  const Bytes reply = Packet(300, 11);
  server->SendData(server_id, reply.data(), reply.size());
  ASSERT_TRUE(PumpUntil({client.get()}, [&] { return client_events.received[id].size() == 1; }));
  EXPECT_EQ(client_events.received[id][0], reply);

  // A message over 2048 bytes is refused, nothing of it sent.
  const Bytes too_long = Packet(3000);
  try {
    client->SendData(id, too_long.data(), too_long.size());
    ADD_FAILURE() << "a 3000-byte send was taken";
  } catch (const EqbCommsException& e) {
    EXPECT_EQ(e.MessageNumber(), 114);
  }
  auto* connection = static_cast<TqbWinsockConnection*>(client->FindConnection(id));
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Unsent(), 0u);

  // Roles: a server does not call, a client does not listen.
  EXPECT_THROW(server->ConnectTo("127.0.0.1"), EqbCommsException);
  EXPECT_THROW(client->StartListening(), EqbCommsException);

  // The client hangs up: the server hears of it once.
  client->HangUp(id);
  EXPECT_EQ(client_events.lost, std::vector<uint32_t>{id});
  ASSERT_TRUE(PumpUntil({server.get()}, [&] { return !server_events.lost.empty(); }));
  EXPECT_EQ(server_events.lost, std::vector<uint32_t>{server_id});
  EXPECT_EQ(server->ConnectionCount(), 0);
}

TEST_F(WinsockTest, ARefusedConnectGivesIdZeroWithoutWaitingOutTheTimeOut) {
  platform::TestClock clock;
  // A bound port that nobody listens on refuses every connect.
  TqbSocketHandle bound(qbCreateSocket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  qbClientConfig.tcp_port = PortField(qbSocketPort(bound.Get()));
  TqbTCPIPProtocol client("TestClient", false);
  const uint32_t start = clock.Now();
  EXPECT_EQ(client.ConnectTo("127.0.0.1"), 0u);
  EXPECT_LT(clock.Now() - start, static_cast<uint32_t>(kqbConnectTimeout));
  EXPECT_FALSE(client.Connecting());
  EXPECT_EQ(client.ConnectionCount(), 0);
  EXPECT_EQ(client.ConnectTo(""), 0u);  // no address: at once
}

TEST_F(WinsockTest, ASendThroughASmallSendBufferArrivesWholeAndInOrder) {
  Recorder server_events, client_events;
  auto server = ListeningServer(server_events);
  TqbTCPIPProtocol client("TestClient", false);
  client_events.Attach(client);
  const uint32_t id = client.ConnectTo("127.0.0.1");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(PumpUntil({server.get()}, [&] { return !server_events.made.empty(); }));
  const uint32_t server_id = server_events.made[0];
  auto* connection = static_cast<TqbWinsockConnection*>(client.FindConnection(id));
  qbSetSockOpt(connection->Socket(), SOL_SOCKET, SO_SNDBUF, 2048);
  // While the client waits for its socket, its idle event lets the server
  // read all that has come.
  client_events.on_idle = [&] {
    for (int i = 0; i < 1000 && platform::WaitMessage({server->Window()}, 0); ++i) server->Poll();
  };
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(Packet(2048, static_cast<uint8_t>(i)));
    client.SendData(id, sent.back().data(), sent.back().size());
  }
  EXPECT_GT(client_events.idle, 0);  // the socket did block
  EXPECT_TRUE(client_events.lost.empty());
  ASSERT_TRUE(PumpUntil({server.get()},
                        [&] { return server_events.received[server_id].size() == sent.size(); }));
  EXPECT_EQ(server_events.received[server_id], sent);
}

TEST_F(WinsockTest, ASendThatCannotGoOnWithinTheKeepAliveBudgetHangsUp) {
  Recorder server_events, client_events;
  auto server = ListeningServer(server_events);
  TqbTCPIPProtocol client("TestClient", false);
  client_events.Attach(client);
  const uint32_t id = client.ConnectTo("127.0.0.1");
  ASSERT_NE(id, 0u);
  auto* connection = static_cast<TqbWinsockConnection*>(client.FindConnection(id));
  qbSetSockOpt(connection->Socket(), SOL_SOCKET, SO_SNDBUF, 2048);
  // The server never reads: the client's sends fill the sockets, then wait
  // out the budget on the test clock.
  platform::TestClock clock;
  const Bytes packet = Packet(2048);
  for (int i = 0; i < 1000 && client.FindConnection(id) != nullptr; ++i) {
    client.SendData(id, packet.data(), packet.size());
  }
  EXPECT_EQ(client.FindConnection(id), nullptr);
  EXPECT_EQ(client_events.lost, std::vector<uint32_t>{id});
  EXPECT_GE(clock.Now() - 1000, static_cast<uint32_t>(qbKeepAliveBudget()));
  EXPECT_FALSE(client.WriteBlocked());
}

TEST_F(WinsockTest, AFindDatagramTo127001GetsTheServersAnswer) {
  TqbServerCommsEngine engine("FindMe", qbMakeTCPIPProtocol);
  engine.Start();
  auto& server = static_cast<TqbWinsockProtocol&>(engine.Protocol());
  server.StartDatagramReceive();
  server.StartDatagramReceive();  // a second time changes nothing
  // A server kept to this machine hears finds on its own address only.
  EXPECT_EQ(server.DatagramAddress(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(server.DatagramAddress(), server.LocalAddress());
  TqbTCPIPProtocol client("TestClient", false);
  Recorder client_events;
  client_events.Attach(client);
  client.StartDatagramReceive();
  EXPECT_EQ(client.DatagramAddress(), htonl(INADDR_ANY));  // answers come on any address
  qbClientConfig.udp_server_port = PortField(server.DatagramPort());
  qbClientConfig.udp_client_port = PortField(client.DatagramPort());
  client.SendDatagram("127.0.0.1", qbFindServerMsg, sizeof qbFindServerMsg);
  ASSERT_TRUE(PumpUntil({&server, &client}, [&] { return !client_events.datagrams.empty(); }));
  ASSERT_EQ(client_events.datagrams.size(), 1u);
  EXPECT_EQ(client_events.datagrams[0].first, "127.0.0.1");
  const Bytes& answer = client_events.datagrams[0].second;
  ASSERT_EQ(answer.size(), 68u);
  TqbServerAnswerRec rec;
  ASSERT_TRUE(qbLoadServerAnswer(answer, rec));
  EXPECT_EQ(rec.server_name, "FindMe");
  EXPECT_EQ(rec.server_address, "127.0.0.1");
  client.StopDatagramReceive();
  EXPECT_FALSE(client.DatagramsOn());
  EXPECT_EQ(client.DatagramPort(), 0);
}

TEST_F(WinsockTest, TheIPXTransportCannotBeMade) {
  try {
    TqbIPXSPXProtocol protocol("TestServer", true);
    ADD_FAILURE() << "an IPX/SPX transport was made";
  } catch (const EqbWinsockException& e) {
    EXPECT_EQ(e.MessageNumber(), 135);
    ASSERT_FALSE(e.Arguments().empty());
    EXPECT_EQ(e.Arguments()[0].bits(), static_cast<uint64_t>(platform::kWsaFamilyNotSupported));
  }
  EXPECT_THROW(qbMakeIPXSPXProtocol("TestClient", false), EqbWinsockException);
}

}  // namespace
