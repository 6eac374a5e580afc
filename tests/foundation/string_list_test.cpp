/*
 * Checks the string list's ordering, duplicate and case rules, its copies to and from other list
 * kinds, and the folder listing that returns such a list. Sorting and case folding decide which
 * inserts are accepted and where they land, so most tests set them while the list is empty and
 * then compare whole contents. The helpers flatten a list into vectors of strings, or of strings
 * with their objects, so that one comparison covers order, count and pairing.
 */
#include "foundation/string_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/keyed_list.h"
#include "foundation/plain_string_list.h"
#include "tests/support/scratch_folder.h"

namespace {

using Pairs = std::vector<std::pair<std::string, uintptr_t>>;

std::vector<std::string> Strings(const TqbStringList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.StringAt(i));
  return out;
}

Pairs PairsOf(const TqbStringList& list) {
  Pairs out;
  for (int32_t i = 0; i < list.Count(); ++i) out.emplace_back(list.StringAt(i), list.ObjectAt(i));
  return out;
}

Pairs PairsOf(const TqbPlainStringList& list) {
  Pairs out;
  for (int32_t i = 0; i < list.Count(); ++i) out.emplace_back(list.StringAt(i), list.ObjectAt(i));
  return out;
}

TEST(StringList, NewListIsSortedAndCaseSensitive) {
  TqbStringList list;
  EXPECT_TRUE(list.Sorted());
  EXPECT_TRUE(list.CaseSensitive());
  // Each insert reports where the string landed: "A" goes in front of "b", and "a" between them,
  // because uppercase bytes sort before lowercase ones. A refused duplicate reports -1.
  EXPECT_EQ(list.InsertReturnIndex("b"), 0);
  EXPECT_EQ(list.InsertReturnIndex("A"), 0);
  EXPECT_EQ(list.InsertReturnIndex("a"), 1);
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_FALSE(list.Insert("a"));
  EXPECT_EQ(list.InsertReturnIndex("b"), -1);
  EXPECT_EQ(list.Count(), 3);

  // Sorting can be switched off on a filled list. The next insert is then appended, and a
  // duplicate is accepted.
  list.SetSorted(false);
  EXPECT_TRUE(list.Insert("a"));
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"A", "a", "b", "a"}));
  list.SetSorted(true);  // not empty: stays unsorted
  EXPECT_FALSE(list.Sorted());
}

TEST(StringList, CaseRuleChangesOnlyWhileEmpty) {
  TqbStringList list;
  list.SetCaseSensitive(false);
  EXPECT_FALSE(list.CaseSensitive());
  EXPECT_TRUE(list.Insert("abc"));
  EXPECT_FALSE(list.Insert("ABC"));
  // The literal is in two parts because B and C are hex digits and would otherwise be read as part
  // of the \xC0 escape.
  EXPECT_TRUE(
      list.Insert("\xC0"
                  "BC"));       // A-grave is not folded
  list.SetCaseSensitive(true);  // not empty: ignored
  EXPECT_FALSE(list.CaseSensitive());
  EXPECT_FALSE(list.Insert("aBc"));

  // Emptying the list makes the case rule changeable again, so "abc" and "ABC" can then stand side
  // by side.
  list.Clear();
  list.SetCaseSensitive(true);
  EXPECT_TRUE(list.CaseSensitive());
  EXPECT_TRUE(list.Insert("abc"));
  EXPECT_TRUE(list.Insert("ABC"));
}

TEST(StringList, ObjectsAndIndexesOutsideTheList) {
  TqbStringList list;
  list.Insert("one");
  list.Insert("two");
  list.SetObjectAt(1, 42);
  EXPECT_EQ(list.ObjectAt(1), 42u);
  EXPECT_EQ(list.ObjectAt(0), 0u);
  // With two entries, -1 and 2 are the nearest indexes outside the list. Reads there give an empty
  // string and 0, and the write must leave both real entries alone.
  for (int32_t index : {-1, 2}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(list.StringAt(index), "");
    EXPECT_EQ(list.ObjectAt(index), 0u);
    list.SetObjectAt(index, 7);
  }
  EXPECT_EQ(PairsOf(list), (Pairs{{"one", 0}, {"two", 42}}));

  list.Insert(std::string(300, 'z'));
  EXPECT_EQ(list.StringAt(2), std::string(255, 'z'));
}

TEST(StringList, AssignFromAPlainListKeepsOrderAndDuplicates) {
  TqbPlainStringList plain;
  plain.Add("zeta", 1);
  plain.Add("Alpha", 2);
  plain.Add("zeta", 3);
  plain.Add(std::string(256, 'q'), 4);
  TqbStringList list;
  list.Insert("old");
  // The list gives up sorting for this copy: a sorted one would refuse the second "zeta" and move
  // "Alpha" to the front. The earlier "old" entry is replaced.
  list.Assign(plain);
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(PairsOf(list),
            (Pairs{{"zeta", 1}, {"Alpha", 2}, {"zeta", 3}, {std::string(255, 'q'), 4}}));
}

