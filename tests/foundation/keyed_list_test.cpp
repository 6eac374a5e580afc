/*
 * Exercises the keyed list, its integer and string items, and the id counter behind self-keyed
 * items. Most tests insert items that count their own destruction, then compare the list's keys
 * and that count after each step, which shows both where an item sits and when it is freed. An
 * item may sit in several lists and is freed when the last one lets go, or at once from all of
 * them if it is set to leave all lists. Later tests run destructors that change the list in
 * mid-removal, check reuse of pool blocks, and let two threads work on the same lists or items.
 */
#include "foundation/keyed_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/engine_ids.h"
#include "foundation/string_list.h"

namespace {

// An integer-keyed item that counts its destruction and may run an action
// from its destructor.
class CountedItem : public TqbIntListItem {
 public:
  CountedItem(int32_t key, std::atomic<int>* destroyed, std::function<void()> on_destroy = {})
      : TqbIntListItem(key), destroyed_(destroyed), on_destroy_(std::move(on_destroy)) {}
  // The action runs before the count rises and before the base class destructor, so it can call
  // into a list while this item is still being destroyed.
  ~CountedItem() override {
    if (on_destroy_) on_destroy_();
    ++*destroyed_;
  }

 private:
  // Points at a counter local to the test. The counter must outlive every list, since a list frees
  // its remaining items when it is destroyed; tests therefore declare it ahead of their lists, as
  // locals die in reverse order.
  std::atomic<int>* destroyed_;
  std::function<void()> on_destroy_;
};

// The cast is unchecked, so the list may hold only integer-keyed items. Count and ItemAt are
// separate calls, so no other thread may change the list meanwhile; the threaded test calls this
// only after its joins.
std::vector<int32_t> Keys(const TqbList& list) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < list.Count(); ++i) {
    keys.push_back(static_cast<const TqbIntListItem*>(list.ItemAt(i))->KeyValue());
  }
  return keys;
}

std::vector<std::string> Texts(const TqbList& list) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < list.Count(); ++i) {
    texts.push_back(static_cast<const TqbStrListItem*>(list.ItemAt(i))->KeyText());
  }
  return texts;
}

// ---- Order, refusals and indexes ------------------------------------------------------

TEST(KeyedList, SortedListOrdersKeysAndRefusesEqualOnes) {
  std::atomic<int> destroyed{0};
  TqbList list;
  EXPECT_TRUE(list.Sorted());
  for (int32_t key : {5, -2, 9, 1, 3}) EXPECT_TRUE(list.Insert(new CountedItem(key, &destroyed)));
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{-2, 1, 3, 5, 9}));
  // With -2, 1, 3, 5, 9 in place, key 4 lands between 3 and 5, at index 3.
  EXPECT_EQ(list.InsertReturnIndex(new CountedItem(4, &destroyed)), 3);
  EXPECT_EQ(list.InsertReturnIndex(new CountedItem(-7, &destroyed)), 0);

  auto* duplicate = new CountedItem(3, &destroyed);
  EXPECT_FALSE(list.Insert(duplicate));
  EXPECT_EQ(list.InsertReturnIndex(duplicate), -1);
  EXPECT_EQ(duplicate->ListCount(), 0);  // not attached: the caller keeps it
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{-7, -2, 1, 3, 4, 5, 9}));
  delete duplicate;
  // Only the hand-deleted duplicate has been destroyed; the two refusals freed nothing.
  EXPECT_EQ(destroyed, 1);

  // Keys are passed by address. The list is now -7, -2, 1, 3, 4, 5, 9, so key 4 is found at index
  // 4.
  int32_t key = 4;
  EXPECT_EQ(list.FindKey(&key), 4);
  key = 6;
  EXPECT_EQ(list.FindKey(&key), -1);
  EXPECT_FALSE(list.ContainsKey(&key));
  EXPECT_EQ(list.FindKey(nullptr), -1);
}

