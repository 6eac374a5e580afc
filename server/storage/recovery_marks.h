// The stored forms of what the engine leaves beside a table while it
// rebuilds or swaps it: a rebuild's mark (".<name>.QBT") and a swap's
// marker (".<table>.QB!"), in every layout that the engine has written, and
// the identity of a file as they name it. This module only turns contents
// into bytes and bytes back into contents; what recovery does with them is
// recovery.h's.
//
// Frame (little-endian, written field by field): 0 the tag (4 letters),
// 4 body length n (at most kqbMarkMaxBody), 8 the ELF hash of the body, 12
// the body. Names are short strings (a length byte and the characters);
// a file list is a count byte, then per file its extension (a short
// string) and, from the second layout on, its identity.
//
// Layouts, oldest first:
//  - kFirst: marker "QBSW" with the files' extensions only; mark "QBTM"
//    alone (4 bytes), which names nothing;
//  - kInode: marker "QBSW" and mark "QBTM" naming each file by its inode
//    number (8 bytes), which a later file can share;
//  - kIdentity (written now): marker "QBSI" and mark "QBTI" naming each file
//    by an identity a later file cannot share:
//      1 state (0: not noted yet, the file is to be empty; 1: noted),
//      noted: 8 device, 8 inode, 1 flags (1 birth time, 2 handle),
//             birth time: 8 seconds, 4 nanoseconds;
//             handle: 4 type, 1 size s (1..64), s bytes.
// Marker body: the table's name, the temporary table's name, the old
// files, the new files. Mark body: the kind (1 byte: 1 temporary table,
// 2 reindex), the table's name, the name the mark stands beside, the files.
// Only the identity layout says which file it was written for; a marker or
// mark of an older layout names files by name only.
#ifndef QB_SERVER_STORAGE_RECOVERY_MARKS_H_
#define QB_SERVER_STORAGE_RECOVERY_MARKS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// The extension of a swap marker ".<table>.QB!".
inline constexpr const char* kqbSwapMarkerExtension = "QB!";
// The extension of a rebuild's mark ".<name>.QBT".
inline constexpr const char* kqbTempMarkExtension = "QBT";

inline constexpr uint32_t kqbMarkHeadSize = 12;
inline constexpr uint32_t kqbMarkMaxBody = 4096;

enum class TqbMarkLayout : uint8_t { kFirst, kInode, kIdentity };

// How a marker or mark names a file.
struct TqbNamedIdentity {
  enum class State : uint8_t {
    kNotNoted,  // written before the file existed: it is to be empty
    kNoted,     // |identity| (which may still be unknown, !Known())
    kOlder,     // an older layout: a name, no identity
  };
  State state = State::kNotNoted;
  platform::FileIdentity identity;
};

struct TqbNamedFile {
  std::string extension;
  TqbNamedIdentity identity;
};

struct TqbSwapMarkerContent {
  TqbMarkLayout layout = TqbMarkLayout::kIdentity;
  std::string table;
  std::string temp;
  std::vector<TqbNamedFile> old_files;
  std::vector<TqbNamedFile> new_files;
};

struct TqbRebuildMarkContent {
  TqbMarkLayout layout = TqbMarkLayout::kIdentity;
  uint8_t kind = 0;  // TqbRebuildMark::Kind
  std::string table;
  std::string name;
  std::vector<TqbNamedFile> files;
};

// The bytes of |marker| / |mark| in the identity layout (names at most 255
// characters, at most 255 files of each list; identities kNotNoted or
// kNoted).
std::vector<uint8_t> qbEncodeSwapMarker(const TqbSwapMarkerContent& marker);
std::vector<uint8_t> qbEncodeRebuildMark(const TqbRebuildMarkContent& mark);

// The marker / mark that |bytes| hold whole, in any layout; nothing when
// they are not one (cut short, damaged, or anything else). Extensions are
// checked (qbValidExtension); nothing else of the names.
std::optional<TqbSwapMarkerContent> qbDecodeSwapMarker(const std::vector<uint8_t>& bytes);
std::optional<TqbRebuildMarkContent> qbDecodeRebuildMark(const std::vector<uint8_t>& bytes);

// True when |bytes| are the beginning of a marker / mark of any layout that
// its writing did not finish: nothing yet, part of the tag or head, fewer
// body bytes than the head says; also the 4-byte mark of the first layout.
bool qbIsSwapMarkerCutShort(const std::vector<uint8_t>& bytes);
bool qbIsRebuildMarkCutShort(const std::vector<uint8_t>& bytes);

#endif  // QB_SERVER_STORAGE_RECOVERY_MARKS_H_
