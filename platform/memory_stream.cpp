// The in-memory stream over a byte vector.
#include "platform/memory_stream.h"

#include <cstring>
#include <limits>
#include <new>

namespace platform {

MemoryStream::MemoryStream(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

size_t MemoryStream::Read(void* buffer, size_t count) {
  const size_t n = count < Remaining() ? count : Remaining();
  if (n > 0) {
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
  }
  return n;
}

void MemoryStream::ReadBuffer(void* buffer, size_t count) {
  if (count > Remaining()) throw EReadError(ReadFault::kStreamEnded);
  Read(buffer, count);
}

void MemoryStream::Skip(size_t count) {
  if (count > Remaining()) throw EReadError(ReadFault::kStreamEnded);
  position_ += count;
}

void MemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  if (count > data_.max_size() || position_ > data_.max_size() - count) throw std::bad_alloc();
  const size_t end = position_ + count;
  if (end > data_.size()) data_.resize(end);  // zero-fills a gap before the position
  std::memcpy(data_.data() + position_, buffer, count);
  position_ = end;
}

size_t MemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case SeekOrigin::kBegin: base = 0; break;
    case SeekOrigin::kCurrent: base = static_cast<int64_t>(position_); break;
    case SeekOrigin::kEnd: base = static_cast<int64_t>(data_.size()); break;
  }
  // Both terms are far from the int64 limits on one side: the base is a
  // vector size or position, so only a huge positive offset can overflow.
  if (offset > 0 && offset > std::numeric_limits<int64_t>::max() - base) {
    throw EStreamError(kStreamSeekErrorText);
  }
  const int64_t target = base + offset;
  if (target < 0) throw EStreamError(kStreamSeekErrorText);
  position_ = static_cast<size_t>(target);
  return position_;
}

void MemoryStream::SetSize(size_t size) {
  data_.resize(size);
  if (position_ > size) position_ = size;
}

void MemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

}  // namespace platform