TEST(KeyedList, UnsortedListKeepsInsertionOrderAndEqualKeys) {
  std::atomic<int> destroyed{0};
  TqbList list;
  // A new list starts sorted, so tests that need insertion order or equal keys switch sorting off
  // before the first insert.
  list.SetSorted(false);
  auto* first7 = new CountedItem(7, &destroyed);
  for (TqbListItem* item : {static_cast<TqbListItem*>(new CountedItem(9, &destroyed)),
                            static_cast<TqbListItem*>(first7),
                            static_cast<TqbListItem*>(new CountedItem(1, &destroyed)),
                            static_cast<TqbListItem*>(new CountedItem(7, &destroyed))}) {
    EXPECT_GE(list.InsertReturnIndex(item), 0);
  }
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{9, 7, 1, 7}));
  int32_t key = 7;
  // The search returns the first match from the front: index 1, not the equal key at index 3.
  EXPECT_EQ(list.FindKey(&key), 1);
  list.RemoveByKey(&key);  // the first of the equal keys
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{9, 1, 7}));
  // The keys alone can't tell the two sevens apart; comparing addresses shows that the later one
  // stayed.
  EXPECT_NE(list.ItemAt(2), first7);
}

TEST(KeyedList, RefusesNullAndAnItemItHoldsAlready) {
  std::atomic<int> destroyed{0};
  TqbList list;
  list.SetSorted(false);
  auto* item = new CountedItem(1, &destroyed);
  EXPECT_EQ(list.InsertReturnIndex(item), 0);
  // A second slot would free the item while the first still pointed at it.
  EXPECT_EQ(list.InsertReturnIndex(item), -1);
  EXPECT_EQ(list.InsertReturnIndex(nullptr), -1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(item->ListCount(), 1);
}

TEST(KeyedList, IndexesOutsideTheListDoNothing) {
  std::atomic<int> destroyed{0};
  TqbList list;
  for (int32_t key : {1, 2, 3}) list.Insert(new CountedItem(key, &destroyed));
  // Index 3 equals Count, so it is the first position past the end.
  for (int32_t index : {-1, 3, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(list.ItemAt(index), nullptr);
    list.RemoveAt(index);
    EXPECT_EQ(list.Count(), 3);
  }
  EXPECT_EQ(destroyed, 0);
  list.RemoveAt(2);
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(destroyed, 1);
}

TEST(KeyedList, SortingSwitchesOnOnlyWhileEmptyAndCapacityFollowsItsRule) {
  std::atomic<int> destroyed{0};
  TqbList list;
  list.SetSorted(false);
  EXPECT_FALSE(list.Sorted());
  list.SetSorted(true);
  EXPECT_TRUE(list.Sorted());
  list.SetSorted(false);
  list.Insert(new CountedItem(2, &destroyed));
  list.Insert(new CountedItem(1, &destroyed));
  // The list holds 2 then 1, out of key order, so the request to sort is ignored rather than
  // carried out on the existing items.
  list.SetSorted(true);
  EXPECT_FALSE(list.Sorted());
  EXPECT_TRUE(list.Insert(new CountedItem(1, &destroyed)));  // unsorted: equal keys allowed

  list.SetCapacity(40);
  EXPECT_EQ(list.Capacity(), 40);
  list.SetCapacity(2);  // below Count: ignored
  EXPECT_EQ(list.Capacity(), 40);
  // A capacity equal to Count is still accepted, so the list can shrink to an exact fit.
  list.SetCapacity(3);
  EXPECT_EQ(list.Capacity(), 3);
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{2, 1, 1}));
}

