// The table file that the user names.
#include "utility/table_path.h"

#include <optional>

#include "platform/file_names.h"
#include "platform/file_search.h"

namespace {

// The place after the last separator of |text| (0 when it has none).
size_t FileNameStart(std::string_view text) {
  // The index stays one past the tested character, so the unsigned count stops at 0 without
  // wrapping; "a/b.qbd" matches at index 1 and gives 2.
  for (size_t i = text.size(); i > 0; --i) {
    if (platform::IsPathSeparator(text[i - 1])) return i;
  }
  return 0;
}

}  // namespace

TqbTablePath qbSplitTablePath(std::string_view text) {
  // Made absolute before the split, so that a bare file name also gets a folder.
  const std::string full = platform::FullPathName(text);
  const size_t start = FileNameStart(full);
  return TqbTablePath{full.substr(0, start), full.substr(start)};
}

std::string qbFileExtension(std::string_view text) {
  // Cutting the folder off first keeps its dots out of the search: "v1.2/table" has no extension,
  // not ".2/table".
  const std::string_view name = text.substr(FileNameStart(text));
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

bool qbIsTableFileName(std::string_view text) {
  if (text.empty()) return false;
  const std::optional<uint32_t> attributes = platform::GetFileAttributes(text);
  // A failed lookup must be ruled out before the optional is dereferenced.
  if (!attributes || (*attributes & platform::kAttrDirectory) != 0) return false;
  return platform::EqualsNoCase(qbFileExtension(text), ".QBD");
}
