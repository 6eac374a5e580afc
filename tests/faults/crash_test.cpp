// Crash simulation: the changes of an operation (writes, deletions, renames)
// are cut at the k-th change (that change and every write, sync, deletion
// and rename after it never reach the folder, as when the process is killed
// there), for every k; then the folder is recovered and the table opened
// afresh and checked, as the engine does at its next open. For each
// operation kind the test prints how many cut points leave the table
// unopenable, structurally broken, or sound with torn content (neither the
// content of before nor of after the operation).
//
// A plain change (autocommit, or a transaction without journal) writes its
// pages in place with no journal: a cut between two of its writes may leave
// any mix of them (crash rules 3 and 8 of server/storage/buffer_manager.h),
// and the figures document that. A fail-safe commit is whole or absent at
// every cut: its journal is read back (complete: rolled forward; not
// complete: rolled back). A pack ends with a swap that a marker
// finishes: every cut leaves the table sound with its records, in the old
// files or the new ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/faults/fault_support.h"
#include "tests/support/scratch_folder.h"

namespace qbfaults {
namespace {

constexpr int32_t kBaseRows = 6;
constexpr int32_t kNewId = 100;
constexpr int32_t kModifiedId = 3;
// Rows that a pack's table has lost before it is packed.
constexpr int32_t kDeletedIds[] = {2, 5};

enum class Op { kInsert, kModifyMemo, kFailSafeCommit, kPack };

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
  void Fresh(Op op) {
    scratch_.Clear();
    RowsEngine rows(folder_, true);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    for (int32_t id = 1; id <= kBaseRows; ++id) ASSERT_EQ(rows.Insert(MakeRow(id)), 0);
    if (op == Op::kPack) {
      for (const int32_t id : kDeletedIds) ASSERT_EQ(rows.Delete(id), 0);
    }
  }
  uintmax_t DataFileSize() const {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(folder_ / "rows.QBD", error);
    return error ? 0 : size;
  }

  // Runs |op| on a fresh table, |arm| setting the seam just before it;
  // the engine then goes (its shutdown changes cut as well).
  template <typename Arm>
  void RunOp(Op op, Arm arm) {
    Fresh(op);
    packed_size_before_ = DataFileSize();
    RowsEngine rows(folder_, false);
    ASSERT_EQ(rows.OpenResult(), kqbResSuccess);
    uint32_t transaction = 0;
    if (op == Op::kFailSafeCommit) {
      ASSERT_EQ(rows.Engine().StartTransaction(rows.Database(), true, transaction), 0);
      ASSERT_EQ(rows.Insert(MakeRow(kNewId)), 0);
      ASSERT_EQ(rows.Modify(MakeRow(kModifiedId, 1)), 0);
    }
    if (op == Op::kPack) rows.CloseCursors();  // a pack opens the table exclusively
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
      case Op::kPack: {
        TqbRebuildID id = kqbNoRebuild;
        pack_result_ = rows.Engine().PackTable(rows.Database(), kRowsTable, id);
        rows.Engine().JoinRebuildWorkers(true);
        bool found = false;
        TqbRebuildStatusRec status;
        rows.Engine().GetRebuildStatus(id, found, status);
        if (pack_result_ == kqbResSuccess) pack_result_ = found ? status.result : 9990;
        break;
      }
    }
  }

  Content Before(Op op) const {
    Content content;
    for (int32_t id = 1; id <= kBaseRows; ++id) content[id] = MakeRow(id);
    if (op == Op::kPack) {
      for (const int32_t id : kDeletedIds) content.erase(id);
    }
    return content;
  }
  Content After(Op op) const {
    Content content = Before(op);
    if (op == Op::kInsert || op == Op::kFailSafeCommit) content[kNewId] = MakeRow(kNewId);
    if (op == Op::kModifyMemo || op == Op::kFailSafeCommit) {
      content[kModifiedId] = MakeRow(kModifiedId, 1);
    }
    return content;
  }

