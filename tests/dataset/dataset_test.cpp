// The dataset layer over the recording fake engine: the calls it makes, in
// order, and what it does with their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blob_stream.h"
#include "dataset/database.h"
#include "dataset/db_error.h"
#include "dataset/entry_points.h"
#include "dataset/fields.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "tests/dataset/fake/fake_entry_points.h"
#include "tests/dataset/rewrite_records.h"

namespace {

using Calls = std::vector<std::string>;

class DatasetTest : public testing::Test {
 protected:
  DatasetTest() {
    FakeEngine::Instance().Reset();
    platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  }
  ~DatasetTest() override { platform::SetOemCodePageForTesting(std::nullopt); }

  FakeEngine& fake() { return FakeEngine::Instance(); }

  // Opens |table| over "/data/" "cards.qbd" and forgets the calls so far.
  void OpenQuietly(TTable& table) {
    table.SetDatabaseName("/data/");
    table.SetTableName("cards.qbd");
    table.Open();
    fake().calls.clear();
  }

  using Failures = std::vector<std::pair<std::string, DBIResult>>;

  // One case of a memo write: a fresh record whose memo holds |before|, the
  // first calls of the names in |failures| ("name", or "name#n" for the
  // n-th) answering their codes, and |write| run on the memo with the
  // record in edit mode. Expects |thrown| raised (0: nothing), the memo to
  // hold |after| and the calls from DbiOpenBlob(2,rw) on to be |calls| (and
  // the failure's text fetched).
  void ExpectMemoWrite(const std::string& before, const Failures& failures,
                       const std::function<void(TMemoField&)>& write, DBIResult thrown,
                       const std::string& after, const Calls& calls) {
    fake().Reset();
    fake().AddRecord("x", before);
    for (const auto& [name, code] : failures) {
      const size_t mark = name.find('#');
      const int occurrence = mark == std::string::npos ? 1 : std::stoi(name.substr(mark + 1));
      fake().Fail(name.substr(0, mark), occurrence, code);
    }
    TTable table(session_);
    OpenQuietly(table);
    table.First();
    table.Edit();
    fake().calls.clear();
    DBIResult raised = 0;
    try {
      write(dynamic_cast<TMemoField&>(table.Fields(1)));
    } catch (const EDBEngineError& e) {
      raised = e.ErrorCode();
    }
    EXPECT_EQ(raised, thrown);
    EXPECT_EQ(fake().Memo(0), after);
    Calls expected = {"DbiOpenBlob(2,rw)"};
    expected.insert(expected.end(), calls.begin(), calls.end());
    if (thrown != 0) expected.push_back("DbiGetErrorString(" + std::to_string(thrown) + ")");
    EXPECT_EQ(fake().calls, expected);
    table.Cancel();
    table.Close();
  }

  TSession session_{FakeEntryPoints()};
};

// The calls of the first open of a table.
const Calls kOpenCalls = {
    "DbiInit",
    "DbiGetObjFromName(7,nil)",
    "DbiSetProp(0xFF070002,1)",
    "DbiGetCurrSession",
    "DbiGetLdObj(nil)",
    "DbiOpenDatabase(/data/,rw,shared)",
    "DatabaseIsSQLBased",
    "DbiOpenTable(cards.qbd,PARADOX,rw,shared)",
    "DbiGetCursorProps",
    "DbiGetFieldDescs",
    "DbiGetLdObj(cursor)",
};

TEST_F(DatasetTest, TheUtilitysRoadMakesExactlyTheseCallsOverTextAndMemo) {
  fake().AddRecord("Caf\x82", "Na\x8Bve");        // OEM 437: e acute, i diaeresis
  fake().AddRecord(std::nullopt, std::string());  // a null text, an empty memo
  TTable table(session_);
  table.SetDatabaseName("/data/");
  table.SetTableName("cards.qbd");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 2u);
  qbtest::RewriteEveryRecord(table);
  table.Close();
  session_.Close();

