// The transaction requests: a client's transaction on a database.
//
// Layouts (little-endian; ids are engine ids):
//   0x0400 qbrqStartTransaction (5 bytes): database id at 0, fail-safe flag
//       at 4 (keep a journal). Reply: 4 bytes, the transaction id. Retried
//       while the database's folder runs another transaction (10256).
//   0x0401 qbrqEndTransaction (5 bytes): transaction id at 0, commit flag at
//       4: not 0 commits, 0 rolls back. Reply: the error.
#ifndef QB_COMMS_TRANSACTION_REQUESTS_H_
#define QB_COMMS_TRANSACTION_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"

// 0x0400 qbrqStartTransaction.
inline constexpr size_t kqbStartTransactionDatabase = 0;
inline constexpr size_t kqbStartTransactionFailSafe = 4;
inline constexpr uint32_t kqbStartTransactionSize = 5;

// 0x0401 qbrqEndTransaction.
inline constexpr size_t kqbEndTransactionId = 0;
inline constexpr size_t kqbEndTransactionCommit = 4;
inline constexpr uint32_t kqbEndTransactionSize = 5;

// The family's rows.
std::span<const TqbRequestRow> qbTransactionRequestRows();

#endif  // QB_COMMS_TRANSACTION_REQUESTS_H_
