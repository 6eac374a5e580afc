/*
 * Checks two ways of completing a path: FullPathName also accepts names of files that do not
 * exist, while CanonicalPathName answers only for a path that is there.
 */
#include "platform/path_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(PathNames, FullPathNameOfAbsoluteNames) {
  struct Case {
    std::string name, full;
  };
  // A backslash separates like a slash, and ".." at the root stays at the root. A final separator
  // is kept, so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". The name with a NUL needs its
  // explicit length of 4, or it would end at "/a".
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
  // Directly below the root the parent is "/", and adding "/z" to that would give "//z".
  EXPECT_EQ(platform::FullPathName("../z"), (parent == "/" ? "" : parent) + "/z");
}

TEST(PathNames, CanonicalPathNameOnlyOfExistingPaths) {
  const std::string root = std::filesystem::canonical("/").string();
  EXPECT_EQ(platform::CanonicalPathName("\\"), root);
  EXPECT_EQ(platform::CanonicalPathName("/no/such/folder/at/all"), std::nullopt);
  EXPECT_EQ(platform::CanonicalPathName(""), std::nullopt);
  EXPECT_EQ(platform::CanonicalPathName(std::string("/\0", 2)), std::nullopt);
}

}  // namespace
