// The preparation utility's run beside the engine work under it and beside
// SQLite, on the same records.
//
// The table is the one of bench_stores.h ("rows.QBD": an integer key, two
// texts, a memo, a secondary index on the first text), filled with the
// records of bench_records.h drawn with OEM accented letters, so that the
// conversion changes about one character in 16. Four roads convert it, each
// in a child process of its own on a fresh folder, and each ends with the
// same table (checked record by record afterwards, outside the timing):
//   utility      the utility's run through the whole stack, headless: TForm1
//                over the headless view and the headless UI, Start clicked,
//                the client's own entry points, the embedded server in this
//                process; one message box (the completion message) or the
//                road fails. Its safety copy is measured apart as well (the
//                copy made while an engine holds the table, then deleted,
//                as the run does): "copy" is that cost per record, inside
//                the road's figure, and "without copy" the road less it.
//   engine ops   the server engine operations that the utility's requests
//                reach, called directly on TqbServerEngine in the order the
//                requests come (per record: read with a write lock, the
//                memo's length, read and free, its truncation to 0 and write,
//                the modify that frees the lock, the re-read, the bookmark,
//                the next record), each change committing on its own.
//   engine road  the engine road of engine_peers_bench.cpp: a record read
//                with a write lock, its memo rewritten and the record
//                modified in one transaction per record.
// Each road of our engine starts on an engine that opens the table, built and
// closed by another one before: its cache is empty, as the utility's is.
//   SQLite WAL   SQLite (journal_mode=WAL, synchronous=NORMAL) converting as
//                a user would there: each row read, its texts and memo
//                rewritten by one UPDATE in autocommit.
// The engine roads and SQLite write the converted values computed before the
// timing (OEM to ANSI of each text: a table look-up per byte).
//
// Reported per record: "us" (wall clock), "cpu_us", "exchanges" (requests
// that went through the client's comms engine to the server and got a reply;
// 0 where no comms engine is used), "commits" (for our engine: commits that
// wrote pages, i.e. runs of page writes that a commit's reopen of the files
// ends, counted through the file-routine table; for SQLite: its commit
// hook's calls), "page_writes" (our engine: the file routine's writes, each
// the changed part of one page; SQLite: its pages written, the connection's
// SQLITE_DBSTATUS_CACHE_WRITE). The utility's road also reports the requests
// by code (printed in the summary).
//
// Running: QB_BENCH_DIR=/dev/shm qb_bench --benchmark_filter=BM_UtilityRoad
// (1,000, 10,000 and 100,000 records; the CI smoke run takes the 1,000-record
// ones). The summary after the runs puts the four roads side by side.
// Profiling the utility's road: PerfControl's phase "utility" (see
// bench_records.h), e.g. QB_BENCH_PERF_PHASE=utility with perf record's
// control fifos.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_records.h"
#include "bench/bench_stores.h"
#include "client/client_env.h"
#include "client/client_session.h"
#include "client/dbi.h"
#include "client/virt_engine.h"
#include "comms/client_comms_engine.h"
#include "comms/packets.h"
#include "dataset/entry_points.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "foundation/client_configuration.h"
#include "platform/byte_order.h"
#include "platform/code_pages.h"
#include "platform/headless_ui.h"
#include "platform/ui_port.h"
#include "server/storage/file_routines.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"
#include "utility/safety_copy.h"

