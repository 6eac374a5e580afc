/*
 * Exercises the handling of Windows-style names on a case-sensitive file system: resolving a path
 * without regard to case, listing a folder, making names absolute or canonical, matching wildcards
 * and packing MS-DOS timestamps. The path and wildcard tests are mostly tables of input and
 * expected result. Tests that need real entries use a scratch folder filled by the fixture; the
 * others work on plain strings or on the running process's own folder and program file.
 */
#include "platform/file_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_search.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Data");
    std::ofstream(dir_ / "Data" / "QBSInfo.QBD") << "x";
    std::ofstream(dir_ / "Data" / "twice.qbd") << "x";
    // Differs from the file above in case alone, which gives the resolver a name with two
    // candidates. This needs a file system that tells case apart.
    std::ofstream(dir_ / "Data" / "TWICE.qbd") << "x";
  }
  qbtest::ScratchFolder scratch_{"qb_resolve"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ResolverTest, ExactCaseFoldedMissingAndAmbiguous) {
  const std::string base = dir_.string();
  struct Case {
    std::string asked;
    platform::ResolveStatus status;
    std::string path;
  };
  // An exact spelling wins even when another entry matches without case, so twice.qbd exists while
  // Twice.qbd is ambiguous. For a missing file the folders found still take their real case and
  // the rest stays as asked: /data/New.QBD gives /Data/New.QBD.
  const Case cases[] = {
      {base + "/Data/QBSInfo.QBD", platform::ResolveStatus::kExists, base + "/Data/QBSInfo.QBD"},
      {base + "/data/qbsinfo.qbd", platform::ResolveStatus::kExists, base + "/Data/QBSInfo.QBD"},
      {base + "\\DATA\\QBSINFO.QBD", platform::ResolveStatus::kExists, base + "/Data/QBSInfo.QBD"},
      {base + "/data/New.QBD", platform::ResolveStatus::kMissing, base + "/Data/New.QBD"},
      {base + "/nofolder/x.qbd", platform::ResolveStatus::kMissing, base + "/nofolder/x.qbd"},
      {base + "/Data/twice.qbd", platform::ResolveStatus::kExists, base + "/Data/twice.qbd"},
      {base + "/Data/Twice.qbd", platform::ResolveStatus::kAmbiguous, base + "/Data/Twice.qbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const platform::ResolvedPath r = platform::ResolvePath(c.asked);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.path, c.path);
  }
}

// Every entry of a folder is listed whatever its kind, none followed: a
// dangling link and a FIFO as well as files and folders; the folder itself
// is found without case.
TEST_F(ResolverTest, FolderEntryNamesListEntriesOfEveryKind) {
  fs::create_symlink(dir_ / "nowhere", dir_ / "Data" / "dangling.QBD");
  ASSERT_EQ(mkfifo((dir_ / "Data" / ".fifo.QBT").c_str(), 0600), 0);
  fs::create_directory(dir_ / "Data" / "Sub");
  std::vector<std::string> names = platform::FolderEntryNames((dir_ / "DATA").string());
  // Directory order is unspecified, so the names are sorted before comparing. Byte order puts '.'
  // first, then capitals, then small letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".fifo.QBT", "QBSInfo.QBD", "Sub", "TWICE.qbd",
                                             "dangling.QBD", "twice.qbd"}));
  // A missing folder and a path that is a file both give an empty list, the same answer as an
  // empty folder would.
  EXPECT_TRUE(platform::FolderEntryNames((dir_ / "none").string()).empty());
  EXPECT_TRUE(platform::FolderEntryNames((dir_ / "Data" / "QBSInfo.QBD").string()).empty());
}

TEST(PathNames, FullPathNameOfAbsoluteNames) {
  struct Case {
    std::string name, full;
  };
  // Backslashes become slashes, repeated separators collapse, and ".." at the root stays at the
  // root: /a/../..\b gives /b. A trailing separator survives, so /a/b/../ gives /a/ but /a/b/..
  // gives /a. A name with a zero byte inside gives an empty result, as an empty name does.
  const Case cases[] = {
      {"/a/b/../c", "/a/c"},  {"\\a\\.\\b\\", "/a/b/"}, {"//a//b", "/a/b"},
      {"/", "/"},             {"/..", "/"},             {"/a/../..\\b", "/b"},
      {"/a/b/..", "/a"},      {"/a/b/../", "/a/"},      {"\\\\srv\\vol\\x", "/srv/vol/x"},
      {"", ""},               {std::string("/a\0b", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FullPathName(c.name), c.full);
  }
}

TEST(PathNames, FullPathNameOfRelativeNamesStartsAtTheCurrentFolder) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string parent = std::filesystem::current_path().parent_path().string();
  EXPECT_EQ(platform::FullPathName("x\\y.qbd"), cwd + "/x/y.qbd");
  EXPECT_EQ(platform::FullPathName("."), cwd);
  // When the parent is the root its own slash is dropped, so that the expected name is /z and not
  // //z.
  EXPECT_EQ(platform::FullPathName("../z"), (parent == "/" ? "" : parent) + "/z");
}

TEST(PathNames, CanonicalPathNameOnlyOfExistingPaths) {
  const std::string root = std::filesystem::canonical("/").string();
  EXPECT_EQ(platform::CanonicalPathName("\\"), root);
  EXPECT_EQ(platform::CanonicalPathName("/no/such/folder/at/all"), std::nullopt);
  EXPECT_EQ(platform::CanonicalPathName(""), std::nullopt);
  // The length 2 keeps the zero byte in the name; cut there, it would be the root, which exists.
  EXPECT_EQ(platform::CanonicalPathName(std::string("/\0", 2)), std::nullopt);
}

TEST(FileNames, Wildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Matching ignores case and must cover the whole name, so *.QBD rejects a.qbdx. As in MS-DOS,
  // *.* also accepts a name without a dot, while ? stands for exactly one character.
  const Case cases[] = {
      {"*.*", "noext", true},     {"*", ".hidden", true},     {"*.QBD", "a.qbd", true},
      {"*.QBD", "a.qbdx", false}, {"?.qbd", "ab.qbd", false}, {"a*b*c", "aXbYbc", true},
      {"a*b*c", "aXbYbd", false}, {"QBS*", "qbsinfo", true},  {"", "x", false},
      {"x?", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " ~ " << c.name);
    EXPECT_EQ(platform::MatchesWildcard(c.pattern, c.name), c.match);
  }
}

TEST(FileNames, ProgramAndItsFolder) {
  const std::string program = platform::ProgramFileName();
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(fs::exists(program));
  EXPECT_EQ(platform::ProgramFolder(), fs::path(program).parent_path().string());
}

TEST(FileSearch, DosDateTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0 in std::tm, so 1 is February, which the packed date below stores as 2.
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 59;
  // Lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  uint16_t date = 0, time = 0;
  platform::ToDosDateTime(mktime(&tm), date, time);
  // The date packs years since 1980, month and day: 44, 2 and 29 give 22621. The time stores
  // seconds in steps of two, so 59 becomes 29.
  EXPECT_EQ(date, (44 << 9) | (2 << 5) | 29);
  EXPECT_EQ(time, (13 << 11) | (45 << 5) | 29);
  platform::ToDosDateTime(0, date, time);  // 1970 is before the MS-DOS epoch
  // Earlier times are raised to the first date the format can hold, 1 January 1980: year 0, month
  // 1, day 1, which packs to 33.
  EXPECT_EQ(date, (1 << 5) | 1);
}

}  // namespace
