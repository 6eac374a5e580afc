// What the benchmarks share.
#include "bench/bench_records.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>

#include "platform/file_mapping.h"

namespace qbbench {
namespace {

// Keeps checksums so that the compiler keeps every read.
uint64_t g_sink = 0;

// The order of draws is part of the data: an added or moved draw changes every later text of the
// round. The share roll takes place only with |oem_letters|.
std::string Letters(std::mt19937& rng, size_t length, bool oem_letters) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  // Code page 437: c cedilla, u diaeresis, e acute, a circumflex, a diaeresis,
  // a grave, e grave, n tilde, N tilde.
  static const char kOem[] = "\x80\x81\x82\x83\x84\x85\x8A\xA4\xA5";
  // The bounds are inclusive and sizeof counts the closing zero byte, hence the 2: kOem has 9
  // letters and sizeof 10, so its picks run 0..8.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::uniform_int_distribution<size_t> pick_oem(0, sizeof kOem - 2);
  // About one character in 16 is an OEM letter when they are wanted.
  std::uniform_int_distribution<int> oem_share(0, 15);
  std::string s(length, ' ');
  for (char& c : s) {
    c = oem_letters && oem_share(rng) == 0 ? kOem[pick_oem(rng)] : kAlphabet[pick(rng)];
  }
  return s;
}

// The list is made at its first use, so a file can register during static initialisation whichever
// file is initialised first.
std::vector<void (*)()>& Summaries() {
  static std::vector<void (*)()> summaries;
  return summaries;
}

}  // namespace

int RegisterSummary(void (*print)()) {
  Summaries().push_back(print);
  return 0;
}

void PrintSummaries() {
  for (void (*print)() : Summaries()) print();
}

std::vector<Row> MakeRows(int32_t n, uint32_t round, bool oem_letters) {
  // A generator per round makes round 1 the same whether or not round 0 was made before it.
  std::mt19937 rng(kSeed + round);
  std::uniform_int_distribution<size_t> a_len(2, 24);
  std::uniform_int_distribution<size_t> b_len(20, 63);
  std::uniform_int_distribution<size_t> memo_len(100, 2000);
  std::vector<Row> rows(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    Row& r = rows[static_cast<size_t>(i)];
    // '#' is in neither alphabet, so the digits after it tell two records apart even when their
    // prefixes match. A prefix of 24 letters and the '#' leave 6 of the 31 bytes: six digits in
    // round 0, or five digits and the "r".
    r.id = i + 1;
    // A random prefix and the id make the value unique in at most 31 bytes.
    r.a = Letters(rng, a_len(rng), oem_letters) + "#" + std::to_string(r.id) +
          (round != 0 ? "r" : "");
    r.b = Letters(rng, b_len(rng), oem_letters);
    r.memo = Letters(rng, memo_len(rng), oem_letters);
  }
  return rows;
}

std::vector<size_t> LookupOrder(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937 rng(kSeed + 7);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// The same name twice in one process gives the same path, and the second call empties it, so
// stores alive together need different names. A forked child has its own process id and so its own
// folder.
std::filesystem::path FreshFolder(const std::string& name) {
  const char* base = std::getenv("QB_BENCH_DIR");
  const std::filesystem::path dir =
      (base != nullptr && *base != '\0' ? std::filesystem::path(base)
                                        : std::filesystem::temp_directory_path()) /
      ("qb_peers_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::filesystem::canonical(dir);
}

std::string TablePlace() {
  const char* base = std::getenv("QB_BENCH_DIR");
  const std::string folder = base != nullptr && *base != '\0'
                                 ? std::string(base)
                                 : std::filesystem::temp_directory_path().string();
  struct statfs fs {};
  // A folder that cannot be examined is shown without a kind. ext2 and ext3 share ext4's magic
  // number and show as ext4.
  if (::statfs(folder.c_str(), &fs) != 0) return folder;
  const char* kind = fs.f_type == TMPFS_MAGIC         ? "tmpfs"
                     : fs.f_type == EXT4_SUPER_MAGIC  ? "ext4"
                     : fs.f_type == BTRFS_SUPER_MAGIC ? "btrfs"
                     : fs.f_type == XFS_SUPER_MAGIC   ? "xfs"
                                                      : "another file system";
  return folder + " (" + kind + ")";
}

bool ColdTables() {
  const char* text = std::getenv("QB_BENCH_COLD");
  return text == nullptr || std::string_view(text) != "0";
}

void ColdFiles(const std::filesystem::path& folder) {
  if (!ColdTables()) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cold: cannot open " + entry.path().string());
    // The fsync comes first because POSIX_FADV_DONTNEED leaves dirty pages in the cache. A length
    // of 0 means up to the end of the file. The result is kept so that the descriptor is closed
    // before Fail throws.
    const bool done = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    if (!done) Fail("cold: cannot drop " + entry.path().string());
  }
}

BenchWritePath::BenchWritePath() {
  const char* text = std::getenv("QB_BENCH_WRITE_PATH");
  // Unset and empty both leave |chosen_| without a value, as "auto" does. An unknown value does
  // not throw: the caller has to ask error().
  const std::string asked = text == nullptr ? "" : text;
  if (asked == "mapped") {
    chosen_.emplace(platform::FileMapping::Supported() ? platform::WritePath::kGuardedMapping
                                                       : platform::WritePath::kUnguardedMapping);
  } else if (asked == "pwrite") {
    chosen_.emplace(platform::WritePath::kPwrite);
  } else if (!asked.empty() && asked != "auto") {
    error_ = "QB_BENCH_WRITE_PATH is \"" + asked + "\": mapped, pwrite or auto";
  }
}

void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

void Sink(const void* p, size_t n) {
  // Only the length and the last byte go in: 4 bytes ending in 7 add 11. With |n| 0 the pointer is
  // not read, so it may be null.
  g_sink += n;
  if (n > 0) g_sink += static_cast<const uint8_t*>(p)[n - 1];
}

void SinkValue(uint64_t value) {
  g_sink += value;
}

double ProcessCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double StatusMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The colon makes the whole name match. strtod skips the blanks and stops at the unit, so
  // "VmRSS: 2048 kB" gives 2. A file that does not open yields no lines, hence 0.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;  // kB
    }
  }
  return 0;
}

