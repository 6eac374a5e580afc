// The memory table of pending changes: the record changes of a cached-updates
// cursor (cached_cursor.h), held in client memory until they are applied.
//
// Each pending change is one TMemTableRecord: the kind of change (modified,
// inserted, deleted), the record image and the bookmark of the record it
// concerns. The memory table (TMemTable) is itself a cursor over its changes,
// so it can be browsed like any other; it tells whether a record of the base
// cursor has a change of a kind that the cached cursor shows, writes its
// changes to the base cursor in one pass and forgets those that were written.
//
// Record images. An image is the base cursor's whole record buffer
// (iRecBufSize bytes of its CURProps: the fields at their offsets and the null
// bitmap behind them, from iRecSize on), copied whole into a change, over a
// record buffer and onto the base cursor. A field is null when its bit in that
// bitmap is set (bit number - 1); only a record without a bitmap (iRecBufSize
// too small to hold one) falls back to "every byte zero, except a Boolean".
//
// Bookmarks. A change of a base record keeps the base cursor's bookmark of
// that record and is found by it byte for byte: bookmarks of two records
// whose keys are equal in an index that allows duplicates compare equal, so a
// comparison could not tell their changes apart. An inserted record has no
// base bookmark: its change gets one of the memory table's own, unique for
// the table's life (its first 32-bit word, little-endian, is a counter from 1;
// the other bytes are 0xFF). Changes are kept in bookmark order: changes of
// base records in the base cursor's order (CompareBookmarks, asked only about
// two base bookmarks), then the inserted ones in the order they were made. No
// own bookmark is ever handed to the base cursor.
//
// The current change. Navigation, SetToBookmark and the Mark operations make
// a change current; a change that is freed (cancelled, dropped, emptied) is
// never current afterwards.
//
// Results. Every operation returns its code and leaves it as the last error
// (base_cursor.h). A change that cannot be made (memory) answers 0x2702, or
// 0x2E6A for an insert.
//
// The base cursor is held by reference and by its handle: once it has been
// freed, the memory table no longer reaches it (ApplyChanges then answers
// 0x2706). Used from the client's one thread.
#ifndef QB_CLIENT_MEMORY_TABLE_H_
#define QB_CLIENT_MEMORY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/base_cursor.h"
#include "client/bde_types.h"
#include "client/collections.h"
#include "client/handle_objects.h"
#include "foundation/result_codes.h"

// The kind of a pending change: its record status (RECProps.iRecStatus).
enum TqbUpdateKind : uint16_t {
  kqbUpdateNone = 0,
  kqbUpdateModified = 1,
  kqbUpdateInserted = 2,
  kqbUpdateDeleted = 3,
};

// Display option flags of a cached cursor: the kinds of record it shows.
inline constexpr uint8_t kqbShowModified = 1;
inline constexpr uint8_t kqbShowInserted = 2;
inline constexpr uint8_t kqbShowDeleted = 4;
inline constexpr uint8_t kqbShowUnmodified = 8;
// Modified, inserted and unmodified records shown; deleted ones hidden.
inline constexpr uint8_t kqbShowDefault = kqbShowModified | kqbShowInserted | kqbShowUnmodified;

// A cursor held by address and by handle id: Get answers it only while its
// handle still names it, so a cursor that was freed meanwhile is never used.
class TqbCursorRef {
 public:
  TqbCursorRef() = default;
  explicit TqbCursorRef(TBaseTable* cursor);
  // The cursor while it lives; nil once it has been freed (or for none).
  TBaseTable* Get() const;

 private:
  TBaseTable* cursor_ = nullptr;
  uint32_t id_ = 0;
};

class TMemTable;

// One pending change. Owned by its memory table's TCacheCollection, which
// lists it in bookmark order when it is made.
class TMemTableRecord : public TBapiListItem {
 public:
  // A change of |kind| with a copy of |record| (|record_size| bytes; nil:
  // no image) and |bookmark|. |own_number| is 0 for a base cursor's
  // bookmark, else the counter of the memory table's own bookmark that
  // |bookmark| holds.
  TMemTableRecord(TqbCreateKey key, TMemTable* owner, TGraniteCollection* collection,
                  TqbUpdateKind kind, const uint8_t* record, size_t record_size,
                  std::vector<uint8_t> bookmark, uint32_t own_number);

