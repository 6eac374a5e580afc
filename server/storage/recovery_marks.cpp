// Markers and marks: their bytes in every layout.
#include "server/storage/recovery_marks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/elf_hash.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"

namespace {

// Turns swap markers and rebuild marks into framed bytes and back, touching no file itself.
// Encoding gathers the body in a Writer and adds the head last, because its length and hash depend
// on the finished body. Decoding runs the other way: BodyOf accepts a frame by tag, length and
// hash, then a Reader walks the body field by field and must stop exactly at its end. Writer and
// Reader have to stay in step, field for field.
constexpr char kMarkerTag[] = "QBSI";
constexpr char kOlderMarkerTag[] = "QBSW";
constexpr char kMarkTag[] = "QBTI";
constexpr char kOlderMarkTag[] = "QBTM";

constexpr uint8_t kStateNotNoted = 0;
constexpr uint8_t kStateNoted = 1;
constexpr uint8_t kFlagBirth = 1;
constexpr uint8_t kFlagHandle = 2;

// The array bound of 5 counts the literal's closing zero; only the four letters are compared.
bool HasTag(const std::vector<uint8_t>& bytes, const char (&tag)[5]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), tag, 4) == 0;
}

// ---- Writing ----

class Writer {
 public:
  void U8(uint8_t value) { bytes_.push_back(value); }
  void U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void U64(uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void Short(std::string_view text) {
    // The length has to fit its one byte, so a text of 300 characters is stored as its first 255.
    const size_t n = std::min<size_t>(text.size(), 255);
    U8(static_cast<uint8_t>(n));
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
  }
  void Identity(const TqbNamedIdentity& named) {
    // kOlder has no stored form: it would come out as state 0 and read back as kNotNoted.
    if (named.state != TqbNamedIdentity::State::kNoted) {
      U8(kStateNotNoted);
      return;
    }
    const platform::FileIdentity& id = named.identity;
    U8(kStateNoted);
    U64(id.device);
    U64(id.inode);
    // The flags go ahead of the optional parts so that the reader knows which follow. With a birth
    // time and a 12-byte handle an identity takes 18 + 12 + 17 = 47 bytes.
    U8(static_cast<uint8_t>((id.has_birth ? kFlagBirth : 0) |
                            (id.handle_size > 0 ? kFlagHandle : 0)));
    if (id.has_birth) {
      // Negative seconds survive the casts: -1 is stored as eight FF bytes and the reader's cast
      // back gives -1.
      U64(static_cast<uint64_t>(id.birth_seconds));
      U32(id.birth_nanoseconds);
    }
    if (id.handle_size > 0) {
      U32(static_cast<uint32_t>(id.handle_type));
      U8(id.handle_size);
      bytes_.insert(bytes_.end(), id.handle, id.handle + id.handle_size);
    }
  }
  void Files(const std::vector<TqbNamedFile>& files) {
    const size_t n = std::min<size_t>(files.size(), 255);
    U8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
      Short(files[i].extension);
      Identity(files[i].identity);
    }
  }
  // The body under the frame of |tag|.
  std::vector<uint8_t> Framed(const char (&tag)[5]) const {
    std::vector<uint8_t> out(kqbMarkHeadSize);
    std::memcpy(out.data(), tag, 4);
    platform::StoreU32LE(out.data() + 4, static_cast<uint32_t>(bytes_.size()));
    platform::StoreU32LE(out.data() + 8, qbHashBytes(bytes_.data(), bytes_.size()));
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// ---- Reading ----

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& body) : body_(body) {}
  bool AtEnd() const { return at_ == body_.size(); }
  bool U8(uint8_t& value) {
    if (body_.size() - at_ < 1) return false;
    value = body_[at_++];
    return true;
  }
  bool U32(uint32_t& value) {
    if (body_.size() - at_ < 4) return false;
    value = platform::LoadU32LE(body_.data() + at_);
    at_ += 4;
    return true;
  }
  bool U64(uint64_t& value) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!U32(low) || !U32(high)) return false;
    value = low | (static_cast<uint64_t>(high) << 32);
    return true;
  }
  bool Short(std::string& text) {
    uint8_t n = 0;
    // The length byte is consumed first, so n is measured against what remains after it.
    if (!U8(n) || body_.size() - at_ < n) return false;
    text.assign(reinterpret_cast<const char*>(body_.data() + at_), n);
    at_ += n;
    return true;
  }
  bool Identity(TqbMarkLayout layout, TqbNamedIdentity& named) {
    // The first layout stores nothing after the extension, so no byte is consumed here.
    if (layout == TqbMarkLayout::kFirst) {
      named.state = TqbNamedIdentity::State::kOlder;
      return true;
    }
    if (layout == TqbMarkLayout::kInode) {
      named.state = TqbNamedIdentity::State::kOlder;
      // The inode is kept, but the state stays kOlder, since the number alone does not settle
      // which file was meant.
      return U64(named.identity.inode);
    }
    uint8_t state = 0;
    if (!U8(state)) return false;
    if (state == kStateNotNoted) {
      named.state = TqbNamedIdentity::State::kNotNoted;
      return true;
    }
    if (state != kStateNoted) return false;
    named.state = TqbNamedIdentity::State::kNoted;
    platform::FileIdentity& id = named.identity;
    uint8_t flags = 0;
    // An unknown flag refuses the whole identity: it could announce a part of unknown length, and
    // everything after it would be misread.
    if (!U64(id.device) || !U64(id.inode) || !U8(flags) ||
        (flags & ~(kFlagBirth | kFlagHandle)) != 0) {
      return false;
    }
    if ((flags & kFlagBirth) != 0) {
      uint64_t seconds = 0;
      if (!U64(seconds) || !U32(id.birth_nanoseconds) || id.birth_nanoseconds >= 1000000000u) {
        return false;
      }
      id.has_birth = true;
      id.birth_seconds = static_cast<int64_t>(seconds);
    }
    if ((flags & kFlagHandle) != 0) {
      uint32_t type = 0;
      // The size is settled before the copy: zero contradicts the flag, which Writer sets only for
      // a handle with bytes, and a size beyond the rest of the body would read past its end.
      if (!U32(type) || !U8(id.handle_size) || id.handle_size == 0 ||
          id.handle_size > platform::kMaxIdentityHandle || body_.size() - at_ < id.handle_size) {
        return false;
      }
      id.handle_type = static_cast<int32_t>(type);
      std::memcpy(id.handle, body_.data() + at_, id.handle_size);
      at_ += id.handle_size;
    }
    return true;
  }
  bool Files(TqbMarkLayout layout, std::vector<TqbNamedFile>& files) {
    uint8_t count = 0;
    if (!U8(count)) return false;
    // A count of 255 still ends the loop, as i reaches 255 without wrapping.
    for (uint8_t i = 0; i < count; ++i) {
      TqbNamedFile file;
      if (!Short(file.extension) || !qbValidExtension(file.extension) ||
          !Identity(layout, file.identity)) {
        return false;
      }
      files.push_back(std::move(file));
    }
    return true;
  }

 private:
  const std::vector<uint8_t>& body_;
  // Never passes body_.size(), because each read checks the remaining bytes before it advances;
  // that keeps the subtraction body_.size() - at_ from wrapping.
  size_t at_ = 0;
};

