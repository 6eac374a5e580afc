// Connections, the base protocol's shared operations and the keep-alive.
#include "comms/base_protocol.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "comms/net_names.h"
#include "comms/packets.h"
#include "foundation/client_configuration.h"
#include "foundation/format.h"
#include "foundation/lock_guard.h"
#include "platform/byte_order.h"
#include "platform/random_source.h"
#include "platform/ticks.h"
#include "server/storage/server_log.h"

namespace {

// Runs the part of a transport that does not depend on its medium: the list of connections sorted
// by id, the receipt of messages and the keep-alive. Received data enters at DoReceive or
// DoReceiveOn, which restarts the connection's keep-alive, checks the packet and hands it on
// unscrambled. A timer runs KeepAliveTick, which sends to quiet connections and hangs up those
// with no retries left. padlock_ guards the list, and a change counter lets the owner thread reuse
// its last look-up without the lock, so code that changes the list must call ForgetFound.
constexpr size_t kRemoteNameMax = 63;

// Converting a negative setting directly would wrap: -1 would become 4294967295. Such values give
// 0 instead.
uint32_t IntervalOf(int32_t ms) { return ms > 0 ? static_cast<uint32_t>(ms) : 0; }

}  // namespace

// ---- TqbConnection ---------------------------------------------------------------

TqbConnection::TqbConnection(TqbBaseCommsProtocol& protocol, std::string_view remote_name)
    : protocol_(protocol), remote_name_(remote_name.substr(0, kRemoteNameMax)) {}

// |answer| is true for a received keep-alive, which the next tick then answers. A data packet
// passes false and so also withdraws an answer still owed.
void TqbConnection::ResetKeepAlive(bool answer, uint32_t now) {
  keep_alive_count_ = 0;
  qbStartTimerAt(idle_timer_, qbClientConfig.last_message_interval, now);
  answer_flag_ = answer;
}

bool TqbConnection::KeepAliveLeft() const {
  // With 3 retries, counts 0 to 2 pass; at 3 the next tick hangs up.
  return keep_alive_count_ < qbClientConfig.keep_alive_retries;
}

bool TqbConnection::TakeAnswerFlag() {
  // Read and cleared together, so that one received keep-alive brings at most one answer.
  const bool flag = answer_flag_;
  answer_flag_ = false;
  return flag;
}

// ---- TqbBaseCommsProtocol ------------------------------------------------------------

TqbBaseCommsProtocol::TqbBaseCommsProtocol(std::string_view name, bool is_server)
    : is_server_(is_server), owner_thread_(ThreadTag()) {
  std::string address;
  qbSplitNetName(name, name_, address);
  keep_alive_timer_ = std::make_unique<platform::Timer>();
  keep_alive_timer_->SetInterval(IntervalOf(qbClientConfig.keep_alive_interval));
  keep_alive_timer_->SetEvent([this] { KeepAliveTick(); });
  keep_alive_timer_->SetEnabled(true);
}

TqbBaseCommsProtocol::~TqbBaseCommsProtocol() {
  // The timer goes first because its event calls KeepAliveTick on this object, which walks the
  // connections freed below.
  keep_alive_timer_.reset();
  activated_ = false;
  ForgetFound();
  connections_.Clear();
  ForgetFound();
}

void TqbBaseCommsProtocol::ForgetFound() {
  // Callers such as AddConnection already hold padlock_, so the lock must allow nested entry by
  // the same thread. The counter is raised, rather than found_ cleared, because only the owner
  // thread may touch found_.
  TqbLockGuard guard(padlock_);
  connection_changes_.fetch_add(1, std::memory_order_release);
}

void TqbBaseCommsProtocol::Poll() { DoIdle(); }

void TqbBaseCommsProtocol::Activate() {
  if (activated_) return;
  // The flag is set only afterwards, so an exception from here leaves the protocol inactive and
  // Activate can be called again.
  PrepareEndpoint();
  activated_ = true;
}

void TqbBaseCommsProtocol::SetKeySeed(uint32_t seed) {
  if (seed == 0) {
    // Seed 0 asks for a random one; a failed random source, or one that itself delivers 0, leads
    // to the fallback.
    if (!platform::FillRandom(&seed, sizeof seed) || seed == 0) seed = kqbFallbackKeySeed;
  }
  key_seed_ = seed;
  // The stream is derived from the seed and must be rebuilt whenever the seed changes.
  qbMakeKeyStream(key_seed_, key_stream_);
}

