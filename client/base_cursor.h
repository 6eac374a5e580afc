// The base cursor: the abstract cursor behind every hDBICur.
//
// TBaseTable fixes the operations of every cursor of the BDE layer and what
// each answers when a descendant does not replace it. It keeps the state that
// every cursor shares (record buffer, position state, key range, open and
// share mode, field cache, filters, names) and builds in itself everything
// that can be built from other operations:
//   - the position state machine of GetNextRecord, GetPriorRecord and
//     GetRecord, relative moves, and the acceptance of a fetched record by the
//     key range and the filters;
//   - key ranges kept on the client side, seeking by key, bookmarks between
//     cursors, block reads and writes, record initialisation;
//   - the field cache, field access by number, the comparison of values by
//     BDE type and of keys over the current index, counting by walking,
//     deleting every record, emptying, the default cursor properties and
//     index descriptions;
//   - the filter list and its operations, whose filters the acceptance asks
//     (record_filters.h holds the filters and defines these operations).
// What needs the engine (fetching, seeking, bookmarks, key extraction, writes,
// locks, BLOBs, field values) is left to descendants: the base answers those
// operations with a fixed code, or "not supported" (handle_objects.h) with the
// call's word (a box, or silently where said); the not-supported answers are
// one table of rows at the end of the class, apart from the cursor's road.
//
// Result codes. Every operation returns its code and leaves it as the
// cursor's last error (SetError), except where its comment says otherwise;
// nothing is raised for a failure. Temporary buffers (records, bookmarks,
// keys, field values) are released on every path, also when an exception
// passes.
//
// Buffers. A record buffer holds GetRecordSize() bytes: the size of the record
// that a fetch writes, which a descendant sets when it opens (SetRecordSize).
// Operations that need a record buffer of their own answer 0x2702 while that
// size is 0. A field value buffer holds max(iLen, 8) bytes; a key, at most
// 1024 bytes (the key length of the current index); a bookmark,
// GetBookmarkSize() bytes. Buffers passed by a caller are the caller's to
// size accordingly.
//
// Position states. 0 open and not positioned, 1 on a record, 2 before the
// first record, 3 after the last, 4 on the gap a deleted record left, 5
// closed. Nothing in this layer moves a closed cursor except a descendant's
// Open.
//
// Object life follows handle_objects.h: construction stores the fields (the
// index description and the key field overrides start zeroed, the state is
// 5); Init takes the private buffer and stores OpenHook's result as the last
// error; Teardown runs CloseHook, then frees the filters, the field cache and
// the private buffer. A descendant's Teardown ends by calling TBaseTable's.
//
// Cursors belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_BASE_CURSOR_H_
#define QB_CLIENT_BASE_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/bde_types.h"
#include "client/collections.h"
#include "client/handle_objects.h"
#include "foundation/data_dictionary.h"
#include "foundation/result_codes.h"

// ---- Position states and search modes ---------------------------------------

enum TqbPositionState : uint8_t {
  kqbPosOpen = 0,  // open, not positioned
  kqbPosOnRecord = 1,
  kqbPosBeforeFirst = 2,
  kqbPosAfterLast = 3,
  kqbPosAfterDelete = 4,  // on the gap a deleted record left
  kqbPosClosed = 5,
};

// The search modes of SetToKeySpecial.
enum TqbSearchMode : uint8_t {
  kqbSearchEqual = 0,
  kqbSearchAtOrAfter = 1,
  kqbSearchAfter = 2,
  kqbSearchBefore = 3,
  kqbSearchAtOrBefore = 4,
};

// The width of the key a range bound keeps.
inline constexpr size_t kqbRangeKeyMax = static_cast<size_t>(kqbMaxKeyLength);

// ---- Field cache item -------------------------------------------------------

// One cached field descriptor of a cursor: the field's number (from 1), its
// FLDDesc as the descendant's GetNativeDesc delivered it, and its engine type
// and engine length (the compare length of the field in a key). Owned by the
// cursor's field cache.
class TFieldCacheItem : public TGraniteObject {
 public:
  // Copies |desc|.
  TFieldCacheItem(const FLDDesc& desc, uint16_t number, uint16_t engine_type,
                  uint16_t engine_length);

  uint16_t Number() const { return number_; }
  const FLDDesc& Desc() const { return desc_; }
  uint16_t EngineType() const { return engine_type_; }
  uint16_t EngineLength() const { return engine_length_; }
  // Changes the engine type (CompareKeys does, for the duration of one
  // comparison, where a key field override applies).
  void SetEngineType(uint16_t type) { engine_type_ = type; }

 private:
  uint16_t number_;
  FLDDesc desc_;
  uint16_t engine_type_;
  uint16_t engine_length_;
};

