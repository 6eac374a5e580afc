// Key paths, find, next and prior.
#include "server/storage/btree_navigation.h"

#include <cstring>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"

namespace {

constexpr int32_t kGeneralInvalidParameter = 114;

[[noreturn]] void RaiseBadNode(const TqbFileInfo* file, uint32_t block) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgNotIndexBlock,
                                       {qbFileInfoName(file), block});
}

void CheckAccess(const TqbIndexAccess& access, const char* routine) {
  if (access.compare == nullptr) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralInvalidParameter,
                                         {routine, 1});
  }
}

// One walk over the tree with a key path: the path's levels and their node
// pages side by side.
class Walker {
 public:
  Walker(TqbIndexAccess& access, TqbKeyPath& path)
      : access_(access), path_(path), shape_(qbOpenIndexAccess(access, false)) {}

  bool Empty() const { return shape_.root == kqbNone; }
  const TqbIndexShape& Shape() const { return shape_; }

  // Re-checks the levels of a path handed in against the tree and reads
  // their nodes.
  void Load() {
    const int32_t count = path_.level_count;
    if (count < 1 || count > kqbMaxIndexLevels) RaiseBadNode(access_.file, shape_.root);
    if (static_cast<uint32_t>(path_.levels[0].block) != shape_.root) {
      RaiseBadNode(access_.file, static_cast<uint32_t>(path_.levels[0].block));
    }
    nodes_[0].node = ReadRoot();
    for (int32_t i = 1; i < count; ++i) {
      const TqbIndexNode& parent = nodes_[i - 1].node;
      const int32_t slot = path_.levels[i - 1].slot;
      if (parent.IsLeaf() || slot < -1 || slot >= parent.Count()) {
        RaiseBadNode(access_.file, parent.Block());
      }
      const uint32_t block = static_cast<uint32_t>(path_.levels[i].block);
      if (parent.Child(slot + 1) != block) RaiseBadNode(access_.file, block);
      nodes_[i].node = qbReadChildNode(access_, shape_, parent, slot + 1, false);
    }
    const TqbIndexNode& last = nodes_[count - 1].node;
    const int32_t slot = path_.levels[count - 1].slot;
    if (slot < 0 || slot >= last.Count()) RaiseBadNode(access_.file, last.Block());
  }

  // The path becomes the root alone at |slot| (-1 from BOF, n from EOF).
  void StartAtRoot(bool from_end) {
    TqbIndexNode root = ReadRoot();
    path_.level_count = 0;
    Append(root, from_end ? root.Count() : -1);
  }

  // The search path to the entry of (|key|, |ref_bytes|): True on a match
  // (the last level on it); otherwise the last level is the leaf at the
  // position of the first entry after it.
  TqbNodeSearch Descend(const uint8_t* key, const uint8_t* ref_bytes, bool use_reference) {
    path_.level_count = 0;
    TqbIndexNode node = ReadRoot();
    for (;;) {
      const TqbNodeSearch found = qbIndexNodeSearch(access_, node, key, ref_bytes, use_reference);
      if (found.match || node.IsLeaf()) {
        Append(node, found.position);
        return found;
      }
      Append(node, found.position - 1);
      node = qbReadChildNode(access_, shape_, node, found.position, false);
    }
  }

  // One step forward from the path's state (1..4); False when there is no
  // next entry (the levels are then used up).
  bool StepForward() {
    if (path_.state == kqbKeyPathBOF) StartAtRoot(false);
    const int32_t last = path_.level_count - 1;
    const TqbIndexNode x = nodes_[last].node;
    const int32_t s = path_.levels[last].slot;
    if (path_.state == kqbKeyPathBefore) return true;
    if (!x.IsLeaf()) {
      DescendToEdge(x, s + 1, false);
      return true;
    }
    if (s < x.Count() - 1) {
      path_.levels[last].slot = s + 1;
      return true;
    }
    int32_t count = last;
    while (count > 0 && path_.levels[count - 1].slot == nodes_[count - 1].node.Count() - 1) {
      --count;
    }
    path_.level_count = count;
    if (count == 0) return false;
    ++path_.levels[count - 1].slot;
    return true;
  }

  // One step backward from the path's state (2..5).
  bool StepBackward() {
    if (path_.state == kqbKeyPathEOF) StartAtRoot(true);
    const int32_t last = path_.level_count - 1;
    const TqbIndexNode x = nodes_[last].node;
    const int32_t s = path_.levels[last].slot;
    if (path_.state == kqbKeyPathAfter) return true;
    if (!x.IsLeaf()) {
      path_.levels[last].slot = s - 1;
      DescendToEdge(x, s, true);
      return true;
    }
    if (s >= 1) {
      path_.levels[last].slot = s - 1;
      return true;
    }
    int32_t count = last;
    while (count > 0 && path_.levels[count - 1].slot == -1) --count;
    path_.level_count = count;
    return count != 0;
  }

