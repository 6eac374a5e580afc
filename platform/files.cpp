// Windows-style files over POSIX descriptors, flock and renameat2.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/file_names.h"
#include "platform/random_source.h"

namespace platform {
namespace {

// Largest transfer handed to one read or write call.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// The folder part of a resolved path ("" for a bare name, "/" for the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name for I/O: the resolved path and whether it exists. Fails with 3 for
// an empty name, 123 for a name with a 0 byte or one that is ambiguous.
int Resolve(std::string_view name, std::string& path, bool& exists) {
  if (name.empty()) return kErrorPathNotFound;
  if (name.find('\0') != std::string_view::npos) return kErrorInvalidName;
  ResolvedPath resolved = ResolvePath(name);
  if (resolved.status == ResolveStatus::kAmbiguous) return kErrorInvalidName;
  exists = resolved.status == ResolveStatus::kExists;
  path = std::move(resolved.path);
  return kErrorSuccess;
}

// The error for a resolved path that does not exist: 2 when its folder
// exists, else 3.
int MissingError(const std::string& path) {
  return IsFolder(FolderOf(path)) ? kErrorFileNotFound : kErrorPathNotFound;
}

// The error for a descriptor call that failed with |err|: a valid descriptor
// that lacks the access asked for gives 5 (as Windows reports a write to a
// read-only handle), an invalid one 6.
int DescriptorError(int handle, int err) {
  if (err == EBADF || err == EINVAL) {
    const int flags = fcntl(handle, F_GETFL);
    if (flags == -1) return kErrorInvalidHandle;
    if ((flags & O_ACCMODE) == O_RDONLY) return kErrorAccessDenied;
  }
  return Win32ErrorFromErrno(err);
}

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

int FlockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r == -1 && errno == EINTR);
  return r;
}

// Closes |fd| keeping errno as it was.
void CloseQuietly(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Holds an exclusive lock on an existing file for as long as it lives, so
// that no open may take it meanwhile. |held| is false when another open
// holds the file. A file that cannot be opened for the probe (no read
// access, a folder) is not probed.
class ExclusiveProbe {
 public:
  explicit ExclusiveProbe(const std::string& path) {
    fd_ = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ != -1 && FlockRetrying(fd_, LOCK_EX | LOCK_NB) == -1) {
      held_by_other_ = errno == EWOULDBLOCK;
    }
  }
  ~ExclusiveProbe() {
    if (fd_ != -1) ::close(fd_);
  }
  ExclusiveProbe(const ExclusiveProbe&) = delete;
  ExclusiveProbe& operator=(const ExclusiveProbe&) = delete;
  bool held_by_other() const { return held_by_other_; }

 private:
  int fd_ = -1;
  bool held_by_other_ = false;
};

