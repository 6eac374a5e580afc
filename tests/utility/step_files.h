// The safety copy's file operations, step by step, for the tests that fail
// or stop a copy at any one of them.
#ifndef QB_TESTS_UTILITY_STEP_FILES_H_
#define QB_TESTS_UTILITY_STEP_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "utility/safety_copy.h"

namespace qbtest {

// The platform's operations, each one logged as "<operation> <file name>"
// ("open", "open-held", "create", "permissions", "copy", "flush", "close",
// "move", "delete", "sync"; a file's size is asked, and a deleted file's
// blocks freed, without a step) and
// counted while counting is on; the |fail_at|-th counted operation
// fails with |fault| (1117 unless set; a close is made, then reports it),
// and at the
// |kill_at|-th the process ends with SIGKILL before it runs.
class StepFiles : public TqbSafetyCopyFiles {
 public:
  int OpenFile(std::string_view folder, std::string_view name,
               platform::FileHandle& handle) override;
  int OpenHeldFile(std::string_view folder, std::string_view name,
                   platform::FileHandle& handle) override;
  int CreateFile(std::string_view folder, std::string_view name,
                 platform::FileHandle& handle) override;
  int CopyFilePermissions(platform::FileHandle source, platform::FileHandle target) override;
  int CopyFileBytes(platform::FileHandle source, platform::FileHandle target,
                    const platform::PieceDone& between) override;
  int FlushFile(platform::FileHandle handle, const platform::PieceDone& between) override;
  int FreeDeletedFile(platform::FileHandle handle, const platform::PieceDone& between) override;
  int CloseFile(platform::FileHandle handle) override;
  int MoveFile(std::string_view folder, std::string_view from, std::string_view to,
               platform::FileHandle held) override;
  int DeleteFile(std::string_view folder, std::string_view name,
                 platform::FileHandle held) override;
  int SyncFolder(std::string_view folder) override;

  static constexpr int kFault = platform::kErrorIoDevice;
  int fault = kFault;
  bool counting = true;
  int fail_at = 0;
  int kill_at = 0;
  int count = 0;
  bool failed = false;
  // True while an operation that runs a callback between its pieces (a
  // copy, a flush, the freeing of a deleted file's blocks) runs.
  bool in_pieces = false;
  std::vector<std::string> log;

 private:
  // Logs and counts one operation; true when it is to fail.
  bool Step(const char* operation, std::string_view name);
};

}  // namespace qbtest

#endif  // QB_TESTS_UTILITY_STEP_FILES_H_
