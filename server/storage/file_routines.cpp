// The file routine table over platform/files.h.
#include "server/storage/file_routines.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/files.h"
#include "server/storage/open_files.h"

namespace {

// The table itself: written only here and through TqbScopedFileRoutines.
constinit TqbFileRoutines g_routines = kqbDefaultFileRoutines;

// Never returns, so callers use their result right after the error test without an else branch.
// Messages come from the server string table; the delete and rename routines below raise from the
// general table instead.
[[noreturn]] void RaiseServer(int32_t id, std::initializer_list<TqbFormatArg> args) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), id, args);
}

// |handle| for a routine on |name| of |folder| that answered |err|: server
// 1 naming the two joined when it is not 0.
int32_t HandleInside(std::string_view folder, std::string_view name, int err,
                     platform::FileHandle handle) {
  // The folder and name stay separate for the platform call and are joined only here, for the
  // message: folder "data" and name "t.dat" are reported as "data/t.dat".
  if (err != 0) {
    std::string joined(folder);
    joined += '/';
    joined += name;
    RaiseServer(kqbMsgFileOpen, {joined, err});
  }
  return handle;
}

}  // namespace

// A const reference to the live table, not a copy: callers see each replaced entry at once but
// cannot assign through this name.
const TqbFileRoutines& qbFileRoutines = g_routines;

// Resets the whole table, including entries replaced through a live TqbScopedFileRoutines; that
// scope still puts back its own saved table when it ends.
void qbInstallFileRoutines() { g_routines = kqbDefaultFileRoutines; }

// Saves the table as it stands, with entries an outer scope has replaced, so nested scopes must
// end in reverse order to get back to the first state.
TqbScopedFileRoutines::TqbScopedFileRoutines() : saved_(g_routines) {}

// Runs even after an explicit Restore; the second pass assigns the same saved table again and also
// drops changes made in between.
TqbScopedFileRoutines::~TqbScopedFileRoutines() { Restore(); }

void TqbScopedFileRoutines::Restore() { g_routines = saved_; }

TqbFileRoutines& TqbScopedFileRoutines::Table() { return g_routines; }

void qbioClose(TqbFileInfo* info) {
  const int err = platform::CloseFile(info->handle);
  if (err != 0) RaiseServer(kqbMsgFileClose, {qbFileInfoName(info), err});
}

void qbioFlush(TqbFileInfo* info) {
  const int err = platform::FlushFile(info->handle);
  if (err != 0) RaiseServer(kqbMsgFileFlush, {qbFileInfoName(info), err});
}

// A seek of 0 bytes from the current place reports the position without moving it; the 0 in the
// message is that offset.
int64_t qbioPosition(TqbFileInfo* info) {
  int64_t position = 0;
  const int err = platform::SeekFile(info->handle, 0, platform::SeekOrigin::kCurrent, position);
  if (err != 0) RaiseServer(kqbMsgFileSeek, {qbFileInfoName(info), 0, err});
  return position;
}

// The only routine here that hands the platform's error code back instead of raising, so a refused
// lock is for the caller to handle; 0 means the region is locked.
int32_t qbioLockRegion(TqbFileInfo* info, int64_t offset, int64_t length) {
  return platform::LockFileRegion(info->handle, offset, length);
}

int32_t qbioOpen(std::string_view name, bool read_write, bool shared, bool write_through,
                 bool create) {
  platform::FileOpenMode mode;
  mode.read_write = read_write;
  mode.shared = shared;
  // Write-through is kept in the file record but not asked of the system:
  // a write that waited for the device would make every plain commit a
  // synchronous one. Durability comes from the explicit syncs of the
  // fail-safe commit (journal complete and synced before the table files
  // are written, table files synced before the journal goes); a plain commit
  // is safe against a crash of the program, not of the machine.
  (void)write_through;
  mode.write_through = false;
  mode.create = create;
  platform::FileHandle handle = platform::kInvalidFileHandle;
  const int err = platform::OpenFile(name, mode, handle);
  if (err != 0) RaiseServer(kqbMsgFileOpen, {name, err});
  return handle;
}

void qbioSeek(TqbFileInfo* info, int64_t offset) {
  int64_t position = 0;
  const int err = platform::SeekFile(info->handle, offset, platform::SeekOrigin::kBegin, position);
  if (err != 0) RaiseServer(kqbMsgFileSeek, {qbFileInfoName(info), offset, err});
}

// The returned position is the file's size, and the file is left positioned there. No target
// offset exists to report on failure, so the message carries kqbSeekEndErrorOffset.
int64_t qbioSeekEnd(TqbFileInfo* info) {
  int64_t position = 0;
  const int err = platform::SeekFile(info->handle, 0, platform::SeekOrigin::kEnd, position);
  if (err != 0) {
    RaiseServer(kqbMsgFileSeek, {qbFileInfoName(info), kqbSeekEndErrorOffset, err});
  }
  return position;
}

int32_t qbioRead(TqbFileInfo* info, int32_t count, void* buffer) {
  size_t done = 0;
  // A negative count is turned into an error before the cast, since -1 as size_t would ask for an
  // enormous read.
  const int err = count < 0 ? platform::kErrorInvalidParameter
                            : platform::ReadFile(info->handle, buffer,
                                                 static_cast<size_t>(count), done);
  if (err != 0) RaiseServer(kqbMsgFileRead, {qbFileInfoName(info), err});
  // Fewer bytes than asked for is not an error here, so the caller must compare the answer with
  // its count.
  return static_cast<int32_t>(done);
}

