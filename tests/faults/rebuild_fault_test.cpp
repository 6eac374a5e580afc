// I/O errors in a reindex: for every write-side call n of a reindex of the
// rows table, the n-th call fails once (EIO). Wherever it falls (building
// the tree aside, exchanging the entries, freeing the old tree, writing
// the rebuild's mark) the reindex must not answer success, and the next
// open of the table (its folder's recovery) must leave the file as the
// format has it, read by a reader of its own: the rebuild entry clear, the
// nodes numbered for their index, the counts those of the trees, freed
// blocks on the free chain only; the records and every index as before,
// and no journal or mark left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"
#include "tests/support/index_file_reader.h"
#include "tests/support/scratch_folder.h"

namespace qbfaults {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kRows = 250;  // a tree of two levels for index ByA

class RebuildFaultTest : public testing::Test {
 protected:
  // The rows table with |kRows| rows, some deleted, built once; each case
  // starts from a copy of it.
  void SetUp() override {
    RowsEngine rows(template_, true);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    ASSERT_EQ(rows.Fill(kRows, 5, 9, content_), kqbResSuccess);
  }
  void Fresh() {
    scratch_.Clear();
    for (const auto& entry : fs::directory_iterator(template_)) {
      fs::copy_file(entry.path(), folder_ / entry.path().filename());
    }
  }
  // Files a reindex makes for the time it runs.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".QBT") || name.ends_with(".QB$")) found.push_back(name);
    }
    return found;
  }

  const qbtest::ScratchFolder template_scratch_{"reindex_template",
                                                qbtest::ScratchFolder::Place::kMemory};
  const fs::path template_ = template_scratch_.path();
  const qbtest::ScratchFolder scratch_{"reindex", qbtest::ScratchFolder::Place::kMemory};
  const fs::path folder_ = scratch_.path();
  Content content_;
};

TEST_F(RebuildFaultTest, EveryFailedCallOfAReindexIsReportedAndTheNextOpenLeavesTheFileSound) {
  int64_t calls = 0;
  {
    Fresh();
    RowsEngine rows(folder_, false);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    rows.CloseCursors();
    FaultSeam seam;
    seam.Count();
    ASSERT_EQ(RunRebuild(rows, Rebuild::kReindex), kqbResSuccess);
    calls = seam.Calls();
  }
  ASSERT_GT(calls, 0);
  std::vector<std::string> faults;  // what went wrong, one line a case
  int32_t left_unsound = 0;         // cases whose file the failure left as the format has it not
  for (int64_t n = 1; n <= calls; ++n) {
    std::string wrong;
    Fresh();
    {
      RowsEngine rows(folder_, false);
      ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
      rows.CloseCursors();
      FaultSeam seam;
      seam.Fail(n, FaultKind::kIO, FaultMode::kOnce);
      const TqbResult result = RunRebuild(rows, Rebuild::kReindex);
      if (!seam.Fired()) wrong += "no call failed; ";
      if (result == kqbResSuccess) wrong += "answered success; ";
    }
    if (!qbtest::CheckIndexStructures(folder_ / "rows.QBD", kRowsIndexCount).empty()) {
      ++left_unsound;
    }
    {
      // The next open: the folder's recovery first.
      RowsEngine rows(folder_, false);
      if (rows.OpenResult() != kqbResSuccess) {
        wrong += "the next open answered " + std::to_string(rows.OpenResult()) + "; ";
      } else {
        Content read;
        if (rows.ReadAll(read) != kqbResSuccess || read != content_) {
          wrong += "the records read back differ; ";
        }
      }
    }
    const CheckResult check = CheckTable(folder_, kRowsTable);
    if (!check.Sound()) wrong += "unsound: " + check.Describe();
    if (check.content != content_) wrong += "the content differs; ";
    const std::vector<std::string> problems =
        qbtest::CheckEveryBlock(folder_ / "rows.QBD", kRowsIndexCount, RowsLayout());
    if (!problems.empty()) wrong += qbtest::JoinProblems(problems);
    if (!Leftovers().empty()) wrong += "left " + Leftovers().front() + "; ";
    if (!wrong.empty()) faults.push_back("call " + std::to_string(n) + ": " + wrong);
  }
  std::printf(
      "reindex: %lld write-side calls, each failed once; %d left the file for the next open to "
      "put right; %zu went wrong\n",
      static_cast<long long>(calls), left_unsound, faults.size());
  for (size_t i = 0; i < faults.size() && i < 12; ++i) ADD_FAILURE() << faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " cases went wrong";
}

}  // namespace
}  // namespace qbfaults
