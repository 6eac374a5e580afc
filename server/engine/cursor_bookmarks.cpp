// Bookmarks of a server cursor and positioning from another cursor.
//
// A bookmark travels to the client and back, so its bytes are fixed and
// every one of them is checked when it comes back (little-endian):
//   0  4  check value: qbHashBytes of bytes 4 .. end (key length + 16)
//   4  4  index number
//   8  1  position (BOF 1, EOF 2, crack 3, on a record 4)
//   9  1  has-key flag (0 or 1)
//  10  2  zero
//  12  4  record reference (0 unless on a record)
//  16  4  key length
//  20  key length bytes: the held key, zeros without one
// A bookmark that does not fit the cursor in any of these answers
// kqbResBookmarkMismatch before anything of it is used.
#include <algorithm>

#include "foundation/elf_hash.h"
#include "foundation/exceptions.h"
#include "platform/byte_order.h"
#include "server/engine/server_cursors.h"

namespace {

constexpr size_t kHeadSize = 20;
constexpr size_t kOffIndex = 4;
constexpr size_t kOffPosition = 8;
constexpr size_t kOffHasKey = 9;
constexpr size_t kOffZero = 10;
constexpr size_t kOffReference = 12;
constexpr size_t kOffKeyLength = 16;

uint32_t CheckValue(const uint8_t* bookmark, size_t size) {
  return qbHashBytes(bookmark + kOffIndex, size - kOffIndex);
}

}  // namespace

TqbResult TqbSrCursor::GetBookmark(std::span<uint8_t> buffer) {
  const size_t size = static_cast<size_t>(BookmarkSize());
  if (buffer.size() < size) return kqbResInvalidParameter;
  Resync(true);
  uint8_t* b = buffer.data();
  std::fill_n(b, kHeadSize, uint8_t{0});
  platform::StoreU32LE(b + kOffIndex, static_cast<uint32_t>(index_));
  b[kOffPosition] = position_;
  b[kOffHasKey] = has_key_ ? 1 : 0;
  platform::StoreU32LE(b + kOffReference, position_ == kqbSrPosOnRecord ? reference_ : 0);
  platform::StoreU32LE(b + kOffKeyLength, static_cast<uint32_t>(key_length_));
  if (has_key_) {
    std::copy_n(key_.Data(), key_.Size(), b + kHeadSize);
  } else {
    std::fill_n(b + kHeadSize, key_.Size(), uint8_t{0});
  }
  platform::StoreU32LE(b, CheckValue(b, size));
  return kqbResSuccess;
}

TqbResult TqbSrCursor::CheckBookmark(std::span<const uint8_t> bookmark) const {
  if (bookmark.size() < kHeadSize) return kqbResBookmarkMismatch;
  const uint8_t* b = bookmark.data();
  if (platform::LoadU32LE(b + kOffIndex) != static_cast<uint32_t>(index_)) {
    return kqbResBookmarkMismatch;
  }
  if (platform::LoadU32LE(b + kOffKeyLength) != static_cast<uint32_t>(key_length_)) {
    return kqbResBookmarkMismatch;
  }
  const size_t size = static_cast<size_t>(BookmarkSize());
  if (bookmark.size() < size) return kqbResBookmarkMismatch;
  const uint8_t position = b[kOffPosition];
  const TqbRecordRef reference = platform::LoadU32LE(b + kOffReference);
  if (position < kqbSrPosBOF || position > kqbSrPosOnRecord || b[kOffHasKey] > 1 ||
      platform::LoadU16LE(b + kOffZero) != 0 ||
      (position == kqbSrPosOnRecord) != (reference != 0)) {
    return kqbResBookmarkMismatch;
  }
  if (platform::LoadU32LE(b) != CheckValue(b, size)) return kqbResBookmarkMismatch;
  return kqbResSuccess;
}

TqbResult TqbSrCursor::SetToBookmark(std::span<const uint8_t> bookmark) {
  const TqbResult checked = CheckBookmark(bookmark);
  if (checked != kqbResSuccess) return checked;
  const uint8_t* b = bookmark.data();
  ClearKeyPath();
  position_ = b[kOffPosition];
  reference_ = platform::LoadU32LE(b + kOffReference);
  crack_reference_ = 0;
  has_key_ = b[kOffHasKey] != 0;
  if (has_key_) std::copy_n(b + kHeadSize, key_.Size(), key_.Data());
  try {
    Resync(true);
  } catch (const EqbException&) {
    // A record that cannot be read any more (or never could): the cursor
    // goes to the start.
    SetToBegin();
    return kqbResBookmarkMismatch;
  }
  return kqbResSuccess;
}

TqbResult TqbSrCursor::CompareBookmarks(std::span<const uint8_t> b1, std::span<const uint8_t> b2,
                                        int32_t& result) {
  TqbResult checked = CheckBookmark(b1);
  if (checked == kqbResSuccess) checked = CheckBookmark(b2);
  if (checked != kqbResSuccess) return checked;
  const uint8_t p1 = b1[kOffPosition];
  const uint8_t p2 = b2[kOffPosition];
  if (p1 == kqbSrPosBOF || p1 == kqbSrPosEOF || p2 == kqbSrPosBOF || p2 == kqbSrPosEOF) {
    // BOF sorts before, EOF after everything; equal ends compare equal.
    const auto rank = [](uint8_t p) { return p == kqbSrPosBOF ? 0 : (p == kqbSrPosEOF ? 2 : 1); };
    result = rank(p1) < rank(p2) ? -1 : (rank(p1) > rank(p2) ? 1 : 0);
    return kqbResSuccess;
  }
  const uint32_t r1 = platform::LoadU32LE(b1.data() + kOffReference);
  const uint32_t r2 = platform::LoadU32LE(b2.data() + kOffReference);
  if (r1 == r2) {
    result = 0;
    return kqbResSuccess;
  }
  SetSearchScope(0, 0);
  int32_t c = table_.CompareKeys(access_, b1.data() + kHeadSize, b2.data() + kHeadSize);
  // Equal keys of two records (duplicates, or bookmarks that hold no key)
  // are ordered by their references, as the index orders them: two
  // different records never compare equal.
  if (c == 0) c = r1 < r2 ? -1 : 1;
  result = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return kqbResSuccess;
}

TqbResult TqbSrCursor::SetToCursor(const TqbSrCursor& other) {
  if (&other.table_ != &table_) return kqbResCursorOfOtherTable;
  if (&other == this) return kqbResSuccess;
  if (other.index_ == index_) {
    position_ = other.position_;
    reference_ = other.reference_;
    crack_reference_ = other.crack_reference_;
    has_key_ = other.has_key_;
    std::copy_n(other.key_.Data(), std::min(key_.Size(), other.key_.Size()), key_.Data());
    path_ = other.path_;
    return kqbResSuccess;
  }
  if (other.position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
  position_ = kqbSrPosOnRecord;
  reference_ = other.reference_;
  crack_reference_ = 0;
  has_key_ = false;
  ClearKeyPath();
  Resync(true);
  return kqbResSuccess;
}
