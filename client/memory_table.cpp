// The memory table of pending changes.
#include "client/memory_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "client/handle_registry.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"

namespace {

// The least bookmark size: room for an own bookmark's counter.
constexpr uint32_t kMinBookmarkSize = 4;
// The filler of an own bookmark behind its counter.
constexpr uint8_t kOwnBookmarkFill = 0xFF;

// Uses nothing but less-than, so it works for unsigned values too; subtracting own numbers instead
// would wrap, 1 - 2 giving 4294967295 and so the wrong sign.
template <class T>
int32_t Sign(T a, T b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// The length of a field whose descriptor gives none, by its type.
uint16_t LengthByType(const FLDDesc& desc) {
  // Init asks this for a descriptor whose iLen is 0. The sign of iUnits2 is dropped for BCD, so -4
  // and 4 both give 4 bytes; a type without a case of its own takes iUnits1 as its byte count.
  switch (desc.iFldType) {
    case fldINT16:
    case fldUINT16:
      return 2;
    case fldINT32:
      return 4;
    case fldFLOAT:
      return 8;
    case fldBCD:
      return static_cast<uint16_t>(std::abs(desc.iUnits2));
    default:
      return static_cast<uint16_t>(desc.iUnits1);
  }
}

// An empty range counts as all zero, so a field of length 0 in a record without a null bitmap
// reads as null unless it is a Boolean.
bool AllZero(const uint8_t* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---- Cursor reference -------------------------------------------------------

TqbCursorRef::TqbCursorRef(TBaseTable* cursor)
    : cursor_(cursor), id_(cursor == nullptr ? 0 : cursor->HandleId()) {}

// The stored pointer is compared, not followed, until the registry has confirmed it: the id must
// still name a live cursor, and that cursor must be the one at the stored address. Call this
// before each use of the base cursor rather than keeping the result, since the cursor may be freed
// between calls.
TBaseTable* TqbCursorRef::Get() const {
  if (cursor_ == nullptr || id_ == 0) return nullptr;
  const TGraniteObject* live = qbHandleRegistry().Find(id_, TqbHandleKind::kCursor);
  return live == cursor_ ? cursor_ : nullptr;
}

// ---- A pending change -------------------------------------------------------

TMemTableRecord::TMemTableRecord(TqbCreateKey key, TMemTable* owner, TGraniteCollection* collection,
                                 TqbUpdateKind kind, const uint8_t* record, size_t record_size,
                                 std::vector<uint8_t> bookmark, uint32_t own_number)
    : TBapiListItem(key, owner, collection),
      bookmark_(std::move(bookmark)),
      own_number_(own_number) {
  props_.iRecStatus = kind;
  // Without a record the image stays empty, and Image() and MutableImage() then answer nil, which
  // the copying code tests for.
  if (record != nullptr) image_.assign(record, record + record_size);
}

void TMemTableRecord::SetImage(const uint8_t* record, size_t size) {
  image_.assign(record, record + size);
}

// A failed result leaves the change unapplied, so the next ApplyChanges tries it again and
// DropApplied keeps it.
void TMemTableRecord::NoteApplied(TqbResult result) {
  apply_result_ = result;
  applied_ = result == kqbResSuccess;
}

// KeyOf hands out a TGraniteObject pointer as void, so each key must first be cast back to exactly
// that type and then down to the record. A direct cast from void to TMemTableRecord would be wrong
// if the base part lay at another address.
int32_t TCacheCollection::Compare(const void* key1, const void* key2) const {
  const auto* a = static_cast<const TMemTableRecord*>(static_cast<const TGraniteObject*>(key1));
  const auto* b = static_cast<const TMemTableRecord*>(static_cast<const TGraniteObject*>(key2));
  return table_.CompareChanges(*a, *b);
}

// ---- Life -------------------------------------------------------------------

TMemTable::TMemTable(TqbCreateKey key, TBapiListItem* owner, TBaseTable* base,
                     TqbChangeLayout layout, const char* table_name, DBIOpenMode open_mode,
                     DBIShareMode share_mode)
    : TBaseTable(key, owner, nullptr, table_name, open_mode, share_mode),
      base_(base),
      layout_(std::move(layout)) {}

// The order matters: the field items must be cached before GetRecordLayout can give their extent,
// and the sizes must be set before TBaseTable::Init opens the table.
void TMemTable::Init() {
  uint32_t running = 0;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    FLDDesc desc = layout_.fields[i];
    if (desc.iLen == 0) desc.iLen = LengthByType(desc);
    // The running sum adds up the lengths of all earlier fields, including those with an explicit
    // offset. Three fields of lengths 4, 2 and 8 with no offsets given land at 0, 4 and 6. For the
    // first field the sum is 0, so a true offset of 0 is kept as it is.
    if (desc.iOffset == 0) desc.iOffset = static_cast<uint16_t>(running);
    running += desc.iLen;
    const auto number = static_cast<uint16_t>(i + 1);
    AddCachedField(TGraniteOwned<TFieldCacheItem>(new TFieldCacheItem(desc, number, 0, desc.iLen)));
  }
  uint16_t fields = 0;
  uint16_t extent = 0;
  GetRecordLayout(fields, extent);
  // When the base cursor gives neither value, the record ends with its fields and the bitmap
  // offset equals the record size, so HasNullBitmap answers false and nulls are told by zero
  // bytes.
  record_size_ = layout_.record_size != 0 ? layout_.record_size : extent;
  null_offset_ = layout_.null_offset != 0 ? layout_.null_offset : extent;
  TBaseTable::Init();
}

TqbResult TMemTable::OpenHook() {
  changes_ = std::make_unique<TCacheCollection>(*this);
  current_ = nullptr;
  position_ = 0;
  in_gap_ = false;
  SetPositionState(kqbPosOpen);
  return kqbResSuccess;
}

// The current pointer is cleared before the changes are freed, so it does not outlast the change
// it points to. The collection may already be gone here, hence the test.
TqbResult TMemTable::CloseHook() {
  current_ = nullptr;
  position_ = 0;
  if (changes_ != nullptr) changes_->FreeAllItems();
  changes_.reset();
  return kqbResSuccess;
}

// ---- Layout -----------------------------------------------------------------

uint32_t TMemTable::GetRecordSize() const {
  return record_size_;
}

// NewChange stores a 32-bit counter at the front of an own bookmark, so four bytes are needed even
// if the base cursor's bookmarks are shorter. A caller's bookmark buffer must have this size, not
// the base cursor's.
uint32_t TMemTable::GetBookmarkSize() const {
  return std::max(layout_.bookmark_size, kMinBookmarkSize);
}

bool TMemTable::HasNullBitmap() const {
  const uint64_t fields = static_cast<uint64_t>(FieldCache().Count());
  // One bit per field, rounded up to whole bytes: 9 fields need (9 + 7) / 8 = 2 bytes, so a bitmap
  // at offset 20 needs a record of at least 22 bytes. The sum is made in 64 bits so that a large
  // offset cannot wrap and seem to fit.
  return fields > 0 && uint64_t{null_offset_} + (fields + 7) / 8 <= record_size_;
}

bool TMemTable::FieldFits(const TFieldCacheItem& item) const {
  // Widened to 32 bits before adding, since offset and length can each be near 65535 and a 16-bit
  // sum would wrap.
  return uint32_t{item.Desc().iOffset} + item.Desc().iLen <= record_size_;
}

bool TMemTable::FieldIsNull(const TFieldCacheItem& item, const uint8_t* record) const {
  if (HasNullBitmap() && item.Number() >= 1 && item.Number() <= FieldCache().Count()) {
    // Field numbers start at 1 and bits at 0, so field 1 is bit 0 and field 9 is the first bit of
    // the second byte.
    return qbBitIsOn(record + null_offset_, item.Number() - 1u);
  }
  // Without a bitmap a zero Boolean has to mean false, so it cannot also stand for null.
  if (item.Desc().iFldType == fldBOOL) return false;
  return AllZero(record + item.Desc().iOffset, item.Desc().iLen);
}

TqbResult TMemTable::GetCursorProps(CURProps& props) {
  const TqbResult result = TBaseTable::GetCursorProps(props);
  // Both sizes are capped because the properties hold 16 bits: a plain cast would turn 70000 into
  // 4464, whereas the cap gives 65535.
  props.iRecSize = static_cast<uint16_t>(std::min<uint32_t>(null_offset_, UINT16_MAX));
  props.iRecBufSize = static_cast<uint16_t>(std::min<uint32_t>(record_size_, UINT16_MAX));
  return Done(result);
}

// ---- Navigation -------------------------------------------------------------

void TMemTable::MakeCurrent(TMemTableRecord* change) {
  // The change must already be listed, because its position is looked up in the collection.
  // Clearing the gap makes the next FetchNext step past this change instead of landing on it.
  current_ = change;
  position_ = changes_->IndexOf(change) + 1;
  in_gap_ = false;
  SetPositionState(kqbPosOnRecord);
}

// A place outside 1 to ChangeCount leaves position, gap and current change as they were, so a
// failed step at either end can be repeated or reversed. The place is 64 bits wide so that
// stepping from any position cannot overflow.
TqbResult TMemTable::MoveTo(int64_t place, TqbResult end) {
  if (place < 1 || place > ChangeCount()) return Done(end);
  position_ = static_cast<int32_t>(place);
  in_gap_ = false;
  return GetRecord(dbiNOLOCK, GetRecordBuffer(), nullptr);
}

TqbResult TMemTable::GetFirst() {
  return MoveTo(1, kqbResEndOfTable);
}

TqbResult TMemTable::GetLast() {
  if (ChangeCount() == 0) return Done(kqbResBeginOfTable);
  return MoveTo(ChangeCount(), kqbResBeginOfTable);
}

// In the gap a DeleteRecord left, the position already names the change that
// followed the deleted one.
TqbResult TMemTable::FetchNext() {
  // With five changes, deleting the third leaves position 3, which now names the former fourth:
  // next is 3, not 4. FetchPrior needs no such case, as 3 - 1 is the change before the deleted
  // one.
  const int64_t next = in_gap_ ? position_ : int64_t{position_} + 1;
  return MoveTo(std::max<int64_t>(next, 1), kqbResEndOfTable);
}

TqbResult TMemTable::FetchPrior() {
  return MoveTo(int64_t{position_} - 1, kqbResBeginOfTable);
}

TqbResult TMemTable::GetRecord(DBILockType, uint8_t* record, RECProps* props) {
  if (ChangeCount() == 0) return Done(kqbResEndOfTable);
  // An open but unpositioned table reads its first change. The test below catches the other end:
  // after the last of three changes is deleted, position 3 is beyond the two that remain.
  if (position_ <= 0) position_ = 1;
  if (position_ > ChangeCount()) return Done(kqbResNoCurrentRecord);
  current_ = changes_->At(position_ - 1);
  in_gap_ = false;
  // A change without an image leaves the caller's buffer untouched, yet still becomes current and
  // answers success. The buffer must hold GetRecordSize() bytes.
  if (record != nullptr && current_->Image() != nullptr) {
    std::memcpy(record, current_->Image(), current_->ImageSize());
  }
  if (props != nullptr) *props = current_->Props();
  SetPositionState(kqbPosOnRecord);
  return Done(kqbResSuccess);
}

TqbResult TMemTable::GetRecProps(RECProps* props) {
  if (props == nullptr) return Done(kqbResSuccess);
  if (current_ == nullptr) return Done(kqbResNoCurrentRecord);
  *props = current_->Props();
  return Done(kqbResSuccess);
}

TqbResult TMemTable::RelRecordLock(bool) {
  return Done(kqbResSuccess);
}

// ---- Fields -----------------------------------------------------------------

TqbResult TMemTable::GetField(const TFieldCacheItem* item, const uint8_t* record, void* destination,
                              bool& blank) {
  if (record == nullptr || item == nullptr || !FieldFits(*item)) {
    return Done(kqbResInvalidParameter);
  }
  const FLDDesc& desc = item->Desc();
  // Set before the destination is looked at, so a caller can pass nil to ask just whether the
  // field is null.
  blank = FieldIsNull(*item, record);
  if (destination != nullptr) {
    if (blank) {
      std::memset(destination, 0, desc.iLen);
    } else {
      std::memcpy(destination, record + desc.iOffset, desc.iLen);
    }
  }
  return Done(kqbResSuccess);
}

TqbResult TMemTable::PutField(const TFieldCacheItem* item, uint8_t* record, const void* source) {
  if (record == nullptr || item == nullptr || !FieldFits(*item)) {
    return Done(kqbResInvalidParameter);
  }
  const FLDDesc& desc = item->Desc();
  if (source != nullptr) {
    std::memcpy(record + desc.iOffset, source, desc.iLen);
  } else {
    // The zero bytes matter most without a bitmap, where they are the sole sign of null that
    // FieldIsNull can find. For the same reason a numeric zero stored in such a record reads back
    // as blank.
    std::memset(record + desc.iOffset, 0, desc.iLen);
  }
  if (HasNullBitmap() && item->Number() >= 1 && item->Number() <= FieldCache().Count()) {
    if (source != nullptr) {
      qbBitOff(record + null_offset_, item->Number() - 1u);
    } else {
      qbBitOn(record + null_offset_, item->Number() - 1u);
    }
  }
  return Done(kqbResSuccess);
}

// ---- Bookmarks --------------------------------------------------------------

TqbResult TMemTable::GetBookmark(uint8_t* bookmark) {
  if (current_ == nullptr) return Done(kqbResNoCurrentRecord);
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  std::memcpy(bookmark, current_->Bookmark(), current_->BookmarkSize());
  return Done(kqbResSuccess);
}

TqbResult TMemTable::SetToBookmark(const uint8_t* bookmark) {
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  for (int32_t i = 0; i < ChangeCount(); ++i) {
    TMemTableRecord* change = changes_->At(i);
    // The compare covers the full kept size, padding included, so the caller must pass a bookmark
    // as GetBookmark wrote it. SetToChangeOf is the search for a bookmark that comes straight from
    // the base cursor.
    if (std::memcmp(change->Bookmark(), bookmark, change->BookmarkSize()) == 0) {
      MakeCurrent(change);
      return Done(kqbResSuccess);
    }
  }
  return Done(kqbResEndOfTable);
}

TqbResult TMemTable::GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record, DBILockType) {
  const TqbResult result = SetToBookmark(bookmark);
  if (result != kqbResSuccess) return Done(result);
  if (record != nullptr && current_->Image() != nullptr) {
    std::memcpy(record, current_->Image(), current_->ImageSize());
  }
  return Done(kqbResSuccess);
}

// Scans the changes rather than judging by the bytes, because the 0xFF filler alone does not prove
// that a bookmark is one of this table's own.
const TMemTableRecord* TMemTable::OwnChangeOf(const uint8_t* bookmark) const {
  for (int32_t i = 0; i < ChangeCount(); ++i) {
    const TMemTableRecord* change = changes_->At(i);
    if (change->HasOwnBookmark() &&
        std::memcmp(change->Bookmark(), bookmark, change->BookmarkSize()) == 0) {
      return change;
    }
  }
  return nullptr;
}

TqbResult TMemTable::CompareBaseBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                          int32_t& result) {
  TBaseTable* base = base_.Get();
  const TqbResult compared = base != nullptr
                                 ? base->CompareBookmarks(bookmark1, bookmark2, result)
                                 : TBaseTable::CompareBookmarks(bookmark1, bookmark2, result);
  return Done(compared);
}

