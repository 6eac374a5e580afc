// The client's end of the communications.
#include "comms/client_comms_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "comms/cursor_requests.h"
#include "comms/embedded_server.h"
#include "comms/net_names.h"
#include "comms/packets.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "foundation/elf_hash.h"
#include "foundation/lock_guard.h"
#include "platform/byte_order.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"

namespace {

// Every cursor and record request names its cursor in its first 4 bytes;
// the queued parts of a compound answer the bookmark request and the record
// get.
static_assert(kqbGetBookmarkCursor == 0 && kqbFetchCursor == 0);
constexpr size_t kCursorField = kqbFetchCursor;

// Milliseconds left on |timer| (0 or less: run out).
int32_t TimeLeft(const TqbTimerRec& timer) {
  if (qbTimerElapsed(timer)) return 0;
  return static_cast<int32_t>(timer.expiry - platform::GetTickCount());
}

}  // namespace

TqbClientCommsEngine::TqbClientCommsEngine(std::string_view client_name,
                                           std::optional<TqbProtocolClass>)
    : client_name_(client_name.substr(0, kqbNameMax)),
      queue_(std::make_unique<TqbDataMessageQueue>()),
      found_servers_(std::make_unique<TqbStringList>()),
      packet_buffer_(new uint8_t[qbPacketSize]()) {
  // The embedded server listens only on the single-user transport.
  protocol_ = std::make_unique<TqbSingleUserProtocol>(client_name_, false);
  protocol_->SetOnConnectionLost(
      [this](TqbBaseCommsProtocol&, uint32_t id) { ConnectionLost(id); });
  protocol_->SetOnConnectionMade(
      [this](TqbBaseCommsProtocol&, uint32_t id) { ConnectionMade(id); });
  protocol_->SetOnIdle([this](TqbBaseCommsProtocol&) { ProtocolIdle(); });
  protocol_->SetOnDatagram([this](TqbBaseCommsProtocol&, std::string_view from, const uint8_t* data,
                                  size_t length) { ServerAnswered(from, data, length); });
  protocol_->SetReceiveTarget(this);
}

TqbClientCommsEngine::~TqbClientCommsEngine() {
  found_servers_.reset();
  // The connection goes with the transport and tells the server, which
  // queues its detach notice; nothing of it reaches this engine any more.
  protocol_->SetOnConnectionLost(nullptr);
  protocol_->SetOnConnectionMade(nullptr);
  protocol_->SetOnIdle(nullptr);
  protocol_->SetOnDatagram(nullptr);
  protocol_->SetOnReceive(nullptr);
  protocol_.reset();
  connection_id_ = 0;
  queue_.reset();
  server_.Release();
}

void TqbClientCommsEngine::StartEmbeddedServer(const TqbEngineSettings& engine_settings,
                                               std::optional<std::string_view> settings_file) {
  if (!server_) server_ = TqbEmbeddedServerLease::Acquire(engine_settings, settings_file);
  protocol_->Activate();
}

// ---- Attach and detach -------------------------------------------------------------------

