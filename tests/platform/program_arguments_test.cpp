// The program's arguments from /proc/self/cmdline.
#include "platform/program_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ProgramArguments, TheFirstIsTheProgramItselfAndTheRestFollowInOrder) {
  const std::vector<std::string> arguments = platform::ProgramArguments();
  ASSERT_FALSE(arguments.empty());
  // The program's name names this very executable.
  char exe[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::filesystem::path(arguments[0]).filename(), std::filesystem::path(exe).filename());
  // The arguments main received (the test runner's options among them),
  // each whole and in order.
  EXPECT_EQ(arguments, testing::internal::GetArgvs());
  EXPECT_EQ(platform::ProgramArgument(1),
            arguments.size() > 1 ? std::optional<std::string>(arguments[1]) : std::nullopt);
  EXPECT_EQ(platform::ProgramArgument(arguments.size()), std::nullopt);
}

}  // namespace
