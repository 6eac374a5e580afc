// BLOB storage: slots, segment chains and file BLOBs in a table's BLOB file.
//
// A BLOB field holds a BLOB number; the BLOB lives in the table's BLOB file
// (the file the dictionary names as such, else the data file itself). BLOB
// blocks (signature "QBBH"):
//   12 kind (0 slot block, 1 segment block), 16 segment: next segment (-1
//   last), slot block: -1, 20 segment: owning BLOB number, slot block: -1,
//   24..31 0, 32.. slots, or block size - 32 bytes of content.
// A slot block holds (block size - 32) div 272 slots of 272 bytes:
//   0 -1 while the slot holds a BLOB; for a free slot the number of the next
//     free slot (-1 last)
//   4 length in bytes (for a file BLOB the length of its file name)
//   8 number of segments (-1 marks a file BLOB)
//   12 first segment (-1 none)
//   16 bytes 0..255 of the BLOB (for a file BLOB its file name)
// Byte x of a BLOB lies in the slot at 16 + x when x < 256, else in segment
// (x - 256) div (block size - 32) + 1 at offset 32 + (x - 256) mod (block
// size - 32). A BLOB of length L > 256 has (L - 257) div (block size - 32) +
// 1 segments. Header word 17 counts the BLOBs, word 18 heads the free-slot
// chain (last freed first).
//
// Free slots. A slot in use and the last free slot both hold -1 in word 0, so
// the engine marks every slot it frees (and every slot of a new slot block):
// segment count kqbBLOBFreeMark (-2, never a live value), length 0, first
// segment -1. A slot with that mark, one linked on to a next free slot, and
// the head of the free chain count as deleted (server 54 "BLOB has been
// deleted, cannot read/delete it [%s, blob %d]"): a slot the engine freed is
// never freed twice nor linked into the free chain twice. Other writers mark
// nothing: they leave the slots of a new slot block as the page held them
// and a freed slot's words as its BLOB left them, so their last free slot,
// once other slots are freed ahead of it, is not known as free: a number
// that names it is read as a BLOB (the format gives no sign).
// A new BLOB takes the slot that heads the chain whatever its other words
// hold, as every writer of the format does. A chain whose head links to
// itself raises 55; a head that is not a slot of a slot block in the file
// raises 55, 49 or 56 (as QBTblReadBLOBSlot); nothing changes then. A longer
// loop cannot be told from a sound chain without walking it, and is not
// walked: it ends by handing a live slot out once more, never in an endless
// loop.
//
// Trust. Besides the messages of table_file.h: an invalid BLOB number raises
// 55, a block that is not a BLOB block of the expected kind 56, a segment
// link that is not the start of a segment block of this BLOB (also one that
// goes on past the slot's segment count, or a count that does not match the
// length) 57. Segment walks never go beyond the slot's segment count.
//
// File BLOBs. A file BLOB names an outside file that is read in its place.
// New names must stay inside the table's folder: relative, without ".."
// ('\' counts as '/'). Every name is read inside the folder of the BLOB
// file: a relative name from there, a stored absolute one only when it names
// a file below that folder. The outside file is opened only when it is a
// regular file reached without leaving the folder (no "..", no symbolic link
// that leads out), and without waiting: a FIFO or a device is refused, never
// waited for. Failures of the outside file become result codes: 15440 open
// (also every refusal above), 15441 read or seek, 15442 close.
//
// Offsets, counts and lengths passed in are checked: below 0 or above
// 16,777,216 (counts: below 0) raise general 114 "Invalid parameter passed to
// routine [%s, parameter %d]" with the routine's name and the parameter's
// position; so does a write whose end (offset + count) lies beyond
// 16,777,216 (parameter 3, as an offset beyond it), so that no BLOB grows
// longer than a read can reach. Failures leave changes in dirty pages for
// the transaction's rollback.
//
// Not thread-safe: callers hold the engine lock and run inside an engine
// operation.
#ifndef QB_SERVER_STORAGE_BLOB_STORAGE_H_
#define QB_SERVER_STORAGE_BLOB_STORAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result_codes.h"
#include "server/storage/table_file.h"

// BLOB block words and kinds.
inline constexpr int kqbBwKind = 3;
inline constexpr int kqbBwNextSegment = 4;
inline constexpr int kqbBwOwner = 5;
inline constexpr uint32_t kqbBLOBKindSlots = 0;
inline constexpr uint32_t kqbBLOBKindSegment = 1;