void qbioSetEndOfFile(TqbFileInfo* info, int64_t offset) {
  // A failed seek raises here, before the file's length is touched.
  qbioSeek(info, offset);
  const int err = platform::SetFileEnd(info->handle, offset);
  if (err != 0) RaiseServer(kqbMsgFileSetEnd, {qbFileInfoName(info), err});
}

void qbioSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void qbioUnlockRegion(TqbFileInfo* info, int64_t offset, int64_t length) {
  const int err = platform::UnlockFileRegion(info->handle, offset, length);
  if (err != 0) RaiseServer(kqbMsgFileUnlock, {qbFileInfoName(info), offset, length, err});
}

// Writes at the current position, so the caller seeks first. With count 4096 and changed bytes 100
// to 300 it seeks 100 on, writes 200 bytes and seeks 3796 on, ending 4096 further. An empty
// changed range writes nothing and only moves the position.
int32_t qbioWrite(TqbFileInfo* info, int32_t count, const void* buffer) {
  size_t done = 0;
  // Must come before the clamps: std::clamp needs its lower bound, 0, not to exceed count.
  if (count < 0)
    RaiseServer(kqbMsgFileWrite, {qbFileInfoName(info), platform::kErrorInvalidParameter});
  // Bytes the file holds already are passed over: only the changed ones
  // are written, and the position ends behind all |count| bytes.
  int32_t first = 0;
  int32_t end = count;
  // The marks describe one particular buffer, matched by address; any other buffer is written
  // whole. The null test keeps a null buffer from matching an unset changed_buffer.
  if (buffer != nullptr && buffer == info->changed_buffer) {
    first = std::clamp(info->changed_first, 0, count);
    // Using first as the lower bound keeps end - first from going negative: marks 300 and 200 give
    // 300 and 300, a write of 0 bytes.
    end = std::clamp(info->changed_end, first, count);
  }
  int64_t position = 0;
  int err = first > 0
                ? platform::SeekFile(info->handle, first, platform::SeekOrigin::kCurrent, position)
                : 0;
  if (err == 0) {
    err = platform::WriteFile(info->handle, static_cast<const uint8_t*>(buffer) + first,
                              static_cast<size_t>(end - first), done);
  }
  // Skipped when an earlier step failed, so err keeps the first error.
  if (err == 0 && end < count) {
    err = platform::SeekFile(info->handle, count - end, platform::SeekOrigin::kCurrent, position);
  }
  if (err != 0) RaiseServer(kqbMsgFileWrite, {qbFileInfoName(info), err});
  return count;
}

int32_t qbioReopen(TqbFileInfo* info) {
  const int err = platform::ReopenFile(info->handle, qbFileInfoName(info));
  if (err != 0) RaiseServer(kqbMsgFileOpen, {qbFileInfoName(info), err});
  // Read from the record after the reopen, not from a copy taken before it.
  return info->handle;
}

int32_t qbioOpenInside(std::string_view folder, std::string_view name, bool for_update) {
  platform::FileHandle handle = platform::kInvalidFileHandle;
  const int err = platform::OpenFileInside(folder, name, handle, for_update);
  return HandleInside(folder, name, err, handle);
}

void qbioDelete(std::string_view name) {
  const int err = platform::DeleteFile(name);
  if (err != 0) {
    // The message carries only the error code, not the file's name.
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kqbMsgDeleteFileError, {err});
  }
}

void qbioRename(std::string_view old_name, std::string_view new_name) {
  const int err = platform::MoveFile(old_name, new_name);
  if (err != 0) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kqbMsgRenameFileError, {err});
  }
}

void qbioDeleteInside(TqbFileInfo* held, std::string_view folder, std::string_view name) {
  const int err = platform::DeleteFileInside(folder, name, held->handle);
  if (err != 0) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kqbMsgDeleteFileError, {err});
  }
}

void qbioRenameInside(TqbFileInfo* held, std::string_view folder, std::string_view from,
                      std::string_view to) {
  const int err = platform::MoveFileInside(folder, from, to, held->handle);
  if (err != 0) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kqbMsgRenameFileError, {err});
  }
}

// The contents go down in the same platform call that creates the file, and the handle comes back
// for further use.
int32_t qbioCreateWhole(std::string_view folder, std::string_view name, std::string_view bytes) {
  platform::FileHandle handle = platform::kInvalidFileHandle;
  const int err = platform::CreateFileWhole(folder, name, bytes, handle);
  return HandleInside(folder, name, err, handle);
}

void qbioSyncFolder(std::string_view folder) {
  const int err = platform::SyncFolder(folder);
  if (err != 0) RaiseServer(kqbMsgFileFlush, {folder, err});
}

void qbDeleteFile(std::string_view name) {
  // Goes through the table, so a replaced entry takes effect; a direct call of qbioDelete would
  // bypass it.
  qbFileRoutines.Delete(name);
}

void qbRenameFile(std::string_view old_name, std::string_view new_name) {
  qbFileRoutines.Rename(old_name, new_name);
}

void qbSyncFolder(std::string_view folder) {
  qbFileRoutines.SyncFolder(folder);
}

void qbDeleteHeldFile(TqbFileInfo* held, std::string_view folder, std::string_view name) {
  // Checked before the table call, because the default routine reads held->handle without a test
  // of its own.
  qbFileInfoCheck(held, true);
  qbFileRoutines.DeleteInside(held, folder, name);
}

// Both names lie in the one folder, so this cannot move a file to another folder by its arguments
// alone.
void qbRenameHeldFile(TqbFileInfo* held, std::string_view folder, std::string_view from,
                      std::string_view to) {
  qbFileInfoCheck(held, true);
  qbFileRoutines.RenameInside(held, folder, from, to);
}
