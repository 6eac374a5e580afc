// The TCP/IP transport over watched non-blocking sockets.
#include "comms/winsock_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/client_configuration.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/socket_errors.h"
#include "platform/ticks.h"

namespace {

// How many connections the kernel may keep waiting on the listening socket; AcceptConnection takes
// one of them for each accept event.
constexpr int kListenBacklog = 5;
constexpr size_t kKeepAliveSize = sizeof qbKeepAliveMsg;

// Mixed byte orders on purpose: the address is already in network order, as local_address_ and the
// parsed addresses are, while the port comes in host order and is swapped here. Swapping the
// address as well would reverse its bytes.
sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = address;
  return in;
}

int Bind(TqbSocket socket, const sockaddr_in& address) {
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The unsigned subtraction wraps, so the answer holds across the tick counter's return to zero: a
// deadline of 0x10 seen at tick 0xFFFFFFF0 leaves 0x20, that is 32 ms. A deadline that has passed
// gives a negative number. This works while the two ticks lie less than 2^31 ms apart.
int32_t TimeLeft(uint32_t deadline) {
  return static_cast<int32_t>(deadline - platform::GetTickCount());
}

}  // namespace

// A keep-alive is told by its first four bytes alone; anything else must first show its length
// field. With a length field of 100, 60 gathered bytes give 0 (wait for more) and 130 give 100,
// the other 30 belonging to the next message.
size_t qbStreamFrameLength(const uint8_t* bytes, size_t count) {
  if (count < kKeepAliveSize) return 0;
  if (platform::LoadU32LE(bytes) == qbcmKeepAlive) return kKeepAliveSize;
  if (count < kqbHdrPacketLength + 4) return 0;
  const uint32_t length = platform::LoadU32LE(bytes + kqbHdrPacketLength);
  // The range is tested before the length is used for anything. The upper bound is what lets a
  // whole message fit both the gather buffer and ReadStream's local array; the lower one keeps the
  // splitting moving forward.
  if (length < kqbPacketHeaderSize || length > qbPacketSize) return kqbBadFrame;
  return count >= length ? length : 0;
}

// ---- TqbWinsockConnection -----------------------------------------------------------

TqbWinsockConnection::TqbWinsockConnection(TqbWinsockProtocol& protocol, platform::WindowId window,
                                           bool is_ipx, TqbSocketHandle socket,
                                           std::string_view remote_name)
    : TqbConnection(protocol, remote_name),
      protocol_(protocol),
      socket_(std::move(socket)),
      is_ipx_(is_ipx),
      window_(window),
      gathered_(new uint8_t[qbPacketSize]()) {
  // The option is asked of socket_, since the parameter was emptied by the move in the initializer
  // list.
  if (!is_ipx_ && qbGetSockOpt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY) != 0) {
    qbSetSockOpt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, 0);
  }
}

void TqbWinsockConnection::StartAsyncSelect() {
  qbAsyncSelect(socket_.Get(), window_, qbFdRead | qbFdWrite | qbFdClose);
}

// There is room for at least one byte at each call: the longest message is as long as the buffer,
// so an unfinished one cannot fill it, and ReadStream takes out a message before handing it on. A
// recv of zero bytes would otherwise look like the stream's end.
ptrdiff_t TqbWinsockConnection::Read(int32_t& error) {
  error = 0;
  const ssize_t n =
      ::recv(socket_.Get(), gathered_.get() + gathered_count_, qbPacketSize - gathered_count_, 0);
  if (n < 0) {
    error = qbWSAGetLastError();
    return -1;
  }
  gathered_count_ += static_cast<size_t>(n);
  bytes_received_ += static_cast<uint64_t>(n);
  return n;
}

void TqbWinsockConnection::TakeFrame(uint8_t* out, size_t length) {
  std::memcpy(out, gathered_.get(), length);
  // Source and target may overlap, hence memmove: taking 24 of 130 bytes moves 106 bytes down by
  // 24. |length| must not exceed the gathered count; NextFrame sees to that.
  std::memmove(gathered_.get(), gathered_.get() + length, gathered_count_ - length);
  gathered_count_ -= length;
}

