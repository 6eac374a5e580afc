/*
 * Tests finding a key in a B-tree index and stepping from entry to entry in both directions. The
 * cases work on the fixture's single key path, path_: Find sets it, Next and Prev move it, and a
 * test that needs an earlier position copies the path and puts it back before stepping. Small
 * hand-worked trees check the find modes and both ends, while 1024-byte keys, at three entries to
 * a 4096-byte node, give deep trees from few entries. The later tests step with paths that no
 * longer fit the tree, or through damaged nodes, and expect message 64 rather than a wrong entry.
 */
#include "server/storage/btree_navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/server/storage/btree_test_support.h"

namespace {

using qbtest::BTreeTest;
using qbtest::Entry;
using qbtest::ExpectMessage;
using qbtest::RaisedBy;

TEST_F(BTreeTest, AnEmptyIndexHasNothingToFindOrStepTo) {
  UseIndex(1, 4, false);
  for (uint8_t state :
       {kqbKeyPathNone, kqbKeyPathBOF, kqbKeyPathBefore, kqbKeyPathAfter, kqbKeyPathOnKey}) {
    SCOPED_TRACE(static_cast<int>(state));
    // The fresh path names no node, so even the on-key state has nothing to step from. In an empty
    // index that ends at EOF; in a filled one a path without levels is refused with 64.
    path_ = TqbKeyPath{};
    path_.state = state;
    const Position next = Next();
    EXPECT_FALSE(next.result);
    EXPECT_EQ(next.state, kqbKeyPathEOF);
  }
  for (uint8_t state :
       {kqbKeyPathNone, kqbKeyPathBefore, kqbKeyPathAfter, kqbKeyPathOnKey, kqbKeyPathEOF}) {
    SCOPED_TRACE(static_cast<int>(state));
    path_ = TqbKeyPath{};
    path_.state = state;
    const Position prior = Prev();
    EXPECT_FALSE(prior.result);
    EXPECT_EQ(prior.state, kqbKeyPathBOF);
  }
  struct Case {
    int32_t mode;
    uint8_t state;
  };
  // After and at-or-after report false with BOF here. In a filled index, running past the last
  // entry gives true with EOF instead, as the tables below show.
  for (const Case c : {Case{kqbFindExact, kqbKeyPathNone}, Case{kqbFindAfter, kqbKeyPathBOF},
                       Case{kqbFindAtOrAfter, kqbKeyPathBOF}}) {
    const Position p = Find(5, 0, c.mode);
    EXPECT_FALSE(p.result) << c.mode;
    EXPECT_EQ(p.state, c.state) << c.mode;
  }
}

TEST_F(BTreeTest, EndsAreNotErrorsAndNothingMovesBeyondThem) {
  UseIndex(1, 4, false);
  for (uint32_t v : {10, 20, 30}) ASSERT_TRUE(Add(v, v));
  qbKeyPathSetEOF(path_);
  EXPECT_FALSE(Next().result);
  EXPECT_EQ(path_.state, kqbKeyPathEOF);
  qbKeyPathSetBOF(path_);
  EXPECT_FALSE(Prev().result);
  EXPECT_EQ(path_.state, kqbKeyPathBOF);
  // No position: forward starts at the first entry, backward at the last.
  qbKeyPathClear(path_);
  EXPECT_EQ(Next().entry, Entry(10, 10));
  // Cleared again because Next left the path on 10, from where a step back would end at BOF.
  qbKeyPathClear(path_);
  EXPECT_EQ(Prev().entry, Entry(30, 30));
  EXPECT_EQ(Walk(), (std::vector<Entry>{{10, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(Walk(false), (std::vector<Entry>{{30, 30}, {20, 20}, {10, 10}}));
}

struct FindCase {
  uint32_t key;
  uint32_t ref;
  int32_t mode;
  // True also when an after or at-or-after search runs off the end; only the state then tells that
  // no entry was reached.
  bool result;
  uint8_t state;
  Entry at;  // the entry returned (state on-key)
};

class FindModeTest : public BTreeTest {
 protected:
  void Expect(const std::vector<FindCase>& cases) {
    for (const FindCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "find " << c.key << "/" << c.ref << " mode " << c.mode);
      const Position p = Find(c.key, c.ref, c.mode);
      EXPECT_EQ(p.result, c.result);
      EXPECT_EQ(p.state, c.state);
      // Find fills its entry from the key buffer whether or not a key was reached, so the entry
      // means something only in the on-key state.
      if (c.state == kqbKeyPathOnKey) {
        EXPECT_EQ(p.entry, c.at);
      }
    }
  }
  static constexpr uint8_t kOn = kqbKeyPathOnKey;
};

TEST_F(FindModeTest, ModesOfAnIndexOfThreeKeys) {
  // Both lengths keep the three entries in one leaf root: it holds up to 507 keys of 4 bytes, or
  // exactly 3 of 1024 bytes. Each length gets an index number of its own because both live in the
  // same file.
  for (int32_t key_length : {4, 1024}) {
    SCOPED_TRACE(key_length);
    UseIndex(key_length == 4 ? 1 : 2, key_length, false);
    // References differ from the keys (20 goes with 120), so a result that mixed the two up would
    // show.
    for (uint32_t v : {10, 20, 30}) ASSERT_TRUE(Add(v, v + 100));
    Expect({
        {20, 0, kqbFindExact, true, kOn, {20, 120}},
        {25, 0, kqbFindExact, false, kqbKeyPathNone, {}},
        {25, 0, kqbFindAtOrAfter, true, kOn, {30, 130}},
        {20, 0, kqbFindAfter, true, kOn, {30, 130}},
        {35, 0, kqbFindAtOrAfter, true, kqbKeyPathEOF, {}},
        {30, 0, kqbFindAfter, true, kqbKeyPathEOF, {}},
        {5, 0, kqbFindAfter, true, kOn, {10, 110}},
        {10, 0, kqbFindAtOrAfter, true, kOn, {10, 110}},
        // Without duplicates the reference does not take part.
        {20, 777, kqbFindExact, true, kOn, {20, 120}},
    });
  }
}

// With duplicates, entries order by key and then reference, so key 20 stands as 5, 9, 12 whatever
// the order of adding. Reference 0 means the key alone: exact gives the first, 5, and after skips
// all three to reach 30. Any other reference takes part in full, so exact 20/7 misses although key
// 20 exists, and at-or-after 20/7 gives 9.
TEST_F(FindModeTest, ModesAmongDuplicates) {
  UseIndex(1, 4, true);
  for (const Entry& e : std::vector<Entry>{{10, 3}, {20, 12}, {20, 5}, {20, 9}, {30, 1}}) {
    ASSERT_TRUE(Add(e.first, e.second));
  }
  Expect({
      {20, 0, kqbFindExact, true, kOn, {20, 5}},
      {20, 0, kqbFindAtOrAfter, true, kOn, {20, 5}},
      {20, 0, kqbFindAfter, true, kOn, {30, 1}},
      {20, 9, kqbFindExact, true, kOn, {20, 9}},
      {20, 7, kqbFindExact, false, kqbKeyPathNone, {}},
      {20, 7, kqbFindAtOrAfter, true, kOn, {20, 9}},
      {20, 13, kqbFindAtOrAfter, true, kOn, {30, 1}},
      {20, 12, kqbFindAfter, true, kOn, {30, 1}},
  });
  // The first of many equal keys, across leaves and inner nodes.
  UseIndex(2, 1024, true);
  // The references run from 0x04000001 to 0xF000003C and pass 0x80000000 at the 32nd, so they come
  // out in this order only if compared as unsigned numbers.
  for (uint32_t ref = 1; ref <= 60; ++ref) ASSERT_TRUE(Add(20, ref * 0x04000001u));
  for (uint32_t v : {10, 30}) ASSERT_TRUE(Add(v, 1));
  // Leaves are level 1, so level 4 puts three layers of inner nodes above them, with the equal
  // keys spread over many nodes.
  ASSERT_GE(RootNode().level, 4);
  Expect({
      {20, 0, kqbFindExact, true, kOn, {20, 0x04000001u}},
      {20, 0, kqbFindAtOrAfter, true, kOn, {20, 0x04000001u}},
      {20, 0, kqbFindAfter, true, kOn, {30, 1}},
      {20, 0x80000020u, kqbFindExact, true, kOn, {20, 0x80000020u}},
      {15, 0, kqbFindAfter, true, kOn, {20, 0x04000001u}},
  });
}

// Keys compare on their upper 16 bits alone when a field count is set, as
// a partial comparison of a composite key would.
int32_t CompareUpperHalfWhenPartial(const uint8_t* a, const uint8_t* b,
                                    const TqbCompareInfo* info) {
  // Four-byte keys are stored little-endian, so they are loaded as numbers first; comparing the
  // raw bytes would weigh the low half before the upper one.
  uint32_t x = platform::LoadU32LE(a);
  uint32_t y = platform::LoadU32LE(b);
  if (info->field_count > 0) {
    x >>= 16;
    y >>= 16;
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST_F(FindModeTest, APartialComparisonFindsTheFirstOfTheEqualEntries) {
  UseIndex(1, 4, false);
  // Must follow UseIndex, which sets compare_ from the key length.
  compare_ = CompareUpperHalfWhenPartial;
  for (uint32_t upper = 0; upper < 10; ++upper) {
    for (uint32_t lower = 0; lower < 200; ++lower) ASSERT_TRUE(Add(upper << 16 | lower, 1));
  }
  ASSERT_EQ(RootNode().level, 2);
  // The lower half 0xFFFF lies above the stored 0 to 199, so the full comparison finds no such
  // key. The partial one matches all 200 entries of upper half 5 and must give the first, whose
  // key is below the one searched.
  const uint32_t searched = 5u << 16 | 0xFFFF;
  Expect({{searched, 0, kqbFindExact, false, kqbKeyPathNone, {}}});
  // Set only after the entries are in: the index takes no duplicates, and under the partial
  // comparison the 200 keys of each upper half would count as equal.
  info_.field_count = 1;
  Expect({
      {searched, 0, kqbFindExact, true, kOn, {5u << 16, 1}},
      {searched, 0, kqbFindAtOrAfter, true, kOn, {5u << 16, 1}},
      {searched, 0, kqbFindAfter, true, kOn, {6u << 16, 1}},
      {9u << 16, 0, kqbFindAfter, true, kqbKeyPathEOF, {}},
      {0, 0, kqbFindExact, true, kOn, {0, 1}},
  });
}

TEST_F(BTreeTest, APathBetweenEntriesStepsToTheEntryOnTheRightSide) {
  UseIndex(1, 1024, false);
  std::vector<Entry> all;
  for (uint32_t v = 1; v <= 25; ++v) {
    ASSERT_TRUE(Add(v, v));
    all.push_back({v, v});
  }
  ASSERT_GE(RootNode().level, 3);
  // Every entry, in leaves and in inner nodes alike.
  for (size_t s = 0; s < all.size(); ++s) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(Find(all[s].first, 0, kqbFindExact).result);
    // Kept because each step below moves path_; every case starts again from this position with
    // only the state changed.
    const TqbKeyPath on = path_;
    struct Case {
      uint8_t state;
      bool forward;
      int64_t expected;  // index into |all|; -1 or all.size(): none
    };
    // Signed, so that the entry before the first is -1 and not a huge unsigned number.
    const int64_t i = static_cast<int64_t>(s);
    // Before and after are gaps beside entry i, so stepping towards the entry gives i itself and
    // stepping away gives its neighbour. At the first entry, before/prior expects -1, thus BOF; at
    // the last of 25, after/next expects 25, thus EOF.
    for (const Case c : {Case{kqbKeyPathBefore, true, i}, Case{kqbKeyPathBefore, false, i - 1},
                         Case{kqbKeyPathAfter, true, i + 1}, Case{kqbKeyPathAfter, false, i},
                         Case{kqbKeyPathOnKey, true, i + 1}, Case{kqbKeyPathOnKey, false, i - 1}}) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(c.state) << (c.forward ? " next" : " prior"));
      path_ = on;
      path_.state = c.state;
      const Position p = c.forward ? Next() : Prev();
      if (c.expected < 0 || c.expected >= static_cast<int64_t>(all.size())) {
        EXPECT_FALSE(p.result);
        EXPECT_EQ(p.state, c.forward ? kqbKeyPathEOF : kqbKeyPathBOF);
      } else {
        EXPECT_TRUE(p.result);
        EXPECT_EQ(p.entry, all[static_cast<size_t>(c.expected)]);
      }
    }
  }
}

// A key path kept from before a change of the tree.
class StalePathTest : public BTreeTest {
 protected:
  void SetUp() override {
    BTreeTest::SetUp();
    UseIndex(1, 1024, false);
    // The leaf holds 20, 30, 40 when 50 arrives; it splits and 30 moves up as the root's only
    // entry.
    for (uint32_t v : {20, 30, 40, 50}) ASSERT_TRUE(Add(v, v));  // {30} {20} {40, 50}
  }
  // Expects both steps from |kept| to refuse with 64 and leave it alone.
  void ExpectRefused(const TqbKeyPath& kept) {
    for (bool forward : {true, false}) {
      path_ = kept;
      ExpectMessage(RaisedBy([&] { Step(forward); }), 64);
      EXPECT_EQ(std::memcmp(&path_, &kept, sizeof kept), 0);
    }
  }
};

// A path is judged by whether it still fits, not by whether the tree has changed: 10 joins the
// leaf of 20, and the root and the leaf of 50 stay as they were.
TEST_F(StalePathTest, APathThatStillFitsTheTreeIsUsed) {
  ASSERT_TRUE(Find(50, 0, kqbFindExact).result);
  const TqbKeyPath kept = path_;
  ASSERT_TRUE(Add(10, 10));  // another leaf, same shape
  path_ = kept;
  EXPECT_EQ(Prev().entry, Entry(40, 40));
}

TEST_F(StalePathTest, AnEntryGoneFromTheLeafIsRefused) {
  ASSERT_TRUE(Find(50, 0, kqbFindExact).result);
  const TqbKeyPath kept = path_;
  // The right leaf shrinks to {40}, which is still half full, so nothing merges and only the kept
  // slot now lies past the last entry.
  ASSERT_TRUE(Delete(50, 50));
  ExpectRefused(kept);
}

TEST_F(StalePathTest, AChildMovedByASplitIsRefused) {
  ASSERT_TRUE(Find(50, 0, kqbFindExact).result);
  const TqbKeyPath kept = path_;
  // The split sends a second entry to the root, ahead of 30. The leaf of 50 is itself unchanged
  // but moves from second child to third, so the kept root slot leads to another node.
  for (uint32_t v : {10, 15, 5}) ASSERT_TRUE(Add(v, v));  // the left leaf splits
  ASSERT_EQ(RootNode().n, 2);
  ExpectRefused(kept);
}

TEST_F(StalePathTest, ANewRootIsRefused) {
  ASSERT_TRUE(Find(20, 0, kqbFindExact).result);
  const TqbKeyPath kept = path_;
  // Entry 20 survives, but the kept path has two levels and the merged tree is a single leaf, {20,
  // 30}.
  ASSERT_TRUE(Delete(50, 50));
  ASSERT_TRUE(Delete(40, 40));  // the leaves merge into the new root
  ASSERT_TRUE(RootNode().leaf);
  ExpectRefused(kept);
}

TEST_F(StalePathTest, AMalformedPathIsRefused) {
  ASSERT_TRUE(Find(50, 0, kqbFindExact).result);
  const TqbKeyPath good = path_;
  struct Case {
    const char* what;
    void (*damage)(TqbKeyPath&);
  };
  // The good path has two levels: levels[0] is the root and levels[1] the leaf. Each case damages
  // a fresh copy in one place, so no refusal can be owed to another case's damage.
  for (const Case c : {Case{"no level", [](TqbKeyPath& p) { p.level_count = 0; }},
                       Case{"33 levels", [](TqbKeyPath& p) { p.level_count = 33; }},
                       Case{"negative level count", [](TqbKeyPath& p) { p.level_count = -1; }},
                       Case{"upper slot -2", [](TqbKeyPath& p) { p.levels[0].slot = -2; }},
                       Case{"upper slot beyond", [](TqbKeyPath& p) { p.levels[0].slot = 7; }},
                       Case{"last slot -1", [](TqbKeyPath& p) { p.levels[1].slot = -1; }},
                       Case{"a level too many", [](TqbKeyPath& p) { p.level_count = 3; }},
                       Case{"state 9", [](TqbKeyPath& p) { p.state = 9; }}}) {
    SCOPED_TRACE(c.what);
    TqbKeyPath bad = good;
    c.damage(bad);
    ExpectRefused(bad);
  }
}

// Damaged inner nodes that name one child at every position (the fuzzer's
// find): a walk would enter that subtree again and again, its length the
// product of the repeats at each level. The step that meets an entry out of
// key order refuses with 64, so a walk never yields an entry twice.
TEST_F(BTreeTest, AWalkThroughRepeatedChildrenStopsAtTheFirstRepeat) {
  struct Case {
    const char* what;
    bool duplicates;
    bool forward;
  };
  for (const Case c : {Case{"unique, forward", false, true}, Case{"unique, backward", false, false},
                       Case{"duplicates, forward", true, true},
                       Case{"duplicates, backward", true, false}}) {
    SCOPED_TRACE(c.what);
    // Rebuilds the table for each case, so that index 1 can be added anew; the last SetUp is
    // paired with the framework's own TearDown.
    TearDown();
    SetUp();
    UseIndex(1, 1024, c.duplicates);  // three entries a node: a deep tree
    const uint32_t entries = 200;
    // With duplicates every key is 7, so the references alone carry the order that the walk has to
    // check.
    for (uint32_t v = 1; v <= entries; ++v) ASSERT_TRUE(Add(c.duplicates ? 7 : v, v));
    ASSERT_EQ(Walk(c.forward).size(), entries);
    ASSERT_GE(RootNode().level, 4);
    // Every inner node names its first child (forward) or its last child
    // (backward) at every position.
    std::vector<uint32_t> inner{Root()};
    // Follows a single chain from the root to a leaf: once a node names only the kept child, its
    // other subtrees cannot be reached and need no change.
    while (!inner.empty()) {
      const RawNode node = Node(inner.back());
      inner.pop_back();
      if (node.leaf) continue;
      uint8_t* bytes = qbReadBlock(File(), node.block, true);
      // The walk enters this child first, so it yields good entries before the first repeat.
      // Forward, it passes the entry after the child and then meets the same child again, whose
      // entries are smaller.
      const uint32_t kept = c.forward ? node.children.front() : node.children.back();
      // The first child is at offset 28 and the right children follow from 32, so n entries have n
      // + 1 children in one run: 28, 32, 36 and 40 when n is 3.
      for (int32_t p = 0; p <= node.n; ++p) platform::StoreU32LE(bytes + 28 + 4 * p, kept);
      inner.push_back(kept);
    }
    c.forward ? qbKeyPathSetBOF(path_) : qbKeyPathSetEOF(path_);
    std::vector<Entry> seen;
    int32_t message = -1;
    // Allows 201 steps, one for each entry and one for the end, so the loop stops even if no step
    // refuses.
    for (uint32_t steps = 0; steps <= entries && message < 0; ++steps) {
      bool stepped = false;
      const auto raised = qbtest::RaisedByEngine([&] {
        const Position p = Step(c.forward);
        stepped = p.result;
        if (p.result) seen.push_back(p.entry);
      });
      if (raised.has_value()) message = raised->MessageNumber();
      if (!raised.has_value() && !stepped) break;
    }
    EXPECT_EQ(message, 64);
    EXPECT_LT(seen.size(), entries);
    std::vector<Entry> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // Sorting brings equal entries together, so finding no equal neighbours proves that none was
    // yielded twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
}

}  // namespace
