// The main window's logic over the headless view, the headless UI port and
// the recording fake engine: what the user sees before, during and after a
// run, the calls a run makes, and its safety copy (the fake's hooks write
// the table file where the engine would).
#include "utility/main_form.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/entry_points.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "foundation/format.h"
#include "platform/code_pages.h"
#include "platform/files.h"
#include "platform/headless_ui.h"
#include "tests/dataset/fake/fake_entry_points.h"
#include "tests/support/scratch_folder.h"
#include "tests/utility/table_files.h"
#include "utility/conversion_run.h"
#include "utility/headless_view.h"
#include "utility/safety_copy.h"

namespace {

namespace fs = std::filesystem;
using platform::MessageKind;

// Compares whole recorded strings, arguments included: "DbiGetRecord(write)" does not count
// "DbiGetRecord(none)", and a name given without the arguments it is recorded with counts nothing.
size_t CountOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// The members' order matters: the table is built on the session and the installed UI refers to
// ui_, so both referents are declared first and destroyed last. In the same way dir_ is read from
// scratch_, which must already exist.
class MainFormTest : public testing::Test {
 protected:
  // The table file is written in the constructor, not in SetUp, because a derived fixture reads it
  // back in its own member initialisers, which run as soon as this constructor has ended.
  MainFormTest() : ui_installed_(ui_), session_(FakeEntryPoints()), table_(session_) {
    FakeEngine::Instance().Reset();
    platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
    path_ = dir_ + "/cards.qbd";
    qbtest::PutFile(path_, qbtest::TableFileBytes(2, 1));
    // Set without the change event, so Start stays disabled until a test calls Edit1Change.
    // Calling btnStartClick directly starts a run all the same, and many tests here rely on that.
    view_.edit_text = path_;
  }
  // The code page is a process-wide setting; clearing the override keeps it from reaching tests
  // that run later.
  ~MainFormTest() override { platform::SetOemCodePageForTesting(std::nullopt); }

  FakeEngine& fake() { return FakeEngine::Instance(); }

  // The boxes shown so far.
  std::vector<platform::MessageBoxRequest> Boxes() const { return ui_.Boxes(); }

  platform::HeadlessUi ui_;
  platform::ScopedUi ui_installed_;
  TSession session_;
  TTable table_;
  TqbHeadlessMainView view_;
  qbtest::ScratchFolder scratch_{"qb_main_form"};
  const std::string dir_ = scratch_.string();
  std::string path_;
};

// The edit box already names an existing table file when the form is built, yet Start stays
// disabled: it is the change event that looks at the path. The second path has the right extension
// but no file behind it, which disables Start again.
TEST_F(MainFormTest, TheWindowOpensWithStartDisabledAndTheMeterHidden) {
  TForm1 form(view_, table_);
  EXPECT_FALSE(view_.start_enabled);
  EXPECT_TRUE(view_.browse_enabled);
  EXPECT_TRUE(view_.edit_enabled);
  EXPECT_FALSE(view_.meter_visible);
  EXPECT_EQ(view_.meter_percent, 0);
  form.Edit1Change();
  EXPECT_TRUE(view_.start_enabled);
  view_.edit_text = dir_ + "/other.qbd";
  form.Edit1Change();
  EXPECT_FALSE(view_.start_enabled);
}

// An accepted dialog must also bring Start up to date, since no change event is sent by the test.
// A scripted nullopt stands for Cancel.
TEST_F(MainFormTest, BrowseFillsTheEditBoxFromTheOpenDialogAndACancelChangesNothing) {
  TForm1 form(view_, table_);
  view_.edit_text = "";
  ui_.ScriptOpenDialog(path_);
  form.btnBrowseClick();
  EXPECT_EQ(view_.edit_text, path_);
  EXPECT_TRUE(view_.start_enabled);
  ASSERT_EQ(ui_.Dialogs().size(), 1u);
  const platform::OpenDialogRequest dialog = ui_.Dialogs()[0];
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(dialog.filters[0].description, "Cardwise v3 (*.qbd)");
  EXPECT_EQ(dialog.filters[0].pattern, "*.qbd");
  EXPECT_EQ(dialog.file_name, "*.qbd");

  ui_.ScriptOpenDialog(std::nullopt);
  form.btnBrowseClick();
  EXPECT_EQ(view_.edit_text, path_);
  EXPECT_TRUE(view_.start_enabled);
}

// Follows one run with a record that needs converting and one that does not. In code page 437 the
// byte 0x82 is e acute and 0x8B is i diaeresis, which become 0xE9 and 0xEF in the ANSI code page.
TEST_F(MainFormTest, ARunThatReachesTheEndClosesTheTableThenSaysComplete) {
  fake().AddRecord("Caf\x82", "Na\x8Bve");
  fake().AddRecord("plain", std::nullopt);
  TForm1 form(view_, table_);
  form.Edit1Change();
  // Both flags start at the opposite of what is expected, so the test also fails if the box, and
  // with it the script, never comes.
  bool open_at_box = true;
  bool meter_at_box = false;
  // The state has to be sampled inside the box's script: by the time btnStartClick returns, the
  // meter is hidden again and the order of closing and message can no longer be seen.
  ui_.Script(platform::MessageAnswer::kOk, [&] {
    open_at_box = fake().open;
    meter_at_box = view_.meter_visible;
  });
  form.btnStartClick();

  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::kInformation);
  EXPECT_EQ(boxes[0].buttons, platform::MessageButtons::kOk);
  EXPECT_EQ(boxes[0].caption, "");  // the kind's default title
  EXPECT_EQ(boxes[0].text,
            "The modification process is complete.  You may now open this database with "
            "Cardwise Version 4 to convert it to the new format.");
  EXPECT_FALSE(open_at_box);  // the table was closed before the message
  EXPECT_TRUE(meter_at_box);  // the meter goes after the message
  EXPECT_FALSE(view_.meter_visible);
  // The copy's share (one piece), then the records'.
  EXPECT_EQ(view_.Percents(), (std::vector<int>{0, 0, kqbCopyMeterShare, 55, 100}));
  // After the copy's piece, twice per record, then after the table's flush
  // and the freeing of the deleted copy (a piece each).
  EXPECT_EQ(view_.process_count, 7);
  EXPECT_TRUE(view_.start_enabled);
  EXPECT_TRUE(view_.browse_enabled);
  EXPECT_TRUE(view_.edit_enabled);

