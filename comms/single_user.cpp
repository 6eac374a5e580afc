// The single-user transport over windows of this process.
#include "comms/single_user.h"

#include <cstring>

#include "comms/packets.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"

// ---- TqbSingleUserConnection --------------------------------------------------------

TqbSingleUserConnection::TqbSingleUserConnection(TqbSingleUserProtocol& protocol,
                                                 platform::WindowId remote_window,
                                                 platform::WindowId own_window,
                                                 std::string_view remote_name)
    : TqbConnection(protocol, remote_name),
      protocol_(protocol),
      remote_window_(remote_window),
      own_window_(own_window),
      transfer_buffer_(new uint8_t[qbPacketSize]()) {}

TqbSingleUserConnection::~TqbSingleUserConnection() {
  // Without the remote_gone_ test, a connection freed because its peer hung up would send a
  // hang-up record back to that peer.
  if (remote_gone_ || !platform::IsWindow(remote_window_)) return;
  TqbTransferRec record{qbsuHangUp, 0, nullptr};
  platform::Send(remote_window_, qbwmSingleUserData, own_window_,
                 reinterpret_cast<platform::LParam>(&record));
}

void TqbSingleUserConnection::Send(const uint8_t* data, size_t length) {
  // The transfer buffer holds qbPacketSize bytes, so the length must be checked before the copy;
  // exactly qbPacketSize still passes.
  if (length > qbPacketSize) {
    qbRaiseFormatted<EqbCommsException>(qbGeneralStringTable(), 114, {"SendData", 3});
  }
  // A window that has gone takes the send without calling anything (no
  // look beforehand: that would cost a registry look-up per message).
  TqbTransferRec record{qbsuData, 0, nullptr};
  if (length > 0) {
    // Copied and scrambled in one pass.
    qbScrambleMessageInto(protocol_, data, transfer_buffer_.get(), length);
    record.length = static_cast<uint32_t>(length);
    // The receiver unscrambles the message in this buffer, so the caller's own bytes stay as they
    // were.
    record.buffer = transfer_buffer_.get();
  }
  platform::Send(remote_window_, qbwmSingleUserData, own_window_,
                 reinterpret_cast<platform::LParam>(&record));
  // This connection may have been freed by now (the receiver hung up).
}

// ---- TqbSingleUserProtocol ----------------------------------------------------------

TqbSingleUserProtocol::TqbSingleUserProtocol(std::string_view name, bool is_server)
    : TqbBaseCommsProtocol(name, is_server) {
  window_ = std::make_unique<platform::Window>(
      [this](const platform::Message& message) { return WndProc(message); });
  if (window_->id() == platform::kNoWindow) {
    window_.reset();
    qbRaiseById<EqbCommsException>(qbGeneralStringTable(), 128);
  }
}

// The window goes first, so no message can enter WndProc while the base class frees the
// connections. Their hang-up records still go out, since a connection keeps both window ids by
// value.
TqbSingleUserProtocol::~TqbSingleUserProtocol() { window_.reset(); }

uint32_t TqbSingleUserProtocol::ConnectTo(std::string_view) {
  if (IsServer()) qbRaiseById<EqbCommsException>(qbGeneralStringTable(), 129);
  const platform::WindowId own = Window();
  platform::WindowId found = platform::kNoWindow;
  platform::EnumWindows([&](platform::WindowId window) {
    // The search also reaches this protocol's own window, where WndProc answers 0 because this
    // side is not a server.
    if (platform::Send(window, find_message_, 0, static_cast<platform::LParam>(own)) !=
        qbsuServerHere) {
      return true;
    }
    found = window;
    // Stopping here matters: each server that gets the find message adds a connection before it
    // answers, so going on would leave unused ones on further servers.
    return false;
  });
  if (found == platform::kNoWindow) return 0;
  // The server's half of the pair exists already, made by AcceptClient during the send.
  return AddConnection(std::make_unique<TqbSingleUserConnection>(*this, found, own, ""));
}

void TqbSingleUserProtocol::HangUp(uint32_t connection_id) {
  // The event comes before the removal, so its handlers run while the connection is still listed.
  // Removing it frees it, and its destructor then tells the peer.
  DoConnectionLost(connection_id);
  RemoveConnection(connection_id);
}

