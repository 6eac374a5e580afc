/*
 * Implements a table cursor over a vector of rows, working out the row order afresh for operations
 * that depend on it. Most replaced operations first pass through Enter, which counts the call and
 * may answer a planted fault before anything changes. The position is shared state: current_id_
 * names the row stood on, and gap_ counts only when that id matches no row. Moves and searches
 * sort with Order, pick a place and finish in Land, which sets the id and copies the record.
 * Fields, index and rows are set up first, then Open sets the record size and puts the position
 * before the first row.
 */
#include "tests/client/fake_cursor.h"

#include <algorithm>

#include "foundation/low_level.h"

namespace {

// The BDE width of a field's value when it exceeds the field's bytes.
size_t BdeWidth(const FLDDesc& desc) {
  // Booleans and 16-bit integers take 2 bytes in BDE form and floats 8, even when the engine
  // stores them in 1 or 4.
  switch (desc.iFldType) {
    case fldBOOL:
    case fldINT16:
    case fldUINT16:
      return 2;
    case fldFLOAT:
      return 8;
    default:
      return desc.iLen;
  }
}

}  // namespace

std::vector<TFakeField> qbFakeKeyedFields() {
  return {{"KEY", fldINT32, qbfldInt32, 4},
          {"SMALL", fldINT16, qbfldInt16, 2},
          {"NAME", fldZSTRING, qbfldZStr, 10}};
}

TGraniteOwned<TFakeCursor> qbOpenKeyedFake(const std::vector<int32_t>& keys,
                                           TFakeCursorOptions options) {
  TGraniteOwned<TFakeCursor> fake(
      qbCreate<TFakeCursor>(nullptr, nullptr, "CARDS", qbFakeKeyedFields(), options));
  fake->UseKey({1});
  // Only two values are given, so the third field stays null: key 25 makes a row with KEY 25,
  // SMALL 2 and NAME null. Ids follow the order of the list, not of the keys.
  for (int32_t key : keys) fake->AddRow(fake->RecordOf({key, key / 10}));
  fake->Open();
  return fake;
}

TFakeCursor::TFakeCursor(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
                         const char* table_name, std::vector<TFakeField> fields,
                         TFakeCursorOptions options)
    : TBaseTable(key, owner, collection, table_name, options.open_mode, options.share_mode),
      fields_(std::move(fields)),
      options_(options) {
  // Fields are packed without padding and the bitmap takes one bit per field, rounded up to whole
  // bytes. The usual three fields of 4, 2 and 10 bytes get offsets 0, 4 and 6, a bitmap at 16 and
  // a layout of 16 + (3 + 7) / 8 = 17 bytes.
  uint32_t offset = 0;
  for (const TFakeField& f : fields_) {
    offsets_.push_back(static_cast<uint16_t>(offset));
    offset += f.length;
  }
  null_offset_ = offset;
  layout_size_ = offset + static_cast<uint32_t>((fields_.size() + 7) / 8);
}

// ---- Layout and rows --------------------------------------------------------

std::vector<uint8_t> TFakeCursor::NewRecord() const {
  std::vector<uint8_t> record(layout_size_);
  for (size_t i = 0; i < fields_.size(); ++i) qbBitOn(record.data() + null_offset_, i);
  return record;
}

void TFakeCursor::PutBytes(uint8_t* record, uint16_t field, const void* bytes, size_t n) const {
  const size_t length = fields_[field - 1].length;
  // Clearing the field first keeps old bytes from showing behind a shorter value: 3 bytes put into
  // a 10-byte field leave 7 zeros. Longer values are cut at the field's length.
  std::memset(record + offsets_[field - 1], 0, length);
  std::memcpy(record + offsets_[field - 1], bytes, std::min(n, length));
  qbBitOff(record + null_offset_, field - 1u);
}

bool TFakeCursor::IsNull(const uint8_t* record, uint16_t field) const {
  return qbBitIsOn(record + null_offset_, field - 1u);
}

std::vector<uint8_t> TFakeCursor::RecordOf(std::vector<int64_t> values) const {
  std::vector<uint8_t> record = NewRecord();
  // Values beyond the last field are ignored, and fields without a value stay null. Each value is
  // put as 8 bytes, so a 2-byte field keeps the first two, which hold the low part on a
  // little-endian machine.
  for (size_t i = 0; i < values.size() && i < fields_.size(); ++i) {
    Put(record, static_cast<uint16_t>(i + 1), values[i]);
  }
  return record;
}

