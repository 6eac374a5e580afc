// B-tree node pages, key insertion and deletion.
#include "server/storage/btree_index.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "server/storage/buffer_manager.h"

namespace {

// Compare information of the reference tie-break: ascending, unsigned.
const TqbCompareInfo kReferenceOrder{};

[[noreturn]] void RaiseBadNode(const TqbFileInfo* file, uint32_t block) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgNotIndexBlock,
                                       {qbFileInfoName(file), block});
}

constexpr int32_t kGeneralInvalidParameter = 114;

// A key routine needs a compare routine, and a key unless the reference is
// the key: general 114 (routine, parameter) otherwise.
void CheckKeyArguments(const TqbIndexAccess& access, const TqbIndexShape& shape, const uint8_t* key,
                       const char* routine) {
  if (access.compare == nullptr || (key == nullptr && !shape.reference_only)) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralInvalidParameter,
                                         {routine, access.compare == nullptr ? 1 : 3});
  }
}

uint32_t Decreased(uint32_t count) {
  return count == 0 ? 0 : count - 1;
}

// The routines of one insertion, deletion or clearing: the access record,
// its checked entry, and the entry moves between node pages.
class TreeEditor {
 public:
  // |for_update| false: a walk that changes nothing (the index header is
  // not marked dirty).
  explicit TreeEditor(TqbIndexAccess& access, bool for_update = true)
      : access_(access),
        entry_(qbIndexEntryOf(access)),
        shape_(qbOpenIndexAccess(access, for_update)) {}

  const TqbIndexShape& Shape() const { return shape_; }
  uint32_t Root() const { return qbIndexRoot(access_.index_header, entry_); }

  TqbIndexNode Read(uint32_t block) const { return qbReadIndexNode(access_, shape_, block, false); }
  TqbIndexNode ReadChild(const TqbIndexNode& parent, int32_t position) const {
    return qbReadChildNode(access_, shape_, parent, position, false);
  }
  // A sibling of |child|, refused when a damaged node names one page twice.
  TqbIndexNode ReadSibling(const TqbIndexNode& parent, int32_t position,
                           const TqbIndexNode& child) const {
    TqbIndexNode sibling = ReadChild(parent, position);
    if (sibling.Block() == child.Block()) RaiseBadNode(access_.file, sibling.Block());
    return sibling;
  }
  void MarkDirty(const TqbIndexNode& node) const { qbMarkBlockDirty(access_.file, node.Block()); }
  TqbIndexNode NewNode(bool leaf) const {
    return TqbIndexNode(
        QBTblNewIndexNode(access_.file, access_.header, access_.index_header, leaf, access_.index,
                          entry_),
        shape_);
  }
  void FreeNode(const TqbIndexNode& node) const {
    qbFreeBlock(access_.file, access_.header, node.Bytes());
    qbSetIndexNodeCount(access_.index_header, entry_,
                        Decreased(qbIndexNodeCount(access_.index_header, entry_)));
  }
  TqbNodeSearch Search(const TqbIndexNode& node, const uint8_t* key,
                       const uint8_t* ref_bytes) const {
    return qbIndexNodeSearch(access_, node, key, ref_bytes, shape_.allows_duplicates);
  }
  void CountKey(bool added) const {
    const uint32_t count = qbIndexKeyCount(access_.index_header, entry_);
    qbSetIndexKeyCount(access_.index_header, entry_, added ? count + 1 : Decreased(count));
  }
  [[noreturn]] void Bad(const TqbIndexNode& node) const {
    RaiseBadNode(access_.file, node.Block());
  }

  // ---- Entry moves ----

