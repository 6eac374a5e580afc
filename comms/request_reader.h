// The request reader: the one reader of a request's data on the server.
//
// A request's data is untrusted bytes behind its packet header: a fixed
// layout of little-endian fields at named offsets, often followed by a
// variable part (a record, a key, a bookmark, BLOB data) whose length a
// fixed field gives. Every handler reads its request only through a
// TqbRequestReader over the message's bytes, whether the message came as a
// buffer or as a stream (TqbMessageRec::Bytes gives both).
//
// Every read checks, in 64-bit arithmetic, that what it reads lies wholly in
// the data and fits its field; a read that fails marks the request
// malformed and gives a neutral value (0, an empty text, an empty span), so
// that a handler reads all its fields first and asks once. The command
// handler's frame answers a malformed request with 9986 under the request's
// own code and calls no operation (comms/command_handler.h).
//
// What counts as malformed:
//   - a field that runs past the end of the data;
//   - a short string whose length byte exceeds its field's width;
//   - a byte with enumerated values outside them (lock type, open mode,
//     share mode);
//   - a size or count that is negative or above its bound (the bounds
//     below);
//   - a variable part that runs past the end of the data.
//
// Besides reads at fixed offsets the reader has a position for parts that
// follow one another without fixed offsets (the field map of a restructure):
// the Next... reads take their bytes from the position and move it on.
//
// A reader borrows the bytes; they must outlive it. Not thread-safe.
#ifndef QB_COMMS_REQUEST_READER_H_
#define QB_COMMS_REQUEST_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/data_dictionary.h"

// ---- Bounds of the sizes a request may name -----------------------------------------

// A record: the largest any table has (foundation/data_dictionary.h).
inline constexpr int64_t kqbRequestMaxRecord = kqbMaxRecordLength;  // 32732
// A key, and a bookmark: its 20-byte head and the longest key.
inline constexpr int64_t kqbRequestMaxKey = kqbMaxKeyLength;            // 1024
inline constexpr int64_t kqbRequestMaxBookmark = 20 + kqbMaxKeyLength;  // 1044
// The largest reply area a request may ask for (record batches, BLOB
// reads); 16 MB.
inline constexpr int64_t kqbReplyCeiling = 16 * 1024 * 1024;

// Values of the enumerated bytes.
inline constexpr uint8_t kqbLastLockType = 2;   // 0 none, 1 read, 2 write
inline constexpr uint8_t kqbLastOpenMode = 1;   // 0 read-only, 1 read-write
inline constexpr uint8_t kqbLastShareMode = 1;  // 0 exclusive, 1 shared

class TqbRequestReader {
 public:
  // A reader over |data|, not malformed, position 0.
  explicit TqbRequestReader(std::span<const uint8_t> data) : data_(data) {}

  // The number of bytes of the data.
  size_t Size() const { return data_.size(); }
  // True once any read has failed (or MarkMalformed was called).
  bool Malformed() const { return malformed_; }
  // Marks the request malformed (a handler's own check failed).
  void MarkMalformed() { malformed_ = true; }

  // ---- Fixed fields: each marks the request malformed and gives 0 when
  // its bytes do not lie within the data ----

  // An engine id (unsigned 32 bits).
  uint32_t Id(size_t offset) { return U32(offset); }
  uint32_t U32(size_t offset);
  // A signed 32-bit integer.
  int32_t Int(size_t offset);
  uint8_t Byte(size_t offset);
  // A flag byte: 0 false, any other value true.
  bool Flag(size_t offset) { return Byte(offset) != 0; }
  // A byte whose values are 0..|last|; any other value is malformed (0).
  uint8_t Choice(size_t offset, uint8_t last);
  // A short string field of 1 + |width| bytes: the length byte and that
  // many characters. Malformed (empty) when the field does not lie within
  // the data or its length byte exceeds |width|.
  std::string ShortStr(size_t offset, size_t width);

  // ---- Sizes and variable parts ----

  // A signed 32-bit size at |offset| that must be 0..|max|; otherwise
  // malformed (0).
  int32_t Size(size_t offset, int64_t max);
  // A signed 32-bit count at |offset| of items of |unit| bytes each: the
  // count must be >= 0 and count x |unit| at most |ceiling| (64-bit);
  // otherwise malformed (0).
  int32_t Count(size_t offset, int64_t unit, int64_t ceiling);
  // The |length| bytes at |offset| (a variable part whose offset may itself
  // come from the request): malformed (empty) when |offset| or |length| is
  // negative or the part runs past the end of the data.
  std::span<const uint8_t> Part(int64_t offset, int64_t length);
  // The bytes from |offset| to the end of the data (empty at the end);
  // malformed (empty) when |offset| lies beyond the end.
  std::span<const uint8_t> Rest(size_t offset);

  // ---- Reads from the position ----

  size_t Position() const { return position_; }
  // Moves the position; a position beyond the end makes the next read fail.
  void SetPosition(size_t position) { position_ = position; }
  // The byte at the position.
  uint8_t NextByte();
  // |length| bytes at the position.
  std::span<const uint8_t> NextPart(size_t length);
  // A short string written without padding: a length byte (at most
  // |max_length|) and that many characters.
  std::string NextShortStr(size_t max_length);

 private:
  // True when |length| bytes at |offset| lie within the data; else marks
  // the request malformed.
  bool Within(uint64_t offset, uint64_t length);

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  bool malformed_ = false;
};

#endif  // QB_COMMS_REQUEST_READER_H_
