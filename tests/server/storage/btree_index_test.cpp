#include "server/storage/btree_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "tests/server/storage/btree_test_support.h"

namespace {

using qbtest::BTreeTest;
using qbtest::Entry;
using qbtest::ExpectMessage;
using qbtest::Model;
using qbtest::RaisedBy;

TEST(BTreeCapacityTest, NodesHoldAsManyEntriesAsFitMadeOdd) {
  struct Case {
    uint32_t block_size;
    int32_t key_length;
    bool reference_only;
    int32_t leaf;
    int32_t inner;
  };
  for (const Case c : {Case{4096, 4, false, 507, 337}, Case{4096, 20, false, 169, 145},
                       Case{4096, 4, true, 1015, 507}, Case{4096, 1024, false, 3, 3},
                       Case{8192, 4, false, 1019, 679}, Case{32768, 1024, false, 31, 31}}) {
    SCOPED_TRACE(testing::Message() << c.block_size << "/" << c.key_length);
    EXPECT_EQ(qbIndexNodeCapacity(c.block_size, c.key_length, true, c.reference_only), c.leaf);
    EXPECT_EQ(qbIndexNodeCapacity(c.block_size, c.key_length, false, c.reference_only), c.inner);
  }
}

TEST_F(BTreeTest, TheFirstKeyMakesALeafRootAtItsDocumentedOffsets) {
  UseIndex(3, 20, false);
  ASSERT_TRUE(Add(0x01020304, 0x3020));
  EXPECT_EQ(KeyCount(), 1u);
  EXPECT_EQ(NodeCount(), 1u);
  const uint32_t root = Root();
  const uint8_t* p = qbReadBlock(File(), root, false);
  EXPECT_EQ(platform::LoadU32LE(p), kqbSigIndexBlock);
  EXPECT_EQ(platform::LoadU32LE(p + 4), kqbNone);
  EXPECT_EQ(platform::LoadU32LE(p + 8), root);
  EXPECT_EQ(p[12], 1);  // kind: node
  EXPECT_EQ(p[13], 1);  // leaf
  EXPECT_EQ(p[14], 1);  // level
  EXPECT_EQ(p[15], 0);  // not reference-only
  EXPECT_EQ(platform::LoadI16LE(p + 16), 3);
  EXPECT_EQ(platform::LoadU16LE(p + 18), 20);
  EXPECT_EQ(platform::LoadU32LE(p + 20), 1u);
  EXPECT_EQ(platform::LoadU32LE(p + 24), 169u);
  EXPECT_EQ(platform::LoadU32LE(p + 28), kqbNone);
  EXPECT_EQ(platform::LoadU32LE(p + 32), 0x3020u);  // reference 0
  // Key 0 behind the 169 references: filler, then the number big-endian.
  EXPECT_EQ(p[32 + 4 * 169], kFiller);
  EXPECT_EQ(p[32 + 4 * 169 + 16], 0x01);
  EXPECT_EQ(p[32 + 4 * 169 + 19], 0x04);
}

TEST_F(BTreeTest, AFullLeafRootSplitsUnderANewRoot) {
  UseIndex(1, 4, false);
  Model model;
  for (uint32_t v = 1; v <= 507; ++v) {
    ASSERT_TRUE(Add(v, v));
    model.insert({v, v});
  }
  EXPECT_TRUE(RootNode().leaf);
  ASSERT_TRUE(Add(508, 508));
  model.insert({508, 508});
  const RawNode root = RootNode();
  EXPECT_EQ(root.level, 2);
  ASSERT_EQ(root.n, 1);
  EXPECT_EQ(root.entries[0], Entry(254, 254));  // the middle key of 1..507
  EXPECT_EQ(Node(root.children[0]).n, 253);
  EXPECT_EQ(Node(root.children[1]).n, 254);  // 253 and the new key
  EXPECT_EQ(NodeCount(), 3u);
  CheckTree(model);
}

// The index below as the tests of this file build it (key length 1024: three
// entries a node, h = 1).
class SmallNodeTest : public BTreeTest {
 protected:
  void SetUp() override {
    BTreeTest::SetUp();
    UseIndex(1, 1024, false);
  }
  std::vector<uint32_t> Values(const RawNode& node) const {
    std::vector<uint32_t> values;
    for (const Entry& e : node.entries) values.push_back(e.first);
    return values;
  }
  // Root entries and the entries of its children.
  std::vector<std::vector<uint32_t>> Shape() {
    const RawNode root = RootNode();
    std::vector<std::vector<uint32_t>> shape{Values(root)};
    for (uint32_t child : root.children) shape.push_back(Values(Node(child)));
    return shape;
  }
  using Rows = std::vector<std::vector<uint32_t>>;
};

TEST_F(SmallNodeTest, AFullChildPassesEntriesToASiblingBeforeItSplits) {
  for (uint32_t v : {20, 30, 40, 50}) ASSERT_TRUE(Add(v, v));
  EXPECT_EQ(Shape(), (Rows{{30}, {20}, {40, 50}}));
  ASSERT_TRUE(Add(60, 60));
  EXPECT_EQ(Shape(), (Rows{{30}, {20}, {40, 50, 60}}));
  // The right child is full and the left one has two free places: one entry
  // moves left through the separator, no node is added.
  ASSERT_TRUE(Add(70, 70));
  EXPECT_EQ(Shape(), (Rows{{40}, {20, 30}, {50, 60, 70}}));
  EXPECT_EQ(NodeCount(), 3u);
  // Now the left sibling has one free place only: the full child splits.
  ASSERT_TRUE(Add(80, 80));
  EXPECT_EQ(Shape(), (Rows{{40, 60}, {20, 30}, {50}, {70, 80}}));
  EXPECT_EQ(NodeCount(), 4u);
}

TEST_F(SmallNodeTest, AnInnerEntryGivesWayToItsSuccessorPredecessorOrAMerge) {
  for (uint32_t v : {20, 30, 40, 50}) ASSERT_TRUE(Add(v, v));
  // Right child {40, 50} can spare an entry: the successor replaces 30.
  ASSERT_TRUE(Delete(30, 30));
  EXPECT_EQ(Shape(), (Rows{{40}, {20}, {50}}));
  // Right child {50} cannot, left child {10, 20} can: the predecessor.
  ASSERT_TRUE(Add(10, 10));
  ASSERT_TRUE(Delete(40, 40));
  EXPECT_EQ(Shape(), (Rows{{20}, {10}, {50}}));
  // Neither can: the children merge through 20, the root empties and the
  // merged leaf becomes the root.
  const uint32_t used = UsedBlocks();
  ASSERT_TRUE(Delete(20, 20));
  const RawNode root = RootNode();
  EXPECT_TRUE(root.leaf);
  EXPECT_EQ(Values(root), (std::vector<uint32_t>{10, 50}));
  EXPECT_EQ(NodeCount(), 1u);
  EXPECT_EQ(KeyCount(), 2u);
  EXPECT_EQ(UsedBlocks(), used - 2);
}

TEST_F(SmallNodeTest, ARootEmptiedByAMergeCollapsesAlsoWhenTheKeyIsMissing) {
  for (uint32_t v : {20, 30, 40, 50}) ASSERT_TRUE(Add(v, v));
  ASSERT_TRUE(Delete(50, 50));
  EXPECT_EQ(Shape(), (Rows{{30}, {20}, {40}}));
  // The descent towards 60 merges both children into the left one, which
  // empties the root; 60 is not there.
  EXPECT_FALSE(Delete(60, 60));
  const RawNode root = RootNode();
  EXPECT_TRUE(root.leaf);
  EXPECT_EQ(Values(root), (std::vector<uint32_t>{20, 30, 40}));
  EXPECT_EQ(NodeCount(), 1u);
  EXPECT_EQ(KeyCount(), 3u);
  CheckTree(Model{{20, 20}, {30, 30}, {40, 40}});
}

TEST_F(SmallNodeTest, AnEmptyInnerRootLeftByAnEarlierEngineIsUsableAndCollapses) {
  for (uint32_t v : {20, 30, 40}) ASSERT_TRUE(Add(v, v));
  // Put an inner node without entries above the leaf root, as a file written
  // by an engine that did not collapse such roots may hold.
  const uint32_t leaf = Root();
  {
    uint8_t* header = qbReadHeader(File(), true);
    uint8_t* ih = qbReadIndexHeader(File(), header, true);
    uint8_t* top = QBTblNewIndexNode(File(), header, ih, false, index_);
    top[14] = 2;
    platform::StoreU32LE(top + 28, leaf);
    qbSetIndexRoot(ih, index_, platform::LoadU32LE(top + 8));
  }
  ASSERT_NE(Root(), leaf);
  EXPECT_EQ(Walk(), (std::vector<Entry>{{20, 20}, {30, 30}, {40, 40}}));
  EXPECT_EQ(Walk(false), (std::vector<Entry>{{40, 40}, {30, 30}, {20, 20}}));
  EXPECT_TRUE(Find(30, 0, kqbFindExact).result);
  EXPECT_FALSE(Delete(99, 99));
  EXPECT_EQ(Root(), leaf);
  EXPECT_EQ(NodeCount(), 1u);
  CheckTree(Model{{20, 20}, {30, 30}, {40, 40}});
}

TEST_F(BTreeTest, DuplicatesAreOrderedByTheirReferenceAsUnsignedNumbers) {
  struct Case {
    bool duplicates;
    uint32_t ref;
    bool added;
  };
  int32_t index = 0;
  for (const Case c : {Case{false, 0x80000001u, false}, Case{false, 7, false}, Case{true, 7, false},
                       Case{true, 0x80000001u, true}, Case{true, 3, true}}) {
    SCOPED_TRACE(testing::Message() << c.duplicates << " " << c.ref);
    UseIndex(++index, 8, c.duplicates);
    ASSERT_TRUE(Add(5, 7));
    const uint32_t nodes = NodeCount();
    EXPECT_EQ(Add(5, c.ref), c.added);
    Model model{{5, 7}};
    if (c.added) model.insert({5, c.ref});
    EXPECT_EQ(NodeCount(), nodes);
    CheckTree(model);
    // Deleting the same key with another reference: the entry in an index
    // without duplicates, nothing in one with.
    EXPECT_EQ(Delete(5, 12345), !c.duplicates);
  }
}

TEST_F(BTreeTest, AReferenceOnlyIndexKeysOnTheReference) {
  UseIndex(1, 0, false, true);
  EXPECT_EQ(qbIndexKeyLength(IndexHeader(), 1), 4);
  Model model;
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    const uint32_t ref = static_cast<uint32_t>(random());
    TqbIndexAccess access = Access();
    if (QBTblAddKey(access, ref, nullptr)) model.insert({ref, ref});
  }
  EXPECT_EQ(RootNode().level, 2);
  const std::vector<Entry> all(model.begin(), model.end());
  for (size_t i = 0; i < all.size() && model.size() > 1000; i += 2) {
    TqbIndexAccess access = Access();
    ASSERT_TRUE(QBTblDeleteKey(access, all[i].second, nullptr));
    model.erase(all[i]);
  }
  CheckTree(model);
  EXPECT_EQ(Walk(), std::vector<Entry>(model.begin(), model.end()));
}

