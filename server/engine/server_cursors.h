// The server cursor: one position in one index of one open table.
//
// A TqbSrCursor is opened through a database (server_databases.h) on a
// table (server_tables.h) and keeps its place in its index as a B-tree key
// path (btree_navigation.h), so that stepping costs no new search. Its id is
// an engine id; it knows its client through its database and session, and
// its owner (the session id) holds the table locks that it takes.
//
// Position: BOF, EOF, a crack (between records, no current record) or on a
// record (with its reference). The cursor holds the key of its position
// when it can (has-key). Every change of the table clears the key path of
// the cursors it concerns; a cursor re-synchronises (Resync) before it next
// moves: it searches its held key (with its record reference as the
// tie-break among equal keys) and stands on that record again, or, when the
// record has gone or changed its key, on the crack where it stood, so that
// the next step forward returns the record after it and none is skipped.
//
// Range: start and end keys with their field counts, partial lengths and
// inclusive flags limit the steps, key searches, re-synchronisation and
// counting while the range is active.
//
// Requests: a key or record handed in comes with its length, checked
// against the index's key length or the record length
// (kqbResInvalidParameter); a key built from a request's record is built
// aside, so that a refused build leaves the held key as it was.
//
// Codes: kqbResBeginOfTable 8705, kqbResEndOfTable 8706,
// kqbResNoCurrentRecord 8709, kqbResRecordNotFound 8710, and those of the
// index changes; storage exceptions pass on (GetRecordCount restores the
// cursor first).
//
// Not thread-safe: used under the engine lock; a rebuild worker uses a
// cursor of its own.
#ifndef QB_SERVER_ENGINE_SERVER_CURSORS_H_
#define QB_SERVER_ENGINE_SERVER_CURSORS_H_

#include <atomic>
#include <cstdint>
#include <span>

#include "foundation/keyed_list.h"
#include "server/engine/result_codes.h"
#include "server/engine/server_tables.h"
#include "server/storage/btree_navigation.h"

class TqbSrDatabase;

// Cursor positions.
inline constexpr uint8_t kqbSrPosBOF = 1;
inline constexpr uint8_t kqbSrPosEOF = 2;
inline constexpr uint8_t kqbSrPosCrack = 3;
inline constexpr uint8_t kqbSrPosOnRecord = 4;

// One end of a cursor's range.
struct TqbSrRangeEnd {
  bool present = false;
  TqbPooledBuffer key;  // key length bytes
  int32_t field_count = 0;
  int32_t partial_length = 0;
  bool inclusive = false;
};

class TqbSrCursor : public TqbSelfListItem {
 public:
  // A cursor on |table|'s index |index| (0..count-1: else the dictionary's
  // 96) through |database| (its owner is the database's session; null only
  // for the engine's own tools and tests: owner 0, no client). Pooled key,
  // range and record buffers; position BOF. Sets leave-all-lists and inserts
  // itself into the table's and the database's cursor lists.
  TqbSrCursor(TqbSrTable& table, bool read_write, int32_t index, TqbSrDatabase* database);
  // Releases every record lock of the cursor in its table, then leaves
  // every list.
  ~TqbSrCursor() override;
  // Cursors freed so far in the process: a pointer to a cursor found before
  // is still good while this has not changed.
  static uint64_t FreedCount() { return freed_count_.load(std::memory_order_relaxed); }

  // ---- Positions ----

  // BOF (EOF): the key path before the first (after the last) key, no held
  // key, reference 0.
  void SetToBegin();
  void SetToEnd();
  // Re-finds the cursor's place when its key path is not valid (see the top
  // of the file); without a held key the cursor goes to BOF when
  // |bof_on_failure|, else to EOF. Storage exceptions pass on.
  void Resync(bool bof_on_failure);

  // ---- Reading and stepping ----
  // |buffer| empty means the cursor's own record buffer; a buffer shorter
  // than the record length gives kqbResInvalidParameter.

