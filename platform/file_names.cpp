/*
 * Maps path names spelled the Windows way onto the real entries of a Linux file system.
 * ResolvePath is the centre: it walks a path component by component, reading a folder only when
 * the exact spelling is absent, and CanonicalPathName and FolderEntryNames go through it before
 * they touch the disk. FullPathName works on the text alone, asking the system only for the
 * current folder. No state is kept between calls, so a result describes the file system only as it
 * was during the call.
 */
#include "platform/file_names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Bytes outside a to z pass unchanged, so accented letters in UTF-8 match only when their bytes
// are identical.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// lstat does not follow a final link, so a dangling link still counts as an existing entry.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string CurrentFolder() {
  std::vector<char> buffer(PATH_MAX);
  // ERANGE means the buffer is too small, so it doubles and tries again; any other error gives an
  // empty result.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Empty parts vanish: "\a//b/" gives "a" and "b". The leading separator is lost too, which is why
// ResolvePath notes separately whether the path was absolute.
std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (IsPathSeparator(c)) {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next part is
      // gathered.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Looks in |folder| for entries equal to |name| without case. Returns the
// number of matches (stopping at 2) and the first one in |match|.
int FindNoCase(const std::string& folder, const std::string& name, std::string& match) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  int found = 0;
  while (dirent* entry = readdir(dir)) {
    if (EqualsNoCase(entry->d_name, name)) {
      if (found == 0) match = entry->d_name;
      if (++found == 2) break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string NormalizeSeparators(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

ResolvedPath ResolvePath(std::string_view path) {
  const bool absolute = !path.empty() && IsPathSeparator(path.front());
  const std::vector<std::string> parts = SplitComponents(path);
  std::string resolved = absolute ? "/" : "";
  ResolveStatus status = ResolveStatus::kExists;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const std::string folder = resolved;
    std::string candidate = resolved;
    if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
    // An exact spelling wins before any search: with both "Data" and "DATA" present, asking for
    // "DATA" is not ambiguous. After the first missing component the rest is appended unsearched,
    // since nothing can exist below it.
    if (status == ResolveStatus::kExists && part != "." && part != ".." &&
        !Exists(candidate + part)) {
      std::string match;
      const int found = FindNoCase(folder, part, match);
      // The whole path goes back as asked, without the spellings already resolved for earlier
      // components.
      if (found >= 2) return {ResolveStatus::kAmbiguous, NormalizeSeparators(path)};
      if (found == 1) {
        candidate += match;
      } else {
        status = ResolveStatus::kMissing;
        candidate += part;
      }
    } else {
      candidate += part;
    }
    resolved = std::move(candidate);
  }
  // Only an empty path gets here with nothing resolved; it stands for the working folder.
  if (resolved.empty()) return {status, std::string(".")};
  return {status, std::move(resolved)};
}

std::string FullPathName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  std::string joined;
  if (!IsPathSeparator(name.front())) {
    joined = CurrentFolder();
    if (joined.empty()) return {};
    joined += '/';
  }
  joined += name;

  // The parts are views into joined, which must stay unchanged until full is built. For
  // "/a/b/../c/" the list grows to a, b, drops b, then takes c, giving "/a/c/".
  std::vector<std::string_view> parts;
  const std::string_view all(joined);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = start;
    while (end < all.size() && !IsPathSeparator(all[end])) ++end;
    const std::string_view part = all.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }

  std::string full;
  for (std::string_view part : parts) {
    full += '/';
    full += part;
  }
  if (full.empty() || IsPathSeparator(name.back())) full += '/';
  return full;
}

std::optional<std::string> CanonicalPathName(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  // ".." is still in the resolved path, so realpath applies it after following links; FullPathName
  // would drop the preceding name by text alone.
  const ResolvedPath resolved_case = ResolvePath(path);
  if (resolved_case.status != ResolveStatus::kExists) return std::nullopt;
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter that calls
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(resolved_case.path.c_str(), nullptr),
                                                       &std::free);
  if (resolved == nullptr) return std::nullopt;
  return std::string(resolved.get());
}

std::vector<std::string> FolderEntryNames(std::string_view folder) {
  std::vector<std::string> names;
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return names;
  const ResolvedPath resolved = ResolvePath(folder);
  if (resolved.status != ResolveStatus::kExists) return names;
  DIR* dir = opendir(resolved.path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The view points into readdir's entry, which the next call may overwrite, so the name is
    // copied here.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  // Without this shortcut "*.*" would demand a dot and miss names that have none.
  if (pattern == "*.*" || pattern == "*") return true;
  // Iterative glob with one backtrack point for the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching restarts behind it. For "A*C" against
      // "ABCC" the star first takes "B", then, as a "C" is left over, "BC", and the match
      // succeeds.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

std::string ProgramFileName() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the length comes from its return value.
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ProgramFolder() {
  std::string program = ProgramFileName();
  const size_t slash = program.find_last_of('/');
  if (slash == std::string::npos) return CurrentFolder();
  return slash == 0 ? "/" : program.substr(0, slash);
}

}  // namespace platform