namespace {

namespace fs = std::filesystem;
using qbbench::Fail;
using qbbench::FreshFolder;
using qbbench::MicrosPerRecord;
using qbbench::PerfControl;
using qbbench::ProcessCpuMicros;
using qbbench::QuillbaseStore;
using qbbench::Row;
using qbbench::SqliteStore;

enum Road { kUtility, kEngineOps, kEngineRoad, kSqlite };
constexpr int kRoads = 4;
const char* const kRoadNames[kRoads] = {"utility, whole stack", "engine ops of its requests",
                                        "engine road", "SQLite WAL"};

// What one road measured, per record.
struct Figures {
  double micros = 0;
  double cpu = 0;
  double exchanges = 0;
  double commits = 0;
  double page_writes = 0;
  double copy_make = 0;     // the utility's safety copy: made
  double copy_discard = 0;  // and deleted
  std::string requests;     // the utility's requests by code ("0x0800 2.00 ...")
  std::string error;        // empty: the road ran and its table was right
};

// ---- Counting ---------------------------------------------------------------------

// Page writes and commits of our engine, through the file-routine table.
struct RoutineCounts {
  int64_t writes = 0;
  int64_t commits = 0;
  bool written = false;  // a write since the last reopen
};
RoutineCounts g_routines;

// Counts while it lives (install it after the engine started: an engine's
// start fills the routine table anew).
class CountedFileRoutines {
 public:
  CountedFileRoutines() {
    g_routines = RoutineCounts{};
    qbFileRoutines.Write = [](TqbFileInfo* info, int32_t count, const void* buffer) {
      ++g_routines.writes;
      g_routines.written = true;
      return qbioWrite(info, count, buffer);
    };
    // A commit ends with a reopen of every file it wrote.
    qbFileRoutines.Reopen = [](TqbFileInfo* info) {
      if (g_routines.written) {
        ++g_routines.commits;
        g_routines.written = false;
      }
      return qbioReopen(info);
    };
  }
  ~CountedFileRoutines() { qbInstallFileRoutines(); }
  CountedFileRoutines(const CountedFileRoutines&) = delete;
  CountedFileRoutines& operator=(const CountedFileRoutines&) = delete;
};

// The replies a client comms engine receives, by code: every request that
// goes out gets one, and a request answered from the reply queue gets none.
class ExchangeCounter {
 public:
  explicit ExchangeCounter(TqbClientCommsEngine& comms) : comms_(comms) {
    comms.Protocol().SetOnReceive(
        [this](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
          if (length >= kqbPacketHeaderSize) {
            const TqbPacketHeader head = qbLoadPacketHeader(data);
            if (head.message_id != qbcmPacketAck && head.first_packet != 0) {
              ++by_code_[head.message_id];
              ++all_;
            }
          }
          return comms_.PacketReceived(id, data, length);
        });
  }
  ~ExchangeCounter() {
    TqbClientCommsEngine& comms = comms_;
    comms.Protocol().SetOnReceive(
        [&comms](TqbBaseCommsProtocol&, uint32_t id, uint8_t* data, size_t length) {
          return comms.PacketReceived(id, data, length);
        });
  }
  ExchangeCounter(const ExchangeCounter&) = delete;
  ExchangeCounter& operator=(const ExchangeCounter&) = delete;

  int64_t All() const { return all_; }
  // "0x0602 1.00 0x0603 1.00 ...": replies of each code per record, for the
  // codes of at least one reply per 100 records (0x00FF: a compound reply).
  std::string ByCode(size_t records) const {
    std::string text;
    for (const auto& [code, count] : by_code_) {
      if (count * 100 < static_cast<int64_t>(records)) continue;
      char item[48];
      std::snprintf(item, sizeof item, "%s0x%04X %.2f", text.empty() ? "" : " ", code,
                    static_cast<double>(count) / static_cast<double>(records));
      text += item;
    }
    return text;
  }

