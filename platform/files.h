// Files with the semantics of the Windows file functions, on Linux.
//
// This module is the back end of the engine's file routines: open, reopen,
// read, write, seek, truncate, flush, close, region locks, delete and move,
// plus whole-file writes for the server log. Every routine reports a Win32
// error code (0 = success), never errno and never an exception.
//
// What it keeps of Windows:
//   - Names are found by the case-insensitive resolver (file_names.h): an
//     existing file is used in its real spelling; a created file takes the
//     asked spelling unless a case-insensitive match exists, which it reuses.
//     A name that matches two entries without case is refused (123).
//   - Share modes exclude each other, also across processes (flock on the
//     open file description): an exclusive open (share mode 0) takes
//     LOCK_EX|LOCK_NB, a shared open LOCK_SH|LOCK_NB; a refused lock is
//     ERROR_SHARING_VIOLATION (32). A create of a file that someone holds is
//     refused before the file is emptied.
//   - A file that is open cannot be deleted or moved (32), as a Windows file
//     opened without delete sharing; a move never replaces its target
//     (ERROR_ALREADY_EXISTS, 183).
//   - Reads and writes move the whole count, looping over short transfers and
//     EINTR; a read stops early only at the end of the file.
//   - Descriptors are opened with O_CLOEXEC, so no child inherits a lock.
//   - The position of a handle to a regular file is kept by this module, not
//     by the descriptor: a seek is no system call and a read or write is one
//     positioned call (pread/pwrite) that moves the position past the bytes
//     moved. Handles that this module did not open, and handles to other
//     kinds of file, use the descriptor's own position.
//   - Reads of a regular file opened here go without the kernel's
//     read-ahead; this module reads ahead of reads that go in order (and of
//     a copy's source), so that the page cache holds the file in folios of
//     one page (files.cpp, Reading ahead).
// Handles are file descriptors; kInvalidFileHandle (-1) stands for none.
// Positions and sizes are 64-bit; a negative position is refused (131).
#ifndef QB_PLATFORM_FILES_H_
#define QB_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/seek_origin.h"

#include "platform/file_search.h"

namespace platform {

// Win32 error codes of the file routines (see also file_search.h).
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorNotSameDevice = 17;
inline constexpr int kErrorWriteProtect = 19;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorLockViolation = 33;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorNegativeSeek = 131;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorFilenameExcedRange = 206;
inline constexpr int kErrorFileTooLarge = 223;
inline constexpr int kErrorIoDevice = 1117;

using FileHandle = int32_t;
inline constexpr FileHandle kInvalidFileHandle = -1;

struct FileOpenMode {
  bool read_write = false;     // false: read only
  bool shared = false;         // false: exclusive (share mode 0)
  bool write_through = false;  // writes reach the device before they return
  bool create = false;         // create, or empty an existing file (never
                               // through a symbolic link: 5); else the
                               // file must exist
  bool create_new = false;     // with |create|: only a new file; a name that
                               // exists in any case spelling (a link
                               // included) is refused with 183
};

// Win32 code for an errno value (ENOENT 2, EACCES 5, ENOSPC 112, ...;
// anything unknown 31).
int Win32ErrorFromErrno(int err);

// Opens |name| as |mode| says. On success stores the handle in |handle|;
// on failure |handle| is kInvalidFileHandle and the result is, among others,
// 2 (no such file), 3 (no such folder), 5 (no access, or a folder), 32 (the
// share modes exclude each other), 123 (ambiguous or invalid name). The open
// never waits: a FIFO or a device is opened without blocking (and stays
// so).
int OpenFile(std::string_view name, const FileOpenMode& mode, FileHandle& handle);

// Opens the existing file |name| inside the folder |folder| for reading,
// shared: the file that a stored name points at (a file BLOB's outside
// file). |name| is taken relative to |folder| ('\' a separator, each
// component found without case) and must stay inside it: an absolute name,
// a ".." component, or a symbolic link on the way that leads out of
// |folder| (or is absolute) is refused with 5. The open never waits: only a
// regular file is opened (a FIFO, a device, a socket or a folder: 5), and it
// is opened without blocking. Otherwise errors as OpenFile (2, 3, 32, 123).
// With |for_update| the file is opened read-write and exclusive, and no
// symbolic link at all is followed (5): a file that a journal names. Once
// locked, the file must still be the one |name| names (2 otherwise: it was
// deleted or replaced between the open and the lock), so that a holder
// never acts on a file that has left its name.
int OpenFileInside(std::string_view folder, std::string_view name, FileHandle& handle,
                   bool for_update = false);

// What tells a file from every other one, also from a file made later in
// its place: its device and inode number (which a rename within the file
// system keeps and a copy changes), with the file's birth time (statx
// STATX_BTIME) and its file handle (name_to_handle_at: on most file systems
// the inode number and the inode's generation, which a new file given the
// same inode number does not share), each where the file system gives it.
// An inode number alone is not an identity: it is handed to the next file
// made as soon as a file goes. With neither a birth time nor a handle the
// identity is not known (Known() false): no file can be told from a later
// one, and SameFile never holds for it.
inline constexpr size_t kMaxIdentityHandle = 64;
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool has_birth = false;
  int64_t birth_seconds = 0;
  uint32_t birth_nanoseconds = 0;
  int32_t handle_type = 0;
  uint8_t handle_size = 0;  // 0: no handle (none given, or one longer than kMaxIdentityHandle)
  uint8_t handle[kMaxIdentityHandle] = {};
  bool Known() const { return has_birth || handle_size > 0; }
};