int WriteAll(int fd, const char* data, size_t count, size_t& done) {
  done = 0;
  while (done < count) {
    const size_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t n = ::write(fd, data + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DescriptorError(fd, errno);
    }
    if (n == 0) return kErrorDiskFull;
    done += static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

// Opens the regular file |path| with |flags| (O_CREAT to create it),
// empties it when |empty| says so, writes |bytes|, closes. No symbolic link
// in the place of |path| is followed, and nothing but a regular file is
// written (both 5): only then is it emptied. Never waits in the open (a
// FIFO).
int WriteWhole(const std::string& path, int flags, bool empty, std::string_view bytes) {
  const int fd =
      OpenRetrying(path, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) {
    if (errno == ENOENT) return MissingError(path);
    // A link (ELOOP), or a FIFO that no one reads (ENXIO).
    return errno == ELOOP || errno == ENXIO ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? Win32ErrorFromErrno(errno) : kErrorAccessDenied;
    CloseQuietly(fd);
    return err;
  }
  if (empty && st.st_size > 0) {
    int r;
    do {
      r = ::ftruncate(fd, 0);
    } while (r == -1 && errno == EINTR);
    if (r != 0) {
      const int err = Win32ErrorFromErrno(errno);
      CloseQuietly(fd);
      return err;
    }
  }
  size_t done = 0;
  int err = WriteAll(fd, bytes.data(), bytes.size(), done);
  if (::close(fd) != 0 && err == kErrorSuccess && errno != EINTR) {
    err = Win32ErrorFromErrno(errno);
  }
  return err;
}

// ---- Positions ------------------------------------------------------------------
//
// The position of a handle to a regular file is kept here rather than in the
// descriptor, so that a seek costs no system call and the read or write that
// follows is one positioned call (pread/pwrite) that advances it. A slot holds
// the position, or -1 for a descriptor whose position the system keeps (none
// opened here, or no regular file: those use lseek, read and write as they
// are), and what the mapped writes below need. Slots live in chunks made on
// first need and kept for the life of the process; each is set by OpenFile
// and cleared by CloseFile.
constexpr int kChunkBits = 10;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kChunkCount = 1024;  // descriptors below 2^20

struct HandleSlot {
  std::atomic<int64_t> position{-1};
  int64_t load(std::memory_order order) const { return position.load(order); }
  void store(int64_t value, std::memory_order order) { position.store(value, order); }

  // Writes through a mapping (see Mapped writes below), for a regular file
  // opened here read-write and exclusive.
  bool may_map = false;
  FileMapping mapping;
  int64_t solid = 0;              // bytes from the start known to be there (no hole, no end)
  bool hole_at_solid = false;     // known: a hole (or the end) begins right at |solid|
  std::vector<uint64_t> written;  // a bit per page: written before (the next write maps)
  bool times_owed = false;        // copied into since the times were last set
  bool pwritten = false;          // a pwrite since the times were last set (it set them)

  // Reading ahead (see Reading ahead below).
  int64_t read_end = -1;  // where the last read ended
  int64_t run_start = 0;  // where the run of reads in order that it ended began
  int64_t asked = 0;      // asked of the kernel up to here

  // The file's bytes changed behind the slot: nothing mapped or known.
  void ForgetBytes() {
    mapping.Unmap();
    solid = 0;
    hole_at_solid = false;
    written.clear();
  }
  // A fresh open: position 0, nothing mapped or known; writes by |path|.
  void Start(WritePath path) {
    mapping.SetGuard(path == WritePath::kUnguardedMapping ? FileMapping::Guard::kNoneForTesting
                                                          : FileMapping::Guard::kProtectionKey);
    may_map = path != WritePath::kPwrite;
    solid = 0;
    hole_at_solid = false;
    written.clear();
    times_owed = false;
    pwritten = false;
    read_end = -1;
    run_start = 0;
    asked = 0;
    store(0, std::memory_order_relaxed);
  }
};
std::atomic<HandleSlot*> g_position_chunks[kChunkCount];

// The slot of |fd|, or null when it has none (and |make| is false, or the
// descriptor lies beyond the table).
HandleSlot* PositionOf(int fd, bool make) {
  if (fd < 0) return nullptr;
  const size_t chunk = static_cast<size_t>(fd) >> kChunkBits;
  if (chunk >= kChunkCount) return nullptr;
  HandleSlot* slots = g_position_chunks[chunk].load(std::memory_order_acquire);
  if (slots == nullptr) {
    if (!make) return nullptr;
    auto* fresh = new (std::nothrow) HandleSlot[kChunkSize];
    if (fresh == nullptr) return nullptr;
    if (g_position_chunks[chunk].compare_exchange_strong(slots, fresh,
                                                         std::memory_order_acq_rel)) {
      slots = fresh;
    } else {
      delete[] fresh;  // another thread made it first: |slots| holds that one
    }
  }
  return &slots[static_cast<size_t>(fd) & (kChunkSize - 1)];
}

// The slot of |fd| when this module keeps its position, else null.
HandleSlot* KeptPosition(int fd) {
  HandleSlot* slot = PositionOf(fd, false);
  return slot != nullptr && slot->load(std::memory_order_relaxed) >= 0 ? slot : nullptr;
}

// Starts keeping the position of |fd|, a regular file opened here, at 0;
// its writes take |path| (see Mapped writes) and its reads are read ahead
// here (see Reading ahead). A slot that cannot be had leaves the position
// and the read-ahead to the system.
void KeepPosition(int fd, WritePath path) {
  HandleSlot* slot = PositionOf(fd, true);
  if (slot == nullptr) return;
  slot->Start(path);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

// Copies by reads and writes only (ForceReadWriteCopyForTesting).
std::atomic<bool> g_force_read_write_copy{false};

// The write path a ScopedWritePathForTesting chose (-1: none).
std::atomic<int> g_write_path_for_testing{-1};
// Writes that went through a mapping (MappedWritesForTesting).
std::atomic<int64_t> g_mapped_writes{0};

// ---- Reading ahead ----------------------------------------------------------------
//
// The kernel's read-ahead is off for the regular files opened here (random
// access advice), and this module reads ahead itself. The kernel's
// read-ahead reads into folios as large as its window, up to 2 MB on a file
// system that caches files in large folios (ext4 on recent Linux), and they
// stay in the page cache while the file is used: the engine then writes a
// few bytes into a page at a time, and each such pwrite walks every block
// of its folio (several times slower than into a folio of one page), and
// each fault of a mapped write maps the whole folio. Its read-ahead also
// leaves marks in the page cache that set any later reader of the file
// reading ahead in the same way, whatever that reader's advice. The bytes
// asked for ahead by WILLNEED advice come in folios of one page and leave no
// mark. So a read that begins where the previous read through the handle
// ended continues a run of reads in order, and the bytes beyond it are asked
// for, twice as far as the run has come (at least kReadAheadStep, at most
// kReadAheadReach), in steps of kReadAheadStep, which no device's limit on
// one read-ahead request cuts (it is Linux's least default read-ahead). A
// copy (CopyFileBytes) asks kReadAheadReach ahead of it from the start.
constexpr int64_t kReadAheadStep = int64_t{128} << 10;
constexpr int64_t kReadAheadReach = int64_t{8} << 20;

// Asks the kernel to read the bytes of |fd| from |asked| (but not before
// |from|) up to |until|, moving |asked| on.
void AskAhead(int fd, int64_t from, int64_t until, int64_t& asked) {
  asked = std::max(asked, from);
  for (; asked < until; asked += kReadAheadStep) {
    ::posix_fadvise(fd, static_cast<off_t>(asked), static_cast<off_t>(kReadAheadStep),
                    POSIX_FADV_WILLNEED);
  }
}

// Reads ahead of the read of |count| bytes at |start| through |fd|.
void ReadAheadOf(int fd, HandleSlot* slot, int64_t start, size_t count) {
  if (start != slot->read_end) {
    slot->run_start = start;
    return;
  }
  const int64_t end = start + static_cast<int64_t>(count);
  const int64_t reach = std::clamp(2 * (end - slot->run_start), kReadAheadStep, kReadAheadReach);
  AskAhead(fd, start, end + reach, slot->asked);
}

// ---- Mapped writes ----------------------------------------------------------------
//
// A write to a file opened here read-write and exclusive goes through a
// guarded shared mapping (file_mapping.h) when every block it reaches is
// there already: it lies before the file's first hole (the file's solid
// start). It is then a copy, no system call, and needs no new block, so that
// a full disk cannot fault it. Only pages written before through the handle
// are copied: the first write of a page is a pwrite (mapping a page costs a
// fault, dearer than the pwrite, which a page written once never earns back,
// and a page never mapped stays out of the process's resident memory).
// Writes that grow the file or fill a hole, and all others, are pwrite calls.
// A copy that faults anyway (SIGBUS: the file shortened by another process,
// an I/O error, a file system that needs new blocks to overwrite) drops the
// mapping, and the write is made again by pwrite, whose result is the
// answer. The file's modification time, which a copy does not set, is set
// when the handle is next reopened, flushed or closed, unless a pwrite has
// set it since the last time (the kernel's time of a commit's pwrite serves
// for the copies of the same commit, microseconds apart). The pages copied
// into do not stay in the process: the mapping gives them back past a small
// budget (file_mapping.h), so that its resident share stays bounded
// whatever the file's size; a mapping that costs more faults than the
// pwrite calls it saves (wasteful: the file in large folios, or copies
// spread over more pages than the budget holds) is dropped, and the handle
// writes by pwrite from then on. The mapping is guarded by a protection
// key; a machine without them writes by pwrite alone (but for tests and
// benchmarks: ScopedWritePathForTesting).

// Sets the modification time that copies owe.
void SetTimesOwed(int fd, HandleSlot* slot) {
  if (slot == nullptr) return;
  if (slot->times_owed && !slot->pwritten) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(fd, times);
  }
  slot->times_owed = false;
  slot->pwritten = false;
}

// True when the |count| bytes at |start| went to the file through the
// mapping; false when they must be written with pwrite.
bool MappedWrite(int fd, HandleSlot* slot, int64_t start, const char* data, size_t count) {
  const auto page = static_cast<int64_t>(FileMapping::PageSize());
  if (!slot->may_map || count == 0) return false;
  const int64_t end = start + static_cast<int64_t>(count);
  if (end > slot->solid) {
    // Where the first hole lies now (the file's end when it has none); a
    // hole right at the solid start is known until a write fills it.
    if (slot->hole_at_solid) return false;
    const off_t hole = ::lseek(fd, static_cast<off_t>(slot->solid), SEEK_HOLE);
    if (hole < 0) return false;
    slot->solid = hole;
    if (end > slot->solid) {
      slot->hole_at_solid = true;
      return false;
    }
  }
  // The first write of a page goes by pwrite; the next ones are copied.
  const auto first_page = static_cast<size_t>(start / page);
  const auto end_page = static_cast<size_t>((end + page - 1) / page);
  bool written_before = true;
  try {
    if (slot->written.size() * 64 < end_page) slot->written.resize(end_page / 64 + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t p = first_page; p < end_page; ++p) {
    uint64_t& word = slot->written[p / 64];
    const uint64_t bit = uint64_t{1} << (p % 64);
    if ((word & bit) == 0) {
      written_before = false;
      word |= bit;
    }
  }
  if (!written_before) return false;
  if (!slot->mapping.Reserve(fd, static_cast<size_t>(slot->solid))) {
    slot->may_map = false;
    return false;
  }
  if (!slot->mapping.Copy(static_cast<size_t>(start), data, count)) {
    slot->mapping.Unmap();
    slot->may_map = false;
    return false;
  }
  if (slot->mapping.Wasteful()) {  // the file's folios are large: pwrite from now on
    slot->mapping.Unmap();
    slot->may_map = false;
  }
  slot->times_owed = true;
  g_mapped_writes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The existing entry |name| inside the folder |folder|, as OpenFileInside
// finds it: |folder_path| := the folder resolved, |inside| := the name
// beneath it as the folder spells it. Fails with 2 or 3 when missing, 5
// for a name that leaves the folder, 123 for an invalid or ambiguous one.
int ResolveInside(std::string_view folder, std::string_view name, std::string& folder_path,
                  std::string& inside) {
  if (folder.empty() || name.empty()) return kErrorPathNotFound;
  if (folder.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return kErrorInvalidName;
  }
  const std::string relative = NormalizeSeparators(name);
  if (relative.front() == '/') return kErrorAccessDenied;
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.compare(start, end - start, "..") == 0) return kErrorAccessDenied;
    start = end + 1;
  }
  bool folder_exists = false;
  if (int err = Resolve(folder, folder_path, folder_exists); err != kErrorSuccess) return err;
  if (!folder_exists || !IsFolder(folder_path)) return kErrorPathNotFound;
  // The resolver keeps the folder's spelling: what follows it is the name
  // inside, as the folder spells it.
  std::string path;
  bool exists = false;
  const std::string joined =
      folder_path.back() == '/' ? folder_path + relative : folder_path + "/" + relative;
  if (int err = Resolve(joined, path, exists); err != kErrorSuccess) return err;
  if (!exists) return MissingError(path);
  const size_t prefix = joined.size() - relative.size();
  if (path.size() <= prefix || path.compare(0, prefix, joined, 0, prefix) != 0) {
    return kErrorAccessDenied;
  }
  inside = path.substr(prefix);
  return kErrorSuccess;
}

// A folder held open for the *at calls (O_PATH), closed when it goes.
class FolderHandle {
 public:
  explicit FolderHandle(const std::string& path)
      : fd_(OpenRetrying(path, O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderHandle() {
    if (fd_ != -1) CloseQuietly(fd_);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// For the changes of a held file: |name| (one component) of |folder| found
// as ResolveInside finds it, opened folder in |dir|, and checked to be the
// regular file that |held| has open (same device and inode), no link
// followed. 6 for a handle that is not open, 123 for more than one
// component, 5 when the name is another file, a link or no regular file.
int HeldEntryInside(std::string_view folder, std::string_view name, FileHandle held,
                    std::string& folder_path, std::string& inside,
                    std::unique_ptr<FolderHandle>& dir) {
  struct stat held_st {};
  if (held < 0 || fstat(held, &held_st) != 0) return kErrorInvalidHandle;
  if (name.find_first_of("/\\") != std::string_view::npos) return kErrorInvalidName;
  if (int err = ResolveInside(folder, name, folder_path, inside); err != kErrorSuccess) return err;
  dir = std::make_unique<FolderHandle>(folder_path);
  if (dir->fd() == -1) return errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno);
  struct stat st {};
  if (fstatat(dir->fd(), inside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != held_st.st_dev || st.st_ino != held_st.st_ino) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

// "<folder_path>/<inside>".
std::string JoinedPath(const std::string& folder_path, const std::string& inside) {
  return folder_path.back() == '/' ? folder_path + inside : folder_path + "/" + inside;
}

// True while |inside| of |folder_path| names the file of |st| (no link
// followed at its last component).
bool StillNamed(const std::string& folder_path, const std::string& inside, const struct stat& st) {
  struct stat named {};
  return fstatat(AT_FDCWD, JoinedPath(folder_path, inside).c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// Forces the entries of the resolved folder |folder_path| to the device.
int SyncResolvedFolder(const std::string& folder_path) {
  const int fd = OpenRetrying(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return errno == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(errno);
  int r;
  do {
    r = ::fsync(fd);
  } while (r == -1 && errno == EINTR);
  const int err =
      r == 0 || errno == EINVAL || errno == EROFS ? kErrorSuccess : Win32ErrorFromErrno(errno);
  ::close(fd);
  return err;
}

// True when an entry of any case spelling of |name| is in |folder_path|.
bool NameTaken(const std::string& folder_path, const std::string& name) {
  return ResolvePath(JoinedPath(folder_path, name)).status != ResolveStatus::kMissing;
}

// A file that CreateFileWhole makes in the folder |dir|: unnamed, or under
// a temporary name; closed (and its temporary name deleted) when it goes
// without Release.
class NewFile {
 public:
  explicit NewFile(int dir) : dir_(dir) {}
  ~NewFile() {
    if (!temporary_.empty()) ::unlinkat(dir_, temporary_.c_str(), 0);
    if (fd_ != -1) CloseQuietly(fd_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The file made unnamed and locked; kErrorNotSupported where the file
  // system makes no unnamed file.
  int MakeUnnamed() {
    do {
      fd_ = ::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd_ == -1 && errno == EINTR);
    if (fd_ == -1) {
      return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? kErrorNotSupported
                                                                       : Win32ErrorFromErrno(errno);
    }
    return Lock();
  }

  // The file made under a temporary name of its own and locked, while that
  // name is still its own (another process may take a temporary file that
  // nobody holds for a killed process's, and delete it).
  int MakeNamed() {
    for (int attempt = 0; attempt < 32; ++attempt) {
      std::string name = TemporaryName();
      int fd;
      do {
        fd = ::openat(dir_, name.c_str(),
                      O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC | O_NOCTTY, 0666);
      } while (fd == -1 && errno == EINTR);
      if (fd == -1) {
        if (errno == EEXIST) continue;
        return Win32ErrorFromErrno(errno);
      }
      struct stat st {};
      struct stat named {};
      if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 ||
          fstatat(dir_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
        CloseQuietly(fd);  // taken by another: it deletes the name
        continue;
      }
      fd_ = fd;
      temporary_ = std::move(name);
      return kErrorSuccess;
    }
    return kErrorAlreadyExists;
  }

  // |bytes| written from the start and synced.
  int Fill(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t chunk = std::min(bytes.size() - done, kMaxTransfer);
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, chunk, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Win32ErrorFromErrno(errno);
      }
      if (n == 0) return kErrorDiskFull;
      done += static_cast<size_t>(n);
    }
    int r;
    do {
      r = ::fdatasync(fd_);
    } while (r == -1 && errno == EINTR);
    return r == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
  }

  // The file linked in under |name| of the folder, never replacing
  // anything; kErrorNotSupported when an unnamed file cannot be linked in.
  int LinkAs(const std::string& name) {
    if (temporary_.empty()) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return kErrorSuccess;
      }
      if (errno == EEXIST) return kErrorAlreadyExists;
      if (errno != ENOENT && errno != EPERM && errno != EACCES && errno != ENOTDIR) {
        return Win32ErrorFromErrno(errno);
      }
      // No /proc: linking by the descriptor itself needs a privilege.
      if (::linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) return kErrorSuccess;
      return errno == EEXIST ? kErrorAlreadyExists : kErrorNotSupported;
    }
    if (::renameat2(dir_, temporary_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return kErrorAlreadyExists;
      if (errno != EINVAL) return Win32ErrorFromErrno(errno);
      // A file system without RENAME_NOREPLACE: a hard link never replaces.
      if (::linkat(dir_, temporary_.c_str(), dir_, name.c_str(), 0) != 0) {
        return errno == EEXIST ? kErrorAlreadyExists : Win32ErrorFromErrno(errno);
      }
      ::unlinkat(dir_, temporary_.c_str(), 0);
    }
    temporary_.clear();
    return kErrorSuccess;
  }

  // The descriptor, no longer closed by this object.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int Lock() {
    if (FlockRetrying(fd_, LOCK_EX | LOCK_NB) == 0) return kErrorSuccess;
    return errno == EWOULDBLOCK ? kErrorSharingViolation : Win32ErrorFromErrno(errno);
  }

  static std::string TemporaryName() {
    uint64_t random = 0;
    if (!FillRandom(&random, sizeof random)) {
      static std::atomic<uint64_t> counter{0};
      random = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
               static_cast<uint64_t>(::time(nullptr));
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
    return std::string(kTemporaryFilePrefix) + digits;
  }

  int dir_;
  int fd_ = -1;
  std::string temporary_;  // the name it has until it is linked in
};

}  // namespace

int Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EXDEV: return kErrorNotSameDevice;
    case EROFS: return kErrorWriteProtect;
    case EWOULDBLOCK:
    case ETXTBSY: return kErrorSharingViolation;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EEXIST:
    case ENOTEMPTY: return kErrorAlreadyExists;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ELOOP: return kErrorInvalidName;
    case EFBIG: return kErrorFileTooLarge;
    case EIO: return kErrorIoDevice;
    default: return kErrorGenFailure;
  }
}

int OpenFile(std::string_view name, const FileOpenMode& mode, FileHandle& handle) {
  handle = kInvalidFileHandle;
  std::string path;
  bool exists = false;
  if (int err = Resolve(name, path, exists); err != kErrorSuccess) return err;
  if (!exists && !mode.create) return MissingError(path);
  if (exists && mode.create && mode.create_new) return kErrorAlreadyExists;

  // Never O_TRUNC: the file is emptied only once its lock is held, so that a
  // refused create leaves another holder's file as it was.
  // Non-blocking, so that a FIFO or a device never holds the caller in
  // open() (the flag changes nothing for a regular file).
  // A create never follows a symbolic link in place of the file: the link
  // could make it create or empty a file anywhere.
  int flags = (mode.read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (mode.create) flags |= O_CREAT | O_NOFOLLOW;
  if (mode.create && mode.create_new) flags |= O_EXCL;
  if (mode.write_through) flags |= O_DSYNC;
  const int fd = OpenRetrying(path, flags);
  if (fd == -1) {
    if (errno == ENOENT) return MissingError(path);
    return mode.create && errno == ELOOP ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
  }

  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = Win32ErrorFromErrno(errno);
    CloseQuietly(fd);
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    CloseQuietly(fd);
    return kErrorAccessDenied;
  }
  if (FlockRetrying(fd, (mode.shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? kErrorSharingViolation : Win32ErrorFromErrno(errno);
    CloseQuietly(fd);
    return err;
  }
  if (mode.create && S_ISREG(st.st_mode) && st.st_size > 0) {
    int r;
    do {
      r = mode.read_write ? ::ftruncate(fd, 0) : ::truncate(path.c_str(), 0);
    } while (r == -1 && errno == EINTR);
    if (r != 0) {
      const int err = Win32ErrorFromErrno(errno);
      CloseQuietly(fd);
      return err;
    }
  }
  if (S_ISREG(st.st_mode)) {
    KeepPosition(fd, mode.read_write && !mode.shared ? CurrentWritePath() : WritePath::kPwrite);
  }
  handle = fd;
  return kErrorSuccess;
}

namespace {

// Opens the existing regular file |name| inside |folder| (found as
// ResolveInside finds it) with the access |access|, resolved beneath the
// folder with |resolve| (RESOLVE_* flags), without blocking, and takes the
// flock |lock| (0: none). On success |handle| holds it, its position kept
// here.
int OpenBeneath(std::string_view folder, std::string_view name, int access, uint64_t resolve,
                int lock, FileHandle& handle) {
  handle = kInvalidFileHandle;
  std::string folder_path;
  std::string inside;
  if (int err = ResolveInside(folder, name, folder_path, inside); err != kErrorSuccess) {
    return err;
  }

  const int dir = OpenRetrying(folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir == -1) return errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno);
  // Resolved beneath the folder by the kernel: no "..", no absolute or
  // escaping symbolic link, whatever changes meanwhile. Non-blocking, so
  // that a FIFO or a device never holds the caller in open().
  struct open_how how {};
  how.flags = static_cast<uint64_t>(access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, inside.c_str(), &how, sizeof how);
  } while (fd == -1 && errno == EINTR);
  const int open_error = errno;
  CloseQuietly(dir);
  if (fd == -1) {
    if (open_error == EXDEV || open_error == ELOOP) return kErrorAccessDenied;
    return open_error == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(open_error);
  }
  const int file = static_cast<int>(fd);
  struct stat st {};
  if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? Win32ErrorFromErrno(errno) : kErrorAccessDenied;
    CloseQuietly(file);
    return err;
  }
  if (lock != 0 && FlockRetrying(file, lock | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? kErrorSharingViolation : Win32ErrorFromErrno(errno);
    CloseQuietly(file);
    return err;
  }
  if (lock == LOCK_EX && !StillNamed(folder_path, inside, st)) {
    // Deleted or replaced between the open and the lock: its holder was
    // done with it.
    CloseQuietly(file);
    return kErrorFileNotFound;
  }
  KeepPosition(file, WritePath::kPwrite);
  handle = file;
  return kErrorSuccess;
}

}  // namespace

int OpenFileInside(std::string_view folder, std::string_view name, FileHandle& handle,
                   bool for_update) {
  return OpenBeneath(folder, name, for_update ? O_RDWR : O_RDONLY,
                     for_update ? RESOLVE_NO_SYMLINKS : 0, for_update ? LOCK_EX : LOCK_SH, handle);
}

int GetFileIdentity(FileHandle handle, FileIdentity& identity) {
  identity = FileIdentity{};
  if (handle < 0) return kErrorInvalidHandle;
  struct statx sx {};
  if (::statx(handle, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &sx) ==
      0) {
    identity.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    identity.inode = sx.stx_ino;
    if ((sx.stx_mask & STATX_BTIME) != 0) {
      identity.has_birth = true;
      identity.birth_seconds = sx.stx_btime.tv_sec;
      identity.birth_nanoseconds = sx.stx_btime.tv_nsec;
    }
  } else {
    struct stat st {};
    if (fstat(handle, &st) != 0) return kErrorInvalidHandle;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
  }
  // The handle: room for the longest one a file system gives.
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  auto* file_handle = reinterpret_cast<struct file_handle*>(storage);
  file_handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(handle, "", file_handle, &mount_id, AT_EMPTY_PATH) == 0 &&
      file_handle->handle_bytes > 0 && file_handle->handle_bytes <= kMaxIdentityHandle) {
    identity.handle_type = file_handle->handle_type;
    identity.handle_size = static_cast<uint8_t>(file_handle->handle_bytes);
    std::memcpy(identity.handle, file_handle->f_handle, file_handle->handle_bytes);
  }
  return kErrorSuccess;
}

bool SameFile(const FileIdentity& named, const FileIdentity& held) {
  if (!named.Known() || named.device != held.device || named.inode != held.inode) return false;
  if (named.has_birth && (!held.has_birth || named.birth_seconds != held.birth_seconds ||
                          named.birth_nanoseconds != held.birth_nanoseconds)) {
    return false;
  }
  return named.handle_size == 0 ||
         (named.handle_size == held.handle_size && named.handle_type == held.handle_type &&
          std::memcmp(named.handle, held.handle, named.handle_size) == 0);
}

bool IsTemporaryFileName(std::string_view name) {
  if (name.size() != kTemporaryFilePrefix.size() + 16 || !name.starts_with(kTemporaryFilePrefix)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(kTemporaryFilePrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

EntryKind EntryKindInside(std::string_view folder, std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return EntryKind::kMissing;
  std::string folder_path;
  std::string inside;
  if (ResolveInside(folder, name, folder_path, inside) != kErrorSuccess) {
    return EntryKind::kMissing;
  }
  struct stat st {};
  if (fstatat(AT_FDCWD, JoinedPath(folder_path, inside).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::kMissing;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  return S_ISLNK(st.st_mode) ? EntryKind::kLink : EntryKind::kOther;
}

int CreateFileWhole(std::string_view folder, std::string_view name, std::string_view bytes,
                    FileHandle& handle, const CreateStepsForTesting* steps) {
  handle = kInvalidFileHandle;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return kErrorInvalidName;
  }
  std::string folder_path;
  bool folder_exists = false;
  if (int err = Resolve(folder, folder_path, folder_exists); err != kErrorSuccess) return err;
  if (!folder_exists || !IsFolder(folder_path)) return kErrorPathNotFound;
  const std::string target(name);
  if (NameTaken(folder_path, target)) return kErrorAlreadyExists;
  FolderHandle dir(folder_path);
  if (dir.fd() == -1) return errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno);

  const bool unnamed_first = steps == nullptr || !steps->named_temporary;
  for (const bool unnamed : {true, false}) {
    if (unnamed && !unnamed_first) continue;
    NewFile file(dir.fd());
    int err = unnamed ? file.MakeUnnamed() : file.MakeNamed();
    if (unnamed && err == kErrorNotSupported) continue;  // made under a name instead
    if (err == kErrorSuccess) err = file.Fill(bytes);
    if (err != kErrorSuccess) return err;
    if (steps != nullptr && steps->before_link != nullptr) steps->before_link(steps->context);
    // The link itself never replaces the name; a spelling of another case
    // made meanwhile is the resolver's to refuse later (123).
    err = file.LinkAs(target);
    if (unnamed && err == kErrorNotSupported) continue;
    if (err != kErrorSuccess) return err;
    if (err = SyncResolvedFolder(folder_path); err != kErrorSuccess) {
      ::unlinkat(dir.fd(), target.c_str(), 0);
      return err;
    }
    handle = file.Release();
    KeepPosition(handle, WritePath::kPwrite);
    return kErrorSuccess;
  }
  return kErrorNotSupported;
}

int DeleteFileInside(std::string_view folder, std::string_view name, FileHandle held) {
  std::string folder_path;
  std::string inside;
  std::unique_ptr<FolderHandle> dir;
  if (int err = HeldEntryInside(folder, name, held, folder_path, inside, dir);
      err != kErrorSuccess) {
    return err;
  }
  if (::unlinkat(dir->fd(), inside.c_str(), 0) != 0) {
    return errno == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
  }
  return kErrorSuccess;
}

int MoveFileInside(std::string_view folder, std::string_view from, std::string_view to,
                   FileHandle held) {
  std::string folder_path;
  std::string inside;
  std::unique_ptr<FolderHandle> dir;
  if (int err = HeldEntryInside(folder, from, held, folder_path, inside, dir);
      err != kErrorSuccess) {
    return err;
  }
  if (to.empty() || to == "." || to == ".." || to.find_first_of("/\\") != std::string_view::npos ||
      to.find('\0') != std::string_view::npos) {
    return kErrorInvalidName;
  }
  const std::string target(to);
  const ResolvedPath existing =
      ResolvePath(folder_path.back() == '/' ? folder_path + target : folder_path + "/" + target);
  if (existing.status != ResolveStatus::kMissing) return kErrorAlreadyExists;
  if (::renameat2(dir->fd(), inside.c_str(), dir->fd(), target.c_str(), RENAME_NOREPLACE) == 0) {
    return kErrorSuccess;
  }
  if (errno != EINVAL) return Win32ErrorFromErrno(errno);
  // A file system without RENAME_NOREPLACE: a hard link never replaces.
  if (::linkat(dir->fd(), inside.c_str(), dir->fd(), target.c_str(), 0) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  if (::unlinkat(dir->fd(), inside.c_str(), 0) != 0) {
    const int err = Win32ErrorFromErrno(errno);
    ::unlinkat(dir->fd(), target.c_str(), 0);
    return err;
  }
  return kErrorSuccess;
}

namespace {

// An unnamed temporary file in the folder |path| (O_TMPFILE, readable and
// writable by its owner only): its descriptor, or -1 with errno set.
int OpenTmpFileIn(const std::string& path) {
  return OpenRetrying(path, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

int OpenUnnamedTempFile(std::string_view folder, FileHandle& handle) {
  handle = kInvalidFileHandle;
  std::string path;
  bool exists = false;
  int err = Resolve(folder, path, exists);
  int fd = -1;
  if (err == kErrorSuccess) {
    fd = OpenTmpFileIn(path);
    if (fd == -1) err = errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno);
  }
  if (fd == -1) {
    const char* temp = std::getenv("TMPDIR");
    fd = OpenTmpFileIn(temp != nullptr && *temp != '\0' ? temp : "/tmp");
  }
  if (fd == -1) return err;
  KeepPosition(fd, WritePath::kPwrite);
  handle = fd;
  return kErrorSuccess;
}

int OpenHeldFile(std::string_view folder, std::string_view name, FileHandle& handle) {
  return OpenBeneath(folder, name, O_RDONLY, RESOLVE_NO_SYMLINKS, 0, handle);
}

int ReopenFile(FileHandle handle, std::string_view name) {
  // The descriptor's own file tells whether it is still in a folder: a file
  // deleted, or replaced by another moved over its name, has no link left.
  // That costs no look-up of the name.
  struct stat open_st {};
  if (handle < 0) return kErrorInvalidHandle;
  SetTimesOwed(handle, KeptPosition(handle));
  if (fstat(handle, &open_st) != 0) return kErrorInvalidHandle;
  if (open_st.st_nlink > 0) return kErrorSuccess;
  // Gone: the name says why (2, or 123 when it has become ambiguous).
  std::string path;
  bool exists = false;
  if (int err = Resolve(name, path, exists); err != kErrorSuccess) return err;
  return kErrorFileNotFound;
}

int CloseFile(FileHandle handle) {
  if (handle < 0) return kErrorInvalidHandle;
  if (HandleSlot* slot = KeptPosition(handle)) {
    SetTimesOwed(handle, slot);
    slot->mapping.Unmap();  // before the descriptor goes
    slot->may_map = false;
    slot->store(-1, std::memory_order_relaxed);
  }
  // Linux releases the descriptor even when close reports an error; EINTR
  // is therefore no failure.
  if (::close(handle) == 0 || errno == EINTR) return kErrorSuccess;
  return Win32ErrorFromErrno(errno);
}

int ReadFile(FileHandle handle, void* buffer, size_t count, size_t& done) {
  done = 0;
  char* data = static_cast<char*>(buffer);
  HandleSlot* slot = KeptPosition(handle);
  const int64_t start = slot != nullptr ? slot->load(std::memory_order_relaxed) : 0;
  if (slot != nullptr) ReadAheadOf(handle, slot, start, count);
  int err = kErrorSuccess;
  while (done < count) {
    const size_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t n = slot != nullptr
                          ? ::pread(handle, data + done, chunk,
                                    static_cast<off_t>(start + static_cast<int64_t>(done)))
                          : ::read(handle, data + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = DescriptorError(handle, errno);
      break;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  if (slot != nullptr) {
    slot->store(start + static_cast<int64_t>(done), std::memory_order_relaxed);
    slot->read_end = start + static_cast<int64_t>(done);
  }
  return err;
}

int WriteFile(FileHandle handle, const void* buffer, size_t count, size_t& done) {
  HandleSlot* slot = KeptPosition(handle);
  if (slot == nullptr) return WriteAll(handle, static_cast<const char*>(buffer), count, done);
  const char* data = static_cast<const char*>(buffer);
  const int64_t start = slot->load(std::memory_order_relaxed);
  if (MappedWrite(handle, slot, start, data, count)) {
    done = count;
    slot->store(start + static_cast<int64_t>(count), std::memory_order_relaxed);
    return kErrorSuccess;
  }
  done = 0;
  int err = kErrorSuccess;
  while (done < count) {
    const size_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t n = ::pwrite(handle, data + done, chunk,
                               static_cast<off_t>(start + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = DescriptorError(handle, errno);
      break;
    }
    if (n == 0) {
      err = kErrorDiskFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int64_t end = start + static_cast<int64_t>(done);
  slot->store(end, std::memory_order_relaxed);
  // A write that reaches past the solid start from within it moves it on,
  // and what follows is to be looked at again.
  if (start <= slot->solid && end > slot->solid) {
    slot->solid = end;
    slot->hole_at_solid = false;
  }
  if (done > 0) slot->pwritten = true;  // the kernel set the times
  return err;
}

int SeekFile(FileHandle handle, int64_t offset, SeekOrigin origin, int64_t& position) {
  position = 0;
  if (origin == SeekOrigin::kBegin && offset < 0) return kErrorNegativeSeek;
  HandleSlot* slot = KeptPosition(handle);
  if (slot != nullptr && origin != SeekOrigin::kEnd) {
    // Positions kept here move without a system call. Below 0 is refused as
    // lseek refuses it; a position beyond what the file system allows fails
    // at the read or write that uses it.
    int64_t target = offset;
    if (origin == SeekOrigin::kCurrent &&
        __builtin_add_overflow(slot->load(std::memory_order_relaxed), offset, &target)) {
      return kErrorNegativeSeek;
    }
    if (target < 0) return kErrorNegativeSeek;
    slot->store(target, std::memory_order_relaxed);
    position = target;
    return kErrorSuccess;
  }
  const int whence = origin == SeekOrigin::kBegin ? SEEK_SET
                     : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                      : SEEK_END;
  const off_t r = ::lseek(handle, static_cast<off_t>(offset), whence);
  if (r == -1) return errno == EINVAL ? kErrorNegativeSeek : Win32ErrorFromErrno(errno);
  position = static_cast<int64_t>(r);
  if (slot != nullptr) slot->store(position, std::memory_order_relaxed);
  return kErrorSuccess;
}

int SetFileEnd(FileHandle handle, int64_t size) {
  if (size < 0) return kErrorNegativeSeek;
  int r;
  do {
    r = ::ftruncate(handle, static_cast<off_t>(size));
  } while (r == -1 && errno == EINTR);
  if (r != 0) return DescriptorError(handle, errno);
  if (HandleSlot* slot = KeptPosition(handle)) {
    // A shorter file stays mapped beyond its end, where nothing is copied;
    // a longer one has a hole at its end.
    slot->solid = std::min(slot->solid, size);
    slot->hole_at_solid = false;
  }
  return kErrorSuccess;
}

int FlushFile(FileHandle handle) {
  SetTimesOwed(handle, KeptPosition(handle));
  int r;
  do {
    r = ::fdatasync(handle);
  } while (r == -1 && errno == EINTR);
  if (r == 0) return kErrorSuccess;
  // A device or pipe that cannot be synchronised has nothing to flush.
  if (errno == EINVAL || errno == EROFS) return kErrorSuccess;
  return Win32ErrorFromErrno(errno);
}

namespace {

// Sends the bytes of a file to the device a piece at a time as they come,
// and waits for each piece once the next one is on its way: no call waits
// for more than a piece, and a closing fdatasync finds at most one piece to
// write. A file that cannot be written back this way (no regular file) is
// left to that fdatasync.
class PiecewiseWriteback {
 public:
  explicit PiecewiseWriteback(int fd) : fd_(fd) {}
  // The bytes before |end| are all there: sends those not sent yet.
  void Send(int64_t end) {
    if (sent_ > waited_) {
      ::sync_file_range(fd_, waited_, sent_ - waited_,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER);
      waited_ = sent_;
    }
    if (end > sent_) {
      ::sync_file_range(fd_, sent_, static_cast<off_t>(end) - sent_, SYNC_FILE_RANGE_WRITE);
      sent_ = static_cast<off_t>(end);
    }
  }

 private:
  int fd_;
  off_t sent_ = 0;
  off_t waited_ = 0;
};

}  // namespace

int FreeDeletedFile(FileHandle handle, const PieceDone& between) {
  struct stat st {};
  if (handle < 0 || fstat(handle, &st) != 0) return kErrorInvalidHandle;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 0) return kErrorSuccess;
  if (HandleSlot* slot = KeptPosition(handle)) slot->ForgetBytes();
  for (int64_t size = st.st_size; size > 0;) {
    size = std::max<int64_t>(size - kFreePieceBytes, 0);
    if (::ftruncate(handle, static_cast<off_t>(size)) != 0 && errno != EINTR) {
      return DescriptorError(handle, errno);
    }
    if (between) between(st.st_size - size);
  }
  return kErrorSuccess;
}

int FlushFileInPieces(FileHandle handle, const PieceDone& between) {
  struct stat st {};
  if (fstat(handle, &st) != 0) return DescriptorError(handle, errno);
  if (S_ISREG(st.st_mode)) {
    PiecewiseWriteback writeback(handle);
    for (int64_t done = 0; done < st.st_size;) {
      done = std::min<int64_t>(done + kCopyPieceBytes, st.st_size);
      writeback.Send(done);
      if (between) between(done);
    }
  }
  return FlushFile(handle);
}

namespace {

// The error of a failed copy call: |err| from a call on |source| and
// |target|, mapped for the handle it concerns.
int CopyError(int source, int target, int err) {
  if (err == EBADF || err == EINVAL) {
    if (fcntl(source, F_GETFL) == -1) return kErrorInvalidHandle;
    return DescriptorError(target, err);
  }
  return Win32ErrorFromErrno(err);
}

// Copies the rest of |source| from |in| into |target| at |out| by reads and
// writes, until a read finds the end; moves |in| and |out| past the bytes
// copied and |asked| with the bytes asked for ahead; runs |between| after
// each piece.
int CopyByReadAndWrite(int source, int target, off_t& in, off_t& out, int64_t& asked,
                       const PieceDone& between) {
  constexpr size_t kBufferSize = size_t{1} << 20;
  static_assert(kBufferSize <= static_cast<size_t>(kCopyPieceBytes));
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (buffer == nullptr) return kErrorNotEnoughMemory;
  for (;;) {
    AskAhead(source, in, in + kReadAheadReach, asked);
    const ssize_t got = ::pread(source, buffer.get(), kBufferSize, in);
    if (got < 0) {
      if (errno == EINTR) continue;
      return DescriptorError(source, errno);
    }
    if (got == 0) return kErrorSuccess;
    in += got;
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t put = ::pwrite(target, buffer.get() + done, static_cast<size_t>(got) - done, out);
      if (put < 0) {
        if (errno == EINTR) continue;
        return DescriptorError(target, errno);
      }
      if (put == 0) return kErrorDiskFull;
      done += static_cast<size_t>(put);
      out += put;
    }
    if (between) between(out);
  }
}

}  // namespace

int CopyFileBytes(FileHandle source, FileHandle target, const PieceDone& between) {
  struct stat st {};
  if (fstat(source, &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  if (fcntl(target, F_GETFL) == -1) return kErrorInvalidHandle;
  // The target's bytes change behind its slot: what the slot knew of them
  // (its mapping, its solid start) goes.
  if (HandleSlot* slot = KeptPosition(target)) slot->ForgetBytes();
  off_t in = 0;
  off_t out = 0;
  // Read ahead here (see Reading ahead), a call at a time.
  ::posix_fadvise(source, 0, 0, POSIX_FADV_RANDOM);
  int64_t asked = 0;
  // In the kernel while it copies; a file system that cannot (another file
  // system, no support) or a file that reports no bytes this way (0 before
  // the end) goes on by reads and writes from where it stopped.
  bool in_kernel = !g_force_read_write_copy.load(std::memory_order_relaxed);
  const auto piece = static_cast<size_t>(std::min(kReadAheadReach / 2, kCopyPieceBytes));
  // Each piece is sent to the device once copied (PiecewiseWriteback).
  PiecewiseWriteback writeback(target);
  const PieceDone piece_done = [&](int64_t copied) {
    writeback.Send(copied);
    if (between) between(copied);
  };
  while (in_kernel) {
    AskAhead(source, in, in + kReadAheadReach, asked);
    const ssize_t n = ::copy_file_range(source, &in, target, &out, piece, 0);
    if (n > 0) {
      piece_done(out);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return CopyError(source, target, errno);
    }
    in_kernel = false;
  }
  if (int err = CopyByReadAndWrite(source, target, in, out, asked, piece_done);
      err != kErrorSuccess) {
    return err;
  }
  int r;
  do {
    r = ::ftruncate(target, out);
  } while (r == -1 && errno == EINTR);
  if (r != 0) return DescriptorError(target, errno);
  return FlushFile(target);
}

int CopyFilePermissions(FileHandle source, FileHandle target) {
  struct stat st {};
  if (fstat(source, &st) != 0) return Win32ErrorFromErrno(errno);
  int r;
  do {
    r = ::fchmod(target, st.st_mode & 0777);
  } while (r == -1 && errno == EINTR);
  return r == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
}

void ForceReadWriteCopyForTesting(bool force) {
  g_force_read_write_copy.store(force, std::memory_order_relaxed);
}

WritePath CurrentWritePath() {
  const int chosen = g_write_path_for_testing.load(std::memory_order_relaxed);
  if (chosen == static_cast<int>(WritePath::kUnguardedMapping)) return WritePath::kUnguardedMapping;
  if (chosen == static_cast<int>(WritePath::kPwrite)) return WritePath::kPwrite;
  return FileMapping::Supported() ? WritePath::kGuardedMapping : WritePath::kPwrite;
}

const char* WritePathName(WritePath path) {
  static const char* const kNames[] = {"pwrite", "guarded mapping", "unguarded mapping"};
  return kNames[static_cast<int>(path)];
}

ScopedWritePathForTesting::ScopedWritePathForTesting(WritePath path)
    : previous_(g_write_path_for_testing.exchange(static_cast<int>(path))) {}

ScopedWritePathForTesting::~ScopedWritePathForTesting() {
  g_write_path_for_testing.store(previous_);
}

int64_t MappedWritesForTesting() {
  return g_mapped_writes.load(std::memory_order_relaxed);
}

namespace {

int RegionLock(FileHandle handle, int64_t offset, int64_t length, short type) {
  if (offset < 0 || length <= 0) return kErrorInvalidParameter;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  int r;
  do {
    r = ::fcntl(handle, F_OFD_SETLK, &lock);
  } while (r == -1 && errno == EINTR);
  if (r == 0) return kErrorSuccess;
  if (errno == EAGAIN || errno == EACCES) return kErrorLockViolation;
  return Win32ErrorFromErrno(errno);
}

}  // namespace

int LockFileRegion(FileHandle handle, int64_t offset, int64_t length) {
  return RegionLock(handle, offset, length, F_WRLCK);
}

int UnlockFileRegion(FileHandle handle, int64_t offset, int64_t length) {
  return RegionLock(handle, offset, length, F_UNLCK);
}

int DeleteFile(std::string_view name) {
  std::string path;
  bool exists = false;
  if (int err = Resolve(name, path, exists); err != kErrorSuccess) return err;
  if (!exists) return MissingError(path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  // The file is removed while the probe holds it, so no open slips in.
  ExclusiveProbe probe(path);
  if (probe.held_by_other()) return kErrorSharingViolation;
  if (::unlink(path.c_str()) != 0) return Win32ErrorFromErrno(errno);
  return kErrorSuccess;
}

int MoveFile(std::string_view from, std::string_view to) {
  std::string from_path;
  bool from_exists = false;
  if (int err = Resolve(from, from_path, from_exists); err != kErrorSuccess) return err;
  if (!from_exists) return MissingError(from_path);
  if (to.empty()) return kErrorPathNotFound;
  if (to.find('\0') != std::string_view::npos) return kErrorInvalidName;

  // The target keeps the asked spelling of its last part; its folder is
  // resolved like any path.
  const std::string to_normal = NormalizeSeparators(to);
  const size_t slash = to_normal.rfind('/');
  const std::string leaf = slash == std::string::npos ? to_normal : to_normal.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return kErrorInvalidName;
  std::string to_path = leaf;
  if (slash != std::string::npos) {
    const std::string folder = slash == 0 ? "/" : to_normal.substr(0, slash);
    ResolvedPath resolved_folder = ResolvePath(folder);
    if (resolved_folder.status == ResolveStatus::kAmbiguous) return kErrorInvalidName;
    to_path = resolved_folder.path;
    if (to_path.back() != '/') to_path += '/';
    to_path += leaf;
  }

  struct stat from_st {};
  if (lstat(from_path.c_str(), &from_st) != 0) return Win32ErrorFromErrno(errno);
  const ResolvedPath target = ResolvePath(to_path);
  if (target.status == ResolveStatus::kAmbiguous) return kErrorAlreadyExists;
  if (target.status == ResolveStatus::kExists) {
    struct stat to_st {};
    const bool same = lstat(target.path.c_str(), &to_st) == 0 &&
                      to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino;
    if (!same) return kErrorAlreadyExists;
    // The same file under another case spelling: a rename of the case only.
    if (to_path == from_path) return kErrorSuccess;
  }

  const bool regular = S_ISREG(from_st.st_mode);
  std::unique_ptr<ExclusiveProbe> probe;
  if (regular) {
    probe = std::make_unique<ExclusiveProbe>(from_path);
    if (probe->held_by_other()) return kErrorSharingViolation;
  }
  if (::renameat2(AT_FDCWD, from_path.c_str(), AT_FDCWD, to_path.c_str(), RENAME_NOREPLACE) == 0) {
    return kErrorSuccess;
  }
  if (errno == ENOENT) return kErrorPathNotFound;  // the source exists: the target's folder
  if (errno != EINVAL || !regular) return Win32ErrorFromErrno(errno);
  // A file system without RENAME_NOREPLACE: a hard link never replaces.
  if (::link(from_path.c_str(), to_path.c_str()) != 0) return Win32ErrorFromErrno(errno);
  if (::unlink(from_path.c_str()) != 0) {
    const int err = Win32ErrorFromErrno(errno);
    ::unlink(to_path.c_str());
    return err;
  }
  return kErrorSuccess;
}

int SyncFolder(std::string_view folder) {
  std::string path;
  bool exists = false;
  if (int err = Resolve(folder, path, exists); err != kErrorSuccess) return err;
  if (!exists) return kErrorPathNotFound;
  return SyncResolvedFolder(path);
}

int WriteNewFile(std::string_view name, std::string_view bytes) {
  std::string path;
  bool exists = false;
  if (int err = Resolve(name, path, exists); err != kErrorSuccess) return err;
  return WriteWhole(path, O_CREAT, true, bytes);
}

int AppendToFile(std::string_view name, std::string_view bytes) {
  std::string path;
  bool exists = false;
  if (int err = Resolve(name, path, exists); err != kErrorSuccess) return err;
  if (!exists) return MissingError(path);
  return WriteWhole(path, O_APPEND, false, bytes);
}

}  // namespace platform
