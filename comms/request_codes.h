// Request codes: the message ids of the 68 requests a client may send.
//
// A request's code is the message id of its packets and of its reply (a
// compound reply apart, which travels as qbcmCompoundReply, comms/packets.h).
// Codes are grouped by family in their high byte:
//   0x00  connection: attach, detach, the check of the scrambled channel
//   0x01  databases and aliases       0x02  sessions
//   0x03  reindex, pack, restructure  0x04  transactions
//   0x05  tables                      0x06  BLOBs
//   0x07  cursors                     0x08  records
// The server's command handler serves them (comms/command_handler.h); the
// layouts of their data stand with the handler of each family.
#ifndef QB_COMMS_REQUEST_CODES_H_
#define QB_COMMS_REQUEST_CODES_H_

#include <array>
#include <cstdint>

// ---- Connection -----------------------------------------------------------------
inline constexpr uint32_t qbrqAttachServer = 0x0001;
inline constexpr uint32_t qbrqDetachServer = 0x0002;
// Never sent on the wire: the server queues it itself when a connection drops.
inline constexpr uint32_t qbrqDetachServerJustInCase = 0x0004;
inline constexpr uint32_t qbrqCheckSecureComms = 0x0009;
inline constexpr uint32_t qbrqAttachServer2 = 0x000B;

// ---- Databases and aliases ---------------------------------------------------------
inline constexpr uint32_t qbrqDatabaseOpen = 0x0100;
inline constexpr uint32_t qbrqDatabaseClose = 0x0101;
inline constexpr uint32_t qbrqDatabaseAliasList = 0x0102;
inline constexpr uint32_t qbrqDatabaseTableList = 0x0103;
inline constexpr uint32_t qbrqDatabaseAddAlias = 0x0104;
inline constexpr uint32_t qbrqDatabaseOpenNoAlias = 0x0105;
inline constexpr uint32_t qbrqDatabaseInTrans = 0x0106;
inline constexpr uint32_t qbrqDatabaseDeleteAlias = 0x0107;
inline constexpr uint32_t qbrqDatabaseChgAliasPath = 0x0108;

// ---- Sessions --------------------------------------------------------------------------
inline constexpr uint32_t qbrqSessionAdd = 0x0200;
inline constexpr uint32_t qbrqSessionClose = 0x0201;
inline constexpr uint32_t qbrqSessionGetCurrent = 0x0202;
inline constexpr uint32_t qbrqSessionSetCurrent = 0x0203;

// ---- Reindex, pack and restructure ------------------------------------------------------
inline constexpr uint32_t qbrqReindexTable = 0x0300;
inline constexpr uint32_t qbrqPackTable = 0x0301;
inline constexpr uint32_t qbrqRestructureTable = 0x0302;
inline constexpr uint32_t qbrqGetRebuildStatus = 0x0303;

// ---- Transactions ----------------------------------------------------------------------
inline constexpr uint32_t qbrqStartTransaction = 0x0400;
inline constexpr uint32_t qbrqEndTransaction = 0x0401;

// ---- Tables ----------------------------------------------------------------------------
inline constexpr uint32_t qbrqOpenTable = 0x0500;
inline constexpr uint32_t qbrqAcqTableLock = 0x0510;
inline constexpr uint32_t qbrqRelTableLock = 0x0511;
inline constexpr uint32_t qbrqIsTableLocked = 0x0512;
inline constexpr uint32_t qbrqGetTableDictionary = 0x0513;
inline constexpr uint32_t qbrqBuildTable = 0x0514;
inline constexpr uint32_t qbrqDeleteTable = 0x0515;
inline constexpr uint32_t qbrqRenameTable = 0x0516;
inline constexpr uint32_t qbrqGetTableRecCount = 0x0517;
inline constexpr uint32_t qbrqEmptyTable = 0x0518;
inline constexpr uint32_t qbrqAddIndex = 0x0519;
inline constexpr uint32_t qbrqDropIndex = 0x051A;
inline constexpr uint32_t qbrqSetTableAutoIncValue = 0x051B;

// ---- BLOBs -----------------------------------------------------------------------------
inline constexpr uint32_t qbrqCreateBLOB = 0x0600;
inline constexpr uint32_t qbrqDeleteBLOB = 0x0601;
inline constexpr uint32_t qbrqReadBLOB = 0x0602;
inline constexpr uint32_t qbrqGetBLOBLength = 0x0603;
inline constexpr uint32_t qbrqTruncateBLOB = 0x0604;
inline constexpr uint32_t qbrqWriteBLOB = 0x0605;
inline constexpr uint32_t qbrqFreeBLOB = 0x0606;
inline constexpr uint32_t qbrqAddFileBLOB = 0x0607;

