// The walk of a table for the table fuzz targets.
//
// RunTable writes a table's files to the scratch folder as table "fuzz" and
// opens them through the storage layer (qbOpenTableFiles with a buffer
// manager). Then every record is walked in physical order and read again by
// its reference, every field read, the values of the first records compared
// and converted (field_compare.h, field_convert.h), every composite key
// built and compared, every BLOB of every BLOB field read to its end, and
// every index walked through its B-tree forwards and backwards, with some
// of its entries found again. Then a round of changes runs, each on its
// own: records added (with their keys) until a new data block is needed,
// one updated and one deleted, BLOBs added, written, truncated and deleted,
// a file BLOB added and deleted, an index emptied and filled again, the
// dictionary stream rewritten. |ending| says how they end: a commit, a
// fail-safe commit (with its journal) or a rollback. Then the table is
// opened and walked once more.
//
// Every failure must be an engine exception (EqbException family): anything
// else escapes and crashes the fuzzer, and so does any sanitizer report, a
// hang or std::bad_alloc. For a sound table (SoundInputsExpected) every step
// must succeed and the indexes must hold every record's keys.
#ifndef QB_TESTS_FUZZ_TABLE_WALK_H_
#define QB_TESTS_FUZZ_TABLE_WALK_H_

#include <cstdint>
#include <vector>

#include "foundation/data_dictionary.h"
#include "server/storage/open_files.h"
#include "server/storage/table_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace qbfuzz {

enum class Ending { kCommit = 0, kFailSafeCommit = 1, kRollback = 2 };

// Runs the walk above over |files| (the data file first); |input_size| (the
// bytes of all files) bounds the walks.
void RunTable(const std::vector<BundleFile>& files, size_t input_size, Ending ending);

// Enters the keys of |record| (at |reference|) into every index of the
// table that the engine can key without a user routine (index 0 and the
// composite indexes); only into index |only| when it is not -1.
void AddRecordKeys(const TqbDataDictionary& dictionary, std::vector<TqbFileInfoPtr>& files,
                   TqbRecordRef reference, const std::vector<uint8_t>& record, int32_t only = -1);
// Removes them.
void DeleteRecordKeys(const TqbDataDictionary& dictionary, std::vector<TqbFileInfoPtr>& files,
                      TqbRecordRef reference, const std::vector<uint8_t>& record);

}  // namespace qbfuzz

#endif  // QB_TESTS_FUZZ_TABLE_WALK_H_
