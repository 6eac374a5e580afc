// Shared fixture of the storage tests that touch real files: a fresh folder
// per test, byte helpers, and a scope of the routine table (routines_) that
// a test replaces slots through and that puts the table back at its end.
#ifndef QB_TESTS_SERVER_STORAGE_FILE_TEST_SUPPORT_H_
#define QB_TESTS_SERVER_STORAGE_FILE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "foundation/exceptions.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"
#include "tests/support/scratch_folder.h"

namespace qbtest {

class FileTest : public testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  void WriteBytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string ReadBytes(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  // A closed record for |name| in the test folder (extension taken from the
  // name's part behind the dot).
  TqbFileInfoPtr Record(const std::string& root, const std::string& ext) const {
    return TqbFileInfoPtr(qbFileInfoCreate(PathOf(root), ext, nullptr));
  }

  TqbScopedFileRoutines routines_;
  qbtest::ScratchFolder scratch_{"qb_files"};
  const std::filesystem::path dir_ = scratch_.path();
};

// The server exception that |body| raises, or nothing.
template <typename F>
std::optional<EqbServerException> RaisedBy(F body) {
  try {
    body();
  } catch (const EqbServerException& e) {
    return e;
  }
  return std::nullopt;
}

// Expects the exception's text to be |expected|.
inline void ExpectMessageText(const EqbException& e, std::string_view expected) {
  EXPECT_EQ(std::string(e.what()), expected);
}

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_STORAGE_FILE_TEST_SUPPORT_H_