// ---- Key fields and ranges --------------------------------------------------

// Per key field of the current index: when |applies| is not 0, the field is
// compared over |length| bytes as engine type |engine_type|.
struct TqbKeyFieldOverride {
  uint16_t length = 0;
  uint16_t engine_type = 0;
  uint16_t applies = 0;
};

// One end of a key range. A bound given as a record keeps the key extracted
// from it when the range was set, never the record.
struct TqbRangeBound {
  bool key_itself = false;      // given as a key (else as a record)
  bool active = false;          // given, and (for a record) its key extracted
  uint16_t fields = 0;          // key fields compared; 0 with length 0: all
  uint16_t partial_length = 0;  // compare length of the last field; 0: its whole length
  bool inclusive = false;       // records equal to the bound belong to the range
  bool whole_key = false;       // fields and partial length both 0
  uint8_t key[kqbRangeKeyMax] = {};
};

// ---- The base cursor --------------------------------------------------------

class TBaseTable : public TBapiListItem {
 public:
  // A closed cursor (state 5) of |owner| (its database), to be listed in
  // |collection|, on |table_name| (nil: empty; at most 260 characters kept),
  // with the BDE open and share modes.
  TBaseTable(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
             const char* table_name, DBIOpenMode open_mode, DBIShareMode share_mode);

  TqbHandleKind HandleKind() const override { return TqbHandleKind::kCursor; }

  // ---- Shared state ----

  TqbPositionState PositionState() const { return state_; }
  DBIOpenMode OpenMode() const { return open_mode_; }
  DBIShareMode ShareMode() const { return share_mode_; }
  // The current index: key field count, key length and key field numbers.
  const IDXDesc& CurrentIndexDesc() const { return index_desc_; }
  const TqbRangeBound& RangeStart() const { return range_start_; }
  const TqbRangeBound& RangeEnd() const { return range_end_; }
  // Both bounds active with equal field counts and partial lengths.
  bool SameBounds() const { return same_bounds_; }
  // Set by ForceReread.
  bool RereadRequested() const { return reread_; }
  // True while GetIndexDescs lists the index descriptions.
  bool ListingIndexes() const { return listing_indexes_; }
  // The cursor's filters (each owned) and whether one of them is active.
  const TGraniteCollection& FilterList() const { return filters_; }
  bool FiltersActive() const { return filters_active_; }
  // The cursor's field cache: the item of field n at place n - 1; places
  // may be empty.
  const TGraniteCollection& FieldCache() const { return field_cache_; }

  // ---- Properties ----

