// The bounds-checked reader of request data.
#include "comms/request_reader.h"

#include "platform/byte_order.h"

// The offset is compared first, so the subtraction cannot go below zero. With 10 bytes of data, 4
// bytes at offset 8 fail because only 2 remain, while 0 bytes at offset 10 pass, which Rest relies
// on at the end of the data. A failure sets a flag that no later read clears.
bool TqbRequestReader::Within(uint64_t offset, uint64_t length) {
  // Both operands come from 32-bit fields or from sizes of this process, so
  // the 64-bit sum cannot wrap.
  if (offset <= data_.size() && length <= data_.size() - offset) return true;
  malformed_ = true;
  return false;
}

uint32_t TqbRequestReader::U32(size_t offset) {
  return Within(offset, 4) ? platform::LoadU32LE(data_.data() + offset) : 0;
}

int32_t TqbRequestReader::Int(size_t offset) {
  return Within(offset, 4) ? platform::LoadI32LE(data_.data() + offset) : 0;
}

uint8_t TqbRequestReader::Byte(size_t offset) {
  return Within(offset, 1) ? data_[offset] : 0;
}

// A byte beyond the data arrives here as 0 and passes the comparison, but Byte has already marked
// the request malformed.
uint8_t TqbRequestReader::Choice(size_t offset, uint8_t last) {
  const uint8_t value = Byte(offset);
  if (value <= last) return value;
  malformed_ = true;
  return 0;
}

std::string TqbRequestReader::ShortStr(size_t offset, size_t width) {
  // The whole field must be present, however short its text: a width of 10 needs 11 bytes even for
  // 3 characters.
  if (!Within(offset, uint64_t{width} + 1)) return {};
  const uint8_t length = data_[offset];
  if (length > width) {
    malformed_ = true;
    return {};
  }
  return std::string(reinterpret_cast<const char*>(data_.data() + offset + 1), length);
}

int32_t TqbRequestReader::Size(size_t offset, int64_t max) {
  const int32_t value = Int(offset);
  if (value >= 0 && value <= max) return value;
  malformed_ = true;
  return 0;
}

int32_t TqbRequestReader::Count(size_t offset, int64_t unit, int64_t ceiling) {
  const int32_t value = Int(offset);
  // With a unit of 100 and a ceiling of 16777216, a count of 167772 passes (16777200 bytes) and
  // 167773 fails.
  if (value >= 0 && unit >= 0 && int64_t{value} * unit <= ceiling) return value;
  malformed_ = true;
  return 0;
}

std::span<const uint8_t> TqbRequestReader::Part(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) {
    malformed_ = true;
    return {};
  }
  if (!Within(static_cast<uint64_t>(offset), static_cast<uint64_t>(length))) return {};
  return data_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

std::span<const uint8_t> TqbRequestReader::Rest(size_t offset) {
  if (!Within(offset, 0)) return {};
  return data_.subspan(offset);
}

uint8_t TqbRequestReader::NextByte() {
  if (!Within(position_, 1)) return 0;
  return data_[position_++];
}

std::span<const uint8_t> TqbRequestReader::NextPart(size_t length) {
  if (!Within(position_, length)) return {};
  const std::span<const uint8_t> part = data_.subspan(position_, length);
  position_ += length;
  return part;
}

// The length byte needs its own check before it can size the text. The position moves only on
// success: 3 characters read at position 10 leave it at 14.
std::string TqbRequestReader::NextShortStr(size_t max_length) {
  if (!Within(position_, 1)) return {};
  const uint8_t length = data_[position_];
  if (length > max_length) {
    malformed_ = true;
    return {};
  }
  if (!Within(position_ + 1, length)) return {};
  std::string text(reinterpret_cast<const char*>(data_.data() + position_ + 1), length);
  position_ += 1 + size_t{length};
  return text;
}
