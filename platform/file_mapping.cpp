// Shared mappings of files: protection key, SIGBUS guard, fork generation.
#include "platform/file_mapping.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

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
  }
  if (length <= length_) return true;
  const bool keyed = guard_ == Guard::kProtectionKey;
  if (keyed && !Supported()) return false;
  WatchForks();
  const size_t page = PageSize();
  const size_t wanted = (std::max(length, 2 * length_) + page - 1) / page * page;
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
    return false;
  }
  InstallBusGuard();
  base_ = start;
  length_ = wanted;
  generation_ = g_generation.load(std::memory_order_relaxed);
  return true;
}

bool FileMapping::Copy(size_t offset, const void* data, size_t count) {
  uint8_t* target = base_ + offset;
  const bool keyed = guard_ == Guard::kProtectionKey;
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
  return true;
}

void FileMapping::Unmap() {
  if (base_ != nullptr && generation_ == g_generation.load(std::memory_order_relaxed)) {
    ::munmap(base_, length_);
  }
  base_ = nullptr;
  length_ = 0;
}

}  // namespace platform