// Slot fields (byte offsets in the 272-byte slot).
inline constexpr uint32_t kqbBLOBSlotSize = 272;
inline constexpr uint32_t kqbBsLink = 0;
inline constexpr uint32_t kqbBsLength = 4;
inline constexpr uint32_t kqbBsSegments = 8;
inline constexpr uint32_t kqbBsFirstSegment = 12;
inline constexpr uint32_t kqbBsInline = 16;
inline constexpr uint32_t kqbBLOBInlineSize = 256;
// Segment count of a file BLOB, and of a slot the engine has freed.
inline constexpr uint32_t kqbBLOBFileMark = 0xFFFFFFFFu;
inline constexpr uint32_t kqbBLOBFreeMark = 0xFFFFFFFEu;
// Largest offset and length a caller may pass.
inline constexpr int32_t kqbBLOBMaxOffset = 16777216;

// Message numbers (QB_SERVER_STRINGS).
inline constexpr int32_t kqbMsgBLOBDeleted = 54;
inline constexpr int32_t kqbMsgBLOBNumber = 55;
inline constexpr int32_t kqbMsgNotBLOBBlock = 56;
inline constexpr int32_t kqbMsgBLOBSegmentLink = 57;
inline constexpr int32_t kqbMsgBLOBTruncateLength = 58;
inline constexpr int32_t kqbMsgBLOBOffset = 59;
inline constexpr int32_t kqbMsgBLOBIsFile = 60;

// ---- Content arithmetic --------------------------------------------------------

// Segments a BLOB of |length| bytes needs in blocks of |block_size|.
uint32_t qbBLOBSegmentsFor(uint64_t length, uint32_t block_size);
// The segment holding byte |x| (0 = the slot).
uint32_t qbBLOBSegmentOf(uint64_t x, uint32_t block_size);
// The offset of byte |x| in its segment block (|x| >= 256).
uint32_t qbBLOBSegmentOffset(uint64_t x, uint32_t block_size);

// ---- Routines (each takes the BLOB file's record) --------------------------------

// The slot block of |number| and the slot's offset in it (55, 49, 56); the
// slot may be free.
uint8_t* QBTblReadBLOBSlot(TqbFileInfo* file, const uint8_t* header, bool for_update,
                           TqbBLOBNr number, uint32_t& offset);
// Segment block |segment| (57 unless it is not 0 and points at offset 32 of
// its block; 49; 56 unless a segment block).
uint8_t* QBTblReadBLOBSegment(TqbFileInfo* file, const uint8_t* header, bool for_update,
                              uint32_t segment);

// A new empty BLOB (newest free slot, or a new slot block); its number.
TqbBLOBNr QBTblAddBLOB(TqbFileInfo* file);
// A new file BLOB naming |name| (1..255 characters, relative, no "..", no 0
// byte, else general 114 "QBTblAddFileBLOB", 2); its number.
TqbBLOBNr QBTblAddFileBLOB(TqbFileInfo* file, std::string_view name);
// Frees the BLOB's segments and its slot (54 when deleted already).
void QBTblDeleteBLOB(TqbFileInfo* file, TqbBLOBNr number);
// Frees the slot when the BLOB is an empty ordinary BLOB and answers True;
// otherwise changes nothing and answers False. 54 when deleted already.
bool QBTblFreeBLOB(TqbFileInfo* file, TqbBLOBNr number);
// The BLOB's length; for a file BLOB the size of its file (0 and |result|
// set by the outside-file rule when that fails). |result| 0 otherwise.
int64_t QBTblGetBLOBLength(TqbFileInfo* file, TqbBLOBNr number, uint16_t& result);
// True and the name for a file BLOB; False and an empty name otherwise.
bool QBTblIsFileBLOB(TqbFileInfo* file, TqbBLOBNr number, std::string& name);
// Copies up to |count| bytes from |offset| into |buffer| (|count| bytes, may
// be null only for a count of 0: else general 114, parameter 5); |bytes_read|
// := the number copied (0 at or beyond the end). A file BLOB reads its file
// (|result| by the outside-file rule); |result| 0 otherwise.
void QBTblReadBLOB(TqbFileInfo* file, TqbBLOBNr number, int32_t offset, int32_t count,
                   uint8_t* buffer, int32_t& bytes_read, uint16_t& result);
// Shortens the BLOB to |new_length| (58 when longer than the BLOB), freeing
// the segments it no longer needs. A file BLOB becomes an empty ordinary
// BLOB, whatever the length.
void QBTblTruncateBLOB(TqbFileInfo* file, TqbBLOBNr number, int32_t new_length);
// Writes |count| bytes of |data| at |offset| (at most the length: else 59;
// a file BLOB: 60), extending the BLOB and its chain as needed. |data| may
// be null only for a count of 0 (else general 114, parameter 5); a count
// below 0 is parameter 4; an end beyond 16,777,216 is parameter 3.
void QBTblWriteBLOB(TqbFileInfo* file, TqbBLOBNr number, int32_t offset, const uint8_t* data,
                    int32_t count);

#endif  // QB_SERVER_STORAGE_BLOB_STORAGE_H_
