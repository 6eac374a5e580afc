// The preparation utility's run beside the engine work under it and beside
// SQLite, on the same records.
//
// The table is the one of bench_stores.h ("rows.QBD": an integer key, two
// texts, a memo, a secondary index on the first text), filled with the
// records of bench_records.h drawn with OEM accented letters, so that the
// conversion changes about one character in 16. Five roads convert it, each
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
//                memo's length, read and free, its write over the old
//                bytes (converted in place), the modify that frees the lock,
//                the re-read, the bookmark, the next record), each change
//                committing on its own.
//   engine road  the engine road of engine_peers_bench.cpp: a record read
//                with a write lock, its memo rewritten and the record
//                modified in one transaction per record.
// Each road of our engine starts on an engine that opens the table, built and
// closed by another one before: its cache is empty, as the utility's is.
//   SQLite WAL   SQLite (journal_mode=WAL, synchronous=NORMAL) converting as
//                a user would there: each row read, its texts and memo
//                rewritten by one UPDATE in autocommit.
//   window       the utility as the program runs it: its FLTK window
//                (TqbFltkMainView, its message loop and meter) on an X
//                display (DISPLAY, else an Xvfb that the road starts), the
//                session opened by the run itself, Start pressed; also
//                reports the time from Start to the meter's first movement
//                and to the safety copy made, and the longest gap between
//                two runs of the window's message loop.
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
// SQLITE_DBSTATUS_CACHE_WRITE), "mapped_writes" (our engine: writes that
// went through the file layer's mapping), "peak_mb" (the road's peak
// resident size above "held_mb", what its process held when the road began:
// libraries and, but for the utility's roads, the benchmark's own records;
// the table is built before, by an engine that has gone), and for the
// utility's roads "program_mb", the peak resident size of their whole
// process (held_mb + peak_mb: the program's libraries and its run, as the
// program's own process would hold them). The utility's road also reports
// the requests by code (printed in the summary). The label of a road of our
// engine names the file layer's write path that ran (QB_BENCH_WRITE_PATH,
// bench_records.h).
//
// Every road's table is built, then read cold (its files synced and dropped
// from the page cache, as a table at rest; QB_BENCH_COLD=0 leaves them as
// built): SQLite's after a checkpoint that empties its log. The folder is
// QB_BENCH_DIR: a memory file system (/dev/shm) takes the device out of the
// figures, a disk folder (e.g. on ext4) puts them where users keep tables.
//
// BM_UtilityRoadPairs runs the utility's road and the engine ops road in
// pairs, one right after the other, and reports the median of the pairs'
// ratios. QB_BENCH_ROAD_RUNS sets the runs of every road (the figures of the
// median run are reported) and the pairs (at least 3).
//
// BM_UtilityRoadCards and BM_UtilityRoadLargeMemo (one record whose memo
// holds 16 MiB) run the utility's road alone over tables of other shapes
// (see their sections below).
//
// Running: QB_BENCH_DIR=/dev/shm qb_bench --benchmark_filter=BM_UtilityRoad
// (QB_BENCH_WRITE_PATH=mapped or pwrite to choose the write path)
// (1,000, 10,000, 100,000 and 1,000,000 records; a million takes about 10 GB
// of QB_BENCH_DIR while its utility road runs (the table and its safety
// copy), and the benchmark's records take about 3 GB of memory; the CI smoke
// run takes the 1,000-record ones). The summary after the runs puts the roads side by side, and the
// window's road beside the headless one.
// Profiling the utility's road: PerfControl's phase "utility" (see
// bench_records.h), e.g. QB_BENCH_PERF_PHASE=utility with perf record's
// control fifos.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/x.H>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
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
#include "platform/fltk/fltk_loop.h"
#include "platform/headless_ui.h"
#include "platform/ui_port.h"
#include "server/storage/file_routines.h"
#include "utility/conversion_run.h"
#include "utility/fltk/main_window.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"
#include "utility/program_settings.h"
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

enum Road { kUtility, kEngineOps, kEngineRoad, kSqlite, kWindow };
constexpr int kRoads = 5;
const char* const kRoadNames[kRoads] = {"utility, whole stack", "engine ops of its requests",
                                        "engine road", "SQLite WAL", "utility in its window"};

// What one road measured, per record.
struct Figures {
  double micros = 0;
  double cpu = 0;
  double exchanges = 0;
  double commits = 0;
  double page_writes = 0;
  double copy_make = 0;      // the utility's safety copy: made
  double copy_discard = 0;   // and deleted
  // The window's road, ms from Start: to the meter's first movement, to the
  // safety copy made (the meter at the copy's share); the longest gap
  // between two runs of the window's message loop (from Start to the end of
  // the run) and the meter's percent where it ended (-1: at the end).
  double meter_ms = 0;
  double copied_ms = 0;
  double gap_ms = 0;
  double gap_percent = 0;
  double mapped_writes = 0;  // our engine's writes through the mapping, per record
  double peak_mb = 0;        // the road's peak resident size above held_mb
  double held_mb = 0;        // resident before the road: libraries, the benchmark's records
  std::string write_path;    // our engine's write path (empty: SQLite)
  std::string requests;      // the utility's requests by code ("0x0800 2.00 ...")
  std::string error;         // empty: the road ran and its table was right
};

// ---- Counting ---------------------------------------------------------------------

// Page writes and commits of our engine, through the file-routine table,
// and the file layer's writes through its mapping.
struct RoutineCounts {
  int64_t writes = 0;
  int64_t commits = 0;
  int64_t mapped = 0;
  bool written = false;  // a write since the last reopen
};
RoutineCounts g_routines;

// Counts while it lives (install it after the engine started: an engine's
// start fills the routine table anew).
class CountedFileRoutines {
 public:
  CountedFileRoutines() : mapped_start_(platform::MappedWritesForTesting()) {
    g_routines = RoutineCounts{};
    routines_.Set(&TqbFileRoutines::Write,
                  [](TqbFileInfo* info, int32_t count, const void* buffer) {
                    ++g_routines.writes;
                    g_routines.written = true;
                    return qbioWrite(info, count, buffer);
                  });
    // A commit ends with a reopen of every file it wrote.
    routines_.Set(&TqbFileRoutines::Reopen, [](TqbFileInfo* info) {
      if (g_routines.written) {
        ++g_routines.commits;
        g_routines.written = false;
      }
      return qbioReopen(info);
    });
  }
  ~CountedFileRoutines() {
    g_routines.mapped = platform::MappedWritesForTesting() - mapped_start_;
  }
  CountedFileRoutines(const CountedFileRoutines&) = delete;
  CountedFileRoutines& operator=(const CountedFileRoutines&) = delete;

