// Universal path names over the platform's full and canonical path names.
#include "foundation/universal_names.h"

#include <optional>
#include <utility>

#include "platform/file_names.h"

std::string qbUNCName(std::string_view path) {
  std::optional<std::string> canonical = platform::CanonicalPathName(path);
  return canonical ? *std::move(canonical) : std::string(path);
}

std::string qbExpandToUNC(std::string_view path) {
  return qbUNCName(platform::FullPathName(path));
}