  // Entries |count| from |src| at |si| to |dst| at |di| (one node or two).
  void CopyEntries(const TqbIndexNode& dst, int32_t di, const TqbIndexNode& src, int32_t si,
                   int32_t count) const {
    if (count <= 0) return;
    std::memmove(dst.RefBytes(di), src.RefBytes(si), 4 * static_cast<size_t>(count));
    if (!shape_.reference_only) {
      std::memmove(dst.Key(di), src.Key(si),
                   static_cast<size_t>(shape_.key_length) * static_cast<size_t>(count));
    }
  }
  // Child positions |count| from |src| at |sp| to |dst| at |dp|.
  static void CopyChildren(const TqbIndexNode& dst, int32_t dp, const TqbIndexNode& src, int32_t sp,
                           int32_t count) {
    if (count <= 0) return;
    std::memmove(dst.ChildBytes(dp), src.ChildBytes(sp), 4 * static_cast<size_t>(count));
  }
  void SetEntry(const TqbIndexNode& node, int32_t i, const uint8_t* ref_bytes,
                const uint8_t* key) const {
    std::memcpy(node.RefBytes(i), ref_bytes, 4);
    if (!shape_.reference_only) {
      std::memcpy(node.Key(i), key, static_cast<size_t>(shape_.key_length));
    }
  }
  void SwapEntries(const TqbIndexNode& a, int32_t i, const TqbIndexNode& b, int32_t j) const {
    std::swap_ranges(a.RefBytes(i), a.RefBytes(i) + 4, b.RefBytes(j));
    if (!shape_.reference_only) {
      std::swap_ranges(a.Key(i), a.Key(i) + shape_.key_length, b.Key(j));
    }
  }

  // Puts (|ref_bytes|, |key|) into leaf |leaf| at |position|.
  void InsertIntoLeaf(const TqbIndexNode& leaf, int32_t position, const uint8_t* ref_bytes,
                      const uint8_t* key) const {
    const int32_t n = leaf.Count();
    if (n >= leaf.Capacity()) Bad(leaf);
    CopyEntries(leaf, position + 1, leaf, position, n - position);
    SetEntry(leaf, position, ref_bytes, key);
    leaf.SetCount(n + 1);
  }
  // Removes entry |position| of |node| and, in an inner node, its right
  // child.
  void RemoveEntry(const TqbIndexNode& node, int32_t position) const {
    const int32_t n = node.Count();
    CopyEntries(node, position, node, position + 1, n - position - 1);
    if (!node.IsLeaf()) CopyChildren(node, position + 1, node, position + 2, n - position - 1);
    node.SetCount(n - 1);
  }

  // Moves |k| entries from the end of |left| to the front of |right| through
  // separator |s| of |parent|.
  void MoveRight(const TqbIndexNode& parent, int32_t s, const TqbIndexNode& left,
                 const TqbIndexNode& right, int32_t k) const {
    const int32_t nl = left.Count();
    const int32_t nr = right.Count();
    if (k < 1 || k > nl || nr + k > right.Capacity()) Bad(right);
    CopyEntries(right, k, right, 0, nr);
    CopyEntries(right, k - 1, parent, s, 1);
    CopyEntries(right, 0, left, nl - k + 1, k - 1);
    CopyEntries(parent, s, left, nl - k, 1);
    if (!right.IsLeaf()) {
      CopyChildren(right, k, right, 0, nr + 1);
      CopyChildren(right, 0, left, nl - k + 1, k);
    }
    left.SetCount(nl - k);
    right.SetCount(nr + k);
  }
  // Moves |k| entries from the front of |right| to the end of |left| through
  // separator |s| of |parent|.
  void MoveLeft(const TqbIndexNode& parent, int32_t s, const TqbIndexNode& left,
                const TqbIndexNode& right, int32_t k) const {
    const int32_t nl = left.Count();
    const int32_t nr = right.Count();
    if (k < 1 || k > nr || nl + k > left.Capacity()) Bad(left);
    CopyEntries(left, nl, parent, s, 1);
    CopyEntries(left, nl + 1, right, 0, k - 1);
    CopyEntries(parent, s, right, k - 1, 1);
    CopyEntries(right, 0, right, k, nr - k);
    if (!left.IsLeaf()) {
      CopyChildren(left, nl + 1, right, 0, k);
      CopyChildren(right, 0, right, k, nr - k + 1);
    }
    left.SetCount(nl + k);
    right.SetCount(nr - k);
  }

