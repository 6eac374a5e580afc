// Files that the storage takes for a table's files, for the tests of the
// safety copy and of the run (whose fake engine reads no file).
#ifndef QB_TESTS_UTILITY_TABLE_FILES_H_
#define QB_TESTS_UTILITY_TABLE_FILES_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace qbtest {

// A header block as every table file starts ("QBFH", no next free block,
// block 0, 4096-byte blocks) followed by |blocks| blocks of bytes that
// differ with |seed|.
std::string TableFileBytes(uint32_t blocks, uint32_t seed);

// The bytes of |path| ("" when it cannot be read).
std::string FileBytes(const std::filesystem::path& path);
// Makes |path| hold |bytes|.
void PutFile(const std::filesystem::path& path, const std::string& bytes);

// Every file of |folder| by name, with its bytes ("<folder>" for a folder,
// "<link to TARGET>" for a symbolic link, "<special>" for a FIFO or the like).
std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder);

}  // namespace qbtest

#endif  // QB_TESTS_UTILITY_TABLE_FILES_H_
