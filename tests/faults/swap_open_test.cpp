// Two processes on one folder: a child packs, restructures and reindexes the
// rows table again and again while the parent opens and closes it. Every
// open answers 0 or that the table is in use (0x3C01: another process holds
// it, or swaps its files and did not finish within the wait), never that
// the table does not exist, also while a swap has moved the old data file
// away and not yet the new one into its place. The loops are bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/faults/fault_support.h"
#include "tests/support/scratch_folder.h"

namespace qbfaults {
namespace {

constexpr int32_t kRows = 60;
constexpr int32_t kRebuilds = 45;    // the child's rebuilds that ran to their end
constexpr int32_t kAttempts = 3000;  // the child's tries at most
constexpr int32_t kOpens = 200000;   // the parent's opens at most

// The child: rebuilds (pack, restructure, reindex in turn) until |kRebuilds|
// ended with 0 or |kAttempts| were tried; a rebuild that finds the table in
// the parent's hands is tried again. Ends with 0 when every rebuild it ran
// ended with 0 or in-use.
[[noreturn]] void RebuildInALoop(const std::filesystem::path& folder) {
  // The parent may hold the table just then.
  std::unique_ptr<RowsEngine> engine;
  for (int32_t attempt = 0; attempt < kAttempts && engine == nullptr; ++attempt) {
    engine = std::make_unique<RowsEngine>(folder, false);
    if (engine->OpenResult() != kqbResSuccess) engine.reset();
  }
  if (engine == nullptr) _exit(3);
  RowsEngine& rows = *engine;
  rows.CloseCursors();
  int32_t done = 0;
  for (int32_t attempt = 0; attempt < kAttempts && done < kRebuilds; ++attempt) {
    const Rebuild kind = done % 3 == 0 ? Rebuild::kPack
                         : done % 3 == 1 ? Rebuild::kRestructure
                                         : Rebuild::kReindex;
    const TqbResult result = RunRebuild(rows, kind);
    if (result == kqbResSuccess) {
      ++done;
    } else if (result != kqbResSrFileOpen) {
      std::fprintf(stderr, "rebuild answered %d\n", result);
      _exit(4);
    }
  }
  _exit(done > 0 ? 0 : 5);
}

TEST(SwapOpenTest, AnOpenDuringAnotherProcesssSwapNeverFindsNoTable) {
  const qbtest::ScratchFolder scratch("swap_open", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path folder = scratch.path();
  {
    RowsEngine rows(folder, true);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    for (int32_t id = 1; id <= kRows; ++id) ASSERT_EQ(rows.Insert(MakeRow(id)), kqbResSuccess);
  }
  TqbServerEngine engine;
  uint32_t hash = 0;
  ASSERT_EQ(engine.AttachServer(1, "opener", "", hash), kqbResSuccess);
  uint32_t database = 0;
  ASSERT_EQ(engine.DatabaseOpenNoAlias(1, folder.string(), kqbOpenReadWrite, kqbShareShared,
                                       database),
            kqbResSuccess);

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RebuildInALoop(folder);
  std::map<TqbResult, int32_t> answers;
  int status = 0;
  bool ended = false;
  for (int32_t i = 0; i < kOpens && !ended; ++i) {
    uint32_t cursor = 0;
    const TqbResult result = engine.OpenTable(database, kRowsTable, "", 0, kqbOpenReadWrite,
                                              kqbShareShared, nullptr, cursor);
    ++answers[result];
    if (result == kqbResSuccess) {
      EXPECT_EQ(engine.CursorClose(cursor), kqbResSuccess);
    }
    ended = waitpid(child, &status, WNOHANG) == child;
  }
  if (!ended) {
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(ended) << "the child did not end within the parent's opens";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
  std::string seen;
  for (const auto& [result, count] : answers) {
    seen += std::to_string(result) + ": " + std::to_string(count) + "; ";
  }
  std::printf("swap and open: %s\n", seen.c_str());
  EXPECT_EQ(answers.count(kqbResNoSuchTable), 0u) << seen;
  for (const auto& [result, count] : answers) {
    EXPECT_TRUE(result == kqbResSuccess || result == kqbResSrFileOpen) << result << " " << count;
  }
  EXPECT_GT(answers[kqbResSuccess], 0) << seen;

  // The table is whole, its files as the rebuilds left them.
  const CheckResult check = CheckTable(folder, kRowsTable);
  EXPECT_TRUE(check.Sound()) << check.Describe();
  EXPECT_EQ(check.content.size(), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace qbfaults
