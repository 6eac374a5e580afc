/*
 * Checks that the folder list hands out one counted folder object for each real folder, however
 * its path is spelled, and that a folder carries one transaction at a time. The tests take folders
 * with AddRef, look them up by path or id and drop them with Release, while the transaction list
 * sets and clears the transaction number kept in the folder. The file system must tell upper from
 * lower case, since one test needs "Data" and "data" side by side.
 */
#include "server/engine/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/elf_hash.h"
#include "foundation/exceptions.h"
#include "tests/support/scratch_folder.h"

namespace {

class FoldersTest : public testing::Test {
 protected:
  // Only "Data" exists at the start, so "data" and "DATA/" can match it only by ignoring case.
  void SetUp() override { std::filesystem::create_directories(dir_ / "Data"); }

  // Joining does not normalize, so "..", "./" and trailing slashes reach the folder list as
  // written.
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  qbtest::ScratchFolder scratch_{"qb_folders"};
  // Initialized from scratch_, so it must stay declared after it.
  const std::filesystem::path dir_ = scratch_.path();
  TqbSrFolderList folders_;
  TqbSrTransactionList transactions_;
};

TEST_F(FoldersTest, EverySpellingOfOneFolderSharesOneCountedFolder) {
  std::filesystem::create_directory_symlink(dir_ / "Data", dir_ / "Link");
  const std::string spellings[] = {PathOf("Data"), PathOf("data"), PathOf("DATA/"),
                                   PathOf("Link"), PathOf("Data/../Data"),
                                   PathOf("Data/./"), PathOf("Link\\..\\Data")};
  TqbSrFolder* first = folders_.AddRef(spellings[0]);
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    // Compares addresses, not text: the first spelling was already added above, so the loop adds
    // six references to its one, giving the 7 checked below.
    if (&s != &spellings[0]) {
      EXPECT_EQ(folders_.AddRef(s), first);
    }
    EXPECT_EQ(folders_.Find(s), 0);
  }
  EXPECT_EQ(folders_.Count(), 1);
  EXPECT_EQ(first->RefCount(), 7);
  EXPECT_EQ(first->Path(), PathOf("Data"));  // the real spelling, never upper-cased
  EXPECT_EQ(first->Hash(), qbHashShortStr(PathOf("Data")));

  // The id is copied because the last Release frees the folder, after which first must not be
  // read.
  const uint32_t id = first->Id();
  for (int i = 0; i < 6; ++i) folders_.Release(id);
  ASSERT_EQ(folders_.FolderById(id), first);
  EXPECT_EQ(first->RefCount(), 1);
  folders_.Release(id);
  EXPECT_EQ(folders_.FolderById(id), nullptr);
  EXPECT_EQ(folders_.Find(spellings[0]), -1);
  folders_.Release(id);  // gone: ignored
  folders_.Release(12345);
}

TEST_F(FoldersTest, FoldersThatDifferOnlyInCaseStayApart) {
  // With both directories present an exact match wins over one that ignores case.
  std::filesystem::create_directory(dir_ / "data");
  TqbSrFolder* upper = folders_.AddRef(PathOf("Data"));
  TqbSrFolder* lower = folders_.AddRef(PathOf("data"));
  EXPECT_NE(upper, lower);
  EXPECT_EQ(lower->Path(), PathOf("data"));
  EXPECT_EQ(upper->RefCount(), 1);
  // A folder that does not exist (yet) is known by its absolute form.
  TqbSrFolder* missing = folders_.AddRef(PathOf("none/x/../Later/"));
  // "x/.." cancels out and the trailing slash goes, but the case of "Later" is kept.
  EXPECT_EQ(missing->Path(), PathOf("none/Later"));
  EXPECT_EQ(folders_.Count(), 3);
}

TEST_F(FoldersTest, PathsThatCannotBeAFoldersIdentityAreRefused) {
  // The slash counts too: this path has exactly kqbFolderPathMax characters, and too_long has one
  // more.
  const std::string fits = "/" + std::string(kqbFolderPathMax - 1, 'p');
  EXPECT_EQ(folders_.AddRef(fits)->Path(), fits);
  const std::string too_long = "/" + std::string(kqbFolderPathMax, 'p');
  // The explicit length 3 keeps the zero byte inside the string; without it the string would end
  // at "a".
  for (const std::string& bad : {too_long, std::string(), std::string("a\0b", 3)}) {
    try {
      folders_.AddRef(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const EqbServerException& e) {
      EXPECT_EQ(e.MessageNumber(), kqbMsgPathNotFound);
    }
    // Find answers -1 instead of raising. A too_long cut to the limit would equal fits and be
    // found at 0.
    EXPECT_EQ(folders_.Find(bad), -1);
  }
  // Not cut down to the long path's first 219 characters.
  EXPECT_EQ(folders_.Count(), 1);
}

TEST_F(FoldersTest, ASecondTransactionOnAFolderIsRefusedUntilTheFirstEnds) {
  TqbSrFolder* folder = folders_.AddRef(PathOf("Data"));
  folders_.AddRef(PathOf("data"));  // a second database on it
  TqbSrFolder* other = folders_.AddRef(dir_.string());

  TqbSrTransaction* first = nullptr;
  ASSERT_EQ(transactions_.Begin(folders_, *folder, 101, first), kqbResSuccess);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(folder->Transaction(), first->Id());
  EXPECT_EQ(first->DatabaseId(), 101u);
  EXPECT_EQ(first->Folder(), folder);
  EXPECT_EQ(transactions_.TransactionById(first->Id()), first);

  TqbSrTransaction* second = nullptr;
  // The refusal depends on the folder, not on the database: 102 has no transaction of its own yet.
  EXPECT_EQ(transactions_.Begin(folders_, *folder, 102, second), kqbResTransactionActive);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(transactions_.Count(), 1);
  EXPECT_EQ(folder->Transaction(), first->Id());

  // Another folder is independent.
  TqbSrTransaction* elsewhere = nullptr;
  EXPECT_EQ(transactions_.Begin(folders_, *other, 103, elsewhere), kqbResSuccess);

  transactions_.RemoveById(first->Id());
  EXPECT_EQ(folder->Transaction(), 0u);
  EXPECT_EQ(other->Transaction(), elsewhere->Id());
  ASSERT_EQ(transactions_.Begin(folders_, *folder, 102, second), kqbResSuccess);
  EXPECT_EQ(folder->Transaction(), second->Id());
  transactions_.RemoveById(4242);  // unknown: ignored
  // The two left are elsewhere and the new second.
  EXPECT_EQ(transactions_.Count(), 2);
}

TEST_F(FoldersTest, ATransactionMayOutliveItsFolder) {
  TqbSrFolder* folder = folders_.AddRef(PathOf("Data"));
  TqbSrTransaction* transaction = nullptr;
  ASSERT_EQ(transactions_.Begin(folders_, *folder, 7, transaction), kqbResSuccess);
  // This was the only reference, so the folder is freed here and the pointer must not be used
  // again.
  folders_.Release(folder->Id());
  EXPECT_EQ(transaction->Folder(), nullptr);
  transactions_.RemoveById(transaction->Id());  // touches no freed folder
  EXPECT_EQ(transactions_.Count(), 0);

  // A new folder of the same path starts without a transaction.
  TqbSrFolder* again = folders_.AddRef(PathOf("Data"));
  EXPECT_EQ(again->Transaction(), 0u);
  EXPECT_EQ(again->RefCount(), 1);
}

}  // namespace
