// The cached-updates cursor.
#include "client/cached_cursor.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

// Lays a table of pending changes over another cursor, so that edits collect in memory until they
// are applied. OpenHook builds the change table from the base cursor's layout; the record fetches
// then run on the base and pass each record through OverlayPending, which looks up its change by
// bookmark and swaps in the pending image or hides the record. Modify, delete, insert and append
// write to the change table, and ApplyDelayedUpdates applies or drops what it holds. Position,
// locks, ranges, filters and field access belong to the base cursor, reached through OnBase. The
// constructor dereferences the base, so it must not be null.
TBaseCacheTable::TBaseCacheTable(TqbCreateKey key, TBaseTable* base, const char* table_name,
                                 DBIOpenMode open_mode, DBIShareMode share_mode)
    : TBaseTable(key, base->Owner(), base->OwningCollection(), table_name, open_mode, share_mode),
      base_(base) {}

// Runs the call on the base cursor and passes its result through Done. When base_ yields null the
// call is not run and the answer is kqbResInvalidHandle, so output parameters keep what they held
// unless the method set them first.
template <class Call>
TqbResult TBaseCacheTable::OnBase(Call&& call) {
  TBaseTable* base = base_.Get();
  return Done(base == nullptr ? kqbResInvalidHandle : call(*base));
}

// ---- Life -------------------------------------------------------------------

TqbResult TBaseCacheTable::OpenHook() {
  // The change table takes its whole layout from the base cursor, so the base must be there and
  // able to describe itself before anything is created here.
  TBaseTable* base = base_.Get();
  if (base == nullptr) return kqbResInvalidHandle;
  CURProps props{};
  TqbResult result = base->GetCursorProps(props);
  if (result != kqbResSuccess) return result;
  // The base cursor copies one descriptor per place of its field cache.
  const size_t places = std::max<size_t>(
      {size_t{props.iFields}, static_cast<size_t>(base->FieldCache().Count()), size_t{1}});
  // The array is sized for what the base may write, then cut back to iFields for the layout. With
  // 5 fields and 8 places in the field cache, 8 descriptors are allocated and the first 5 are
  // kept; the minimum of 1 keeps the pointer usable for a table with neither.
  std::vector<FLDDesc> descs(places);
  result = base->GetFieldDescs(descs.data());
  if (result != kqbResSuccess) return result;
  descs.resize(props.iFields);
  TqbChangeLayout layout;
  layout.fields = std::move(descs);
  layout.bookmark_size = base->GetBookmarkSize();
  // The change table's record size is the full buffer size, while iRecSize, the length of the
  // record proper, goes in as the null offset. Swapping the two would misplace whatever follows
  // the record's fields in the buffer.
  layout.record_size = props.iRecBufSize;
  layout.null_offset = props.iRecSize;
  // The temporary string from GetTableName lives until the end of this full expression, so its
  // c_str() holds for the duration of the creation call and no longer.
  TMemTable* changes = qbCreate<TMemTable>(this, base, std::move(layout), GetTableName().c_str(),
                                           OpenMode(), ShareMode());
  // Creation reports failure through LastError, not through the pointer. A failed table is freed
  // here and changes_ is left alone, so a half-built table is not stored.
  result = changes->LastError();
  if (result != kqbResSuccess) {
    TGraniteObject::Free(changes);
    return result;
  }
  changes_ = TqbCursorRef(changes);
  // TakeBaseBookmark hands this buffer to the base without a size, so it must hold a complete
  // bookmark of the base. At least one byte is allocated, even for a bookmark size of 0.
  bookmark_buffer_ = std::make_unique<uint8_t[]>(std::max<uint32_t>(base->GetBookmarkSize(), 1));
  return kqbResSuccess;
}

// Frees the change table with whatever is still pending in it; nothing is applied first. The
// reference is cleared afterwards, and the base cursor is neither closed nor freed here.
TqbResult TBaseCacheTable::CloseHook() {
  TGraniteObject::Free(changes_.Get());
  changes_ = TqbCursorRef();
  return kqbResSuccess;
}

// ---- Properties -------------------------------------------------------------

