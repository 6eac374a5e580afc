// The whole stack under the main window.
#include "tests/utility/whole_stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "tests/utility/table_files.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"

namespace qbtest {

namespace fs = std::filesystem;

// Builds the cards table, works out without the converter what one run must make of it, and runs
// the real form over it. ConvertedOnce applies the reference list's mapping to the stored table;
// the fixture keeps that result from its constructor, before a run can change the files. RunStart
// then presses Start, and TableFiles with RestoreTableFiles lets a test return the folder to a
// saved state between runs.
OemMapping ReferenceOemMapping(int page) {
  std::ifstream in(std::filesystem::path(QB_TEST_DATA_DIR) / "oem-to-ansi.tsv");
  EXPECT_TRUE(in.good());
  OemMapping mapping{};
  std::array<bool, 256> seen{};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int row_page = 0;
    std::string oem, unicode, ansi;
    fields >> row_page >> oem >> unicode >> ansi;
    if (row_page != page) continue;
    const auto byte = std::stoul(oem, nullptr, 16);
    mapping.at(byte) = static_cast<uint8_t>(std::stoul(ansi, nullptr, 16));
    seen.at(byte) = true;
  }
  // A byte without a row would otherwise map to 0 unnoticed, so each of the 256 must have been
  // seen for this page.
  for (size_t b = 0; b < seen.size(); ++b) EXPECT_TRUE(seen[b]) << page << " lacks " << b;
  return mapping;
}

StoredTable ConvertedOnce(const StoredTable& before, const OemMapping& mapping) {
  const TqbServerDataDict& d = *before.dictionary;
  StoredTable after;
  after.blobs = before.blobs;
  for (size_t i = 0; i < before.records.size(); ++i) {
    CardBytes record = before.records[i];
    for (int32_t f = 0; f < d.FieldCount(); ++f) {
      if (d.FieldValueIsNull(f, record.data())) continue;
      uint8_t* value = record.data() + d.OffsetOfField(f);
      if (d.TypeOfField(f) == qbfldZStr) {
        // Stops at the terminator or at the field's full length, so bytes left behind the
        // terminator must survive a run unchanged.
        for (uint8_t* p = value; p < value + d.LengthOfField(f) && *p != 0; ++p) *p = mapping[*p];
      } else if (d.TypeOfField(f) == qbfldBlobMemo) {
        const uint32_t number = before.BlobNumber(i, f);
        // Taken from |before|, not |after|: a BLOB that two records name is still mapped only
        // once.
        CardBytes bytes = before.blobs.at(number);
        for (uint8_t& b : bytes) b = mapping[b];
        after.blobs[number] = bytes;
      }
    }
    after.records.push_back(record);
  }
  return after;
}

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
  BuildCardsTable(CardsShape::kFull, folder, kRunTable, FullCardContent());
}

RunTableContent ReadRunTable(const fs::path& folder) {
  StoredTable stored = ReadStoredTable(folder, kRunTable);
  return {std::move(stored.records), std::move(stored.blobs)};
}

RunTableContent ConvertedRunTable(const fs::path& folder) {
  // Maps whatever the folder holds at the time of the call; after a finished run this would
  // describe a second conversion.
  StoredTable converted =
      ConvertedOnce(ReadStoredTable(folder, kRunTable), ReferenceOemMapping(437));
  return {std::move(converted.records), std::move(converted.blobs)};
}

WholeStackTest::WholeStackTest() : table_folder_(folder_.path() / "tables") {
  platform_copy_files_.counting = false;
  platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  fs::create_directories(table_folder_);
  BuildRunTable(table_folder_);
  converted_ = ConvertedRunTable(table_folder_);
}

WholeStackTest::~WholeStackTest() {
  // The override outlives the fixture unless cleared, and would reach later tests in the process.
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
  // |files| should name regular files only: a marker such as "<folder>" would be written out as a
  // file's bytes.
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
    // The safety copy's pieces pump messages through this same hook. Leaving them out ties the
    // numbers to records: in the first pass record n has pumps 2n-1 and 2n, so pump 3 comes before
    // the second record's edit.
    if (run_copy_files_->in_pieces) return;
    ++pumps;
    if (on_pump) on_pump(pumps);
  };
  TForm1 form(view, table, *run_copy_files_);
  // Setting edit_text only assigns the view's field, so the change is reported to the form by hand
  // before Start is checked and pressed.
  form.Edit1Change();
  EXPECT_TRUE(view.start_enabled);
  form.btnStartClick();
  return ui_.Boxes();
}

}  // namespace qbtest