  EXPECT_EQ(fake().Text(0), "Caf\xE9");
  EXPECT_EQ(fake().Memo(0), "Na\xEFve");
  EXPECT_EQ(fake().Text(1), "plain");
  EXPECT_EQ(fake().Memo(1), std::nullopt);  // a null memo makes no BLOB
  // The folder is passed to the database with its trailing slash, hence root + 1, while the table
  // is opened by its bare file name.
  const size_t root = path_.rfind('/');
  EXPECT_EQ(CountOf(fake().calls, "DbiOpenDatabase(" + path_.substr(0, root + 1) + ",rw,shared)"), 1u);
  EXPECT_EQ(CountOf(fake().calls, "DbiOpenTable(cards.qbd,PARADOX,rw,shared)"), 1u);
  // The second record has nothing to convert: neither locked nor written.
  EXPECT_EQ(CountOf(fake().calls, "DbiGetRecord(write)"), 1u);
  EXPECT_EQ(CountOf(fake().calls, "DbiModifyRecord(free)"), 1u);
  EXPECT_FALSE(table_.Active());

  // A second run reuses the engine and the database.
  ui_.Clear();
  // The fake is not reset here, so its call list covers both runs: one DbiInit but two
  // DbiOpenTable. The boxes were cleared, so a single one is expected.
  form.btnStartClick();
  EXPECT_EQ(CountOf(fake().calls, "DbiInit"), 1u);
  EXPECT_EQ(CountOf(fake().calls, "DbiOpenTable(cards.qbd,PARADOX,rw,shared)"), 2u);
  EXPECT_EQ(Boxes().size(), 1u);
}