TqbResult TBaseCacheTable::GetProp(uint32_t prop, void* value, uint16_t max_length,
                                   uint16_t& length) {
  // Set before any check, so a refused request reports a length of 0.
  length = 0;
  switch (qbPropNumber(prop)) {
    case kqbPropCurDisplayOption:
    case kqbPropCurShowOldRecord: {
      if (value == nullptr || max_length < 1) return kqbResInvalidParameter;
      // Both options are answered as one byte: the display option as stored, the old-record switch
      // as 0 or 1.
      const uint8_t byte =
          qbPropNumber(prop) == kqbPropCurDisplayOption ? display_ : (show_old_ ? 1 : 0);
      std::memcpy(value, &byte, 1);
      length = 1;
      return kqbResSuccess;
    }
    case kqbPropCurPendingCount: {
      if (value == nullptr || max_length < sizeof(uint32_t)) return kqbResInvalidParameter;
      const TMemTable* changes = Changes();
      // Without a change table the count is 0, not an error. The copy goes through memcpy because
      // the caller's buffer need not be aligned for a 32-bit value.
      const auto count = static_cast<uint32_t>(changes == nullptr ? 0 : changes->ChangeCount());
      std::memcpy(value, &count, sizeof count);
      length = sizeof count;
      return kqbResSuccess;
    }
    default: {
      // Properties not kept here are the base cursor's, and its answer is returned directly
      // without Done.
      TBaseTable* base = base_.Get();
      if (base == nullptr) return kqbResInvalidHandle;
      return base->GetProp(prop, value, max_length, length);
    }
  }
}

TqbResult TBaseCacheTable::SetProp(uint32_t prop, uint32_t value) {
  switch (qbPropNumber(prop)) {
    case kqbPropCurDisplayOption:
      // Only the low byte is kept, without a range check: 0x101 is stored as 1. The new value
      // counts from the next OverlayPending call on; records already handed out are not touched.
      display_ = static_cast<uint8_t>(value);
      return kqbResSuccess;
    case kqbPropCurShowOldRecord:
      // Any value but 0 switches it on. From then on OverlayPending leaves the base's record bytes
      // in place instead of copying the pending image.
      show_old_ = value > 0;
      return kqbResSuccess;
    default: {
      TBaseTable* base = base_.Get();
      if (base == nullptr) return kqbResInvalidHandle;
      return base->SetProp(prop, value);
    }
  }
}

// Validation is left to the base for every property, including the two that SetProp stores in this
// cursor.
TqbResult TBaseCacheTable::ValidateProp(uint32_t prop, uint32_t value) {
  TBaseTable* base = base_.Get();
  if (base == nullptr) return kqbResInvalidHandle;
  return base->ValidateProp(prop, value);
}

// ---- Overlay and fetches ----------------------------------------------------

TqbResult TBaseCacheTable::TakeBaseBookmark(TBaseTable& base) {
  if (bookmark_buffer_ == nullptr) return kqbResInvalidParameter;
  return base.GetBookmark(bookmark_buffer_.get());
}

// Decides whether the record just fetched is shown and, if so, brings it up to date. It relies on
// the base still standing on that record, since the change is looked up by the base's current
// bookmark. Returns false for a record the display option hides; both record and props may be
// null.
bool TBaseCacheTable::OverlayPending(uint8_t* record, RECProps* props) {
  TBaseTable* base = base_.Get();
  TMemTable* changes = Changes();
  // With no change table there is nothing to overlay: the record is shown as fetched and props
  // keep what the base wrote.
  if (changes == nullptr) return true;
  // A bookmark that cannot be taken counts as "no change". When the lookup succeeds it also
  // positions the change table, which CurrentChange below depends on.
  const bool has_change = base != nullptr && TakeBaseBookmark(*base) == kqbResSuccess &&
                          changes->SetToChangeOf(bookmark_buffer_.get()) == kqbResSuccess;
  if (!changes->KindIsShown(display_, has_change)) return false;
  if (has_change) {
    const TMemTableRecord* change = changes->CurrentChange();
    // The fetched bytes stay when old records are asked for, when the caller passed no buffer, or
    // when the change carries no image. Otherwise the buffer must have room for ImageSize bytes.
    if (!show_old_ && record != nullptr && change->Image() != nullptr) {
      std::memcpy(record, change->Image(), change->ImageSize());
    }
    // Props describe the change, not the base record: they are replaced by those of the change, or
    // zeroed when there is none, so the values the base filled in do not reach the caller.
    if (props != nullptr) *props = change->Props();
  } else if (props != nullptr) {
    std::memset(props, 0, sizeof *props);
  }
  return true;
}

// Gives back the lock that the fetch took on a record the caller will not see. It must run before
// the base moves on, while the hidden record is still the current one; without it, skipped records
// would stay locked.
void TBaseCacheTable::ReleaseHidden(TBaseTable& base, DBILockType lock) {
  if (lock != dbiNOLOCK) base.RelRecordLock(false);
}

// Steps the base until a record is shown or the base reports something other than success, which
// ends the loop and is returned as it is. If B of the records A, B, C is hidden, a call from A
// fetches B, releases its lock and returns C. Hidden records pass through the caller's buffer too,
// so its content counts only on success.
TqbResult TBaseCacheTable::GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  return OnBase([&](TBaseTable& base) {
    for (;;) {
      const TqbResult result = base.GetNextRecord(lock, record, props);
      if (result != kqbResSuccess) return result;
      if (OverlayPending(record, props)) return kqbResSuccess;
      ReleaseHidden(base, lock);
    }
  });
}