TEST(KeyedList, StringKeysCompareAsBytesOrWithAsciiCaseFolded) {
  TqbList exact;
  for (const char* s : {"b", "B", "\xE4", "a", "ab", ""})
    EXPECT_TRUE(exact.Insert(new TqbStrListItem(s)));
  // Bytes compare unsigned, so 0xE4 comes last instead of turning negative and coming first. 'B'
  // (0x42) precedes 'a' (0x61), and a prefix precedes the longer text.
  EXPECT_EQ(Texts(exact), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xE4"}));
  // The temporary key object lives until the end of the full expression, so the pointer from Ptr()
  // stays valid during the search.
  EXPECT_EQ(exact.FindKey(TqbShortStrKey("ab").Ptr()), 3);
  EXPECT_EQ(exact.FindKey(TqbShortStrKey("AB").Ptr()), -1);

  struct Case {
    const char* first;
    const char* second;
    bool second_refused;
  };
  const Case cases[] = {
      {"abc", "ABC", true},    {"Table1", "tABLE1", true},
      {"\xE9", "\xC9", false},  // e-acute and E-acute: only a-z fold
      {"a[", "A{", false},      // '[' and '{' are not letters
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    TqbList folded;
    ASSERT_TRUE(folded.Insert(new TqbUCStrListItem(c.first)));
    auto* second = new TqbUCStrListItem(c.second);
    EXPECT_EQ(folded.Insert(second), !c.second_refused);
    if (c.second_refused) {
      // The refused spelling still finds the first item, since the search folds case just as the
      // insert does. The refused item belongs to the test, which deletes it.
      EXPECT_EQ(folded.FindKey(TqbShortStrKey(c.second).Ptr()), 0);
      delete second;
    }
  }

  // A key keeps at most 255 bytes; the other 45 are dropped without an error. The item never
  // enters a list, so the test frees it.
  auto* long_key = new TqbStrListItem(std::string(300, 'x'));
  EXPECT_EQ(long_key->KeyText(), std::string(255, 'x'));
  delete long_key;
}

// ---- Shared ownership ----------------------------------------------------------------------

TEST(KeyedListOwnership, ItemInTwoListsSurvivesOneRemoval) {
  std::atomic<int> destroyed{0};
  TqbList a;
  TqbList b;
  auto* item = new CountedItem(5, &destroyed);
  ASSERT_TRUE(a.Insert(item));
  ASSERT_TRUE(b.Insert(item));
  EXPECT_EQ(item->ListCount(), 2);
  // Without the leave-all-lists setting, a removal affects one list only. The item's count drops
  // from 2 to 1, and the removal that brings it to 0 frees it.
  int32_t key = 5;
  a.RemoveByKey(&key);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(item->ListCount(), 1);
  EXPECT_EQ(b.ItemAt(0), item);
  b.RemoveAt(0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(b.HasNoItems());
}

TEST(KeyedListOwnership, LeaveAllListsItemInThreeListsIsFreedOnceFromAnyOfThem) {
  for (int from = 0; from < 3; ++from) {
    // Three starting lists times two ways of removal give six rounds, each with fresh lists and a
    // fresh counter.
    for (bool by_index : {false, true}) {
      SCOPED_TRACE(testing::Message() << "list " << from << (by_index ? " by index" : " by key"));
      std::atomic<int> destroyed{0};
      TqbList lists[3];
      // The middle list is unsorted and holds 20, 10, 0, while the others hold 0, 10, 20. The item
      // therefore has to be taken out of lists with different ordering rules.
      lists[1].SetSorted(false);
      auto* item = new CountedItem(10, &destroyed);
      item->SetLeaveAllLists(true);
      for (TqbList& list : lists) {
        list.Insert(new CountedItem(20, &destroyed));
        list.Insert(item);
        list.Insert(new CountedItem(0, &destroyed));
      }
      EXPECT_EQ(item->ListCount(), 3);
      int32_t key = 10;
      if (by_index) {
        lists[from].RemoveAt(lists[from].FindKey(&key));
      } else {
        lists[from].RemoveByKey(&key);
      }
      // Three lists held the item, yet its destructor ran once; each list keeps its two other
      // items.
      EXPECT_EQ(destroyed, 1);
      for (TqbList& list : lists) {
        EXPECT_EQ(list.Count(), 2);
        EXPECT_FALSE(list.ContainsKey(&key));
      }
    }
  }
}

TEST(KeyedListOwnership, EqualKeysInAnUnsortedListLoseThatVeryItem) {
  std::atomic<int> destroyed{0};
  TqbList unsorted;
  unsorted.SetSorted(false);
  TqbList other;
  auto* first = new CountedItem(7, &destroyed);
  auto* second = new CountedItem(7, &destroyed);
  second->SetLeaveAllLists(true);
  unsorted.Insert(first);
  unsorted.Insert(second);
  other.Insert(second);

  // The second leaves every list; the first, with the same key and ahead of
  // it, must stay untouched.
  int32_t key = 7;
  // The removal starts in the list where key 7 is unique, and must reach the unsorted list, where
  // it is not.
  other.RemoveByKey(&key);
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(unsorted.Count(), 1);
  EXPECT_EQ(unsorted.ItemAt(0), first);
  EXPECT_EQ(first->ListCount(), 1);

  // A directly freed item also goes by identity.
  auto* third = new CountedItem(7, &destroyed);
  unsorted.Insert(third);
  delete third;
  ASSERT_EQ(unsorted.Count(), 1);
  EXPECT_EQ(unsorted.ItemAt(0), first);
}

TEST(KeyedListOwnership, DirectDeleteLeavesNoTrace) {
  std::atomic<int> destroyed{0};
  TqbList sorted;
  TqbList unsorted;
  unsorted.SetSorted(false);
  TqbList names;
  std::vector<CountedItem*> items;
  for (int32_t key : {4, 1, 3, 2}) {
    items.push_back(new CountedItem(key, &destroyed));
    sorted.Insert(items.back());
    unsorted.Insert(items.back());
  }
  auto* name = new TqbUCStrListItem("Alpha");
  names.Insert(new TqbUCStrListItem("beta"));
  names.Insert(name);
  names.Insert(new TqbUCStrListItem("Gamma"));

  // Deleting an item that still sits in lists is allowed: it takes itself out of each one first,
  // whether sorted or not. The name isn't a CountedItem, so the count rises by one only.
  delete items[2];  // key 3
  delete name;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Keys(sorted), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(Keys(unsorted), (std::vector<int32_t>{4, 1, 2}));
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"beta", "Gamma"}));
  int32_t key = 3;
  EXPECT_EQ(sorted.FindKey(&key), -1);
  EXPECT_EQ(items[0]->ListCount(), 2);
  EXPECT_TRUE(sorted.Insert(new CountedItem(3, &destroyed)));  // the key is free again
}

