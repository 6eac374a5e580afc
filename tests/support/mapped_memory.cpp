// How much of a file this test process holds mapped in memory.
#include "tests/support/mapped_memory.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qbtest {

size_t ResidentBytesOfMappings(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  size_t resident_kb = 0;
  while (std::getline(smaps, line)) {
    // A mapping's first line: "start-end perms offset device inode [path]".
    std::istringstream fields(line);
    std::string range, permissions, offset, dev;
    uint64_t inode = 0;
    if (line.find('-') < line.find(' ') &&
        (fields >> range >> permissions >> offset >> dev >> inode)) {
      ours = dev == device && inode == st.st_ino;
    } else if (ours && line.compare(0, 4, "Rss:") == 0) {
      resident_kb += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  return resident_kb * 1024;
}

}  // namespace qbtest
