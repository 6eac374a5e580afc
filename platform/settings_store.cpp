// The settings store over an INI-style file.
#include "platform/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/file_names.h"
#include "platform/files.h"
#include "platform/random_source.h"

namespace platform {
namespace {

// One section of the file: its header line as written, its key path
// (normalised) and its lines below the header (values, comments, blanks).
struct Section {
  std::string path;
  std::vector<std::string> lines;
};

// The file as read: the lines before the first section, then the sections.
struct Store {
  std::vector<std::string> preamble;
  std::vector<Section> sections;
};

// "\Software//Brackwater\" -> "Software\Brackwater".
std::string NormalizeKeyPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && path[end] != '\\' && path[end] != '/') ++end;
    if (end > start) {
      if (!out.empty()) out.push_back('\\');
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

bool IsComment(std::string_view line) {
  return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// The name of a "name=value" line, or nothing for another line.
std::optional<std::string_view> ValueName(std::string_view line) {
  if (line.empty() || IsComment(line) || line.front() == '[') return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return line.substr(0, eq);
}

Store ReadStore(const std::string& file) {
  Store store;
  if (file.empty()) return store;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      store.sections.push_back({NormalizeKeyPath(std::string_view(line).substr(1, line.size() - 2)), {}});
    } else if (store.sections.empty()) {
      store.preamble.push_back(line);
    } else {
      store.sections.back().lines.push_back(line);
    }
  }
  return store;
}

// Writes |store| over |file| (see the header): the text goes to a new file
// beside it whose name no one can know before ("<file>.<16 random hex
// digits>.tmp"), created with O_EXCL and O_NOFOLLOW (an entry of that name,
// a link included, is never opened: another name is drawn), synced and
// renamed over |file|. The rename replaces the entry |file| itself, never
// what a link there points at. An existing |file| that is no regular file
// (a symbolic link, dangling or not, a folder) is not written; a file that
// is keeps its permission bits.
bool WriteStore(const std::string& file, const Store& store) {
  if (file.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(file);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  struct stat existing {};
  const bool exists = ::lstat(file.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && !S_ISREG(existing.st_mode)) return false;
  std::ostringstream text;
  for (const std::string& line : store.preamble) text << line << '\n';
  for (const Section& section : store.sections) {
    text << '[' << section.path << "]\n";
    for (const std::string& line : section.lines) text << line << '\n';
  }
  const std::string bytes = text.str();

  constexpr int kNameTries = 8;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameTries && fd < 0; ++attempt) {
    uint8_t random[8];
    if (!FillRandom(random, sizeof random)) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    temp = file + '.';
    for (const uint8_t b : random) {
      temp.push_back(kHex[b >> 4]);
      temp.push_back(kHex[b & 0x0F]);
    }
    temp += ".tmp";
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  exists ? 0600 : 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = WriteFile(fd, bytes.data(), bytes.size(), done) == kErrorSuccess &&
            (!exists || ::fchmod(fd, existing.st_mode & 0777) == 0) &&
            FlushFile(fd) == kErrorSuccess;
  ok = CloseFile(fd) == kErrorSuccess && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// The section of |path|, or null.
Section* FindSection(Store& store, std::string_view path) {
  for (Section& section : store.sections) {
    if (EqualsNoCase(section.path, path)) return &section;
  }
  return nullptr;
}

// True when the section path |candidate| is |key| or lies below it.
bool IsAtOrBelow(std::string_view candidate, std::string_view key) {
  if (key.empty()) return true;
  if (candidate.size() < key.size() || !EqualsNoCase(candidate.substr(0, key.size()), key)) {
    return false;
  }
  return candidate.size() == key.size() || candidate[key.size()] == '\\';
}

bool KeyExists(const Store& store, std::string_view path) {
  for (const Section& section : store.sections) {
    if (IsAtOrBelow(section.path, path)) return true;
  }
  return false;
}

bool IsSingleLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string SettingsFilePath() {
  if (const char* file = std::getenv("QB_SETTINGS_FILE"); file != nullptr && *file != '\0') {
    return file;
  }
  std::string base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/Brackwater/Quillbase.ini";
}

bool SettingsKey::Open(std::string_view path, bool create) {
  open_ = false;
  path_ = NormalizeKeyPath(path);
  const std::string file = SettingsFilePath();
  Store store = ReadStore(file);
  if (KeyExists(store, path_)) {
    open_ = true;
  } else if (create) {
    store.sections.push_back({path_, {}});
    open_ = WriteStore(file, store);
  }
  return open_;
}

std::optional<std::string> SettingsKey::ReadString(std::string_view name) const {
  if (!open_) return std::nullopt;
  Store store = ReadStore(SettingsFilePath());
  const Section* section = FindSection(store, path_);
  if (section == nullptr) return std::nullopt;
  for (const std::string& line : section->lines) {
    const auto line_name = ValueName(line);
    if (line_name && EqualsNoCase(*line_name, name)) return line.substr(line_name->size() + 1);
  }
  return std::nullopt;
}

bool SettingsKey::WriteString(std::string_view name, std::string_view value) {
  if (!open_ || name.empty() || !IsSingleLine(name) || !IsSingleLine(value) ||
      name.find('=') != std::string_view::npos || name.front() == '[' || IsComment(name)) {
    return false;
  }
  const std::string file = SettingsFilePath();
  Store store = ReadStore(file);
  Section* section = FindSection(store, path_);
  if (section == nullptr) {
    store.sections.push_back({path_, {}});
    section = &store.sections.back();
  }
  std::string line(name);
  line.push_back('=');
  line.append(value);
  for (std::string& existing : section->lines) {
    const auto existing_name = ValueName(existing);
    if (existing_name && EqualsNoCase(*existing_name, name)) {
      existing = std::move(line);
      return WriteStore(file, store);
    }
  }
  section->lines.push_back(std::move(line));
  return WriteStore(file, store);
}

std::vector<std::string> SettingsKey::SubkeyNames() const {
  std::vector<std::string> names;
  if (!open_) return names;
  const Store store = ReadStore(SettingsFilePath());
  for (const Section& section : store.sections) {
    if (section.path.size() <= path_.size() || !IsAtOrBelow(section.path, path_)) continue;
    std::string_view rest(section.path);
    rest.remove_prefix(path_.empty() ? 0 : path_.size() + 1);
    const std::string_view child = rest.substr(0, rest.find('\\'));
    bool seen = false;
    for (const std::string& name : names) seen = seen || EqualsNoCase(name, child);
    if (!seen) names.emplace_back(child);
  }
  return names;
}

}  // namespace platform