void ResetPeakRss() {
  // The stream is a temporary: the text is flushed and the file closed when the statement ends. If
  // the kernel refuses, VmHWM keeps its older peak.
  std::ofstream("/proc/self/clear_refs") << "5";
}

ResidentPeak::ResidentPeak() {
  ::malloc_trim(0);
  // The trim has to precede the reading below: freed heap still counted in |held_mb_| would hide
  // as much later growth.
  ResetPeakRss();
  held_mb_ = StatusMegabytes("VmRSS");
}

double ResidentPeak::AboveHeldMb() const {
  return std::max(0.0, StatusMegabytes("VmHWM") - held_mb_);
}

PerfControl::PerfControl(const std::string& phase) {
  const char* fifos = std::getenv("QB_BENCH_PERF_CTL");
  const char* wanted = std::getenv("QB_BENCH_PERF_PHASE");
  // Returning here leaves |control_| empty, which turns the destructor's Send into a no-op too.
  if (fifos == nullptr || wanted == nullptr || phase != wanted) return;
  const std::string both(fifos);
  const size_t comma = both.find(',');
  control_ = both.substr(0, comma);
  if (comma != std::string::npos) ack_ = both.substr(comma + 1);
  Send("enable");
}

PerfControl::~PerfControl() {
  Send("disable");
}

void PerfControl::Send(const char* command) {
  if (control_.empty()) return;
  // The stream closes with this statement, so the command is out before the answer is awaited.
  // Waiting for that line keeps the measured work from starting before perf has answered.
  std::ofstream(control_) << command << "\n" << std::flush;
  if (!ack_.empty()) {
    std::ifstream ack(ack_);
    std::string reply;
    std::getline(ack, reply);
  }
}

std::string RunInChildProcess(const std::function<std::string()>& body, bool& ok) {
  ok = false;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::string();
  // Text still in the stdio buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const char* pin = std::getenv("QB_BENCH_PIN");
    const int cpu = ::sched_getcpu();
    // Only the child is pinned; the parent keeps its own mask. Threads that |body| starts inherit
    // the single processor.
    if ((pin == nullptr || std::string_view(pin) != "0") && cpu >= 0) {
      cpu_set_t only;
      CPU_ZERO(&only);
      CPU_SET(cpu, &only);
      ::sched_setaffinity(0, sizeof only, &only);  // unpinned when refused
    }
    const std::string message = body();
    size_t done = 0;
    // A write to a pipe may take fewer bytes than asked, so the rest is offered again.
    while (done < message.size()) {
      const ssize_t w = ::write(pipe_ends[1], message.data() + done, message.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  if (child < 0) {
    ::close(pipe_ends[0]);
    return std::string();
  }
  std::string message;
  char buffer[4096];
  ssize_t got = 0;
  // End of file comes only when every write end is closed, so the parent had to close its own
  // first. Reading precedes waitpid because a text larger than the pipe holds would block the
  // child while the parent waited for it.
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    message.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal fails the first test, whatever text it sent.
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return message;
}

}  // namespace qbbench
