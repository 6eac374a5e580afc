// A cursor over rows kept in memory, for the tests of everything built on
// the base cursor (positions, ranges, field cache, filters, cached updates,
// databases).
//
// TFakeCursor replaces exactly the operations that the base cursor leaves to
// a descendant, the way the client cursor does, so that the base cursor's own
// algorithms run unchanged over it:
//   - rows: records of the fake's layout (its fields back to back from offset
//     0, a null bitmap behind them, bit set for null), each with an id from 1
//     in the order added; Open sets the record size;
//   - order: the rows sorted by the current index's key (the key fields'
//     bytes back to back at their engine lengths, compared by the base
//     cursor's CompareKeys), rows of equal keys by id; with no key fields, by
//     id;
//   - position: on a row, or in the gap before the n-th row of that order
//     (before the first, after the last, where a deleted row stood);
//   - bookmarks: the row id (4 bytes, little-endian) followed by the row's
//     key; BookmarkKey is the part after the id;
//   - locks: each lock taken or released is recorded; rows marked as locked
//     by another user refuse locked reads, changes and deletes with 0x2801;
//   - field values: the engine bytes converted to BDE form for a Boolean
//     (1 byte -> 16-bit), a 1-byte integer (-> 16-bit) and a 4-byte float
//     (-> 64-bit), so a value can be wider than the field's iLen;
//   - index descriptions: the current one (settable) and a list for
//     GetIndexDesc (sequence 0: the current index, except while
//     GetIndexDescs lists them);
//   - cursor properties: the base fill, with iRecSize the null bitmap's
//     offset and iRecBufSize the whole record, as the client cursor gives
//     them;
//   - faults: any replaced operation can be made to answer a code, at once or
//     after a number of successful calls; every call is counted;
//   - filters: the cursor's own filters work as in every cursor; a predicate
//     can refuse records besides them.
#ifndef QB_TESTS_CLIENT_FAKE_CURSOR_H_
#define QB_TESTS_CLIENT_FAKE_CURSOR_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/base_cursor.h"

// A field of a fake table.
struct TFakeField {
  std::string name;
  uint16_t bde_type;    // fld... type of its FLDDesc
  uint8_t engine_type;  // qbfld... type
  uint16_t length;      // engine length (the FLDDesc's iLen)
};

struct TFakeCursorOptions {
  DBIOpenMode open_mode = dbiREADWRITE;
  DBIShareMode share_mode = dbiOPENSHARED;
  TqbResult open_hook_result = kqbResSuccess;  // OpenHook's answer
  uint32_t private_buffer_size = 0;
  // When given, receives "OpenHook" and "CloseHook" as they run (the log
  // outlives the cursor).
  std::vector<std::string>* hook_log = nullptr;
};

class TFakeCursor : public TBaseTable {
 public:
  TFakeCursor(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
              const char* table_name, std::vector<TFakeField> fields,
              TFakeCursorOptions options = {});

  // ---- Layout and rows ----

  // The layout's record size (fields and null bitmap).
  uint32_t LayoutSize() const { return layout_size_; }
  // A record of the layout: every byte 0, every field null.
  std::vector<uint8_t> NewRecord() const;
  // Writes the first min(sizeof value, length) bytes of |value| into field
  // |field| (from 1) and clears its null bit.
  template <class T>
  void Put(std::vector<uint8_t>& record, uint16_t field, const T& value) const {
    PutBytes(record.data(), field, &value, sizeof value);
  }
  void PutBytes(uint8_t* record, uint16_t field, const void* bytes, size_t n) const;
  // The field's engine bytes read as a T (zero-extended).
  template <class T>
  T Get(const uint8_t* record, uint16_t field) const {
    T value{};
    std::memcpy(&value, record + offsets_[field - 1],
                std::min(sizeof value, size_t{fields_[field - 1].length}));
    return value;
  }
  bool IsNull(const uint8_t* record, uint16_t field) const;
  // A record with the field values given in field order (integers of up to 8
  // bytes), as Put would write them.
  std::vector<uint8_t> RecordOf(std::vector<int64_t> values) const;
  // Adds a row; answers its id.
  uint32_t AddRow(const std::vector<uint8_t>& record);
  size_t RowCount() const { return rows_.size(); }
  // The data of row |id|; empty when there is none.
  std::vector<uint8_t> RowData(uint32_t id) const;
  // The data of every row, in the order the rows were added.
  std::vector<std::vector<uint8_t>> RowsAsAdded() const;
  // The ids in the current order.
  std::vector<uint32_t> OrderedIds();
  // Caches every field's item, as the client cursor does when it opens.
  void CacheAllFields();

  // ---- Index, bookmarks, position ----

  // Makes |fields| the key of the current index (key length: their engine
  // lengths added up).
  void UseKey(const std::vector<uint16_t>& fields);
  // Adds an index description for GetIndexDesc (sequence = its place + 1).
  void DefineIndex(const char* name, const std::vector<uint16_t>& fields);
  using TBaseTable::KeyFieldOverride;
  using TBaseTable::MutableIndexDesc;
  using TBaseTable::PrivateBuffer;
  using TBaseTable::SetPositionState;
  using TBaseTable::SetRecordSize;
  // 0: 4 + the key length.
  void ForceBookmarkSize(uint32_t size) { bookmark_size_ = size; }
  // Stands on row |id| (state 1).
  void StandOn(uint32_t id);
  // The row the fake stands on; 0 in a gap.
  uint32_t CurrentId() const { return current_id_; }

  // ---- Locks ----