// The mirror of GetNextRecord: hidden records are passed towards the beginning, so the direction
// of the caller's move is kept.
TqbResult TBaseCacheTable::GetPriorRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  return OnBase([&](TBaseTable& base) {
    for (;;) {
      const TqbResult result = base.GetPriorRecord(lock, record, props);
      if (result != kqbResSuccess) return result;
      if (OverlayPending(record, props)) return kqbResSuccess;
      ReleaseHidden(base, lock);
    }
  });
}

TqbResult TBaseCacheTable::GetRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  return OnBase([&](TBaseTable& base) {
    const TqbResult result = base.GetRecord(lock, record, props);
    if (result != kqbResSuccess) return result;
    if (OverlayPending(record, props)) return kqbResSuccess;
    ReleaseHidden(base, lock);
    // A fetch of the current record does not move, so a hidden one is reported as no current
    // record instead of being replaced by a neighbour.
    return kqbResNoCurrentRecord;
  });
}

// The base cursor fetches into this cursor's record buffer (that of the
// current call); a record that is not shown is passed by a fetch into the
// same buffer.
TqbResult TBaseCacheTable::GetFirstInRange() {
  const TqbResult result = OnBase([&](TBaseTable& base) {
    // The buffer is set before the fetch because the base's GetFirstInRange takes no record
    // argument; the overlay below then works on the same memory.
    base.SetRecordBuffer(GetRecordBuffer());
    return base.GetFirstInRange();
  });
  // A failed fetch returns before the overlay is tried. A hidden first record makes the search go
  // on forwards with GetNextRecord, so the answer is the first shown record or the base's end
  // result.
  if (result != kqbResSuccess || OverlayPending(GetRecordBuffer(), nullptr)) return result;
  return GetNextRecord(dbiNOLOCK, GetRecordBuffer(), nullptr);
}

TqbResult TBaseCacheTable::GetLastInRange() {
  const TqbResult result = OnBase([&](TBaseTable& base) {
    base.SetRecordBuffer(GetRecordBuffer());
    return base.GetLastInRange();
  });
  if (result != kqbResSuccess || OverlayPending(GetRecordBuffer(), nullptr)) return result;
  // The search goes on backwards here, since the shown record nearest to the end lies before the
  // hidden one.
  return GetPriorRecord(dbiNOLOCK, GetRecordBuffer(), nullptr);
}

// ---- Changes ----------------------------------------------------------------

TqbResult TBaseCacheTable::ModifyRecord(const uint8_t* record, bool) {
  TMemTable* changes = Changes();
  if (changes == nullptr) return Done(kqbResInvalidParameter);
  return OnBase([&](TBaseTable& base) {
    const TqbResult taken = TakeBaseBookmark(base);
    if (taken != kqbResSuccess) return taken;
    return changes->MarkModified(record, bookmark_buffer_.get());
  });
}

// Marks the base's current record as deleted in the change table; the record itself stays in the
// base. As in ModifyRecord, the position of the base decides which record is meant.
TqbResult TBaseCacheTable::DeleteRecord(uint8_t* record) {
  TMemTable* changes = Changes();
  if (changes == nullptr) return Done(kqbResInvalidParameter);
  return OnBase([&](TBaseTable& base) {
    const TqbResult taken = TakeBaseBookmark(base);
    if (taken != kqbResSuccess) return taken;
    return changes->MarkDeleted(record, bookmark_buffer_.get());
  });
}

// A new record has no counterpart in the base, so no bookmark is taken and the base is not
// consulted. The same holds for AppendRecord.
TqbResult TBaseCacheTable::InsertRecord(DBILockType lock, const uint8_t* record) {
  TMemTable* changes = Changes();
  return Done(changes == nullptr ? kqbResInvalidParameter : changes->InsertRecord(lock, record));
}

TqbResult TBaseCacheTable::AppendRecord(const uint8_t* record) {
  TMemTable* changes = Changes();
  return Done(changes == nullptr ? kqbResInvalidParameter : changes->AppendRecord(record));
}

// ---- Delayed updates --------------------------------------------------------

TqbResult TBaseCacheTable::SwitchToIndex(const char*, const char*, uint16_t, bool) {
  return NotSupportedSilent(TqbCallWord::kSwitchToIndex);
}

// This cursor already collects changes, so a second layer is refused and the caller's cursor
// reference is left unchanged.
TqbResult TBaseCacheTable::BeginDelayedUpdates(TBaseTable*&) {
  return NotSupportedSilent(std::string_view());
}

