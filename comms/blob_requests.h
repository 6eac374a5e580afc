// The BLOB requests: create, write, read, truncate, delete and free the
// BLOBs of a table through one of its cursors, and add BLOBs that name an
// outside file. A record holds only a BLOB's number; its contents travel in
// these requests.
//
// Layouts (little-endian; ids are engine ids; a BLOB number is an unsigned
// 32-bit reference into the table's BLOB file):
//   0x0600 qbrqCreateBLOB (4 bytes): cursor id at 0. Reply: 4 bytes, the new
//       BLOB's number.
//   0x0601 qbrqDeleteBLOB, 0x0603 qbrqGetBLOBLength, 0x0606 qbrqFreeBLOB (8
//       bytes): cursor id at 0, BLOB number at 4. Replies: the error; 4
//       bytes, the length; the error (13058 "BLOB has been modified." is an
//       answer of 0x0606: the empty BLOB was freed).
//   0x0602 qbrqReadBLOB (16 bytes): cursor id at 0, BLOB number at 4, offset
//       at 8, length wanted at 12 (not negative: else 9986). Reply: the
//       bytes read (4 bytes) and behind them that many bytes of the BLOB.
//       A read runs at most to the BLOB's end, and at most kqbReplyCeiling
//       - 4 bytes: a longer read answers what fits.
//   0x0604 qbrqTruncateBLOB (12 bytes): cursor id at 0, BLOB number at 4,
//       the new length at 8. Reply: the error.
//   0x0605 qbrqWriteBLOB (16 bytes + length): cursor id at 0, BLOB number at
//       4, offset at 8, length at 12, the data at 16; data that does not
//       cover the length (or a negative length) is 9986. Reply: the error.
//   0x0607 qbrqAddFileBLOB (260 bytes): cursor id at 0, the outside file's
//       name [255] at 4 (relative to the table's folder). Reply: 4 bytes,
//       the new BLOB's number.
// Every change runs in a transaction of its own when the cursor's database
// runs none, and is retried while the folder runs another database's
// transaction (10256).
#ifndef QB_COMMS_BLOB_REQUESTS_H_
#define QB_COMMS_BLOB_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"
#include "server/storage/blob_storage.h"

// Every BLOB request: the cursor id, then (all but 0x0600 and 0x0607) the
// BLOB number.
// The largest place a BLOB request can name: the storage keeps no BLOB
// longer, and refuses an offset, length or end of a write beyond it.
inline constexpr uint32_t kqbBlobLargestPlace = static_cast<uint32_t>(kqbBLOBMaxOffset);

inline constexpr size_t kqbBlobCursor = 0;
inline constexpr size_t kqbBlobNumber = 4;
inline constexpr uint32_t kqbBlobCursorSize = 4;
inline constexpr uint32_t kqbBlobNumberSize = 8;

// 0x0602 qbrqReadBLOB and its reply.
inline constexpr size_t kqbReadBlobOffset = 8;
inline constexpr size_t kqbReadBlobLength = 12;
inline constexpr uint32_t kqbReadBlobSize = 16;
inline constexpr size_t kqbReadBlobReplyCount = 0;
inline constexpr size_t kqbReadBlobReplyData = 4;

// 0x0604 qbrqTruncateBLOB.
inline constexpr size_t kqbTruncateBlobLength = 8;
inline constexpr uint32_t kqbTruncateBlobSize = 12;

// 0x0605 qbrqWriteBLOB.
inline constexpr size_t kqbWriteBlobOffset = 8;
inline constexpr size_t kqbWriteBlobLength = 12;
inline constexpr size_t kqbWriteBlobData = 16;
inline constexpr uint32_t kqbWriteBlobFixedSize = 16;

// 0x0607 qbrqAddFileBLOB.
inline constexpr size_t kqbAddFileBlobName = 4;
inline constexpr size_t kqbAddFileBlobNameWidth = 255;
inline constexpr uint32_t kqbAddFileBlobSize = 260;

// The family's rows.
std::span<const TqbRequestRow> qbBlobRequestRows();

#endif  // QB_COMMS_BLOB_REQUESTS_H_
