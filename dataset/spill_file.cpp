// Bytes set aside in an unnamed temporary file.
#include "dataset/spill_file.h"

#include "dataset/db_error.h"
#include "dataset/table.h"
#include "foundation/result_codes.h"

TSpillFile::TSpillFile(const TTable& table) : table_(table) {}

TSpillFile::~TSpillFile() {
  if (handle_ != platform::kInvalidFileHandle) {
    platform::CloseFile(handle_);  // its error is dropped: the bytes go either way
  }
}

void TSpillFile::Raise(uint16_t code) const {
  // Check reports through the session's entry points; the throw below it keeps the promise never
  // to return, even for code 0.
  table_.Check(code);
  throw EDBEngineError(code, qbResultText(code));  // Check raises for any code but 0
}

void TSpillFile::Append(const char* bytes, size_t count) {
  if (handle_ == platform::kInvalidFileHandle &&
      platform::OpenUnnamedTempFile(table_.DatabaseName(), handle_) != platform::kErrorSuccess) {
    Raise(kqbResSrFileOpen);
  }
  int64_t position = 0;
  size_t done = 0;
  // ReadAt moves the same file position, so each append seeks to the end first. After 10 bytes
  // appended and ReadAt(0, p, 4) the position is 4, and without the seek new bytes would overwrite
  // the fifth onwards.
  int err = platform::SeekFile(handle_, static_cast<int64_t>(size_), platform::SeekOrigin::kBegin,
                               position);
  if (err == platform::kErrorSuccess) err = platform::WriteFile(handle_, bytes, count, done);
  if (err != platform::kErrorSuccess || done != count) {
    Raise(err == platform::kErrorDiskFull ? kqbResSrDiskFull : kqbResSrFileWrite);
  }
  // Counted only after a complete write: a failed append leaves the size alone, and the next one
  // starts again at the same offset.
  size_ += count;
}

void TSpillFile::ReadAt(uint64_t offset, char* bytes, size_t count) {
  if (count == 0) return;
  // The subtraction cannot wrap, because offset > size_ is tested first, while offset + count
  // could overflow. With 10 bytes held, offset 8 and count 3 give 3 > 2 and raise.
  if (handle_ == platform::kInvalidFileHandle || offset > size_ || count > size_ - offset) {
    Raise(kqbResSrFileReadShort);
  }
  int64_t position = 0;
  size_t done = 0;
  int err =
      platform::SeekFile(handle_, static_cast<int64_t>(offset), platform::SeekOrigin::kBegin, position);
  if (err == platform::kErrorSuccess) err = platform::ReadFile(handle_, bytes, count, done);
  if (err != platform::kErrorSuccess) Raise(kqbResSrFileRead);
  if (done != count) Raise(kqbResSrFileReadShort);
}