TEST_F(BTreeTest, DeleteAllKeysFreesEveryNodeAndCommitsAsItGoes) {
  for (const uint32_t keys : {40u, 400u}) {
    SCOPED_TRACE(keys);
    UseIndex(1, 1024, true);
    for (uint32_t v = 0; v < keys; ++v) ASSERT_TRUE(Add(v % 7, v + 1));
    const uint32_t nodes = NodeCount();
    Commit();
    ASSERT_EQ(ReadWord("cards.QBD", 4096 + 1824 + 4), Root());  // the tree is on disk
    TqbIndexAccess access = Access();
    QBTblDeleteAllKeys(access);
    CheckTree(Model{});
    EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), nodes);
    // Beyond 51 nodes freed, the emptied entry has been written already.
    EXPECT_EQ(ReadWord("cards.QBD", 4096 + 1824 + 4) == kqbNone, nodes > 51) << nodes;
    Commit();
    EXPECT_EQ(ReadWord("cards.QBD", 4096 + 1824 + 4), kqbNone);
    // The freed blocks serve the next tree.
    ASSERT_TRUE(Add(1, 1));
    EXPECT_EQ(HeaderWord(kqbhwFreeBlockCount), nodes - 1);
    TqbIndexAccess again = Access();
    QBTblDeleteAllKeys(again);
  }
}

