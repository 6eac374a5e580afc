// Shared mappings of files: protection key, SIGBUS guard, fork generation,
// pages given back.
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {
namespace {

// The protection key of every mapping (-1: none to be had).
int g_key = -1;
std::once_flag g_key_once;

// Incremented in a child after fork: mappings made before it are not the
// child's (they are not inherited). Counted from the first mapping on.
std::atomic<uint64_t> g_generation{1};
std::once_flag g_fork_once;

void OnForkChild() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void WatchForks() {
  std::call_once(g_fork_once, [] { pthread_atfork(nullptr, nullptr, &OnForkChild); });
}

// ---- The measure of memory ----

// /proc/self/statm, open for one thread of one process: a child after fork
// opens its own (the one it inherits names the parent).
struct StatmFile {
  int fd = -1;
  uint64_t generation = 0;
  ~StatmFile() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local StatmFile t_statm;

// Stores in |bytes| the process's resident pages of files and shared memory
// (the third figure of /proc/self/statm), in bytes; false when they cannot
// be read.
bool ResidentFileBytes(size_t& bytes) {
  const uint64_t generation = g_generation.load(std::memory_order_relaxed);
  if (t_statm.fd < 0 || t_statm.generation != generation) {
    if (t_statm.fd >= 0) ::close(t_statm.fd);
    t_statm.fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    t_statm.generation = generation;
    if (t_statm.fd < 0) return false;
  }
  char text[128];
  ssize_t n;
  do {
    n = ::pread(t_statm.fd, text, sizeof text - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text[n] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  unsigned long long shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3) return false;
  bytes = static_cast<size_t>(shared) * FileMapping::PageSize();
  return true;
}

// ---- The SIGBUS guard ----

struct sigaction g_previous_bus;
std::once_flag g_bus_once;
// The copy in progress on this thread: where a fault inside [low, high)
// jumps to.
thread_local sigjmp_buf* t_jump = nullptr;
thread_local const uint8_t* t_low = nullptr;
thread_local const uint8_t* t_high = nullptr;

void OnBus(int signal_number, siginfo_t* info, void* context) {
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (t_jump != nullptr && at >= t_low && at < t_high) siglongjmp(*t_jump, 1);
  if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous_bus.sa_sigaction != nullptr) {
      g_previous_bus.sa_sigaction(signal_number, info, context);
      return;
    }
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(signal_number);
    return;
  }
  // Not ours and nobody else's: the default action. The faulting access
  // runs again on return and ends the process as it would have.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

void InstallBusGuard() {
  std::call_once(g_bus_once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnBus;
    sigemptyset(&action.sa_mask);
    // Not deferred: a jump out of the handler leaves SIGBUS unblocked
    // without saving the signal mask at every copy.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigaction(SIGBUS, &action, &g_previous_bus);
  });
}

}  // namespace

bool FileMapping::Supported() {
  std::call_once(g_key_once, [] { g_key = pkey_alloc(0, PKEY_DISABLE_ACCESS); });
  return g_key >= 0;
}

size_t FileMapping::PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void FileMapping::SetGuard(Guard guard) {
  Unmap();
  guard_ = guard;
}

size_t FileMapping::length() const {
  return generation_ == g_generation.load(std::memory_order_relaxed) ? length_ : 0;
}

bool FileMapping::Reserve(int fd, size_t length) {
  if (generation_ != g_generation.load(std::memory_order_relaxed)) {
    base_ = nullptr;  // made before a fork: not this process's
    length_ = 0;
    ForgetCopied();
  }
  if (length <= length_) return true;
  const bool keyed = guard_ == Guard::kProtectionKey;
  if (keyed && !Supported()) return false;
  WatchForks();
  const size_t page = PageSize();
  const size_t wanted = (std::max(length, 2 * length_) + page - 1) / page * page;
  size_t resident = resident_base_;
  if (base_ == nullptr && !ResidentFileBytes(resident)) return false;
  try {
    copied_.resize((wanted / page + 63) / 64);
  } catch (const std::bad_alloc&) {
    Unmap();
    return false;
  }
  void* mapped = base_ == nullptr ? ::mmap(nullptr, wanted, PROT_NONE, MAP_SHARED, fd, 0)
                                  : ::mremap(base_, length_, wanted, MREMAP_MAYMOVE);
  if (mapped == MAP_FAILED) {
    Unmap();
    return false;
  }
  auto* start = static_cast<uint8_t*>(mapped);
  const size_t kept = base_ == nullptr ? 0 : length_;
  const int protection =
      keyed ? pkey_mprotect(start + kept, wanted - kept, PROT_READ | PROT_WRITE, g_key)
            : ::mprotect(start + kept, wanted - kept, PROT_READ | PROT_WRITE);
  if (protection != 0 || ::madvise(start + kept, wanted - kept, MADV_DONTFORK) != 0) {
    ::munmap(start, wanted);
    base_ = nullptr;
    length_ = 0;
    ForgetCopied();
    return false;
  }
  InstallBusGuard();
  if (base_ == nullptr) resident_base_ = resident;
  base_ = start;
  length_ = wanted;
  generation_ = g_generation.load(std::memory_order_relaxed);
  return true;
}

bool FileMapping::Copy(size_t offset, const void* data, size_t count) {
  uint8_t* target = base_ + offset;
  const bool keyed = guard_ == Guard::kProtectionKey;
  const size_t fresh = MarkCopied(offset, count);
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    t_jump = nullptr;
    if (keyed) pkey_set(g_key, PKEY_DISABLE_ACCESS);
    return false;
  }
  t_low = target;
  t_high = target + count;
  t_jump = &jump;
  if (keyed) pkey_set(g_key, 0);
  std::memcpy(target, data, count);
  if (keyed) pkey_set(g_key, PKEY_DISABLE_ACCESS);
  t_jump = nullptr;
  ++copies_;
  // Only a page not copied into since the last give-back can have faulted
  // in a folio: the measure is read after those copies alone.
  if (fresh == 0) return true;
  size_t resident = 0;
  if (!ResidentFileBytes(resident)) {
    GiveBack();
  } else if (resident >= resident_base_ + kResidentBudget) {
    // Copies per page are judged over the pages before this copy's own,
    // which have had their chance to be copied into again.
    if (resident - resident_base_ > copied_count_ * kLargeFault ||
        copies_ - 1 < (copied_count_ - fresh) * kLeastCopiesPerPage) {
      wasteful_ = true;
    }
    GiveBack();
  }
  return true;
}

