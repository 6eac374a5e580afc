// A run of the utility that fails through the whole stack: every write-side
// file call of one record's road fails in turn (once, or from then on; an
// I/O error or a full disk). Each time the user sees only the error box with
// the engine's text and that the table was put back, and the table's files
// are as before the run with no copy beside them. And the engine lets go of a table's files once
// the dataset has closed it, after a run that ended and after one that failed, so the safety copy
// can take the data file exclusively.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/files.h"
#include "tests/faults/fault_support.h"
#include "tests/utility/whole_stack.h"
#include "utility/conversion_run.h"
#include "utility/main_form.h"
#include "utility/table_path.h"

namespace qbtest {
namespace {

using qbfaults::FaultKind;
using qbfaults::FaultMode;
using qbfaults::FaultSeam;

// The record whose road fails: the first.
// Its road runs from the message processing before its edit to the one
// after its post.
constexpr int kRecord = 1;
constexpr int kRoadStart = 2 * kRecord - 1;
constexpr int kRoadEnd = 2 * kRecord;

class RunFaultTest : public WholeStackTest {
 protected:
  // Opens the table's data file exclusively, as the safety copy does; the
  // error (0: taken, and let go again).
  int TakeExclusively() const {
    platform::FileOpenMode mode;
    mode.read_write = true;
    platform::FileHandle handle = platform::kInvalidFileHandle;
    const int err = platform::OpenFile(TablePath(), mode, handle);
    if (err == 0) platform::CloseFile(handle);
    return err;
  }
};

TEST_F(RunFaultTest, EveryFailedWriteOfARecordsRoadShowsTheErrorAndLeavesTheTableAsBefore) {
  const FolderBytes original = TableFiles();
  // A clean run, its record's write-side calls counted.
  std::optional<FaultSeam> seam;
  int64_t road_calls = -1;
  std::vector<platform::MessageBoxRequest> boxes = RunStart([&](int pump) {
    if (pump == kRoadStart) seam.emplace();
    if (pump == kRoadEnd) road_calls = seam->Calls();
  });
  seam.reset();
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_EQ(boxes[0].text, kqbCompletionMessage);
  ASSERT_GT(road_calls, 0);
  ASSERT_LT(road_calls, 1000);

  const struct {
    FaultKind kind;
    const char* error;
    const char* text;  // the engine's text for the code the failure answers
  } kinds[] = {{FaultKind::kIO, "1117",
                "QB SERVER ERROR: Error when writing to file.  The table was put back unchanged."},
               {FaultKind::kDiskFull, "112",
                "QB SERVER ERROR: Not enough disk space to write to file.  The table was put back "
                "unchanged."}};
  int cases = 0;
  for (const auto& kind : kinds) {
    for (const FaultMode mode : {FaultMode::kOnce, FaultMode::kPersistent}) {
      for (int64_t at = 1; at <= road_calls; ++at) {
        SCOPED_TRACE(testing::Message() << "error " << kind.error << ", "
                                        << (mode == FaultMode::kOnce ? "once" : "persistent")
                                        << ", call " << at << " of " << road_calls);
        RestoreTableFiles(original);
        bool fired = false;
        boxes = RunStart([&](int pump) {
          if (pump == kRoadStart) {
            seam.emplace();
            seam->Fail(at, kind.kind, mode);
          }
          if (pump == kRoadEnd) ADD_FAILURE() << "the record's road went on after its failure";
        });
        fired = seam->Fired();
        seam.reset();
        EXPECT_TRUE(fired);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, platform::MessageKind::kError);
        EXPECT_EQ(boxes[0].text, kind.text);
        EXPECT_EQ(TableFiles(), original);
        ++cases;
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_EQ(cases, 4 * road_calls);
}

TEST_F(RunFaultTest, ClosingTheTableLetsGoOfItsFilesAfterARunThatEndedAndAfterOneThatFailed) {
  const FolderBytes original = TableFiles();
  const TqbTablePath path = qbSplitTablePath(TablePath());
  TSession session(FixtureEntryPoints());
  TTable table(session);
  table.SetDatabaseName(path.folder);
  table.SetTableName(path.file);
  table.Open();
  EXPECT_EQ(TakeExclusively(), platform::kErrorSharingViolation);  // held while open
  table.Close();
  EXPECT_EQ(TakeExclusively(), 0);

  // A run that ends: the session stays, the table's files are free.
  qbConvertTable(table, path, {});
  EXPECT_TRUE(session.Active());
  EXPECT_EQ(TakeExclusively(), 0);
  const FolderBytes converted = TableFiles();
  EXPECT_NE(converted, original);

  // A run that fails on its first record, every write failing from then on
  // (the close's too): the table was put back, and its files are free.
  std::optional<FaultSeam> seam;
  TqbConversionCallbacks callbacks;
  int pumps = 0;
  callbacks.process_messages = [&] {
    if (++pumps == kRoadStart) {
      seam.emplace();
      seam->Fail(1, FaultKind::kIO, FaultMode::kPersistent);
    }
  };
  EXPECT_ANY_THROW(qbConvertTable(table, path, callbacks));
  EXPECT_TRUE(seam->Fired());
  EXPECT_EQ(TakeExclusively(), 0);
  EXPECT_EQ(TableFiles(), converted);
  seam.reset();

  session.Close();
  EXPECT_EQ(TakeExclusively(), 0);
}

}  // namespace
}  // namespace qbtest
