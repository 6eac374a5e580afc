// I/O errors through the file-routine table: for every write-side call n of
// an insert, a modify with a memo and a fail-safe commit, the n-th call
// fails once or from then on (EIO, full disk, short write). Each case
// expects: no success for a failed call; no transaction or descriptor left
// behind; the engine serving the next request (no lock in its way); and the
// table reopening sound with the content of before or after the operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"
#include "tests/support/scratch_folder.h"

namespace qbfaults {
namespace {

constexpr int32_t kBaseRows = 6;
constexpr int32_t kNewId = 100;
constexpr int32_t kNextId = 200;
constexpr int32_t kModifiedId = 3;

enum class Op { kInsert, kModifyMemo, kFailSafeCommit };

const char* NameOf(Op op) {
  switch (op) {
    case Op::kInsert:
      return "insert";
    case Op::kModifyMemo:
      return "modify with memo";
    case Op::kFailSafeCommit:
      return "fail-safe commit";
  }
  return "?";
}

// The content before the operation, and after it.
Content Before() {
  Content content;
  for (int32_t id = 1; id <= kBaseRows; ++id) content[id] = MakeRow(id);
  return content;
}
Content After(Op op) {
  Content content = Before();
  if (op != Op::kModifyMemo) content[kNewId] = MakeRow(kNewId);
  if (op != Op::kInsert) content[kModifiedId] = MakeRow(kModifiedId, 1);
  return content;
}

class IOFaultTest : public testing::Test {
 protected:
  // A fresh table with the base rows.
  std::unique_ptr<RowsEngine> Fresh() {
    scratch_.Clear();
    auto rows = std::make_unique<RowsEngine>(folder_, true);
    EXPECT_EQ(rows->OpenResult(), kqbResSuccess);
    for (int32_t id = 1; id <= kBaseRows; ++id) EXPECT_EQ(rows->Insert(MakeRow(id)), 0);
    return rows;
  }

  // Runs |op| with |seam| armed only around the part under test; answers
  // the operation's code. A failed fail-safe commit is committed again once
  // the fault is gone (the journal's promise), else rolled back.
  // |fired|: whether the armed seam made a call fail.
  static TqbResult RunOp(Op op, RowsEngine& rows, FaultSeam& seam,
                         const std::function<void()>& arm, bool& fired) {
    switch (op) {
      case Op::kInsert: {
        arm();
        const TqbResult r = rows.Insert(MakeRow(kNewId));
        fired = seam.Fired();
        calls_seen_ = seam.Calls();
        return r;
      }
      case Op::kModifyMemo: {
        arm();
        const TqbResult r = rows.Modify(MakeRow(kModifiedId, 1));
        fired = seam.Fired();
        calls_seen_ = seam.Calls();
        return r;
      }
      case Op::kFailSafeCommit: {
        uint32_t transaction = 0;
        TqbResult r = rows.Engine().StartTransaction(rows.Database(), true, transaction);
        if (r != 0) return r;
        if ((r = rows.Insert(MakeRow(kNewId))) != 0 ||
            (r = rows.Modify(MakeRow(kModifiedId, 1))) != 0) {
          rows.Engine().TransactionRollback(transaction);
          return r;
        }
        arm();
        r = rows.Engine().TransactionCommit(transaction);
        fired = seam.Fired();
        calls_seen_ = seam.Calls();
        seam.Count();
        if (r != 0 && rows.Engine().TransactionCommit(transaction) != 0) {
          rows.Engine().TransactionRollback(transaction);
        }
        return r;
      }
    }
    return -1;
  }

  // The write-side calls |op| makes.
  int64_t CallsOf(Op op) {
    auto rows = Fresh();
    FaultSeam seam;
    bool fired = false;
    int64_t calls = 0;
    RunOp(op, *rows, seam, [&] { seam.Count(); }, fired);
    calls = calls_seen_;
    return calls;
  }

  const qbtest::ScratchFolder scratch_{"io", qbtest::ScratchFolder::Place::kMemory};
  const std::filesystem::path folder_ = scratch_.path();
  static inline int64_t calls_seen_ = 0;
};

// Crash rules 5, 7 and 9 (server/storage/buffer_manager.h): a plain change
// that fails takes back what it wrote; a fail-safe commit that fails before
// its commit point leaves the table, after it is finished by the retry.
TEST_F(IOFaultTest, EveryFailedCallOfAnOperationIsReportedAndLeavesASoundTable) {
  struct Kind {
    const char* name;
    FaultKind kind;
  };
  const Kind kinds[] = {{"EIO", FaultKind::kIO},
                        {"disk full", FaultKind::kDiskFull},
                        {"short write", FaultKind::kShortWrite}};
  for (Op op : {Op::kInsert, Op::kModifyMemo, Op::kFailSafeCommit}) {
    const int64_t calls = CallsOf(op);
    ASSERT_GT(calls, 0) << NameOf(op);
    int32_t cases = 0;
    int32_t kept_before = 0;
    std::vector<std::string> faults;  // what went wrong, one line a case
    for (int64_t n = 1; n <= calls; ++n) {
      for (FaultMode mode : {FaultMode::kOnce, FaultMode::kPersistent}) {
        for (const Kind& kind : kinds) {
          const std::string name = std::string(NameOf(op)) + ", call " + std::to_string(n) +
                                   ", " + (mode == FaultMode::kOnce ? "once" : "persistent") +
                                   ", " + kind.name + ": ";
          std::string wrong;
          Content served;
          const int32_t descriptors = OpenDescriptors();
          {
            auto rows = Fresh();
            const int32_t open_descriptors = OpenDescriptors();
            FaultSeam seam;
            bool fired = false;
            const TqbResult result =
                RunOp(op, *rows, seam, [&] { seam.Fail(n, kind.kind, mode); }, fired);
            seam.Count();
            if (!fired) wrong += "no call failed; ";
            if (result == kqbResSuccess) wrong += "answered success; ";
            if (rows->RunningTransactions() != 0) wrong += "a transaction left running; ";
            if (OpenDescriptors() != open_descriptors) wrong += "descriptors changed; ";
            // The engine serves the next request.
            if (const TqbResult next = rows->Insert(MakeRow(kNextId)); next != kqbResSuccess) {
              wrong += "next request answered " + std::to_string(next) + "; ";
            }
            if (const TqbResult read = rows->ReadAll(served); read != kqbResSuccess) {
              wrong += "reading back answered " + std::to_string(read) + "; ";
            }
          }
          if (OpenDescriptors() != descriptors) wrong += "descriptors leaked; ";
          const CheckResult check = CheckTable(folder_, kRowsTable);
          if (!check.Sound()) wrong += "reopened unsound: " + check.Describe();
          // What reached the disk is what the engine served, and it is the
          // content of before or after the operation (with the next row).
          Content before = Before();
          Content after = After(op);
          before[kNextId] = after[kNextId] = MakeRow(kNextId);
          const bool is_before = check.content == before;
          if (check.content != served) wrong += "the disk holds other rows than served; ";
          if (!is_before && check.content != after) wrong += "torn content; ";
          kept_before += is_before ? 1 : 0;
          ++cases;
          if (!wrong.empty()) faults.push_back(name + wrong);
        }
      }
    }
    std::printf("%s: %lld write-side calls, %d fault cases, %d kept the content before, %zu "
                "went wrong\n",
                NameOf(op), static_cast<long long>(calls), cases, kept_before, faults.size());
    for (size_t i = 0; i < faults.size() && i < 12; ++i) ADD_FAILURE() << faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " cases went wrong";
  }
}

}  // namespace
}  // namespace qbfaults
