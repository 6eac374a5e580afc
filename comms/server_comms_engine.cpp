// The server's end of the communications.
#include "comms/server_comms_engine.h"

#include <cstdint>

#include "foundation/client_configuration.h"
#include "foundation/format.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/ticks.h"
#include "server/storage/server_log.h"

// Carries requests from one transport into a queue and replies back out through it, with the
// transport's events driving the inbound half. Incoming packets pass the identity and attach
// checks before they reach the queue; outgoing ones are built in one shared send buffer, and a
// reply in several packets may block in a nested poll loop until it is acknowledged. Events run
// inside that loop too, so waiting_for_ack_ is how they end the wait. attached_ ties the halves
// together: a successful attach reply opens input in several packets, and a successful detach
// reply or a lost connection closes it.
TqbServerCommsEngine::TqbServerCommsEngine(std::string_view server_name,
                                           const TqbProtocolFactory& make_protocol)
    : server_name_(server_name.substr(0, kqbNameMax)),
      queue_(std::make_unique<TqbDataMessageQueue>(false)),
      send_buffer_(new uint8_t[qbPacketSize]()) {
  // The queue and the send buffer exist by now, so an event raised once the handlers are set finds
  // them ready.
  protocol_ = make_protocol(server_name_, true);
  protocol_->SetOnConnectionLost(
      [this](TqbBaseCommsProtocol&, uint32_t id) { ConnectionLost(id); });
  protocol_->SetOnConnectionMade(
      [this](TqbBaseCommsProtocol&, uint32_t id) { ConnectionMade(id); });
  protocol_->SetOnIdle([this](TqbBaseCommsProtocol&) { ProtocolIdle(); });
  protocol_->SetOnDatagram([this](TqbBaseCommsProtocol&, std::string_view from, const uint8_t* data,
                                  size_t length) { DatagramReceived(from, data, length); });
  protocol_->SetReceiveTarget(this);
  // The acknowledgement has the same bytes for every connection, so it is stored once and
  // PacketReceived sends it as it is.
  if (protocol_->NeedsAcks()) qbStorePacketHeader(ack_packet_, qbAckPacketHeader(0));
}

TqbServerCommsEngine::~TqbServerCommsEngine() {
  // The transport's connections tell their peers as they go; nothing of it
  // reaches this engine, which is going too.
  protocol_->SetOnConnectionLost(nullptr);
  protocol_->SetOnConnectionMade(nullptr);
  protocol_->SetOnIdle(nullptr);
  protocol_->SetOnDatagram(nullptr);
  protocol_->SetOnReceive(nullptr);
  // The transport goes first, while the queue and the send buffer still exist, and after its
  // handlers are cleared, because ConnectionLost would add to the queue.
  protocol_.reset();
  send_buffer_.reset();
  queue_.reset();
}

std::string TqbServerCommsEngine::GetServerName() const {
  return protocol_->GetServerName();
}

std::string TqbServerCommsEngine::GetServerAddress() const {
  return protocol_->GetLocalName();
}

void TqbServerCommsEngine::SetNotifyWindow(platform::WindowId window) {
  notify_window_ = window;
  queue_->SetOwnerWindow(window);
}

void TqbServerCommsEngine::Start() {
  protocol_->Activate();
  // The seed is set before listening starts, so a connection accepted by listening does not see
  // the key change under it.
  protocol_->SetKeySeed(0);
  protocol_->StartListening();
}

// ---- Replies ----------------------------------------------------------------------

void TqbServerCommsEngine::SendReply(uint32_t code, uint32_t client_id, TqbResult error,
                                     std::span<const uint8_t> data) {
  SendMessage(code, client_id, error, data, false);
}

void TqbServerCommsEngine::SendReply(uint32_t code, uint32_t client_id, TqbResult error,
                                     platform::MemoryStream& stream) {
  stream.SetPosition(0);
  SendMessage(code, client_id, error, stream.Bytes(), true);
}

void TqbServerCommsEngine::SendMessage(uint32_t code, uint32_t client_id, TqbResult error,
                                       std::span<const uint8_t> data, bool is_stream) {
  if (error != kqbResSuccess) {
    data = {};
    is_stream = false;
  }
  TqbPacketHeader head;
  head.message_id = code;
  head.client_id = client_id;
  head.error = error;
  head.retry_period = 0;
  head.is_stream = is_stream ? 1 : 0;
  head.reply_mark = kqbReplyMark;
  // From a successful attach reply on, the connection may send messages in
  // several packets; after a successful detach it is back to single ones.
  if (error == kqbResSuccess) {
    // This is done before the packets go out: on a synchronous transport the client can have the
    // reply, and act on it, before SendData returns.
    if (code == qbrqAttachServer || code == qbrqAttachServer2) attached_.insert(client_id);
    if (code == qbrqDetachServer) attached_.erase(client_id);
  }
  qbWritePackets(head, data, send_buffer_.get(), [&](const TqbPacketOut& packet) {
    const bool wait = !packet.last && protocol_->NeedsAcks();
    // The flag must be up before the send. A synchronous transport can bring the acknowledgement
    // back inside SendData; raising the flag afterwards would undo that, and WaitForAck would run
    // to its deadline.
    if (wait) waiting_for_ack_ = true;
    protocol_->SendData(client_id, packet.bytes, packet.packet_length);
    return !wait || WaitForAck(client_id);
  });
}

