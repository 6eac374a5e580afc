// The conversion of one table: the work behind the main window's Start,
// without a window. The window's run (main_form.h) and any other caller go
// through qbConvertTable, the one road of a conversion.
//
// A run opens the table through the dataset layer (the folder as the
// database, the file name as the table), counts its records once, and visits
// every record. It reads every text field (TStringField) and every memo
// (TMemoField) as stored and converts the value from the OEM code page to
// ANSI; a field whose converted bytes equal the bytes it holds is not
// written (an empty memo stays empty, a null value stays null), and a record
// with no field to write is neither edited nor posted (no lock, no write).
// Those first reads take no lock and only find whether the record changes
// (its texts, then, when none changes, its memos). A record that changes is
// put into edit mode (read again, locked) and its values are read again:
// what the post writes is the conversion of what the record holds under its
// lock, so a change that another cursor made meanwhile (a memo rewritten
// in place included) is converted, never overwritten. The changed fields are
// written without transliteration, in field order, and the record posted.
// A memo is never held whole: it is read and compared in pieces and
// written by converting it in place piece by piece (qbRewriteBlobInPlace,
// dataset/blob_stream.h; a file BLOB becomes an ordinary BLOB holding the
// converted bytes, its outside file never written), so that the run holds
// a few pieces of 64 KB of a memo at a time whatever its size.
// Every other field, wide-character texts, formatted memos and other BLOBs
// included, is left alone. The caller's message processing runs twice per record visit
// (before the record is read, after its post); the progress is reported
// once per record, when it is done.
//
// The meter. A run's progress is the safety copy's, then the records': the
// copy moves the meter from 0 to kqbCopyMeterShare as its bytes are copied,
// the records from there to 100 as they are done. The caller's message
// processing also runs between two pieces of every long step of the safety
// copy (made, put back at Start or after a failure, the table flushed and
// the copy deleted at the end), so that a window keeps answering whatever
// the table's size.
//
// Key violations. A post refused with a key violation may meet a key that
// another record holds now but gives up when it is converted (A's new key
// is B's old one). Such a record is set aside, its edit cancelled, and the
// run goes on; after the walk it posts the records set aside, pass after
// pass, as long as a pass posts one of them, each from its values read again
// under its lock (a memo written before the refused post stands converted:
// while it holds what the run wrote, it is not converted again; what the
// run wrote is read back before the edit is cancelled into an unnamed
// temporary file, TSpillFile, and compared piece by piece). When a pass
// posts none, the keys collide in the converted table: the run fails with
// the engine's key violation. The meter reaches 100 only when every record is done.
//
// A run is all or nothing (safety_copy.h). It first puts back a safety copy
// that an interrupted run left beside the table (a copy that a run of
// another program holds stops it there, nothing changed), and lists the table's
// files; it opens the table and, before its first write, copies those files
// (the engine holding them). A run that reaches the end of the table closes
// it, deletes the copy and returns. A run that fails closes the table, puts
// the copy back into the table's files and throws EqbRunPutBack for the
// first failure (a close that fails after it is dropped); when the copy
// cannot be put back, it throws EqbSafetyCopyError with the failure's text
// and then the copy's (the copy stays for the next run). A failure before
// the copy is made has written nothing and is thrown as it came. The table
// is closed when the call ends in either case.
#ifndef QB_UTILITY_CONVERSION_RUN_H_
#define QB_UTILITY_CONVERSION_RUN_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "dataset/table.h"
#include "utility/safety_copy.h"
#include "utility/table_path.h"

// Said after the text of a failure once the table's files were put back.
inline constexpr const char* kqbRunPutBackNote = "The table was put back unchanged.";

// A run that failed and put the table back; what() is the failure's text
// (qbFailureText), a full stop when it has none, two blanks and
// kqbRunPutBackNote.
class EqbRunPutBack : public std::runtime_error {
 public:
  explicit EqbRunPutBack(std::exception_ptr failure);
  // The failure that ended the run.
  const std::exception_ptr& Failure() const { return failure_; }

 private:
  std::exception_ptr failure_;
};

// The meter's share that the safety copy takes, percent.
inline constexpr int kqbCopyMeterShare = 10;

struct TqbConversionCallbacks {
  // The run's progress, 0..100 (see above): after each piece of the safety
  // copy that is made, then after each post (the records' part never for a
  // table that counts no records).
  std::function<void(int percent)> progress;
  // Processes the application's pending messages.
  std::function<void()> process_messages;
};

// |done| * 100 / |count| (integer division) in 64 bits, kept within 0..100;
// 0 when |count| is 0.
int qbMeterShare(uint64_t done, uint64_t count);

// Runs the conversion of |path| over |table| (a table left open is closed
// first), its safety copy made through |copy_files|. Throws EqbRunPutBack,
// EqbSafetyCopyError, or, before the copy is made, EDBEngineError (the
// engine's failures) or another exception (std::bad_alloc, ...) as described
// above.
void qbConvertTable(TTable& table, const TqbTablePath& path,
                    const TqbConversionCallbacks& callbacks,
                    TqbSafetyCopyFiles& copy_files = qbPlatformSafetyCopyFiles());

// The text that the error box shows for |failure|: the engine's text of an
// EDBEngineError, what() of another standard exception (the client's text
// for std::bad_alloc), the client's unexpected-exception text otherwise.
std::string qbFailureText(const std::exception_ptr& failure);

#endif  // QB_UTILITY_CONVERSION_RUN_H_
