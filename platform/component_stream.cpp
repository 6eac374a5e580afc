// The component-stream value codec over a MemoryStream.
#include "platform/component_stream.h"

#include "platform/byte_order.h"

namespace platform {

// Values go to the stream as one tag byte followed by little-endian payload bytes; a boolean is
// its tag alone. The writer picks the shortest form that fits, and the reader switches on the tag
// to learn how many bytes follow. Nothing else marks where a value starts, so reads must follow
// the order of the writes.
void ComponentWriter::WriteBoolean(bool value) {
  const uint8_t tag = value ? kValueTrue : kValueFalse;
  stream_.Write(&tag, 1);
}

void ComponentWriter::WriteInteger(int32_t value) {
  uint8_t bytes[5];
  size_t n = 0;
  // The narrowest signed range wins: 127 takes two bytes, while 200 exceeds it and becomes
  // kValueInt16 plus C8 00.
  if (value >= -128 && value <= 127) {
    bytes[0] = kValueInt8;
    StoreI8(bytes + 1, static_cast<int8_t>(value));
    n = 2;
  } else if (value >= -32768 && value <= 32767) {
    bytes[0] = kValueInt16;
    StoreI16LE(bytes + 1, static_cast<int16_t>(value));
    n = 3;
  } else {
    bytes[0] = kValueInt32;
    StoreI32LE(bytes + 1, value);
    n = 5;
  }
  stream_.Write(bytes, n);
}

void ComponentWriter::WriteString(std::string_view text) {
  // A one-byte length reaches 255; from 256 on, the length takes four bytes. No terminator is
  // written, so zero bytes in the text survive.
  if (text.size() <= 255) {
    const uint8_t head[2] = {kValueString, static_cast<uint8_t>(text.size())};
    stream_.Write(head, 2);
  } else {
    uint8_t head[5] = {kValueLongString};
    StoreU32LE(head + 1, static_cast<uint32_t>(text.size()));
    stream_.Write(head, 5);
  }
  stream_.Write(text.data(), text.size());
}

uint8_t ComponentReader::ReadByte() {
  uint8_t b = 0;
  stream_.ReadBuffer(&b, 1);
  return b;
}

// Any tag other than kValueTrue reads as false, without the EReadError that the integer and string
// reads raise.
bool ComponentReader::ReadBoolean() { return ReadByte() == kValueTrue; }

int32_t ComponentReader::ReadInteger() {
  uint8_t bytes[4];
  switch (ReadByte()) {
    case kValueInt8:
      stream_.ReadBuffer(bytes, 1);
      return LoadI8(bytes);
    case kValueInt16:
      stream_.ReadBuffer(bytes, 2);
      return LoadI16LE(bytes);
    case kValueInt32:
      stream_.ReadBuffer(bytes, 4);
      return LoadI32LE(bytes);
    default:
      throw EReadError(ReadFault::kInvalidValue);
  }
}

std::string ComponentReader::ReadString(size_t max_length) {
  size_t length = 0;
  switch (ReadByte()) {
    case kValueString:
      length = ReadByte();
      break;
    case kValueLongString: {
      uint8_t bytes[4];
      stream_.ReadBuffer(bytes, 4);
      // The length is a signed 32-bit count: a negative one cannot be met.
      const int32_t n = LoadI32LE(bytes);
      if (n < 0) throw EReadError(ReadFault::kStreamEnded);
      length = static_cast<size_t>(n);
      break;
    }
    default:
      throw EReadError(ReadFault::kInvalidValue);
  }
  // Bound the length by what the stream holds before allocating anything.
  if (length > stream_.Remaining()) throw EReadError(ReadFault::kStreamEnded);
  // Text beyond max_length is dropped but still skipped, leaving the stream at the next value:
  // length 300 with max_length 255 keeps 255 and skips 45.
  const size_t kept = length < max_length ? length : max_length;
  std::string text(kept, '\0');
  stream_.ReadBuffer(text.data(), kept);
  stream_.Skip(length - kept);
  return text;
}

}  // namespace platform