// Fails one engine call per case and checks that the user gets one box, with everything already
// tidied up when it appears. On success the meter is still visible at the box; on failure it is
// hidden before.
TEST_F(MainFormTest, AFailureShowsOnlyTheEnginesErrorWithTheMeterHiddenAndTheTableClosed) {
  struct Case {
    const char* name;
    const char* call;
    // Which call of that name fails, counted from 1. With two records that both change, the second
    // DbiModifyRecord fails after the first record has been posted, whereas the first DbiPutBlob
    // fails before any post and still leads to a put-back.
    int occurrence;
    DBIResult code;
    const char* text;
  };
  // A failure after the safety copy was made says that the table was put
  // back; one before it wrote nothing.
  const Case cases[] = {
      {"open", "DbiOpenTable", 1, kqbResNoSuchTable, "Table does not exist."},
      {"second post", "DbiModifyRecord", 2, kqbResRecordLocked,
       "Record locked by another user.  The table was put back unchanged."},
      {"memo write", "DbiPutBlob", 1, kqbResBLOBError,
       "General BLOB error.  The table was put back unchanged."},
      {"close after the end", "DbiCloseCursor", 1, kqbResNetworkError,
       "Unknown network error.  The table was put back unchanged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake engine is one shared instance, so records and the planned failure have to be set up
    // again after its reset, for every case.
    fake().Reset();
    ui_.Clear();
    fake().AddRecord("a\x82", "memo\x82");
    fake().AddRecord("b\x82", std::nullopt);
    fake().Fail(c.call, c.occurrence, c.code);
    TForm1 form(view_, table_);
    bool open_at_box = true;
    bool meter_at_box = true;
    ui_.Script(platform::MessageAnswer::kOk, [&] {
      open_at_box = fake().open;
      meter_at_box = view_.meter_visible;
    });
    form.btnStartClick();
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::kError);
    EXPECT_EQ(boxes[0].buttons, platform::MessageButtons::kOk);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_FALSE(open_at_box);
    EXPECT_FALSE(meter_at_box);
    EXPECT_FALSE(table_.Active());
    // Edit1Change is not called in this test, so in the first case it is the end of the run itself
    // that enables Start, from the path still in the edit box.
    EXPECT_TRUE(view_.start_enabled);
    EXPECT_TRUE(view_.edit_enabled);
  }
}

// Two failures are planned: the post fails first, then the close that follows it. The box must
// carry the post's text, the close is not tried a second time, and the table counts as inactive
// although its close failed.
TEST_F(MainFormTest, AFailedCloseNeverHidesTheFirstFailure) {
  fake().AddRecord("a\x82", std::nullopt);
  fake().Fail("DbiModifyRecord", 1, kqbResRecordLocked);
  fake().Fail("DbiCloseCursor", 1, kqbResNetworkError);
  TForm1 form(view_, table_);
  form.btnStartClick();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Record locked by another user.  The table was put back unchanged.");
  EXPECT_EQ(CountOf(fake().calls, "DbiCloseCursor"), 1u);
  EXPECT_FALSE(table_.Active());
}

// With no records nothing moves the meter past the copy's share, so 100 is never shown, yet the
// run counts as complete and the cursor is closed once.
TEST_F(MainFormTest, AnEmptyTableCompletesWithTheMeterAtTheCopysShare) {
  TForm1 form(view_, table_);
  form.btnStartClick();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::kInformation);
  EXPECT_EQ(view_.Percents(), (std::vector<int>{0, 0, kqbCopyMeterShare}));
  EXPECT_EQ(view_.process_count, 3);  // the copy, the flush, the freeing: a piece each
  EXPECT_EQ(CountOf(fake().calls, "DbiCloseCursor"), 1u);
}

TEST_F(MainFormTest, DuringARunTheInputsAreDisabledAndNoSecondRunOrCloseHappens) {
  fake().AddRecord("a", std::nullopt);
  fake().AddRecord("b", std::nullopt);
  TForm1 form(view_, table_);
  form.Edit1Change();
  int checked = 0;
  // This hook runs inside btnStartClick, where the real window would deliver the user's events.
  // Its calls therefore re-enter the form in the middle of a run, which is the case the form has
  // to withstand.
  view_.on_process_messages = [&] {
    ++checked;
    EXPECT_TRUE(form.Running());
    EXPECT_FALSE(view_.start_enabled);
    EXPECT_FALSE(view_.browse_enabled);
    EXPECT_FALSE(view_.edit_enabled);
    EXPECT_TRUE(view_.meter_visible);
    // Events that arrive meanwhile change nothing.
    form.btnStartClick();
    form.btnBrowseClick();
    // The edit box holds a valid path, so outside a run this event would enable Start; during one
    // it must leave the button alone.
    form.Edit1Change();
    EXPECT_FALSE(view_.start_enabled);
    // The refusal is also remembered: the form closes the view by itself once the run has ended
    // and its message has been answered.
    EXPECT_FALSE(form.CloseQuery());
    EXPECT_FALSE(view_.closed);
  };
  bool closed_at_box = true;
  ui_.Script(platform::MessageAnswer::kOk, [&] { closed_at_box = view_.closed; });
  form.btnStartClick();
  // 1 for the copy, 2 * 2 for the records, 1 for the flush and 1 for the freeing make 7. The
  // records hold plain ASCII and are not written, but they are still counted twice each.
  EXPECT_EQ(checked, 7);  // during the copy, twice per record, during the end's flush and freeing
  EXPECT_TRUE(ui_.Dialogs().empty());
  EXPECT_EQ(CountOf(fake().calls, "DbiOpenTable(cards.qbd,PARADOX,rw,shared)"), 1u);
  EXPECT_EQ(Boxes().size(), 1u);
  EXPECT_FALSE(closed_at_box);  // the message comes first
  EXPECT_TRUE(view_.closed);    // then the close asked for during the run
  EXPECT_FALSE(form.Running());
  EXPECT_TRUE(form.CloseQuery());
}

