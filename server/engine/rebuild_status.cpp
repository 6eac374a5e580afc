// Rebuild progress records, their list, and the field map.
#include "server/engine/rebuild_status.h"

#include <utility>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "platform/ticks.h"

// ---- One status -------------------------------------------------------------------

TqbSrRebuildStatus::TqbSrRebuildStatus(int32_t client_id, int32_t total_records)
    : client_id_(client_id) {
  // The update tick and all counts stay 0 until the first Update, so a query before that shows
  // only the start tick and the total.
  rec_.start_tick = platform::GetTickCount();
  rec_.total_records = total_records;
}

void TqbSrRebuildStatus::Update(int32_t records_read, int32_t records_written, int32_t result) {
  TqbLockGuard guard(lock_);
  rec_.records_read = records_read;
  rec_.records_written = records_written;
  rec_.result = result;
  rec_.update_tick = platform::GetTickCount();
  // Above 2^24 records the counts are scaled down so that the product stays
  // within 32 bits.
  constexpr int32_t kScaleFrom = 1 << 24;
  const int32_t total = rec_.total_records;
  // The largest count taken here is 16777215, and times 100 that is 1677721500, which still fits a
  // signed 32-bit value. The division truncates: 50 read of 201 gives 24.
  if (records_read < kScaleFrom) {
    if (total != 0) rec_.percent_done = records_read * 100 / total;
  } else if (total / 128 != 0) {
    // Dividing both sides by 128 first keeps the ratio: 20000000 read of 40000000 becomes 156250 x
    // 100 / 312500 = 50.
    rec_.percent_done = records_read / 128 * 100 / (total / 128);
  }
}

void TqbSrRebuildStatus::CopyStatus(TqbRebuildStatusRec& rec) const {
  TqbLockGuard guard(lock_);
  // Copying the whole record under the padlock keeps the counts, percentage and result of one
  // Update together.
  rec = rec_;
}

// Changes nothing but the flag, so the final counts and result have to be stored by an Update
// before this call.
void TqbSrRebuildStatus::MarkFinished() {
  TqbLockGuard guard(lock_);
  rec_.finished = true;
}

// ---- The list ---------------------------------------------------------------------

int32_t TqbSrRebuildStatusList::IndexOf(TqbRebuildID id) const {
  const int32_t key = qbIdKey(id);
  return FindKey(&key);
}

// Callers pass the result of IndexOf unchecked and test the pointer instead, so an absent id has
// to come back from here as null.
TqbSrRebuildStatus* TqbSrRebuildStatusList::StatusAt(int32_t index) const {
  return static_cast<TqbSrRebuildStatus*>(ItemAt(index));
}

TqbRebuildID TqbSrRebuildStatusList::Add(int32_t client_id, int32_t total_records) {
  TqbLockGuard guard(lock_);
  auto status = std::make_unique<TqbSrRebuildStatus>(client_id, total_records);
  const TqbRebuildID id = status->Id();
  if (!Insert(status.get())) throw std::bad_alloc();  // a fresh id is never refused
  // The list owns the status from here on; until the insertion succeeds, the unique_ptr frees it
  // on a throw.
  status.release();
  return id;
}

bool TqbSrRebuildStatusList::Update(TqbRebuildID id, int32_t records_read,
                                    int32_t records_written, int32_t result) {
  // Held until the status has been updated, so that no other thread can free it between the lookup
  // and the call. The order is the list's padlock first, then the status's own.
  TqbLockGuard guard(lock_);
  TqbSrRebuildStatus* status = StatusAt(IndexOf(id));
  if (status == nullptr) return false;
  status->Update(records_read, records_written, result);
  return true;
}

bool TqbSrRebuildStatusList::GetStatus(TqbRebuildID id, TqbRebuildStatusRec& rec) {
  TqbLockGuard guard(lock_);
  const int32_t index = IndexOf(id);
  TqbSrRebuildStatus* status = StatusAt(index);
  if (status == nullptr) return false;
  status->CopyStatus(rec);
  // The test reads the caller's copy, which outlives the removal; status must not be used after
  // RemoveAt.
  if (rec.finished) RemoveAt(index);
  return true;
}

