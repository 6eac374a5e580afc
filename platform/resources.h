// The program's resources: named blocks of bytes built into the executable.
//
// The build compiles the sources under resources/ (the string tables) into
// byte arrays that are linked into the program; FindResource looks one up by
// name, as Windows' FindResource/LoadResource/LockResource did for the
// original. Names are compared without ASCII case, like Windows resource
// names. The bytes are read-only and live as long as the program.
//
// Tests may install a resource of their own for a while (ScopedResource),
// which hides an embedded one of the same name.
#ifndef QB_PLATFORM_RESOURCES_H_
#define QB_PLATFORM_RESOURCES_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One embedded resource (what the generated source defines).
struct EmbeddedResource {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Every resource built into the program; defined by the generated source of
// the resources/ folder.
std::span<const EmbeddedResource> EmbeddedResources();

// The bytes of the resource |name|, or nullopt when the program has none of
// that name. Thread-safe. The span stays valid for the life of the program
// (for an installed test resource: until its ScopedResource ends).
std::optional<std::span<const unsigned char>> FindResource(std::string_view name);

// Installs |bytes| under |name| for the lifetime of the guard; the newest
// installation of a name wins. For tests.
class ScopedResource {
 public:
  ScopedResource(std::string name, std::vector<unsigned char> bytes);
  ~ScopedResource();
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;

 private:
  int id_;
};

}  // namespace platform

#endif  // QB_PLATFORM_RESOURCES_H_