void TqbBaseCommsProtocol::RestartKeepAliveTimer() {
  keep_alive_timer_->SetEnabled(false);
  // The interval is read from the configuration here and in the constructor only, so a changed
  // setting takes effect through this call.
  keep_alive_timer_->SetInterval(IntervalOf(qbClientConfig.keep_alive_interval));
  keep_alive_timer_->SetEnabled(true);
}

uint32_t TqbBaseCommsProtocol::AddConnection(std::unique_ptr<TqbConnection> connection) {
  TqbLockGuard guard(padlock_);
  const uint32_t id = connection->ConnectionId();
  ForgetFound();
  // Ids are unique, so the sorted list always takes it.
  if (connections_.Insert(connection.get())) connection.release();
  return id;
}

TqbConnection* TqbBaseCommsProtocol::FindConnection(uint32_t connection_id) const {
  // The owner thread's remembered answer holds while the list is unchanged;
  // only that thread writes or reads it, so it needs no lock.
  const bool owner = OnOwnerThread();
  // A miss is not reused, as found_ is then null, and goes to the list again. An answer remembered
  // at change 7 no longer matches once a removal has made the counter 8.
  if (owner && found_ != nullptr && found_id_ == connection_id &&
      found_change_ == connection_changes_.load(std::memory_order_acquire)) {
    return found_;
  }
  TqbLockGuard guard(padlock_);
  const int32_t key = qbIdKey(connection_id);
  auto* connection = static_cast<TqbConnection*>(connections_.ItemAt(connections_.FindKey(&key)));
  if (owner) {
    found_ = connection;
    found_id_ = connection_id;
    // Relaxed order is enough here, since ForgetFound raises the counter under the same padlock.
    found_change_ = connection_changes_.load(std::memory_order_relaxed);
  }
  // The padlock is released on return, so the pointer does not keep the connection alive. Look it
  // up again after any call that may remove it.
  return connection;
}

void TqbBaseCommsProtocol::RemoveConnection(uint32_t connection_id) {
  TqbLockGuard guard(padlock_);
  const int32_t key = qbIdKey(connection_id);
  // Forgotten before and after: the connection's destructor may send, and
  // a look-up inside that send must not remember the connection that goes.
  ForgetFound();
  connections_.RemoveByKey(&key);
  ForgetFound();
}

std::vector<uint32_t> TqbBaseCommsProtocol::ConnectionIds() const {
  TqbLockGuard guard(padlock_);
  std::vector<uint32_t> ids;
  for (int32_t i = 0; i < connections_.Count(); ++i) {
    ids.push_back(static_cast<TqbConnection*>(connections_.ItemAt(i))->ConnectionId());
  }
  return ids;
}

std::string TqbBaseCommsProtocol::GetServerName() const { return name_.substr(0, kqbNameMax); }

std::string TqbBaseCommsProtocol::GetLocalName() const { return local_name_.substr(0, kqbNameMax); }

void TqbBaseCommsProtocol::KeepAliveTick() {
  // From the last connection to the first, by id: a send or a hang-up may
  // free connections (also others than the one at hand) while the walk runs.
  const std::vector<uint32_t> ids = ConnectionIds();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const uint32_t id = *it;
    TqbConnection* connection = FindConnection(id);
    if (connection == nullptr) continue;
    if (!connection->KeepAliveLeft()) {
      HangUp(id);
      continue;
    }
    // The flag is taken first, so it is cleared on each pass. An owed answer goes out even on a
    // busy connection; without one, only an idle connection is sent to.
    if (!connection->TakeAnswerFlag() && connection->NotIdle()) continue;
    try {
      SendData(id, qbKeepAliveMsg, sizeof qbKeepAliveMsg);
    } catch (...) {
      // A failed send ends this connection only; the walk goes on.
      qbNoteTransportFault(id, std::current_exception());
      HangUpQuietly(id);
      continue;
    }
    connection = FindConnection(id);  // the send may have ended it
    if (connection != nullptr) connection->CountKeepAlive();
  }
}

void TqbBaseCommsProtocol::HangUpQuietly(uint32_t connection_id) noexcept {
  try {
    // The failed send may already have removed the connection. The hang-up and the removal have
    // separate try blocks so that a throw in the first does not skip the second.
    if (FindConnection(connection_id) != nullptr) HangUp(connection_id);
  } catch (...) {
    qbNoteTransportFault(connection_id, std::current_exception());
  }
  try {
    RemoveConnection(connection_id);  // also when the hang-up itself failed
  } catch (...) {
    qbNoteTransportFault(connection_id, std::current_exception());
  }
}

