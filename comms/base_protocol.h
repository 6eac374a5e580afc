// The base of every transport: connections, events, scrambling keys and the
// keep-alive.
//
// Client and server exchange messages through a transport object, a
// descendant of TqbBaseCommsProtocol (the single-user transport of
// comms/single_user.h is the one this system makes). A transport holds its
// connections (TqbConnection) in a list keyed by connection id; on a server
// the connection id is also the client id of the attached client. The engine
// that owns a transport sets its five events (OnReceive as a receive target,
// called directly) and calls its operations; the transport raises the
// events through the Do... methods:
//
//   OnConnectionLost (connection id)   HangUp raises it before the connection goes
//   OnConnectionMade (connection id)   a server transport accepted a client
//   OnIdle                             Poll raises it after its own message
//   OnDatagram (sender, data, length)  a datagram arrived
//   OnReceive (connection id, data, length) -> bool
//                                      a message arrived, already unscrambled;
//                                      false: the connection was hung up and
//                                      the transport must leave its buffer alone
//
// Received messages pass DoReceive, which keeps the keep-alive state and
// refuses a message that no sender of this system produces: anything but a
// keep-alive that is shorter than a packet header, longer than qbPacketSize
// or whose header's packet length differs from its size is not handed on,
// and its connection is hung up.
//
// Keep-alive: an unbound timer (platform/window_messages.h, so it fires only
// from the general loop, ProcessMessages) runs KeepAliveTick every
// keep-alive interval of qbClientConfig. Per connection: a silent peer (idle
// timer run out) gets a keep-alive at each tick and is hung up at the tick
// after the keep-alive retries are used up; a received keep-alive is
// answered at the next tick and never handed on; every received message
// clears the count. A keep-alive whose send raises hangs its connection up
// (the server log notes it) and the tick goes on with the others.
//
// Keys: SetKeySeed builds the key stream that scrambles every message the
// transport sends and unscrambles every message it hands on (a fresh seed,
// SetKeySeed(0), comes from the system's random source, never 0).
//
// Threads: a transport runs on the thread that made it (its timer and
// windows belong to that thread). The padlock guards the connection list; a
// connection object found by id is valid until the next call that may hang
// up or free connections.
#ifndef QB_COMMS_BASE_PROTOCOL_H_
#define QB_COMMS_BASE_PROTOCOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comms/scrambling.h"
#include "foundation/keyed_list.h"
#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "foundation/padlock.h"
#include "platform/window_messages.h"

class TqbBaseCommsProtocol;

// What an engine offers a transport in place of the OnReceive event: the
// same call, made directly (every message passes it).
class TqbReceiveTarget {
 public:
  // A message arrived on |connection_id|, already unscrambled, in a buffer
  // the transport may reuse afterwards; false: the connection was hung up
  // and the transport must leave its buffer alone.
  virtual bool ReceiveMessage(uint32_t connection_id, uint8_t* data, size_t length) = 0;

 protected:
  ~TqbReceiveTarget() = default;
};

// One connection of a transport. Its engine id is the connection id.
class TqbConnection : public TqbSelfListItem {
 public:
  // Keeps |protocol| and |remote_name| cut to 63 characters; count 0,
  // answer flag 0, idle timer zero (which counts as run out).
  TqbConnection(TqbBaseCommsProtocol& protocol, std::string_view remote_name);
  ~TqbConnection() override = default;

  uint32_t ConnectionId() const { return Id(); }
  TqbBaseCommsProtocol& Protocol() const { return protocol_; }
  const std::string& RemoteName() const { return remote_name_; }

  // Count := 0; idle timer started at tick |now| with qbClientConfig's
  // last-message interval; answer flag := |answer|.
  void ResetKeepAlive(bool answer, uint32_t now);
  // Count + 1.
  void CountKeepAlive() { ++keep_alive_count_; }
  // True while the count is below qbClientConfig's keep-alive retries.
  bool KeepAliveLeft() const;
  // True while the idle timer has not run out.
  bool NotIdle() const { return !qbTimerElapsed(idle_timer_); }
  // The answer flag, cleared.
  bool TakeAnswerFlag();
  int32_t KeepAliveCount() const { return keep_alive_count_; }

 private:
  TqbBaseCommsProtocol& protocol_;
  std::string remote_name_;
  int32_t keep_alive_count_ = 0;
  TqbTimerRec idle_timer_{};
  bool answer_flag_ = false;
};

class TqbBaseCommsProtocol {
 public:
  using ConnectionEvent = std::function<void(TqbBaseCommsProtocol& sender, uint32_t connection_id)>;
  using IdleEvent = std::function<void(TqbBaseCommsProtocol& sender)>;
  using DatagramEvent = std::function<void(TqbBaseCommsProtocol& sender, std::string_view from,
                                           const uint8_t* data, size_t length)>;
  using ReceiveEvent = std::function<bool(TqbBaseCommsProtocol& sender, uint32_t connection_id,
                                          uint8_t* data, size_t length)>;

