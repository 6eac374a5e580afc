// The utility through the whole stack, without a window: TForm1 over the
// headless view and the headless UI, the dataset layer over the client's
// own entry points, the embedded server, and tables that the server engine
// built. What the run leaves is read back byte for byte by a fresh engine
// and compared with the OEM-to-ANSI reference table of tests/data. Valid
// tables convert: a required memo with empty values, unique keys that
// collide only until the other record is converted; keys that really
// collide fail and leave every file as it was; a table with nothing to
// convert is not written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/dbi.h"
#include "comms/embedded_server_lease.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "platform/headless_ui.h"
#include "server/engine/server_engine.h"
#include "tests/client/client_server_fixture.h"
#include "tests/dataset/fixture_entry_points.h"
#include "tests/dataset/recording_entry_points.h"
#include "tests/faults/fault_support.h"
#include "tests/support/cards_table.h"
#include "tests/utility/table_files.h"
#include "tests/utility/whole_stack.h"
#include "utility/conversion_run.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"
#include "utility/table_path.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;
using platform::MessageKind;
std::vector<std::string> PrepCopies(const fs::path& folder) {
  std::vector<std::string> copies;
  for (const auto& [name, bytes] : FolderFiles(folder)) {
    if (name.find(".prep") != std::string::npos) copies.push_back(name);
  }
  return copies;
}

class UtilityEndToEndTest : public ClientServerTest {
 protected:
  ~UtilityEndToEndTest() override { platform::SetOemCodePageForTesting(std::nullopt); }

  // A fresh folder for a table, inside the scratch folder.
  fs::path TableFolder(const std::string& name) {
    const fs::path dir = folder_.path() / name;
    fs::create_directories(dir);
    return dir;
  }

  // One Start of the utility on |path| through the whole stack; the engine
  // has ended when it returns. Answers the boxes shown.
  std::vector<platform::MessageBoxRequest> RunUtility(
      const fs::path& path, const TqbEntryPoints& calls = FixtureEntryPoints()) {
    ui_.Clear();
    {
      TSession session(calls);
      TTable table(session);
      TqbHeadlessMainView view;
      view.edit_text = path.string();
      TForm1 form(view, table);
      form.Edit1Change();
      EXPECT_TRUE(view.start_enabled);
      form.btnStartClick();
      percents_ = view.Percents();
      EXPECT_FALSE(view.meter_visible);
      EXPECT_FALSE(table.Active());
      EXPECT_TRUE(view.start_enabled);
      session.Close();
    }
    EXPECT_EQ(qbEmbeddedServerUsers(), 0);
    return ui_.Boxes();
  }

  // Builds "cards" in a fresh folder |name| with |records| and |rules| under
  // OEM code page 437; the folder.
  fs::path BuildCards(const std::string& name, const std::vector<CardValues>& records,
                      const CardRules& rules) {
    platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
    const fs::path dir = TableFolder(name);
    BuildCardsTable(CardsShape::kFull, dir, "cards", records, rules);
    return dir;
  }

  // Runs the utility on "cards" in |dir| and expects it to complete with
  // the table converted once (ConvertedOnce), sound, no copy beside it, and
  // the meter at 100 only after the last record.
  void ExpectConverted(const fs::path& dir) {
    const StoredTable before = ReadStoredTable(dir, "cards");
    ExpectOnlyCompletion(RunUtility(dir / "cards.qbd"));
    const StoredTable expected = ConvertedOnce(before, ReferenceOemMapping(437));
    const StoredTable after = ReadStoredTable(dir, "cards");
    EXPECT_EQ(after.records, expected.records);
    EXPECT_EQ(after.blobs, expected.blobs);
    const qbfaults::CheckResult check = qbfaults::CheckTable(dir, "cards");
    EXPECT_TRUE(check.Sound()) << check.Describe();
    EXPECT_EQ(PrepCopies(dir), std::vector<std::string>{});
    // The window's 0 twice, the copy's shares (one per piece of the copy,
    // the last its whole share), then one share per record.
    ASSERT_GE(percents_.size(), 3 + before.records.size());
    const size_t copied = percents_.size() - before.records.size() - 1;
    EXPECT_EQ(percents_[copied], kqbCopyMeterShare);
    for (size_t i = 2; i <= copied; ++i) EXPECT_LE(percents_[i], kqbCopyMeterShare);
    EXPECT_EQ(percents_.back(), 100);
    EXPECT_EQ(std::count(percents_.begin(), percents_.end(), 100), 1);
    EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
  }

