// The buffer manager's two hot paths: a block that is already cached, and an
// auto-committed change of one page (write and reopen, no journal), beside
// the raw cost of the same 4 KB pwrite on this machine; and a fail-safe
// commit of one page (its journal made whole and held, the page journalled,
// written and synced, the journal deleted), in a disk folder (argument 0)
// and in /dev/shm (argument 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/byte_order.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/open_files.h"

namespace {

constexpr int32_t kBlock = 4096;
constexpr uint32_t kBlocks = 64;

// A folder with a table file of kBlocks blocks (a valid header block and
// blocks of zeros); removed when it goes.
class BenchTable {
 public:
  // In the temporary folder, or (|memory|) in /dev/shm.
  explicit BenchTable(bool memory = false) {
    dir_ = (memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
           ("qb_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string bytes(static_cast<size_t>(kBlock) * kBlocks, '\0');
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    p[0] = 'Q';
    p[1] = 'B';
    p[2] = 'F';
    p[3] = 'H';
    platform::StoreU32LE(p + 4, 0xFFFFFFFFu);
    platform::StoreI32LE(p + 12, kBlock);
    std::ofstream(dir_ / "bench.QBD", std::ios::binary) << bytes;
  }
  ~BenchTable() { std::filesystem::remove_all(dir_); }
  std::string Path() const { return (dir_ / "bench.QBD").string(); }
  std::string Folder() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

struct OpenTable {
  explicit OpenTable(TqbBufferManager* bm, const BenchTable& table)
      : bm_(bm), file(qbFileInfoCreate(table.Path(), "QBD", bm)) {
    qbFileOpen(file.get(), true, false, false, false);
    bm_->ReadHeaderBlock(file.get(), false);
  }
  ~OpenTable() { bm_->ReleaseFile(file.get()); }
  TqbBufferManager* bm_;
  TqbFileInfoPtr file;
};

void BM_CachedPageRead(benchmark::State& state) {
  BenchTable table;
  TqbBufferManager bm;
  bm.EndUse();
  OpenTable open(&bm, table);
  for (uint32_t n = 1; n < kBlocks; ++n) bm.ReadBlock(open.file.get(), n, false);
  uint32_t n = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bm.ReadBlock(open.file.get(), n, false));
    n = n + 1 == kBlocks ? 1 : n + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedPageRead);

void BM_AutoCommitSinglePage(benchmark::State& state) {
  BenchTable table;
  TqbBufferManager bm;
  bm.EndUse();
  OpenTable open(&bm, table);
  TqbFileInfo* file = open.file.get();
  uint32_t key = 1;
  for (auto _ : state) {
    file->transaction = key;
    bm.StartTransaction(key, false, "");
    uint8_t* block = bm.ReadBlock(file, 5, true);
    ++block[100];
    bm.Commit(key);
    ++key;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoCommitSinglePage);

void BM_FailSafeCommitSinglePage(benchmark::State& state) {
  BenchTable table(state.range(0) == 1);
  TqbBufferManager bm;
  bm.EndUse();
  OpenTable open(&bm, table);
  TqbFileInfo* file = open.file.get();
  const std::string journal = table.Folder() + "/1";
  uint32_t key = 1;
  for (auto _ : state) {
    file->transaction = key;
    bm.StartTransaction(key, true, journal);
    uint8_t* block = bm.ReadBlock(file, 5, true);
    ++block[100];
    bm.Commit(key);
    ++key;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "/dev/shm" : "disk folder");
}
BENCHMARK(BM_FailSafeCommitSinglePage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawPwrite4K(benchmark::State& state) {
  BenchTable table;
  const int fd = ::open(table.Path().c_str(), O_RDWR | O_CLOEXEC);
  std::string block(kBlock, 'x');
  for (auto _ : state) {
    ++block[100];
    benchmark::DoNotOptimize(::pwrite(fd, block.data(), kBlock, 5 * kBlock));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPwrite4K);

}  // namespace
