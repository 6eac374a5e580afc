// The client comms engine: the client's end of the communications.
//
// TqbClientCommsEngine carries each request of the client layer to the
// server and waits for its reply (ExchangeRequest), attaches to and detaches
// from a server, looks for servers, and keeps the reply queue. It always
// talks through the single-user transport (comms/single_user.h), whatever
// transport the settings name, and it reaches the embedded server of the
// process (comms/embedded_server.h), which StartEmbeddedServer starts or
// shares.
//
// Life: made (transport made, not connected) -> StartEmbeddedServer (the
// process's server started or shared, own transport active) ->
// AttachToServer (connected: client id, key seed, keep-alive values) ->
// requests -> possibly DetachFromServer (a later attach starts again). A lost
// connection (the server hung up) clears the connection, and every later
// request answers 11278. The destructor frees the transport (the server is
// told of the hang-up; no detach request is sent), the reply queue, then its
// share of the embedded server (the last share shuts the server down and
// writes its configuration).
//
// The request road. A request is one TqbExchange value: its code, its data
// (bytes or a stream) and where its reply goes (a buffer of a given capacity
// or a stream); ExchangeRequest answers the reply's error word and says in
// the value how many reply bytes came.
//   1. Not connected: 11278, nothing sent.
//   2. Queued parts first. A compound reply (comms/message_queue.h) leaves
//      its later parts in the reply queue once its first part has answered.
//      The first queued part answers the new request, and nothing is sent,
//      only when it has the request's code, the request names the same
//      cursor as the request that brought the compound (the first 4 bytes of
//      both requests' data) and, for a record get (0x0800), the request reads
//      without a lock (lock type 0 at offset 12). Otherwise the part is
//      dropped and the next one looked at; so a fetch's bookmark answers the
//      next bookmark request of the same cursor, and any other request throws
//      it away.
//   3. Otherwise the request goes out in packets of at most 2024 data bytes
//      (header: the code, the total, the client id, retry period 10000, the
//      stream flag); after each non-last packet the engine waits for the
//      server's acknowledgement and removes it from the queue.
//   4. WaitForReply; a failure is the answer (11276).
//   5. A reply with an error: dropped, its error answered, nothing copied.
//      Otherwise its data is copied: into a reply stream all of it, from the
//      stream's position 0 (bytes beyond what is written stay); into a reply
//      buffer min(capacity, reply size) bytes, and what follows them into
//      the exchange's reply tail as far as it fits. The reply is dropped; 0.
//
// Waiting (WaitForReply): the reply timer runs the reply time-out (3600000
// ms, restarted by each non-last reply packet); it starts after the wait's
// first poll, and only when that poll left the queue empty (the embedded
// server's reply comes inside it as a rule). While the queue is empty,
// the timer runs and the connection holds, the engine polls its transport
// (which serves the transport's window and, through ProtocolIdle, one
// message of the embedded server's notify window), then blocks in
// platform::WaitMessage on those two windows until one has a message or a
// due timer, or the timer runs out: never a busy loop. The server's requests
// and its lock-retry ticks therefore run inside the wait. No other window of
// the thread is served meanwhile; the transports' keep-alive timers (unbound)
// wait for the general loop. Connection gone: 11276. Time-out: the engine
// detaches (DetachFromServer), then 11276.
//
// Attaching (AttachToServer): detach first when connected; connect (none:
// 11278); the attach request 0x000B with the client and user name; a server
// whose version number divided by 100 is below qbVersionNumber's is refused
// with 12039 (10799 is refused, 10899 accepted); the reply's key code, XORed
// with the password's hash when the server is secure, becomes the key seed;
// its keep-alive values go into qbClientConfig; then request 0x0009, the
// first one scrambled with the new key, proves the key: any failure there
// answers 10036 and leaves the engine unconnected. Every failure after the
// connect hangs the connection up.
//
// Discovery (FindServers): rounds of 500 ms until the total runs out; each
// round sends the find-server datagram and polls and waits as above; the
// answers (id 7) are listed once each. On the single-user transport no
// datagram travels, so it finds nothing after the full time.
//
// Threads: everything runs on the thread that made the engine (its
// transport's window and timers belong to it). The padlock guards
// ExchangeRequest, DetachFromServer and the events that touch the engine's
// state; it is recursive, as the detach inside a wait needs.
//
// Errors: result codes as above. What the transport or the memory raises
// (EqbCommsException, std::bad_alloc) passes to the caller, the padlock
// released.
#ifndef QB_COMMS_CLIENT_COMMS_ENGINE_H_
#define QB_COMMS_CLIENT_COMMS_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comms/embedded_server_lease.h"
#include "comms/message_queue.h"
#include "comms/single_user.h"
#include "foundation/client_configuration.h"
#include "foundation/keyed_list.h"
#include "foundation/low_level.h"
#include "foundation/padlock.h"
#include "foundation/result_codes.h"
#include "foundation/string_list.h"
#include "platform/memory_stream.h"

