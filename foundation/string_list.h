// The engine's string list: short strings (at most 255 characters, longer
// text is cut), each with a pointer-sized object value beside it, kept in a
// TqbList of string items. Used for lists of names: the files of a folder, the
// tables of a database, the field map of a restructure, the servers that
// answered a discovery.
//
// A new list is sorted (ascending, duplicates refused) and case-sensitive
// (exact byte compare). Case-insensitive lists compare a-z as A-Z and fold
// nothing else. Both settings can be switched only while the list is empty,
// except that sorting can always be switched off.
//
// Copying: Assign takes another TqbStringList (its settings and pairs) or a
// TqbPlainStringList (its strings in order, duplicates kept, unsorted);
// AssignTo fills either kind. Other classes raise EqbAssignError.
#ifndef QB_FOUNDATION_STRING_LIST_H_
#define QB_FOUNDATION_STRING_LIST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/keyed_list.h"
#include "foundation/padlock.h"
#include "foundation/persistent.h"

class TqbStringList : public TqbPersistent {
 public:
  // Empty, sorted, case-sensitive.
  TqbStringList() = default;
  ~TqbStringList() override = default;
  TqbStringList(const TqbStringList&) = delete;
  TqbStringList& operator=(const TqbStringList&) = delete;

  // True when inserted; False when a sorted list holds an equal string.
  bool Insert(std::string_view text);
  // Inserts |text| (cut to 255 characters) with object 0, in order when
  // sorted, at the end when not; returns its index, or -1 when a sorted list
  // holds an equal string (under the list's compare rule).
  int32_t InsertReturnIndex(std::string_view text);
  void Clear();
  int32_t Count() const;
  // The string and object at |index|; "" and 0 outside 0..Count-1, where
  // SetObjectAt does nothing.
  std::string StringAt(int32_t index) const;
  uintptr_t ObjectAt(int32_t index) const;
  void SetObjectAt(int32_t index, uintptr_t object);
  bool Sorted() const;
  // Off always takes effect; on only while the list is empty.
  void SetSorted(bool flag);
  void SetCapacity(int32_t n);
  int32_t Capacity() const;
  bool CaseSensitive() const;
  // Takes effect only while the list is empty.
  void SetCaseSensitive(bool flag);

  void Assign(const TqbPersistent& source) override;
  void AssignTo(TqbPersistent& dest) const override;
  const char* ClassName() const override { return "TqbStringList"; }

 private:
  struct Snapshot {
    bool case_sensitive = true;
    bool sorted = true;
    std::vector<std::pair<std::string, uintptr_t>> entries;
  };
  Snapshot TakeSnapshot() const;
  // Empties the list, takes the settings of |snapshot| and inserts its pairs.
  void LoadSnapshot(const Snapshot& snapshot);

  bool case_sensitive_ = true;
  TqbList items_;
  mutable TqbPadLock padlock_;
};

// The names of the plain files (no directories) of |folder| that match the
// wildcard |mask| (folder and mask joined with qbJoinPath), every attribute
// wanted. The list is case-insensitive, sorted and has a capacity of 32; of
// names that differ only in ASCII case the first in byte order stays. Names
// are kept whole, and so is the mask. A folder that does not exist or holds
// no match gives an empty list.
std::unique_ptr<TqbStringList> qbListFiles(std::string_view folder, std::string_view mask);

#endif  // QB_FOUNDATION_STRING_LIST_H_
