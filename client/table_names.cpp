// Table names: split, checked, reduced to the server's base name.
#include "client/table_names.h"

#include "client/bde_support.h"
#include "foundation/low_level.h"
#include "platform/file_names.h"

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// |folder| in its absolute lexical form, '\' read as '/', without a
// separator at the end (the root stays "/").
std::string ComparableFolder(std::string_view folder) {
  std::string path(folder);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string full = platform::FullPathName(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

}  // namespace

TqbTableFileName qbSplitTableFileName(std::string_view name) {
  TqbTableFileName parts;
  size_t folder_end = std::string_view::npos;  // the separator's position
  size_t dot = std::string_view::npos;
  for (size_t i = name.size(); i-- > 0;) {
    if (IsSeparator(name[i])) {
      folder_end = i;
      break;
    }
    if (name[i] == '.' && dot == std::string_view::npos) dot = i;
  }
  const size_t base_start = folder_end == std::string_view::npos ? 0 : folder_end + 1;
  if (folder_end != std::string_view::npos) parts.folder.assign(name.substr(0, folder_end));
  if (folder_end == 0) parts.folder = "/";
  const size_t base_end = dot == std::string_view::npos ? name.size() : dot;
  parts.base.assign(name.substr(base_start, base_end - base_start));
  if (dot != std::string_view::npos) {
    parts.has_dot = true;
    parts.extension.assign(name.substr(dot + 1));
  }
  return parts;
}

TqbResult qbTableBaseName(std::string_view name, std::string_view database_folder,
                          std::string& base) {
  base.clear();
  // Refused rather than cut: a name cut to its short string would name
  // another file, and an empty base name no table of the caller's (the
  // server would take the file ".QBD").
  if (name.size() > kqbShortStrMax) return kqbResInvalidTableName;
  TqbTableFileName parts = qbSplitTableFileName(name);
  if (parts.base.empty() || parts.base.size() > kqbNameMax) return kqbResInvalidTableName;
  if (parts.has_dot && !qbSameTextNoCase(parts.extension, kqbDataFileExt)) {
    return kqbResInvalidTableName;
  }
  if (!parts.folder.empty() && (database_folder.empty() || ComparableFolder(parts.folder) !=
                                                               ComparableFolder(database_folder))) {
    return kqbResInvalidTableName;
  }
  base = std::move(parts.base);
  return kqbResSuccess;
}
