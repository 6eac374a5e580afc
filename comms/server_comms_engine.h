// The server comms engine: the server's end of the communications.
//
// TqbServerCommsEngine owns the server's transport and the queue of incoming
// requests. It accepts a packet only from the client its connection belongs
// to, acknowledges packets, tells a notify window when a request is
// complete, answers server-discovery datagrams, queues a detach notice when a
// connection drops, and splits each reply into packets. The command handler
// (comms/command_handler.h) serves the queue and answers through SendReply.
//
// Receiving (PacketReceived, the transport's receive event; the packet has
// passed the transport's framing checks and is unscrambled):
//   - accepted when its message id is 1 or 11 (the attach requests, sent
//     before the client knows its id) or its header's client id equals the
//     connection id; otherwise the connection is hung up (which queues the
//     detach notice) and, with the debug log on, four lines say so;
//   - an acknowledgement (id 5) ends the wait for one and goes nowhere else;
//   - until the connection has been sent a successful attach reply (and
//     again after a successful detach), a message must come whole in one
//     packet; one in several packets hangs the connection up (with the
//     debug log on, four lines say so). So a connection that never attached
//     makes the server hold nothing but the requests it answers;
//   - any other packet goes to the request queue under the connection id as
//     client id; a first packet the queue refuses (a total below its own
//     data) hangs the connection up. A client's message of code 0xFF is
//     queued as it came, never split (only servers send compounds): the
//     command handler answers it 9986 as a code without a request;
//   - after a non-last packet, when the transport needs acks, the 24-byte
//     acknowledgement (client id 0) goes back at once; after a last packet
//     qbwmMessageWaiting is posted to the notify window, unless the owner
//     has said that it looks at the queue itself (SetAnnounceRequests).
//     A lost connection's notice is always posted.
//
// Replies (SendReply): the header carries the request's code, the client id,
// the error, retry period 0 and reply mark 0xFF; a reply with an error
// carries no data whatever it was given. The data goes out in packets of at
// most 2024 bytes (comms/packets.h); after each non-last packet, when the
// transport needs acks, WaitForAck waits for the client's acknowledgement. A
// wait gives up after the last-message interval x the keep-alive retries of
// qbClientConfig and hangs the connection up; the rest of that reply is not
// sent. A reply to a connection that has gone is lost with it.
//
// Discovery: a datagram of exactly 4 bytes holding id 6 is answered with the
// 68-byte server answer (id 7, server name, server address) to its sender;
// every other datagram is ignored.
//
// A dropped connection (ConnectionLost): the wait for an acknowledgement
// ends, the connection's unfinished message is freed, and request 4
// (qbrqDetachServerJustInCase) of that connection, with no data and retry
// period 0, is queued and announced to the notify window.
//
// Idle (ProtocolIdle, raised by the transport's Poll): one waiting message of
// the notify window is dispatched, so a server that waits for an
// acknowledgement still serves the requests its window is told of.
//
// Life: made (transport made, not listening) -> SetNotifyWindow -> Start
// (endpoint ready, fresh key seed, listening) -> serving -> destroyed by its
// owner. The key seed chosen at Start stays for the engine's life.
//
// Threads: everything runs on the thread of the transport's window. The
// engine takes no lock of its own; the queue and the transport lock their
// lists.
#ifndef QB_COMMS_SERVER_COMMS_ENGINE_H_
#define QB_COMMS_SERVER_COMMS_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "comms/base_protocol.h"
#include "comms/message_queue.h"
#include "comms/packets.h"
#include "foundation/keyed_list.h"
#include "foundation/result_codes.h"
#include "platform/memory_stream.h"
#include "platform/window_messages.h"

// Makes a transport: (name, is_server). The engine makes its transport
// through one, so a test can give its own.
using TqbProtocolFactory =
    std::function<std::unique_ptr<TqbBaseCommsProtocol>(std::string_view name, bool is_server)>;