  // The current record: not on a record gives kqbResNoCurrentRecord; a lock
  // of another cursor (when a lock is asked) kqbResRecordLocked, the record
  // read all the same.
  TqbResult GetRecord(std::span<uint8_t> buffer, uint8_t lock_type);
  // Steps forward (backward) and reads: kqbResEndOfTable at EOF or past the
  // range end (kqbResBeginOfTable at BOF or before the range start), the
  // cursor then at EOF (BOF); kqbResRecordLocked when the record reached is
  // locked by another cursor (the cursor has stepped onto it; its position
  // byte stays as it was).
  TqbResult GetNextRecord(std::span<uint8_t> buffer, uint8_t lock_type);
  TqbResult GetPriorRecord(std::span<uint8_t> buffer, uint8_t lock_type);

  // ---- Keys ----

  // Finds the record whose key equals the given one (in the first
  // |field_count| fields and |partial_length| characters, 0 = whole key).
  // |direct_key|: |key_or_record| is a key of the index's key length;
  // otherwise it is a record (record length) whose key is built (index 0:
  // kqbResInvalidIndexType; build errors returned). Found and inside the
  // range: the cursor stands on it, its record read into |buffer| when one
  // is given; 0. Not found: EOF, kqbResRecordNotFound; found before / after
  // the range: BOF / EOF, kqbResRecordNotFound.
  TqbResult GetRecordForKey(bool direct_key, int32_t field_count,
                            std::span<const uint8_t> key_or_record, int32_t partial_length,
                            std::span<uint8_t> buffer);
  // Positions the cursor on the crack before the first key that |kind|
  // (kqbSearch*) finds, so that the next step forward returns it; key given
  // as for GetRecordForKey. Found nothing or before the range start: BOF and
  // kqbResRecordNotFound; after the range end: EOF and kqbResRecordNotFound.
  TqbResult SetToKey(int32_t kind, bool direct_key, std::span<const uint8_t> key_or_record,
                     int32_t partial_length, int32_t field_count);
  // The whole key of |record| (empty: the current record; not on a record:
  // kqbResNoCurrentRecord) into |key| (at least the key length). Index 0:
  // kqbResInvalidIndexType.
  TqbResult ExtractKey(std::span<const uint8_t> record, std::span<uint8_t> key);

  // ---- Counting ----

  // Without an active range the table's record count; with one, the keys
  // inside it. The cursor's position, key path, reference and held key are
  // restored afterwards, also when an exception passes.
  TqbResult GetRecordCount(int32_t& count);

  // ---- Ranges ----

  // Sets the range (nil start or end: empty span). Keys direct or built from
  // records as for GetRecordForKey, start first; a refused key (or a length
  // that does not fit: kqbResInvalidParameter) returns its code and leaves
  // the range as it was. Then the cursor goes to BOF and the range is
  // active; 0.
  TqbResult SetRange(bool direct_key, int32_t start_field_count, int32_t start_partial_length,
                     std::span<const uint8_t> start, bool start_inclusive,
                     int32_t end_field_count, int32_t end_partial_length,
                     std::span<const uint8_t> end, bool end_inclusive);
  // The range is no longer used (its settings stay).
  void ResetRange() { range_active_ = false; }
  // -1 before the active range, 1 after it, 0 inside (or no active range).
  int32_t CheckRange(const uint8_t* key);

  // ---- Record changes (record_changes.cpp) ----

