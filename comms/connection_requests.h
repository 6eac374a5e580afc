// The connection requests: attach, detach and the check of the scrambled
// channel.
//
//   0x0001 qbrqAttachServer, 0x000B qbrqAttachServer2
//       Data: the attach request of comms/packets.h (64 bytes: client name
//       at kqbAttachClientName, user name at kqbAttachUserName, short
//       strings of up to 31 characters). Served before the client has
//       attached; its id is the sender's connection id. Reply: the attach
//       reply, 13 bytes (0x0001) or 25 bytes (0x000B): client id, version,
//       key code (the transport's key seed, XORed with the user's password
//       hash on a secure server), the three keep-alive values of
//       qbClientConfig (0x000B only) and the secure flag.
//   0x0002 qbrqDetachServer
//       No data. Frees the client's server-side state; error-only reply.
//   0x0004 qbrqDetachServerJustInCase
//       Queued by the server comms engine when a connection drops; the same
//       as 0x0002, never answered (the connection has gone).
//   0x0009 qbrqCheckSecureComms
//       No data, no operation; answered 0. It is the first request the
//       client scrambles with the key it derived: an answer proves that both
//       ends hold the same key (otherwise the server reads a wrong client id
//       from its header and hangs up).
#ifndef QB_COMMS_CONNECTION_REQUESTS_H_
#define QB_COMMS_CONNECTION_REQUESTS_H_

#include <span>

#include "comms/command_handler.h"

// The family's rows.
std::span<const TqbRequestRow> qbConnectionRequestRows();

#endif  // QB_COMMS_CONNECTION_REQUESTS_H_