TqbResult TMemTable::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                      int32_t& result) {
  result = 0;
  if (bookmark1 == nullptr || bookmark2 == nullptr) return Done(kqbResInvalidParameter);
  const TMemTableRecord* own1 = OwnChangeOf(bookmark1);
  const TMemTableRecord* own2 = OwnChangeOf(bookmark2);
  if (own1 == nullptr && own2 == nullptr) {
    return CompareBaseBookmarks(bookmark1, bookmark2, result);
  }
  if (own1 != nullptr && own2 != nullptr) {
    result = Sign(own1->OwnNumber(), own2->OwnNumber());
  } else {
    // Exactly one of the two is own here, and it sorts behind the base bookmark: own against base
    // gives 1, base against own gives -1.
    result = own1 != nullptr ? 1 : -1;
  }
  return Done(kqbResSuccess);
}

// The order rests on the bookmark and own number, which stay fixed once a change is made. Kind and
// image play no part, so SetKind and SetImage can alter a listed change without moving it. Own
// numbers are read from the changes themselves, which spares the scan that CompareBookmarks makes.
int32_t TMemTable::CompareChanges(const TMemTableRecord& a, const TMemTableRecord& b) {
  if (a.HasOwnBookmark() && b.HasOwnBookmark()) return Sign(a.OwnNumber(), b.OwnNumber());
  if (a.HasOwnBookmark()) return 1;
  if (b.HasOwnBookmark()) return -1;
  int32_t result = 0;
  if (CompareBaseBookmarks(a.Bookmark(), b.Bookmark(), result) != kqbResSuccess) return 1;
  return result;
}

