// The file routines: the one road from the table storage to the files.
//
// Every byte that the table storage reads or writes goes through the routine
// table qbFileRoutines, whose slots wrap the platform's files
// (platform/files.h) and turn every failure into an EqbServerException of
// QB_SERVER_STRINGS that names the file and the Win32 error. Callers use the
// slots only through the open-file record operations (open_files.h). The
// table starts out filled with the routines below, and qbInstallFileRoutines
// fills it with them again when the server engine starts.
//
// The slots of the Windows original (close, flush, position, lock region,
// open, seek, seek to end, read, set end of file, sleep, unlock region,
// write) are joined by Reopen: on Linux the "close and reopen" that ends a
// commit keeps the descriptor and its lock (platform::ReopenFile) instead of
// closing and opening again; by OpenInside, the open of a file that a stored
// name points at (never outside its folder, never waiting); and by the
// whole-file routines Delete, Rename and SyncFolder, and DeleteInside and
// RenameInside (the same for a file that the caller holds open beneath its
// folder: recovery and the table swap), so that a test sees (and can cut)
// every change a crash could interrupt; and by CreateWhole, which makes a
// file that appears under its name only whole and locked (a journal, a
// rebuild's mark, a swap's marker: platform::CreateFileWhole).
//
// Whole files are deleted and renamed by qbDeleteFile and qbRenameFile,
// which raise EqbServerException with QB_GENERAL_STRINGS 33 and 34.
//
// Replacing a routine. The table is read-only to everyone else: a test that
// injects a fault (a failing or short read or write, a failing reopen, a full
// disk, a crash between two changes) or a benchmark that counts calls
// replaces slots through a TqbScopedFileRoutines, which puts the table back
// as it found it when the scope ends, on every path (a failed assertion or an
// exception included). Nothing else writes a slot.
//
// The table is written only when the server engine starts and by a scope;
// the routines themselves keep no state and run under the caller's locks.
#ifndef QB_SERVER_STORAGE_FILE_ROUTINES_H_
#define QB_SERVER_STORAGE_FILE_ROUTINES_H_

#include <cstdint>
#include <string_view>
#include <type_traits>

struct TqbFileInfo;

// Message numbers of the file routines in QB_SERVER_STRINGS.
inline constexpr int32_t kqbMsgFileInfoInvalid = 0;  // "INTERNAL: TqbFileInfo record contains invalid data"
inline constexpr int32_t kqbMsgFileOpen = 1;         // [%s, error %d]
inline constexpr int32_t kqbMsgFileOpenNoMemory = 2;
inline constexpr int32_t kqbMsgFileClose = 3;        // [%s, error %d]
inline constexpr int32_t kqbMsgFileLock = 4;
inline constexpr int32_t kqbMsgFileUnlock = 5;       // [%s at %d for %d, error %d]
inline constexpr int32_t kqbMsgFileRead = 6;         // [%s, error %d]
inline constexpr int32_t kqbMsgFileReadShort = 7;    // [%s, %d bytes]
inline constexpr int32_t kqbMsgFileWrite = 8;        // [%s, error %d]
inline constexpr int32_t kqbMsgFileWriteShort = 9;   // [%s, %d bytes]
inline constexpr int32_t kqbMsgFileSeek = 10;        // [%s, offset %d, error %d]
inline constexpr int32_t kqbMsgFileFlush = 11;       // [%s, error %d]
inline constexpr int32_t kqbMsgFileSetEnd = 12;      // [%s, error %d]
// Message numbers of the whole-file routines in QB_GENERAL_STRINGS.
inline constexpr int32_t kqbMsgCopyFileError = 32;    // "Operating system error [%d] when copying a file"
inline constexpr int32_t kqbMsgDeleteFileError = 33;  // "... when deleting a file"
inline constexpr int32_t kqbMsgRenameFileError = 34;  // "... when renaming a file"

// The offset that a failing seek to the end names in its message.
inline constexpr int64_t kqbSeekEndErrorOffset = 2147483647;