TqbResult TqbClientCommsEngine::AttachToServer(std::string_view server_name,
                                               std::string_view user_name,
                                               std::string_view password) {
  TqbLockGuard guard(padlock_);
  if (IsConnected()) DetachFromServer();
  std::string name;
  std::string address;
  qbSplitNetName(server_name, name, address);
  connection_id_ = protocol_->ConnectTo(address);
  if (connection_id_ == 0) return kqbResCannotConnect;
  protocol_->AfterConnect(connection_id_);
  // A re-attach too sends client id 0, not the id of the last attach reply:
  // that id named a connection that has gone, and this connection has none
  // yet. The server reads no client id in an attach request, so nothing
  // else changes; 0 keeps a stale id off the wire.
  client_id_ = 0;
  parts_cursor_.reset();

  uint8_t request[kqbAttachRequestSize] = {};
  qbStoreAttachRequest(request, TqbAttachRequest{client_name_, std::string(user_name)});
  uint8_t reply_bytes[kqbAttachReplySize] = {};
  TqbExchange attach;
  attach.code = qbrqAttachServer2;
  attach.request = request;
  attach.reply = reply_bytes;
  TqbResult result = ExchangeRequest(attach);
  TqbAttachReply reply;
  const size_t reply_size = std::min(attach.reply_length, sizeof reply_bytes);
  if (result == kqbResSuccess &&
      !qbLoadAttachReply(std::span<const uint8_t>(reply_bytes, reply_size), reply)) {
    result = kqbResIncompatibleVersion;  // too short for the attach reply
  }
  if (result == kqbResSuccess && reply.version / 100 < qbVersionNumber / 100) {
    result = kqbResIncompatibleVersion;
  }
  if (result != kqbResSuccess) {
    HangUp();
    return result;
  }

  client_id_ = reply.client_id;
  uint32_t seed = reply.key_code;
  if (reply.secure == 1) seed ^= qbHashShortStr(password);
  protocol_->SetKeySeed(seed);
  qbClientConfig.last_message_interval = reply.last_message_interval;
  qbClientConfig.keep_alive_interval = reply.keep_alive_interval;
  qbClientConfig.keep_alive_retries = reply.keep_alive_retries;
  protocol_->RestartKeepAliveTimer();

  TqbExchange check;
  check.code = qbrqCheckSecureComms;
  if (ExchangeRequest(check) != kqbResSuccess) {
    // A wrong key makes the server hang up; whatever else failed, the engine
    // does not stay on a connection whose key is in doubt.
    HangUp();
    return kqbResUnknownUser;
  }
  server_name_ = name.substr(0, kqbNameMax);
  return kqbResSuccess;
}

void TqbClientCommsEngine::DetachFromServer() {
  TqbLockGuard guard(padlock_);
  if (!IsConnected() || detaching_) return;
  // The hang-up follows whatever the request did, also when it raised.
  struct Finish {
    TqbClientCommsEngine& engine;
    ~Finish() {
      engine.detaching_ = false;
      engine.HangUp();
      engine.server_name_.clear();
    }
  } finish{*this};
  detaching_ = true;
  TqbExchange detach;
  detach.code = qbrqDetachServer;
  ExchangeRequest(detach);
}

void TqbClientCommsEngine::HangUp() {
  if (connection_id_ != 0) protocol_->HangUp(connection_id_);
  connection_id_ = 0;  // also when the transport had dropped it already
}

// ---- Requests ----------------------------------------------------------------------------

TqbResult TqbClientCommsEngine::ExchangeRequest(TqbExchange& exchange) {
  TqbLockGuard guard(padlock_);
  exchange.reply_length = 0;
  if (!IsConnected()) return kqbResCannotConnect;
  const bool is_stream = exchange.request_stream != nullptr;
  const std::span<const uint8_t> data =
      is_stream ? exchange.request_stream->Bytes() : exchange.request;
  // The queue is held from the look at its first message to the removal of
  // the reply: one lock for the peek, the copy and the take (the queue's
  // own operations inside only count the hold).
  if (!queue_->IsEmpty()) {
    TqbLockGuard hold(*queue_);
    if (TqbMessageRec* part = TakeQueuedPart(exchange.code, data); part != nullptr) {
      return TakeReply(*part, exchange);
    }
  }
  if (const TqbResult sent = SendRequest(exchange.code, data, is_stream); sent != kqbResSuccess) {
    return sent;
  }
  if (const TqbResult waited = WaitForReply(); waited != kqbResSuccess) return waited;
  TqbLockGuard hold(*queue_);
  TqbMessageRec* reply = queue_->PeekFirst();
  if (reply == nullptr) return kqbResConnectionLost;  // taken by a caller further out
  // What the reply leaves queued (the later parts of a compound) belongs
  // to this request's cursor.
  parts_cursor_.reset();
  if (data.size() >= kCursorField + 4) {
    parts_cursor_ = platform::LoadU32LE(data.data() + kCursorField);
  }
  return TakeReply(*reply, exchange);
}