  static void ExpectOnlyError(const std::vector<platform::MessageBoxRequest>& boxes,
                              const std::string& text) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::kError);
    EXPECT_EQ(boxes[0].buttons, platform::MessageButtons::kOk);
    EXPECT_EQ(boxes[0].text, text);
  }
  static void ExpectOnlyCompletion(const std::vector<platform::MessageBoxRequest>& boxes) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::kInformation);
    EXPECT_EQ(boxes[0].text, kqbCompletionMessage);
  }

  // Every Percent the meter showed in the last run.
  std::vector<int> percents_;
};

using TextIndex = CardRules::TextIndex;

// At the |at|-th read with a write lock (the run's Edit), another cursor of
// the same table rewrites the current record's memo in place to |value|
// just before that read: a change that the record's bytes do not show.
struct MemoRewrite {
  int at = 0;
  std::string value;
  int seen = 0;
};
MemoRewrite g_rewrite;

void RewriteMemoThroughAnotherCursor(hDBICur cursor) {
  hDBICur other{};
  ASSERT_EQ(DbiCloneCursor(cursor, 0, 0, &other), kqbResSuccess);
  EXPECT_EQ(DbiSetToCursor(other, cursor), kqbResSuccess);
  CURProps props{};
  EXPECT_EQ(DbiGetCursorProps(other, &props), kqbResSuccess);
  std::vector<uint8_t> record(props.iRecBufSize);
  EXPECT_EQ(DbiGetRecord(other, dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
  const uint16_t memo = kFullCardMemo + 1;
  EXPECT_EQ(DbiOpenBlob(other, record.data(), memo, dbiREADWRITE), kqbResSuccess);
  EXPECT_EQ(DbiTruncateBlob(other, record.data(), memo, 0), kqbResSuccess);
  const std::string& value = g_rewrite.value;
  EXPECT_EQ(DbiPutBlob(other, record.data(), memo, 0, static_cast<uint32_t>(value.size()),
                       value.data()),
            kqbResSuccess);
  EXPECT_EQ(DbiCloseCursor(&other), kqbResSuccess);
}

DBIResult GetRecordAfterARewrite(hDBICur cursor, DBILockType lock, uint8_t* record,
                                 RECProps* props) noexcept {
  if (lock == dbiWRITELOCK && ++g_rewrite.seen == g_rewrite.at) {
    RewriteMemoThroughAnotherCursor(cursor);
  }
  return FixtureEntryPoints().DbiGetRecord(cursor, lock, record, props);
}

const TqbEntryPoints& RewritingEntryPoints() {
  static const TqbEntryPoints table = [] {
    TqbEntryPoints t = FixtureEntryPoints();
    t.DbiGetRecord = &GetRecordAfterARewrite;
    return t;
  }();
  return table;
}


// Records whose Text fields hold |texts| in this order, memos null.
std::vector<CardValues> Texts(const std::vector<std::string>& texts) {
  std::vector<CardValues> records;
  for (const std::string& text : texts) records.push_back(TextMemoCard(text, std::nullopt));
  return records;
}

TEST_F(UtilityEndToEndTest, EveryTextAndMemoByteBecomesItsAnsiFormAndNothingElseChanges) {
  for (const platform::OemCodePage page :
       {platform::OemCodePage::k437, platform::OemCodePage::k850}) {
    const int number = static_cast<int>(page);
    SCOPED_TRACE(number);
    platform::SetOemCodePageForTesting(page);
    const fs::path dir = TableFolder("oem" + std::to_string(number));
    BuildCardsTable(CardsShape::kFull, dir, "cards", FullCardContent());
    const StoredTable before = ReadStoredTable(dir, "cards");
    ASSERT_EQ(before.records.size(), FullCardContent().size());

    ExpectOnlyCompletion(RunUtility(dir / "cards.qbd"));

    const StoredTable expected = ConvertedOnce(before, ReferenceOemMapping(number));
    const StoredTable after = ReadStoredTable(dir, "cards");
    ASSERT_EQ(after.records.size(), expected.records.size());
    for (size_t i = 0; i < after.records.size(); ++i) {
      EXPECT_EQ(after.records[i], expected.records[i]) << "record " << i;
    }
    EXPECT_EQ(after.blobs, expected.blobs);
    // The reference maps bytes above 127: the run changed the table.
    EXPECT_NE(after.records, before.records);
    EXPECT_TRUE(after.IsNull(2, kFullCardMemo));   // the null memo stays null
    EXPECT_FALSE(after.IsNull(3, kFullCardMemo));  // the empty one stays empty
    EXPECT_EQ(after.blobs.at(after.BlobNumber(3, kFullCardMemo)), CardBytes{});
    EXPECT_TRUE(after.IsNull(5, kFullCardText));

    const qbfaults::CheckResult check = qbfaults::CheckTable(dir, "cards");
    EXPECT_TRUE(check.Sound()) << check.Describe();
    EXPECT_EQ(PrepCopies(dir), std::vector<std::string>{});
  }
}

TEST_F(UtilityEndToEndTest, AnEmptyTableCompletesAndStaysAsItWas) {
  const fs::path dir = TableFolder("empty");
  BuildCardsTable(CardsShape::kFull, dir, "cards", {});
  const auto files = FolderFiles(dir);
  ExpectOnlyCompletion(RunUtility(dir / "cards.qbd"));
  EXPECT_EQ(FolderFiles(dir), files);
}

TEST_F(UtilityEndToEndTest, AFileThatIsNoTableShowsOnlyTheErrorAndStaysAsItWas) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "Not a table at all.\r\n"},
      {"header only", TableFileBytes(2, 7)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = TableFolder(std::string("junk_") + c.name);
    PutFile(dir / "junk.qbd", c.bytes);
    const auto files = FolderFiles(dir);
    ExpectOnlyError(RunUtility(dir / "junk.qbd"), "Cannot open file.");
    EXPECT_EQ(FolderFiles(dir), files);
  }
}

