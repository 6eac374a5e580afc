// B-tree indexes: node pages, key insertion and deletion.
//
// Every index of a table is a B-tree of node pages in the file that holds
// the index; its entry in the file's index header block (index_header.h)
// names its root, key length, flags and counts. Each entry of the tree is a
// key and the record reference of its record, held once, in a leaf or in an
// inner node (inner entries are real entries). When the index allows
// duplicates the reference orders equal keys (unsigned 32-bit numbers); when
// it does not, an equal key is the same entry whatever its reference.
// Index 0 is an ordinary tree whose 4-byte key is the record reference,
// little-endian, compared unsigned (qbCompareRefKeys).
//
// Node page (signature "QBIH", kind 1):
//   0 "QBIH", 4 -1, 8 own number, 12 kind 1, 13 leaf (1 leaf, 0 inner),
//   14 level (1 for a leaf, one above its children for an inner node),
//   15 reference-only (1 when the index's flag 2 is set), 16 index number
//   (16-bit), 18 key length (16-bit), 20 key count n, 24 maximum key count m
//   (odd), 28 first child (-1 in a leaf), 32 the arrays, each m entries long:
//   leaf: m references, then m keys; inner: m right children, then m
//   references, then m keys. A reference-only index has no key array: the
//   reference is the key and the key length is 4.
// Child position p of an inner node: 0 is the first child (the keys before
// entry 0), p >= 1 is right child p - 1 (the keys after entry p - 1); the
// first child and the right children lie one behind the other from byte 28,
// child p at 28 + 4p.
// m := (block size - 32) div s, s = key length + 4 (leaf) or + 8 (inner),
// made odd; h := m div 2. Every node but the root holds h .. m entries.
//
// Insertion and deletion make one pass from the root down: a full child is
// relieved (a rotation into a sibling with two free places, else a split)
// and a minimal child is filled (a rotation from a sibling, else a merge)
// before the descent enters it.
//
// Trust. Every node is checked at every read: range (server 49), signature,
// own number and kind (64), and its fields against the index entry: leaf
// flag and level agree (level 1..32, a leaf at level 1 only), reference-only
// flag, key length, maximum key count and n <= m (64). The node's index
// number is not checked: dropping an index renumbers the indexes above it in
// the index header, not in their nodes. A child
// must sit exactly one level below its parent and hold an entry (64), so a
// descent never passes 32 levels and never loops. The index entry itself
// (key length 1..1024, 4 for reference-only; capacities of at least 3) is
// checked before any node is read (64 naming the index header block; 65 for
// an index that has no entry). Merging nodes that are not both half full
// raises server 67. Nothing here raises for a key that exists or is missing:
// the Boolean results report them.
//
// Pages. Blocks are read and changed in place through the buffer manager;
// callers run inside an engine operation (BeginUse .. EndUse) so that every
// node pointer stays valid until it ends. A routine that fails part-way
// leaves its changes in dirty pages that the transaction's rollback
// discards.
//
// Not thread-safe: callers hold the engine lock.
#ifndef QB_SERVER_STORAGE_BTREE_INDEX_H_
#define QB_SERVER_STORAGE_BTREE_INDEX_H_

#include <cstdint>
#include <span>
#include <vector>

#include "platform/byte_order.h"
#include "server/storage/field_compare.h"
#include "server/storage/index_header.h"
#include "server/storage/table_file.h"

// ---- Node page layout ---------------------------------------------------------

inline constexpr uint32_t kqbinLeaf = 13;
inline constexpr uint32_t kqbinLevel = 14;
inline constexpr uint32_t kqbinReferenceOnly = 15;
inline constexpr uint32_t kqbinIndexNumber = 16;
inline constexpr uint32_t kqbinKeyLength = 18;
inline constexpr uint32_t kqbinKeyCount = 20;
inline constexpr uint32_t kqbinCapacity = 24;
inline constexpr uint32_t kqbinFirstChild = 28;
inline constexpr uint32_t kqbinArrays = 32;

// The deepest tree: a key path holds at most this many levels.
inline constexpr int32_t kqbMaxIndexLevels = 32;
// Nodes freed by QBTblDeleteAllKeys between two partial commits.
inline constexpr int32_t kqbNodesPerPartialCommit = 51;

// Message numbers (QB_SERVER_STRINGS).
inline constexpr int32_t kqbMsgNotIndexBlock = 64;
inline constexpr int32_t kqbMsgMergeNotHalfFull = 67;