// Marks are running totals over the connection's life, not buffer positions, so they stay valid
// when Flush erases bytes. With 100 bytes queued so far, a message of 50 gets mark 150 and is out
// once sent_total_ reaches 150.
uint64_t TqbWinsockConnection::Queue(const uint8_t* data, size_t length) {
  const size_t start = unsent_.size();
  unsent_.insert(unsent_.end(), data, data + length);
  // Only the new tail is scrambled: the bytes before |start| were scrambled when they were queued,
  // and the caller's data stays as it was.
  qbScrambleMessage(protocol_, unsent_.data() + start, length);
  queued_total_ += length;
  return queued_total_;
}

int32_t TqbWinsockConnection::Flush() {
  size_t taken = 0;
  int32_t result = 0;
  while (taken < unsent_.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would by default end the process.
    const ssize_t n =
        ::send(socket_.Get(), unsent_.data() + taken, unsent_.size() - taken, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = qbWSAGetLastError();
      break;
    }
    taken += static_cast<size_t>(n);
  }
  // Bytes taken before an error are dropped and counted too, so that the next Flush goes on behind
  // them and sends nothing twice.
  unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<ptrdiff_t>(taken));
  sent_total_ += taken;
  return result;
}

// ---- TqbWinsockProtocol: life ---------------------------------------------------------

TqbWinsockProtocol::TqbWinsockProtocol(std::string_view name, bool is_server)
    : TqbBaseCommsProtocol(name, is_server), datagram_buffer_(new uint8_t[kqbDatagramSize]()) {
  if (!qbLoadWinsock()) qbRaiseById<EqbWinsockException>(qbGeneralStringTable(), 136);
  SetNeedsAcks(false);
  // The window's callback holds a bare |this|, so the window must not outlive this object or the
  // object move.
  window_ = std::make_unique<platform::Window>(
      [this](const platform::Message& message) { return WndProc(message); });
  if (window_->id() == platform::kNoWindow) {
    window_.reset();
    qbRaiseById<EqbCommsException>(qbGeneralStringTable(), 128);
  }
}

TqbWinsockProtocol::~TqbWinsockProtocol() {
  // The sockets close before the window that watches them, and the window goes before the base
  // class, which WndProc still uses.
  listening_socket_.Close();
  datagram_socket_.Close();
  window_.reset();
}

void TqbWinsockProtocol::SetAddressFamily(bool is_ipx, bool secure) {
  is_ipx_ = is_ipx;
  SetLocalName("");
  if (is_ipx) {
    TqbIPXNetwork network{};
    TqbIPXNode node{};
    qbGetLocalIPXAddress(network, node);  // raises: this system has no IPX
    SetLocalName(qbIPXAddressText(network, node));
    return;
  }
  // |secure| matters to a server only; a client takes the host's address either way.
  if (IsServer() && !secure) {
    local_address_ = htonl(INADDR_LOOPBACK);
  } else {
    std::string host;
    if (!qbGetLocalHost(host, local_address_)) {
      qbRaiseById<EqbWinsockException>(qbGeneralStringTable(), 138);
    }
  }
  SetLocalName(qbIPAddressText(local_address_));
}

TqbTCPIPProtocol::TqbTCPIPProtocol(std::string_view name, bool is_server, bool secure)
    : TqbWinsockProtocol(name, is_server) {
  SetAddressFamily(false, secure);
}

TqbIPXSPXProtocol::TqbIPXSPXProtocol(std::string_view name, bool is_server)
    : TqbWinsockProtocol(name, is_server) {
  SetNeedsAcks(true);
  SetAddressFamily(true, false);
}

std::unique_ptr<TqbBaseCommsProtocol> qbMakeTCPIPProtocol(std::string_view name, bool is_server) {
  return std::make_unique<TqbTCPIPProtocol>(name, is_server);
}

