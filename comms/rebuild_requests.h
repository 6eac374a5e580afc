// The rebuild requests: reindex, pack and restructure a table in the
// background, and the progress of such a rebuild.
//
// Layouts (little-endian; a short string [n] is a length byte and n
// character bytes; ids are engine ids):
//   0x0300 qbrqReindexTable (72 bytes): database id at 0, table name [31] at
//       4, index name [31] at 36 (empty: by number), index number at 68.
//   0x0301 qbrqPackTable (36 bytes): database id at 0, table name [31] at 4.
//   0x0302 qbrqRestructureTable, a stream request: database id at 0, table
//       name [31] at 4, the new dictionary's stream form at 36, and behind
//       it the field map: lines, each a length byte and that many
//       characters (no padding), ended by a length byte 0; a first length
//       byte 0 means no field map. Each line is "target=source" (or one
//       field name for both). Data that ends before the map's last 0 is a
//       malformed request (9986).
//   Replies of the three: 4 bytes, the rebuild id.
//   0x0303 qbrqGetRebuildStatus (4 bytes): rebuild id at 0. Reply: 33
//       bytes, the 32-byte progress record (server/engine/rebuild_status.h)
//       and the is-there byte at 32: 1 when the id names a status of the
//       client, else 0 with 32 zero bytes before it. A finished rebuild is
//       answered once; the next query of its id answers is-there 0. Another
//       client's rebuild id is refused (9990), so that only its owner reads
//       its final state.
#ifndef QB_COMMS_REBUILD_REQUESTS_H_
#define QB_COMMS_REBUILD_REQUESTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"
#include "server/engine/rebuild_status.h"

// 0x0300 qbrqReindexTable; 0x0301 qbrqPackTable is its first two fields.
inline constexpr size_t kqbRebuildDatabase = 0;
inline constexpr size_t kqbRebuildTableName = 4;
inline constexpr size_t kqbReindexIndexName = 36;
inline constexpr size_t kqbReindexIndexNumber = 68;
inline constexpr uint32_t kqbReindexSize = 72;
inline constexpr uint32_t kqbPackSize = 36;

// 0x0302 qbrqRestructureTable: the fixed fields, then the dictionary.
inline constexpr size_t kqbRestructureDictionary = 36;
inline constexpr uint32_t kqbRestructureFixedSize = 36;

// 0x0303 qbrqGetRebuildStatus.
inline constexpr size_t kqbRebuildStatusId = 0;
inline constexpr uint32_t kqbRebuildStatusSize = 4;
// Its reply: the progress record (32 bytes, little-endian, written field
// by field by qbRebuildStatusBytes), then the is-there byte.
inline constexpr size_t kqbRebuildStatusRecSize = 32;
inline constexpr size_t kqbRebuildStatusStartTick = 0;        // unsigned 32
inline constexpr size_t kqbRebuildStatusUpdateTick = 4;       // unsigned 32
inline constexpr size_t kqbRebuildStatusTotalRecords = 8;     // int
inline constexpr size_t kqbRebuildStatusRecordsRead = 12;     // int
inline constexpr size_t kqbRebuildStatusRecordsWritten = 16;  // int
inline constexpr size_t kqbRebuildStatusPercentDone = 20;     // int
inline constexpr size_t kqbRebuildStatusResult = 24;          // int: the worker's result so far
inline constexpr size_t kqbRebuildStatusFinished = 28;        // byte: 1 once the worker is done
inline constexpr size_t kqbRebuildStatusIsThere = 32;
inline constexpr size_t kqbRebuildStatusReplySize = 33;

// The 32 bytes of |rec| on the wire (29..31 zero).
std::array<uint8_t, kqbRebuildStatusRecSize> qbRebuildStatusBytes(const TqbRebuildStatusRec& rec);

// The family's rows.
std::span<const TqbRequestRow> qbRebuildRequestRows();

#endif  // QB_COMMS_REBUILD_REQUESTS_H_