  Calls expected = kOpenCalls;
  const Calls rest = {"DbiGetRecordCount", "DbiSetToBegin", "DbiGetNextRecord", "DbiGetBookMark",
                      // The first record: text and memo read transliterated, written back.
                      "DbiGetRecord(write)", "DbiGetField(1)", "DbiPutField(1)",
                      "DbiOpenBlob(2,ro)", "DbiGetBlobSize(2)", "DbiGetBlob(2,0,5)",
                      "DbiFreeBlob(2)", "DbiOpenBlob(2,rw)", "DbiGetBlobSize(2)",
                      "DbiPutBlob(2,0,5)", "DbiModifyRecord(free)", "DbiGetRecord(none)",
                      "DbiGetBookMark", "DbiGetNextRecord", "DbiGetBookMark",
                      // The second: a null text and an empty memo are read, never
                      // written; a value of no bytes is not freed.
                      "DbiGetRecord(write)", "DbiGetField(1)", "DbiOpenBlob(2,ro)",
                      "DbiGetBlobSize(2)", "DbiModifyRecord(free)",
                      "DbiGetRecord(none)", "DbiGetBookMark", "DbiGetNextRecord",
                      // Close and end.
                      "DbiRelRecordLock(0)", "DbiCloseCursor", "DbiCloseDatabase", "DbiExit"};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(fake().calls, expected);

  EXPECT_EQ(fake().Text(0), "Caf\xE9");  // stored in its ANSI form
  EXPECT_EQ(fake().Memo(0), "Na\xEFve");
  EXPECT_EQ(fake().Text(1), std::nullopt);  // still null
  EXPECT_EQ(fake().Memo(1), "");            // the empty memo stays empty
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(session_.Active());
}

TEST_F(DatasetTest, SessionAcceptsARunningEngineAndUndoesAFailedStart) {
  fake().init_answer = kqbResEngineReinitialized;
  session_.Open();
  EXPECT_TRUE(session_.Active());
  session_.Close();
  EXPECT_EQ(fake().calls.back(), "DbiExit");

  // A failure after DbiInit ends the engine again and reports the failure.
  fake().Reset();
  fake().Fail("DbiSetProp", 1, kqbResInvalidParameter);
  try {
    session_.Open();
    FAIL() << "the open went through";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), kqbResInvalidParameter);
    EXPECT_STREQ(e.what(), "Invalid parameter.");
  }
  EXPECT_FALSE(session_.Active());
  EXPECT_EQ(fake().calls, (Calls{"DbiInit", "DbiGetObjFromName(7,nil)", "DbiSetProp(0xFF070002,1)",
                                 "DbiGetErrorString(9986)", "DbiExit"}));

  // A failed DbiInit leaves nothing to end; the next open starts afresh.
  fake().Reset();
  fake().Fail("DbiInit", 1, kqbResEngineNotInitialized);
  EXPECT_THROW(session_.Open(), EDBEngineError);
  EXPECT_EQ(fake().calls, (Calls{"DbiInit", "DbiGetErrorString(10758)"}));
  session_.Open();
  EXPECT_TRUE(session_.Active());
  EXPECT_EQ(fake().calls.size(), 2u + 5u);
}

TEST_F(DatasetTest, AFailedOpenLeavesTheTableClosedAndClosesItsCursor) {
  TTable table(session_);
  table.SetDatabaseName("/data/");
  table.SetTableName("cards.qbd");
  fake().Fail("DbiOpenTable", 1, kqbResNoSuchTable);
  try {
    table.Open();
    FAIL() << "the open went through";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), kqbResNoSuchTable);
    EXPECT_STREQ(e.what(), "Table does not exist.");
  }
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(session_.DatabaseCount(), 1u);  // the database stays open for the next try

  fake().Fail("DbiGetFieldDescs", 1, kqbResNoMemory);
  fake().calls.clear();
  EXPECT_THROW(table.Open(), EDBEngineError);
  EXPECT_EQ(fake().calls, (Calls{"DbiOpenTable(cards.qbd,PARADOX,rw,shared)", "DbiGetCursorProps",
                                 "DbiGetFieldDescs", "DbiGetErrorString(9473)", "DbiCloseCursor"}));
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(fake().open);

  table.Open();  // the database is reused
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(session_.DatabaseCount(), 1u);
  EXPECT_EQ(session_.Databases(0).TableCount(), 1u);
}