void TqbBaseCommsProtocol::DoConnectionLost(uint32_t connection_id) {
  // Calling an empty std::function throws, so this and the other events test for a handler first
  // and do nothing without one.
  if (on_connection_lost_) on_connection_lost_(*this, connection_id);
}

void TqbBaseCommsProtocol::DoConnectionMade(uint32_t connection_id) {
  if (on_connection_made_) on_connection_made_(*this, connection_id);
}

void TqbBaseCommsProtocol::DoIdle() {
  if (on_idle_) on_idle_(*this);
}

void TqbBaseCommsProtocol::DoDatagram(std::string_view from, const uint8_t* data, size_t length) {
  if (on_datagram_) on_datagram_(*this, from, data, length);
}

bool TqbBaseCommsProtocol::DoReceive(uint32_t connection_id, uint8_t* data, size_t length) {
  return DoReceiveOn(FindConnection(connection_id), connection_id, data, length);
}

// |connection| may be null when the id is unknown. After a false answer the caller must not use
// the pointer again, as the hang-up may have freed the connection.
bool TqbBaseCommsProtocol::DoReceiveOn(TqbConnection* connection, uint32_t connection_id,
                                       uint8_t* data, size_t length) {
  // One cheap clock read per message: the keep-alive and the receiver's
  // queue stamp the message with the same tick (the coarse clock: the idle
  // time and a request's retry deadline are seconds long).
  received_at_ = platform::GetCoarseTickCount();
  // Tested before the packet checks, which a keep-alive need not pass. The length test comes first
  // because the load reads four bytes.
  if (length >= 4 && platform::LoadU32LE(data) == qbcmKeepAlive) {
    if (connection != nullptr) connection->ResetKeepAlive(true, received_at_);
    return true;
  }
  // The size test guards the read of the length field. That field must equal the bytes received: a
  // header stating 96 for 100 bytes fails. It is read before unscrambling, so it has to travel in
  // plain form.
  const bool well_formed = length >= kqbPacketHeaderSize && length <= qbPacketSize &&
                           platform::LoadU32LE(data + kqbHdrPacketLength) == length;
  if (!well_formed) {
    if (connection == nullptr) return true;
    HangUp(connection_id);
    return false;
  }
  // Done before delivery, because the receiver may end the connection and leave the pointer
  // dangling.
  if (connection != nullptr) connection->ResetKeepAlive(false, received_at_);
  // A receive target takes precedence over the on_receive_ handler. With neither set, the message
  // is dropped and the connection stays.
  if (receive_target_ != nullptr) {
    qbScrambleMessage(*this, data, length);
    return receive_target_->ReceiveMessage(connection_id, data, length);
  }
  if (!on_receive_) return true;
  qbScrambleMessage(*this, data, length);
  return on_receive_(*this, connection_id, data, length);
}

void qbNoteTransportFault(uint32_t connection_id, const std::exception_ptr& fault) noexcept {
  // Called from catch blocks and noexcept functions, where an exception escaping from the
  // formatting or the log would end the program.
  try {
    const std::string what = qbExceptionLogText(fault);
    // Id 0 marks a fault that belongs to no single connection.
    if (connection_id != 0) {
      qbLogWriteLine(Format("Hanging up connection %d after a fault: %s", {connection_id, what}));
    } else {
      qbLogWriteLine(Format("Transport fault: %s", {what}));
    }
  } catch (...) {
    // The log loses the line; the transport goes on.
  }
}

int32_t qbKeepAliveBudget() {
  // Multiplied in 64 bits because two 32-bit settings can overflow: 100000 times 50000 is
  // 5000000000, which the clamp brings down to 3600000. A zero or negative product becomes 1.
  const int64_t product =
      int64_t{qbClientConfig.last_message_interval} * int64_t{qbClientConfig.keep_alive_retries};
  return static_cast<int32_t>(std::clamp<int64_t>(product, 1, 3600000));
}

void qbScrambleMessage(const TqbBaseCommsProtocol& protocol, uint8_t* message, size_t length) {
  qbScrambleMessage(protocol.KeyStream(), message, length);
}

// Leaves |message| unchanged, for a caller that still needs it; |target| must have room for
// |length| bytes.
void qbScrambleMessageInto(const TqbBaseCommsProtocol& protocol, const uint8_t* message,
                           uint8_t* target, size_t length) {
  qbScrambleMessageInto(protocol.KeyStream(), message, target, length);
}
