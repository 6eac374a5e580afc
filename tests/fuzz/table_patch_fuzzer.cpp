// Fuzz target: small damages to sound tables, opened, walked, changed and
// opened again (table_walk.h).
//
// A whole table file is too long an input for the fuzzer to damage with
// purpose; here the input names one of the seed tables (seed_tables.h, made
// once per process) and a list of patches to its files, so that every
// mutation of the input is a change of a few words of a sound table:
//   byte 0   the seed table (mod the number of tables)
//   byte 1   how the changes end (mod 3, table_walk.h's Ending)
//   then 7 bytes per patch:
//     byte 0      low 4 bits: the file (mod the table's files); high 4 bits
//                 mod 4: 0 set the word, 1 add to it, 2 set its low byte,
//                 3 exclusive-or it
//     bytes 1..2  the word number (little-endian, mod the words of the file)
//     bytes 3..6  the value (little-endian)
// A partial patch at the end is ignored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seed_tables.h"
#include "tests/fuzz/table_walk.h"

namespace {

constexpr size_t kPatchBytes = 7;

const std::vector<qbfuzz::SeedTable>& Seeds() {
  static const std::vector<qbfuzz::SeedTable> seeds = qbfuzz::MakeSeedTables();
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const qbfuzz::SeedTable& seed = Seeds()[data[0] % Seeds().size()];
  std::vector<std::vector<uint8_t>> files;
  size_t total = 0;
  for (const auto& file : seed.files) {
    files.push_back(file.second);
    total += file.second.size();
  }
  for (size_t at = 2; at + kPatchBytes <= size; at += kPatchBytes) {
    std::vector<uint8_t>& file = files[(data[at] & 0x0F) % files.size()];
    const size_t words = file.size() / 4;
    if (words == 0) continue;
    uint8_t* word = file.data() + 4 * (platform::LoadU16LE(data + at + 1) % words);
    const uint32_t value = platform::LoadU32LE(data + at + 3);
    switch ((data[at] >> 4) % 4) {
      case 0: platform::StoreU32LE(word, value); break;
      case 1: platform::StoreU32LE(word, platform::LoadU32LE(word) + value); break;
      case 2: word[0] = static_cast<uint8_t>(value); break;
      default: platform::StoreU32LE(word, platform::LoadU32LE(word) ^ value); break;
    }
  }
  std::vector<qbfuzz::BundleFile> bundle;
  for (size_t i = 0; i < files.size(); ++i) bundle.push_back({seed.files[i].first, files[i]});
  qbfuzz::RunTable(bundle, total, static_cast<qbfuzz::Ending>(data[1] % 3));
  return 0;
}
