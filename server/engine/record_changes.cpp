// Record insert, modify and delete with key maintenance, at table level
// (TqbSrTable) and cursor level (TqbSrCursor).
//
// Every change is planned before it is made: the record is checked, the key
// of each index is built aside and each index without duplicates is asked
// whether it already holds an equal key of another record. Only then are the
// data record and the keys written, so a refused change leaves the table as
// it was, inside a client transaction as well as outside one. The cursors of
// the table learn of the change once it is complete.
#include <algorithm>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/engine/server_cursors.h"
#include "server/engine/server_databases.h"
#include "server/engine/server_tables.h"
#include "server/storage/blob_storage.h"
#include "server/storage/btree_index.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/record_storage.h"

namespace {

// The keys of one record: slot i holds the key of index i, empty when the
// index's user routine gives the record no key. Slot 0 is the reference.
using RecordKeys = std::vector<TqbPooledBuffer>;

}  // namespace

// ---- Planning helpers ------------------------------------------------------------

namespace {

// The access to index |i|; a table without the index's file raises server 0
// as every operation that needs a missing file does.
void OpenAccess(const TqbSrTable& table, int32_t i, TqbIndexAccess& access,
                TqbSrCompareInfo& info) {
  table.MakeIndexAccess(i, access, info);
  if (access.file == nullptr) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), 0, {});
  }
}

// Builds the keys of |record| in every index 1..count-1 into |keys| (slot 0
// stays empty). A user-key index whose routine answers False gets no key.
TqbResult BuildAllKeys(const TqbSrTable& table, const uint8_t* record, RecordKeys& keys) {
  const TqbDataDictionary& dictionary = table.Dictionary();
  const int32_t count = dictionary.IndexCount();
  keys.clear();
  keys.resize(static_cast<size_t>(count));
  for (int32_t i = 1; i < count; ++i) {
    if (dictionary.IndexHasUserKey(i)) {
      const TqbUserBuildKeyProc routine = table.BuildKeyRoutine(i);
      if (routine == nullptr) return kqbResInvalidIndexType;
      const int32_t length = dictionary.KeyLengthOfIndex(i);
      TqbPooledBuffer key(static_cast<size_t>(length));
      if (routine(i, record, key.Data(), length) != 0) keys[static_cast<size_t>(i)] = std::move(key);
    } else {
      const TqbResult result = table.BuildKeyAlloc(i, record, keys[static_cast<size_t>(i)]);
      if (result != kqbResSuccess) return result;
    }
  }
  return kqbResSuccess;
}

// True when index |i| of |table| keeps no duplicates and holds |key| for a
// record other than |self| (0: any record).
bool KeyTaken(const TqbSrTable& table, int32_t i, const TqbPooledBuffer& key, TqbRecordRef self) {
  if (table.Dictionary().IndexKeepsDuplicates(i)) return false;
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  OpenAccess(table, i, access, info);
  TqbPooledBuffer probe(key.Size());
  std::copy_n(key.Data(), key.Size(), probe.Data());
  TqbKeyPath path{};
  TqbRecordRef found = 0;
  if (!table.FindKey(access, found, kqbSearchExact, path, probe.Data())) return false;
  return found != self;
}

// Whether the keys of one index differ between |a| and |b| (either may be
// empty: no key).
bool KeysDiffer(const TqbSrTable& table, int32_t i, const TqbPooledBuffer& a,
                const TqbPooledBuffer& b) {
  if (a.Size() == 0 || b.Size() == 0) return a.Size() != b.Size();
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  table.MakeIndexAccess(i, access, info);
  return table.CompareKeys(access, a.Data(), b.Data()) != 0;
}

// Adds (|add|) or removes the key of |reference| in index |i|: False when the
// index refuses.
bool ChangeKey(const TqbSrTable& table, int32_t i, TqbRecordRef reference, const uint8_t* key,
               bool add) {
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  OpenAccess(table, i, access, info);
  uint8_t reference_key[4];
  if (i == 0) {
    platform::StoreU32LE(reference_key, reference);
    key = reference_key;
  }
  return add ? QBTblAddKey(access, reference, key) : QBTblDeleteKey(access, reference, key);
}

// The first field of type qbfldAutoNumber, or -1.
int32_t AutoIncField(const TqbDataDictionary& dictionary) {
  for (int32_t i = 0; i < dictionary.FieldCount(); ++i) {
    if (dictionary.FieldRec(i).type == qbfldAutoNumber) return i;
  }
  return -1;
}

bool IsBLOBType(uint8_t type) { return type >= qbfldBlobBinary && type <= qbfldBlobTyped; }