  // Splits the full child |child| at position |p| of |parent| (not full):
  // a new node takes the upper half, the middle entry goes up.
  void Split(const TqbIndexNode& parent, int32_t p, const TqbIndexNode& child) const {
    const int32_t n = parent.Count();
    const int32_t h = child.Capacity() / 2;
    if (n >= parent.Capacity()) Bad(parent);
    if (child.Count() != child.Capacity()) Bad(child);
    TqbIndexNode right = NewNode(child.IsLeaf());
    right.SetLevel(child.Level());
    CopyEntries(right, 0, child, h + 1, h);
    if (!child.IsLeaf()) CopyChildren(right, 0, child, h + 1, h + 1);
    right.SetCount(h);
    CopyEntries(parent, p + 1, parent, p, n - p);
    CopyChildren(parent, p + 2, parent, p + 1, n - p);
    CopyEntries(parent, p, child, h, 1);
    parent.SetChild(p + 1, right.Block());
    parent.SetCount(n + 1);
    child.SetCount(h);
  }

  // Merges |right| into |left| through separator |s| of |parent|; both must
  // hold exactly h entries (server 67). |right| is freed.
  void Merge(const TqbIndexNode& parent, int32_t s, const TqbIndexNode& left,
             const TqbIndexNode& right) const {
    const int32_t h = left.Capacity() / 2;
    if (left.Count() != h || right.Count() != h) {
      qbRaiseFormatted<EqbServerException>(
          qbServerStringTable(), kqbMsgMergeNotHalfFull,
          {qbFileInfoName(access_.file), left.Block(), right.Block()});
    }
    CopyEntries(left, h, parent, s, 1);
    CopyEntries(left, h + 1, right, 0, h);
    if (!left.IsLeaf()) CopyChildren(left, h + 1, right, 0, h + 1);
    left.SetCount(2 * h + 1);
    RemoveEntry(parent, s);
    FreeNode(right);
  }

  // Gives the full child |child| at position |p| of |parent| room by moving
  // entries into a sibling with at least two free places. False when
  // neither sibling has them.
  bool Relieve(const TqbIndexNode& parent, int32_t p, const TqbIndexNode& child) const {
    const int32_t n = parent.Count();
    const int32_t m = child.Capacity();
    if (p < n) {
      TqbIndexNode sibling = ReadSibling(parent, p + 1, child);
      if (sibling.Count() < m - 1) {
        MarkDirty(sibling);
        MoveRight(parent, p, child, sibling, std::max(1, (child.Count() - sibling.Count()) / 2));
        return true;
      }
    }
    if (p >= 1) {
      TqbIndexNode sibling = ReadSibling(parent, p - 1, child);
      if (sibling.Count() < m - 1) {
        MarkDirty(sibling);
        MoveLeft(parent, p - 1, sibling, child, std::max(1, (child.Count() - sibling.Count()) / 2));
        return true;
      }
    }
    return false;
  }

  // Brings the minimal child |child| at position |p| of |parent| above h
  // entries: from a sibling that can spare some, else by a merge.
  void Fill(const TqbIndexNode& parent, int32_t p, const TqbIndexNode& child) const {
    const int32_t n = parent.Count();
    const int32_t h = child.Capacity() / 2;
    if (n == 0) Bad(parent);
    TqbIndexNode sibling;
    bool left = false;
    if (p < n) {
      sibling = ReadSibling(parent, p + 1, child);
      if (sibling.Count() > h) {
        MarkDirty(sibling);
        MoveLeft(parent, p, child, sibling, std::max(1, (sibling.Count() - child.Count()) / 2));
        return;
      }
    }
    if (p >= 1) {
      sibling = ReadSibling(parent, p - 1, child);
      left = true;
      if (sibling.Count() > h) {
        MarkDirty(sibling);
        MoveRight(parent, p - 1, sibling, child,
                  std::max(1, (sibling.Count() - child.Count()) / 2));
        return;
      }
    }
    MarkDirty(sibling);
    if (left) {
      Merge(parent, p - 1, sibling, child);
    } else {
      Merge(parent, p, child, sibling);
    }
  }

