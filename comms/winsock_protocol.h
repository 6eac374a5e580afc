// The network transports: TCP/IP over IPv4 sockets (and the IPX/SPX
// transport, which this system cannot run).
//
// TqbWinsockProtocol carries the packets of comms/packets.h over one stream
// socket per connection and the server-discovery datagrams over UDP. Every
// socket is non-blocking and watched by the protocol's window
// (comms/winsock_access.h), so its events arrive as qbwmSocketEvent on the
// window's thread; Poll serves one of them, then raises the idle event.
// Messages are sent without acknowledgements between packets (the stream
// keeps them in order).
//
// Ports come from qbClientConfig (qbPortNumberOf): stream connections use
// the TCP port (25952); a server's datagram socket uses the UDP server port
// (25952) and a client's the UDP client port (25953); each side sends its
// datagrams to the other's port. A server's datagram socket is bound to the
// address its stream socket listens on (so a server kept to 127.0.0.1 hears
// no find from another host; one bound to an interface address hears finds
// sent to that address, not broadcasts); a client's to the wildcard address.
//
// Addresses: a client's local address (its local name, as dotted text) is
// the host name's first IPv4 address (a loopback address where /etc/hosts
// maps the host name so). A server that is secure (it checks users and
// rights) takes the same address and listens there; a server that is not
// secure listens on 127.0.0.1 only and names that as its address, so that
// only programs of this machine reach it.
//
// Streams: the bytes a connection reads are gathered and split into the
// messages they carry: a keep-alive (4 bytes whose u32 is 10) or a packet
// (the packet length in its header, 24..2048 bytes); each whole message is
// handed to DoReceive and the bytes behind it wait for the next. A header
// whose packet length lies outside 24..2048 hangs the connection up. A
// message to send (at most qbPacketSize bytes; a longer one is refused with
// EqbCommsException 114 and nothing sent) is scrambled and queued behind the
// connection's unsent bytes; the send then hands the socket bytes until all
// of its message has been taken, waiting for the socket (polling the
// window) whenever it would block, at most qbKeepAliveBudget() ms for the
// whole message; after that the connection is hung up. A send that fails
// hangs the connection up and raises EqbWinsockException with the error.
//
// Faults: an exception that a socket event's work raises (an event handler
// of the engine above, a send, a socket option) stops at the window's
// procedure: the connection of the event's socket, when it has one, is hung
// up, the server log notes it, and the transport goes on serving the
// others. An event of the listening or the datagram socket hangs nothing up.
//
// Connecting: ConnectTo waits (polling the window) until the connect ends,
// at most 30000 ms; a refused or failed connect ends the wait at once and
// gives connection id 0, as a time-out does.
//
// Threads: everything runs on the thread that made the protocol (its window
// and its sockets' watches belong to it).
#ifndef QB_COMMS_WINSOCK_PROTOCOL_H_
#define QB_COMMS_WINSOCK_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "comms/base_protocol.h"
#include "comms/packets.h"
#include "comms/winsock_access.h"
#include "platform/window_messages.h"

// The longest wait of ConnectTo for a connect to end, in ms.
inline constexpr int32_t kqbConnectTimeout = 30000;
// The bytes of a datagram that the receiver takes; a longer one is dropped.
inline constexpr size_t kqbDatagramSize = 128;

// Splitting a stream into messages: the length of the first whole message
// among the |count| gathered bytes at |bytes|: 4 for a keep-alive, the
// header's packet length for a packet; 0 while the message is not whole yet;
// kqbBadFrame when the header's packet length lies outside 24..2048.
inline constexpr size_t kqbBadFrame = static_cast<size_t>(-1);
size_t qbStreamFrameLength(const uint8_t* bytes, size_t count);

class TqbWinsockProtocol;

// One stream connection of a Winsock transport; it owns its socket.
class TqbWinsockConnection : public TqbConnection {
 public:
  // Keeps the socket (closed when the connection goes) and the protocol's
  // window; for a TCP socket whose Nagle coalescing is off (TCP_NODELAY on),
  // switches it back on.
  TqbWinsockConnection(TqbWinsockProtocol& protocol, platform::WindowId window, bool is_ipx,
                       TqbSocketHandle socket, std::string_view remote_name);
  ~TqbWinsockConnection() override = default;

