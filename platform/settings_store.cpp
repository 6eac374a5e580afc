// The settings store over an INI-style file.
#include "platform/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/file_names.h"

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

// Writes |store| over |file| through a temporary file in the same folder.
bool WriteStore(const std::string& file, const Store& store) {
  if (file.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(file);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::ostringstream text;
  for (const std::string& line : store.preamble) text << line << '\n';
  for (const Section& section : store.sections) {
    text << '[' << section.path << "]\n";
    for (const std::string& line : section.lines) text << line << '\n';
  }
  const std::string bytes = text.str();
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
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
