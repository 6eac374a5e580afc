// The database and alias requests: open and close databases, the lists of
// aliases and of a database's tables, and the alias changes.
//
// Layouts (little-endian; a short string [n] is a length byte and n
// character bytes; ids are engine ids):
//   0x0100 qbrqDatabaseOpen (34 bytes): alias [31] at 0, open mode at 32,
//       share mode at 33. Reply: 4 bytes, the new database's id.
//   0x0105 qbrqDatabaseOpenNoAlias (222 bytes): folder path [219] at 0, open
//       mode at 220, share mode at 221. Reply: 4 bytes, the database id.
//   0x0101 qbrqDatabaseClose, 0x0106 qbrqDatabaseInTrans (4 bytes): database
//       id at 0. Replies: the error only; 1 byte, the in-transaction flag.
//   0x0102 qbrqDatabaseAliasList (no data). Reply: a stream of 252-byte
//       entries, one per alias of the configuration: alias [31] at 0, path
//       [219] at 32, zero-filled behind.
//   0x0103 qbrqDatabaseTableList (40 bytes): database id at 0, file mask
//       [35] at 4 (empty: the data files of the folder). Reply: a stream of
//       48-byte entries, one per file found (kqbTableListRecSize: name [31]
//       at 0, extension [3] at 32, size low and high at 36 and 40, the DOS
//       time and date of the last write at 44). A fail-safe journal of the
//       folder is never listed.
//   0x0104 qbrqDatabaseAddAlias, 0x0108 qbrqDatabaseChgAliasPath (252
//       bytes): alias [31] at 0, path [219] at 32. Reply: the error only.
//   0x0107 qbrqDatabaseDeleteAlias (32 bytes): alias [31] at 0.
// Open mode is 0 read-only or 1 read-write, share mode 0 exclusive or 1
// shared; any other value is a malformed request (9986).
#ifndef QB_COMMS_DATABASE_REQUESTS_H_
#define QB_COMMS_DATABASE_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "comms/command_handler.h"
#include "platform/memory_stream.h"

// 0x0100 qbrqDatabaseOpen.
inline constexpr size_t kqbDatabaseOpenAlias = 0;
inline constexpr size_t kqbDatabaseOpenMode = 32;
inline constexpr size_t kqbDatabaseOpenShare = 33;
inline constexpr uint32_t kqbDatabaseOpenSize = 34;

// 0x0105 qbrqDatabaseOpenNoAlias.
inline constexpr size_t kqbDatabaseOpenPath = 0;
inline constexpr size_t kqbDatabaseOpenPathMode = 220;
inline constexpr size_t kqbDatabaseOpenPathShare = 221;
inline constexpr uint32_t kqbDatabaseOpenPathSize = 222;

// 0x0101 qbrqDatabaseClose and 0x0106 qbrqDatabaseInTrans.
inline constexpr size_t kqbDatabaseId = 0;
inline constexpr uint32_t kqbDatabaseIdSize = 4;

// 0x0103 qbrqDatabaseTableList.
inline constexpr size_t kqbTableListDatabase = 0;
inline constexpr size_t kqbTableListMask = 4;
inline constexpr size_t kqbTableListMaskWidth = 35;
inline constexpr uint32_t kqbTableListSize = 40;

// The records of the list replies, which the server writes here and the
// client's list cursors read (short strings: a length byte and the
// characters; zero-filled behind).
// 0x0103's reply: one record per file.
inline constexpr size_t kqbTableListRecSize = 48;
inline constexpr size_t kqbTableListName = 0;        // short string [31]: the base name
inline constexpr size_t kqbTableListExtension = 32;  // short string [3]
inline constexpr size_t kqbTableListSizeLow = 36;    // unsigned 32
inline constexpr size_t kqbTableListSizeHigh = 40;   // unsigned 32
inline constexpr size_t kqbTableListTime = 44;       // DOS time (low 16 bits) and date (high 16)
inline constexpr size_t kqbTableListExtensionWidth = 3;
// 0x0102's reply: one record per alias.
inline constexpr size_t kqbAliasListRecSize = 252;
inline constexpr size_t kqbAliasListName = 0;   // short string [31]
inline constexpr size_t kqbAliasListPath = 32;  // short string [219]

struct TqbListedAlias;
struct TqbListedTable;

// One table-list record per file of |tables| (server/engine/server_engine.h)
// appended to |list|; a file whose name would not fit its fields is left
// out rather than cut (the engine lists none).
void qbWriteTableList(const std::vector<TqbListedTable>& tables, platform::MemoryStream& list);
// One alias-list record per alias of |aliases| appended to |list|; an alias
// whose name or path would not fit is left out rather than cut (an alias
// item never holds more, TqbAliasItem::Create).
void qbWriteAliasList(const std::vector<TqbListedAlias>& aliases, platform::MemoryStream& list);

// 0x0104 qbrqDatabaseAddAlias, 0x0108 qbrqDatabaseChgAliasPath and 0x0107
// qbrqDatabaseDeleteAlias.
inline constexpr size_t kqbAliasName = 0;
inline constexpr size_t kqbAliasPath = 32;
inline constexpr uint32_t kqbAliasSize = 252;
inline constexpr uint32_t kqbAliasNameSize = 32;

// The family's rows.
std::span<const TqbRequestRow> qbDatabaseRequestRows();

#endif  // QB_COMMS_DATABASE_REQUESTS_H_
