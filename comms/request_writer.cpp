// The request writer: fields at named offsets, little-endian.
#include "comms/request_writer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "comms/packets.h"
#include "platform/byte_order.h"

TqbRequestWriter::TqbRequestWriter(size_t size) : size_(size), data_(inline_.data()) {
  if (size > kInlineSize) {
    heap_.assign(size, 0);
    data_ = heap_.data();
  }
}

uint8_t* TqbRequestWriter::At(size_t offset, size_t length) {
  if (offset > size_ || length > size_ - offset) {
    throw std::out_of_range("request field at " + std::to_string(offset) + " of " +
                            std::to_string(length) + " bytes outside " + std::to_string(size_));
  }
  return data_ + offset;
}

TqbRequestWriter& TqbRequestWriter::U32(size_t offset, uint32_t value) {
  platform::StoreU32LE(At(offset, 4), value);
  return *this;
}

TqbRequestWriter& TqbRequestWriter::Int(size_t offset, int32_t value) {
  platform::StoreI32LE(At(offset, 4), value);
  return *this;
}

TqbRequestWriter& TqbRequestWriter::Byte(size_t offset, uint8_t value) {
  *At(offset, 1) = value;
  return *this;
}

TqbRequestWriter& TqbRequestWriter::ShortStr(size_t offset, size_t width, std::string_view text) {
  qbStoreShortStrField(At(offset, width + 1), text, width);
  return *this;
}

TqbRequestWriter& TqbRequestWriter::Bytes(size_t offset, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), At(offset, bytes.size()));
  return *this;
}