// Adds three fields that must be left alone: a text field marked as wide, a formatted memo and an
// integer. The loop searches the recorded calls for an argument list that begins with one of their
// numbers.
TEST_F(MainFormTest, OnlyTextAndMemoFieldsAreReadOrWritten) {
  FLDDesc wide = FakeField(3, "WIDE", fldZSTRING, 0, 0, 20);
  wide.iUnUsed[0] = kqbFldWideTextMark;
  fake().fields.push_back(wide);
  fake().fields.push_back(FakeField(4, "FORMATTED", fldBLOB, fldstFMTMEMO, 0, 4));
  fake().fields.push_back(FakeField(5, "COUNT", fldINT32, 0, 0, 4));
  fake().AddRecord("a", "b");
  TForm1 form(view_, table_);
  form.btnStartClick();
  for (const std::string& call : fake().calls) {
    EXPECT_EQ(call.find("(3"), std::string::npos) << call;
    EXPECT_EQ(call.find("(4"), std::string::npos) << call;
    EXPECT_EQ(call.find("(5"), std::string::npos) << call;
  }
  EXPECT_EQ(Boxes()[0].kind, MessageKind::kInformation);

  // A record without text or memo fields is neither edited nor posted.
  fake().Reset();
  // The integer field now has number 1, the number the text field had before, so the
  // DbiGetField(1) count below shows that fields are chosen by type and not by position.
  fake().fields = {FakeField(1, "COUNT", fldINT32, 0, 0, 4)};
  fake().AddRecord("a", std::nullopt);
  form.btnStartClick();
  EXPECT_EQ(CountOf(fake().calls, "DbiGetRecord(write)"), 0u);
  EXPECT_EQ(CountOf(fake().calls, "DbiModifyRecord(free)"), 0u);
  EXPECT_EQ(CountOf(fake().calls, "DbiGetField(1)"), 0u);
  // The box of the first run is still in the list, so the last one is taken.
  EXPECT_EQ(Boxes().back().kind, MessageKind::kInformation);
}

// The first record's post is refused, the second record is posted, and a later pass returns to the
// first by its bookmark. The refused record does not advance the meter: 55 comes with the second
// record and 100 with the pass.
TEST_F(MainFormTest, ARecordRefusedForAKeyViolationIsPostedOnALaterPassFromItsValuesUnderTheLock) {
  fake().AddRecord("a\x82", "m\x82");
  fake().AddRecord("b\x82", std::nullopt);
  fake().Fail("DbiModifyRecord", 1, kqbResKeyViolation);
  // The messages are processed only while no record is locked: in the
  // walk and in the pass, a record's lock is let go before.
  int pumps = 0;
  // A message handler may run for any length of time, so a lock held across it would keep other
  // users of the table waiting.
  view_.on_process_messages = [&] {
    ++pumps;
    EXPECT_FALSE(fake().record_locked) << "message processing " << pumps;
  };
  TForm1 form(view_, table_);
  form.btnStartClick();
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].kind, MessageKind::kInformation);
  EXPECT_EQ(fake().Text(0), "a\xE9");
  // The memo, written before the refused post, is not converted again.
  EXPECT_EQ(fake().Memo(0), "m\xE9");
  EXPECT_EQ(fake().Text(1), "b\xE9");
  // The first record waits for the pass; the meter ends at 100 with it.
  EXPECT_EQ(view_.Percents(), (std::vector<int>{0, 0, kqbCopyMeterShare, 55, 100}));
  EXPECT_EQ(view_.process_count, 9);  // the copy, twice per visit, the flush, the freeing
  // The pass reads the record's values again under its lock; the memo,
  // holding what the run wrote, is read but not written.
  const std::vector<std::string> pass(
      std::find(fake().calls.begin(), fake().calls.end(), "DbiSetToBookMark"), fake().calls.end());
  // The pass finds the record and reads it without a lock, reads it again with a write lock,
  // compares and writes, and posts with the lock freed. No DbiPutBlob appears because the memo
  // already holds the converted bytes. The list runs to the end of the calls, so it also proves
  // that there was one pass and that nothing follows the close.
  EXPECT_EQ(pass, (std::vector<std::string>{
                      "DbiSetToBookMark", "DbiGetRecord(none)", "DbiGetBookMark",
                      "DbiGetRecord(write)", "DbiGetField(1)", "DbiOpenBlob(2,ro)",
                      "DbiGetBlobSize(2)", "DbiGetBlob(2,0,2)", "DbiFreeBlob(2)", "DbiPutField(1)",
                      "DbiModifyRecord(free)", "DbiGetRecord(none)", "DbiGetBookMark",
                      "DbiRelRecordLock(0)", "DbiCloseCursor"}));
  // The refused edit was cancelled: its lock let go.
  EXPECT_EQ(CountOf(fake().calls, "DbiRelRecordLock(0)"), 2u);
}

