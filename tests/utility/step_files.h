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
// and counted while counting is on; the |fail_at|-th counted operation
// fails with |fault| (1117 unless set; a close is made, then reports it),
// and at the
// |kill_at|-th the process ends with SIGKILL before it runs.
class StepFiles : public TqbSafetyCopyFiles {
 public:
  int OpenFile(std::string_view name, const platform::FileOpenMode& mode,
               platform::FileHandle& handle) override;
  int OpenHeldFile(std::string_view name, platform::FileHandle& handle) override;
  int CopyFilePermissions(platform::FileHandle source, platform::FileHandle target) override;
  int CopyFileBytes(platform::FileHandle source, platform::FileHandle target) override;
  int FlushFile(platform::FileHandle handle) override;
  int CloseFile(platform::FileHandle handle) override;
  int MoveFile(std::string_view from, std::string_view to) override;
  int DeleteFile(std::string_view name) override;
  int SyncFolder(std::string_view folder) override;

  static constexpr int kFault = platform::kErrorIoDevice;
  int fault = kFault;
  bool counting = true;
  int fail_at = 0;
  int kill_at = 0;
  int count = 0;
  bool failed = false;
  std::vector<std::string> log;

 private:
  // Logs and counts one operation; true when it is to fail.
  bool Step(const char* operation, std::string_view name);
};

}  // namespace qbtest

#endif  // QB_TESTS_UTILITY_STEP_FILES_H_
