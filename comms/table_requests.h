// The table requests: open, build, delete, rename and empty tables, their
// dictionaries, record counts, indexes, table locks and auto-increment
// counters.
//
// Layouts (little-endian; a short string [n] is a length byte and n
// character bytes; ids are engine ids; a table name is a file name without
// folder and extension):
//   0x0500 qbrqOpenTable (74 bytes): database id at 0, table name [31] at 4,
//       index name [31] at 36 (empty: by number), index number at 68, open
//       mode at 72, share mode at 73. Reply, a stream: the new cursor's id,
//       the table's dictionary in its stream form, the cursor's index
//       number (4 bytes).
//   0x0510 qbrqAcqTableLock, 0x0512 qbrqIsTableLocked (5 bytes): cursor id
//       at 0, lock type at 4. Replies: the error (0x0510, retried while
//       another client holds a conflicting lock: 10241); 1 byte, the locked
//       flag (0x0512).
//   0x0511 qbrqRelTableLock (6 bytes): cursor id at 0, all-locks flag at 4,
//       lock type at 5. Reply: the error.
//   0x0513 qbrqGetTableDictionary, 0x0515 qbrqDeleteTable (36 bytes):
//       database id at 0, table name [31] at 4. Replies: a stream of the
//       dictionary's stream form; the error.
//   0x0514 qbrqBuildTable, a stream request: database id at 0, overwrite
//       flag at 4, table name [31] at 5, the dictionary's stream form at 37
//       (comms/request_dictionary.h). Reply: the error.
//   0x0516 qbrqRenameTable (68 bytes): database id at 0, old name [31] at 4,
//       new name [31] at 36. Reply: the error.
//   0x0517 qbrqGetTableRecCount (4 bytes): cursor id at 0. Reply: 4 bytes,
//       the record count (within the cursor's range when one is set).
//   0x0518 qbrqEmptyTable (40 bytes): database id at 0, cursor id (or 0) at
//       4, table name [31] at 8 (used without a cursor). Reply: the error.
//   0x0519 qbrqAddIndex (219 bytes): database id at 0, cursor id (or 0) at
//       4, table name [31] at 8 (a cursor's table stands for both), the new
//       index's descriptor at 40 (179 bytes, qbIndexDescToBytes). The index
//       is added, then filled by a reindex of it by name; reply: 4 bytes,
//       the reindex's rebuild id. A descriptor that does not read is a
//       malformed request (9986); a refused index starts no rebuild.
//   0x051A qbrqDropIndex (76 bytes): database id at 0, cursor id (or 0) at
//       4, table name [31] at 8, index name [31] at 40 (empty: by number),
//       index number at 72. Reply: the error.
//   0x051B qbrqSetTableAutoIncValue (8 bytes): cursor id at 0, the value at
//       4. Reply: the error.
// A lock type is 0 none, 1 read, 2 write; open and share modes 0 or 1; any
// other value is a malformed request (9986).
#ifndef QB_COMMS_TABLE_REQUESTS_H_
#define QB_COMMS_TABLE_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"

// 0x0500 qbrqOpenTable.
inline constexpr size_t kqbOpenTableDatabase = 0;
inline constexpr size_t kqbOpenTableName = 4;
inline constexpr size_t kqbOpenTableIndexName = 36;
inline constexpr size_t kqbOpenTableIndexNumber = 68;
inline constexpr size_t kqbOpenTableMode = 72;
inline constexpr size_t kqbOpenTableShare = 73;
inline constexpr uint32_t kqbOpenTableSize = 74;

// 0x0510 qbrqAcqTableLock and 0x0512 qbrqIsTableLocked.
inline constexpr size_t kqbTableLockCursor = 0;
inline constexpr size_t kqbTableLockType = 4;
inline constexpr uint32_t kqbTableLockSize = 5;

// 0x0511 qbrqRelTableLock.
inline constexpr size_t kqbRelTableLockCursor = 0;
inline constexpr size_t kqbRelTableLockAll = 4;
inline constexpr size_t kqbRelTableLockType = 5;
inline constexpr uint32_t kqbRelTableLockSize = 6;

// 0x0513 qbrqGetTableDictionary and 0x0515 qbrqDeleteTable.
inline constexpr size_t kqbNamedTableDatabase = 0;
inline constexpr size_t kqbNamedTableName = 4;
inline constexpr uint32_t kqbNamedTableSize = 36;

// 0x0514 qbrqBuildTable: the fixed fields, then the dictionary.
inline constexpr size_t kqbBuildTableDatabase = 0;
inline constexpr size_t kqbBuildTableOverwrite = 4;
inline constexpr size_t kqbBuildTableName = 5;
inline constexpr size_t kqbBuildTableDictionary = 37;
inline constexpr uint32_t kqbBuildTableFixedSize = 37;

// 0x0516 qbrqRenameTable.
inline constexpr size_t kqbRenameTableDatabase = 0;
inline constexpr size_t kqbRenameTableOldName = 4;
inline constexpr size_t kqbRenameTableNewName = 36;
inline constexpr uint32_t kqbRenameTableSize = 68;

// 0x0517 qbrqGetTableRecCount.
inline constexpr size_t kqbRecCountCursor = 0;
inline constexpr uint32_t kqbRecCountSize = 4;

// 0x0518 qbrqEmptyTable.
inline constexpr size_t kqbEmptyTableDatabase = 0;
inline constexpr size_t kqbEmptyTableCursor = 4;
inline constexpr size_t kqbEmptyTableName = 8;
inline constexpr uint32_t kqbEmptyTableSize = 40;

// 0x0519 qbrqAddIndex.
inline constexpr size_t kqbAddIndexDatabase = 0;
inline constexpr size_t kqbAddIndexCursor = 4;
inline constexpr size_t kqbAddIndexTableName = 8;
inline constexpr size_t kqbAddIndexDesc = 40;
inline constexpr uint32_t kqbAddIndexSize = 219;

// 0x051A qbrqDropIndex.
inline constexpr size_t kqbDropIndexDatabase = 0;
inline constexpr size_t kqbDropIndexCursor = 4;
inline constexpr size_t kqbDropIndexTableName = 8;
inline constexpr size_t kqbDropIndexName = 40;
inline constexpr size_t kqbDropIndexNumber = 72;
inline constexpr uint32_t kqbDropIndexSize = 76;

// 0x051B qbrqSetTableAutoIncValue.
inline constexpr size_t kqbAutoIncCursor = 0;
inline constexpr size_t kqbAutoIncValue = 4;
inline constexpr uint32_t kqbAutoIncSize = 8;

// The family's rows.
std::span<const TqbRequestRow> qbTableRequestRows();

#endif  // QB_COMMS_TABLE_REQUESTS_H_