TEST(KeyedListOwnership, ClearCopesWithDestructorsThatRemoveOtherItems) {
  std::atomic<int> destroyed{0};
  TqbList other;
  auto list = std::make_unique<TqbList>();
  // std::unique_ptr::reset stores null before it deletes the old object. Destructor actions that
  // run during list.reset() below therefore need this plain pointer to reach the list.
  TqbList* l = list.get();
  // Clear works from the last item to the first.
  auto* shared = new CountedItem(0, &destroyed);  // also in |other|, leaves all lists
  shared->SetLeaveAllLists(true);
  auto* plain1 = new CountedItem(1, &destroyed);
  auto* plain2 = new CountedItem(2, &destroyed);
  auto* plain3 = new CountedItem(3, &destroyed);
  // 4 takes |shared| out of the other list: it leaves this one too.
  auto* remover4 = new CountedItem(4, &destroyed, [&other] {
    int32_t k = 0;
    other.RemoveByKey(&k);
  });
  // 5 removes 3 by key from this list while it clears: that does nothing, the
  // loop frees 3 in its turn.
  auto* remover5 = new CountedItem(5, &destroyed, [l] {
    int32_t k = 3;
    l->RemoveByKey(&k);
  });
  // 6 frees 2 directly: its slot goes at once.
  auto* remover6 = new CountedItem(6, &destroyed, [plain2] { delete plain2; });
  // The default sorting puts the items in key order 0 to 6, so clearing from the end destroys 6
  // first and the shared item would come last.
  for (CountedItem* item : {shared, plain1, plain2, plain3, remover4, remover5, remover6}) {
    ASSERT_TRUE(l->Insert(item));
  }
  other.Insert(shared);
  other.Insert(new CountedItem(50, &destroyed));

  // Item 6 goes first and frees 2; 5 asks for 3 in vain; 4 frees the shared item through the other
  // list; then 3 and 1 follow. That makes seven destructions, one for each item, although three of
  // them were touched from another item's destructor.
  l->Clear();
  EXPECT_EQ(destroyed, 7);
  EXPECT_TRUE(l->HasNoItems());
  EXPECT_EQ(Keys(other), (std::vector<int32_t>{50}));

  // The list works normally after clearing; destroying it clears again.
  l->Insert(new CountedItem(8, &destroyed, [l] {
    int32_t k = 9;
    l->RemoveByKey(&k);
  }));
  l->Insert(new CountedItem(9, &destroyed));
  list.reset();
  EXPECT_EQ(destroyed, 9);
}

TEST(KeyedListOwnership, DestructorRemovingItemsDuringARemovalKeepsTheListSound) {
  std::atomic<int> destroyed{0};
  TqbList list;
  for (int32_t key : {1, 2, 4, 5}) list.Insert(new CountedItem(key, &destroyed));
  list.Insert(new CountedItem(3, &destroyed, [&list] {
    int32_t k = 1;
    list.RemoveByKey(&k);
    k = 5;
    list.RemoveByKey(&k);
  }));
  // Key 3 sits at index 2 of 1, 2, 3, 4, 5. Its destructor removes one item before that position
  // and one after it, so indexes shift while RemoveAt is still at work.
  list.RemoveAt(2);  // key 3
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(Keys(list), (std::vector<int32_t>{2, 4}));
}

