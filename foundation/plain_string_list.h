// A plain list of strings, each with an object value beside it: the engine's
// counterpart of the class library's string lists, which the engine's own
// string list copies to and from.
//
// Strings keep their order, may repeat and have any length; the object is a
// pointer-sized value that the owner interprets (a number or an address).
#ifndef QB_FOUNDATION_PLAIN_STRING_LIST_H_
#define QB_FOUNDATION_PLAIN_STRING_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/persistent.h"

class TqbPlainStringList : public TqbPersistent {
 public:
  TqbPlainStringList() = default;
  TqbPlainStringList(const TqbPlainStringList&) = default;
  TqbPlainStringList& operator=(const TqbPlainStringList&) = default;

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // Appends |text| with |object|; returns its index.
  int32_t Add(std::string_view text, uintptr_t object = 0);
  void Clear() { entries_.clear(); }
  // The string and object at |index|; throws std::out_of_range outside
  // 0..Count-1.
  const std::string& StringAt(int32_t index) const;
  uintptr_t ObjectAt(int32_t index) const;
  void SetObjectAt(int32_t index, uintptr_t object);

  // From another TqbPlainStringList: the same strings and objects. Any other
  // source is asked to copy itself here (see persistent.h).
  void Assign(const TqbPersistent& source) override;
  const char* ClassName() const override { return "TqbPlainStringList"; }

 private:
  struct Entry {
    std::string text;
    uintptr_t object = 0;
  };
  const Entry& EntryAt(int32_t index) const;

  std::vector<Entry> entries_;
};

#endif  // QB_FOUNDATION_PLAIN_STRING_LIST_H_