// The longest wait for a reply, ms.
inline constexpr int32_t kqbReplyTimeout = 3600000;
// One round of server discovery, ms.
inline constexpr int32_t kqbFindServerRound = 500;

// One request and its reply, as ExchangeRequest takes them.
struct TqbExchange {
  // The request code (comms/request_codes.h).
  uint32_t code = 0;
  // The request's data: |request|, or, when |request_stream| is set, the
  // whole of that stream, sent with the stream flag.
  std::span<const uint8_t> request;
  platform::MemoryStream* request_stream = nullptr;
  // Where the reply's data goes: at most reply.size() bytes into |reply|,
  // or, when |reply_stream| is set, all of it into that stream from
  // position 0. Both empty: the reply's data is not wanted.
  std::span<uint8_t> reply;
  platform::MemoryStream* reply_stream = nullptr;
  // With |reply| given: the reply's bytes past reply.size() go on into
  // |reply_tail| (at most reply_tail.size() of them), so that a reply's
  // fixed head and its data can land in two places without a copy between.
  std::span<uint8_t> reply_tail;
  // Out: the bytes of data the reply carried (0 when ExchangeRequest answers
  // anything but 0). Into a buffer min(reply_length, reply.size()) of them
  // were copied (and the rest, as far as it fits, into |reply_tail|).
  size_t reply_length = 0;
};

class TqbClientCommsEngine : public TqbObject, private TqbReceiveTarget {
 public:
  // Keeps |client_name| cut to 31 characters; makes the padlock, the reply
  // queue, the found-servers list, the packet buffer and the single-user
  // transport (|protocol_class| is not used), and sets the transport's five
  // events to this engine's handlers (the engine is its receive target).
  // Raises EqbCommsException 128 when the transport's window cannot be made.
  TqbClientCommsEngine(std::string_view client_name,
                       std::optional<TqbProtocolClass> protocol_class);
  // See the file comment.
  ~TqbClientCommsEngine() override;
  TqbClientCommsEngine(const TqbClientCommsEngine&) = delete;
  TqbClientCommsEngine& operator=(const TqbClientCommsEngine&) = delete;

  // Takes a share of the process's embedded server (started over
  // |engine_settings| and with |settings_file| when none runs: the
  // program's, or a test's own), then activates the transport. A second
  // call keeps the one share. A failed start raises, and the engine holds no
  // share.
  void StartEmbeddedServer(const TqbEngineSettings& engine_settings,
                           std::optional<std::string_view> settings_file);

  // Attaches to the server |server_name| ("name@address" or a bare name)
  // as |user_name| with |password|: 0, 11278, 12039, 10036 or the attach
  // reply's error (see the file comment).
  TqbResult AttachToServer(std::string_view server_name, std::string_view user_name,
                           std::string_view password);
  // When connected: the detach request (its answer ignored), the hang-up,
  // the server name cleared. Nothing when not connected.
  void DetachFromServer();
  bool IsConnected() const { return connection_id_ != 0; }

  // Sends |exchange|'s request and takes its reply (the file comment's
  // steps): the reply's error word, 11278 or 11276.
  TqbResult ExchangeRequest(TqbExchange& exchange);
  // Waits for the reply queue to hold a message: 0, or 11276 (connection
  // lost, or time-out after which the engine has detached).
  TqbResult WaitForReply();

