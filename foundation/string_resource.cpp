// STR0 reader. The table's bytes are the program's read-only resource; the
// reader keeps a view of them and validates them once at open.
#include "foundation/string_resource.h"

#include <optional>

#include "foundation/format.h"
#include "platform/code_pages.h"
#include "platform/resources.h"

namespace {

constexpr std::string_view kSrMgrTableName = "SRMGR_STRINGS";
constexpr size_t kMaxTableName = 255;
constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kEntrySize = 12;

uint32_t LoadU32(std::span<const unsigned char> data, uint64_t at) {
  return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
         static_cast<uint32_t>(data[at + 2]) << 16 |
         static_cast<uint32_t>(data[at + 3]) << 24;
}

// Raises ETbwStringResourceError with SRMGR_STRINGS |id| formatted with
// |args|.
[[noreturn]] void RaiseSrMgr(int32_t id, std::initializer_list<TqbFormatArg> args) {
  const TbwStringResource& table = qbSrMgrStringTable();
  std::string text;
  if (table.IsOpen()) text = table.StringById(id);
  throw ETbwStringResourceError(Format(text, args));
}

// True when |data| is a sound STR0 table: magic, directory inside the data
// and strictly ascending, every text behind the directory and inside.
bool IsSoundTable(std::span<const unsigned char> data) {
  if (data.size() < kHeaderSize) return false;
  if (data[0] != 'S' || data[1] != 'T' || data[2] != 'R' || data[3] != '0') return false;
  uint64_t count = LoadU32(data, 4);
  uint64_t directory_end = kHeaderSize + count * kEntrySize;
  if (directory_end > data.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = kHeaderSize + i * kEntrySize;
    uint32_t id = LoadU32(data, at);
    uint64_t offset = LoadU32(data, at + 4);
    uint64_t length = LoadU32(data, at + 8);
    if (i > 0 && LoadU32(data, at - kEntrySize) >= id) return false;
    if (offset < directory_end || offset + 2 * length > data.size()) return false;
  }
  return true;
}

}  // namespace

TbwStringResource::TbwStringResource(std::string_view table_name) { Open(table_name); }

bool TbwStringResource::TryOpen(std::string_view table_name, int& error) {
  Close();
  error = 0;
  if (table_name.size() > kMaxTableName) table_name = table_name.substr(0, kMaxTableName);
  if (table_name.empty()) return true;
  std::optional<std::span<const unsigned char>> found = platform::FindResource(table_name);
  if (!found) {
    error = 3;
    return false;
  }
  if (!IsSoundTable(*found)) {
    error = 5;
    return false;
  }
  data_ = *found;
  count_ = LoadU32(data_, 4);
  name_ = std::string(table_name);
  open_ = true;
  return true;
}

void TbwStringResource::Open(std::string_view table_name) {
  int error = 0;
  if (TryOpen(table_name, error)) return;
  if (table_name.size() > kMaxTableName) table_name = table_name.substr(0, kMaxTableName);
  if (error == 3) RaiseSrMgr(3, {table_name});
  RaiseSrMgr(5, {});
}

void TbwStringResource::Close() {
  open_ = false;
  name_.clear();
  data_ = {};
  count_ = 0;
}

bool TbwStringResource::FindText(int32_t id, std::u16string& text) const {
  const uint32_t wanted = static_cast<uint32_t>(id);
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(count_) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    uint64_t at = kHeaderSize + static_cast<uint64_t>(mid) * kEntrySize;
    uint32_t entry_id = LoadU32(data_, at);
    if (entry_id == wanted) {
      uint64_t offset = LoadU32(data_, at + 4);
      uint64_t length = LoadU32(data_, at + 8);
      text.resize(static_cast<size_t>(length));
      for (uint64_t k = 0; k < length; ++k) {
        text[k] = static_cast<char16_t>(data_[offset + 2 * k] |
                                        data_[offset + 2 * k + 1] << 8);
      }
      return true;
    }
    if (entry_id < wanted) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return false;
}

std::string TbwStringResource::StringById(int32_t id) const {
  if (!open_) RaiseSrMgr(2, {});
  std::u16string text;
  if (!FindText(id, text)) return std::string();
  return platform::WideToAnsi(text);
}

char* TbwStringResource::StringByIdToBuffer(int32_t id, char* buffer, size_t size) const {
  if (!open_) RaiseSrMgr(2, {});
  if (buffer == nullptr || size == 0) return buffer;
  std::u16string text;
  std::string ansi;
  if (FindText(id, text)) {
    // The longest prefix whose ANSI form is shorter than |size|: every
    // character gives one byte, a surrogate pair (two units) one '?', so the
    // prefix is found in one pass rather than by converting ever shorter
    // prefixes, which took time quadratic in the text's length.
    size_t units = 0;
    for (size_t bytes = 0; units < text.size() && bytes + 1 < size; ++bytes) {
      const bool pair = text[units] >= 0xD800 && text[units] <= 0xDBFF &&
                        units + 1 < text.size() && text[units + 1] >= 0xDC00 &&
                        text[units + 1] <= 0xDFFF;
      units += pair ? 2 : 1;
    }
    ansi = platform::WideToAnsi(std::u16string_view(text).substr(0, units));
  }
  ansi.copy(buffer, ansi.size());
  buffer[ansi.size()] = '\0';
  return buffer;
}

TbwStringResource::TbwStringResource(std::string_view table_name, std::nothrow_t) {
  int error = 0;
  TryOpen(table_name, error);
}

const TbwStringResource& qbSrMgrStringTable() {
  static const TbwStringResource table(kSrMgrTableName, std::nothrow);
  return table;
}
