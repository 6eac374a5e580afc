/*
 * Checks how a collection lists and frees the objects it holds, and how a sorted collection orders
 * integer keys and treats equal ones. The freeing tests give their items a shared log to which the
 * destructor appends the item's number, so the log shows both the order and the number of frees.
 * Items may also change the collection from inside their destructor, so removal can happen while
 * the collection is still freeing. The sorted tests read positions back through Search, IndexOf
 * and Keys.
 */
#include "client/collections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An item that logs its end and, when asked, takes itself (or another item)
// out of a collection while it is freed, as handle objects do.
class Item : public TGraniteObject {
 public:
  Item(int id, std::vector<int>* log, TGraniteCollection* leave = nullptr)
      : id_(id), log_(log), leave_(leave) {}
  int id() const { return id_; }
  // Needs an item built with a collection, since the destructor takes the other item out of leave_
  // before freeing it.
  void AlsoFree(Item* other) { also_free_ = other; }

 protected:
  ~Item() override {
    // Logging comes before any removal, so an item's number precedes that of another item it
    // frees.
    log_->push_back(id_);
    if (leave_ != nullptr) leave_->Remove(this);
    if (also_free_ != nullptr) {
      leave_->Remove(also_free_);
      TGraniteObject::Free(also_free_);
    }
  }

 private:
  int id_;
  std::vector<int>* log_;
  TGraniteCollection* leave_;
  Item* also_free_ = nullptr;
};

TEST(GraniteCollection, FreesItemsLastFirstAlsoWhenTheyLeaveOnTheirOwn) {
  std::vector<int> log;
  {
    TGraniteCollection collection;
    collection.Insert(new Item(1, &log));
    collection.Insert(new Item(2, &log, &collection));  // removes itself while freed
    // A null entry takes a slot, hence a count of 5 for four items, and adds nothing to the log.
    collection.Insert(nullptr);
    collection.Insert(new Item(3, &log));
    collection.Insert(new Item(4, &log, &collection));
    EXPECT_EQ(collection.Count(), 5);
  }
  EXPECT_EQ(log, (std::vector<int>{4, 3, 2, 1}));
}

TEST(GraniteCollection, FreeAllItemsCopesWithAnItemThatFreesAnother) {
  std::vector<int> log;
  TGraniteCollection collection;
  auto* first = new Item(1, &log, &collection);
  collection.Insert(first);
  collection.Insert(new Item(2, &log, &collection));
  auto* third = new Item(3, &log, &collection);
  // Freeing starts with 3, which removes and frees 1; the destructor of 1 then calls Remove for
  // itself when it is no longer listed. Only 2 is left, giving 3, 1, 2.
  third->AlsoFree(first);
  collection.Insert(third);
  collection.FreeAllItems();
  EXPECT_EQ(log, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(collection.Count(), 0);
}

TEST(GraniteCollection, ListOperationsAndIndexErrors) {
  std::vector<int> log;
  TGraniteCollection collection;
  auto* a = new Item(1, &log);
  auto* b = new Item(2, &log);
  auto* c = new Item(3, &log);
  collection.Insert(a);
  collection.InsertAt(0, b);  // b a
  collection.InsertAt(2, c);  // b a c
  EXPECT_EQ(collection.IndexOf(a), 1);
  EXPECT_EQ(collection.IndexOf(c), 2);
  // PutAt does not free the b it displaces. It also leaves c listed twice, so one entry has to go
  // before the collection frees its items, or c would be freed twice.
  collection.PutAt(0, c);     // c a c; b no longer listed
  collection.DeleteAt(2);     // c a
  collection.Remove(b);       // not listed: nothing
  EXPECT_EQ(collection.Count(), 2);
  EXPECT_EQ(collection.ItemAt(0), c);
  EXPECT_EQ(collection.IndexOf(b), -1);
  collection.FreeItem(b);
  collection.FreeItem(nullptr);
  EXPECT_EQ(log, (std::vector<int>{2}));

  try {
    collection.ItemAt(2);
    FAIL() << "no error";
  } catch (const EGraniteListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (2)");
  }
  EXPECT_THROW(collection.ItemAt(-1), EGraniteListError);
  EXPECT_THROW(collection.DeleteAt(2), EGraniteListError);
  EXPECT_THROW(collection.PutAt(2, nullptr), EGraniteListError);
  // An index equal to the count appends, as InsertAt(2, c) did above, so with two items 3 is the
  // first index refused.
  EXPECT_THROW(collection.InsertAt(3, nullptr), EGraniteListError);
  EXPECT_EQ(collection.Count(), 2);
}

// Items keyed by an integer.
class Keyed : public TGraniteObject {
 public:
  explicit Keyed(int key, int tag = 0) : key(key), tag(tag) {}
  int key;
  int tag;
};

class IntCollection : public TSortedCollection {
 public:
  const void* KeyOf(const TGraniteObject* item) const override {
    // The key pointer points into the item, so it is good only while the item lives.
    return &static_cast<const Keyed*>(item)->key;
  }
  int32_t Compare(const void* a, const void* b) const override {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    // Comparing instead of subtracting keeps the sign right for distant keys, where a difference
    // could overflow.
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  std::vector<int> Keys() const {
    std::vector<int> keys;
    for (int32_t i = 0; i < Count(); ++i) keys.push_back(static_cast<Keyed*>(ItemAt(i))->key);
    return keys;
  }
};

TEST(SortedCollection, SearchOnEmptyFindsNothingAtZero) {
  IntCollection collection;
  int32_t index = 7;
  const int key = 5;
  EXPECT_FALSE(collection.Search(&key, index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(collection.AllowDuplicates());
}

TEST(SortedCollection, DuplicatesAllowedFindTheFirstEqualItem) {
  IntCollection collection;
  for (int key : {7, 1, 3, 3, 9, 3}) collection.Insert(new Keyed(key));
  EXPECT_EQ(collection.Keys(), (std::vector<int>{1, 3, 3, 3, 7, 9}));
  int32_t index = -1;
  const int three = 3;
  EXPECT_TRUE(collection.Search(&three, index));
  EXPECT_EQ(index, 1);
  const int eight = 8;
  EXPECT_FALSE(collection.Search(&eight, index));
  // On a miss the index is the insertion place: 8 belongs between 7 at 4 and 9 at 5.
  EXPECT_EQ(index, 5);
  // A new equal item goes before the equal ones.
  auto* tagged = new Keyed(3, 42);
  collection.Insert(tagged);
  EXPECT_EQ(collection.IndexOf(tagged), 1);
}

TEST(SortedCollection, WithoutDuplicatesAnEqualKeyIsQuietlyNotInserted) {
  IntCollection collection;
  collection.SetAllowDuplicates(false);
  for (int key : {5, 2, 8}) collection.Insert(new Keyed(key));
  auto* twin = new Keyed(5, 1);
  EXPECT_NO_THROW(collection.Insert(twin));
  // IndexOf looks for this very object: another item with key 5 sits at index 1, yet the twin
  // gives -1.
  EXPECT_EQ(collection.IndexOf(twin), -1);
  EXPECT_EQ(collection.Keys(), (std::vector<int>{2, 5, 8}));
  int32_t index = -1;
  const int five = 5;
  EXPECT_TRUE(collection.Search(&five, index));
  EXPECT_EQ(index, 1);
  TGraniteObject::Free(twin);  // the collection never took it
}

}  // namespace