// The identity of the file |handle| has open. 6 for a handle that is not
// open.
int GetFileIdentity(FileHandle handle, FileIdentity& identity);

// True when |held| (a file's identity now) is the file that |named| (an
// identity noted earlier) names: |named| is known, and the device, the
// inode number and every part that |named| carries are equal.
bool SameFile(const FileIdentity& named, const FileIdentity& held);

// Makes the regular file |name| (one component) in the folder |folder| so
// that no process ever sees it under its name unlocked or incomplete: the
// file is made without a name in the folder (O_TMPFILE), locked as an
// exclusive OpenFile locks, |bytes| are written and synced, and only then
// is it linked in under |name| (through /proc/self/fd, which needs no
// privilege), never replacing anything: 183 when an entry of that name
// exists in any case spelling (a file, a link, a FIFO, a folder). The
// folder is synced last. Where the file system makes no unnamed file, or
// one cannot be linked in, the file is made under a hidden temporary name
// of its own (kTemporaryFilePrefix and random digits, O_CREAT|O_EXCL|
// O_NOFOLLOW), locked, checked to be still named so, written and synced,
// and renamed into place with RENAME_NOREPLACE. A temporary file that a
// killed process left behind is anyone's to delete once no open holds it
// (IsTemporaryFileName). On success |handle| is open read-write, exclusive
// and positioned at 0 (writes go by pwrite); on a failure nothing of the
// file is left and |handle| is kInvalidFileHandle. Errors: 3 (no such
// folder), 5 (no access), 123 (|name| is not one component), 183, 112 (a
// full disk), and the rest of OpenFile's. |steps| is for tests only.
struct CreateStepsForTesting {
  bool named_temporary = false;                  // skip the unnamed file
  void (*before_link)(void* context) = nullptr;  // called once the file is whole and locked
  void* context = nullptr;
};
int CreateFileWhole(std::string_view folder, std::string_view name, std::string_view bytes,
                    FileHandle& handle, const CreateStepsForTesting* steps = nullptr);

// The prefix of CreateFileWhole's temporary names (16 lower-case hex digits
// follow it), and whether |name| (one component) is such a name.
inline constexpr std::string_view kTemporaryFilePrefix = ".qbnew-";
bool IsTemporaryFileName(std::string_view name);

// The kind of the entry |name| (one component) of the folder |folder|
// itself, no link followed: kMissing (also for a name that is not one
// component), kRegular, kLink, kOther (a FIFO, a device, a socket, a
// folder).
enum class EntryKind { kMissing, kRegular, kLink, kOther };
EntryKind EntryKindInside(std::string_view folder, std::string_view name);

// Deletes |name|, one component of the folder |folder| (found as
// OpenFileInside finds it), which must be the regular file that |held| has
// open (the same device and inode; no link followed): the caller's hold
// (an exclusive open) is what keeps every other open away meanwhile, so no
// probe of other opens is made. 2 when the name is gone, 5 when it names
// another file, a link or no regular file, 6 for a handle that is not
// open, 123 for a name of more than one component.
int DeleteFileInside(std::string_view folder, std::string_view name, FileHandle held);

// Renames |from| of the folder |folder| (checked as DeleteFileInside checks
// it against |held|) to |to|, one component in the same folder, spelled as
// given, never replacing a file: 183 when |to| exists in any case spelling.
// Otherwise errors as DeleteFileInside (123 also for an unusable |to|).
int MoveFileInside(std::string_view folder, std::string_view from, std::string_view to,
                   FileHandle held);

