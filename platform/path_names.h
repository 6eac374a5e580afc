// Full and canonical path names.
//
// The engine's paths may come from stored files and requests written on
// Windows, so both '/' and '\' separate the parts of a path here; the names
// produced use '/'. Nothing here changes the case of a name.
#ifndef QB_PLATFORM_PATH_NAMES_H_
#define QB_PLATFORM_PATH_NAMES_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The absolute form of |name| without asking the file system whether it
// exists: a relative name is taken from the current folder; empty parts and
// "." are dropped and ".." removes the part before it (nothing above the
// root); a separator at the end is kept. Empty when |name| is empty, holds a
// 0 byte, or the current folder cannot be had.
std::string FullPathName(std::string_view name);

// The canonical path of an existing |path| (absolute, every symbolic link,
// "." and ".." resolved, no separator at the end), or nullopt when the path
// does not exist, cannot be resolved or holds a 0 byte. A relative path is
// taken from the current folder.
std::optional<std::string> CanonicalPathName(std::string_view path);

}  // namespace platform

#endif  // QB_PLATFORM_PATH_NAMES_H_