 private:
  int64_t mapped_start_;
  TqbScopedFileRoutines routines_;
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
              // Request codes are 16-bit: counted in place, without a
              // look-up in the road's measured loop.
              if (head.message_id < kCodes) {
                ++by_small_code_[head.message_id];
              } else {
                ++by_code_[head.message_id];
              }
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
    std::map<uint32_t, int64_t> by_code = by_code_;
    for (uint32_t code = 0; code < kCodes; ++code) {
      if (by_small_code_[code] != 0) by_code[code] += by_small_code_[code];
    }
    std::string text;
    for (const auto& [code, count] : by_code) {
      if (count * 100 < static_cast<int64_t>(records)) continue;
      char item[48];
      std::snprintf(item, sizeof item, "%s0x%04X %.2f", text.empty() ? "" : " ", code,
                    static_cast<double>(count) / static_cast<double>(records));
      text += item;
    }
    return text;
  }

 private:
  static constexpr uint32_t kCodes = 0x10000;
  TqbClientCommsEngine& comms_;
  std::vector<int64_t> by_small_code_ = std::vector<int64_t>(kCodes);
  std::map<uint32_t, int64_t> by_code_;  // codes of kCodes and more
  int64_t all_ = 0;
};

// ---- Memory -----------------------------------------------------------------------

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

struct ProgramSurroundings;
// The surroundings of the road that runs (one at a time).
ProgramSurroundings* g_program = nullptr;

// The program's surroundings for a road in |dir|: the client's as the
// program's (qbUtilityClientEnv: the program's page cache ceiling unless
// QB_CACHE_MB names one) but with a data folder of the road's own and no
// settings file for the server (the benchmark's arguments are not the
// utility's; the session starts its engine over them: UtilityEntryPoints),
// a settings file of its own for the client, the empty login, a headless UI
// for the message boxes.
struct ProgramSurroundings {
  explicit ProgramSurroundings(const fs::path& dir) {
    fs::create_directories(dir / "data");
    env.engine_settings.data_folder = (dir / "data").string();
    env.server_settings_file.reset();
    ::setenv("QB_SETTINGS_FILE", (dir / "client.ini").c_str(), 1);
    qbClientConfig.user_name.clear();
    qbClientConfig.password.clear();
    qbClientConfig.default_server_name.clear();
    g_program = this;
  }
  ~ProgramSurroundings() { g_program = nullptr; }
  ProgramSurroundings(const ProgramSurroundings&) = delete;
  ProgramSurroundings& operator=(const ProgramSurroundings&) = delete;

  TqbClientEnv env = qbUtilityClientEnv();
  platform::HeadlessUi ui;
  platform::ScopedUi installed{ui};
};

// The client's entry points, but DbiInit starts the engine over the running
// road's surroundings.
DBIResult InitWithoutServerSettings(DBIEnv*) noexcept {
  if (g_program == nullptr) return kqbResEngineNotInitialized;
  return qbDbiInitOver(g_program->env);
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
// engine of its own, then read cold (ColdFiles): every road of our engine
// starts, as the utility does, with an engine that opens a table at rest
// (its cache empty).
fs::path TableOf(const std::vector<Row>& rows, const std::string& name) {
  const fs::path dir = FreshFolder(name);
  {
    QuillbaseStore store(dir, false);
    store.Insert(rows);
  }
  qbbench::ColdFiles(dir);
  return dir;
}

// The utility's run over the table "rows.QBD" of |dir| (|n| records), with
// its safety copy also measured apart; the table is left converted.
Figures RunUtilityOn(const fs::path& dir, size_t n) {
  Figures f;
  const qbbench::ResidentPeak peak;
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

  ProgramSurroundings program(dir);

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
    const std::vector<platform::MessageBoxRequest> boxes = program.ui.Boxes();
    if (boxes.size() != 1 || boxes[0].text != kqbCompletionMessage) {
      Fail("utility: the run did not complete" +
           (boxes.empty() ? std::string() : ": " + boxes.back().text));
    }
  }
  session.Close();
  f.peak_mb = peak.AboveHeldMb();
  f.held_mb = peak.HeldMb();
  return f;
}

// The records of the utility's roads: made for the table and again for the
// check, so that the process holds none of them during the run and its peak
// resident size is the program's.
std::vector<Row> UtilityRows(int32_t n) {
  return qbbench::MakeRows(n, 0, true);
}

Figures RunUtility(int32_t n) {
  const fs::path dir = TableOf(UtilityRows(n), "utility");
  FolderRemover remove(dir);
  const Figures f = RunUtilityOn(dir, static_cast<size_t>(n));
  QuillbaseStore reader(dir, false, false);
  ExpectRows(reader.ReadAll(), Converted(UtilityRows(n)), "utility");
  return f;
}

// ---- The window's road -------------------------------------------------------------

