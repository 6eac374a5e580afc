// The server engine beside its peers (SQLite, LMDB) on the same records.
//
// One generator makes every engine's data from one seed (bench_records.h):
// an integer key, two text fields of up to 31 and 63 bytes, a memo of
// 100..2000 bytes, and a secondary index on the first text field (its values
// are unique, so a look-up finds one record); our engine and SQLite are the
// stores of bench_stores.h. Each benchmark runs, for one engine and setting
// and one record count, the workloads below one after the other on a fresh
// folder, and reports each as microseconds per record (counters, numbered in
// the order they run; each also as process CPU time, "_cpu"):
//   insert  every record in one transaction (our engine: each memo a BLOB),
//   scan    every record, memo included, in the order of index 0 (our
//           engine: physical order; SQLite: rowid; LMDB: the key),
//   lookup  one look-up by the secondary index per record, in a shuffled
//           order, memo included,
//   road    the utility's road: for each record in index-0 order, read it
//           with a write lock, rewrite both text fields and the memo, modify;
//           each record's change in its own transaction (our engine: a
//           transaction around the BLOB rewrite and RecordModify, committed;
//           SQLite: one UPDATE per record in autocommit; LMDB: one write
//           transaction per record, MDB_NOSYNC),
//   scan_after_road  the scan again.
// SQLite runs twice: journal_mode=OFF + synchronous=OFF, and WAL +
// synchronous=NORMAL. Our engine also runs at 1,000,000 records.
//
// Every run (engine, record count) happens in a child process of its own, so
// that each starts from a fresh process; the counters "peak_mb" and the
// summary give the peak resident size of each phase above what the process
// held before the engine was made (the generated rows), read from
// /proc/self/status after resetting the peak through /proc/self/clear_refs.
// After the runs the program prints a summary: each engine's figures, then
// for each record count ours against the best peer per phase (ours / best)
// with the target of that phase, and ours at each count against ours at a
// tenth of it, per record.
//
// Our engine's memo goes through its BLOB operations (CreateBLOB, WriteBLOB,
// TruncateBLOB, GetBLOBLength, ReadBLOB).
//
// CommitSyscalls counts the file routines one road commit of our engine
// calls (through the routine table) and times the raw system calls of that
// kind here: a 4 KB pwrite, fdatasync, fsync, fstat+stat.
//
// Profiling a phase: see PerfControl in bench_records.h (perf counts only
// while the phase named by QB_BENCH_PERF_PHASE runs).
//
// Every benchmark has a 1,000-record variant: the CI smoke run
// (ctest -L bench) runs those once, without timing assertions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_records.h"
#include "bench/bench_stores.h"
#include "platform/byte_order.h"
#include "server/storage/file_routines.h"

