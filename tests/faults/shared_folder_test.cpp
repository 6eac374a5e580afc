// Two processes on one folder, each with an engine of its own: fail-safe
// transactions on two tables of the folder run at once, though each
// process numbers its databases alike (the journals take names no other
// entry of the folder has), and both commit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/faults/fault_support.h"
#include "tests/support/scratch_folder.h"

namespace qbfaults {
namespace {

constexpr const char* kOrders = "orders";

// Reads a number from |fd|; False when none comes.
bool Await(int fd, uint32_t& value) {
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}
void Signal(int fd, uint32_t value = 0) {
  if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(9);
}

TEST(SharedFolderTest, FailSafeTransactionsOfTwoProcessesRunAtOnce) {
  const qbtest::ScratchFolder scratch("shared_folder", qbtest::ScratchFolder::Place::kMemory);
  const std::filesystem::path folder = scratch.path();
  {
    RowsEngine rows(folder, true);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    RowsEngine orders(folder, true, kOrders);
    ASSERT_EQ(orders.OpenResult(), kqbResSuccess);
  }
  int started[2];
  int go[2];
  ASSERT_EQ(pipe(started), 0);
  ASSERT_EQ(pipe(go), 0);
  std::fflush(nullptr);
  // Forked before either makes its engine: both number their databases
  // alike.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RowsEngine rows(folder, false);
    uint32_t transaction = 0;
    if (rows.OpenResult() != 0 ||
        rows.Engine().StartTransaction(rows.Database(), true, transaction) != 0 ||
        rows.Insert(MakeRow(1)) != 0) {
      _exit(3);
    }
    Signal(started[1], rows.Database());
    uint32_t ignored = 0;
    if (!Await(go[0], ignored)) _exit(4);
    _exit(rows.Engine().TransactionCommit(transaction) == 0 ? 0 : 5);
  }
  uint32_t child_database = 0;
  ASSERT_TRUE(Await(started[0], child_database)) << "the child's transaction did not start";
  {
    RowsEngine orders(folder, false, kOrders);
    ASSERT_EQ(orders.OpenResult(), kqbResSuccess);
    EXPECT_EQ(orders.Database(), child_database) << "the processes number their databases alike";
    uint32_t transaction = 0;
    const TqbResult started_here =
        orders.Engine().StartTransaction(orders.Database(), true, transaction);
    EXPECT_EQ(started_here, kqbResSuccess);
    if (started_here == kqbResSuccess) {
      EXPECT_EQ(orders.Insert(MakeRow(2)), kqbResSuccess);
      Signal(go[1]);
      EXPECT_EQ(orders.Engine().TransactionCommit(transaction), kqbResSuccess);
    } else {
      Signal(go[1]);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* table : {kRowsTable, kOrders}) {
    RowsEngine reader(folder, false, table);
    ASSERT_EQ(reader.OpenResult(), kqbResSuccess) << table;
    Content content;
    ASSERT_EQ(reader.ReadAll(content), kqbResSuccess);
    EXPECT_EQ(content.size(), 1u) << table;
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".QB$") << entry.path();
  }
}

}  // namespace
}  // namespace qbfaults
