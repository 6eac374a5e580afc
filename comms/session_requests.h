// The session requests: a client's further sessions and its current one.
//
// Layouts (little-endian; ids are engine ids):
//   0x0200 qbrqSessionAdd (no data). Reply: 4 bytes, the new session's id.
//   0x0201 qbrqSessionClose (4 bytes): session id at 0. Reply: the error.
//   0x0202 qbrqSessionGetCurrent (no data). Reply: 4 bytes, the id of the
//       client's current session (0 when it has none).
//   0x0203 qbrqSessionSetCurrent (4 bytes): session id at 0. Reply: the
//       error.
// The client is the sender (the message's client id); a session id must be
// one of its own sessions.
#ifndef QB_COMMS_SESSION_REQUESTS_H_
#define QB_COMMS_SESSION_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"

// 0x0201 qbrqSessionClose and 0x0203 qbrqSessionSetCurrent.
inline constexpr size_t kqbSessionId = 0;
inline constexpr uint32_t kqbSessionIdSize = 4;

// The family's rows.
std::span<const TqbRequestRow> qbSessionRequestRows();

#endif  // QB_COMMS_SESSION_REQUESTS_H_