// ---- Records ----------------------------------------------------------------

TMemTableRecord* TMemTable::NewChange(TqbUpdateKind kind, const uint8_t* record,
                                      const uint8_t* bookmark) {
  // A closed table has no collection to list the change in. Throwing the same exception as for
  // lack of memory lets InsertRecord and AddChange turn both cases into their own result code.
  if (changes_ == nullptr) throw std::bad_alloc();
  std::vector<uint8_t> kept(GetBookmarkSize(), 0);
  uint32_t own_number = 0;
  if (bookmark == nullptr) {
    // Counting starts at 1 because HasOwnBookmark takes 0 to mean a base bookmark. Neither
    // EmptyTable nor OpenHook resets the counter, so a number is not handed out again after its
    // change is freed.
    own_number = ++own_bookmarks_made_;
    std::fill(kept.begin(), kept.end(), kOwnBookmarkFill);
    // Must follow the fill, which would overwrite it. Own number 258 in an 8-byte bookmark becomes
    // 02 01 00 00 FF FF FF FF.
    platform::StoreU32LE(kept.data(), own_number);
  } else {
    // Copies no more than the base cursor's own bookmark size: with a base size of 2, two bytes
    // are copied and the other two of the four kept stay 0.
    std::memcpy(kept.data(), bookmark, std::min<size_t>(layout_.bookmark_size, kept.size()));
  }
  auto* change = qbCreate<TMemTableRecord>(this, changes_.get(), kind, record, record_size_,
                                           std::move(kept), own_number);
  // This is the count at the time of making, not the place in bookmark order, and it is not
  // renumbered later. If one of three changes is freed, the next new one gets number 3 again.
  change->SetRecordNumber(static_cast<uint32_t>(changes_->Count()));
  MakeCurrent(change);
  return change;
}