// Hands the base cursor back to the caller and destroys this one; pending changes are not applied
// on the way. The base pointer is copied to a local first, and the result is returned without
// Done, because no member may be touched after Free(this). The caller must go on with the returned
// cursor, which is null if the base is gone.
TqbResult TBaseCacheTable::EndDelayedUpdates(TBaseTable*& cursor) {
  TBaseTable* base = base_.Get();
  cursor = base;
  TGraniteObject::Free(this);
  return base == nullptr ? kqbResInvalidHandle : kqbResSuccess;
}

// Prepare writes the pending changes out through ApplyChanges, and commit then discards those that
// were applied, so prepare has to come before commit. Any command without a case is refused.
TqbResult TBaseCacheTable::ApplyDelayedUpdates(DBIDelayedUpdCmd command) {
  TMemTable* changes = Changes();
  if (changes == nullptr) return Done(kqbResInvalidParameter);
  switch (command) {
    case dbiDelayedUpdCommit:
      return Done(changes->DropApplied());
    case dbiDelayedUpdCancel:
      // Cancel drops all pending changes at once; the base table is not involved.
      changes->EmptyTable();
      return Done(kqbResSuccess);
    case dbiDelayedUpdCancelCurrent: {
      TBaseTable* base = base_.Get();
      // Cancelling the current change needs the lookup first, because SetToChangeOf puts the
      // change table on the entry that DeleteRecord then removes. A record without a pending
      // change is already in the wanted state and gives success.
      if (base != nullptr && TakeBaseBookmark(*base) == kqbResSuccess &&
          changes->SetToChangeOf(bookmark_buffer_.get()) == kqbResSuccess) {
        return Done(changes->DeleteRecord(nullptr));
      }
      return Done(kqbResSuccess);
    }
    case dbiDelayedUpdPrepare:
      return Done(changes->ApplyChanges());
    default:
      return Done(kqbResInvalidParameter);
  }
}

// Gives out the change table itself, not a copy. It stays owned by this cursor and is freed in
// CloseHook, so the caller must not use the pointer after that.
TqbResult TBaseCacheTable::GetDelayedUpdates(TBaseTable*& changes) {
  changes = Changes();
  return Done(changes == nullptr ? kqbResInvalidParameter : kqbResSuccess);
}

// ---- The base cursor's ------------------------------------------------------

std::string TBaseCacheTable::GetTableName() const {
  const TBaseTable* base = base_.Get();
  return base == nullptr ? TBaseTable::GetTableName() : base->GetTableName();
}

// The name is set on the base alone; without a base the call does nothing and reports nothing.
void TBaseCacheTable::SetTableName(const char* name) {
  if (TBaseTable* base = base_.Get()) base->SetTableName(name);
}

std::string TBaseCacheTable::GetFullName() const {
  const TBaseTable* base = base_.Get();
  return base == nullptr ? TBaseTable::GetFullName() : base->GetFullName();
}

void TBaseCacheTable::SetFullName(const char* name) {
  if (TBaseTable* base = base_.Get()) base->SetFullName(name);
}

uint32_t TBaseCacheTable::GetRecordSize() const {
  const TBaseTable* base = base_.Get();
  return base == nullptr ? 0 : base->GetRecordSize();
}

// Gives 0 without a base, so a caller that sizes a buffer by it must allow for that.
uint32_t TBaseCacheTable::GetBookmarkSize() const {
  const TBaseTable* base = base_.Get();
  return base == nullptr ? 0 : base->GetBookmarkSize();
}

// The field cache is the base's; this cursor keeps none. The item is cleared first, so a miss or a
// lost base leaves null.
bool TBaseCacheTable::FindCachedField(uint16_t number, TFieldCacheItem*& item) const {
  item = nullptr;
  const TBaseTable* base = base_.Get();
  return base != nullptr && base->FindCachedField(number, item);
}

TqbResult TBaseCacheTable::DropCachedField(uint16_t number) {
  return OnBase([&](TBaseTable& base) { return base.DropCachedField(number); });
}

// The item is moved inside the call, so ownership passes on only when there is a base to take it.
// Otherwise it stays with the parameter.
TqbResult TBaseCacheTable::AddCachedField(TGraniteOwned<TFieldCacheItem> item) {
  return OnBase([&](TBaseTable& base) { return base.AddCachedField(std::move(item)); });
}

TqbResult TBaseCacheTable::GetFieldCacheItem(uint16_t number, TFieldCacheItem*& item) {
  item = nullptr;
  return OnBase([&](TBaseTable& base) { return base.GetFieldCacheItem(number, item); });
}

