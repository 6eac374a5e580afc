// Fuzz target: a table's files as they lie on disk, opened, walked, changed
// and opened again (table_walk.h).
//
// The input is a table bundle (fuzz_support.h): the data file and any
// further files of the table. The input's length mod 3 chooses how the
// changes end (table_walk.h's Ending), so that each input has one ending.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/table_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  qbfuzz::RunTable(qbfuzz::SplitBundle(input), size, static_cast<qbfuzz::Ending>(size % 3));
  return 0;
}
