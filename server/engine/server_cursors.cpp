// The server cursor.
#include "server/engine/server_cursors.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/byte_order.h"
#include "server/engine/server_databases.h"
#include "server/storage/btree_index.h"

namespace {

// Copies only as many bytes as both buffers hold, so a key of length zero copies nothing and bytes
// of the target beyond the source's size keep their old values.
void CopyKey(const TqbPooledBuffer& from, TqbPooledBuffer& to) {
  std::copy_n(from.Data(), std::min(from.Size(), to.Size()), to.Data());
}

}  // namespace

TqbSrCursor::TqbSrCursor(TqbSrTable& table, bool read_write, int32_t index,
                         TqbSrDatabase* database)
    : index_(index), table_(table), database_(database), read_write_(read_write) {
  SetLeaveAllLists(true);
  if (database != nullptr) owner_ = database->Session().Id();
  // This must come before the buffers are made: it fills compare_, whose key_length sizes the held
  // key and both range keys.
  table.MakeIndexAccess(index, access_, compare_);
  key_length_ = compare_.key_length;
  // A negative key length is taken as 0; cast to size_t directly, -1 would ask for the largest
  // size there is.
  const size_t key_size = static_cast<size_t>(std::max(key_length_, 0));
  key_ = TqbPooledBuffer(key_size);
  range_start_.key = TqbPooledBuffer(key_size);
  range_end_.key = TqbPooledBuffer(key_size);
  record_ = TqbPooledBuffer(static_cast<size_t>(table.RecordLength()));
  SetToBegin();
  // An insertion that throws leaves the lists through the item's teardown.
  table.Cursors().Insert(this);
  // A cursor without a database joins the table's list alone.
  if (database != nullptr) database->Cursors().Insert(this);
}

std::atomic<uint64_t> TqbSrCursor::freed_count_{0};

TqbSrCursor::~TqbSrCursor() {
  // Relaxed order is enough for a plain count: no other data is published through it.
  freed_count_.fetch_add(1, std::memory_order_relaxed);
  LeaveOwnerLists(true);
  // Reference 0 stands for all locks of this cursor id. The table is held by reference, so it must
  // still exist when its cursors are destroyed.
  table_.ReleaseRecordLocks(Id(), 0);
}

int32_t TqbSrCursor::ClientId() const {
  return database_ != nullptr ? database_->Client().ClientId() : 0;
}

// ---- Positions ------------------------------------------------------------------------

void TqbSrCursor::SetToBegin() {
  // The bytes in key_ are left alone here; has_key_ alone says whether they mean anything.
  position_ = kqbSrPosBOF;
  qbKeyPathSetBOF(path_);
  has_key_ = false;
  reference_ = 0;
  crack_reference_ = 0;
}

void TqbSrCursor::SetToEnd() {
  position_ = kqbSrPosEOF;
  qbKeyPathSetEOF(path_);
  has_key_ = false;
  reference_ = 0;
  crack_reference_ = 0;
}

// Sets only the position and the two references. The caller must already have settled path_, key_
// and has_key_, since the next step starts from them.
void TqbSrCursor::SetCrack(TqbRecordRef tie) {
  position_ = kqbSrPosCrack;
  reference_ = 0;
  crack_reference_ = tie;
}

// The scope stays in compare_ until the next call, so each FindKey and CompareKeys in this file is
// preceded by the scope it needs; 0, 0 means the whole key. With a key of 4 bytes, a requested
// partial length of 10 becomes 4.
void TqbSrCursor::SetSearchScope(int32_t field_count, int32_t partial_length) {
  compare_.field_count = field_count;
  // A request may name any partial length; a compare routine (a user's
  // above all) is never told to compare more than the key holds. For a
  // composite key this changes nothing: its compare stops at the field.
  compare_.partial_length = std::min(partial_length, std::max(key_length_, 0));
}