// Releases the holder's lock on a record when the change ends, on every path,
// when |release| is set.
struct RecordLockRelease {
  TqbSrTable& table;
  uint32_t cursor;
  TqbRecordRef reference;
  bool release;
  ~RecordLockRelease() {
    if (release) table.ReleaseRecordLocks(cursor, reference);
  }
};

// Adds (|add|) or removes the keys of |record| stored at |reference| in
// every index, index 0 first, skipping an index whose user routine gives
// the record no key; the first refusal ends the walk with
// kqbResKeyViolation.
TqbResult ChangeRecordKeys(TqbSrTable& table, TqbRecordRef reference, const uint8_t* record,
                           bool add) {
  RecordKeys keys;
  const TqbResult result = BuildAllKeys(table, record, keys);
  if (result != kqbResSuccess) return result;
  for (int32_t i = 0; i < static_cast<int32_t>(keys.size()); ++i) {
    const TqbPooledBuffer& key = keys[static_cast<size_t>(i)];
    if (i > 0 && key.Size() == 0) continue;
    if (!ChangeKey(table, i, reference, key.Data(), add)) return kqbResKeyViolation;
  }
  return kqbResSuccess;
}

}  // namespace

// ---- Table level ---------------------------------------------------------------------

TqbResult TqbSrTable::InsertRecordKeys(TqbRecordRef reference, const uint8_t* record) {
  return ChangeRecordKeys(*this, reference, record, true);
}

TqbResult TqbSrTable::DeleteRecordKeys(TqbRecordRef reference, const uint8_t* record) {
  return ChangeRecordKeys(*this, reference, record, false);
}

TqbResult TqbSrTable::InsertRecord(uint32_t owner, uint32_t cursor, TqbRecordRef& reference,
                                   uint8_t lock_type, std::span<uint8_t> record) {
  const size_t length = static_cast<size_t>(RecordLength());
  if (record.size() < length) return kqbResInvalidParameter;
  TqbFileInfo* data = DataFile();
  const TqbDataDictionary& dictionary = *dictionary_;

  // The record as it will be stored, the automatic value filled in first so
  // that a required auto-increment field left empty is filled, not refused.
  std::vector<uint8_t> work(record.begin(), record.begin() + static_cast<ptrdiff_t>(length));
  const int32_t auto_field = AutoIncField(dictionary);
  bool takes_auto_value = false;
  if (auto_field >= 0) {
    const TqbFieldDescRec& field = dictionary.FieldRec(auto_field);
    takes_auto_value = dictionary.FieldValueIsNull(auto_field, work.data()) ||
                       platform::LoadU32LE(work.data() + field.offset) == 0;
    if (takes_auto_value) {
      uint8_t value[4];
      platform::StoreU32LE(value, QBTblGetAutoIncValue(data) + 1);
      dictionary.WriteFieldValue(auto_field, work.data(), value);
    }
  }
  if (!dictionary.RequiredFieldsPresent(work.data())) return kqbResFieldRequired;

  RecordKeys keys;
  TqbResult result = BuildAllKeys(*this, work.data(), keys);
  if (result != kqbResSuccess) return result;
  for (int32_t i = 1; i < static_cast<int32_t>(keys.size()); ++i) {
    const TqbPooledBuffer& key = keys[static_cast<size_t>(i)];
    if (key.Size() != 0 && KeyTaken(*this, i, key, 0)) return kqbResKeyViolation;
  }

  // Nothing refused: write.
  if (takes_auto_value) QBTblNextAutoIncValue(data);
  const TqbRecordRef added = QBTblAddRecord(data, work);
  std::copy(work.begin(), work.end(), record.begin());
  reference = added;
  for (int32_t i = 0; i < static_cast<int32_t>(keys.size()) && result == kqbResSuccess; ++i) {
    const TqbPooledBuffer& key = keys[static_cast<size_t>(i)];
    if (i > 0 && key.Size() == 0) continue;
    if (!ChangeKey(*this, i, added, key.Data(), true)) result = kqbResKeyViolation;
  }
  if (result == kqbResSuccess && !LockRecordIfAsked(owner, cursor, lock_type, added)) {
    result = kqbResRecordLocked;
  }
  NotifyCursors(cursor, kNoteInserted, added);
  return result;
}

