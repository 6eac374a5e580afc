// Stepping a server cursor through a table of 100,000 records, by the
// sequential-access index (index 0, physical order) and by a secondary index
// on a name field whose order is unrelated to the physical order. One
// benchmark iteration is one GetNextRecord (step, record read) inside its own
// engine operation (BeginUse .. EndUse), as a request would run, so that the
// buffer manager's 500-page cache decides what stays in memory; the reported
// time is the time per step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "server/engine/folders.h"
#include "server/engine/server_cursors.h"
#include "server/engine/server_tables.h"
#include "server/storage/btree_index.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/record_storage.h"

namespace {

constexpr int32_t kRecords = 100000;
constexpr uint32_t kTransaction = 1;

// A folder with table "bench" (an Int32 id and a 20-character name, index 1
// on the name), filled with kRecords records and committed; removed when it
// goes.
class BenchTable {
 public:
  BenchTable() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qb_cursor_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    folder_ = folders_.AddRef(dir_.string());
    manager_ = std::make_unique<TqbBufferManager>();
    manager_->EndUse();
    TqbServerDataDict dictionary(4096);
    dictionary.DefineField("Id", "", qbfldInt32, 0, 0, false);
    dictionary.DefineField("Name", "", qbfldLenStr, 20, 0, false);
    const int32_t name[] = {1};
    dictionary.DefineCompositeIndex("ByName", "", 0, name, true, true, true);

    manager_->StartTransaction(kTransaction, false, "");
    table_ = std::make_unique<TqbSrTable>("bench", false, manager_.get(), *folder_, nullptr);
    manager_->BeginUse();
    table_->BuildFiles(kTransaction, dictionary);
    manager_->Commit(kTransaction);
    table_->StampTransaction(kTransaction);
    manager_->EndUse();

    std::vector<uint8_t> record(static_cast<size_t>(table_->RecordLength()));
    uint8_t key[32];
    for (int32_t id = 0; id < kRecords; ++id) {
      if (id % 2000 == 0) manager_->StartTransaction(kTransaction, false, "");
      manager_->BeginUse();
      table_->Dictionary().BlankRecord(record.data());
      uint8_t value[21] = {};
      platform::StoreU32LE(value, static_cast<uint32_t>(id));
      table_->Dictionary().WriteFieldValue(0, record.data(), value);
      // A name whose order is a permutation of the ids.
      char text[21];
      const int length = std::snprintf(text, sizeof text, "N%08u",
                                       static_cast<unsigned>((id * 7919u) % 100003u));
      value[0] = static_cast<uint8_t>(length);
      std::copy_n(text, length, value + 1);
      table_->Dictionary().WriteFieldValue(1, record.data(), value);
      const TqbRecordRef reference = QBTblAddRecord(table_->FileInfo(0), record);
      for (int32_t index = 0; index < 2; ++index) {
        TqbIndexAccess access;
        TqbSrCompareInfo info;
        table_->MakeIndexAccess(index, access, info);
        if (index == 0) {
          platform::StoreU32LE(key, reference);
        } else {
          table_->BuildKey(index, record.data(), 0, 0, key);
        }
        QBTblAddKey(access, reference, key);
      }
      manager_->EndUse();
      if (id % 2000 == 1999 || id == kRecords - 1) manager_->Commit(kTransaction);
    }
  }
  ~BenchTable() {
    table_.reset();
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }

  TqbSrTable& Table() { return *table_; }
  TqbBufferManager& Manager() { return *manager_; }

 private:
  std::filesystem::path dir_;
  TqbSrFolderList folders_;
  TqbSrFolder* folder_ = nullptr;
  std::unique_ptr<TqbBufferManager> manager_;
  std::unique_ptr<TqbSrTable> table_;
};

void StepThrough(benchmark::State& state, int32_t index) {
  BenchTable bench;
  TqbBufferManager& manager = bench.Manager();
  TqbSrCursor cursor(bench.Table(), false, index, nullptr);
  int64_t records = 0;
  for (auto _ : state) {
    manager.BeginUse();
    if (cursor.GetNextRecord({}, kqbLockNone) == kqbResSuccess) {
      ++records;
    } else {
      cursor.SetToBegin();
    }
    manager.EndUse();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] = static_cast<double>(records);
}

void BM_StepIndex0(benchmark::State& state) { StepThrough(state, 0); }
void BM_StepSecondaryIndex(benchmark::State& state) { StepThrough(state, 1); }

BENCHMARK(BM_StepIndex0)->Iterations(3 * kRecords);
BENCHMARK(BM_StepSecondaryIndex)->Iterations(3 * kRecords);

}  // namespace
