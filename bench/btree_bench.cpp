// B-tree index costs at one million keys, in time per key: inserting them
// in a scattered order, finding each (exact search), and walking all of them
// with the next-key step. The keys are those of index 0 (the 4-byte record
// reference, compared unsigned) in a table of 4 KB blocks; every page stays
// in the page cache inside one open transaction, so the figures are the
// tree's own work and the cache lookups, without disk writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/storage/btree_index.h"
#include "server/storage/btree_navigation.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/field_compare.h"
#include "server/storage/table_file.h"

namespace {

constexpr uint32_t kKeys = 1000000;
constexpr uint32_t kTransaction = 1;

// The i-th key of the insertion order and of the search order: two
// scatterings of 1M distinct 32-bit values (odd multipliers are one-to-one
// modulo 2^32).
uint32_t InsertKey(uint32_t i) {
  return (i + 1) * 2654435761u;
}
uint32_t FindKey(uint32_t i) {
  return InsertKey((i * 7919u) % kKeys);
}

// A table "bench" in a folder of its own, inside an engine operation and an
// open transaction; removed when it goes.
class BenchTable {
 public:
  BenchTable() {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("qb_btree_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::create_directories(dir_);
    TqbServerDataDict dictionary(4096);
    dictionary.DefineField("Data", "", qbfldBytes, 99, 0, false);
    manager_.BeginUse();
    manager_.StartTransaction(kTransaction, false, "");
    files_ =
        qbBuildTableFiles(dir_.string(), "bench", dictionary, &manager_, kTransaction, false, 0);
    access_.file = files_[0].get();
    access_.index = 0;
    access_.compare = qbCompareRefKeys;
    info_.key_length = 4;
    access_.compare_info = &info_;
  }
  ~BenchTable() {
    qbCloseTableFiles(files_);
    manager_.EndUse();
    std::filesystem::remove_all(dir_);
  }

  void Insert(uint32_t key) {
    uint8_t bytes[4];
    platform::StoreU32LE(bytes, key);
    if (!QBTblAddKey(access_, key, bytes)) std::abort();
  }
  void InsertAll() {
    for (uint32_t i = 0; i < kKeys; ++i) Insert(InsertKey(i));
  }
  TqbIndexAccess& Access() { return access_; }

 private:
  std::filesystem::path dir_;
  TqbBufferManager manager_;
  std::vector<TqbFileInfoPtr> files_;
  TqbCompareInfo info_;
  TqbIndexAccess access_;
};

// Time per key, shown with the other counters.
void CountPerKey(benchmark::State& state) {
  state.counters["per_key"] = benchmark::Counter(
      kKeys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BTreeInsert1M(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<BenchTable>();
    state.ResumeTiming();
    table->InsertAll();
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  CountPerKey(state);
}
BENCHMARK(BM_BTreeInsert1M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BTreeFind1M(benchmark::State& state) {
  BenchTable table;
  table.InsertAll();
  TqbKeyPath path{};
  for (auto _ : state) {
    for (uint32_t i = 0; i < kKeys; ++i) {
      uint32_t reference = 0;
      uint8_t key[4];
      platform::StoreU32LE(key, FindKey(i));
      if (!QBTblFindKey(table.Access(), reference, key, kqbFindExact, path)) std::abort();
      benchmark::DoNotOptimize(reference);
    }
  }
  CountPerKey(state);
}
BENCHMARK(BM_BTreeFind1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BTreeWalk1M(benchmark::State& state) {
  BenchTable table;
  table.InsertAll();
  for (auto _ : state) {
    TqbKeyPath path{};
    qbKeyPathSetBOF(path);
    uint32_t reference = 0;
    uint8_t key[4];
    uint32_t seen = 0;
    while (QBTblNextKey(table.Access(), reference, key, path)) ++seen;
    if (seen != kKeys) std::abort();
  }
  CountPerKey(state);
}
BENCHMARK(BM_BTreeWalk1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