  const qbtest::ScratchFolder scratch_{"crash", qbtest::ScratchFolder::Place::kMemory};
  const std::filesystem::path folder_ = scratch_.path();
  uintmax_t packed_size_before_ = 0;
  TqbResult pack_result_ = 0;
};

TEST_F(CrashTest, CutsAtEveryChangeOfEachOperationKind) {
  struct Kind {
    const char* name;
    Op op;
  };
  for (const Kind& kind :
       {Kind{"insert (autocommit)", Op::kInsert},
        Kind{"modify with memo (plain transaction)", Op::kModifyMemo},
        Kind{"fail-safe commit", Op::kFailSafeCommit}, Kind{"pack", Op::kPack}}) {
    SCOPED_TRACE(kind.name);
    // The changes of the operation, and where the table files' writes start.
    int64_t changes = 0;
    int64_t first_table_write = 0;
    {
      FaultSeam seam;
      RunOp(kind.op, [&] { seam.Count(); });
      changes = seam.Changes();
      int64_t change = 0;
      for (const std::string& entry : seam.Log()) {
        const bool is_change = entry.starts_with("write ") || entry.starts_with("delete ") ||
                               entry.starts_with("rename ");
        if (!is_change) continue;
        ++change;
        if (first_table_write == 0 && entry.starts_with("write ") &&
            entry.find(".QB$") == std::string::npos) {
          first_table_write = change;
        }
      }
    }
    ASSERT_GT(changes, 0);
    // Without a cut the operation lands whole.
    const CheckResult whole = CheckTable(folder_, kRowsTable);
    ASSERT_TRUE(whole.Sound()) << whole.Describe();
    EXPECT_EQ(whole.content, After(kind.op));
    if (kind.op == Op::kPack) {
      ASSERT_EQ(pack_result_, kqbResSuccess);
      EXPECT_LT(DataFileSize(), packed_size_before_);
    }

    Figures figures;
    int32_t packed = 0;
    for (int64_t k = 1; k <= changes; ++k) {
      SCOPED_TRACE("cut at change " + std::to_string(k));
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
      } else if (check.content == Before(kind.op)) {
        ++figures.before;
      } else if (check.content == After(kind.op)) {
        ++figures.after;
      } else {
        ++figures.torn;
      }
      // Crash rule 1: a cut before the first write of a table file leaves
      // the table as it was: a plain change writes nothing before its commit.
      if (k <= first_table_write && (kind.op == Op::kInsert || kind.op == Op::kModifyMemo)) {
        EXPECT_TRUE(check.Sound()) << check.Describe();
        EXPECT_EQ(check.content, Before(kind.op));
      }
      // Crash rules 5 and 6: a fail-safe commit is absent until its
      // journal's complete mark (the last journal write before the table's)
      // is written, and whole from there on.
      if (kind.op == Op::kFailSafeCommit) {
        EXPECT_TRUE(check.Sound()) << check.Describe();
        EXPECT_EQ(check.content, k < first_table_write ? Before(kind.op) : After(kind.op));
      }
      // A pack leaves its records in the old files or the new ones.
      if (kind.op == Op::kPack) {
        EXPECT_TRUE(check.Sound()) << check.Describe();
        EXPECT_EQ(check.content, After(kind.op));
      }
      if (kind.op == Op::kPack && check.Sound() && DataFileSize() < packed_size_before_) {
        ++packed;
      }
    }
    std::printf(
        "crash %-40s %3d cuts: %3d unopenable, %3d broken, %3d torn, %3d as before, %3d as "
        "after (journal writes before the table's: %lld)\n",
        kind.name, figures.cuts, figures.unopenable, figures.broken, figures.torn, figures.before,
        figures.after, static_cast<long long>(first_table_write - 1));
    if (kind.op == Op::kPack) {
      std::printf("crash %-40s %3d cuts: %3d in the old files, %3d in the packed ones\n",
                  "pack (where the records are)", figures.cuts, figures.cuts - packed, packed);
      EXPECT_GT(packed, 0);
    }
    EXPECT_EQ(figures.cuts, figures.unopenable + figures.broken + figures.torn + figures.before +
                                figures.after);
  }
}

}  // namespace
}  // namespace qbfaults