// A child process that opens |table| in |folder| through a server engine
// of its own and holds it open until |release| reaches its end. It writes
// 'y' to |ready| once the table is open ('n' when it is not).
[[noreturn]] void HoldTableOpen(const fs::path& folder, const std::string& table, int ready,
                                int release) {
  char answer = 'n';
  {
    TqbServerEngine engine;
    uint32_t hash = 0, database = 0, cursor = 0;
    if (engine.AttachServer(1, "holder", "", hash) == kqbResSuccess &&
        engine.DatabaseOpenNoAlias(1, folder.string(), kqbOpenReadWrite, kqbShareShared,
                                   database) == kqbResSuccess &&
        engine.OpenTable(database, table, "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                         cursor) == kqbResSuccess) {
      answer = 'y';
    }
    (void)::write(ready, &answer, 1);
    char byte = 0;
    while (::read(release, &byte, 1) > 0) {
    }
  }
  ::_exit(answer == 'y' ? 0 : 1);
}

TEST_F(UtilityEndToEndTest, ATableAnotherProcessHoldsShowsOnlyTheErrorAndStaysAsItWas) {
  const fs::path dir = TableFolder("held");
  BuildCardsTable(CardsShape::kFull, dir, "cards", FullCardContent());
  const auto files = FolderFiles(dir);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    HoldTableOpen(dir, "cards", ready[1], release[0]);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 0;
  EXPECT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');

  const auto boxes = RunUtility(dir / "cards.qbd");

  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectOnlyError(boxes, "QB SERVER ERROR: File could not be opened");
  EXPECT_EQ(FolderFiles(dir), files);
}

}  // namespace
}  // namespace qbtest