void TqbSingleUserProtocol::SendData(uint32_t connection_id, const uint8_t* data, size_t length) {
  auto* connection = static_cast<TqbSingleUserConnection*>(FindConnection(connection_id));
  // Data for an unknown id is dropped. The pointer must not be used after Send, which may have
  // freed the connection.
  if (connection != nullptr) connection->Send(data, length);
}

void TqbSingleUserProtocol::Poll() {
  platform::Message message;
  if (window_ && platform::Peek(window_->id(), message)) platform::Dispatch(message);
  TqbBaseCommsProtocol::Poll();
}

TqbSingleUserConnection* TqbSingleUserProtocol::FindByWindow(platform::WindowId window) const {
  // As FindConnection: the owner thread's last answer, without the padlock,
  // while the connection list has not changed.
  const bool owner = OnOwnerThread();
  // The change count guards against a dangling pointer: an answer found at count 7 is not used
  // once a removal has moved the count to 8. A failed search is not remembered, so an unknown
  // window is searched for each time.
  if (owner && found_by_window_ != nullptr && found_window_ == window &&
      found_at_change_ == ConnectionChanges()) {
    return found_by_window_;
  }
  const auto hold = HoldConnections();
  // Every connection of this protocol is a single-user connection.
  for (int32_t i = 0; i < ConnectionCount(); ++i) {
    auto* connection = static_cast<TqbSingleUserConnection*>(ConnectionAt(i));
    if (connection != nullptr && connection->RemoteWindow() == window) {
      // Other threads may search but do not touch the remembered answer, which the owner thread
      // reads without the lock.
      if (owner) {
        found_window_ = window;
        found_by_window_ = connection;
        found_at_change_ = ConnectionChanges();
      }
      return connection;
    }
  }
  return nullptr;
}

void TqbSingleUserProtocol::DataArrived(platform::WindowId sender, const TqbTransferRec& record) {
  if (record.length == 0 || record.buffer == nullptr || record.length > qbPacketSize) return;
  TqbSingleUserConnection* connection = FindByWindow(sender);
  if (connection == nullptr) return;
  DoReceiveOn(connection, connection->ConnectionId(), record.buffer, record.length);
}

void TqbSingleUserProtocol::RemoteHungUp(platform::WindowId sender) {
  TqbSingleUserConnection* connection = FindByWindow(sender);
  if (connection == nullptr) return;
  // The mark must be set before HangUp, which frees the connection: its destructor reads the mark
  // to decide whether to send a record.
  connection->SetRemoteGone();
  HangUp(connection->ConnectionId());
}

void TqbSingleUserProtocol::AcceptClient(platform::WindowId client_window) {
  const uint32_t id =
      AddConnection(std::make_unique<TqbSingleUserConnection>(*this, client_window, Window(), ""));
  // The connection is listed before the event, so a handler can find it by id. All this runs
  // inside the client's find send, before ConnectTo has added the client's half.
  DoConnectionMade(id);
}

platform::LResult TqbSingleUserProtocol::WndProc(const platform::Message& message) {
  if (message.message == find_message_) {
    if (!IsServer()) return 0;
    AcceptClient(static_cast<platform::WindowId>(message.lparam));
    return qbsuServerHere;
  }
  if (message.message == qbwmSingleUserData && message.lparam != 0) {
    // The record is a local variable of the sender and lasts only as long as its send, so no
    // reference to it may be kept after this method returns.
    const auto& record = *reinterpret_cast<const TqbTransferRec*>(message.lparam);
    const auto sender = static_cast<platform::WindowId>(message.wparam);
    if (record.code == qbsuData) {
      DataArrived(sender, record);
    } else if (record.code == qbsuHangUp) {
      RemoteHungUp(sender);
    }
  }
  return 0;
}

std::unique_ptr<TqbBaseCommsProtocol> qbMakeSingleUserProtocol(std::string_view name,
                                                               bool is_server) {
  return std::make_unique<TqbSingleUserProtocol>(name, is_server);
}
