#include "foundation/universal_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// A folder tree of its own:  <base>/real/sub/t.qbd  and  <base>/link -> real.
class UniversalNames : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ + "/real/sub");
    std::ofstream(base_ + "/real/sub/t.qbd") << "x";
    fs::create_directory_symlink(base_ + "/real", base_ + "/link");
  }

  qbtest::ScratchFolder scratch_{"qb_unc"};
  const std::string base_ = scratch_.string();
};

// Changes the current folder for one test.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::string& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(UniversalNames, ExistingPathComesBackCanonical) {
  const std::string sub = base_ + "/real/sub";
  EXPECT_EQ(qbUNCName(base_ + "/link/sub"), sub);
  EXPECT_EQ(qbUNCName(base_ + "\\link\\sub\\"), sub);
  EXPECT_EQ(qbUNCName(base_ + "//link/./sub/../sub"), sub);
  EXPECT_EQ(qbUNCName(base_ + "/link/sub/t.qbd"), sub + "/t.qbd");
  EXPECT_EQ(qbExpandToUNC(base_ + "\\link\\sub\\t.qbd"), sub + "/t.qbd");
  // A name that exists only in another case is that file, as on Windows.
  EXPECT_EQ(qbUNCName(base_ + "/LINK/sub/T.QBD"), sub + "/t.qbd");
}

TEST_F(UniversalNames, MissingPathComesBackUnchanged) {
  for (const std::string& path :
       {base_ + "\\link\\nothere\\t.qbd", base_ + "/link/sub/u.qbd", std::string("X:\\data\\t.qbd"),
        std::string(""), base_ + std::string("/link\0/sub", 10)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(qbUNCName(path), path);
  }
}

TEST_F(UniversalNames, ExpansionMakesTheFullPathFirst) {
  ScopedCurrentFolder in_base(base_);
  EXPECT_EQ(qbExpandToUNC("link\\sub"), base_ + "/real/sub");
  EXPECT_EQ(qbExpandToUNC("./link/sub/t.qbd"), base_ + "/real/sub/t.qbd");
  // The full path is made without the file system, so a missing part that
  // ".." takes away again does not matter.
  EXPECT_EQ(qbExpandToUNC("nothere\\..\\link"), base_ + "/real");
  // A missing path stays a full path, with '/' separators.
  EXPECT_EQ(qbExpandToUNC("missing\\t.qbd"), base_ + "/missing/t.qbd");
  EXPECT_EQ(qbExpandToUNC("link/missing/../../x"), base_ + "/x");
  EXPECT_EQ(qbExpandToUNC(""), "");
}

}  // namespace
