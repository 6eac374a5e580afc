// Shared fixture of the B-tree tests: an index in a built table, keys made
// from numbers, and a reader of node pages at their documented offsets that
// knows nothing of the B-tree module, with the invariant checker built on
// it.
#ifndef QB_TESTS_SERVER_STORAGE_BTREE_TEST_SUPPORT_H_
#define QB_TESTS_SERVER_STORAGE_BTREE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "server/storage/btree_index.h"
#include "server/storage/btree_navigation.h"
#include "server/storage/field_compare.h"
#include "server/storage/index_header.h"
#include "tests/server/storage/table_test_support.h"

namespace qbtest {

// An entry as the tests see it: the number its key is made from, and the
// record reference. Pairs order as the tree orders them.
using Entry = std::pair<uint32_t, uint32_t>;
using Model = std::multiset<Entry>;

class BTreeTest : public TableTest {
 protected:
  static constexpr uint32_t kBlockSize = 4096;
  static constexpr uint8_t kFiller = 0x5A;

  void SetUp() override {
    TableTest::SetUp();
    BuildCards();
  }

  // Enters index |index| of file 0 and uses it from now on. Keys of length 4
  // are the number little-endian under the reference compare (unsigned);
  // longer keys are filler bytes with the number big-endian in the last four,
  // under the byte compare over the whole key, so that every comparison
  // reads the whole key.
  void UseIndex(int32_t index, int32_t key_length, bool duplicates, bool reference_only = false) {
    QBTblAddIndex(File(), index, key_length, duplicates, reference_only);
    index_ = index;
    key_length_ = reference_only ? 4 : key_length;
    duplicates_ = duplicates;
    reference_only_ = reference_only;
    info_ = TqbCompareInfo{};
    info_.key_length = key_length_;
    compare_ = key_length_ == 4 ? qbCompareRefKeys : qbCompareBytes;
    base_blocks_ = UsedBlocks();
  }

  TqbIndexAccess Access() {
    TqbIndexAccess access;
    access.file = File();
    access.index = index_;
    access.compare = compare_;
    access.compare_info = &info_;
    return access;
  }