// An X display for the window: the one DISPLAY names, else a virtual X
// server (Xvfb) that this object starts and ends.
class XDisplay {
 public:
  XDisplay() {
    const char* named = std::getenv("DISPLAY");
    if (named != nullptr && *named != '\0') return;
    int ends[2];
    if (::pipe(ends) != 0) Fail("window: no pipe for Xvfb");
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ends[1]) ::close(fd);
      }
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      const std::string fd = std::to_string(ends[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    if (pid_ < 0) {
      ::close(ends[0]);
      Fail("window: cannot start Xvfb");
    }
    // Xvfb writes its display number and a newline once it accepts clients.
    std::string number;
    pollfd ready{ends[0], POLLIN, 0};
    char c = 0;
    while (::poll(&ready, 1, 10000) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (number.empty()) {
      Stop();
      Fail("window: no display from Xvfb (installed?)");
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~XDisplay() { Stop(); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};


// The program's window, which also tells when a run first lets it process
// its messages, and times the runs of its message loop and the meter's
// movements.
class WatchedWindowView : public TqbFltkMainView {
 public:
  using Clock = std::chrono::steady_clock;

  WatchedWindowView(platform::FltkMessageLoop& loop, std::function<void()> on_first_pump)
      : TqbFltkMainView(loop), loop_(loop), on_first_pump_(std::move(on_first_pump)) {}

  // From now on, times what the run does: call at Start.
  void StartWatch() {
    start_ = Clock::now();
    last_run_ = start_;
    watching_ = true;
  }
  // Ends the watch: call when the run has ended (its message shown).
  void EndWatch() {
    NoteGap(Clock::now(), -1);
    watching_ = false;
  }

  // The program's ProcessMessages (TqbFltkMainView), noting each time the
  // loop ran.
  void ProcessMessages() override {
    if (on_first_pump_) {
      std::function<void()> first = std::move(on_first_pump_);
      on_first_pump_ = nullptr;
      first();
    }
    if (loop_.ProcessPendingEvery(kqbPumpInterval) && watching_) {
      const Clock::time_point now = Clock::now();
      NoteGap(now, Meter().Percent());
      last_run_ = now;
    }
  }
  void SetMeterPercent(int percent) override {
    TqbFltkMainView::SetMeterPercent(percent);
    if (!watching_) return;
    if (percent > 0 && !moved_) moved_ = Clock::now();
    if (percent >= kqbCopyMeterShare && !copied_) copied_ = Clock::now();
  }

  double MeterMs() const { return Ms(moved_); }
  double CopiedMs() const { return Ms(copied_); }
  double GapMs() const { return gap_ms_; }
  int GapPercent() const { return gap_percent_; }

 private:
  void NoteGap(Clock::time_point now, int percent) {
    const double gap = std::chrono::duration<double, std::milli>(now - last_run_).count();
    if (gap > gap_ms_) {
      gap_ms_ = gap;
      gap_percent_ = percent;
    }
  }
  double Ms(const std::optional<Clock::time_point>& at) const {
    return at ? std::chrono::duration<double, std::milli>(*at - start_).count() : -1;
  }

  platform::FltkMessageLoop& loop_;
  std::function<void()> on_first_pump_;
  bool watching_ = false;
  Clock::time_point start_;
  Clock::time_point last_run_;
  std::optional<Clock::time_point> moved_;
  std::optional<Clock::time_point> copied_;
  double gap_ms_ = 0;
  int gap_percent_ = 0;
};

// The utility as the program runs it: its FLTK window and message loop on an
// X display, the session opened by the run's table (as the program's is,
// so the connection falls inside Start), Start pressed. The exchanges,
// commits and page writes are counted from the run's first message
// processing on (during its safety copy, which makes no request and no
// write of the engine's).
Figures RunWindow(int32_t records) {
  Figures f;
  const auto n = static_cast<size_t>(records);
  XDisplay display;
  const fs::path dir = TableOf(UtilityRows(records), "window");
  FolderRemover remove(dir);
  const qbbench::ResidentPeak peak;
  ProgramSurroundings program(dir);
  {
    platform::FltkMessageLoop loop;
    TSession session(UtilityEntryPoints());
    std::optional<ExchangeCounter> exchanges;
    std::optional<CountedFileRoutines> counted;
    {
      TTable table(session);
      WatchedWindowView view(loop, [&] {
        auto* client = dynamic_cast<TQBClientSession*>(qbGlobalEngine()->CurrentSession());
        if (client == nullptr || client->CommsEngine() == nullptr) Fail("window: no client session");
        exchanges.emplace(*client->CommsEngine());
        counted.emplace();
      });
      TForm1 form(view, table);
      view.Bind(form);
      view.Show();
      view.SetEditText(dir.string() + "/rows.QBD");
      form.Edit1Change();
      loop.ProcessPending();  // the window drawn before Start
      if (!view.Start().active()) Fail("window: Start stays disabled");
      const double cpu_start = ProcessCpuMicros();
      {
        PerfControl perf("window");
        f.micros = MicrosPerRecord(n, [&] {
          view.StartWatch();
          view.Start().do_callback();
          view.EndWatch();
        });
      }
      f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
      if (!exchanges) Fail("window: the run reached no record");
      f.meter_ms = view.MeterMs();
      f.copied_ms = view.CopiedMs();
      f.gap_ms = view.GapMs();
      f.gap_percent = view.GapPercent();
      f.exchanges = static_cast<double>(exchanges->All()) / static_cast<double>(n);
      f.requests = exchanges->ByCode(n);
      const std::vector<platform::MessageBoxRequest> boxes = program.ui.Boxes();
      if (boxes.size() != 1 || boxes[0].text != kqbCompletionMessage) {
        Fail("window: the run did not complete" +
             (boxes.empty() ? std::string() : ": " + boxes.back().text));
      }
    }
    counted.reset();
    exchanges.reset();
    session.Close();
  }
  fl_close_display();
  f.peak_mb = peak.AboveHeldMb();
  f.held_mb = peak.HeldMb();
  QuillbaseStore reader(dir, false, false);
  ExpectRows(reader.ReadAll(), Converted(UtilityRows(records)), "window");
  return f;
}

// The engine operations of the utility's requests, per record in their
// order: the fetch with a write lock (and the bookmark of its compound
// reply), the memo's length and bytes, its free, its write over the old
// bytes, the modify that frees the lock (with the re-read and bookmark of
// its compound reply), then the next record (and its bookmark).
Figures RunEngineOps(const std::vector<Row>& rows, const std::vector<Row>& converted) {
  Figures f;
  const size_t n = rows.size();
  const fs::path dir = TableOf(rows, "engine_ops");
  FolderRemover remove(dir);  // after the store has closed it
  const qbbench::ResidentPeak peak;
  QuillbaseStore store(dir, true, false);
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
        // The memo is converted in place: its bytes go over the old ones,
        // its length known from the read.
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
  f.peak_mb = peak.AboveHeldMb();
  f.held_mb = peak.HeldMb();
  ExpectRows(store.ReadAll(), converted, "engine ops");
  return f;
}

Figures RunEngineRoad(const std::vector<Row>& rows, const std::vector<Row>& converted) {
  Figures f;
  const size_t n = rows.size();
  const fs::path dir = TableOf(rows, "engine_road");
  FolderRemover remove(dir);  // after the store has closed it
  const qbbench::ResidentPeak peak;
  QuillbaseStore store(dir, true, false);
  const double cpu_start = ProcessCpuMicros();
  {
    CountedFileRoutines counted;
    f.micros = MicrosPerRecord(n, [&] { store.Road(converted); });
  }
  f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
  f.peak_mb = peak.AboveHeldMb();
  f.held_mb = peak.HeldMb();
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
  if (qbbench::ColdTables()) {
    // At rest: the log emptied into the database, as a closed database's.
    if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      Fail("sqlite: checkpoint");
    }
    qbbench::ColdFiles(store.Folder());
  }
  const qbbench::ResidentPeak peak;
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
  int64_t commits = 0;
  sqlite3_commit_hook(db, CountCommit, &commits);
  const double cpu_start = ProcessCpuMicros();
  f.micros = MicrosPerRecord(n, [&] { store.Road(converted); });
  f.cpu = (ProcessCpuMicros() - cpu_start) / static_cast<double>(n);
  f.peak_mb = peak.AboveHeldMb();
  f.held_mb = peak.HeldMb();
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

// One of the roads that take the records in hand (all but the utility's).
Figures RunRoadWithRows(Road road, int32_t n) {
  const std::vector<Row> rows = qbbench::MakeRows(n, 0, true);
  const std::vector<Row> converted = Converted(rows);
  switch (road) {
    case kEngineOps:
      return RunEngineOps(rows, converted);
    case kEngineRoad:
      return RunEngineRoad(rows, converted);
    default:
      return RunSqlite(rows, converted);
  }
}

Figures RunRoad(Road road, int32_t n) {
  Figures f;
  try {
    f = road == kUtility  ? RunUtility(n)
        : road == kWindow ? RunWindow(n)
                          : RunRoadWithRows(road, n);
    if (road != kSqlite) {  // our engine: counted through the file routines
      f.commits = static_cast<double>(g_routines.commits) / static_cast<double>(n);
      f.page_writes = static_cast<double>(g_routines.writes) / static_cast<double>(n);
      f.mapped_writes = static_cast<double>(g_routines.mapped) / static_cast<double>(n);
      f.write_path = platform::WritePathName(platform::CurrentWritePath());
    }
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

// |run| in a child process of its own (a fresh process: the embedded
// server, the engine's global state and the memory start anew); the figures
// come back through a pipe as text. A child that dies gives an error.
Figures FiguresInChild(const std::function<Figures()>& run) {
  bool ok = false;
  const std::string message = qbbench::RunInChildProcess(
      [&] {
        const Figures got = run();
        std::ostringstream out;
        out.precision(17);
        out << got.micros << ' ' << got.cpu << ' ' << got.exchanges << ' ' << got.commits << ' '
            << got.page_writes << ' ' << got.copy_make << ' ' << got.copy_discard << ' '
            << got.meter_ms << ' ' << got.copied_ms << ' ' << got.gap_ms << ' ' << got.gap_percent
            << ' ' << got.mapped_writes << ' ' << got.peak_mb << ' ' << got.held_mb << '\n'
            << got.write_path << '\n'
            << got.requests << '\n'
            << got.error << '\n';
        return out.str();
      },
      ok);
  Figures f;
  std::istringstream in(message);
  in >> f.micros >> f.cpu >> f.exchanges >> f.commits >> f.page_writes >> f.copy_make >>
      f.copy_discard >> f.meter_ms >> f.copied_ms >> f.gap_ms >> f.gap_percent >> f.mapped_writes >>
      f.peak_mb >> f.held_mb;
  std::getline(in, f.write_path);  // the rest of the first line
  std::getline(in, f.write_path);
  std::getline(in, f.requests);
  std::getline(in, f.error);
  if (!in || !ok) {
    if (f.error.empty()) f.error = "the run died";
  }
  return f;
}

// RunRoad in a child process of its own.
Figures RunInChild(Road road, int32_t n) {
  return FiguresInChild([&] { return RunRoad(road, n); });
}

// ---- The benchmark and its summary ------------------------------------------------

std::map<std::pair<int, int32_t>, Figures> g_figures;

// The counters every road reports: time, CPU time, exchanges per record
// and the peak resident size of the process that ran it.
void ReportFigures(benchmark::State& state, const Figures& f) {
  state.counters["us"] = f.micros;
  state.counters["cpu_us"] = f.cpu;
  state.counters["exchanges"] = f.exchanges;
  state.counters["peak_mb"] = f.peak_mb;
  state.counters["held_mb"] = f.held_mb;
  if (!f.write_path.empty()) {
    state.SetLabel(f.write_path);
    state.counters["mapped_writes"] = f.mapped_writes;
  }
}

// Runs of each road: QB_BENCH_ROAD_RUNS (1 to 99, default 1). A road's
// figures are then those of its median run (by wall clock); on this kind of
// host two runs of one road can differ by a third.
int RoadRuns() {
  const char* text = std::getenv("QB_BENCH_ROAD_RUNS");
  const int runs = text == nullptr ? 1 : std::atoi(text);
  return std::clamp(runs, 1, 99);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

// |road| run |runs| times, each in a child of its own: the figures of the
// median run, with the fastest and slowest wall clock beside them; the
// first error ends the runs.
Figures MedianRun(Road road, int32_t n, int runs, double& low, double& high) {
  std::vector<Figures> all;
  for (int run = 0; run < runs; ++run) {
    all.push_back(RunInChild(road, n));
    if (!all.back().error.empty()) return all.back();
  }
  std::sort(all.begin(), all.end(),
            [](const Figures& a, const Figures& b) { return a.micros < b.micros; });
  low = all.front().micros;
  high = all.back().micros;
  return all[(all.size() - 1) / 2];
}

void BM_UtilityRoad(benchmark::State& state, Road road) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    const int runs = RoadRuns();
    double low = 0;
    double high = 0;
    const Figures f = MedianRun(road, n, runs, low, high);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    ReportFigures(state, f);
    if (runs > 1) {
      state.counters["runs"] = runs;
      state.counters["us_low"] = low;
      state.counters["us_high"] = high;
    }
    state.counters["commits"] = f.commits;
    state.counters["page_writes"] = f.page_writes;
    if (road == kUtility) {
      state.counters["copy_us"] = f.copy_make + f.copy_discard;
      state.counters["us_without_copy"] = f.micros - f.copy_make - f.copy_discard;
    }
    if (road == kWindow) {
      state.counters["meter_ms"] = f.meter_ms;
      state.counters["copied_ms"] = f.copied_ms;
      state.counters["gap_ms"] = f.gap_ms;
    }
    if (road == kUtility || road == kWindow) state.counters["program_mb"] = f.held_mb + f.peak_mb;
    g_figures[{road, n}] = f;
  }
}

BENCHMARK_CAPTURE(BM_UtilityRoad, utility, kUtility)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, engine_ops, kEngineOps)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, engine_road, kEngineRoad)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, sqlite_wal, kSqlite)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UtilityRoad, window, kWindow)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The whole stack over the engine operations it reaches, measured in pairs:
// the utility's road and the engine ops road run one after the other, each
// in a child of its own, QB_BENCH_ROAD_RUNS times (at least 3); "ratio" is
// the median of the pairs' ratios. A pair runs within seconds, so that a
// slow spell of the host weighs on both of its roads; two medians taken
// minutes apart would not share it.
struct PairFigures {
  double ratio = 0;
  double ratio_low = 0;
  double ratio_high = 0;
  double utility = 0;     // median µs per record
  double engine_ops = 0;  // median µs per record
  double without_copy = 0;  // median ratio of the utility less its safety copy
  int runs = 0;
};
std::map<int32_t, PairFigures> g_pairs;

void BM_UtilityRoadPairs(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    const int runs = std::max(3, RoadRuns());
    std::vector<double> ratios, plain, utility, engine_ops;
    std::string error;
    for (int run = 0; run < runs && error.empty(); ++run) {
      const Figures u = RunInChild(kUtility, n);
      const Figures e = u.error.empty() ? RunInChild(kEngineOps, n) : Figures{};
      error = !u.error.empty() ? u.error : e.error;
      if (!error.empty() || e.micros <= 0) break;
      ratios.push_back(u.micros / e.micros);
      plain.push_back((u.micros - u.copy_make - u.copy_discard) / e.micros);
      utility.push_back(u.micros);
      engine_ops.push_back(e.micros);
    }
    if (!error.empty() || ratios.empty()) {
      state.SkipWithError(error.empty() ? "no pair ran" : error.c_str());
      break;
    }
    PairFigures p;
    p.ratio = Median(ratios);
    p.ratio_low = *std::min_element(ratios.begin(), ratios.end());
    p.ratio_high = *std::max_element(ratios.begin(), ratios.end());
    p.utility = Median(utility);
    p.engine_ops = Median(engine_ops);
    p.without_copy = Median(plain);
    p.runs = static_cast<int>(ratios.size());
    state.counters["ratio"] = p.ratio;
    state.counters["ratio_low"] = p.ratio_low;
    state.counters["ratio_high"] = p.ratio_high;
    state.counters["ratio_without_copy"] = p.without_copy;
    state.counters["utility_us"] = p.utility;
    state.counters["engine_ops_us"] = p.engine_ops;
    g_pairs[n] = p;
  }
}