namespace {

using qbbench::Fail;
using qbbench::FreshFolder;
using qbbench::LookupOrder;
using qbbench::MakeRows;
using qbbench::MicrosPerRecord;
using qbbench::PerfControl;
using qbbench::ProcessCpuMicros;
using qbbench::QuillbaseStore;
using qbbench::ResetPeakRss;
using qbbench::Row;
using qbbench::Sink;
using qbbench::SqliteStore;
using qbbench::StatusMegabytes;
using qbbench::Store;

// ---- LMDB ---------------------------------------------------------------------------

class LmdbStore : public Store {
 public:
  LmdbStore() : dir_(FreshFolder("lmdb")) {
    Check(mdb_env_create(&env_), "env");
    Check(mdb_env_set_mapsize(env_, size_t{4} << 30), "mapsize");
    Check(mdb_env_set_maxdbs(env_, 2), "maxdbs");
    Check(mdb_env_open(env_, dir_.c_str(), MDB_NOSYNC, 0644), "open");
    MDB_txn* txn = Begin(0);
    Check(mdb_dbi_open(txn, "rows", MDB_CREATE | MDB_INTEGERKEY, &rows_), "rows");
    Check(mdb_dbi_open(txn, "by_a", MDB_CREATE, &by_a_), "by_a");
    Check(mdb_txn_commit(txn), "commit");
  }
  ~LmdbStore() override {
    mdb_env_close(env_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void Insert(const std::vector<Row>& rows) override {
    MDB_txn* txn = Begin(0);
    for (const Row& row : rows) Put(txn, row, nullptr);
    Check(mdb_txn_commit(txn), "commit");
  }

  void Scan(size_t expected) override {
    MDB_txn* txn = Begin(MDB_RDONLY);
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(txn, rows_, &cursor), "cursor");
    MDB_val key;
    MDB_val value;
    size_t seen = 0;
    for (int op = MDB_FIRST;
         mdb_cursor_get(cursor, &key, &value, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) {
      Sink(value.mv_data, value.mv_size);
      ++seen;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (seen != expected) Fail("lmdb scan");
  }

  void Lookup(const std::vector<Row>& rows, const std::vector<size_t>& order) override {
    MDB_txn* txn = Begin(MDB_RDONLY);
    for (size_t i : order) {
      MDB_val key{rows[i].a.size(), const_cast<char*>(rows[i].a.data())};
      MDB_val id;
      Check(mdb_get(txn, by_a_, &key, &id), "lookup a");
      MDB_val value;
      Check(mdb_get(txn, rows_, &id, &value), "lookup row");
      if (static_cast<int32_t>(platform::LoadU32LE(static_cast<uint8_t*>(value.mv_data))) !=
          rows[i].id) {
        Fail("lmdb lookup found another record");
      }
      Sink(value.mv_data, value.mv_size);
    }
    mdb_txn_abort(txn);
  }

  void Road(const std::vector<Row>& rewrites) override {
    for (const Row& row : rewrites) {
      MDB_txn* txn = Begin(0);
      uint32_t id = static_cast<uint32_t>(row.id);
      MDB_val key{sizeof id, &id};
      MDB_val value;
      Check(mdb_get(txn, rows_, &key, &value), "road read");
      Sink(value.mv_data, value.mv_size);
      // The old secondary key leaves with the old value.
      const auto* bytes = static_cast<const uint8_t*>(value.mv_data);
      std::string old_a(reinterpret_cast<const char*>(bytes + 5), bytes[4]);
      Put(txn, row, &old_a);
      Check(mdb_txn_commit(txn), "road commit");
    }
  }

 private:
  static void Check(int rc, const char* what) {
    if (rc != 0) Fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
  MDB_txn* Begin(unsigned flags) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, flags, &txn), "begin");
    return txn;
  }
  // Stores |row| (id, a, b, memo, each with its length) and its secondary
  // entry; removes the entry of |old_a| first when given.
  void Put(MDB_txn* txn, const Row& row, const std::string* old_a) {
    std::string& v = buffer_;
    v.clear();
    uint8_t word[4];
    platform::StoreU32LE(word, static_cast<uint32_t>(row.id));
    v.append(reinterpret_cast<char*>(word), 4);
    v.push_back(static_cast<char>(row.a.size()));
    v += row.a;
    v.push_back(static_cast<char>(row.b.size()));
    v += row.b;
    platform::StoreU32LE(word, static_cast<uint32_t>(row.memo.size()));
    v.append(reinterpret_cast<char*>(word), 4);
    v += row.memo;
    uint32_t id = static_cast<uint32_t>(row.id);
    MDB_val key{sizeof id, &id};
    MDB_val value{v.size(), v.data()};
    Check(mdb_put(txn, rows_, &key, &value, 0), "put");
    if (old_a != nullptr) {
      MDB_val old_key{old_a->size(), const_cast<char*>(old_a->data())};
      Check(mdb_del(txn, by_a_, &old_key, nullptr), "del a");
    }
    MDB_val a{row.a.size(), const_cast<char*>(row.a.data())};
    MDB_val id_value{sizeof id, &id};
    Check(mdb_put(txn, by_a_, &a, &id_value, 0), "put a");
  }

  std::filesystem::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi rows_ = 0;
  MDB_dbi by_a_ = 0;
  std::string buffer_;
};

// ---- The runs ---------------------------------------------------------------------

enum Kind { kQuillbase, kSqliteOff, kSqliteWal, kLmdb };
constexpr int kKinds = 4;
const char* const kKindNames[kKinds] = {"ours", "SQLite journal OFF", "SQLite WAL", "LMDB NOSYNC"};

constexpr int kPhases = 5;
const char* const kPhaseNames[kPhases] = {"1insert", "2scan", "3lookup", "4road",
                                          "5scan_after_road"};

std::unique_ptr<Store> MakeStore(Kind kind) {
  switch (kind) {
    case kQuillbase:
      return std::make_unique<QuillbaseStore>();
    case kSqliteOff:
      return std::make_unique<SqliteStore>(false);
    case kSqliteWal:
      return std::make_unique<SqliteStore>(true);
    case kLmdb:
      return std::make_unique<LmdbStore>();
  }
  return nullptr;
}

// What one run of the five workloads measured.
struct RunFigures {
  double wall[kPhases] = {};  // microseconds per record
  double cpu[kPhases] = {};   // process CPU microseconds per record
  double peak[kPhases] = {};  // MB: peak resident size during the phase, less |base|
  double base = 0;            // MB resident before the engine was made (the rows)
  std::string error;          // empty: every workload ran
};

// The five workloads for |kind| over |n| records, in this process.
RunFigures RunWorkloads(Kind kind, int32_t n) {
  RunFigures figures;
  const std::vector<Row> rows = MakeRows(n, 0);
  const std::vector<Row> rewrites = MakeRows(n, 1);
  const std::vector<size_t> order = LookupOrder(rows.size());
  const size_t count = rows.size();
  figures.base = StatusMegabytes("VmRSS");
  try {
    std::unique_ptr<Store> store = MakeStore(kind);
    const std::function<void()> work[kPhases] = {
        [&] { store->Insert(rows); }, [&] { store->Scan(count); },
        [&] { store->Lookup(rows, order); }, [&] { store->Road(rewrites); },
        [&] { store->Scan(count); }};
    for (int p = 0; p < kPhases; ++p) {
      ResetPeakRss();
      const double cpu_start = ProcessCpuMicros();
      {
        PerfControl perf(kPhaseNames[p]);
        figures.wall[p] = MicrosPerRecord(count, work[p]);
      }
      figures.cpu[p] = (ProcessCpuMicros() - cpu_start) / static_cast<double>(count);
      figures.peak[p] = std::max(0.0, StatusMegabytes("VmHWM") - figures.base);
    }
  } catch (const std::exception& e) {
    figures.error = e.what();
  }
  return figures;
}

// RunWorkloads in a child process of its own, so that every engine starts
// from the same fresh process (memory first touched, peak resident size of
// its own). The figures come back through a pipe as numbers.
RunFigures RunInChild(Kind kind, int32_t n) {
  bool ok = false;
  const std::string message = qbbench::RunInChildProcess(
      [&] {
        const RunFigures got = RunWorkloads(kind, n);
        std::string text;
        for (int p = 0; p < kPhases; ++p) {
          text += std::to_string(got.wall[p]) + " " + std::to_string(got.cpu[p]) + " " +
                  std::to_string(got.peak[p]) + " ";
        }
        return text + std::to_string(got.base) + " " + got.error;
      },
      ok);
  RunFigures figures;
  std::istringstream in(message);
  for (int p = 0; p < kPhases; ++p) in >> figures.wall[p] >> figures.cpu[p] >> figures.peak[p];
  in >> figures.base;
  std::getline(in >> std::ws, figures.error);
  if (!ok || message.empty()) figures.error = "the run died";
  return figures;
}

// Every run's figures, by kind and record count, for the summary.
std::map<std::pair<int, int32_t>, RunFigures> g_results;

void BM_Peers(benchmark::State& state, Kind kind) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    const RunFigures figures = RunInChild(kind, n);
    if (!figures.error.empty()) {
      state.SkipWithError(figures.error.c_str());
      break;
    }
    double peak = 0;
    for (int p = 0; p < kPhases; ++p) {
      state.counters[kPhaseNames[p]] = figures.wall[p];
      state.counters[std::string(kPhaseNames[p]) + "_cpu"] = figures.cpu[p];
      peak = std::max(peak, figures.peak[p]);
    }
    state.counters["peak_mb"] = peak;
    g_results[{kind, n}] = figures;
  }
}

