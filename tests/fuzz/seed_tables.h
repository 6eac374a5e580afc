// Small sound tables for the fuzz targets, built through the engine's own
// API in the scratch folder (fuzz_support.h): records (some deleted), BLOBs
// inline and in segments, a BLOB file, an index file, a file BLOB, three
// block sizes, every index filled with the keys of every record (index 0
// with more keys than one node holds), and an empty table.
#ifndef QB_TESTS_FUZZ_SEED_TABLES_H_
#define QB_TESTS_FUZZ_SEED_TABLES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qbfuzz {

struct SeedTable {
  std::string name;
  // The table's files: extension and bytes, the data file first (a file
  // BLOB's outside file "fuzz.TXT" among them where the table has one).
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  // The stream form of its dictionary.
  std::vector<uint8_t> dictionary_form;
  // The first field's length (for an index descriptor over it).
  int32_t first_field_length = 0;
};

// Builds every seed table (table "fuzz"; the scratch folder is cleared
// before each). Raises what the engine raises: a failure is a fault of the
// seeds.
std::vector<SeedTable> MakeSeedTables();

}  // namespace qbfuzz

#endif  // QB_TESTS_FUZZ_SEED_TABLES_H_
