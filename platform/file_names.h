// File names on Linux for an engine that was written for Windows.
//
// The engine builds names such as "<folder>\<NAME>.QBD" and looks for files
// such as "QBSInfo" that a Windows file system matched without regard to case.
// This module owns the one resolver through which every file the engine
// opens, deletes, renames or lists is found:
//   - '\' in a path is taken as a separator like '/';
//   - each component is used as spelled when it exists, else the one entry of
//     its folder that matches without ASCII case; two or more such entries are
//     an ambiguity, reported as such, never guessed;
//   - a component that does not exist keeps the spelling asked for, so that a
//     file created through the resolver takes that spelling.
// It also offers lexical full paths, Windows wildcard matching and the path of
// the running program. Nothing here upper-cases a path.
#ifndef QB_PLATFORM_FILE_NAMES_H_
#define QB_PLATFORM_FILE_NAMES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True for '/' and '\'.
inline bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// |path| with every '\' turned into '/'.
std::string NormalizeSeparators(std::string_view path);

// True when |a| and |b| are equal with ASCII letters folded (no locale).
bool EqualsNoCase(std::string_view a, std::string_view b);

enum class ResolveStatus {
  kExists,     // every component exists; path is the real spelling
  kMissing,    // some component does not exist; path keeps the asked spelling
               // from there on (the name a new file gets)
  kAmbiguous,  // a component matches two or more entries without case
};

struct ResolvedPath {
  ResolveStatus status;
  std::string path;
};

// Resolves |path| (absolute or relative to the working folder) as described
// above. The result uses '/' separators; "." and ".." are kept as given.
ResolvedPath ResolvePath(std::string_view path);

// The absolute form of |name| without asking the file system whether it
// exists: a relative name is taken from the current folder; empty parts and
// "." are dropped and ".." removes the part before it (nothing above the
// root); a separator at the end is kept. Empty when |name| is empty, holds a
// 0 byte, or the current folder cannot be had.
std::string FullPathName(std::string_view name);

// The canonical path of an existing |path| (resolved without case as above,
// then every symbolic link, "." and ".." resolved, no separator at the end),
// or nullopt when the path does not exist, is ambiguous or holds a 0 byte.
std::optional<std::string> CanonicalPathName(std::string_view path);

// The names of every entry of the folder |folder| (resolved without case as
// above), whatever its kind: files, folders, FIFOs, sockets, devices and
// symbolic links, dangling ones included (none is followed); "." and ".."
// left out. In the file system's order; empty when the folder does not
// exist or cannot be read.
std::vector<std::string> FolderEntryNames(std::string_view folder);

// True when |name| matches the Windows wildcard |pattern| ('*' any run, '?'
// any one character) without ASCII case. "*.*" and "*" match every name.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// True when |text| holds '*' or '?'.
bool HasWildcard(std::string_view text);

// The absolute path of the running program (from /proc/self/exe).
std::string ProgramFileName();

// The folder of the running program (ProgramFileName without its last
// part; "/" for a program in the root, the current folder when /proc
// cannot say).
std::string ProgramFolder();

}  // namespace platform

#endif  // QB_PLATFORM_FILE_NAMES_H_
