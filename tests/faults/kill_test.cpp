// A real crash, many times: a child process runs fail-safe transactions one
// after the other and reports each commit that answered 0 through a pipe;
// the parent kills it with SIGKILL at a random moment, then recovers the
// folder and checks the table (as the engine does at its next open): it must
// be sound and hold every acknowledged commit, and of the commit in flight
// all or nothing. The rounds are bounded and run on one folder, each child
// going on from what the last one left.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"
#include "tests/support/index_file_reader.h"
#include "tests/support/scratch_folder.h"

namespace qbfaults {
namespace {

constexpr int32_t kRounds = 24;
constexpr int32_t kKeptId = 1;        // modified by every transaction
constexpr int32_t kFirstNewId = 100;  // transaction n inserts kFirstNewId + n

// The content after |n| transactions.
Content AfterTransactions(int32_t n) {
  Content content;
  content[kKeptId] = MakeRow(kKeptId, n);
  for (int32_t i = 1; i <= n; ++i) content[kFirstNewId + i] = MakeRow(kFirstNewId + i);
  return content;
}

// The child: transactions |from| + 1, |from| + 2, ... each fail-safe,
// inserting one row and rewriting another; after each commit that answers
// 0 its number goes to |ack|. Never returns.
[[noreturn]] void RunCommits(const std::filesystem::path& folder, int32_t from, int ack) {
  RowsEngine rows(folder, false);
  if (rows.OpenResult() != kqbResSuccess) _exit(3);
  for (int32_t n = from + 1; n <= from + 100000; ++n) {
    uint32_t transaction = 0;
    if (rows.Engine().StartTransaction(rows.Database(), true, transaction) != 0 ||
        rows.Insert(MakeRow(kFirstNewId + n)) != 0 || rows.Modify(MakeRow(kKeptId, n)) != 0 ||
        rows.Engine().TransactionCommit(transaction) != 0) {
      _exit(4);
    }
    if (write(ack, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(5);
  }
  _exit(0);
}

// The acknowledgements that arrive on |fd| within |timeout_ms|: the last
// number read (|last| unchanged when none), stopping after |wanted| of
// them (0: until the pipe is empty and closed). False on a time-out.
bool ReadAcks(int fd, int32_t& last, int32_t wanted, int timeout_ms) {
  int32_t got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0) return false;
    int32_t n = 0;
    const ssize_t r = read(fd, &n, sizeof n);
    if (r == 0) return true;  // the child has gone and everything is read
    if (r != static_cast<ssize_t>(sizeof n)) return false;
    last = n;
    if (wanted > 0 && ++got == wanted) return true;
  }
}

// Crash rules 5 and 6 (server/storage/buffer_manager.h).
TEST(KillTest, FailSafeCommitsSurviveSIGKILLAtAnyMoment) {
  // Removed by this process only, after every child has gone.
  const qbtest::ScratchFolder scratch("kill", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path folder = scratch.path();
  {
    RowsEngine rows(folder, true);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    ASSERT_EQ(rows.Insert(MakeRow(kKeptId, 0)), kqbResSuccess);
  }
  std::mt19937 random(41);
  int32_t acknowledged = 0;  // the transactions acknowledged so far
  int32_t in_flight_landed = 0;
  int32_t journals_forward = 0;
  int32_t journals_back = 0;
  for (int32_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      RunCommits(folder, acknowledged, fds[1]);
    }
    close(fds[1]);
    // A few commits first, then a moment anywhere inside the next ones.
    int32_t last = acknowledged;
    const bool started = ReadAcks(fds[0], last, 1 + static_cast<int32_t>(random() % 3), 20000);
    usleep(static_cast<useconds_t>(random() % 1500));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "the child acknowledged no commit";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself: " << status;
    ASSERT_TRUE(ReadAcks(fds[0], last, 0, 20000));
    close(fds[0]);
    ASSERT_GT(last, acknowledged);
    acknowledged = last;

    const CheckResult check = CheckTable(folder, kRowsTable);
    journals_forward += check.recovery.journals_rolled_forward;
    journals_back += check.recovery.journals_rolled_back;
    ASSERT_TRUE(check.Sound()) << check.Describe();
    if (check.content == AfterTransactions(acknowledged + 1)) {
      // Killed after the commit point but before the acknowledgement.
      ++in_flight_landed;
      ++acknowledged;
    } else {
      ASSERT_EQ(check.content, AfterTransactions(acknowledged))
          << check.content.size() << " rows after " << acknowledged << " acknowledged commits";
    }
  }
  std::printf(
      "kill: %d rounds, %d commits; journals read back: %d rolled forward, %d rolled back; "
      "unacknowledged commits found whole: %d\n",
      kRounds, acknowledged, journals_forward, journals_back, in_flight_landed);
}

// ---- Rebuilds killed ------------------------------------------------------------------
//
// A child process rebuilds the rows table (a reindex of "ByA", a pack or a
// restructure into the same structure) and is killed with SIGKILL at a
// random moment of it: either at a random write-side call of the storage
// (the seam's kill mode) or after a random delay. Each time the table must
// open through the engine with its records, every index complete and
// agreeing with them, the file as the format has it (the rebuild entry of
// its index header clear: the open's recovery frees a tree that a reindex
// cut off left there), and nothing of a temporary table left behind.

constexpr int32_t kRebuildRows = 120;
constexpr int32_t kRebuildRounds = 10;

// The child: one rebuild of |kind|, killed at write-side call |kill_at| (0:
// not by the seam). Ends with 0 when the rebuild ran to its end.
[[noreturn]] void RebuildChild(const std::filesystem::path& folder, Rebuild kind, int64_t kill_at) {
  RowsEngine rows(folder, false);
  if (rows.OpenResult() != kqbResSuccess) _exit(3);
  rows.CloseCursors();  // a rebuild opens the table exclusively
  FaultSeam seam;
  if (kill_at > 0) seam.Kill(kill_at); else seam.Count();
  if (RunRebuild(rows, kind) != kqbResSuccess) _exit(4);
  _exit(0);
}

// The write-side calls of one whole rebuild of |kind|, counted in a child.
int64_t CallsOfRebuild(const std::filesystem::path& folder, Rebuild kind) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RowsEngine rows(folder, false);
    rows.CloseCursors();
    FaultSeam seam;
    seam.Count();
    const bool ok = RunRebuild(rows, kind) == kqbResSuccess;
    const int64_t calls = ok ? seam.Calls() : 0;
    _exit(write(fds[1], &calls, sizeof calls) == static_cast<ssize_t>(sizeof calls) ? 0 : 5);
  }
  close(fds[1]);
  int64_t calls = 0;
  if (read(fds[0], &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls)) calls = 0;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return calls;
}

