// The scratch folder of a test: one helper for every test that needs files
// of its own.
//
// A ScratchFolder is made empty under the system's temporary folder with a
// name that no other test, thread or process shares (its tag, the process
// id, the running test's suite and name, and a number counted per process),
// and is removed with everything in it when the object goes, on every path
// out of the test (a failed assertion, an exception). It changes nothing
// else of the process (no environment, no working folder).
//
// Only the process that made the folder removes it: a child forked by a
// test (which may be killed, or leave by an exception) never takes the
// folder from under its parent.
//
// Thread-safe: folders may be made from several threads at once.
#ifndef QB_TESTS_SUPPORT_SCRATCH_FOLDER_H_
#define QB_TESTS_SUPPORT_SCRATCH_FOLDER_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace qbtest {

class ScratchFolder {
 public:
  // Where the folder is made: under the temporary folder, or on the memory
  // file system (/dev/shm, else the temporary folder) for tests whose
  // fail-safe commits sync their files hundreds of times.
  enum class Place { kTemporary, kMemory };

  // Makes the folder; |tag| starts its name (letters, digits and '_' only
  // are kept). Throws std::filesystem::filesystem_error when it cannot be
  // made.
  explicit ScratchFolder(std::string_view tag = "qb", Place place = Place::kTemporary);
  // Removes the folder and everything in it (in the process that made it
  // only); a failure is ignored.
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder, canonical (symbolic links of the temporary folder resolved).
  const std::filesystem::path& path() const { return path_; }
  // path() / |name|.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // path() as a string.
  std::string string() const { return path_.string(); }

  // Empties the folder: everything in it is removed, the folder stays (and
  // is made again when a test removed it). Throws
  // std::filesystem::filesystem_error on a failure.
  void Clear() const;

 private:
  std::filesystem::path path_;
  int owner_ = 0;  // the id of the process that made the folder
};

}  // namespace qbtest

#endif  // QB_TESTS_SUPPORT_SCRATCH_FOLDER_H_
