// The index header block of a table file, and the checked reading of index
// blocks.
//
// Every file of a table has one index header block (signature "QBIH", kind
// 0), its number in header word 23 (block 1 in a table the engine builds).
// It holds a table of up to 256 indexes, numbered as the dictionary numbers
// them (index 0 the sequential-access index) whichever file holds them:
//   0 "QBIH", 4 -1, 8 own number, 12 kind 0 (byte), 13..15 0,
//   16 -1 (16-bit), 18 0 (16-bit), 20..27 0, 28 -1,
//   32   256 x 2  key length of index i (signed 16-bit)
//   544  256 x 1  flags of index i (1 allows duplicates, 2 reference-only)
//   800  256 x 4  key count of index i
//   1824 256 x 4  root node of index i (-1: the index holds no key)
//   2848 256 x 4  node count of index i
//   3872 ..       not used
// The B-tree node pages (kind 1) share the signature; their layout and the
// key routines belong to the B-tree module.
//
// The entry accessors take the index header block as read by
// qbReadIndexHeader and an index number 0..255; any other number raises
// server 65. Values read from an entry are file contents: the B-tree routines
// check them before use.
//
// Not thread-safe: callers hold the engine lock and run inside an engine
// operation (table_file.h).
#ifndef QB_SERVER_STORAGE_INDEX_HEADER_H_
#define QB_SERVER_STORAGE_INDEX_HEADER_H_

#include <cstdint>

#include "server/storage/open_files.h"

// Kind byte (offset 12) of an index block.
inline constexpr uint32_t kqbIndexKindOffset = 12;
inline constexpr uint8_t kqbIndexKindHeader = 0;
inline constexpr uint8_t kqbIndexKindNode = 1;

// Tables of the index header block.
inline constexpr int32_t kqbIndexEntryCount = 256;
inline constexpr uint32_t kqbihKeyLengths = 32;
inline constexpr uint32_t kqbihFlags = 544;
inline constexpr uint32_t kqbihKeyCounts = 800;
inline constexpr uint32_t kqbihRoots = 1824;
inline constexpr uint32_t kqbihNodeCounts = 2848;
inline constexpr uint32_t kqbihEnd = 3872;

// Flags of an index entry.
inline constexpr uint8_t kqbIndexFlagDuplicates = 1;
inline constexpr uint8_t kqbIndexFlagReferenceOnly = 2;
// Key length of a reference-only index (the record reference is the key).
inline constexpr int32_t kqbReferenceKeyLength = 4;

// Message number of an index number out of range (QB_SERVER_STRINGS).
inline constexpr int32_t kqbMsgIndexNumber = 65;

// Index block |block| of |file| (|header| = its block 0): server 49 (file,
// block) unless 0 < block < block count; server 64 (file, block) unless its
// signature is "QBIH", word 2 its number and its kind byte |kind|.
uint8_t* QBTblReadIndexBlock(TqbFileInfo* file, const uint8_t* header, bool for_update,
                             uint32_t block, uint8_t kind);

// The index header block that header word 23 names, checked as above (kind
// 0).
uint8_t* qbReadIndexHeader(TqbFileInfo* file, const uint8_t* header, bool for_update);

// Gives |file| its index header block: a new block (or, when header word 23
// names one already, that block) with the fixed fields above and the tables
// cleared (key lengths, flags, key counts and node counts 0, roots -1); its
// number goes into header word 23.
void QBTblInitIndexHeader(TqbFileInfo* file);

// Fills the entry of index |index| (0..255, else server 65): reference-only
// gives flags 2, key length 4 and sets header word 22 (sequential access) to
// 1; otherwise the key length (1..1024, else general 114 "QBTblAddIndex", 3)
// and flags 1 when duplicates are allowed, else 0. Key count 0, root -1; the
// node count is left as it was.
void QBTblAddIndex(TqbFileInfo* file, int32_t index, int32_t key_length, bool allows_duplicates,
                   bool reference_only);

// Removes the entry of index |index| (0..255, else server 65): the entries
// above it move down by one and entry 255 becomes key length 0, flags 0, key
// count 0, root -1, node count 0. The index's nodes are not freed here.
void QBTblDeleteIndex(TqbFileInfo* file, int32_t index);

// ---- The rebuild entry ----
// A reindex builds the new tree of an index aside, in the last entry of the
// index header, while the index's own entry keeps naming the old tree (the
// nodes carry the number of the index they serve); one atomic (journalled)
// commit then exchanges the two entries, and the old tree's nodes are freed
// and the entry cleared afterwards, so that a finished reindex leaves it
// clear. Whatever the rebuild entry holds is never read as an index: a tree
// that a rebuild cut off leaves there (the entry found in use by the next
// open of its table, whatever the folder's history) is freed, with the
// blocks the rebuild took and never linked, by rebuild_leftovers.h. The
// entry is therefore not available to a dictionary index while a reindex
// runs; a table that uses all 256 entries is not rebuilt this way.
inline constexpr int32_t kqbRebuildEntry = kqbIndexEntryCount - 1;

// Makes the rebuild entry of |file| empty, with the key length and flags of
// index |index| (0..254, else server 65): key count 0, root -1, node count 0.
void qbStartIndexRebuild(TqbFileInfo* file, int32_t index);
// Exchanges the entries of index |index| and of the rebuild entry.
void qbExchangeRebuildEntry(TqbFileInfo* file, int32_t index);
// Clears the rebuild entry (key length 0, flags 0, counts 0, root -1).
void qbClearRebuildEntry(TqbFileInfo* file);

// ---- Entry accessors (|index_header| from qbReadIndexHeader) ----
// Setters do not mark the block dirty: read it for update first.

int16_t qbIndexKeyLength(const uint8_t* index_header, int32_t index);
uint8_t qbIndexFlags(const uint8_t* index_header, int32_t index);
uint32_t qbIndexKeyCount(const uint8_t* index_header, int32_t index);
uint32_t qbIndexRoot(const uint8_t* index_header, int32_t index);
uint32_t qbIndexNodeCount(const uint8_t* index_header, int32_t index);
void qbSetIndexKeyCount(uint8_t* index_header, int32_t index, uint32_t count);
void qbSetIndexRoot(uint8_t* index_header, int32_t index, uint32_t root);
void qbSetIndexNodeCount(uint8_t* index_header, int32_t index, uint32_t count);

#endif  // QB_SERVER_STORAGE_INDEX_HEADER_H_