TqbResult TqbSrTable::ModifyRecord(uint32_t cursor, TqbRecordRef reference, bool release_lock,
                                   std::span<const uint8_t> record) {
  const size_t length = static_cast<size_t>(RecordLength());
  if (record.size() < length) return kqbResInvalidParameter;
  const TqbDataDictionary& dictionary = *dictionary_;
  if (!dictionary.RequiredFieldsPresent(record.data())) return kqbResFieldRequired;
  std::vector<uint8_t> old(length);
  ReadRecord(reference, old);
  const int32_t lock_state = RecordLockState(cursor, reference);
  if (lock_state == TqbLockContainer::kLockedByOther) return kqbResRecordLocked;

  RecordLockRelease release{*this, cursor, reference,
            release_lock && lock_state == TqbLockContainer::kLockedByHolder};

  RecordKeys old_keys;
  RecordKeys new_keys;
  TqbResult result = BuildAllKeys(*this, old.data(), old_keys);
  if (result == kqbResSuccess) result = BuildAllKeys(*this, record.data(), new_keys);
  if (result != kqbResSuccess) return result;
  std::vector<int32_t> changed;
  for (int32_t i = 1; i < static_cast<int32_t>(new_keys.size()); ++i) {
    const TqbPooledBuffer& a = old_keys[static_cast<size_t>(i)];
    const TqbPooledBuffer& b = new_keys[static_cast<size_t>(i)];
    if (!KeysDiffer(*this, i, a, b)) continue;
    if (b.Size() != 0 && KeyTaken(*this, i, b, reference)) return kqbResKeyViolation;
    changed.push_back(i);
  }

  // Nothing refused: move the changed keys, then write the record.
  for (const int32_t i : changed) {
    const TqbPooledBuffer& a = old_keys[static_cast<size_t>(i)];
    const TqbPooledBuffer& b = new_keys[static_cast<size_t>(i)];
    if (a.Size() != 0 && !ChangeKey(*this, i, reference, a.Data(), false)) {
      result = kqbResKeyViolation;
    }
    if (result == kqbResSuccess && b.Size() != 0 &&
        !ChangeKey(*this, i, reference, b.Data(), true)) {
      result = kqbResKeyViolation;
    }
    if (result != kqbResSuccess) break;
  }
  if (result == kqbResSuccess) QBTblUpdateRecord(DataFile(), reference, record.first(length));
  for (const int32_t i : changed) NotifyCursors(cursor, kNoteKeyChanged, reference, i);
  return result;
}

TqbResult TqbSrTable::DeleteRecord(uint32_t cursor, TqbRecordRef reference) {
  std::vector<uint8_t> old(static_cast<size_t>(RecordLength()));
  ReadRecord(reference, old);
  const int32_t lock_state = RecordLockState(cursor, reference);
  if (lock_state == TqbLockContainer::kLockedByOther) return kqbResRecordLocked;

  RecordLockRelease release{*this, cursor, reference, lock_state == TqbLockContainer::kLockedByHolder};

  // A cursor standing on the record without its key learns it now, while
  // the record can still be read, so that it finds the crack afterwards.
  for (int32_t k = 0; k < cursors_->Count(); ++k) {
    TqbSrCursor* other = cursors_->CursorAt(k);
    if (other->Id() != cursor && other->Reference() == reference) other->HoldCurrentKey();
  }

  // All or nothing: the keys, the BLOBs and the record go under one
  // savepoint, so that a failure at any step (a key missing, a BLOB deleted
  // before, a damaged block, a failed read) puts every page back and the
  // record keeps its keys, inside a client transaction as well.
  TqbResult result;
  {
    TqbSavepointGuard savepoint(buffer_manager_, DataFile()->transaction);
    result = DeleteRecordKeys(reference, old.data());
    if (result == kqbResSuccess) {
      FreeBLOBFields(old.data());
      QBTblDeleteRecord(DataFile(), reference);
      savepoint.Keep();
    }
  }
  NotifyCursors(cursor, kNoteDeleted, reference);
  return result;
}

void TqbSrTable::FreeBLOBFields(const uint8_t* record) {
  const TqbDataDictionary& dictionary = *dictionary_;
  for (int32_t i = 0; i < dictionary.FieldCount(); ++i) {
    const TqbFieldDescRec& field = dictionary.FieldRec(i);
    if (!IsBLOBType(field.type) || dictionary.FieldValueIsNull(i, record)) continue;
    const TqbBLOBNr number = platform::LoadU32LE(record + field.offset);
    if (number == 0) continue;
    // File 0 holds the BLOBs unless the dictionary names a BLOB file; a file
    // that is not open raises server 0.
    TqbFileInfo* file = FileInfo(dictionary.BlobFileNumber());
    if (file == nullptr) {
      qbRaiseFormatted<EqbServerException>(qbServerStringTable(), 0, {});
    }
    QBTblDeleteBLOB(file, number);
  }
}

