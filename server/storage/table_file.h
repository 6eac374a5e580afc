// The table file: blocks, the header block, the free chain, stream blocks,
// the dictionary kept in the data file, and the building, opening and
// deleting of a table's files.
//
// A table lives in one or more files of one folder: the data file
// ("<name>.QBD", file 0), index files and a BLOB file, as its dictionary lists
// them. Every file is a sequence of blocks of one size (4, 8, 16 or 32 KB);
// block 0 is the file header. Every block starts with a 32-byte block header:
//   0 signature ("QBFH" header, "QBDH" data, "QBBH" BLOB, "QBIH" index,
//     "QBSH" stream, "DEAD" free), 4 next free block (-1 in use or last),
//   8 the block's own number, 12..31 fields of the block kind.
// Word n of a block is the unsigned 32-bit little-endian value at byte 4n.
// The header block's words are listed at kqbhw* below.
//
// Positions. A record reference, a BLOB number or a BLOB segment reference
// is one unsigned 32-bit position: (block number << log2 block size) + the
// byte offset in the block. Offsets below 32 never occur, so 0 is never a
// position; all bits set (-1) means none. A file therefore holds at most
// 2^(32 - log2 block size) blocks; a file that would grow beyond that is
// refused.
//
// Free chain. Freed blocks get the signature "DEAD" and are chained through
// word 1 from header word 8, last freed first; the file never shrinks.
//
// Streams. A stream is a byte string in a chain of "QBSH" blocks:
//   12 next block of the stream (-1 last), 16 tag, 20 total length (first
//   block only, else 0), 24 first block of the stream, 28 0, 32.. bytes.
// The data file keeps its dictionary's stream form (tag "DICT") in the
// stream whose first block header word 25 names.
//
// Trust. Everything read from a file is checked before it is used: the
// header words at every read of block 0 (server 48), block numbers against
// the block count (server 49), block kinds (the kind's own message: 61 for
// streams), the free chain's "DEAD" blocks, and every chain walk is bounded,
// so a damaged file answers with a storage message, never a crash or a hang.
//
// Pages. Every block is read and changed in place through the file record's
// buffer manager (buffer_manager.h); changes belong to the record's
// transaction. Callers run inside an engine operation (BeginUse .. EndUse),
// so that every block pointer handed out stays valid until it ends. A routine
// that fails part-way leaves its changes in dirty pages that the
// transaction's rollback discards.
//
// Not thread-safe: callers hold the engine lock.
#ifndef QB_SERVER_STORAGE_TABLE_FILE_H_
#define QB_SERVER_STORAGE_TABLE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/data_dictionary.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "server/storage/open_files.h"

class TqbBufferManager;

// ---- Positions ----------------------------------------------------------------

using TqbRecordRef = uint32_t;
using TqbBLOBNr = uint32_t;

// "None" for block numbers, positions and chain links (-1).
inline constexpr uint32_t kqbNone = 0xFFFFFFFFu;

// ---- Signatures (word 0 of a block) ----------------------------------------------

// The 32-bit value of a four-letter signature as it lies in a block.
constexpr uint32_t qbSignatureValue(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24);
}
inline constexpr uint32_t kqbSigHeaderBlock = qbSignatureValue("QBFH");
inline constexpr uint32_t kqbSigDataBlock = qbSignatureValue("QBDH");
inline constexpr uint32_t kqbSigBLOBBlock = qbSignatureValue("QBBH");
inline constexpr uint32_t kqbSigIndexBlock = qbSignatureValue("QBIH");
inline constexpr uint32_t kqbSigStreamBlock = qbSignatureValue("QBSH");
inline constexpr uint32_t kqbSigFreeBlock = qbSignatureValue("DEAD");
// The tag of the dictionary stream.
inline constexpr uint32_t kqbStreamTagDictionary = qbSignatureValue("DICT");

// ---- Block header words ---------------------------------------------------------

inline constexpr int kqbbwSignature = 0;
inline constexpr int kqbbwFreeNext = 1;
inline constexpr int kqbbwOwnNumber = 2;

// Stream block words.
inline constexpr int kqbswNext = 3;
inline constexpr int kqbswTag = 4;
inline constexpr int kqbswTotalLength = 5;
inline constexpr int kqbswFirstBlock = 6;
inline constexpr int kqbswZero = 7;
// Bytes of a block in front of its contents.
inline constexpr uint32_t kqbBlockContentOffset = 32;

// ---- Header block words (block 0 of every file) -----------------------------------
// Value when the file is created / who keeps it up to date.

