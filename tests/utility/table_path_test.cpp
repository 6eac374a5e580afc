// The table file that the user names: Start's rule and the split of a path.
#include "utility/table_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Checks the path helpers against a scratch folder that the fixture fills anew for each test. The
// Start rule needs the files on disk, since it asks whether they exist and of what kind. The
// extension test works on strings alone, and the split test borrows the folder as the current
// directory.
class TablePathTest : public testing::Test {
 protected:
  TablePathTest() {
    for (const char* name : {"cards.qbd", "UPPER.QBD", "Mixed.QbD", "notes.txt", "cards.qbd.bak"}) {
      std::ofstream(dir_ + "/" + name) << "x";
    }
    // Carries the table extension, so that only its being a folder can rule it out.
    fs::create_directory(dir_ + "/folder.qbd");
  }
  qbtest::ScratchFolder scratch_{"qb_table_path"};
  const std::string dir_ = scratch_.string();
};

TEST_F(TablePathTest, StartNeedsAnExistingFileWhoseExtensionIsQbdInAnyCase) {
  const struct {
    std::string name;
    bool enabled;
  } cases[] = {
      {"cards.qbd", true},
      {"UPPER.QBD", true},
      {"Mixed.QbD", true},
      {"CARDS.QBD", true},  // found as the engine finds it: without case
      {"missing.qbd", false},
      {"notes.txt", false},
      {"cards.qbd.bak", false},
      {"folder.qbd", false},  // a folder is no file
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qbIsTableFileName(dir_ + "/" + c.name), c.enabled) << c.name;
  }
  EXPECT_FALSE(qbIsTableFileName(""));
  EXPECT_FALSE(qbIsTableFileName(dir_ + "/folder.qbd/"));
}

TEST_F(TablePathTest, TheExtensionIsTakenFromTheFileNameOnly) {
  EXPECT_EQ(qbFileExtension("/a/cards.qbd"), ".qbd");
  EXPECT_EQ(qbFileExtension("/a/cards.tar.QBD"), ".QBD");
  EXPECT_EQ(qbFileExtension("/a.qbd/cards"), "");
  // A backslash separates folders too, so the dot before it belongs to a folder's name.
  EXPECT_EQ(qbFileExtension("c:\\a.qbd\\cards"), "");
  EXPECT_EQ(qbFileExtension("cards."), ".");
}

TEST_F(TablePathTest, APathSplitsAfterItsLastSeparatorAndARelativeOneIsMadeAbsolute) {
  TqbTablePath path = qbSplitTablePath("/srv/data/CARDS.QBD");
  EXPECT_EQ(path.folder, "/srv/data/");
  EXPECT_EQ(path.file, "CARDS.QBD");

  // Backslashes count as separators and come back as slashes in the folder part.
  path = qbSplitTablePath("/srv/data\\old\\cards.qbd");
  EXPECT_EQ(path.folder, "/srv/data/old/");
  EXPECT_EQ(path.file, "cards.qbd");

  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // Read back rather than taken from dir_, as the system may report the folder with links
  // resolved.
  const std::string here = fs::current_path().string();
  path = qbSplitTablePath("cards.qbd");
  const TqbTablePath nested = qbSplitTablePath("sub/../other/x.qbd");
  // The current directory belongs to the whole process, so it is put back before the results are
  // checked.
  fs::current_path(before);
  EXPECT_EQ(path.folder, here + "/");
  EXPECT_EQ(path.file, "cards.qbd");
  // "sub/.." folds away although no folder "sub" exists here.
  EXPECT_EQ(nested.folder, here + "/other/");
  EXPECT_EQ(nested.file, "x.qbd");

  // An empty path stays empty instead of becoming the current folder.
  path = qbSplitTablePath("");
  EXPECT_EQ(path.folder, "");
  EXPECT_EQ(path.file, "");
}

}  // namespace
