// The request writer: fields at named offsets, little-endian.
#include "comms/request_writer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "comms/packets.h"
#include "platform/byte_order.h"

uint8_t* TqbRequestWriter::At(size_t offset, size_t length) {
  if (offset > data_.size() || length > data_.size() - offset) {
    throw std::out_of_range("request field at " + std::to_string(offset) + " of " +
                            std::to_string(length) + " bytes outside " +
                            std::to_string(data_.size()));
  }
  return data_.data() + offset;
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