  // Whether the cursor may change the table, in this order: opened
  // read-only: kqbResReadOnlyTable; the table read-locked by anyone (the own
  // session included) or write-locked by another session: kqbResFileLocked;
  // with |record_wanted|, not on a record: kqbResNoCurrentRecord, the record
  // locked by another cursor: kqbResRecordLocked; the database runs no
  // transaction (or there is none): kqbResNoTransaction. Else 0.
  TqbResult CheckUpdate(bool record_wanted) const;
  // TqbSrTable::InsertRecord with the cursor's owner and id; on success the
  // cursor stands on the new record in its index (BOF when its key cannot
  // be found there). After a refusal the key path is cleared all the same.
  TqbResult InsertRecord(std::span<uint8_t> record, uint8_t lock_type);
  // TqbSrTable::ModifyRecord of the current record (not on a record:
  // kqbResNoCurrentRecord); on success the cursor stays on the record at its
  // new place. The key path is cleared after a refusal too.
  TqbResult ModifyRecord(std::span<const uint8_t> record, bool release_lock);
  // Deletes the current record (not on a record: kqbResNoCurrentRecord),
  // reading it first into |old_record| when that is not empty (shorter than
  // the record length: kqbResInvalidParameter). On success the cursor rests
  // on the crack where the record stood, so that the next step forward
  // returns the record after it.
  TqbResult DeleteRecord(std::span<uint8_t> old_record);
  // CheckUpdate without a record; when it answers 0 (the database runs a
  // transaction), the counter := the larger of it and |value|. The engine
  // starts a transaction of its own on kqbResNoTransaction and calls again.
  TqbResult SetAutoIncValue(uint32_t value);
  // Another cursor changed the table (TqbSrTable::kNote*): inserted: the key
  // path is cleared and the cursor re-synchronised; deleted: the same, and a
  // cursor left on the deleted record goes to a crack; key changed in index
  // |index|: as deleted, for a cursor of that index only.
  void NoteChange(int32_t kind, TqbRecordRef reference, int32_t index);
  // On a record without a held key: the key of the stored record becomes the
  // held key (when it has one in this index), so that the cursor can find
  // its place again once the record has gone.
  void HoldCurrentKey();

  // ---- Bookmarks and other cursors (cursor_bookmarks.cpp) ----

  // Bytes of a bookmark of this cursor: 20 + the key length.
  int32_t BookmarkSize() const { return 20 + key_length_; }
  // Re-synchronises (BOF on failure) and writes the bookmark into |buffer|
  // (at least BookmarkSize, else kqbResInvalidParameter): check value,
  // index, position, has-key, reference, key length and key, little-endian.
  TqbResult GetBookmark(std::span<uint8_t> buffer);
  // 0 when |bookmark| is one of this cursor's (its size, index, key length,
  // position and check value fit), else kqbResBookmarkMismatch. Nothing
  // past the bookmark's own bytes is read.
  TqbResult CheckBookmark(std::span<const uint8_t> bookmark) const;
  // Checks the bookmark, then takes its position, reference and key and
  // re-synchronises (BOF on failure); a storage exception during that ends
  // at BOF with kqbResBookmarkMismatch.
  TqbResult SetToBookmark(std::span<const uint8_t> bookmark);
  // -1, 0 or 1 in |result| as |b1| comes before, at or after |b2|; both are
  // checked first.
  TqbResult CompareBookmarks(std::span<const uint8_t> b1, std::span<const uint8_t> b2,
                             int32_t& result);
  // Takes the position of |other|: another table gives
  // kqbResCursorOfOtherTable; the same index copies its place; another index
  // needs |other| on a record (kqbResNoCurrentRecord) and finds that record
  // in this cursor's index.
  TqbResult SetToCursor(const TqbSrCursor& other);

  // ---- Indexes and the table ----

  // Orders the cursor by index |index| (0..count-1: else kqbResNoSuchIndex).
  // |keep_record|: the cursor must be on a record (kqbResNoCurrentRecord) and
  // stays on it; otherwise it goes to BOF. The range is switched off.
  TqbResult SwitchToIndex(int32_t index, bool keep_record);
  // A new cursor on the same table, index and database, read-write only
  // when this one and |read_write| are; it copies the position, reference,
  // key path, held key and the whole range, and owns its compare
  // information. It joins the table's and database's lists; the engine adds
  // it to its own.
  TqbSrCursor* Clone(bool read_write) const;
  // Checks, in order: table shared (kqbResNeedExclusive), cursor read-only
  // (kqbResReadOnlyTable), a user-key descriptor (kqbResInvalidIndexType),
  // a descriptor the dictionary finds unsound (kqbResInvalidIndexDesc), a
  // name in use (kqbResIndexExists), 256 indexes (kqbResTooManyIndexes);
  // then the table adds the index (its keys are built later). 0.
  TqbResult CheckAddIndex(const TqbIndexDescRec& desc);
  // The index named |name| (when not empty) or numbered |number|: not in
  // 1..count-1 gives kqbResNoSuchIndex; the index of this cursor or of any
  // cursor of the table, or one below such an index (dropping it would
  // renumber that cursor's index), gives kqbResIndexInUse; table shared
  // kqbResNeedExclusive; read-only kqbResReadOnlyTable. Then the index's
  // tree is emptied and the table drops it. 0.
  TqbResult DropIndex(std::string_view name, int32_t number);
  // Table shared: kqbResNeedExclusive; read-only: kqbResReadOnlyTable; else
  // TqbSrTable::Empty.
  TqbResult EmptyTable(uint32_t transaction);
  // Empties the cursor's index tree (all keys removed, pages freed); the
  // compare field count and partial length go to 0, and every cursor of the
  // table on this index drops its key path. The reindex worker refills it.
  void ResetIndex();
  // |all|: every record lock of the cursor; else the lock on the current
  // record when the cursor holds it.
  void ReleaseRecordLock(bool all);

