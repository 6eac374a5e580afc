// The cached-updates cursor: a cursor whose record changes wait in memory.
//
// BeginDelayedUpdates of any cursor (base_cursor.h) wraps it in a
// TBaseCacheTable and hands that to the caller in its place. Reading still
// goes to the wrapped cursor (the base cursor), but inserts, modifies and
// deletes become pending changes of a memory table (memory_table.h). Every
// record the cursor fetches is overlaid with its pending change and shown or
// skipped by the kinds of change the display option names (property 3);
// property 4 shows changed records with the base cursor's values instead,
// and property 5 counts the pending changes. ApplyDelayedUpdates writes the
// changes to the base cursor (prepare), forgets those that were written
// (commit) or discards them (cancel, cancel current); EndDelayedUpdates hands
// the base cursor back, where it stood, and discards what is still pending.
// Pending inserts exist only in the memory table: the cursor reaches them
// once they have been applied.
//
// Every other operation is the base cursor's, called with the same arguments
// and its answer kept as this cursor's last error. The base cursor is not
// owned: it stays open, and once it has been freed (its handle closed) every
// operation that needs it answers 0x2706.
//
// Locks. A record that the display option hides after a locked read is
// released again, so no lock stays on a record the caller never received.
//
// Creation (BeginDelayedUpdates): the cursor takes the base cursor's owner,
// owning collection, table name and modes; OpenHook reads the base cursor's
// properties and field descriptors and makes the memory table. A creation
// that fails, OpenHook included, frees whatever it made and leaves the
// caller's cursor variable holding the base cursor.
//
// Used from the client's one thread.
#ifndef QB_CLIENT_CACHED_CURSOR_H_
#define QB_CLIENT_CACHED_CURSOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/base_cursor.h"
#include "client/bde_types.h"
#include "client/memory_table.h"
#include "foundation/result_codes.h"

class TBaseCacheTable : public TBaseTable {
 public:
  // A cached cursor over |base| with |base|'s owner and owning collection,
  // |table_name| and the given modes; display option 11, show-old flag off.
  TBaseCacheTable(TqbCreateKey key, TBaseTable* base, const char* table_name, DBIOpenMode open_mode,
                  DBIShareMode share_mode);

  // The base cursor while it lives, else nil.
  TBaseTable* BaseCursor() const { return base_.Get(); }
  // The memory table, or nil.
  TMemTable* Changes() const { return static_cast<TMemTable*>(changes_.Get()); }
  uint8_t DisplayOption() const { return display_; }
  bool ShowOldRecord() const { return show_old_; }

  // ---- Own behaviour ----

