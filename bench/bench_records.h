// What the benchmarks share: the records they store, their folders, a sink
// that keeps every read, and the timing and profiling helpers.
//
// One generator makes every engine's data from one seed: an integer key, two
// text fields of up to 31 and 63 bytes (the first unique: a look-up by it
// finds one record), and a memo of 100..2000 bytes. Round 0 gives the
// originals, round 1 the road's new values of the same records (same ids).
// With |oem_letters| the texts also draw OEM (code page 437) accented
// letters, as the tables the preparation utility converts hold them.
#ifndef QB_BENCH_BENCH_RECORDS_H_
#define QB_BENCH_BENCH_RECORDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace qbbench {

inline constexpr uint32_t kSeed = 20261216;

struct Row {
  int32_t id = 0;
  std::string a;     // 8..31 bytes, unique (the secondary key)
  std::string b;     // 20..63 bytes
  std::string memo;  // 100..2000 bytes
};

// |n| records with ids 1..n; see above for |round| and |oem_letters|.
std::vector<Row> MakeRows(int32_t n, uint32_t round, bool oem_letters = false);

// The order of the look-ups: every index 0..n-1 once, shuffled with the seed.
std::vector<size_t> LookupOrder(size_t n);

// A fresh, empty folder "qb_peers_<pid>_<name>" in $QB_BENCH_DIR when it is
// set (e.g. /dev/shm, to take the device out of the figures), else in the
// temporary folder; its canonical path.
std::filesystem::path FreshFolder(const std::string& name);

// Where the tables are: "<folder> (<file system>)", e.g. "/dev/shm (tmpfs)"
// or "/work/benchtmp (ext4)", for the summaries.
std::string TablePlace();

// True unless QB_BENCH_COLD is "0": a road's table is then read cold, its
// files dropped from the page cache after they are built (ColdFiles).
bool ColdTables();
// Forces every file of |folder| to the device and drops its pages from the
// page cache (fsync, then posix_fadvise POSIX_FADV_DONTNEED), so that the
// next reads come from the device, as those of a table at rest do; on a
// memory file system (tmpfs) there is no device and nothing is dropped. Does
// nothing when ColdTables() is false.
void ColdFiles(const std::filesystem::path& folder);

// The file layer's write path that QB_BENCH_WRITE_PATH asks for, kept for
// the life of the object (and of the children forked meanwhile): "mapped"
// (pages written again copied through the mapping, guarded by a protection
// key where the machine has them, else without a guard), "pwrite" (pwrite
// alone), "auto" or unset (the program's own choice). |error| names a value
// that is none of these (nothing is then chosen).
class BenchWritePath {
 public:
  BenchWritePath();
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::ScopedWritePathForTesting> chosen_;
  std::string error_;
};

// Throws std::runtime_error(|what|): a workload that fails.
[[noreturn]] void Fail(const std::string& what);

// Adds |n| bytes at |p| to a checksum, so that the compiler keeps every read.
void Sink(const void* p, size_t n);
// Adds a number to the same checksum.
void SinkValue(uint64_t value);

// Runs |work| once; the wall-clock microseconds it took divided by |n|.
template <typename Work>
double MicrosPerRecord(size_t n, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(n);
}

// The process's CPU time so far, in microseconds.
double ProcessCpuMicros();

// The process's resident sizes in MB, read from /proc/self/status: "VmRSS"
// (now) or "VmHWM" (the peak); 0 when unknown.
double StatusMegabytes(const char* field);

// Sets the peak resident size (VmHWM) back to the current one, so that the
// next reading is the peak of what runs in between.
void ResetPeakRss();

// Watches the peak resident size of what runs while it lives: made, it hands
// freed heap memory back to the system (what an engine that built a table
// kept), sets the peak back and notes the size the process holds (its
// libraries and the benchmark's own records).
class ResidentPeak {
 public:
  ResidentPeak();
  // MB resident when the watch began.
  double HeldMb() const { return held_mb_; }
  // MB of the peak since the watch began above what was held then.
  double AboveHeldMb() const;

 private:
  double held_mb_ = 0;
};

// The summaries printed after every benchmark has run: each benchmark file
// may register one (at static initialisation); PrintSummaries prints them in
// the order they were registered. RegisterSummary returns a dummy value.
int RegisterSummary(void (*print)());
void PrintSummaries();

// Runs |body| in a child process of its own (a fresh process: memory first
// touched, the engine's global state anew, a peak resident size of its own)
// and answers the text it returned, passed back through a pipe. |ok| is
// false when the pipe or the fork failed or the child did not exit with 0
// (the text may then be short or empty). The child stays on the processor
// it starts on (QB_BENCH_PIN=0: it may move): on a virtual machine a run
// that the scheduler moves between processors took up to half as long
// again as one that stayed, which drowned the differences measured.
std::string RunInChildProcess(const std::function<std::string()>& body, bool& ok);

// Profiling one phase: with QB_BENCH_PERF_CTL="<control fifo>,<ack fifo>"
// (perf record -D -1 --control=fifo:<control fifo>,<ack fifo> -- qb_bench
// ...) and QB_BENCH_PERF_PHASE naming a phase ("4road"), perf counts only
// while an object made with that phase's name lives.
class PerfControl {
 public:
  explicit PerfControl(const std::string& phase);
  ~PerfControl();
  PerfControl(const PerfControl&) = delete;
  PerfControl& operator=(const PerfControl&) = delete;

 private:
  void Send(const char* command);
  std::string control_;
  std::string ack_;
};

}  // namespace qbbench

#endif  // QB_BENCH_BENCH_RECORDS_H_