class TqbServerCommsEngine : public TqbObject, private TqbReceiveTarget {
 public:
  // Keeps |server_name| cut to 31 characters, makes the queue and the send
  // buffer, then the transport with make_protocol(server name, true), and
  // sets the transport's five events to this engine's handlers (the engine
  // is its receive target). Exceptions of the factory pass on.
  TqbServerCommsEngine(std::string_view server_name, const TqbProtocolFactory& make_protocol);
  // Frees the transport (its connections go, each connected client told;
  // no event reaches this engine any more), then the queue with every
  // request still in it.
  ~TqbServerCommsEngine() override;

  // The transport's key seed (0 before Start).
  uint32_t KeySeed() const { return protocol_->KeySeed(); }
  // The transport's name / local address, cut to 31 characters.
  std::string GetServerName() const;
  std::string GetServerAddress() const;

  // Notify window := |window|, and the queue's owner window := |window| (the
  // retry timer runs on it).
  void SetNotifyWindow(platform::WindowId window);
  platform::WindowId NotifyWindow() const { return notify_window_; }
  // Whether a complete request is announced to the notify window (true, as
  // made). An owner that looks at the request queue in every idle step of
  // the thread that sends the requests (the embedded server: its clients
  // wait for each reply in that step) turns it off and saves a post and a
  // peek per request; lost connections are announced all the same.
  void SetAnnounceRequests(bool announce) { announce_requests_ = announce; }

  // The transport's Activate, a fresh key seed (SetKeySeed(0)), then
  // StartListening.
  void Start();

  // Sends a reply to |client_id| (a connection id): code, error, data as the
  // file comment says.
  void SendReply(uint32_t code, uint32_t client_id, TqbResult error, std::span<const uint8_t> data);
  // The same with a stream's whole contents (stream flag 1); the stream's
  // position is set to 0.
  void SendReply(uint32_t code, uint32_t client_id, TqbResult error,
                 platform::MemoryStream& stream);

  // Polls the transport, blocking on its window and the notify window
  // between polls, while an acknowledgement is awaited. True when it came
  // and the connection |connection_id| is still there; False when the
  // connection has gone, or (the connection is then hung up) when none came
  // within the last-message interval x the keep-alive retries.
  bool WaitForAck(uint32_t connection_id);
  bool WaitingForAck() const { return waiting_for_ack_; }

  // The queue of incoming requests; its consumer (the command handler's
  // ServeRequests) reads it directly.
  TqbDataMessageQueue& RequestQueue() { return *queue_; }
  TqbBaseCommsProtocol& Protocol() { return *protocol_; }

  // ---- The transport's events (see the file comment) ----
  bool PacketReceived(uint32_t connection_id, uint8_t* packet, size_t length);
  // The transport's receive target: PacketReceived.
  bool ReceiveMessage(uint32_t connection_id, uint8_t* data, size_t length) final {
    return PacketReceived(connection_id, data, length);
  }
  void DatagramReceived(std::string_view from, const uint8_t* data, size_t length);
  void ConnectionLost(uint32_t connection_id);
  // Does nothing.
  void ConnectionMade(uint32_t connection_id);
  void ProtocolIdle();

 private:
  // The reply's packets: |data| (empty on error) with the header of the file
  // comment.
  void SendMessage(uint32_t code, uint32_t client_id, TqbResult error,
                   std::span<const uint8_t> data, bool is_stream);
  // Hangs up |connection_id| after a packet it must not have sent; the
  // debug-log lines name it.
  void HangUpBadClient(uint32_t connection_id, const TqbPacketHeader& header);
  // Hangs up |connection_id|; with the debug log on, |why| and the lines
  // that name the connection, the header's client id and message id.
  void HangUpPeer(uint32_t connection_id, std::string_view why, const TqbPacketHeader& header);

  std::string server_name_;
  std::unique_ptr<TqbDataMessageQueue> queue_;
  platform::WindowId notify_window_ = platform::kNoWindow;
  std::unique_ptr<uint8_t[]> send_buffer_;
  bool waiting_for_ack_ = false;
  bool announce_requests_ = true;
  uint8_t ack_packet_[kqbPacketHeaderSize] = {};
  // Connections sent a successful attach reply (and not detached since).
  std::unordered_set<uint32_t> attached_;
  std::unique_ptr<TqbBaseCommsProtocol> protocol_;
};

#endif  // QB_COMMS_SERVER_COMMS_ENGINE_H_