// ---- Model-based random test ---------------------------------------------------

struct ModelCase {
  int32_t key_length;
  bool duplicates;
  uint32_t key_space;  // keys are drawn from 0 .. key_space - 1 (0: every 32-bit value)
  size_t grow_to;      // entries at the top of the first growth
  int32_t check_every;
  int32_t min_levels;  // the tree must reach at least this depth
  bool reopen;         // commit at the top of the first growth and read back from disk
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << "key length " << c.key_length << (c.duplicates ? ", duplicates" : ", unique") << ", up to "
      << c.grow_to << " entries";
}

class BTreeModelTest : public BTreeTest, public testing::WithParamInterface<ModelCase> {
 protected:
  uint32_t RandomKey() {
    const uint32_t v = static_cast<uint32_t>(random_());
    return GetParam().key_space == 0 ? v : v % GetParam().key_space;
  }
  // A reference: any 32-bit value but 0, the high half included.
  uint32_t RandomRef() { return static_cast<uint32_t>(random_()) | 1u; }

  void InsertOne() {
    uint32_t v = RandomKey();
    uint32_t ref = RandomRef();
    // Now and then an entry that is present (or, without duplicates, its key
    // with another reference).
    if (!live_.empty() && random_() % 10 == 0) {
      const Entry& e = live_[random_() % live_.size()];
      v = e.first;
      if (GetParam().duplicates) ref = e.second;
    }
    bool present = false;
    if (GetParam().duplicates) {
      present = model_.count({v, ref}) != 0;
    } else {
      auto it = model_.lower_bound({v, 0});
      present = it != model_.end() && it->first == v;
    }
    ASSERT_EQ(Add(v, ref), !present) << v << "/" << ref;
    if (!present) {
      model_.insert({v, ref});
      live_.push_back({v, ref});
    }
  }
  void DeleteOne() {
    if (live_.empty() || random_() % 10 == 0) {
      // A missing entry: a key not held, or (with duplicates) a held key with
      // a reference it does not have.
      const uint32_t v = RandomKey();
      const uint32_t ref = RandomRef();
      bool present;
      if (GetParam().duplicates) {
        present = model_.count({v, ref}) != 0;
      } else {
        auto it = model_.lower_bound({v, 0});
        present = it != model_.end() && it->first == v;
      }
      if (present) return;
      ASSERT_FALSE(Delete(v, ref)) << v << "/" << ref;
      return;
    }
    const size_t i = random_() % live_.size();
    const Entry e = live_[i];
    live_[i] = live_.back();
    live_.pop_back();
    // Without duplicates the key alone names the entry.
    ASSERT_TRUE(Delete(e.first, GetParam().duplicates ? e.second : RandomRef()))
        << e.first << "/" << e.second;
    model_.erase(model_.find(e));
  }