  // ---- State ----

  bool KeyPathValid() const { return path_.state != kqbKeyPathNone; }
  void ClearKeyPath() { qbKeyPathClear(path_); }
  bool HasKey() const { return has_key_; }
  void ForgetKey() { has_key_ = false; }
  // After the table's files were replaced: the index access is rebuilt;
  // with |forget_position| the cursor goes to BOF.
  void RefreshIndexAccess(bool forget_position) noexcept;

  int32_t IndexNumber() const { return index_; }
  TqbSrTable& Table() const { return table_; }
  TqbSrDatabase* Database() const { return database_; }
  // The session id that owns the cursor's table locks (0 without database).
  uint32_t Owner() const { return owner_; }
  // The id of the client the cursor belongs to (0 without database).
  int32_t ClientId() const;
  bool ReadWrite() const { return read_write_; }
  int32_t KeyLength() const { return key_length_; }
  uint8_t Position() const { return position_; }
  TqbRecordRef Reference() const { return reference_; }
  const TqbKeyPath& KeyPath() const { return path_; }
  // The held key (meaningful while HasKey).
  std::span<const uint8_t> HeldKey() const { return {key_.Data(), key_.Size()}; }
  std::span<uint8_t> RecordBuffer() const { return record_.Span(); }
  TqbIndexAccess& Access() { return access_; }
  TqbSrCompareInfo& CompareInfo() { return compare_; }
  bool RangeActive() const { return range_active_; }
  const TqbSrRangeEnd& RangeStart() const { return range_start_; }
  const TqbSrRangeEnd& RangeEnd() const { return range_end_; }

 private:
  static std::atomic<uint64_t> freed_count_;
  // The buffer to read into: the own one for an empty span; null when the
  // given one is shorter than the record length.
  uint8_t* RecordTarget(std::span<uint8_t> buffer) const;
  // The key of a request into |key| (key length): copied (|direct_key|) or
  // built from the record.
  TqbResult RequestKey(bool direct_key, std::span<const uint8_t> key_or_record,
                       int32_t field_count, int32_t partial_length, uint8_t* key) const;
  // Searches the range start into the key path (BOF at first); False when
  // the path ends after the last key.
  bool SeekRangeStart();
  void SetSearchScope(int32_t field_count, int32_t partial_length);
  // On a crack (reference 0) with no record; |tie| is kept for the next
  // re-synchronisation.
  void SetCrack(TqbRecordRef tie);

  int32_t index_ = 0;
  TqbSrTable& table_;
  TqbSrDatabase* database_;
  uint32_t owner_ = 0;
  TqbIndexAccess access_;
  TqbSrCompareInfo compare_;
  bool read_write_;
  int32_t key_length_ = 0;
  uint8_t position_ = kqbSrPosBOF;
  TqbRecordRef reference_ = 0;
  // On a crack: the reference of the record that stood there, the tie-break
  // that puts the crack among equal keys; 0 when none.
  TqbRecordRef crack_reference_ = 0;
  TqbKeyPath path_{};
  bool has_key_ = false;
  TqbPooledBuffer key_;
  TqbPooledBuffer record_;
  bool range_active_ = false;
  TqbSrRangeEnd range_start_;
  TqbSrRangeEnd range_end_;
};

#endif  // QB_SERVER_ENGINE_SERVER_CURSORS_H_
