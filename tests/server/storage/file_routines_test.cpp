#include "server/storage/file_routines.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/string_tables.h"
#include "server/storage/open_files.h"
#include "tests/server/storage/file_test_support.h"

namespace {

using qbtest::FileTest;
using qbtest::RaisedBy;

// Expects general message |id| with the Win32 error |error| and its text.
void ExpectGeneralError(const std::optional<EqbServerException>& e, int32_t id, int error,
                        const std::string& verb) {
  ASSERT_TRUE(e.has_value()) << "nothing raised";
  EXPECT_EQ(e->MessageNumber(), id);
  EXPECT_EQ(&e->Table(), &qbGeneralStringTable());
  EXPECT_EQ(std::string(e->what()), "Operating system error [" + std::to_string(error) +
                                        "] when " + verb + " a file");
}

TEST_F(FileTest, DeleteFindsTheFileWithoutCaseAndNamesTheErrorOnFailure) {
  WriteBytes("Table.QBD", "x");
  qbDeleteFile(PathOf("TABLE.qbd"));
  EXPECT_FALSE(Exists("Table.QBD"));

  ExpectGeneralError(RaisedBy([&] { qbDeleteFile(PathOf("Table.QBD")); }), 33, 2, "deleting");
  ExpectGeneralError(RaisedBy([&] { qbDeleteFile(PathOf("none/Table.QBD")); }), 33, 3,
                     "deleting");
  std::filesystem::create_directory(dir_ / "folder");
  ExpectGeneralError(RaisedBy([&] { qbDeleteFile(PathOf("folder")); }), 33, 5, "deleting");
}

TEST_F(FileTest, AnOpenFileCanBeNeitherDeletedNorRenamed) {
  WriteBytes("busy.QBD", "data");
  TqbFileInfoPtr info = Record("busy", "QBD");
  qbFileOpen(info.get(), false, true, false, false);
  ExpectGeneralError(RaisedBy([&] { qbDeleteFile(PathOf("busy.QBD")); }), 33, 32, "deleting");
  ExpectGeneralError(RaisedBy([&] { qbRenameFile(PathOf("busy.QBD"), PathOf("moved.QBD")); }),
                     34, 32, "renaming");
  EXPECT_EQ(ReadBytes("busy.QBD"), "data");
  EXPECT_FALSE(Exists("moved.QBD"));
  qbFileClose(info.get());
  qbRenameFile(PathOf("busy.QBD"), PathOf("moved.QBD"));
  EXPECT_EQ(ReadBytes("moved.QBD"), "data");
  EXPECT_FALSE(Exists("busy.QBD"));
}

TEST_F(FileTest, RenameNeverReplacesAnExistingFile) {
  WriteBytes("old.QBD", "old contents");
  WriteBytes("target.qbd", "target contents");
  // The target exists in this or another case spelling.
  for (const char* target : {"target.qbd", "TARGET.QBD"}) {
    SCOPED_TRACE(target);
    ExpectGeneralError(RaisedBy([&] { qbRenameFile(PathOf("old.QBD"), PathOf(target)); }), 34,
                       183, "renaming");
    EXPECT_EQ(ReadBytes("old.QBD"), "old contents");
    EXPECT_EQ(ReadBytes("target.qbd"), "target contents");
  }
  ExpectGeneralError(RaisedBy([&] { qbRenameFile(PathOf("absent.QBD"), PathOf("x.QBD")); }), 34,
                     2, "renaming");
  ExpectGeneralError(RaisedBy([&] { qbRenameFile(PathOf("old.QBD"), PathOf("no/x.QBD")); }), 34,
                     3, "renaming");
}

TEST_F(FileTest, RenameMayChangeTheCaseOfANameOnly) {
  WriteBytes("cards.qbd", "c");
  qbRenameFile(PathOf("CARDS.QBD"), PathOf("Cards.QBD"));
  EXPECT_TRUE(Exists("Cards.QBD"));
  EXPECT_FALSE(Exists("cards.qbd"));
  EXPECT_EQ(ReadBytes("Cards.QBD"), "c");
  qbRenameFile(PathOf("Cards.QBD"), PathOf("Cards.QBD"));  // the same name: nothing to do
  EXPECT_EQ(ReadBytes("Cards.QBD"), "c");
}

TEST(FileRoutines, InstallRestoresEveryReplacedSlot) {
  const TqbFileRoutines original = qbFileRoutines;
  qbFileRoutines.Sleep = [](uint32_t) {};
  qbFileRoutines.Write = nullptr;
  qbInstallFileRoutines();
  EXPECT_EQ(qbFileRoutines.Sleep, original.Sleep);
  EXPECT_EQ(qbFileRoutines.Write, &qbioWrite);
  EXPECT_EQ(qbFileRoutines.Reopen, &qbioReopen);
}

}  // namespace