TEST(KeyedList, AssignSharesTheSourceItems) {
  std::atomic<int> destroyed{0};
  auto source = std::make_unique<TqbList>();
  source->SetSorted(false);
  std::vector<CountedItem*> items;
  for (int32_t key : {3, 1, 2}) {
    items.push_back(new CountedItem(key, &destroyed));
    source->Insert(items.back());
  }
  TqbList copy;
  copy.SetSorted(false);
  // This item has no other list to hold it, so replacing the contents must free it.
  copy.Insert(new CountedItem(99, &destroyed));  // only in the copy: freed by the Assign
  copy.Assign(*source);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Keys(copy), (std::vector<int32_t>{3, 1, 2}));
  for (CountedItem* item : items) EXPECT_EQ(item->ListCount(), 2);

  // Clearing the destination before reading the source would lose the items here, since both are
  // the same list.
  copy.Assign(copy);  // to itself: unchanged
  EXPECT_EQ(Keys(copy), (std::vector<int32_t>{3, 1, 2}));

  // The copy still holds the three items, so destroying the source frees none of them. Clearing
  // the copy then frees all three and takes the count from 1 to 4.
  source.reset();
  EXPECT_EQ(destroyed, 1);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(copy.ItemAt(i), items[static_cast<size_t>(i)]);
  copy.Clear();
  EXPECT_EQ(destroyed, 4);

  // A sorted destination keeps its order and refuses equal keys; a refused
  // item stays with the source alone.
  TqbList unsorted;
  unsorted.SetSorted(false);
  auto* a = new CountedItem(2, &destroyed);
  auto* b = new CountedItem(2, &destroyed);
  unsorted.Insert(a);
  unsorted.Insert(b);
  unsorted.Insert(new CountedItem(1, &destroyed));
  TqbList sorted;
  // The source order is a, b, then key 1. The first key 2 gets in, the second is refused, and key
  // 1 moves ahead, which leaves a at index 1.
  sorted.Assign(unsorted);
  EXPECT_EQ(Keys(sorted), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(sorted.ItemAt(1), a);
  EXPECT_EQ(b->ListCount(), 1);
}

TEST(KeyedList, AssignFromAnotherKindIsRefused) {
  TqbList list;
  TqbStringList strings;
  try {
    // The message names both classes, source first, so the check covers the wording as well as the
    // exception type.
    list.Assign(strings);
    FAIL() << "no exception";
  } catch (const EqbAssignError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqbStringList to a TqbList");
  }
}

TEST(KeyedList, InstancesComeFromThePools) {
  std::atomic<int> destroyed{0};
  const size_t size = sizeof(CountedItem);
  auto* item = new CountedItem(1, &destroyed);
  EXPECT_NE(qbPoolOfClass(qbPoolClassOf(size)), nullptr);
  void* address = item;
  delete item;  // back to its pool by its size
  // Getting the same address back is expected only when the pools manage the blocks themselves, so
  // these checks are skipped when the heap is used.
  if (!kqbPoolsUseHeap) {
    auto* again = new CountedItem(2, &destroyed);  // the last block freed comes first
    EXPECT_EQ(static_cast<void*>(again), address);
    delete again;
    auto* list = new TqbList;
    EXPECT_NE(qbPoolOfClass(qbPoolClassOf(sizeof(TqbList))), nullptr);
    void* list_address = list;
    delete list;
    // A raw request of the same size must return the block the list just gave up. No object is
    // built in it, so it goes back through qbPoolFree with that same size, not through delete.
    EXPECT_EQ(qbPoolAlloc(sizeof(TqbList)), list_address);
    qbPoolFree(list_address, sizeof(TqbList));
  }
}

// ---- Ids -------------------------------------------------------------------------------------