  // While the root holds no entry, its first child takes its place (an empty
  // leaf root leaves the index empty) and the old root is freed.
  void CollapseEmptyRoot() const {
    for (int32_t i = 0; i <= kqbMaxIndexLevels; ++i) {
      const uint32_t root = Root();
      if (root == kqbNone) return;
      TqbIndexNode node = Read(root);
      if (node.Count() != 0) return;
      qbSetIndexRoot(access_.index_header, entry_,
                     node.IsLeaf() ? kqbNone : node.FirstChild());
      FreeNode(node);
    }
  }

  // Frees |node| and its subtrees, depth first, committing the pages every
  // kqbNodesPerPartialCommit nodes.
  void FreeSubtree(const TqbIndexNode& node, int32_t& freed) const {
    if (!node.IsLeaf()) {
      for (int32_t p = 0; p <= node.Count(); ++p) FreeSubtree(ReadChild(node, p), freed);
    }
    qbFreeBlock(access_.file, access_.header, node.Bytes());
    if (++freed == kqbNodesPerPartialCommit) {
      freed = 0;
      TqbFileInfo* file = access_.file;
      if (file->buffer_manager != nullptr) file->buffer_manager->CommitPartial(file->transaction);
    }
  }

 private:
  TqbIndexAccess& access_;
  int32_t entry_;  // the index header entry of the tree
  TqbIndexShape shape_;
};

// Each pass of a descent either enters a child (at most 32 levels) or
// changes the node it stands on; a damaged tree that keeps a descent busy
// beyond this many passes is refused.
constexpr int32_t kPassLimit = 4 * kqbMaxIndexLevels;

}  // namespace

int32_t qbIndexNodeCapacity(uint32_t block_size, int32_t key_length, bool leaf,
                            bool reference_only) {
  const int64_t key = reference_only ? 0 : key_length;
  const int64_t entry = key + (leaf ? 4 : 8);
  int64_t m = (static_cast<int64_t>(block_size) - kqbinArrays) / entry;
  if (m % 2 == 0) --m;
  return static_cast<int32_t>(std::max<int64_t>(m, 0));
}

TqbIndexShape qbOpenIndexAccess(TqbIndexAccess& access, bool for_update) {
  access.header = qbReadHeader(access.file, false);
  access.index_header = qbReadIndexHeader(access.file, access.header, for_update);
  const uint8_t* ih = access.index_header;
  const int32_t entry = qbIndexEntryOf(access);
  TqbIndexShape shape;
  shape.key_length = qbIndexKeyLength(ih, entry);
  const uint8_t flags = qbIndexFlags(ih, entry);
  if (shape.key_length == 0) {
    qbRaiseById<EqbServerException>(qbServerStringTable(), kqbMsgIndexNumber);
  }
  shape.block_size = qbBlockWord(access.header, kqbhwBlockSize);
  shape.allows_duplicates = (flags & kqbIndexFlagDuplicates) != 0;
  shape.reference_only = (flags & kqbIndexFlagReferenceOnly) != 0;
  shape.leaf_capacity =
      qbIndexNodeCapacity(shape.block_size, shape.key_length, true, shape.reference_only);
  shape.inner_capacity =
      qbIndexNodeCapacity(shape.block_size, shape.key_length, false, shape.reference_only);
  if (shape.key_length < 0 || shape.key_length > kqbMaxKeyLength ||
      (shape.reference_only && shape.key_length != kqbReferenceKeyLength) ||
      shape.leaf_capacity < 3 || shape.inner_capacity < 3) {
    RaiseBadNode(access.file, qbBlockWord(access.header, kqbhwIndexHeaderBlock));
  }
  shape.root = qbIndexRoot(ih, entry);
  return shape;
}