  // Looks for servers for |total_ms| milliseconds in rounds of 500 ms and
  // puts the network names that answered into |list| (emptied first; its
  // own settings kept). A total below 1 looks for none.
  void FindServers(TqbStringList& list, int32_t total_ms);

  // ---- The transport's events ----
  // Under the padlock: when |connection_id| is the engine's, the connection
  // and the server name are cleared.
  void ConnectionLost(uint32_t connection_id);
  // Nothing.
  void ConnectionMade(uint32_t connection_id);
  // One waiting message of the embedded server's notify window is delivered
  // (nothing without a share of the server).
  void ProtocolIdle();
  // Under the padlock: a server answer (id 7) adds its network name to the
  // found servers (each once).
  void ServerAnswered(std::string_view from, const uint8_t* data, size_t length);
  // Under the padlock: a first packet starts a message of the reply queue, a
  // later one adds to it; after a non-last packet the reply timer restarts
  // and the acknowledgement goes back. A first packet the queue refuses (a
  // total below its own data) hangs the connection up (false).
  bool PacketReceived(uint32_t connection_id, uint8_t* packet, size_t length);
  // The transport's receive target: PacketReceived.
  bool ReceiveMessage(uint32_t connection_id, uint8_t* data, size_t length) final {
    return PacketReceived(connection_id, data, length);
  }

  // ---- State ----
  // The id the server gave in the last attach reply (0 before).
  uint32_t ClientId() const { return client_id_; }
  // The name part of the server attached to; empty while not attached.
  const std::string& ServerName() const { return server_name_; }
  const std::string& ClientName() const { return client_name_; }
  uint32_t ConnectionId() const { return connection_id_; }
  TqbSingleUserProtocol& Protocol() { return *protocol_; }
  TqbDataMessageQueue& ReplyQueue() { return *queue_; }
  // The embedded server this engine shares; null before StartEmbeddedServer
  // (comms/embedded_server.h declares what it offers).
  TqbEmbeddedServer* EmbeddedServer() const { return server_.get(); }

 private:
  // Step 2 of the request road: the queued part that answers a request of
  // |code| with |data| (taken), or null after dropping every part that does
  // not.
  TqbMessageRec* TakeQueuedPart(uint32_t code, std::span<const uint8_t> data);
  // Sends the request's packets, waiting for each acknowledgement: 0 or the
  // wait's failure.
  TqbResult SendRequest(uint32_t code, std::span<const uint8_t> data, bool is_stream);
  // Steps 5: the reply |reply| (taken) into |exchange|, then dropped.
  TqbResult TakeReply(TqbMessageRec& reply, TqbExchange& exchange);
  // Blocks until the transport's window or the notify window has a message
  // or a due timer, for at most the time left on |timer|.
  void Wait(const TqbTimerRec& timer);
  // Hangs the engine's connection up (when there is one).
  void HangUp();

  std::string client_name_;
  uint32_t client_id_ = 0;
  std::string server_name_;
  int32_t reply_timeout_ = kqbReplyTimeout;
  uint32_t connection_id_ = 0;
  mutable TqbPadLock padlock_;
  std::unique_ptr<TqbDataMessageQueue> queue_;
  std::unique_ptr<TqbStringList> found_servers_;
  std::unique_ptr<uint8_t[]> packet_buffer_;
  TqbTimerRec reply_timer_{};
  // The cursor (first 4 bytes of the request's data) of the request whose
  // compound reply left the parts now queued; none when that request had
  // fewer than 4 bytes.
  std::optional<uint32_t> parts_cursor_;
  // True while DetachFromServer runs: a time-out inside it does not detach
  // again.
  bool detaching_ = false;
  // The share of the embedded server outlives the transport (members go in
  // reverse order).
  TqbEmbeddedServerLease server_;
  std::unique_ptr<TqbSingleUserProtocol> protocol_;
};

#endif  // QB_COMMS_CLIENT_COMMS_ENGINE_H_
