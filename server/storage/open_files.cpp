// Open-file records over the file routine table.
#include "server/storage/open_files.h"

#include <new>
#include <string>

#include "foundation/engine_ids.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/files.h"
#include "server/storage/file_routines.h"
#include "server/storage/server_log.h"

namespace {

// Puts a check of the record in front of the file routines and keeps its handle in step with the
// descriptor it owns. A record starts closed in qbFileInfoCreate, gains a handle from qbFileOpen,
// qbFileOpenInside or qbFileCreateWhole, and loses it in qbFileClose, qbFileInfoFree or a failed
// qbFileReopen. A handle of -1 is the one sign of a closed file, so a path that gives up a
// descriptor has to set it. Reads and writes share the file's single position, which the calls
// with an offset move and do not put back.
bool IsValid(const TqbFileInfo* info) {
  return info != nullptr && info->tag == kqbFileInfoTag &&
         !qbHeapShortStrView(info->name).empty();
}

// Closes the record's descriptor through the table, swallowing any error;
// the record is closed afterwards.
void CloseQuietly(TqbFileInfo* info) {
  try {
    qbFileRoutines.Close(info);
  } catch (...) {
    // The descriptor is released whatever the close answers; the caller
    // is on another failure's path or has nothing left to undo.
    qbLogDroppedFailure("Closing " + std::string(qbHeapShortStrView(info->name)),
                        std::current_exception());
  }
  info->handle = -1;
}

}  // namespace

TqbFileInfo* qbFileInfoCreate(std::string_view path, std::string_view extension,
                              TqbBufferManager* buffer_manager) {
  const std::string name =
      qbSetFileExt(qbFullPathName(path), extension.substr(0, kqbExtensionMax));
  // Checked before anything is allocated, so this failure has nothing to undo.
  if (name.size() > kqbShortStrMax) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {name, platform::kErrorFilenameExcedRange});
  }
  const uint32_t serial = qbNewId();
  void* block = qbPoolAlloc(sizeof(TqbFileInfo));
  // The empty braces zero the fields, which gives the documented "none yet" values for the block
  // size, transaction and read-ahead.
  TqbFileInfo* info = new (block) TqbFileInfo{};
  // The zero from above would count as an open file, since only -1 means closed.
  info->handle = -1;
  info->serial = serial;
  info->buffer_manager = buffer_manager;
  info->name = qbHeapShortStrEmpty();
  try {
    info->name = qbHeapShortStrNew(name);
  } catch (...) {
    // The name is still the empty one here, so the block is all there is to give back.
    qbPoolFree(block, sizeof(TqbFileInfo));
    throw;
  }
  // Set last, so the record becomes valid only once its name is in place.
  info->tag = kqbFileInfoTag;
  return info;
}

void qbFileInfoFree(TqbFileInfo*& info) {
  if (info == nullptr) return;
  // Must come before the name is freed: the open test needs a name that is not empty, and a failed
  // close logs it.
  if (qbFileIsOpen(info)) CloseQuietly(info);
  qbHeapShortStrFree(info->name);
  info->tag = 0;
  info->~TqbFileInfo();
  qbPoolFree(info, sizeof(TqbFileInfo));
  info = nullptr;
}

void qbFileInfoCheck(const TqbFileInfo* info, bool must_be_open) {
  // Validity comes first, so a null record is never read for its handle. The comparison then
  // catches both wrong states: a handle of -1 when open is wanted, or any other when closed is
  // wanted.
  if (!IsValid(info) || (info->handle != -1) != must_be_open) {
    qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgFileInfoInvalid);
  }
}

bool qbFileIsOpen(const TqbFileInfo* info) { return IsValid(info) && info->handle != -1; }

// Unlike the operations, this does not check the tag. The view owns nothing, so a caller that
// needs the name beyond the record's life must copy it.
std::string_view qbFileInfoName(const TqbFileInfo* info) {
  return info == nullptr ? std::string_view() : qbHeapShortStrView(info->name);
}

void qbFileOpen(TqbFileInfo* info, bool read_write, bool shared, bool write_through,
                bool create) {
  qbFileInfoCheck(info, false);
  // When the routine raises, the handle stays -1 and the modes of the previous open remain.
  info->handle = qbFileRoutines.Open(qbFileInfoName(info), read_write, shared, write_through, create);
  info->read_write = read_write;
  info->shared = shared;
  info->write_through = write_through;
}