// The routine table. Each slot's contract is that of the routine of the same
// name below.
struct TqbFileRoutines {
  void (*Close)(TqbFileInfo* info);
  void (*Flush)(TqbFileInfo* info);
  int64_t (*Position)(TqbFileInfo* info);
  int32_t (*LockRegion)(TqbFileInfo* info, int64_t offset, int64_t length);
  int32_t (*Open)(std::string_view name, bool read_write, bool shared, bool write_through,
                  bool create);
  void (*Seek)(TqbFileInfo* info, int64_t offset);
  int64_t (*SeekEnd)(TqbFileInfo* info);
  int32_t (*Read)(TqbFileInfo* info, int32_t count, void* buffer);
  void (*SetEndOfFile)(TqbFileInfo* info, int64_t offset);
  void (*Sleep)(uint32_t milliseconds);
  void (*UnlockRegion)(TqbFileInfo* info, int64_t offset, int64_t length);
  int32_t (*Write)(TqbFileInfo* info, int32_t count, const void* buffer);
  int32_t (*Reopen)(TqbFileInfo* info);
  int32_t (*OpenInside)(std::string_view folder, std::string_view name, bool for_update);
  void (*Delete)(std::string_view name);
  void (*Rename)(std::string_view old_name, std::string_view new_name);
  void (*SyncFolder)(std::string_view folder);
  void (*DeleteInside)(TqbFileInfo* held, std::string_view folder, std::string_view name);
  void (*RenameInside)(TqbFileInfo* held, std::string_view folder, std::string_view from,
                       std::string_view to);
  int32_t (*CreateWhole)(std::string_view folder, std::string_view name, std::string_view bytes);
};

// The table every file operation calls through; read-only outside this
// module (see TqbScopedFileRoutines).
extern const TqbFileRoutines& qbFileRoutines;

// Fills qbFileRoutines with the routines below (kqbDefaultFileRoutines). The
// server engine calls it when it starts.
void qbInstallFileRoutines();

// ---- The routines. |info| is an open record (checked by the caller). ----

// Closes the record's handle (the descriptor is released even on failure).
// Raises server 3 (name, error).
void qbioClose(TqbFileInfo* info);
// Forces the file's data to the device. Raises server 11 (name, error).
void qbioFlush(TqbFileInfo* info);
// The current position. Raises server 10 (name, offset 0, error).
int64_t qbioPosition(TqbFileInfo* info);
// Locks a region against every other open; 0 or the Win32 error, never
// raises. Not used by the engine (record locks live in memory).
int32_t qbioLockRegion(TqbFileInfo* info, int64_t offset, int64_t length);
// Opens |name|: read, or read and write; exclusive or shared; created (or
// emptied) when |create| is set, else it must exist. |write_through| is
// accepted and not passed on: writes are not synchronous; the fail-safe
// commit syncs explicitly. Returns the handle. Raises server 1 (name as
// given, error).
int32_t qbioOpen(std::string_view name, bool read_write, bool shared, bool write_through,
                 bool create);
// Moves to |offset| from the start. Raises server 10 (name, offset, error).
void qbioSeek(TqbFileInfo* info, int64_t offset);
// Moves to the end; returns the end position (the size). Raises server 10
// (name, 2147483647, error).
int64_t qbioSeekEnd(TqbFileInfo* info);
// Reads up to |count| bytes; returns the number read (fewer only at the end
// of the file). Raises server 6 (name, error); a negative count is error 87.
int32_t qbioRead(TqbFileInfo* info, int32_t count, void* buffer);
// Seeks to |offset| and ends the file there. Raises server 10 or 12 (name,
// error).
void qbioSetEndOfFile(TqbFileInfo* info, int64_t offset);
// Waits |milliseconds|.
void qbioSleep(uint32_t milliseconds);
// Unlocks a region. Raises server 5 (name, offset, length, error).
void qbioUnlockRegion(TqbFileInfo* info, int64_t offset, int64_t length);
// Writes |count| bytes; returns the number written. Raises server 8 (name,
// error), among others for a full disk (112); a negative count is error 87.
// A write from the record's changed_buffer writes only the bytes the buffer
// manager marked as changed (the file holds the others already) and moves
// the position behind all |count|.
int32_t qbioWrite(TqbFileInfo* info, int32_t count, const void* buffer);
// Confirms that the record's descriptor still has a file that a folder
// names (platform::ReopenFile: asked of the descriptor, no look-up of the
// name) and returns the handle to keep; forces nothing to disk. Raises
// server 1 (name, error) when the descriptor is gone or its file was deleted
// or replaced by another under its name. Never closes the descriptor.
int32_t qbioReopen(TqbFileInfo* info);

// Opens the regular file |name| inside |folder| read-only and shared,
// without following anything out of the folder and without waiting
// (platform::OpenFileInside); returns the handle. Raises server 1 (the
// folder and name joined, error): 5 for a name that leaves the folder or a
// file that is not a regular one. With |for_update|: read-write and
// exclusive (32 when another open holds the file), and a symbolic link
// anywhere on the way is refused (5).
int32_t qbioOpenInside(std::string_view folder, std::string_view name, bool for_update);

// ---- Whole files ----

