// Winsock access: the socket calls of the network transports.
//
// The transports of comms/winsock_protocol.h were written against Windows
// Sockets 1.1; on this system they run over the C library's sockets, and
// this module is the one place that speaks to them:
//   - there is no library to load and no table of entry points: sockets are
//     always there, so qbLoadWinsock always succeeds;
//   - failures are reported as Winsock error codes (platform/
//     socket_errors.h: errno 11 gives 10035 would-block, 111 gives 10061
//     refused, ...) and raised as EqbWinsockException::CreateForError, whose
//     text comes from QB_WINSOCK_ERROR_STRINGS;
//   - every socket is made non-blocking and close-on-exec, and no send
//     raises SIGPIPE (the transports send with MSG_NOSIGNAL);
//   - the asynchronous select is a socket watch of platform/
//     window_messages.h: qbAsyncSelect ties a socket to a window of the
//     calling thread, which then gets qbwmSocketEvent (wParam the socket,
//     lParam the event | error << 16);
//   - addresses are IPv4 (a 32-bit address in network byte order, as in a
//     socket address); host names are looked up with getaddrinfo.
// IPX addresses exist here only as text (qbIPXAddressText,
// qbParseIPXAddress): Linux has no IPX sockets (socket(AF_IPX) fails with
// EAFNOSUPPORT) and never had SPX, so qbGetLocalIPXAddress always fails.
//
// Threads: the calls may be made from any thread; qbAsyncSelect only for a
// window of the calling thread.
#ifndef QB_COMMS_WINSOCK_ACCESS_H_
#define QB_COMMS_WINSOCK_ACCESS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window_messages.h"

// A socket: a descriptor of the C library.
using TqbSocket = int;
inline constexpr TqbSocket kqbInvalidSocket = -1;
inline constexpr int kqbSocketError = -1;

// The message of a socket watch (the client comms engine's window uses the
// same number for another notice; the two never share a window).
inline constexpr uint32_t qbwmSocketEvent = 0x13F1;

// The events of the asynchronous select (the low half of the lParam).
inline constexpr uint16_t qbFdRead = platform::kSocketRead;
inline constexpr uint16_t qbFdWrite = platform::kSocketWrite;
inline constexpr uint16_t qbFdAccept = platform::kSocketAccept;
inline constexpr uint16_t qbFdConnect = platform::kSocketConnect;
inline constexpr uint16_t qbFdClose = platform::kSocketClose;

// The event and the error code (0: none) of a qbwmSocketEvent's lParam.
inline uint16_t qbSelectEvent(platform::LParam lparam) {
  return platform::SocketEventOf(lparam);
}
inline int32_t qbSelectError(platform::LParam lparam) {
  return platform::SocketErrorOf(lparam);
}

// True: the sockets need no loading here.
bool qbLoadWinsock();

// The Winsock code of the calling thread's last socket error (errno).
int32_t qbWSAGetLastError();

// When |result| is kqbSocketError: takes the last error and raises
// EqbWinsockException for any code but 0 and 10035 (would-block). Call it
// right after the socket call whose result it checks.
void qbCheckSocketResult(int result);

// Ties |socket| to |window| (of the calling thread) for |events|; 0 ends the
// watch. EqbWinsockException 10038 (not a socket) when the watch cannot be
// made.
void qbAsyncSelect(TqbSocket socket, platform::WindowId window, uint16_t events);

// A new non-blocking, close-on-exec socket; EqbWinsockException with the
// socket call's error when none can be made.
TqbSocket qbCreateSocket(int family, int type, int protocol);

// An integer socket option; EqbWinsockException with the call's error.
int qbGetSockOpt(TqbSocket socket, int level, int name);
void qbSetSockOpt(TqbSocket socket, int level, int name, int value);

// For a socket other than kqbInvalidSocket: ends its watch, shuts it down
// both ways and closes it.
void qbCloseSocket(TqbSocket socket);

// Owns one socket and closes it (qbCloseSocket) when it goes.
class TqbSocketHandle {
 public:
  TqbSocketHandle() = default;
  explicit TqbSocketHandle(TqbSocket socket) : socket_(socket) {}
  ~TqbSocketHandle() { Close(); }
  TqbSocketHandle(TqbSocketHandle&& other) noexcept : socket_(other.Release()) {}
  TqbSocketHandle& operator=(TqbSocketHandle&& other) noexcept;
  TqbSocketHandle(const TqbSocketHandle&) = delete;
  TqbSocketHandle& operator=(const TqbSocketHandle&) = delete;

  TqbSocket Get() const { return socket_; }
  bool Valid() const { return socket_ != kqbInvalidSocket; }
  // Hands the socket over without closing it.
  TqbSocket Release();
  void Close();

 private:
  TqbSocket socket_ = kqbInvalidSocket;
};

// The port a socket is bound to (host order), 0 when it is not bound.
uint16_t qbSocketPort(TqbSocket socket);
// The IPv4 address a socket is bound to (network order), 0 when it is not
// bound or bound to the wildcard address.
uint32_t qbSocketAddress(TqbSocket socket);

// ---- Addresses -------------------------------------------------------------------

// An IPv4 address (network byte order) as dotted text.
std::string qbIPAddressText(uint32_t address);
// Dotted text (cut to 31 characters; the forms inet_addr takes) into an
// address; false when it is not one, or names 255.255.255.255 (inet_addr's
// INADDR_NONE).
bool qbParseIPAddress(std::string_view text, uint32_t& address);

using TqbIPXNetwork = std::array<uint8_t, 4>;
using TqbIPXNode = std::array<uint8_t, 6>;
// 26 characters: the network number as 8 hexadecimal digits, ":", and the
// node as 6 pairs joined by "-", upper-case, bytes in the order they stand
// (000012AB:00-A0-24-11-22-33).
std::string qbIPXAddressText(const TqbIPXNetwork& network, const TqbIPXNode& node);
// Reads such a text, each character taken in upper case: a hexadecimal digit
// fills the current byte (the first of a pair its high half, the second its
// low half, then the next byte); "-" and ":" each start a new pair, and the
// first of them also moves from the network number to the node's first
// byte; without one only the network number is filled. Both are zeroed
// first. False for any other character, and for more digits than the
// network number (4 bytes) or the node (6 bytes) holds.
bool qbParseIPXAddress(std::string_view text, TqbIPXNetwork& network, TqbIPXNode& node);

// The machine's host name and its first IPv4 address; the name as the
// resolver gives it (canonical), cut to 31. False when either is missing.
bool qbGetLocalHost(std::string& name, uint32_t& address);
// The first IPv4 address of host |name| and its canonical name (cut to 31);
// false when the name is not found.
bool qbLookupHost(std::string_view name, std::string& official, uint32_t& address);
// The host name of |address|, or empty when it has none.
std::string qbHostNameByAddress(uint32_t address);

// The machine's IPX network number and node. This system has none: raises
// EqbWinsockException with the error of the IPX socket that it tries to
// make (10047, family not supported, on every kernel since IPX left Linux),
// or 10047 itself should a kernel still offer IPX datagrams (it offers no
// address query and no SPX).
void qbGetLocalIPXAddress(TqbIPXNetwork& network, TqbIPXNode& node);

#endif  // QB_COMMS_WINSOCK_ACCESS_H_
