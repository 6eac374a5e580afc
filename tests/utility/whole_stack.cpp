// The whole stack under the main window.
#include "tests/utility/whole_stack.h"

#include <gtest/gtest.h>

#include <utility>

#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "tests/utility/table_files.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"

namespace qbtest {

namespace fs = std::filesystem;

void PrintTo(const RunTableContent& content, std::ostream* out) {
  *out << content.records.size() << " records, " << content.blobs.size() << " BLOBs;";
  static const char* kHex = "0123456789ABCDEF";
  for (const CardBytes& record : content.records) {
    *out << " ";
    for (size_t i = 0; i < record.size() && i < 12; ++i) {
      *out << kHex[record[i] >> 4] << kHex[record[i] & 15];
    }
  }
}

void BuildRunTable(const fs::path& folder) {
  BuildFullCardTable(folder, kRunTable, FullCardContent());
}

RunTableContent ReadRunTable(const fs::path& folder) {
  StoredTable stored = ReadStoredTable(folder, kRunTable);
  return {std::move(stored.records), std::move(stored.blobs)};
}

RunTableContent ConvertedRunTable(const fs::path& folder) {
  StoredTable converted =
      ConvertedOnce(ReadStoredTable(folder, kRunTable), ReferenceOemMapping(437));
  return {std::move(converted.records), std::move(converted.blobs)};
}

WholeStackTest::WholeStackTest() : table_folder_(folder_.path() / "tables") {
  platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  fs::create_directories(table_folder_);
  BuildRunTable(table_folder_);
  converted_ = ConvertedRunTable(table_folder_);
}

WholeStackTest::~WholeStackTest() {
  platform::SetOemCodePageForTesting(std::nullopt);
}

std::string WholeStackTest::TablePath() const {
  return (table_folder_ / kRunTableFile).string();
}

FolderBytes WholeStackTest::TableFiles() const {
  return FolderFiles(table_folder_);
}

void WholeStackTest::RestoreTableFiles(const FolderBytes& files) {
  for (const auto& entry : fs::directory_iterator(table_folder_)) {
    if (files.count(entry.path().filename().string()) == 0) fs::remove_all(entry.path());
  }
  for (const auto& [name, bytes] : files) PutFile(table_folder_ / name, bytes);
}

std::vector<platform::MessageBoxRequest> WholeStackTest::RunStart(
    std::function<void(int pump)> on_pump) {
  ui_.Clear();
  TSession session(*run_calls_);
  TTable table(session);
  TqbHeadlessMainView view;
  view.edit_text = TablePath();
  int pumps = 0;
  view.on_process_messages = [&] {
    ++pumps;
    if (on_pump) on_pump(pumps);
  };
  TForm1 form(view, table, *run_copy_files_);
  form.Edit1Change();
  EXPECT_TRUE(view.start_enabled);
  form.btnStartClick();
  return ui_.Boxes();
}

}  // namespace qbtest