  TqbSocket Socket() const { return socket_.Get(); }
  bool IsIPX() const { return is_ipx_; }
  // Watches the socket for reads, writes and the close.
  void StartAsyncSelect();

  // ---- Receiving ----
  // Reads what the socket has, at most the room left in the 2048-byte
  // gather buffer. The count read (0 at the stream's end), or -1 with the
  // error in |error| (10035 when nothing waits).
  ptrdiff_t Read(int32_t& error);
  // The length of the first whole message gathered (qbStreamFrameLength).
  size_t NextFrame() const { return qbStreamFrameLength(gathered_.get(), gathered_count_); }
  // Copies the first |length| gathered bytes to |out| and drops them.
  void TakeFrame(uint8_t* out, size_t length);
  size_t GatheredCount() const { return gathered_count_; }
  // Bytes read from the socket since the connection was made.
  uint64_t BytesReceived() const { return bytes_received_; }

  // ---- Sending ----
  // Scrambles a copy of the message behind the unsent bytes; the mark that
  // Sent() compares with.
  uint64_t Queue(const uint8_t* data, size_t length);
  // Hands the socket as many unsent bytes as it takes: 0 when none are left,
  // 10035 when the socket would block with some left, else the send's error.
  int32_t Flush();
  // True when every byte queued up to |mark| has been taken by the socket.
  bool Sent(uint64_t mark) const { return sent_total_ >= mark; }
  size_t Unsent() const { return unsent_.size(); }

 private:
  TqbWinsockProtocol& protocol_;
  TqbSocketHandle socket_;
  bool is_ipx_;
  platform::WindowId window_;
  std::unique_ptr<uint8_t[]> gathered_;
  size_t gathered_count_ = 0;
  uint64_t bytes_received_ = 0;
  std::vector<uint8_t> unsent_;
  uint64_t queued_total_ = 0;
  uint64_t sent_total_ = 0;
};

class TqbWinsockProtocol : public TqbBaseCommsProtocol {
 public:
  // Closes the listening and datagram sockets and the window, then frees
  // the connections (each closes its socket).
  ~TqbWinsockProtocol() override;

  // Server: the listening stream socket, bound to the local address with
  // the TCP port (SO_REUSEADDR on, so that a restarted server can bind while
  // old connections linger). Client: nothing.
  void PrepareEndpoint() override;
  // Client only (server: EqbCommsException 129). |address| is dotted text
  // (the remote name is then the address's host name) or a host name (the
  // remote name is its canonical name); anything else, or an empty address,
  // gives 0 at once. Otherwise a connect to the TCP port: the id of the new
  // connection, or 0 when the connect is refused, fails or does not end
  // within kqbConnectTimeout ms. A socket call that fails otherwise raises
  // EqbWinsockException. No connection-made event is raised.
  uint32_t ConnectTo(std::string_view address) override;
  void HangUp(uint32_t connection_id) override;
  // Client: EqbCommsException 130. Once listening: nothing. Otherwise
  // accepts connections on the listening socket (backlog 5); each one
  // raises DoConnectionMade.
  void StartListening() override;
  void AfterConnect(uint32_t) override {}
  // See the file comment.
  void SendData(uint32_t connection_id, const uint8_t* data, size_t length) override;
  // Once on: nothing. Otherwise a datagram socket bound with this side's UDP
  // port to the local address (server) or the wildcard address (client); each datagram of at most
  // kqbDatagramSize bytes raises DoDatagram with its sender's address text.
  void StartDatagramReceive() override;
  // A datagram to |name| (dotted text or a host name; one that is not found
  // sends nothing) at the other side's UDP port, from a socket of its own.
  // An empty name broadcasts (255.255.255.255, SO_BROADCAST).
  void SendDatagram(std::string_view name, const uint8_t* data, size_t length) override;
  // When on: the datagram socket is closed.
  void StopDatagramReceive() override;
  // Dispatches one pending message of the window, then raises DoIdle.
  void Poll() override;
  platform::WindowId Window() const override {
    return window_ ? window_->id() : platform::kNoWindow;
  }