// Files of |folder| that a rebuild makes for the time it runs.
std::vector<std::string> RebuildLeftovers(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_PACK") != std::string::npos || name.find("_REST") != std::string::npos ||
        name.ends_with(".QBT") || name.ends_with(".QB!") || name.ends_with(".QB$")) {
      found.push_back(name);
    }
  }
  return found;
}

// Builds the rows table of a rebuild in |folder| (|kRebuildRows| rows, some
// deleted); |content| becomes what it holds.
void BuildRebuildRows(const std::filesystem::path& folder, Content& content) {
  RowsEngine rows(folder, true);
  ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
  ASSERT_EQ(rows.Fill(kRebuildRows, 3, 7, content), kqbResSuccess);
}

TEST(KillTest, RebuildsSurviveSIGKILLAtAnyMoment) {
  // Removed by this process only, after every child has gone.
  const qbtest::ScratchFolder scratch("kill_rebuild", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path folder = scratch.path();
  Content content;
  ASSERT_NO_FATAL_FAILURE(BuildRebuildRows(folder, content));
  std::mt19937 random(47);
  for (const Rebuild kind : {Rebuild::kReindex, Rebuild::kPack, Rebuild::kRestructure}) {
    const char* name = kind == Rebuild::kReindex ? "reindex"
                       : kind == Rebuild::kPack  ? "pack"
                                                 : "restructure";
    SCOPED_TRACE(name);
    const int64_t calls = CallsOfRebuild(folder, kind);
    ASSERT_GT(calls, 0) << "a whole rebuild failed";
    int32_t killed = 0;
    for (int32_t round = 1; round <= kRebuildRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Odd rounds: at a write-side call; even rounds: after a delay.
      const int64_t kill_at = round % 2 == 1 ? 1 + static_cast<int64_t>(random() % calls) : 0;
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) RebuildChild(folder, kind, kill_at);
      if (kill_at == 0) {
        usleep(static_cast<useconds_t>(random() % 30000));
        kill(child, SIGKILL);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << "the child failed: " << status;
      if (WIFSIGNALED(status)) ++killed;

      // The engine's own open first (its recovery), then the check of every
      // index against the records.
      {
        RowsEngine rows(folder, false);
        ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
        Content read;
        ASSERT_EQ(rows.ReadAll(read), kqbResSuccess);
        ASSERT_EQ(read, content);
      }
      const CheckResult check = CheckTable(folder, kRowsTable);
      ASSERT_TRUE(check.Sound()) << check.Describe();
      ASSERT_EQ(check.content, content);
      ASSERT_EQ(RebuildLeftovers(folder), std::vector<std::string>{});
      // Read by a reader of its own: the rebuild entry clear, every node
      // numbered for its index, the counts those of the trees, every block
      // in a structure.
      const std::vector<std::string> problems =
          qbtest::CheckEveryBlock(folder / "rows.QBD", kRowsIndexCount, RowsLayout());
      ASSERT_TRUE(problems.empty()) << qbtest::JoinProblems(problems);
    }
    EXPECT_GT(killed, 0);
    std::printf("kill: %s, %d rounds, %d killed part-way (%lld write-side calls a rebuild)\n",
                name, kRebuildRounds, killed, static_cast<long long>(calls));
  }
}

// A rebuild killed at each of its write-side calls in turn (a reindex's
// partial commit may write its header before the nodes it took off the free
// chain are linked into the tree aside; a pack's or restructure's swap may
// be cut anywhere): the next open of the table, by the engine, leaves every
// block of the file in a structure (a tree, the free chain, the records, the
// BLOBs, the dictionary), read by a reader of its own, with the records and
// every index as before and nothing of the rebuild left in the folder.
TEST(KillTest, ARebuildKilledAtEveryStepLeavesEveryBlockInAStructure) {
  const qbtest::ScratchFolder template_scratch("kill_each_template",
                                               qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path template_folder = template_scratch.path();
  Content content;
  ASSERT_NO_FATAL_FAILURE(BuildRebuildRows(template_folder, content));
  const qbtest::ScratchFolder scratch("kill_each", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path folder = scratch.path();
  const auto fresh = [&] {
    scratch.Clear();
    for (const auto& entry : std::filesystem::directory_iterator(template_folder)) {
      std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
    }
  };
  for (const Rebuild kind : {Rebuild::kReindex, Rebuild::kPack, Rebuild::kRestructure}) {
    const char* name = kind == Rebuild::kReindex ? "reindex"
                       : kind == Rebuild::kPack  ? "pack"
                                                 : "restructure";
    SCOPED_TRACE(name);
    fresh();
    const int64_t calls = CallsOfRebuild(folder, kind);
    ASSERT_GT(calls, 0) << "a whole rebuild failed";
    std::vector<std::string> faults;
    for (int64_t kill_at = 1; kill_at <= calls; ++kill_at) {
      fresh();
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) RebuildChild(folder, kind, kill_at);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "call " << kill_at;
      std::string wrong;
      {
        RowsEngine rows(folder, false);
        Content read;
        if (rows.OpenResult() != kqbResSuccess) {
          wrong += "the open answered " + std::to_string(rows.OpenResult()) + "; ";
        } else if (rows.ReadAll(read) != kqbResSuccess || read != content) {
          wrong += "the records read back differ; ";
        }
      }
      const std::vector<std::string> problems =
          qbtest::CheckEveryBlock(folder / "rows.QBD", kRowsIndexCount, RowsLayout());
      if (!problems.empty()) wrong += qbtest::JoinProblems(problems);
      const CheckResult check = CheckTable(folder, kRowsTable);
      if (!check.Sound()) wrong += "unsound: " + check.Describe();
      if (!RebuildLeftovers(folder).empty()) wrong += "left " + RebuildLeftovers(folder).front();
      if (!wrong.empty())
        faults.push_back("killed at call " + std::to_string(kill_at) + ": " + wrong);
    }
    std::printf("kill: a %s killed at each of its %lld write-side calls; %zu went wrong\n", name,
                static_cast<long long>(calls), faults.size());
    for (size_t i = 0; i < faults.size() && i < 12; ++i) ADD_FAILURE() << faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " cases went wrong";
  }
}

// A reindex killed half-way, its folder then copied elsewhere (a backup
// put back, a move to another disk: every file a new identity, so the
// reindex's mark names none of them): the open of the table in the copy,
// by the engine, frees the tree left in the rebuild entry and what the
// reindex took, on the evidence of the file itself.
TEST(KillTest, AReindexKilledInAFolderCopiedElsewhereIsPutRightByTheOpen) {
  const qbtest::ScratchFolder scratch("kill_copied", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path folder = scratch.path();
  Content content;
  ASSERT_NO_FATAL_FAILURE(BuildRebuildRows(folder, content));
  const int64_t calls = CallsOfRebuild(folder, Rebuild::kReindex);
  ASSERT_GT(calls, 4);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RebuildChild(folder, Rebuild::kReindex, calls / 2);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const qbtest::ScratchFolder copy_scratch("kill_copy", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path copy = copy_scratch.path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::copy_file(entry.path(), copy / entry.path().filename());
  }
  const std::vector<std::string> before =
      qbtest::CheckEveryBlock(copy / "rows.QBD", kRowsIndexCount, RowsLayout());
  ASSERT_FALSE(before.empty()) << "the reindex was killed before it built anything aside";
  {
    RowsEngine rows(copy, false);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    Content read;
    ASSERT_EQ(rows.ReadAll(read), kqbResSuccess);
    EXPECT_EQ(read, content);
  }
  const std::vector<std::string> problems =
      qbtest::CheckEveryBlock(copy / "rows.QBD", kRowsIndexCount, RowsLayout());
  EXPECT_TRUE(problems.empty()) << qbtest::JoinProblems(problems);
  EXPECT_EQ(RebuildLeftovers(copy), std::vector<std::string>{});
}

}  // namespace
}  // namespace qbfaults
