// An independent reader of the index structures of a table file, for tests.
//
// It reads the file's bytes itself, field by field at the offsets of the
// table-file format, and uses none of the storage's code, so that it also
// catches what the storage's own reads would accept. It answers what
// disagrees with the format (empty: sound):
//   - block 0: "QBFH", a block size of 4, 8, 16 or 32 KB, the block count
//     within the file, the free-block count and chain, the index header
//     block's number;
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

// The problems joined with "; " (for a test's message).
std::string JoinProblems(const std::vector<std::string>& problems);

}  // namespace qbtest

#endif  // QB_TESTS_SUPPORT_INDEX_FILE_READER_H_