BENCHMARK_CAPTURE(BM_Peers, quillbase, kQuillbase)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peers, sqlite_off, kSqliteOff)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peers, sqlite_wal, kSqliteWal)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peers, lmdb_nosync, kLmdb)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The summary ------------------------------------------------------------------

const char* const kPhaseTitles[kPhases] = {"insert", "scan", "look-up", "road", "scan after road"};

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// What the engine is asked to reach in each phase: at most |factor| times
// |peer|'s figure (-1: the best peer's).
struct Target {
  int peer;
  double factor;
};
const Target kTargets[kPhases] = {
    {kSqliteWal, 1.0}, {kLmdb, 1.5}, {kLmdb, 1.5}, {kLmdb, 0.5}, {kLmdb, 1.5}};

// Prints, for every record count that ran for our engine, each phase beside
// the best peer (ours / best), the target, and the peak resident sizes; then
// ours at each count against ours at the next smaller one, per record.
void PrintSummary() {
  std::set<int32_t> counts;
  for (const auto& [key, figures] : g_results) counts.insert(key.second);
  if (counts.empty()) return;
  std::printf(
      "\nEach phase: µs per record (wall clock) and, in brackets, the peak resident MB during "
      "it\nabove what the process held before the engine was made (the generated rows).\n\n");
  std::printf(
      "| engine | records | insert | scan | look-up | road | scan after road | peak RSS |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int32_t n : counts) {
      const auto it = g_results.find({kind, n});
      if (it == g_results.end()) continue;
      std::printf("| %s | %d |", kKindNames[kind], n);
      double peak = 0;
      for (int p = 0; p < kPhases; ++p) {
        std::printf(" %s (%s) |", Fixed(it->second.wall[p], 2).c_str(),
                    Fixed(it->second.peak[p], 0).c_str());
        peak = std::max(peak, it->second.peak[p]);
      }
      std::printf(" %s MB |\n", Fixed(peak, 0).c_str());
    }
  }
  std::printf("\n");
  std::printf("| records | phase | ours | best peer | ours / best | target | met |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int32_t n : counts) {
    const auto ours = g_results.find({kQuillbase, n});
    if (ours == g_results.end()) continue;
    for (int p = 0; p < kPhases; ++p) {
      int best = -1;
      for (int kind = 1; kind < kKinds; ++kind) {
        const auto it = g_results.find({kind, n});
        if (it == g_results.end()) continue;
        if (best < 0 || it->second.wall[p] < g_results[{best, n}].wall[p]) best = kind;
      }
      std::string best_text = "-";
      std::string ratio = "-";
      std::string target = "-";
      std::string met = "-";
      if (best >= 0) {
        const double best_value = g_results[{best, n}].wall[p];
        best_text = Fixed(best_value, 2) + " " + kKindNames[best];
        ratio = Fixed(ours->second.wall[p] / best_value, 2);
      }
      const Target& t = kTargets[p];
      if (const auto peer = g_results.find({t.peer, n}); peer != g_results.end()) {
        const double limit = t.factor * peer->second.wall[p];
        target = "<= " + Fixed(t.factor, 1) + " x " + kKindNames[t.peer] + " = " + Fixed(limit, 2);
        met = ours->second.wall[p] <= limit ? "yes" : "no";
      }
      std::printf("| %d | %s | %s | %s | %s | %s | %s |\n", n, kPhaseTitles[p],
                  Fixed(ours->second.wall[p], 2).c_str(), best_text.c_str(), ratio.c_str(),
                  target.c_str(), met.c_str());
    }
  }
  // Growth: ours per record at each count against the count ten times smaller.
  bool header = false;
  for (int32_t n : counts) {
    const auto big = g_results.find({kQuillbase, n});
    const auto small = g_results.find({kQuillbase, n / 10});
    if (big == g_results.end() || small == g_results.end()) continue;
    if (!header) {
      std::printf("\n| ours | insert | scan | look-up | road | scan after road | within 1.5x |\n");
      std::printf("|---|---|---|---|---|---|---|\n");
      header = true;
    }
    std::printf("| %d / %d |", n, n / 10);
    bool within = true;
    for (int p = 0; p < kPhases; ++p) {
      const double ratio = big->second.wall[p] / small->second.wall[p];
      within = within && ratio <= 1.5;
      std::printf(" %s |", Fixed(ratio, 2).c_str());
    }
    std::printf(" %s |\n", within ? "yes" : "no");
  }
  std::fflush(stdout);
}