  // ---- Socket events (the window's procedure) ----
  // Runs SocketEvent; what it raises is caught (HangUpAfterFault).
  platform::LResult WndProc(const platform::Message& message);
  // An error half hangs up the socket's connection (a connect under way
  // ends failed); otherwise by the event: read, writable again, accept,
  // connect ended, closed (hang-up).
  void SocketEvent(TqbSocket socket, platform::LParam lparam);
  void ReadEvent(TqbSocket socket);
  void AcceptConnection(TqbSocket socket);
  // Reads the connection's socket once and hands on every whole message
  // gathered (see the file comment). A read error hangs the connection up.
  void ReadStream(TqbSocket socket);
  void ReadDatagram(TqbSocket socket);
  // The connection of |socket| (a walk from the first), or null.
  TqbWinsockConnection* FindBySocket(TqbSocket socket) const;
  void HangUpSocket(TqbSocket socket);

  bool IsIPX() const { return is_ipx_; }
  // The local IPv4 address, network byte order.
  uint32_t LocalAddress() const { return local_address_; }
  bool Listening() const { return listening_; }
  bool DatagramsOn() const { return datagrams_on_; }
  bool Connecting() const { return connecting_; }
  bool WriteBlocked() const { return write_blocked_; }
  // The ports the listening and the datagram socket are bound to (0: none).
  uint16_t ListeningPort() const { return qbSocketPort(listening_socket_.Get()); }
  uint16_t DatagramPort() const { return qbSocketPort(datagram_socket_.Get()); }
  // The address the datagram socket is bound to (network order; 0: none or
  // the wildcard).
  uint32_t DatagramAddress() const { return qbSocketAddress(datagram_socket_.Get()); }

 protected:
  // qbLoadWinsock (EqbWinsockException 136 when it fails); the base; no
  // acks; the window (EqbCommsException 128 when none can be made).
  TqbWinsockProtocol(std::string_view name, bool is_server);

  // The address family and the local address. TCP/IP: a server that is not
  // |secure| takes 127.0.0.1; anything else qbGetLocalHost's address; the
  // local name is its dotted text. IPX: qbGetLocalIPXAddress, which fails on
  // this system. No local address: EqbWinsockException 138.
  void SetAddressFamily(bool is_ipx, bool secure);

 private:
  TqbWinsockConnection* FindWinsock(uint32_t connection_id) const;
  // After |fault| left the work of an event of |socket|: logs it and hangs
  // up the socket's connection, when it has one.
  void HangUpAfterFault(TqbSocket socket, std::exception_ptr fault) noexcept;
  // Polls while the connect of ConnectTo is under way, at most |ms|.
  void WaitConnected(int32_t ms);
  // Polls until the window hears that a socket takes data again. False when
  // the connection has gone, or (it is then hung up) when |deadline| passed.
  bool WaitWritable(uint32_t connection_id, TqbSocket socket, uint32_t deadline);

  bool is_ipx_ = false;
  uint32_t local_address_ = 0;
  bool listening_ = false;
  TqbSocketHandle listening_socket_;
  TqbSocketHandle datagram_socket_;
  std::unique_ptr<uint8_t[]> datagram_buffer_;
  bool datagrams_on_ = false;
  bool connecting_ = false;
  TqbSocket connecting_socket_ = kqbInvalidSocket;
  int32_t connect_error_ = 0;
  bool write_blocked_ = false;
  std::unique_ptr<platform::Window> window_;
};

// TCP/IP over IPv4.
class TqbTCPIPProtocol : public TqbWinsockProtocol {
 public:
  // |secure|: the server checks users and rights (see the file comment);
  // not used by a client.
  TqbTCPIPProtocol(std::string_view name, bool is_server, bool secure = false);
};

// IPX/SPX: Linux has neither, so construction always raises
// EqbWinsockException 135 with code 10047 (address family not supported),
// leaving nothing behind.
class TqbIPXSPXProtocol : public TqbWinsockProtocol {
 public:
  TqbIPXSPXProtocol(std::string_view name, bool is_server);
};

// Engine protocol factories: a TCP/IP transport (a server that is not
// secure), and the IPX/SPX transport (which raises).
std::unique_ptr<TqbBaseCommsProtocol> qbMakeTCPIPProtocol(std::string_view name, bool is_server);
std::unique_ptr<TqbBaseCommsProtocol> qbMakeIPXSPXProtocol(std::string_view name, bool is_server);

#endif  // QB_COMMS_WINSOCK_PROTOCOL_H_