TEST_F(DatasetTest, FieldClassesComeFromTheDescriptors) {
  FLDDesc wide = FakeField(3, "WIDE", fldZSTRING, 0, 0, 20);
  wide.iUnUsed[0] = kqbFldWideTextMark;
  fake().fields.push_back(wide);
  fake().fields.push_back(FakeField(4, "FORMATTED", fldBLOB, fldstFMTMEMO, 0, 4));
  fake().fields.push_back(FakeField(5, "PICTURE", fldBLOB, fldstBINARY, 0, 4));
  fake().fields.push_back(FakeField(6, "COUNT", fldINT32, 0, 0, 4));
  TTable table(session_);
  OpenQuietly(table);
  ASSERT_EQ(table.FieldCount(), 6);
  EXPECT_NE(dynamic_cast<TStringField*>(&table.Fields(0)), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(&table.Fields(1)), nullptr);
  EXPECT_NE(dynamic_cast<TWideStringField*>(&table.Fields(2)), nullptr);
  EXPECT_EQ(dynamic_cast<TStringField*>(&table.Fields(2)), nullptr);
  EXPECT_NE(dynamic_cast<TBlobField*>(&table.Fields(3)), nullptr);
  EXPECT_EQ(dynamic_cast<TMemoField*>(&table.Fields(3)), nullptr);
  EXPECT_EQ(dynamic_cast<TMemoField*>(&table.Fields(4)), nullptr);
  TField& count = table.Fields(5);
  EXPECT_EQ(dynamic_cast<TStringField*>(&count), nullptr);
  EXPECT_EQ(dynamic_cast<TBlobField*>(&count), nullptr);
  EXPECT_EQ(count.FieldName(), "COUNT");
  EXPECT_EQ(count.FieldNo(), 6);
  EXPECT_TRUE(dynamic_cast<TStringField&>(table.Fields(0)).Transliterate());
  EXPECT_TRUE(dynamic_cast<TMemoField&>(table.Fields(1)).Transliterate());
  EXPECT_FALSE(dynamic_cast<TBlobField&>(table.Fields(4)).Transliterate());
  EXPECT_THROW(table.Fields(6), std::out_of_range);
}

TEST_F(DatasetTest, AWideTextIsNeverTransliterated) {
  FLDDesc wide =
      FakeField(1, "NAME", fldZSTRING, 0, FakeEngine::kTextOffset, FakeEngine::kTextLength);
  wide.iUnUsed[0] = kqbFldWideTextMark;
  fake().fields = {wide};
  fake().AddRecord("Caf\x82", std::nullopt);
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  table.Edit();
  auto& field = dynamic_cast<TWideStringField&>(table.Fields(0));
  EXPECT_EQ(field.AsString(), "Caf\x82");
  field.SetAsString("Caf\xE9");
  table.Post();
  EXPECT_EQ(fake().Text(0), "Caf\xE9");
}

TEST_F(DatasetTest, ALocaleObjectTransliteratesThroughTheEngine) {
  fake().AddRecord("\x9B", "\x9B");  // 437: cent sign; 850: o with stroke
  TTable plain(session_);
  OpenQuietly(plain);
  plain.First();
  EXPECT_EQ(dynamic_cast<TStringField&>(plain.Fields(0)).AsString(), "\xA2");
  plain.Close();

  static int locale = 0;
  fake().cursor_locale = &locale;
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  fake().calls.clear();
  auto& text = dynamic_cast<TStringField&>(table.Fields(0));
  auto& memo = dynamic_cast<TMemoField&>(table.Fields(1));
  EXPECT_EQ(text.AsString(), "\xF8");
  EXPECT_EQ(memo.AsString(), "\xF8");
  table.Edit();
  text.SetAsString("\xF8");
  table.Post();
  EXPECT_EQ(fake().Text(0), "\x9B");
  EXPECT_EQ(fake().calls[1], "DbiNativeToAnsi(1)");
  EXPECT_NE(std::find(fake().calls.begin(), fake().calls.end(), "DbiAnsiToNative(1)"),
            fake().calls.end());
}