TEST(StringList, CopyToAnotherStringListTakesItsSettingsAndPairs) {
  TqbStringList source;
  source.SetCaseSensitive(false);
  // "BRAVO" equals "Bravo" under the case rule set above and is refused, which leaves three
  // entries.
  for (const char* s : {"delta", "Bravo", "alpha", "BRAVO"}) source.Insert(s);
  // Objects are set by index once all strings are in, because a sorted insert shifts the entries
  // behind it.
  for (int32_t i = 0; i < source.Count(); ++i)
    source.SetObjectAt(i, 100u + static_cast<uintptr_t>(i));
  const Pairs expected{{"alpha", 100}, {"Bravo", 101}, {"delta", 102}};
  EXPECT_EQ(PairsOf(source), expected);

  // Both roads: dest.Assign(source) and source.AssignTo(dest).
  const std::vector<std::function<void(TqbStringList&)>> roads = {
      [&source](TqbStringList& dest) { dest.Assign(source); },
      [&source](TqbStringList& dest) { source.AssignTo(dest); },
  };
  for (const auto& copy : roads) {
    // The target starts with the opposite of both settings and with an entry of its own, so
    // anything the copy fails to carry over or replace shows up.
    TqbStringList dest;
    dest.SetSorted(false);
    dest.Insert("zzz");
    copy(dest);
    EXPECT_FALSE(dest.CaseSensitive());
    EXPECT_TRUE(dest.Sorted());
    EXPECT_EQ(PairsOf(dest), expected);
    EXPECT_FALSE(dest.Insert("ALPHA"));  // the copy folds case too
  }

  // Assigning a list to itself must not empty it before its entries are read.
  source.Assign(source);
  EXPECT_EQ(PairsOf(source), expected);

  TqbStringList unsorted;
  unsorted.SetSorted(false);
  unsorted.Insert("b");
  unsorted.Insert("a");
  unsorted.Insert("b");
  // This target starts out sorted, and would lose the second "b" if it kept that setting while
  // copying.
  TqbStringList copy;
  copy.Assign(unsorted);
  EXPECT_FALSE(copy.Sorted());
  EXPECT_TRUE(copy.CaseSensitive());
  EXPECT_EQ(Strings(copy), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(StringList, CopyToAPlainListReplacesItsContents) {
  TqbStringList list;
  list.Insert("b");
  list.Insert("a");
  // "b" moved to index 1 when "a" was inserted, so the 9 belongs to "b".
  list.SetObjectAt(1, 9);
  TqbPlainStringList plain;
  plain.Add("stale", 5);
  plain.Assign(list);
  EXPECT_EQ(PairsOf(plain), (Pairs{{"a", 0}, {"b", 9}}));
}

TEST(StringList, AssignmentsBetweenUnrelatedKindsAreRefused) {
  TqbList list;
  TqbStringList strings;
  TqbPlainStringList plain;
  struct Case {
    TqbPersistent* dest;
    const TqbPersistent* source;
    const char* message;
  };
  const Case cases[] = {
      {&strings, &list, "Cannot assign a TqbList to a TqbStringList"},
      {&plain, &list, "Cannot assign a TqbList to a TqbPlainStringList"},
      {&list, &plain, "Cannot assign a TqbPlainStringList to a TqbList"},
  };
  // The entry is there to show that a refused assignment leaves the target's contents in place.
  strings.Insert("kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.dest->Assign(*c.source);
      ADD_FAILURE() << "no exception";
    } catch (const EqbAssignError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"kept"}));
}

// A folder with tables, look-alikes and things that are not files.
class ListFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_ / "sub.qbd");  // a folder: never listed
    for (const std::string& name :
         {std::string("b.qbd"), std::string("a.qbd"), std::string("A.QBD"),
          std::string("notes.txt"), std::string(".hidden.qbd"), LongName()}) {
      std::ofstream(folder_ / name) << "x";
    }
  }

  static std::string LongName() { return std::string(60, 'L') + ".qbd"; }

  qbtest::ScratchFolder scratch_{"qb_list_files"};
  // Members are initialised in the order of declaration, so scratch_ has to stand before the path
  // taken from it.
  const std::filesystem::path folder_ = scratch_.path();
};

TEST_F(ListFilesTest, ListsPlainFilesSortedWithoutCaseAndKeepsLongNamesWhole) {
  // The mask matches without regard to case. The list folds case as well, so only one of "A.QBD"
  // and "a.qbd" can be in it.
  std::unique_ptr<TqbStringList> files = qbListFiles(folder_.string(), "*.QBD");
  ASSERT_NE(files, nullptr);
  EXPECT_FALSE(files->CaseSensitive());
  EXPECT_TRUE(files->Sorted());
  // "A.QBD" comes before "a.qbd" in the search, so it stays.
  EXPECT_EQ(Strings(*files),
            (std::vector<std::string>{".hidden.qbd", "A.QBD", "b.qbd", LongName()}));

  EXPECT_EQ(Strings(*qbListFiles(folder_.string() + "/", "notes.*")),
            (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(Strings(*qbListFiles(folder_.string(), std::string(60, 'L') + ".*")),
            (std::vector<std::string>{LongName()}));
}

// Neither case is an error: the caller gets a real list that is empty and already ignores case.
TEST_F(ListFilesTest, MissingFolderOrNoMatchGivesAnEmptyList) {
  for (const auto& [folder, mask] :
       {std::pair<std::string, std::string>{folder_.string() + "/nowhere", "*.*"},
        std::pair<std::string, std::string>{folder_.string(), "*.zip"}}) {
    SCOPED_TRACE(folder + " " + mask);
    std::unique_ptr<TqbStringList> files = qbListFiles(folder, mask);
    EXPECT_EQ(files->Count(), 0);
    EXPECT_EQ(files->Capacity(), 32);
    EXPECT_FALSE(files->CaseSensitive());
  }
}

}  // namespace
