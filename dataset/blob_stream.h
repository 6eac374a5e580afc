// The BLOB stream: the value of one BLOB field of a table's current record,
// read or written as a stream of bytes.
//
// A stream opens with DbiOpenBlob (read-only or read-write); a read stream
// then asks DbiGetBlobSize. Reads move at the stream's position, one
// DbiGetBlob per call; when the field transliterates, the bytes a read moves
// are converted from the OEM code page to ANSI, and the bytes a write moves
// from ANSI to the OEM code page (the caller's buffer is not changed).
// Closing a read stream of a value that has bytes calls DbiFreeBlob, which
// ends the engine's use of the BLOB; closing one of a value without bytes
// (null or empty) calls nothing, because the engine's free of an empty BLOB
// makes the field null and writes the record there and then, so that merely
// reading an empty memo would change it (and a required memo would refuse
// the write).
//
// Writing. The stored result of a write stream is always that of the class
// library's order: the old value cut to nothing (DbiTruncateBlob to 0),
// then the new bytes put (DbiPutBlob). So a file BLOB (whose slot names an
// outside file) becomes an ordinary BLOB holding the bytes written, and its
// outside file is never written. Each engine call is all or nothing; the
// stream orders them so that no failure leaves new bytes followed by the
// old value's tail:
//  - A value of at most kChunk bytes (the stream holds what it is given
//    until Close) goes in one DbiPutBlob. When the old value is no longer
//    (DbiGetBlobSize) the bytes are put over it in place, which frees and
//    allocates nothing, and needs no cut: a memo rewritten at its own
//    length costs one put. A file BLOB refuses that put (read-only field)
//    unchanged; it is then cut to 0 and the bytes put. A longer old value is
//    cut to 0 first. A put that fails over the old value leaves it whole.
//  - A longer value cuts the old one to 0 at its first write past kChunk
//    bytes and then appends, kChunk bytes per DbiPutBlob: a failure part way
//    leaves the first bytes of the new value and nothing of the old.
// A null field stays null until the first put, which makes its BLOB and
// puts the BLOB's number into the record buffer; an empty value written
// over an empty or null one calls nothing. The new value reaches the table
// with the record's post, and a failure reaches the caller as an
// EDBEngineError (after which Close calls nothing more).
//
// Failures raise EDBEngineError; the destructor closes a stream that is still
// open and drops a failure.
#ifndef QB_DATASET_BLOB_STREAM_H_
#define QB_DATASET_BLOB_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/bde_types.h"

class TBlobField;

enum class TBlobStreamMode : uint8_t { bmRead, bmWrite };

class TBlobStream {
 public:
  // The most bytes one DbiGetBlob or DbiPutBlob moves.
  static constexpr uint32_t kChunk = 65536;

  TBlobStream(const TBlobField& field, TBlobStreamMode mode);
  ~TBlobStream();
  TBlobStream(const TBlobStream&) = delete;
  TBlobStream& operator=(const TBlobStream&) = delete;

  // The value's size in bytes: as the engine gave it (read), or as written.
  uint32_t Size() const { return size_; }
  uint32_t Position() const { return position_; }

  // (Read stream) Reads up to |count| bytes (at most kChunk, at most the
  // bytes left before Size()) at the position into |buffer| with one
  // DbiGetBlob; returns the number read, 0 at the end (then nothing is
  // called).
  size_t Read(void* buffer, size_t count);
  // (Write stream) Adds |count| bytes to the value (see above for when they
  // reach the engine). A value that would pass 4 GB raises
  // std::length_error before anything is written.
  void Write(const void* buffer, size_t count);
  // Ends the stream (see above); nothing the second time.
  void Close();

 private:
  // Converts |count| bytes at |bytes| in place when the field transliterates.
  void ToNative(char* bytes, size_t count) const;
  // One DbiPutBlob of |count| bytes at |offset|; its answer.
  DBIResult PutAt(uint32_t offset, const char* bytes, uint32_t count) const;
  // Cuts the value to |length| bytes (DbiTruncateBlob); raises a failure.
  void CutTo(uint32_t length) const;
  // The value held so far grew past kChunk: the old value is cut to 0 and
  // what is held is put; later writes append.
  void BeginAppending();
  // Writes the held value (at most kChunk bytes) as the whole value.
  void WriteHeld();

  const TBlobField& field_;
  TBlobStreamMode mode_;
  bool open_ = false;
  bool appending_ = false;  // past kChunk: the old value is gone, writes append
  bool failed_ = false;     // a write failed: Close calls nothing more
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  // (Write) The value's bytes, in the engine's code page, until they are
  // put: the field's buffer, kept from one stream to the next.
  std::vector<char>& held_;
};

#endif  // QB_DATASET_BLOB_STREAM_H_