  // Low word of |prop| 0: the 16-bit value 11 (length 2); 1: nothing written,
  // 0; 5: the 32-bit value 0 (length 4); any other: TBapiListItem's answer.
  // |length| is 0 first; a nil |value| or a |max_length| below the value's
  // size answers 0x2702 with nothing written. Not stored as the last error.
  TqbResult GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) override;
  // Low word 0 or 1: 0x3001 when |value| is not 0, else 0; any other:
  // TBapiListItem's answer. Not stored as the last error.
  TqbResult ValidateProp(uint32_t prop, uint32_t value) override;

  // ---- Buffers and names ----

  // The size of the private buffer that Init takes; 0 in the base.
  virtual uint32_t PrivateBufferSize() const;
  // The caller's record buffer of the current call (every fetch writes into
  // it), or nil.
  virtual uint8_t* GetRecordBuffer() const;
  virtual void SetRecordBuffer(uint8_t* buffer);
  // The buffer last passed to InitRecord, or nil.
  virtual uint8_t* GetInitRecordBuffer() const;
  virtual void SetInitRecordBuffer(uint8_t* buffer);
  virtual std::string GetTableName() const;
  // Keeps at most 260 characters of |name|; a nil name is ignored.
  virtual void SetTableName(const char* name);
  virtual std::string GetFullName() const;
  // Keeps |name| without leading and trailing blanks (bytes up to ' '), at
  // most 255 characters; nil gives the empty name.
  virtual void SetFullName(const char* name);
  // The size of one record buffer (see Buffers above); 0 until a descendant
  // sets it.
  virtual uint32_t GetRecordSize() const;
  // 256 in the base.
  virtual uint32_t GetBookmarkSize() const;

  // ---- Field cache ----

  // True and the item when 1 <= |number| <= the cache's places and the place
  // holds one; else nil and false.
  virtual bool FindCachedField(uint16_t number, TFieldCacheItem*& item) const;
  // Empties place |number| - 1 and frees its item (every other field keeps
  // its place): 0; no item there: 0x2702.
  virtual TqbResult DropCachedField(uint16_t number);
  // Takes |item| into place number - 1: appended, after empty places when
  // the cache is shorter; into an empty place. An item that is not kept (its
  // place is taken, or its number is 0) is freed. 0; a nil item 0x2702.
  virtual TqbResult AddCachedField(TGraniteOwned<TFieldCacheItem> item);
  // The item of field |number|: from the cache, else made from GetNativeDesc
  // and cached. 0 and the item; number 0: nil and 0x2702; GetNativeDesc's
  // failure: nil and its code; an item that could not be cached: 0x2702.
  virtual TqbResult GetFieldCacheItem(uint16_t number, TFieldCacheItem*& item);
  // The descriptor of the first cached field whose iOffset + 1 is |position|
  // and whose iLen is |length|, else of the last cached field at that
  // position: 0; none: 0x2702.
  virtual TqbResult FindFieldDescAt(uint16_t position, uint16_t length, FLDDesc& desc);
  // The cache's places and the record length (the largest iOffset + iLen of
  // the cached items, worked out by the first call that finds items and
  // kept from then on): 0.
  virtual TqbResult GetRecordLayout(uint16_t& fields, uint16_t& record_length);
  // |descs| (one per cache place) receives the descriptor of every field
  // 1..places through GetFieldCacheItem; the first failure ends the copy with
  // its code. A nil array: 0x2702.
  virtual TqbResult GetFieldDescs(FLDDesc* descs);
  // The number of the first cached field named |name| (a-z folded as A-Z);
  // 0 when none. Does not touch the last error.
  uint16_t FieldNumberByName(const char* name) const;

  // ---- Values, keys and fields ----

  // -1, 0 or 1: the sign of |value1| - |value2| as values of BDE type |type|
  // (see the table in the source); |item| is read only by descendants;
  // |length| is the compare length (texts, bytes, 1-byte integers).
  // FLOATIEEE values compare at their full 10-byte precision.
  virtual int32_t CompareValues(uint16_t type, const TFieldCacheItem* item, int16_t length,
                                bool case_insensitive, const void* value1, const void* value2);
  // Compares two keys of the current index field by field (DbiCompareKeys):
  // |fields| key fields (0 with |partial_length| 0: the index's key field
  // count; at most 16), the last of them over |partial_length| bytes when
  // that is above 0. |key2| nil compares with the record buffer. |result|
  // receives -1, 0 or 1. A nil |key1| (or |key2| without a record buffer):
  // 0x2706; a field that GetFieldCacheItem does not give: its code.
  virtual TqbResult CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t fields,
                                uint16_t partial_length, int16_t& result);
  // DbiGetField: the value of field |number| of |record| into |destination|
  // (max(iLen, 8) bytes; nil: only |blank| is reported) through GetField. A
  // nil record: 0x2702; no such field: |blank| true and 0x2701.
  virtual TqbResult GetFieldByNumber(uint16_t number, const uint8_t* record, void* destination,
                                     bool& blank);
  // DbiPutField: |source| (nil: blank) into field |number| of |record|
  // through PutField. A nil record: 0x2702; no such field: 0x2701.
  virtual TqbResult PutFieldByNumber(uint16_t number, uint8_t* record, const void* source);
  // GetFieldByNumber without a destination.
  virtual TqbResult GetFieldBlank(uint16_t number, const uint8_t* record, bool& blank);
  // The descendant's value access; the base answers 0x2706.
  virtual TqbResult GetField(const TFieldCacheItem* item, const uint8_t* record, void* destination,
                             bool& blank);
  virtual TqbResult PutField(const TFieldCacheItem* item, uint8_t* record, const void* source);

  // ---- Open, close and hooks ----

  // Run by Init and by Teardown; 0 in the base.
  virtual TqbResult OpenHook();
  virtual TqbResult CloseHook();
  // 0x2706 in the base.
  virtual TqbResult Open();
  // State 5: 0.
  virtual TqbResult Close();
  // |clone| := nil: 0x2706.
  virtual TqbResult Clone(bool read_only, TBaseTable*& clone);
  // 0x2A04.
  virtual TqbResult OpenIndex(const char* index_name, const char* tag_name, uint16_t index_id);
  virtual TqbResult CloseIndex(const char* index_name, const char* tag_name, uint16_t index_id);
  // A name: not supported (box "MAKEPERMANENT"); nil: 0x2706 without a box.
  virtual TqbResult MakePermanent(const char* name);
  // Take one value and do nothing: 0 (SetListOption); nothing (NoteLockType).
  virtual TqbResult SetListOption(int32_t option);
  virtual void NoteLockType(DBILockType lock);
  // Slots kept free: nothing, 0.
  virtual TqbResult ReservedA();
  virtual TqbResult ReservedB();
  // |locale| := nil: 0.
  virtual TqbResult GetLdObj(void*& locale);

  // ---- Descendant's movements ----

  // Fetch the first, last, next or prior record into the record buffer.
  // Base: GetFirst and FetchPrior 0x2201, GetLast and FetchNext 0x2202.
  virtual TqbResult GetFirst();
  virtual TqbResult GetLast();
  virtual TqbResult FetchNext();
  virtual TqbResult FetchPrior();
  // 1 for an inclusive start, 2 for an exclusive start, 4 for an inclusive
  // end, 3 for an exclusive end.
  virtual TqbSearchMode RangeSearchMode(bool inclusive, bool is_start) const;
  // DbiExtractKey: ExtractKeyPrecise over the whole key.
  virtual TqbResult ExtractKey(const uint8_t* record, uint8_t* key);

  // ---- Positions ----

  // DbiSetToBegin, DbiSetToEnd: state 2 or 3, 0; a closed cursor stays closed
  // and answers 0x2706.
  virtual TqbResult SetToBegin();
  virtual TqbResult SetToEnd();
  // DbiGetNextRecord: by position state, 0 or 2: the first record in range;
  // 1 or 4: the next one; 3 or 5: 0x2202. A fetched record is accepted
  // forward; on success the state is 1, then with a |lock| GetRecord reads
  // it again under the lock, else GetRecProps fills |props| (may be nil).
  virtual TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props);
  // DbiGetPriorRecord: the mirror: 0 or 3: the last record in range; 1 or 4:
  // the prior one; 2 or 5: 0x2201. A failure 0x2202 of the movement is
  // answered as 0x2201.
  virtual TqbResult GetPriorRecord(DBILockType lock, uint8_t* record, RECProps* props);
  // DbiGetRecord: state 1: the record at the current bookmark (read with
  // |lock|), accepted forward; a locked record that the range or a filter
  // refuses is released first, and a filter's refusal moves on by a locked
  // GetNextRecord. State 2: 0x2202; 3: 0x2201; 4: the next record, else the
  // prior one, else from state 0 the first; 0 and 5: 0x2205.
  virtual TqbResult GetRecord(DBILockType lock, uint8_t* record, RECProps* props);
  // |offset| steps of GetNextRecord (positive) or GetPriorRecord (negative),
  // with |lock| on the last step only; the first failure ends the walk with
  // its code. Offset 0: 0x2702 without a move.
  virtual TqbResult GetRelativeRecord(int32_t offset, DBILockType lock, uint8_t* record,
                                      RECProps* props);
  // Fills |props| (may be nil); the base fills nothing: 0.
  virtual TqbResult GetRecProps(RECProps* props);
  // DbiSetToCursor (called on the source): |destination| is positioned at
  // this cursor's bookmark. Nil destination: 0x2702; bookmark sizes that
  // differ: 0x2725 (nothing read).
  virtual TqbResult SetToCursor(TBaseTable* destination);
  // Positions on |bookmark| and reads its record into |record| with |lock|.
  // Base: 0x3001, not stored as the last error.
  virtual TqbResult GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record, DBILockType lock);
  // The key within a bookmark; the base answers the bookmark itself.
  virtual const uint8_t* BookmarkKey(const uint8_t* bookmark) const;
  // |result| := -1, 0 or 1 as the bookmarks' keys compare (CompareKeys over
  // the whole key). A nil bookmark or key: 0x2702; a failed comparison: its
  // code.
  virtual TqbResult CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                     int32_t& result);
  // DbiGetRecordForKey; 0x2706 in the base.
  virtual TqbResult GetRecordForKey(bool direct_key, uint16_t fields, uint16_t partial_length,
                                    const uint8_t* key, uint8_t* record);
  // Re-read flag := true: 0.
  virtual TqbResult ForceReread();
  // ForceReread, then GetRecord without a lock into |record|.
  virtual TqbResult ForceRecordReread(uint8_t* record);

  // ---- Ranges and keys ----

  // The first and the last record of the range: SetToKeySpecial at the
  // active bound into the record buffer, else GetFirst or GetLast.
  virtual TqbResult GetFirstInRange();
  virtual TqbResult GetLastInRange();
  // 0 when |record| lies within the range; below the start 0x2201, above the
  // end 0x2202; a failed key extraction or comparison: its code.
  virtual TqbResult CheckRecordInRange(const uint8_t* record);
  // DbiSetRange: a bound per non-nil key (a key of the current index's key
  // length, or with |key_itself| false a record whose key is extracted now);
  // a record whose key cannot be extracted leaves its bound inactive. 0.
  virtual TqbResult SetRange(bool key_itself, uint16_t fields1, uint16_t length1,
                             const uint8_t* key1, bool inclusive1, uint16_t fields2,
                             uint16_t length2, const uint8_t* key2, bool inclusive2);
  // DbiResetRange: both bounds inactive: 0.
  virtual TqbResult ResetRange();
  // Seeks |key| (|direct| false: a record holding it) by |condition| (0
  // equal, 1 greater, 2 greater or equal) through SetToKeySpecial into a
  // record buffer of its own, then accepts the record forward; a failed seek
  // with a condition other than 0 answers SetToEnd's result. Record size 0:
  // 0x2702.
  virtual TqbResult SetToKey(DBISearchCond condition, bool direct, uint16_t fields,
                             uint16_t partial_length, const uint8_t* key);
  // The number of the current index; 0 in the base.
  virtual uint16_t GetCurrentIndexNumber() const;

  // ---- Blocks and records ----

  // |count| records by GetNextRecord without a lock into |buffer|, one after
  // the other at GetRecordSize() bytes each; the first failure ends the
  // block with its code. Nil buffer or record size 0: 0x2702.
  virtual TqbResult ReadBlock(uint32_t count, uint8_t* buffer);
  // |count| records from |buffer| by InsertRecord without a lock, likewise.
  virtual TqbResult WriteBlock(uint32_t count, const uint8_t* buffer);
  // DbiInitRecord: |record| becomes the init-record buffer and is cleared over
  // GetRecordSize() bytes: 0; nil or record size 0: 0x2702.
  virtual TqbResult InitRecord(uint8_t* record);
  // InsertRecord without a lock.
  virtual TqbResult AppendRecord(const uint8_t* record);

  // ---- Locks ----

  // |locks| := 0: 0.
  virtual TqbResult IsTableLocked(DBILockType lock, uint16_t& locks);
  // |shared| := true: 0.
  virtual TqbResult IsTableShared(bool& shared);

  // ---- Descriptions and counting ----

  // DbiGetCursorProps, base fill: cleared; iFields and iRecSize (and
  // iRecBufSize) from GetRecordLayout, iKeySize the current key length,
  // iBookMarkSize, bBookMarkStable when exclusive, the modes, iSeqNums -1,
  // bUniDirectional 1, eprvRights 255, iFilters the filters listed: 0.
  virtual TqbResult GetCursorProps(CURProps& props);
  // Base: CountByWalking.
  virtual TqbResult CountRecords(uint32_t& count);
  // DbiGetRecordCount: CountRecords.
  virtual TqbResult GetRecordCount(uint32_t& count);
  // DbiGetIndexDescs: the descriptions 1..iIndexes of GetCursorProps through
  // GetIndexDesc into |descs|, a failed one cleared; ListingIndexes() is true
  // meanwhile. 0; a nil array 0x2702; GetCursorProps' failure.
  virtual TqbResult GetIndexDescs(IDXDesc* descs);
  // Base: the description cleared, 0x2706.
  virtual TqbResult GetIndexDesc(uint16_t sequence, IDXDesc& desc);
  virtual TqbResult GetIndexForField(uint16_t field, bool flag, IDXDesc& desc);
  // Base: |sequence| := 0, 0x2706.
  virtual TqbResult GetIndexSeqNo(const char* index_name, const char* tag_name, uint16_t index_id,
                                  uint16_t& sequence);
  // |names| without "@" is an index name: at most 31 characters of it go to
  // |name| (a DBINAME, may be nil): 0. Otherwise "@A@B..." lists up to 15
  // field names; the first index (sequence 0, 1, ...) whose key is exactly
  // those fields in that order gives |sequence| and its name: 0. No match
  // (also more than 15 names): 0x2726; another failure of GetIndexDesc: its
  // code.
  virtual TqbResult GetIndexForFieldNames(const char* names, uint16_t& sequence, char* name);

  // ---- Emptying ----

  // Deletes the first record in range (checked against the range) until
  // none is left; then CountRecords decides whether to begin again (at most
  // four more runs). The first failing delete ends it with its code;
  // otherwise the answer is SetToBegin's. Record size 0: 0x2702.
  virtual TqbResult DeleteAllRecords();
  // Reopens the cursor exclusively when it is closed or shared, then
  // DeleteAllRecords; the share mode field is put back, and a cursor that
  // was closed is closed again.
  virtual TqbResult EmptyTable();

  // ---- Delayed updates ----

  // DbiBeginDelayedUpdates: |cursor| receives a cached-updates cursor over
  // this one (cached_cursor.h): 0. When it cannot be made (its OpenHook
  // fails to read this cursor's properties or field descriptors), nothing of
  // it stays, |cursor| is left as it was and the failure is the answer.
  virtual TqbResult BeginDelayedUpdates(TBaseTable*& cursor);

  // ---- BLOBs ----

  // FreeBlob: 0 (OPENBLOB and the other BLOB operations are below).
  virtual TqbResult FreeBlob(uint8_t* record, uint16_t field);

  // ---- Filters (record_filters.cpp) ----

  // DbiAddFilter: a new inactive filter (TFilterListItem, record_filters.h)
  // is appended to the filter list with its own copy of |expression| (the
  // caller's CANExpr bytes: as many as its 16-bit total size at offset 2
  // says; nil: none) and |callback| (nil: none); RefreshFilterState; the
  // filter's handle goes to |filter|: 0. A tree that fails the structural
  // check is kept and refuses every record while active.
  virtual TqbResult AddFilter(uint32_t client_data, uint16_t priority, bool can_abort,
                              const uint8_t* expression, pfGENFilter callback, hDBIFilter& filter);
  // DbiDropFilter: nil frees every filter (FiltersActive() keeps its value):
  // 0; a filter of the list is taken out and freed, then RefreshFilterState:
  // 0; any other handle: 0x2742.
  virtual TqbResult DropFilter(hDBIFilter filter);
  // DbiActivateFilter: nil makes every filter active, a filter of the list
  // that one; FiltersActive() is then true: 0; any other handle: 0x2742.
  virtual TqbResult ActivateFilter(hDBIFilter filter);
  // DbiDeactivateFilter: nil makes every filter inactive and FiltersActive()
  // false: 0; an active filter of the list becomes inactive, then
  // RefreshFilterState: 0; an inactive one: 0x2A04; any other handle: 0x2742.
  virtual TqbResult DeactivateFilter(hDBIFilter filter);
  // DbiGetFilterInfo: |info| (cleared first) describes |filter|, nil naming
  // the first filter of the list, with its place in the list (from 0) as
  // iFilterId: 0; nil with no filter listed leaves it cleared: 0; a handle
  // that names no filter of the list: 0x2742. |filter_id| and |sequence| are
  // not looked at.
  virtual TqbResult GetFilterInfo(hDBIFilter filter, uint16_t filter_id, uint16_t sequence,
                                  FILTERInfo& info);
  // FiltersActive() := some filter of the list is active. Does not touch the
  // last error.
  virtual void RefreshFilterState();

  // ---- Not offered by the base cursor ----
  //
  // One row per operation that needs the engine or that no cursor of this
  // layer offers: the base answers "not supported" (handle_objects.h) with
  // the call's word, with the box, or silently for GETRECORDNO and
  // SETTORECORDNO. A descendant that offers an operation replaces its row.
  // What the rows' parameters mean, for the descendants that replace them:
  //   SetToKeySpecial (mode, key_itself, fields, partial_length, key, record):
  //     positions on the record that |mode| finds for |key| (a key, or with
  //     |key_itself| false a record holding it; |fields| and |partial_length|
  //     as in CompareKeys) and fetches it into |record|.
  //   ExtractKeyPrecise (record, key, fields, partial_length): the key of
  //     |record| over |fields| and |partial_length| (0 and 0: the whole key)
  //     into |key| (up to 1024 bytes).
  //   GetBookmark, SetToBookmark: bookmarks of GetBookmarkSize() bytes.
  //   GetNativeDesc (number, engine_length, engine_type, desc): the field's
  //     FLDDesc, engine length and engine type.
  virtual TqbResult SetToKeySpecial(TqbSearchMode, bool, uint16_t, uint16_t, const uint8_t*,
                                    uint8_t*) {
    return NotSupported(TqbCallWord::kSetToKeySpecial);
  }
  virtual TqbResult ExtractKeyPrecise(const uint8_t*, uint8_t*, uint16_t, uint16_t) {
    return NotSupported(TqbCallWord::kExtractKeyPrecise);
  }
  virtual TqbResult GetBookmark(uint8_t*) { return NotSupported(TqbCallWord::kGetBookmark); }
  virtual TqbResult SetToBookmark(const uint8_t*) {
    return NotSupported(TqbCallWord::kSetBookmark);
  }
  virtual TqbResult GetNativeDesc(uint16_t, uint16_t&, uint16_t&, FLDDesc&) {
    return NotSupported(TqbCallWord::kGetNativeDesc);
  }
  virtual TqbResult SetFieldMap(uint16_t, const FLDDesc*) {
    return NotSupported(TqbCallWord::kSetFieldMap);
  }
  virtual TqbResult Reindex() { return NotSupported(TqbCallWord::kReindexTable); }
  virtual TqbResult GetSeqNo(uint32_t&) { return NotSupported(TqbCallWord::kGetSeqNo); }
  virtual TqbResult SetToSeqNo(uint32_t) { return NotSupported(TqbCallWord::kSetToSeqNo); }
  virtual TqbResult GetRecordNo(uint32_t&) { return NotSupportedSilent(TqbCallWord::kGetRecordNo); }
  virtual TqbResult SetToRecordNo(uint32_t) {
    return NotSupportedSilent(TqbCallWord::kSetToRecordNo);
  }
  virtual TqbResult SwitchToIndex(const char*, const char*, uint16_t, bool) {
    return NotSupported(TqbCallWord::kSwitchToIndex);
  }
  virtual TqbResult InsertRecord(DBILockType, const uint8_t*) {
    return NotSupported(TqbCallWord::kInsertRecord);
  }
  virtual TqbResult ModifyRecord(const uint8_t*, bool) {
    return NotSupported(TqbCallWord::kModifyRecord);
  }
  virtual TqbResult DeleteRecord(uint8_t*) { return NotSupported(TqbCallWord::kDeleteRecord); }
  virtual TqbResult UndeleteRecord() { return NotSupported(TqbCallWord::kUndeleteRecord); }
  virtual TqbResult AcqTableLock(DBILockType) { return NotSupported(TqbCallWord::kAcqTableLock); }
  virtual TqbResult RelTableLock(bool, DBILockType) {
    return NotSupported(TqbCallWord::kRelTableLock);
  }
  virtual TqbResult RelRecordLock(bool) { return NotSupported(TqbCallWord::kRelRecordLock); }
  virtual TqbResult IsRecordLocked(bool&) { return NotSupported(TqbCallWord::kIsRecordLocked); }
  virtual TqbResult OpenLockList(TBaseTable*&) { return NotSupported(TqbCallWord::kOpenLockList); }
  virtual TqbResult GetVchkDesc(uint16_t, VCHKDesc&) {
    return NotSupported(TqbCallWord::kGetVchkDesc);
  }
  virtual TqbResult GetRintDesc(uint16_t, RINTDesc*) {
    return NotSupported(TqbCallWord::kGetRintDesc);
  }
  virtual TqbResult AddIndex(const IDXDesc&) { return NotSupported(TqbCallWord::kAddIndex); }
  virtual TqbResult DeleteIndex(const char*, const char*, uint16_t) {
    return NotSupported(TqbCallWord::kDeleteIndex);
  }
  virtual TqbResult EndDelayedUpdates(TBaseTable*&) {
    return NotSupported(TqbCallWord::kEndDelayedUpdates);
  }
  virtual TqbResult ApplyDelayedUpdates(DBIDelayedUpdCmd) {
    return NotSupported(TqbCallWord::kApplyDelayedUpdates);
  }
  virtual TqbResult GetDelayedUpdates(TBaseTable*&) {
    return NotSupported(TqbCallWord::kGetDelayedUpdates);
  }
  virtual TqbResult OpenBlob(uint8_t*, uint16_t, DBIOpenMode) {
    return NotSupported(TqbCallWord::kOpenBlob);
  }
  virtual TqbResult GetBlobSize(uint8_t*, uint16_t, uint32_t&) {
    return NotSupported(TqbCallWord::kGetBlobSize);
  }
  virtual TqbResult GetBlob(uint8_t*, uint16_t, uint32_t, uint32_t, uint8_t*, uint32_t&) {
    return NotSupported(TqbCallWord::kGetBlob);
  }
  virtual TqbResult PutBlob(uint8_t*, uint16_t, uint32_t, uint32_t, const uint8_t*) {
    return NotSupported(TqbCallWord::kPutBlob);
  }
  virtual TqbResult TruncateBlob(uint8_t*, uint16_t, uint32_t) {
    return NotSupported(TqbCallWord::kTruncateBlob);
  }
  virtual TqbResult GetBlobHeading(uint8_t*, uint16_t, uint8_t*) {
    return NotSupported(TqbCallWord::kGetBlobHeading);
  }
  virtual TqbResult BeginLinkMode(TBaseTable*&) {
    return NotSupported(TqbCallWord::kBeginLinkMode);
  }
  virtual TqbResult EndLinkMode(TBaseTable*&) { return NotSupported(TqbCallWord::kEndLinkMode); }
  virtual TqbResult LinkDetail(TBaseTable*, uint16_t, const uint16_t*, const uint16_t*) {
    return NotSupported(TqbCallWord::kLinkDetail);
  }
  virtual TqbResult LinkDetailToExp(TBaseTable*, uint16_t, const char*) {
    return NotSupported(TqbCallWord::kLinkDetailToExp);
  }
  virtual TqbResult UnlinkDetail() { return NotSupported(TqbCallWord::kUnlinkDetail); }
  virtual TqbResult GetLinkStatus(TBaseTable*&, TBaseTable*&, TBaseTable*&) {
    return NotSupported(TqbCallWord::kGetLinkStatus);
  }

 protected:
  // Counts the records that GetNextRecord gives (filters applied) by
  // walking from the beginning without a lock into a record of its own,
  // and puts the cursor back: a cursor that stood on a record or a gap
  // (states 1 and 4) goes back to its bookmark and, when it got there, to
  // its state; any other keeps its state, which alone says where its next
  // fetch starts. 0 when the walk ended at the end of the table and the
  // position was put back; else the failure (count 0). Record size 0:
  // 0x2702; a bookmark that cannot be taken: its code, nothing walked
  // (without it the walk could not put the cursor back).
  TqbResult CountByWalking(uint32_t& count);

  // Takes the private buffer; last error := OpenHook().
  void Init() override;
  // CloseHook, then frees the filters, the field cache and the private
  // buffer.
  void Teardown() noexcept override;

  // What descendants set.
  void SetPositionState(TqbPositionState state) { state_ = state; }
  void SetRecordSize(uint32_t size) { record_size_ = size; }
  void SetShareMode(DBIShareMode mode) { share_mode_ = mode; }
  IDXDesc& MutableIndexDesc() { return index_desc_; }
  // The override of key field |i| (0..15) of the current index.
  TqbKeyFieldOverride& KeyFieldOverride(size_t i) { return key_overrides_[i]; }
  uint8_t* PrivateBuffer() const { return private_buffer_.get(); }
  TGraniteCollection& MutableFilterList() { return filters_; }
  void SetFiltersActive(bool active) { filters_active_ = active; }

  // True when |record| passes the cursor's filters: always while
  // FiltersActive() is false; otherwise every filter of the list, in the
  // order added, must accept it (TFilterListItem::AcceptsRecord), and the
  // first refusal answers false. An exception of a filter's callback passes
  // on. Defined in record_filters.cpp.
  virtual bool FiltersAccept(const uint8_t* record);

  // Stores |code| as the last error and returns it.
  TqbResult Done(TqbResult code) {
    SetError(code);
    return code;
  }

  // The acceptance of a record fetched into |record|: the range, then the
  // filters; a record that a filter refuses is skipped by fetching on in the
  // direction of travel until one passes or the fetch or the range ends the
  // walk with its code.
  TqbResult AcceptRecord(uint8_t* record, bool forward);

 private:
  // GetRecord in state 1.
  TqbResult ReadCurrentRecord(DBILockType lock, uint8_t* record, RECProps* props);
  // Fills |bound| for SetRange (a key bound copies the key; a record bound
  // is extracted by ActivateRange).
  void FillBound(TqbRangeBound& bound, bool key_itself, uint16_t fields, uint16_t length,
                 const uint8_t* key, bool inclusive);
  // Extracts the key of each record bound (|start_record|, |end_record|), and
  // works out the same-bounds flag.
  void ActivateRange(const uint8_t* start_record, const uint8_t* end_record);
  // The key length of the current index, at most 1024.
  size_t KeyLength() const;

  uint16_t computed_record_length_ = 0;
  uint32_t record_size_ = 0;
  uint8_t* init_record_buffer_ = nullptr;
  uint8_t* record_buffer_ = nullptr;
  TqbPositionState state_ = kqbPosClosed;
  TqbRangeBound range_start_;
  TqbRangeBound range_end_;
  bool filters_active_ = false;
  DBIOpenMode open_mode_;
  DBIShareMode share_mode_;
  std::unique_ptr<uint8_t[]> private_buffer_;
  IDXDesc index_desc_{};
  TqbKeyFieldOverride key_overrides_[DBIMAXFLDSINKEY] = {};
  bool listing_indexes_ = false;
  TGraniteCollection field_cache_;
  TGraniteCollection filters_;
  bool same_bounds_ = false;
  bool reread_ = false;
  std::string table_name_;
  std::string full_name_;
};

// Puts |cursor|'s record buffer back when it leaves scope, so that no
// temporary buffer stays behind as the record buffer.
class TqbRecordBufferScope {
 public:
  explicit TqbRecordBufferScope(TBaseTable& cursor)
      : cursor_(cursor), saved_(cursor.GetRecordBuffer()) {}
  ~TqbRecordBufferScope() { cursor_.SetRecordBuffer(saved_); }
  TqbRecordBufferScope(const TqbRecordBufferScope&) = delete;
  TqbRecordBufferScope& operator=(const TqbRecordBufferScope&) = delete;

 private:
  TBaseTable& cursor_;
  uint8_t* saved_;
};

#endif  // QB_CLIENT_BASE_CURSOR_H_