// Leaves position_ alone, so a caller must set it afterwards, as DeleteRecord and DropApplied do.
void TMemTable::FreeChange(TMemTableRecord* change) {
  if (change == current_) current_ = nullptr;
  TGraniteObject::Free(change);
}

TqbResult TMemTable::InsertRecord(DBILockType, const uint8_t* record) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  try {
    NewChange(kqbUpdateInserted, record, nullptr);
  } catch (const std::bad_alloc&) {
    return Done(kqbResPendingInsertFailed);
  }
  return Done(kqbResSuccess);
}

TqbResult TMemTable::AppendRecord(const uint8_t* record) {
  return InsertRecord(dbiNOLOCK, record);
}

TqbResult TMemTable::ModifyRecord(const uint8_t* record, bool) {
  return MarkModified(record, nullptr);
}

TqbResult TMemTable::DeleteRecord(uint8_t*) {
  if (current_ == nullptr) return Done(kqbResNoCurrentRecord);
  // Taken before the change is freed, since IndexOf can find it only while it is listed.
  const int32_t place = changes_->IndexOf(current_) + 1;
  FreeChange(current_);
  position_ = place;
  in_gap_ = true;
  SetPositionState(kqbPosAfterDelete);
  return Done(kqbResSuccess);
}

// Goes by the position, not by the current change. Right after DeleteRecord it therefore acts on
// the change that followed the freed one; the freed change does not come back.
TqbResult TMemTable::UndeleteRecord() {
  if (position_ < 1 || position_ > ChangeCount()) return Done(kqbResNoCurrentRecord);
  current_ = changes_->At(position_ - 1);
  in_gap_ = false;
  current_->SetDeleteFlag(false);
  return Done(kqbResSuccess);
}

