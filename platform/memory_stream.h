// The in-memory stream: a growable block of bytes with a position.
//
// Dictionary streams, stream requests and replies, and the stream blocks of a
// table file pass through a MemoryStream. Writing stores at the position and
// grows the stream as needed (a gap left by seeking past the end reads as
// zeros); reading takes bytes from the position. A read never looks past the
// end of the stream: Read returns what is there, ReadBuffer raises EReadError
// ("Stream read error") and consumes nothing when fewer bytes are left than
// asked, so a caller that parses untrusted bytes through ReadBuffer cannot
// run off the end.
//
// Not thread-safe: one owner at a time.
#ifndef QB_PLATFORM_MEMORY_STREAM_H_
#define QB_PLATFORM_MEMORY_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/seek_origin.h"

namespace platform {

// The streams' error texts.
inline constexpr const char* kStreamReadErrorText = "Stream read error";
inline constexpr const char* kInvalidPropertyValueText = "Invalid property value";
inline constexpr const char* kStreamSeekErrorText = "Stream seek error";

// A stream that cannot do what was asked (a seek before the start).
class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& message) : std::runtime_error(message) {}
};

// Why a read failed; a caller decides on this, never on the text.
enum class ReadFault : uint8_t {
  kStreamEnded,   // fewer bytes left than asked ("Stream read error")
  kInvalidValue,  // a stored value of another kind ("Invalid property value")
};

// Reading failed: the stream ended early, or a stored value is not of the
// kind expected. The text is the one of Fault().
class EReadError : public EStreamError {
 public:
  explicit EReadError(ReadFault fault)
      : EStreamError(fault == ReadFault::kStreamEnded ? kStreamReadErrorText
                                                      : kInvalidPropertyValueText),
        fault_(fault) {}
  ReadFault Fault() const { return fault_; }

 private:
  ReadFault fault_;
};


class MemoryStream {
 public:
  // An empty stream at position 0.
  MemoryStream() = default;
  // A stream holding a copy of |bytes|, at position 0.
  explicit MemoryStream(std::span<const uint8_t> bytes);
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  MemoryStream(MemoryStream&&) noexcept = default;
  MemoryStream& operator=(MemoryStream&&) noexcept = default;

  // Copies up to |count| bytes from the position into |buffer| and moves the
  // position behind them. Returns the number copied: fewer than |count| (0
  // at or beyond the end) when the stream ends first.
  size_t Read(void* buffer, size_t count);
  // Copies exactly |count| bytes, or raises EReadError "Stream read error"
  // leaving buffer and position as they were.
  void ReadBuffer(void* buffer, size_t count);
  // Moves the position |count| bytes on, or raises EReadError "Stream read
  // error" (position unchanged) when fewer are left.
  void Skip(size_t count);

  // Stores |count| bytes at the position, growing the stream when they reach
  // beyond its end (bytes between the old end and the position become 0),
  // and moves the position behind them. Throws std::bad_alloc when memory
  // runs out (the stream is then unchanged).
  void Write(const void* buffer, size_t count);
  void Write(std::span<const uint8_t> bytes) { Write(bytes.data(), bytes.size()); }

  // Moves the position to |offset| from the origin and returns it. The
  // position may lie beyond the end; a position before the start raises
  // EStreamError "Stream seek error" (position unchanged).
  size_t Seek(int64_t offset, SeekOrigin origin);
  size_t Position() const { return position_; }
  void SetPosition(size_t position) { position_ = position; }
  // The bytes from the position to the end (0 when the position is beyond).
  size_t Remaining() const { return position_ < data_.size() ? data_.size() - position_ : 0; }

  size_t Size() const { return data_.size(); }
  // Cuts or extends (with zeros) the stream to |size| bytes; a position
  // beyond the new end moves to the end.
  void SetSize(size_t size);
  // Size 0, position 0.
  void Clear();

  // The stream's bytes; valid until the next change of the stream.
  std::span<const uint8_t> Bytes() const { return data_; }
  const uint8_t* Memory() const { return data_.data(); }
  uint8_t* Memory() { return data_.data(); }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

}  // namespace platform

#endif  // QB_PLATFORM_MEMORY_STREAM_H_