void TqbSrCursor::Resync(bool bof_on_failure) {
  // BOF and EOF paths count as valid too, so the rest runs only after the path was cleared.
  if (KeyPathValid()) return;
  if (position_ == kqbSrPosBOF) {
    qbKeyPathSetBOF(path_);
    return;
  }
  if (position_ == kqbSrPosEOF) {
    qbKeyPathSetEOF(path_);
    return;
  }
  // A search needs a key, so a cursor that knows only its record reference first derives the key
  // from it.
  if (position_ == kqbSrPosOnRecord && !has_key_) {
    if (index_ == 0) {
      // The key of index 0 is the record reference itself, so no record is read; reference 258 is
      // stored as the bytes 2, 1, 0, 0.
      platform::StoreU32LE(key_.Data(), reference_);
      has_key_ = true;
    } else {
      table_.ReadRecord(reference_, record_.Span());
      // A refused build leaves has_key_ false, and the cursor then falls to BOF or EOF just below.
      has_key_ = table_.BuildKey(index_, record_.Data(), 0, 0, key_.Data()) == kqbResSuccess;
    }
  }
  if (!has_key_) {
    if (bof_on_failure) {
      SetToBegin();
    } else {
      SetToEnd();
    }
    return;
  }

  // The held key, with the record (or, on a crack, the record the crack
  // lies before) as the tie-break among equal keys.
  const TqbRecordRef tie = position_ == kqbSrPosOnRecord ? reference_ : crack_reference_;
  // FindKey writes the key of the entry it finds into the buffer it is given, so the old key is
  // set aside to be put back when the cursor ends on a crack.
  TqbPooledBuffer held(key_.Size());
  CopyKey(key_, held);
  SetSearchScope(0, 0);
  // Goes in as the tie-break among equal keys and comes out as the reference of the entry found,
  // which is compared with reference_ below.
  TqbRecordRef found = tie;
  // The boolean result is not needed: path_.state tells the cases apart.
  table_.FindKey(access_, found, kqbSearchGreaterOrEqual, path_, key_.Data());
  switch (path_.state) {
    case kqbKeyPathOnKey: {
      // The entry found is checked, not the held key, so a cursor whose neighbour lies outside the
      // range goes to BOF or EOF instead of resting on a crack there.
      const int32_t range = CheckRange(key_.Data());
      if (range < 0) {
        SetToBegin();
      } else if (range > 0) {
        // Example: the cursor stood on key 10, record 5, which was deleted, and the next entry is
        // key 20, record 7. The search returns 7, not 5, so the cursor takes the crack before key
        // 20 and the next step forward reads record 7.
        SetToEnd();
      } else if (position_ == kqbSrPosOnRecord && found == reference_) {
        has_key_ = true;  // the record itself
      } else {
        // The record has gone or its key has moved, or the cursor stood on a
        // crack: the crack before the entry found, the held key kept.
        path_.state = kqbKeyPathBefore;
        CopyKey(held, key_);
        SetCrack(tie);
      }
      break;
    }
    case kqbKeyPathBefore:
    case kqbKeyPathAfter:
      // The search itself ended between entries, so the path already marks the crack and only the
      // key needs restoring.
      CopyKey(held, key_);
      SetCrack(tie);
      break;
    case kqbKeyPathEOF:
      SetToEnd();
      break;
    default:  // BOF: an empty index
      SetToBegin();
      break;
  }
}

// ---- Reading and stepping --------------------------------------------------------------

uint8_t* TqbSrCursor::RecordTarget(std::span<uint8_t> buffer) const {
  // The table may overwrite this buffer on any call without a caller's buffer, so its content
  // lasts only until the next such read.
  if (buffer.empty()) return record_.Data();
  if (buffer.size() < static_cast<size_t>(table_.RecordLength())) return nullptr;
  return buffer.data();
}