  // The whole tree and some finds against the model; with |walk| also a
  // walk each way. With |reopen| the tree is committed first and read back
  // from disk through a fresh buffer manager.
  void Check(bool walk, bool reopen = false) {
    if (reopen) {
      Commit();
      Reopen();
    }
    CheckTree(model_);
    if (HasFatalFailure()) return;
    levels_seen_ = std::max(levels_seen_, last_levels_);
    if (walk) {
      ASSERT_EQ(Walk(), std::vector<Entry>(model_.begin(), model_.end()));
      ASSERT_EQ(Walk(false), std::vector<Entry>(model_.rbegin(), model_.rend()));
    }
    for (int i = 0; i < 20; ++i) {
      uint32_t v = RandomKey();
      if (!live_.empty() && i % 2 == 0) v = live_[random_() % live_.size()].first;
      uint32_t ref = 0;
      if (GetParam().duplicates && i % 4 == 0) {
        ref = i % 8 == 0 && !live_.empty() ? live_[random_() % live_.size()].second : RandomRef();
      }
      for (int32_t mode : {kqbFindExact, kqbFindAfter, kqbFindAtOrAfter}) {
        CheckFind(v, ref, mode);
        if (HasFatalFailure()) return;
      }
    }
  }
  void CheckFind(uint32_t v, uint32_t ref, int32_t mode) {
    SCOPED_TRACE(testing::Message() << "find " << v << "/" << ref << " mode " << mode);
    const bool by_ref = GetParam().duplicates && ref != 0;
    // The entry the search stops at, and whether it matched.
    auto at = by_ref ? model_.lower_bound({v, ref}) : model_.lower_bound({v, 0});
    const bool match = at != model_.end() && at->first == v && (!by_ref || at->second == ref);
    auto expected = at;
    if (mode == kqbFindAfter && match) expected = model_.upper_bound({v, 0xFFFFFFFFu});
    const Position p = Find(v, ref, mode);
    if (model_.empty()) {
      EXPECT_FALSE(p.result);
      EXPECT_EQ(p.state, mode == kqbFindExact ? kqbKeyPathNone : kqbKeyPathBOF);
      return;
    }
    if (mode == kqbFindExact && !match) {
      EXPECT_FALSE(p.result);
      EXPECT_EQ(p.state, kqbKeyPathNone);
      return;
    }
    ASSERT_TRUE(p.result);
    if (expected == model_.end()) {
      EXPECT_EQ(p.state, kqbKeyPathEOF);
      const Position back = Prev();
      if (model_.empty()) return;
      EXPECT_EQ(back.entry, *model_.rbegin());
      return;
    }
    ASSERT_EQ(p.state, kqbKeyPathOnKey);
    ASSERT_EQ(p.entry, *expected);
    // The path found steps on to both neighbours.
    const TqbKeyPath found = path_;
    const Position next = Next();
    auto after = std::next(expected);
    if (after == model_.end()) {
      EXPECT_FALSE(next.result);
    } else {
      EXPECT_EQ(next.entry, *after);
    }
    path_ = found;
    const Position prior = Prev();
    if (expected == model_.begin()) {
      EXPECT_FALSE(prior.result);
    } else {
      EXPECT_EQ(prior.entry, *std::prev(expected));
    }
  }

