// Universal path names: one spelling for every way of reaching a folder.
//
// The server keys its folder objects, alias paths and lock sets by the
// universal form of a path, so that two clients that reach one folder through
// different names share one folder object. On Windows that form was the UNC
// name of a path on a mapped network drive; here it is the canonical path: an
// existing path comes back with every symbolic link, "." and ".." resolved,
// and separated by '/'. A path that does not exist (or cannot be resolved)
// comes back unchanged. Both '/' and '\' separate the parts of a path.
//
// Results are not cut to any width: a cut path names another folder, so the
// callers, which know the width they store, refuse a name that is too long.
#ifndef QB_FOUNDATION_UNIVERSAL_NAMES_H_
#define QB_FOUNDATION_UNIVERSAL_NAMES_H_

#include <string>
#include <string_view>

// The canonical form of |path| when it exists, else |path| unchanged
// (including its '\' separators). A relative path is taken from the current
// folder.
std::string qbUNCName(std::string_view path);

// The universal form of the full path of |path|: the absolute name (relative
// names taken from the current folder, "." and ".." removed, '/' separators),
// then qbUNCName of that. The server expands every alias path, key-procedure
// table path and folder path this way. Empty when |path| is empty or holds a
// 0 byte.
std::string qbExpandToUNC(std::string_view path);

#endif  // QB_FOUNDATION_UNIVERSAL_NAMES_H_