std::unique_ptr<TqbBaseCommsProtocol> qbMakeIPXSPXProtocol(std::string_view name, bool is_server) {
  return std::make_unique<TqbIPXSPXProtocol>(name, is_server);
}

// ---- TqbWinsockProtocol: operations ---------------------------------------------------

void TqbWinsockProtocol::PrepareEndpoint() {
  if (!IsServer()) return;
  // The socket stays in a local handle until it is bound, so a failed bind closes it and leaves
  // listening_socket_ untouched. SO_REUSEADDR has to be set before the bind to affect it.
  // Connections are accepted only after StartListening.
  TqbSocketHandle socket(qbCreateSocket(AF_INET, SOCK_STREAM, 0));
  qbSetSockOpt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  qbCheckSocketResult(
      Bind(socket.Get(), SocketAddress(local_address_, qbPortNumberOf(qbClientConfig.tcp_port))));
  listening_socket_ = std::move(socket);
}

uint32_t TqbWinsockProtocol::ConnectTo(std::string_view address) {
  if (IsServer()) qbRaiseById<EqbCommsException>(qbGeneralStringTable(), 129);
  if (address.empty()) return 0;
  uint32_t remote = 0;
  std::string remote_name;
  if (qbParseIPAddress(address, remote)) {
    remote_name = qbHostNameByAddress(remote);
  } else if (!qbLookupHost(address, remote_name, remote)) {
    return 0;
  }
  TqbSocketHandle socket(qbCreateSocket(AF_INET, SOCK_STREAM, 0));
  qbAsyncSelect(socket.Get(), Window(), qbFdConnect);
  // The connect's state lasts as long as this call, however it ends.
  struct ConnectState {
    TqbWinsockProtocol& p;
    ~ConnectState() {
      p.connecting_ = false;
      p.connecting_socket_ = kqbInvalidSocket;
    }
  } state{*this};
  // Set before the connect starts: SocketEvent takes a connect event as ours only while
  // connecting_ is true and the socket matches.
  connecting_ = true;
  connecting_socket_ = socket.Get();
  connect_error_ = 0;
  const sockaddr_in to = SocketAddress(remote, qbPortNumberOf(qbClientConfig.tcp_port));
  // Being non-blocking, the connect normally reports would-block and ends later by an event. A
  // refusal at once is recorded just as SocketEvent records a late one, so both give 0 below; any
  // other error raises.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int32_t code = qbWSAGetLastError();
    if (code == platform::kWsaConnectionRefused) {
      connect_error_ = code;
      connecting_ = false;
    } else if (code != platform::kWsaWouldBlock) {
      throw EqbWinsockException::CreateForError(code);
    }
  } else {
    connecting_ = false;  // connected at once
  }
  WaitConnected(kqbConnectTimeout);
  // After a time-out connecting_ is still true; after a failure it is false with connect_error_
  // set. Only false with no error means connected.
  const bool connected = !connecting_ && connect_error_ == 0;
  if (!connected) return 0;  // the socket closes with its handle
  auto connection = std::make_unique<TqbWinsockConnection>(*this, Window(), false,
                                                           std::move(socket), remote_name);
  connection->StartAsyncSelect();
  return AddConnection(std::move(connection));
}

// Gives no result: the outcome is left in connecting_ and connect_error_. Each Poll serves one
// message, perhaps another connection's, so the state is tested again after it. If the connect has
// already ended, the loop is not entered.
void TqbWinsockProtocol::WaitConnected(int32_t ms) {
  const uint32_t deadline = platform::GetTickCount() + static_cast<uint32_t>(ms);
  while (connecting_) {
    Poll();
    const int32_t left = TimeLeft(deadline);
    if (!connecting_ || left <= 0) return;
    platform::WaitMessage({Window()}, left);
  }
}

// The loss is announced while the connection can still be looked up by its id. Pointers to the
// connection must not be used after this call.
void TqbWinsockProtocol::HangUp(uint32_t connection_id) {
  DoConnectionLost(connection_id);
  RemoveConnection(connection_id);
}

