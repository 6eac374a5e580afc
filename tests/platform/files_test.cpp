// The positions that the file module keeps for regular files, the reopen
// that confirms a name still names the open file, the open without a lock of
// a file this process holds, the copy of a file's bytes, and the writes
// through a mapping on each write path.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_mapping.h"
#include "tests/support/mapped_memory.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != platform::kInvalidFileHandle) platform::CloseFile(handle_);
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

  qbtest::ScratchFolder scratch_{"qb_files"};
  const fs::path dir_ = scratch_.path();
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

// Bytes that differ at every offset within a block and from block to block.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class FileCopyTest : public FilesTest {
 protected:
  ~FileCopyTest() override { platform::ForceReadWriteCopyForTesting(false); }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  platform::FileHandle OpenAs(const std::string& name, bool read_write, bool shared = false) {
    platform::FileOpenMode mode;
    mode.read_write = read_write;
    mode.shared = shared;
    platform::FileHandle handle = platform::kInvalidFileHandle;
    EXPECT_EQ(platform::OpenFile((dir_ / name).string(), mode, handle), 0) << name;
    return handle;
  }
};

// Also: the callback runs after each piece, with the bytes copied so far
// growing by at most a piece, the last call at the source's size.
TEST_F(FileCopyTest, ACopyHoldsEveryByteEndsWithTheSourceAndMovesNoPosition) {
  struct Case {
    size_t size;
    size_t target_before;  // bytes the target held before
  };
  const Case cases[] = {{0, 0},
                        {0, 5000},
                        {1, 0},
                        {3 * 4096 + 17, 100},
                        {3 * 4096 + 17, 90000},
                        {(size_t{3} << 20) + 5, 0},
                        {(size_t{9} << 20) + 5, 20000}};
  for (const bool read_write : {false, true}) {
    platform::ForceReadWriteCopyForTesting(read_write);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << ", target " << c.target_before
                                      << (read_write ? ", by reads and writes" : ", in the kernel"));
      const std::string source_bytes = Pattern(c.size, static_cast<uint32_t>(c.size));
      Put("source", source_bytes);
      Put("target", Pattern(c.target_before, 7));
      const platform::FileHandle source = OpenAs("source", false);
      const platform::FileHandle target = OpenAs("target", true);
      int64_t position = 0;
      ASSERT_EQ(platform::SeekFile(source, 3, platform::SeekOrigin::kBegin, position), 0);
      ASSERT_EQ(platform::SeekFile(target, 5, platform::SeekOrigin::kBegin, position), 0);
      std::vector<int64_t> pieces;
      EXPECT_EQ(platform::CopyFileBytes(source, target,
                                        [&](int64_t copied) { pieces.push_back(copied); }),
                0);
      int64_t before = 0;
      for (const int64_t copied : pieces) {
        EXPECT_GT(copied, before);
        EXPECT_LE(copied - before, platform::kCopyPieceBytes);
        before = copied;
      }
      EXPECT_EQ(before, static_cast<int64_t>(c.size));
      if (c.size > static_cast<size_t>(2 * platform::kCopyPieceBytes)) {
        EXPECT_GE(pieces.size(), 3u);
      }
      EXPECT_EQ(platform::SeekFile(source, 0, platform::SeekOrigin::kCurrent, position), 0);
      EXPECT_EQ(position, 3);
      EXPECT_EQ(platform::SeekFile(target, 0, platform::SeekOrigin::kCurrent, position), 0);
      EXPECT_EQ(position, 5);
      platform::CloseFile(source);
      platform::CloseFile(target);
      EXPECT_TRUE(OnDisk("target") == source_bytes);
      EXPECT_TRUE(OnDisk("source") == source_bytes);
    }
  }
}

TEST_F(FileCopyTest, ACopyRefusesHandlesThatCannotTakePartAndReportsAFullDisk) {
  Put("source", "bytes");
  Put("target", "old");
  Put("closed", "");
  const platform::FileHandle source = OpenAs("source", false);
  const platform::FileHandle read_only = OpenAs("target", false, true);
  const platform::FileHandle closed = OpenAs("closed", false, true);
  platform::CloseFile(closed);
  for (const bool read_write : {false, true}) {
    platform::ForceReadWriteCopyForTesting(read_write);
    EXPECT_EQ(platform::CopyFileBytes(closed, read_only), platform::kErrorInvalidHandle);
    EXPECT_EQ(platform::CopyFileBytes(source, closed), platform::kErrorInvalidHandle);
    EXPECT_EQ(platform::CopyFileBytes(source, read_only), platform::kErrorAccessDenied);
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(platform::CopyFileBytes(folder, read_only), platform::kErrorAccessDenied);
    ::close(folder);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
      EXPECT_EQ(platform::CopyFileBytes(source, full), platform::kErrorDiskFull);
      ::close(full);
    }
  }
  platform::CloseFile(source);
  platform::CloseFile(read_only);
  EXPECT_EQ(OnDisk("target"), "old");
}