BENCHMARK(BM_UtilityRoadPairs)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PrintPairsSummary() {
  if (g_pairs.empty()) return;
  std::printf(
      "\nThe whole stack over the engine operations, in pairs run back to back (medians):\n\n"
      "| records | pairs | utility µs | engine ops µs | ratio (lowest - highest) | ratio without "
      "the safety copy |\n|---|---|---|---|---|---|\n");
  for (const auto& [n, p] : g_pairs) {
    std::printf("| %d | %d | %.2f | %.2f | %.3f (%.3f - %.3f) | %.3f |\n", n, p.runs, p.utility,
                p.engine_ops, p.ratio, p.ratio_low, p.ratio_high, p.without_copy);
  }
  std::fflush(stdout);
}

const int kPairsSummaryRegistered = qbbench::RegisterSummary(PrintPairsSummary);

// The window's road beside the headless one: its cost over it; the waits
// from Start to the meter's first movement and to the safety copy made; the
// longest gap between two runs of the window's message loop, with the
// meter's percent where it ended.
void PrintWindowSummary(const std::map<int32_t, bool>& counts) {
  std::printf(
      "\n| records | window µs | headless µs | window / headless | Start to the meter's first "
      "movement ms | Start to the copy made ms | longest gap between two runs of the message "
      "loop ms (meter %%) | window's requests per record by code |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (const auto& [n, unused] : counts) {
    const auto window = g_figures.find({kWindow, n});
    if (window == g_figures.end()) continue;
    const auto headless = g_figures.find({kUtility, n});
    const Figures& w = window->second;
    char ratio[64] = "- | -";
    if (headless != g_figures.end() && headless->second.micros > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f | %.2f", headless->second.micros,
                    w.micros / headless->second.micros);
    }
    char where[32] = "at the end";
    if (w.gap_percent >= 0) std::snprintf(where, sizeof where, "%.0f %%", w.gap_percent);
    std::printf("| %d | %.2f | %s | %.1f | %.1f | %.1f (%s) | %s |\n", n, w.micros, ratio,
                w.meter_ms, w.copied_ms, w.gap_ms, where, w.requests.c_str());
  }
}