TEST_F(DatasetTest, ALongMemoMovesInChunksEachTransliterated) {
  const std::string oem(70000, '\x82');
  fake().AddRecord("x", oem);
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  fake().calls.clear();
  table.Edit();
  auto& memo = dynamic_cast<TMemoField&>(table.Fields(1));
  const std::string ansi = memo.AsString();
  EXPECT_EQ(ansi, std::string(70000, '\xE9'));
  memo.SetAsString(ansi);  // still transliterating: back to OEM
  table.Post();
  EXPECT_EQ(fake().Memo(0), oem);
  const Calls expected = {"DbiGetRecord(write)",
                          "DbiOpenBlob(2,ro)",
                          "DbiGetBlobSize(2)",
                          "DbiGetBlob(2,0,65536)",
                          "DbiGetBlob(2,65536,4464)",
                          "DbiFreeBlob(2)",
                          "DbiOpenBlob(2,rw)",
                          // Longer than one put: the old value goes first.
                          "DbiTruncateBlob(2,0)",
                          "DbiPutBlob(2,0,65536)",
                          "DbiPutBlob(2,65536,4464)",
                          "DbiModifyRecord(free)",
                          "DbiGetRecord(none)",
                          "DbiGetBookMark"};
  EXPECT_EQ(fake().calls, expected);
}