// The "close and reopen" by which the engine ends a commit. The descriptor
// and its lock are kept (a real close would let another process take the
// file in between) and nothing is forced to disk. Fails with 6 when |handle|
// is no open descriptor, and when the file it has open has no name left
// (deleted, or replaced by a file moved over its name behind the engine's
// back) with 2, or 123 when |name| has become ambiguous. The check asks the
// descriptor, not the name: it costs no look-up of |name|, and a file that
// was only moved to another name (still linked) passes. Never closes
// |handle|.
int ReopenFile(FileHandle handle, std::string_view name);

// Closes |handle| and releases its lock. The descriptor is gone afterwards
// even when an error is reported.
int CloseFile(FileHandle handle);

// Reads up to |count| bytes at the current position; |done| receives the
// number read, fewer than |count| only at the end of the file. On an error
// |done| holds the bytes read before it.
int ReadFile(FileHandle handle, void* buffer, size_t count, size_t& done);

// Writes |count| bytes at the current position; |done| receives the number
// written. An error (112 for a full disk) may follow a part of the bytes;
// |done| then says how many.
int WriteFile(FileHandle handle, const void* buffer, size_t count, size_t& done);


// Moves the position by |offset| from |origin|; |position| receives the new
// position. A resulting position below 0 is refused (131).
int SeekFile(FileHandle handle, int64_t offset, SeekOrigin origin, int64_t& position);

// Sets the end of the file at |size| (shortens or lengthens it); the position
// does not move.
int SetFileEnd(FileHandle handle, int64_t size);

// Forces the file's data to the device (fdatasync).
int FlushFile(FileHandle handle);

// Byte-range locks over [offset, offset + length) that exclude every other
// open of the file (open file description locks). Locking a region that
// another open holds fails with 33.
int LockFileRegion(FileHandle handle, int64_t offset, int64_t length);
int UnlockFileRegion(FileHandle handle, int64_t offset, int64_t length);

// Opens a new, empty unnamed temporary file for reading and writing
// (O_TMPFILE): it has no name in any folder, so nothing can reach it by name
// and nothing is left of it once its descriptor is closed, also when the
// process is killed. It is made in the folder |folder|, or, where that
// fails (a file system that cannot make one, a folder that is gone or may
// not be written), in the system's temporary folder ($TMPDIR, else /tmp).
// Its position is kept here as for a file OpenFile opened; its writes are
// pwrite calls. On failure |handle| is kInvalidFileHandle and the result is
// the error of the open in |folder| (3 no such folder, 5 no access, 112 no
// space, ...).
int OpenUnnamedTempFile(std::string_view folder, FileHandle& handle);

// Deletes the file |name|: 2 when it does not exist, 5 for a folder, 32 while
// any open holds it.
int DeleteFile(std::string_view name);

// Renames |from| to |to| without ever replacing a file: 183 when |to| exists
// (also in another case spelling), 2 when |from| does not exist, 32 while any
// open holds |from|, 17 across file systems. A rename that changes only the
// case of the name is allowed.
int MoveFile(std::string_view from, std::string_view to);

// Opens the existing file |name| of the folder |folder| for reading without
// taking or checking any lock: for a file that this process already holds
// open (its lock keeps every other process from changing it meanwhile), such
// as the files of a table that this process's engine has open exclusively.
// |name| is found as OpenFileInside finds it, and no symbolic link at all is
// followed (5). Only a regular file is opened (a folder or anything else: 5),
// without blocking. Otherwise errors as OpenFile (2, 3, 123); never 32.
int OpenHeldFile(std::string_view folder, std::string_view name, FileHandle& handle);

// Runs between two pieces of a long file operation (CopyFileBytes,
// FlushFileInPieces, FreeDeletedFile) with the bytes done so far.
using PieceDone = std::function<void(int64_t done)>;

// The most bytes that one piece of a copy or a flush moves.
inline constexpr int64_t kCopyPieceBytes = int64_t{4} << 20;

