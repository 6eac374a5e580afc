// Recovery: what a crash can leave half done in a folder, and how it is put
// right before the folder's tables are used again.
//
// Three things can be left half done by a process that dies (or a machine
// that stops) in the middle of them:
//  - a fail-safe transaction's journal ("<name>.QB$", the buffer manager's
//    format, buffer_manager.h);
//  - the swap that puts a rebuilt table (a pack's or a restructure's
//    temporary table) in the place of the old one;
//  - a rebuild itself: a pack's or a restructure's temporary table, or the
//    tree that a reindex builds aside in the rebuild entry of the index
//    header (index_header.h).
// qbRecoverFolder finds all three in a folder and puts them right. The
// engine runs it before the first use of a folder (a table opened, built,
// deleted or renamed, a transaction started) and again after any failure
// that may have left something behind.
//
// What recovery touches. Every file that recovery reads, renames or deletes
// is opened beneath the folder without following any symbolic link, without
// waiting (a FIFO or a device never holds it), read-write and exclusively
// (platform::OpenFileInside): a regular file only. A file held by another
// open is left for a later recovery; any other file (a link, a FIFO, a
// folder) is left alone and named in the server log. Files are deleted and
// renamed while recovery holds them, by their name beneath the folder, and
// only while that name is still the file held (qbDeleteHeldFile,
// qbRenameHeldFile). Recovery deletes or renames nothing but what the
// engine itself left, as its journals, markers and marks name it: a file
// that merely looks like one of its own is left alone.
//
// Journals. A journal that an open holds (its transaction still runs, in
// this process or another) is left alone. Any other is read whole and
// checked before anything is written: its head ("JQBH", complete flag 0 or
// 1) and each record ("JFRH", kind 0 or 1, a table-file block size, the
// whole block present, a NUL-terminated name), then every file named. A
// name is taken by its last component only and found in the journal's own
// folder, whatever folder it names (a folder moved or mounted elsewhere
// after a crash recovers; nothing outside it can be named); the component
// must be a table's file name (a usable table name and an extension other
// than the journal's and the marker's), one file may be named in one
// spelling only (two spellings that differ in case are a damaged journal),
// and the file is opened beneath the folder without following any symbolic
// link, exclusively, and must be a regular file with a table-file header.
// Each image must have that header's block size and name a block within
// the file (the header's block count or the file's size, whichever is
// larger) or just past its end, where the commit grew the file: no further
// than the journal's distinct blocks past the end. In a journal not marked
// complete, a last record cut short (or a head never written: zeros) is
// where appending stopped and ends the records; a journal shorter than its
// head was never begun. Then:
//  - marked complete ("rolled forward"): every after-image is written: the
//    commit had passed its commit point and the table files may hold part
//    of it;
//  - not complete ("rolled back"): the first before-image of each block is
//    written: a partial commit may have reached the files (the images were
//    on the device before it did);
// every file written is synced, the journal deleted and the folder synced.
// A damaged journal (anything else, also a journal that is a link or no
// regular file) is left in place and nothing is written from it: server
// message 48 naming the journal.
//
// Swaps. qbSwapTableFiles holds every file of both tables and writes,
// before it changes any of them, a marker ".<table>.QB!" (a name no table
// file can have) that names both tables and each file by its extension and
// identity (its inode number, which a rename keeps); the marker is on the
// device (file and folder synced) before the first old file goes, and is
// deleted last. A marker that qbRecoverFolder finds:
//  - held by an open: its swap is running; left alone;
//  - whole, of a temporary table of a rebuild ("_PACK" or "_REST" and
//    digits) and of swap extensions only (qbIsSwapExtension): the swap is
//    finished (the new files were synced before it was written): every old
//    file that is still there goes, every new file that has not moved yet
//    moves (the data file last); each only when it is the file the marker
//    names and a table file (it begins with a table file's header);
//  - whole otherwise, or naming files that are not there as it says: kept,
//    server 48 naming the marker; nothing changes;
//  - cut short while the table's data file exists: the swap never began;
//    the marker goes (the temporary table stays, as after a crash during
//    the copy);
//  - cut short without the table's data file: damaged, kept, server 48.
// Marker (little-endian): 0 "QBSW", 4 body length n (at most 4096), 8 the
// ELF hash of the body, 12 the body: the table's name and the temporary
// table's name (each a length byte and the characters), then the old files
// and the new files (each a count byte, then per file its extension as a
// length byte and the characters, and its identity, 8 bytes).
//
// Rebuilds' marks. Before a pack or a restructure builds its temporary
// table "_PACKn" or "_RESTn", and before a reindex changes its table, the
// engine writes (and syncs) a mark ".<name>.QBT" (TqbRebuildMark) and holds
// it open until the rebuild is over, when it deletes it; a mark that no
// open holds is one a crash (or a failure) left behind. A mark names what
// it was written for: its kind, the table, the name it stands beside, and
// the files (extension and identity; a pack or restructure writes its mark
// before it builds, with identities 0, and writes them in once the files
// exist, before any byte of them is written). qbRecoverFolder runs the
// marks after the swaps (a swap that had begun has then moved the
// temporary table's files into place) and, for a whole mark:
//  - of a temporary table (a rebuild's name): the files it names are
//    deleted, the mark then: the copy was cut off before its swap began.
//    Every one of them must be the file named (its identity; an identity 0:
//    an empty file), or none is deleted; when an open holds any of them,
//    none is deleted and the mark stays for a later recovery. Other files
//    of that name are never touched;
//  - of a reindex: when the table's files are the ones named and no open
//    holds them, the tree left in the rebuild entry of each is freed
//    (qbLeftRebuildTreeBlocks: only blocks that nothing else uses) and the
//    entry cleared: the nodes are chained as free blocks in plain partial
//    commits, then one fail-safe (journalled) commit puts the chain on the
//    free chain and clears the entry, so a crash at any point leaves what
//    the next recovery finishes. A table of 256 indexes has no rebuild
//    entry and is left as it is;
//  - either: a mark whose files are not the ones named (the table went or
//    was replaced since) deletes nothing and goes.
// A mark that is not whole deletes nothing of any table: when it is empty
// or the beginning of a mark (a crash cut its writing short; also the
// 4-byte marks of earlier engines) it goes, anything else stays, named in
// the server log.
// Mark (little-endian): 0 "QBTM", 4 body length n (at most 4096), 8 the ELF
// hash of the body, 12 the body: the kind (1 byte: 1 temporary table, 2
// reindex), the table's name, the name the mark stands beside (each a
// length byte and the characters), a file count byte, then per file its
// extension (a length byte and the characters) and its identity, 8 bytes.
//
// Everything goes through the file routines (file_routines.h), so a test
// sees every write, sync, delete and rename. Callers hold the engine lock
// and have closed every file of the tables involved.
#ifndef QB_SERVER_STORAGE_RECOVERY_H_
#define QB_SERVER_STORAGE_RECOVERY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/open_files.h"