// A memo write gives the value written, or fails to the caller; whatever
// fails, the memo never holds new bytes followed by the old value's tail.
// A value of one put goes over an old value no longer than it in place (a
// refusal leaves the old value whole; a file BLOB's refusal is met by the
// cut to 0 that makes it an ordinary BLOB); a longer old value, or one that
// cannot be measured, is cut to 0 first; a value of several puts cuts the
// old one first and appends, and a failure part way leaves only the new
// value's first bytes.
TEST_F(DatasetTest, AMemoWriteGivesTheValueOrFailsWithoutLeavingTheOldTail) {
  const std::string long_old(200000, 'o');
  const std::string long_new(140000, 'n');
  const struct {
    const char* name;
    std::string before;
    std::string value;
    Failures failures;  // first calls of these names
    DBIResult thrown;                                         // 0: none
    std::string after;
    Calls calls;             // after DbiOpenBlob(2,rw)
    bool in_chunks = false;  // written through a stream, kChunk bytes per Write
  } cases[] = {
      {"same length, in place", "old value!", "new value!", {}, 0, "new value!",
       {"DbiGetBlobSize(2)", "DbiPutBlob(2,0,10)"}},
      {"longer, in place", "old", "new value!", {}, 0, "new value!",
       {"DbiGetBlobSize(2)", "DbiPutBlob(2,0,10)"}},
      {"in place refused", "old value!", "new value!", {{"DbiPutBlob", kqbResBLOBError}},
       kqbResBLOBError, "old value!", {"DbiGetBlobSize(2)", "DbiPutBlob(2,0,10)"}},
      {"a file BLOB's refusal", "old value!", "new value!", {{"DbiPutBlob", kqbResReadOnlyField}},
       0, "new value!",
       {"DbiGetBlobSize(2)", "DbiPutBlob(2,0,10)", "DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,10)"}},
      {"shorter: cut first", "a longer old value", "short", {}, 0, "short",
       {"DbiGetBlobSize(2)", "DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,5)"}},
      {"shorter, the cut refused", "a longer old value", "short",
       {{"DbiTruncateBlob", kqbResBLOBError}}, kqbResBLOBError, "a longer old value",
       {"DbiGetBlobSize(2)", "DbiTruncateBlob(2,0)"}},
      {"shorter, the put after the cut refused", "a longer old value", "short",
       {{"DbiPutBlob", kqbResBLOBError}}, kqbResBLOBError, "",
       {"DbiGetBlobSize(2)", "DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,5)"}},
      {"old length unknown", "old value!", "new", {{"DbiGetBlobSize", kqbResBLOBError}}, 0, "new",
       {"DbiGetBlobSize(2)", "DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,3)"}},
      {"emptied", "old value!", "", {}, 0, "", {"DbiGetBlobSize(2)", "DbiTruncateBlob(2,0)"}},
      {"several puts", long_old, long_new, {}, 0, long_new,
       {"DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,65536)", "DbiPutBlob(2,65536,65536)",
        "DbiPutBlob(2,131072,8928)"}},
      {"several puts, the second refused", long_old, long_new, {{"DbiPutBlob#2", kqbResBLOBError}},
       kqbResBLOBError, std::string(65536, 'n'),
       {"DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,65536)", "DbiPutBlob(2,65536,65536)"}},
      // The first 64 KB, held when the cut fails, are never written as the
      // whole value.
      {"several puts, the first cut refused", long_old, long_new,
       {{"DbiTruncateBlob", kqbResBLOBError}}, kqbResBLOBError, long_old, {"DbiTruncateBlob(2,0)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMemoWrite(
        c.before, c.failures,
        [&](TMemoField& memo) {
          memo.SetTransliterate(false);
          if (!c.in_chunks) {
            memo.SetAsString(c.value);
            return;
          }
          TBlobStream stream(memo, TBlobStreamMode::bmWrite);
          for (size_t at = 0; at < c.value.size(); at += TBlobStream::kChunk) {
            stream.Write(c.value.data() + at,
                         std::min<size_t>(TBlobStream::kChunk, c.value.size() - at));
          }
          stream.Close();
        },
        c.thrown, c.after, c.calls);
  }
}

// A write stream's value is written by Close, whose failure the caller
// gets; a stream that goes unclosed with no failure on its way ends the
// program, one that goes while an exception passes writes nothing; two write
// streams of one field each keep their own bytes.
TEST_F(DatasetTest, AWriteStreamsValueReachesTheTableOrItsFailureTheCaller) {
  fake().AddRecord("x", "old");
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  table.Edit();
  auto& memo = dynamic_cast<TMemoField&>(table.Fields(1));
  memo.SetTransliterate(false);
  {
    TBlobStream first(memo, TBlobStreamMode::bmWrite);
    TBlobStream second(memo, TBlobStreamMode::bmWrite);
    first.Write("first value", 11);
    second.Write("other", 5);
    first.Close();
    EXPECT_EQ(fake().Memo(0), "first value");
    second.Close();
    EXPECT_EQ(fake().Memo(0), "other");
  }

  // Close raises its failure; the stream is spent then, and goes quietly.
  fake().Fail("DbiPutBlob", 3, kqbResBLOBError);  // over the old value in place
  {
    TBlobStream stream(memo, TBlobStreamMode::bmWrite);
    stream.Write("LOST!", 5);
    EXPECT_THROW(stream.Close(), EDBEngineError);
    fake().calls.clear();
    stream.Close();
    EXPECT_TRUE(fake().calls.empty());
  }
  EXPECT_EQ(fake().Memo(0), "other");

  // An exception on its way: the stream writes nothing and goes quietly.
  fake().calls.clear();
  EXPECT_THROW(
      {
        TBlobStream stream(memo, TBlobStreamMode::bmWrite);
        stream.Write("never", 5);
        throw std::runtime_error("the caller's own failure");
      },
      std::runtime_error);
  EXPECT_EQ(fake().calls, (Calls{"DbiOpenBlob(2,rw)"}));
  EXPECT_EQ(fake().Memo(0), "other");

  // Let go unclosed otherwise: a lost write, which ends the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TBlobStream stream(memo, TBlobStreamMode::bmWrite);
        stream.Write("dropped", 7);
      },
      "write stream of field NOTES went without Close");
  table.Cancel();
}