// The body of |bytes| when they are a whole frame of |tag|.
std::optional<std::vector<uint8_t>> BodyOf(const char (&tag)[5],
                                           const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kqbMarkHeadSize || !HasTag(bytes, tag)) return std::nullopt;
  const uint32_t length = platform::LoadU32LE(bytes.data() + 4);
  // The limit is tested first, so the sum cannot overflow. The size must match exactly: a length
  // of 20 needs 32 bytes, and one byte more or less is refused.
  if (length > kqbMarkMaxBody || bytes.size() != kqbMarkHeadSize + length) return std::nullopt;
  std::vector<uint8_t> body(bytes.begin() + kqbMarkHeadSize, bytes.end());
  if (platform::LoadU32LE(bytes.data() + 8) != qbHashBytes(body.data(), body.size())) {
    return std::nullopt;
  }
  return body;
}

// True when |bytes| begin a frame of |tag| whose writing did not finish.
bool IsCutShort(const char (&tag)[5], const std::vector<uint8_t>& bytes) {
  // Only the bytes present are compared, so empty input passes for every tag.
  for (size_t i = 0; i < std::min<size_t>(bytes.size(), 4); ++i) {
    if (bytes[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  if (bytes.size() < kqbMarkHeadSize) return true;
  const uint32_t length = platform::LoadU32LE(bytes.data() + 4);
  // With a length of 20, 31 bytes are cut short and 32 are not. A frame of full size with a wrong
  // hash is therefore damaged, not unfinished.
  return length <= kqbMarkMaxBody && bytes.size() < kqbMarkHeadSize + length;
}

std::optional<TqbSwapMarkerContent> DecodeMarkerBody(const std::vector<uint8_t>& body,
                                                     TqbMarkLayout layout) {
  TqbSwapMarkerContent marker;
  marker.layout = layout;
  Reader in(body);
  // The order of the calls is the order of the fields. AtEnd refuses leftover bytes, which also
  // helps to tell the layouts apart.
  if (!in.Short(marker.table) || !in.Short(marker.temp) || !in.Files(layout, marker.old_files) ||
      !in.Files(layout, marker.new_files) || !in.AtEnd()) {
    return std::nullopt;
  }
  return marker;
}

std::optional<TqbRebuildMarkContent> DecodeMarkBody(const std::vector<uint8_t>& body,
                                                    TqbMarkLayout layout) {
  TqbRebuildMarkContent mark;
  mark.layout = layout;
  Reader in(body);
  if (!in.U8(mark.kind) || !in.Short(mark.table) || !in.Short(mark.name) ||
      !in.Files(layout, mark.files) || !in.AtEnd()) {
    return std::nullopt;
  }
  return mark;
}

}  // namespace

// Writes the identity layout whatever marker.layout says.
std::vector<uint8_t> qbEncodeSwapMarker(const TqbSwapMarkerContent& marker) {
  Writer out;
  out.Short(marker.table);
  out.Short(marker.temp);
  out.Files(marker.old_files);
  out.Files(marker.new_files);
  return out.Framed(kMarkerTag);
}

std::vector<uint8_t> qbEncodeRebuildMark(const TqbRebuildMarkContent& mark) {
  Writer out;
  out.U8(mark.kind);
  out.Short(mark.table);
  out.Short(mark.name);
  out.Files(mark.files);
  return out.Framed(kMarkTag);
}

std::optional<TqbSwapMarkerContent> qbDecodeSwapMarker(const std::vector<uint8_t>& bytes) {
  if (const auto body = BodyOf(kMarkerTag, bytes)) {
    return DecodeMarkerBody(*body, TqbMarkLayout::kIdentity);
  }
  const auto body = BodyOf(kOlderMarkerTag, bytes);
  if (!body) return std::nullopt;
  // Both layouts carry this tag, so the longer one is tried first. Two lists of one file each with
  // three-letter extensions take 10 bytes in kFirst; read as kInode, only 5 are left for the first
  // 8-byte inode, so that attempt fails and kFirst is used. With both lists empty the bytes are
  // the same and the result says kInode.
  if (auto marker = DecodeMarkerBody(*body, TqbMarkLayout::kInode)) return marker;
  return DecodeMarkerBody(*body, TqbMarkLayout::kFirst);
}

std::optional<TqbRebuildMarkContent> qbDecodeRebuildMark(const std::vector<uint8_t>& bytes) {
  if (const auto body = BodyOf(kMarkTag, bytes)) {
    return DecodeMarkBody(*body, TqbMarkLayout::kIdentity);
  }
  const auto body = BodyOf(kOlderMarkTag, bytes);
  if (!body) return std::nullopt;
  // The first layout is not tried: its mark is the bare 4-byte tag, which BodyOf refuses for want
  // of a head and qbIsRebuildMarkCutShort reports as cut short.
  return DecodeMarkBody(*body, TqbMarkLayout::kInode);
}

bool qbIsSwapMarkerCutShort(const std::vector<uint8_t>& bytes) {
  return IsCutShort(kMarkerTag, bytes) || IsCutShort(kOlderMarkerTag, bytes);
}

bool qbIsRebuildMarkCutShort(const std::vector<uint8_t>& bytes) {
  return IsCutShort(kMarkTag, bytes) || IsCutShort(kOlderMarkTag, bytes);
}