TqbResult TBaseCacheTable::FindFieldDescAt(uint16_t position, uint16_t length, FLDDesc& desc) {
  return OnBase([&](TBaseTable& base) { return base.FindFieldDescAt(position, length, desc); });
}

TqbResult TBaseCacheTable::GetRecordLayout(uint16_t& fields, uint16_t& record_length) {
  fields = 0;
  record_length = 0;
  return OnBase([&](TBaseTable& base) { return base.GetRecordLayout(fields, record_length); });
}

// The caller's array needs room for the base's field cache as well as its fields, as the sizing in
// OpenHook shows.
TqbResult TBaseCacheTable::GetFieldDescs(FLDDesc* descs) {
  return OnBase([&](TBaseTable& base) { return base.GetFieldDescs(descs); });
}

TqbResult TBaseCacheTable::CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t fields,
                                       uint16_t partial_length, int16_t& result) {
  // Preset to 0, which also means equal keys, so the result code must be checked before the
  // comparison is trusted.
  result = 0;
  return OnBase([&](TBaseTable& base) {
    return base.CompareKeys(key1, key2, fields, partial_length, result);
  });
}

// Field access works on the record buffer the caller passes. After a fetch through this cursor
// that buffer may already hold the pending image, so the base decodes the changed value without
// knowing of the change. When the base is gone, blank is not set.
TqbResult TBaseCacheTable::GetFieldByNumber(uint16_t number, const uint8_t* record,
                                            void* destination, bool& blank) {
  return OnBase(
      [&](TBaseTable& base) { return base.GetFieldByNumber(number, record, destination, blank); });
}

TqbResult TBaseCacheTable::PutFieldByNumber(uint16_t number, uint8_t* record, const void* source) {
  return OnBase([&](TBaseTable& base) { return base.PutFieldByNumber(number, record, source); });
}

TqbResult TBaseCacheTable::GetFieldBlank(uint16_t number, const uint8_t* record, bool& blank) {
  return OnBase([&](TBaseTable& base) { return base.GetFieldBlank(number, record, blank); });
}

TqbResult TBaseCacheTable::GetField(const TFieldCacheItem* item, const uint8_t* record,
                                    void* destination, bool& blank) {
  return OnBase([&](TBaseTable& base) { return base.GetField(item, record, destination, blank); });
}

TqbResult TBaseCacheTable::PutField(const TFieldCacheItem* item, uint8_t* record,
                                    const void* source) {
  return OnBase([&](TBaseTable& base) { return base.PutField(item, record, source); });
}

TqbResult TBaseCacheTable::GetNativeDesc(uint16_t number, uint16_t& engine_length,
                                         uint16_t& engine_type, FLDDesc& desc) {
  return OnBase([&](TBaseTable& base) {
    return base.GetNativeDesc(number, engine_length, engine_type, desc);
  });
}

TqbResult TBaseCacheTable::SetFieldMap(uint16_t fields, const FLDDesc* descs) {
  return OnBase([&](TBaseTable& base) { return base.SetFieldMap(fields, descs); });
}

TqbResult TBaseCacheTable::Open() {
  return OnBase([&](TBaseTable& base) { return base.Open(); });
}

// Closes the base cursor; the change table and its pending changes are not touched here, as that
// is the work of CloseHook.
TqbResult TBaseCacheTable::Close() {
  return OnBase([&](TBaseTable& base) { return base.Close(); });
}

// The copy is made by the base from itself, so it is handed none of the changes pending here.
TqbResult TBaseCacheTable::Clone(bool read_only, TBaseTable*& clone) {
  clone = nullptr;
  return OnBase([&](TBaseTable& base) { return base.Clone(read_only, clone); });
}

TqbResult TBaseCacheTable::OpenIndex(const char* index_name, const char* tag_name,
                                     uint16_t index_id) {
  return OnBase([&](TBaseTable& base) { return base.OpenIndex(index_name, tag_name, index_id); });
}

TqbResult TBaseCacheTable::CloseIndex(const char* index_name, const char* tag_name,
                                      uint16_t index_id) {
  return OnBase([&](TBaseTable& base) { return base.CloseIndex(index_name, tag_name, index_id); });
}

TqbResult TBaseCacheTable::MakePermanent(const char* name) {
  return OnBase([&](TBaseTable& base) { return base.MakePermanent(name); });
}

TqbResult TBaseCacheTable::SetListOption(int32_t option) {
  return OnBase([&](TBaseTable& base) { return base.SetListOption(option); });
}

void TBaseCacheTable::NoteLockType(DBILockType lock) {
  if (TBaseTable* base = base_.Get()) base->NoteLockType(lock);
}

TqbResult TBaseCacheTable::ReservedA() {
  return OnBase([&](TBaseTable& base) { return base.ReservedA(); });
}