TqbResult TMemTable::GetSeqNo(uint32_t& sequence) {
  if (current_ == nullptr) return Done(kqbResNoCurrentRecord);
  sequence = current_->Props().iSeqNum;
  return Done(kqbResSuccess);
}

TqbResult TMemTable::SetToSeqNo(uint32_t sequence) {
  // As every change has sequence number 0, asking for 0 finds the first change and any other
  // number finds none.
  for (int32_t i = 0; i < ChangeCount(); ++i) {
    TMemTableRecord* change = changes_->At(i);
    if (change->Props().iSeqNum == sequence) {
      MakeCurrent(change);
      return Done(kqbResSuccess);
    }
  }
  return Done(kqbResEndOfTable);
}

TqbResult TMemTable::CountRecords(uint32_t& count) {
  count = static_cast<uint32_t>(ChangeCount());
  return Done(kqbResSuccess);
}

// The collection itself stays, unlike in CloseHook, so new changes can be added at once.
TqbResult TMemTable::EmptyTable() {
  current_ = nullptr;
  if (changes_ != nullptr) changes_->FreeAllItems();
  position_ = 0;
  in_gap_ = false;
  SetPositionState(kqbPosOpen);
  return Done(kqbResSuccess);
}

// ---- Pending changes --------------------------------------------------------