// The maximum key count m of a node of |block_size| bytes: (block size -
// 32) div (key length + 4 for a leaf, + 8 for an inner node; 4 and 8 for a
// reference-only index), decreased by 1 when even.
int32_t qbIndexNodeCapacity(uint32_t block_size, int32_t key_length, bool leaf,
                            bool reference_only);

// ---- The index access record ----------------------------------------------------

// The parameter of every key routine (made by the server table for each
// cursor). |header| and |index_header| are working fields: each routine sets
// them to block 0 and the index header block of |file|.
struct TqbIndexAccess {
  TqbFileInfo* file = nullptr;             // the file holding the index
  int32_t index = 0;                       // index number as the dictionary counts it
  // The index header entry that names the tree; -1: entry |index|. A
  // reindex builds a tree for index |index| in the rebuild entry
  // (index_header.h): its nodes carry |index| all the same.
  int32_t entry = -1;
  TqbKeyCompareRoutine compare = nullptr;  // (searched key, node key, info) -> <0, 0, >0
  TqbCompareInfo* compare_info = nullptr;  // handed to |compare|
  uint8_t* header = nullptr;               // working: block 0
  uint8_t* index_header = nullptr;         // working: the index header block
  uint8_t routine_kind = 0;                // the server table's, not used here
};

// What an index's entry in the index header says, checked.
struct TqbIndexShape {
  uint32_t block_size = 0;
  int32_t key_length = 0;
  bool allows_duplicates = false;
  bool reference_only = false;
  int32_t leaf_capacity = 0;
  int32_t inner_capacity = 0;
  uint32_t root = kqbNone;  // kqbNone: the index holds no key
};

// The index header entry that names the tree of |access|.
inline int32_t qbIndexEntryOf(const TqbIndexAccess& access) {
  return access.entry < 0 ? access.index : access.entry;
}

// Reads block 0 and the index header block of access.file (the index header
// for update when |for_update|; block 0 never: the block allocation and
// freeing that change it mark it themselves) into the working fields and
// returns the tree's entry (qbIndexEntryOf),
// checked: server 65 for an index number out of range or an index without
// an entry (key length 0); 64 (file, index header block) for a key length
// above 1024 or below 0, a reference-only entry whose key length is not 4,
// or a capacity below 3.
TqbIndexShape qbOpenIndexAccess(TqbIndexAccess& access, bool for_update);

// ---- Node pages ----------------------------------------------------------------

// A view of one node page (not owning; valid while its page is).
class TqbIndexNode {
 public:
  TqbIndexNode() = default;
  // A view of |bytes|, a node page of an index of |shape|. Not checked:
  // qbReadIndexNode is the checked way to get one.
  TqbIndexNode(uint8_t* bytes, const TqbIndexShape& shape);

  uint8_t* Bytes() const { return bytes_; }
  uint32_t Block() const { return platform::LoadU32LE(bytes_ + 8); }
  bool IsLeaf() const { return bytes_[kqbinLeaf] != 0; }
  int32_t Level() const { return bytes_[kqbinLevel]; }
  // n, the number of entries (at most Capacity once read).
  int32_t Count() const {
    return static_cast<int32_t>(platform::LoadU32LE(bytes_ + kqbinKeyCount));
  }
  int32_t Capacity() const { return capacity_; }
  int32_t KeyLength() const { return key_length_; }
  // Child |position| (0 the first child, p the right child p - 1); 0..n in
  // an inner node.
  uint32_t Child(int32_t position) const { return platform::LoadU32LE(ChildBytes(position)); }
  uint32_t FirstChild() const { return Child(0); }
  // The reference of entry |i| (0..m-1), as a number and as its 4 stored
  // bytes.
  uint32_t Ref(int32_t i) const { return platform::LoadU32LE(RefBytes(i)); }
  uint8_t* RefBytes(int32_t i) const { return bytes_ + refs_ + 4 * static_cast<uint32_t>(i); }
  // The key of entry |i| (key length bytes; the reference in a
  // reference-only index).
  uint8_t* Key(int32_t i) const {
    return bytes_ + keys_ + static_cast<uint32_t>(key_length_) * static_cast<uint32_t>(i);
  }
  uint8_t* ChildBytes(int32_t position) const {
    return bytes_ + kqbinFirstChild + 4 * static_cast<uint32_t>(position);
  }

  // Writers (the view is const, the page is not): the page must have been
  // read for update or marked dirty.
  void SetCount(int32_t n) const {
    platform::StoreU32LE(bytes_ + kqbinKeyCount, static_cast<uint32_t>(n));
  }
  void SetChild(int32_t position, uint32_t block) const {
    platform::StoreU32LE(ChildBytes(position), block);
  }
  void SetLevel(int32_t level) const { bytes_[kqbinLevel] = static_cast<uint8_t>(level); }