TEST_F(MainFormTest, APassThatPostsNoRecordOrAnyOtherFailureEndsTheRunAndPutsTheTableBack) {
  // Two spaces part the engine's sentence from the note, as in the full texts spelled out in the
  // earlier failure test.
  const std::string put_back = std::string("  ") + kqbRunPutBackNote;
  const struct {
    const char* name;
    // Posts are numbered through the whole run. In the second case posts 1 and 2 are refused in
    // the walk, post 3 succeeds and 4 is refused in the first pass, and 5 is refused in the second
    // pass. That pass posted nothing, so the run gives up there.
    std::vector<std::pair<int, DBIResult>> modifies;  // occurrence, answer
    std::string text;
    // Compared with the number of DbiSetToBookMark calls, one per waiting record in a pass, not
    // with the number of passes. First case: one pass over two records gives 2. Second: two
    // records, then one, gives 3. Third: one record gives 1.
    size_t passes;
  } cases[] = {
      {"every post refused",
       {{1, kqbResKeyViolation},
        {2, kqbResKeyViolation},
        {3, kqbResKeyViolation},
        {4, kqbResKeyViolation}},
       "Key violation." + put_back,
       2},
      {"the second refused on every pass",
       {{1, kqbResKeyViolation},
        {2, kqbResKeyViolation},
        {4, kqbResKeyViolation},
        {5, kqbResKeyViolation}},
       "Key violation." + put_back,
       3},
      {"another failure in a pass",
       {{1, kqbResKeyViolation}, {3, kqbResRecordLocked}},
       "Record locked by another user." + put_back,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    ui_.Clear();
    // The view keeps its percents across forms, so without this the check for 100 would also look
    // at the earlier cases.
    view_.ClearPercents();
    fake().AddRecord("a\x82", std::nullopt);
    fake().AddRecord("b\x82", std::nullopt);
    for (const auto& [occurrence, code] : c.modifies)
      fake().Fail("DbiModifyRecord", occurrence, code);
    TForm1 form(view_, table_);
    form.btnStartClick();
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].kind, MessageKind::kError);
    EXPECT_EQ(Boxes()[0].text, c.text);
    EXPECT_EQ(CountOf(fake().calls, "DbiSetToBookMark"), c.passes);
    const std::vector<int> percents = view_.Percents();
    // A full meter would tell the user that the run had succeeded, so a failed one must never have
    // shown 100.
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 0);
    EXPECT_FALSE(table_.Active());
  }
}

