// The safety copy that makes a run of the utility all or nothing.
//
// A run rewrites the table record by record, and the engine commits each
// change on its own, with no journal: a run that fails half way keeps the
// records posted before the failure (which the next run would convert a
// second time), and a run that is killed can leave a memo emptied or the
// table damaged. So before its first write a run copies every file of the
// table, "<file>", to ".<file>.prep" in the same folder; a run that reaches
// its end deletes the copy, a run that fails writes it back, and the next
// Start writes back a copy that an interrupted run left. The user's table is
// therefore either as it was before the run or wholly converted.
//
// The names. ".<file>.prep" (and ".<file>.prep.tmp" while it is written) is a
// name the engine never takes for a file of a table: a table's name and its
// files' extensions hold no '.', so no table's files begin with one or carry
// a second extension.
//
// The set. The copy of the data file ("<table>.QBD") is the set's mark: it is
// renamed into place after every other file's copy (their data synced, then
// the folder), and it is deleted before any other; so a copy of the data file
// means that the copies of all the table's files stand beside it, whole and
// on the device, and without it the other copies mean nothing.
//
// Who touches the copy. Every step on the copy runs while this process holds
// the table's data file: through its engine, which holds the table's files
// exclusively while the table is open (making the copy), or through an
// exclusive open of its own (putting the copy back, deleting it, clearing
// what an interrupted copy left). So no other process sees a copy half made,
// puts one back under a running conversion, or deletes one in use.
//
// A live copy. The data file's copy is made under its temporary name by an
// exclusive open that stays open through its rename and for as long as the
// run goes on: until the run deletes it or puts it back, or its put-back
// fails, or the run ends. Another process that finds a copy of the data file
// that it cannot hold knows that a run is converting the table: it changes
// nothing and says so (kqbSafetyCopyConverting), and makes no promise about
// a later Start (that run deletes its copy when it ends). A copy that nobody
// holds was left by a run that ended (killed, or its put-back failed), and
// Start puts it back; while another program merely has the table open, it
// says that the table is in use (kqbSafetyCopyTableInUse).
//
// Links and special files. The copy reads, writes, renames and deletes only
// regular files beneath the table's folder, and follows no symbolic link, in
// making the copy, putting it back and deleting it: every file is opened
// beneath the folder with no link followed (platform::OpenFileInside,
// OpenHeldFile), a temporary file is only ever created new, and a file is
// renamed or deleted only while this process holds it, by its name beneath
// the folder and only while that name is still the file held
// (platform::MoveFileInside, DeleteFileInside). A copy set, or a table file
// beside it, that is a link or no regular file is left alone: every file of
// the set is held before any is written or deleted, and the failure names
// the file (kqbSafetyCopyPutBackNotAFile; kqbSafetyCopyMakeNotAFile when a
// file of the table is one); the table is not changed.
//
// A long copy. Every step whose time grows with the table's size goes in
// pieces, with the caller's callback run between two of them, so that a
// window keeps answering whatever the table's size: copies are made and put
// back in pieces of at most platform::kCopyPieceBytes (Make's callback gets
// the bytes done and to do, for a meter), the table's files are flushed in
// such pieces before the copy is deleted, and a deleted copy's blocks are
// freed in pieces of platform::kFreePieceBytes (after its deletion is on the
// device). The copy stays all or nothing: an exception from Make's callback
// ends it as a failure does, its part deleted or left for the next Start.
//
// What a kill leaves, whenever it comes:
//   - while the copy is made: temporary files and copies of files other than
//     the data file, and the table not yet written; the next Start deletes
//     them;
//   - from the rename of the data file's copy until its deletion: a whole
//     copy, which the next Start writes back (also when the run had reached
//     its end: it had not said "complete" yet);
//   - after the deletion of the data file's copy: at most copies of other
//     files, the table as the run left it (wholly converted, or written
//     back); the next Start deletes them.
//
// Use (the conversion run, conversion_run.h):
//   PutBack      at Start, before the table is opened;
//   ListFiles    before the table is opened;
//   Make         once the table is open, before the first write;
//   Discard      after a run that reached its end, the table closed;
//   PutBack      after a run that failed, the table closed.
// Every failure is an EqbSafetyCopyError whose text says what was left.
// The file operations go through the TqbSafetyCopyFiles a copy is made with:
// the platform's for the program, a test's own to fail or stop at any one of
// them. Not thread-safe.
#ifndef QB_UTILITY_SAFETY_COPY_H_
#define QB_UTILITY_SAFETY_COPY_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// The texts of the safety copy's failures: %d a Win32 error, %s the path of
// a table file. A failure for want of disk space has a text of its own
// (below).
inline constexpr const char* kqbSafetyCopyMakeError =
    "Operating system error [%d] when making the safety copy of %s.  The table was not "
    "changed.";
inline constexpr const char* kqbSafetyCopyNotListed =
    "The safety copy of %s could not be made: the table's files could not be listed.  The "
    "table was not changed.";
