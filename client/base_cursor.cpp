// The base cursor: position states, ranges, bookmarks between cursors, the
// field cache, value and key comparison, counting and emptying.
#include "client/base_cursor.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/cached_cursor.h"
#include "foundation/extended_float.h"
#include "foundation/low_level.h"

namespace {

// The widest value of one field: a field value buffer holds max(iLen, this).
constexpr size_t kFieldValueMin = 8;
// The value that property 0 answers: the number of cursor properties.
constexpr uint16_t kCursorPropertyCount = 11;
// Field names that GetIndexForFieldNames takes: one place of the 16 is the
// terminating 0.
constexpr size_t kMaxIndexFieldNames = DBIMAXFLDSINKEY - 1;

// Copies the bytes out instead of casting the pointer, because a value inside a packed key or
// record may lie at an address that is not aligned for T. It reads sizeof(T) bytes whatever
// compare length the caller has, so the value must really be that wide.
template <class T>
T Load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Needs only the < operator. For floating point values a NaN makes both tests false, so it counts
// as equal to every value.
template <class T>
int32_t Sign(T a, T b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// Folds only the 26 ASCII letters: 'b' (0x62) becomes 'B' (0x42), while digits, punctuation and
// bytes above 127 pass unchanged.
uint8_t FoldCase(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// NUL-terminated texts, at most |length| characters, as unsigned bytes.
int32_t CompareTexts(const uint8_t* a, const uint8_t* b, int32_t length, bool case_insensitive) {
  // The length ends the comparison before any difference beyond it is seen: "ABCD" and "ABCE" are
  // equal at length 3. With length 0 nothing is read and the texts are equal.
  for (int32_t i = 0; i < length; ++i) {
    uint8_t x = a[i];
    uint8_t y = b[i];
    if (case_insensitive) {
      x = FoldCase(x);
      y = FoldCase(y);
    }
    // A NUL is below every other byte, so the shorter of two texts with the same start sorts
    // first: "AB" comes before "ABC".
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

// A name compared with a-z folded as A-Z.
bool SameName(const char* a, const char* b) {
  // Testing only |a| for its NUL is enough: when |b| ends first, its 0 differs from the character
  // in |a| and the loop stops, so neither text is read past its end.
  while (*a != 0 && FoldCase(static_cast<uint8_t>(*a)) == FoldCase(static_cast<uint8_t>(*b))) {
    ++a;
    ++b;
  }
  return *a == 0 && *b == 0;
}

// Copies at most |max| characters of |text| and a NUL into |out|.
void CopyName(char* out, std::string_view text, size_t max) {
  // |out| needs max + 1 places, because the NUL is written after the copied characters.
  const size_t n = std::min(text.size(), max);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// True when the first |count| key fields of |desc| are |numbers| and the
// next one is 0 (|numbers| holds |count| + 1 places).
bool KeyFieldsAre(const IDXDesc& desc, const uint16_t* numbers, size_t count) {
  // The loop runs to |count| inclusive so that the terminating 0 is compared too. With numbers 3,
  // 1, 0 a key on fields 3, 1 matches, but a key on 3, 1, 4 does not. The second limit keeps the
  // index inside aiKeyFld.
  for (size_t i = 0; i <= count && i < DBIMAXFLDSINKEY; ++i) {
    if (desc.aiKeyFld[i] != numbers[i]) return false;
  }
  return true;
}

// Changes an item's engine type for one comparison.
class EngineTypeScope {
 public:
  // The old type is saved before the new one is set. When |applies| is false nothing changes, and
  // the destructor merely writes the same type back.
  EngineTypeScope(TFieldCacheItem& item, bool applies, uint16_t type)
      : item_(item), saved_(item.EngineType()) {
    if (applies) item_.SetEngineType(type);
  }
  ~EngineTypeScope() { item_.SetEngineType(saved_); }
  EngineTypeScope(const EngineTypeScope&) = delete;
  EngineTypeScope& operator=(const EngineTypeScope&) = delete;

 private:
  TFieldCacheItem& item_;
  uint16_t saved_;
};

// Sets a flag while it is in scope.
class FlagScope {
 public:
  // Leaving the scope sets the flag to false, not to its earlier value, so scopes on the same flag
  // cannot be nested: the inner one would clear it for the outer one.
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// ---- Field cache item -------------------------------------------------------

TFieldCacheItem::TFieldCacheItem(const FLDDesc& desc, uint16_t number, uint16_t engine_type,
                                 uint16_t engine_length)
    : number_(number), desc_(desc), engine_type_(engine_type), engine_length_(engine_length) {}

// ---- Life -------------------------------------------------------------------

TBaseTable::TBaseTable(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
                       const char* table_name, DBIOpenMode open_mode, DBIShareMode share_mode)
    : TBapiListItem(key, owner, collection), open_mode_(open_mode), share_mode_(share_mode) {
  // strnlen stops at the limit, so a longer name is cut and a text without a NUL within the limit
  // is not read further. A null name leaves the table name empty.
  if (table_name != nullptr) table_name_.assign(table_name, strnlen(table_name, DBIMAXTBLNAMELEN));
}

// The private buffer is allocated, zero-filled, before OpenHook runs, so the hook can already use
// it. The hook's result is not returned but kept as the last error; a creator has to ask
// LastError, as BeginDelayedUpdates does.
void TBaseTable::Init() {
  const uint32_t size = PrivateBufferSize();
  if (size > 0) private_buffer_ = std::make_unique<uint8_t[]>(size);
  SetError(OpenHook());
}

// CloseHook goes first, while the filters, the field cache and the private buffer still exist for
// it to use. An exception from it is swallowed, so the releases below still happen.
void TBaseTable::Teardown() noexcept {
  try {
    CloseHook();
  } catch (...) {
    // Teardown never throws; the cursor goes all the same.
  }
  filters_.FreeAllItems();
  field_cache_.FreeAllItems();
  private_buffer_.reset();
}

// ---- Properties -------------------------------------------------------------

TqbResult TBaseTable::GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) {
  // Cleared first, so a refused request and a property without a value both report a length of 0.
  length = 0;
  switch (qbPropNumber(prop)) {
    case kqbPropCurMaxProps: {
      if (value == nullptr || max_length < sizeof(uint16_t)) return kqbResInvalidParameter;
      const uint16_t count = kCursorPropertyCount;
      std::memcpy(value, &count, sizeof count);
      length = sizeof count;
      return kqbResSuccess;
    }
    // Succeeds without touching |value|; the length stays 0.
    case kqbPropCurNoValue:
      return kqbResSuccess;
    case kqbPropCurPendingCount: {
      if (value == nullptr || max_length < sizeof(uint32_t)) return kqbResInvalidParameter;
      // The base cursor holds back no changes, so the pending count is a 32-bit 0. It is copied
      // bytewise because |value| is an untyped pointer with no promised alignment.
      const uint32_t none = 0;
      std::memcpy(value, &none, sizeof none);
      length = sizeof none;
      return kqbResSuccess;
    }
    default:
      return TBapiListItem::GetProp(prop, value, max_length, length);
  }
}

// For these two properties only the value 0 is accepted; any other is answered as not supported.
// All other properties are judged by the list item class.
TqbResult TBaseTable::ValidateProp(uint32_t prop, uint32_t value) {
  const uint16_t number = qbPropNumber(prop);
  if (number == kqbPropCurMaxProps || number == kqbPropCurNoValue) {
    return value != 0 ? kqbResNotSupported : kqbResSuccess;
  }
  return TBapiListItem::ValidateProp(prop, value);
}

// ---- Buffers and names ------------------------------------------------------

uint32_t TBaseTable::PrivateBufferSize() const {
  return 0;
}

uint8_t* TBaseTable::GetRecordBuffer() const {
  return record_buffer_;
}

// Only the pointer is kept, so the buffer must outlive its use by the cursor. Fetches take no
// buffer argument and work through this pointer, which is why the record methods set it before
// they move.
void TBaseTable::SetRecordBuffer(uint8_t* buffer) {
  record_buffer_ = buffer;
}

uint8_t* TBaseTable::GetInitRecordBuffer() const {
  return init_record_buffer_;
}

void TBaseTable::SetInitRecordBuffer(uint8_t* buffer) {
  init_record_buffer_ = buffer;
}

std::string TBaseTable::GetTableName() const {
  return table_name_;
}

void TBaseTable::SetTableName(const char* name) {
  // A null name leaves the present name as it is, unlike SetFullName, where null clears it.
  if (name != nullptr) table_name_.assign(name, strnlen(name, DBIMAXTBLNAMELEN));
}

std::string TBaseTable::GetFullName() const {
  return full_name_;
}

void TBaseTable::SetFullName(const char* name) {
  // Spaces and control characters are trimmed at both ends. The cast to an unsigned byte matters:
  // where char is signed, letters above 127 would be negative and would be trimmed as well. The
  // length limit is applied after trimming, so leading blanks do not use up places.
  std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
  while (!text.empty() && static_cast<uint8_t>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= ' ') text.remove_suffix(1);
  full_name_ = std::string(text.substr(0, kqbShortStrMax));
}

uint32_t TBaseTable::GetRecordSize() const {
  return record_size_;
}

uint32_t TBaseTable::GetBookmarkSize() const {
  // Callers allocate their bookmark buffers by this size, so a descendant whose GetBookmark writes
  // more than this must answer a larger one.
  return 256;
}

// ---- Field cache ------------------------------------------------------------

bool TBaseTable::FindCachedField(uint16_t number, TFieldCacheItem*& item) const {
  item = nullptr;
  // Field n lives at place n - 1, and a place may hold null for a field not yet described. Number
  // 0, a number past the end and an empty place all give null and false.
  if (number >= 1 && number <= field_cache_.Count()) {
    item = static_cast<TFieldCacheItem*>(field_cache_.ItemAt(number - 1));
  }
  return item != nullptr;
}

TqbResult TBaseTable::DropCachedField(uint16_t number) {
  TFieldCacheItem* item = nullptr;
  if (!FindCachedField(number, item)) return Done(kqbResInvalidParameter);
  // The place is emptied rather than removed, because removing it would shift every later field to
  // a wrong number. GetFieldCacheItem can describe the field anew later.
  field_cache_.PutAt(number - 1, nullptr);
  TGraniteObject::Free(item);
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::AddCachedField(TGraniteOwned<TFieldCacheItem> item) {
  if (item == nullptr) return Done(kqbResInvalidParameter);
  // Number 0 gives place -1 and is not taken. For field 5 in a cache of 2 items, nulls fill places
  // 2 and 3, and the item then goes in at place 4.
  const int32_t place = static_cast<int32_t>(item->Number()) - 1;
  if (place >= 0) {
    while (field_cache_.Count() < place) field_cache_.Insert(nullptr);
    if (field_cache_.Count() == place) {
      // Ownership is given up only after the list has the pointer, so an exception from Insert
      // still frees the item.
      field_cache_.Insert(item.get());
      item.release();
    } else if (field_cache_.ItemAt(place) == nullptr) {
      // Only an empty place is filled. A field that is already cached keeps its old item, so
      // pointers handed out earlier stay valid.
      field_cache_.PutAt(place, item.get());
      item.release();
    }
  }
  // An item that was not taken is freed here.
  return Done(kqbResSuccess);
}

// Returns the cached item or builds one from GetNativeDesc on first use. The cache owns the item;
// callers only borrow the pointer, and DropCachedField ends its life.
TqbResult TBaseTable::GetFieldCacheItem(uint16_t number, TFieldCacheItem*& item) {
  if (FindCachedField(number, item)) return Done(kqbResSuccess);
  if (number == 0) return Done(kqbResInvalidParameter);
  FLDDesc desc{};
  uint16_t engine_length = 0;
  uint16_t engine_type = 0;
  const TqbResult result = GetNativeDesc(number, engine_length, engine_type, desc);
  if (result != kqbResSuccess) return Done(result);
  AddCachedField(TGraniteOwned<TFieldCacheItem>(
      new TFieldCacheItem(desc, number, engine_type, engine_length)));
  // The item is looked up again instead of using the new pointer, since AddCachedField may have
  // refused the item and freed it.
  return Done(FindCachedField(number, item) ? kqbResSuccess : kqbResInvalidParameter);
}

// |position| counts from 1 while iOffset counts from 0, so position 5 means offset 4. An exact
// length wins at once; otherwise the last field found at that position is taken. With fields of
// length 2 and then 8 at offset 4, asking for length 3 gives the one of length 8. Only fields
// already in the cache are searched.
TqbResult TBaseTable::FindFieldDescAt(uint16_t position, uint16_t length, FLDDesc& desc) {
  const TFieldCacheItem* last_at_position = nullptr;
  for (int32_t i = 0; i < field_cache_.Count(); ++i) {
    const auto* item = static_cast<const TFieldCacheItem*>(field_cache_.ItemAt(i));
    if (item == nullptr || item->Desc().iOffset + 1 != position) continue;
    if (item->Desc().iLen == length) {
      desc = item->Desc();
      return Done(kqbResSuccess);
    }
    last_at_position = item;
  }
  if (last_at_position == nullptr) return Done(kqbResInvalidParameter);
  desc = last_at_position->Desc();
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::GetRecordLayout(uint16_t& fields, uint16_t& record_length) {
  fields = static_cast<uint16_t>(field_cache_.Count());
  // A length of 0 means not computed yet. Once a non-zero length is stored, later calls return it
  // without looking at the cache again.
  if (computed_record_length_ == 0) {
    uint32_t largest = 0;
    for (int32_t i = 0; i < field_cache_.Count(); ++i) {
      const auto* item = static_cast<const TFieldCacheItem*>(field_cache_.ItemAt(i));
      if (item == nullptr) continue;
      // The record ends where the furthest field ends, whatever the order of the fields: offset 0
      // with length 20 and offset 10 with length 4 give 20. The sum is made in 32 bits so that it
      // cannot wrap, and is then capped at 65535.
      largest = std::max<uint32_t>(largest, uint32_t{item->Desc().iOffset} + item->Desc().iLen);
    }
    computed_record_length_ = static_cast<uint16_t>(std::min<uint32_t>(largest, UINT16_MAX));
  }
  record_length = computed_record_length_;
  return Done(kqbResSuccess);
}

// |descs| needs as many places as the cache has, empty ones included. An empty place is filled on
// the way by GetFieldCacheItem; if one cannot be described, the work stops and the descriptions
// written before it remain.
TqbResult TBaseTable::GetFieldDescs(FLDDesc* descs) {
  if (descs == nullptr) return Done(kqbResInvalidParameter);
  const int32_t count = field_cache_.Count();
  for (int32_t n = 1; n <= count; ++n) {
    TFieldCacheItem* item = nullptr;
    const TqbResult result = GetFieldCacheItem(static_cast<uint16_t>(n), item);
    if (result != kqbResSuccess || item == nullptr) {
      return Done(result != kqbResSuccess ? result : kqbResInvalidParameter);
    }
    descs[n - 1] = item->Desc();
  }
  return Done(kqbResSuccess);
}

// Searches only fields already described in the cache, ignoring ASCII case. 0 stands for no match,
// which works because field numbers start at 1.
uint16_t TBaseTable::FieldNumberByName(const char* name) const {
  if (name == nullptr) return 0;
  for (int32_t i = 0; i < field_cache_.Count(); ++i) {
    const auto* item = static_cast<const TFieldCacheItem*>(field_cache_.ItemAt(i));
    if (item != nullptr && SameName(item->Desc().szName, name)) return item->Desc().iFldNum;
  }
  return 0;
}

// ---- Values, keys and fields ------------------------------------------------

// By BDE type: 0 always equal; ZSTRING texts (NUL-terminated, at most the
// compare length, a-z as A-Z when case-insensitive); DATE, INT32, TIME signed
// 32-bit; BOOL 16-bit, any non-zero value true, false below true; INT16 and
// UINT16 signed or unsigned 8-bit at compare length 1, else 16-bit; FLOAT and
// TIMESTAMP 64-bit floating point; UINT32 unsigned 32-bit; FLOATIEEE the
// 10-byte float; every other type unsigned bytes over the compare length.
int32_t TBaseTable::CompareValues(uint16_t type, const TFieldCacheItem*, int16_t length,
                                  bool case_insensitive, const void* value1, const void* value2) {
  // A negative length counts as 0. Without this it would become a huge size_t in the memory
  // comparison below.
  const int32_t n = std::max<int32_t>(length, 0);
  switch (type) {
    case fldUNKNOWN:
      return 0;
    case fldZSTRING:
      return CompareTexts(static_cast<const uint8_t*>(value1), static_cast<const uint8_t*>(value2),
                          n, case_insensitive);
    case fldDATE:
    case fldINT32:
    case fldTIME:
      return Sign(Load<int32_t>(value1), Load<int32_t>(value2));
    case fldBOOL:
      // Both sides are reduced to true or false first, so 1 and 0xFFFF are equal.
      return Sign(Load<uint16_t>(value1) != 0, Load<uint16_t>(value2) != 0);
    case fldINT16:
      // At length 1 only one byte belongs to the value, and a 16-bit load would take in its
      // neighbour. The byte 0xFF is -1 here but 255 in the unsigned case below.
      if (length == 1) return Sign(Load<int8_t>(value1), Load<int8_t>(value2));
      return Sign(Load<int16_t>(value1), Load<int16_t>(value2));
    case fldFLOAT:
    case fldTIMESTAMP:
      return Sign(Load<double>(value1), Load<double>(value2));
    case fldUINT16:
      if (length == 1) return Sign(Load<uint8_t>(value1), Load<uint8_t>(value2));
      return Sign(Load<uint16_t>(value1), Load<uint16_t>(value2));
    case fldUINT32:
      return Sign(Load<uint32_t>(value1), Load<uint32_t>(value2));
    case fldFLOATIEEE:
      return qbCompareExtended(static_cast<const uint8_t*>(value1),
                               static_cast<const uint8_t*>(value2));
    default:
      return qbCompareMemory(value1, value2, static_cast<size_t>(n));
  }
}

// Walks the key fields from the first and stops at the first difference, whose sign becomes the
// result. |key1| is required; a null |key2| means the cursor's record buffer. The result is 0 both
// for equal keys and on failure, so the return code must be checked first.
TqbResult TBaseTable::CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t fields,
                                  uint16_t partial_length, int16_t& result) {
  result = 0;
  if (key1 == nullptr) return Done(kqbResInvalidHandle);
  if (key2 == nullptr) key2 = GetRecordBuffer();
  if (key2 == nullptr) return Done(kqbResInvalidHandle);
  SetError(kqbResSuccess);
  // Zero fields with zero partial length stands for the whole key of the current index.
  if (fields == 0 && partial_length == 0) fields = index_desc_.iFldsInKey;
  // Keeps the loop inside aiKeyFld and key_overrides_, whatever count the caller passes.
  fields = static_cast<uint16_t>(std::min<size_t>(fields, DBIMAXFLDSINKEY));
  for (uint16_t i = 0; i < fields; ++i) {
    TFieldCacheItem* item = nullptr;
    const TqbResult found = GetFieldCacheItem(index_desc_.aiKeyFld[i], item);
    if (found != kqbResSuccess) return Done(found);
    const TqbKeyFieldOverride& over = key_overrides_[i];
    // The partial length concerns only the last field asked for. With 2 fields and partial length
    // 3, the first field is compared in full and the second by its first 3 bytes. The partial
    // length also takes precedence over an override for that field.
    const bool last_partial = partial_length > 0 && i + 1 == fields;
    const bool overridden = !last_partial && over.applies != 0;
    uint16_t length = item->EngineLength();
    if (last_partial) {
      length = partial_length;
    } else if (overridden) {
      length = over.length;
    }
    int32_t c = 0;
    {
      // The cached item is shared by all users of the field, so it carries the override's engine
      // type only during this one comparison and gets its own back even when the comparison
      // throws.
      EngineTypeScope type_scope(*item, overridden, over.engine_type);
      c = CompareValues(item->Desc().iFldType, item, static_cast<int16_t>(length), false, key1,
                        key2);
    }
    if (c != 0) {
      // Reduced to -1 or 1 instead of being cast: a 32-bit difference such as 65536 would become 0
      // in 16 bits and report equal keys.
      result = c < 0 ? -1 : 1;
      return Done(kqbResSuccess);
    }
    // Fields lie end to end in a key, so both pointers move by the length just compared. A wrong
    // length here would misread every field after it.
    key1 += length;
    key2 += length;
  }
  return Done(kqbResSuccess);
}

// A null |destination| asks only whether the field is blank. A field that cannot be found is
// reported as blank and out of range, whatever the reason for the failure was.
TqbResult TBaseTable::GetFieldByNumber(uint16_t number, const uint8_t* record, void* destination,
                                       bool& blank) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  TFieldCacheItem* item = nullptr;
  if (GetFieldCacheItem(number, item) != kqbResSuccess || item == nullptr) {
    blank = true;
    return Done(kqbResOutOfRange);
  }
  if (destination != nullptr) return Done(GetField(item, record, destination, blank));
  // GetField still gets a real place to write to when the caller wants no value. The minimum of 8
  // bytes covers a description whose length is smaller than the value written.
  std::vector<uint8_t> scratch(std::max<size_t>(item->Desc().iLen, kFieldValueMin));
  return Done(GetField(item, record, scratch.data(), blank));
}

TqbResult TBaseTable::PutFieldByNumber(uint16_t number, uint8_t* record, const void* source) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  TFieldCacheItem* item = nullptr;
  if (GetFieldCacheItem(number, item) != kqbResSuccess || item == nullptr) {
    return Done(kqbResOutOfRange);
  }
  return Done(PutField(item, record, source));
}

// Passing no destination makes GetFieldByNumber read the value into a scratch buffer and keep only
// the blank flag.
TqbResult TBaseTable::GetFieldBlank(uint16_t number, const uint8_t* record, bool& blank) {
  return GetFieldByNumber(number, record, nullptr, blank);
}

TqbResult TBaseTable::GetField(const TFieldCacheItem*, const uint8_t*, void*, bool&) {
  // The base cursor knows no record format, so reading and writing a field value fails until a
  // descendant supplies them.
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseTable::PutField(const TFieldCacheItem*, uint8_t*, const void*) {
  return Done(kqbResInvalidHandle);
}

// ---- Open, close and hooks --------------------------------------------------

TqbResult TBaseTable::OpenHook() {
  return kqbResSuccess;
}

TqbResult TBaseTable::CloseHook() {
  return kqbResSuccess;
}

TqbResult TBaseTable::Open() {
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseTable::Close() {
  // While this state lasts, SetToBegin and SetToEnd refuse to work and GetNextRecord and
  // GetPriorRecord find nothing.
  state_ = kqbPosClosed;
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::Clone(bool, TBaseTable*& clone) {
  clone = nullptr;
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseTable::OpenIndex(const char*, const char*, uint16_t) {
  return Done(kqbResNotApplicable);
}

TqbResult TBaseTable::CloseIndex(const char*, const char*, uint16_t) {
  return Done(kqbResNotApplicable);
}

TqbResult TBaseTable::MakePermanent(const char* name) {
  // A missing name is told apart from a missing ability: null is an invalid handle, while any real
  // name is answered as not supported.
  if (name == nullptr) return Done(kqbResInvalidHandle);
  return NotSupported(TqbCallWord::kMakePermanent);
}

TqbResult TBaseTable::SetListOption(int32_t) {
  return Done(kqbResSuccess);
}

void TBaseTable::NoteLockType(DBILockType) {}

TqbResult TBaseTable::ReservedA() {
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::ReservedB() {
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::GetLdObj(void*& locale) {
  locale = nullptr;
  return Done(kqbResSuccess);
}

// ---- Descendant's movements -------------------------------------------------

TqbResult TBaseTable::GetFirst() {
  // The base cursor has no records to move to, so all four movements fail: GetFirst and FetchPrior
  // with the beginning of the table, GetLast and FetchNext with its end.
  return Done(kqbResBeginOfTable);
}

TqbResult TBaseTable::GetLast() {
  return Done(kqbResEndOfTable);
}

TqbResult TBaseTable::FetchNext() {
  return Done(kqbResEndOfTable);
}

TqbResult TBaseTable::FetchPrior() {
  return Done(kqbResBeginOfTable);
}

TqbSearchMode TBaseTable::RangeSearchMode(bool inclusive, bool is_start) const {
  // The start bound is searched upwards and the end bound downwards. For a start of 10, the
  // inclusive search may land on 10 itself, while the exclusive one takes the first key after it.
  // An end of 10 mirrors this.
  if (is_start) return inclusive ? kqbSearchAtOrAfter : kqbSearchAfter;
  return inclusive ? kqbSearchAtOrBefore : kqbSearchBefore;
}

TqbResult TBaseTable::ExtractKey(const uint8_t* record, uint8_t* key) {
  // Zero fields and zero partial length ask for the whole key, as in CompareKeys.
  return ExtractKeyPrecise(record, key, 0, 0);
}

// ---- Positions --------------------------------------------------------------

TqbResult TBaseTable::SetToBegin() {
  // Only the state changes here; no record is read. The next GetNextRecord sees the state and
  // fetches the first record in range.
  if (state_ == kqbPosClosed) return Done(kqbResInvalidHandle);
  state_ = kqbPosBeforeFirst;
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::SetToEnd() {
  if (state_ == kqbPosClosed) return Done(kqbResInvalidHandle);
  state_ = kqbPosAfterLast;
  return Done(kqbResSuccess);
}

// Expects a record already fetched into |record| and moves on in the given direction until one
// passes the filters. The range is checked first at every step, so a walk ends at the range's edge
// instead of filtering the rest of the table. The code returned tells which edge was met.
TqbResult TBaseTable::AcceptRecord(uint8_t* record, bool forward) {
  TqbResult result = CheckRecordInRange(record);
  while (result == kqbResSuccess && !FiltersAccept(record)) {
    // FetchNext and FetchPrior take no buffer, so the cursor must point at |record| for the next
    // check to see the new data.
    SetRecordBuffer(record);
    result = forward ? FetchNext() : FetchPrior();
    if (result == kqbResSuccess) result = CheckRecordInRange(record);
  }
  return Done(result);
}

// The state becomes 1 before the locked re-read, so that GetRecord reads the
// record just fetched from whatever state the fetch started.
TqbResult TBaseTable::GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  SetRecordBuffer(record);
  // This is the answer for the states the switch leaves out, closed and after the last record,
  // where there is nothing further on.
  TqbResult result = kqbResEndOfTable;
  switch (state_) {
    case kqbPosOpen:
    case kqbPosBeforeFirst:
      result = GetFirstInRange();
      break;
    case kqbPosOnRecord:
    // After a delete the cursor still has a place between its neighbours, so fetching the next
    // record from there skips none.
    case kqbPosAfterDelete:
      result = FetchNext();
      break;
    default:
      break;
  }
  if (result == kqbResSuccess) result = AcceptRecord(record, true);
  if (result == kqbResSuccess) {
    state_ = kqbPosOnRecord;
    // A fetch takes no lock, so a locked request reads the same record again through GetRecord.
    // Without a lock the data is already in |record| and only the properties are missing.
    result = lock != dbiNOLOCK ? GetRecord(lock, record, props) : GetRecProps(props);
  }
  if (result == kqbResSuccess) state_ = kqbPosOnRecord;
  return Done(result);
}

TqbResult TBaseTable::GetPriorRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  SetRecordBuffer(record);
  // Mirrors GetNextRecord: before the first record, or when closed, nothing lies further back.
  TqbResult result = kqbResBeginOfTable;
  switch (state_) {
    case kqbPosOpen:
    case kqbPosAfterLast:
      result = GetLastInRange();
      break;
    case kqbPosOnRecord:
    case kqbPosAfterDelete:
      result = FetchPrior();
      break;
    default:
      break;
  }
  if (result == kqbResSuccess) result = AcceptRecord(record, false);
  if (result == kqbResSuccess) {
    state_ = kqbPosOnRecord;
    result = lock != dbiNOLOCK ? GetRecord(lock, record, props) : GetRecProps(props);
  } else if (result == kqbResEndOfTable) {
    // A backward search can also fail with the end of the table, for instance from the range
    // check. Going backwards, every way of running out of records is reported as the beginning, so
    // callers need to test for one code only.
    result = kqbResBeginOfTable;
  }
  if (result == kqbResSuccess) state_ = kqbPosOnRecord;
  return Done(result);
}

TqbResult TBaseTable::GetRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  SetRecordBuffer(record);
  switch (state_) {
    case kqbPosOnRecord:
      return ReadCurrentRecord(lock, record, props);
    case kqbPosBeforeFirst:
      return Done(kqbResEndOfTable);
    case kqbPosAfterLast:
      return Done(kqbResBeginOfTable);
    // The deleted record has no data, so the cursor takes the following record, else the preceding
    // one, else it starts again from the first in range. This cannot recurse without end:
    // GetNextRecord and GetPriorRecord set the state to on-record before they call back here.
    case kqbPosAfterDelete: {
      TqbResult result = GetNextRecord(lock, record, props);
      if (result != kqbResSuccess) result = GetPriorRecord(lock, record, props);
      if (result != kqbResSuccess) {
        state_ = kqbPosOpen;
        result = GetNextRecord(lock, record, props);
      }
      return Done(result);
    }
    default:
      return Done(kqbResNoCurrentRecord);
  }
}

// A record read under a lock and then refused is released before anything
// else happens, so no lock stays on a record the caller never received; when
// a filter refused it, the move to the next record takes the lock there.
TqbResult TBaseTable::ReadCurrentRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  TqbResult result;
  {
    // At least one byte is allocated so that data() is a usable pointer even for a bookmark size
    // of 0. The inner block frees the bookmark before a refused record leads to further moves,
    // which come back through this method.
    std::vector<uint8_t> bookmark(std::max<uint32_t>(GetBookmarkSize(), 1));
    result = GetBookmark(bookmark.data());
    if (result == kqbResSuccess) result = GetRecordAtBookmark(bookmark.data(), record, lock);
  }
  if (result != kqbResSuccess) return Done(result);
  if (lock == dbiNOLOCK) {
    // Without a lock the cursor may simply walk forward to the next acceptable record, as nothing
    // has to be released on the way.
    result = AcceptRecord(record, true);
  } else {
    result = CheckRecordInRange(record);
    if (result != kqbResSuccess) {
      RelRecordLock(false);
      return Done(result);
    }
    if (!FiltersAccept(record)) {
      RelRecordLock(false);
      // Returned directly, because GetNextRecord has already filled the properties for the record
      // it ended on.
      return Done(GetNextRecord(lock, record, props));
    }
  }
  if (result == kqbResSuccess) result = GetRecProps(props);
  return Done(result);
}

TqbResult TBaseTable::GetRelativeRecord(int32_t offset, DBILockType lock, uint8_t* record,
                                        RECProps* props) {
  if (offset == 0) return Done(kqbResInvalidParameter);
  // Widened before the sign is changed: the negation of the lowest 32-bit value does not fit in 32
  // bits.
  const int64_t steps = offset < 0 ? -int64_t{offset} : int64_t{offset};
  for (int64_t step = 1; step <= steps; ++step) {
    // Only the record finally reached is locked. For offset -3 the first two steps back read
    // without a lock and the third uses |lock|.
    const DBILockType step_lock = step == steps ? lock : dbiNOLOCK;
    const TqbResult result = offset > 0 ? GetNextRecord(step_lock, record, props)
                                        : GetPriorRecord(step_lock, record, props);
    // When the records run out midway, the cursor stays where the failed step left it; it does not
    // go back to its starting place.
    if (result != kqbResSuccess) return Done(result);
  }
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::GetRecProps(RECProps*) {
  return Done(kqbResSuccess);
}

// Places |destination| on this cursor's record; this cursor is the source. A bookmark can be
// handed over only when both cursors use the same size, so that is checked before any bookmark is
// taken.
TqbResult TBaseTable::SetToCursor(TBaseTable* destination) {
  if (destination == nullptr) return Done(kqbResInvalidParameter);
  const uint32_t size = GetBookmarkSize();
  if (destination->GetBookmarkSize() != size) return Done(kqbResBookmarkMismatch);
  std::vector<uint8_t> bookmark(std::max<uint32_t>(size, 1));
  TqbResult result = GetBookmark(bookmark.data());
  if (result == kqbResSuccess) result = destination->SetToBookmark(bookmark.data());
  return Done(result);
}

TqbResult TBaseTable::GetRecordAtBookmark(const uint8_t*, uint8_t*, DBILockType) {
  return kqbResNotSupported;
}

const uint8_t* TBaseTable::BookmarkKey(const uint8_t* bookmark) const {
  // In the base a bookmark is taken to begin with its key. A descendant that stores the key
  // elsewhere must answer that place, as CompareBookmarks relies on it.
  return bookmark;
}

TqbResult TBaseTable::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                       int32_t& result) {
  result = 0;
  const uint8_t* key1 = BookmarkKey(bookmark1);
  const uint8_t* key2 = BookmarkKey(bookmark2);
  // Both keys must be tested here, since CompareKeys would take a null second key as the current
  // record buffer and compare against the wrong data.
  if (key1 == nullptr || key2 == nullptr) return Done(kqbResInvalidParameter);
  int16_t c = 0;
  const TqbResult compared = CompareKeys(key1, key2, 0, 0, c);
  if (compared != kqbResSuccess) return Done(compared);
  result = c;
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::GetRecordForKey(bool, uint16_t, uint16_t, const uint8_t*, uint8_t*) {
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseTable::ForceReread() {
  reread_ = true;
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::ForceRecordReread(uint8_t* record) {
  // The flag has to be set before the read that is meant to notice it.
  ForceReread();
  return GetRecord(dbiNOLOCK, record, nullptr);
}

// ---- Ranges and keys --------------------------------------------------------

// A bound is searched by the key it keeps, also when it was given as a
// record.
TqbResult TBaseTable::GetFirstInRange() {
  if (!range_start_.active) return Done(GetFirst());
  // The record found goes into the current record buffer, which the caller must have set. The
  // search looks at this bound alone, so the record may lie beyond the other one; callers
  // therefore follow up with AcceptRecord or CheckRecordInRange.
  return Done(SetToKeySpecial(RangeSearchMode(range_start_.inclusive, true), true,
                              range_start_.fields, range_start_.partial_length, range_start_.key,
                              GetRecordBuffer()));
}

TqbResult TBaseTable::GetLastInRange() {
  if (!range_end_.active) return Done(GetLast());
  return Done(SetToKeySpecial(RangeSearchMode(range_end_.inclusive, false), true, range_end_.fields,
                              range_end_.partial_length, range_end_.key, GetRecordBuffer()));
}

// Compares the record's key with each active bound, using that bound's own field count and partial
// length. Below the start gives the beginning of the table, above the end gives its end, so a walk
// in either direction knows which edge it crossed.
TqbResult TBaseTable::CheckRecordInRange(const uint8_t* record) {
  SetError(kqbResSuccess);
  if (!range_start_.active && !range_end_.active) return kqbResSuccess;
  std::vector<uint8_t> key(kqbRangeKeyMax);
  int16_t c = 0;
  TqbResult result;
  if (range_start_.active) {
    result =
        ExtractKeyPrecise(record, key.data(), range_start_.fields, range_start_.partial_length);
    if (result != kqbResSuccess) return Done(result);
    result = CompareKeys(key.data(), range_start_.key, range_start_.fields,
                         range_start_.partial_length, c);
    if (result != kqbResSuccess) return Done(result);
    // With an exclusive start of 10, the key 10 compares as 0 and is refused; 11 passes.
    if (c < 0 || (c == 0 && !range_start_.inclusive)) return Done(kqbResBeginOfTable);
  }
  if (range_end_.active) {
    // When both bounds cover the same fields and partial length, the key extracted for the start
    // serves here too. same_bounds_ is true only while the start is active, so |key| has then been
    // filled.
    if (!same_bounds_) {
      result = ExtractKeyPrecise(record, key.data(), range_end_.fields, range_end_.partial_length);
      if (result != kqbResSuccess) return Done(result);
    }
    result =
        CompareKeys(key.data(), range_end_.key, range_end_.fields, range_end_.partial_length, c);
    if (result != kqbResSuccess) return Done(result);
    // Equality counts only over the compared part: an inclusive end of "AB" with partial length 2
    // on a text field still admits "ABZ".
    if (c > 0 || (c == 0 && !range_end_.inclusive)) return Done(kqbResEndOfTable);
  }
  return Done(kqbResSuccess);
}

size_t TBaseTable::KeyLength() const {
  // Capped at the size of a range key buffer, so copying a key of this length into a bound cannot
  // run over.
  return std::min<size_t>(index_desc_.iKeyLen, kqbRangeKeyMax);
}

void TBaseTable::FillBound(TqbRangeBound& bound, bool key_itself, uint16_t fields, uint16_t length,
                           const uint8_t* key, bool inclusive) {
  // Starts from a fresh bound so that nothing of an earlier range survives. A null key leaves the
  // bound inactive, which means the range is open on that side. When |key| is really a record, the
  // key bytes stay unset until ActivateRange extracts them.
  bound = TqbRangeBound();
  bound.key_itself = key_itself;
  bound.active = key != nullptr;
  bound.fields = fields;
  bound.partial_length = length;
  if (key_itself && key != nullptr) std::memcpy(bound.key, key, KeyLength());
  bound.inclusive = inclusive;
  bound.whole_key = fields == 0 && length == 0;
}

void TBaseTable::ActivateRange(const uint8_t* start_record, const uint8_t* end_record) {
  // Pairs each bound with its record by reference, so both ends go through the same steps and
  // changes reach the members themselves.
  const struct {
    TqbRangeBound& bound;
    const uint8_t* record;
  } bounds[] = {{range_start_, start_record}, {range_end_, end_record}};
  for (const auto& b : bounds) {
    // A bound given as a key already holds its bytes, and an inactive one has no record to read;
    // this is also why null records are fine for them.
    if (!b.bound.active || b.bound.key_itself) continue;
    if (ExtractKeyPrecise(b.record, b.bound.key, b.bound.fields, b.bound.partial_length) !=
        kqbResSuccess) {
      // A bound whose key cannot be extracted is switched off, which leaves that side of the range
      // open.
      b.bound.active = false;
    }
  }
  same_bounds_ = range_start_.active && range_end_.active &&
                 range_start_.fields == range_end_.fields &&
                 range_start_.partial_length == range_end_.partial_length;
  // Clears the error that a failed extraction may have left behind.
  SetError(kqbResSuccess);
}

TqbResult TBaseTable::SetRange(bool key_itself, uint16_t fields1, uint16_t length1,
                               const uint8_t* key1, bool inclusive1, uint16_t fields2,
                               uint16_t length2, const uint8_t* key2, bool inclusive2) {
  ResetRange();
  FillBound(range_start_, key_itself, fields1, length1, key1, inclusive1);
  FillBound(range_end_, key_itself, fields2, length2, key2, inclusive2);
  // Keys given as such were copied by FillBound, so only records are passed on. They are read
  // during this call and not kept.
  ActivateRange(key_itself ? nullptr : key1, key_itself ? nullptr : key2);
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::ResetRange() {
  range_start_.active = false;
  range_end_.active = false;
  // With both bounds inactive no record is touched; the call just sets same_bounds_ to false and
  // clears the last error.
  ActivateRange(nullptr, nullptr);
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::SetToKey(DBISearchCond condition, bool direct, uint16_t fields,
                               uint16_t partial_length, const uint8_t* key) {
  // Any condition other than greater, or greater or equal, is searched as an exact match.
  TqbSearchMode mode = kqbSearchEqual;
  if (condition == keySEARCHGT) mode = kqbSearchAfter;
  if (condition == keySEARCHGEQ) mode = kqbSearchAtOrAfter;
  const uint32_t size = GetRecordSize();
  if (size == 0) return Done(kqbResInvalidParameter);
  std::vector<uint8_t> record(size);
  // GetFirstInRange, AcceptRecord and the fetches work through the cursor's buffer pointer. The
  // scope is held because this search points it at a local record that is gone on return.
  TqbRecordBufferScope keep(*this);
  TqbResult result = SetToKeySpecial(mode, direct, fields, partial_length, key, record.data());
  if (result == kqbResSuccess) {
    result = AcceptRecord(record.data(), true);
  } else if (condition != keySEARCHEQ) {
    // An inexact search that fails leaves the cursor after the last record and counts as done.
    // With keys 10 and 20, a search for greater than 20 ends there with success, while an exact
    // search for 15 returns its error.
    result = SetToEnd();
  }
  return Done(result);
}

uint16_t TBaseTable::GetCurrentIndexNumber() const {
  return 0;
}

// ---- Blocks and records -----------------------------------------------------

TqbResult TBaseTable::ReadBlock(uint32_t count, uint8_t* buffer) {
  const size_t size = GetRecordSize();
  if (buffer == nullptr || size == 0) return Done(kqbResInvalidParameter);
  for (uint32_t i = 0; i < count; ++i) {
    const TqbResult result = GetNextRecord(dbiNOLOCK, buffer + size_t{i} * size, nullptr);
    if (result != kqbResSuccess) return Done(result);
  }
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::WriteBlock(uint32_t count, const uint8_t* buffer) {
  const size_t size = GetRecordSize();
  if (buffer == nullptr || size == 0) return Done(kqbResInvalidParameter);
  // Records are inserted one by one and nothing is undone: when the third of five fails, the first
  // two stay in the table.
  for (uint32_t i = 0; i < count; ++i) {
    const TqbResult result = InsertRecord(dbiNOLOCK, buffer + size_t{i} * size);
    if (result != kqbResSuccess) return Done(result);
  }
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::InitRecord(uint8_t* record) {
  // The pointer is noted before the checks, so a failed call replaces the earlier buffer as well,
  // even with null.
  SetInitRecordBuffer(record);
  const uint32_t size = GetRecordSize();
  if (record == nullptr || size == 0) return Done(kqbResInvalidParameter);
  std::memset(record, 0, size);
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::AppendRecord(const uint8_t* record) {
  return InsertRecord(dbiNOLOCK, record);
}

// ---- Locks ------------------------------------------------------------------

TqbResult TBaseTable::IsTableLocked(DBILockType, uint16_t& locks) {
  locks = 0;
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::IsTableShared(bool& shared) {
  shared = true;
  return Done(kqbResSuccess);
}

// ---- Descriptions and counting ----------------------------------------------

TqbResult TBaseTable::GetCursorProps(CURProps& props) {
  // Whatever is not set below stays 0. That includes iIndexes, so GetIndexDescs lists no index for
  // a cursor that does not fill it in.
  std::memset(&props, 0, sizeof props);
  uint16_t fields = 0;
  uint16_t record_length = 0;
  GetRecordLayout(fields, record_length);
  props.iFields = fields;
  props.iRecSize = record_length;
  props.iRecBufSize = record_length;
  props.iKeySize = index_desc_.iKeyLen;
  props.iBookMarkSize = static_cast<uint16_t>(GetBookmarkSize());
  // Bookmarks are called stable only when the table is open exclusively, since no other user can
  // then change it.
  props.bBookMarkStable = share_mode_ == dbiOPENEXCL ? 1 : 0;
  props.eOpenMode = open_mode_;
  props.eShareMode = share_mode_;
  props.iSeqNums = -1;
  props.exltMode = xltNONE;
  props.bUniDirectional = 1;
  props.eprvRights = 255;
  props.iFilters = static_cast<uint16_t>(filters_.Count());
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::CountRecords(uint32_t& count) {
  return CountByWalking(count);
}

// Counts what GetNextRecord delivers, so range and filters apply: of 100 records with 20 in range
// and 5 of those passing the filters, the count is 5. The cursor is then put back where it was.
// |count| stays 0 unless both the walk and the return succeed.
TqbResult TBaseTable::CountByWalking(uint32_t& count) {
  count = 0;
  const uint32_t record_size = GetRecordSize();
  if (record_size == 0) return Done(kqbResInvalidParameter);
  std::vector<uint8_t> record(record_size);
  std::vector<uint8_t> bookmark(std::max<uint32_t>(GetBookmarkSize(), 1));
  const TqbPositionState saved_state = state_;
  // Only these two states refer to a place in the table and need a bookmark. The others are fully
  // described by the state itself.
  const bool positioned = saved_state == kqbPosOnRecord || saved_state == kqbPosAfterDelete;
  if (positioned) {
    const TqbResult taken = GetBookmark(bookmark.data());
    if (taken != kqbResSuccess) return Done(taken);
  }
  TqbRecordBufferScope keep(*this);
  uint32_t seen = 0;
  TqbResult walk = SetToBegin();
  if (walk == kqbResSuccess) {
    while ((walk = GetNextRecord(dbiNOLOCK, record.data(), nullptr)) == kqbResSuccess) ++seen;
    // Running off the end is how a complete walk finishes; any other code is a real failure.
    if (walk == kqbResEndOfTable) walk = kqbResSuccess;
  }
  TqbResult restored = kqbResSuccess;
  if (positioned) restored = SetToBookmark(bookmark.data());
  // Set after the bookmark, because SetToBookmark may leave a different state: a cursor that stood
  // after a delete must return to that state.
  if (restored == kqbResSuccess) state_ = saved_state;
  const TqbResult result = walk != kqbResSuccess ? walk : restored;
  if (result == kqbResSuccess) count = seen;
  return Done(result);
}

TqbResult TBaseTable::GetRecordCount(uint32_t& count) {
  return CountRecords(count);
}

TqbResult TBaseTable::GetIndexDescs(IDXDesc* descs) {
  if (descs == nullptr) return Done(kqbResInvalidParameter);
  CURProps props{};
  const TqbResult result = GetCursorProps(props);
  if (result != kqbResSuccess) return Done(result);
  // Marks the whole listing for GetIndexDesc and is cleared on every way out of the method.
  FlagScope listing(listing_indexes_);
  for (uint16_t n = 1; n <= props.iIndexes; ++n) {
    if (GetIndexDesc(n, descs[n - 1]) != kqbResSuccess) {
      // An index that cannot be described leaves a zeroed entry, so the later ones keep their
      // places and the listing goes on. |descs| must hold iIndexes entries.
      std::memset(&descs[n - 1], 0, sizeof(IDXDesc));
    }
  }
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::GetIndexDesc(uint16_t, IDXDesc& desc) {
  std::memset(&desc, 0, sizeof desc);
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseTable::GetIndexForField(uint16_t, bool, IDXDesc& desc) {
  std::memset(&desc, 0, sizeof desc);
  return Done(kqbResInvalidHandle);
}

TqbResult TBaseTable::GetIndexSeqNo(const char*, const char*, uint16_t, uint16_t& sequence) {
  sequence = 0;
  return Done(kqbResInvalidHandle);
}

// The end of the index list (0x2202) means that no index matched.
TqbResult TBaseTable::GetIndexForFieldNames(const char* names, uint16_t& sequence, char* name) {
  SetError(kqbResInvalidIndexName);
  const std::string_view text = names == nullptr ? std::string_view() : std::string_view(names);
  const size_t first_at = text.find('@');
  // Text without an '@' is taken to be an index name already. It is copied as it is, and
  // |sequence| is left alone.
  if (first_at == std::string_view::npos) {
    if (name != nullptr) CopyName(name, text, DBIMAXNAMELEN);
    return Done(kqbResSuccess);
  }
  uint16_t numbers[DBIMAXFLDSINKEY] = {};
  size_t count = 0;
  for (size_t at = first_at; at != std::string_view::npos;) {
    const size_t next = text.find('@', at + 1);
    const std::string field(
        text.substr(at + 1, next == std::string_view::npos ? text.npos : next - at - 1));
    // A 16th name is refused, so the last place of |numbers| stays 0 and KeyFieldsAre always finds
    // its terminator.
    if (count == kMaxIndexFieldNames) return Done(kqbResInvalidIndexName);
    numbers[count++] = FieldNumberByName(field.c_str());
    at = next;
  }
  // The counter is wider than the sequence number on purpose: a 16-bit one would wrap from 65535
  // to 0 and the loop would never end.
  for (uint32_t seq = 0; seq <= UINT16_MAX; ++seq) {
    IDXDesc desc{};
    const TqbResult result = GetIndexDesc(static_cast<uint16_t>(seq), desc);
    if (result == kqbResEndOfTable) break;
    if (result != kqbResSuccess) return Done(result);
    // Both number and order of the fields must agree. For fields 3 and 1, a key on 3, 1 is taken,
    // while keys on 1, 3 or on 3 alone are passed over.
    if (desc.iFldsInKey < count || !KeyFieldsAre(desc, numbers, count)) continue;
    if (name != nullptr)
      CopyName(name, qbPCharToShortStrMax(desc.szName, DBIMAXNAMELEN), DBIMAXNAMELEN);
    sequence = static_cast<uint16_t>(seq);
    return Done(kqbResSuccess);
  }
  return Done(kqbResInvalidIndexName);
}

// ---- Emptying ---------------------------------------------------------------

// A record that keeps failing to be deleted ends the work at once: the first
// record in range would otherwise be tried without end. The first record at
// the range's start lies beyond its end once the range is empty, so it is
// checked against the range before it is deleted.
TqbResult TBaseTable::DeleteAllRecords() {
  // The record size is checked first because the searches need a buffer to read into.
  const uint32_t size = GetRecordSize();
  if (size == 0) return Done(kqbResInvalidParameter);
  std::vector<uint8_t> record(size);
  TqbRecordBufferScope keep(*this);
  int passes = 0;
  for (;;) {
    SetRecordBuffer(record.data());
    while (GetFirstInRange() == kqbResSuccess &&
           CheckRecordInRange(record.data()) == kqbResSuccess) {
      const TqbResult deleted = DeleteRecord(nullptr);
      if (deleted != kqbResSuccess) return Done(deleted);
      // Set again before the next search, as GetFirstInRange reads into whatever buffer the cursor
      // then has, and the check after it looks at |record|.
      SetRecordBuffer(record.data());
    }
    uint32_t count = 0;
    // Counting again catches records that the pass did not reach. The work ends when none are
    // left, when counting fails, or after the fifth pass, so records that keep appearing cannot
    // hold it forever.
    if (CountRecords(count) != kqbResSuccess || count == 0 || ++passes > 4) break;
  }
  return Done(SetToBegin());
}

TqbResult TBaseTable::EmptyTable() {
  const DBIShareMode saved_share = share_mode_;
  const bool was_closed = state_ == kqbPosClosed;
  TqbResult result = kqbResSuccess;
  // A table already open exclusively is used as it stands. Otherwise it is closed and opened
  // again; Open takes no arguments, so the exclusive mode must be in share_mode_ before the call.
  if (was_closed || share_mode_ != dbiOPENEXCL) {
    Close();
    share_mode_ = dbiOPENEXCL;
    result = Open();
  }
  if (result == kqbResSuccess) result = DeleteAllRecords();
  // The share mode is put back whether or not the emptying worked, and a cursor that was closed at
  // the start is closed again.
  share_mode_ = saved_share;
  if (was_closed) Close();
  return Done(result);
}

// ---- Delayed updates --------------------------------------------------------

// The base cursor's properties give the new cursor its modes (0 and 0 when
// they cannot be read; OpenHook then fails on the same read). A cursor whose
// OpenHook failed is freed at once, so nothing half made stays and |cursor|
// keeps naming this cursor.
TqbResult TBaseTable::BeginDelayedUpdates(TBaseTable*& cursor) {
  CURProps props{};
  const bool described = GetCursorProps(props) == kqbResSuccess;
  TBaseCacheTable* cached = qbCreate<TBaseCacheTable>(this, GetTableName().c_str(),
                                                      described ? props.eOpenMode : dbiREADWRITE,
                                                      described ? props.eShareMode : dbiOPENSHARED);
  // Creation returns an object even when OpenHook failed, since Init only records the error; it
  // has to be asked for here before the cursor is handed out.
  const TqbResult made = cached->LastError();
  if (made != kqbResSuccess) {
    TGraniteObject::Free(cached);
    return Done(made);
  }
  cursor = cached;
  return Done(kqbResSuccess);
}

// ---- BLOBs ------------------------------------------------------------------

TqbResult TBaseTable::FreeBlob(uint8_t*, uint16_t) {
  return Done(kqbResSuccess);
}
