// Open-file records: one per file of an open table and one per journal.
//
// A TqbFileInfo holds a file's full name, its handle and open modes, its
// block size and the buffer manager and transaction that its pages belong
// to. It is a plain record from the pooled allocator, made by
// qbFileInfoCreate and released by qbFileInfoFree. The operations below are
// the only users of the file routine table (file_routines.h); each checks the
// record first:
//   - a record is valid when it is not null, its tag is kqbFileInfoTag and
//     its name is not empty; it is open when, in addition, its handle is not
//     -1;
//   - an invalid record, or one in the wrong open state, raises server
//     message 0 before any file routine runs.
// Failures of the routines pass on as their EqbServerException. A record
// never keeps a descriptor that it no longer owns: a failed close or reopen
// leaves it closed, so that a later open that reuses the descriptor number
// cannot be reached through it.
//
// Records carry no lock; their owners use them under the engine lock or the
// buffer manager's padlock.
#ifndef QB_SERVER_STORAGE_OPEN_FILES_H_
#define QB_SERVER_STORAGE_OPEN_FILES_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/memory_pools.h"
#include "platform/files.h"

class TqbBufferManager;

// The tag of a live record ("QBFI").
inline constexpr uint32_t kqbFileInfoTag = 0x49464251;
// Bytes of a header block that its check reads (words 0..16).
inline constexpr int32_t kqbSoundHeaderBytes = 68;

struct TqbFileInfo {
  uint32_t tag;                      // kqbFileInfoTag while the record lives
  uint32_t serial;                   // engine id given at creation, never reused in a run;
                                     // the buffer manager keys the file's pages by it
  int32_t handle;                    // -1 while the file is closed
  int32_t block_size;                // 4096..32768; 0 until known
  TqbBufferManager* buffer_manager;  // owner of the file's pages; null for a journal
  uint32_t transaction;              // buffer-manager transaction key; 0 = none
  qbHeapShortStr name;               // full path with extension, at most 255
  uint8_t read_write;                // mode of the last open
  uint8_t shared;
  uint8_t write_through;
  uint8_t caller_byte;               // stored by the server table, read by no one
  uint8_t encrypted;                 // set at build, cleared at header read; read by no one
  // The checked words of the header block (bytes 0..67) as qbReadHeader last
  // found them sound, and the block size they were checked with (0: none
  // yet): the same words are sound again without a check.
  uint8_t sound_header[kqbSoundHeaderBytes];
  int32_t sound_header_block_size;
  // Set by the buffer manager around the write of a page the file holds
  // already: of a write from |changed_buffer|, only bytes [changed_first,
  // changed_end) differ from what the file holds, and the default Write
  // routine writes only those (qbioWrite). Null: no such write.
  const void* changed_buffer;
  int32_t changed_first;
  int32_t changed_end;
  // The block after the last one the buffer manager brought in from the
  // file: a miss there continues a pass through the file, which reads on
  // ahead. 0: none yet (block 0, the header, never continues a pass).
  uint32_t read_ahead_next;
};

// A new, closed record for |path| with |extension| (cut to 3 characters):
// its name is the full path of |path| with that extension; its serial is a
// new engine id (qbNewId). Throws
// EqbServerException message 1 (name, error 206) when the name would exceed
// 255 characters (a cut name would select another file); std::bad_alloc when
// memory runs out. Nothing is left allocated when it throws.
TqbFileInfo* qbFileInfoCreate(std::string_view path, std::string_view extension,
                              TqbBufferManager* buffer_manager);

// Frees |info| and its name and sets it to null; null does nothing. A record
// whose file is still open has the file closed first, quietly, so that no
// descriptor (and no lock) outlives its record.
void qbFileInfoFree(TqbFileInfo*& info);

// Raises server message 0 unless |info| is valid and, when |must_be_open|,
// open, or when not, closed.
void qbFileInfoCheck(const TqbFileInfo* info, bool must_be_open);

// True when |info| is valid and open; never raises.
bool qbFileIsOpen(const TqbFileInfo* info);

// Opens the record's file (checks closed) and stores the handle and modes.
void qbFileOpen(TqbFileInfo* info, bool read_write, bool shared, bool write_through,
                bool create);
// Opens, read-only and shared, the regular file |name| inside |folder|
// (OpenInside: never outside the folder, never waiting); the record (checks
// closed) is named for messages only. With |for_update|: read-write and
// exclusive, following no symbolic link.
void qbFileOpenInside(TqbFileInfo* info, std::string_view folder, std::string_view name,
                      bool for_update = false);
// Closes the file (checks open). The record is closed afterwards even when
// the close routine raises.
void qbFileClose(TqbFileInfo* info);
// Forces the file's data to the device (checks open).
void qbFileFlush(TqbFileInfo* info);
// The "close and reopen" that ends a commit (checks open): keeps the
// descriptor, its lock and its modes. When the reopen routine raises, the
// descriptor is closed, the record is left closed and the exception passes on.
void qbFileReopen(TqbFileInfo* info);
// The size of the file; the position is left where it was (checks open).
int64_t qbFileSize(TqbFileInfo* info);
// Position moves and reads (each checks open, then calls its routine).
void qbFileSeek(TqbFileInfo* info, int64_t offset);
int64_t qbFileSeekEnd(TqbFileInfo* info);
int32_t qbFileRead(TqbFileInfo* info, int32_t count, void* buffer);
// Reads |count| bytes; fewer raise server 7 (name, count).
void qbFileReadExact(TqbFileInfo* info, int32_t count, void* buffer);
// Seeks to |offset| and reads exactly |count| bytes (server 7 when short);
// returns |count|.
int32_t qbFileReadAt(TqbFileInfo* info, int64_t offset, int32_t count, void* buffer);
// Writes |count| bytes; fewer written raise server 9 (name, count).
void qbFileWriteExact(TqbFileInfo* info, int32_t count, const void* buffer);
// Seeks to |offset| and writes exactly |count| bytes (server 9 when short).
void qbFileWriteAt(TqbFileInfo* info, int64_t offset, int32_t count, const void* buffer);

// Makes the record's file (checks closed) as |name| (one component) of
// |folder| holding |bytes|, never seen under its name unlocked or
// incomplete (qbioCreateWhole); the record then has it open read-write and
// exclusive. The record's own name is for messages (and deletions) only.
void qbFileCreateWhole(TqbFileInfo* info, std::string_view folder, std::string_view name,
                       std::string_view bytes);

// The identity of the record's open file (checks open): what tells it from
// every other file, also one made later in its place
// (platform::FileIdentity). Raises server 1 (name, error) when it cannot be
// had.
platform::FileIdentity qbFileIdentity(TqbFileInfo* info);

// The record's name (empty for null).
std::string_view qbFileInfoName(const TqbFileInfo* info);

// Owning holder of a record: frees it (closing its file) when it goes.
struct TqbFileInfoDeleter {
  void operator()(TqbFileInfo* info) const { qbFileInfoFree(info); }
};
using TqbFileInfoPtr = std::unique_ptr<TqbFileInfo, TqbFileInfoDeleter>;

#endif  // QB_SERVER_STORAGE_OPEN_FILES_H_
