// The engine's record operations: reads, key look-ups and extraction, and
// the changes (insert, batch insert, modify, delete) with the rule that a
// change asked for outside a client transaction runs in a transaction of its
// own, committed at once (RunChange).
//
// Batch sizes come from requests and are checked before any byte is
// touched: the count must not be negative, the record length must be the
// table's, and count x record length must fit the caller's buffer.
#include <cstdint>

#include "server/engine/server_engine.h"

namespace {

// Whether |count| records of |record_length| bytes fit |available| bytes and
// |record_length| is the table's.
bool BatchFits(int32_t count, int32_t record_length, int32_t table_record_length,
               size_t available) {
  if (count < 0 || record_length <= 0 || record_length != table_record_length) return false;
  const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(record_length);
  return bytes <= available;
}

}  // namespace

TqbResult TqbServerEngine::RecordGet(uint32_t cursor_id, uint8_t lock_type,
                                     std::span<uint8_t> record) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->GetRecord(record, lock_type);
  });
}

TqbResult TqbServerEngine::RecordGetNext(uint32_t cursor_id, uint8_t lock_type,
                                         std::span<uint8_t> record) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->GetNextRecord(record, lock_type);
  });
}

TqbResult TqbServerEngine::RecordGetPrev(uint32_t cursor_id, uint8_t lock_type,
                                         std::span<uint8_t> record) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->GetPriorRecord(record, lock_type);
  });
}

TqbResult TqbServerEngine::RecordGetBatch(uint32_t cursor_id, int32_t max_count,
                                          std::span<uint8_t> buffer, int32_t record_length,
                                          int32_t& count) {
  count = 0;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    if (!BatchFits(max_count, record_length, cursor->Table().RecordLength(), buffer.size())) {
      return kqbResInvalidParameter;
    }
    const size_t length = static_cast<size_t>(record_length);
    while (count < max_count) {
      const TqbResult result =
          cursor->GetNextRecord(buffer.subspan(static_cast<size_t>(count) * length, length),
                                kqbLockNone);
      if (result == kqbResEndOfTable) break;
      // Any other failure is the answer: the caller must not take a short
      // batch for the end of the table.
      if (result != kqbResSuccess) return result;
      ++count;
    }
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::RecordGetForKey(uint32_t cursor_id, bool direct_key,
                                           int32_t field_count, int32_t partial_length,
                                           std::span<const uint8_t> key_data,
                                           std::span<uint8_t> record) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->GetRecordForKey(direct_key, field_count, key_data, partial_length, record);
  });
}

TqbResult TqbServerEngine::RecordExtractKey(uint32_t cursor_id, std::span<const uint8_t> record,
                                            std::span<uint8_t> key) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    if (cursor->IndexNumber() == 0) return kqbResNoAssociatedIndex;
    return cursor->ExtractKey(record, key);
  });
}

TqbResult TqbServerEngine::RecordInsert(uint32_t cursor_id, uint8_t lock_type,
                                        std::span<uint8_t> record) {
  return RunChange(cursor_id, false, [&](TqbSrCursor& cursor) {
    return cursor.InsertRecord(record, lock_type);
  });
}

TqbResult TqbServerEngine::RecordModify(uint32_t cursor_id, std::span<const uint8_t> record,
                                        bool release_lock) {
  return RunChange(cursor_id, true, [&](TqbSrCursor& cursor) {
    return cursor.ModifyRecord(record, release_lock);
  });
}

TqbResult TqbServerEngine::RecordDelete(uint32_t cursor_id, std::span<uint8_t> old_record) {
  return RunChange(cursor_id, true,
                   [&](TqbSrCursor& cursor) { return cursor.DeleteRecord(old_record); });
}

TqbResult TqbServerEngine::RecordInsertBatch(uint32_t cursor_id, int32_t count,
                                             std::span<uint8_t> records, int32_t record_length,
                                             std::span<int32_t> results) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    TqbResult result = LookupCursor(cursor_id, cursor);
    if (result != kqbResSuccess) return result;
    if (!BatchFits(count, record_length, cursor->Table().RecordLength(), records.size()) ||
        results.size() < static_cast<size_t>(count)) {
      return kqbResInvalidParameter;
    }
    result = cursor->CheckUpdate(false);
    if (result == kqbResSuccess) return kqbResTransactionActive;
    if (result != kqbResNoTransaction) return result;
    if (cursor->Database() == nullptr) return kqbResNoTransaction;
    uint32_t own = 0;
    result = StartTransaction(cursor->Database()->Id(), false, own);
    if (result != kqbResSuccess) return result;
    try {
      const size_t length = static_cast<size_t>(record_length);
      for (int32_t i = 0; i < count; ++i) {
        const TqbResult inserted =
            cursor->InsertRecord(records.subspan(static_cast<size_t>(i) * length, length),
                                 kqbLockNone);
        results[static_cast<size_t>(i)] = inserted;
        // A failed record drops only its own changes; a partial commit that
        // cannot write ends the batch with its code.
        const TqbResult step = inserted == kqbResSuccess ? TransactionCommitPartial(own)
                                                         : TransactionRollbackPartial(own);
        if (step != kqbResSuccess) {
          results[static_cast<size_t>(i)] = step;
          TransactionRollback(own);
          return step;
        }
      }
    } catch (...) {
      TransactionRollback(own);
      throw;
    }
    result = TransactionCommit(own);
    if (result != kqbResSuccess) TransactionRollback(own);
    return result;
  });
}

TqbResult TqbServerEngine::RecordRelLock(uint32_t cursor_id, bool all) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    cursor->ReleaseRecordLock(all);
    return kqbResSuccess;
  });
}
