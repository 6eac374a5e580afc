// Crash simulation: the writes of an operation are cut at the k-th write
// (that write and every write and sync after it never reach the files, as
// after a power loss), for every k; then the table is opened afresh and
// checked. For each operation kind the test prints how many cut points
// leave the table unopenable, structurally broken, or sound with torn
// content (neither the content of before nor of after the operation).
//
// A plain change (autocommit, or a transaction without journal) writes its
// pages in place with no journal: a cut between two of its writes may leave
// any mix of them, and the figures document that. The engine does not
// replay a fail-safe journal when it opens a table, so a cut after the
// journal is complete leaves the same mix; a cut before the table's first
// write (while the journal is written) must leave the table as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/faults/fault_support.h"

namespace qbfaults {
namespace {

constexpr int32_t kBaseRows = 6;
constexpr int32_t kNewId = 100;
constexpr int32_t kModifiedId = 3;

enum class Op { kInsert, kModifyMemo, kFailSafeCommit };

struct Figures {
  int32_t cuts = 0;
  int32_t unopenable = 0;
  int32_t broken = 0;
  int32_t torn = 0;
  int32_t before = 0;
  int32_t after = 0;
};

class CrashTest : public testing::Test {
 protected:
  void SetUp() override { folder_ = FreshFolder("crash"); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void Fresh() {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    RowsEngine rows(folder_, true);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    for (int32_t id = 1; id <= kBaseRows; ++id) ASSERT_EQ(rows.Insert(MakeRow(id)), 0);
  }

  // Runs |op| on a fresh table, |arm| setting the seam just before it;
  // the engine then goes (its shutdown writes cut as well).
  template <typename Arm>
  void RunOp(Op op, Arm arm) {
    Fresh();
    RowsEngine rows(folder_, false);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    uint32_t transaction = 0;
    if (op == Op::kFailSafeCommit) {
      ASSERT_EQ(rows.Engine().StartTransaction(rows.Database(), true, transaction), 0);
      ASSERT_EQ(rows.Insert(MakeRow(kNewId)), 0);
      ASSERT_EQ(rows.Modify(MakeRow(kModifiedId, 1)), 0);
    }
    arm();
    switch (op) {
      case Op::kInsert:
        rows.Insert(MakeRow(kNewId));
        break;
      case Op::kModifyMemo:
        rows.Modify(MakeRow(kModifiedId, 1));
        break;
      case Op::kFailSafeCommit:
        rows.Engine().TransactionCommit(transaction);
        break;
    }
  }

  Content Before() const {
    Content content;
    for (int32_t id = 1; id <= kBaseRows; ++id) content[id] = MakeRow(id);
    return content;
  }
  Content After(Op op) const {
    Content content = Before();
    if (op != Op::kModifyMemo) content[kNewId] = MakeRow(kNewId);
    if (op != Op::kInsert) content[kModifiedId] = MakeRow(kModifiedId, 1);
    return content;
  }

  std::filesystem::path folder_;
};

TEST_F(CrashTest, CutsAtEveryWriteOfEachOperationKind) {
  struct Kind {
    const char* name;
    Op op;
  };
  for (const Kind& kind : {Kind{"insert (autocommit)", Op::kInsert},
                           Kind{"modify with memo (plain transaction)", Op::kModifyMemo},
                           Kind{"fail-safe commit", Op::kFailSafeCommit}}) {
    SCOPED_TRACE(kind.name);
    // The writes of the operation, and where the table files' writes start.
    int64_t writes = 0;
    int64_t first_table_write = 0;
    {
      FaultSeam seam;
      RunOp(kind.op, [&] { seam.Count(); });
      writes = seam.Writes();
      const auto& files = seam.WrittenFiles();
      for (size_t i = 0; i < files.size() && first_table_write == 0; ++i) {
        if (files[i].find(".QB$") == std::string::npos) first_table_write = int64_t(i) + 1;
      }
    }
    ASSERT_GT(writes, 0);
    // Without a cut the operation lands whole.
    const CheckResult whole = CheckTable(folder_, kRowsTable);
    ASSERT_TRUE(whole.Sound()) << whole.Describe();
    EXPECT_EQ(whole.content, After(kind.op));

    Figures figures;
    for (int64_t k = 1; k <= writes; ++k) {
      SCOPED_TRACE("cut at write " + std::to_string(k));
      {
        FaultSeam seam;
        RunOp(kind.op, [&] { seam.Cut(k); });
      }
      const CheckResult check = CheckTable(folder_, kRowsTable);
      ++figures.cuts;
      if (!check.opened) {
        ++figures.unopenable;
      } else if (!check.problems.empty()) {
        ++figures.broken;
      } else if (check.content == Before()) {
        ++figures.before;
      } else if (check.content == After(kind.op)) {
        ++figures.after;
      } else {
        ++figures.torn;
      }
      // A cut before the first write of a table file leaves the table as it
      // was: a fail-safe commit writes and syncs its journal first, and a
      // plain change writes nothing before its commit.
      if (k <= first_table_write) {
        EXPECT_TRUE(check.Sound()) << check.Describe();
        EXPECT_EQ(check.content, Before());
      }
    }
    std::printf(
        "crash %-40s %3d cuts: %3d unopenable, %3d broken, %3d torn, %3d as before, %3d as "
        "after (journal writes before the table's: %lld)\n",
        kind.name, figures.cuts, figures.unopenable, figures.broken, figures.torn, figures.before,
        figures.after, static_cast<long long>(first_table_write - 1));
    EXPECT_EQ(figures.cuts, figures.unopenable + figures.broken + figures.torn + figures.before +
                                figures.after);
  }
}

}  // namespace
}  // namespace qbfaults