// The share is rounded down, so 100 means that everything is done: 2 of 3 gives 66, not 67. A
// total of zero gives 0 instead of a division by zero, and a count above its total, such as 4 of
// 3, is held at 100.
TEST_F(MainFormTest, AMeterShareStaysWithinZeroToHundred) {
  EXPECT_EQ(qbMeterShare(0, 0), 0);
  EXPECT_EQ(qbMeterShare(5, 0), 0);
  EXPECT_EQ(qbMeterShare(1, 3), 33);
  EXPECT_EQ(qbMeterShare(2, 3), 66);
  EXPECT_EQ(qbMeterShare(3, 3), 100);
  EXPECT_EQ(qbMeterShare(4, 3), 100);
  EXPECT_EQ(qbMeterShare(50'000'000, 100'000'000), 50);  // no 32-bit overflow
  // Multiplying by 100 first would overflow even 64 bits here, so the two values at the top of the
  // range check that the share is found without wrapping round.
  EXPECT_EQ(qbMeterShare(UINT64_MAX - 1, UINT64_MAX), 99);
  EXPECT_EQ(qbMeterShare(UINT64_MAX, UINT64_MAX), 100);

  // A count below the records the run finds keeps the meter at 100.
  fake().AddRecord("a", std::nullopt);
  fake().AddRecord("b", std::nullopt);
  // The engine reports one record but the run finds two: 1 of 1 already gives 100, and 2 of 1 is
  // held there.
  fake().count_answer = 1;
  TForm1 form(view_, table_);
  form.btnStartClick();
  EXPECT_EQ(view_.Percents(), (std::vector<int>{0, 0, kqbCopyMeterShare, 100, 100}));
}

// The view stores each stretch of equal percents once, with its length, and Percents() expands
// them to one entry per call. This keeps a long run from filling memory while tests can still read
// the full sequence.
TEST(HeadlessMainView, KeepsTheMetersPercentsAsRunsThatGrowWithItsChangesNotItsCalls) {
  // A run over a million records: one call a record, 101 distinct values.
  constexpr uint64_t kRecords = 1'000'000;
  TqbHeadlessMainView view;
  view.SetMeterPercent(0);
  for (uint64_t done = 1; done <= kRecords; ++done) {
    view.SetMeterPercent(qbMeterShare(done, kRecords));
  }
  // The first call's 0 joins the zeros of records 1 to 9,999, so 0 to 100 make exactly 101
  // stretches.
  EXPECT_EQ(view.PercentRunCount(), 101u);
  const std::vector<int> percents = view.Percents();
  ASSERT_EQ(percents.size(), kRecords + 1);
  EXPECT_EQ(percents[0], 0);
  // Index 0 is the call made before the loop, so an index equals the number of records done:
  // 500,000 gives 50, and 499,999 gives 49.9999, rounded down to 49.
  EXPECT_EQ(percents[kRecords / 2], 50);
  EXPECT_EQ(percents[kRecords / 2 - 1], 49);
  EXPECT_EQ(percents.back(), 100);
  // A value shown again after another one starts a run of its own.
  view.SetMeterPercent(7);
  view.SetMeterPercent(100);
  EXPECT_EQ(view.PercentRunCount(), 103u);
  EXPECT_EQ(view.Percents().back(), 100);
  view.ClearPercents();
  EXPECT_TRUE(view.Percents().empty());
}

TEST_F(MainFormTest, ARelativePathOpensTheAbsoluteFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // Read back from the system instead of using dir_, since the working directory may be spelled
  // differently, for instance when the scratch folder is reached through a symbolic link.
  const std::string here = fs::current_path().string();
  view_.edit_text = "cards.qbd";
  TForm1 form(view_, table_);
  form.btnStartClick();
  // The working directory belongs to the whole process, so it is restored before the check and
  // before the scratch folder goes.
  fs::current_path(before);
  EXPECT_EQ(CountOf(fake().calls, "DbiOpenDatabase(" + here + "/,rw,shared)"), 1u);
}

TEST_F(MainFormTest, AnEngineThatCannotStartShowsItsErrorText) {
  fake().init_answer = kqbResUnknownUser;  // the login was refused
  TForm1 form(view_, table_);
  form.btnStartClick();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::kError);
  EXPECT_EQ(boxes[0].text, "Unknown user name or password.");
  EXPECT_FALSE(view_.meter_visible);
  // The complete call list shows that the run stopped at DbiInit and asked just for the error's
  // text. No safety copy existed yet, so the message carries no put-back note.
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"DbiInit", "DbiGetErrorString(10036)"}));
}

