// The conversion of one table: the work behind the main window's Start,
// without a window.
//
// A run opens the table through the dataset layer (the folder as the
// database, the file name as the table), counts its records once, and visits
// every record: it puts the record into edit mode, rewrites every text field
// (TStringField) and every memo (TMemoField) by reading the value with
// transliteration (OEM code page to ANSI) and writing it back without, and
// posts the record. A value that reads as null is not written back (a null
// text stays null; a memo without bytes makes no BLOB). Every other field,
// wide-character texts, formatted memos and other BLOBs included, is left
// alone. The caller's message processing runs twice per record (before the
// edit and after the post); the progress is reported after each post.
//
// A run is all or nothing (safety_copy.h). It first puts back a safety copy
// that an interrupted run left beside the table, and lists the table's
// files; it opens the table and, before its first write, copies those files
// (the engine holding them). A run that reaches the end of the table closes
// it, deletes the copy and returns. A run that fails closes the table, puts
// the copy back into the table's files and throws the first failure (a
// close that fails after it is dropped); when the copy cannot be put back,
// it throws EqbSafetyCopyError with the failure's text and then the copy's
// (the copy stays for the next run). A failure before the copy is made has
// written nothing. The table is closed when the call ends in either case.
#ifndef QB_UTILITY_CONVERSION_RUN_H_
#define QB_UTILITY_CONVERSION_RUN_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "dataset/table.h"
#include "utility/safety_copy.h"
#include "utility/table_path.h"

struct TqbConversionCallbacks {
  // The share of the records done, 0..100 (qbMeterShare), after each post;
  // never called for a table that counts no records.
  std::function<void(int percent)> progress;
  // Processes the application's pending messages.
  std::function<void()> process_messages;
};

// |done| * 100 / |count| (integer division) in 64 bits, kept within 0..100;
// 0 when |count| is 0.
int qbMeterShare(uint64_t done, uint64_t count);

// Runs the conversion of |path| over |table| (a table left open is closed
// first), its safety copy made through |copy_files|. Throws EDBEngineError
// (the engine's failures), EqbSafetyCopyError (the safety copy's) or another
// exception (std::bad_alloc, ...) as described above.
void qbConvertTable(TTable& table, const TqbTablePath& path,
                    const TqbConversionCallbacks& callbacks,
                    TqbSafetyCopyFiles& copy_files = qbPlatformSafetyCopyFiles());

// The text that the error box shows for |failure|: the engine's text of an
// EDBEngineError, what() of another standard exception (the client's text
// for std::bad_alloc), the client's unexpected-exception text otherwise.
std::string qbFailureText(const std::exception_ptr& failure);

#endif  // QB_UTILITY_CONVERSION_RUN_H_