// A value rewritten in place holds each piece as the map makes it: only the
// pieces that change are put, over themselves, and a first piece given is
// not read again. A file BLOB, which refuses the first put, is read again
// from its start into a spill file, cut to 0 and given the mapped bytes. A
// failure leaves the value as it was before the first put or cut, or (a
// file BLOB after its cut) its first mapped bytes and nothing of the old
// value.
TEST_F(DatasetTest, AValueRewrittenInPlaceHoldsItsPiecesMappedOrFailsWithoutAnOldTail) {
  const std::string piece(65536, 'a');
  const std::string three = piece + std::string(100, 'a') + "x" + std::string(65435, 'a') + "tail x";
  std::string mapped_three = three;
  std::replace(mapped_three.begin(), mapped_three.end(), 'x', 'y');
  const std::string last_only = piece + piece + "tail x";
  std::string mapped_last = last_only;
  std::replace(mapped_last.begin(), mapped_last.end(), 'x', 'y');
  const struct {
    const char* name;
    std::string before;
    uint32_t size;  // 0: the value's
    bool first_given;
    Failures failures;  // first calls of these names
    DBIResult thrown;                                         // 0: none
    std::string after;
    Calls calls;  // after DbiOpenBlob(2,rw)
  } cases[] = {
      {"one piece", "a x b", 0, false, {}, 0, "a y b", {"DbiGetBlob(2,0,5)", "DbiPutBlob(2,0,5)"}},
      {"one piece given", "a x b", 0, true, {}, 0, "a y b", {"DbiPutBlob(2,0,5)"}},
      {"nothing changes", "a b c", 0, false, {}, 0, "a b c", {"DbiGetBlob(2,0,5)"}},
      {"shorter than its size", "a x b", 9, false, {}, 0, "a y b",
       {"DbiGetBlob(2,0,9)", "DbiPutBlob(2,0,5)"}},
      {"three pieces, two change", three, 0, true, {}, 0, mapped_three,
       {"DbiGetBlob(2,65536,65536)", "DbiPutBlob(2,65536,65536)", "DbiGetBlob(2,131072,6)",
        "DbiPutBlob(2,131072,6)"}},
      {"a put refused", "a x b", 0, true, {{"DbiPutBlob", kqbResBLOBError}}, kqbResBLOBError,
       "a x b", {"DbiPutBlob(2,0,5)"}},
      {"a file BLOB", "a x b", 0, true, {{"DbiPutBlob", kqbResReadOnlyField}}, 0, "a y b",
       {"DbiPutBlob(2,0,5)", "DbiTruncateBlob(2,0)", "DbiPutBlob(2,0,5)"}},
      {"a file BLOB whose last piece changes", last_only, 0, true,
       {{"DbiPutBlob", kqbResReadOnlyField}}, 0, mapped_last,
       {"DbiGetBlob(2,65536,65536)", "DbiGetBlob(2,131072,6)", "DbiPutBlob(2,131072,6)",
        "DbiGetBlob(2,65536,65536)", "DbiGetBlob(2,131072,6)", "DbiTruncateBlob(2,0)",
        "DbiPutBlob(2,0,65536)", "DbiPutBlob(2,65536,65536)", "DbiPutBlob(2,131072,6)"}},
      {"a file BLOB, the cut refused", "a x b", 0, true,
       {{"DbiPutBlob", kqbResReadOnlyField}, {"DbiTruncateBlob", kqbResBLOBError}},
       kqbResBLOBError, "a x b", {"DbiPutBlob(2,0,5)", "DbiTruncateBlob(2,0)"}},
      {"a file BLOB, a put after the cut refused", last_only, 0, true,
       {{"DbiPutBlob", kqbResReadOnlyField}, {"DbiPutBlob#3", kqbResBLOBError}}, kqbResBLOBError,
       piece,
       {"DbiGetBlob(2,65536,65536)", "DbiGetBlob(2,131072,6)", "DbiPutBlob(2,131072,6)",
        "DbiGetBlob(2,65536,65536)", "DbiGetBlob(2,131072,6)", "DbiTruncateBlob(2,0)",
        "DbiPutBlob(2,0,65536)", "DbiPutBlob(2,65536,65536)"}},
  };
  const TBlobPieceMap map = [](char* bytes, size_t count) { std::replace(bytes, bytes + count, 'x', 'y'); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = c.size != 0 ? c.size : static_cast<uint32_t>(c.before.size());
    const std::string first = c.first_given ? c.before.substr(0, TBlobStream::kChunk) : "";
    ExpectMemoWrite(
        c.before, c.failures,
        [&](TMemoField& memo) { qbRewriteBlobInPlace(memo, size, map, first); }, c.thrown,
        c.after, c.calls);
  }
}

