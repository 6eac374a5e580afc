// An independent reader of the index structures of a table file, for tests.
//
// It reads the file's bytes itself, field by field at the offsets of the
// table-file format, and uses none of the storage's code, so that it also
// catches what the storage's own reads would accept. It answers what
// disagrees with the format (empty: sound):
//   - block 0: "QBFH", a block size of 4, 8, 16 or 32 KB, the block count
//     within the file (blocks it counts past the file's end, a few that a
//     crash kept from being written, are named and read as zeros), the
//     free-block count and chain, the index header block's number;
//   - the free chain: "DEAD" blocks that name themselves, in range, no loop,
//     as long as the free-block count says;
//   - the index header ("QBIH", kind 0, its own number): every entry from
//     |index_count| on clear (key length 0, flags 0, key count 0, root -1,
//     node count 0);
//   - every tree that an entry below |index_count| names: each node "QBIH",
//     kind 1, its own number, the entry's index number and key length, the
//     reference-only flag of the entry's flags, the maximum key count of its
//     kind, at most that many entries, a level one below its parent (1 in a
//     leaf); no node in two trees, twice in one or on the free chain; the
//     entry's node count the number of its nodes and its key count the
//     number of their entries.
//
// With a layout (CheckEveryBlock), it also walks the file's other
// structures and answers every block that none of them holds:
//   - the data file: the chain of data blocks ("QBDH", from header word 15,
//     each naming the next at offset 20) and the dictionary's stream ("QBSH",
//     from word 25, each naming the next at offset 12);
//   - the file that holds the BLOBs: the slot block and the segment chain
//     ("QBBH" kind 1, owned by the BLOB, the slot's segment count long) of
//     every BLOB that a live record names at the layout's offsets, the slot
//     blocks of the free-slot chain (word 18), and the segment chains of the
//     other slots in use in those blocks;
// every block from 1 to the header's block count less one must be held by
// exactly one structure: the header, the index header, a node of one tree,
// the free chain, or one of the above.
//
// Not thread-safe with a writer of the file; reads it once.
#ifndef QB_TESTS_SUPPORT_INDEX_FILE_READER_H_
#define QB_TESTS_SUPPORT_INDEX_FILE_READER_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qbtest {

// What |file| (a table file whose table has |index_count| indexes held in
// any of its files) does not hold as the format has it.
std::vector<std::string> CheckIndexStructures(const std::filesystem::path& file,
                                              int32_t index_count);

// Where a file's records and BLOBs are: |records| for the data file (its
// records and dictionary stream), |blobs| for the file that holds the
// BLOBs, with the offset in a record of each BLOB field (a field that
// holds 0 or -1 names no BLOB).
struct FileLayout {
  bool records = false;
  bool blobs = false;
  std::vector<uint32_t> blob_fields;
};

// CheckIndexStructures, and every block of |file| held by one structure.
std::vector<std::string> CheckEveryBlock(const std::filesystem::path& file, int32_t index_count,
                                         const FileLayout& layout);

// The problems joined with "; " (for a test's message).
std::string JoinProblems(const std::vector<std::string>& problems);

}  // namespace qbtest

#endif  // QB_TESTS_SUPPORT_INDEX_FILE_READER_H_