void TqbWinsockProtocol::StartListening() {
  if (!IsServer()) qbRaiseById<EqbCommsException>(qbGeneralStringTable(), 130);
  if (listening_) return;
  // The watch is in place before the socket listens, and listening_ is set last, so a failed
  // listen can be tried again.
  qbAsyncSelect(listening_socket_.Get(), Window(), qbFdAccept);
  qbCheckSocketResult(::listen(listening_socket_.Get(), kListenBacklog));
  listening_ = true;
}

void TqbWinsockProtocol::SendData(uint32_t connection_id, const uint8_t* data, size_t length) {
  if (length > qbPacketSize) {
    qbRaiseFormatted<EqbCommsException>(qbGeneralStringTable(), 114, {"SendData", 3});
  }
  TqbWinsockConnection* connection = FindWinsock(connection_id);
  if (connection == nullptr) return;
  const uint64_t mark = connection->Queue(data, length);
  // One deadline covers the whole message: a peer that takes a few bytes at a time does not win a
  // fresh budget with each wait.
  const uint32_t deadline = platform::GetTickCount() + static_cast<uint32_t>(qbKeepAliveBudget());
  for (;;) {
    const int32_t code = connection->Flush();
    if (connection->Sent(mark)) return;
    // Flush returns 0 only with nothing left unsent, which would have satisfied the mark, so
    // |code| is an error here. Would-block leads to a wait; any other error ends the connection.
    if (code != platform::kWsaWouldBlock) {
      HangUp(connection_id);
      throw EqbWinsockException::CreateForError(code);
    }
    if (!WaitWritable(connection_id, connection->Socket(), deadline)) return;
    // A send made while this one waited may have taken these bytes too.
    connection = FindWinsock(connection_id);
    if (connection == nullptr) return;
  }
}

// write_blocked_ belongs to the protocol, not to one connection: a write event of another socket,
// an error event or a fault clears it too. True therefore means only that a send is worth trying
// again; SendData flushes and comes back here if the socket still blocks.
bool TqbWinsockProtocol::WaitWritable(uint32_t connection_id, TqbSocket socket, uint32_t deadline) {
  write_blocked_ = true;
  platform::SocketWouldBlock(socket);
  while (write_blocked_) {
    const int32_t left = TimeLeft(deadline);
    if (left <= 0) {
      write_blocked_ = false;
      HangUp(connection_id);
      return false;
    }
    Poll();
    // Handlers run by Poll may have hung this connection up, so it is looked up by id rather than
    // through a kept pointer.
    if (FindConnection(connection_id) == nullptr) {
      write_blocked_ = false;
      return false;
    }
    if (!write_blocked_) break;
    // Poll may have used up the time left; a wait of 0 then leads straight to the time-out branch
    // above.
    platform::WaitMessage({Window()}, TimeLeft(deadline) > 0 ? TimeLeft(deadline) : 0);
  }
  return true;
}

void TqbWinsockProtocol::StartDatagramReceive() {
  if (datagrams_on_) return;
  TqbSocketHandle socket(qbCreateSocket(AF_INET, SOCK_DGRAM, 0));
  const int32_t port = IsServer() ? qbClientConfig.udp_server_port : qbClientConfig.udp_client_port;
  // A server hears finds on its own address only, the one it listens on: a
  // server kept to this machine answers nobody else. A client takes its
  // answers on any address.
  const uint32_t address = IsServer() ? local_address_ : htonl(INADDR_ANY);
  qbCheckSocketResult(Bind(socket.Get(), SocketAddress(address, qbPortNumberOf(port))));
  qbAsyncSelect(socket.Get(), Window(), qbFdRead);
  // The member and the flag change only after every step that can raise, so a failure leaves
  // reception off and the local handle closes the socket.
  datagram_socket_ = std::move(socket);
  datagrams_on_ = true;
}

