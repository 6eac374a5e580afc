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
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(handle), error);
  return error ? std::string("?") : target.filename().string();
}

}  // namespace

int StepFiles::OpenFile(std::string_view name, const platform::FileOpenMode& mode,
                        platform::FileHandle& handle) {
  handle = platform::kInvalidFileHandle;
  if (Step(mode.create ? "create" : "open", name)) return fault;
  return TqbSafetyCopyFiles::OpenFile(name, mode, handle);
}
int StepFiles::OpenHeldFile(std::string_view name, platform::FileHandle& handle) {
  handle = platform::kInvalidFileHandle;
  if (Step("open-held", name)) return fault;
  return TqbSafetyCopyFiles::OpenHeldFile(name, handle);
}
int StepFiles::CopyFilePermissions(platform::FileHandle source, platform::FileHandle target) {
  if (Step("permissions", NameOf(target))) return fault;
  return TqbSafetyCopyFiles::CopyFilePermissions(source, target);
}
int StepFiles::CopyFileBytes(platform::FileHandle source, platform::FileHandle target) {
  if (Step("copy", NameOf(target))) return fault;
  return TqbSafetyCopyFiles::CopyFileBytes(source, target);
}
int StepFiles::FlushFile(platform::FileHandle handle) {
  if (Step("flush", NameOf(handle))) return fault;
  return TqbSafetyCopyFiles::FlushFile(handle);
}
int StepFiles::CloseFile(platform::FileHandle handle) {
  const bool fail = Step("close", NameOf(handle));
  const int err = TqbSafetyCopyFiles::CloseFile(handle);
  return fail ? fault : err;
}
int StepFiles::MoveFile(std::string_view from, std::string_view to) {
  if (Step("move", Leaf(from) + " " + Leaf(to))) return fault;
  return TqbSafetyCopyFiles::MoveFile(from, to);
}
int StepFiles::DeleteFile(std::string_view name) {
  if (Step("delete", name)) return fault;
  return TqbSafetyCopyFiles::DeleteFile(name);
}
int StepFiles::SyncFolder(std::string_view folder) {
  if (Step("sync", "")) return fault;
  return TqbSafetyCopyFiles::SyncFolder(folder);
}

bool StepFiles::Step(const char* operation, std::string_view name) {
  log.push_back(std::string(operation) + (name.empty() ? "" : " " + Leaf(name)));
  if (!counting) return false;
  ++count;
  if (count == kill_at) std::raise(SIGKILL);
  if (count == fail_at) {
    failed = true;
    return true;
  }
  return false;
}

}  // namespace qbtest