TqbResult TqbSrCursor::GetRecord(std::span<uint8_t> buffer, uint8_t lock_type) {
  if (position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
  uint8_t* target = RecordTarget(buffer);
  if (target == nullptr) return kqbResInvalidParameter;
  // The span passed on is cut to the record length, so a larger buffer is offered to the table
  // only in its first part.
  return table_.GetRecord(owner_, Id(), lock_type,
                          {target, static_cast<size_t>(table_.RecordLength())}, reference_);
}

bool TqbSrCursor::SeekRangeStart() {
  SetToBegin();
  // The search gets a copy, because FindKey overwrites the key it is given and the range's own key
  // must last for later comparisons.
  std::copy_n(range_start_.key.Data(), key_.Size(), key_.Data());
  SetSearchScope(range_start_.field_count, range_start_.partial_length);
  TqbRecordRef found = 0;
  // With keys 10, 20, 30 and a start of 20, an inclusive start finds 20 and an exclusive one finds
  // 30.
  table_.FindKey(access_, found,
                 range_start_.inclusive ? kqbSearchGreaterOrEqual : kqbSearchGreater, path_,
                 key_.Data());
  if (path_.state == kqbKeyPathEOF) return false;
  // A step forward from a path on a key would go to the entry after it; marking the path as before
  // the key makes that step return the key itself.
  if (path_.state == kqbKeyPathOnKey) path_.state = kqbKeyPathBefore;
  return true;
}

// Steps from the range start, when leaving BOF with one, or else from the re-synchronised place.
// The end of the range is tested only after the step, on the key reached.
TqbResult TqbSrCursor::GetNextRecord(std::span<uint8_t> buffer, uint8_t lock_type) {
  uint8_t* target = RecordTarget(buffer);
  if (target == nullptr) return kqbResInvalidParameter;
  // EOF is sticky: further steps forward give the same answer until the cursor is moved some other
  // way.
  if (position_ == kqbSrPosEOF) return kqbResEndOfTable;
  if (position_ == kqbSrPosBOF && range_active_ && range_start_.present) {
    if (!SeekRangeStart()) {
      SetToEnd();
      return kqbResEndOfTable;
    }
  } else {
    Resync(true);
  }
  // SeekRangeStart and Resync may leave the scope of a range end in compare_; the step itself
  // works with whole keys.
  SetSearchScope(0, 0);
  // The step reads without a lock: a record beyond the range end is never
  // locked.
  const TqbResult result =
      table_.GetNextRecord(owner_, Id(), kqbLockNone,
                           {target, static_cast<size_t>(table_.RecordLength())}, path_,
                           key_.Data(), reference_, access_);
  // Any failure of the step, not just the end of the table, leaves the cursor at EOF.
  if (result != kqbResSuccess) {
    SetToEnd();
    return result;
  }
  if (range_active_ && range_end_.present) {
    // The comparison covers only the fields the end was given with. An inclusive end of 5 on the
    // first field alone compares equal to an entry (5, 9), which is therefore still inside.
    SetSearchScope(range_end_.field_count, range_end_.partial_length);
    const int32_t c = table_.CompareKeys(access_, key_.Data(), range_end_.key.Data());
    if (c > 0 || (c == 0 && !range_end_.inclusive)) {
      // The step has already read the record beyond the end into the target, so the buffer's
      // content means nothing with this result.
      SetToEnd();
      return kqbResEndOfTable;
    }
  }
  // On the record reached, also when another cursor holds its lock.
  position_ = kqbSrPosOnRecord;
  has_key_ = true;
  crack_reference_ = 0;
  // The lock is asked last, so a refusal leaves the cursor on the record and a later GetRecord can
  // ask for it again.
  if (!table_.LockRecordIfAsked(owner_, Id(), lock_type, reference_)) return kqbResRecordLocked;
  return kqbResSuccess;
}

TqbResult TqbSrCursor::GetPriorRecord(std::span<uint8_t> buffer, uint8_t lock_type) {
  uint8_t* target = RecordTarget(buffer);
  if (target == nullptr) return kqbResInvalidParameter;
  if (position_ == kqbSrPosBOF) return kqbResBeginOfTable;
  // The first step back from EOF starts at the range end instead of the last key of the index.
  if (position_ == kqbSrPosEOF && range_active_ && range_end_.present) {
    std::copy_n(range_end_.key.Data(), key_.Size(), key_.Data());
    SetSearchScope(range_end_.field_count, range_end_.partial_length);
    TqbRecordRef found = 0;
    // The search aims one entry past the range, so that the step back lands on its last one. With
    // keys 10, 20, 30 and an end of 20, an inclusive end finds 30 and steps back to 20; an
    // exclusive end finds 20 and steps back to 10. If nothing is found, the path lies after the
    // last key and the step back returns that key.
    table_.FindKey(access_, found,
                   range_end_.inclusive ? kqbSearchGreater : kqbSearchGreaterOrEqual, path_,
                   key_.Data());
  } else {
    Resync(false);
  }
  SetSearchScope(0, 0);
  const TqbResult result =
      table_.GetPriorRecord(owner_, Id(), kqbLockNone,
                            {target, static_cast<size_t>(table_.RecordLength())}, path_,
                            key_.Data(), reference_, access_);
  if (result != kqbResSuccess) {
    SetToBegin();
    return result;
  }
  // Only the start is tested here, as the mirror of the end test in GetNextRecord.
  if (range_active_ && range_start_.present) {
    SetSearchScope(range_start_.field_count, range_start_.partial_length);
    const int32_t c = table_.CompareKeys(access_, key_.Data(), range_start_.key.Data());
    if (c < 0 || (c == 0 && !range_start_.inclusive)) {
      SetToBegin();
      return kqbResBeginOfTable;
    }
  }
  position_ = kqbSrPosOnRecord;
  has_key_ = true;
  crack_reference_ = 0;
  if (!table_.LockRecordIfAsked(owner_, Id(), lock_type, reference_)) return kqbResRecordLocked;
  return kqbResSuccess;
}

// ---- Keys ------------------------------------------------------------------------------

TqbResult TqbSrCursor::RequestKey(bool direct_key, std::span<const uint8_t> key_or_record,
                                  int32_t field_count, int32_t partial_length,
                                  uint8_t* key) const {
  // A direct key is copied whole; the field count and partial length do not alter it, they only
  // limit the later comparison.
  if (direct_key) {
    if (key_or_record.size() < key_.Size()) return kqbResInvalidParameter;
    std::copy_n(key_or_record.data(), key_.Size(), key);
    return kqbResSuccess;
  }
  if (index_ == 0) return kqbResInvalidIndexType;
  if (key_or_record.size() < static_cast<size_t>(table_.RecordLength())) {
    return kqbResInvalidParameter;
  }
  return table_.BuildKey(index_, key_or_record.data(), field_count, partial_length, key);
}

TqbResult TqbSrCursor::GetRecordForKey(bool direct_key, int32_t field_count,
                                       std::span<const uint8_t> key_or_record,
                                       int32_t partial_length, std::span<uint8_t> buffer) {
  uint8_t* target = nullptr;
  // Here an empty buffer means that no record is read at all, unlike the stepping methods, where
  // it selects the cursor's own buffer.
  if (!buffer.empty()) {
    target = RecordTarget(buffer);
    if (target == nullptr) return kqbResInvalidParameter;
  }
  TqbPooledBuffer search(key_.Size());
  if (const TqbResult result =
          RequestKey(direct_key, key_or_record, field_count, partial_length, search.Data());
      result != kqbResSuccess) {
    return result;
  }
  // The search runs on a path of its own: the cursor changes only once it
  // is done.
  TqbKeyPath path;
  qbKeyPathClear(path);
  TqbRecordRef found = 0;
  SetSearchScope(field_count, partial_length);
  if (!table_.FindKey(access_, found, kqbSearchExact, path, search.Data())) {
    SetToEnd();
    return kqbResRecordNotFound;
  }
  // FindKey has replaced the search key with the key of the entry found, so the range is tested
  // against the full stored key, even for a partial search.
  const int32_t range = CheckRange(search.Data());
  if (range != 0) {
    if (range < 0) {
      SetToBegin();
    } else {
      SetToEnd();
    }
    return kqbResRecordNotFound;
  }
  // Read before the cursor's members are set: if the read throws, the position is still the old
  // one. No lock is taken here.
  if (target != nullptr) {
    table_.ReadRecord(found, {target, static_cast<size_t>(table_.RecordLength())});
  }
  path_ = path;
  CopyKey(search, key_);
  reference_ = found;
  crack_reference_ = 0;
  has_key_ = true;
  position_ = kqbSrPosOnRecord;
  return kqbResSuccess;
}

TqbResult TqbSrCursor::SetToKey(int32_t kind, bool direct_key,
                                std::span<const uint8_t> key_or_record, int32_t partial_length,
                                int32_t field_count) {
  // The test relies on the search kinds being consecutive values from exact to greater-or-equal.
  if (kind < kqbSearchExact || kind > kqbSearchGreaterOrEqual) return kqbResInvalidParameter;
  TqbPooledBuffer search(key_.Size());
  if (const TqbResult result =
          RequestKey(direct_key, key_or_record, field_count, partial_length, search.Data());
      result != kqbResSuccess) {
    return result;
  }
  TqbKeyPath path;
  qbKeyPathClear(path);
  TqbRecordRef found = 0;
  SetSearchScope(field_count, partial_length);
  if (!table_.FindKey(access_, found, kind, path, search.Data())) {
    // A miss ends at BOF here, but at EOF in GetRecordForKey.
    SetToBegin();
    return kqbResRecordNotFound;
  }
  // The key compared with the range: the entry found, or the key searched
  // when the search ran past the last entry.
  const int32_t range = CheckRange(search.Data());
  if (range < 0) {
    SetToBegin();
    return kqbResRecordNotFound;
  }
  if (range > 0) {
    SetToEnd();
    return kqbResRecordNotFound;
  }
  path_ = path;
  TqbRecordRef tie = 0;
  // The path is moved to just before the entry found, and its reference becomes the tie-break, so
  // that a later Resync finds the same entry among equal keys. When the search ran past the last
  // entry the tie stays 0.
  if (path_.state == kqbKeyPathOnKey) {
    path_.state = kqbKeyPathBefore;
    tie = found;
  }
  CopyKey(search, key_);
  has_key_ = true;
  SetCrack(tie);
  return kqbResSuccess;
}

TqbResult TqbSrCursor::ExtractKey(std::span<const uint8_t> record, std::span<uint8_t> key) {
  if (key.size() < key_.Size()) return kqbResInvalidParameter;
  const uint8_t* source = record.data();
  // The current record is read afresh from the table, since the cursor's own buffer may hold
  // another record or none.
  if (record.empty()) {
    if (position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
    table_.ReadRecord(reference_, record_.Span());
    source = record_.Data();
  } else if (record.size() < static_cast<size_t>(table_.RecordLength())) {
    return kqbResInvalidParameter;
  }
  return table_.BuildKey(index_, source, 0, 0, key.data());
}

// ---- Counting --------------------------------------------------------------------------

TqbResult TqbSrCursor::GetRecordCount(int32_t& count) {
  count = 0;
  if (!range_active_) {
    count = table_.RecordCount();
    return kqbResSuccess;
  }
  // Everything that the walk moves comes back, also when it raises.
  struct Saved {
    TqbSrCursor& cursor;
    uint8_t position;
    TqbKeyPath path;
    TqbRecordRef reference;
    TqbRecordRef crack_reference;
    bool has_key;
    TqbPooledBuffer key;
    // Runs on each return below and during unwinding, so the walk can use the cursor's own path
    // and key without cleaning up itself. The search scope in compare_ is not restored.
    ~Saved() {
      cursor.position_ = position;
      cursor.path_ = path;
      cursor.reference_ = reference;
      cursor.crack_reference_ = crack_reference;
      cursor.has_key_ = has_key;
      CopyKey(key, cursor.key_);
    }
  } saved{*this, position_, path_, reference_, crack_reference_, has_key_,
          TqbPooledBuffer(key_.Size())};
  // The held key is saved before the first move, because the walk overwrites key_.
  CopyKey(key_, saved.key);

  SetToBegin();
  // A start beyond the last key leaves nothing to count, which is success with 0.
  if (range_start_.present && !SeekRangeStart()) return kqbResSuccess;
  TqbRecordRef found = 0;
  // The walk visits index keys without reading or locking records, so its cost grows with the
  // number of keys in the range. With keys 10, 20, 20, 30, an inclusive start of 20 and an
  // exclusive end of 30, the count is 2.
  while (table_.NextKey(access_, found, path_, key_.Data()) == kqbResSuccess) {
    if (range_end_.present) {
      SetSearchScope(range_end_.field_count, range_end_.partial_length);
      const int32_t c = table_.CompareKeys(access_, key_.Data(), range_end_.key.Data());
      if (c > 0 || (c == 0 && !range_end_.inclusive)) break;
    }
    ++count;
  }
  return kqbResSuccess;
}

// ---- Ranges ----------------------------------------------------------------------------

TqbResult TqbSrCursor::SetRange(bool direct_key, int32_t start_field_count,
                                int32_t start_partial_length, std::span<const uint8_t> start,
                                bool start_inclusive, int32_t end_field_count,
                                int32_t end_partial_length, std::span<const uint8_t> end,
                                bool end_inclusive) {
  // Both keys are built in local buffers first; a refusal of the second must not leave the first
  // half of a new range in place.
  TqbPooledBuffer start_key(key_.Size());
  TqbPooledBuffer end_key(key_.Size());
  if (!start.empty()) {
    const TqbResult result = RequestKey(direct_key, start, start_field_count,
                                        start_partial_length, start_key.Data());
    if (result != kqbResSuccess) return result;
  }
  if (!end.empty()) {
    const TqbResult result =
        RequestKey(direct_key, end, end_field_count, end_partial_length, end_key.Data());
    if (result != kqbResSuccess) return result;
  }
  // An end that is not given keeps its former key and settings, but present is false and the
  // checks then pass it over.
  range_start_.present = !start.empty();
  if (range_start_.present) {
    range_start_.key = std::move(start_key);
    range_start_.field_count = start_field_count;
    range_start_.partial_length = start_partial_length;
    range_start_.inclusive = start_inclusive;
  }
  range_end_.present = !end.empty();
  if (range_end_.present) {
    range_end_.key = std::move(end_key);
    range_end_.field_count = end_field_count;
    range_end_.partial_length = end_partial_length;
    range_end_.inclusive = end_inclusive;
  }
  // From BOF the next step forward seeks the new start. Start and end are not compared with each
  // other: with start 30 and end 10, the first step reaches 30 or later, finds it past the end and
  // goes to EOF.
  SetToBegin();
  range_active_ = true;
  return kqbResSuccess;
}

// Not const, because it changes the search scope; a caller that goes on to step or search must set
// its own again.
int32_t TqbSrCursor::CheckRange(const uint8_t* key) {
  if (!range_active_) return 0;
  if (range_start_.present) {
    SetSearchScope(range_start_.field_count, range_start_.partial_length);
    const int32_t c = table_.CompareKeys(access_, key, range_start_.key.Data());
    // A key equal to an exclusive start counts as before the range: start 20, key 20 gives c = 0
    // and the answer -1.
    if (c < 0 || (c == 0 && !range_start_.inclusive)) return -1;
  }
  if (range_end_.present) {
    SetSearchScope(range_end_.field_count, range_end_.partial_length);
    const int32_t c = table_.CompareKeys(access_, key, range_end_.key.Data());
    if (c > 0 || (c == 0 && !range_end_.inclusive)) return 1;
  }
  return 0;
}

// ---- Indexes and the table -------------------------------------------------------------

TqbResult TqbSrCursor::SwitchToIndex(int32_t index, bool keep_record) {
  if (index < 0 || index >= table_.Dictionary().IndexCount()) return kqbResNoSuchIndex;
  if (keep_record && position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
  // All that can throw for the new index is made in locals first, so a failure there leaves the
  // cursor on its old index.
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  table_.MakeIndexAccess(index, access, info);
  const size_t key_size = static_cast<size_t>(std::max(info.key_length, 0));
  TqbPooledBuffer key(key_size);
  TqbPooledBuffer start_key(key_size);
  TqbPooledBuffer end_key(key_size);

  // The old path points into the other index's tree. Clearing it, together with the held key,
  // makes Resync below build the record's key for the new index and search for it.
  qbKeyPathClear(path_);
  has_key_ = false;
  index_ = index;
  key_length_ = info.key_length;
  compare_ = info;
  access_ = access;
  // The access was made together with the local info, which ends with this call; it must refer to
  // compare_, where SetSearchScope writes.
  access_.compare_info = &compare_;
  key_ = std::move(key);
  range_start_ = TqbSrRangeEnd{};
  range_start_.key = std::move(start_key);
  range_end_ = TqbSrRangeEnd{};
  range_end_.key = std::move(end_key);
  range_active_ = false;
  if (keep_record) {
    // Position and reference were left untouched, and Resync works from them. If no key can be
    // built for the record, the cursor goes to BOF and the switch still succeeds.
    Resync(true);
  } else {
    SetToBegin();
  }
  return kqbResSuccess;
}

TqbSrCursor* TqbSrCursor::Clone(bool read_write) const {
  // The constructor gives the clone buffers sized for the same index, which the copies below fill.
  // A read-only cursor cannot yield a read-write clone.
  auto* clone = new TqbSrCursor(table_, read_write_ && read_write, index_, database_);
  clone->access_ = access_;
  clone->compare_ = compare_;
  // The copied access would otherwise share this cursor's compare information, and a search scope
  // set by one cursor would change the searches of the other.
  clone->access_.compare_info = &clone->compare_;
  clone->position_ = position_;
  clone->reference_ = reference_;
  clone->crack_reference_ = crack_reference_;
  clone->path_ = path_;
  clone->has_key_ = has_key_;
  CopyKey(key_, clone->key_);
  clone->range_active_ = range_active_;
  // Copied field by field so that the key bytes go into the clone's own buffers.
  for (auto [from, to] : {std::pair{&range_start_, &clone->range_start_},
                          std::pair{&range_end_, &clone->range_end_}}) {
    to->present = from->present;
    CopyKey(from->key, to->key);
    to->field_count = from->field_count;
    to->partial_length = from->partial_length;
    to->inclusive = from->inclusive;
  }
  return clone;
}

TqbResult TqbSrCursor::CheckAddIndex(const TqbIndexDescRec& desc) {
  const TqbServerDataDict& dictionary = table_.Dictionary();
  // The tests run from the table's state to the descriptor's content, and the first that fails
  // decides the code; nothing is changed before all have passed.
  if (table_.Shared()) return kqbResNeedExclusive;
  if (!read_write_) return kqbResReadOnlyTable;
  if (desc.field_count == kqbUserKeyFieldCount) return kqbResInvalidIndexType;
  if (!dictionary.IndexRecIsSound(desc)) return kqbResInvalidIndexDesc;
  if (dictionary.FindIndexNumber(desc.name) >= 0) return kqbResIndexExists;
  if (dictionary.IndexCount() >= kqbMaxIndexes) return kqbResTooManyIndexes;
  table_.AddIndex(desc);
  return kqbResSuccess;
}

TqbResult TqbSrCursor::DropIndex(std::string_view name, int32_t number) {
  const TqbServerDataDict& dictionary = table_.Dictionary();
  const int32_t i = name.empty() ? number : dictionary.FindIndexNumber(name);
  // Catches an unknown name, which gives a negative number, and index 0, which cannot be dropped.
  if (i <= 0 || i >= dictionary.IndexCount()) return kqbResNoSuchIndex;
  if (i == index_) return kqbResIndexInUse;
  if (table_.Shared()) return kqbResNeedExclusive;
  if (!read_write_) return kqbResReadOnlyTable;
  // No cursor may keep a number that would name another index afterwards.
  const TqbSrCursorList& cursors = table_.Cursors();
  for (int32_t k = 0, n = cursors.Count(); k < n; ++k) {
    // Dropping index 2 turns index 3 into 2, so a cursor on 2 or 3 blocks it, while one on 0 or 1
    // does not. This cursor is in the list as well.
    if (cursors.CursorAt(k)->IndexNumber() >= i) return kqbResIndexInUse;
  }
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  table_.MakeIndexAccess(i, access, info);
  // The tree is emptied while the dictionary still describes the index; after the drop, the number
  // i could name a different one.
  QBTblDeleteAllKeys(access);
  table_.DropIndex(i);
  return kqbResSuccess;
}

TqbResult TqbSrCursor::EmptyTable(uint32_t transaction) {
  if (table_.Shared()) return kqbResNeedExclusive;
  if (!read_write_) return kqbResReadOnlyTable;
  return table_.Empty(transaction);
}

void TqbSrCursor::ResetIndex() {
  // Removing the keys works on whole keys, so a scope left by an earlier partial search must go
  // first.
  SetSearchScope(0, 0);
  // No cursor of the index may step along a path into the freed nodes.
  const TqbSrCursorList& cursors = table_.Cursors();
  for (int32_t k = 0, n = cursors.Count(); k < n; ++k) {
    TqbSrCursor* cursor = cursors.CursorAt(k);
    // Only the paths are dropped: positions and held keys stay, so each cursor searches for its
    // place again at its next Resync.
    if (cursor->IndexNumber() == index_) cursor->ClearKeyPath();
  }
  qbKeyPathClear(path_);
  QBTblDeleteAllKeys(access_);
}

void TqbSrCursor::ReleaseRecordLock(bool all) {
  if (all) {
    // Reference 0 means every lock of this cursor. The position test below matters for that
    // reason: at BOF, EOF or on a crack reference_ is 0, and passing it on would release all locks
    // instead of one.
    table_.ReleaseRecordLocks(Id(), 0);
  } else if (position_ == kqbSrPosOnRecord) {
    table_.ReleaseRecordLocks(Id(), reference_);
  }
}

// The key length and key buffers are not resized here. Without forget_position the key path is
// left as it is, so the caller must clear it if it points into replaced files.
void TqbSrCursor::RefreshIndexAccess(bool forget_position) noexcept {
  try {
    table_.MakeIndexAccess(index_, access_, compare_);
  } catch (...) {
    // A dictionary that lost the index: every key routine now raises.
    access_ = TqbIndexAccess{};
    access_.compare_info = &compare_;
  }
  if (forget_position) SetToBegin();
}