void qbFileOpenInside(TqbFileInfo* info, std::string_view folder, std::string_view name,
                      bool for_update) {
  qbFileInfoCheck(info, false);
  // The file is found by |folder| and |name|; the record's own name plays no part in the open.
  info->handle = qbFileRoutines.OpenInside(folder, name, for_update);
  info->read_write = for_update ? 1 : 0;
  // The two modes are opposites here: an update is exclusive, a plain read is shared.
  info->shared = for_update ? 0 : 1;
  info->write_through = 0;
}

void qbFileCreateWhole(TqbFileInfo* info, std::string_view folder, std::string_view name,
                       std::string_view bytes) {
  qbFileInfoCheck(info, false);
  info->handle = qbFileRoutines.CreateWhole(folder, name, bytes);
  info->read_write = 1;
  info->shared = 0;
  info->write_through = 0;
}

platform::FileIdentity qbFileIdentity(TqbFileInfo* info) {
  qbFileInfoCheck(info, true);
  platform::FileIdentity identity;
  // Asks the platform layer directly, which answers with an error code, so the exception is built
  // here.
  const int err = platform::GetFileIdentity(info->handle, identity);
  if (err != 0) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {qbFileInfoName(info), err});
  }
  return identity;
}

void qbFileClose(TqbFileInfo* info) {
  qbFileInfoCheck(info, true);
  // The descriptor is gone whatever the close routine reports.
  struct Closed {
    TqbFileInfo* info;
    // Runs whether Close returns or raises, and only afterwards, because Close still needs the
    // handle.
    ~Closed() { info->handle = -1; }
  } closed{info};
  qbFileRoutines.Close(info);
}

void qbFileFlush(TqbFileInfo* info) {
  qbFileInfoCheck(info, true);
  qbFileRoutines.Flush(info);
}

void qbFileReopen(TqbFileInfo* info) {
  qbFileInfoCheck(info, true);
  // Held apart so that the record keeps its old handle while the routine runs; the failure path
  // needs that one to close the descriptor.
  int32_t handle;
  try {
    handle = qbFileRoutines.Reopen(info);
  } catch (...) {
    CloseQuietly(info);
    throw;
  }
  info->handle = handle;
}

int64_t qbFileSize(TqbFileInfo* info) {
  qbFileInfoCheck(info, true);
  // The size is found by moving to the end, so the position is saved first and restored after. If
  // the move raises, it is not restored.
  const int64_t position = qbFileRoutines.Position(info);
  const int64_t size = qbFileRoutines.SeekEnd(info);
  qbFileRoutines.Seek(info, position);
  return size;
}

void qbFileSeek(TqbFileInfo* info, int64_t offset) {
  qbFileInfoCheck(info, true);
  qbFileRoutines.Seek(info, offset);
}

int64_t qbFileSeekEnd(TqbFileInfo* info) {
  qbFileInfoCheck(info, true);
  return qbFileRoutines.SeekEnd(info);
}

// May return fewer than |count| bytes without raising; the journal reader relies on this to notice
// the end of a file.
int32_t qbFileRead(TqbFileInfo* info, int32_t count, void* buffer) {
  qbFileInfoCheck(info, true);
  return qbFileRoutines.Read(info, count, buffer);
}

void qbFileReadExact(TqbFileInfo* info, int32_t count, void* buffer) {
  qbFileInfoCheck(info, true);
  // The buffer may already be partly filled when this raises.
  if (qbFileRoutines.Read(info, count, buffer) != count) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileReadShort,
                                         {qbFileInfoName(info), count});
  }
}

int32_t qbFileReadAt(TqbFileInfo* info, int64_t offset, int32_t count, void* buffer) {
  qbFileInfoCheck(info, true);
  // The position ends up after the bytes read, so a following plain read continues from there.
  qbFileRoutines.Seek(info, offset);
  qbFileReadExact(info, count, buffer);
  return count;
}

void qbFileWriteExact(TqbFileInfo* info, int32_t count, const void* buffer) {
  qbFileInfoCheck(info, true);
  // A short write raises, but the bytes that did go out are not taken back.
  if (qbFileRoutines.Write(info, count, buffer) != count) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileWriteShort,
                                         {qbFileInfoName(info), count});
  }
}

void qbFileWriteAt(TqbFileInfo* info, int64_t offset, int32_t count, const void* buffer) {
  qbFileInfoCheck(info, true);
  // The offset is not compared with the file's size; journal replay uses this to write blocks
  // added after the end.
  qbFileRoutines.Seek(info, offset);
  qbFileWriteExact(info, count, buffer);
}