void TqbSrTable::NotifyCursors(uint32_t cursor, int32_t kind, TqbRecordRef reference,
                               int32_t index) {
  for (int32_t k = 0; k < cursors_->Count(); ++k) {
    TqbSrCursor* other = cursors_->CursorAt(k);
    if (other->Id() != cursor) other->NoteChange(kind, reference, index);
  }
}

void TqbSrTable::RaiseAutoIncValue(uint32_t value) { QBTblSetAutoIncValue(DataFile(), value); }

uint32_t TqbSrTable::AutoIncValue() const { return QBTblGetAutoIncValue(DataFile()); }

// ---- Cursor level --------------------------------------------------------------------

TqbResult TqbSrCursor::CheckUpdate(bool record_wanted) const {
  if (!read_write_) return kqbResReadOnlyTable;
  if (table_.ReadLockState(owner_) != TqbLockContainer::kNotLocked ||
      table_.WriteLockState(owner_) == TqbLockContainer::kLockedByOther) {
    return kqbResFileLocked;
  }
  if (record_wanted) {
    if (position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
    if (table_.RecordLockState(Id(), reference_) == TqbLockContainer::kLockedByOther) {
      return kqbResRecordLocked;
    }
  }
  if (database_ == nullptr || database_->Transaction() == 0) return kqbResNoTransaction;
  return kqbResSuccess;
}

TqbResult TqbSrCursor::InsertRecord(std::span<uint8_t> record, uint8_t lock_type) {
  TqbRecordRef added = 0;
  const TqbResult result = table_.InsertRecord(owner_, Id(), added, lock_type, record);
  ClearKeyPath();
  if (added == 0) return result;
  // Also after a refused lock the record stands: the cursor goes onto it.
  has_key_ = false;
  position_ = kqbSrPosOnRecord;
  reference_ = added;
  crack_reference_ = 0;
  Resync(true);
  return result;
}

TqbResult TqbSrCursor::ModifyRecord(std::span<const uint8_t> record, bool release_lock) {
  if (position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
  const TqbResult result = table_.ModifyRecord(Id(), reference_, release_lock, record);
  if (result == kqbResSuccess && index_ == 0 && path_.state == kqbKeyPathOnKey) {
    // A modify never touches index 0 (its key is the reference): the path
    // still leads to the record, as a resync would find it again.
    platform::StoreU32LE(key_.Data(), reference_);
    has_key_ = true;
    return result;
  }
  ClearKeyPath();
  if (result != kqbResSuccess) return result;
  has_key_ = false;
  Resync(true);
  return result;
}

TqbResult TqbSrCursor::DeleteRecord(std::span<uint8_t> old_record) {
  if (position_ != kqbSrPosOnRecord) return kqbResNoCurrentRecord;
  if (!old_record.empty()) {
    if (old_record.size() < static_cast<size_t>(table_.RecordLength())) {
      return kqbResInvalidParameter;
    }
    table_.ReadRecord(reference_, old_record);
  }
  HoldCurrentKey();
  const TqbRecordRef deleted = reference_;
  const TqbResult result = table_.DeleteRecord(Id(), deleted);
  ClearKeyPath();
  if (result != kqbResSuccess) return result;
  if (has_key_) {
    SetCrack(deleted);
  } else {
    SetToBegin();  // no key in this index: no place to come back to
  }
  Resync(true);
  return result;
}

TqbResult TqbSrCursor::SetAutoIncValue(uint32_t value) {
  const TqbResult result = CheckUpdate(false);
  if (result == kqbResSuccess) table_.RaiseAutoIncValue(value);
  return result;
}

void TqbSrCursor::NoteChange(int32_t kind, TqbRecordRef reference, int32_t index) {
  switch (kind) {
    case TqbSrTable::kNoteInserted:
      ClearKeyPath();
      Resync(true);
      break;
    case TqbSrTable::kNoteKeyChanged:
      if (index != index_) break;
      [[fallthrough]];
    case TqbSrTable::kNoteDeleted:
      ClearKeyPath();
      Resync(true);
      if (position_ == kqbSrPosOnRecord && reference_ == reference) SetCrack(0);
      break;
    default:
      break;
  }
}

void TqbSrCursor::HoldCurrentKey() {
  if (position_ != kqbSrPosOnRecord || has_key_) return;
  if (index_ == 0) {
    platform::StoreU32LE(key_.Data(), reference_);
    has_key_ = true;
    return;
  }
  table_.ReadRecord(reference_, record_.Span());
  has_key_ = table_.BuildKey(index_, record_.Data(), 0, 0, key_.Data()) == kqbResSuccess;
}