namespace qbtest {
namespace {

// ---- Valid tables ------------------------------------------------------------------

// A memo that another cursor rewrites in place just before the run locks
// its record is converted as it stands then, never overwritten with the
// conversion of what the run read before: when the record's text changes,
// when only its memo does, and when the record waits for a later pass after
// a key violation (its memo written before the refused post).
TEST_F(UtilityEndToEndTest, AMemoAnotherCursorRewritesBeforeTheRunsLockIsNeverOverwritten) {
  const struct {
    const char* name;
    std::vector<CardValues> records;
    TextIndex index;
    int at;  // the read with a write lock before which the memo is rewritten
    std::string other;
    std::vector<std::pair<std::string, CardBytes>> after;  // per record: text, memo
  } cases[] = {
      {"the text changes too", {TextMemoCard("Caf\x82", "Na\x8Bve")}, TextIndex::kNone, 1, "OTHER",
       {{"Caf\xE9", CardBytes{'O', 'T', 'H', 'E', 'R'}}}},
      {"only the memo changes", {TextMemoCard("plain", "Na\x8Bve")}, TextIndex::kNone, 1,
       "\x81" "ber", {{"plain", CardBytes{0xFC, 'b', 'e', 'r'}}}},
      {"a later pass",
       {TextMemoCard("M\x81", "Na\x8Bve"), TextMemoCard("M\xFC", std::nullopt)},
       TextIndex::kUnique, 3, "OTHER",
       {{"M\xFC", CardBytes{'O', 'T', 'H', 'E', 'R'}}, {"Mn", CardBytes{}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardRules rules;
    rules.memo_required = false;
    rules.text_index = c.index;
    const fs::path dir = BuildCards("rewrite" + std::to_string(++n), c.records, rules);
    g_rewrite = {c.at, c.other, 0};
    ExpectOnlyCompletion(RunUtility(dir / "cards.qbd", RewritingEntryPoints()));
    EXPECT_GE(g_rewrite.seen, c.at);
    const StoredTable after = ReadStoredTable(dir, "cards");
    ASSERT_EQ(after.records.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
      const CardBytes& record = after.records[i];
      const char* text = reinterpret_cast<const char*>(
          record.data() + after.dictionary->OffsetOfField(kFullCardText));
      EXPECT_EQ(std::string(text, strnlen(text, kFullCardTextCharacters)), c.after[i].first) << i;
      const CardBytes memo = after.IsNull(i, kFullCardMemo)
                                 ? CardBytes{}
                                 : after.blobs.at(after.BlobNumber(i, kFullCardMemo));
      EXPECT_EQ(memo, c.after[i].second) << i;
    }
  }
}

// A memo whose BLOB is a file BLOB naming a file beside the table converts
// into an ordinary memo holding the converted text, also one of several
// pieces whose first piece has nothing to convert; the file is never
// written. A file BLOB whose text has nothing to convert stays a file BLOB.
TEST_F(UtilityEndToEndTest, AFileBlobMemoConvertsIntoAnOrdinaryMemoAndItsFileStaysAsItWas) {
  std::vector<CardValues> records = {TextMemoCard("plain", std::nullopt),
                                     TextMemoCard("Caf\x82", std::nullopt),
                                     TextMemoCard("plain", std::nullopt)};
  records[0].file_blobs[kFullCardMemo] = "note.txt";
  records[1].file_blobs[kFullCardMemo] = "twin.txt";
  records[2].file_blobs[kFullCardMemo] = "long.txt";
  CardRules rules;
  rules.memo_required = false;
  platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  const fs::path dir = TableFolder("file_blob");
  const std::string long_text = std::string(150000, 'p') + "\x81" "ber";
  PutFile(dir / "note.txt", "\x81" "ber");
  PutFile(dir / "twin.txt", "plain twin");
  PutFile(dir / "long.txt", long_text);
  BuildCardsTable(CardsShape::kFull, dir, "cards", records, rules);

  ExpectOnlyCompletion(RunUtility(dir / "cards.qbd"));
  EXPECT_EQ(FileBytes(dir / "note.txt"), "\x81" "ber");
  EXPECT_EQ(FileBytes(dir / "twin.txt"), "plain twin");
  EXPECT_EQ(FileBytes(dir / "long.txt"), long_text);
  EXPECT_EQ(PrepCopies(dir), std::vector<std::string>{});
  // Changed afterwards, the files show which memo still follows its file.
  PutFile(dir / "note.txt", "other note");
  PutFile(dir / "twin.txt", "other twin");
  PutFile(dir / "long.txt", "other long");
  const StoredTable after = ReadStoredTable(dir, "cards");
  ASSERT_EQ(after.records.size(), 3u);
  EXPECT_EQ(after.blobs.at(after.BlobNumber(0, kFullCardMemo)), (CardBytes{0xFC, 'b', 'e', 'r'}));
  const std::string long_converted = std::string(150000, 'p') + "\xFC" "ber";
  EXPECT_EQ(after.blobs.at(after.BlobNumber(2, kFullCardMemo)),
            CardBytes(long_converted.begin(), long_converted.end()));
  const std::string twin = "other twin";
  EXPECT_EQ(after.blobs.at(after.BlobNumber(1, kFullCardMemo)), CardBytes(twin.begin(), twin.end()));
  const qbfaults::CheckResult check = qbfaults::CheckTable(dir, "cards");
  EXPECT_TRUE(check.Sound()) << check.Describe();
}

TEST_F(UtilityEndToEndTest, AMemoConvertsExactlyRequiredOrNotItsEmptyValuesStayEmpty) {
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required ? "required" : "not required");
    // An empty memo beside a text that changes, and beside one that does
    // not; memos that change and one that does not; a null memo where the
    // field may be null.
    std::vector<CardValues> records = {
        TextMemoCard("Caf\x82", ""), TextMemoCard("plain", ""), TextMemoCard("plain", "Na\x8Bve"),
        TextMemoCard("Caf\x82", "\x80\x81\x9A"), TextMemoCard("plain", "plain memo")};
    if (!required) records.push_back(TextMemoCard("Caf\x82", std::nullopt));
    CardRules rules;
    rules.memo_required = required;
    const fs::path dir = BuildCards(required ? "required_memo" : "memo", records, rules);
    ExpectConverted(dir);

    const StoredTable after = ReadStoredTable(dir, "cards");
    ASSERT_EQ(after.records.size(), records.size());
    for (size_t i : {0u, 1u}) {
      EXPECT_FALSE(after.IsNull(i, kFullCardMemo)) << i;
      EXPECT_EQ(after.blobs.at(after.BlobNumber(i, kFullCardMemo)), CardBytes{}) << i;
    }
    EXPECT_EQ(after.blobs.at(after.BlobNumber(2, kFullCardMemo)),
              CardBytes({'N', 'a', 0xEF, 'v', 'e'}));
    if (!required) {
      EXPECT_TRUE(after.IsNull(5, kFullCardMemo));
    }
  }
}

// A memo of the largest size the engine keeps (16 MiB), read, compared and
// converted piece by piece, holds exactly its converted bytes.
TEST_F(UtilityEndToEndTest, AMemoOfTheLargestSizeConvertsExactly) {
  std::string memo(size_t{16} << 20, '\0');
  for (size_t i = 0; i < memo.size(); ++i) memo[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  CardRules rules;
  rules.memo_required = false;
  ExpectConverted(BuildCards("largest", {TextMemoCard("plain", memo)}, rules));
}

// A record's new key is another's old one, which that record gives up when
// it is converted: in code page 437, "M" 0x81 (u diaeresis) becomes "M" 0xFC,
// and "M" 0xFC (superscript n) becomes "Mn"; 0x9B becomes 0xA2, 0xA2 becomes
// 0xF3, 0xF3 becomes "=". Whatever the records' order, the table converts.
TEST_F(UtilityEndToEndTest, KeysThatCollideOnlyUntilTheOtherRecordIsConvertedConvertInAnyOrder) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
    TextIndex index;
  } cases[] = {
      {"two, the first taking the second's key", {"M\x81", "M\xFC"}, TextIndex::kUnique},
      {"two, the second taking the first's key", {"M\xFC", "M\x81"}, TextIndex::kUnique},
      {"two, case ignored", {"M\xFC", "m\x81"}, TextIndex::kUniqueIgnoringCase},
      {"two, case ignored, other order", {"m\x81", "M\xFC"}, TextIndex::kUniqueIgnoringCase},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardRules rules;
    rules.text_index = c.index;
    ExpectConverted(BuildCards("pair" + std::to_string(++n), Texts(c.texts), rules));
  }
  // A chain of three, in every order: one pass after the walk for each
  // record that waits on the next, so that a record may be refused in the
  // walk and again in the first pass. Each holds a memo of two pieces that
  // does not convert to itself ("m" 0x82 becomes "m" 0xE9, which would
  // become "mT"): a memo written before a refused post is never converted
  // again, however many posts are refused.
  std::string memo;
  while (memo.size() < 70000) memo += "m\x82";
  std::vector<std::string> chain = {"K\x9B", "K\xA2", "K\xF3"};
  std::sort(chain.begin(), chain.end());
  CardRules rules;
  rules.text_index = TextIndex::kUnique;
  do {
    SCOPED_TRACE(testing::PrintToString(chain));
    std::vector<CardValues> records;
    for (const std::string& text : chain) records.push_back(TextMemoCard(text, memo));
    ExpectConverted(BuildCards("chain" + std::to_string(++n), records, rules));
  } while (std::next_permutation(chain.begin(), chain.end()));
}

// Two records whose converted keys are equal: "X" 0xFC becomes "Xn".
TEST_F(UtilityEndToEndTest, KeysThatReallyCollideFailWithTheKeyViolationAndLeaveEveryFileAsItWas) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
    TextIndex index;
  } cases[] = {
      {"exact", {"X\xFC", "Xn"}, TextIndex::kUnique},
      {"exact, other order", {"Xn", "X\xFC"}, TextIndex::kUnique},
      {"case ignored", {"X\xFC", "xN"}, TextIndex::kUniqueIgnoringCase},
      {"case ignored, other order", {"xN", "X\xFC"}, TextIndex::kUniqueIgnoringCase},
      // Passes convert the chain and then find the collision.
      {"after a chain", {"K\x9B", "X\xFC", "K\xA2", "Xn", "K\xF3"}, TextIndex::kUnique},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardRules rules;
    rules.text_index = c.index;
    const fs::path dir = BuildCards("collision" + std::to_string(++n), Texts(c.texts), rules);
    const auto files = FolderFiles(dir);
    ExpectOnlyError(RunUtility(dir / "cards.qbd"),
                    std::string("Key violation.  ") + kqbRunPutBackNote);
    EXPECT_EQ(FolderFiles(dir), files);
    EXPECT_EQ(std::count(percents_.begin(), percents_.end(), 100), 0);
  }
}