// The extension of a swap marker.
inline constexpr const char* kqbSwapMarkerExtension = "QB!";
// The extension of a rebuild's mark.
inline constexpr const char* kqbTempMarkExtension = "QBT";

// What one qbRecoverFolder did.
struct TqbRecoveryReport {
  int32_t journals_rolled_forward = 0;
  int32_t journals_rolled_back = 0;
  int32_t swaps_finished = 0;
  // Markers of swaps that never began, deleted.
  int32_t swaps_dropped = 0;
  // Blocks written from journals.
  int64_t blocks_written = 0;
  // Temporary tables of rebuilds cut off before their swap, deleted.
  int32_t temps_deleted = 0;
  // Trees that reindexes cut off left in rebuild entries, freed.
  int32_t trees_freed = 0;
  // True when a table file of the folder may have changed.
  bool TablesChanged() const {
    return blocks_written > 0 || swaps_finished > 0 || trees_freed > 0;
  }
};

// The swap marker of table |table| in |folder|.
std::string qbSwapMarkerName(std::string_view folder, std::string_view table);

// The mark that a rebuild keeps beside |name| in |folder|.
std::string qbTempMarkName(std::string_view folder, std::string_view name);

// True for a name that a rebuild gives its temporary table: "_PACK" or
// "_REST" (without case) followed by one or more digits.
bool qbIsRebuildTempName(std::string_view name);

