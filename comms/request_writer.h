// The request writer: how the client lays out a request's data.
//
// A request's data is a fixed layout of little-endian fields at named
// offsets (the families' headers: comms/database_requests.h,
// comms/table_requests.h, ...), sometimes followed by a variable part. The
// client builds every request through a TqbRequestWriter: it starts as the
// layout's size in zero bytes and writes each field at its named offset,
// field by field; nothing is ever copied from a struct's memory.
//
// The offsets and sizes come from the layouts, so a field that would not lie
// within the data is a programming error: the writer raises
// std::out_of_range and writes nothing of it. A short string is written as
// its length byte and its characters, cut to the field's width; callers that
// must not cut (a name or a path that selects a file) refuse a longer text
// before they build the request.
//
// Not thread-safe; a writer belongs to the request it builds.
#ifndef QB_COMMS_REQUEST_WRITER_H_
#define QB_COMMS_REQUEST_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/byte_order.h"

class TqbRequestWriter {
 public:
  // |size| zero bytes: within the writer itself up to kInlineSize bytes
  // (the fixed layouts of most requests), on the heap beyond.
  explicit TqbRequestWriter(size_t size);
  TqbRequestWriter(const TqbRequestWriter&) = delete;
  TqbRequestWriter& operator=(const TqbRequestWriter&) = delete;

  // An engine id (unsigned 32 bits) at |offset|.
  TqbRequestWriter& Id(size_t offset, uint32_t value) { return U32(offset, value); }
  TqbRequestWriter& U32(size_t offset, uint32_t value) {
    platform::StoreU32LE(At(offset, 4), value);
    return *this;
  }
  // A signed 32-bit integer.
  TqbRequestWriter& Int(size_t offset, int32_t value) {
    platform::StoreI32LE(At(offset, 4), value);
    return *this;
  }
  TqbRequestWriter& Byte(size_t offset, uint8_t value) {
    *At(offset, 1) = value;
    return *this;
  }
  // A short string field of 1 + |width| bytes: the length byte, |text| cut
  // to |width| characters, zeros behind them.
  TqbRequestWriter& ShortStr(size_t offset, size_t width, std::string_view text);
  // |bytes| at |offset|.
  TqbRequestWriter& Bytes(size_t offset, std::span<const uint8_t> bytes);

  size_t Size() const { return size_; }
  std::span<const uint8_t> Data() const { return {data_, size_}; }

  static constexpr size_t kInlineSize = 64;

 private:
  // |length| bytes at |offset|; raises std::out_of_range when they do not
  // lie within the data. (In the header: every field of every request
  // passes here.)
  uint8_t* At(size_t offset, size_t length) {
    if (offset > size_ || length > size_ - offset) RaiseOutside(offset, length);
    return data_ + offset;
  }
  [[noreturn]] void RaiseOutside(size_t offset, size_t length) const;

  std::array<uint8_t, kInlineSize> inline_{};
  std::vector<uint8_t> heap_;
  size_t size_;
  uint8_t* data_;
};

#endif  // QB_COMMS_REQUEST_WRITER_H_
