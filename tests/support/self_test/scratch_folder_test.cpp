// The tests' scratch folder: unique, emptied on demand, removed by the
// process that made it only.
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Exercises the folder's life on the real file system: separate folders under one tag, emptying,
// and removal when the object ends. The last test forks, so that two processes each end a copy of
// one object.
TEST(ScratchFolder, EachIsEmptyAndItsOwnAndGoesWithEverythingInIt) {
  fs::path first_path;
  {
    const qbtest::ScratchFolder first("same tag");
    // Tag, process and running test are the same here, so only the counted number keeps the names
    // apart.
    const qbtest::ScratchFolder second("same tag");
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_empty(first.path()));
    fs::create_directories(first / "sub" / "deeper");
    std::ofstream(first / "sub" / "deeper" / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
}

TEST(ScratchFolder, ClearEmptiesTheFolderAndMakesItAgainWhenATestRemovedIt) {
  const qbtest::ScratchFolder folder("clear");
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "file") << "x";
  std::ofstream(folder / "file") << "x";
  folder.Clear();
  EXPECT_TRUE(fs::is_directory(folder.path()));
  EXPECT_TRUE(fs::is_empty(folder.path()));

  // Clear must make the folder before it lists it, or the listing would throw here.
  fs::remove_all(folder.path());
  folder.Clear();
  EXPECT_TRUE(fs::is_directory(folder.path()));
}

TEST(ScratchFolder, AForkedChildThatEndsItsCopyLeavesTheFolderToItsParent) {
  // The optional lets each process end its copy at a chosen point.
  std::optional<qbtest::ScratchFolder> folder(std::in_place, "fork",
                                              qbtest::ScratchFolder::Place::kMemory);
  const fs::path path = folder->path();
  std::ofstream(path / "file") << "x";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    folder.reset();  // as a child's unwinding would
    // Leaves without running the test program's exit handlers; 0 reports that the file outlived
    // the child's reset.
    _exit(fs::exists(path / "file") ? 0 : 1);
  }
  int status = 0;
  // Once the wait returns, the child's reset is over, so the check below cannot run too early.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(path / "file"));
  folder.reset();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
