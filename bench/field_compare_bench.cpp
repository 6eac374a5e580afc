// Key compares as a B-tree descent runs them: composite keys of a name index
// (two length-prefixed strings and an integer), a locale-ordered key, and the
// record-reference keys of index 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "platform/byte_order.h"
#include "server/storage/field_compare.h"

namespace {

// Defines a three-field dictionary with one composite index over it, and fills the compare info
// that the benchmarks pass to the key compare. The info holds a pointer to this object's own
// dictionary, so a copied or moved NameIndex would still point at the dictionary of the old one.
struct NameIndex {
  NameIndex(uint8_t string_type, bool ignore_case) : dict(4096) {
    const int32_t last = dict.DefineField("Last", "", string_type, 24, 0, false);
    const int32_t first = dict.DefineField("First", "", string_type, 24, 0, false);
    const int32_t id = dict.DefineField("Id", "", qbfldInt32, 0, 0, false);
    const std::vector<int32_t> fields = {last, first, id};
    index = dict.DefineCompositeIndex("ByName", "", 0, fields, true, true, ignore_case);
    info.key_length = dict.KeyLengthOfIndex(index);
    info.dictionary = &dict;
    info.index_number = index;
    info.ignore_case = ignore_case;
  }

  // Goes through a blank record and lets the dictionary build the key from it, so the key has the
  // layout that the index definition asks for. Neither name may exceed 24 bytes, as the copies
  // into the value buffer are unchecked.
  std::vector<uint8_t> Key(const std::string& last, const std::string& first, int32_t id) {
    std::vector<uint8_t> record(static_cast<size_t>(dict.RecordByteCount()));
    dict.BlankRecord(record.data());
    std::vector<uint8_t> value(25, 0);
    const auto put = [&](int32_t field, const std::string& s) {
      // Both names share this buffer. Without the clearing, "Hans" written after the six bytes of
      // "M\xFCller" would keep the last two and read "Hanser" in a zero-terminated field.
      std::fill(value.begin(), value.end(), 0);
      if (dict.TypeOfField(field) == qbfldLenStr || dict.TypeOfField(field) == qbfldLenStrLocale) {
        value[0] = static_cast<uint8_t>(s.size());
        std::copy(s.begin(), s.end(), value.begin() + 1);
      } else {
        std::copy(s.begin(), s.end(), value.begin());
      }
      dict.WriteFieldValue(field, record.data(), value.data());
    };
    // The numbers 0, 1 and 2 rely on the order in which the constructor defines the fields.
    put(0, last);
    put(1, first);
    uint8_t id_bytes[4];
    platform::StoreI32LE(id_bytes, id);
    dict.WriteFieldValue(2, record.data(), id_bytes);
    std::vector<uint8_t> key(static_cast<size_t>(info.key_length));
    dict.MakeCompositeKey(index, record.data(), key.data());
    return key;
  }

  TqbDataDictionary dict;
  int32_t index = 0;
  TqbCompareInfo info;
};

// Equal names: every field is compared, the id decides.
void BM_CompositeLenStrAllFields(benchmark::State& state) {
  NameIndex n(qbfldLenStr, true);
  const auto a = n.Key("Johnson", "Margaret", 1);
  // Differs from the first key only in case and id, so the compare gets past the names only
  // because ignore_case is set.
  const auto b = n.Key("JOHNSON", "margaret", 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qbCompareCompositeKeys(a.data(), b.data(), &n.info));
  }
}
BENCHMARK(BM_CompositeLenStrAllFields);

// Names that differ in the first field, ordered by the collation.
void BM_CompositeLocaleFirstField(benchmark::State& state) {
  NameIndex n(qbfldZStrLocale, false);
  const auto a = n.Key("M\xFCller", "Hans", 1);
  const auto b = n.Key("Muller", "Hanna", 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qbCompareCompositeKeys(a.data(), b.data(), &n.info));
  }
}
BENCHMARK(BM_CompositeLocaleFirstField);

void BM_RefKeys(benchmark::State& state) {
  uint8_t a[4];
  uint8_t b[4];
  platform::StoreU32LE(a, 0x3020);
  // Differs from the first reference only in the top bit, in the last stored byte: larger as
  // unsigned, negative as signed.
  platform::StoreU32LE(b, 0x80003020);
  TqbCompareInfo info;
  info.key_length = 4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qbCompareRefKeys(a, b, &info));
  }
}
BENCHMARK(BM_RefKeys);

}  // namespace
