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

// A failure of the safety copy; what() is the text for the user.
class EqbSafetyCopyError : public std::runtime_error {
 public:
  explicit EqbSafetyCopyError(const std::string& text) : std::runtime_error(text) {}
};

// The file operations of the safety copy. Each forwards to the platform
// routine of the same name (platform/files.h) and has its contract.
class TqbSafetyCopyFiles {
 public:
  virtual ~TqbSafetyCopyFiles() = default;
  virtual int OpenFile(std::string_view name, const platform::FileOpenMode& mode,
                       platform::FileHandle& handle);
  virtual int OpenHeldFile(std::string_view name, platform::FileHandle& handle);
  virtual int CopyFilePermissions(platform::FileHandle source, platform::FileHandle target);
  virtual int CopyFileBytes(platform::FileHandle source, platform::FileHandle target);
  virtual int FlushFile(platform::FileHandle handle);
  virtual int CloseFile(platform::FileHandle handle);
  virtual int MoveFile(std::string_view from, std::string_view to);
  virtual int DeleteFile(std::string_view name);
  virtual int SyncFolder(std::string_view folder);
};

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
  TqbSafetyCopy(const TqbSafetyCopy&) = delete;
  TqbSafetyCopy& operator=(const TqbSafetyCopy&) = delete;

  // Writes back a whole copy that stands beside the table, or clears what
  // an interrupted copy left. Nothing there: returns at once. Else it takes
  // the data file exclusively; when it cannot, a whole copy raises
  // kqbSafetyCopyTableInUse (or kqbSafetyCopyPutBackError for another
  // error) and a partial one is left for its maker, nothing touched. With
  // the data file held, it opens every copy and the file it belongs to
  // before it writes any, writes each copy into its file in place (its
  // bytes, its end, synced), deletes the data file's copy, then the others
  // and what an interrupted copy left (a failure after the data file's copy
  // has gone is ignored: the next call clears it). A failure before then
  // raises kqbSafetyCopyPutBackError and leaves the whole copy in place.
  void PutBack();

  // Lists the table's files (qbListTableFiles). Call before the table is
  // opened: the listing opens each file exclusively. A name that the
  // storage refuses lists nothing.
  void ListFiles();

  // Makes the copy of the listed files, the data file's last (see above).
  // Call while this process's engine holds the table open, before its first
  // write. Raises kqbSafetyCopyNotListed when the list lacks the data file,
  // kqbSafetyCopyMakeError when a step fails; either way nothing was
  // written to the table's files and what the copy had made is deleted
  // (what cannot be is cleared by the next PutBack).
  void Make();

  // True from a Make that succeeded until a Discard or PutBack that deleted
  // the copy.
  bool Made() const { return made_; }

  // Deletes the copy after a run that reached its end, the table closed:
  // takes the data file exclusively, syncs every listed file, deletes the
  // data file's copy, then the others (a failure after the data file's copy
  // has gone is ignored). Raises kqbSafetyCopyDeleteError when the data file
  // cannot be taken, a file cannot be synced or the data file's copy cannot
  // be deleted: the copy then stays whole and the caller puts it back.
  void Discard();

 private:
  struct Leftovers;
  Leftovers Scan() const;
  std::string PathOf(std::string_view name) const;
  // Deletes |names| (in the folder), ignoring failures, then syncs the
  // folder.
  void DeleteQuietly(const std::vector<std::string>& names);
  // Copies |file| to its copy's name through a temporary file; |temporary|
  // is set while that file exists.
  int CopyOne(const std::string& file, bool& temporary);
  // Raises EqbSafetyCopyError with |text| formatted with |error| (when the
  // text has one) and the path of |name|; for a want of disk space, with
  // the text of its own that belongs to |text|.
  [[noreturn]] void Raise(const char* text, int error, std::string_view name) const;
  [[noreturn]] void Raise(const char* text, std::string_view name) const;

  std::string folder_;
  std::string table_;      // the table's name (the data file's without ".QBD")
  std::string data_file_;  // "<table>.QBD", as the caller spelled it
  TqbSafetyCopyFiles& files_;
  std::vector<std::string> listed_;  // the table's files, as the folder spells them
  bool made_ = false;
};

#endif  // QB_UTILITY_SAFETY_COPY_H_