 private:
  TqbClientCommsEngine& comms_;
  std::map<uint32_t, int64_t> by_code_;
  int64_t all_ = 0;
};

// ---- The records ------------------------------------------------------------------

// The records as the conversion leaves them: every text and memo from the
// OEM code page to ANSI.
std::vector<Row> Converted(std::vector<Row> rows) {
  for (Row& row : rows) {
    for (std::string* text : {&row.a, &row.b, &row.memo}) {
      platform::OemToAnsiBuff(text->data(), text->data(), text->size());
    }
  }
  return rows;
}

void ExpectRows(const std::vector<Row>& got, const std::vector<Row>& expected, const char* road) {
  if (got.size() != expected.size()) Fail(std::string(road) + ": records lost or added");
  for (size_t i = 0; i < got.size(); ++i) {
    const Row& g = got[i];
    const Row& e = expected[i];
    if (g.id != e.id || g.a != e.a || g.b != e.b || g.memo != e.memo) {
      Fail(std::string(road) + ": record " + std::to_string(e.id) + " not converted");
    }
  }
}

// Removes a folder when it goes.
class FolderRemover {
 public:
  explicit FolderRemover(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderRemover() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;

 private:
  fs::path folder_;
};

// ---- The roads --------------------------------------------------------------------

// The client's entry points, but DbiInit starts the engine as the program's
// does without a settings file for the server: the benchmark's arguments
// are not the utility's.
DBIResult InitWithoutServerSettings(DBIEnv*) noexcept {
  static const TqbClientEnv env = [] {
    TqbClientEnv e = qbProgramClientEnv();
    e.server_settings_file.reset();
    return e;
  }();
  return qbDbiInitOver(env);
}
const TqbEntryPoints& UtilityEntryPoints() {
  static const TqbEntryPoints table = [] {
    TqbEntryPoints t = qbClientEntryPoints();
    t.DbiInit = &InitWithoutServerSettings;
    return t;
  }();
  return table;
}

// A fresh folder "|name|" holding the table of |rows|, built and closed by an
// engine of its own: every road of our engine starts, as the utility does,
// with an engine that opens the table (its cache empty).
fs::path TableOf(const std::vector<Row>& rows, const std::string& name) {
  const fs::path dir = FreshFolder(name);
  QuillbaseStore store(dir, false);
  store.Insert(rows);
  return dir;
}

Figures RunUtility(const std::vector<Row>& rows, const std::vector<Row>& converted) {
  Figures f;
  const size_t n = rows.size();
  const fs::path dir = TableOf(rows, "utility");
  FolderRemover remove(dir);
  const std::string folder = dir.string() + "/";

  // The safety copy alone, as the run makes it (listed before the open, made
  // while an engine holds the table) and deletes it (the table closed).
  {
    TqbSafetyCopy copy(folder, "rows.QBD");
    copy.PutBack();
    copy.ListFiles();
    {
      QuillbaseStore holder(dir, false, false);
      f.copy_make = MicrosPerRecord(n, [&] { copy.Make(); });
    }
    f.copy_discard = MicrosPerRecord(n, [&] { copy.Discard(); });
  }

  // The program's surroundings: its data folder, no settings for the
  // server, a settings file of its own, the empty login, a headless UI.
  fs::create_directories(dir / "data");
  ::setenv("QB_DATA_DIR", (dir / "data").c_str(), 1);
  ::setenv("QB_SETTINGS_FILE", (dir / "client.ini").c_str(), 1);
  qbClientConfig.user_name.clear();
  qbClientConfig.password.clear();
  qbClientConfig.default_server_name.clear();
  platform::HeadlessUi ui;
  platform::ScopedUi installed(ui);

  TSession session(UtilityEntryPoints());
  session.Open();
  auto* client = dynamic_cast<TQBClientSession*>(qbGlobalEngine()->CurrentSession());
  if (client == nullptr || client->CommsEngine() == nullptr) Fail("utility: no client session");
  {
    TTable table(session);
    TqbHeadlessMainView view;
    view.edit_text = folder + "rows.QBD";
    TForm1 form(view, table);
    form.Edit1Change();
    if (!view.start_enabled) Fail("utility: Start stays disabled");
    ExchangeCounter exchanges(*client->CommsEngine());
    const double cpu_start = ProcessCpuMicros();
    {
      CountedFileRoutines counted;
      PerfControl perf("utility");
      f.micros = MicrosPerRecord(n, [&] { form.btnStartClick(); });
    }
    f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
    f.exchanges = static_cast<double>(exchanges.All()) / static_cast<double>(n);
    f.requests = exchanges.ByCode(n);
    const std::vector<platform::MessageBoxRequest> boxes = ui.Boxes();
    if (boxes.size() != 1 || boxes[0].text != kqbCompletionMessage) {
      Fail("utility: the run did not complete" +
           (boxes.empty() ? std::string() : ": " + boxes.back().text));
    }
  }
  session.Close();
  QuillbaseStore reader(dir, false, false);
  ExpectRows(reader.ReadAll(), converted, "utility");
  return f;
}

// The engine operations of the utility's requests, per record in their
// order: the fetch with a write lock (and the bookmark of its compound
// reply), the memo's length and bytes, its free, its truncation to 0 and its
// write, the modify that frees the lock (with the re-read and bookmark of
// its compound reply), then the next record (and its bookmark).
Figures RunEngineOps(const std::vector<Row>& rows, const std::vector<Row>& converted) {
  Figures f;
  const size_t n = rows.size();
  QuillbaseStore store(TableOf(rows, "engine_ops"), true, false);
  TqbServerEngine& engine = store.Engine();
  const TqbServerDataDict& dictionary = store.Dictionary();
  const uint32_t cursor = store.ScanCursor();
  int32_t bookmark_size = 0;
  engine.Run([&]() -> TqbResult {
    TqbSrCursor* found = nullptr;
    engine.LookupCursor(cursor, found);
    bookmark_size = found->BookmarkSize();
    return kqbResSuccess;
  });
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  std::vector<uint8_t> bookmark(static_cast<size_t>(bookmark_size));
  std::vector<uint8_t> memo;
  const auto check = QuillbaseStore::Check;
  const double cpu_start = ProcessCpuMicros();
  {
    CountedFileRoutines counted;
    f.micros = MicrosPerRecord(n, [&] {
      // First: to the start, the first record and its bookmark.
      check(engine.CursorSetToBegin(cursor), "begin");
      check(engine.RecordGetNext(cursor, kqbLockNone, record), "first");
      check(engine.CursorGetBookmark(cursor, bookmark), "bookmark");
      for (size_t i = 0; i < n; ++i) {
        const Row& row = converted[i];
        check(engine.RecordGet(cursor, kqbLockWrite, record), "read to edit");
        check(engine.CursorGetBookmark(cursor, bookmark), "bookmark");
        const uint32_t number = platform::LoadU32LE(
            record.data() + dictionary.OffsetOfField(QuillbaseStore::kFieldMemo));
        int32_t length = 0;
        check(engine.GetBLOBLength(cursor, number, length), "memo length");
        memo.resize(static_cast<size_t>(length));
        int32_t read = 0;
        check(engine.ReadBLOB(cursor, number, 0, memo, read), "memo read");
        qbbench::Sink(memo.data(), static_cast<size_t>(read));
        const TqbResult freed = engine.FreeBLOB(cursor, number);
        if (freed != kqbResBLOBModified) check(freed, "memo free");
        check(engine.TruncateBLOB(cursor, number, 0), "memo truncate");
        check(
            engine.WriteBLOB(cursor, number, 0,
                             {reinterpret_cast<const uint8_t*>(row.memo.data()), row.memo.size()}),
            "memo write");
        store.WriteText(record, QuillbaseStore::kFieldA, row.a);
        store.WriteText(record, QuillbaseStore::kFieldB, row.b);
        check(engine.RecordModify(cursor, record, true), "modify");
        check(engine.RecordGet(cursor, kqbLockNone, record), "re-read");
        check(engine.CursorGetBookmark(cursor, bookmark), "bookmark");
        // After the last record the fetch finds the end, and the bookmark
        // that its reply carries answers an error, which the client drops.
        const TqbResult next = engine.RecordGetNext(cursor, kqbLockNone, record);
        const TqbResult marked = engine.CursorGetBookmark(cursor, bookmark);
        if (i + 1 < n) {
          check(next, "next");
          check(marked, "bookmark");
        } else if (next != kqbResEndOfTable) {
          Fail("engine ops: no end after the last record");
        }
      }
    });
  }
  f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
  ExpectRows(store.ReadAll(), converted, "engine ops");
  return f;
}

Figures RunEngineRoad(const std::vector<Row>& rows, const std::vector<Row>& converted) {
  Figures f;
  const size_t n = rows.size();
  QuillbaseStore store(TableOf(rows, "engine_road"), true, false);
  const double cpu_start = ProcessCpuMicros();
  {
    CountedFileRoutines counted;
    f.micros = MicrosPerRecord(n, [&] { store.Road(converted); });
  }
  f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
  ExpectRows(store.ReadAll(), converted, "engine road");
  return f;
}

int CountCommit(void* commits) {
  ++*static_cast<int64_t*>(commits);
  return 0;  // the commit goes ahead
}

Figures RunSqlite(const std::vector<Row>& rows, const std::vector<Row>& converted) {
  Figures f;
  const size_t n = rows.size();
  SqliteStore store(true);
  store.Insert(rows);
  sqlite3* db = store.Database();
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
  int64_t commits = 0;
  sqlite3_commit_hook(db, CountCommit, &commits);
  const double cpu_start = ProcessCpuMicros();
  f.micros = MicrosPerRecord(n, [&] { store.Road(converted); });
  f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  f.commits = static_cast<double>(commits) / static_cast<double>(n);
  f.page_writes = static_cast<double>(current) / static_cast<double>(n);

  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, a, b, memo FROM rows ORDER BY id", -1, &read, nullptr) !=
      SQLITE_OK) {
    Fail("sqlite: read back");
  }
  std::vector<Row> got;
  while (sqlite3_step(read) == SQLITE_ROW) {
    Row row;
    row.id = sqlite3_column_int(read, 0);
    std::string* texts[] = {&row.a, &row.b, &row.memo};
    for (int c = 1; c <= 3; ++c) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(read, c));
      texts[c - 1]->assign(bytes, static_cast<size_t>(sqlite3_column_bytes(read, c)));
    }
    got.push_back(std::move(row));
  }
  sqlite3_finalize(read);
  ExpectRows(got, converted, "SQLite");
  return f;
}

