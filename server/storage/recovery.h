// Recovery: what a crash can leave half done in a folder, and how it is put
// right before the folder's tables are used again.
//
// Three things can be left half done by a process that dies (or a machine
// that stops) in the middle of them:
//  - a fail-safe transaction's journal ("<decimal>.QB$", the buffer
//    manager's format, buffer_manager.h);
//  - the swap that puts a rebuilt table (a pack's or a restructure's
//    temporary table) in the place of the old one;
//  - a rebuild itself: a pack's or a restructure's temporary table, or what
//    a reindex leaves in its table's files (rebuild_leftovers.h).
// qbRecoverFolder finds them in a folder and puts them right. The engine
// runs it before the first use of a folder (a table opened, built, deleted
// or renamed, a transaction started) and again after any failure that may
// have left something behind. What a reindex leaves is also freed by the
// open of its table (rebuild_leftovers.h), whatever the folder's history.
//
// Files made whole. A journal, a mark and a marker are never seen under
// their names unlocked or incomplete: each is made unnamed (or under a
// hidden temporary name), locked, written and synced before it is linked in
// (platform::CreateFileWhole), and is deleted while its maker still holds
// it. A temporary file of that kind that a killed process left (".qbnew-"
// and 16 hex digits) is deleted when no open holds it.
//
// What recovery touches. Every file that recovery reads, renames or deletes
// is opened beneath the folder without following any symbolic link, without
// waiting (a FIFO or a device never holds it), read-write and exclusively,
// and must still be named so once locked (platform::OpenFileInside): a
// regular file only. A file held by another open is left for a later
// recovery. A journal, marker or mark that is no regular file (a link, a
// FIFO, a device), which this engine cannot have written, is left alone,
// named in the server log, and stops nothing. Files are deleted and
// renamed while recovery holds them, by their name beneath the folder, and
// only while that name is still the file held (qbDeleteHeldFile,
// qbRenameHeldFile); a mark or marker whose name is gone by then was its
// maker's to delete: nothing to do. Recovery deletes or renames nothing
// but what the engine itself left, as its journals, markers and marks name
// it: a file that merely looks like one of its own is left alone.
//
// Refusals. A journal or marker that recovery cannot put right is left in
// place, changes nothing, and stops only the tables it names (a refusal in
// the report): every use of one of them answers its failure (server 48
// naming the journal or marker; server 1 error 32 while a file it names is
// held by another open), and every other table of the folder is used as
// usual. A journal names the tables of the files its records name, as far
// as its records can be read; a journal of which not one name can be read
// (its first record damaged, or a regular file that cannot be opened)
// stops every table of the folder, as nothing tells which of them its
// images belong to. A marker names its table (its file name) and, when it
// can be read, its temporary table.
//
// Journals. A journal that an open holds (its transaction still runs, in
// this process or another) is left alone. Any other is read back as
// journal_replay.h says (rolled forward when marked complete, back
// otherwise), then deleted, and the folder synced.
//
// Identity. A marker or mark names each file by its identity
// (platform::FileIdentity: device, inode, birth time, file handle), which
// a later file in the same place does not share and a copy of the folder
// does not keep. A file whose identity the file system does not give is
// never deleted or renamed by recovery (it is left and named in the log).
// Markers and marks of the older layouts (recovery_marks.h) name files by
// name only.
//
// Swaps. qbSwapTableFiles holds every file of both tables and makes, before
// it changes any of them, a marker ".<table>.QB!" (a name no table file can
// have) that names both tables and each file by its extension and identity;
// the marker is on the device (file and folder synced) before the first
// old file goes, and is deleted last. A marker that qbRecoverFolder finds:
//  - held by an open: its swap is running; left alone;
//  - whole, of a temporary table of a rebuild ("_PACK" or "_REST" and
//    digits) and of swap extensions only (qbIsSwapExtension): the swap is
//    finished (the new files were synced before it was written): every old
//    file that is still there goes, every new file that has not moved yet
//    moves (the data file last); each only when it is the file the marker
//    names (its identity; for a marker of an older layout, by name) and a
//    table file (it begins with a table file's header);
//  - whole otherwise, or naming files that are not there as it says, or
//    whose identity is not known: refused (server 48 naming the marker);
//  - cut short while the table's data file exists: the swap never began;
//    the marker goes (the temporary table stays, as after a crash during
//    the copy);
//  - cut short without the table's data file: refused (server 48).
//
// Rebuilds' marks. Before a pack or a restructure builds its temporary
// table "_PACKn" or "_RESTn", and before a reindex changes its table, the
// engine makes a mark ".<name>.QBT" (TqbRebuildMark) and holds it until the
// rebuild is over, when it deletes it; a mark that no open holds is one a
// crash (or a failure) left behind. A mark names what it was written for:
// its kind, the table, the name it stands beside, and the files (extension
// and identity; a pack or restructure makes its mark before it builds,
// with identities not noted yet, and notes them once the files exist,
// before any byte of them is written). qbRecoverFolder runs the marks after
// the swaps (a swap that had begun has then moved the temporary table's
// files into place) and, for a whole mark of the current layout:
//  - of a temporary table (a rebuild's name): the files it names are
//    deleted, the mark then: the copy was cut off before its swap began.
//    Every one of them must be the file named (its identity; an identity
//    not noted yet: an empty file), or none is deleted; when an open holds
//    any of them, none is deleted and the mark stays for a later recovery.
//    Other files of that name are never touched;
//  - of a reindex: when the table's files are the ones named and no open
//    holds them, what the reindex left in them is freed
//    (qbFreeRebuildLeftovers over every index file: the tree in the rebuild
//    entry and the blocks that no structure reaches). A mark whose tree or
//    blocks cannot be freed (a failed write) is named in the log and kept;
//  - either: a mark whose files are not the ones named (the table went or
//    was replaced since, or the folder was copied) changes nothing and goes.
// A mark of an older layout proves nothing of the files it names: it
// changes nothing (a temporary table it names stays, named in the log) and
// goes. A mark that is not whole changes nothing: when it is empty or the
// beginning of a mark (a crash cut its writing short) it goes, anything
// else stays, named in the server log. Marks never stop a table.
//
// Everything goes through the file routines (file_routines.h), so a test
// sees every write, sync, delete and rename. Callers hold the engine lock
// and have closed every file of the tables involved.
#ifndef QB_SERVER_STORAGE_RECOVERY_H_
#define QB_SERVER_STORAGE_RECOVERY_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/open_files.h"
#include "server/storage/recovery_marks.h"

