// The guards of a writable file mapping: the protection key that makes a
// stray write fault, and the copy that reports a fault instead of dying.
// Copies run with each guard the machine can give: with no guard always,
// with the protection key where the processor has them.
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/mapped_memory.h"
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

// A file of |size| bytes 'a' made by one write (which the page cache may
// hold in folios of up to 2 MB), or page by page (folios of one page).
void MakeFile(const fs::path& path, size_t size, bool page_by_page) {
  const size_t page = platform::FileMapping::PageSize();
  std::ofstream out(path, std::ios::binary);
  if (!page_by_page) {
    out << std::string(size, 'a');
    return;
  }
  out.rdbuf()->pubsetbuf(nullptr, 0);  // each page a write of its own
  for (size_t at = 0; at < size; at += page) out << std::string(page, 'a');
}

// However large the page cache's folios (a fault maps the whole folio),
// the pages copied into stay resident up to the budget and a folio: the
// copies go in an order that faults a folio of its own each time.
TEST_F(FileMappingTest, PagesCopiedIntoAreGivenBackWhateverTheSizeOfTheFolios) {
  const size_t largest_folio = page_ * (page_ / 8);  // one page table's reach
  const size_t bound = platform::FileMapping::kResidentBudget + largest_folio;
  const size_t pages = 2 * bound / page_;
  size_t stride = largest_folio / page_ + 1;
  while (std::gcd(stride, pages) != 1) ++stride;
  const fs::path big = scratch_ / "big";
  MakeFile(big, pages * page_, false);
  const int fd = ::open(big.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    platform::FileMapping mapping;
    mapping.SetGuard(Guard::kNoneForTesting);
    ASSERT_TRUE(mapping.Reserve(fd, pages * page_));
    size_t most = 0;
    for (size_t i = 0; i < pages; ++i) {
      const size_t p = i * stride % pages;
      ASSERT_TRUE(mapping.Copy(p * page_, std::string(page_, 'b').data(), page_));
      if (i % 8 == 0) most = std::max(most, qbtest::ResidentBytesOfMappings(big));
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, bound);
  }
  ::close(fd);
  std::ifstream in(big, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) ==
              std::string(pages * page_, 'b'));
}

// A mapping is wasteful once the copies up to a give-back brought in more
// than a large fault per page, or were too few per page to pay for its
// fault, and only then: compared with the real measure, for a file in
// folios of a page and one that may be in large folios, with pages copied
// into once or enough times (in an order that faults a folio of its own
// each time, until the mapping gives its pages back).
TEST_F(FileMappingTest, CopiesThatCostMoreThanTheySaveMakeTheMappingWasteful) {
  constexpr size_t kEnough = 2 * platform::FileMapping::kLeastCopiesPerPage;
  const size_t largest_folio = page_ * (page_ / 8);
  const size_t pages = 2 * (platform::FileMapping::kResidentBudget + largest_folio) / page_;
  size_t stride = largest_folio / page_ + 1;
  while (std::gcd(stride, pages) != 1) ++stride;
  struct Case {
    bool page_by_page;
    size_t copies_per_page;
  };
  for (const Case c : {Case{true, kEnough}, Case{false, kEnough}, Case{true, 1}}) {
    SCOPED_TRACE(testing::Message() << (c.page_by_page ? "made page by page" : "made by one write")
                                    << ", copies per page " << c.copies_per_page);
    const fs::path file = scratch_ / (c.page_by_page ? "small" : "large");
    MakeFile(file, pages * page_, c.page_by_page);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    platform::FileMapping mapping;
    mapping.SetGuard(Guard::kNoneForTesting);
    ASSERT_TRUE(mapping.Reserve(fd, pages * page_));
    size_t most = 0;   // the most resident before the give-back
    size_t fresh = 0;  // the pages copied into then
    for (size_t i = 0; i < pages; ++i) {
      for (size_t copy = 0; copy < c.copies_per_page; ++copy) {
        ASSERT_TRUE(mapping.Copy(i * stride % pages * page_, "x", 1));
      }
      const size_t resident = qbtest::ResidentBytesOfMappings(file);
      if (resident < most) break;  // given back
      most = resident;
      fresh = i + 1;
    }
    ASSERT_LT(fresh, pages);  // a give-back came
    EXPECT_EQ(mapping.Wasteful(), most > fresh * platform::FileMapping::kLargeFault ||
                                      c.copies_per_page < kEnough / 2);
    if (c.page_by_page && c.copies_per_page >= kEnough) {
      EXPECT_FALSE(mapping.Wasteful());
    }
    mapping.Unmap();
    ::close(fd);
  }
}

}  // namespace
