// The guards of a writable file mapping: the protection key that makes a
// stray write fault, and the copy that reports a fault instead of dying.
// Copies run with each guard the machine can give: with no guard always,
// with the protection key where the processor has them.
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using Guard = platform::FileMapping::Guard;

std::vector<Guard> GuardsHere() {
  std::vector<Guard> guards = {Guard::kNoneForTesting};
  if (platform::FileMapping::Supported()) guards.push_back(Guard::kProtectionKey);
  return guards;
}

class FileMappingTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(path_, std::ios::binary) << std::string(2 * page_, 'a');
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string OnDisk() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const size_t page_ = platform::FileMapping::PageSize();
  qbtest::ScratchFolder scratch_{"qb_mapping"};
  const fs::path path_ = scratch_ / "mapped";
  int fd_ = -1;
};

TEST_F(FileMappingTest, ACopyLandsInTheFile) {
  for (const Guard guard : GuardsHere()) {
    SCOPED_TRACE(guard == Guard::kProtectionKey ? "protection key" : "no guard");
    platform::FileMapping mapping;
    mapping.SetGuard(guard);
    ASSERT_TRUE(mapping.Reserve(fd_, 2 * page_));
    EXPECT_GE(mapping.length(), 2 * page_);
    ASSERT_TRUE(mapping.Copy(page_, guard == Guard::kProtectionKey ? "xyz" : "uvw", 3));
    EXPECT_EQ(OnDisk().substr(page_, 4), guard == Guard::kProtectionKey ? "xyza" : "uvwa");
  }
}

TEST_F(FileMappingTest, AStrayWriteFaultsUnderTheProtectionKey) {
  if (!platform::FileMapping::Supported()) GTEST_SKIP() << "no memory protection keys here";
  platform::FileMapping mapping;
  ASSERT_TRUE(mapping.Reserve(fd_, 2 * page_));
  ASSERT_TRUE(mapping.Copy(page_, "xyz", 3));
  // Outside Copy the mapping denies every access, also to this thread.
  EXPECT_DEATH(*const_cast<volatile uint8_t*>(mapping.Address() + page_) = 'q', "");
  EXPECT_EQ(OnDisk().substr(page_, 4), "xyza");
}

TEST_F(FileMappingTest, AKeyGuardIsNotMadeWithoutKeys) {
  if (platform::FileMapping::Supported()) GTEST_SKIP() << "memory protection keys work here";
  platform::FileMapping mapping;
  EXPECT_FALSE(mapping.Reserve(fd_, 2 * page_));
  EXPECT_EQ(mapping.length(), 0u);
}

TEST_F(FileMappingTest, ACopyBeyondAShortenedFileReportsTheFault) {
  for (const Guard guard : GuardsHere()) {
    SCOPED_TRACE(guard == Guard::kProtectionKey ? "protection key" : "no guard");
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(2 * page_)), 0);
    platform::FileMapping mapping;
    mapping.SetGuard(guard);
    ASSERT_TRUE(mapping.Reserve(fd_, 2 * page_));
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(page_)), 0);
    EXPECT_FALSE(mapping.Copy(page_, "xyz", 3));  // SIGBUS, caught
    EXPECT_TRUE(mapping.Copy(0, "ok", 2));        // the rest of the mapping still serves
    EXPECT_EQ(OnDisk().substr(0, 3), "oka");
  }
}

}  // namespace
