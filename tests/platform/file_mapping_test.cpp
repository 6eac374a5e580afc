// The guards of a writable file mapping: the protection key that makes a
// stray write fault, and the copy that reports a fault instead of dying.
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class FileMappingTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::FileMapping::Supported()) GTEST_SKIP() << "no memory protection keys here";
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

TEST_F(FileMappingTest, ACopyLandsInTheFileAndAStrayWriteFaults) {
  platform::FileMapping mapping;
  ASSERT_TRUE(mapping.Reserve(fd_, 2 * page_));
  EXPECT_GE(mapping.length(), 2 * page_);
  ASSERT_TRUE(mapping.Copy(page_, "xyz", 3));
  EXPECT_EQ(OnDisk().substr(page_, 4), "xyza");
  // Outside Copy the mapping denies every access, also to this thread.
  EXPECT_DEATH(*const_cast<volatile uint8_t*>(mapping.Address() + page_) = 'q', "");
  EXPECT_EQ(OnDisk().substr(page_, 4), "xyza");
}

TEST_F(FileMappingTest, ACopyBeyondAShortenedFileReportsTheFault) {
  platform::FileMapping mapping;
  ASSERT_TRUE(mapping.Reserve(fd_, 2 * page_));
  ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(page_)), 0);
  EXPECT_FALSE(mapping.Copy(page_, "xyz", 3));  // SIGBUS, caught
  EXPECT_TRUE(mapping.Copy(0, "ok", 2));        // the rest of the mapping still serves
  EXPECT_EQ(OnDisk().substr(0, 3), "oka");
}

}  // namespace
