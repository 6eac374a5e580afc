// How much of a file this test process holds mapped in memory: the real
// measure that tests of the file layer's mapped writes compare with their
// bounds.
#ifndef QB_TESTS_SUPPORT_MAPPED_MEMORY_H_
#define QB_TESTS_SUPPORT_MAPPED_MEMORY_H_

#include <cstddef>
#include <filesystem>

namespace qbtest {

// The bytes of this process's mappings of the file |file| that are
// resident: the pages present in the page tables (/proc/self/pagemap) of
// every mapping in /proc/self/maps that names the file's device and inode
// (0 when the file or the tables cannot be read).
size_t ResidentBytesOfMappings(const std::filesystem::path& file);

}  // namespace qbtest

#endif  // QB_TESTS_SUPPORT_MAPPED_MEMORY_H_
