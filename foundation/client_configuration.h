// The client configuration record and the communications layer's
// process-wide values.
//
// qbClientConfig holds, once for the whole process, the communication
// settings that both ends of the engine read: the keep-alive times, the port
// and socket numbers of the network transports, the default server name, the
// login values and the default transport. It starts with fixed defaults and
// nothing loads it from a file. The client comms engine alone writes it: it
// stores the three keep-alive values of every successful attach reply, so
// that the server's values rule the keep-alive of the whole process from
// then on. Every other field keeps its default for the life of the process.
//
// Readers: the keep-alive rules of every transport (the first three fields),
// the server's attach handler (the same three, copied into its reply), the
// network transports (the ports), the server configuration (its port
// defaults) and the client session (user name, password, login tries).
//
// The communications layer runs on the application's thread; the record has
// no lock. qbServerDebugLog may be read from any thread.
#ifndef QB_FOUNDATION_CLIENT_CONFIGURATION_H_
#define QB_FOUNDATION_CLIENT_CONFIGURATION_H_

#include <atomic>
#include <cstdint>
#include <string>

// The transport classes, in the order in which the server's settings number
// them: single-user (the only one this system constructs), NetBIOS, TCP/IP,
// IPX/SPX. A transport is made from its class when an engine starts.
enum class TqbProtocolClass : uint8_t {
  kSingleUser = 0,
  kNetBIOS = 1,
  kTcpIp = 2,
  kIpxSpx = 3,
};

// Port and socket fields hold the 16-bit number in network byte order in
// their first two bytes (the value as the socket calls take it): 24677 is
// port 25952, 24933 port 25953, 25189 port 25954.
struct TqbClientConfig {
  int32_t last_message_interval = 5000;  // ms of silence before a keep-alive
  int32_t keep_alive_interval = 2500;    // ms, period of the keep-alive timer
  int32_t keep_alive_retries = 5;
  int32_t tcp_port = 24677;
  int32_t udp_server_port = 24677;
  int32_t udp_client_port = 24933;
  int32_t ipx_server_socket = 24677;
  int32_t ipx_client_socket = 24933;
  int32_t spx_socket = 25189;
  std::string default_server_name;  // at most 63 characters
  std::string user_name;            // at most 31 characters
  std::string password;             // at most 31 characters; never logged
  uint8_t login_tries = 3;
  TqbProtocolClass default_protocol = TqbProtocolClass::kSingleUser;
};

// Widths of the record's text fields.
inline constexpr size_t kqbDefaultServerNameMax = 63;
inline constexpr size_t kqbLoginNameMax = 31;

// The process's client configuration record, with the defaults above.
extern TqbClientConfig qbClientConfig;

// The server's debug-log switch: 1 when the program starts; the embedded
// server's start sets it to 0 before the server serves anything.
extern std::atomic<uint8_t> qbServerDebugLog;

// The engine's version number; peers compare it divided by 100.
inline constexpr int32_t qbVersionNumber = 10800;

// The port number (host order) held in network byte order in the first two
// bytes of a port field of the record.
uint16_t qbPortNumberOf(int32_t field);

#endif  // QB_FOUNDATION_CLIENT_CONFIGURATION_H_