TEST_F(UtilityEndToEndTest, ATableWithNothingToConvertIsNeitherLockedNorWritten) {
  std::vector<CardValues> records = {TextMemoCard("plain", "plain memo"),
                                     TextMemoCard("also plain", ""),
                                     TextMemoCard("", std::nullopt)};
  // Bytes above 127 in fields that are not converted.
  records[0].fields[kFullCardCode] = CardBytes{0x82, 0x00, 0x8B, 0xFF, 0x01, 0x80};
  records[1].fields[kFullCardPicture] = CardBytes{0x82, 0x8B};
  CardRules rules;
  rules.memo_required = false;
  rules.text_index = TextIndex::kUnique;
  const fs::path dir = BuildCards("unchanged", records, rules);
  const auto files = FolderFiles(dir);
  ClearRecordedCalls();
  ExpectOnlyCompletion(RunUtility(dir / "cards.qbd", RecordingEntryPoints()));
  const std::vector<std::string> lines = RecordedLines();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), "DbiGetNextRecord"), 4);  // three and the end
  for (const std::string& line : lines) {
    for (const char* write : {"DbiGetRecord(write)", "DbiModifyRecord", "DbiPutField", "DbiPutBlob",
                              "DbiTruncateBlob"}) {
      EXPECT_EQ(line.find(write), std::string::npos) << line;
    }
  }
  // Only the memo that has bytes is freed once read (the free of an empty
  // one would make it null and write its record).
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DbiFreeBlob(2)"), 1);
  EXPECT_EQ(FolderFiles(dir), files);
  EXPECT_EQ(percents_, (std::vector<int>{0, 0, kqbCopyMeterShare, 40, 70, 100}));
}

