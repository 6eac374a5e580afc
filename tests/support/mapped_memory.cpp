// How much of a file this test process holds mapped in memory.
#include "tests/support/mapped_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qbtest {

// Takes the file's device and inode from stat, picks the matching lines of the process's own map
// list, and adds up a page size for every present page in their ranges. A page that two mappings
// hold present counts twice.
size_t ResidentBytesOfMappings(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  char device[32];
  // Written in the hex form of the maps file, as "08:01" for major 8, minor 1, since the match
  // below compares text.
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return 0;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t resident = 0;
  std::vector<uint64_t> entries;
  while (std::getline(maps, line)) {
    // "start-end perms offset device inode [path]"
    std::istringstream fields(line);
    std::string range, permissions, offset, dev;
    uint64_t inode = 0;
    if (!(fields >> range >> permissions >> offset >> dev >> inode)) continue;
    if (dev != device || inode != st.st_ino) continue;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A page table entry per page: bit 63 says the page is present.
    entries.resize((end - start) / page);
    const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
    // The table holds eight bytes per virtual page: with 4096-byte pages, a mapping 7000-a000
    // (hex) reads 3 entries, 24 bytes, at offset 56.
    if (::pread(pagemap, entries.data(), static_cast<size_t>(bytes),
                static_cast<off_t>(start / page * sizeof(uint64_t))) != bytes) {
      // A short or failed read leaves the whole mapping out of the sum.
      continue;
    }
    for (const uint64_t entry : entries) {
      if ((entry >> 63) != 0) resident += page;
    }
  }
  ::close(pagemap);
  return resident;
}

}  // namespace qbtest