  // Sequence number 0, the record number, the kind as record status, the
  // delete flag.
  const RECProps& Props() const { return props_; }
  TqbUpdateKind Kind() const { return static_cast<TqbUpdateKind>(props_.iRecStatus); }
  void SetKind(TqbUpdateKind kind) { props_.iRecStatus = kind; }
  void SetDeleteFlag(bool on) { props_.bDeleteFlag = on ? 1 : 0; }
  void SetRecordNumber(uint32_t number) { props_.iPhyRecNum = number; }

  // The record image; nil when none was given.
  const uint8_t* Image() const { return image_.empty() ? nullptr : image_.data(); }
  uint8_t* MutableImage() { return image_.empty() ? nullptr : image_.data(); }
  size_t ImageSize() const { return image_.size(); }
  // Replaces the image with |size| bytes of |record|.
  void SetImage(const uint8_t* record, size_t size);

  const uint8_t* Bookmark() const { return bookmark_.data(); }
  size_t BookmarkSize() const { return bookmark_.size(); }
  // True when the bookmark is the memory table's own (an inserted record).
  bool HasOwnBookmark() const { return own_number_ != 0; }
  uint32_t OwnNumber() const { return own_number_; }

  // The base cursor's answer when the change was applied; 0 before.
  TqbResult ApplyResult() const { return apply_result_; }
  // True once the change was applied with result 0.
  bool Applied() const { return applied_; }
  void NoteApplied(TqbResult result);

 private:
  RECProps props_{};
  std::vector<uint8_t> image_;
  std::vector<uint8_t> bookmark_;
  uint32_t own_number_;
  TqbResult apply_result_ = kqbResSuccess;
  bool applied_ = false;
};

// The changes of one memory table, in bookmark order; duplicates allowed.
// An item's key is the change itself (KeyOf), so that the order can tell the
// memory table's own bookmarks from the base cursor's.
class TCacheCollection : public TSortedCollection {
 public:
  explicit TCacheCollection(TMemTable& table) : table_(table) {}
  const void* KeyOf(const TGraniteObject* item) const override { return item; }
  // The memory table's CompareChanges of the two changes.
  int32_t Compare(const void* key1, const void* key2) const override;

  TMemTableRecord* At(int32_t index) const { return static_cast<TMemTableRecord*>(ItemAt(index)); }

 private:
  TMemTable& table_;
};

// What a memory table takes from its base cursor.
struct TqbChangeLayout {
  std::vector<FLDDesc> fields;  // the field descriptors, in field order
  uint32_t bookmark_size = 0;   // the base cursor's bookmark size
  uint32_t record_size = 0;     // iRecBufSize: the whole record; 0: the fields' extent
  uint32_t null_offset = 0;     // iRecSize: where the null bitmap begins
};

class TMemTable : public TBaseTable {
 public:
  // A memory table of |owner| (the cached cursor; listed in no collection)
  // over |base| (may be nil) with |layout|, named |table_name|. Init caches
  // one field item per descriptor (an offset 0 after the first field becomes
  // the running sum of the lengths before it; a length 0 comes from the
  // type: 2 for INT16 and UINT16, 4 for INT32, 8 for FLOAT, |iUnits2| for
  // BCD, else iUnits1), and OpenHook makes the change collection; the table
  // is then open and unpositioned (state 0).
  TMemTable(TqbCreateKey key, TBapiListItem* owner, TBaseTable* base, TqbChangeLayout layout,
            const char* table_name, DBIOpenMode open_mode, DBIShareMode share_mode);

  // ---- Its own state ----

  // The changes (empty while the collection is not made).
  int32_t ChangeCount() const { return changes_ == nullptr ? 0 : changes_->Count(); }
  TMemTableRecord* ChangeAt(int32_t index) const { return changes_->At(index); }
  // The current change, or nil; its 1-based place (0: none reached).
  TMemTableRecord* CurrentChange() const { return current_; }
  int32_t Position() const { return position_; }
  // Where the null bitmap of a record begins.
  uint32_t NullOffset() const { return null_offset_; }