// The window's Start and a run without a window go through one road
// (qbConvertTable): the same calls, the same table.
TEST_F(UtilityEndToEndTest, TheWindowsRunAndARunWithoutAWindowMakeTheSameCallsAndTheSameTable) {
  CardRules rules;
  rules.text_index = TextIndex::kUnique;
  std::vector<CardValues> records = Texts({"K\x9B", "K\xA2", "plain", "K\xF3"});
  records[2].fields[kFullCardMemo] = CardBytes{'N', 'a', 0x8B, 'v', 'e'};
  const fs::path dir = BuildCards("one_road", records, rules);
  const auto before = FolderFiles(dir);

  ClearRecordedCalls();
  ExpectOnlyCompletion(RunUtility(dir / "cards.qbd", RecordingEntryPoints()));
  const std::vector<std::string> window_calls = RecordedLines();
  const auto window_files = FolderFiles(dir);
  ASSERT_NE(window_files, before);

  for (const auto& [name, bytes] : before) PutFile(dir / name, bytes);
  ASSERT_EQ(FolderFiles(dir), before);
  ClearRecordedCalls();
  {
    TSession session(RecordingEntryPoints());
    TTable table(session);
    qbConvertTable(table, qbSplitTablePath((dir / "cards.qbd").string()), {});
    session.Close();
  }
  EXPECT_EQ(RecordedLines(), window_calls);
  EXPECT_EQ(FolderFiles(dir), window_files);
}

}  // namespace
}  // namespace qbtest
