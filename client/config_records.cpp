// Configuration records and the session's operations on them.
#include "client/config_records.h"

#include <cstring>
#include <stdexcept>

namespace {

// The sum of the descriptors' iLen.
uint64_t SumOfLengths(uint16_t count, const FLDDesc* descs) {
  uint64_t sum = 0;
  for (uint16_t i = 0; i < count; ++i) sum += descs[i].iLen;
  return sum;
}

}  // namespace

TBaseCfgrecord::TBaseCfgrecord(TqbCreateKey key, TBapiListItem* session,
                               TGraniteCollection* collection, const char* path, uint16_t count,
                               const FLDDesc* descs, const uint8_t* values)
    : TBapiListItem(key, session, collection),
      path_(path != nullptr ? path : ""),
      pending_count_(count),
      pending_descs_(descs),
      pending_values_(values) {}

void TBaseCfgrecord::Init() {
  const TqbResult result = SetFields(pending_count_, pending_descs_, pending_values_);
  // Cleared before the result is looked at, so the record keeps no pointers into the caller's
  // arrays even when Init throws.
  pending_count_ = 0;
  pending_descs_ = nullptr;
  pending_values_ = nullptr;
  if (result != kqbResSuccess) throw std::invalid_argument("configuration fields do not fit");
}

bool TBaseCfgrecord::FieldsFit(uint16_t count, const FLDDesc* descs, const uint8_t* values) {
  if (count == 0) return true;
  if (descs == nullptr) return false;
  const uint64_t size = SumOfLengths(count, descs);
  // Descriptors whose lengths are all 0 need no values, so nil is refused only when there are
  // bytes to copy.
  if (size > 0 && values == nullptr) return false;
  for (uint16_t i = 0; i < count; ++i) {
    // The sum is made in 64 bits so that a large offset cannot wrap round and seem to fit. With
    // lengths 10 and 4 the size is 14: the second field fits at offset 10 (10 + 4 = 14) and is
    // refused at 11.
    if (uint64_t{descs[i].iOffset} + descs[i].iLen > size) return false;
  }
  return true;
}

TqbResult TBaseCfgrecord::SetFields(uint16_t count, const FLDDesc* descs, const uint8_t* values) {
  if (!FieldsFit(count, descs, values)) return kqbResInvalidParameter;
  std::vector<FLDDesc> new_descs;
  std::vector<uint8_t> new_values;
  if (count > 0) {
    new_descs.assign(descs, descs + count);
    const size_t size = static_cast<size_t>(SumOfLengths(count, descs));
    if (size > 0) new_values.assign(values, values + size);
  }
  // Both copies are complete before either member changes, so an allocation that throws leaves the
  // old fields whole, and the arguments may even point into this record's own arrays. With a count
  // of 0 the empty vectors are swapped in.
  descs_.swap(new_descs);
  values_.swap(new_values);
  return kqbResSuccess;
}

std::optional<std::string> TBaseCfgrecord::TextValue(std::string_view name) const {
  for (const FLDDesc& desc : descs_) {
    if (std::string_view(desc.szName, strnlen(desc.szName, sizeof desc.szName)) != name) continue;
    // FieldsFit keeps every field inside the values.
    const char* text = reinterpret_cast<const char*>(values_.data() + desc.iOffset);
    // A field that fills all its iLen bytes has no NUL, so the length is bounded by iLen: with 4
    // bytes, "ABCD" gives four characters and "AB" followed by a NUL gives two.
    return std::string(text, strnlen(text, desc.iLen));
  }
  return std::nullopt;
}

// ---- The session's operations -----------------------------------------------

TBaseCfgrecord* qbFindCfgRecord(const TGraniteCollection& records, const char* path) {
  if (path == nullptr) return nullptr;
  for (int32_t i = 0; i < records.Count(); ++i) {
    // Nil items and objects of another class give nil from the cast and are passed over.
    auto* record = dynamic_cast<TBaseCfgrecord*>(records.ItemAt(i));
    if (record != nullptr && record->Path() == path) return record;
  }
  return nullptr;
}

TqbResult qbCfgGetRecord(const TGraniteCollection& records, const char* path, uint16_t& count,
                         FLDDesc* descs, uint8_t* values) {
  count = 0;
  const TBaseCfgrecord* record = qbFindCfgRecord(records, path);
  if (record == nullptr) return kqbResRecordNotFound;
  // No buffer sizes are passed in, so the caller must provide enough room. It can ask with nil
  // buffers for the count, then for the descriptors, whose iLen add up to the bytes that |values|
  // needs.
  count = record->FieldCount();
  if (descs != nullptr && count > 0) {
    std::memcpy(descs, record->FieldDescs(), size_t{count} * sizeof(FLDDesc));
  }
  if (values != nullptr && record->ValueSize() > 0) {
    std::memcpy(values, record->Values(), record->ValueSize());
  }
  return kqbResSuccess;
}

TqbResult qbCfgAddRecord(TBapiListItem& session, TGraniteCollection& records, const char* path,
                         uint16_t count, const FLDDesc* descs, const uint8_t* values) {
  uint16_t existing = 0;
  // The nil buffers make this a plain test for existence.
  const TqbResult found = qbCfgGetRecord(records, path, existing, nullptr, nullptr);
  session.SetError(found);
  if (found == kqbResSuccess) return kqbResSuccess;
  // Tested before the record is created, because Init would answer the same fields with an
  // exception. The session's last error stays the "not found" stored above, also when the record
  // is then added.
  if (path == nullptr || !TBaseCfgrecord::FieldsFit(count, descs, values)) {
    return kqbResInvalidParameter;
  }
  qbCreate<TBaseCfgrecord>(&session, &records, path, count, descs, values);
  return kqbResSuccess;
}

TqbResult qbCfgModifyRecord(TGraniteCollection& records, const char* path, uint16_t count,
                            const FLDDesc* descs, const uint8_t* values) {
  TBaseCfgrecord* record = qbFindCfgRecord(records, path);
  if (record == nullptr) return kqbResRecordNotFound;
  return record->SetFields(count, descs, values);
}

TqbResult qbCfgDropRecord(TGraniteCollection& records, const char* path) {
  TBaseCfgrecord* record = qbFindCfgRecord(records, path);
  if (record == nullptr) return kqbResRecordNotFound;
  TGraniteObject::Free(record);
  return kqbResSuccess;
}