TqbResult TBaseCacheTable::ReservedB() {
  return OnBase([&](TBaseTable& base) { return base.ReservedB(); });
}

TqbResult TBaseCacheTable::GetLdObj(void*& locale) {
  locale = nullptr;
  return OnBase([&](TBaseTable& base) { return base.GetLdObj(locale); });
}

// This call and the three after it go to the base without OverlayPending, so at this level no
// record is skipped and no pending image is copied in.
TqbResult TBaseCacheTable::GetFirst() {
  return OnBase([&](TBaseTable& base) { return base.GetFirst(); });
}

TqbResult TBaseCacheTable::GetLast() {
  return OnBase([&](TBaseTable& base) { return base.GetLast(); });
}

TqbResult TBaseCacheTable::FetchNext() {
  return OnBase([&](TBaseTable& base) { return base.FetchNext(); });
}

TqbResult TBaseCacheTable::FetchPrior() {
  return OnBase([&](TBaseTable& base) { return base.FetchPrior(); });
}

TqbSearchMode TBaseCacheTable::RangeSearchMode(bool inclusive, bool is_start) const {
  const TBaseTable* base = base_.Get();
  return base == nullptr ? TBaseTable::RangeSearchMode(inclusive, is_start)
                         : base->RangeSearchMode(inclusive, is_start);
}

TqbResult TBaseCacheTable::SetToKeySpecial(TqbSearchMode mode, bool key_itself, uint16_t fields,
                                           uint16_t partial_length, const uint8_t* key,
                                           uint8_t* record) {
  return OnBase([&](TBaseTable& base) {
    return base.SetToKeySpecial(mode, key_itself, fields, partial_length, key, record);
  });
}

TqbResult TBaseCacheTable::ExtractKeyPrecise(const uint8_t* record, uint8_t* key, uint16_t fields,
                                             uint16_t partial_length) {
  return OnBase([&](TBaseTable& base) {
    return base.ExtractKeyPrecise(record, key, fields, partial_length);
  });
}

TqbResult TBaseCacheTable::ExtractKey(const uint8_t* record, uint8_t* key) {
  return OnBase([&](TBaseTable& base) { return base.ExtractKey(record, key); });
}

TqbResult TBaseCacheTable::SetToBegin() {
  return OnBase([&](TBaseTable& base) { return base.SetToBegin(); });
}

TqbResult TBaseCacheTable::SetToEnd() {
  return OnBase([&](TBaseTable& base) { return base.SetToEnd(); });
}

// These are the base's own properties of the record, unlike those from GetNextRecord, which
// OverlayPending replaces.
TqbResult TBaseCacheTable::GetRecProps(RECProps* props) {
  return OnBase([&](TBaseTable& base) { return base.GetRecProps(props); });
}

TqbResult TBaseCacheTable::GetBookmark(uint8_t* bookmark) {
  return OnBase([&](TBaseTable& base) { return base.GetBookmark(bookmark); });
}

// Moves the base, and with it this cursor, which has no position of its own. The next ModifyRecord
// or DeleteRecord therefore applies to the record reached here.
TqbResult TBaseCacheTable::SetToBookmark(const uint8_t* bookmark) {
  return OnBase([&](TBaseTable& base) { return base.SetToBookmark(bookmark); });
}

// The record is delivered as the base holds it; a pending image is not laid over it, as GetRecord
// would do.
TqbResult TBaseCacheTable::GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                               DBILockType lock) {
  return OnBase([&](TBaseTable& base) { return base.GetRecordAtBookmark(bookmark, record, lock); });
}

TqbResult TBaseCacheTable::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                            int32_t& result) {
  result = 0;
  return OnBase(
      [&](TBaseTable& base) { return base.CompareBookmarks(bookmark1, bookmark2, result); });
}

TqbResult TBaseCacheTable::GetRecordForKey(bool direct_key, uint16_t fields,
                                           uint16_t partial_length, const uint8_t* key,
                                           uint8_t* record) {
  return OnBase([&](TBaseTable& base) {
    return base.GetRecordForKey(direct_key, fields, partial_length, key, record);
  });
}

TqbResult TBaseCacheTable::GetSeqNo(uint32_t& sequence) {
  return OnBase([&](TBaseTable& base) { return base.GetSeqNo(sequence); });
}

TqbResult TBaseCacheTable::SetToSeqNo(uint32_t sequence) {
  return OnBase([&](TBaseTable& base) { return base.SetToSeqNo(sequence); });
}

TqbResult TBaseCacheTable::SetToRecordNo(uint32_t number) {
  return OnBase([&](TBaseTable& base) { return base.SetToRecordNo(number); });
}

