// The record requests (codes 0x0800-0x080A): fetches, changes, locks, keys
// and batches through a server cursor.
//
// Every request names its cursor at offset 0; the frame refuses a cursor of
// another client with 9990. Offsets below are from the start of the request
// data; a variable part follows the fixed fields directly.
//
//   code    request            data                          rights retried  reply
//   0x0800  RecordGet          fetch (13)                      2    10241    compound fetch
//   0x0801  RecordGetNext      fetch (13)                      2      -      compound fetch
//   0x0802  RecordGetPrev      fetch (13)                      2      -      compound fetch
//   0x0803  RecordRelLock      cursor, all-locks flag (5)      -      -      error only
//   0x0804  RecordDelete       cursor, record length (8)      16    10256    the deleted record
//   0x0805  RecordInsert       change (13 + record length)     6    10256    compound change
//   0x0806  RecordModify       change (13 + record length)    10    10256    compound change
//   0x0807  RecordExtractKey   9 + record image                2      -      the key
//   0x0808  RecordGetForKey    25 + data length                2      -      the record
//   0x0809  RecordGetBatch     cursor, length, count (12)      2      -      count and records
//   0x080A  RecordInsertBatch  12 + count x length             4    10256    one code per record
//
// Compound fetch: one reply of code 0xFF and error 0 holding two entries,
// {the request's code, fetch result, record length bytes} and {0x0703,
// bookmark result, bookmark size bytes}. Compound change: three entries,
// {the request's code, change result, no data}, {0x0800, the re-read of the
// cursor's record (lock type 0), record length bytes} and the bookmark
// entry; the re-read and the bookmark follow whatever the change answered.
// A bookmark size of 0 gives the bookmark entry 10021 without asking the
// engine; a record length of 0 reads into the cursor's own buffer and sends
// no record. A request refused (malformed, or rights) gets a plain reply
// under its own code; a fetch or change met by its retry code while it may
// still be retried sends nothing and is run again.
//
// Sizes a request names are bounded before anything is allocated (else
// 9986, and no operation runs): record lengths 0..kqbRequestMaxRecord,
// bookmark sizes 0..kqbRequestMaxBookmark, key lengths 0..kqbRequestMaxKey,
// record counts >= 0 with count x record length (and 0x080A's count x 4)
// within kqbReplyCeiling. Every variable part must lie wholly in the
// request: the record of 0x0805, 0x0806 and 0x080A, the data of 0x0808, and
// 0x0807's record image when its for-current-record flag is 0 (that image
// is the rest of the request and must not be empty). Reply areas are
// zero-filled, so the bytes of a record area beyond the table's record and
// the tail of a short batch go out as zeros.
#ifndef QB_COMMS_RECORD_REQUESTS_H_
#define QB_COMMS_RECORD_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"

// ---- 0x0800, 0x0801, 0x0802: the record fetch -------------------------------------------
inline constexpr size_t kqbFetchCursor = 0;        // id
inline constexpr size_t kqbFetchRecordLength = 4;  // int: room for the record
inline constexpr size_t kqbFetchBmSize = 8;        // int: room for the bookmark
inline constexpr size_t kqbFetchLockType = 12;     // byte: 0 none, 1 read, 2 write
inline constexpr uint32_t kqbFetchRequestSize = 13;

// ---- 0x0803 qbrqRecordRelLock -----------------------------------------------------------
inline constexpr size_t kqbRelLockCursor = 0;    // id
inline constexpr size_t kqbRelLockAllLocks = 4;  // byte: 1 every lock of the cursor
inline constexpr uint32_t kqbRelLockRequestSize = 5;

// ---- 0x0804 qbrqRecordDelete ------------------------------------------------------------
inline constexpr size_t kqbDeleteCursor = 0;        // id
inline constexpr size_t kqbDeleteRecordLength = 4;  // int: room for the deleted record; 0: none
inline constexpr uint32_t kqbDeleteRequestSize = 8;

// ---- 0x0805, 0x0806: the record change --------------------------------------------------
inline constexpr size_t kqbChangeCursor = 0;  // id
inline constexpr size_t kqbChangeRecordLength =
    4;                                           // int: the image's length and the re-read's room
inline constexpr size_t kqbChangeBmSize = 8;     // int: room for the bookmark
inline constexpr size_t kqbChangeLockType = 12;  // byte, 0x0805: lock of the new record
inline constexpr size_t kqbChangeReleaseLock = 12;  // byte, 0x0806: release the record's lock
inline constexpr size_t kqbChangeRecord = 13;       // record length bytes
inline constexpr uint32_t kqbChangeRequestSize = 13;

// ---- 0x0807 qbrqRecordExtractKey --------------------------------------------------------
inline constexpr size_t kqbExtractKeyCursor = 0;      // id
inline constexpr size_t kqbExtractKeyLength = 4;      // int: the size of the reply
inline constexpr size_t kqbExtractKeyForCurrent = 8;  // byte: 1 the current record's key
inline constexpr size_t kqbExtractKeyRecord = 9;      // the record image, to the end
inline constexpr uint32_t kqbExtractKeyRequestSize = 9;

// ---- 0x0808 qbrqRecordGetForKey ---------------------------------------------------------
inline constexpr size_t kqbGetForKeyCursor = 0;         // id
inline constexpr size_t kqbGetForKeyDirectKey = 4;      // byte: 1 key image, 0 record image
inline constexpr size_t kqbGetForKeyFieldCount = 5;     // int
inline constexpr size_t kqbGetForKeyPartialLength = 9;  // int
inline constexpr size_t kqbGetForKeyRecordLength = 13;  // int: the size of the reply
inline constexpr size_t kqbGetForKeyDataLength = 17;    // int
inline constexpr size_t kqbGetForKeyBmSize = 21;        // int: traced only
inline constexpr size_t kqbGetForKeyData = 25;          // data length bytes
inline constexpr uint32_t kqbGetForKeyRequestSize = 25;

// ---- 0x0809 qbrqRecordGetBatch ----------------------------------------------------------
inline constexpr size_t kqbGetBatchCursor = 0;        // id
inline constexpr size_t kqbGetBatchRecordLength = 4;  // int
inline constexpr size_t kqbGetBatchCount = 8;         // int: the most records wanted
inline constexpr uint32_t kqbGetBatchRequestSize = 12;
// Its reply: record length x count + 4 bytes, always that long.
inline constexpr size_t kqbGetBatchReplyCount = 0;    // int: records read
inline constexpr size_t kqbGetBatchReplyRecords = 4;  // the records, one after another

// ---- 0x080A qbrqRecordInsertBatch -------------------------------------------------------
inline constexpr size_t kqbInsertBatchCursor = 0;        // id
inline constexpr size_t kqbInsertBatchRecordLength = 4;  // int
inline constexpr size_t kqbInsertBatchCount = 8;         // int
inline constexpr size_t kqbInsertBatchRecords = 12;      // count x record length bytes
inline constexpr uint32_t kqbInsertBatchRequestSize = 12;
// Its reply: one 32-bit result code per record, in order.
inline constexpr size_t kqbInsertBatchResultSize = 4;

// The family's rows.
std::span<const TqbRequestRow> qbRecordRequestRows();

#endif  // QB_COMMS_RECORD_REQUESTS_H_