  std::vector<uint8_t> Key(uint32_t v) const {
    std::vector<uint8_t> key(static_cast<size_t>(key_length_));
    WriteKey(v, key.data());
    return key;
  }
  void WriteKey(uint32_t v, uint8_t* key) const {
    if (key_length_ == 4) {
      platform::StoreU32LE(key, v);
      return;
    }
    std::memset(key, kFiller, static_cast<size_t>(key_length_));
    for (int i = 0; i < 4; ++i) key[key_length_ - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint32_t ValueOf(const uint8_t* key) const {
    if (key_length_ == 4) return platform::LoadU32LE(key);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | key[key_length_ - 4 + i];
    return v;
  }

  bool Add(uint32_t v, uint32_t ref) {
    TqbIndexAccess access = Access();
    uint8_t key[kqbMaxKeyLength];
    WriteKey(v, key);
    return QBTblAddKey(access, ref, key);
  }
  bool Delete(uint32_t v, uint32_t ref) {
    TqbIndexAccess access = Access();
    uint8_t key[kqbMaxKeyLength];
    WriteKey(v, key);
    return QBTblDeleteKey(access, ref, key);
  }

  // ---- Finding and stepping ----

  struct Position {
    bool result = false;
    uint8_t state = 0;
    Entry entry{0, 0};
  };
  Position Find(uint32_t v, uint32_t ref, int32_t mode) {
    TqbIndexAccess access = Access();
    std::vector<uint8_t> key = Key(v);
    Position p;
    p.result = QBTblFindKey(access, ref, key.data(), mode, path_);
    p.state = path_.state;
    p.entry = {ValueOf(key.data()), ref};
    return p;
  }
  Position Next() { return Step(true); }
  Position Prev() { return Step(false); }
  Position Step(bool forward) {
    TqbIndexAccess access = Access();
    std::vector<uint8_t> key(static_cast<size_t>(key_length_));
    uint32_t ref = 0;
    Position p;
    p.result = forward ? QBTblNextKey(access, ref, key.data(), path_)
                       : QBTblPrevKey(access, ref, key.data(), path_);
    p.state = path_.state;
    if (p.result) p.entry = {ValueOf(key.data()), ref};
    return p;
  }
  // Every entry by QBTblNextKey from BOF (or QBTblPrevKey from EOF).
  std::vector<Entry> Walk(bool forward = true) {
    std::vector<Entry> seen;
    if (forward) {
      qbKeyPathSetBOF(path_);
    } else {
      qbKeyPathSetEOF(path_);
    }
    for (;;) {
      const Position p = Step(forward);
      if (!p.result) {
        EXPECT_EQ(p.state, forward ? kqbKeyPathEOF : kqbKeyPathBOF);
        break;
      }
      seen.push_back(p.entry);
    }
    return seen;
  }

  // ---- The index header entry ----

  const uint8_t* IndexHeader() {
    return qbReadIndexHeader(File(), qbReadHeader(File(), false), false);
  }
  uint32_t Root() { return qbIndexRoot(IndexHeader(), index_); }
  uint32_t KeyCount() { return qbIndexKeyCount(IndexHeader(), index_); }
  uint32_t NodeCount() { return qbIndexNodeCount(IndexHeader(), index_); }
  // Blocks of file 0 not on the free chain.
  uint32_t UsedBlocks() { return HeaderWord(kqbhwBlockCount) - HeaderWord(kqbhwFreeBlockCount); }

  // ---- Node pages read at their documented offsets ----

  int32_t Capacity(bool leaf) const {
    const int32_t entry = (reference_only_ ? 0 : key_length_) + (leaf ? 4 : 8);
    int32_t m = static_cast<int32_t>(kBlockSize - 32) / entry;
    return m % 2 == 0 ? m - 1 : m;
  }

  struct RawNode {
    uint32_t block = 0;
    bool leaf = false;
    int32_t level = 0;
    int32_t n = 0;
    std::vector<uint32_t> children;  // first child, then right children 0..n-1
    std::vector<Entry> entries;
  };
  RawNode Node(uint32_t block) {
    const uint8_t* p = qbReadBlock(File(), block, false);
    RawNode node;
    node.block = block;
    node.leaf = p[13] == 1;
    node.level = p[14];
    node.n = static_cast<int32_t>(platform::LoadU32LE(p + 20));
    const uint32_t m = platform::LoadU32LE(p + 24);
    if (node.n < 0 || static_cast<uint32_t>(node.n) > m) return node;
    const uint32_t refs = 32 + (node.leaf ? 0 : 4 * m);
    const uint32_t keys = reference_only_ ? refs : refs + 4 * m;
    if (!node.leaf) {
      node.children.push_back(platform::LoadU32LE(p + 28));
      for (int32_t i = 0; i < node.n; ++i)
        node.children.push_back(platform::LoadU32LE(p + 32 + 4 * i));
    }
    for (int32_t i = 0; i < node.n; ++i) {
      node.entries.emplace_back(ValueOf(p + keys + static_cast<uint32_t>(key_length_ * i)),
                                platform::LoadU32LE(p + refs + 4 * static_cast<uint32_t>(i)));
    }
    return node;
  }
  RawNode RootNode() { return Node(Root()); }

  // Checks the whole tree against |model|: every page a node of this index
  // (signature, own number, kind, leaf flag and level, key length, maximum
  // key count), every node but the root at least half full, every child one
  // level below its parent, no page twice, the entries in order and equal to
  // the model, the key count, the node count, and no block lost or leaked.
  void CheckTree(const Model& model) {
    const uint32_t root = Root();
    EXPECT_EQ(KeyCount(), model.size());
    if (model.empty()) {
      EXPECT_EQ(root, kqbNone);
      EXPECT_EQ(NodeCount(), 0u);
      EXPECT_EQ(UsedBlocks(), base_blocks_);
      return;
    }
    ASSERT_NE(root, kqbNone);
    std::set<uint32_t> visited;
    std::vector<Entry> entries;
    const int32_t root_level = qbReadBlock(File(), root, false)[14];
    ASSERT_GE(root_level, 1);
    ASSERT_LE(root_level, 32);
    CheckSubtree(root, root_level, true, visited, entries);
    if (HasFatalFailure()) return;
    ASSERT_EQ(entries.size(), model.size());
    EXPECT_TRUE(std::equal(entries.begin(), entries.end(), model.begin()))
        << "the tree's entries differ from the model";
    EXPECT_EQ(NodeCount(), visited.size());
    EXPECT_EQ(UsedBlocks(), base_blocks_ + visited.size());
    last_levels_ = root_level;
  }
  void CheckSubtree(uint32_t block, int32_t level, bool is_root, std::set<uint32_t>& visited,
                    std::vector<Entry>& entries) {
    ASSERT_TRUE(visited.insert(block).second) << "block " << block << " twice";
    const uint8_t* p = qbReadBlock(File(), block, false);
    ASSERT_EQ(platform::LoadU32LE(p), kqbSigIndexBlock) << block;
    ASSERT_EQ(platform::LoadU32LE(p + 4), kqbNone) << block;
    ASSERT_EQ(platform::LoadU32LE(p + 8), block);
    ASSERT_EQ(p[12], 1) << block;
    const RawNode node = Node(block);
    ASSERT_EQ(node.level, level) << block;
    ASSERT_EQ(node.leaf, level == 1) << block;
    ASSERT_EQ(p[15], reference_only_ ? 1 : 0) << block;
    ASSERT_EQ(platform::LoadI16LE(p + 16), index_) << block;
    ASSERT_EQ(platform::LoadU16LE(p + 18), key_length_) << block;
    const int32_t m = Capacity(node.leaf);
    ASSERT_EQ(platform::LoadU32LE(p + 24), static_cast<uint32_t>(m)) << block;
    ASSERT_LE(node.n, m) << block;
    if (is_root) {
      ASSERT_GE(node.n, 1) << "empty root " << block;
    } else {
      ASSERT_GE(node.n, m / 2) << "underfull node " << block;
    }
    if (node.leaf) {
      EXPECT_EQ(platform::LoadU32LE(p + 28), kqbNone) << block;
      entries.insert(entries.end(), node.entries.begin(), node.entries.end());
      return;
    }
    for (int32_t i = 0; i <= node.n; ++i) {
      CheckSubtree(node.children[static_cast<size_t>(i)], level - 1, false, visited, entries);
      if (HasFatalFailure()) return;
      if (i < node.n) entries.push_back(node.entries[static_cast<size_t>(i)]);
    }
  }

  int32_t index_ = 0;
  int32_t key_length_ = 4;
  bool duplicates_ = false;
  bool reference_only_ = false;
  TqbCompareInfo info_{};
  TqbKeyCompareRoutine compare_ = qbCompareRefKeys;
  TqbKeyPath path_{};
  uint32_t base_blocks_ = 0;
  int32_t last_levels_ = 0;  // levels of the tree at the last check
};

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_STORAGE_BTREE_TEST_SUPPORT_H_
