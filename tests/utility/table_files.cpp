// Files that the storage takes for a table's files.
#include "tests/utility/table_files.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "server/storage/table_file.h"

namespace qbtest {

// Makes table images in memory and moves whole files and folders between disk and strings, so that
// two states of a folder compare as plain maps; FolderFiles reads its regular files through
// FileBytes.
std::string TableFileBytes(uint32_t blocks, uint32_t seed) {
  constexpr uint32_t kBlock = 4096;
  std::vector<uint8_t> bytes(static_cast<size_t>(blocks + 1) * kBlock);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  // Set after the fill, which runs over block 0 too: only these four words are fixed, the rest of
  // the block keeps generated bytes.
  qbSetBlockWord(bytes.data(), kqbhwSignature, kqbSigHeaderBlock);
  qbSetBlockWord(bytes.data(), kqbhwFreeNext, kqbNone);
  qbSetBlockWord(bytes.data(), kqbhwOwnNumber, 0);
  qbSetBlockWord(bytes.data(), kqbhwBlockSize, kBlock);
  return std::string(bytes.begin(), bytes.end());
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::map<std::string, std::string> FolderFiles(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string& bytes = files[entry.path().filename().string()];
    // Links are tested first because the tests below follow them: a link to a folder would pass
    // for a folder. A FIFO is not opened, since reading it could block.
    if (entry.is_symlink()) {
      bytes = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      bytes = "<folder>";
    } else if (!entry.is_regular_file()) {
      bytes = "<special>";
    } else {
      bytes = FileBytes(entry.path());
    }
  }
  return files;
}

}  // namespace qbtest