  // Raises 64 (naming the entry's node) unless the entry at the last level
  // sorts strictly after (|forward|) or before the entry (|key|, |ref|)
  // that the walk stood on before the step: by the full key, then, where
  // the index allows duplicates, by the reference. A sound tree always
  // passes; a damaged one whose inner nodes name a child twice, or name a
  // node below two parents, would otherwise walk that subtree again and
  // again (the walk's length growing with the product of the repeats at
  // each level). With the check a walk never yields an entry twice, so a
  // full walk takes at most as many steps as the tree holds entries.
  void CheckStepOrder(const uint8_t* key, const uint8_t* ref, bool forward) const {
    // The whole key decides: the caller's information is set to a full
    // comparison for this one compare (it may be part of a larger record
    // that the compare routine reaches through it, so it is not copied).
    TqbCompareInfo* info = access_.compare_info;
    const int32_t field_count = info != nullptr ? info->field_count : 0;
    const int32_t partial_length = info != nullptr ? info->partial_length : 0;
    if (info != nullptr) info->field_count = info->partial_length = 0;
    int32_t order = 0;
    try {
      order = access_.compare(CurrentKey(), key, info);
    } catch (...) {
      if (info != nullptr) {
        info->field_count = field_count;
        info->partial_length = partial_length;
      }
      throw;
    }
    if (info != nullptr) {
      info->field_count = field_count;
      info->partial_length = partial_length;
    }
    if (order == 0 && shape_.allows_duplicates) {
      static const TqbCompareInfo kAscending;
      order = qbCompareRefKeys(LastNode().RefBytes(LastSlot()), ref, &kAscending);
    }
    if (forward ? order <= 0 : order >= 0) RaiseBadNode(access_.file, LastNode().Block());
  }

  // The key (key length bytes) and reference bytes of the entry at the last
  // level into |key| and |ref|.
  void CopyCurrent(uint8_t* key, uint8_t* ref) const {
    std::memcpy(key, CurrentKey(), static_cast<size_t>(shape_.key_length));
    std::memcpy(ref, LastNode().RefBytes(LastSlot()), 4);
  }

  // The entry at the last level.
  const TqbIndexNode& LastNode() const { return nodes_[path_.level_count - 1].node; }
  int32_t LastSlot() const { return path_.levels[path_.level_count - 1].slot; }
  const uint8_t* CurrentKey() const { return LastNode().Key(LastSlot()); }

  // Hands the entry at the last level to the caller.
  void Output(uint32_t& reference, uint8_t* key) const {
    reference = LastNode().Ref(LastSlot());
    if (key != nullptr) {
      std::memcpy(key, CurrentKey(), static_cast<size_t>(shape_.key_length));
    }
  }

 private:
  TqbIndexNode ReadRoot() const { return qbReadIndexNode(access_, shape_, shape_.root, false); }

  void Append(const TqbIndexNode& node, int32_t slot) {
    const int32_t i = path_.level_count;
    // Levels fall by one per step from a root of level <= 32: never reached.
    if (i >= kqbMaxIndexLevels) RaiseBadNode(access_.file, node.Block());
    nodes_[i].node = node;
    path_.levels[i] = {static_cast<int32_t>(node.Block()), slot};
    path_.level_count = i + 1;
  }

  // From child |position| of |parent| down to a leaf along first children
  // (forward: slots -1, the leaf's 0) or last children (backward: slots n-1).
  void DescendToEdge(const TqbIndexNode& parent, int32_t position, bool backward) {
    TqbIndexNode node = qbReadChildNode(access_, shape_, parent, position, false);
    for (;;) {
      const int32_t n = node.Count();
      if (node.IsLeaf()) {
        Append(node, backward ? n - 1 : 0);
        return;
      }
      Append(node, backward ? n - 1 : -1);
      node = qbReadChildNode(access_, shape_, node, backward ? n : 0, false);
    }
  }

  TqbIndexAccess& access_;
  TqbKeyPath& path_;
  TqbIndexShape shape_;
  // The node views of the path's levels. Left unset until a walk sets the
  // levels it uses (a walk reads only those): a walk per step costs no
  // clearing of all 32.
  union NodeSlot {
    NodeSlot() {}
    TqbIndexNode node;
  };
  NodeSlot nodes_[kqbMaxIndexLevels];
};

bool AsksPartialComparison(const TqbCompareInfo* info) {
  return info != nullptr && (info->field_count > 0 || info->partial_length > 0);
}

// Checks the state of a path handed in and brings in its levels.
void LoadHandedPath(Walker& walker, const TqbIndexAccess& access, TqbKeyPath& path) {
  switch (path.state) {
    case kqbKeyPathBOF:
    case kqbKeyPathEOF:
      return;
    case kqbKeyPathBefore:
    case kqbKeyPathAfter:
    case kqbKeyPathOnKey:
      walker.Load();
      return;
    default:
      RaiseBadNode(access.file, walker.Shape().root);
  }
}

}  // namespace

void qbKeyPathClear(TqbKeyPath& path) {
  path = TqbKeyPath{};
}

void qbKeyPathSetBOF(TqbKeyPath& path) {
  path = TqbKeyPath{};
  path.state = kqbKeyPathBOF;
}