TEST_F(FileCopyTest, AFileThisProcessHoldsIsReadWithoutTakingALock) {
  const std::string bytes = Pattern(70000, 3);
  Put("held.qbd", bytes);
  // The engine's open: exclusive, which refuses every other locking open.
  platform::FileHandle held = OpenAs("held.qbd", true);
  platform::FileOpenMode shared;
  shared.shared = true;
  platform::FileHandle other = platform::kInvalidFileHandle;
  EXPECT_EQ(platform::OpenFile((dir_ / "held.qbd").string(), shared, other),
            platform::kErrorSharingViolation);

  platform::FileHandle reader = platform::kInvalidFileHandle;
  ASSERT_EQ(platform::OpenHeldFile(dir_.string(), "HELD.qbd", reader), 0);  // found without case
  std::string read(bytes.size() + 10, '\0');
  size_t done = 0;
  EXPECT_EQ(platform::ReadFile(reader, read.data(), read.size(), done), 0);
  read.resize(done);
  EXPECT_TRUE(read == bytes);
  char byte = 'x';
  EXPECT_EQ(platform::WriteFile(reader, &byte, 1, done), platform::kErrorAccessDenied);
  Put("copy", "");
  const platform::FileHandle copy = OpenAs("copy", true);
  EXPECT_EQ(platform::CopyFileBytes(reader, copy), 0);
  platform::CloseFile(copy);
  EXPECT_TRUE(OnDisk("copy") == bytes);

  // The reader holds no lock: once the engine lets go, an exclusive open
  // succeeds while the reader is still open.
  platform::CloseFile(held);
  held = OpenAs("held.qbd", true);
  platform::CloseFile(held);
  platform::CloseFile(reader);

  EXPECT_EQ(platform::OpenHeldFile(dir_.string(), "missing", reader), platform::kErrorFileNotFound);
  EXPECT_EQ(reader, platform::kInvalidFileHandle);
  EXPECT_EQ(platform::OpenHeldFile((dir_ / "no").string(), "such", reader),
            platform::kErrorPathNotFound);
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(platform::OpenHeldFile(dir_.string(), "sub", reader), platform::kErrorAccessDenied);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::OpenHeldFile(dir_.string(), "fifo", reader),
            platform::kErrorAccessDenied);  // and never waits for a writer
  // No link is followed, not even one to a file of the same folder; nor a
  // name that leaves the folder.
  fs::create_symlink("held.qbd", dir_ / "link.qbd");
  EXPECT_EQ(platform::OpenHeldFile(dir_.string(), "link.qbd", reader),
            platform::kErrorAccessDenied);
  EXPECT_EQ(platform::OpenHeldFile((dir_ / "sub").string(), "../held.qbd", reader),
            platform::kErrorAccessDenied);
  EXPECT_EQ(reader, platform::kInvalidFileHandle);
}