 private:
  uint8_t* bytes_ = nullptr;
  int32_t capacity_ = 0;
  int32_t key_length_ = 0;  // bytes of one key (4 in a reference-only index)
  uint32_t refs_ = 0;       // offset of the reference array
  uint32_t keys_ = 0;       // offset of the key array (= refs_ when reference-only)
};

// Node |block| of the index of |access| (working fields set by
// qbOpenIndexAccess), checked as the top of this file says; for update when
// |for_update|.
TqbIndexNode qbReadIndexNode(const TqbIndexAccess& access, const TqbIndexShape& shape,
                             uint32_t block, bool for_update);

// Child |position| of the inner node |parent|, read as qbReadIndexNode does
// and also checked to sit one level below |parent| and to hold at least one
// entry (64 naming the child).
TqbIndexNode qbReadChildNode(const TqbIndexAccess& access, const TqbIndexShape& shape,
                             const TqbIndexNode& parent, int32_t position, bool for_update);

// A new node page of the tree that entry |entry| of |file|'s index header
// names, for index |index|: a block from qbAllocBlock with signature "QBIH",
// free-chain next -1, kind 1, the leaf flag, level 1 for a leaf and 0
// otherwise (the caller sets an inner node's level), the reference-only flag
// of the entry's flags, the index number |index|, the entry's key length,
// key count 0, maximum key count m, first child -1 and the arrays zeroed;
// the entry's node count grows by 1. |header| and |index_header| are held
// for update. |entry| -1 is entry |index|.
uint8_t* QBTblNewIndexNode(TqbFileInfo* file, uint8_t* header, uint8_t* index_header, bool leaf,
                           int32_t index, int32_t entry = -1);

// Result of a search inside one node: a match at |position|, or the
// position of the first entry that sorts after the searched one.
struct TqbNodeSearch {
  bool match = false;
  int32_t position = 0;
};

// Binary search over entries 0 .. n-1 of |node|: access.compare (searched
// key first, the node's key second, access.compare_info third); when the
// keys are equal and |use_reference|, |ref_bytes| (4 bytes, little-endian)
// and the entry's reference decide, compared unsigned (qbCompareRefKeys).
TqbNodeSearch qbIndexNodeSearch(const TqbIndexAccess& access, const TqbIndexNode& node,
                                const uint8_t* key, const uint8_t* ref_bytes, bool use_reference);

// ---- Key routines ------------------------------------------------------------

// Inserts the entry (|reference|, |key|) (|key| of the index's key length;
// in a reference-only index the reference is the key and |key| is not
// read). True when inserted (the key count grows by 1); False, with nothing
// changed, when the index already holds the key (no duplicates allowed) or
// the same key with the same reference. General 114 ("QBTblAddKey", 1) without
// a compare routine, (.., 3) without a key where one is needed.
bool QBTblAddKey(TqbIndexAccess& access, uint32_t reference, const uint8_t* key);

// Removes the entry (|reference|, |key|) (in an index without duplicates
// the entry of |key| whatever its reference). True when removed (the key
// count falls by 1), False when not found. Whatever the result, a root left
// without an entry gives way to its first child (an empty leaf root leaves
// the index empty: root -1), and the old root is freed. General 114 as for
// QBTblAddKey ("QBTblDeleteKey").
bool QBTblDeleteKey(TqbIndexAccess& access, uint32_t reference, const uint8_t* key);

// Frees every node of the index and makes it empty (key count 0, root -1,
// node count 0), depth first; every 51 nodes freed, the file's transaction
// writes its pages so far (TqbBufferManager::CommitPartial).
void QBTblDeleteAllKeys(TqbIndexAccess& access);

// The node blocks of the index of |access|, children before their parent,
// each read and checked as qbReadIndexNode and qbReadChildNode do (64 also
// for a node reached twice). Reads only: nothing is marked dirty, so that
// it may run outside any transaction.
std::vector<uint32_t> qbIndexNodeBlocks(TqbIndexAccess& access);

// Makes the nodes |blocks| of the index of |access| (each read and checked
// as a node of that index) free blocks chained in that order, the last one
// to |last_next| (qbChainFreeBlock); the free chain takes them only at
// qbAdoptFreeChain. A rebuild frees an old tree this way once no entry
// names it any more (index_header.h): the chaining needs no journal, and
// one journalled commit adopts the chain.
void QBTblChainIndexNodes(TqbIndexAccess& access, std::span<const uint32_t> blocks,
                          uint32_t last_next);

#endif  // QB_SERVER_STORAGE_BTREE_INDEX_H_