TqbMessageRec* TqbClientCommsEngine::TakeQueuedPart(uint32_t code, std::span<const uint8_t> data) {
  while (!queue_->IsEmpty()) {
    TqbMessageRec* part = queue_->PeekFirst();
    if (part == nullptr) return nullptr;
    const bool same_cursor = parts_cursor_ && data.size() >= kCursorField + 4 &&
                             platform::LoadU32LE(data.data() + kCursorField) == *parts_cursor_;
    const bool unlocked_read =
        code != qbrqRecordGet || (data.size() > kqbFetchLockType && data[kqbFetchLockType] == 0);
    if (part->code == code && same_cursor && unlocked_read) return part;
    queue_->RemoveFirst();
  }
  return nullptr;
}

TqbResult TqbClientCommsEngine::SendRequest(uint32_t code, std::span<const uint8_t> data,
                                            bool is_stream) {
  TqbPacketHeader head;
  head.message_id = code;
  head.client_id = client_id_;
  head.error = 0;
  head.retry_period = kqbRequestRetryPeriod;
  head.is_stream = is_stream ? 1 : 0;
  TqbResult result = kqbResSuccess;
  qbWritePackets(head, data, packet_buffer_.get(), [&](const TqbPacketOut& packet) {
    if (!IsConnected()) {
      result = kqbResConnectionLost;
      return false;
    }
    protocol_->SendData(connection_id_, packet.bytes, packet.packet_length);
    if (packet.last || !protocol_->NeedsAcks()) return true;
    // The server's acknowledgement, a reply of code 5; anything before it
    // cannot answer a request not yet sent whole, and goes.
    for (;;) {
      result = WaitForReply();
      if (result != kqbResSuccess) return false;
      TqbMessageRec* first = queue_->PeekFirst();
      const bool ack = first != nullptr && first->code == qbcmPacketAck;
      queue_->RemoveFirst();
      if (ack) return true;
    }
  });
  return result;
}

TqbResult TqbClientCommsEngine::TakeReply(TqbMessageRec& reply, TqbExchange& exchange) {
  if (reply.error != 0) {
    const auto error = static_cast<TqbResult>(reply.error);
    queue_->RemoveFirst();
    return error;
  }
  const std::span<const uint8_t> bytes = reply.Bytes();
  if (exchange.reply_stream != nullptr) {
    exchange.reply_stream->SetPosition(0);
    exchange.reply_stream->Write(bytes);
  } else if (!exchange.reply.empty() && !bytes.empty()) {
    const size_t head = std::min(exchange.reply.size(), bytes.size());
    std::memcpy(exchange.reply.data(), bytes.data(), head);
    const size_t tail = std::min(exchange.reply_tail.size(), bytes.size() - head);
    if (tail > 0) std::memcpy(exchange.reply_tail.data(), bytes.data() + head, tail);
  }
  exchange.reply_length = bytes.size();
  queue_->RemoveFirst();
  return kqbResSuccess;
}

// ---- Waiting -----------------------------------------------------------------------------

void TqbClientCommsEngine::Wait(const TqbTimerRec& timer) {
  const int32_t left = TimeLeft(timer);
  if (left <= 0) return;
  const platform::WindowId notify = server_ ? server_->NotifyWindow() : platform::kNoWindow;
  platform::WaitMessage({protocol_->Window(), notify}, left);
}

TqbResult TqbClientCommsEngine::WaitForReply() {
  // The embedded server answers inside the first poll as a rule: the reply
  // timer (a clock read each time it is looked at) starts only when that
  // poll has left the queue empty, so a wait that never has to wait reads
  // no clock. The time-out counts from there.
  if (queue_->IsEmpty() && IsConnected()) protocol_->Poll();
  if (queue_->IsEmpty() && IsConnected()) {
    qbStartTimer(reply_timer_, reply_timeout_);
    for (;;) {
      Wait(reply_timer_);
      if (!queue_->IsEmpty() || !IsConnected() || qbTimerElapsed(reply_timer_)) break;
      protocol_->Poll();
      // The reply may have come inside the poll, and nothing is then waiting.
      if (!queue_->IsEmpty() || !IsConnected()) break;
    }
  }
  if (!IsConnected()) return kqbResConnectionLost;
  if (queue_->IsEmpty()) {
    DetachFromServer();  // nothing when the time-out struck the detach itself
    return kqbResConnectionLost;
  }
  return kqbResSuccess;
}