TqbIndexNode::TqbIndexNode(uint8_t* bytes, const TqbIndexShape& shape)
    : bytes_(bytes), key_length_(shape.reference_only ? 4 : shape.key_length) {
  const bool leaf = bytes[kqbinLeaf] != 0;
  capacity_ = leaf ? shape.leaf_capacity : shape.inner_capacity;
  const uint32_t m = static_cast<uint32_t>(capacity_);
  refs_ = kqbinArrays + (leaf ? 0 : 4 * m);
  keys_ = shape.reference_only ? refs_ : refs_ + 4 * m;
}

TqbIndexNode qbReadIndexNode(const TqbIndexAccess& access, const TqbIndexShape& shape,
                             uint32_t block, bool for_update) {
  uint8_t* bytes =
      QBTblReadIndexBlock(access.file, access.header, for_update, block, kqbIndexKindNode);
  if (bytes == nullptr) RaiseBadNode(access.file, block);
  const uint8_t leaf = bytes[kqbinLeaf];
  const uint8_t level = bytes[kqbinLevel];
  const int32_t capacity = leaf == 1 ? shape.leaf_capacity : shape.inner_capacity;
  if (leaf > 1 || level < 1 || level > kqbMaxIndexLevels || (leaf == 1) != (level == 1) ||
      bytes[kqbinReferenceOnly] != (shape.reference_only ? 1 : 0) ||
      platform::LoadU16LE(bytes + kqbinKeyLength) != shape.key_length ||
      platform::LoadU32LE(bytes + kqbinCapacity) != static_cast<uint32_t>(capacity) ||
      platform::LoadU32LE(bytes + kqbinKeyCount) > static_cast<uint32_t>(capacity)) {
    RaiseBadNode(access.file, block);
  }
  return TqbIndexNode(bytes, shape);
}

TqbIndexNode qbReadChildNode(const TqbIndexAccess& access, const TqbIndexShape& shape,
                             const TqbIndexNode& parent, int32_t position, bool for_update) {
  const uint32_t block = parent.Child(position);
  TqbIndexNode child = qbReadIndexNode(access, shape, block, for_update);
  if (child.Level() + 1 != parent.Level() || child.Count() < 1) RaiseBadNode(access.file, block);
  return child;
}

uint8_t* QBTblNewIndexNode(TqbFileInfo* file, uint8_t* header, uint8_t* index_header, bool leaf,
                           int32_t index, int32_t entry) {
  if (entry < 0) entry = index;
  const int16_t key_length = qbIndexKeyLength(index_header, entry);
  const bool reference_only = (qbIndexFlags(index_header, entry) & kqbIndexFlagReferenceOnly) != 0;
  const uint32_t block_size = qbBlockWord(header, kqbhwBlockSize);
  uint8_t* bytes = qbAllocBlock(file, header);
  if (bytes == nullptr) return nullptr;
  std::fill(bytes + kqbIndexKindOffset, bytes + block_size, uint8_t{0});
  qbSetBlockWord(bytes, kqbbwSignature, kqbSigIndexBlock);
  qbSetBlockWord(bytes, kqbbwFreeNext, kqbNone);
  bytes[kqbIndexKindOffset] = kqbIndexKindNode;
  bytes[kqbinLeaf] = leaf ? 1 : 0;
  bytes[kqbinLevel] = leaf ? 1 : 0;
  bytes[kqbinReferenceOnly] = reference_only ? 1 : 0;
  platform::StoreI16LE(bytes + kqbinIndexNumber, static_cast<int16_t>(index));
  platform::StoreU16LE(bytes + kqbinKeyLength, static_cast<uint16_t>(key_length));
  platform::StoreU32LE(bytes + kqbinKeyCount, 0);
  platform::StoreU32LE(bytes + kqbinCapacity, static_cast<uint32_t>(qbIndexNodeCapacity(
                                                  block_size, key_length, leaf, reference_only)));
  platform::StoreU32LE(bytes + kqbinFirstChild, kqbNone);
  qbSetIndexNodeCount(index_header, entry, qbIndexNodeCount(index_header, entry) + 1);
  return bytes;
}

