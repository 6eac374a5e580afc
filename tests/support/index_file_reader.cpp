// The independent reader of a table file's index structures.
#include "tests/support/index_file_reader.h"

#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace qbtest {
namespace {

// Offsets of the format.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kWordBlockSize = 3;
constexpr size_t kWordBlockCount = 6;
constexpr size_t kWordFreeCount = 7;
constexpr size_t kWordFirstFree = 8;
constexpr size_t kWordIndexHeader = 23;
constexpr size_t kKind = 12;
constexpr size_t kKeyLengths = 32;
constexpr size_t kFlags = 544;
constexpr size_t kKeyCounts = 800;
constexpr size_t kRoots = 1824;
constexpr size_t kNodeCounts = 2848;
constexpr int32_t kEntries = 256;
constexpr size_t kLeaf = 13;
constexpr size_t kLevel = 14;
constexpr size_t kReferenceOnly = 15;
constexpr size_t kIndexNumber = 16;
constexpr size_t kKeyLength = 18;
constexpr size_t kCount = 20;
constexpr size_t kCapacity = 24;
constexpr size_t kFirstChild = 28;
constexpr uint8_t kFlagReferenceOnly = 2;
constexpr int32_t kMaxLevels = 32;

class Reader {
 public:
  Reader(const std::filesystem::path& file, int32_t index_count)
      : name_(file.filename().string()), index_count_(index_count) {
    std::ifstream in(file, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> Run() {
    if (bytes_.size() < 128 || !Tag(0, "QBFH")) return Fail("no table-file header");
    block_size_ = Word(0, kWordBlockSize);
    if (block_size_ != 4096 && block_size_ != 8192 && block_size_ != 16384 &&
        block_size_ != 32768) {
      return Fail("block size " + std::to_string(block_size_));
    }
    block_count_ = Word(0, kWordBlockCount);
    if (block_count_ == 0 || static_cast<uint64_t>(block_count_) * block_size_ > bytes_.size()) {
      return Fail("block count " + std::to_string(block_count_) + " beyond the file");
    }
    ReadFreeChain();
    const uint32_t ih = Word(0, kWordIndexHeader);
    if (!InRange(ih) || !Tag(Offset(ih), "QBIH") || Word(Offset(ih), 2) != ih ||
        bytes_[Offset(ih) + kKind] != 0) {
      return Fail("index header block " + std::to_string(ih) + " is not one");
    }
    const size_t base = Offset(ih);
    for (int32_t i = 0; i < kEntries; ++i) {
      const int16_t key_length = I16(base + kKeyLengths + 2 * static_cast<size_t>(i));
      const uint8_t flags = bytes_[base + kFlags + static_cast<size_t>(i)];
      const uint32_t key_count = U32(base + kKeyCounts + 4 * static_cast<size_t>(i));
      const uint32_t root = U32(base + kRoots + 4 * static_cast<size_t>(i));
      const uint32_t node_count = U32(base + kNodeCounts + 4 * static_cast<size_t>(i));
      const std::string entry = "index header entry " + std::to_string(i);
      if (i >= index_count_) {
        if (key_length != 0 || flags != 0 || key_count != 0 || root != kNone || node_count != 0) {
          Problem(entry + " in use, but the table has no index " + std::to_string(i) + " (root " +
                  std::to_string(static_cast<int32_t>(root)) + ", node count " +
                  std::to_string(node_count) + ")");
        }
        continue;
      }
      if (root == kNone) {
        if (key_count != 0 || node_count != 0) Problem(entry + ": counts without a tree");
        continue;
      }
      Tree tree{i, key_length, (flags & kFlagReferenceOnly) != 0};
      WalkTree(tree, root);
      if (tree.nodes != node_count) {
        Problem("index " + std::to_string(i) + ": node count " + std::to_string(node_count) +
                ", the tree holds " + std::to_string(tree.nodes));
      }
      if (tree.keys != key_count) {
        Problem("index " + std::to_string(i) + ": key count " + std::to_string(key_count) +
                ", the tree holds " + std::to_string(tree.keys));
      }
    }
    return problems_;
  }

 private:
  struct Tree {
    int32_t index;
    int16_t key_length;
    bool reference_only;
    uint32_t nodes = 0;
    uint64_t keys = 0;
    bool misnumbered = false;
  };

  std::vector<std::string> Fail(const std::string& text) {
    Problem(text);
    return problems_;
  }
  void Problem(const std::string& text) { problems_.push_back(name_ + ": " + text); }

  uint32_t U32(size_t at) const {
    return static_cast<uint32_t>(bytes_[at]) | (static_cast<uint32_t>(bytes_[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes_[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes_[at + 3]) << 24);
  }
  int16_t I16(size_t at) const {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8)));
  }
  uint16_t U16(size_t at) const {
    return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  uint32_t Word(size_t block_offset, size_t word) const { return U32(block_offset + 4 * word); }
  bool Tag(size_t at, const char* tag) const {
    for (size_t k = 0; k < 4; ++k) {
      if (bytes_[at + k] != static_cast<uint8_t>(tag[k])) return false;
    }
    return true;
  }
  bool InRange(uint32_t block) const { return block > 0 && block < block_count_; }
  size_t Offset(uint32_t block) const { return static_cast<size_t>(block) * block_size_; }

  void ReadFreeChain() {
    const uint32_t count = Word(0, kWordFreeCount);
    uint32_t block = Word(0, kWordFirstFree);
    while (block != kNone) {
      if (!InRange(block) || !free_.insert(block).second) {
        return Problem("free chain leaves the file or loops at " + std::to_string(block));
      }
      if (!Tag(Offset(block), "DEAD") || Word(Offset(block), 2) != block) {
        return Problem("free chain names block " + std::to_string(block) + ", not a free one");
      }
      block = Word(Offset(block), 1);
    }
    if (free_.size() != count) {
      Problem("free-block count " + std::to_string(count) + ", the chain holds " +
              std::to_string(free_.size()));
    }
  }

  // The maximum key count of a node of |tree|.
  uint32_t Capacity(const Tree& tree, bool leaf) const {
    const uint32_t key = tree.reference_only ? 0 : static_cast<uint32_t>(tree.key_length);
    uint32_t m = (block_size_ - 32) / (key + (leaf ? 4 : 8));
    if (m % 2 == 0) --m;
    return m;
  }

  void WalkTree(Tree& tree, uint32_t root) {
    const std::string name = "index " + std::to_string(tree.index) + ": ";
    // (block, the level its parent wants; 0 for the root)
    std::vector<std::pair<uint32_t, int32_t>> pending = {{root, 0}};
    while (!pending.empty()) {
      const auto [block, wanted] = pending.back();
      pending.pop_back();
      const std::string node = name + "block " + std::to_string(block);
      if (!InRange(block)) return Problem(node + " is outside the file");
      if (free_.count(block) != 0) return Problem(node + " is on the free chain");
      if (!used_.insert(block).second) return Problem(node + " is reached twice");
      const size_t at = Offset(block);
      if (!Tag(at, "QBIH") || Word(at, 2) != block || bytes_[at + kKind] != 1) {
        return Problem(node + " is not a node");
      }
      const bool leaf = bytes_[at + kLeaf] == 1;
      const int32_t level = bytes_[at + kLevel];
      const uint32_t n = U32(at + kCount);
      const uint32_t m = Capacity(tree, leaf);
      if (I16(at + kIndexNumber) != tree.index && !tree.misnumbered) {
        tree.misnumbered = true;  // named once per tree
        Problem(node + " carries index number " + std::to_string(I16(at + kIndexNumber)));
      }
      const uint16_t key_length = tree.reference_only ? 4 : static_cast<uint16_t>(tree.key_length);
      if (U16(at + kKeyLength) != key_length ||
          bytes_[at + kReferenceOnly] != (tree.reference_only ? 1 : 0) ||
          U32(at + kCapacity) != m || n > m) {
        return Problem(node + ": key length, capacity or key count not its index's");
      }
      if (level < 1 || level > kMaxLevels || leaf != (level == 1) ||
          (wanted != 0 && level != wanted)) {
        return Problem(node + ": level " + std::to_string(level));
      }
      ++tree.nodes;
      tree.keys += n;
      if (leaf) continue;
      for (uint32_t p = 0; p <= n; ++p) {
        pending.emplace_back(U32(at + kFirstChild + 4 * static_cast<size_t>(p)), level - 1);
      }
    }
  }

  std::string name_;
  int32_t index_count_;
  std::vector<uint8_t> bytes_;
  uint32_t block_size_ = 0;
  uint32_t block_count_ = 0;
  std::set<uint32_t> free_;
  std::set<uint32_t> used_;  // nodes of every tree walked so far
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> CheckIndexStructures(const std::filesystem::path& file,
                                              int32_t index_count) {
  return Reader(file, index_count).Run();
}

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string joined;
  for (const std::string& p : problems) joined += p + "; ";
  return joined;
}

}  // namespace qbtest
