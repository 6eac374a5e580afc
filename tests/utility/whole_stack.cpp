// The whole stack under the main window.
#include "tests/utility/whole_stack.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "tests/utility/table_files.h"
#include "utility/headless_view.h"
#include "utility/main_form.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

RunTableContent RunTableRecords() {
  std::string long_memo;  // every byte from 0x20 up, several times over
  for (int i = 0; i < 5000; ++i) long_memo += static_cast<char>(0x20 + (i * 7) % 224);
  return {
      {"Caf\x82 cr\x8Ame",
       "Na\x8Bve \x81"
       "ber " +
           long_memo},
      {"Plain", std::nullopt},
      {std::nullopt, "\xB0\xB1\xB2 box \xC9\xCD\xBB\r\n\xE1\xE0\x9C"},
      {"\x9C\x9D\xE1\xE0\xF8", ""},
      {"ASCII only", "plain memo text"},
  };
}

// The reference list's results for OEM code page 437, by byte.
std::array<char, 256> ReferenceOem437() {
  std::array<char, 256> map{};
  std::array<bool, 256> seen{};
  std::ifstream in(fs::path(QB_TEST_DATA_DIR) / "oem-to-ansi.tsv");
  EXPECT_TRUE(in.good()) << "the reference list cannot be read";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string page, oem, unicode, ansi;
    fields >> page >> oem >> unicode >> ansi;
    if (page != "437") continue;
    const auto byte = std::stoul(oem, nullptr, 16);
    map.at(byte) = static_cast<char>(std::stoul(ansi, nullptr, 16));
    seen.at(byte) = true;
  }
  for (size_t b = 0; b < seen.size(); ++b) EXPECT_TRUE(seen[b]) << "no reference for " << b;
  return map;
}

std::optional<std::string> MappedOnce(const std::optional<std::string>& value,
                                      const std::array<char, 256>& map) {
  if (!value) return std::nullopt;
  std::string mapped = *value;
  for (char& c : mapped) c = map[static_cast<unsigned char>(c)];
  return mapped;
}

}  // namespace

void PrintTo(const TextMemoRecord& record, std::ostream* out) {
  const auto print = [out](const std::optional<std::string>& value) {
    if (!value) {
      *out << "null";
      return;
    }
    *out << value->size() << ":\"";
    for (size_t i = 0; i < value->size() && i < 64; ++i) {
      const auto c = static_cast<unsigned char>((*value)[i]);
      if (c >= 0x20 && c < 0x7F) {
        *out << static_cast<char>(c);
      } else {
        static const char* kHex = "0123456789ABCDEF";
        *out << "\\x" << kHex[c >> 4] << kHex[c & 15];
      }
    }
    *out << (value->size() > 64 ? "...\"" : "\"");
  };
  *out << "{";
  print(record.name);
  *out << ", ";
  print(record.notes);
  *out << "}";
}

void BuildRunTable(const fs::path& folder) {
  BuildTextMemoTable(folder, RunTableRecords(), kRunTable);
}

RunTableContent ReadRunTable(const fs::path& folder) {
  return ReadTextMemoTable(folder, kRunTable);
}

RunTableContent ConvertedRunTable() {
  const std::array<char, 256> map = ReferenceOem437();
  RunTableContent converted = RunTableRecords();
  for (TextMemoRecord& record : converted) {
    record.name = MappedOnce(record.name, map);
    record.notes = MappedOnce(record.notes, map);
    // The client frees a memo's BLOB that holds no bytes when the read of
    // it ends, and the field becomes null.
    if (record.notes && record.notes->empty()) record.notes = std::nullopt;
  }
  return converted;
}

WholeStackTest::WholeStackTest() : table_folder_(folder_.path() / "tables") {
  platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  fs::create_directories(table_folder_);
  BuildRunTable(table_folder_);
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
  TSession session;
  TTable table(session);
  TqbHeadlessMainView view;
  view.edit_text = TablePath();
  int pumps = 0;
  view.on_process_messages = [&] {
    ++pumps;
    if (on_pump) on_pump(pumps);
  };
  TForm1 form(view, table);
  form.Edit1Change();
  EXPECT_TRUE(view.start_enabled);
  form.btnStartClick();
  return ui_.Boxes();
}

}  // namespace qbtest