void qbKeyPathSetEOF(TqbKeyPath& path) {
  path = TqbKeyPath{};
  path.state = kqbKeyPathEOF;
}

bool QBTblFindKey(TqbIndexAccess& access, uint32_t& reference, uint8_t* key, int32_t mode,
                  TqbKeyPath& path) {
  CheckAccess(access, "QBTblFindKey");
  if (mode < kqbFindExact || mode > kqbFindAtOrAfter || key == nullptr) {
    qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralInvalidParameter,
                                         {"QBTblFindKey", key == nullptr ? 3 : 4});
  }
  Walker walker(access, path);
  if (walker.Empty()) {
    qbKeyPathSetBOF(path);
    if (mode == kqbFindExact) qbKeyPathClear(path);
    return false;
  }
  const size_t key_length = static_cast<size_t>(walker.Shape().key_length);
  uint8_t searched[kqbMaxKeyLength];
  std::memcpy(searched, key, key_length);
  uint8_t ref_bytes[4];
  platform::StoreU32LE(ref_bytes, reference);
  const bool reference_given = reference != 0;

  qbKeyPathClear(path);
  const TqbNodeSearch found =
      walker.Descend(searched, ref_bytes, walker.Shape().allows_duplicates && reference_given);
  if (!found.match) {
    if (mode == kqbFindExact) {
      qbKeyPathClear(path);
      return false;
    }
    const TqbIndexNode& leaf = walker.LastNode();
    if (found.position < leaf.Count()) {
      path.state = kqbKeyPathBefore;
    } else {
      path.levels[path.level_count - 1].slot = found.position - 1;
      path.state = kqbKeyPathAfter;
    }
    if (walker.StepForward()) {
      path.state = kqbKeyPathOnKey;
      walker.Output(reference, key);
    } else {
      qbKeyPathSetEOF(path);
    }
    return true;
  }

  path.state = kqbKeyPathOnKey;
  walker.Output(reference, key);
  uint8_t equal[kqbMaxKeyLength];
  std::memcpy(equal, walker.CurrentKey(), key_length);
  const auto same = [&] {
    return access.compare(equal, walker.CurrentKey(), access.compare_info) == 0;
  };

  if (mode == kqbFindAfter) {
    for (;;) {
      path.state = kqbKeyPathOnKey;
      if (!walker.StepForward()) {
        qbKeyPathSetEOF(path);
        break;
      }
      if (!same()) {
        walker.Output(reference, key);
        break;
      }
    }
    return true;
  }

  if ((walker.Shape().allows_duplicates && !reference_given) ||
      AsksPartialComparison(access.compare_info)) {
    for (;;) {
      path.state = kqbKeyPathOnKey;
      if (!walker.StepBackward()) {
        qbKeyPathSetBOF(path);
        break;
      }
      if (!same()) break;
    }
    walker.StepForward();
    path.state = kqbKeyPathOnKey;
    walker.Output(reference, key);
  }
  return true;
}

bool QBTblNextKey(TqbIndexAccess& access, uint32_t& reference, uint8_t* key, TqbKeyPath& path) {
  if (path.state == kqbKeyPathEOF) return false;
  Walker walker(access, path);
  if (walker.Empty()) {
    qbKeyPathSetEOF(path);
    return false;
  }
  if (path.state == kqbKeyPathNone) qbKeyPathSetBOF(path);
  LoadHandedPath(walker, access, path);
  // The entry the walk stands on, copied: the step may read other nodes.
  const bool on_key = path.state == kqbKeyPathOnKey;
  uint8_t before_key[kqbMaxKeyLength];
  uint8_t before_ref[4];
  if (on_key) walker.CopyCurrent(before_key, before_ref);
  if (!walker.StepForward()) {
    qbKeyPathSetEOF(path);
    return false;
  }
  if (on_key) walker.CheckStepOrder(before_key, before_ref, true);
  path.state = kqbKeyPathOnKey;
  walker.Output(reference, key);
  return true;
}

bool QBTblPrevKey(TqbIndexAccess& access, uint32_t& reference, uint8_t* key, TqbKeyPath& path) {
  if (path.state == kqbKeyPathBOF) return false;
  Walker walker(access, path);
  if (walker.Empty()) {
    qbKeyPathSetBOF(path);
    return false;
  }
  if (path.state == kqbKeyPathNone) qbKeyPathSetEOF(path);
  LoadHandedPath(walker, access, path);
  // The entry the walk stands on, copied: the step may read other nodes.
  const bool on_key = path.state == kqbKeyPathOnKey;
  uint8_t before_key[kqbMaxKeyLength];
  uint8_t before_ref[4];
  if (on_key) walker.CopyCurrent(before_key, before_ref);
  if (!walker.StepBackward()) {
    qbKeyPathSetBOF(path);
    return false;
  }
  if (on_key) walker.CheckStepOrder(before_key, before_ref, false);
  path.state = kqbKeyPathOnKey;
  walker.Output(reference, key);
  return true;
}
