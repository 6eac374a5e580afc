/*
 * Checks how a library name becomes a path within one folder, and which paths may be loaded.
 * Lookup failures come back as an empty string, load failures as a null pointer with an optional
 * error text. No real library is loaded: the fixture's .so files hold plain text.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class DynamicLibraryPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/sub");
    std::ofstream(dir_ + "/Keys.so") << "not a library";
    std::ofstream(dir_ + "/sub/inner.so") << "x";
  }
  qbtest::ScratchFolder scratch_{"qb_dynlib"};
  // Initialized from scratch_, so it must stay declared after it.
  const std::string dir_ = scratch_.string();
};

TEST_F(DynamicLibraryPaths, BareNamesAreFoundInTheFolderOnly) {
  using platform::LibraryPathInFolder;
  EXPECT_EQ(LibraryPathInFolder(dir_, "Keys.so"), dir_ + "/Keys.so");
  EXPECT_EQ(LibraryPathInFolder(dir_, "KEYS.SO"), dir_ + "/Keys.so");  // without case
  EXPECT_EQ(LibraryPathInFolder(dir_, "keys"), dir_ + "/Keys.so");     // ".so" added
  EXPECT_EQ(LibraryPathInFolder(dir_ + "/", "keys"), dir_ + "/Keys.so");
  for (const char* refused : {"", ".", "..", "sub", "sub/inner.so", "sub\\inner.so",
                              "../Keys.so", "/etc/passwd", "missing.so", "Keys.s"}) {
    EXPECT_EQ(LibraryPathInFolder(dir_, refused), "") << refused;
  }
  // The explicit length 9 keeps the zero byte and the 'x' in the name. Built from the literal
  // alone, the string would end at "Keys.so" and be found.
  EXPECT_EQ(LibraryPathInFolder(dir_, std::string("Keys.so\0x", 9)), "");
  // Two files that match without case: ambiguous, refused.
  std::ofstream(dir_ + "/KEYS.so") << "y";
  // The folder now holds Keys.so and KEYS.so, and neither is spelled exactly as asked.
  EXPECT_EQ(LibraryPathInFolder(dir_, "keys.so"), "");
  EXPECT_EQ(LibraryPathInFolder(dir_, "Keys.so"), dir_ + "/Keys.so");  // the exact name
}

TEST_F(DynamicLibraryPaths, OpenTakesAbsoluteLibraryPathsOnly) {
  std::string error;
  EXPECT_EQ(platform::DynamicLibrary::Open("Keys.so", &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Cleared so that the next check cannot pass on the text left by the first failure.
  error.clear();
  EXPECT_EQ(platform::DynamicLibrary::Open(dir_ + "/Keys.so", &error), nullptr);  // not ELF
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(platform::DynamicLibrary::Open(dir_ + "/none.so"), nullptr);
}

}  // namespace