uint32_t TFakeCursor::AddRow(const std::vector<uint8_t>& record) {
  rows_.push_back(Row{next_id_, record});
  // Every stored row is brought to the full layout size, because Land and ModifyRecord copy that
  // many bytes without looking at the vector's length.
  rows_.back().data.resize(layout_size_);
  // Ids only go up and are not given out again after a delete, so an old bookmark cannot find a
  // newer row.
  return next_id_++;
}

std::vector<uint8_t> TFakeCursor::RowData(uint32_t id) const {
  for (const Row& row : rows_) {
    if (row.id == id) return row.data;
  }
  return {};
}

std::vector<std::vector<uint8_t>> TFakeCursor::RowsAsAdded() const {
  std::vector<std::vector<uint8_t>> data;
  for (const Row& row : rows_) data.push_back(row.data);
  return data;
}

std::vector<uint32_t> TFakeCursor::OrderedIds() {
  std::vector<uint32_t> ids;
  for (const Row* row : Order()) ids.push_back(row->id);
  return ids;
}

void TFakeCursor::CacheAllFields() {
  TFieldCacheItem* item = nullptr;
  // The call is made for its effect on the base cursor's field cache; the item it hands back is
  // not used.
  for (size_t n = 1; n <= fields_.size(); ++n) GetFieldCacheItem(static_cast<uint16_t>(n), item);
}

// ---- Index, bookmarks, position ---------------------------------------------

IDXDesc TFakeCursor::DescOf(const char* name, const std::vector<uint16_t>& fields) const {
  IDXDesc desc{};
  std::strncpy(desc.szName, name, DBIMAXNAMELEN);
  desc.iFldsInKey = static_cast<uint16_t>(fields.size());
  for (size_t i = 0; i < fields.size() && i < DBIMAXFLDSINKEY; ++i) {
    desc.aiKeyFld[i] = fields[i];
    // The key length adds up the fields actually stored in the description: KEY and SMALL together
    // give 4 + 2 = 6.
    desc.iKeyLen = static_cast<uint16_t>(desc.iKeyLen + fields_[fields[i] - 1].length);
  }
  return desc;
}

void TFakeCursor::UseKey(const std::vector<uint16_t>& fields) {
  MutableIndexDesc() = DescOf("CURRENT", fields);
}

void TFakeCursor::DefineIndex(const char* name, const std::vector<uint16_t>& fields) {
  indexes_.push_back(DescOf(name, fields));
}

// Neither checks the id nor loads the record buffer. An id without a row makes later moves start
// from gap_.
void TFakeCursor::StandOn(uint32_t id) {
  current_id_ = id;
  SetPositionState(kqbPosOnRecord);
}

std::vector<uint8_t> TFakeCursor::KeyOf(const uint8_t* data) {
  std::vector<uint8_t> key;
  const IDXDesc& desc = CurrentIndexDesc();
  for (size_t i = 0; i < desc.iFldsInKey && i < DBIMAXFLDSINKEY; ++i) {
    const uint16_t field = desc.aiKeyFld[i];
    key.insert(key.end(), data + offsets_[field - 1],
               data + offsets_[field - 1] + fields_[field - 1].length);
  }
  return key;
}

// Answers pointers into rows_, so the list must not be used after a row is added or erased.
std::vector<TFakeCursor::Row*> TFakeCursor::Order() {
  std::vector<Row*> order;
  for (Row& row : rows_) order.push_back(&row);
  if (CurrentIndexDesc().iFldsInKey == 0) return order;
  // Comparing keys may touch the cursor's error, so the earlier one is put back; merely looking at
  // the order, as OrderedIds does, then leaves LastError alone.
  const TqbResult saved = LastError();
  // A stable sort keeps rows of equal keys in the order of rows_, which is id order because rows
  // are appended with rising ids.
  std::stable_sort(order.begin(), order.end(), [this](Row* a, Row* b) {
    const std::vector<uint8_t> ka = KeyOf(a->data.data());
    const std::vector<uint8_t> kb = KeyOf(b->data.data());
    int16_t c = 0;
    CompareKeys(ka.data(), kb.data(), 0, 0, c);
    return c < 0;
  });
  SetError(saved);
  return order;
}

TFakeCursor::Row* TFakeCursor::Find(uint32_t id) {
  for (Row& row : rows_) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

int64_t TFakeCursor::PlaceOfCurrent(const std::vector<Row*>& order) const {
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i]->id == current_id_) return static_cast<int64_t>(i);
  }
  // Ids start at 1, so a current id of 0 matches no row and ends here.
  return -1;
}

