// The safety copy's file operations, step by step.
#include "tests/utility/step_files.h"

#include <csignal>
#include <filesystem>
#include <system_error>

namespace qbtest {
namespace {

namespace fs = std::filesystem;

std::string Leaf(std::string_view path) {
  return fs::path(path).filename().string();
}

// The file that |handle| has open, by its name.
std::string NameOf(platform::FileHandle handle) {
  // On Linux this link follows the open file, so after a rename the log shows the new name, and
  // for a deleted file the name ends in " (deleted)". With the error code passed in, a link that
  // cannot be read gives "?" rather than an exception.
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(handle), error);
  return error ? std::string("?") : target.filename().string();
}

}  // namespace

int StepFiles::OpenFile(std::string_view folder, std::string_view name,
                        platform::FileHandle& handle) {
  // Cleared before the step, so that a failure injected there leaves the caller no stale handle to
  // close.
  handle = platform::kInvalidFileHandle;
  if (Step("open", name)) return fault;
  return TqbSafetyCopyFiles::OpenFile(folder, name, handle);
}
int StepFiles::OpenHeldFile(std::string_view folder, std::string_view name,
                            platform::FileHandle& handle) {
  handle = platform::kInvalidFileHandle;
  if (Step("open-held", name)) return fault;
  return TqbSafetyCopyFiles::OpenHeldFile(folder, name, handle);
}
int StepFiles::CreateFile(std::string_view folder, std::string_view name,
                          platform::FileHandle& handle) {
  handle = platform::kInvalidFileHandle;
  if (Step("create", name)) return fault;
  return TqbSafetyCopyFiles::CreateFile(folder, name, handle);
}
int StepFiles::CopyFilePermissions(platform::FileHandle source, platform::FileHandle target) {
  if (Step("permissions", NameOf(target))) return fault;
  return TqbSafetyCopyFiles::CopyFilePermissions(source, target);
}
int StepFiles::CopyFileBytes(platform::FileHandle source, platform::FileHandle target,
                             const platform::PieceDone& between) {
  // A fault here comes before any byte is copied, so the target stays as it was.
  if (Step("copy", NameOf(target))) return fault;
  in_pieces = true;
  const int err = TqbSafetyCopyFiles::CopyFileBytes(source, target, between);
  in_pieces = false;
  return err;
}
int StepFiles::FlushFile(platform::FileHandle handle, const platform::PieceDone& between) {
  if (Step("flush", NameOf(handle))) return fault;
  in_pieces = true;
  const int err = TqbSafetyCopyFiles::FlushFile(handle, between);
  in_pieces = false;
  return err;
}
// Takes no step: freeing is neither logged nor counted, so no fault or kill can be set on it.
int StepFiles::FreeDeletedFile(platform::FileHandle handle, const platform::PieceDone& between) {
  in_pieces = true;
  const int err = TqbSafetyCopyFiles::FreeDeletedFile(handle, between);
  in_pieces = false;
  return err;
}
int StepFiles::CloseFile(platform::FileHandle handle) {
  // The name must be read before the close, while the handle still leads to its file. The real
  // close runs even when the step fails, so an injected fault leaks no handle.
  const bool fail = Step("close", NameOf(handle));
  const int err = TqbSafetyCopyFiles::CloseFile(handle);
  return fail ? fault : err;
}
int StepFiles::MoveFile(std::string_view folder, std::string_view from, std::string_view to,
                        platform::FileHandle held) {
  if (Step("move", Leaf(from) + " " + Leaf(to))) return fault;
  return TqbSafetyCopyFiles::MoveFile(folder, from, to, held);
}
int StepFiles::DeleteFile(std::string_view folder, std::string_view name,
                          platform::FileHandle held) {
  if (Step("delete", name)) return fault;
  return TqbSafetyCopyFiles::DeleteFile(folder, name, held);
}
int StepFiles::SyncFolder(std::string_view folder) {
  if (Step("sync", "")) return fault;
  return TqbSafetyCopyFiles::SyncFolder(folder);
}

// Logs the operation, then decides its fate before the real one runs. Steps count from 1: with
// counting on from an empty log, the entry at index 4 is the step that fail_at = 5 hits.
bool StepFiles::Step(const char* operation, std::string_view name) {
  log.push_back(std::string(operation) + (name.empty() ? "" : " " + Leaf(name)));
  if (!counting) return false;
  ++count;
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays as the steps
  // before left it.
  if (count == kill_at) std::raise(SIGKILL);
  // Equality makes the fault strike once; the steps after it, such as the caller's cleanup, run
  // for real.
  if (count == fail_at) {
    failed = true;
    return true;
  }
  return false;
}

}  // namespace qbtest