// A flush in pieces runs the callback after each piece with the bytes done,
// up to the file's size; a deleted file's blocks are freed in pieces, and a
// file that still has a name is left whole.
TEST_F(FileCopyTest, AFlushAndTheFreeingOfADeletedFileGoInPieces) {
  const std::string bytes = Pattern((size_t{9} << 20) + 3, 5);
  Put("flushed", bytes);
  const platform::FileHandle flushed = OpenAs("flushed", true);
  std::vector<int64_t> done;
  EXPECT_EQ(platform::FlushFileInPieces(flushed, [&](int64_t d) { done.push_back(d); }), 0);
  EXPECT_EQ(done, (std::vector<int64_t>{platform::kCopyPieceBytes, 2 * platform::kCopyPieceBytes,
                                        static_cast<int64_t>(bytes.size())}));
  platform::CloseFile(flushed);
  EXPECT_TRUE(OnDisk("flushed") == bytes);

  // Sparse, so that its size costs no writes.
  const int64_t size = 2 * platform::kFreePieceBytes + 5;
  for (const bool linked_elsewhere : {false, true}) {
    SCOPED_TRACE(linked_elsewhere ? "linked elsewhere" : "deleted");
    fs::remove(dir_ / "other name");
    Put("deleted", "");
    fs::resize_file(dir_ / "deleted", static_cast<uintmax_t>(size));
    if (linked_elsewhere) fs::create_hard_link(dir_ / "deleted", dir_ / "other name");
    const platform::FileHandle held = OpenAs("deleted", true);
    fs::remove(dir_ / "deleted");
    std::vector<int64_t> freed;
    EXPECT_EQ(platform::FreeDeletedFile(held, [&](int64_t d) { freed.push_back(d); }), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    if (linked_elsewhere) {
      EXPECT_TRUE(freed.empty());
      EXPECT_EQ(st.st_size, size);
    } else {
      EXPECT_EQ(freed, (std::vector<int64_t>{platform::kFreePieceBytes,
                                             2 * platform::kFreePieceBytes, size}));
      EXPECT_EQ(st.st_size, 0);
    }
    platform::CloseFile(held);
  }
  EXPECT_EQ(platform::FreeDeletedFile(platform::kInvalidFileHandle, nullptr),
            platform::kErrorInvalidHandle);
}

TEST_F(FileCopyTest, ACreateOfANewFileRefusesEveryNameThatExists) {
  Put("Old.qbd", "old");
  Put("outside", "outside");
  fs::create_symlink(dir_ / "outside", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  platform::FileOpenMode mode;
  mode.read_write = true;
  mode.create = true;
  mode.create_new = true;
  platform::FileHandle handle = platform::kInvalidFileHandle;
  for (const char* name : {"Old.qbd", "OLD.QBD", "link", "dangling"}) {
    EXPECT_EQ(platform::OpenFile((dir_ / name).string(), mode, handle),
              platform::kErrorAlreadyExists)
        << name;
    EXPECT_EQ(handle, platform::kInvalidFileHandle);
  }
  EXPECT_EQ(OnDisk("Old.qbd"), "old");
  EXPECT_EQ(OnDisk("outside"), "outside");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  ASSERT_EQ(platform::OpenFile((dir_ / "new.qbd").string(), mode, handle), 0);
  platform::CloseFile(handle);
  EXPECT_EQ(OnDisk("new.qbd"), "");
}

TEST_F(FileCopyTest, PermissionsAreCopiedFromTheSource) {
  Put("source", "s");
  Put("target", "t");
  fs::permissions(dir_ / "source", fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read);
  fs::permissions(dir_ / "target", fs::perms::all);
  const platform::FileHandle source = OpenAs("source", false);
  const platform::FileHandle target = OpenAs("target", true);
  EXPECT_EQ(platform::CopyFilePermissions(source, target), 0);
  platform::CloseFile(source);
  EXPECT_EQ(platform::CopyFilePermissions(source, target), platform::kErrorInvalidHandle);
  platform::CloseFile(target);
  EXPECT_EQ(fs::status(dir_ / "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FilesTest, ReopenAsksTheDescriptorWhetherItsFileStillHasAName) {
  const std::string name = (dir_ / "Rows.QBD").string();
  Open(name, true);
  // Moved to another name, it is still the table's file: it passes.
  fs::rename(dir_ / "Rows.QBD", dir_ / "Moved.QBD");
  EXPECT_EQ(platform::ReopenFile(handle_, name), 0);
  // Another file moved over its name takes its last link: noticed.
  std::ofstream(dir_ / "other") << "other";
  fs::rename(dir_ / "other", dir_ / "Moved.QBD");
  EXPECT_EQ(platform::ReopenFile(handle_, (dir_ / "Moved.QBD").string()),
            platform::kErrorFileNotFound);
}

// Copies into each page that make a mapping well worth its faults.
constexpr size_t kCopiesPerPage = 2 * platform::FileMapping::kLeastCopiesPerPage;

// The mapped write paths this machine can run: the unguarded mapping
// always, the guarded one where protection keys work.
std::vector<platform::WritePath> MappedPathsHere() {
  std::vector<platform::WritePath> paths = {platform::WritePath::kUnguardedMapping};
  if (platform::FileMapping::Supported()) paths.push_back(platform::WritePath::kGuardedMapping);
  return paths;
}

// Whole pages written again go through the mapping on the mapped paths
// (pwrite on the other): what a reader sees is the same, the modification
// time is set by the reopen, and a file shortened behind the handle's back
// (the copy faults) still takes the write.
TEST_F(FilesTest, PagesWrittenAgainLandInTheFileWhateverHappensBehindTheHandle) {
  std::vector<platform::WritePath> paths = MappedPathsHere();
  paths.push_back(platform::WritePath::kPwrite);
  for (const platform::WritePath path : paths) {
    SCOPED_TRACE(platform::WritePathName(path));
    const platform::ScopedWritePathForTesting chosen(path);
    const size_t page = platform::FileMapping::PageSize();
    const std::string name = (dir_ / "t.qbd").string();
    Open(name, true);
    const int64_t mapped_before = platform::MappedWritesForTesting();
    Write(std::string(4 * page, 'a'));
    for (const char c : {'b', 'c', 'd'}) {  // the first by pwrite, then copies
      Seek(static_cast<int64_t>(page), platform::SeekOrigin::kBegin);
      Write(std::string(page, c));
      EXPECT_EQ(OnDisk("t.qbd"),
                std::string(page, 'a') + std::string(page, c) + std::string(2 * page, 'a'));
    }
    EXPECT_EQ(platform::MappedWritesForTesting() - mapped_before,
              path == platform::WritePath::kPwrite ? 0 : 2);
    // A copy sets no time; the reopen that ends the commit does (a pwrite
    // of the same commit, which sets it, spares that).
    EXPECT_EQ(platform::ReopenFile(handle_, name), 0);
    const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(::futimens(handle_, old_times), 0);
    Seek(static_cast<int64_t>(page), platform::SeekOrigin::kBegin);
    Write(std::string(page, 'e'));
    EXPECT_EQ(platform::ReopenFile(handle_, name), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(handle_, &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, old_times[1].tv_sec + 86400);  // set again, not left in 2000

    // Shortened by another descriptor: the mapped page is gone; the write
    // still lands (by pwrite, growing the file again).
    Seek(2 * static_cast<int64_t>(page), platform::SeekOrigin::kBegin);
    Write(std::string(page, 'f'));
    const int other = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ftruncate(other, static_cast<off_t>(page)), 0);
    ::close(other);
    Seek(2 * static_cast<int64_t>(page), platform::SeekOrigin::kBegin);
    Write(std::string(page, 'g'));
    EXPECT_EQ(OnDisk("t.qbd"),
              std::string(page, 'a') + std::string(page, '\0') + std::string(page, 'g'));
    Seek(0, platform::SeekOrigin::kBegin);
    EXPECT_EQ(Read(page), std::string(page, 'a'));
    ASSERT_EQ(platform::CloseFile(handle_), 0);
    handle_ = platform::kInvalidFileHandle;
  }
}

// Pages written again through a handle on a mapped path stay resident in
// the process only up to the mapping's budget and a folio, however many there
// are (copied into in an order that leaves each in the page cache's folio
// of its own: the file is made page by page), and every byte reaches the
// file (on a disk: the scratch folder's file system).
TEST_F(FilesTest, PagesCopiedIntoDoNotStayResident) {
  const size_t page = platform::FileMapping::PageSize();
  const size_t largest_folio = page * (page / 8);  // one page table's reach
  const size_t bound = platform::FileMapping::kResidentBudget + largest_folio;
  const size_t pages = 2 * bound / page;
  size_t stride = largest_folio / page + 1;       // each copy in a folio of its own
  while (std::gcd(stride, pages) != 1) ++stride;  // and every page once
  const fs::path path = dir_ / "big.qbd";
  for (const platform::WritePath write_path : MappedPathsHere()) {
    SCOPED_TRACE(platform::WritePathName(write_path));
    const platform::ScopedWritePathForTesting chosen(write_path);
    Open(path.string(), true);
    for (size_t p = 0; p < pages; ++p) Write(std::string(page, '\0'));
    const int64_t mapped_before = platform::MappedWritesForTesting();
    size_t most = 0;
    for (size_t i = 0; i < pages; ++i) {
      const size_t p = i * stride % pages;
      // The first write of the page by pwrite, then copies: as many as make
      // a mapping worth its faults.
      for (size_t w = 0; w <= kCopiesPerPage; ++w) {
        Seek(static_cast<int64_t>(p * page), platform::SeekOrigin::kBegin);
        Write(std::string(page, static_cast<char>('b' + (p + w) % 7)));
      }
      if (i % 8 == 0) most = std::max(most, qbtest::ResidentBytesOfMappings(path));
    }
    EXPECT_EQ(platform::MappedWritesForTesting() - mapped_before,
              static_cast<int64_t>(pages * kCopiesPerPage));
    EXPECT_GT(most, 0u);  // the copies were mapped, and seen
    EXPECT_LE(most, bound);
    ASSERT_EQ(platform::CloseFile(handle_), 0);
    handle_ = platform::kInvalidFileHandle;
    // Read from the device: pages whose changes went unnoticed (not marked
    // dirty when they were given back) would come back as they were.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    const std::string bytes = OnDisk("big.qbd");
    ASSERT_EQ(bytes.size(), pages * page);
    for (size_t p = 0; p < pages; ++p) {
      const auto last = static_cast<char>('b' + (p + kCopiesPerPage) % 7);
      ASSERT_EQ(bytes.compare(p * page, page, std::string(page, last)), 0) << "page " << p;
    }
  }
}

// Reads in order through a handle, and a copy's reads of its source, leave
// the file in the page cache's folios of one page, where the kernel's own
// read-ahead would build folios of up to 2 MB on a file system that has
// them: a copy through the mapping into one page then maps that page alone.
TEST_F(FilesTest, ReadsInOrderAndCopiesLeaveTheFileInSmallFolios) {
  const size_t page = platform::FileMapping::PageSize();
  const size_t size = size_t{8} << 20;
  const fs::path path = dir_ / "cold.qbd";
  const platform::ScopedWritePathForTesting chosen(platform::WritePath::kUnguardedMapping);
  for (const bool by_copy : {false, true}) {
    SCOPED_TRACE(by_copy ? "copied" : "read in order");
    std::ofstream(path, std::ios::binary) << std::string(size, 'a');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // out of the page cache
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    Open(path.string(), false);
    if (by_copy) {
      platform::FileOpenMode mode;
      mode.read_write = true;
      mode.create = true;
      platform::FileHandle target = platform::kInvalidFileHandle;
      ASSERT_EQ(platform::OpenFile((dir_ / "copy").string(), mode, target), 0);
      EXPECT_EQ(platform::CopyFileBytes(handle_, target), 0);
      platform::CloseFile(target);
    } else {
      for (size_t at = 0; at < size; at += 64 * 1024) EXPECT_EQ(Read(64 * 1024).size(), 64 * 1024u);
    }
    const int64_t mapped_before = platform::MappedWritesForTesting();
    for (const char c : {'b', 'c'}) {  // the second write of the page is a copy
      Seek(static_cast<int64_t>(size / 2), platform::SeekOrigin::kBegin);
      Write(std::string(page, c));
    }
    EXPECT_EQ(platform::MappedWritesForTesting() - mapped_before, 1);
    EXPECT_GE(qbtest::ResidentBytesOfMappings(path), page);
    EXPECT_LE(qbtest::ResidentBytesOfMappings(path), 4 * page);  // a folio of a few pages at most
    ASSERT_EQ(platform::CloseFile(handle_), 0);
    handle_ = platform::kInvalidFileHandle;
  }
}

// Copies that bring in large folios (the file made by one write, which the
// page cache may hold in folios of up to 2 MB) drop the handle's mapping at
// its first give-back, and its later writes go by pwrite; with folios of a
// page the copies go on. Every byte lands either way. (Each page takes
// enough copies to be worth its fault: see the next test for those that do
// not.)
TEST_F(FilesTest, AHandleWhoseCopiesBringInLargeFoliosWritesByPwrite) {
  const size_t page = platform::FileMapping::PageSize();
  const size_t largest_folio = page * (page / 8);
  const size_t pages = 2 * (platform::FileMapping::kResidentBudget + largest_folio) / page;
  size_t stride = largest_folio / page + 1;
  while (std::gcd(stride, pages) != 1) ++stride;
  const fs::path path = dir_ / "large.qbd";
  const platform::ScopedWritePathForTesting chosen(platform::WritePath::kUnguardedMapping);
  Open(path.string(), true);
  Write(std::string(pages * page, 'a'));
  std::string expected(pages * page, 'a');
  const int64_t mapped_before = platform::MappedWritesForTesting();
  for (size_t i = 0; i < pages; ++i) {
    const size_t p = i * stride % pages;
    for (size_t w = 0; w <= kCopiesPerPage; ++w) {  // a pwrite, then copies
      Seek(static_cast<int64_t>(p * page), platform::SeekOrigin::kBegin);
      Write(std::string(page, static_cast<char>('b' + w)));
    }
    expected.replace(p * page, page, page, static_cast<char>('b' + kCopiesPerPage));
  }
  const int64_t mapped = platform::MappedWritesForTesting() - mapped_before;
  if (qbtest::ResidentBytesOfMappings(path) == 0) {  // the mapping went
    EXPECT_LT(mapped, static_cast<int64_t>(pages * kCopiesPerPage));
  } else {
    EXPECT_EQ(mapped, static_cast<int64_t>(pages * kCopiesPerPage));
  }
  EXPECT_TRUE(OnDisk("large.qbd") == expected);
}

// Copies spread over more pages than a budget holds, each page copied into
// once, cost a fault apiece: the handle drops its mapping at its first
// give-back and writes by pwrite from then on, every byte landing.
TEST_F(FilesTest, AHandleWhosePagesTakeTooFewCopiesWritesByPwrite) {
  const size_t page = platform::FileMapping::PageSize();
  const size_t pages = 2 * platform::FileMapping::kResidentBudget / page;
  const fs::path path = dir_ / "spread.qbd";
  const platform::ScopedWritePathForTesting chosen(platform::WritePath::kUnguardedMapping);
  Open(path.string(), true);
  for (size_t p = 0; p < pages; ++p) Write(std::string(page, 'a'));  // folios of a page
  for (const char c : {'b', 'c'}) {  // 'b' by pwrite, 'c' by copies until the give-back
    Seek(0, platform::SeekOrigin::kBegin);
    for (size_t p = 0; p < pages; ++p) Write(std::string(page, c));
  }
  EXPECT_EQ(qbtest::ResidentBytesOfMappings(path), 0u);  // the mapping went
  const int64_t mapped_before = platform::MappedWritesForTesting();
  Seek(0, platform::SeekOrigin::kBegin);
  Write(std::string(page, 'd'));
  EXPECT_EQ(platform::MappedWritesForTesting(), mapped_before);  // by pwrite
  EXPECT_TRUE(OnDisk("spread.qbd") == std::string(page, 'd') + std::string((pages - 1) * page, 'c'));
}

}  // namespace

// A file that the caller holds (an exclusive open beneath its folder) is
// renamed and deleted by its name in that folder only while the name is
// still that file: another file, a link to it or a name of more than one
// component is refused, and a rename never replaces a file.
// A file created or emptied by name is never reached through a symbolic
// link planted in its place: neither the link's target nor a file it
// dangles towards is touched.
TEST_F(FilesTest, ACreateRefusesASymbolicLinkInPlaceOfTheFile) {
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "kept", std::ios::binary) << "kept";
  fs::create_symlink(dir_ / "outside" / "kept", dir_ / "to_kept");
  fs::create_symlink(dir_ / "outside" / "made", dir_ / "dangling");
  platform::FileOpenMode mode;
  mode.read_write = true;
  mode.create = true;
  for (const char* link : {"to_kept", "dangling"}) {
    SCOPED_TRACE(link);
    platform::FileHandle handle = platform::kInvalidFileHandle;
    EXPECT_EQ(platform::OpenFile((dir_ / link).string(), mode, handle),
              platform::kErrorAccessDenied);
    EXPECT_EQ(handle, platform::kInvalidFileHandle);
  }
  EXPECT_EQ(OnDisk("outside/kept"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "made"));
  // An open without create still follows a link, as a table's may be one.
  mode.create = false;
  platform::FileHandle handle = platform::kInvalidFileHandle;
  ASSERT_EQ(platform::OpenFile((dir_ / "to_kept").string(), mode, handle), 0);
  platform::CloseFile(handle);
}

TEST_F(FilesTest, AHeldFileIsRenamedAndDeletedOnlyWhileItsNameIsThatFile) {
  { std::ofstream(dir_ / "a.qbd") << "held"; }
  { std::ofstream(dir_ / "c.qbd") << "other"; }
  fs::create_directory(dir_ / "sub");
  platform::FileHandle held = platform::kInvalidFileHandle;
  ASSERT_EQ(platform::OpenFileInside(dir_.string(), "A.QBD", held, true), 0);
  platform::FileIdentity identity;
  ASSERT_EQ(platform::GetFileIdentity(held, identity), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.qbd").c_str(), &st), 0);
  EXPECT_EQ(identity.inode, static_cast<uint64_t>(st.st_ino));

  EXPECT_EQ(platform::MoveFileInside(dir_.string(), "a.qbd", "C.QBD", held),
            platform::kErrorAlreadyExists);
  EXPECT_EQ(platform::MoveFileInside(dir_.string(), "c.qbd", "d.qbd", held),
            platform::kErrorAccessDenied);
  EXPECT_EQ(platform::MoveFileInside(dir_.string(), "a.qbd", "sub/b.qbd", held),
            platform::kErrorInvalidName);
  ASSERT_EQ(platform::MoveFileInside(dir_.string(), "A.qbd", "b.qbd", held), 0);
  EXPECT_FALSE(fs::exists(dir_ / "a.qbd"));
  EXPECT_EQ(OnDisk("b.qbd"), "held");
  platform::FileIdentity moved;
  ASSERT_EQ(platform::GetFileIdentity(held, moved), 0);
  EXPECT_TRUE(platform::SameFile(identity, moved));

  fs::create_symlink("b.qbd", dir_ / "link.qbd");
  fs::copy_file(dir_ / "b.qbd", dir_ / "sub" / "b.qbd");
  EXPECT_EQ(platform::DeleteFileInside(dir_.string(), "c.qbd", held), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::DeleteFileInside(dir_.string(), "link.qbd", held),
            platform::kErrorAccessDenied);
  EXPECT_EQ(platform::DeleteFileInside(dir_.string(), "sub/b.qbd", held),
            platform::kErrorInvalidName);
  EXPECT_EQ(platform::DeleteFileInside(dir_.string(), "../b.qbd", held),
            platform::kErrorInvalidName);
  EXPECT_TRUE(fs::exists(dir_ / "c.qbd") && fs::is_symlink(dir_ / "link.qbd") &&
              fs::exists(dir_ / "sub" / "b.qbd"));
  ASSERT_EQ(platform::DeleteFileInside(dir_.string(), "B.QBD", held), 0);
  EXPECT_FALSE(fs::exists(dir_ / "b.qbd"));
  EXPECT_EQ(platform::DeleteFileInside(dir_.string(), "b.qbd", held),
            platform::kErrorFileNotFound);
  platform::CloseFile(held);
  EXPECT_EQ(platform::DeleteFileInside(dir_.string(), "c.qbd", held),
            platform::kErrorInvalidHandle);
  EXPECT_EQ(platform::GetFileIdentity(held, identity), platform::kErrorInvalidHandle);
}

// A file is known by what a later file cannot share: a file made in the
// place of a deleted one (ext4 hands it the same inode number at once) is
// not the same file, nor is a copy; the file itself stays the same through
// a rename.
TEST_F(FilesTest, AFileMadeLaterInTheSamePlaceIsNeverTheSameFile) {
  const auto identity_of = [&](const std::string& name) {
    platform::FileHandle handle = platform::kInvalidFileHandle;
    platform::FileIdentity identity;
    EXPECT_EQ(platform::OpenFileInside(dir_.string(), name, handle, true), 0) << name;
    EXPECT_EQ(platform::GetFileIdentity(handle, identity), 0);
    platform::CloseFile(handle);
    return identity;
  };
  { std::ofstream(dir_ / "t.qbd") << "first"; }
  const platform::FileIdentity first = identity_of("t.qbd");
  if (!first.Known()) GTEST_SKIP() << "this file system gives no birth time and no file handle";
  fs::rename(dir_ / "t.qbd", dir_ / "u.qbd");
  EXPECT_TRUE(platform::SameFile(first, identity_of("u.qbd")));
  fs::copy_file(dir_ / "u.qbd", dir_ / "copy.qbd");
  EXPECT_FALSE(platform::SameFile(first, identity_of("copy.qbd")));
  fs::remove(dir_ / "copy.qbd");
  int32_t reused = 0;
  for (int32_t round = 0; round < 20; ++round) {
    fs::remove(dir_ / "u.qbd");
    { std::ofstream(dir_ / "u.qbd") << "later"; }
    const platform::FileIdentity later = identity_of("u.qbd");
    if (later.inode == first.inode && later.device == first.device) ++reused;
    EXPECT_FALSE(platform::SameFile(first, later)) << "round " << round;
  }
  std::printf("identity: the inode number came back %d times of 20\n", reused);
  // An identity that says nothing matches nothing.
  EXPECT_FALSE(platform::SameFile(platform::FileIdentity{}, platform::FileIdentity{}));
}

TEST_F(FilesTest, TheKindOfAnEntryIsReadWithoutFollowingALink) {
  { std::ofstream(dir_ / "plain") << "x"; }
  fs::create_symlink("plain", dir_ / "link");
  fs::create_directory(dir_ / "sub");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::EntryKindInside(dir_.string(), "PLAIN"), platform::EntryKind::kRegular);
  EXPECT_EQ(platform::EntryKindInside(dir_.string(), "link"), platform::EntryKind::kLink);
  EXPECT_EQ(platform::EntryKindInside(dir_.string(), "fifo"), platform::EntryKind::kOther);
  EXPECT_EQ(platform::EntryKindInside(dir_.string(), "sub"), platform::EntryKind::kOther);
  EXPECT_EQ(platform::EntryKindInside(dir_.string(), "none"), platform::EntryKind::kMissing);
  EXPECT_EQ(platform::EntryKindInside(dir_.string(), "sub/x"), platform::EntryKind::kMissing);
}

// ---- Files made whole ---------------------------------------------------------------

// What a second process finds of |name| in |folder| (a fork, so that its
// locks are its own): 0 no such entry, 1 an entry it can lock, 2 an entry
// another open holds; and whether a temporary file of CreateFileWhole was
// there, held.
struct Seen {
  int name = -1;
  bool held_temporary = false;
  bool free_temporary = false;
};
Seen LookFromAnotherProcess(const fs::path& folder, const std::string& name) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Seen seen;
    const auto held = [](const fs::path& path) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd == -1) return -1;
      const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
      ::close(fd);
      return locked == 0 ? 0 : 1;
    };
    seen.name = fs::exists(fs::symlink_status(folder / name)) ? 1 + held(folder / name) : 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!platform::IsTemporaryFileName(entry.path().filename().string())) continue;
      (held(entry.path()) == 1 ? seen.held_temporary : seen.free_temporary) = true;
    }
    _exit(write(fds[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
  }
  close(fds[1]);
  Seen seen;
  if (read(fds[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen = Seen{};
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return seen;
}

struct Between {
  fs::path folder;
  std::string name;
  Seen seen;
  bool take_name = false;  // makes an entry of the name before the link
};
void LookBetween(void* context) {
  auto* between = static_cast<Between*>(context);
  between->seen = LookFromAnotherProcess(between->folder, between->name);
  if (between->take_name) std::ofstream(between->folder / between->name) << "another's";
}

// Made unnamed (or under a held temporary name) and locked, written and
// synced, then linked in: a second process that steps in between the two
// finds nothing under the name and no temporary file it could take; once
// linked, the file is whole and still held.
TEST_F(FilesTest, AFileMadeWholeIsNeverSeenUnderItsNameUnlockedOrIncomplete) {
  for (const bool named_temporary : {false, true}) {
    SCOPED_TRACE(named_temporary ? "under a temporary name" : "unnamed");
    const std::string name = named_temporary ? ".t2.QBT" : ".t1.QBT";
    Between between{dir_, name, Seen{}, false};
    platform::CreateStepsForTesting steps;
    steps.named_temporary = named_temporary;
    steps.before_link = LookBetween;
    steps.context = &between;
    platform::FileHandle handle = platform::kInvalidFileHandle;
    ASSERT_EQ(platform::CreateFileWhole(dir_.string(), name, "whole bytes", handle, &steps), 0);
    EXPECT_EQ(between.seen.name, 0);
    EXPECT_EQ(between.seen.held_temporary, named_temporary);
    EXPECT_FALSE(between.seen.free_temporary);
    const Seen after = LookFromAnotherProcess(dir_, name);
    EXPECT_EQ(after.name, 2) << "linked in, and still held";
    EXPECT_FALSE(after.held_temporary || after.free_temporary) << "no temporary file left";
    EXPECT_EQ(OnDisk(name), "whole bytes");
    size_t done = 0;
    ASSERT_EQ(platform::WriteFile(handle, "W", 1, done), 0);  // from position 0
    platform::CloseFile(handle);
    EXPECT_EQ(OnDisk(name), "Whole bytes");
  }
}

// The name is never replaced, in any spelling and whatever takes it (a
// file, a dangling link, an entry made while the file was being written),
// and a failed make leaves nothing behind.
TEST_F(FilesTest, AFileMadeWholeNeverReplacesAnythingAndLeavesNothingWhenRefused) {
  fs::create_directory(dir_ / "outside");
  { std::ofstream(dir_ / "Taken") << "a user's"; }
  fs::create_symlink(dir_ / "outside" / "made", dir_ / "dangling");
  platform::FileHandle handle = platform::kInvalidFileHandle;
  for (const char* name : {"taken", "dangling"}) {
    EXPECT_EQ(platform::CreateFileWhole(dir_.string(), name, "x", handle),
              platform::kErrorAlreadyExists)
        << name;
    EXPECT_EQ(handle, platform::kInvalidFileHandle);
  }
  EXPECT_EQ(platform::CreateFileWhole(dir_.string(), "sub/x", "x", handle),
            platform::kErrorInvalidName);
  EXPECT_EQ(platform::CreateFileWhole((dir_ / "none").string(), "x", "x", handle),
            platform::kErrorPathNotFound);
  for (const bool named_temporary : {false, true}) {
    Between between{dir_, "late", Seen{}, true};
    platform::CreateStepsForTesting steps;
    steps.named_temporary = named_temporary;
    steps.before_link = LookBetween;
    steps.context = &between;
    EXPECT_EQ(platform::CreateFileWhole(dir_.string(), "late", "mine", handle, &steps),
              platform::kErrorAlreadyExists);
    EXPECT_EQ(OnDisk("late"), "another's");
    fs::remove(dir_ / "late");
  }
  EXPECT_EQ(OnDisk("Taken"), "a user's");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "made"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Taken", "dangling", "outside"}));
  EXPECT_TRUE(platform::IsTemporaryFileName(".qbnew-0123456789abcdef"));
  EXPECT_FALSE(platform::IsTemporaryFileName(".qbnew-0123456789ABCDEF"));
  EXPECT_FALSE(platform::IsTemporaryFileName(".qbnew-12"));
}

// What an unnamed temporary file's descriptor names: "<folder>/#<inode>
// (deleted)".
static std::string LinkOf(platform::FileHandle handle) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(handle), error).string();
}

TEST_F(FilesTest, AnUnnamedTemporaryFileLeavesNoNameInItsFolderOrAnywhere) {
  ASSERT_EQ(platform::OpenUnnamedTempFile(dir_.string() + "/", handle_), 0);
  EXPECT_EQ(LinkOf(handle_).rfind(fs::canonical(dir_).string() + "/#", 0), 0u) << LinkOf(handle_);
  struct stat st {};
  ASSERT_EQ(fstat(handle_, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_empty(dir_));
  Write("spilled bytes");
  EXPECT_EQ(Seek(8, platform::SeekOrigin::kBegin), 8);
  EXPECT_EQ(Read(100), "bytes");
  EXPECT_EQ(platform::CloseFile(handle_), 0);
  handle_ = platform::kInvalidFileHandle;
  EXPECT_TRUE(fs::is_empty(dir_));

  // A folder that is gone: the system's temporary folder takes the file.
  ASSERT_EQ(platform::OpenUnnamedTempFile((dir_ / "gone").string(), handle_), 0);
  EXPECT_EQ(LinkOf(handle_).find(dir_.string()), std::string::npos) << LinkOf(handle_);
  Write("x");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}