  // Properties 3 (display option, 1 byte), 4 (show-old flag, 1 byte) and 5
  // (pending changes, 4 bytes); a nil |value| or a |max_length| below the
  // value's size answers 0x2702. Any other property is the base cursor's.
  // Not stored as the last error.
  TqbResult GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) override;
  // 3: display option := the low byte of |value|; 4: show-old := |value| is
  // not 0: 0. Any other property (5 included) is the base cursor's.
  TqbResult SetProp(uint32_t prop, uint32_t value) override;
  TqbResult ValidateProp(uint32_t prop, uint32_t value) override;
  // OpenHook: the base cursor's properties and field descriptors, then the
  // memory table; either read's failure is the result and nothing is made.
  // CloseHook frees the memory table with every pending change.
  TqbResult OpenHook() override;
  TqbResult CloseHook() override;
  // The base cursor's first or last record in range into the record buffer;
  // a record that is not shown moves on by GetNextRecord or GetPriorRecord.
  TqbResult GetFirstInRange() override;
  TqbResult GetLastInRange() override;
  // The base cursor's next or prior record, repeated until one is shown
  // (OverlayPending) or the base cursor fails (its code).
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  TqbResult GetPriorRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  // The base cursor's current record, overlaid; one that is not shown:
  // 0x2205.
  TqbResult GetRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  // A pending modify or delete of the base cursor's current record (its
  // bookmark); a bookmark that cannot be taken: its code. Nothing reaches
  // the base cursor.
  TqbResult ModifyRecord(const uint8_t* record, bool release_lock) override;
  TqbResult DeleteRecord(uint8_t* record) override;
  // A pending insert in the memory table.
  TqbResult InsertRecord(DBILockType lock, const uint8_t* record) override;
  TqbResult AppendRecord(const uint8_t* record) override;
  // 0x3001, silently.
  TqbResult SwitchToIndex(const char* index_name, const char* tag_name, uint16_t index_id,
                          bool current_record) override;
  TqbResult BeginDelayedUpdates(TBaseTable*& cursor) override;
  // |cursor| := the base cursor (nil when it has gone: 0x2706), and this
  // cursor is freed with its pending changes: 0. Nothing of this cursor is
  // used afterwards.
  TqbResult EndDelayedUpdates(TBaseTable*& cursor) override;
  // 0 commit: the applied changes are forgotten; 1 cancel: every change is
  // discarded (0); 2 cancel current: the change of the base cursor's current
  // record, if any, is discarded (0 when there is none); 3 prepare: every
  // change not yet applied is written (the first failure, else 0); any other
  // command 0x2702.
  TqbResult ApplyDelayedUpdates(DBIDelayedUpdCmd command) override;
  // |changes| := the memory table: 0; none: nil and 0x2702.
  TqbResult GetDelayedUpdates(TBaseTable*& changes) override;

  // After a fetch of the base cursor: whether the record is shown; a shown
  // record with a pending change gets the change's image in |record| (unless
  // the show-old flag is set) and the change's properties in |props|; one
  // without a change zeroed |props|. Either may be nil.
  virtual bool OverlayPending(uint8_t* record, RECProps* props);

  // ---- The base cursor's ----

  std::string GetTableName() const override;
  void SetTableName(const char* name) override;
  std::string GetFullName() const override;
  void SetFullName(const char* name) override;
  uint32_t GetRecordSize() const override;
  uint32_t GetBookmarkSize() const override;
  bool FindCachedField(uint16_t number, TFieldCacheItem*& item) const override;
  TqbResult DropCachedField(uint16_t number) override;
  TqbResult AddCachedField(TGraniteOwned<TFieldCacheItem> item) override;
  TqbResult GetFieldCacheItem(uint16_t number, TFieldCacheItem*& item) override;
  TqbResult FindFieldDescAt(uint16_t position, uint16_t length, FLDDesc& desc) override;
  TqbResult GetRecordLayout(uint16_t& fields, uint16_t& record_length) override;
  TqbResult GetFieldDescs(FLDDesc* descs) override;
  TqbResult CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t fields,
                        uint16_t partial_length, int16_t& result) override;
  TqbResult GetFieldByNumber(uint16_t number, const uint8_t* record, void* destination,
                             bool& blank) override;
  TqbResult PutFieldByNumber(uint16_t number, uint8_t* record, const void* source) override;
  TqbResult GetFieldBlank(uint16_t number, const uint8_t* record, bool& blank) override;
  TqbResult GetField(const TFieldCacheItem* item, const uint8_t* record, void* destination,
                     bool& blank) override;
  TqbResult PutField(const TFieldCacheItem* item, uint8_t* record, const void* source) override;
  TqbResult GetNativeDesc(uint16_t number, uint16_t& engine_length, uint16_t& engine_type,
                          FLDDesc& desc) override;
  TqbResult SetFieldMap(uint16_t fields, const FLDDesc* descs) override;
  TqbResult Open() override;
  TqbResult Close() override;
  TqbResult Clone(bool read_only, TBaseTable*& clone) override;
  TqbResult OpenIndex(const char* index_name, const char* tag_name, uint16_t index_id) override;
  TqbResult CloseIndex(const char* index_name, const char* tag_name, uint16_t index_id) override;
  TqbResult MakePermanent(const char* name) override;
  TqbResult SetListOption(int32_t option) override;
  void NoteLockType(DBILockType lock) override;
  TqbResult ReservedA() override;
  TqbResult ReservedB() override;
  TqbResult GetLdObj(void*& locale) override;
  TqbResult GetFirst() override;
  TqbResult GetLast() override;
  TqbResult FetchNext() override;
  TqbResult FetchPrior() override;
  TqbSearchMode RangeSearchMode(bool inclusive, bool is_start) const override;
  TqbResult SetToKeySpecial(TqbSearchMode mode, bool key_itself, uint16_t fields,
                            uint16_t partial_length, const uint8_t* key, uint8_t* record) override;
  TqbResult ExtractKeyPrecise(const uint8_t* record, uint8_t* key, uint16_t fields,
                              uint16_t partial_length) override;
  TqbResult ExtractKey(const uint8_t* record, uint8_t* key) override;
  TqbResult SetToBegin() override;
  TqbResult SetToEnd() override;
  TqbResult GetRecProps(RECProps* props) override;
  TqbResult GetBookmark(uint8_t* bookmark) override;
  TqbResult SetToBookmark(const uint8_t* bookmark) override;
  TqbResult GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                DBILockType lock) override;
  TqbResult CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                             int32_t& result) override;
  TqbResult GetRecordForKey(bool direct_key, uint16_t fields, uint16_t partial_length,
                            const uint8_t* key, uint8_t* record) override;
  TqbResult GetSeqNo(uint32_t& sequence) override;
  TqbResult SetToSeqNo(uint32_t sequence) override;
  TqbResult SetToRecordNo(uint32_t number) override;
  TqbResult ForceReread() override;
  TqbResult ForceRecordReread(uint8_t* record) override;
  TqbResult SetRange(bool key_itself, uint16_t fields1, uint16_t length1, const uint8_t* key1,
                     bool inclusive1, uint16_t fields2, uint16_t length2, const uint8_t* key2,
                     bool inclusive2) override;
  TqbResult ResetRange() override;
  TqbResult SetToKey(DBISearchCond condition, bool direct, uint16_t fields, uint16_t partial_length,
                     const uint8_t* key) override;
  uint16_t GetCurrentIndexNumber() const override;
  TqbResult ReadBlock(uint32_t count, uint8_t* buffer) override;
  TqbResult WriteBlock(uint32_t count, const uint8_t* buffer) override;
  TqbResult InitRecord(uint8_t* record) override;
  TqbResult UndeleteRecord() override;
  TqbResult AcqTableLock(DBILockType lock) override;
  TqbResult RelTableLock(bool all, DBILockType lock) override;
  TqbResult RelRecordLock(bool all) override;
  TqbResult IsRecordLocked(bool& locked) override;
  TqbResult OpenLockList(TBaseTable*& list) override;
  TqbResult IsTableLocked(DBILockType lock, uint16_t& locks) override;
  TqbResult IsTableShared(bool& shared) override;
  TqbResult GetCursorProps(CURProps& props) override;
  TqbResult GetVchkDesc(uint16_t sequence, VCHKDesc& desc) override;
  TqbResult GetRintDesc(uint16_t sequence, RINTDesc* desc) override;
  TqbResult CountRecords(uint32_t& count) override;
  TqbResult GetRecordCount(uint32_t& count) override;
  TqbResult GetIndexDescs(IDXDesc* descs) override;
  TqbResult GetIndexDesc(uint16_t sequence, IDXDesc& desc) override;
  TqbResult GetIndexForField(uint16_t field, bool flag, IDXDesc& desc) override;
  TqbResult GetIndexSeqNo(const char* index_name, const char* tag_name, uint16_t index_id,
                          uint16_t& sequence) override;
  TqbResult AddIndex(const IDXDesc& desc) override;
  TqbResult DeleteIndex(const char* index_name, const char* tag_name, uint16_t index_id) override;
  TqbResult EmptyTable() override;
  TqbResult OpenBlob(uint8_t* record, uint16_t field, DBIOpenMode mode) override;
  TqbResult GetBlobSize(uint8_t* record, uint16_t field, uint32_t& size) override;
  TqbResult GetBlob(uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                    uint8_t* destination, uint32_t& read) override;
  TqbResult PutBlob(uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                    const uint8_t* source) override;
  TqbResult TruncateBlob(uint8_t* record, uint16_t field, uint32_t length) override;
  TqbResult FreeBlob(uint8_t* record, uint16_t field) override;
  TqbResult GetBlobHeading(uint8_t* record, uint16_t field, uint8_t* destination) override;
  TqbResult AddFilter(uint32_t client_data, uint16_t priority, bool can_abort,
                      const uint8_t* expression, pfGENFilter callback, hDBIFilter& filter) override;
  TqbResult DropFilter(hDBIFilter filter) override;
  TqbResult ActivateFilter(hDBIFilter filter) override;
  TqbResult DeactivateFilter(hDBIFilter filter) override;
  TqbResult GetFilterInfo(hDBIFilter filter, uint16_t filter_id, uint16_t sequence,
                          FILTERInfo& info) override;

 private:
  // Runs |call| on the live base cursor and keeps its answer as the last
  // error; a base cursor that has gone answers 0x2706.
  template <class Call>
  TqbResult OnBase(Call&& call);
  // The base cursor's bookmark of its current record into the bookmark
  // buffer: 0, or the failure.
  TqbResult TakeBaseBookmark(TBaseTable& base);
  // After a fetch that |lock| locked: releases the lock of a record that is
  // not shown.
  void ReleaseHidden(TBaseTable& base, DBILockType lock);

  TqbCursorRef base_;
  TqbCursorRef changes_;
  uint8_t display_ = kqbShowDefault;
  bool show_old_ = false;
  std::unique_ptr<uint8_t[]> bookmark_buffer_;
};

#endif  // QB_CLIENT_CACHED_CURSOR_H_
