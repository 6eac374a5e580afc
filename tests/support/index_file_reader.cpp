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
// The kWord numbers count 32-bit words in the file's first block, so word 3 is at byte 12. The
// offsets from kKind on count bytes within an index block.
constexpr size_t kWordBlockSize = 3;
constexpr size_t kWordBlockCount = 6;
constexpr size_t kWordFreeCount = 7;
constexpr size_t kWordFirstFree = 8;
constexpr size_t kWordIndexHeader = 23;
constexpr size_t kKind = 12;
// Five arrays of 256 entries follow each other in the index header: 2-byte lengths from 32, 1-byte
// flags from 544, then 4-byte key counts, roots and node counts. The last one ends at 3872, inside
// the smallest block of 4096.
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
// Child 0 sits in the last word of the 32-byte node header, and the others follow it without a gap
// from byte 32.
constexpr size_t kFirstChild = 28;
constexpr uint8_t kFlagReferenceOnly = 2;
constexpr int32_t kMaxLevels = 32;
// Blocks past the file's end that a header may count (written by no commit
// yet when a crash came) before the count is taken for damage.
constexpr uint32_t kMissingBlocks = 1024;

class Reader {
 public:
  // Reads the whole file into memory. A file that cannot be opened leaves |bytes_| empty, which
  // Run reports as a missing header. |layout| is borrowed and must outlive the reader; null leaves
  // out the check of every block.
  Reader(const std::filesystem::path& file, int32_t index_count, const FileLayout* layout)
      : name_(file.filename().string()), index_count_(index_count), layout_(layout) {
    std::ifstream in(file, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> Run() {
    // 128 bytes cover each header word read later, the highest being word 25 at byte 100.
    if (bytes_.size() < 128 || !Tag(0, "QBFH")) return Fail("no table-file header");
    block_size_ = Word(0, kWordBlockSize);
    if (block_size_ != 4096 && block_size_ != 8192 && block_size_ != 16384 &&
        block_size_ != 32768) {
      return Fail("block size " + std::to_string(block_size_));
    }
    block_count_ = Word(0, kWordBlockCount);
    // Multiplied in 64 bits, as 200000 blocks of 32768 bytes already exceed 32.
    const uint64_t counted = static_cast<uint64_t>(block_count_) * block_size_;
    if (block_count_ == 0 || counted > bytes_.size() + uint64_t{kMissingBlocks} * block_size_) {
      return Fail("block count " + std::to_string(block_count_) + " beyond the file");
    }
    if (counted > bytes_.size()) {
      // Blocks a header counts but that never reached the file read as
      // zeros (no structure can hold them).
      Problem("block count " + std::to_string(block_count_) + " beyond the file");
      // From here on each block that InRange accepts lies wholly in |bytes_|, which the unchecked
      // reads below depend on. The limit above keeps a damaged count from asking for a huge
      // buffer.
      bytes_.resize(static_cast<size_t>(block_count_) * block_size_);
    }
    // Must come before the trees, because WalkTree looks each node up in |free_|.
    ReadFreeChain();
    const uint32_t ih = Word(0, kWordIndexHeader);
    // A block names itself in word 2, so a block written to the wrong place is found even when its
    // tag is right.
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
      // Entries past the table's indexes must be wholly unused: zeros, and a root of kNone, which
      // the message prints as -1.
      if (i >= index_count_) {
        if (key_length != 0 || flags != 0 || key_count != 0 || root != kNone || node_count != 0) {
          Problem(entry + " in use, but the table has no index " + std::to_string(i) + " (root " +
                  std::to_string(static_cast<int32_t>(root)) + ", node count " +
                  std::to_string(node_count) + ")");
        }
        continue;
      }
      // An index without keys has no root block at all, so both of its counts must be 0.
      if (root == kNone) {
        if (key_count != 0 || node_count != 0) Problem(entry + ": counts without a tree");
        continue;
      }
      Tree tree{i, key_length, (flags & kFlagReferenceOnly) != 0};
      WalkTree(tree, root);
      // A walk that stopped at a damaged node leaves partial totals, so a mismatch here may only
      // follow from a problem already named.
      if (tree.nodes != node_count) {
        Problem("index " + std::to_string(i) + ": node count " + std::to_string(node_count) +
                ", the tree holds " + std::to_string(tree.nodes));
      }
      if (tree.keys != key_count) {
        Problem("index " + std::to_string(i) + ": key count " + std::to_string(key_count) +
                ", the tree holds " + std::to_string(tree.keys));
      }
    }
    // Comes last because it starts from the nodes and free blocks gathered above.
    if (layout_ != nullptr) EveryBlock(ih);
    return problems_;
  }

 private:
  // The first three members come from the index header entry; WalkTree adds up the rest for Run to
  // compare.
  struct Tree {
    int32_t index;
    int16_t key_length;
    bool reference_only;
    uint32_t nodes = 0;
    uint64_t keys = 0;
    bool misnumbered = false;
  };

  // For damage that leaves nothing more to read: the answer holds this problem and those found
  // before it.
  std::vector<std::string> Fail(const std::string& text) {
    Problem(text);
    return problems_;
  }
  void Problem(const std::string& text) { problems_.push_back(name_ + ": " + text); }

  // Put together byte by byte, so the host's byte order and alignment do not matter. |at| is not
  // checked; callers establish the block with InRange first.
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
  // Block 0 is the file header, which no structure may name. kNone fails too, being larger than
  // any block below the count.
  bool InRange(uint32_t block) const { return block > 0 && block < block_count_; }
  size_t Offset(uint32_t block) const { return static_cast<size_t>(block) * block_size_; }

  void ReadFreeChain() {
    const uint32_t count = Word(0, kWordFreeCount);
    uint32_t block = Word(0, kWordFirstFree);
    while (block != kNone) {
      // The set does two jobs: a second insert of a block exposes a loop, and the result tells
      // WalkTree and EveryBlock which blocks are free.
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
    // After the 32-byte header each key takes its own bytes plus 4, and in an inner node 4 more
    // for a child. With 4-byte keys in a 4096-byte block, a leaf has 4064 / 8 = 508 and an inner
    // node 4064 / 12 = 338.
    uint32_t m = (block_size_ - 32) / (key + (leaf ? 4 : 8));
    // The capacity is odd, so those two become 507 and 337.
    if (m % 2 == 0) --m;
    return m;
  }

  void WalkTree(Tree& tree, uint32_t root) {
    // Nodes wait on an explicit stack, and their order does not matter as only totals are kept.
    // The first damaged node ends the walk, since its child numbers mean nothing.
    const std::string name = "index " + std::to_string(tree.index) + ": ";
    // (block, the level its parent wants; 0 for the root)
    std::vector<std::pair<uint32_t, int32_t>> pending = {{root, 0}};
    while (!pending.empty()) {
      const auto [block, wanted] = pending.back();
      pending.pop_back();
      const std::string node = name + "block " + std::to_string(block);
      if (!InRange(block)) return Problem(node + " is outside the file");
      if (free_.count(block) != 0) return Problem(node + " is on the free chain");
      // |used_| is shared by all the trees, so this catches a loop within one index and also a
      // node that two indexes share.
      if (!used_.insert(block).second) return Problem(node + " is reached twice");
      const size_t at = Offset(block);
      if (!Tag(at, "QBIH") || Word(at, 2) != block || bytes_[at + kKind] != 1) {
        return Problem(node + " is not a node");
      }
      const bool leaf = bytes_[at + kLeaf] == 1;
      const int32_t level = bytes_[at + kLevel];
      const uint32_t n = U32(at + kCount);
      const uint32_t m = Capacity(tree, leaf);
      // A wrong index number alone does not stop the walk, as the node's contents can still be
      // followed and counted.
      if (I16(at + kIndexNumber) != tree.index && !tree.misnumbered) {
        tree.misnumbered = true;  // named once per tree
        Problem(node + " carries index number " + std::to_string(I16(at + kIndexNumber)));
      }
      // A reference-only node states a key length of 4, while Capacity counts no key bytes beyond
      // the 4 each entry takes anyway.
      const uint16_t key_length = tree.reference_only ? 4 : static_cast<uint16_t>(tree.key_length);
      // With |n| no larger than the capacity, the child numbers read below stay inside the block.
      if (U16(at + kKeyLength) != key_length ||
          bytes_[at + kReferenceOnly] != (tree.reference_only ? 1 : 0) ||
          U32(at + kCapacity) != m || n > m) {
        return Problem(node + ": key length, capacity or key count not its index's");
      }
      // Only leaves have level 1, and each child is exactly one level below its parent, so all
      // leaves lie at the same depth. An inner node has level 2 or more, so its children never
      // want 0, the root's mark.
      if (level < 1 || level > kMaxLevels || leaf != (level == 1) ||
          (wanted != 0 && level != wanted)) {
        return Problem(node + ": level " + std::to_string(level));
      }
      ++tree.nodes;
      // Inner nodes count too: their keys are entries of the index, not copies of keys in the
      // leaves.
      tree.keys += n;
      if (leaf) continue;
      // A node with |n| keys has |n| + 1 children.
      for (uint32_t p = 0; p <= n; ++p) {
        pending.emplace_back(U32(at + kFirstChild + 4 * static_cast<size_t>(p)), level - 1);
      }
    }
  }

  // ---- Every block (with a layout) ----

  static constexpr uint32_t kSlotSize = 272;

  // |block| held by one more structure (|what|): false, named, when it is
  // outside the file or held already.
  bool Hold(uint32_t block, const std::string& what) {
    if (!InRange(block)) {
      Problem(what + " names block " + std::to_string(block) + ", outside the file");
      return false;
    }
    // A chain that loops comes back to a block it holds itself, so this also ends every chain walk
    // that uses Hold.
    if (!held_.insert(block).second) {
      Problem(what + " names block " + std::to_string(block) + ", held already");
      return false;
    }
    return true;
  }
  bool Kind(uint32_t block, const char* tag) const {
    return Tag(Offset(block), tag) && Word(Offset(block), 2) == block;
  }

  void EveryBlock(uint32_t index_header) {
    // Tree nodes, free blocks and the index header are known by now and go in directly; the walks
    // below add theirs through Hold.
    held_ = used_;
    for (const uint32_t block : free_) held_.insert(block);
    held_.insert(index_header);
    std::set<uint32_t> blobs;
    // Must precede BLOBs, which needs the numbers gathered here to tell named slots from the
    // others.
    if (layout_->records) Records(blobs);
    if (layout_->blobs) BLOBs(blobs);
    // Starts at 1 to pass over the file header. The message shows the block's first four bytes,
    // its tag, as a hint to what lost it.
    for (uint32_t block = 1; block < block_count_; ++block) {
      if (held_.count(block) != 0) continue;
      const size_t at = Offset(block);
      Problem("block " + std::to_string(block) + " (" +
              std::string(reinterpret_cast<const char*>(&bytes_[at]), 4) +
              ") belongs to no structure");
    }
  }

  // The data blocks, the dictionary's stream, and the BLOB numbers of the
  // live records.
  void Records(std::set<uint32_t>& blobs) {
    const uint32_t per_block = Word(0, 14);
    const uint32_t slot_length = Word(0, 13);
    for (uint32_t block = Word(0, 15); block != kNone;) {
      if (!Hold(block, "the data chain")) return;
      if (!Kind(block, "QBDH")) return Problem("data chain: block " + std::to_string(block));
      const size_t at = Offset(block);
      for (uint32_t k = 0; k < per_block; ++k) {
        const size_t slot = at + 32 + static_cast<size_t>(k) * slot_length;
        // A slot is a 4-byte word and then the record; a word other than 0 marks a slot without a
        // live record. A slot that would cross the block's end is not read.
        if (slot + slot_length > at + block_size_ || U32(slot) != 0) continue;
        for (const uint32_t field : layout_->blob_fields) {
          // |field| is the byte offset of a BLOB field within the record, hence the 4 for the word
          // before it. 0 and kNone name no BLOB.
          const uint32_t number = U32(slot + 4 + field);
          if (number != 0 && number != kNone) blobs.insert(number);
        }
      }
      block = Word(at, 5);
    }
    for (uint32_t block = Word(0, 25); block != kNone; block = Word(Offset(block), 3)) {
      if (!Hold(block, "the dictionary's stream")) return;
      if (!Kind(block, "QBSH")) return Problem("stream: block " + std::to_string(block));
    }
  }

  // The slot block of BLOB |number|, held once; the slot's offset, or 0 when
  // it names no slot.
  size_t Slot(uint32_t number) {
    // A BLOB number is the byte position of its slot in the file. With 4096-byte blocks, 20784 is
    // block 5 at byte 304, its second slot, as slots start at 32 and are 272 apart.
    const uint32_t block = number / block_size_;
    const uint32_t in_block = number % block_size_;
    if (!InRange(block) || in_block < 32 || (in_block - 32) % kSlotSize != 0 ||
        in_block + kSlotSize > block_size_) {
      Problem("BLOB number " + std::to_string(number) + " names no slot");
      return 0;
    }
    // Many slots share a block, so it is held and checked at its first slot only; holding it again
    // would report it as held already.
    if (slot_blocks_.insert(block).second) {
      if (!Hold(block, "a BLOB slot")) return 0;
      if (!Kind(block, "QBBH") || Word(Offset(block), 3) != 0) {
        Problem("BLOB " + std::to_string(number) + ": block " + std::to_string(block) +
                " is no slot block");
        return 0;
      }
    }
    return Offset(block) + in_block;
  }

  void Segments(uint32_t number, size_t slot) {
    const uint32_t count = U32(slot + 8);
    if (count == kNone) return;  // a file BLOB
    uint32_t segment = U32(slot + 12);
    // The slot's count sets the number of steps. Each segment starts right after its block's
    // header, at byte 32, and so takes a block to itself.
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t block = segment / block_size_;
      const std::string what = "BLOB " + std::to_string(number);
      if (segment % block_size_ != 32 || !Hold(block, what)) return;
      // Word 3 tells the two kinds of BLOB block apart, 0 for slots and 1 for a segment; word 5
      // names the BLOB that owns the segment.
      if (!Kind(block, "QBBH") || Word(Offset(block), 3) != 1 || Word(Offset(block), 5) != number) {
        return Problem(what + ": block " + std::to_string(block) + " is not its segment");
      }
      segment = Word(Offset(block), 4);
    }
  }

  void BLOBs(const std::set<uint32_t>& named) {
    for (const uint32_t number : named) {
      const size_t slot = Slot(number);
      if (slot == 0) continue;
      // The first word of a slot in use is kNone; in a free slot it links to the next free one.
      if (U32(slot) != kNone) {
        Problem("BLOB " + std::to_string(number) + " is named by a record but free");
        continue;
      }
      Segments(number, slot);
    }
    std::set<uint32_t> free_slots;
    for (uint32_t number = Word(0, 18); number != kNone;) {
      if (!free_slots.insert(number).second) return Problem("the free-slot chain loops");
      const size_t slot = Slot(number);
      if (slot == 0) return;
      number = U32(slot);
    }
    const std::set<uint32_t> blocks = slot_blocks_;
    // BLOBs that no record names may still be in use. Their segments are held here so that
    // EveryBlock does not call them ownerless. Only blocks already reached through a named or a
    // free slot are searched.
    for (const uint32_t block : blocks) {
      for (uint32_t k = 0; 32 + (k + 1) * kSlotSize <= block_size_; ++k) {
        const uint32_t number = block * block_size_ + 32 + k * kSlotSize;
        const size_t slot = Offset(block) + 32 + static_cast<size_t>(k) * kSlotSize;
        const uint32_t count = U32(slot + 8);
        // Left out are slots handled above, slots not in use, and counts that stand for no
        // segments to follow.
        if (named.count(number) != 0 || free_slots.count(number) != 0 || U32(slot) != kNone ||
            count == 0 || count == kNone || count == kNone - 1) {
          continue;
        }
        Segments(number, slot);
      }
    }
  }

  std::string name_;
  int32_t index_count_;
  const FileLayout* layout_;
  // Blocks claimed by some structure so far; filled only when there is a layout.
  std::set<uint32_t> held_;
  std::set<uint32_t> slot_blocks_;
  std::vector<uint8_t> bytes_;
  uint32_t block_size_ = 0;
  uint32_t block_count_ = 0;
  std::set<uint32_t> free_;
  std::set<uint32_t> used_;  // nodes of every tree walked so far
  std::vector<std::string> problems_;
};

}  // namespace

// An empty answer means no problem was found. |index_count| counts from index 0, so entries 0 to
// |index_count| - 1 may have trees.
std::vector<std::string> CheckIndexStructures(const std::filesystem::path& file,
                                              int32_t index_count) {
  return Reader(file, index_count, nullptr).Run();
}

// Makes the index checks as well, so a caller need not run both.
std::vector<std::string> CheckEveryBlock(const std::filesystem::path& file, int32_t index_count,
                                         const FileLayout& layout) {
  return Reader(file, index_count, &layout).Run();
}

// Gives an empty string for no problems, so a test can print it with a failed expectation; each
// problem ends in a semicolon, the last one too.
std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string joined;
  for (const std::string& p : problems) joined += p + "; ";
  return joined;
}

}  // namespace qbtest
