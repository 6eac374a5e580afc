// The BLOB stream: the value of one BLOB field of a table's current record,
// read or written as a stream of bytes; and the rewrite of a value in place,
// piece by piece, in bounded memory whatever its size.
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
// with the record's post.
//
// A write stream's contract: its value is written by Close, which the
// caller must call, and whose failure it raises. A failure of Write or
// Close reaches the caller as an EDBEngineError; the stream is spent then
// (Close calls nothing more, raises nothing more, and nothing of the value
// held is ever written). A write stream that goes without Close while no
// exception is on its way out of the caller's scope would lose its value
// silently: that is a fault of the caller's code, and the stream ends the
// program there (a line on stderr, then std::abort) rather than let the
// lost write pass. One that goes while an exception passes (the caller's
// failure, already on its way) writes nothing. Each write stream holds its
// bytes in a buffer of its own, borrowed from the field
// (TBlobField::BorrowBuffer): two write streams of one field never share
// one.
//
// The rewrite in place (qbRewriteBlobInPlace) serves a value whose every
// piece maps to as many bytes (a code-page conversion): it reads, maps and
// puts back one piece of at most kChunk bytes at a time, so that a value of
// any size takes two pieces of memory. See there.
//
// Failures raise EDBEngineError; a read stream's destructor closes it and
// drops a failure of that close (a read loses nothing).
#ifndef QB_DATASET_BLOB_STREAM_H_
#define QB_DATASET_BLOB_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "client/bde_types.h"

class TBlobField;

enum class TBlobStreamMode : uint8_t { bmRead, bmWrite };

class TBlobStream {
 public:
  // The most bytes one DbiGetBlob or DbiPutBlob moves.
  static constexpr uint32_t kChunk = 65536;

  TBlobStream(const TBlobField& field, TBlobStreamMode mode);
  // A read stream: Close (a failure dropped). A write stream: see above.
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
  // std::length_error before anything is written. Nothing after a failure;
  // a write to a read stream or a closed one raises std::logic_error.
  void Write(const void* buffer, size_t count);
  // Ends the stream: a write stream writes its value (see above) and raises
  // its failure. Nothing the second time, nor after a failure.
  void Close();

 private:
  // Converts |count| bytes at |bytes| in place when the field transliterates.
  void ToNative(char* bytes, size_t count) const;
  // The value held so far grew past kChunk: the old value is cut to 0 and
  // what is held is put; later writes append.
  void BeginAppending();
  // Writes the held value (at most kChunk bytes) as the whole value.
  void WriteHeld();
  // A write stream that goes without Close and without a failure on its
  // way: reports the lost write and ends the program.
  [[noreturn]] void LostWrite() const;

  const TBlobField& field_;
  TBlobStreamMode mode_;
  bool open_ = false;
  bool appending_ = false;  // past kChunk: the old value is gone, writes append
  bool failed_ = false;     // a write failed: the stream is spent
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  // Exceptions on their way when the stream was made: a destructor that
  // meets more runs while one of them passes.
  int exceptions_at_open_ = 0;
  // (Write) The value's bytes, in the engine's code page, until they are
  // put: a buffer borrowed from the field, given back when the stream goes.
  std::vector<char> held_;
};

// Maps |count| stored bytes of a BLOB value (at most TBlobStream::kChunk) in
// place into as many bytes.
using TBlobPieceMap = std::function<void(char* bytes, size_t count)>;

// Rewrites the value of |field| in the current record (in edit mode, under
// its lock) in place at its own length: piece by piece, each piece of at
// most kChunk stored bytes (no transliteration, whatever the field's
// setting) read with one DbiGetBlob, mapped by |map|, and put back over
// itself with one DbiPutBlob when the map changed it. |size| is the value's
// size as a read of it measured it under the same lock (nothing asks for it
// again); |first| the first piece that read got (its first bytes, up to
// kChunk), which is not read again (pass nothing to read it). The pieces
// end at |size| or at the first read that gives nothing. Calls: DbiOpenBlob
// (read-write), then the reads and puts; an ordinary BLOB frees, allocates
// and cuts nothing.
//
// A file BLOB (its slot names an outside file) refuses the first put
// unchanged (read-only field): its value is then read again from its start,
// mapped, into a TSpillFile (spill_file.h) of the table, the BLOB cut to 0
// (DbiTruncateBlob: an empty ordinary BLOB) and the mapped bytes put from
// the spill file, kChunk bytes per DbiPutBlob: the field then holds them as
// an ordinary BLOB, and its outside file is never written. Memory stays two
// pieces whatever the size.
//
// A failure raises EDBEngineError. Before the first put (or the cut) it
// leaves the value as it was; after it, the pieces put so far stand mapped
// (an ordinary BLOB: the value is then part mapped, part as it was; a file
// BLOB after its cut: the first mapped bytes and nothing of the old value):
// a caller that needs all or nothing keeps a copy of the table (the
// utility's safety copy).
void qbRewriteBlobInPlace(const TBlobField& field, uint32_t size, const TBlobPieceMap& map,
                          std::span<const char> first = {});

#endif  // QB_DATASET_BLOB_STREAM_H_
