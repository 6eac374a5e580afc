// The settings store: keys and string values kept in an INI-style file, in
// place of the registry.
//
// The store is one text file: $QB_SETTINGS_FILE when that names a file,
// else $XDG_CONFIG_HOME/Brackwater/Quillbase.ini ($XDG_CONFIG_HOME
// defaulting to ~/.config). Each key is a section whose header is the key's
// path, its components joined with a backslash, as in
// "[Software\Brackwater\Quillbase\Client Configuration]"; each value is a
// "name=value" line below it. Key paths are given as the registry spelled
// them (a leading '\' is optional, '/' counts as '\', empty components are
// dropped) and, like registry keys, key and value names compare without
// ASCII case. A key exists when its section exists or when a section below
// it does.
//
// What it promises:
//   - Every call reads the file anew; nothing is cached, so two accessors in
//     one process see each other's writes.
//   - A write replaces the file whole: the new text goes to a new file in
//     the same folder, which is synced and renamed over the old one, so a
//     reader never sees half a file. That file's name is drawn from the
//     system's random source and it is created only where no entry of that
//     name exists (never through a symbolic link), so nothing planted
//     beside the store can receive or redirect its text. The store keeps
//     its permission bits. Missing folders on the way are created.
//   - A settings file that is a symbolic link (dangling or not), or anything
//     but a regular file, is never written: every write through the store
//     answers false (an open that would create a key fails), and the link
//     and what it points at stay as they are. Reads follow the link. (A
//     write through the link would change a file wherever it points; one
//     over it would silently drop the link that its owner set up.)
//   - Reads never fail loudly: a missing or unreadable file is an empty store.
//   - Values are single lines: a value or name holding CR, LF or NUL, or a
//     name holding '=' or starting with '[', ';' or '#', is refused.
// Lines starting with ';' or '#' are comments; they and the order of keys
// and values survive a write.
//
// Not thread-safe between writers; the client, its only user, runs on one
// thread.
#ifndef QB_PLATFORM_SETTINGS_STORE_H_
#define QB_PLATFORM_SETTINGS_STORE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The path of the settings file (rules above); empty when neither
// $QB_SETTINGS_FILE, $XDG_CONFIG_HOME nor $HOME gives one.
std::string SettingsFilePath();

// An open key of the store.
class SettingsKey {
 public:
  SettingsKey() = default;

  // Opens the key |path|. With |create| a missing key is made (its section
  // written to the file); without it a missing key is not opened. True when
  // the key is open afterwards. Creating fails (false) when the file cannot
  // be written; the caller decides whether that matters.
  bool Open(std::string_view path, bool create);

  bool IsOpen() const { return open_; }
  // The key's path as normalised ("Software\Brackwater\Quillbase").
  const std::string& Path() const { return path_; }

  // The value |name| of the key, or nothing when the key has no such value
  // or is not open.
  std::optional<std::string> ReadString(std::string_view name) const;

  // Sets the value |name| to |value|, creating the key when it is missing.
  // False when the key is not open, the name or value is refused, or the
  // file cannot be written.
  bool WriteString(std::string_view name, std::string_view value);

  // The names of the key's direct subkeys, in the order they first appear in
  // the file, each once (in the spelling of its first appearance).
  std::vector<std::string> SubkeyNames() const;

 private:
  bool open_ = false;
  std::string path_;
};

}  // namespace platform

#endif  // QB_PLATFORM_SETTINGS_STORE_H_