void TqbWinsockProtocol::SendDatagram(std::string_view name, const uint8_t* data, size_t length) {
  TqbSocketHandle socket(qbCreateSocket(AF_INET, SOCK_DGRAM, 0));
  uint32_t address = 0;
  if (name.empty()) {
    qbSetSockOpt(socket.Get(), SOL_SOCKET, SO_BROADCAST, 1);
    address = htonl(INADDR_BROADCAST);
  } else if (!qbParseIPAddress(name, address)) {
    std::string official;
    if (!qbLookupHost(name, official, address)) return;
  }
  const int32_t port = IsServer() ? qbClientConfig.udp_client_port : qbClientConfig.udp_server_port;
  const sockaddr_in to = SocketAddress(address, qbPortNumberOf(port));
  const ssize_t n = ::sendto(socket.Get(), data, length, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // sendto gives a byte count, while qbCheckSocketResult is used with 0 or an error value, as from
  // bind; hence the conversion.
  qbCheckSocketResult(n < 0 ? kqbSocketError : 0);
}

void TqbWinsockProtocol::StopDatagramReceive() {
  if (!datagrams_on_) return;
  datagram_socket_.Close();
  datagrams_on_ = false;
}

// At most one message is served, yet the base's Poll runs even when none was waiting. Handlers may
// send and so poll again from inside an event, which is why callers look their connections up anew
// afterwards.
void TqbWinsockProtocol::Poll() {
  platform::Message message;
  if (window_ && platform::Peek(window_->id(), message)) platform::Dispatch(message);
  TqbBaseCommsProtocol::Poll();
}

// ---- TqbWinsockProtocol: socket events -------------------------------------------------

platform::LResult TqbWinsockProtocol::WndProc(const platform::Message& message) {
  if (message.message != qbwmSocketEvent) return 0;
  const auto socket = static_cast<TqbSocket>(message.wparam);
  try {
    SocketEvent(socket, message.lparam);
  } catch (...) {
    // Nothing that one peer's event raises may end the loop that serves
    // the others: that peer's connection goes, and the log says why.
    HangUpAfterFault(socket, std::current_exception());
  }
  return 0;
}

// Being noexcept, it would end the process if anything escaped, so the lookup has its own catch.
// Clearing write_blocked_ lets an outer WaitWritable go back to its send and find out how its own
// connection stands. An id of 0 means no connection: the event was the listening or datagram
// socket's, or the connection has already gone.
void TqbWinsockProtocol::HangUpAfterFault(TqbSocket socket, std::exception_ptr fault) noexcept {
  write_blocked_ = false;
  uint32_t id = 0;
  try {
    if (const TqbWinsockConnection* connection = FindBySocket(socket); connection != nullptr) {
      id = connection->ConnectionId();
    }
  } catch (...) {  // the fault is noted below all the same, without its connection's id
  }
  qbNoteTransportFault(id, fault);
  if (id != 0) HangUpQuietly(id);
}

void TqbWinsockProtocol::SocketEvent(TqbSocket socket, platform::LParam lparam) {
  const uint16_t event = qbSelectEvent(lparam);
  const int32_t error = qbSelectError(lparam);
  // Both tests are needed so that a connect event from some other socket cannot end the wait of
  // the connect under way.
  const bool our_connect = event == qbFdConnect && connecting_ && socket == connecting_socket_;
  if (error != 0) {
    if (our_connect) {
      connect_error_ = error;
      connecting_ = false;
    }
    // A socket still connecting is not in the connection list yet, so this does nothing for it;
    // ConnectTo closes it through its handle.
    HangUpSocket(socket);
    write_blocked_ = false;
    return;
  }
  switch (event) {
    case qbFdRead:
      ReadEvent(socket);
      break;
    case qbFdWrite:
      write_blocked_ = false;
      break;
    case qbFdAccept:
      AcceptConnection(socket);
      break;
    case qbFdConnect:
      if (our_connect) connecting_ = false;
      break;
    case qbFdClose:
      HangUpSocket(socket);
      break;
    default:
      break;
  }
}

void TqbWinsockProtocol::ReadEvent(TqbSocket socket) {
  if (datagram_socket_.Valid() && socket == datagram_socket_.Get()) {
    ReadDatagram(socket);
  } else {
    ReadStream(socket);
  }
}

void TqbWinsockProtocol::AcceptConnection(TqbSocket socket) {
  // accept4 sets non-blocking and close-on-exec in the same call, leaving no moment without them.
  // A failed accept is passed over, since the waiting peer may have gone by now.
  const TqbSocket accepted = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) return;
  TqbSocketHandle handle(accepted);
  auto connection =
      std::make_unique<TqbWinsockConnection>(*this, Window(), is_ipx_, std::move(handle), "");
  connection->StartAsyncSelect();
  // The connection is added before it is announced, so a DoConnectionMade handler can already send
  // to this id.
  const uint32_t id = AddConnection(std::move(connection));
  DoConnectionMade(id);
}