TEST(EngineIds, NeverZeroAndNeverRepeatedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  // The outer vector gets its full size before any thread starts, and each thread appends only to
  // its own element, so the results need no lock.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kPerThread; ++i) got[static_cast<size_t>(t)].push_back(qbNewId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> all;
  for (const auto& ids : got) {
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_NE(ids[i], kqbNoId);
      EXPECT_NE(ids[i], 0xFFFFFFFFu);
      if (i > 0) {
        // Ids rise within one thread but may interleave between threads, so this check can't find
        // a repeat across them. The set does: 4 times 20000 ids must leave 80000 distinct values.
        EXPECT_GT(ids[i], ids[i - 1]);
      }
      all.insert(ids[i]);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(EngineIds, CounterRefusesRatherThanWrap) {
  // Two ids are left from this start. 0xFFFFFFFF is never handed out, and a start of 0 is skipped,
  // so the first id there is 1.
  TqbIdCounter counter(0xFFFFFFFDu);
  EXPECT_EQ(counter.Next(), 0xFFFFFFFDu);
  EXPECT_EQ(counter.Next(), 0xFFFFFFFEu);
  EXPECT_THROW(counter.Next(), std::overflow_error);
  EXPECT_THROW(counter.Next(), std::overflow_error);  // and stays refused
  TqbIdCounter from_zero(0);
  EXPECT_EQ(from_zero.Next(), 1u);
}

TEST(EngineIds, SelfItemsAreKeyedByTheirIds) {
  TqbList list;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto* item = new TqbSelfListItem;
    // Ids are unsigned while list keys are signed, so each lookup must convert its id with
    // qbIdKey, as the item did for its own key.
    EXPECT_EQ(item->KeyValue(), qbIdKey(item->Id()));
    ids.push_back(item->Id());
    ASSERT_TRUE(list.Insert(item));
  }
  EXPECT_NE(ids[0], ids[1]);
  for (uint32_t id : ids) {
    const int32_t key = qbIdKey(id);
    const int32_t index = list.FindKey(&key);
    ASSERT_GE(index, 0);
    EXPECT_EQ(static_cast<TqbSelfListItem*>(list.ItemAt(index))->Id(), id);
  }
  const int32_t gone = qbIdKey(ids[1]);
  list.RemoveByKey(&gone);
  EXPECT_EQ(list.FindKey(&gone), -1);  // a freed item's id names nothing
  // The new item may occupy the freed item's memory, but it must not take over its id.
  auto* later = new TqbSelfListItem;
  EXPECT_NE(later->Id(), ids[1]);
  delete later;
}

// ---- Threads ----------------------------------------------------------------------------------

TEST(KeyedListThreads, TwoThreadsInsertAndRemoveInOneList) {
  constexpr int kRounds = 3000;
  std::atomic<int> destroyed{0};
  TqbList list;
  auto worker = [&list, &destroyed](int32_t parity) {
    for (int32_t i = 0; i < kRounds; ++i) {
      // One thread uses even keys and the other odd ones, so neither insert can be refused because
      // of the other thread.
      const int32_t key = 2 * i + parity;
      EXPECT_TRUE(list.Insert(new CountedItem(key, &destroyed)));
      EXPECT_TRUE(list.ContainsKey(&key));
      // Every second round removes the key before it: the even thread adds 0 and 2, drops 0, adds
      // 4 and 6, drops 4. Each thread thus removes 1500 of its 3000 items, so together 3000 are
      // destroyed and 3000 remain.
      if (i % 2 == 1) {  // drop the previous one of this thread
        const int32_t previous = key - 2;
        list.RemoveByKey(&previous);
        EXPECT_FALSE(list.ContainsKey(&previous));
      }
    }
  };
  std::thread even(worker, 0);
  std::thread odd(worker, 1);
  even.join();
  odd.join();
  EXPECT_EQ(destroyed, kRounds);
  ASSERT_EQ(list.Count(), kRounds);
  const std::vector<int32_t> keys = Keys(list);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
}

TEST(KeyedListThreads, ItemLetGoByTwoListsAtOnceIsFreedOnce) {
  constexpr int kItems = 3000;
  std::atomic<int> destroyed{0};
  TqbList a;
  TqbList b;
  for (int32_t key = 0; key < kItems; ++key) {
    auto* item = new CountedItem(key, &destroyed);
    a.Insert(item);
    b.Insert(item);
  }
  // Both threads let go of the same item in the same round.
  std::barrier round(2);
  auto worker = [&round](TqbList* list) {
    for (int32_t key = 0; key < kItems; ++key) {
      // The barrier releases both threads at the start of each round, so their removals of one key
      // are likely to overlap. If both saw themselves as the last holder the count would exceed
      // kItems; if neither did, it would fall short.
      round.arrive_and_wait();
      list->RemoveByKey(&key);
    }
  };
  std::thread from_a(worker, &a);
  std::thread from_b(worker, &b);
  from_a.join();
  from_b.join();
  EXPECT_EQ(destroyed, kItems);
  EXPECT_TRUE(a.HasNoItems());
  EXPECT_TRUE(b.HasNoItems());
}

}  // namespace