bool TMemTable::KindIsShown(uint8_t display, bool has_change) const {
  // With has_change set, the caller must already have made the record's change current, for
  // instance by SetToChangeOf. Under kqbShowDefault, 1 + 2 + 8 = 11, a deleted change is hidden
  // because 11 & 4 is 0.
  if (!has_change) return (display & kqbShowUnmodified) != 0;
  switch (current_ == nullptr ? kqbUpdateNone : current_->Kind()) {
    case kqbUpdateModified:
      return (display & kqbShowModified) != 0;
    case kqbUpdateInserted:
      return (display & kqbShowInserted) != 0;
    case kqbUpdateDeleted:
      return (display & kqbShowDeleted) != 0;
    default:
      return true;
  }
}

TqbResult TMemTable::AddChange(const uint8_t* record, const uint8_t* bookmark) {
  try {
    // Kind 0 is a placeholder until MarkModified or MarkDeleted sets the real one; ApplyChanges
    // passes over a change that still has it.
    NewChange(kqbUpdateNone, record, bookmark);
  } catch (const std::bad_alloc&) {
    return Done(kqbResInvalidParameter);
  }
  return Done(kqbResSuccess);
}

TqbResult TMemTable::SetToChangeOf(const uint8_t* bookmark) {
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  for (int32_t i = 0; i < ChangeCount(); ++i) {
    TMemTableRecord* change = changes_->At(i);
    // Compares just the base cursor's bookmark size, because the caller's buffer may be shorter
    // than the kept, padded bookmark. Own bookmarks are skipped so that their bytes cannot match a
    // base bookmark by chance.
    if (!change->HasOwnBookmark() &&
        std::memcmp(change->Bookmark(), bookmark, layout_.bookmark_size) == 0) {
      MakeCurrent(change);
      return Done(kqbResSuccess);
    }
  }
  return Done(kqbResEndOfTable);
}