// One read may carry several messages: a keep-alive, a packet of 100 bytes and 30 bytes of the
// next one cause two DoReceive calls, of 4 and 100 bytes, and the 30 wait for the next read event.
void TqbWinsockProtocol::ReadStream(TqbSocket socket) {
  TqbWinsockConnection* connection = FindBySocket(socket);
  if (connection == nullptr) return;
  const uint32_t id = connection->ConnectionId();
  int32_t error = 0;
  const ptrdiff_t count = connection->Read(error);
  if (count < 0) {
    // Would-block and an interrupted call say nothing about the connection's health, so it is kept
    // and a later event reads again.
    if (error != platform::kWsaWouldBlock && error != platform::kWsaInterrupted) HangUp(id);
    return;
  }
  if (count == 0) return;  // the stream's end: its close event follows
  // Each whole message leaves the gather buffer before it is handed on, so
  // that a read made while it is handled finds the buffer in order.
  for (;;) {
    // Looked up on each pass because the DoReceive before it may have removed the connection.
    connection = FindWinsock(id);
    if (connection == nullptr) return;
    const size_t length = connection->NextFrame();
    if (length == 0) return;
    if (length == kqbBadFrame) {
      HangUp(id);
      return;
    }
    uint8_t message[qbPacketSize];
    connection->TakeFrame(message, length);
    if (!DoReceive(id, message, length)) return;
  }
}

void TqbWinsockProtocol::ReadDatagram(TqbSocket socket) {
  sockaddr_in from{};
  socklen_t size = sizeof from;
  // MSG_TRUNC: the datagram's whole length, so that a longer one is seen.
  const ssize_t n = ::recvfrom(socket, datagram_buffer_.get(), kqbDatagramSize, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &size);
  // MSG_TRUNC makes a datagram of 200 bytes return 200 though only 128 were stored, so the size
  // test drops it; one of exactly 128 passes. Empty datagrams and failed reads are dropped as
  // well.
  if (n <= 0 || static_cast<size_t>(n) > kqbDatagramSize || from.sin_family != AF_INET) return;
  DoDatagram(qbIPAddressText(from.sin_addr.s_addr), datagram_buffer_.get(), static_cast<size_t>(n));
}

// The hold covers the walk only and ends on return. Use the pointer at once, and keep the id
// rather than the pointer across anything that can run handlers.
TqbWinsockConnection* TqbWinsockProtocol::FindBySocket(TqbSocket socket) const {
  const auto hold = HoldConnections();
  for (uint32_t id : ConnectionIds()) {
    TqbWinsockConnection* connection = FindWinsock(id);
    if (connection != nullptr && connection->Socket() == socket) return connection;
  }
  return nullptr;
}

// Does nothing for a socket without a connection, such as the listening or the datagram socket.
void TqbWinsockProtocol::HangUpSocket(TqbSocket socket) {
  TqbWinsockConnection* connection = FindBySocket(socket);
  if (connection != nullptr) HangUp(connection->ConnectionId());
}

// The cast is unchecked and relies on ConnectTo and AcceptConnection adding no other type; a null
// stays null.
TqbWinsockConnection* TqbWinsockProtocol::FindWinsock(uint32_t connection_id) const {
  // Every connection of this protocol is a Winsock connection.
  return static_cast<TqbWinsockConnection*>(FindConnection(connection_id));
}
