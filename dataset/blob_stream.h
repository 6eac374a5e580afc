// The BLOB stream: the value of one BLOB field of a table's current record,
// read or written as a stream of bytes.
//
// A stream opens with DbiOpenBlob (read-only or read-write); a read stream
// then asks DbiGetBlobSize. Reads and writes move at the stream's position,
// one DbiGetBlob or DbiPutBlob per call; when the field transliterates, the
// bytes a read moves are converted from the OEM code page to ANSI, and the
// bytes a write moves from ANSI to the OEM code page (the caller's buffer
// is not changed; without conversion the caller's bytes are passed as they
// are). A write stream writes over the old value in place, and closing it
// cuts the value to the bytes written with DbiTruncateBlob (to 0 when none
// were written; a null field stays null until the first write, which makes
// its BLOB and puts the BLOB's number into the record buffer). So a value
// rewritten at its own length frees and allocates nothing, and its
// truncation changes nothing; the class library's stream empties the value
// at the open instead, which gives the same value at twice the work. The new
// value reaches the table with the record's post. Closing a read stream of a
// value that has bytes calls DbiFreeBlob, which ends the engine's use of the
// BLOB; closing one of a value without bytes (null or empty) calls nothing,
// because the engine's free of an empty BLOB makes the field null and writes
// the record there and then, so that merely reading an empty memo would
// change it (and a required memo would refuse the write).
//
// Failures raise EDBEngineError; the destructor closes a stream that is still
// open and drops a failure.
#ifndef QB_DATASET_BLOB_STREAM_H_
#define QB_DATASET_BLOB_STREAM_H_

#include <cstddef>
#include <cstdint>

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
  // (Write stream) Writes |count| bytes at the position, kChunk bytes per
  // DbiPutBlob. A value that would pass 4 GB raises std::length_error
  // before anything is written.
  void Write(const void* buffer, size_t count);
  // Ends the stream (see above); nothing the second time.
  void Close();

 private:
  const TBlobField& field_;
  TBlobStreamMode mode_;
  bool open_ = false;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
};

#endif  // QB_DATASET_BLOB_STREAM_H_
