// Dynamic libraries: the engine's stand-in for LoadLibrary, GetProcAddress
// and FreeLibrary.
//
// The server loads the user-defined index routines of a table from a shared
// library named in its configuration. A configured name is a bare file name
// looked up in one folder only (the engine passes its data folder): never a
// path, and never the system's search path, so that a configuration cannot
// make the server load a library from anywhere else. Libraries are opened by
// absolute path with every symbol bound at once and kept local to the
// library.
#ifndef QB_PLATFORM_DYNAMIC_LIBRARY_H_
#define QB_PLATFORM_DYNAMIC_LIBRARY_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class DynamicLibrary {
 public:
  // Loads the library at |path|, which must be absolute. Null when the path
  // is not absolute, holds a 0 byte, or the library cannot be loaded; then
  // |error| (when given) receives the reason.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path,
                                              std::string* error = nullptr);
  // Unloads the library: addresses taken from it become invalid.
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of the exported symbol |name|, or null when the library
  // exports no such symbol (or |name| is empty or holds a 0 byte).
  void* Symbol(std::string_view name) const;

  const std::string& path() const { return path_; }

 private:
  DynamicLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  void* handle_;
  std::string path_;
};

// The absolute path of library |name| in |folder|, or empty when refused.
// |name| must be a bare file name: not empty, not "." or "..", no '/', '\' or
// 0 byte. A name without a '.' gets ".so" (as Windows added ".DLL"). The file
// is found without regard to ASCII case, as on Windows; a name that matches
// no file, or two files, is refused. |folder| is made absolute first.
std::string LibraryPathInFolder(std::string_view folder, std::string_view name);

}  // namespace platform

#endif  // QB_PLATFORM_DYNAMIC_LIBRARY_H_
