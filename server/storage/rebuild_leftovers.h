// What a reindex cut off (by a kill, a crash or a failure) can leave in a
// table's files, found and freed: the tree it was building or freeing in
// the rebuild entry of an index header (index_header.h), and blocks that it
// had taken off the free chain (the header of a partial commit reached the
// file) but never linked into that tree. Nothing else of the engine leaves
// blocks behind: a pack's or restructure's files are swapped in only whole.
//
// Reach. The blocks of a table file that its structures reach are: block 0
// and the index header block; every node of the tree of every index entry
// but the rebuild entry (of all 256 in a table with 256 indexes); the free
// chain (as long as the header's free-block count, ending there); in the
// data file the chain of data blocks (header words 15.., each linked to the
// next) and the dictionary's stream; in the BLOB file (the data file when
// the dictionary names none) the slot blocks and segment chains of every
// BLOB that a live record names, the slot blocks of the free-slot chain,
// and the segment chains of every other slot in use in those blocks. Every
// one of them is read whole and checked as the storage's own readers check
// it (server 48, 49, 53, 55, 56, 57, 61, 64), and a block that two of them
// reach is a damaged file (48).
//
// Freeing. A file that a reindex may have left blocks in (its rebuild entry
// in use, or every index file of a table whose reindex's mark says it was
// cut off) gets, in this order:
//  1. the reach above; when any structure cannot be read whole, nothing of
//     the file changes (the failure is named in the server log): a damaged
//     file never loses a block to a guess;
//  2. the blocks below the header's block count that nothing reaches and
//     that hold nothing of any structure: "DEAD" blocks, index nodes, blocks
//     of zeros and blocks beyond the file's end (never written). Any other
//     such block is left as it is (and counted in the log line);
//  3. those blocks chained as free blocks in plain transactions (a partial
//     commit every kqbNodesPerPartialCommit blocks: only blocks that nothing
//     reaches are written, so a crash here leaves the file as it was but for
//     unreached blocks), then one fail-safe (journalled) transaction puts
//     the chain at the head of the free chain and clears the rebuild entry:
//     after a crash at any point the file has them free, or has them
//     unreached and its rebuild entry in use, for the next open to finish.
// A table with 256 indexes has no rebuild entry; its files are left alone.
//
// Callers hold every file of the table exclusively (no other open, no
// rebuild of it running) and no transaction of theirs has changed them.
// The work's transactions take keys of their own (qbNewId) in the caller's
// buffer manager; the files' transaction keys are put back on every path.
#ifndef QB_SERVER_STORAGE_REBUILD_LEFTOVERS_H_
#define QB_SERVER_STORAGE_REBUILD_LEFTOVERS_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/data_dictionary.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/open_files.h"

// True when the rebuild entry of |file|'s index header (a table file whose
// header has been read) holds anything: a key length, flags, counts or a
// root. Raises the index header's checks (49, 64).
bool qbRebuildEntryInUse(TqbFileInfo* file);

// The blocks of |files[file_number]| that no structure reaches and that may
// be freed (step 2 above), in ascending order. |files| are the table's
// files in the order of |dictionary| (file 0 the data file), open in one
// buffer manager. Raises the storage's errors for a structure that cannot
// be read whole (step 1). Reads only.
std::vector<uint32_t> qbUnreachedBlocks(std::span<TqbFileInfo* const> files, int32_t file_number,
                                        const TqbDataDictionary& dictionary);

struct TqbLeftoverReport {
  int32_t entries_cleared = 0;  // rebuild entries found in use and cleared
  int64_t blocks_freed = 0;     // blocks put on free chains
  int32_t files_left = 0;       // files left as they were (a structure damaged)
};

// Frees what a cut-off reindex left (steps 1 to 3 above) in every file of
// |files| (as qbUnreachedBlocks has them, open in |manager|) that holds an
// index of |dictionary| and whose rebuild entry is in use, or (|every_file|)
// in every file that holds an index. The fail-safe transaction's journal is
// made in |folder| (a name no other file has). A damaged file is named in
// the server log and counted; raises the file routines' errors of a failed
// write (the transactions are then rolled back: what a crash would leave).
TqbLeftoverReport qbFreeRebuildLeftovers(TqbBufferManager& manager,
                                         std::span<TqbFileInfo* const> files,
                                         const TqbDataDictionary& dictionary,
                                         std::string_view folder, bool every_file);

#endif  // QB_SERVER_STORAGE_REBUILD_LEFTOVERS_H_