// ---- What a commit costs ----------------------------------------------------------

struct RoutineCounts {
  int64_t writes = 0;
  int64_t write_bytes = 0;
  int64_t reads = 0;
  int64_t seeks = 0;
  int64_t flushes = 0;
  int64_t reopens = 0;
  int64_t set_ends = 0;
};
RoutineCounts g_counts;

void BM_CommitSyscalls(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  const std::vector<Row> rows = MakeRows(n, 0);
  const std::vector<Row> rewrites = MakeRows(n, 1);
  for (auto _ : state) {
    try {
      QuillbaseStore store;
      store.Insert(rows);
      g_counts = RoutineCounts{};
      TqbScopedFileRoutines routines;
      routines.Set(&TqbFileRoutines::Write,
                   [](TqbFileInfo* info, int32_t count, const void* buffer) {
                     ++g_counts.writes;
                     g_counts.write_bytes += count;
                     return qbioWrite(info, count, buffer);
                   });
      routines.Set(&TqbFileRoutines::Read, [](TqbFileInfo* info, int32_t count, void* buffer) {
        ++g_counts.reads;
        return qbioRead(info, count, buffer);
      });
      routines.Set(&TqbFileRoutines::Seek, [](TqbFileInfo* info, int64_t offset) {
        ++g_counts.seeks;
        qbioSeek(info, offset);
      });
      routines.Set(&TqbFileRoutines::Flush, [](TqbFileInfo* info) {
        ++g_counts.flushes;
        qbioFlush(info);
      });
      routines.Set(&TqbFileRoutines::Reopen, [](TqbFileInfo* info) {
        ++g_counts.reopens;
        return qbioReopen(info);
      });
      routines.Set(&TqbFileRoutines::SetEndOfFile, [](TqbFileInfo* info, int64_t offset) {
        ++g_counts.set_ends;
        qbioSetEndOfFile(info, offset);
      });
      store.Road(rewrites);
      routines.Restore();
      const double per = static_cast<double>(n);
      state.counters["writes"] = static_cast<double>(g_counts.writes) / per;
      state.counters["write_kb"] = static_cast<double>(g_counts.write_bytes) / 1024.0 / per;
      state.counters["reads"] = static_cast<double>(g_counts.reads) / per;
      state.counters["seeks"] = static_cast<double>(g_counts.seeks) / per;
      state.counters["flushes"] = static_cast<double>(g_counts.flushes) / per;
      state.counters["reopens"] = static_cast<double>(g_counts.reopens) / per;
      state.counters["set_ends"] = static_cast<double>(g_counts.set_ends) / per;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  // The raw calls, each timed on its own over a scratch file.
  const std::filesystem::path dir = FreshFolder("syscalls");
  const std::string path = (dir / "scratch").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  std::vector<uint8_t> page(4096, 0x5A);
  constexpr int kTimes = 200;
  auto timed = [&](auto&& call) {
    return MicrosPerRecord(kTimes, [&] {
      for (int i = 0; i < kTimes; ++i) call(i);
    });
  };
  state.counters["pwrite4k_us"] = timed([&](int i) {
    if (::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % 16) * 4096) < 0) return;
  });
  state.counters["lseek_write4k_us"] = timed([&](int i) {
    ::lseek(fd, static_cast<off_t>(i % 16) * 4096, SEEK_SET);
    if (::write(fd, page.data(), page.size()) < 0) return;
  });
  state.counters["fdatasync_us"] = timed([&](int i) {
    if (::pwrite(fd, page.data(), 1, static_cast<off_t>(i % 16) * 4096) < 0) return;
    ::fdatasync(fd);
  });
  state.counters["fsync_us"] = timed([&](int i) {
    if (::pwrite(fd, page.data(), 1, static_cast<off_t>(i % 16) * 4096) < 0) return;
    ::fsync(fd);
  });
  state.counters["fstat_stat_us"] = timed([&](int) {
    struct stat a;
    struct stat b;
    ::fstat(fd, &a);
    ::stat(path.c_str(), &b);
  });
  ::close(fd);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_CommitSyscalls)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmarks' own main: the file layer's write path that the
// environment asks for (bench_records.h), Google Benchmark's main, then the
// summary of the peer runs and those the other benchmark files registered.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const qbbench::BenchWritePath write_path;
  if (!write_path.error().empty()) {
    std::fprintf(stderr, "%s\n", write_path.error().c_str());
    return 1;
  }
  std::printf("Our engine writes by: %s. Tables in %s.\n",
              platform::WritePathName(platform::CurrentWritePath()), qbbench::TablePlace().c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  qbbench::PrintSummaries();
  return 0;
}
