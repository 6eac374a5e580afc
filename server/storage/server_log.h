// The server log: a plain text file of the server's notes.
//
// The log "QBSERVER.LOG" lives in the data folder that its start is handed
// (the engine's settings: TqbEngineSettings::data_folder, the program's
// folder unless $QB_DATA_DIR names another). qbLogStart creates it anew (or
// empties it); afterwards lines are only appended. Every line starts with a
// 12-character column, the tick count (platform::GetTickCount as a signed
// 32-bit number, right-aligned) or 12 blanks, then one blank, so that every
// text starts at column 14. Lines end with '\n'.
//
// Writing the log never fails an operation: every routine opens the file,
// writes and closes it, and any error (no start yet, the file deleted, no
// access, a full disk) is swallowed and the text is lost. The file is never
// created again after a start, so deleting it silences the log. Each write
// appends its whole text under one mutex, so lines of different threads
// never interleave.
//
// Only a regular file is the log: a symbolic link in its place (dangling or
// not, planted before the start or after it) is never followed, so neither
// the start nor a line creates, empties or writes a file elsewhere; it, a
// FIFO or a folder there stays as it is, and the log's text is lost until
// it is removed and the log started again.
#ifndef QB_SERVER_STORAGE_SERVER_LOG_H_
#define QB_SERVER_STORAGE_SERVER_LOG_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// The log's file name.
inline constexpr const char* kqbServerLogName = "QBSERVER.LOG";
// A memory dump shows at most this many bytes of its block.
inline constexpr int32_t kqbLogBlockMax = 1024;

// Sets the log path (|data_folder| + "/QBSERVER.LOG"), creates or empties
// the file and writes the start line: the tick column and " QB server log
// started".
void qbLogStart(std::string_view data_folder);

// qbLogStart, unless this process has started the log already (by either
// call): the program starts the log when it starts, and the embedded server
// starts it only where no program did (tests). Thread-safe.
void qbLogStartOnce(std::string_view data_folder);

// The path set by the last qbLogStart; empty before the first.
std::string qbLogPath();

// Appends one line: a text that is not empty and does not start with a blank
// gets the tick column and a blank in front; any other text gets 13 blanks.
void qbLogWriteLine(std::string_view text);

// What a log line says of |failure|: what() of a standard exception, else
// "an exception of unknown kind". Throws only when memory runs out.
std::string qbExceptionLogText(const std::exception_ptr& failure);

// Appends the line "<doing> failed: <text>" (qbExceptionLogText) for a failure
// that its caller goes on without (a clean-up after another failure, a
// close at the end). Never throws: a line that cannot be written is lost.
void qbLogDroppedFailure(std::string_view doing, const std::exception_ptr& failure) noexcept;

// Appends a titled dump of |size| bytes at |buffer|:
//   13 blanks, |title|, " (Size: <size>)";
//   for size <= 0 or a null buffer: 13 blanks, "buffer is nil", and no more;
//   for size above 1024: 13 blanks, "(writing first 1K of buffer only)", and
//   only the first 1024 bytes are dumped;
//   one row per 16 bytes: 13 blanks and a 70-character field holding byte k
//   of the row as two lower-case hex digits at position 1 + 3k + k/4
//   (counting from 1: 1, 4, 7, 10, 14, ...), '[' at 53, the bytes as
//   characters at 54..69 (below 32 or above 127 as '.'), ']' at 70; the
//   unused places of a short last row stay blank.
void qbLogWriteBlock(std::string_view title, const void* buffer, int32_t size);

#endif  // QB_SERVER_STORAGE_SERVER_LOG_H_