inline constexpr const char* kqbSafetyCopyDeleteError =
    "Operating system error [%d] when deleting the safety copy of %s.";
inline constexpr const char* kqbSafetyCopyPutBackError =
    "Operating system error [%d] when putting back the safety copy of %s.  The copy stays "
    "beside the table, and the next Start puts it back.";
// The same failures for want of disk space (a Win32 error of 112, which the
// platform gives for ENOSPC and EDQUOT), said in words: %s the path of a
// table file.
inline constexpr const char* kqbSafetyCopyMakeNoSpace =
    "There is not enough disk space to make the safety copy of %s.  The table was not "
    "changed.";
inline constexpr const char* kqbSafetyCopyDeleteNoSpace =
    "There is not enough disk space to finish writing %s.";
inline constexpr const char* kqbSafetyCopyPutBackNoSpace =
    "There is not enough disk space to put back the safety copy of %s.  The copy stays "
    "beside the table, and the next Start puts it back.";
inline constexpr const char* kqbSafetyCopyTableInUse =
    "Table %s is in use.  Its safety copy stays beside it, and Start puts it back once no "
    "other program uses the table.";
// A copy that a live run holds: %s the path of the table's data file.
inline constexpr const char* kqbSafetyCopyConverting =
    "Table %s is being converted by another program.  Nothing was changed.";
// A link or a file that is no regular file where the copy or the table has a
// file: the first %s the path of the table's data file, the second that of
// the file.
inline constexpr const char* kqbSafetyCopyMakeNotAFile =
    "The safety copy of %s could not be made: %s is a link or no regular file.  The table "
    "was not changed.";
inline constexpr const char* kqbSafetyCopyPutBackNotAFile =
    "The safety copy of %s was left alone: %s is a link or no regular file.  The table was "
    "not changed.";

// A failure of the safety copy; what() is the text for the user.
class EqbSafetyCopyError : public std::runtime_error {
 public:
  explicit EqbSafetyCopyError(const std::string& text) : std::runtime_error(text) {}
};

// The file operations of the safety copy. Each forwards to the platform
// routine named beside it (platform/files.h) and has its contract.
class TqbSafetyCopyFiles {
 public:
  virtual ~TqbSafetyCopyFiles() = default;
  // |name| of |folder|, read-write and exclusive, no link followed
  // (OpenFileInside for update).
  virtual int OpenFile(std::string_view folder, std::string_view name,
                       platform::FileHandle& handle);
  virtual int OpenHeldFile(std::string_view folder, std::string_view name,
                           platform::FileHandle& handle);
  // The new file |name| of |folder|, read-write and exclusive (OpenFile with
  // create and create_new).
  virtual int CreateFile(std::string_view folder, std::string_view name,
                         platform::FileHandle& handle);
  // The size of the file |handle| has open (SeekFile to its end).
  virtual int FileSize(platform::FileHandle handle, int64_t& size);
  virtual int CopyFilePermissions(platform::FileHandle source, platform::FileHandle target);
  virtual int CopyFileBytes(platform::FileHandle source, platform::FileHandle target,
                            const platform::PieceDone& between);
  // FlushFileInPieces.
  virtual int FlushFile(platform::FileHandle handle, const platform::PieceDone& between);
  // FreeDeletedFile.
  virtual int FreeDeletedFile(platform::FileHandle handle, const platform::PieceDone& between);
  virtual int CloseFile(platform::FileHandle handle);
  // MoveFileInside and DeleteFileInside.
  virtual int MoveFile(std::string_view folder, std::string_view from, std::string_view to,
                       platform::FileHandle held);
  virtual int DeleteFile(std::string_view folder, std::string_view name, platform::FileHandle held);
  virtual int SyncFolder(std::string_view folder);
};

// Runs between two pieces of a copy: |done| of the |total| bytes copied.
using TqbCopyProgress = std::function<void(uint64_t done, uint64_t total)>;
// Runs between two pieces of a long step (a copy put back, a file flushed,
// the blocks of a deleted copy freed).
using TqbBetweenPieces = std::function<void()>;

// The platform's file operations.
TqbSafetyCopyFiles& qbPlatformSafetyCopyFiles();

// The copy's name for the table file |file|: ".<file>.prep".
std::string qbSafetyCopyName(std::string_view file);

class TqbSafetyCopy {
 public:
  // The safety copy of the table whose data file is |file| (a name such as
  // "cards.qbd", found without case) in |folder|.
  TqbSafetyCopy(std::string folder, std::string_view file,
                TqbSafetyCopyFiles& files = qbPlatformSafetyCopyFiles());
  // Lets go of the copy it holds (the copy stays).
  ~TqbSafetyCopy();
  TqbSafetyCopy(const TqbSafetyCopy&) = delete;
  TqbSafetyCopy& operator=(const TqbSafetyCopy&) = delete;