Figures RunRoad(Road road, int32_t n) {
  Figures f;
  try {
    const std::vector<Row> rows = qbbench::MakeRows(n, 0, true);
    const std::vector<Row> converted = Converted(rows);
    switch (road) {
      case kUtility:
        f = RunUtility(rows, converted);
        break;
      case kEngineOps:
        f = RunEngineOps(rows, converted);
        break;
      case kEngineRoad:
        f = RunEngineRoad(rows, converted);
        break;
      case kSqlite:
        f = RunSqlite(rows, converted);
        break;
    }
    if (road != kSqlite) {  // our engine: counted through the file routines
      f.commits = static_cast<double>(g_routines.commits) / static_cast<double>(n);
      f.page_writes = static_cast<double>(g_routines.writes) / static_cast<double>(n);
    }
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

// RunRoad in a child process of its own (a fresh process: the embedded
// server, the engine's global state and the memory start anew); the figures
// come back through a pipe as text.
Figures RunInChild(Road road, int32_t n) {
  bool ok = false;
  const std::string message = qbbench::RunInChildProcess(
      [&] {
        const Figures got = RunRoad(road, n);
        std::ostringstream out;
        out.precision(17);
        out << got.micros << ' ' << got.cpu << ' ' << got.exchanges << ' ' << got.commits << ' '
            << got.page_writes << ' ' << got.copy_make << ' ' << got.copy_discard << '\n'
            << got.requests << '\n'
            << got.error << '\n';
        return out.str();
      },
      ok);
  Figures f;
  std::istringstream in(message);
  in >> f.micros >> f.cpu >> f.exchanges >> f.commits >> f.page_writes >> f.copy_make >>
      f.copy_discard;
  std::getline(in, f.requests);  // the rest of the first line
  std::getline(in, f.requests);
  std::getline(in, f.error);
  if (!in || !ok) {
    if (f.error.empty()) f.error = "the run died";
  }
  return f;
}

// ---- The benchmark and its summary ------------------------------------------------

std::map<std::pair<int, int32_t>, Figures> g_figures;

void BM_UtilityRoad(benchmark::State& state, Road road) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    const Figures f = RunInChild(road, n);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    state.counters["us"] = f.micros;
    state.counters["cpu_us"] = f.cpu;
    state.counters["exchanges"] = f.exchanges;
    state.counters["commits"] = f.commits;
    state.counters["page_writes"] = f.page_writes;
    if (road == kUtility) {
      state.counters["copy_us"] = f.copy_make + f.copy_discard;
      state.counters["us_without_copy"] = f.micros - f.copy_make - f.copy_discard;
    }
    g_figures[{road, n}] = f;
  }
}

