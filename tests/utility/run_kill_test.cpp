// A run of the utility killed (SIGKILL) through the whole stack: a child
// process presses Start on the main window over a table that the engine
// built, and stops dead at one point of the run, chosen deterministically:
// at an entry point the dataset layer calls (before the table opens, once
// the copy is made, between a memo's truncate and its write, before a post,
// after the last post), at every step of the safety copy (made, then
// deleted at the end), and at every write-side file call of the storage.
// Then, without a new run, a copy of the data file beside the table equals
// the table before the run byte for byte, or there is none and the table is
// as before (or, killed once the copy had gone at the run's end, wholly
// converted); and a new run in a fresh process (unless the killed one had
// converted the table) leaves the table converted once, sound, and no copy
// beside it. The same holds for a Start killed at each step of putting back
// the copy that a killed run left.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataset/entry_points.h"
#include "foundation/format.h"
#include "tests/faults/fault_support.h"
#include "tests/utility/step_files.h"
#include "tests/utility/table_files.h"
#include "tests/utility/whole_stack.h"
#include "utility/main_form.h"
#include "utility/safety_copy.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// ---- Where the child stops ---------------------------------------------------------

enum class Stop { kNone, kCall, kCopyStep, kStorageCall, kPause };

// The point of the run at which the process stops, and what the run has
// met so far.
struct Plan {
  Stop stop = Stop::kNone;
  std::string call;  // kCall, kPause: the entry point, stopped before it runs
  int occurrence = 0;
  // kPause: the child writes a byte to |paused| and goes on once it reads
  // one from |resume|.
  int paused = -1;
  int resume = -1;
  int64_t at = 0;  // kCopyStep, kStorageCall: the step or call, 1-based
  std::map<std::string, int> calls_seen;
  // The storage's write-side calls made before each entry point ran, in
  // order ("DbiPutBlob#1" -> calls).
  std::vector<std::pair<std::string, int64_t>> marks;
};
Plan g_plan;
std::optional<qbfaults::FaultSeam> g_storage;

// Notes |call| and stops when it is the planned one. The storage's seam
// goes in when the table is opened (the engine is up by then: its start
// fills the routine table afresh).
void At(const std::string& call) {
  const int occurrence = ++g_plan.calls_seen[call];
  if (call == "DbiOpenTable" && occurrence == 1) {
    g_storage.emplace();
    if (g_plan.stop == Stop::kStorageCall) g_storage->Kill(g_plan.at);
  }
  g_plan.marks.emplace_back(call + "#" + std::to_string(occurrence),
                            g_storage ? g_storage->Calls() : 0);
  if (call != g_plan.call || occurrence != g_plan.occurrence) return;
  if (g_plan.stop == Stop::kCall) std::raise(SIGKILL);
  if (g_plan.stop == Stop::kPause) {
    char byte = 1;
    if (::write(g_plan.paused, &byte, 1) != 1 || ::read(g_plan.resume, &byte, 1) != 1) {
      std::raise(SIGKILL);
    }
  }
}

const TqbEntryPoints& Real() {
  return qbClientEntryPoints();
}

DBIResult OpenTable(hDBIDb db, const char* name, const char* type, const char* index_name,
                    const char* index_tag, uint16_t index_id, DBIOpenMode open_mode,
                    DBIShareMode share_mode, XLTMode xlt, BOOL16 uni_directional, void* params,
                    hDBICur* cursor) noexcept {
  At("DbiOpenTable");
  return Real().DbiOpenTable(db, name, type, index_name, index_tag, index_id, open_mode, share_mode,
                             xlt, uni_directional, params, cursor);
}
DBIResult GetRecordCount(hDBICur cursor, uint32_t* count) noexcept {
  At("DbiGetRecordCount");
  return Real().DbiGetRecordCount(cursor, count);
}
DBIResult TruncateBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t length) noexcept {
  At("DbiTruncateBlob");
  return Real().DbiTruncateBlob(cursor, record, field, length);
}
DBIResult PutBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                  const void* value) noexcept {
  At("DbiPutBlob");
  return Real().DbiPutBlob(cursor, record, field, offset, length, value);
}
DBIResult ModifyRecord(hDBICur cursor, uint8_t* record, BOOL16 free_lock) noexcept {
  At("DbiModifyRecord");
  return Real().DbiModifyRecord(cursor, record, free_lock);
}
DBIResult CloseCursor(hDBICur* cursor) noexcept {
  At("DbiCloseCursor");
  return Real().DbiCloseCursor(cursor);
}