  // Stops the keep-alive timer, then frees every connection (a transport's
  // connection tells its peer where its transport does so).
  virtual ~TqbBaseCommsProtocol();
  TqbBaseCommsProtocol(const TqbBaseCommsProtocol&) = delete;
  TqbBaseCommsProtocol& operator=(const TqbBaseCommsProtocol&) = delete;

  // ---- The transport's operations -------------------------------------------------
  // Makes the local end ready; run once by Activate.
  virtual void PrepareEndpoint() = 0;
  // A client opens a connection to a server at |address|; its id, or 0 when
  // none could be made.
  virtual uint32_t ConnectTo(std::string_view address) = 0;
  // DoConnectionLost(id), then the connection leaves the list and is freed.
  virtual void HangUp(uint32_t connection_id) = 0;
  // A server starts accepting connections.
  virtual void StartListening() = 0;
  // Called by a client right after ConnectTo succeeded.
  virtual void AfterConnect(uint32_t connection_id) = 0;
  // Sends one message (a packet or a keep-alive) of at most qbPacketSize
  // bytes on a connection, scrambling the copy it sends; nothing for an id
  // that is not in the list.
  virtual void SendData(uint32_t connection_id, const uint8_t* data, size_t length) = 0;
  virtual void StartDatagramReceive() = 0;
  // Sends one datagram to |name| (empty: every server); never scrambled.
  virtual void SendDatagram(std::string_view name, const uint8_t* data, size_t length) = 0;
  virtual void StopDatagramReceive() = 0;
  // Raises DoIdle; a transport first takes and dispatches one pending
  // message of its own window. Engines call it in their waits.
  virtual void Poll();
  // The window whose messages drive the transport (what Poll serves), so
  // that an engine's wait can block on it; none by default.
  virtual platform::WindowId Window() const { return platform::kNoWindow; }

  // ---- Shared operations ------------------------------------------------------------
  // PrepareEndpoint once; later calls do nothing.
  void Activate();
  bool Activated() const { return activated_; }
  // A seed other than 0 is kept; 0 asks for a fresh one from the system's
  // random source (kqbFallbackKeySeed when that fails or gives 0). Then the
  // key stream is rebuilt from the kept seed.
  void SetKeySeed(uint32_t seed);
  uint32_t KeySeed() const { return key_seed_; }
  const TqbKeyStream& KeyStream() const { return key_stream_; }
  bool IsServer() const { return is_server_; }
  // True when a sender waits for an acknowledgement after every packet but
  // the last.
  bool NeedsAcks() const { return needs_acks_; }
  // Restarts the keep-alive timer with qbClientConfig's keep-alive interval
  // (the client calls it after an attach reply changed the interval).
  void RestartKeepAliveTimer();

  // Under the padlock: takes |connection| into the list (which owns it from
  // then on) and returns its id.
  uint32_t AddConnection(std::unique_ptr<TqbConnection> connection);
  // The connection with that id, or null. The answer found last on the
  // transport's thread is remembered beside the list (every message looks
  // its connection up, mostly the same one) and given again without the
  // padlock while the list has not changed; any other look-up, and any
  // look-up from another thread, searches the list under the padlock.
  TqbConnection* FindConnection(uint32_t connection_id) const;
  // Under the padlock: the connection leaves the list and is freed; nothing
  // for an id that is not in the list.
  void RemoveConnection(uint32_t connection_id);
  int32_t ConnectionCount() const { return connections_.Count(); }
  // The connection at |index| (0 .. ConnectionCount() - 1) of the list, in
  // id order; the caller holds the padlock (HoldConnections).
  TqbConnection* ConnectionAt(int32_t index) const {
    return static_cast<TqbConnection*>(connections_.ItemAt(index));
  }
  // Under the padlock: the ids of the connections, in list order.
  std::vector<uint32_t> ConnectionIds() const;
  // Holds the padlock for the caller's scope:
  //   const auto hold = HoldConnections();
  [[nodiscard]] TqbLockGuard<TqbPadLock> HoldConnections() const {
    return TqbLockGuard<TqbPadLock>(padlock_);
  }
  void UnlockConnections() const { padlock_.Unlock(); }
  // The number of changes of the connection list so far (an addition or a
  // removal each, counted under the padlock): a descendant that remembers a
  // connection beside the list keeps it while this stays the same. Read
  // without the padlock it is a snapshot.
  uint64_t ConnectionChanges() const {
    return connection_changes_.load(std::memory_order_acquire);
  }
  // True on the thread that made the transport (the thread it runs on).
  bool OnOwnerThread() const { return ThreadTag() == owner_thread_; }

  // The name part of the name given at construction / the transport's local
  // address text, each cut to 31 characters; empty when none is set.
  std::string GetServerName() const;
  std::string GetLocalName() const;