void TqbSrRebuildStatusList::MarkFinished(TqbRebuildID id) {
  TqbLockGuard guard(lock_);
  if (TqbSrRebuildStatus* status = StatusAt(IndexOf(id))) status->MarkFinished();
}

void TqbSrRebuildStatusList::RemoveForClient(int32_t client_id) {
  TqbLockGuard guard(lock_);
  // Going backwards, a removal shifts only entries already visited. Going forwards, removing entry
  // 1 would move entry 2 into its place and skip it.
  for (int32_t i = Count() - 1; i >= 0; --i) {
    if (StatusAt(i)->ClientId() == client_id) RemoveAt(i);
  }
}

std::optional<int32_t> TqbSrRebuildStatusList::ClientOf(TqbRebuildID id) {
  TqbLockGuard guard(lock_);
  if (const TqbSrRebuildStatus* status = StatusAt(IndexOf(id))) return status->ClientId();
  return std::nullopt;
}

// ---- The field map ----------------------------------------------------------------

namespace {

constexpr size_t kMaxNameLength = 31;

// The description of the field named |name| (without ASCII case); False
// when |dictionary| has none.
bool Describe(const TqbDataDictionary& dictionary, std::string_view name,
              TqbSrFieldMapDesc& desc) {
  const int32_t number = dictionary.FindFieldNumber(name);
  if (number < 0) return false;
  const TqbFieldDescRec& field = dictionary.FieldRec(number);
  // Only the stored name is cut; the lookup above used the full one.
  desc.name = field.name.substr(0, kMaxNameLength);
  desc.number = number;
  desc.offset = field.offset;
  desc.length = field.length;
  desc.type = field.type;
  return true;
}

int32_t BlockSizeOf(const TqbDataDictionary* d) { return d != nullptr ? d->BaseBlockSize() : 4096; }

}  // namespace

TqbSrFieldMapList::TqbSrFieldMapList(const TqbDataDictionary* source,
                                     const TqbDataDictionary* target)
    : source_(BlockSizeOf(source)), target_(BlockSizeOf(target)) {
  source_.Assign(source);
  target_.Assign(target);
}

TqbResult TqbSrFieldMapList::AddFromStrings(const std::vector<std::string>& lines) {
  TqbResult result = kqbResSuccess;
  for (const std::string& line : lines) {
    std::string target;
    std::string source;
    qbSplitAtChar(line, '=', target, source);
    // A failed line does not undo the others: the good ones stay in the map. "A=B" fills A from B,
    // while "A" leaves source empty and Add then uses A for both.
    if (Add(target, source) != kqbResSuccess) result = kqbResInvalidFieldName;
  }
  return result;
}

TqbResult TqbSrFieldMapList::Add(std::string_view target_name, std::string_view source_name) {
  TqbLockGuard guard(lock_);
  if (source_name.empty()) source_name = target_name;
  TqbSrFieldMapDesc source;
  TqbSrFieldMapDesc target;
  // Both sides are resolved before an entry is made, so a failure leaves the map unchanged.
  if (!Describe(source_, source_name, source) || !Describe(target_, target_name, target)) {
    return kqbResInvalidFieldName;
  }
  auto entry = std::make_unique<TqbSrFieldMapListItem>(std::move(source), std::move(target));
  if (!Insert(entry.get())) throw std::bad_alloc();  // a fresh id is never refused
  entry.release();
  return kqbResSuccess;
}

TqbSrFieldMapListItem* TqbSrFieldMapList::EntryAt(int32_t i) const {
  return static_cast<TqbSrFieldMapListItem*>(ItemAt(i));
}

bool TqbSrFieldMapList::SourceField(int32_t i, TqbSrFieldMapDesc& desc) const {
  const TqbSrFieldMapListItem* entry = EntryAt(i);
  if (entry == nullptr) return false;
  desc = entry->Source();
  return true;
}

bool TqbSrFieldMapList::TargetField(int32_t i, TqbSrFieldMapDesc& desc) const {
  const TqbSrFieldMapListItem* entry = EntryAt(i);
  if (entry == nullptr) return false;
  desc = entry->Target();
  return true;
}
