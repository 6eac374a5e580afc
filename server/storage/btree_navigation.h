// B-tree navigation: key paths, finding a key, and stepping to the next and
// the prior entry.
//
// A cursor walks an index in key order and keeps its place in a key path:
// the node pages from the root down to the entry it stands on, with the slot
// taken at each level, and a state. At the last level the slot is the entry
// the state refers to; at every level above it, the entry to the left of the
// child taken (slot s: right child s; -1: the first child). The routines here
// only read the tree. Insertion and deletion (btree_index.h) do not adjust
// key paths; a cursor re-finds its key after a change.
//
// Trust. A path handed in (to QBTblNextKey, QBTblPrevKey) is re-checked
// against the tree before it is used: a level count of 1..32, the first
// level at the index's root, every node read and checked as btree_index.h
// says, every upper slot in -1..n-1 naming the next level's node as its
// child, the last slot in 0..n-1. A path that no longer fits the tree (kept
// from before a change) raises server 64 naming the file and the block where
// it departs from the tree, and is left as it was; so does a state outside
// 0..5. Node reads raise 49 or 64 as in btree_index.h.
//
// Every routine returns, with a position, the entry's record reference and
// its full key (key length bytes) into the caller's buffers. Callers run
// inside an engine operation and hold the engine lock.
#ifndef QB_SERVER_STORAGE_BTREE_NAVIGATION_H_
#define QB_SERVER_STORAGE_BTREE_NAVIGATION_H_

#include <cstdint>

#include "server/storage/btree_index.h"

// States of a key path.
inline constexpr uint8_t kqbKeyPathNone = 0;    // no position
inline constexpr uint8_t kqbKeyPathBOF = 1;     // before the first entry
inline constexpr uint8_t kqbKeyPathBefore = 2;  // between entries, just before the last slot's
inline constexpr uint8_t kqbKeyPathAfter = 3;   // between entries, just after the last slot's
inline constexpr uint8_t kqbKeyPathOnKey = 4;   // on the entry at the last slot
inline constexpr uint8_t kqbKeyPathEOF = 5;     // after the last entry

// Find modes of QBTblFindKey.
inline constexpr int32_t kqbFindExact = 0;      // the entry equal to the key
inline constexpr int32_t kqbFindAfter = 1;      // the first entry after all equal to the key
inline constexpr int32_t kqbFindAtOrAfter = 2;  // the first entry equal to or after the key

struct TqbKeyPathLevel {
  int32_t block;  // node page
  int32_t slot;
};

// Held by a server cursor and copied whole when the cursor is cloned.
struct TqbKeyPath {
  int32_t level_count;  // levels in use, 0..32
  TqbKeyPathLevel levels[kqbMaxIndexLevels];
  uint8_t state;  // kqbKeyPath*
};

// Every field 0 (state none).
void qbKeyPathClear(TqbKeyPath& path);
// Every field 0, state BOF.
void qbKeyPathSetBOF(TqbKeyPath& path);
// Every field 0, state EOF.
void qbKeyPathSetEOF(TqbKeyPath& path);

// Searches the index for |key| (key length bytes) and, when the index
// allows duplicates and |reference| is not 0, for that reference among equal
// keys. |mode| kqbFindExact: True on the entry; False with the path cleared
// when there is none. kqbFindAfter: True; the path on the first entry after
// every entry equal to the key (by the compare routine and its information,
// so after a partial comparison the entries equal in the compared fields),
// or EOF. kqbFindAtOrAfter: True; the path on the first entry equal to or
// after the key, or EOF. In an exact or at-or-after search that found an
// entry, the position moves back to the first of the equal entries when the
// index allows duplicates and no reference was given, or when the compare
// information asks for a partial comparison. On a position the entry's
// reference and key go to |reference| and |key|. An empty index: False,
// the path BOF (cleared for kqbFindExact). General 114 ("QBTblFindKey", n)
// without a compare routine (1), without a key buffer (3), for another mode
// (4).
bool QBTblFindKey(TqbIndexAccess& access, uint32_t& reference, uint8_t* key, int32_t mode,
                  TqbKeyPath& path);

// Steps forward from |path|: at EOF False with nothing changed; on an empty
// index False and EOF; from no position as from BOF. True with the next
// entry (state on-key), else False and EOF. From a path before the entry at
// its slot (state 2) the next entry is that entry itself.
bool QBTblNextKey(TqbIndexAccess& access, uint32_t& reference, uint8_t* key, TqbKeyPath& path);

// The mirror of QBTblNextKey: at BOF False with nothing changed; on an empty
// index False and BOF; from no position as from EOF. True with the prior
// entry, else False and BOF. From a path after the entry at its slot (state
// 3) the prior entry is that entry itself.
bool QBTblPrevKey(TqbIndexAccess& access, uint32_t& reference, uint8_t* key, TqbKeyPath& path);

#endif  // QB_SERVER_STORAGE_BTREE_NAVIGATION_H_
