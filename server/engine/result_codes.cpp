// Result codes and the exception conversion.
#include "server/engine/result_codes.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/string_tables.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "server/storage/server_log.h"

namespace {

// Turns a caught exception into the result code that a server operation returns, and lists the
// codes the server can return. The exception_ptr overload rethrows its argument to learn the type
// and hands a std::exception on to the other overload, which logs the message and then picks the
// code by the exception's dynamic type. Both overloads are noexcept, so nothing they call may let
// an exception out. The array's ascending order is kept by hand: a new code goes in at its numeric
// place, not at the end.
constexpr TqbResult kServerResultCodes[] = {
    kqbResBeginOfTable,       kqbResEndOfTable,         kqbResNoCurrentRecord,
    kqbResRecordNotFound,     kqbResNoMemory,           kqbResTooManyIndexes,
    kqbResKeyViolation,       kqbResFieldRequired,      kqbResInvalidParameter,
    kqbResInvalidHandle,
    kqbResCannotOpenFile,     kqbResNoSuchIndex,        kqbResInvalidBLOBOffset,
    kqbResInvalidFieldType,   kqbResInvalidFieldTransform, kqbResNameNotUnique,
    kqbResInvalidRestructure, kqbResUnknownDatabase,    kqbResInvalidDirectory,
    kqbResValueOutOfBounds,   kqbResCursorOfOtherTable, kqbResBookmarkMismatch,
    kqbResInvalidIndexDesc,   kqbResNoSuchTable,        kqbResIndexExists,
    kqbResInvalidBLOBLength,  kqbResInvalidBLOBHandle,  kqbResTableOpen,
    kqbResIndexInUse,         kqbResUnknownUser,        kqbResInvalidFieldName,
    kqbResInvalidTableName,   kqbResInvalidIndexType,   kqbResRecordLocked,
    kqbResUnlockFailed,       kqbResFileLocked,         kqbResNeedExclusive,
    kqbResTransactionActive,  kqbResNoTransaction,      kqbResNoRights,
    kqbResReadOnlyDatabase,   kqbResReadOnlyField,      kqbResEncryptedTable,
    kqbResReadOnlyTable,      kqbResNoAssociatedIndex,  kqbResNetworkError,
    kqbResBLOBError,          kqbResBLOBModified,       kqbResTableExists,
    kqbResSrFileInfoInvalid,  kqbResSrFileOpen,         kqbResSrFileOpenNoMemory,
    kqbResSrFileClose,        kqbResSrFileLock,         kqbResSrFileUnlock,
    kqbResSrFileRead,         kqbResSrFileReadShort,    kqbResSrFileWrite,
    kqbResSrFileWriteShort,   kqbResSrFileSeek,         kqbResSrFileFlush,
    kqbResSrFileSetEnd,       kqbResSrDiskFull,         kqbResSrFileCopy,
    kqbResSrFileDelete,
    kqbResSrFileRename,       kqbResSrBlockNumber,      kqbResSrRecordDeleted,
    kqbResSrRecordRef,        kqbResSrNotDataBlock,     kqbResSrNotStreamBlock,
    kqbResSrStreamOrigin,     kqbResSrStreamSeek,       kqbResSrNotIndexBlock,
    kqbResSrIndexNumber,      kqbResSrIndexLimit,       kqbResSrMergeChildren,
    kqbResSrKeyMissing,       kqbResSrKeyPresent,       kqbResSrNoKeys,
    kqbResSrNoSequentialPath, kqbResSrApproxPosition,   kqbResSrServerName,
    kqbResSrUnknownCode,      kqbResSrUnexpectedException,
};

// The QB_SERVER_STRINGS messages of a file write, flush and end-of-file
// change; their last argument is the operating system's error.
constexpr int32_t kWriteMessages[] = {8, 11, 12};

// True for a failed write, flush or end-of-file change of a full disk.
bool IsDiskFull(const EqbException& error) {
  // The table is tested as well as the number, because a message number identifies a message only
  // within its string table.
  if (!platform::EqualsNoCase(error.Table().name(), "QB_SERVER_STRINGS")) return false;
  if (std::find(std::begin(kWriteMessages), std::end(kWriteMessages), error.MessageNumber()) ==
      std::end(kWriteMessages)) {
    return false;
  }
  const std::span<const TqbFormatArg> args = error.Arguments();
  // back() on an empty span is undefined, so emptiness is tested first, and the kind is tested
  // before the bits are compared as a number. Message 8 whose last argument is the integer 112
  // passes; with another last argument it takes the ordinary table lookup.
  return !args.empty() && args.back().kind() == TqbFormatArg::Kind::kInteger &&
         args.back().bits() == static_cast<uint64_t>(platform::kErrorDiskFull);
}

// Swallows whatever Format or the log raises: the callers are noexcept, so an escaping exception
// would end the process.
void LogConversion(const char* message) noexcept {
  try {
    qbLogWriteLine(Format("Exception Cvt: %s", {message}));
  } catch (...) {
    // The log loses the line; the conversion goes on.
  }
}

}  // namespace

std::span<const TqbResult> qbServerResultCodes() { return kServerResultCodes; }

TqbResult qbExceptionToResult(const std::exception& error) noexcept {
  LogConversion(error.what());
  if (const auto* engine = dynamic_cast<const EqbException*>(&error)) {
    // Must come before the table lookup, which sees only the table and number and so cannot tell a
    // full disk from another failed write.
    if (IsDiskFull(*engine)) return kqbResSrDiskFull;
    return qbMessageToResult(engine->Table().name(), engine->MessageNumber());
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return kqbResNoMemory;
  return kqbResSrUnexpectedException;
}

TqbResult qbExceptionToResult(const std::exception_ptr& error) noexcept {
  // std::rethrow_exception has undefined behaviour on a null pointer, so null is answered here.
  if (!error) {
    LogConversion("");
    return kqbResSrUnexpectedException;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The other overload does the logging, so nothing is logged here; a second call would give one
    // exception two lines.
    return qbExceptionToResult(e);
  } catch (...) {
    LogConversion("");
    return kqbResSrUnexpectedException;
  }
}
