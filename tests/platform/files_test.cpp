// The positions that the file module keeps for regular files, and the reopen
// that confirms a name still names the open file.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb_files_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (handle_ != platform::kInvalidFileHandle) platform::CloseFile(handle_);
    fs::remove_all(dir_);
  }
  void Open(const std::string& name, bool create) {
    platform::FileOpenMode mode;
    mode.read_write = true;
    mode.create = create;
    ASSERT_EQ(platform::OpenFile(name, mode, handle_), 0);
  }
  int64_t Seek(int64_t offset, platform::SeekOrigin origin, int expected_error = 0) {
    int64_t position = -1;
    EXPECT_EQ(platform::SeekFile(handle_, offset, origin, position), expected_error);
    return position;
  }
  std::string Read(size_t count) {
    std::string bytes(count, '\0');
    size_t done = 0;
    EXPECT_EQ(platform::ReadFile(handle_, bytes.data(), count, done), 0);
    bytes.resize(done);
    return bytes;
  }
  void Write(const std::string& bytes) {
    size_t done = 0;
    ASSERT_EQ(platform::WriteFile(handle_, bytes.data(), bytes.size(), done), 0);
    ASSERT_EQ(done, bytes.size());
  }
  std::string OnDisk(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  platform::FileHandle handle_ = platform::kInvalidFileHandle;
};

TEST_F(FilesTest, ReadsAndWritesMoveThePositionThatSeeksSet) {
  const std::string name = (dir_ / "t.qbd").string();
  Open(name, true);
  Write("abcdef");
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kCurrent), 6);
  EXPECT_EQ(Seek(2, platform::SeekOrigin::kBegin), 2);
  EXPECT_EQ(Read(2), "cd");
  EXPECT_EQ(Seek(-1, platform::SeekOrigin::kCurrent), 3);
  Write("XY");
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kCurrent), 5);
  // Past the end: a read gives what there is and stops at the end.
  EXPECT_EQ(Read(10), "f");
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kCurrent), 6);
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kEnd), 6);
  // A write beyond the end leaves a hole of zeros.
  EXPECT_EQ(Seek(8, platform::SeekOrigin::kBegin), 8);
  Write("Z");
  EXPECT_EQ(OnDisk("t.qbd"), std::string("abcXYf\0\0Z", 9));
  EXPECT_EQ(Seek(-2, platform::SeekOrigin::kEnd), 7);
  EXPECT_EQ(Read(2), std::string("\0Z", 2));
  // Below 0 is refused, and the position stays.
  Seek(-1, platform::SeekOrigin::kBegin, platform::kErrorNegativeSeek);
  Seek(-10, platform::SeekOrigin::kCurrent, platform::kErrorNegativeSeek);
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kCurrent), 9);
  // Setting the end does not move the position.
  EXPECT_EQ(platform::SetFileEnd(handle_, 3), 0);
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kCurrent), 9);
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kEnd), 3);
}

TEST_F(FilesTest, ANewOpenOfAReusedDescriptorStartsAtZero) {
  const std::string name = (dir_ / "t.qbd").string();
  Open(name, true);
  Write("0123456789");
  const platform::FileHandle first = handle_;
  ASSERT_EQ(platform::CloseFile(handle_), 0);
  handle_ = platform::kInvalidFileHandle;
  Open(name, false);
  EXPECT_EQ(handle_, first);  // the lowest free descriptor comes back
  EXPECT_EQ(Seek(0, platform::SeekOrigin::kCurrent), 0);
  EXPECT_EQ(Read(3), "012");
}

TEST_F(FilesTest, AClosedHandleAndAReadOnlyHandleAreRefused) {
  const std::string name = (dir_ / "t.qbd").string();
  Open(name, true);
  const platform::FileHandle closed = handle_;
  ASSERT_EQ(platform::CloseFile(handle_), 0);
  handle_ = platform::kInvalidFileHandle;
  char byte = 0;
  size_t done = 0;
  EXPECT_EQ(platform::ReadFile(closed, &byte, 1, done), platform::kErrorInvalidHandle);
  EXPECT_EQ(platform::WriteFile(closed, &byte, 1, done), platform::kErrorInvalidHandle);
  EXPECT_EQ(platform::ReopenFile(closed, name), platform::kErrorInvalidHandle);

  platform::FileOpenMode read_only;
  ASSERT_EQ(platform::OpenFile(name, read_only, handle_), 0);
  EXPECT_EQ(platform::WriteFile(handle_, &byte, 1, done), platform::kErrorAccessDenied);
  EXPECT_EQ(done, 0u);
}

TEST_F(FilesTest, DescriptorsNotOpenedHereKeepTheirOwnPosition) {
  const std::string path = (dir_ / "raw").string();
  std::ofstream(path) << "hello";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
  char bytes[2] = {};
  size_t done = 0;
  EXPECT_EQ(platform::ReadFile(fd, bytes, 2, done), 0);
  EXPECT_EQ(std::string(bytes, done), "el");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
  ::close(fd);
}

TEST_F(FilesTest, ReopenConfirmsTheNameInAnySpellingAndNoticesAReplacedFile) {
  const std::string name = (dir_ / "Rows.QBD").string();
  Open(name, true);
  EXPECT_EQ(platform::ReopenFile(handle_, name), 0);
  EXPECT_EQ(platform::ReopenFile(handle_, (dir_ / "rows.qbd").string()), 0);
  std::string backslashed = dir_.string() + "\\Rows.QBD";
  EXPECT_EQ(platform::ReopenFile(handle_, backslashed), 0);

  // Another file under the name (the open one unlinked behind our back).
  fs::remove(dir_ / "Rows.QBD");
  EXPECT_EQ(platform::ReopenFile(handle_, name), platform::kErrorFileNotFound);
  std::ofstream(dir_ / "Rows.QBD") << "other";
  EXPECT_EQ(platform::ReopenFile(handle_, name), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::ReopenFile(handle_, (dir_ / "ROWS.qbd").string()),
            platform::kErrorFileNotFound);
  // Two spellings that match without case: the name is ambiguous.
  fs::remove(dir_ / "Rows.QBD");
  std::ofstream(dir_ / "rows.qbd") << "a";
  std::ofstream(dir_ / "ROWS.QBD") << "b";
  EXPECT_EQ(platform::ReopenFile(handle_, name), platform::kErrorInvalidName);
}

}  // namespace