inline constexpr int kqbhwSignature = 0;          // "QBFH"
inline constexpr int kqbhwFreeNext = 1;           // -1
inline constexpr int kqbhwOwnNumber = 2;          // 0
inline constexpr int kqbhwBlockSize = 3;          // 4096..32768
inline constexpr int kqbhwEncrypted = 4;          // always 0 (an encrypted file cannot be read)
inline constexpr int kqbhwLog2BlockSize = 5;      // 12..15
inline constexpr int kqbhwBlockCount = 6;         // 1; block allocation
inline constexpr int kqbhwFreeBlockCount = 7;     // 0; allocation, freeing
inline constexpr int kqbhwFirstFreeBlock = 8;     // -1; allocation, freeing
inline constexpr int kqbhwRecordCount = 9;        // 0; records
inline constexpr int kqbhwFreeSlotCount = 10;     // 0; records
inline constexpr int kqbhwFirstFreeSlot = 11;     // -1; records (a record reference)
inline constexpr int kqbhwRecordLength = 12;      // the dictionary's record length
inline constexpr int kqbhwSlotLength = 13;        // record length + 4
inline constexpr int kqbhwRecordsPerBlock = 14;   // (block size - 32) div slot length
inline constexpr int kqbhwFirstDataBlock = 15;    // -1; records
inline constexpr int kqbhwLastDataBlock = 16;     // -1; records
inline constexpr int kqbhwBLOBCount = 17;         // 0; BLOBs
inline constexpr int kqbhwFirstFreeBLOB = 18;     // -1; BLOBs (a BLOB number)
inline constexpr int kqbhwReserved = 19;          // -1
inline constexpr int kqbhwLastAutoInc = 20;       // 0; records
inline constexpr int kqbhwIndexCount = 21;        // the dictionary's, not maintained
inline constexpr int kqbhwSequentialAccess = 22;  // 1
inline constexpr int kqbhwIndexHeaderBlock = 23;  // -1; index header
inline constexpr int kqbhwFieldCount = 24;        // the dictionary's, not maintained
inline constexpr int kqbhwDictStream = 25;        // -1; dictionary stream (data file)
inline constexpr int kqbHeaderWordCount = 26;

// Word |word| of |block| (bytes 4 word .. 4 word + 3).
inline uint32_t qbBlockWord(const uint8_t* block, int word) {
  return platform::LoadU32LE(block + 4 * word);
}
inline void qbSetBlockWord(uint8_t* block, int word, uint32_t value) {
  platform::StoreU32LE(block + 4 * word, value);
}

// log2 of a valid block size (12..15); 0 for any other size.
uint32_t qbLog2OfBlockSize(uint32_t block_size);
// The number of blocks a file of 2^|log2_block_size| byte blocks may hold
// so that every position in it fits 32 bits.
uint64_t qbMaxBlockCount(uint32_t log2_block_size);

// ---- Block layer -----------------------------------------------------------------
// Each takes the file's record. A record without a buffer manager makes the
// read routines return null and the others do nothing.

// TqbBufferManager::ReadBlock: block |block| of |file|. No checks: the kind
// readers check range and kind.
uint8_t* qbReadBlock(TqbFileInfo* file, uint32_t block, bool for_update);
// TqbBufferManager::MarkDirty.
void qbMarkBlockDirty(TqbFileInfo* file, uint32_t block);
// TqbBufferManager::AddBlock: the (zero-filled or reused) page of a block
// being added at the end of the file, dirty for the file's transaction.
uint8_t* qbAddBlock(TqbFileInfo* file, uint32_t block);

// Block 0 of |file| (valid and open: else server 0; no buffer manager:
// server 0), its header words checked (server 48 naming the file when any of
// these fails): signature, free-chain word -1, own number 0, block size
// valid and equal to the record's, not encrypted, log2 matching the block
// size, block count 1..qbMaxBlockCount, free block count below the block
// count, slot length = record length + 4 and records per block = (block size
// - 32) div slot length. The first read of a file also learns its block size
// (buffer manager, server 48 and 50).
uint8_t* qbReadHeader(TqbFileInfo* file, bool for_update);

// Raises server 49 (file name, block) unless 0 < |block| < the header's block
// count.
void qbCheckBlockNumber(const TqbFileInfo* file, const uint8_t* header, uint32_t block);

