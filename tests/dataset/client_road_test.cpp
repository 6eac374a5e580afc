// The dataset layer over the client's own entry points and the embedded
// server: the utility's road through a table that the server engine built,
// recorded call by call on its way to the real engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/virt_engine.h"
#include "comms/embedded_server_lease.h"
#include "dataset/entry_points.h"
#include "dataset/fields.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "tests/client/client_server_fixture.h"
#include "tests/dataset/fixture_entry_points.h"
#include "tests/dataset/recording_entry_points.h"
#include "tests/dataset/rewrite_records.h"
#include "tests/support/cards_table.h"

namespace qbtest {
namespace {

// Makes |path| hold |text|.
void PutText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// What |path| holds.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ClientRoadTest : public ClientServerTest {
 protected:
  ClientRoadTest() {
    ClearRecordedCalls();
    platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  }
  ~ClientRoadTest() override { platform::SetOemCodePageForTesting(std::nullopt); }

  // Writes |memos| in order into the memo of the cards table's records,
  // each edited and posted through the dataset layer.
  void WriteMemos(std::span<const std::string> memos) {
    TSession session(FixtureEntryPoints());
    TTable table(session);
    table.SetDatabaseName(folder_.path().string() + "/");
    table.SetTableName("cards.qbd");
    table.Open();
    table.First();
    for (const std::string& memo : memos) {
      table.Edit();
      dynamic_cast<TMemoField&>(table.Fields(1)).SetAsString(memo);
      table.Post();
      table.Next();
    }
    table.Close();
    session.Close();
  }
};

TEST_F(ClientRoadTest, TheUtilitysRoadMakesExactlyTheseCallsOnTheRealEngine) {
  // OEM 437: e acute, i diaeresis.
  BuildTextMemoTable(folder_.path(), {{"Caf\x82", "Na\x8Bve"}, {"Plain", std::nullopt}});
  const std::string folder = folder_.path().string() + "/";
  {
    TSession session(RecordingEntryPoints());
    TTable table(session);
    table.SetDatabaseName(folder);
    table.SetTableName("cards.qbd");
    table.Open();
    EXPECT_EQ(table.RecordCount(), 2u);
    RewriteEveryRecord(table);
    table.Close();
    session.Close();
  }

  const std::vector<std::string> expected = {
      // The first open starts the engine.
      "DbiInit", "DbiGetObjFromName(7,nil)", "DbiSetProp(0xFF070002,1)", "DbiGetCurrSession",
      "DbiGetLdObj(nil)",
      // The database and the table.
      "DbiOpenDatabase(" + folder + ",rw,shared)", "DatabaseIsSQLBased",
      "DbiOpenTable(cards.qbd,PARADOX,rw,shared)", "DbiGetCursorProps", "DbiGetFieldDescs",
      "DbiGetLdObj(cursor)",
      // Count, then first.
      "DbiGetRecordCount", "DbiSetToBegin", "DbiGetNextRecord", "DbiGetBookMark",
      // The first record: text and memo read, written back.
      "DbiGetRecord(write)", "DbiGetField(1)", "DbiPutField(1)", "DbiOpenBlob(2,ro)",
      "DbiGetBlobSize(2)", "DbiGetBlob(2,0,5)", "DbiFreeBlob(2)", "DbiOpenBlob(2,rw)",
      // The new value is no longer than the old: put over it in place.
      "DbiGetBlobSize(2)", "DbiPutBlob(2,0,5)", "DbiModifyRecord(free)", "DbiGetRecord(none)",
      "DbiGetBookMark", "DbiGetNextRecord", "DbiGetBookMark",
      // The second: its text rewritten, its null memo read (a value of no
      // bytes is not freed) and left null.
      "DbiGetRecord(write)", "DbiGetField(1)", "DbiPutField(1)", "DbiOpenBlob(2,ro)",
      "DbiGetBlobSize(2)", "DbiModifyRecord(free)", "DbiGetRecord(none)", "DbiGetBookMark",
      "DbiGetNextRecord",
      // Close and end.
      "DbiRelRecordLock(0)", "DbiCloseCursor", "DbiCloseDatabase", "DbiExit"};
  EXPECT_EQ(RecordedLines(), expected);
  // Every call succeeded but the last move, which found the end.
  for (const RecordedCall& call : RecordedCalls()) {
    const bool end = &call == &RecordedCalls()[RecordedCalls().size() - 5];
    EXPECT_EQ(call.answer, end ? kqbResEndOfTable : kqbResSuccess) << call.line;
  }
  EXPECT_EQ(qbGlobalEngine(), nullptr);
  EXPECT_EQ(qbEmbeddedServerUsers(), 0);

  // The table holds the ANSI forms; a text of plain characters is unchanged.
  const std::vector<TextMemoRecord> cards = ReadTextMemoTable(folder_.path());
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0], (TextMemoRecord{"Caf\xE9", "Na\xEFve"}));
  EXPECT_EQ(cards[1], (TextMemoRecord{"Plain", std::nullopt}));
}

