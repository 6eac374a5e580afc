// Shared libraries through dlopen, by absolute path only.
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>

#include "platform/file_names.h"

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    if (error != nullptr) *error = "not an absolute library path";
    return nullptr;
  }
  // RTLD_NOW makes a library with an unresolved function fail here, where the caller gets a
  // reason, instead of at its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      // dlerror hands out its text once and may reuse the buffer, so it is read a single time and
      // copied into the caller's string.
      const char* reason = dlerror();
      *error = reason != nullptr ? reason : "the library could not be loaded";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

DynamicLibrary::~DynamicLibrary() {
  dlclose(handle_);
}

void* DynamicLibrary::Symbol(std::string_view name) const {
  if (name.empty() || name.find('\0') != std::string_view::npos) return nullptr;
  // dlsym needs a terminated string, which a view does not promise.
  const std::string symbol(name);
  dlerror();
  return dlsym(handle_, symbol.c_str());
}

std::string LibraryPathInFolder(std::string_view folder, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {};
  for (char c : name) {
    if (c == '\0' || IsPathSeparator(c)) return {};
  }
  std::string file(name);
  // A dot anywhere counts as an extension: "SORT" becomes "SORT.so", while "SORT.1" is looked up
  // as it stands.
  if (file.find('.') == std::string::npos) file += ".so";
  const std::string absolute = FullPathName(folder);
  if (absolute.empty()) return {};
  std::string joined = absolute;
  if (joined.back() != '/') joined.push_back('/');
  joined += file;
  const ResolvedPath resolved = ResolvePath(joined);
  if (resolved.status != ResolveStatus::kExists) return {};
  // The resolver accepts a dangling link as existing. stat follows links, so that link fails here,
  // as does a folder or FIFO, while a link to a regular file passes.
  struct stat st {};
  if (stat(resolved.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return resolved.path;
}

}  // namespace platform