  // The keep-alive timer's event (see the file comment).
  void KeepAliveTick();
  // HangUp(id) for a connection that is there; what it raises is noted in
  // the server log, and the connection leaves the list in any case.
  void HangUpQuietly(uint32_t connection_id) noexcept;

  // ---- Events and their raisers ---------------------------------------------------------
  void SetOnConnectionLost(ConnectionEvent event) { on_connection_lost_ = std::move(event); }
  void SetOnConnectionMade(ConnectionEvent event) { on_connection_made_ = std::move(event); }
  void SetOnIdle(IdleEvent event) { on_idle_ = std::move(event); }
  void SetOnDatagram(DatagramEvent event) { on_datagram_ = std::move(event); }
  // The receive event and the receive target replace each other: the one
  // set last is called.
  void SetOnReceive(ReceiveEvent event) {
    on_receive_ = std::move(event);
    receive_target_ = nullptr;
  }
  void SetReceiveTarget(TqbReceiveTarget* target) {
    receive_target_ = target;
    on_receive_ = nullptr;
  }

  void DoConnectionLost(uint32_t connection_id);
  void DoConnectionMade(uint32_t connection_id);
  void DoIdle();
  void DoDatagram(std::string_view from, const uint8_t* data, size_t length);
  // A message arrived on a connection, in a buffer the transport may reuse
  // afterwards. A keep-alive (first 4 bytes 10) resets the count and sets
  // the answer flag and is not handed on; a malformed message (see the file
  // comment) hangs the connection up and gives false; any other message
  // resets the count, is unscrambled in place and handed to OnReceive (or
  // the receive target), whose result is returned (true when neither is
  // set).
  bool DoReceive(uint32_t connection_id, uint8_t* data, size_t length);
  // DoReceive on |connection| (of id |connection_id|; null when there is
  // none), which the caller has just looked up: no second look-up.
  bool DoReceiveOn(TqbConnection* connection, uint32_t connection_id, uint8_t* data,
                   size_t length);
  // The tick at which DoReceive took the message it hands on (read once per
  // message; an OnReceive handler stamps what it queues with it).
  uint32_t ReceivedAt() const { return received_at_; }

 protected:
  // Keeps the name part of |name| (qbSplitNetName) and |is_server|; needs
  // acks; starts the keep-alive timer (unbound, owned by the calling thread).
  TqbBaseCommsProtocol(std::string_view name, bool is_server);

  void SetNeedsAcks(bool flag) { needs_acks_ = flag; }
  void SetLocalName(std::string_view name) { local_name_ = std::string(name); }

 private:
  // A number that tells the calling thread from every other live thread
  // (the address of a thread-local byte).
  static uintptr_t ThreadTag() {
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
  }
  // Counts a change of the connection list, which makes FindConnection
  // forget what it remembered.
  void ForgetFound();

  uint32_t key_seed_ = 0;
  bool is_server_;
  ConnectionEvent on_connection_lost_;
  ConnectionEvent on_connection_made_;
  IdleEvent on_idle_;
  std::string name_;
  std::string local_name_;
  DatagramEvent on_datagram_;
  ReceiveEvent on_receive_;
  TqbReceiveTarget* receive_target_ = nullptr;
  bool needs_acks_ = true;
  bool activated_ = false;
  uint32_t received_at_ = 0;
  TqbKeyStream key_stream_{};
  TqbList connections_;
  // Changes of connections_ (see ConnectionChanges), and what FindConnection
  // found last on the owner thread: the id, its connection (null: none) and
  // the change count then. Only the owner thread touches the last three.
  std::atomic<uint64_t> connection_changes_{0};
  uintptr_t owner_thread_;
  mutable uint32_t found_id_ = 0;
  mutable TqbConnection* found_ = nullptr;
  mutable uint64_t found_change_ = 0;
  mutable TqbPadLock padlock_;
  std::unique_ptr<platform::Timer> keep_alive_timer_;
};

// The longest that a sender waits for its peer (an acknowledgement, a socket
// that takes data again) before it hangs the connection up: the last-message
// interval x the keep-alive retries of qbClientConfig, in ms, within 1 ms to
// one hour.
int32_t qbKeepAliveBudget();

// Writes one server-log line about |fault| (its text when it is a
// std::exception): the hang-up of |connection_id|, or for 0 a fault that
// concerns no connection. Never raises.
void qbNoteTransportFault(uint32_t connection_id, const std::exception_ptr& fault) noexcept;

// Scrambles or unscrambles a whole message in place with |protocol|'s key
// stream (comms/scrambling.h).
void qbScrambleMessage(const TqbBaseCommsProtocol& protocol, uint8_t* message, size_t length);
// Copies |message| to |target| and scrambles the copy, in one pass.
void qbScrambleMessageInto(const TqbBaseCommsProtocol& protocol, const uint8_t* message,
                           uint8_t* target, size_t length);

#endif  // QB_COMMS_BASE_PROTOCOL_H_
