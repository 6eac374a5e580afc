// The whole stack under the main window, for the tests that kill or fail a
// run: the table a run converts and what one run must make of it, and a
// fixture that presses Start on TForm1 over the headless view, with the
// dataset layer over the client's own entry points and the embedded server
// of this process.
//
// The table (BuildRunTable, ReadRunTable, ConvertedRunTable) is the one
// place that says what is converted; a fuller fixture replaces these three.
#ifndef QB_TESTS_UTILITY_WHOLE_STACK_H_
#define QB_TESTS_UTILITY_WHOLE_STACK_H_

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ui_port.h"
#include "tests/client/client_server_fixture.h"
#include "tests/client/text_memo_table.h"

namespace qbtest {

// ---- The table ---------------------------------------------------------------------

// The table's name and the file the user names.
inline constexpr const char* kRunTable = "cards";
inline constexpr const char* kRunTableFile = "cards.qbd";

using RunTableContent = std::vector<TextMemoRecord>;

// Prints a record for a failed comparison: each value's length and its
// first 64 bytes, those outside printable ASCII as hex escapes.
void PrintTo(const TextMemoRecord& record, std::ostream* out);

// Builds the table in |folder|: texts with OEM bytes and without, memos
// with them (one over 4096 bytes, one empty), a null text and a null memo.
void BuildRunTable(const std::filesystem::path& folder);
// What the table in |folder| holds, read by a server engine of the test's
// own.
RunTableContent ReadRunTable(const std::filesystem::path& folder);
// What one run must leave: every text and memo byte of BuildRunTable's
// records mapped once by the reference list of the OEM 437 conversion
// (tests/data/oem-to-ansi.tsv), null values null, an empty memo null (the
// client frees a BLOB without bytes once it has read it).
RunTableContent ConvertedRunTable();

// ---- A run -------------------------------------------------------------------------

// Every file of a folder with its bytes.
using FolderBytes = std::map<std::string, std::string>;

class WholeStackTest : public ClientServerTest {
 protected:
  // OEM code page 437; the table built in a folder of its own (apart from
  // the server's data folder, whose log and tables change with every run).
  WholeStackTest();
  ~WholeStackTest() override;

  // One press of Start on a fresh main window naming the table, in this
  // process; |on_pump| runs inside each message processing of the run with
  // its number (1 before the first record's edit, 2 after its post, ...).
  // The boxes shown.
  std::vector<platform::MessageBoxRequest> RunStart(
      std::function<void(int pump)> on_pump = nullptr);

  // The table's folder, its data file's path and its files now.
  const std::filesystem::path& TableFolder() const { return table_folder_; }
  std::string TablePath() const;
  FolderBytes TableFiles() const;
  // Puts the folder back to |files| exactly (files not named are removed).
  void RestoreTableFiles(const FolderBytes& files);

 private:
  std::filesystem::path table_folder_;
};

}  // namespace qbtest

#endif  // QB_TESTS_UTILITY_WHOLE_STACK_H_