  // ---- Replaced operations ----

  // The record image's size (see above).
  uint32_t GetRecordSize() const override;
  // The base cursor's bookmark size; at least 4.
  uint32_t GetBookmarkSize() const override;
  // OpenHook makes the (empty) change collection and leaves the table in
  // state 0; CloseHook frees it with every change.
  TqbResult OpenHook() override;
  TqbResult CloseHook() override;
  // The first or last change: 0x2202 or 0x2201 when there is none. The next
  // or prior one: 0x2202 or 0x2201 past the ends; after a DeleteRecord the
  // next change is the one that followed the deleted one. Each reads the
  // change with GetRecord into the record buffer.
  TqbResult GetFirst() override;
  TqbResult GetLast() override;
  TqbResult FetchNext() override;
  TqbResult FetchPrior() override;
  // Field |item| of |record|: |blank| from the null bitmap (see above); a
  // value is copied out (iLen bytes), a blank one zero-fills them. A nil
  // record or item, or a field outside the image: 0x2702.
  TqbResult GetField(const TFieldCacheItem* item, const uint8_t* record, void* destination,
                     bool& blank) override;
  // |source| (iLen bytes) into the field and its null bit cleared; nil: the
  // bytes zeroed and the bit set. Errors as GetField.
  TqbResult PutField(const TFieldCacheItem* item, uint8_t* record, const void* source) override;
  // The current change's bookmark; 0x2205 without one.
  TqbResult GetBookmark(uint8_t* bookmark) override;
  // The first change whose bookmark is |bookmark| byte for byte becomes
  // current (its place the position): 0; none: 0x2202; nil: 0x2702.
  TqbResult SetToBookmark(const uint8_t* bookmark) override;
  // SetToBookmark, then the change's image into |record| (nil: nowhere).
  TqbResult GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                DBILockType lock) override;
  // Own bookmarks (those of this table's inserted changes) come after every
  // base bookmark and in the order made, without asking the base cursor;
  // two base bookmarks are compared by the base cursor (no base: by the base
  // class). A nil bookmark: 0x2702.
  TqbResult CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                             int32_t& result) override;
  // The current change's properties; none: 0x2205. Nil |props|: nothing.
  TqbResult GetRecProps(RECProps* props) override;
  // The change at the position (0 counts as 1) becomes current; its image
  // goes to |record| and its properties to |props| (either may be nil);
  // state 1. No change: 0x2202; none at the position: 0x2205.
  TqbResult GetRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  // Nothing is locked in memory: 0.
  TqbResult RelRecordLock(bool all) override;
  // A new inserted change (own bookmark) with a copy of |record| becomes
  // current: 0; nil record: 0x2702; not made: 0x2E6A.
  TqbResult InsertRecord(DBILockType lock, const uint8_t* record) override;
  // InsertRecord: an appended record is applied as an insert.
  TqbResult AppendRecord(const uint8_t* record) override;
  // MarkModified of the current change.
  TqbResult ModifyRecord(const uint8_t* record, bool release_lock) override;
  // Frees the current change (cancels it); state 4: 0. None: 0x2205.
  TqbResult DeleteRecord(uint8_t* record) override;
  // The change at the position becomes current and its delete flag is
  // cleared (its kind stays): 0; none: 0x2205.
  TqbResult UndeleteRecord() override;
  // The current change's sequence number (0 for every change); 0x2205
  // without one. SetToSeqNo: the first change with that number becomes
  // current: 0; none: 0x2202.
  TqbResult GetSeqNo(uint32_t& sequence) override;
  TqbResult SetToSeqNo(uint32_t sequence) override;
  // The number of changes: 0.
  TqbResult CountRecords(uint32_t& count) override;
  // Frees every change; position 0, state 0: 0.
  TqbResult EmptyTable() override;
  // The base fill, with iRecSize the null bitmap's offset and iRecBufSize
  // the record image's size, so that a caller's record buffers hold an
  // image.
  TqbResult GetCursorProps(CURProps& props) override;

  // ---- Pending changes ----

  // Whether the cached cursor shows a record under |display| (the display
  // option flags): without a change by kqbShowUnmodified; with one (the
  // current change) by the flag of its kind (any other kind is shown).
  bool KindIsShown(uint8_t display, bool has_change) const;
  // A new change of kind 0 with copies of |record| (nil: no image) and of
  // |bookmark| (a base bookmark; nil: an own one) becomes current: 0; not
  // made: 0x2702.
  TqbResult AddChange(const uint8_t* record, const uint8_t* bookmark);
  // The change of the base record whose bookmark is |bookmark| (byte for
  // byte; own bookmarks never match) becomes current: 0; none: 0x2202.
  TqbResult SetToChangeOf(const uint8_t* bookmark);
  // The change of |bookmark|'s record (made by AddChange when there is none;
  // nil: the current change) becomes current; an existing change takes a
  // copy of |record| (when given) as its image; its kind becomes modified,
  // except that an inserted change stays an insert: 0. No current change:
  // 0x2205; a change not made: its code.
  TqbResult MarkModified(const uint8_t* record, const uint8_t* bookmark);
  // As MarkModified, but an existing change keeps its image; the kind
  // becomes deleted and the delete flag is set: 0.
  TqbResult MarkDeleted(const uint8_t* record, const uint8_t* bookmark);
  // Writes the changes that are not yet applied to the base cursor, from the
  // last to the first: a modify at its bookmark (ModifyRecord, lock
  // released), an insert (AppendRecord), a delete at its bookmark
  // (DeleteRecord); each keeps the base cursor's answer as its apply result
  // and is applied when that is 0 (a bookmark that cannot be reached is the
  // change's failure). Every change is tried; the answer is the first
  // failure, else 0. No base cursor: 0x2706.
  TqbResult ApplyChanges();
  // Frees every applied change (from the last to the first); the others stay
  // pending: 0.
  TqbResult DropApplied();

  // The order of two changes (see TCacheCollection): -1, 0 or 1; a base
  // comparison that fails answers 1.
  int32_t CompareChanges(const TMemTableRecord& a, const TMemTableRecord& b);

 protected:
  // Caches the field items, then TBaseTable's Init (OpenHook).
  void Init() override;

 private:
  // Makes a change of |kind| (own bookmark when |bookmark| is nil), lists it
  // and makes it current. Throws std::bad_alloc when memory runs out.
  TMemTableRecord* NewChange(TqbUpdateKind kind, const uint8_t* record, const uint8_t* bookmark);
  // Makes |change| current at its place in the collection.
  void MakeCurrent(TMemTableRecord* change);
  // Frees |change|; the current change is cleared when it is the one.
  void FreeChange(TMemTableRecord* change);
  // The change of |bookmark|'s record (MarkModified and MarkDeleted step 1):
  // found, or made by AddChange; |found| tells which. Nil |bookmark|: the
  // current change.
  TqbResult LocateChange(const uint8_t* record, const uint8_t* bookmark, bool& found);
  // The own change whose bookmark is |bookmark| byte for byte, or nil.
  const TMemTableRecord* OwnChangeOf(const uint8_t* bookmark) const;
  // Two base bookmarks by the base cursor (or the base class).
  TqbResult CompareBaseBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                 int32_t& result);
  // Moves to the change at |place| (1-based) and reads it into the record
  // buffer; |end| answers a place outside the changes.
  TqbResult MoveTo(int64_t place, TqbResult end);
  // True when |record|'s field |item| is null.
  bool FieldIsNull(const TFieldCacheItem& item, const uint8_t* record) const;
  // True when the record image holds a null bitmap.
  bool HasNullBitmap() const;
  // True when field |item| lies within the record image.
  bool FieldFits(const TFieldCacheItem& item) const;

  TqbCursorRef base_;
  TqbChangeLayout layout_;
  uint32_t record_size_ = 0;
  uint32_t null_offset_ = 0;
  std::unique_ptr<TCacheCollection> changes_;
  int32_t position_ = 0;
  // Set by DeleteRecord: the position names the change after the gap.
  bool in_gap_ = false;
  TMemTableRecord* current_ = nullptr;
  uint32_t own_bookmarks_made_ = 0;
};

#endif  // QB_CLIENT_MEMORY_TABLE_H_