// On success current_ is set in all three ways out, and both Mark operations rely on that. Success
// with found still false means that AddChange has just made the change and already copied the
// record into it.
TqbResult TMemTable::LocateChange(const uint8_t* record, const uint8_t* bookmark, bool& found) {
  found = false;
  if (bookmark == nullptr) {
    if (current_ == nullptr) return Done(kqbResNoCurrentRecord);
    found = true;
    return Done(kqbResSuccess);
  }
  if (SetToChangeOf(bookmark) == kqbResSuccess) {
    found = true;
    return Done(kqbResSuccess);
  }
  return AddChange(record, bookmark);
}

TqbResult TMemTable::MarkModified(const uint8_t* record, const uint8_t* bookmark) {
  bool found = false;
  const TqbResult located = LocateChange(record, bookmark, found);
  if (located != kqbResSuccess) return Done(located);
  if (found && record != nullptr) current_->SetImage(record, record_size_);
  // The base cursor does not have an inserted record yet, so an edit to it must still be written
  // by AppendRecord; as a modify it would be looked up there by a bookmark the base cursor does
  // not know.
  if (current_->Kind() != kqbUpdateInserted) current_->SetKind(kqbUpdateModified);
  return Done(kqbResSuccess);
}

TqbResult TMemTable::MarkDeleted(const uint8_t* record, const uint8_t* bookmark) {
  bool found = false;
  const TqbResult located = LocateChange(record, bookmark, found);
  if (located != kqbResSuccess) return Done(located);
  current_->SetKind(kqbUpdateDeleted);
  current_->SetDeleteFlag(true);
  return Done(kqbResSuccess);
}

TqbResult TMemTable::ApplyChanges() {
  TBaseTable* base = base_.Get();
  if (base == nullptr) return Done(kqbResInvalidHandle);
  TqbResult first_failure = kqbResSuccess;
  // Inserts sort behind the changes of base records, so they are written first, newest first: base
  // changes A and B with inserts 1 and 2 go out as 2, 1, B, A. Nothing is freed in this loop, so
  // the indexes hold; DropApplied does the removal.
  for (int32_t i = ChangeCount() - 1; i >= 0; --i) {
    TMemTableRecord* change = changes_->At(i);
    if (change->Applied()) continue;
    TqbResult result = kqbResSuccess;
    switch (change->Kind()) {
      case kqbUpdateModified:
        result = base->SetToBookmark(change->Bookmark());
        // The write depends on the base cursor standing on the right record, so it is skipped if
        // the bookmark cannot be reached, and that failure becomes the change's result.
        if (result == kqbResSuccess) result = base->ModifyRecord(change->Image(), true);
        break;
      case kqbUpdateInserted:
        result = base->AppendRecord(change->Image());
        break;
      case kqbUpdateDeleted:
        result = base->SetToBookmark(change->Bookmark());
        if (result == kqbResSuccess) result = base->DeleteRecord(change->MutableImage());
        break;
      default:
        // Continues the loop, not just the switch, so NoteApplied is not reached and the change
        // stays pending.
        continue;
    }
    change->NoteApplied(result);
    // First in the order of writing, so it belongs to the failed change nearest the end of the
    // collection. Later failures are found in each change's ApplyResult.
    if (result != kqbResSuccess && first_failure == kqbResSuccess) first_failure = result;
  }
  return Done(first_failure);
}

TqbResult TMemTable::DropApplied() {
  // Runs backwards because freeing a change shifts those behind it, which have already been
  // visited.
  for (int32_t i = ChangeCount() - 1; i >= 0; --i) {
    TMemTableRecord* change = changes_->At(i);
    if (change->Applied()) FreeChange(change);
  }
  // Freed changes may have stood before the current one: if it was fourth and the first two are
  // gone, it is now second. If the current change itself was freed, position 0 makes FetchNext
  // start at the first.
  position_ = current_ == nullptr ? 0 : changes_->IndexOf(current_) + 1;
  in_gap_ = false;
  return Done(kqbResSuccess);
}