TqbResult TBaseCacheTable::ForceReread() {
  return OnBase([&](TBaseTable& base) { return base.ForceReread(); });
}

TqbResult TBaseCacheTable::ForceRecordReread(uint8_t* record) {
  return OnBase([&](TBaseTable& base) { return base.ForceRecordReread(record); });
}

// The range lives in the base, so GetFirstInRange and GetLastInRange start from its bounds and
// hidden records are skipped within them.
TqbResult TBaseCacheTable::SetRange(bool key_itself, uint16_t fields1, uint16_t length1,
                                    const uint8_t* key1, bool inclusive1, uint16_t fields2,
                                    uint16_t length2, const uint8_t* key2, bool inclusive2) {
  return OnBase([&](TBaseTable& base) {
    return base.SetRange(key_itself, fields1, length1, key1, inclusive1, fields2, length2, key2,
                         inclusive2);
  });
}

TqbResult TBaseCacheTable::ResetRange() {
  return OnBase([&](TBaseTable& base) { return base.ResetRange(); });
}

TqbResult TBaseCacheTable::SetToKey(DBISearchCond condition, bool direct, uint16_t fields,
                                    uint16_t partial_length, const uint8_t* key) {
  return OnBase([&](TBaseTable& base) {
    return base.SetToKey(condition, direct, fields, partial_length, key);
  });
}

uint16_t TBaseCacheTable::GetCurrentIndexNumber() const {
  const TBaseTable* base = base_.Get();
  return base == nullptr ? 0 : base->GetCurrentIndexNumber();
}

TqbResult TBaseCacheTable::ReadBlock(uint32_t count, uint8_t* buffer) {
  return OnBase([&](TBaseTable& base) { return base.ReadBlock(count, buffer); });
}

// Blocks go straight to the base and are not collected as pending changes.
TqbResult TBaseCacheTable::WriteBlock(uint32_t count, const uint8_t* buffer) {
  return OnBase([&](TBaseTable& base) { return base.WriteBlock(count, buffer); });
}

TqbResult TBaseCacheTable::InitRecord(uint8_t* record) {
  return OnBase([&](TBaseTable& base) { return base.InitRecord(record); });
}

TqbResult TBaseCacheTable::UndeleteRecord() {
  return OnBase([&](TBaseTable& base) { return base.UndeleteRecord(); });
}

TqbResult TBaseCacheTable::AcqTableLock(DBILockType lock) {
  return OnBase([&](TBaseTable& base) { return base.AcqTableLock(lock); });
}

TqbResult TBaseCacheTable::RelTableLock(bool all, DBILockType lock) {
  return OnBase([&](TBaseTable& base) { return base.RelTableLock(all, lock); });
}

TqbResult TBaseCacheTable::RelRecordLock(bool all) {
  return OnBase([&](TBaseTable& base) { return base.RelRecordLock(all); });
}

TqbResult TBaseCacheTable::IsRecordLocked(bool& locked) {
  return OnBase([&](TBaseTable& base) { return base.IsRecordLocked(locked); });
}

TqbResult TBaseCacheTable::OpenLockList(TBaseTable*& list) {
  return OnBase([&](TBaseTable& base) { return base.OpenLockList(list); });
}

TqbResult TBaseCacheTable::IsTableLocked(DBILockType lock, uint16_t& locks) {
  return OnBase([&](TBaseTable& base) { return base.IsTableLocked(lock, locks); });
}

TqbResult TBaseCacheTable::IsTableShared(bool& shared) {
  return OnBase([&](TBaseTable& base) { return base.IsTableShared(shared); });
}

TqbResult TBaseCacheTable::GetCursorProps(CURProps& props) {
  return OnBase([&](TBaseTable& base) { return base.GetCursorProps(props); });
}

TqbResult TBaseCacheTable::GetVchkDesc(uint16_t sequence, VCHKDesc& desc) {
  return OnBase([&](TBaseTable& base) { return base.GetVchkDesc(sequence, desc); });
}

TqbResult TBaseCacheTable::GetRintDesc(uint16_t sequence, RINTDesc* desc) {
  return OnBase([&](TBaseTable& base) { return base.GetRintDesc(sequence, desc); });
}

// Counts what the base holds, without regard to pending changes. With 10 records in the base, 2
// pending inserts and 1 pending delete, the answer is still 10; the number of changes is read
// through GetProp.
TqbResult TBaseCacheTable::CountRecords(uint32_t& count) {
  count = 0;
  return OnBase([&](TBaseTable& base) { return base.CountRecords(count); });
}

TqbResult TBaseCacheTable::GetRecordCount(uint32_t& count) {
  count = 0;
  return OnBase([&](TBaseTable& base) { return base.GetRecordCount(count); });
}

