// Data records: fixed-size slots in the data blocks of a table's data file.
//
// A record lives in a slot of a data block (signature "QBDH") of file 0 and
// is addressed by its record reference, the position of its slot, which
// never changes while the record lives (indexes and cursors keep it). Data
// block:
//   0 "QBDH", 4 -1, 8 own number, 12 records per block, 16 record length,
//   20 next data block (-1 last), 24 previous data block (-1 first), 28 0,
//   32 the slots, slot k at 32 + k x slot length.
// A slot is a 4-byte link (0 while it holds a record; for a free slot the
// reference of the next free slot, -1 for the last) and the record image.
// The data blocks form a chain in order of creation from header word 15 to
// word 16, linked both ways; free slots form a chain from header word 11,
// last freed first, counted by word 10; word 9 counts the records and word
// 20 holds the last auto-increment value. The file never shrinks.
//
// Every routine takes the data file's record (open, with a buffer manager;
// table_file.h) and checks what it reads: an invalid reference raises server
// 52 "Number is not a valid Quillbase record reference number [%s, ref %d]",
// a block out of range 49, a block that is not a data block of this file
// (signature, own number, records per block and record length as the header
// says, and, along the chain, a previous link naming the block before) 53,
// a deleted record 51 "Record has been deleted, cannot read/delete/update it
// [%s, ref %d]". A free-slot chain that names a live slot raises 52, counts
// that would pass below zero 48, and a chain of data blocks longer than the
// file 53, so a damaged file never hangs a walk. Nothing changes before the
// check that fails.
//
// Not thread-safe: callers hold the engine lock and run inside an engine
// operation.
#ifndef QB_SERVER_STORAGE_RECORD_STORAGE_H_
#define QB_SERVER_STORAGE_RECORD_STORAGE_H_

#include <cstdint>
#include <span>

#include "server/storage/table_file.h"

// Data block words.
inline constexpr int kqbdwRecordsPerBlock = 3;
inline constexpr int kqbdwRecordLength = 4;
inline constexpr int kqbdwNext = 5;
inline constexpr int kqbdwPrevious = 6;
inline constexpr int kqbdwZero = 7;
// Bytes of a slot in front of the record image.
inline constexpr uint32_t kqbSlotLinkSize = 4;

// Message numbers (QB_SERVER_STRINGS).
inline constexpr int32_t kqbMsgRecordDeleted = 51;
inline constexpr int32_t kqbMsgRecordRef = 52;
inline constexpr int32_t kqbMsgNotDataBlock = 53;

struct TqbRecordInfo {
  int32_t record_length;
  int32_t record_count;
  int32_t free_slot_count;
  int32_t records_per_block;
};

// The data block holding |reference| and the slot's offset in it (the
// checks above: 52, 49, 53).
uint8_t* QBTblReadRecordBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                              TqbRecordRef reference, uint32_t& offset);
// Data block |block|, checked (49, 53).
uint8_t* QBTblReadDataBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                            uint32_t block);
// A new data block appended to the chain, its slots chained as the free-slot
// chain (word 11 := slot 0, word 10 := records per block). |header| is read
// for update; the data file must hold at least one slot per block (else 48).
uint8_t* QBTblNewDataBlock(TqbFileInfo* file, uint8_t* header);

// Stores a new record (|record| at least the record length, else general 114
// "QBTblAddRecord", 2; the first record-length bytes are stored) in the
// newest free slot or a new data block; returns its reference.
TqbRecordRef QBTblAddRecord(TqbFileInfo* file, std::span<const uint8_t> record);
// Frees the record's slot (51 when it is free already); its bytes stay.
void QBTblDeleteRecord(TqbFileInfo* file, TqbRecordRef reference);
// Copies the record image into |buffer| (at least the record length, else
// general 114 "QBTblReadRecord", 3).
void QBTblReadRecord(TqbFileInfo* file, TqbRecordRef reference, std::span<uint8_t> buffer);
// Overwrites the record image in place (|record| as for QBTblAddRecord,
// parameter 3).
void QBTblUpdateRecord(TqbFileInfo* file, TqbRecordRef reference, std::span<const uint8_t> record);
// The next live record in physical order after |reference| (from the start
// for 0): its reference in |next| and its image in |buffer| (as for
// QBTblReadRecord, parameter 4); |next| := 0 when there is none.
void QBTblNextRecord(TqbFileInfo* file, TqbRecordRef reference, TqbRecordRef& next,
                     std::span<uint8_t> buffer);
// Record length, record count, free slot count, records per block.
TqbRecordInfo QBTblGetRecordInfo(TqbFileInfo* file);
// Word 20 + 1, stored and returned (1 for a new table); wraps like the
// unsigned word it is.
uint32_t QBTblNextAutoIncValue(TqbFileInfo* file);
// Word 20 as it stands (the last auto-increment value handed out), read
// without changing the file.
uint32_t QBTblGetAutoIncValue(TqbFileInfo* file);
// Raises word 20 to |value| when that is larger (both unsigned).
void QBTblSetAutoIncValue(TqbFileInfo* file, uint32_t value);

#endif  // QB_SERVER_STORAGE_RECORD_STORAGE_H_