TEST_F(DatasetTest, ABlobStreamReadsNothingPastItsSizeAndClosesWithTheFree) {
  fake().AddRecord("x", "abc");
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  auto& memo = dynamic_cast<TMemoField&>(table.Fields(1));
  {
    TBlobStream stream(memo, TBlobStreamMode::bmRead);
    char buffer[8];
    EXPECT_EQ(stream.Size(), 3u);
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3u);
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);  // nothing called at the end
    EXPECT_EQ(fake().calls.back(), "DbiGetBlob(2,0,3)");
  }
  EXPECT_EQ(fake().calls.back(), "DbiFreeBlob(2)");  // closed by the destructor
}

TEST_F(DatasetTest, AMemoShorterThanItsSizeEndsAtTheFirstReadThatGivesNothing) {
  fake().AddRecord("x", "abc");
  fake().blob_size_answer = 10;
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  fake().calls.clear();
  EXPECT_EQ(dynamic_cast<TMemoField&>(table.Fields(1)).AsString(), "abc");
  EXPECT_EQ(fake().calls, (Calls{"DbiOpenBlob(2,ro)", "DbiGetBlobSize(2)", "DbiGetBlob(2,0,10)",
                                 "DbiGetBlob(2,3,7)", "DbiFreeBlob(2)"}));
}

TEST_F(DatasetTest, CancelAndCloseReleaseTheLockAndRestoreTheRecord) {
  fake().AddRecord("before", std::nullopt);
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  auto& text = dynamic_cast<TStringField&>(table.Fields(0));
  table.Edit();
  text.SetAsString("after");
  table.Cancel();
  EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(text.AsString(), "before");
  EXPECT_EQ(fake().calls[fake().calls.size() - 2], "DbiRelRecordLock(0)");
  EXPECT_THROW(table.Post(), std::logic_error);

  // A failed post keeps the edit; the close drops it and closes the cursor.
  table.Edit();
  text.SetAsString("after");
  fake().Fail("DbiModifyRecord", 1, kqbResRecordLocked);
  EXPECT_THROW(table.Post(), EDBEngineError);
  EXPECT_EQ(table.State(), TDataSetState::dsEdit);
  fake().calls.clear();
  table.Close();
  EXPECT_EQ(fake().calls, (Calls{"DbiRelRecordLock(0)", "DbiCloseCursor"}));
  EXPECT_EQ(fake().Text(0), "before");
  EXPECT_THROW(table.RecordCount(), std::logic_error);
}