TqbNodeSearch qbIndexNodeSearch(const TqbIndexAccess& access, const TqbIndexNode& node,
                                const uint8_t* key, const uint8_t* ref_bytes, bool use_reference) {
  int32_t lo = 0;
  int32_t hi = node.Count() - 1;
  // The keys the first three halvings will look at, asked of memory at once
  // rather than one after the other (a node read for a search is often cold).
  if (hi >= 15) {
    for (int32_t eighth = 1; eighth < 8; ++eighth) {
      __builtin_prefetch(node.Key(static_cast<int32_t>(int64_t{hi} * eighth / 8)));
    }
  }
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    int32_t order = access.compare(key, node.Key(mid), access.compare_info);
    if (order == 0 && use_reference) {
      order = qbCompareRefKeys(ref_bytes, node.RefBytes(mid), &kReferenceOrder);
    }
    if (order == 0) return {true, mid};
    if (order < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return {false, lo};
}

bool QBTblAddKey(TqbIndexAccess& access, uint32_t reference, const uint8_t* key) {
  TreeEditor tree(access);
  const TqbIndexShape& shape = tree.Shape();
  CheckKeyArguments(access, shape, key, "QBTblAddKey");
  uint8_t ref_bytes[4];
  platform::StoreU32LE(ref_bytes, reference);
  if (shape.reference_only) key = ref_bytes;

  if (shape.root == kqbNone) {
    TqbIndexNode leaf = tree.NewNode(true);
    tree.InsertIntoLeaf(leaf, 0, ref_bytes, key);
    qbSetIndexRoot(access.index_header, qbIndexEntryOf(access), leaf.Block());
    tree.CountKey(true);
    return true;
  }

  TqbIndexNode node = tree.Read(shape.root);
  if (node.Count() == node.Capacity()) {
    // A root at the deepest level cannot grow another one above it.
    if (node.Level() >= kqbMaxIndexLevels) tree.Bad(node);
    tree.MarkDirty(node);
    TqbIndexNode top = tree.NewNode(false);
    top.SetLevel(node.Level() + 1);
    top.SetChild(0, node.Block());
    tree.Split(top, 0, node);
    qbSetIndexRoot(access.index_header, qbIndexEntryOf(access), top.Block());
    node = top;
  }

  for (int32_t pass = 0; pass < kPassLimit; ++pass) {
    const TqbNodeSearch found = tree.Search(node, key, ref_bytes);
    if (found.match) return false;
    if (node.IsLeaf()) {
      tree.MarkDirty(node);
      tree.InsertIntoLeaf(node, found.position, ref_bytes, key);
      tree.CountKey(true);
      return true;
    }
    TqbIndexNode child = tree.ReadChild(node, found.position);
    if (child.Count() < child.Capacity()) {
      node = child;
      continue;
    }
    tree.MarkDirty(node);
    tree.MarkDirty(child);
    if (!tree.Relieve(node, found.position, child)) tree.Split(node, found.position, child);
  }
  tree.Bad(node);
}

bool QBTblDeleteKey(TqbIndexAccess& access, uint32_t reference, const uint8_t* key) {
  TreeEditor tree(access);
  const TqbIndexShape& shape = tree.Shape();
  CheckKeyArguments(access, shape, key, "QBTblDeleteKey");
  uint8_t ref_bytes[4];
  platform::StoreU32LE(ref_bytes, reference);
  if (shape.reference_only) key = ref_bytes;
  if (shape.root == kqbNone) return false;

  // A root left empty by an earlier engine goes before the descent, which
  // needs a sibling for every minimal child.
  tree.CollapseEmptyRoot();
  if (tree.Root() == kqbNone) return false;

  TqbIndexNode node = tree.Read(tree.Root());
  bool removed = false;
  int32_t pass = 0;
  for (;; ++pass) {
    if (pass == kPassLimit) tree.Bad(node);
    const TqbNodeSearch found = tree.Search(node, key, ref_bytes);
    if (node.IsLeaf()) {
      if (found.match) {
        tree.MarkDirty(node);
        tree.RemoveEntry(node, found.position);
        removed = true;
      }
      break;
    }
    if (found.match) {
      const int32_t b = found.position;
      tree.MarkDirty(node);
      TqbIndexNode right = tree.ReadChild(node, b + 1);
      if (right.Count() > right.Capacity() / 2) {
        // The successor (the first entry of the right subtree) takes the
        // entry's place; the entry goes down to that leaf.
        TqbIndexNode leaf = right;
        while (!leaf.IsLeaf()) leaf = tree.ReadChild(leaf, 0);
        tree.MarkDirty(leaf);
        tree.SwapEntries(leaf, 0, node, b);
        node = right;
        continue;
      }
      TqbIndexNode left = tree.ReadSibling(node, b, right);
      if (left.Count() > left.Capacity() / 2) {
        TqbIndexNode leaf = left;
        while (!leaf.IsLeaf()) leaf = tree.ReadChild(leaf, leaf.Count());
        tree.MarkDirty(leaf);
        tree.SwapEntries(leaf, leaf.Count() - 1, node, b);
        node = left;
        continue;
      }
      tree.MarkDirty(left);
      tree.MarkDirty(right);
      tree.Merge(node, b, left, right);
      node = left;
      continue;
    }
    TqbIndexNode child = tree.ReadChild(node, found.position);
    if (child.Count() > child.Capacity() / 2) {
      node = child;
      continue;
    }
    tree.MarkDirty(node);
    tree.MarkDirty(child);
    tree.Fill(node, found.position, child);
  }

  // Whatever the result: a merge below the root may have emptied it.
  tree.CollapseEmptyRoot();
  if (removed) tree.CountKey(false);
  return removed;
}

void QBTblDeleteAllKeys(TqbIndexAccess& access) {
  TreeEditor tree(access);
  const uint32_t root = tree.Shape().root;
  const int32_t entry = qbIndexEntryOf(access);
  qbSetIndexKeyCount(access.index_header, entry, 0);
  qbSetIndexRoot(access.index_header, entry, kqbNone);
  qbSetIndexNodeCount(access.index_header, entry, 0);
  if (root == kqbNone) return;
  int32_t freed = 0;
  tree.FreeSubtree(tree.Read(root), freed);
}

namespace {

// Adds the blocks of the subtree under |node| to |blocks|, children first;
// a block met twice is a damaged tree (64).
void CollectSubtree(const TreeEditor& tree, const TqbIndexAccess& access, const TqbIndexNode& node,
                    std::set<uint32_t>& seen, std::vector<uint32_t>& blocks) {
  if (!seen.insert(node.Block()).second) RaiseBadNode(access.file, node.Block());
  if (!node.IsLeaf()) {
    for (int32_t p = 0; p <= node.Count(); ++p) {
      CollectSubtree(tree, access, tree.ReadChild(node, p), seen, blocks);
    }
  }
  blocks.push_back(node.Block());
}

}  // namespace

std::vector<uint32_t> qbIndexNodeBlocks(TqbIndexAccess& access) {
  TreeEditor tree(access, false);
  std::vector<uint32_t> blocks;
  if (tree.Shape().root == kqbNone) return blocks;
  std::set<uint32_t> seen;
  CollectSubtree(tree, access, tree.Read(tree.Shape().root), seen, blocks);
  return blocks;
}

void QBTblChainIndexNodes(TqbIndexAccess& access, std::span<const uint32_t> blocks,
                          uint32_t last_next) {
  TreeEditor tree(access);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const TqbIndexNode node = tree.Read(blocks[i]);
    qbChainFreeBlock(access.file, access.header, node.Bytes(),
                     i + 1 < blocks.size() ? blocks[i + 1] : last_next);
  }
}