// A memo's write stream writes over the old value and then cuts it to the
// bytes written: a shorter, longer, equal or empty value (several blocks
// long among them) is exactly what the table then holds, and the memo that
// had no value gets one.
TEST_F(ClientRoadTest, AMemoRewrittenInPlaceHoldsExactlyTheNewValue) {
  const std::string big(9000, 'b');
  const struct {
    std::optional<std::string> before;
    std::string after;
    std::optional<std::string> stored;
  } cases[] = {
      {std::string("a longer old value"), "short", std::string("short")},
      {std::string("old"), "a longer new value", std::string("a longer new value")},
      {std::string("same!"), "SAME!", std::string("SAME!")},
      {big, "tail cut", std::string("tail cut")},
      {std::string("x"), big + "c", big + "c"},
      {std::string("going"), "", std::string()},
      {std::nullopt, "new", std::string("new")},
  };
  std::vector<TextMemoRecord> records;
  for (const auto& c : cases) records.push_back({"t", c.before});
  BuildTextMemoTable(folder_.path(), records);
  std::vector<std::string> memos;
  for (const auto& c : cases) memos.push_back(c.after);
  WriteMemos(memos);
  const std::vector<TextMemoRecord> cards = ReadTextMemoTable(folder_.path());
  ASSERT_EQ(cards.size(), std::size(cases));
  for (size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(i);
    // An emptied memo reads back empty or null, as the engine keeps it.
    if (cases[i].stored && cases[i].stored->empty()) {
      EXPECT_TRUE(!cards[i].notes || cards[i].notes->empty());
    } else {
      EXPECT_EQ(cards[i].notes, cases[i].stored);
    }
  }
}


// A memo whose BLOB is a file BLOB (its slot names a file beside the table)
// takes the value written as an ordinary BLOB, whatever its length against
// the file's; the file itself is never written, and the memo no longer
// follows it.
TEST_F(ClientRoadTest, AFileBlobMemoTakesTheValueWrittenAndItsFileIsNeverWritten) {
  const std::string file_text = "file text!";
  const std::string values[] = {"short", "same lengt", "a longer value than the file", ""};
  std::vector<CardValues> cards;
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string name = "note" + std::to_string(i) + ".txt";
    PutText(folder_.path() / name, file_text);
    CardValues card;
    card.fields.resize(2);
    card.fields[kTextMemoName] = CardBytes(kTextMemoNameLength + 1, 0);
    card.file_blobs[kTextMemoNotes] = name;
    cards.push_back(card);
  }
  BuildCardsTable(CardsShape::kTextMemo, folder_.path(), "cards", cards);
  ASSERT_EQ(ReadTextMemoTable(folder_.path())[0].notes, file_text);
  WriteMemos(values);
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string name = "note" + std::to_string(i) + ".txt";
    EXPECT_EQ(FileText(folder_.path() / name), file_text) << name;
    PutText(folder_.path() / name, "changed afterwards");
  }
  const std::vector<TextMemoRecord> after = ReadTextMemoTable(folder_.path());
  ASSERT_EQ(after.size(), std::size(values));
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    if (values[i].empty()) {
      EXPECT_TRUE(!after[i].notes || after[i].notes->empty());
    } else {
      EXPECT_EQ(after[i].notes, values[i]);
    }
  }
}

}  // namespace
}  // namespace qbtest