  void Run() {
    const ModelCase& c = GetParam();
    UseIndex(1, c.key_length, c.duplicates);
    const auto start = std::chrono::steady_clock::now();
    // Grow, shrink to a few, grow again to an eighth, then delete
    // everything; nine operations in ten go the phase's way.
    struct Phase {
      size_t target;
      bool grow;
    };
    const Phase phases[] = {
        {c.grow_to, true}, {c.grow_to / 50, false}, {c.grow_to / 8, true}, {0, false}};
    int64_t ops = 0;
    for (const Phase& phase : phases) {
      while (phase.grow ? model_.size() < phase.target : model_.size() > phase.target) {
        NextOperation();
        const bool insert = (random_() % 10 != 0) == phase.grow;
        if (insert) {
          InsertOne();
        } else {
          DeleteOne();
        }
        if (HasFatalFailure()) return;
        if (++ops % c.check_every == 0) {
          Check(false);
          if (HasFatalFailure()) return;
        }
      }
      Check(true, c.reopen && &phase == &phases[0]);
      if (HasFatalFailure()) return;
    }
    EXPECT_GE(levels_seen_, c.min_levels);
    CheckTree(Model{});
    std::cout << "[ model    ] " << ops << " operations, up to " << levels_seen_ << " levels, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
  }