// ---- Discovery ---------------------------------------------------------------------------

void TqbClientCommsEngine::FindServers(TqbStringList& list, int32_t total_ms) {
  protocol_->StartDatagramReceive();
  struct StopReceive {
    TqbSingleUserProtocol& protocol;
    ~StopReceive() { protocol.StopDatagramReceive(); }
  } stop{*protocol_};
  {
    TqbLockGuard guard(padlock_);
    found_servers_->Clear();
  }
  if (total_ms >= 1) {
    TqbTimerRec total;
    qbStartTimer(total, total_ms);
    while (!qbTimerElapsed(total)) {
      protocol_->SendDatagram("", qbFindServerMsg, sizeof qbFindServerMsg);
      TqbTimerRec round;
      qbStartTimer(round, kqbFindServerRound);
      while (!qbTimerElapsed(round)) {
        protocol_->Poll();
        Wait(round);
      }
    }
  }
  list.Clear();
  TqbLockGuard guard(padlock_);
  for (int32_t i = 0; i < found_servers_->Count(); ++i) list.Insert(found_servers_->StringAt(i));
}

// ---- Events ------------------------------------------------------------------------------

void TqbClientCommsEngine::ConnectionLost(uint32_t connection_id) {
  TqbLockGuard guard(padlock_);
  // Only the loss of this engine's own connection ends its attachment: the
  // loss of another (a connection left behind by an earlier attach) says
  // nothing about the server attached to now, whose name therefore stays.
  if (connection_id == 0 || connection_id != connection_id_) return;
  connection_id_ = 0;
  server_name_.clear();
  parts_cursor_.reset();
}

void TqbClientCommsEngine::ConnectionMade(uint32_t) {}

void TqbClientCommsEngine::ProtocolIdle() {
  if (server_) server_->ServeOne();
}

void TqbClientCommsEngine::ServerAnswered(std::string_view, const uint8_t* data, size_t length) {
  if (data == nullptr) return;
  TqbServerAnswerRec answer;
  if (!qbLoadServerAnswer(std::span<const uint8_t>(data, length), answer)) return;
  std::string name;
  qbJoinNetName(name, answer.server_name, answer.server_address);
  TqbLockGuard guard(padlock_);
  found_servers_->Insert(name);
}

bool TqbClientCommsEngine::PacketReceived(uint32_t connection_id, uint8_t* packet, size_t length) {
  TqbLockGuard guard(padlock_);
  // The transport hands on only whole packets: 24..2048 bytes whose header
  // gives their length.
  if (length < kqbPacketHeaderSize) return true;
  const TqbPacketHeader header = qbLoadPacketHeader(packet);
  const uint8_t* data = packet + kqbPacketHeaderSize;
  const size_t count = length - kqbPacketHeaderSize;
  if (header.first_packet != 0) {
    // A total above 2^31 - 1 reads as negative, which the queue refuses.
    if (!queue_->AddMessage(header.message_id, connection_id, header.retry_period, header.error,
                            data, static_cast<int32_t>(header.total_length), count,
                            header.is_stream != 0, protocol_->ReceivedAt())) {
      protocol_->HangUp(connection_id);
      return false;
    }
  } else {
    queue_->AppendPacket(header.message_id, connection_id, count, data);
  }
  if (header.last_packet == 0) {
    qbStartTimer(reply_timer_, reply_timeout_);
    if (protocol_->NeedsAcks() && connection_id_ != 0) {
      uint8_t ack[kqbPacketHeaderSize];
      qbStorePacketHeader(ack, qbAckPacketHeader(client_id_));
      protocol_->SendData(connection_id_, ack, sizeof ack);
    }
  }
  return true;
}