// Deletes the file |name| (found without case). Raises EqbServerException
// with general message 33 and the Win32 error: 2 missing, 5 a folder or no
// access, 32 open somewhere.
void qbioDelete(std::string_view name);
// Renames |old_name| to |new_name|, never replacing a file. Raises
// EqbServerException with general message 34 and the Win32 error: 183 when
// |new_name| exists, 2 when |old_name| does not, 32 while it is open.
void qbioRename(std::string_view old_name, std::string_view new_name);
// Forces the folder's entries (files made, renamed, deleted) to the device.
// Raises server 11 (folder, error).
void qbioSyncFolder(std::string_view folder);
// Deletes |name| of |folder|, the file that the open record |held| has open
// (platform::DeleteFileInside: beneath the folder, no link followed, the
// same file or nothing). Raises general 33 with the Win32 error: 2 gone, 5
// another file or no regular file.
void qbioDeleteInside(TqbFileInfo* held, std::string_view folder, std::string_view name);
// Renames |from| of |folder|, the file |held| has open, to |to| in the same
// folder, never replacing a file (platform::MoveFileInside). Raises general
// 34 with the Win32 error: 183 when |to| exists, 2, 5 as above.
void qbioRenameInside(TqbFileInfo* held, std::string_view folder, std::string_view from,
                      std::string_view to);
// Makes the file |name| (one component) of |folder| holding |bytes| so that
// it is never seen under its name unlocked or incomplete
// (platform::CreateFileWhole); returns its handle, open read-write and
// exclusive. Raises server 1 (the folder and name joined, error): 183 when
// an entry of that name exists, 3, 5, 112 and the like.
int32_t qbioCreateWhole(std::string_view folder, std::string_view name, std::string_view bytes);

// The whole-file routines through the table.
void qbDeleteFile(std::string_view name);
void qbRenameFile(std::string_view old_name, std::string_view new_name);
void qbSyncFolder(std::string_view folder);
// DeleteInside and RenameInside through the table; |held| must be open
// (server 0 otherwise).
void qbDeleteHeldFile(TqbFileInfo* held, std::string_view folder, std::string_view name);
void qbRenameHeldFile(TqbFileInfo* held, std::string_view folder, std::string_view from,
                      std::string_view to);

// ---- Replacing routines for a scope ----

// Each slot filled with the routine of its name above.
inline constexpr TqbFileRoutines kqbDefaultFileRoutines = {
    qbioClose,        qbioFlush,      qbioPosition,     qbioLockRegion,   qbioOpen,
    qbioSeek,         qbioSeekEnd,    qbioRead,         qbioSetEndOfFile, qbioSleep,
    qbioUnlockRegion, qbioWrite,      qbioReopen,       qbioOpenInside,   qbioDelete,
    qbioRename,       qbioSyncFolder, qbioDeleteInside, qbioRenameInside, qbioCreateWhole,
};

// Replaces slots of qbFileRoutines for as long as it lives, and then puts
// the whole table back as it stood when the scope began, also when the scope
// ends by an exception or by a failed test assertion. A replacement
// usually wraps the routine of its slot (qbioWrite and so on):
//
//   TqbScopedFileRoutines routines(&TqbFileRoutines::Write, &FailingWrite);
//   routines.Set(&TqbFileRoutines::Reopen, &CountingReopen);
//
// Scopes nest: an inner scope ends first (C++ ends scopes in the reverse
// order of their start) and puts back what the outer one had set. A server
// engine that starts inside a scope fills the table anew
// (qbInstallFileRoutines): replace slots after the engine has started. The
// table is one for the process: a scope belongs to the test or benchmark
// that runs, not to one engine.
class TqbScopedFileRoutines {
 public:
  // Remembers the table as it stands; replaces nothing yet.
  TqbScopedFileRoutines();
  // Remembers the table, then replaces |slot| with |routine| (as Set).
  template <typename Routine>
  TqbScopedFileRoutines(Routine TqbFileRoutines::*slot, std::type_identity_t<Routine> routine)
      : TqbScopedFileRoutines() {
    Set(slot, routine);
  }
  // Restore().
  ~TqbScopedFileRoutines();
  TqbScopedFileRoutines(const TqbScopedFileRoutines&) = delete;
  TqbScopedFileRoutines& operator=(const TqbScopedFileRoutines&) = delete;

  // Puts |routine| into |slot| until the scope ends (or Restore); a null
  // |routine| puts the slot's own routine (kqbDefaultFileRoutines) back, as
  // SQLite's xSetSystemCall does. Returns the scope, so that calls chain.
  template <typename Routine>
  TqbScopedFileRoutines& Set(Routine TqbFileRoutines::*slot,
                             std::type_identity_t<Routine> routine) {
    Table().*slot = routine != nullptr ? routine : kqbDefaultFileRoutines.*slot;
    return *this;
  }

  // Puts every slot back as it stood when the scope began (the scope can
  // Set again afterwards).
  void Restore();

 private:
  // qbFileRoutines, writable.
  static TqbFileRoutines& Table();

  const TqbFileRoutines saved_;
};

#endif  // QB_SERVER_STORAGE_FILE_ROUTINES_H_
