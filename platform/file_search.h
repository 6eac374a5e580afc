// Folder searches and file attributes in the manner of the Windows find
// functions.
//
// A search takes a pattern "<folder>/<wildcard>", resolves the folder without
// case (see file_names.h) and yields the matching entries of that folder
// sorted by name (byte order), so that results never depend on the order in
// which the file system keeps its directory. Entries carry Windows-style
// attributes derived from the Linux file: directory for a directory,
// read-only when the owner may not write, hidden for a name that starts with
// '.', archive for every other regular file; "system" and "volume label" are
// never set. Results are reported with Win32 error codes.
#ifndef QB_PLATFORM_FILE_SEARCH_H_
#define QB_PLATFORM_FILE_SEARCH_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Win32 error codes that searches and file routines report.
inline constexpr int kErrorSuccess = 0;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNoMoreFiles = 18;
inline constexpr int kErrorInvalidName = 123;

// Windows file attribute bits.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrSystem = 0x04;
inline constexpr uint32_t kAttrVolumeLabel = 0x08;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;

struct FindData {
  std::string name;         // the entry's name as the file system spells it
  uint32_t attributes = 0;  // kAttr* bits
  uint64_t size = 0;        // bytes (0 for a directory)
  std::time_t last_write = 0;
};

// One search over one folder. Not copyable; closing is automatic.
class DirectorySearch {
 public:
  DirectorySearch() = default;
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;

  // Starts a search for |pattern|; on success fills |out| with the first
  // entry. Returns kErrorSuccess, kErrorFileNotFound (folder exists, nothing
  // matches) or kErrorPathNotFound (no such folder).
  int First(std::string_view pattern, FindData& out);
  // The next entry; kErrorNoMoreFiles when the entries have run out.
  int Next(FindData& out);

 private:
  std::vector<FindData> entries_;
  size_t next_ = 0;
};

// The attributes of an existing file or folder (resolved without case), or
// nothing when it does not exist.
std::optional<uint32_t> GetFileAttributes(std::string_view path);

// Converts a time to the MS-DOS date and time words in local time:
// date = (year - 1980) << 9 | month << 5 | day,
// time = hour << 11 | minute << 5 | second / 2.
// Years before 1980 give 1980-01-01 00:00:00; after 2107, 2107-12-31 23:59:58.
void ToDosDateTime(std::time_t t, uint16_t& dos_date, uint16_t& dos_time);

}  // namespace platform

#endif  // QB_PLATFORM_FILE_SEARCH_H_