// The match is case-sensitive and its priority does not depend on the place in the caption: "Info
// or Error" is an error and "Confirm, Warning" a warning. A caption without a known word,
// "information" included, falls back to an error.
TEST(ShowKindMessage, TheFirstWordFoundChoosesTheKindAndTheTitleIsTheKindsDefault) {
  platform::HeadlessUi ui;
  platform::ScopedUi installed(ui);
  const struct {
    const char* caption;
    MessageKind kind;
  } cases[] = {
      {"Error", MessageKind::kError},           {"Info", MessageKind::kInformation},
      {"Warning", MessageKind::kWarning},       {"Confirm", MessageKind::kConfirmation},
      {"nothing", MessageKind::kError},         {"Info or Error", MessageKind::kError},
      {"Confirm, Warning", MessageKind::kWarning}, {"information", MessageKind::kError},
  };
  for (const auto& c : cases) ShowKindMessage(c.caption, "text");
  const auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), std::size(cases));
  for (size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(boxes[i].kind, cases[i].kind) << cases[i].caption;
    EXPECT_EQ(boxes[i].caption, "") << cases[i].caption;
    EXPECT_EQ(boxes[i].buttons, platform::MessageButtons::kOk);
    EXPECT_EQ(boxes[i].text, "text");
  }
}

// ---- The safety copy ------------------------------------------------------------

using Files = std::map<std::string, std::string>;

// Starting rfind at position 0 lets it match there or nowhere, so this tests the prefix without
// searching the rest of the text.
bool StartsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Holds |path| exclusively (as another program would) until it goes.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    platform::FileOpenMode mode;
    mode.read_write = true;
    // EXPECT, not ASSERT: ASSERT returns from the function it stands in, which a constructor does
    // not allow.
    EXPECT_EQ(platform::OpenFile(path, mode, handle_), 0);
  }
  ~HeldFile() { platform::CloseFile(handle_); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  platform::FileHandle handle_ = platform::kInvalidFileHandle;
};

// Watches the table file and its copy at the moments that matter: at the open, at the first write
// and at the message box. The two contents differ in the second argument of TableFileBytes, so a
// file's bytes tell which state it is in.
class RunCopyTest : public MainFormTest {
 protected:
  RunCopyTest()
      : original_(qbtest::FileBytes(path_)),
        converted_(qbtest::TableFileBytes(2, 9)),
        copy_path_(dir_ + "/.cards.qbd.prep") {
    fake().AddRecord("Caf\x82", "memo");
    fake().AddRecord("b\x82", std::nullopt);
  }
  // The engine's first write converts the whole table file.
  void WriteAtFirstPost(std::function<void()> also = nullptr) {
    // The hook outlives this function, so |also| is captured by value. Resetting the fake means
    // installing the hook again, with written_ set back to false, or no later post would write the
    // file.
    fake().on_call = [this, also](const std::string& call) {
      if (StartsWith(call, "DbiOpenTable")) {
        copy_at_open_ = fs::exists(copy_path_);
        table_at_open_ = qbtest::FileBytes(path_);
      }
      if (StartsWith(call, "DbiModifyRecord") && !written_) {
        written_ = true;
        // Read before the table file is overwritten, to prove that the copy was already whole when
        // the engine began to write.
        copy_at_first_write_ = qbtest::FileBytes(copy_path_);
        qbtest::PutFile(path_, converted_);
        // Runs after the write, since a caller may use it to hold the table file exclusively,
        // which would keep the write above from succeeding.
        if (also) also();
      }
    };
  }
  // Taken while the box is up, so it shows the folder as the user would find it at the message.
  // Comparing the whole map also catches a copy left behind.
  void NoteFolderAtBox() {
    ui_.Script(platform::MessageAnswer::kOk, [this] { folder_at_box_ = qbtest::FolderFiles(dir_); });
  }

  const std::string original_;
  const std::string converted_;
  const std::string copy_path_;
  bool written_ = false;
  bool copy_at_open_ = true;
  std::string table_at_open_;
  std::string copy_at_first_write_;
  Files folder_at_box_;
};

// Fixes the order of a good run: open the table, copy it, write, delete the copy, then report.
// copy_at_open_ starts as true, so the test fails if the open is never seen.
TEST_F(RunCopyTest, TheTableIsCopiedOnceOpenAndTheCopyGoesBeforeTheRunSaysComplete) {
  WriteAtFirstPost();
  NoteFolderAtBox();
  TForm1 form(view_, table_);
  form.btnStartClick();
  EXPECT_FALSE(copy_at_open_);                    // copied while the table is open
  EXPECT_EQ(copy_at_first_write_, original_);     // whole before the first write
  EXPECT_EQ(folder_at_box_, (Files{{"cards.qbd", converted_}}));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].kind, MessageKind::kInformation);
}

