// The BLOB stream of the dataset layer.
#include "dataset/blob_stream.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "dataset/fields.h"
#include "dataset/table.h"

TBlobStream::TBlobStream(const TBlobField& field, TBlobStreamMode mode) : field_(field), mode_(mode) {
  TTable& table = field_.DataSet();
  const TqbEntryPoints& calls = table.Calls();
  const bool read = mode_ == TBlobStreamMode::bmRead;
  table.Check(calls.DbiOpenBlob(table.Handle(), table.RecordBuffer(), field_.FieldNo(),
                                read ? dbiREADONLY : dbiREADWRITE));
  if (read) {
    uint32_t size = 0;
    table.Check(calls.DbiGetBlobSize(table.Handle(), table.RecordBuffer(), field_.FieldNo(), &size));
    size_ = size;
  }
  open_ = true;
}

TBlobStream::~TBlobStream() {
  try {
    Close();
  } catch (...) {  // a destructor reports nothing
  }
}

size_t TBlobStream::Read(void* buffer, size_t count) {
  if (!open_ || mode_ != TBlobStreamMode::bmRead || position_ >= size_) return 0;
  const auto length = static_cast<uint32_t>(std::min<size_t>({count, kChunk, size_ - position_}));
  if (length == 0) return 0;
  TTable& table = field_.DataSet();
  uint32_t read = 0;
  table.Check(table.Calls().DbiGetBlob(table.Handle(), table.RecordBuffer(), field_.FieldNo(),
                                       position_, length, buffer, &read));
  read = std::min(read, length);
  if (field_.Transliterate()) table.NativeToAnsi(static_cast<char*>(buffer), read);
  position_ += read;
  return read;
}

void TBlobStream::Write(const void* buffer, size_t count) {
  if (!open_ || mode_ != TBlobStreamMode::bmWrite) return;
  TTable& table = field_.DataSet();
  if (count > UINT32_MAX - position_) throw std::length_error("TBlobStream: a BLOB over 4 GB");
  const char* source = static_cast<const char*>(buffer);
  // The caller's bytes go as they are unless they are converted, which
  // happens in a copy.
  std::vector<char> chunk;
  while (count > 0) {
    const auto length = static_cast<uint32_t>(std::min<size_t>(count, kChunk));
    const char* bytes = source;
    if (field_.Transliterate()) {
      chunk.assign(source, source + length);
      table.AnsiToNative(chunk.data(), length);
      bytes = chunk.data();
    }
    table.Check(table.Calls().DbiPutBlob(table.Handle(), table.RecordBuffer(), field_.FieldNo(),
                                         position_, length, bytes));
    position_ += length;
    size_ = std::max(size_, position_);
    source += length;
    count -= length;
  }
}

void TBlobStream::Close() {
  if (!open_) return;
  open_ = false;
  TTable& table = field_.DataSet();
  if (mode_ != TBlobStreamMode::bmRead) {
    // What lies beyond the bytes written goes: the value is what was
    // written, and its old bytes were overwritten in place.
    table.Check(table.Calls().DbiTruncateBlob(table.Handle(), table.RecordBuffer(),
                                              field_.FieldNo(), size_));
    return;
  }
  // The engine's free of an empty BLOB makes the field null (see the header).
  if (size_ == 0) return;
  table.Check(table.Calls().DbiFreeBlob(table.Handle(), table.RecordBuffer(), field_.FieldNo()));
}