// A block for a new use, with word 2 set to its number; the caller writes the
// rest of its header. |header| is block 0 read for update. Takes the head of
// the free chain when there is one (it must lie in range, server 49, and be a
// "DEAD" block that names itself, server 48), else a new block at the end
// (the block count grows; a file at qbMaxBlockCount blocks raises server 49
// naming the block that would pass it).
uint8_t* qbAllocBlock(TqbFileInfo* file, uint8_t* header);
// Puts |block| (its number in word 2, in range: server 49) at the head of the
// free chain: signature "DEAD", word 1 := the old head.
void qbFreeBlock(TqbFileInfo* file, uint8_t* header, uint8_t* block);
// Frees many blocks in two steps, so that a crash between them leaves the
// free chain whole: qbChainFreeBlock makes |block| (its number in word 2, in
// range: server 49) a "DEAD" block whose word 1 is |next|, without touching
// the header; the caller chains the blocks one to the next, the last one to
// the header's first free block. qbAdoptFreeChain then makes |first| the
// head of the free chain and counts |count| more free blocks; server 48
// when the header's first free block is no longer |old_head| or the count
// would pass the block count.
void qbChainFreeBlock(TqbFileInfo* file, const uint8_t* header, uint8_t* block, uint32_t next);
void qbAdoptFreeChain(TqbFileInfo* file, uint8_t* header, uint32_t first, uint32_t count,
                      uint32_t old_head);

// ---- Streams ---------------------------------------------------------------------

// A new stream block (contents zeroed, next -1, tag, length and first block
// 0), chained from |previous| (a stream block held for update) when given.
uint8_t* qbNewStreamBlock(TqbFileInfo* file, uint8_t* header, uint8_t* previous);
// Stream block |block|: server 49 unless in range, server 61 (file, block)
// unless its signature is "QBSH" and word 2 its number.
uint8_t* qbReadStreamBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                           uint32_t block);
// Frees the blocks of the stream starting at |first| (keeping |first| when
// |keep_first|). A chain that meets a block twice raises server 61.
void qbFreeStreamChain(TqbFileInfo* file, uint8_t* header, uint32_t first, bool keep_first);
// Appends the bytes of the stream starting at |first| to |target|. The total
// length must fit the file's blocks, every later block must name |first| as
// its first block and no block may come twice (server 61 otherwise).
void qbReadStream(TqbFileInfo* file, uint32_t first, platform::MemoryStream& target);
// Stores all of |source| as the stream whose first block header word
// |header_word| names (-1: a new stream, whose first block goes there),
// tagged |tag|; the blocks a longer old stream used beyond the new length are
// freed. A stream of 4 GB or more raises general 114.
void qbWriteStream(TqbFileInfo* file, int header_word, const platform::MemoryStream& source,
                   uint32_t tag);

// ---- The dictionary in the data file ----------------------------------------------

class TqbServerDataDict : public TqbDataDictionary {
 public:
  explicit TqbServerDataDict(int32_t block_size = 4096) : TqbDataDictionary(block_size) {}

  // Reads the dictionary stream of |data_file| into this dictionary and sets
  // the built flag. General 105 (file name) when the file holds none; a
  // stream that ends early or holds a wrong value raises server 61 (file,
  // first block); a dictionary that its reader refuses raises that
  // message. On failure the dictionary is left empty and not built.
  void ReadFromFile(TqbFileInfo* data_file);
  // Checks the layout (VerifyLayout; nothing is written when it fails) and
  // stores the stream form as |data_file|'s dictionary stream (tag "DICT").
  void WriteToFile(TqbFileInfo* data_file);
  // Clears the built flag (before a build assigns a new layout).
  void ClearBuilt() { SetBuilt(false); }
};

// ---- Whole tables ---------------------------------------------------------------

// The full name of a table file: |folder|/|table_name|.|extension| (the
// extension cut to 3).
std::string qbTableFileName(std::string_view folder, std::string_view table_name,
                            std::string_view extension);

// Creates the file of |file| (a closed record) anew for file |file_number| of
// |dictionary|: block size from the dictionary, opened read-write, not
// shared, write-through; block 0 added with the header words of a new file;
// then its index header block (block 1). On failure the file's pages are
// released, the file is closed, and the exception passes on (the record
// stays for the caller to free).
void qbCreateTableFile(TqbFileInfo* file, const TqbDataDictionary& dictionary, int32_t file_number);