  // Locks held by this cursor: row id -> BDE lock type.
  const std::map<uint32_t, DBILockType>& Locks() const { return locks_; }
  // "lock <id> <type>" and "unlock <id>", in order.
  const std::vector<std::string>& LockLog() const { return lock_log_; }
  void LockByOther(uint32_t id) { other_locks_[id] = true; }
  void ReleaseByOther(uint32_t id) { other_locks_.erase(id); }

  // ---- Calls, faults, filters, opens ----

  // The number of calls of a replaced operation, by name ("FetchNext").
  int Calls(const std::string& operation) const;
  // |operation| answers |code| after |after| more successful calls.
  void Fail(const std::string& operation, TqbResult code, int after = 0);
  void Heal(const std::string& operation) { faults_.erase(operation); }
  // A record predicate asked before the cursor's own filters (nil: every
  // record passes it).
  void SetFilter(std::function<bool(const uint8_t*)> filter) { filter_ = std::move(filter); }
  // The share mode of every Open, in order.
  const std::vector<DBIShareMode>& Opens() const { return opens_; }

  // ---- The replaced operations ----

  uint32_t PrivateBufferSize() const override { return options_.private_buffer_size; }
  uint32_t GetBookmarkSize() const override;
  TqbResult OpenHook() override;
  TqbResult CloseHook() override;
  TqbResult Open() override;
  TqbResult Close() override;
  TqbResult GetFirst() override;
  TqbResult GetLast() override;
  TqbResult FetchNext() override;
  TqbResult FetchPrior() override;
  TqbResult GetBookmark(uint8_t* bookmark) override;
  TqbResult SetToBookmark(const uint8_t* bookmark) override;
  TqbResult GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                DBILockType lock) override;
  const uint8_t* BookmarkKey(const uint8_t* bookmark) const override;
  TqbResult GetRecProps(RECProps* props) override;
  TqbResult RelRecordLock(bool all) override;
  TqbResult ExtractKeyPrecise(const uint8_t* record, uint8_t* key, uint16_t fields,
                              uint16_t partial_length) override;
  TqbResult SetToKeySpecial(TqbSearchMode mode, bool key_itself, uint16_t fields,
                            uint16_t partial_length, const uint8_t* key, uint8_t* record) override;
  TqbResult InsertRecord(DBILockType lock, const uint8_t* record) override;
  TqbResult ModifyRecord(const uint8_t* record, bool release_lock) override;
  TqbResult DeleteRecord(uint8_t* record) override;
  TqbResult GetNativeDesc(uint16_t number, uint16_t& engine_length, uint16_t& engine_type,
                          FLDDesc& desc) override;
  TqbResult GetField(const TFieldCacheItem* item, const uint8_t* record, void* destination,
                     bool& blank) override;
  TqbResult PutField(const TFieldCacheItem* item, uint8_t* record, const void* source) override;
  TqbResult GetIndexDesc(uint16_t sequence, IDXDesc& desc) override;
  TqbResult GetCursorProps(CURProps& props) override;

 protected:
  bool FiltersAccept(const uint8_t* record) override;

 private:
  struct Row {
    uint32_t id;
    std::vector<uint8_t> data;
  };
  struct Fault {
    TqbResult code;
    int after;
  };

  // Counts the call and answers the fault's code when one is due, else 0.
  TqbResult Enter(const char* operation);
  // The key of a row's data.
  std::vector<uint8_t> KeyOf(const uint8_t* data);
  size_t KeyLen() const { return CurrentIndexDesc().iKeyLen; }
  // The rows in the current order.
  std::vector<Row*> Order();
  Row* Find(uint32_t id);
  // The place of the current row in |order|; -1 in a gap.
  int64_t PlaceOfCurrent(const std::vector<Row*>& order) const;
  // Stands on |row| and copies it into |record| (nil: nowhere).
  void Land(const Row& row, uint8_t* record);
  // Takes a lock of |lock| on |id|: 0, or 0x2801 when another user holds it.
  TqbResult TakeLock(uint32_t id, DBILockType lock);
  void ReleaseLock(uint32_t id);
  IDXDesc DescOf(const char* name, const std::vector<uint16_t>& fields) const;

  std::vector<TFakeField> fields_;
  std::vector<uint16_t> offsets_;
  uint32_t null_offset_ = 0;
  uint32_t layout_size_ = 0;
  TFakeCursorOptions options_;
  std::vector<Row> rows_;
  uint32_t next_id_ = 1;
  uint32_t current_id_ = 0;
  size_t gap_ = 0;
  uint32_t bookmark_size_ = 0;
  std::vector<IDXDesc> indexes_;
  std::map<uint32_t, DBILockType> locks_;
  std::map<uint32_t, bool> other_locks_;
  std::vector<std::string> lock_log_;
  std::map<std::string, int> calls_;
  std::map<std::string, Fault> faults_;
  std::function<bool(const uint8_t*)> filter_;
  std::vector<DBIShareMode> opens_;
};

// The fields of the tests' usual table: an INT32 key "KEY", an INT16 "SMALL"
// and a 10-byte ZSTRING "NAME".
std::vector<TFakeField> qbFakeKeyedFields();

// An open fake "CARDS" of qbFakeKeyedFields() keyed on KEY, with one row per
// key in |keys| (SMALL the key / 10, NAME null), listed in no collection.
TGraniteOwned<TFakeCursor> qbOpenKeyedFake(const std::vector<int32_t>& keys,
                                           TFakeCursorOptions options = {});

#endif  // QB_TESTS_CLIENT_FAKE_CURSOR_H_