TqbResult TBaseCacheTable::GetIndexDescs(IDXDesc* descs) {
  return OnBase([&](TBaseTable& base) { return base.GetIndexDescs(descs); });
}

TqbResult TBaseCacheTable::GetIndexDesc(uint16_t sequence, IDXDesc& desc) {
  return OnBase([&](TBaseTable& base) { return base.GetIndexDesc(sequence, desc); });
}

TqbResult TBaseCacheTable::GetIndexForField(uint16_t field, bool flag, IDXDesc& desc) {
  return OnBase([&](TBaseTable& base) { return base.GetIndexForField(field, flag, desc); });
}

TqbResult TBaseCacheTable::GetIndexSeqNo(const char* index_name, const char* tag_name,
                                         uint16_t index_id, uint16_t& sequence) {
  return OnBase([&](TBaseTable& base) {
    return base.GetIndexSeqNo(index_name, tag_name, index_id, sequence);
  });
}

TqbResult TBaseCacheTable::AddIndex(const IDXDesc& desc) {
  return OnBase([&](TBaseTable& base) { return base.AddIndex(desc); });
}

TqbResult TBaseCacheTable::DeleteIndex(const char* index_name, const char* tag_name,
                                       uint16_t index_id) {
  return OnBase([&](TBaseTable& base) { return base.DeleteIndex(index_name, tag_name, index_id); });
}

// Empties the base table at once and leaves the change table alone; pending changes are dropped
// with the cancel command instead.
TqbResult TBaseCacheTable::EmptyTable() {
  return OnBase([&](TBaseTable& base) { return base.EmptyTable(); });
}

TqbResult TBaseCacheTable::OpenBlob(uint8_t* record, uint16_t field, DBIOpenMode mode) {
  return OnBase([&](TBaseTable& base) { return base.OpenBlob(record, field, mode); });
}

TqbResult TBaseCacheTable::GetBlobSize(uint8_t* record, uint16_t field, uint32_t& size) {
  return OnBase([&](TBaseTable& base) { return base.GetBlobSize(record, field, size); });
}

TqbResult TBaseCacheTable::GetBlob(uint8_t* record, uint16_t field, uint32_t offset,
                                   uint32_t length, uint8_t* destination, uint32_t& read) {
  return OnBase([&](TBaseTable& base) {
    return base.GetBlob(record, field, offset, length, destination, read);
  });
}

// BLOB data is written through the base when called, not held back in the change table like the
// record image.
TqbResult TBaseCacheTable::PutBlob(uint8_t* record, uint16_t field, uint32_t offset,
                                   uint32_t length, const uint8_t* source) {
  return OnBase(
      [&](TBaseTable& base) { return base.PutBlob(record, field, offset, length, source); });
}

TqbResult TBaseCacheTable::TruncateBlob(uint8_t* record, uint16_t field, uint32_t length) {
  return OnBase([&](TBaseTable& base) { return base.TruncateBlob(record, field, length); });
}

TqbResult TBaseCacheTable::FreeBlob(uint8_t* record, uint16_t field) {
  return OnBase([&](TBaseTable& base) { return base.FreeBlob(record, field); });
}

TqbResult TBaseCacheTable::GetBlobHeading(uint8_t* record, uint16_t field, uint8_t* destination) {
  return OnBase([&](TBaseTable& base) { return base.GetBlobHeading(record, field, destination); });
}

// The filter is registered with the base, whose fetch is finished before OverlayPending runs. It
// therefore sees the base's values and not pending ones, and the handle it yields is valid for the
// base's filter calls below.
TqbResult TBaseCacheTable::AddFilter(uint32_t client_data, uint16_t priority, bool can_abort,
                                     const uint8_t* expression, pfGENFilter callback,
                                     hDBIFilter& filter) {
  return OnBase([&](TBaseTable& base) {
    return base.AddFilter(client_data, priority, can_abort, expression, callback, filter);
  });
}

TqbResult TBaseCacheTable::DropFilter(hDBIFilter filter) {
  return OnBase([&](TBaseTable& base) { return base.DropFilter(filter); });
}

TqbResult TBaseCacheTable::ActivateFilter(hDBIFilter filter) {
  return OnBase([&](TBaseTable& base) { return base.ActivateFilter(filter); });
}

TqbResult TBaseCacheTable::DeactivateFilter(hDBIFilter filter) {
  return OnBase([&](TBaseTable& base) { return base.DeactivateFilter(filter); });
}

TqbResult TBaseCacheTable::GetFilterInfo(hDBIFilter filter, uint16_t filter_id, uint16_t sequence,
                                         FILTERInfo& info) {
  return OnBase(
      [&](TBaseTable& base) { return base.GetFilterInfo(filter, filter_id, sequence, info); });
}