  std::mt19937 random_{20240601};
  Model model_;
  std::vector<Entry> live_;
  int32_t levels_seen_ = 0;
};

TEST_P(BTreeModelTest, AgreesWithTheModelThroughGrowthAndShrinkage) {
  Run();
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, BTreeModelTest,
                         // Every page written at a commit is synced (the table files are opened
                         // write-through): only the smaller trees of short keys go to disk.
                         testing::Values(ModelCase{4, false, 0, 160000, 80000, 3, true},
                                         ModelCase{4, true, 2000, 40000, 20000, 2, true},
                                         ModelCase{1024, false, 0, 4000, 1000, 9, false},
                                         ModelCase{1024, true, 300, 4000, 1000, 9, false}),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                           return "Key" + std::to_string(info.param.key_length) +
                                  (info.param.duplicates ? "Duplicates" : "Unique");
                         });

// ---- Damaged nodes ------------------------------------------------------------

// A tree of 30 keys (10, 20, .. 300) in three-entry nodes, committed; a case
// patches one field on disk, reopens the table and expects every key routine
// that reaches the field to refuse with the message, never to read or write
// outside a page.
class DamagedNodeTest : public BTreeTest {
 protected:
  void SetUp() override {
    BTreeTest::SetUp();
    UseIndex(1, 1024, false);
    for (uint32_t v = 10; v <= 300; v += 10) ASSERT_TRUE(Add(v, v));
    Commit();
    root_ = RootNode();
    ASSERT_GE(root_.level, 3);
    inner_ = Node(root_.children[0]);
    leaf_ = inner_;
    while (!leaf_.leaf) leaf_ = Node(leaf_.children[0]);
  }
  void PatchByte(uint32_t block, uint32_t offset, uint8_t value) {
    const int64_t at = static_cast<int64_t>(block) * kBlockSize + (offset & ~3u);
    uint32_t word = ReadWord("cards.QBD", at);
    const uint32_t shift = 8 * (offset & 3u);
    word = (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
    PatchWord("cards.QBD", at, word);
  }
  void PatchNodeWord(uint32_t block, uint32_t offset, uint32_t value) {
    PatchWord("cards.QBD", static_cast<int64_t>(block) * kBlockSize + offset, value);
  }

  // Offset in the file of the key length of index 1 in the index header.
  static constexpr int64_t kIndexOneKeyLength = 4096 + 32 + 2;

  RawNode root_;
  RawNode inner_;
  RawNode leaf_;
};

TEST_F(DamagedNodeTest, EveryRoutineRefusesADamagedNode) {
  struct Case {
    const char* what;
    std::function<void()> patch;
    int32_t message;
  };
  const Case cases[] = {
      {"root count above m", [this] { PatchNodeWord(root_.block, 20, 4); }, 64},
      {"root count -1", [this] { PatchNodeWord(root_.block, 20, kqbNone); }, 64},
      {"leaf count 0", [this] { PatchNodeWord(leaf_.block, 20, 0); }, 64},
      {"inner count 0", [this] { PatchNodeWord(inner_.block, 20, 0); }, 64},
      {"leaf key length", [this] { PatchByte(leaf_.block, 18, 0xFF); }, 64},
      {"leaf kind", [this] { PatchByte(leaf_.block, 12, 0); }, 64},
      {"leaf level 2", [this] { PatchByte(leaf_.block, 14, 2); }, 64},
      {"leaf level 0", [this] { PatchByte(leaf_.block, 14, 0); }, 64},
      {"leaf flag 7", [this] { PatchByte(leaf_.block, 13, 7); }, 64},
      {"inner node marked leaf", [this] { PatchByte(inner_.block, 13, 1); }, 64},
      {"root level 200", [this] { PatchByte(root_.block, 14, 200); }, 64},
      {"reference-only flag", [this] { PatchByte(leaf_.block, 15, 1); }, 64},
      {"capacity", [this] { PatchNodeWord(leaf_.block, 24, 5); }, 64},
      {"signature", [this] { PatchNodeWord(inner_.block, 0, kqbSigDataBlock); }, 64},
      {"own number", [this] { PatchNodeWord(leaf_.block, 8, root_.block); }, 64},
      {"child beyond the file", [this] { PatchNodeWord(root_.block, 28, 99999); }, 49},
      {"child 0", [this] { PatchNodeWord(root_.block, 28, 0); }, 49},
      {"child is the index header", [this] { PatchNodeWord(root_.block, 28, 1); }, 64},
      {"child is the root (a cycle)", [this] { PatchNodeWord(inner_.block, 28, root_.block); }, 64},
      {"child skips a level", [this] { PatchNodeWord(root_.block, 28, leaf_.block); }, 64},
      {"index key length 2000", [this] { PatchWord("cards.QBD", kIndexOneKeyLength, 2000u); }, 64},
      {"index key length -3", [this] { PatchWord("cards.QBD", kIndexOneKeyLength, 0xFFFDu); }, 64},
      {"index root beyond the file", [this] { PatchWord("cards.QBD", 4096 + 1824 + 4, 123456); },
       49},
  };
  const std::function<void()> routines[] = {
      [this] { Add(1, 1); },
      [this] { Delete(10, 10); },
      [this] { Find(10, 0, kqbFindExact); },
      [this] {
        qbKeyPathSetBOF(path_);
        Next();
      },
      [this] {
        TqbIndexAccess access = Access();
        QBTblDeleteAllKeys(access);
      },
  };
  const std::string intact = ReadBytes("cards.QBD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropBufferManager();
    WriteBytes("cards.QBD", intact);
    c.patch();
    Reopen();
    int routine = 0;
    for (const auto& run : routines) {
      SCOPED_TRACE(routine++);
      ExpectMessage(RaisedBy(run), c.message);
      manager_->RollbackPartial(kTransaction);
    }
  }
}

// A tree built for index 1 in the rebuild entry carries index number 1 in
// its nodes, and the live tree of index 1 stays as it was.
TEST_F(SmallNodeTest, ATreeBuiltInTheRebuildEntryServesItsIndexAndLeavesTheLiveTree) {
  for (uint32_t v = 0; v < 40; ++v) ASSERT_TRUE(Add(v, v + 1));
  TqbIndexAccess live = Access();
  const std::vector<uint32_t> live_blocks = qbIndexNodeBlocks(live);
  qbStartIndexRebuild(File(), 1);
  TqbIndexAccess aside = Access();
  aside.entry = kqbRebuildEntry;
  uint8_t key[kqbMaxKeyLength];
  for (uint32_t v = 100; v < 140; ++v) {
    WriteKey(v, key);
    ASSERT_TRUE(QBTblAddKey(aside, v, key));
  }
  const std::vector<uint32_t> blocks = qbIndexNodeBlocks(aside);
  ASSERT_GT(blocks.size(), 4u);
  for (const uint32_t block : blocks) {
    EXPECT_EQ(platform::LoadI16LE(qbReadBlock(File(), block, false) + kqbinIndexNumber), 1);
  }
  EXPECT_EQ(qbIndexNodeCount(IndexHeader(), kqbRebuildEntry), blocks.size());
  EXPECT_EQ(qbIndexNodeBlocks(live), live_blocks) << "the live tree is untouched";
}

TEST_F(SmallNodeTest, SiblingsThatAreOnePageAreRefused) {
  for (uint32_t v : {20, 30, 40, 50}) ASSERT_TRUE(Add(v, v));
  ASSERT_TRUE(Delete(50, 50));
  const RawNode root = RootNode();
  ASSERT_EQ(root.n, 1);
  {
    uint8_t* page = qbReadBlock(File(), root.block, true);
    platform::StoreU32LE(page + 32, root.children[0]);  // right child 0 := the first child
  }
  // Filling the first child would take from, or merge with, itself.
  ExpectMessage(RaisedBy([&] { Delete(20, 20); }), 64);
}

}  // namespace