bool TqbServerCommsEngine::WaitForAck(uint32_t connection_id) {
  const uint32_t deadline = platform::GetTickCount() + static_cast<uint32_t>(qbKeepAliveBudget());
  while (waiting_for_ack_) {
    protocol_->Poll();
    if (!waiting_for_ack_) break;
    // Poll can run a hang-up that frees the connection, so it is looked up by id in each round and
    // no pointer is kept.
    if (protocol_->FindConnection(connection_id) == nullptr) {
      waiting_for_ack_ = false;
      return false;
    }
    // The signed difference stays right when the tick count wraps. With a deadline of 0x00000010
    // and a count of 0xFFFFFFF0 it gives 32 ticks left; comparing the two values directly would
    // call the deadline long past.
    const auto left = static_cast<int32_t>(deadline - platform::GetTickCount());
    if (left <= 0) {
      waiting_for_ack_ = false;
      protocol_->HangUp(connection_id);
      return false;
    }
    const platform::WindowId windows[] = {protocol_->Window(), notify_window_};
    // Both windows can end the block, because Poll serves the notify window as well, through
    // ProtocolIdle.
    platform::WaitMessage(windows, left);
  }
  // ConnectionLost clears the flag just as an acknowledgement does, so the end of the loop does
  // not tell which came; this look-up does.
  return protocol_->FindConnection(connection_id) != nullptr;
}

// ---- Events -------------------------------------------------------------------------

bool TqbServerCommsEngine::PacketReceived(uint32_t connection_id, uint8_t* packet, size_t length) {
  // The transport hands on only whole packets: 24..2048 bytes whose header
  // gives their length.
  if (length < kqbPacketHeaderSize) return true;
  const TqbPacketHeader header = qbLoadPacketHeader(packet);
  const bool attach =
      header.message_id == qbrqAttachServer || header.message_id == qbrqAttachServer2;
  if (!attach && header.client_id != connection_id) {
    HangUpBadClient(connection_id, header);
    // False is returned wherever this method has hung the connection up, and true for every other
    // packet, including one it ignores.
    return false;
  }
  if (header.message_id == qbcmPacketAck) {
    waiting_for_ack_ = false;
    return true;
  }
  const uint8_t* data = packet + kqbPacketHeaderSize;
  const size_t count = length - kqbPacketHeaderSize;
  // The total is checked as well as the two flags, because a packet marked both first and last
  // could still announce more data than it holds. A 100-byte packet leaves a count of 76, so its
  // total_length must be 76.
  if (!attached_.contains(connection_id) &&
      (header.first_packet == 0 || header.last_packet == 0 || header.total_length != count)) {
    // Before attach a message comes whole in one packet (an attach request
    // is 64 bytes), so that a stranger makes the server hold nothing.
    HangUpPeer(connection_id, "Hanging up: a message in packets before attach", header);
    return false;
  }
  if (header.first_packet != 0) {
    // A total above 2^31 - 1 reads as negative, which the queue refuses.
    if (!queue_->AddMessage(header.message_id, connection_id, header.retry_period, 0, data,
                            static_cast<int32_t>(header.total_length), count,
                            header.is_stream != 0, protocol_->ReceivedAt())) {
      protocol_->HangUp(connection_id);
      return false;
    }
  } else {
    queue_->AppendPacket(header.message_id, connection_id, count, data);
  }
  if (header.last_packet == 0) {
    if (protocol_->NeedsAcks()) {
      // This follows the queueing, because the acknowledgement invites the next packet, which on a
      // synchronous transport can arrive before this call returns and must find its message
      // already begun.
      protocol_->SendData(connection_id, ack_packet_, sizeof ack_packet_);
    }
  } else if (notify_window_ != platform::kNoWindow && announce_requests_) {
    platform::Post(notify_window_, qbwmMessageWaiting, 0, 0);
  }
  return true;
}

void TqbServerCommsEngine::HangUpBadClient(uint32_t connection_id, const TqbPacketHeader& header) {
  HangUpPeer(connection_id, "Hanging up due to bad client password", header);
}

void TqbServerCommsEngine::HangUpPeer(uint32_t connection_id, std::string_view why,
                                      const TqbPacketHeader& header) {
  if (qbServerDebugLog.load() != 0) {
    qbLogWriteLine(why);
    qbLogWriteLine(Format("  ConnHandle %d", {connection_id}));
    qbLogWriteLine(Format("  ClientID   %d", {header.client_id}));
    qbLogWriteLine(Format("  MsgID      %d", {header.message_id}));
  }
  protocol_->HangUp(connection_id);
}

void TqbServerCommsEngine::DatagramReceived(std::string_view from, const uint8_t* data,
                                            size_t length) {
  // The length is tested before the id is loaded, so a datagram shorter than four bytes is not
  // read past its end.
  if (data == nullptr || length != sizeof qbFindServerMsg ||
      platform::LoadU32LE(data) != qbcmFindServer) {
    return;
  }
  uint8_t answer[kqbServerAnswerSize];
  qbStoreServerAnswer(answer, TqbServerAnswerRec{GetServerName(), GetServerAddress()});
  protocol_->SendDatagram(from, answer, sizeof answer);
}

void TqbServerCommsEngine::ConnectionLost(uint32_t connection_id) {
  waiting_for_ack_ = false;
  // What the connection left unfinished can never complete.
  attached_.erase(connection_id);
  queue_->FreeIncomplete(connection_id);
  queue_->AddMessage(qbrqDetachServerJustInCase, connection_id, 0, 0, nullptr, 0, 0, false);
  if (notify_window_ != platform::kNoWindow) {
    platform::Post(notify_window_, qbwmMessageWaiting, 0, 0);
  }
}

void TqbServerCommsEngine::ConnectionMade(uint32_t) {}

void TqbServerCommsEngine::ProtocolIdle() {
  if (notify_window_ == platform::kNoWindow) return;
  platform::Message message;
  // At most one message is taken per call, so a busy notify window cannot keep Poll from getting
  // back to the transport.
  if (platform::Peek(notify_window_, message)) platform::Dispatch(message);
}