const TqbEntryPoints& StoppingEntryPoints() {
  static const TqbEntryPoints table = [] {
    TqbEntryPoints t = FixtureEntryPoints();
    t.DbiOpenTable = &OpenTable;
    t.DbiGetRecordCount = &GetRecordCount;
    t.DbiTruncateBlob = &TruncateBlob;
    t.DbiPutBlob = &PutBlob;
    t.DbiModifyRecord = &ModifyRecord;
    t.DbiCloseCursor = &CloseCursor;
    return t;
  }();
  return table;
}

// Waits (bounded) for |child|; kills it when it outlives the wait. Its
// status.
int WaitFor(pid_t child) {
  int status = 0;
  for (int i = 0; i < 12000; ++i) {  // 120 s
    if (waitpid(child, &status, WNOHANG) == child) return status;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ADD_FAILURE() << "the child did not end in time";
  return status;
}

bool Killed(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// ---- The test ----------------------------------------------------------------------

// What a kill left, without a new run.
enum class Left { kUntouched, kWholeCopy, kConverted };
const char* NameOf(Left left) {
  switch (left) {
    case Left::kUntouched:
      return "the table untouched, no copy";
    case Left::kWholeCopy:
      return "a whole copy";
    case Left::kConverted:
      return "the table converted, no copy";
  }
  return "?";
}

class RunKillTest : public WholeStackTest {
 protected:
  RunKillTest() {
    run_calls_ = &StoppingEntryPoints();
    run_copy_files_ = &copy_files_;
  }
  ~RunKillTest() override { g_storage.reset(); }

  // A run in a child process under |plan|; true when the child stopped
  // dead, false when it ran to its end and said "complete" (anything else
  // fails the test).
  bool RunChild(const Plan& plan) { return EndChild(StartChild(plan)); }

  // The child of RunChild, started; -1 when it could not be.
  pid_t StartChild(const Plan& plan) {
    g_plan = plan;
    copy_files_ = StepFiles();
    copy_files_.kill_at = plan.stop == Stop::kCopyStep ? static_cast<int>(plan.at) : 0;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) ADD_FAILURE() << "fork failed";
    if (child == 0) {
      const std::vector<platform::MessageBoxRequest> boxes = RunStart();
      const bool complete = boxes.size() == 1 && boxes[0].text == kqbCompletionMessage;
      _exit(complete ? 0 : 1);
    }
    g_plan = Plan();
    return child;
  }
  // Waits for the child of StartChild: as RunChild.
  bool EndChild(pid_t child) {
    if (child < 0) return false;
    const int status = WaitFor(child);
    EXPECT_TRUE(Killed(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    return Killed(status);
  }

  // What a kill left in the table's folder, without a new run; |original|
  // holds the table's one file before the run. A copy of the data file must
  // equal it byte for byte; |changed| is set when the table beside that
  // copy differs from it.
  Left Inspect(const FolderBytes& original, bool& changed) {
    const auto& [data_file, bytes] = *original.begin();
    const std::string mark = qbSafetyCopyName(data_file);
    const FolderBytes files = TableFiles();
    changed = false;
    if (files.count(mark) != 0) {
      EXPECT_EQ(files.at(mark), bytes) << "the copy differs from the table before the run";
      changed = files.at(data_file) != bytes;
      return Left::kWholeCopy;
    }
    return files.at(data_file) == bytes ? Left::kUntouched : Left::kConverted;
  }

  // A new run in a fresh process, unless the killed run had converted the
  // table (the copy had gone at its end, only its message was missing: a
  // new run would convert a second time); then the table holds the records
  // converted once, is sound, and nothing stands beside it.
  void CheckAfter(Left left) {
    if (left != Left::kConverted) {
      EXPECT_FALSE(RunChild(Plan()));
    }
    EXPECT_EQ(ReadRunTable(TableFolder()), ConvertedTable());
    const qbfaults::CheckResult check = qbfaults::CheckTable(TableFolder(), kRunTable);
    EXPECT_TRUE(check.Sound()) << check.Describe();
    const FolderBytes after = TableFiles();
    EXPECT_EQ(after.size(), 1u) << "left beside the table: " << after.rbegin()->first;
  }

  // A clean run in this process: the safety copy's steps, in order.
  std::vector<std::string> CountedRun() {
    g_plan = Plan();
    copy_files_ = StepFiles();
    const std::vector<platform::MessageBoxRequest> boxes = RunStart();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(!boxes.empty() && boxes[0].text == kqbCompletionMessage);
    return copy_files_.log;
  }

  StepFiles copy_files_;
};

// The 1-based place of |step| in |steps| (0 when it is missing).
int IndexOf(const std::vector<std::string>& steps, const std::string& step) {
  const auto found = std::find(steps.begin(), steps.end(), step);
  return found == steps.end() ? 0 : static_cast<int>(found - steps.begin()) + 1;
}

TEST_F(RunKillTest, AKilledRunLeavesTheTableOrItsCopyAsBeforeAndANewRunConvertsItOnce) {
  const FolderBytes original = TableFiles();
  ASSERT_EQ(original.size(), 1u);
  const std::string data_file = original.begin()->first;
  const std::string mark = qbSafetyCopyName(data_file);
  const RunTableContent& converted = ConvertedTable();
  ASSERT_NE(converted, ReadRunTable(TableFolder()));

  // A clean run in this process, counted: the safety copy's steps, the
  // storage's write-side calls and where the entry points fall among them.
  const std::vector<std::string> steps = CountedRun();
  ASSERT_EQ(ReadRunTable(TableFolder()), converted);
  const int64_t storage_calls = g_storage->Calls();
  const auto marks = g_plan.marks;
  // The file of each write-side call (the log also holds renames and folder
  // syncs, which are not counted).
  std::vector<std::string> call_files;
  for (const std::string& entry : g_storage->Log()) {
    if (entry.rfind("rename ", 0) != 0 && entry.rfind("sync ", 0) != 0) {
      call_files.push_back(entry.substr(entry.find(' ') + 1));
    }
  }
  g_storage.reset();
  RestoreTableFiles(original);
  ASSERT_GT(storage_calls, 0);
  ASSERT_EQ(call_files.size(), static_cast<size_t>(storage_calls));
  // The copy's steps: the mark renamed into place, then deleted at the end.
  const int mark_made = IndexOf(steps, "move ." + data_file + ".prep.tmp " + mark);
  const int mark_deleted = IndexOf(steps, "delete " + mark);
  ASSERT_GT(mark_made, 0);
  ASSERT_LT(mark_made, mark_deleted);

  struct Point {
    std::string what;
    Plan plan;
    std::vector<Left> allowed;
  };
  std::vector<Point> points;
  const auto at_call = [&](const std::string& call, int occurrence, Left left,
                           const std::string& what) {
    Plan plan;
    plan.stop = Stop::kCall;
    plan.call = call;
    plan.occurrence = occurrence;
    points.push_back({what + " (" + call + " #" + std::to_string(occurrence) + ")", plan, {left}});
  };
  at_call("DbiOpenTable", 1, Left::kUntouched, "before the table opens, before the copy");
  at_call("DbiGetRecordCount", 1, Left::kWholeCopy, "the copy made, nothing written");
  at_call("DbiPutBlob", 1, Left::kWholeCopy, "just before the first memo's write");
  at_call("DbiPutBlob", 2, Left::kWholeCopy, "just before the second memo's write");
  at_call("DbiModifyRecord", 3, Left::kWholeCopy, "mid-record, before its post");
  at_call("DbiCloseCursor", 1, Left::kWholeCopy, "after the last post, before the close");
  for (int step = 1; step <= static_cast<int>(steps.size()); ++step) {
    Plan plan;
    plan.stop = Stop::kCopyStep;
    plan.at = step;
    const Left left = step <= mark_made      ? Left::kUntouched
                      : step <= mark_deleted ? Left::kWholeCopy
                                             : Left::kConverted;
    points.push_back(
        {"copy step " + std::to_string(step) + " (" + steps[step - 1] + ")", plan, {left}});
  }
  for (int64_t call = 1; call <= storage_calls; ++call) {
    Plan plan;
    plan.stop = Stop::kStorageCall;
    plan.at = call;
    std::string after = "the start";
    for (const auto& [name, calls] : marks) {
      if (calls < call) after = name;
    }
    // The table's files are written while the copy stands; the server's
    // own tables once the run is over (the session's end stops the engine).
    const std::string& file = call_files.at(static_cast<size_t>(call - 1));
    const bool table = fs::path(file).parent_path() == TableFolder();
    points.push_back({"storage call " + std::to_string(call) + " (" +
                          fs::path(file).filename().string() + ", after " + after + ")",
                      plan,
                      {table ? Left::kWholeCopy : Left::kConverted}});
  }

  std::map<Left, int> tally;
  int changed_under_copy = 0;  // kills that left the table half written
  for (const Point& point : points) {
    SCOPED_TRACE(point.what);
    RestoreTableFiles(original);
    ASSERT_TRUE(RunChild(point.plan)) << "the run never reached the point";
    bool changed = false;
    const Left left = Inspect(original, changed);
    EXPECT_NE(std::find(point.allowed.begin(), point.allowed.end(), left), point.allowed.end())
        << NameOf(left);
    ++tally[left];
    if (changed) ++changed_under_copy;
    CheckAfter(left);
    if (HasFailure()) break;
  }
  // The mid-record kills left the table changed: the copy was needed.
  EXPECT_GT(changed_under_copy, 0);
  std::printf("run kill: %zu points (%zu copy steps, %lld storage calls): ", points.size(),
              steps.size(), static_cast<long long>(storage_calls));
  for (const auto& [left, count] : tally) std::printf("%s %d; ", NameOf(left), count);
  std::printf("the table changed under a whole copy %d\n", changed_under_copy);
}

// A run killed mid-record leaves a whole copy beside a half-written table;
// the next Start, which first puts that copy back, is killed at each step of
// the put-back: the copy stays whole until the table is as before, and the
// run after it converts the table once.
TEST_F(RunKillTest, AStartKilledWhilePuttingBackALeftCopyLeavesTheCopyWholeOrTheTableAsBefore) {
  const FolderBytes original = TableFiles();
  const std::string mark = qbSafetyCopyName(original.begin()->first);
  Plan interrupt;
  interrupt.stop = Stop::kCall;
  interrupt.call = "DbiPutBlob";
  interrupt.occurrence = 2;
  ASSERT_TRUE(RunChild(interrupt));
  bool changed = false;
  ASSERT_EQ(Inspect(original, changed), Left::kWholeCopy);
  ASSERT_TRUE(changed);
  const FolderBytes interrupted = TableFiles();

  // A Start over it, its steps counted: the put-back's come before the new
  // copy's first (the open of a file the engine holds).
  const std::vector<std::string> steps = CountedRun();
  g_storage.reset();
  const int copy_deleted = IndexOf(steps, "delete " + mark);
  const int put_back_steps = IndexOf(steps, "open-held " + original.begin()->first) - 1;
  ASSERT_GT(copy_deleted, 0);
  ASSERT_GT(put_back_steps, copy_deleted);

  for (int step = 1; step <= put_back_steps; ++step) {
    SCOPED_TRACE("put-back step " + std::to_string(step) + " (" + steps[step - 1] + ")");
    RestoreTableFiles(interrupted);
    Plan plan;
    plan.stop = Stop::kCopyStep;
    plan.at = step;
    ASSERT_TRUE(RunChild(plan));
    const Left left = Inspect(original, changed);
    EXPECT_EQ(left, step <= copy_deleted ? Left::kWholeCopy : Left::kUntouched) << NameOf(left);
    CheckAfter(left);
    if (HasFailure()) break;
  }
  std::printf("run kill in the put-back: %d steps, the copy deleted at step %d\n", put_back_steps,
              copy_deleted);
}

// Two programs on one table, each a process: while one run converts (paused
// mid-run, its copy made and a memo rewritten), a Start in the other process
// says that another program converts the table and changes nothing; the
// first run then completes, and the table is converted once.
TEST_F(RunKillTest, AStartWhileAnotherProgramConvertsTheTableSaysSoAndChangesNothing) {
  const std::string mark = qbSafetyCopyName(TableFiles().begin()->first);
  int paused[2];
  int resume[2];
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(resume), 0);
  Plan plan;
  plan.stop = Stop::kPause;
  plan.call = "DbiModifyRecord";
  plan.occurrence = 2;
  plan.paused = paused[1];
  plan.resume = resume[0];
  const pid_t converting = StartChild(plan);
  ASSERT_GT(converting, 0);
  pollfd ready{paused[0], POLLIN, 0};
  char byte = 0;
  const bool reached = ::poll(&ready, 1, 120000) == 1 && ::read(paused[0], &byte, 1) == 1;
  EXPECT_TRUE(reached) << "the first run never reached its pause";

  if (reached) {
    const FolderBytes during = TableFiles();
    EXPECT_EQ(during.count(mark), 1u);
    const std::vector<platform::MessageBoxRequest> boxes = RunStart();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, platform::MessageKind::kError);
    EXPECT_EQ(boxes[0].text, Format(kqbSafetyCopyConverting, {TablePath()}));
    EXPECT_EQ(TableFiles(), during);
  }
  EXPECT_EQ(::write(resume[1], &byte, 1), 1);
  EXPECT_FALSE(EndChild(converting));
  for (const int end : {paused[0], paused[1], resume[0], resume[1]}) ::close(end);
  EXPECT_EQ(ReadRunTable(TableFolder()), ConvertedTable());
  EXPECT_EQ(TableFiles().size(), 1u);
}

}  // namespace
}  // namespace qbtest
