// Bytes set aside on disk instead of in memory: how the dataset layer and
// its callers hold a BLOB value of any size in bounded memory.
//
// A TSpillFile is an unnamed temporary file (platform::OpenUnnamedTempFile)
// made at its first Append in the folder of a table's database (the table's
// own folder, so that the bytes take the table's disk), else in the
// system's temporary folder. The file has no name: no other process can
// reach it, and nothing of it is left when the object goes or the process
// is killed. Bytes are appended in order and read back by their place.
//
// Failures raise EDBEngineError through the table's session (the engine's
// texts): the file could not be made 0x3C01, a write 0x3C08 (0x3C0D when
// the disk is full), a read 0x3C06 (0x3C07 when the file ends before the
// bytes asked for).
//
// Objects of this layer belong to one thread.
#ifndef QB_DATASET_SPILL_FILE_H_
#define QB_DATASET_SPILL_FILE_H_

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

class TTable;

class TSpillFile {
 public:
  // A spill file of |table| (whose database names the folder); nothing is
  // made yet.
  explicit TSpillFile(const TTable& table);
  // Closes the file: its bytes are gone.
  ~TSpillFile();
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  // The bytes appended so far.
  uint64_t Size() const { return size_; }
  // Appends |count| bytes of |bytes| (the file is made at the first call).
  void Append(const char* bytes, size_t count);
  // Reads the |count| bytes at |offset| into |bytes|; they must have been
  // appended (else 0x3C07).
  void ReadAt(uint64_t offset, char* bytes, size_t count);

 private:
  // Raises the failure |code| through the table's session.
  [[noreturn]] void Raise(uint16_t code) const;

  const TTable& table_;
  platform::FileHandle handle_ = platform::kInvalidFileHandle;
  uint64_t size_ = 0;
};

#endif  // QB_DATASET_SPILL_FILE_H_
