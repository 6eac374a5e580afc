// Full and canonical path names over getcwd and realpath.
#include "platform/path_names.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Makes path names absolute in two ways. FullPathName works on the text alone, starting from
// CurrentFolder when the name is relative, so it also serves names that do not exist.
// CanonicalPathName turns '\' into '/' and lets realpath walk the file system. The two can differ
// where ".." follows a symbolic link, since only realpath follows the link first.
bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string CurrentFolder() {
  std::vector<char> buffer(PATH_MAX);
  // ERANGE means only that the buffer is too small, so it doubles and tries again; another error
  // ends in an empty string.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

std::string FullPathName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  std::string joined;
  if (!IsSeparator(name.front())) {
    joined = CurrentFolder();
    if (joined.empty()) return {};
    joined += '/';
  }
  joined += name;

  // The parts are views into joined, which must stay unchanged until full is built.
  // "/a/./b//../c/" leaves a and c, giving "/a/c/".
  std::vector<std::string_view> parts;
  const std::string_view all(joined);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = start;
    while (end < all.size() && !IsSeparator(all[end])) ++end;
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
  if (full.empty() || IsSeparator(name.back())) full += '/';
  return full;
}

std::optional<std::string> CanonicalPathName(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  // realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(native.c_str(), nullptr),
                                                       &std::free);
  if (resolved == nullptr) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace platform