// The roads side by side for every record count that ran, then the
// utility's safety copy and its requests by code.
void PrintUtilityRoadSummary() {
  if (g_figures.empty()) return;
  std::map<int32_t, bool> counts;
  for (const auto& [key, figures] : g_figures) counts[key.second] = true;
  std::printf(
      "\nThe utility's road: per record, µs (wall clock) / exchanges / commits / page "
      "writes; then the road's peak resident MB above what its process held before it\n"
      "(in brackets: its libraries and, but for the utility's roads, the benchmark's own "
      "records). Tables in %s, %s.\n\n| records |",
      qbbench::TablePlace().c_str(),
      qbbench::ColdTables() ? "read cold" : "read from the page cache as built");
  for (const char* name : kRoadNames) std::printf(" %s |", name);
  std::printf("\n|---|---|---|---|---|---|\n");
  for (const auto& [n, unused] : counts) {
    std::printf("| %d |", n);
    for (int road = 0; road < kRoads; ++road) {
      const auto it = g_figures.find({road, n});
      if (it == g_figures.end()) {
        std::printf(" - |");
        continue;
      }
      const Figures& f = it->second;
      std::printf(" %.2f / %.2f / %.2f / %.2f; %.0f MB (%.0f) |", f.micros, f.exchanges,
                  f.commits, f.page_writes, f.peak_mb, f.held_mb);
    }
    std::printf("\n");
  }
  std::printf(
      "\n| records | our engine's write path | writes through the mapping per record "
      "(utility / engine ops / engine road / window) | the program's peak resident MB "
      "(utility / window) |\n|---|---|---|---|\n");
  for (const auto& [n, unused] : counts) {
    std::string path = "-";
    // "a / b / ...": |value| of each of |roads|, "-" for a road that did not run.
    const auto cells = [&](std::initializer_list<int> roads, double (*value)(const Figures&),
                           const char* format) {
      std::string text;
      for (const int road : roads) {
        if (!text.empty()) text += " / ";
        const auto it = g_figures.find({road, n});
        if (it == g_figures.end()) {
          text += "-";
          continue;
        }
        if (!it->second.write_path.empty()) path = it->second.write_path;
        char item[32];
        std::snprintf(item, sizeof item, format, value(it->second));
        text += item;
      }
      return text;
    };
    const std::string mapped = cells({kUtility, kEngineOps, kEngineRoad, kWindow},
                                     [](const Figures& f) { return f.mapped_writes; }, "%.2f");
    const std::string program = cells(
        {kUtility, kWindow}, [](const Figures& f) { return f.held_mb + f.peak_mb; }, "%.0f");
    std::printf("| %d | %s | %s | %s |\n", n, path.c_str(), mapped.c_str(), program.c_str());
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
  PrintWindowSummary(counts);
  std::fflush(stdout);
}

const int kSummaryRegistered = qbbench::RegisterSummary(PrintUtilityRoadSummary);

// ---- The card shape: 4 KB records with a memo -----------------------------------
//
// The tables users convert are card tables: records of about 4 KB (many
// text fields) with a memo. BM_UtilityRoadCards runs the utility's road
// (whole stack, headless, as above) over such a table, "rows.QBD": an
// integer key, a unique text A (indexed, as the other shape's), a text B and
// kCardTexts texts of kCardTextLength characters, and a memo of 100..2000
// bytes, drawn with OEM letters. Each record is made from its id alone (cuts
// of one pool of letters), so that the table is filled and checked record by
// record and the benchmark holds no copy of it: the peak resident size of
// the child process during the run is then that of the program's run (the
// engine that built the table before it in the same process has gone and
// its freed memory is handed back first). A file's positions are 32-bit, so
// that a file of 4 KB blocks holds at most 2^20 of them: the table keeps its
// records and keys in 8 KB blocks and its memos in a BLOB file of 4 KB
// blocks (a memo over 256 bytes takes a whole block), so that a million
// cards fit.

constexpr int32_t kCardTexts = 15;
constexpr int32_t kCardTextLength = 255;  // bytes with the terminating zero
constexpr int32_t kCardFieldId = 0;
constexpr int32_t kCardFieldA = 1;
constexpr int32_t kCardFieldFirstText = 2;  // B, then the kCardTexts texts
constexpr int32_t kCardFieldMemo = kCardFieldFirstText + 1 + kCardTexts;
constexpr int32_t kCardsPerCommit = 1000;
constexpr int32_t kCardBlockSize = 8192;      // records and keys: two cards a block
constexpr int32_t kCardMemoBlockSize = 4096;  // memos: a segment is a whole block

struct Card {
  int32_t id = 0;
  std::vector<std::string> texts;  // A, B, then the others: by field number - 1
  std::string memo;
};

// 64 KB of letters, OEM ones among them, drawn once from the benchmark's seed.
const std::string& CardPool() {
  static const std::string pool = [] {
    std::string letters;
    for (const Row& row : qbbench::MakeRows(60, 3, true)) letters += row.b + row.memo;
    while (letters.size() < 65536) letters += letters;
    return letters;
  }();
  return pool;
}

// Card |id| as the table holds it before the run (|converted| false) or after.
Card MakeCard(int32_t id, bool converted) {
  const std::string& pool = CardPool();
  const auto cut = [&pool](uint64_t at, size_t length) {
    return pool.substr(static_cast<size_t>(at % (pool.size() - length)), length);
  };
  const auto u = static_cast<uint64_t>(id);
  Card card;
  card.id = id;
  card.texts.push_back(cut(u * 131, 2 + u % 20) + "#" + std::to_string(id));
  card.texts.push_back(cut(u * 257 + 11, 20 + u % 43));
  for (int32_t t = 0; t < kCardTexts; ++t) {
    card.texts.push_back(cut(u * 977 + static_cast<uint64_t>(t) * 4099, kCardTextLength - 1));
  }
  card.memo = cut(u * 7919 + 5, 100 + (u * 31) % 1901);
  if (converted) {
    platform::OemToAnsiBuff(card.memo.data(), card.memo.data(), card.memo.size());
    for (std::string& text : card.texts) {
      platform::OemToAnsiBuff(text.data(), text.data(), text.size());
    }
  }
  return card;
}

// The card table "rows" of a folder, through an engine of its own: built and
// filled, or checked against the converted cards.
class CardTable {
 public:
  CardTable(const fs::path& dir, bool build) {
    uint32_t hash = 0;
    Check(engine_.AttachServer(kClient, "bench", "", hash), "attach");
    Check(engine_.DatabaseOpenNoAlias(kClient, dir.string(), kqbOpenReadWrite, kqbShareShared,
                                      db_),
          "database");
    if (build) {
      TqbServerDataDict dictionary(kCardBlockSize);
      dictionary.NameTable("rows");
      dictionary.DefineFile("Keys", "QBX", kCardBlockSize, qbfileKeys);
      dictionary.DefineFile("Memos", "QBB", kCardMemoBlockSize, qbfileBlobs);
      dictionary.DefineField("Id", "", qbfldInt32, 0, 0, false);
      dictionary.DefineField("A", "", qbfldZStr, 31, 0, false);
      dictionary.DefineField("B", "", qbfldZStr, 63, 0, false);
      for (int32_t t = 0; t < kCardTexts; ++t) {
        dictionary.DefineField("T" + std::to_string(t), "", qbfldZStr, kCardTextLength, 0, false);
      }
      dictionary.DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
      const int32_t by_a[] = {kCardFieldA};
      dictionary.DefineCompositeIndex("ByA", "", 0, by_a, true, true, false);
      Check(engine_.BuildTable(db_, false, dictionary, "rows"), "build");
    }
    Check(engine_.OpenTable(db_, "rows", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                            cursor_),
          "open");
    engine_.Run([&]() -> TqbResult {
      TqbSrCursor* cursor = nullptr;
      engine_.LookupCursor(cursor_, cursor);
      dictionary_ = &cursor->Table().Dictionary();
      return kqbResSuccess;
    });
    record_.resize(static_cast<size_t>(dictionary_->RecordByteCount()));
  }
  ~CardTable() {
    engine_.CursorClose(cursor_);
    engine_.DatabaseClose(db_);
    engine_.DetachServer(kClient);
  }
  CardTable(const CardTable&) = delete;
  CardTable& operator=(const CardTable&) = delete;

  // Inserts cards 1..|n|, a commit every kCardsPerCommit.
  void Fill(int32_t n) {
    for (int32_t first = 1; first <= n; first += kCardsPerCommit) {
      uint32_t transaction = 0;
      Check(engine_.StartTransaction(db_, false, transaction), "start");
      for (int32_t id = first; id <= n && id < first + kCardsPerCommit; ++id) {
        const Card card = MakeCard(id, false);
        dictionary_->BlankRecord(record_.data());
        uint8_t bytes[4];
        platform::StoreU32LE(bytes, static_cast<uint32_t>(id));
        dictionary_->WriteFieldValue(kCardFieldId, record_.data(), bytes);
        for (size_t t = 0; t < card.texts.size(); ++t) {
          dictionary_->WriteFieldValue(static_cast<int32_t>(t) + 1, record_.data(),
                                       reinterpret_cast<const uint8_t*>(card.texts[t].c_str()));
        }
        uint32_t number = 0;
        Check(engine_.CreateBLOB(cursor_, number), "memo");
        Check(engine_.WriteBLOB(cursor_, number, 0,
                                {reinterpret_cast<const uint8_t*>(card.memo.data()),
                                 card.memo.size()}),
              "memo write");
        platform::StoreU32LE(bytes, number);
        dictionary_->WriteFieldValue(kCardFieldMemo, record_.data(), bytes);
        Check(engine_.RecordInsert(cursor_, kqbLockNone, record_), "insert");
      }
      Check(engine_.TransactionCommit(transaction), "commit");
    }
  }

  // Fails unless the table holds exactly the converted cards 1..|n|, in order.
  void ExpectConverted(int32_t n) {
    Check(engine_.CursorSetToBegin(cursor_), "begin");
    std::vector<uint8_t> value(kCardTextLength + 1);
    std::vector<uint8_t> memo;
    int32_t id = 0;
    TqbResult r;
    while ((r = engine_.RecordGetNext(cursor_, kqbLockNone, record_)) == kqbResSuccess) {
      const Card card = MakeCard(++id, true);
      bool same = static_cast<int32_t>(platform::LoadU32LE(
                      record_.data() + dictionary_->OffsetOfField(kCardFieldId))) == id;
      for (size_t t = 0; same && t < card.texts.size(); ++t) {
        bool is_null = false;
        std::fill(value.begin(), value.end(), 0);
        dictionary_->ReadFieldValue(static_cast<int32_t>(t) + 1, record_.data(), value.data(),
                                    is_null);
        same = !is_null && card.texts[t] == reinterpret_cast<const char*>(value.data());
      }
      const uint32_t number =
          platform::LoadU32LE(record_.data() + dictionary_->OffsetOfField(kCardFieldMemo));
      int32_t length = 0;
      Check(engine_.GetBLOBLength(cursor_, number, length), "memo length");
      memo.resize(static_cast<size_t>(length));
      int32_t read = 0;
      Check(engine_.ReadBLOB(cursor_, number, 0, memo, read), "memo read");
      same = same && read == length &&
             std::string(memo.begin(), memo.end()) == card.memo;
      if (!same) Fail("cards: card " + std::to_string(id) + " not converted");
    }
    if (r != kqbResEndOfTable || id != n) Fail("cards: cards lost or added");
  }

 private:
  static void Check(TqbResult r, const char* what) { QuillbaseStore::Check(r, what); }
  static constexpr int32_t kClient = 1;
  TqbServerEngine engine_;
  uint32_t db_ = 0;
  uint32_t cursor_ = 0;
  const TqbServerDataDict* dictionary_ = nullptr;
  std::vector<uint8_t> record_;
};

// The utility's road over |n| cards, in the calling (child) process.
Figures RunUtilityOnCards(int32_t n) {
  Figures f;
  try {
    const fs::path dir = FreshFolder("utility_cards");
    FolderRemover remove(dir);
    CardTable(dir, true).Fill(n);
    qbbench::ColdFiles(dir);
    f = RunUtilityOn(dir, static_cast<size_t>(n));
    f.mapped_writes = static_cast<double>(g_routines.mapped) / static_cast<double>(n);
    f.write_path = platform::WritePathName(platform::CurrentWritePath());
    CardTable(dir, false).ExpectConverted(n);
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

std::map<int32_t, Figures> g_card_figures;

void BM_UtilityRoadCards(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    const Figures f = FiguresInChild([n] { return RunUtilityOnCards(n); });
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    ReportFigures(state, f);
    state.counters["copy_us"] = f.copy_make + f.copy_discard;
    g_card_figures[n] = f;
  }
}

BENCHMARK(BM_UtilityRoadCards)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PrintCardRoadSummary() {
  if (g_card_figures.empty()) return;
  std::printf(
      "\nThe utility's road over card tables (4 KB records with a memo), whole stack: per "
      "record; the peak resident MB of the process during the run (held before it + the run's "
      "own). Tables in %s, %s.\n\n| records | µs | cpu µs | exchanges | safety copy µs | "
      "write path (writes through the mapping per record) | peak resident MB |\n"
      "|---|---|---|---|---|---|---|\n",
      qbbench::TablePlace().c_str(),
      qbbench::ColdTables() ? "read cold" : "read from the page cache as built");
  for (const auto& [n, f] : g_card_figures) {
    std::printf("| %d | %.2f | %.2f | %.2f | %.2f | %s (%.2f) | %.1f (%.1f + %.1f) |\n", n,
                f.micros, f.cpu, f.exchanges, f.copy_make + f.copy_discard, f.write_path.c_str(),
                f.mapped_writes, f.held_mb + f.peak_mb, f.held_mb, f.peak_mb);
  }
  std::fflush(stdout);
}

const int kCardSummaryRegistered = qbbench::RegisterSummary(PrintCardRoadSummary);

// ---- One large memo -----------------------------------------------------------------
//
// BM_UtilityRoadLargeMemo runs the utility's road (whole stack, headless, as
// above) over the benchmark's table ("rows.QBD") holding one record whose
// texts are plain and whose memo holds the first argument's MiB (16: the
// largest BLOB the engine keeps) of the cards' letters, OEM ones among
// them: the run reads the memo to find that it changes, then converts it.
// With the second argument 1 the memo is a file BLOB naming "memo.txt"
// beside the table, which holds those bytes (the run makes it an ordinary
// BLOB holding the converted bytes, by way of an unnamed temporary file,
// and never writes the file). Reported:
// the run's time and exchanges (for its one record), and the peak resident
// size of the whole process during the run (held before it + the run's
// own), which is the program's. The memo is made for the table and again
// for the check, so that the process holds no copy of it during the run.

// The large memo of |mib| MiB, as the table holds it before the run
// (|converted| false) or after.
std::string LargeMemo(int32_t mib, bool converted) {
  const std::string& pool = CardPool();
  std::string memo;
  memo.reserve(static_cast<size_t>(mib) << 20);
  for (size_t piece = 0; memo.size() < (static_cast<size_t>(mib) << 20); ++piece) {
    const size_t start = (piece * 131) % pool.size();
    memo.append(pool, start, std::min(pool.size() - start, (static_cast<size_t>(mib) << 20) - memo.size()));
  }
  if (converted) platform::OemToAnsiBuff(memo.data(), memo.data(), memo.size());
  return memo;
}

// The bytes of the file |path|.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Figures RunUtilityOnLargeMemo(int32_t mib, bool file_blob) {
  Figures f;
  try {
    const fs::path dir = FreshFolder("utility_memo");
    FolderRemover remove(dir);
    {
      Row row;
      row.id = 1;
      row.a = "plain";
      row.b = "a plain text";
      row.memo = LargeMemo(mib, false);
      if (file_blob) {
        std::ofstream(dir / "memo.txt", std::ios::binary) << row.memo;
        row.memo.clear();
      }
      QuillbaseStore store(dir, false);
      store.Insert({row});
      if (file_blob) {
        // The record's memo becomes a file BLOB naming memo.txt.
        TqbServerEngine& engine = store.Engine();
        const uint32_t cursor = store.ScanCursor();
        std::vector<uint8_t> record(static_cast<size_t>(store.Dictionary().RecordByteCount()));
        uint32_t number = 0;
        QuillbaseStore::Check(engine.CursorSetToBegin(cursor), "begin");
        QuillbaseStore::Check(engine.RecordGetNext(cursor, kqbLockWrite, record), "record");
        QuillbaseStore::Check(engine.AddFileBLOB(cursor, "memo.txt", number), "file BLOB");
        uint8_t bytes[4];
        platform::StoreU32LE(bytes, number);
        store.Dictionary().WriteFieldValue(QuillbaseStore::kFieldMemo, record.data(), bytes);
        QuillbaseStore::Check(engine.RecordModify(cursor, record, true), "modify");
      }
    }
    qbbench::ColdFiles(dir);
    f = RunUtilityOn(dir, 1);
    f.mapped_writes = static_cast<double>(g_routines.mapped);
    f.write_path = platform::WritePathName(platform::CurrentWritePath());
    if (file_blob && FileText(dir / "memo.txt") != LargeMemo(mib, false)) {
      Fail("large memo: its file was written");
    }
    QuillbaseStore reader(dir, false, false);
    const std::vector<Row> rows = reader.ReadAll();
    if (file_blob) fs::remove(dir / "memo.txt");  // the memo no longer follows it
    if (rows.size() != 1 || rows[0].a != "plain" || rows[0].b != "a plain text" ||
        rows[0].memo != LargeMemo(mib, true)) {
      Fail("large memo: not converted");
    }
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

std::map<std::pair<int32_t, bool>, Figures> g_memo_figures;

void BM_UtilityRoadLargeMemo(benchmark::State& state) {
  const auto mib = static_cast<int32_t>(state.range(0));
  const bool file_blob = state.range(1) != 0;
  for (auto _ : state) {
    const Figures f = FiguresInChild([=] { return RunUtilityOnLargeMemo(mib, file_blob); });
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    ReportFigures(state, f);
    state.counters["program_mb"] = f.held_mb + f.peak_mb;
    g_memo_figures[{mib, file_blob}] = f;
  }
}

BENCHMARK(BM_UtilityRoadLargeMemo)
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PrintLargeMemoSummary() {
  if (g_memo_figures.empty()) return;
  std::printf(
      "\nThe utility's road over one record with a large memo, whole stack: the run's ms, "
      "exchanges and requests by code; the peak resident MB of the process during the run "
      "(held before it + the run's own). Tables in %s, %s.\n\n| memo MiB | kind | ms | "
      "exchanges | requests by code | write path (writes through the mapping) | peak resident "
      "MB |\n|---|---|---|---|---|---|---|\n",
      qbbench::TablePlace().c_str(),
      qbbench::ColdTables() ? "read cold" : "read from the page cache as built");
  for (const auto& [key, f] : g_memo_figures) {
    std::printf("| %d | %s | %.1f | %.0f | %s | %s (%.0f) | %.1f (%.1f + %.1f) |\n", key.first,
                key.second ? "file BLOB" : "ordinary", f.micros / 1000, f.exchanges,
                f.requests.c_str(), f.write_path.c_str(), f.mapped_writes, f.held_mb + f.peak_mb,
                f.held_mb, f.peak_mb);
  }
  std::fflush(stdout);
}

const int kLargeMemoSummaryRegistered = qbbench::RegisterSummary(PrintLargeMemoSummary);

}  // namespace
