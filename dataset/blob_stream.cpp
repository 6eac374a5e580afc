// The BLOB stream of the dataset layer, and the rewrite of a value in place.
#include "dataset/blob_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "dataset/fields.h"
#include "dataset/spill_file.h"
#include "dataset/table.h"
#include "foundation/result_codes.h"

namespace {

// One DbiPutBlob of |count| bytes at |offset| of |field|'s value; its answer.
DBIResult PutPiece(const TBlobField& field, uint32_t offset, const char* bytes, uint32_t count) {
  TTable& table = field.DataSet();
  return table.Calls().DbiPutBlob(table.Handle(), table.RecordBuffer(), field.FieldNo(), offset,
                                  count, bytes);
}

// Cuts |field|'s value to |length| bytes (DbiTruncateBlob); raises a failure.
void CutTo(const TBlobField& field, uint32_t length) {
  TTable& table = field.DataSet();
  table.Check(table.Calls().DbiTruncateBlob(table.Handle(), table.RecordBuffer(), field.FieldNo(),
                                            length));
}

// Reads up to |count| stored bytes at |offset| of |field|'s value into
// |buffer| with one DbiGetBlob (raises a failure); the number read.
uint32_t GetPiece(const TBlobField& field, uint32_t offset, char* buffer, uint32_t count) {
  TTable& table = field.DataSet();
  uint32_t read = 0;
  table.Check(table.Calls().DbiGetBlob(table.Handle(), table.RecordBuffer(), field.FieldNo(),
                                       offset, count, buffer, &read));
  return std::min(read, count);
}

// A buffer of |field|'s while it lives (TBlobField::BorrowBuffer).
class BorrowedBuffer {
 public:
  explicit BorrowedBuffer(const TBlobField& field) : field_(field), bytes(field.BorrowBuffer()) {}
  ~BorrowedBuffer() { field_.GiveBackBuffer(std::move(bytes)); }
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

 private:
  const TBlobField& field_;

 public:
  std::vector<char> bytes;
};

}  // namespace

TBlobStream::TBlobStream(const TBlobField& field, TBlobStreamMode mode)
    : field_(field), mode_(mode), exceptions_at_open_(std::uncaught_exceptions()) {
  TTable& table = field_.DataSet();
  const TqbEntryPoints& calls = table.Calls();
  const bool read = mode_ == TBlobStreamMode::bmRead;
  table.Check(calls.DbiOpenBlob(table.Handle(), table.RecordBuffer(), field_.FieldNo(),
                                read ? dbiREADONLY : dbiREADWRITE));
  if (read) {
    uint32_t size = 0;
    table.Check(calls.DbiGetBlobSize(table.Handle(), table.RecordBuffer(), field_.FieldNo(), &size));
    size_ = size;
  } else {
    held_ = field_.BorrowBuffer();
    held_.clear();
  }
  open_ = true;
}

TBlobStream::~TBlobStream() {
  if (mode_ == TBlobStreamMode::bmRead) {
    try {
      Close();
    } catch (...) {  // a read loses nothing, and a destructor has no one to tell
    }
  } else if (open_ && !failed_ && std::uncaught_exceptions() <= exceptions_at_open_) {
    LostWrite();
  }
  field_.GiveBackBuffer(std::move(held_));
}

void TBlobStream::LostWrite() const {
  std::fprintf(stderr,
               "TBlobStream: a write stream of field %s went without Close; its value (%u "
               "bytes) was never written\n",
               field_.FieldName().c_str(), static_cast<unsigned>(size_));
  std::abort();
}

size_t TBlobStream::Read(void* buffer, size_t count) {
  if (!open_ || mode_ != TBlobStreamMode::bmRead || position_ >= size_) return 0;
  const auto length = static_cast<uint32_t>(std::min<size_t>({count, kChunk, size_ - position_}));
  if (length == 0) return 0;
  const uint32_t read = GetPiece(field_, position_, static_cast<char*>(buffer), length);
  if (field_.Transliterate()) field_.DataSet().NativeToAnsi(static_cast<char*>(buffer), read);
  position_ += read;
  return read;
}

void TBlobStream::ToNative(char* bytes, size_t count) const {
  if (field_.Transliterate()) field_.DataSet().AnsiToNative(bytes, count);
}

void TBlobStream::Write(const void* buffer, size_t count) {
  if (!open_ || mode_ != TBlobStreamMode::bmWrite) {
    throw std::logic_error("TBlobStream: a write to a stream that is closed or reads");
  }
  if (failed_) return;
  if (count > UINT32_MAX - size_) {
    failed_ = true;
    throw std::length_error("TBlobStream: a BLOB over 4 GB");
  }
  const char* source = static_cast<const char*>(buffer);
  if (!appending_ && size_ + count <= kChunk) {
    held_.insert(held_.end(), source, source + count);
    ToNative(held_.data() + size_, count);
    size_ += static_cast<uint32_t>(count);
    position_ = size_;
    return;
  }
  failed_ = true;  // until every byte went
  if (!appending_) BeginAppending();
  TTable& table = field_.DataSet();
  while (count > 0) {
    const auto length = static_cast<uint32_t>(std::min<size_t>(count, kChunk));
    held_.assign(source, source + length);
    ToNative(held_.data(), length);
    table.Check(PutPiece(field_, position_, held_.data(), length));
    position_ += length;
    size_ = position_;
    source += length;
    count -= length;
  }
  failed_ = false;
}