TEST_F(RunCopyTest, AFailedRunPutsTheTableBackBeforeItsErrorBox) {
  const struct {
    const char* call;
    // The second call is failed so that the file has really been changed by then: record 1 writes
    // its memo and is posted, which triggers the hook, and then record 2 fails at its memo or its
    // post.
    int occurrence;
    DBIResult code;
    const char* text;
  } cases[] = {
      {"DbiModifyRecord", 2, kqbResRecordLocked, "Record locked by another user."},
      {"DbiPutBlob", 2, kqbResBLOBError, "General BLOB error."},
      {"DbiCloseCursor", 1, kqbResNetworkError, "Unknown network error."},  // after the end
  };
  const std::string put_back = std::string("  ") + kqbRunPutBackNote;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    qbtest::PutFile(path_, original_);
    fake().Reset();
    ui_.Clear();
    // Without this the hook would take the file as already written, and the later cases would have
    // nothing to put back.
    written_ = false;
    fake().AddRecord("a", "memo\x82");
    fake().AddRecord("b", "memo\x82");
    fake().Fail(c.call, c.occurrence, c.code);
    WriteAtFirstPost();
    NoteFolderAtBox();
    TForm1 form(view_, table_);
    form.btnStartClick();
    EXPECT_TRUE(written_);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].kind, MessageKind::kError);
    EXPECT_EQ(Boxes()[0].text, c.text + put_back);
    EXPECT_EQ(folder_at_box_, (Files{{"cards.qbd", original_}}));
  }
}

// A copy lying beside the table means that an earlier run did not finish, so the copy is the good
// version. It must be restored before the engine opens the table, or converted text would be
// converted again and the new copy would preserve the damage.
TEST_F(RunCopyTest, StartFirstPutsBackACopyThatAnInterruptedRunLeft) {
  qbtest::PutFile(copy_path_, original_);
  qbtest::PutFile(path_, converted_);
  WriteAtFirstPost();
  TForm1 form(view_, table_);
  form.btnStartClick();
  EXPECT_EQ(table_at_open_, original_);
  EXPECT_EQ(copy_at_first_write_, original_);  // a new copy, of the table put back
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].kind, MessageKind::kInformation);
}

TEST_F(RunCopyTest, ACopyThatCannotBePutBackStopsStartAndTheErrorBoxSaysWhy) {
  qbtest::PutFile(copy_path_, original_);
  qbtest::PutFile(path_, converted_);
  const Files before = qbtest::FolderFiles(dir_);
  {
    // The hold ends with this block, before the folder's files are read again for the comparison
    // below.
    HeldFile other(path_);
    TForm1 form(view_, table_);
    form.btnStartClick();
  }
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].kind, MessageKind::kError);
  EXPECT_EQ(Boxes()[0].text, Format(kqbSafetyCopyTableInUse, {path_}));
  EXPECT_EQ(CountOf(fake().calls, "DbiOpenTable(cards.qbd,PARADOX,rw,shared)"), 0u);
  // Both files must be as they were: the copy is still the sole source of the original contents
  // and has to survive the failed attempt.
  EXPECT_EQ(qbtest::FolderFiles(dir_), before);
  EXPECT_FALSE(view_.meter_visible);
}

// When the put-back fails as well, the box gives both reasons, the engine's error first, and the
// copy stays in the folder. The next Start, through the same form, finds it and restores the table
// before opening it.
TEST_F(RunCopyTest, AFailedRunThatCannotPutTheTableBackSaysSoAndTheNextStartDoes) {
  // Another program takes the table file once the run has begun writing.
  std::unique_ptr<HeldFile> other;
  WriteAtFirstPost([&] { other = std::make_unique<HeldFile>(path_); });
  fake().Fail("DbiModifyRecord", 2, kqbResRecordLocked);
  TForm1 form(view_, table_);
  form.btnStartClick();
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, "Record locked by another user.  " +
                                 Format(kqbSafetyCopyTableInUse, {path_}));
  EXPECT_EQ(qbtest::FolderFiles(dir_),
            (Files{{"cards.qbd", converted_}, {".cards.qbd.prep", original_}}));

  // Letting go of the file makes the put-back possible, and resetting the fake removes the planned
  // failure, so the second Start can run to its end.
  other.reset();
  ui_.Clear();
  fake().Reset();
  written_ = false;
  WriteAtFirstPost();
  form.btnStartClick();
  EXPECT_EQ(table_at_open_, original_);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].kind, MessageKind::kInformation);
}

}  // namespace
