// Socket errors as Windows Sockets numbers them.
//
// The network transports report socket failures with the Winsock error codes
// (10035 would-block, 10061 refused, ...), whose texts the
// QB_WINSOCK_ERROR_STRINGS table holds. The sockets underneath are the C
// library's, which report errno values; this module is the one place that
// turns one into the other.
#ifndef QB_PLATFORM_SOCKET_ERRORS_H_
#define QB_PLATFORM_SOCKET_ERRORS_H_

#include <cstdint>

namespace platform {

// The Winsock codes that callers name.
inline constexpr int32_t kWsaInterrupted = 10004;         // WSAEINTR
inline constexpr int32_t kWsaInvalidArgument = 10022;     // WSAEINVAL
inline constexpr int32_t kWsaWouldBlock = 10035;          // WSAEWOULDBLOCK
inline constexpr int32_t kWsaNotSocket = 10038;           // WSAENOTSOCK
inline constexpr int32_t kWsaMessageSize = 10040;         // WSAEMSGSIZE
inline constexpr int32_t kWsaFamilyNotSupported = 10047;  // WSAEAFNOSUPPORT
inline constexpr int32_t kWsaConnectionReset = 10054;     // WSAECONNRESET
inline constexpr int32_t kWsaTimedOut = 10060;            // WSAETIMEDOUT
inline constexpr int32_t kWsaConnectionRefused = 10061;   // WSAECONNREFUSED

// The Winsock code of an errno value: 0 for 0; EAGAIN, EWOULDBLOCK and
// EINPROGRESS (a non-blocking connect under way) give 10035; every errno
// that Winsock has a counterpart for gives that code (EPIPE, a send after
// the connection was shut, gives 10058; ENOMEM 10055). An errno without a
// counterpart is returned as it is (below 10000, so it names no Winsock
// code and finds no text).
int32_t WinsockErrorOf(int errno_value);

}  // namespace platform

#endif  // QB_PLATFORM_SOCKET_ERRORS_H_