// ---- Cursors ---------------------------------------------------------------------------
inline constexpr uint32_t qbrqSetToBegin = 0x0700;
inline constexpr uint32_t qbrqSetToEnd = 0x0701;
inline constexpr uint32_t qbrqCursorClose = 0x0702;
inline constexpr uint32_t qbrqGetBookmark = 0x0703;
inline constexpr uint32_t qbrqSetToBookmark = 0x0704;
inline constexpr uint32_t qbrqSetToKey = 0x0705;
inline constexpr uint32_t qbrqSwitchToIndex = 0x0706;
inline constexpr uint32_t qbrqSetRange = 0x0707;
inline constexpr uint32_t qbrqResetRange = 0x0708;
inline constexpr uint32_t qbrqCompareBookmarks = 0x0709;
inline constexpr uint32_t qbrqCursorClone = 0x070A;
inline constexpr uint32_t qbrqSetToCursor = 0x070B;

// ---- Records ---------------------------------------------------------------------------
inline constexpr uint32_t qbrqRecordGet = 0x0800;
inline constexpr uint32_t qbrqRecordGetNext = 0x0801;
inline constexpr uint32_t qbrqRecordGetPrev = 0x0802;
inline constexpr uint32_t qbrqRecordRelLock = 0x0803;
inline constexpr uint32_t qbrqRecordDelete = 0x0804;
inline constexpr uint32_t qbrqRecordInsert = 0x0805;
inline constexpr uint32_t qbrqRecordModify = 0x0806;
inline constexpr uint32_t qbrqRecordExtractKey = 0x0807;
inline constexpr uint32_t qbrqRecordGetForKey = 0x0808;
inline constexpr uint32_t qbrqRecordGetBatch = 0x0809;
inline constexpr uint32_t qbrqRecordInsertBatch = 0x080A;

// Every request code above, ascending.
inline constexpr std::array<uint32_t, 68> kqbRequestCodes = {
    qbrqAttachServer,
    qbrqDetachServer,
    qbrqDetachServerJustInCase,
    qbrqCheckSecureComms,
    qbrqAttachServer2,
    qbrqDatabaseOpen,
    qbrqDatabaseClose,
    qbrqDatabaseAliasList,
    qbrqDatabaseTableList,
    qbrqDatabaseAddAlias,
    qbrqDatabaseOpenNoAlias,
    qbrqDatabaseInTrans,
    qbrqDatabaseDeleteAlias,
    qbrqDatabaseChgAliasPath,
    qbrqSessionAdd,
    qbrqSessionClose,
    qbrqSessionGetCurrent,
    qbrqSessionSetCurrent,
    qbrqReindexTable,
    qbrqPackTable,
    qbrqRestructureTable,
    qbrqGetRebuildStatus,
    qbrqStartTransaction,
    qbrqEndTransaction,
    qbrqOpenTable,
    qbrqAcqTableLock,
    qbrqRelTableLock,
    qbrqIsTableLocked,
    qbrqGetTableDictionary,
    qbrqBuildTable,
    qbrqDeleteTable,
    qbrqRenameTable,
    qbrqGetTableRecCount,
    qbrqEmptyTable,
    qbrqAddIndex,
    qbrqDropIndex,
    qbrqSetTableAutoIncValue,
    qbrqCreateBLOB,
    qbrqDeleteBLOB,
    qbrqReadBLOB,
    qbrqGetBLOBLength,
    qbrqTruncateBLOB,
    qbrqWriteBLOB,
    qbrqFreeBLOB,
    qbrqAddFileBLOB,
    qbrqSetToBegin,
    qbrqSetToEnd,
    qbrqCursorClose,
    qbrqGetBookmark,
    qbrqSetToBookmark,
    qbrqSetToKey,
    qbrqSwitchToIndex,
    qbrqSetRange,
    qbrqResetRange,
    qbrqCompareBookmarks,
    qbrqCursorClone,
    qbrqSetToCursor,
    qbrqRecordGet,
    qbrqRecordGetNext,
    qbrqRecordGetPrev,
    qbrqRecordRelLock,
    qbrqRecordDelete,
    qbrqRecordInsert,
    qbrqRecordModify,
    qbrqRecordExtractKey,
    qbrqRecordGetForKey,
    qbrqRecordGetBatch,
    qbrqRecordInsertBatch,
};

#endif  // QB_COMMS_REQUEST_CODES_H_
