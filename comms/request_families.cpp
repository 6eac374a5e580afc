// The families of requests that the command handler serves.
//
// Each family is a file of its own that exports its rows; adding a family is
// its file, its include and its line below, within its range of codes.
#include "comms/command_handler.h"

// Codes 0x0001-0x000B.
#include "comms/connection_requests.h"
// Codes 0x0100-0x0607: databases and aliases, sessions, rebuilds,
// transactions, tables, BLOBs.
#include "comms/blob_requests.h"
#include "comms/database_requests.h"
#include "comms/rebuild_requests.h"
#include "comms/session_requests.h"
#include "comms/table_requests.h"
#include "comms/transaction_requests.h"
// Codes 0x0700-0x080A: cursors, records.
#include "comms/cursor_requests.h"
#include "comms/record_requests.h"

std::vector<std::span<const TqbRequestRow>> qbRequestFamilies() {
  return {
      qbConnectionRequestRows(),   // 0x0001-0x000B
      qbDatabaseRequestRows(),     // 0x0100-0x0108
      qbSessionRequestRows(),      // 0x0200-0x0203
      qbRebuildRequestRows(),      // 0x0300-0x0303
      qbTransactionRequestRows(),  // 0x0400-0x0401
      qbTableRequestRows(),        // 0x0500-0x051B
      qbBlobRequestRows(),         // 0x0600-0x0607
      qbCursorRequestRows(),       // 0x0700-0x070B
      qbRecordRequestRows(),       // 0x0800-0x080A
  };
}