// Builds the files of a new table |table_name| in |folder| from |dictionary|
// inside the buffer-manager transaction |transaction| (the caller commits or
// rolls it back): file 0 "<name>.QBD" and one file per further file of the
// dictionary (qbCreateTableFile), then the dictionary stream in file 0
// (block 2 onward), then every index entered in the index header of its
// file. Refused before anything is made: a table name that is not valid or
// holds a wildcard (general 114, "qbBuildTableFiles", 2); an encrypted
// build, |use_encryption| and the dictionary's encrypted flag both set,
// (server 50 naming the data file: such a file could never be opened); a
// layout that VerifyLayout refuses. Returns the open records, file i at
// position i; on failure every record made is released (pages dropped,
// file closed, record freed; the files stay on disk) and the exception
// passes on.
std::vector<TqbFileInfoPtr> qbBuildTableFiles(std::string_view folder, std::string_view table_name,
                                              TqbServerDataDict& dictionary,
                                              TqbBufferManager* buffer_manager,
                                              uint32_t transaction, bool use_encryption,
                                              uint8_t caller_byte);

// Opens the files of the existing table |table_name| in |folder| (read-write,
// not shared, write-through), reads the dictionary from the data file into
// |dictionary| (built) and checks every file: its header (qbReadHeader), its
// block size equal to the dictionary's, its record length equal to the
// dictionary's record length, and its index header block (server 48 or 64);
// and every index: its entry in the index header of its file, when it has
// one (key length not 0), has the dictionary's key length (server 64 naming
// that index header block).
// Returns the records with transaction |transaction|; on failure every record
// made is released (pages dropped, closed, freed), the dictionary is left not
// built, and the exception passes on.
std::vector<TqbFileInfoPtr> qbOpenTableFiles(std::string_view folder, std::string_view table_name,
                                             TqbServerDataDict& dictionary,
                                             TqbBufferManager* buffer_manager,
                                             uint32_t transaction);

// Checks the open file |file| as file |i| of a table of |dictionary|: its
// header (qbReadHeader), its block size and record length equal to the
// dictionary's (server 48 otherwise) and its index header block (server 64).
void qbCheckOpenedTableFile(TqbFileInfo* file, const TqbDataDictionary& dictionary, int32_t i);
// Checks the entry of index |i| in the index header of |file| (the file that
// holds it) against the dictionary: an entry with a key length must have
// the dictionary's, since the compare routines read keys at the
// dictionary's length from nodes laid out at the entry's (server 64 naming
// the index header block). An index without an entry is left to the index
// routines (server 65 when used).
void qbCheckIndexEntry(TqbFileInfo* file, const TqbDataDictionary& dictionary, int32_t i);

// Closes the files of |files|, drops their pages from their buffer manager
// (changes not committed are lost) and frees the records; |files| is empty
// afterwards. Never raises.
void qbCloseTableFiles(std::vector<TqbFileInfoPtr>& files);

// The table that |name| selects: a name whose extension is exactly the data
// extension ("cards.QBD", "cards.qbd") selects the table in front of it
// ("cards"); every other name is returned as given (and is then checked as
// a table name by its user).
std::string qbTableNameOf(std::string_view name);

// The table's own files among the plain files "<name>.*" of |folder| (|name|
// as for qbTableNameOf): those whose first bytes are a table-file header
// ("QBFH", -1, 0, a valid block size), and an empty data file "<name>.QBD"
// (what a build that failed leaves). Each is read through an open beneath
// the folder that never waits (a FIFO, or a link out of the folder, is no
// table file); one that another open holds exclusively, or that cannot be
// read, is not counted. The names come as the folder spells
// them, sorted by bytes. Refused with general 114 (|routine|, 2) when the
// name is not a valid table name (also one longer than 31 characters or
// holding a wildcard).
std::vector<std::string> qbListTableFiles(std::string_view folder, std::string_view name,
                                          std::string_view routine = "qbListTableFiles");

// Deletes the files of table |name| in |folder|: the files qbListTableFiles
// finds (general 114 ("qbDeleteTableFiles", 2) for an unusable name); other
// files of that name stay. Deletion failures (general 33) pass on.
void qbDeleteTableFiles(std::string_view folder, std::string_view name);

// A closed record (no buffer manager) whose name is exactly |name| made
// absolute, whatever its extension (qbFileInfoCreate cuts extensions to 3).
TqbFileInfoPtr qbFileInfoForName(std::string_view name);

// ---- Raising the storage's messages ----------------------------------------

// Server message |id| with the file's name and |number| (a block, reference
// or BLOB number), e.g. 49 or 52.
[[noreturn]] void qbRaiseStorageError(int32_t id, const TqbFileInfo* file, uint32_t number);
// Server message 48: |file| is not a table file or its header is damaged.
[[noreturn]] void qbRaiseNotTableFile(const TqbFileInfo* file);
// General message 114: parameter |parameter| of |routine| is invalid.
[[noreturn]] void qbRaiseInvalidParameter(std::string_view routine, int32_t parameter);

#endif  // QB_SERVER_STORAGE_TABLE_FILE_H_
