// The component-stream value codec: typed values in a stream of bytes.
//
// The data dictionary's stream form is a sequence of values in this encoding,
// each a tag byte and its bytes (integers little-endian), or raw bytes with no
// tag:
//   Boolean  0x09 true, 0x08 false; on reading 0x09 is true and any other
//            byte is false (the byte is consumed)
//   Integer  the shortest of 0x02 + 1 signed byte, 0x03 + 2 signed bytes,
//            0x04 + 4 signed bytes; any of the three is read (sign-extended)
//   String   0x06 + 1 length byte + the characters (up to 255), or 0x0C + 4
//            length bytes + the characters (longer texts); both are read
//   Raw      the bytes themselves, as many as the reader asks for
// A wrong tag raises EReadError "Invalid property value"; a stream that ends
// early raises EReadError "Stream read error". A string's length is checked
// against the bytes left in the stream before anything is allocated, so a
// damaged length cannot make the reader allocate or read beyond the stream.
#ifndef QB_PLATFORM_COMPONENT_STREAM_H_
#define QB_PLATFORM_COMPONENT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/memory_stream.h"

namespace platform {

// Value tags.
inline constexpr uint8_t kValueInt8 = 0x02;
inline constexpr uint8_t kValueInt16 = 0x03;
inline constexpr uint8_t kValueInt32 = 0x04;
inline constexpr uint8_t kValueString = 0x06;
inline constexpr uint8_t kValueFalse = 0x08;
inline constexpr uint8_t kValueTrue = 0x09;
inline constexpr uint8_t kValueLongString = 0x0C;

// Appends values at the position of a stream (which it does not own).
class ComponentWriter {
 public:
  explicit ComponentWriter(MemoryStream& stream) : stream_(stream) {}

  void WriteBoolean(bool value);
  // The shortest of the three integer forms.
  void WriteInteger(int32_t value);
  // 0x06 form up to 255 characters, 0x0C form beyond.
  void WriteString(std::string_view text);
  void WriteRaw(const void* bytes, size_t count) { stream_.Write(bytes, count); }

 private:
  MemoryStream& stream_;
};

// Reads values from the position of a stream (which it does not own). After
// a failure the stream's position is unspecified.
class ComponentReader {
 public:
  explicit ComponentReader(MemoryStream& stream) : stream_(stream) {}

  bool ReadBoolean();
  int32_t ReadInteger();
  // The text, cut to |max_length| characters (the whole text is consumed).
  std::string ReadString(size_t max_length = std::string::npos);
  void ReadRaw(void* bytes, size_t count) { stream_.ReadBuffer(bytes, count); }
  // The bytes left behind the position.
  size_t Remaining() const { return stream_.Remaining(); }

 private:
  uint8_t ReadByte();
  MemoryStream& stream_;
};

}  // namespace platform

#endif  // QB_PLATFORM_COMPONENT_STREAM_H_
