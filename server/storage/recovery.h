// Recovery: what a crash can leave half done in a folder, and how it is put
// right before the folder's tables are used again.
//
// Two things can be left half done by a process that dies (or a machine that
// stops) in the middle of them:
//  - a fail-safe transaction's journal ("<name>.QB$", the buffer manager's
//    format, buffer_manager.h);
//  - the swap that puts a rebuilt table (a pack's or a restructure's
//    temporary table) in the place of the old one.
// qbRecoverFolder finds both in a folder and puts them right. The engine
// runs it before the first use of a folder (a table opened, built, deleted
// or renamed, a transaction started) and again after any failure that may
// have left something behind.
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
// than the journal's and the marker's), and the file is opened beneath the
// folder without following any symbolic link, exclusively, and must be a
// regular file with a table-file header. Each image must have that header's
// block size and name a block within the file (the header's block count or
// the file's size, whichever is larger) or just past its end, where the
// commit grew the file: no further than the journal's distinct blocks past
// the end. In a journal not marked complete, a last record
// cut short (or a head never written: zeros) is where appending stopped and
// ends the records; a journal shorter than its head was never begun. Then:
//  - marked complete ("rolled forward"): every after-image is written: the
//    commit had passed its commit point and the table files may hold part
//    of it;
//  - not complete ("rolled back"): the first before-image of each block is
//    written: a partial commit may have reached the files (the images were
//    on the device before it did);
// every file written is synced, the journal deleted and the folder synced.
// A damaged journal (anything else) is left in place and nothing is written
// from it: server message 48 naming the journal.
//
// Swaps. qbSwapTableFiles writes, before it touches the old files, a marker
// ".<table>.QB!" (a name no table file can have) listing both tables and
// their files' extensions; the marker is on the device (file and folder
// synced) before the first old file goes, and is deleted last. A marker
// that qbRecoverFolder finds:
//  - whole: the swap is finished (the new files were synced before it was
//    written): every old file that is still there goes, every new file that
//    has not moved yet moves (the data file last);
//  - cut short while the table's data file exists: the swap never began; the
//    marker goes (the temporary table stays, as after a crash during the
//    copy);
//  - cut short without the table's data file: damaged, kept, server 48.
// Marker (little-endian): 0 "QBSW", 4 body length n (at most 4096), 8 the
// ELF hash of the body, 12 the body: the table's name and the temporary
// table's name (each a length byte and the characters), then the old files'
// extensions and the new files' extensions (each a count byte, then each
// extension as a length byte and the characters).
//
// Temporary tables. A pack or a restructure builds its new records in a
// temporary table "_PACKn" or "_RESTn" beside the table. Before it builds
// one, the engine writes (and syncs) a mark ".<temporary>.QBT" and holds it
// open until the rebuild is over, when it deletes it (TqbTempTableMark): a
// mark that no open holds is one a crash left behind. qbRecoverFolder runs
// after the swaps are put right (a swap that had begun has then moved the
// temporary table's files into place) and deletes, for every such mark of
// a "_PACK"/"_REST" name followed by digits, what is left of its temporary
// table and then the mark: the copy was cut off before its swap began. A
// table without a mark (a user's own "_PACK1") is never touched, nor is one
// whose data file an open holds.
//
// Everything goes through the file routines (file_routines.h), so a test
// sees every write, sync, delete and rename. Callers hold the engine lock
// and have closed every file of the tables involved.
#ifndef QB_SERVER_STORAGE_RECOVERY_H_
#define QB_SERVER_STORAGE_RECOVERY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/open_files.h"

// The extension of a swap marker.
inline constexpr const char* kqbSwapMarkerExtension = "QB!";
// The extension of a temporary table's mark.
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
  // True when a table file of the folder may have changed.
  bool TablesChanged() const { return blocks_written > 0 || swaps_finished > 0; }
};

// The swap marker of table |table| in |folder|.
std::string qbSwapMarkerName(std::string_view folder, std::string_view table);

// The mark of temporary table |temp| in |folder|.
std::string qbTempMarkName(std::string_view folder, std::string_view temp);

// True for a name that a rebuild gives its temporary table: "_PACK" or
// "_REST" (without case) followed by one or more digits.
bool qbIsRebuildTempName(std::string_view name);

// The mark of a temporary table, held open from its construction (the mark
// written and synced, with the folder, before the table is built) until
// Release or the destructor, which close and delete it. Construction raises
// the file routines' errors (nothing is left behind then).
class TqbTempTableMark {
 public:
  TqbTempTableMark(std::string_view folder, std::string_view temp);
  ~TqbTempTableMark() { Release(); }
  TqbTempTableMark(const TqbTempTableMark&) = delete;
  TqbTempTableMark& operator=(const TqbTempTableMark&) = delete;
  // Closes and deletes the mark (once; a failure leaves it for the next
  // recovery, which then finds no table to delete).
  void Release() noexcept;

 private:
  std::string path_;
  TqbFileInfoPtr held_;
};

// Puts right every journal, swap marker and temporary table's mark of
// |folder| as described above.
// Raises server 48 (naming the journal or marker) for a damaged one, and
// the file routines' errors (among them server 1 with error 32 when a table
// file named by a journal is held open elsewhere); what was put right before
// the failure stays put right, the rest stays for the next call.
TqbRecoveryReport qbRecoverFolder(std::string_view folder);

// Replaces the files of table |table| of |folder| by those of table |temp|
// of the same folder (|table| as the folder spells it; both closed; |temp|
// has a data file): the new files are synced, the marker written and synced,
// the old files deleted (data file first), the new ones renamed to the
// table's name with their own extensions (data file last), the folder synced
// and the marker deleted. A failure before the first old file is deleted
// removes the marker, leaves both tables as they were (the caller then
// deletes |temp|) and passes on; after that point the swap is finished from
// the marker at once, and only when that fails too does the failure pass on
// (the marker then stays for qbRecoverFolder). Raises general 114
// ("qbSwapTableFiles", 2 or 3) for an unusable name or a |temp| without data
// file, server 1 (marker, 183) when an earlier marker of |table| is still
// there, and the file routines' errors.
void qbSwapTableFiles(std::string_view folder, std::string_view table, std::string_view temp);

#endif  // QB_SERVER_STORAGE_RECOVERY_H_