BENCHMARK_CAPTURE(BM_UtilityRoad, utility, kUtility)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, engine_ops, kEngineOps)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, engine_road, kEngineRoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, sqlite_wal, kSqlite)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The four roads side by side for every record count that ran, then the
// utility's safety copy and its requests by code.
void PrintUtilityRoadSummary() {
  if (g_figures.empty()) return;
  std::map<int32_t, bool> counts;
  for (const auto& [key, figures] : g_figures) counts[key.second] = true;
  std::printf(
      "\nThe utility's road: per record, µs (wall clock) / exchanges / commits / page "
      "writes.\n\n| records |");
  for (const char* name : kRoadNames) std::printf(" %s |", name);
  std::printf("\n|---|---|---|---|---|\n");
  for (const auto& [n, unused] : counts) {
    std::printf("| %d |", n);
    for (int road = 0; road < kRoads; ++road) {
      const auto it = g_figures.find({road, n});
      if (it == g_figures.end()) {
        std::printf(" - |");
        continue;
      }
      const Figures& f = it->second;
      std::printf(" %.2f / %.2f / %.2f / %.2f |", f.micros, f.exchanges, f.commits, f.page_writes);
    }
    std::printf("\n");
  }
  std::printf(
      "\n| records | utility µs | safety copy µs (made + deleted) | utility without "
      "the copy µs | its requests per record by code |\n|---|---|---|---|---|\n");
  for (const auto& [n, unused] : counts) {
    const auto it = g_figures.find({kUtility, n});
    if (it == g_figures.end()) continue;
    const Figures& f = it->second;
    std::printf("| %d | %.2f | %.2f + %.2f | %.2f | %s |\n", n, f.micros, f.copy_make,
                f.copy_discard, f.micros - f.copy_make - f.copy_discard, f.requests.c_str());
  }
  std::fflush(stdout);
}

const int kSummaryRegistered = qbbench::RegisterSummary(PrintUtilityRoadSummary);

}  // namespace
