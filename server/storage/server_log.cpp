// The server log over platform/files.h.
#include "server/storage/server_log.h"

#include <atomic>
#include <mutex>

#include "foundation/format.h"
#include "platform/files.h"
#include "platform/ticks.h"

namespace {

// Keeps a text log whose path is set at the start and shared by all writers under g_log_mutex.
// Lines and dumps are built completely in memory and handed to Append as one text, so a dump of
// many rows stays in one piece. Until qbLogStart has set the path, Append drops what it is given.
// g_log_started is separate from the path and only decides whether qbLogStartOnce has anything to
// do.
constexpr size_t kIndent = 13;
constexpr size_t kDumpField = 70;
constexpr size_t kDumpOpen = 53;   // 1-based position of '['
constexpr size_t kDumpClose = 70;  // 1-based position of ']'
constexpr char kHexDigits[] = "0123456789abcdef";

std::mutex g_log_mutex;
std::string g_log_path;  // guarded by g_log_mutex

std::string TickColumn() {
  // The longest value, -2147483648, has 11 characters, so the column never grows beyond 12.
  return Format("%12d", {static_cast<int32_t>(platform::GetTickCount())});
}

void AppendLine(std::string& out, std::string_view text) {
  out.append(kIndent, ' ');
  out.append(text);
  out.push_back('\n');
}

// Appends |text| to the log; errors are swallowed.
void Append(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  if (g_log_path.empty()) return;
  platform::AppendToFile(g_log_path, text);
}

std::string DumpRow(const unsigned char* bytes, size_t count) {
  std::string field(kDumpField, ' ');
  field[kDumpOpen - 1] = '[';
  field[kDumpClose - 1] = ']';
  for (size_t k = 0; k < count; ++k) {
    const unsigned char b = bytes[k];
    // One more blank follows every fourth byte: byte 4 lands at 13, and byte 15 at 48, still clear
    // of '['.
    const size_t at = 3 * k + k / 4;  // 0-based
    field[at] = kHexDigits[b >> 4];
    field[at + 1] = kHexDigits[b & 0x0F];
    // kDumpOpen counts from 1, so used as an index it is the place just after '['.
    field[kDumpOpen + k] = (b < 32 || b > 127) ? '.' : static_cast<char>(b);
  }
  return field;
}

// Set once the log has been started in this process.
std::atomic<bool> g_log_started{false};

}  // namespace

void qbLogStart(std::string_view data_folder) {
  g_log_started.store(true);
  std::string path(data_folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += kqbServerLogName;
  // Held until the start line is written, so no other thread's line can come before it. Append
  // would lock the same mutex again, hence the direct write.
  std::lock_guard<std::mutex> guard(g_log_mutex);
  g_log_path = path;
  platform::WriteNewFile(g_log_path, TickColumn() + " QB server log started\n");
}

void qbLogStartOnce(std::string_view data_folder) {
  // exchange returns the earlier value, so of several threads calling at once only one starts the
  // log.
  if (!g_log_started.exchange(true)) qbLogStart(data_folder);
}

std::string qbLogPath() {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  return g_log_path;
}

void qbLogWriteLine(std::string_view text) {
  std::string line;
  if (!text.empty() && text.front() != ' ') {
    line = TickColumn();
    line.push_back(' ');
    line.append(text);
    line.push_back('\n');
  } else {
    AppendLine(line, text);
  }
  Append(line);
}

std::string qbExceptionLogText(const std::exception_ptr& failure) {
  try {
    // A null pointer throws nothing and falls through to the last return.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // not a standard exception: it has no text to give
  }
  return "an exception of unknown kind";
}

void qbLogDroppedFailure(std::string_view doing, const std::exception_ptr& failure) noexcept {
  // Building the text can itself throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    qbLogWriteLine(std::string(doing) + " failed: " + qbExceptionLogText(failure));
  } catch (...) {  // the log loses the line; the caller goes on
  }
}

void qbLogWriteBlock(std::string_view title, const void* buffer, int32_t size) {
  std::string out;
  AppendLine(out, std::string(title) + " (Size: " + std::to_string(size) + ")");
  if (size <= 0 || buffer == nullptr) {
    AppendLine(out, "buffer is nil");
  } else {
    size_t count = static_cast<size_t>(size);
    if (size > kqbLogBlockMax) {
      AppendLine(out, "(writing first 1K of buffer only)");
      count = kqbLogBlockMax;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (size_t row = 0; row < count; row += 16) {
      // 20 bytes give a row of 16 and a row of 4.
      AppendLine(out, DumpRow(bytes + row, count - row < 16 ? count - row : 16));
    }
  }
  Append(out);
}