  // Writes back a whole copy that stands beside the table, or clears what
  // an interrupted copy left. Nothing there: returns at once. Else it holds
  // the data file's copy, unless this object holds it already: when another
  // open holds it (a live run), it raises kqbSafetyCopyConverting, nothing
  // touched. Then it takes the data file exclusively; when it cannot, a
  // whole copy raises kqbSafetyCopyTableInUse (or kqbSafetyCopyPutBackError
  // for another error) and a partial one is left for its maker, nothing
  // touched. With the data file held, it holds every file of the set (every
  // copy and the file it belongs to, and what an interrupted copy left)
  // before it writes or deletes any: a link or a file that is no regular
  // file among them raises kqbSafetyCopyPutBackNotAFile naming it, nothing
  // touched. It then writes each copy into its file in place (its bytes, its
  // end, synced), deletes the data file's copy, then the others and what an
  // interrupted copy left (a failure after the data file's copy has gone is
  // ignored: the next call clears it), freeing each deleted copy's blocks in
  // pieces; |between| runs between pieces throughout. A
  // failure before then raises kqbSafetyCopyPutBackError and leaves the
  // whole copy in place. Either way, this object holds no copy afterwards.
  void PutBack(const TqbBetweenPieces& between = {});

  // Lists the table's files (qbListTableFiles). Call before the table is
  // opened: the listing opens each file exclusively. A name that the
  // storage refuses lists nothing.
  void ListFiles();

  // Makes the copy of the listed files, the data file's last (see above),
  // and holds the data file's copy until Discard or PutBack. Call while this
  // process's engine holds the table open, before its first write. Every
  // listed file is opened and measured first; |progress| runs between two
  // pieces of the copies. Raises kqbSafetyCopyNotListed when the list lacks
  // the data file, kqbSafetyCopyMakeNotAFile when a listed file is a link or
  // no regular file, kqbSafetyCopyMakeError when a step fails; either way
  // (or when |progress| throws, which passes on) nothing was written to the
  // table's files and what the copy had made is deleted (what cannot be is
  // cleared by the next PutBack).
  void Make(const TqbCopyProgress& progress = {});

  // True from a Make that succeeded until a Discard or PutBack that deleted
  // the copy.
  bool Made() const { return made_; }

  // Deletes the copy after a run that reached its end, the table closed:
  // takes the data file exclusively, syncs every listed file, deletes the
  // data file's copy, then the others (a failure after the data file's copy
  // has gone is ignored), freeing each deleted copy's blocks; the syncs and
  // the freeing go in pieces, |between| run between them. Raises
  // kqbSafetyCopyDeleteError when the data file
  // cannot be taken, a file cannot be synced or the data file's copy cannot
  // be deleted: the copy then stays whole and held, and the caller puts it
  // back.
  void Discard(const TqbBetweenPieces& between = {});

 private:
  struct Leftovers;
  struct NamedHeld;
  Leftovers Scan() const;
  std::string PathOf(std::string_view name) const;
  // Holds |name| of the folder into |held|, for a put-back: false when it
  // has gone; raises kqbSafetyCopyPutBackNotAFile for a link or a file that
  // is no regular file, and, when |needed|, kqbSafetyCopyPutBackError
  // (naming |owner|) for any other failure (else false).
  bool HoldForPutBack(const std::string& name, bool needed, std::string_view owner,
                      NamedHeld& held);
  // Deletes the files of |held| (each by its name while it is held), the
  // last first, ignoring failures, and frees their blocks in pieces
  // (|between| runs between them), then syncs the folder.
  void DeleteQuietly(std::vector<NamedHeld>& held, const TqbBetweenPieces& between = {});
  // Deletes the data file's copy that this object holds (by its name),
  // syncs the folder, then frees its blocks in pieces and lets go of it.
  // The error of the deletion (the copy then stays, and held).
  int DeleteMark(const std::string& name, platform::FileHandle handle,
                 const TqbBetweenPieces& between);
  // Closes the data file's copy that this object holds, if any.
  void LetGoOfMark();
  // Raises EqbSafetyCopyError with |text| formatted with |error| (when the
  // text has one) and the path of |name|; for a want of disk space, with
  // the text of its own that belongs to |text|.
  [[noreturn]] void Raise(const char* text, int error, std::string_view name) const;
  [[noreturn]] void Raise(const char* text, std::string_view name) const;
  // Raises |text| with the paths of the data file and of |name|.
  [[noreturn]] void RaiseNotAFile(const char* text, std::string_view name) const;

  std::string folder_;
  std::string table_;      // the table's name (the data file's without ".QBD")
  std::string data_file_;  // "<table>.QBD", as the caller spelled it
  TqbSafetyCopyFiles& files_;
  std::vector<std::string> listed_;  // the table's files, as the folder spells them
  bool made_ = false;
  // The data file's copy that this object made and holds open (exclusive),
  // and its name; kInvalidFileHandle when it holds none.
  platform::FileHandle mark_ = platform::kInvalidFileHandle;
  std::string mark_name_;
};

#endif  // QB_UTILITY_SAFETY_COPY_H_
