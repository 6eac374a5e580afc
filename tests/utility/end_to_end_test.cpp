// The utility through the whole stack, without a window: TForm1 over the
// headless view and the headless UI, the dataset layer over the client's
// own entry points, the embedded server, and tables that the server engine
// built. What the run leaves is read back byte for byte by a fresh engine
// and compared with the OEM-to-ANSI reference table of tests/data.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "comms/embedded_server_lease.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "platform/headless_ui.h"
#include "server/engine/server_engine.h"
#include "tests/client/client_server_fixture.h"
#include "tests/dataset/fixture_entry_points.h"
#include "tests/faults/fault_support.h"
#include "tests/utility/full_card_table.h"
#include "tests/utility/table_files.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"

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
  std::vector<platform::MessageBoxRequest> RunUtility(const fs::path& path) {
    ui_.Clear();
    {
      TSession session(FixtureEntryPoints());
      TTable table(session);
      TqbHeadlessMainView view;
      view.edit_text = path.string();
      TForm1 form(view, table);
      form.Edit1Change();
      EXPECT_TRUE(view.start_enabled);
      form.btnStartClick();
      EXPECT_FALSE(view.meter_visible);
      EXPECT_FALSE(table.Active());
      EXPECT_TRUE(view.start_enabled);
      session.Close();
    }
    EXPECT_EQ(qbEmbeddedServerUsers(), 0);
    return ui_.Boxes();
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
};

TEST_F(UtilityEndToEndTest, EveryTextAndMemoByteBecomesItsAnsiFormAndNothingElseChanges) {
  for (const platform::OemCodePage page :
       {platform::OemCodePage::k437, platform::OemCodePage::k850}) {
    const int number = static_cast<int>(page);
    SCOPED_TRACE(number);
    platform::SetOemCodePageForTesting(page);
    const fs::path dir = TableFolder("oem" + std::to_string(number));
    BuildFullCardTable(dir, "cards", FullCardContent());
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
    EXPECT_TRUE(after.IsNull(2, kCardMemo));  // the null memo stays null
    EXPECT_TRUE(after.IsNull(3, kCardMemo));  // the empty one becomes null
    EXPECT_TRUE(after.IsNull(5, kCardText));

    const qbfaults::CheckResult check = qbfaults::CheckTable(dir, "cards");
    EXPECT_TRUE(check.Sound()) << check.Describe();
    EXPECT_EQ(PrepCopies(dir), std::vector<std::string>{});
  }
}

TEST_F(UtilityEndToEndTest, AnEmptyTableCompletesAndStaysAsItWas) {
  const fs::path dir = TableFolder("empty");
  BuildFullCardTable(dir, "cards", {});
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
  BuildFullCardTable(dir, "cards", FullCardContent());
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