void TBlobStream::BeginAppending() {
  CutTo(field_, 0);
  appending_ = true;
  position_ = 0;
  if (!held_.empty()) {
    field_.DataSet().Check(PutPiece(field_, 0, held_.data(), static_cast<uint32_t>(held_.size())));
    position_ = static_cast<uint32_t>(held_.size());
  }
  size_ = position_;
}

void TBlobStream::WriteHeld() {
  TTable& table = field_.DataSet();
  const auto count = static_cast<uint32_t>(held_.size());
  // The old value's length; unknown (a file BLOB whose file cannot be
  // measured) counts as longer, so that it is cut first.
  uint32_t old = UINT32_MAX;
  if (table.Calls().DbiGetBlobSize(table.Handle(), table.RecordBuffer(), field_.FieldNo(), &old) !=
      kqbResSuccess) {
    old = UINT32_MAX;
  }
  if (count == 0) {
    if (old != 0) CutTo(field_, 0);
    return;
  }
  if (count >= old) {
    const DBIResult put = PutPiece(field_, 0, held_.data(), count);
    // A file BLOB takes no bytes (and refused these unchanged): it is cut
    // to an empty ordinary BLOB below, which then takes them.
    if (put != kqbResReadOnlyField) {
      table.Check(put);
      return;
    }
  }
  CutTo(field_, 0);
  table.Check(PutPiece(field_, 0, held_.data(), count));
}

void TBlobStream::Close() {
  if (!open_) return;
  open_ = false;
  TTable& table = field_.DataSet();
  if (mode_ != TBlobStreamMode::bmRead) {
    if (failed_ || appending_) return;
    failed_ = true;
    WriteHeld();
    failed_ = false;
    return;
  }
  // The engine's free of an empty BLOB makes the field null (see the header).
  if (size_ == 0) return;
  table.Check(table.Calls().DbiFreeBlob(table.Handle(), table.RecordBuffer(), field_.FieldNo()));
}

// ---- The rewrite in place ---------------------------------------------------------

namespace {

// The pieces of one value, as qbRewriteBlobInPlace reads them.
class Pieces {
 public:
  Pieces(const TBlobField& field, uint32_t size, std::span<const char> first)
      : field_(field), size_(size), first_(first) {}

  // Reads the piece at |offset| (below the size) into |buffer| (kChunk
  // bytes): the first piece given, else one DbiGetBlob. The bytes read; 0
  // when the value ended before.
  uint32_t Read(uint32_t offset, char* buffer) const {
    const uint32_t want = Want(offset);
    if (offset == 0 && !first_.empty()) {
      const auto given = static_cast<uint32_t>(std::min<size_t>(first_.size(), want));
      std::memcpy(buffer, first_.data(), given);
      return given;
    }
    return GetPiece(field_, offset, buffer, want);
  }
  // The bytes a piece at |offset| asks for.
  uint32_t Want(uint32_t offset) const { return std::min(TBlobStream::kChunk, size_ - offset); }
  uint32_t Size() const { return size_; }

 private:
  const TBlobField& field_;
  uint32_t size_;
  std::span<const char> first_;
};

// The file BLOB's road (see the header): every piece from the start mapped
// into a spill file, the BLOB cut to 0, the mapped bytes put from the file.
void RewriteFileBlob(const TBlobField& field, const Pieces& pieces, const TBlobPieceMap& map,
                     char* buffer) {
  TTable& table = field.DataSet();
  TSpillFile spill(table);
  for (uint32_t offset = 0; offset < pieces.Size();) {
    const uint32_t want = pieces.Want(offset);
    const uint32_t got = pieces.Read(offset, buffer);
    if (got == 0) break;
    map(buffer, got);
    spill.Append(buffer, got);
    offset += got;
    if (got < want) break;
  }
  CutTo(field, 0);
  for (uint64_t at = 0; at < spill.Size();) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(TBlobStream::kChunk, spill.Size() - at));
    spill.ReadAt(at, buffer, count);
    table.Check(PutPiece(field, static_cast<uint32_t>(at), buffer, count));
    at += count;
  }
}

}  // namespace

void qbRewriteBlobInPlace(const TBlobField& field, uint32_t size, const TBlobPieceMap& map,
                          std::span<const char> first) {
  TTable& table = field.DataSet();
  table.Check(
      table.Calls().DbiOpenBlob(table.Handle(), table.RecordBuffer(), field.FieldNo(), dbiREADWRITE));
  const Pieces pieces(field, size, first);
  BorrowedBuffer stored(field);
  BorrowedBuffer mapped(field);
  const size_t most = std::min(TBlobStream::kChunk, size);
  stored.bytes.resize(most);
  mapped.bytes.resize(most);
  bool put = false;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t want = pieces.Want(offset);
    const uint32_t got = pieces.Read(offset, stored.bytes.data());
    if (got == 0) break;
    std::memcpy(mapped.bytes.data(), stored.bytes.data(), got);
    map(mapped.bytes.data(), got);
    if (std::memcmp(mapped.bytes.data(), stored.bytes.data(), got) != 0) {
      const DBIResult answer = PutPiece(field, offset, mapped.bytes.data(), got);
      // A file BLOB refuses every put: the first one tells (a refusal after
      // a put went through is no file BLOB's, and is raised).
      if (answer == kqbResReadOnlyField && !put) {
        RewriteFileBlob(field, pieces, map, stored.bytes.data());
        return;
      }
      table.Check(answer);
      put = true;
    }
    offset += got;
    if (got < want) break;
  }
}
