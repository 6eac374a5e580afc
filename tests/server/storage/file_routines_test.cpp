#include "server/storage/file_routines.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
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

// Replacements that the scope tests put into slots; none is ever called.
void NoSleep(uint32_t) {}
int32_t NoWrite(TqbFileInfo*, int32_t, const void*) { return 0; }
int32_t OtherWrite(TqbFileInfo*, int32_t, const void*) { return 1; }
int32_t NoRead(TqbFileInfo*, int32_t, void*) { return 0; }

// Expects every slot to hold its own routine.
void ExpectDefaults() {
  EXPECT_EQ(std::memcmp(&qbFileRoutines, &kqbDefaultFileRoutines, sizeof(TqbFileRoutines)), 0);
}

TEST(ScopedFileRoutines, ReplaceForTheScopeAndPutTheWholeTableBack) {
  ExpectDefaults();
  {
    TqbScopedFileRoutines routines(&TqbFileRoutines::Write, &NoWrite);
    routines.Set(&TqbFileRoutines::Sleep, &NoSleep).Set(&TqbFileRoutines::Read, &NoRead);
    EXPECT_EQ(qbFileRoutines.Write, &NoWrite);
    EXPECT_EQ(qbFileRoutines.Sleep, &NoSleep);
    EXPECT_EQ(qbFileRoutines.Read, &NoRead);
    EXPECT_EQ(qbFileRoutines.Reopen, &qbioReopen);
    // A null routine is the slot's own; a slot set twice keeps the last.
    routines.Set(&TqbFileRoutines::Read, nullptr).Set(&TqbFileRoutines::Write, &OtherWrite);
    EXPECT_EQ(qbFileRoutines.Read, &qbioRead);
    EXPECT_EQ(qbFileRoutines.Write, &OtherWrite);
    // Restore ends the replacement early; the scope may set again.
    routines.Restore();
    ExpectDefaults();
    routines.Set(&TqbFileRoutines::Write, &NoWrite);
    // So does the server engine's start.
    qbInstallFileRoutines();
    ExpectDefaults();
    routines.Set(&TqbFileRoutines::Write, &NoWrite);
  }
  ExpectDefaults();
}

TEST(ScopedFileRoutines, NestedScopesPutBackInTheReverseOrder) {
  TqbScopedFileRoutines outer(&TqbFileRoutines::Write, &NoWrite);
  {
    TqbScopedFileRoutines inner(&TqbFileRoutines::Write, &OtherWrite);
    inner.Set(&TqbFileRoutines::Read, &NoRead);
    EXPECT_EQ(qbFileRoutines.Write, &OtherWrite);
    {
      // A scope that puts the own routine back over the outer ones.
      const TqbScopedFileRoutines innermost(&TqbFileRoutines::Write, nullptr);
      EXPECT_EQ(qbFileRoutines.Write, &qbioWrite);
      EXPECT_EQ(qbFileRoutines.Read, &NoRead);
    }
    EXPECT_EQ(qbFileRoutines.Write, &OtherWrite);
  }
  EXPECT_EQ(qbFileRoutines.Write, &NoWrite);
  EXPECT_EQ(qbFileRoutines.Read, &qbioRead);
  outer.Restore();
  ExpectDefaults();
}

// A scope that ends by an exception, or by a failed assertion that returns
// from the test's body, puts the table back as well.
void FailAnAssertionInsideAScope() {
  const TqbScopedFileRoutines routines(&TqbFileRoutines::Write, &NoWrite);
  ASSERT_EQ(qbFileRoutines.Write, &qbioWrite) << "fails on purpose";
  ADD_FAILURE() << "not reached";
}

TEST(ScopedFileRoutines, AnExceptionOrAFailedAssertionPutsTheTableBack) {
  try {
    const TqbScopedFileRoutines routines(&TqbFileRoutines::Sleep, &NoSleep);
    throw std::runtime_error("passes through the scope");
  } catch (const std::runtime_error&) {
    ExpectDefaults();
  }
  ExpectDefaults();
  EXPECT_FATAL_FAILURE(FailAnAssertionInsideAScope(), "fails on purpose");
  ExpectDefaults();
}

}  // namespace