TEST_F(DatasetTest, BuffersKeptFromRecordToRecordGiveEachRecordItsOwnValues) {
  // Long values first, then shorter, empty and null ones: a value read or a
  // record restored through a buffer that an earlier record filled holds
  // nothing of that record.
  struct Row {
    std::optional<std::string> text;
    std::optional<std::string> memo;
  };
  const std::vector<Row> rows = {{"a long text value", std::string(3000, '\x82')},
                                 {"short", "Na\x8Bve"},
                                 {std::nullopt, std::string()},
                                 {"", std::nullopt},
                                 {"\x82", "x"}};
  for (const Row& row : rows) fake().AddRecord(row.text, row.memo);
  TTable table(session_);
  OpenQuietly(table);
  auto& text = dynamic_cast<TStringField&>(table.Fields(0));
  auto& memo = dynamic_cast<TMemoField&>(table.Fields(1));
  text.SetTransliterate(false);
  memo.SetTransliterate(false);
  std::string text_value = "left over";
  std::string memo_value = "left over";
  table.First();
  for (size_t i = 0; i < rows.size(); ++i, table.Next()) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(table.Eof());
    EXPECT_EQ(text.GetText(text_value), rows[i].text.has_value());
    EXPECT_EQ(text_value, rows[i].text.value_or(""));
    EXPECT_EQ(memo.GetText(memo_value), !rows[i].memo.value_or("").empty());
    EXPECT_EQ(memo_value, rows[i].memo.value_or(""));

    // An edit whose locked read fails, and an edit cancelled, leave the
    // record as browsed.
    const std::vector<uint8_t> browsed = table.RecordBytes();
    fake().Fail("DbiGetRecord", static_cast<int>(2 * i + 1), kqbResRecordLocked);
    EXPECT_THROW(table.Edit(), EDBEngineError);
    EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(table.RecordBytes(), browsed);
    table.Edit();
    text.SetAsString("changed in the edit");
    EXPECT_NE(table.RecordBytes(), browsed);
    table.Cancel();
    EXPECT_EQ(table.RecordBytes(), browsed);
    EXPECT_EQ(text.AsString(), rows[i].text.value_or(""));
  }
  EXPECT_TRUE(table.Eof());
}

TEST_F(DatasetTest, AFailedCloseStillClosesTheTableAndTheSessionEndsTheEngine) {
  TTable table(session_);
  OpenQuietly(table);
  fake().Fail("DbiCloseCursor", 1, kqbResNetworkError);
  try {
    table.Close();
    FAIL() << "the close reported nothing";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), kqbResNetworkError);
  }
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(session_.Databases(0).TableCount(), 0u);

  // The session closes a table that is still open with its database, and
  // ends the engine even when a close fails; the first failure is reported.
  TTable open(session_);
  OpenQuietly(open);
  fake().Fail("DbiCloseDatabase", 1, kqbResNetworkError);
  EXPECT_THROW(session_.Close(), EDBEngineError);
  EXPECT_FALSE(open.Active());
  EXPECT_FALSE(session_.Active());
  EXPECT_EQ(fake().calls, (Calls{"DbiRelRecordLock(0)", "DbiCloseCursor", "DbiCloseDatabase",
                                 "DbiGetErrorString(11271)", "DbiExit"}));
}

TEST_F(DatasetTest, NextAfterTheEndAndAnEmptyTableCallNothingMore) {
  TTable table(session_);
  OpenQuietly(table);
  table.First();
  EXPECT_TRUE(table.Eof());
  table.Next();
  EXPECT_EQ(fake().calls, (Calls{"DbiSetToBegin", "DbiGetNextRecord"}));
}

TEST(DatasetClientCalls, ASessionMadeWithoutATableCallsTheClient) {
  // No engine has been started: the client's own answers come back.
  TSession session;
  TTable table(session);
  table.SetDatabaseName("/data/");
  table.SetTableName("cards.qbd");
  EXPECT_EQ(&session.Calls(), &qbClientEntryPoints());
  hDBIDb database{};
  EXPECT_EQ(session.Calls().DbiOpenDatabase("/data/", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                            0, nullptr, nullptr, &database),
            kqbResEngineNotInitialized);
  EXPECT_EQ(session.Calls().DbiExit(), kqbResSuccess);
  try {
    session.Check(kqbResRecordLocked);
    FAIL() << "a failure went through";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), kqbResRecordLocked);
    EXPECT_STREQ(e.what(), "Record locked by another user.");
  }
  EXPECT_FALSE(session.Active());
  EXPECT_FALSE(table.Active());
}

}  // namespace