size_t FileMapping::MarkCopied(size_t offset, size_t count) {
  const size_t page = PageSize();
  const size_t first = offset / page;
  const size_t end = (offset + count + page - 1) / page;
  size_t fresh = 0;
  for (size_t p = first; p < end; ++p) {
    uint64_t& word = copied_[p / 64];
    const uint64_t bit = uint64_t{1} << (p % 64);
    if ((word & bit) == 0) {
      word |= bit;
      ++fresh;
    }
  }
  if (fresh != 0) {
    copied_count_ += fresh;
    copied_low_ = std::min(copied_low_, first);
    copied_high_ = std::max(copied_high_, end);
  }
  return fresh;
}

void FileMapping::GiveBack() {
  if (copied_low_ < copied_high_) {
    // Only the process's mapping of the pages goes: for a shared mapping of
    // a file the data stays in the page cache (pages changed through the
    // mapping are marked dirty as their entries go) and reaches the file
    // as a pwrite's would. A failure (none is expected over a range of the
    // mapping) leaves the pages mapped, which loses no data.
    const size_t page = PageSize();
    ::madvise(base_ + copied_low_ * page, (copied_high_ - copied_low_) * page, MADV_DONTNEED);
    std::fill(copied_.begin() + static_cast<ptrdiff_t>(copied_low_ / 64),
              copied_.begin() + static_cast<ptrdiff_t>((copied_high_ + 63) / 64), 0);
  }
  copied_count_ = 0;
  copies_ = 0;
  copied_low_ = SIZE_MAX;
  copied_high_ = 0;
  // Unreadable: 0, so that the next new page gives back again.
  if (!ResidentFileBytes(resident_base_)) resident_base_ = 0;
}

void FileMapping::ForgetCopied() {
  copied_.clear();
  copied_count_ = 0;
  copies_ = 0;
  copied_low_ = SIZE_MAX;
  copied_high_ = 0;
}

void FileMapping::Unmap() {
  if (base_ != nullptr && generation_ == g_generation.load(std::memory_order_relaxed)) {
    ::munmap(base_, length_);
  }
  base_ = nullptr;
  length_ = 0;
  wasteful_ = false;
  ForgetCopied();
}

}  // namespace platform
