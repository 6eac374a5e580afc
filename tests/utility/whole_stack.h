// The whole stack under the main window, for the tests that kill or fail a
// run: the table a run converts and what one run must make of it, and a
// fixture that presses Start on TForm1 over the headless view, with the
// dataset layer over the client's own entry points and the embedded server
// of this process.
//
// The table (BuildRunTable, ReadRunTable, ConvertedRunTable) is the one
// place that says what is converted.
#ifndef QB_TESTS_UTILITY_WHOLE_STACK_H_
#define QB_TESTS_UTILITY_WHOLE_STACK_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ui_port.h"
#include "tests/client/client_server_fixture.h"
#include "tests/dataset/fixture_entry_points.h"
#include "tests/support/cards_table.h"
#include "tests/utility/step_files.h"
#include "utility/safety_copy.h"

namespace qbtest {

// ---- The table ---------------------------------------------------------------------

// The table's name and the file the user names.
inline constexpr const char* kRunTable = "cards";
inline constexpr const char* kRunTableFile = "cards.qbd";

// What a table holds: its records' raw bytes in stored order and the BLOBs
// they name.
struct RunTableContent {
  std::vector<CardBytes> records;
  std::map<uint32_t, CardBytes> blobs;
  bool operator==(const RunTableContent&) const = default;
};
// Prints the counts and each record's first bytes, for a failed comparison.
void PrintTo(const RunTableContent& content, std::ostream* out);

// The reference list's OEM-to-ANSI result for every byte of OEM code page
// |page| (437 or 850), from tests/data/oem-to-ansi.tsv.
using OemMapping = std::array<uint8_t, 256>;
OemMapping ReferenceOemMapping(int page);

// What one run must leave of |before| (no dictionary): every text (up to
// its terminator) and every memo byte mapped by |mapping|, every other byte
// as it was (a null value stays null, an empty memo stays an empty BLOB).
StoredTable ConvertedOnce(const StoredTable& before, const OemMapping& mapping);

// Builds the table in |folder|: the full cards table (CardsShape::kFull of
// tests/support/cards_table.h) holding FullCardContent.
void BuildRunTable(const std::filesystem::path& folder);
// What the table in |folder| holds, read by a server engine of the test's
// own.
RunTableContent ReadRunTable(const std::filesystem::path& folder);
// What one run under OEM code page 437 must leave of the table that
// |folder| holds now (ConvertedOnce with the reference list's mapping).
RunTableContent ConvertedRunTable(const std::filesystem::path& folder);

// ---- A run -------------------------------------------------------------------------

// Every file of a folder with its bytes.
using FolderBytes = std::map<std::string, std::string>;

class WholeStackTest : public ClientServerTest {
 protected:
  // OEM code page 437; the table built in a folder of its own (apart from
  // the server's data folder, whose log and tables change with every run),
  // and what one run must make of it.
  WholeStackTest();
  ~WholeStackTest() override;

  // One press of Start on a fresh main window naming the table, in this
  // process; |on_pump| runs inside each message processing of the run's
  // records with its number (1 before the first record's edit, 2 after its
  // post, ...; those between the pieces of the safety copy's long steps are
  // not counted).
  // The boxes shown.
  std::vector<platform::MessageBoxRequest> RunStart(
      std::function<void(int pump)> on_pump = nullptr);

  // What one run must leave of the table as built.
  const RunTableContent& ConvertedTable() const { return converted_; }
  // The table's folder, its data file's path and its files now.
  const std::filesystem::path& TableFolder() const { return table_folder_; }
  std::string TablePath() const;
  FolderBytes TableFiles() const;
  // Puts the folder back to |files| exactly (files not named are removed).
  void RestoreTableFiles(const FolderBytes& files);

  // What RunStart's session and safety copy go through: the client's entry
  // points over the fixture's surroundings and the platform's file
  // operations (through StepFiles, not counting) unless a test sets its own
  // (not owned; they outlive the fixture).
  const TqbEntryPoints* run_calls_ = &FixtureEntryPoints();
  StepFiles* run_copy_files_ = &platform_copy_files_;

 private:
  StepFiles platform_copy_files_;
  std::filesystem::path table_folder_;
  RunTableContent converted_;
};

}  // namespace qbtest

#endif  // QB_TESTS_UTILITY_WHOLE_STACK_H_