// A journal or marker that recovery left in place, and what it stops.
struct TqbRecoveryRefusal {
  std::string file;                 // its path
  std::vector<std::string> tables;  // the tables it stops; empty: every table of the folder
  std::exception_ptr failure;       // what a use of one of them answers
  // True when it stops table |table| (compared without case).
  bool Stops(std::string_view table) const;
};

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
  // Rebuild entries cleared and blocks freed for reindexes cut off.
  int32_t trees_freed = 0;
  int64_t blocks_freed = 0;
  // Journals and markers left in place, each stopping the tables it names.
  std::vector<TqbRecoveryRefusal> refused;
  // True when a table file of the folder may have changed.
  bool TablesChanged() const {
    return blocks_written > 0 || swaps_finished > 0 || trees_freed > 0 || blocks_freed > 0;
  }
  // The first refusal that stops |table|, or null.
  const TqbRecoveryRefusal* RefusalOf(std::string_view table) const;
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

// The mark of a rebuild, held (open and locked) from its construction
// (made whole and synced, with the folder, before the rebuild changes
// anything) until Release, Keep or the destructor (which releases it).
class TqbRebuildMark {
 public:
  enum class Kind : uint8_t { kTemporaryTable = 1, kReindex = 2 };
  // A file the mark names: its extension and identity (not noted: the file
  // does not exist yet).
  struct File {
    std::string extension;
    bool noted = false;
    platform::FileIdentity identity;
  };

  // Makes the mark ".<name>.QBT" of |kind| in |folder|: a temporary table
  // |name| of the rebuild of |table|, or (reindex) the table |name| ==
  // |table| itself; |files| as the mark names them (at most 255). Raises
  // the file routines' errors (server 1, error 183 when an entry of that
  // name exists); nothing is left behind then.
  TqbRebuildMark(std::string_view folder, Kind kind, std::string_view table,
                 std::string_view name, std::vector<File> files);
  ~TqbRebuildMark() { Release(); }
  TqbRebuildMark(const TqbRebuildMark&) = delete;
  TqbRebuildMark& operator=(const TqbRebuildMark&) = delete;

  // Writes the files' identities into the mark (in place, while it is held:
  // the files and their order are those given at construction, else general
  // 114 ("NoteFiles", 1)) and syncs it. Raises the file routines' errors.
  void NoteFiles(const std::vector<File>& files);
  // Deletes the mark while holding it, then closes it (once; a failure
  // leaves it for the next recovery, which then finds nothing to do with
  // it).
  void Release() noexcept;
  // Closes the mark and leaves it for the folder's recovery (once): what it
  // names may still need putting right.
  void Keep() noexcept;

 private:
  std::vector<uint8_t> Encode() const;

  std::string folder_;
  std::string entry_;  // ".<name>.QBT"
  Kind kind_;
  std::string table_;
  std::string name_;
  std::vector<File> files_;
  TqbFileInfoPtr held_;
};

// Puts right every journal, swap marker and rebuild's mark of |folder| as
// described above, and deletes the temporary files of CreateFileWhole that
// killed processes left. A journal or marker that cannot be put right (a
// damaged one, one naming a file that another open holds, a failed write)
// is left in place and reported as a refusal; what was put right stays put
// right. A reindex's mark whose leftovers cannot be freed is named in the
// server log and kept: it fails nothing. Raises only what keeps the folder
// itself from being read or synced.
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
// files are synced, the marker made whole and synced, the old files
// deleted, the new ones renamed to the table's name with their own
// extensions (data file last), the folder synced and the marker deleted
// (while held). A failure before
// the first file changes removes the marker, leaves both tables as they
// were (the caller then deletes |temp|) and passes on; after that point the
// swap is finished from the marker at once, and only when that fails too
// does the failure pass on (the marker then stays for qbRecoverFolder).
// Raises general 114 ("qbSwapTableFiles", 2 or 3) for an unusable name, a
// |temp| that is no rebuild's or has no data file, or a table file of a
// reserved extension; server 1 (marker, 183) when an entry of the marker's
// name is still there; server 1 (file, 32) when another open holds a
// file of either table; server 1 (file, 5) when an entry that a new file
// would replace, or one of |temp|'s, is no regular file; and the file
// routines' errors.
void qbSwapTableFiles(std::string_view folder, std::string_view table, std::string_view temp);

#endif  // QB_SERVER_STORAGE_RECOVERY_H_
