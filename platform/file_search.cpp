/*
 * Turns a wildcard pattern into a sorted list of folder entries, and Linux file metadata into
 * Windows attribute bits and DOS date words. First reads the whole folder into entries_ and
 * returns its first entry through Next, which steps next_ along that list without touching the
 * disk again. Searches and single-path queries both derive their bits from AttributesOf.
 */
#include "platform/file_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/file_names.h"

namespace platform {
namespace {

uint32_t AttributesOf(const std::string& name, const struct stat& st) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= kAttrDirectory;
  } else {
    attributes |= kAttrArchive;
  }
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  // Expects the bare last component: with a folder in front, the leading dot would be missed.
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= kAttrHidden;
  return attributes;
}

}  // namespace

int DirectorySearch::First(std::string_view pattern, FindData& out) {
  entries_.clear();
  next_ = 0;
  const std::string normal = NormalizeSeparators(pattern);
  const size_t slash = normal.find_last_of('/');
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : normal.substr(0, slash));
  const std::string mask = slash == std::string::npos ? normal : normal.substr(slash + 1);

  const ResolvedPath resolved = ResolvePath(folder);
  if (resolved.status != ResolveStatus::kExists) return kErrorPathNotFound;
  // opendir is given the resolver's path, since the caller's may differ in case.
  folder = resolved.path;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return kErrorPathNotFound;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!MatchesWildcard(mask, name)) continue;
    struct stat st {};
    const std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    // stat follows links, so a link is listed with its target's type, size and time.
    if (stat(full.c_str(), &st) != 0) continue;  // vanished or dangling link
    FindData data;
    data.name = name;
    data.attributes = AttributesOf(name, st);
    data.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    data.last_write = st.st_mtime;
    entries_.push_back(std::move(data));
  }
  closedir(dir);
  std::sort(entries_.begin(), entries_.end(),
            [](const FindData& a, const FindData& b) { return a.name < b.name; });
  if (entries_.empty()) return kErrorFileNotFound;
  return Next(out);
}

int DirectorySearch::Next(FindData& out) {
  // On this return |out| keeps its old contents.
  if (next_ >= entries_.size()) return kErrorNoMoreFiles;
  out = entries_[next_++];
  return kErrorSuccess;
}

std::optional<uint32_t> GetFileAttributes(std::string_view path) {
  const ResolvedPath resolved = ResolvePath(path);
  if (resolved.status != ResolveStatus::kExists) return std::nullopt;
  struct stat st {};
  if (stat(resolved.path.c_str(), &st) != 0) return std::nullopt;
  const size_t slash = resolved.path.find_last_of('/');
  return AttributesOf(slash == std::string::npos ? resolved.path : resolved.path.substr(slash + 1),
                      st);
}

void ToDosDateTime(std::time_t t, uint16_t& dos_date, uint16_t& dos_time) {
  std::tm local{};
  localtime_r(&t, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) {
    dos_date = (1 << 5) | 1;
    dos_time = 0;
    return;
  }
  if (year > 2107) {
    dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  // 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 22639.
  dos_date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 28079. A leap second (60) is capped at 59, so the
  // field stays at most 29.
  dos_time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                   (std::min(local.tm_sec, 59) / 2));
}

}  // namespace platform
