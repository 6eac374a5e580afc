// The request writer: fields at named offsets, little-endian.
#include "comms/request_writer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "comms/packets.h"

// data_ points into this object's own array or into heap_, which is not resized afterwards, so the
// pointer stays valid. Both start as zeros, so fields never written go out as 0.
TqbRequestWriter::TqbRequestWriter(size_t size) : size_(size), data_(inline_.data()) {
  if (size > kInlineSize) {
    heap_.assign(size, 0);
    data_ = heap_.data();
  }
}

void TqbRequestWriter::RaiseOutside(size_t offset, size_t length) const {
  throw std::out_of_range("request field at " + std::to_string(offset) + " of " +
                          std::to_string(length) + " bytes outside " + std::to_string(size_));
}

TqbRequestWriter& TqbRequestWriter::ShortStr(size_t offset, size_t width, std::string_view text) {
  // At checks the full field before anything is stored, so even a short text raises when its
  // padding would not fit.
  qbStoreShortStrField(At(offset, width + 1), text, width);
  return *this;
}

TqbRequestWriter& TqbRequestWriter::Bytes(size_t offset, std::span<const uint8_t> bytes) {
  // Empty input skips the bounds check, so it is accepted at any offset.
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), At(offset, bytes.size()));
  return *this;
}