// Makes |target| a copy of |source|: every byte of |source| from its start
// is written into |target| from its start, |target| is cut where |source|
// ends, and |target|'s data is forced to the device (fdatasync). The copy
// runs inside the kernel (copy_file_range) where the file systems allow it,
// else by reads and writes; either way over short transfers and EINTR, in
// pieces of at most kCopyPieceBytes, each sent to the device once copied
// (the closing sync then waits for a piece at most), with |between| (when
// set) run after each piece, so that a caller can serve its window during a
// long copy. An exception that |between| raises ends the copy and passes on
// (|target| then holds a part of the bytes). |source| is read ahead as a
// regular file opened here is (files.cpp, Reading ahead), and keeps the
// random access advice afterwards. Neither handle's position moves. Fails
// with 6 for a handle that is not open, 5 when |source| is no regular file
// or |target| was not opened for writing, 112 for a full disk; on a failure
// |target| may hold a part of the bytes.
int CopyFileBytes(FileHandle source, FileHandle target, const PieceDone& between = {});

// FlushFile in pieces: the data of a regular file is sent to the device at
// most kCopyPieceBytes at a time, each piece waited for once the next one is
// on its way, with |between| (when set) run after each piece; then
// FlushFile. No call waits for more than a piece, so that a caller can serve
// its window while a large file that holds many changes is flushed. Errors
// as FlushFile (6 for a handle that is not open).
int FlushFileInPieces(FileHandle handle, const PieceDone& between);

// Gives back the space of the regular file that |handle| has open once no
// folder names it any more (deleted while open): cuts it to nothing from its
// end, at most kFreePieceBytes at a time, with |between| (when set) run after
// each cut, so that a caller can serve its window while a large file's
// blocks are freed. A file that still has a name (a link elsewhere
// included) or is no regular file is left as it is. Fails with 6 for a
// handle that is not open; a cut that fails ends it (the blocks are freed
// when the handle is closed).
inline constexpr int64_t kFreePieceBytes = int64_t{64} << 20;
int FreeDeletedFile(FileHandle handle, const PieceDone& between);

// Gives |target| the permission bits (read, write and execute of owner,
// group and others) of |source|. Fails with 6 for a handle that is not open,
// 5 when this process may not change |target|'s permissions.
int CopyFilePermissions(FileHandle source, FileHandle target);

// Tests only: true makes CopyFileBytes copy by reads and writes alone, as on
// a file system without copy_file_range.
void ForceReadWriteCopyForTesting(bool force);

// How writes to a regular file opened read-write and exclusive reach it.
// The others are always pwrite calls.
enum class WritePath {
  kPwrite,            // every write a pwrite
  kGuardedMapping,    // pages written again are copied through a shared
                      // mapping of the file guarded by a protection key
                      // (file_mapping.h); the rest are pwrite calls
  kUnguardedMapping,  // the same with no key guarding the mapping: tests
                      // and benchmarks only
};

// The write path of files opened from now on: kGuardedMapping where memory
// protection keys work, else kPwrite, unless a ScopedWritePathForTesting
// lives.
WritePath CurrentWritePath();

// "pwrite", "guarded mapping", "unguarded mapping".
const char* WritePathName(WritePath path);

// Tests and benchmarks only: while it lives, files opened take |path|
// (kGuardedMapping where protection keys do not work: kPwrite), so that
// both paths run on any machine. kUnguardedMapping leaves the mapping open
// to a stray write of the process: never the program's path. A handle
// keeps the path it was opened with. Not thread-safe against opens on
// other threads.
class ScopedWritePathForTesting {
 public:
  explicit ScopedWritePathForTesting(WritePath path);
  ~ScopedWritePathForTesting();
  ScopedWritePathForTesting(const ScopedWritePathForTesting&) = delete;
  ScopedWritePathForTesting& operator=(const ScopedWritePathForTesting&) = delete;

 private:
  int previous_;
};

// Tests and benchmarks only: the writes of this process that went through a
// mapping so far.
int64_t MappedWritesForTesting();

// Forces the entries of the folder |folder| (files created, renamed or
// deleted in it) to the device (fsync of the folder): 3 when it is no
// folder.
int SyncFolder(std::string_view folder);

// Creates |name| or empties it, and writes |bytes| into it. Only a regular
// file is emptied and written: a symbolic link in the place of |name|
// (dangling or not) is never followed, and it, a folder, a FIFO or a
// device answers 5 and stays as it was, as does what a link points at.
int WriteNewFile(std::string_view name, std::string_view bytes);

// Appends |bytes| to the existing regular file |name|; 2 when it does not
// exist (it is never created). A symbolic link in its place is never
// followed: it, or anything but a regular file, answers 5 and gets nothing.
int AppendToFile(std::string_view name, std::string_view bytes);

}  // namespace platform

#endif  // QB_PLATFORM_FILES_H_