void TFakeCursor::Land(const Row& row, uint8_t* record) {
  // gap_ is left as it is, since it is not read while the current row exists. The position state
  // is also left to the caller.
  current_id_ = row.id;
  if (record != nullptr) std::memcpy(record, row.data.data(), layout_size_);
}

// ---- Locks ------------------------------------------------------------------

TqbResult TFakeCursor::TakeLock(uint32_t id, DBILockType lock) {
  if (other_locks_.count(id) != 0) return kqbResRecordLocked;
  // A row has one entry, so locking it again replaces the type, yet both requests appear in the
  // log.
  locks_[id] = lock;
  lock_log_.push_back("lock " + std::to_string(id) + " " + std::to_string(lock));
  return kqbResSuccess;
}

void TFakeCursor::ReleaseLock(uint32_t id) {
  if (locks_.erase(id) != 0) lock_log_.push_back("unlock " + std::to_string(id));
}

// ---- Calls and faults -------------------------------------------------------

int TFakeCursor::Calls(const std::string& operation) const {
  const auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

void TFakeCursor::Fail(const std::string& operation, TqbResult code, int after) {
  faults_[operation] = Fault{code, after};
}

TqbResult TFakeCursor::Enter(const char* operation) {
  ++calls_[operation];
  const auto found = faults_.find(operation);
  if (found == faults_.end()) return kqbResSuccess;
  // With an after of 2, two calls succeed and the third gets the code. The fault then stays in
  // force for later calls until Heal removes it.
  if (found->second.after > 0) {
    --found->second.after;
    return kqbResSuccess;
  }
  return found->second.code;
}

bool TFakeCursor::FiltersAccept(const uint8_t* record) {
  // Counted here directly because the answer is a bool, not a result code. A record refused by the
  // predicate does not reach the base cursor's filters.
  ++calls_["FiltersAccept"];
  if (filter_ && !filter_(record)) return false;
  return TBaseTable::FiltersAccept(record);
}

// ---- The replaced operations ------------------------------------------------

uint32_t TFakeCursor::GetBookmarkSize() const {
  return bookmark_size_ != 0 ? bookmark_size_ : static_cast<uint32_t>(4 + KeyLen());
}

TqbResult TFakeCursor::OpenHook() {
  if (options_.hook_log != nullptr) options_.hook_log->push_back("OpenHook");
  return options_.open_hook_result;
}

TqbResult TFakeCursor::CloseHook() {
  if (options_.hook_log != nullptr) options_.hook_log->push_back("CloseHook");
  return kqbResSuccess;
}

TqbResult TFakeCursor::Open() {
  if (const TqbResult f = Enter("Open")) return Done(f);
  // Only opens that get past a planted fault are noted. Rows and locks are kept; the position
  // alone starts over, in gap 0, so the first FetchNext gives the first row.
  opens_.push_back(ShareMode());
  SetRecordSize(layout_size_);
  current_id_ = 0;
  gap_ = 0;
  SetPositionState(kqbPosOpen);
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::Close() {
  Enter("Close");
  return TBaseTable::Close();
}

TqbResult TFakeCursor::GetFirst() {
  if (const TqbResult f = Enter("GetFirst")) return Done(f);
  const std::vector<Row*> order = Order();
  if (order.empty()) {
    current_id_ = 0;
    gap_ = 0;
    return Done(kqbResEndOfTable);
  }
  Land(*order.front(), GetRecordBuffer());
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetLast() {
  if (const TqbResult f = Enter("GetLast")) return Done(f);
  const std::vector<Row*> order = Order();
  if (order.empty()) {
    current_id_ = 0;
    gap_ = 0;
    return Done(kqbResBeginOfTable);
  }
  Land(*order.back(), GetRecordBuffer());
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::FetchNext() {
  if (const TqbResult f = Enter("FetchNext")) return Done(f);
  const std::vector<Row*> order = Order();
  const int64_t place = PlaceOfCurrent(order);
  // From a row the next place is one further; from a gap it is the gap itself, because the gap
  // lies before the row of that number. With three rows and the middle one deleted, gap_ is 1 and
  // place 1 now holds the former third row.
  const size_t next = place >= 0 ? static_cast<size_t>(place) + 1 : gap_;
  if (next >= order.size()) {
    current_id_ = 0;
    // The gap behind the last row lets FetchPrior return to that row, while another FetchNext
    // answers the end again.
    gap_ = order.size();
    return Done(kqbResEndOfTable);
  }
  Land(*order[next], GetRecordBuffer());
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::FetchPrior() {
  if (const TqbResult f = Enter("FetchPrior")) return Done(f);
  const std::vector<Row*> order = Order();
  const int64_t place = PlaceOfCurrent(order);
  // Signed arithmetic lets the step before place 0 become -1, which means the beginning of the
  // table. From gap 1 the result is place 0, the row just before the gap.
  const int64_t prior = (place >= 0 ? place : static_cast<int64_t>(gap_)) - 1;
  if (prior < 0) {
    current_id_ = 0;
    gap_ = 0;
    return Done(kqbResBeginOfTable);
  }
  Land(*order[static_cast<size_t>(prior)], GetRecordBuffer());
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetBookmark(uint8_t* bookmark) {
  if (const TqbResult f = Enter("GetBookmark")) return Done(f);
  Row* row = Find(current_id_);
  if (row == nullptr) return Done(kqbResNoCurrentRecord);
  std::vector<uint8_t> full(4);
  std::memcpy(full.data(), &row->id, 4);
  const std::vector<uint8_t> key = KeyOf(row->data.data());
  full.insert(full.end(), key.begin(), key.end());
  // A forced bookmark size cuts the id and key or pads them with zeros. Normally row 3 with a
  // 4-byte KEY of 25 takes 8 bytes: 3 in the first four, 25 in the last four. The caller's buffer
  // must hold GetBookmarkSize() bytes.
  full.resize(GetBookmarkSize());
  std::memcpy(bookmark, full.data(), full.size());
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::SetToBookmark(const uint8_t* bookmark) {
  if (const TqbResult f = Enter("SetToBookmark")) return Done(f);
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  // Only the id is used, so the bookmark still works after the row's key has changed. If the row
  // is gone, the position stays where it was.
  uint32_t id = 0;
  std::memcpy(&id, bookmark, 4);
  if (Find(id) == nullptr) return Done(kqbResRecordNotFound);
  current_id_ = id;
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                           DBILockType lock) {
  if (const TqbResult f = Enter("GetRecordAtBookmark")) return Done(f);
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  // Going through SetToBookmark means that its call count and its planted faults apply here too.
  const TqbResult positioned = SetToBookmark(bookmark);
  if (positioned != kqbResSuccess) return Done(positioned);
  if (lock != dbiNOLOCK) {
    // The lock comes before the copy, so a refusal leaves the caller's record untouched, though
    // the cursor already stands on the bookmarked row.
    const TqbResult locked = TakeLock(current_id_, lock);
    if (locked != kqbResSuccess) return Done(locked);
  }
  Land(*Find(current_id_), record);
  return Done(kqbResSuccess);
}

const uint8_t* TFakeCursor::BookmarkKey(const uint8_t* bookmark) const {
  return bookmark == nullptr ? nullptr : bookmark + 4;
}

TqbResult TFakeCursor::GetRecProps(RECProps* props) {
  if (props != nullptr) std::memset(props, 0, sizeof *props);
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::RelRecordLock(bool all) {
  if (const TqbResult f = Enter("RelRecordLock")) return Done(f);
  // ReleaseLock takes the id by value and erases its entry, so the loop can keep asking for the
  // first one until the map is empty. In a gap left with id 0, the single release does nothing.
  if (all) {
    while (!locks_.empty()) ReleaseLock(locks_.begin()->first);
  } else {
    ReleaseLock(current_id_);
  }
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::ExtractKeyPrecise(const uint8_t* record, uint8_t* key, uint16_t, uint16_t) {
  if (const TqbResult f = Enter("ExtractKeyPrecise")) return Done(f);
  if (key == nullptr) return Done(kqbResInvalidParameter);
  // Without a record the key comes from the stored row, not from the record buffer. The whole key
  // is written whatever field count is asked for, so the buffer must have room for it.
  if (record == nullptr) {
    const Row* row = Find(current_id_);
    if (row == nullptr) return Done(kqbResNoCurrentRecord);
    record = row->data.data();
  }
  const std::vector<uint8_t> built = KeyOf(record);
  std::memcpy(key, built.data(), built.size());
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::SetToKeySpecial(TqbSearchMode mode, bool key_itself, uint16_t fields,
                                       uint16_t partial_length, const uint8_t* key,
                                       uint8_t* record) {
  if (const TqbResult f = Enter("SetToKeySpecial")) return Done(f);
  if (key == nullptr) return Done(kqbResInvalidParameter);
  // The key argument is either finished key bytes or a whole record from which the key is built.
  const std::vector<uint8_t> target =
      key_itself ? std::vector<uint8_t>(key, key + KeyLen()) : KeyOf(key);
  const std::vector<Row*> order = Order();
  std::vector<int16_t> compared;
  for (Row* row : order) {
    const std::vector<uint8_t> row_key = KeyOf(row->data.data());
    int16_t c = 0;
    // The row's key is the first operand, so a positive result means that the row lies after the
    // target.
    CompareKeys(row_key.data(), target.data(), fields, partial_length, c);
    compared.push_back(c);
  }
  const bool forward =
      mode == kqbSearchEqual || mode == kqbSearchAtOrAfter || mode == kqbSearchAfter;
  const auto matches = [mode](int16_t c) {
    switch (mode) {
      case kqbSearchEqual:
        return c == 0;
      case kqbSearchAtOrAfter:
        return c >= 0;
      case kqbSearchAfter:
        return c > 0;
      case kqbSearchBefore:
        return c < 0;
      default:
        return c <= 0;
    }
  };
  for (size_t n = 0; n < order.size(); ++n) {
    // Forward modes take the first match and backward modes the last, which is the row nearest the
    // target. With keys 10, 20 and 30 and target 20, kqbSearchAfter lands on 30 and
    // kqbSearchBefore on 10; the default mode, at or before, lands on 20.
    const size_t i = forward ? n : order.size() - 1 - n;
    if (matches(compared[i])) {
      Land(*order[i], record);
      SetPositionState(kqbPosOnRecord);
      return Done(kqbResSuccess);
    }
  }
  current_id_ = 0;
  // A miss leaves the cursor past the end or before the beginning, depending on direction. After a
  // failed kqbSearchEqual, FetchPrior therefore gives the last row.
  gap_ = forward ? order.size() : 0;
  if (mode == kqbSearchEqual) return Done(kqbResRecordNotFound);
  return Done(forward ? kqbResEndOfTable : kqbResBeginOfTable);
}

TqbResult TFakeCursor::InsertRecord(DBILockType lock, const uint8_t* record) {
  if (const TqbResult f = Enter("InsertRecord")) return Done(f);
  if (record == nullptr) return Done(kqbResInvalidParameter);
  const uint32_t id = AddRow(std::vector<uint8_t>(record, record + layout_size_));
  current_id_ = id;
  SetPositionState(kqbPosOnRecord);
  // The row is already stored and current when the lock is tried, so a refused lock does not undo
  // the insert. Equal keys are accepted.
  if (lock != dbiNOLOCK) return Done(TakeLock(id, lock));
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::ModifyRecord(const uint8_t* record, bool release_lock) {
  if (const TqbResult f = Enter("ModifyRecord")) return Done(f);
  Row* row = Find(current_id_);
  if (row == nullptr) return Done(kqbResNoCurrentRecord);
  if (record == nullptr) return Done(kqbResInvalidParameter);
  if (other_locks_.count(row->id) != 0) return Done(kqbResRecordLocked);
  // Overwriting in place keeps the id, so bookmarks stay usable even if a changed key moves the
  // row in the order. Earlier refusals leave both data and lock as they were.
  std::memcpy(row->data.data(), record, layout_size_);
  if (release_lock) ReleaseLock(row->id);
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::DeleteRecord(uint8_t*) {
  if (const TqbResult f = Enter("DeleteRecord")) return Done(f);
  const std::vector<Row*> order = Order();
  // The place must be taken before the erase, which invalidates the pointers in the list. It
  // becomes the gap, so FetchNext gives the row that followed the deleted one and FetchPrior the
  // row before it.
  const int64_t place = PlaceOfCurrent(order);
  if (place < 0) return Done(kqbResNoCurrentRecord);
  const uint32_t id = current_id_;
  if (other_locks_.count(id) != 0) return Done(kqbResRecordLocked);
  ReleaseLock(id);
  rows_.erase(std::find_if(rows_.begin(), rows_.end(), [id](const Row& r) { return r.id == id; }));
  current_id_ = 0;
  gap_ = static_cast<size_t>(place);
  SetPositionState(kqbPosAfterDelete);
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetNativeDesc(uint16_t number, uint16_t& engine_length,
                                     uint16_t& engine_type, FLDDesc& desc) {
  if (const TqbResult f = Enter("GetNativeDesc")) return Done(f);
  if (number == 0 || number > fields_.size()) return Done(kqbResOutOfRange);
  const TFakeField& field = fields_[number - 1];
  desc = FLDDesc{};
  desc.iFldNum = number;
  std::strncpy(desc.szName, field.name.c_str(), DBIMAXNAMELEN);
  desc.iFldType = field.bde_type;
  desc.iOffset = offsets_[number - 1];
  desc.iLen = field.length;
  // All fields share one null offset, the start of the bitmap; the bit is found from the field
  // number.
  desc.iNullOffset = static_cast<uint16_t>(null_offset_);
  engine_length = field.length;
  engine_type = field.engine_type;
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetField(const TFieldCacheItem* item, const uint8_t* record,
                                void* destination, bool& blank) {
  if (const TqbResult f = Enter("GetField")) return Done(f);
  const FLDDesc& desc = item->Desc();
  // The destination must hold the wider of the BDE and engine forms, for example 8 bytes for a
  // 4-byte float. It is zeroed before the null check, so a blank field gives zeros.
  const size_t width = std::max(BdeWidth(desc), size_t{desc.iLen});
  auto* out = static_cast<uint8_t*>(destination);
  std::memset(out, 0, width);
  blank = IsNull(record, item->Number());
  if (blank) return Done(kqbResSuccess);
  const uint8_t* in = record + desc.iOffset;
  if (desc.iFldType == fldBOOL && desc.iLen == 1) {
    const uint16_t value = in[0] != 0 ? 1 : 0;
    std::memcpy(out, &value, sizeof value);
  } else if (desc.iFldType == fldINT16 && desc.iLen == 1) {
    // Going through int8_t keeps the sign: a stored byte of 0xFF becomes -1, not 255.
    const int16_t value = static_cast<int8_t>(in[0]);
    std::memcpy(out, &value, sizeof value);
  } else if (desc.iFldType == fldFLOAT && desc.iLen == 4) {
    // Copying through a local avoids reading a float from a packed offset that may not be aligned
    // for it.
    float narrow = 0;
    std::memcpy(&narrow, in, sizeof narrow);
    const double value = narrow;
    std::memcpy(out, &value, sizeof value);
  } else {
    std::memcpy(out, in, desc.iLen);
  }
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::PutField(const TFieldCacheItem* item, uint8_t* record, const void* source) {
  if (const TqbResult f = Enter("PutField")) return Done(f);
  const FLDDesc& desc = item->Desc();
  if (source == nullptr) {
    // A null source makes the field null, and its bytes are cleared as well so that a null field
    // looks the same as in a new record.
    std::memset(record + desc.iOffset, 0, desc.iLen);
    qbBitOn(record + null_offset_, item->Number() - 1u);
    return Done(kqbResSuccess);
  }
  // Exactly iLen bytes are read from the source and stored without conversion, so a 1-byte field
  // takes just the first byte of a wider value.
  PutBytes(record, item->Number(), source, desc.iLen);
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetIndexDesc(uint16_t sequence, IDXDesc& desc) {
  if (const TqbResult f = Enter("GetIndexDesc")) return Done(f);
  desc = IDXDesc{};
  // Sequence 0 means the current index only outside a listing. During one it answers the end, like
  // a number past the list; sequence 1 is the first defined index.
  if (sequence == 0 && !ListingIndexes()) {
    desc = CurrentIndexDesc();
    return Done(kqbResSuccess);
  }
  if (sequence == 0 || sequence > indexes_.size()) return Done(kqbResEndOfTable);
  desc = indexes_[sequence - 1];
  return Done(kqbResSuccess);
}

TqbResult TFakeCursor::GetCursorProps(CURProps& props) {
  if (const TqbResult f = Enter("GetCursorProps")) return Done(f);
  const TqbResult result = TBaseTable::GetCursorProps(props);
  // These values replace what the base filled in, so they must come after its call. For the usual
  // fields the record size is 16 and the buffer size 17, the difference being the null bitmap.
  props.iRecSize = static_cast<uint16_t>(null_offset_);
  props.iRecBufSize = static_cast<uint16_t>(layout_size_);
  props.iIndexes = static_cast<uint16_t>(indexes_.size());
  return Done(result);
}
