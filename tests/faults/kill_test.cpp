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

#include "tests/faults/fault_support.h"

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

TEST(KillTest, FailSafeCommitsSurviveSIGKILLAtAnyMoment) {
  const std::filesystem::path folder = FreshFolder("kill");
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
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qbfaults