// True for the extension of a table file that a swap moves: any extension a
// dictionary can give a file (the engine's QBD, QBX and QBB or another)
// other than the journals', swap markers' and rebuild marks' own.
bool qbIsSwapExtension(std::string_view extension);

// The mark of a rebuild, held open from its construction (written and
// synced, with the folder, before the rebuild changes anything) until
// Release, Keep or the destructor (which releases it).
class TqbRebuildMark {
 public:
  enum class Kind : uint8_t { kTemporaryTable = 1, kReindex = 2 };
  // A file the mark names: its extension and identity (0: not known yet).
  struct File {
    std::string extension;
    uint64_t identity = 0;
  };

  // Writes the mark ".<name>.QBT" of |kind| in |folder|: a temporary table
  // |name| of the rebuild of |table|, or (reindex) the table |name| ==
  // |table| itself; |files| as the mark names them (at most 255). Raises
  // the file routines' errors (nothing is left behind then).
  TqbRebuildMark(std::string_view folder, Kind kind, std::string_view table,
                 std::string_view name, std::vector<File> files);
  ~TqbRebuildMark() { Release(); }
  TqbRebuildMark(const TqbRebuildMark&) = delete;
  TqbRebuildMark& operator=(const TqbRebuildMark&) = delete;

  // Writes the files' identities into the mark (in place: the files and
  // their order are those given at construction, else general 114
  // ("NoteFiles", 1)) and syncs it. Raises the file routines' errors.
  void NoteFiles(const std::vector<File>& files);
  // Closes and deletes the mark (once; a failure leaves it for the next
  // recovery, which then finds nothing to do with it).
  void Release() noexcept;
  // Closes the mark and leaves it for the folder's recovery (once): what it
  // names may still need putting right.
  void Keep() noexcept;

 private:
  std::vector<uint8_t> Encode() const;

  std::string path_;
  Kind kind_;
  std::string table_;
  std::string name_;
  std::vector<File> files_;
  TqbFileInfoPtr held_;
};

// Puts right every journal, swap marker and rebuild's mark of |folder| as
// described above.
// Raises server 48 (naming the journal or marker) for a damaged one, and
// the file routines' errors (among them server 1 with error 32 when a table
// file named by a journal or a marker is held open elsewhere); what was put
// right before the failure stays put right, the rest stays for the next
// call. A reindex's mark whose tree cannot be freed (a damaged file, a
// failed write) is named in the server log and kept: it fails nothing.
TqbRecoveryReport qbRecoverFolder(std::string_view folder);

// Whether a swap of table |table| of |folder| is under way: kRunning while
// its marker is held by an open (in this process or another), kLeft when a
// marker lies there that no open holds (the folder's recovery finishes or
// drops it), kNone otherwise (also for a marker that is no regular file,
// which recovery leaves alone). Never raises.
enum class TqbSwapState { kNone, kRunning, kLeft };
TqbSwapState qbSwapStateOf(std::string_view folder, std::string_view table);

// Replaces the files of table |table| of |folder| by those of the temporary
// table |temp| (a rebuild's name) of the same folder (|table| as the folder
// spells it; both closed; |temp| has a data file; every file of both has a
// swap extension, qbIsSwapExtension; the table files "<name>.*" that
// qbListTableFiles finds): every file of both is held, the new
// files are synced, the marker written and synced, the old files deleted,
// the new ones renamed to the table's name with their own extensions (data
// file last), the folder synced and the marker deleted. A failure before
// the first file changes removes the marker, leaves both tables as they
// were (the caller then deletes |temp|) and passes on; after that point the
// swap is finished from the marker at once, and only when that fails too
// does the failure pass on (the marker then stays for qbRecoverFolder).
// Raises general 114 ("qbSwapTableFiles", 2 or 3) for an unusable name, a
// |temp| that is no rebuild's or has no data file, or a table file of a
// reserved extension; server 1 (marker, 183) when an earlier marker of
// |table| is still there; server 1 (file, 32) when another open holds a
// file of either table; server 1 (file, 5) when an entry that a new file
// would replace, or one of |temp|'s, is no regular file; and the file
// routines' errors.
void qbSwapTableFiles(std::string_view folder, std::string_view table, std::string_view temp);

#endif  // QB_SERVER_STORAGE_RECOVERY_H_
