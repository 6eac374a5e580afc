// The client cursor's records: fetches and reads, changes, record and table
// locks, single field values and BLOB fields. Each request is one layout
// (comms/record_requests.h, comms/table_requests.h, comms/blob_requests.h)
// written through the request writer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "client/bde_descriptors.h"
#include "client/bde_values.h"
#include "client/client_table.h"
#include "comms/blob_requests.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/request_reader.h"
#include "comms/request_writer.h"
#include "comms/table_requests.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"

namespace {

// The largest message the packets can describe: a request's data, or a
// reply's, never grows beyond it.
constexpr uint64_t kMaxMessage = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// The engine's type without its high bit.
uint8_t BaseType(uint8_t engine_type) {
  return static_cast<uint8_t>(engine_type & 0x7F);
}

bool IsEngineBlobType(uint8_t engine_type) {
  const uint8_t type = BaseType(engine_type);
  return type >= qbfldBlobBinary && type <= qbfldBlobTyped;
}

// A length that, with |head| bytes in front of it, still fits one message.
bool FitsMessage(uint32_t length, uint32_t head) {
  return uint64_t{length} + head <= kMaxMessage;
}

// The largest BLOB the engine keeps: no offset, length or end of a write
// beyond it names a place in a BLOB. The engine refuses such a place with a
// code of its own that no BDE caller knows (and one of 2^31 or more would
// reach the server as a negative count), so the client answers it.
constexpr uint64_t kMaxBlobPlace = kqbBlobLargestPlace;

}  // namespace

// ---- Fetches and reads ------------------------------------------------------------------

TqbResult TQBClientTable::Fetch(uint32_t code, DBILockType lock, uint8_t* record) {
  const uint32_t length = record == nullptr ? 0 : RecordLength();
  const uint32_t bookmark = record == nullptr ? 0 : GetBookmarkSize();
  TqbRequestWriter request(kqbFetchRequestSize);
  request.Id(kqbFetchCursor, ServerCursorId())
      .Int(kqbFetchRecordLength, static_cast<int32_t>(length))
      .Int(kqbFetchBmSize, static_cast<int32_t>(bookmark))
      .Byte(kqbFetchLockType, qbBdeLockTypeToEngine(lock));
  return Exchange(code, request.Data(), std::span<uint8_t>(record, length));
}

TqbResult TQBClientTable::FetchNext() {
  return Done(Fetch(qbrqRecordGetNext, dbiNOLOCK, GetRecordBuffer()));
}

TqbResult TQBClientTable::FetchPrior() {
  return Done(Fetch(qbrqRecordGetPrev, dbiNOLOCK, GetRecordBuffer()));
}

// A record of the cursor's own stands in for a nil buffer; it is no longer
// the record buffer once the call is over.
TqbResult TQBClientTable::GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  if (record != nullptr) return TqbClientCursor::GetNextRecord(lock, record, props);
  std::vector<uint8_t> own(std::max<uint32_t>(RecordLength(), 1));
  TqbRecordBufferScope keep(*this);
  return TqbClientCursor::GetNextRecord(lock, own.data(), props);
}

TqbResult TQBClientTable::GetPriorRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  if (record != nullptr) return TqbClientCursor::GetPriorRecord(lock, record, props);
  std::vector<uint8_t> own(std::max<uint32_t>(RecordLength(), 1));
  TqbRecordBufferScope keep(*this);
  return TqbClientCursor::GetPriorRecord(lock, own.data(), props);
}

// The read always asks for the record and its bookmark, into a record of the
// cursor's own when the caller gives none: the filters need the record, and
// a bookmark part of size 0 would answer the next bookmark request with an
// error.
TqbResult TQBClientTable::GetRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  const TqbPositionState state = PositionState();
  if (state != kqbPosOnRecord && state != kqbPosAfterDelete) {
    return TqbClientCursor::GetRecord(lock, record, props);
  }
  if (record != nullptr) {
    SetRecordBuffer(record);
    return ReadCurrent(lock, record, props);
  }
  std::vector<uint8_t> own(std::max<uint32_t>(RecordLength(), 1));
  TqbRecordBufferScope keep(*this);
  SetRecordBuffer(own.data());
  return ReadCurrent(lock, own.data(), props);
}

// Without a lock a refused record is skipped as every fetch skips it. With
// one, the lock is given back while the server's cursor still stands on the
// refused record; the walk to the next record it accepts runs without a
// lock, and that record is then read under the lock in its turn (which a
// filter may refuse again only when the record changed meanwhile).
TqbResult TQBClientTable::ReadCurrent(DBILockType lock, uint8_t* record, RECProps* props) {
  for (;;) {
    const TqbResult read = Fetch(qbrqRecordGet, lock, record);
    if (read != kqbResSuccess) return Done(read);
    if (lock == dbiNOLOCK) {
      const TqbResult accepted = AcceptRecord(record, true);
      if (accepted != kqbResSuccess) return Done(accepted);
      break;
    }
    if (FiltersAccept(record)) break;
    RelRecordLock(false);
    SetRecordBuffer(record);
    TqbResult moved = FetchNext();
    if (moved == kqbResSuccess) moved = AcceptRecord(record, true);
    if (moved != kqbResSuccess) return Done(moved);
  }
  return GetRecProps(props);
}

TqbResult TQBClientTable::GetRecordForKey(bool direct_key, uint16_t fields, uint16_t partial_length,
                                          const uint8_t* key, uint8_t* record) {
  if (!direct_key && GetCurrentIndexNumber() == 0) return Done(kqbResInvalidIndexType);
  if (key == nullptr) return Done(kqbResInvalidParameter);
  const uint32_t record_length = RecordLength();
  const uint32_t data_length = direct_key ? CurrentKeyLength() : record_length;
  SetError(kqbResNoMemory);
  TqbRequestWriter request(kqbGetForKeyRequestSize + data_length);
  request.Id(kqbGetForKeyCursor, ServerCursorId())
      .Byte(kqbGetForKeyDirectKey, direct_key ? 1 : 0)
      .Int(kqbGetForKeyFieldCount, fields)
      .Int(kqbGetForKeyPartialLength, partial_length)
      .Int(kqbGetForKeyRecordLength, static_cast<int32_t>(record_length))
      .Int(kqbGetForKeyDataLength, static_cast<int32_t>(data_length))
      .Int(kqbGetForKeyBmSize, static_cast<int32_t>(GetBookmarkSize()))
      .Bytes(kqbGetForKeyData, std::span<const uint8_t>(key, data_length));
  const TqbResult result =
      Exchange(qbrqRecordGetForKey, request.Data(),
               std::span<uint8_t>(record, record == nullptr ? 0 : record_length));
  if (result == kqbResSuccess) SetPositionState(kqbPosOnRecord);
  return Done(result);
}

TqbResult TQBClientTable::GetRecProps(RECProps* props) {
  if (props != nullptr) std::memset(props, 0, sizeof *props);
  return Done(kqbResSuccess);
}

// ---- Changes ----------------------------------------------------------------------------

TqbResult TQBClientTable::Change(uint32_t code, const uint8_t* record, uint8_t flag) {
  const uint32_t length = RecordLength();
  TqbRequestWriter request(kqbChangeRequestSize + length);
  request.Id(kqbChangeCursor, ServerCursorId())
      .Int(kqbChangeRecordLength, static_cast<int32_t>(length))
      .Int(kqbChangeBmSize, static_cast<int32_t>(GetBookmarkSize()))
      .Byte(kqbChangeLockType, flag)
      .Bytes(kqbChangeRecord, std::span<const uint8_t>(record, length));
  return Exchange(code, request.Data());
}

TqbResult TQBClientTable::InsertRecord(DBILockType lock, const uint8_t* record) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  SetError(kqbResNoMemory);
  const TqbResult result = Change(qbrqRecordInsert, record, qbBdeLockTypeToEngine(lock));
  if (result == kqbResSuccess) SetPositionState(kqbPosOnRecord);
  return Done(result);
}

TqbResult TQBClientTable::ModifyRecord(const uint8_t* record, bool release_lock) {
  if (record == nullptr) return Done(kqbResInvalidParameter);
  SetError(kqbResNoMemory);
  static_assert(kqbChangeReleaseLock == kqbChangeLockType);
  return Done(Change(qbrqRecordModify, record, release_lock ? 1 : 0));
}

TqbResult TQBClientTable::DeleteRecord(uint8_t* record) {
  const uint32_t length = record == nullptr ? 0 : RecordLength();
  TqbRequestWriter request(kqbDeleteRequestSize);
  request.Id(kqbDeleteCursor, ServerCursorId())
      .Int(kqbDeleteRecordLength, static_cast<int32_t>(length));
  const TqbResult result =
      Exchange(qbrqRecordDelete, request.Data(), std::span<uint8_t>(record, length));
  if (result == kqbResSuccess) SetPositionState(kqbPosAfterDelete);
  return Done(result);
}

// ---- Locks ------------------------------------------------------------------------------

TqbResult TQBClientTable::RelRecordLock(bool all) {
  TqbRequestWriter request(kqbRelLockRequestSize);
  request.Id(kqbRelLockCursor, ServerCursorId()).Byte(kqbRelLockAllLocks, all ? 1 : 0);
  return Done(Exchange(qbrqRecordRelLock, request.Data()));
}

TqbResult TQBClientTable::AcqTableLock(DBILockType lock) {
  TqbRequestWriter request(kqbTableLockSize);
  request.Id(kqbTableLockCursor, ServerCursorId())
      .Byte(kqbTableLockType, qbBdeLockTypeToEngine(lock));
  return Done(Exchange(qbrqAcqTableLock, request.Data()));
}

TqbResult TQBClientTable::RelTableLock(bool all, DBILockType lock) {
  TqbRequestWriter request(kqbRelTableLockSize);
  request.Id(kqbRelTableLockCursor, ServerCursorId())
      .Byte(kqbRelTableLockAll, all ? 1 : 0)
      .Byte(kqbRelTableLockType, qbBdeLockTypeToEngine(lock));
  return Done(Exchange(qbrqRelTableLock, request.Data()));
}

TqbResult TQBClientTable::IsTableLocked(DBILockType lock, uint16_t& locks) {
  TqbRequestWriter request(kqbTableLockSize);
  request.Id(kqbTableLockCursor, ServerCursorId())
      .Byte(kqbTableLockType, qbBdeLockTypeToEngine(lock));
  uint8_t reply[1] = {};
  const TqbResult result = ExchangeFixed(qbrqIsTableLocked, request.Data(), reply);
  if (result == kqbResSuccess) locks = reply[0] != 0 ? 1 : 0;
  return Done(result);
}

// ---- Field values -----------------------------------------------------------------------

TqbResult TQBClientTable::GetField(const TFieldCacheItem* item, const uint8_t* record,
                                   void* destination, bool& blank) {
  if (record == nullptr || item == nullptr) return Done(kqbResInvalidParameter);
  const FLDDesc& desc = item->Desc();
  const auto clear = [&] {
    if (destination != nullptr) {
      std::memset(destination, 0, qbBdeBlankLength(desc.iFldType, desc.iLen));
    }
  };
  blank = Dictionary().FieldValueIsNull(item->Number() - 1, record);
  if (blank) {
    clear();
    return Done(kqbResSuccess);
  }
  switch (qbEngineToBdeValue(item->EngineType(), item->EngineLength(), record + desc.iOffset,
                             destination, blank)) {
    case TqbValueResult::kConverted:
      return Done(kqbResSuccess);
    case TqbValueResult::kNoConversion:
      blank = true;
      clear();
      return Done(kqbResNotSupported);
    default:
      blank = true;
      clear();
      return Done(kqbResSuccess);
  }
}

TqbResult TQBClientTable::PutField(const TFieldCacheItem* item, uint8_t* record,
                                   const void* source) {
  SetError(kqbResSuccess);
  if (record == nullptr || item == nullptr) return Done(kqbResInvalidParameter);
  const FLDDesc& desc = item->Desc();
  uint8_t* target = record + desc.iOffset;
  uint8_t* null_bitmap = record + Dictionary().NullBitmapOffset();
  const uint32_t bit = item->Number() - 1u;
  TqbResult result = kqbResSuccess;
  if (source != nullptr) {
    const bool blob = IsEngineBlobType(static_cast<uint8_t>(item->EngineType()));
    std::vector<uint8_t> before;
    if (blob) before.assign(target, target + desc.iLen);
    switch (qbBdeToEngineValue(item->EngineType(), item->EngineLength(), target, source)) {
      case TqbValueResult::kConverted:
        if (!blob || !std::equal(before.begin(), before.end(), target)) {
          qbBitOff(null_bitmap, bit);
        }
        return Done(kqbResSuccess);
      case TqbValueResult::kOutOfBounds:
        return Done(kqbResValueOutOfBounds);
      case TqbValueResult::kNoConversion:
        result = kqbResNotSupported;
        break;
      case TqbValueResult::kBlank:
        break;
    }
  }
  std::memset(target, 0, desc.iLen);
  qbBitOn(null_bitmap, bit);
  return Done(result);
}

// ---- BLOB fields ------------------------------------------------------------------------

TqbResult TQBClientTable::BlobFieldOf(const uint8_t* record, uint16_t field,
                                      BlobField& kind) const {
  if (record == nullptr) return kqbResInvalidParameter;
  if (field == 0 || field > Dictionary().FieldCount()) return kqbResOutOfRange;
  const TqbFieldDescRec& rec = Dictionary().FieldRec(field - 1);
  if (IsEngineBlobType(rec.type)) {
    kind = BlobField::kBlob;
    return kqbResSuccess;
  }
  if (qbIsTextMemoField(rec.type, rec.length)) {
    kind = BlobField::kTextMemo;
    return kqbResSuccess;
  }
  return kqbResInvalidFieldType;
}

uint32_t TQBClientTable::TextMemoLength(const uint8_t* record, uint16_t field) const {
  if (Dictionary().FieldValueIsNull(field - 1, record)) return 0;
  const TqbFieldDescRec& rec = Dictionary().FieldRec(field - 1);
  const uint8_t* text = record + rec.offset;
  const size_t most = static_cast<size_t>(rec.length) - 1;
  return static_cast<uint32_t>(std::find(text, text + most, uint8_t{0}) - text);
}

TqbResult TQBClientTable::GetBlobNumber(const uint8_t* record, uint16_t field, uint32_t& number,
                                        bool& null) {
  number = 0;
  null = true;
  BlobField kind;
  if (const TqbResult refused = BlobFieldOf(record, field, kind); refused != kqbResSuccess) {
    return refused;
  }
  if (kind != BlobField::kBlob) return kqbResInvalidFieldType;
  uint8_t value[4] = {};
  Dictionary().ReadFieldValue(field - 1, record, value, null);
  if (null) return kqbResSuccess;
  number = platform::LoadU32LE(value);
  return number != 0 ? kqbResSuccess : kqbResInvalidBLOBHandle;
}

TqbResult TQBClientTable::GetOrCreateBlob(uint8_t* record, uint16_t field, uint32_t& number) {
  bool null = true;
  if (const TqbResult read = GetBlobNumber(record, field, number, null);
      read != kqbResSuccess || !null) {
    return read;
  }
  TqbRequestWriter request(kqbBlobCursorSize);
  request.Id(kqbBlobCursor, ServerCursorId());
  uint8_t reply[4] = {};
  const TqbResult result = ExchangeFixed(qbrqCreateBLOB, request.Data(), reply);
  if (result != kqbResSuccess) return result;
  Dictionary().WriteFieldValue(field - 1, record, reply);
  number = platform::LoadU32LE(reply);
  return kqbResSuccess;
}

TqbResult TQBClientTable::OpenBlob(uint8_t* record, uint16_t field, DBIOpenMode) {
  BlobField kind;
  return Done(BlobFieldOf(record, field, kind));
}

TqbResult TQBClientTable::GetBlobSize(uint8_t* record, uint16_t field, uint32_t& size) {
  size = 0;
  BlobField kind;
  if (const TqbResult refused = BlobFieldOf(record, field, kind); refused != kqbResSuccess) {
    return Done(refused);
  }
  if (kind == BlobField::kTextMemo) {
    size = TextMemoLength(record, field);
    return Done(kqbResSuccess);
  }
  uint32_t number = 0;
  bool null = true;
  if (const TqbResult read = GetBlobNumber(record, field, number, null);
      read != kqbResSuccess || null) {
    return Done(read);
  }
  TqbRequestWriter request(kqbBlobNumberSize);
  request.Id(kqbBlobCursor, ServerCursorId()).Id(kqbBlobNumber, number);
  uint8_t reply[4] = {};
  TqbResult result = ExchangeFixed(qbrqGetBLOBLength, request.Data(), reply);
  if (result == kqbResSuccess) {
    const int32_t length = platform::LoadI32LE(reply);
    // No BLOB is longer than 2^31 - 1 bytes: a negative size is a damaged
    // reply, never handed on as a size of 2 GiB or more.
    if (length < 0) {
      result = kqbResNetworkError;
    } else {
      size = static_cast<uint32_t>(length);
    }
  }
  return Done(result);
}

TqbResult TQBClientTable::GetBlob(uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                                  uint8_t* destination, uint32_t& read) {
  read = 0;
  BlobField kind;
  if (const TqbResult refused = BlobFieldOf(record, field, kind); refused != kqbResSuccess) {
    return Done(refused);
  }
  // A read may ask for more than the BLOB holds (it gets what there is), but
  // never from beyond the largest BLOB, nor 2^31 bytes or more.
  if (offset > kMaxBlobPlace || length > kMaxMessage) return Done(kqbResInvalidBLOBLength);
  if (destination == nullptr && length > 0) return Done(kqbResInvalidParameter);
  if (kind == BlobField::kTextMemo) {
    const uint32_t text_length = TextMemoLength(record, field);
    if (offset < text_length) {
      read = std::min(length, text_length - offset);
      const uint8_t* text = record + Dictionary().OffsetOfField(field - 1);
      std::memcpy(destination, text + offset, read);
    }
    return Done(kqbResSuccess);
  }
  if (!FitsMessage(length, kqbReadBlobSize)) return Done(kqbResInvalidParameter);
  uint32_t number = 0;
  bool null = true;
  if (const TqbResult got = GetBlobNumber(record, field, number, null);
      got != kqbResSuccess || null) {
    return Done(got);
  }
  SetError(kqbResNoMemory);
  // The server never answers more than its reply ceiling. The reply's count
  // lands in |head|, its data straight in the caller's buffer.
  const uint64_t most = std::min<uint64_t>(length, kqbReplyCeiling - kqbReadBlobReplyData);
  static_assert(kqbReadBlobReplyCount + 4 <= kqbReadBlobReplyData);
  uint8_t head[kqbReadBlobReplyData] = {};
  TqbRequestWriter request(kqbReadBlobSize);
  request.Id(kqbBlobCursor, ServerCursorId())
      .Id(kqbBlobNumber, number)
      .Int(kqbReadBlobOffset, static_cast<int32_t>(offset))
      .Int(kqbReadBlobLength, static_cast<int32_t>(length));
  TqbExchange exchange;
  exchange.code = qbrqReadBLOB;
  exchange.request = request.Data();
  exchange.reply = head;
  exchange.reply_tail = std::span<uint8_t>(destination, static_cast<size_t>(most));
  const TqbResult result = Request(exchange);
  if (result != kqbResSuccess) return Done(result);
  // The reply is checked before its count is believed. More data than was
  // asked for, no count, a negative count, or a count beyond the length asked
  // or beyond the bytes that came: a damaged reply, never cut to what fits
  // (the caller would take bytes that were never read for the BLOB's). Its
  // data stand in the caller's buffer then, within the length asked, and the
  // call reads nothing.
  if (exchange.reply_length > sizeof head + most || exchange.reply_length < kqbReadBlobReplyData) {
    return Done(kqbResNetworkError);
  }
  const int32_t count = platform::LoadI32LE(&head[kqbReadBlobReplyCount]);
  if (count < 0 || static_cast<uint32_t>(count) > length ||
      static_cast<size_t>(count) > exchange.reply_length - kqbReadBlobReplyData) {
    return Done(kqbResNetworkError);
  }
  read = static_cast<uint32_t>(count);
  return Done(kqbResSuccess);
}

TqbResult TQBClientTable::PutBlob(uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                                  const uint8_t* source) {
  BlobField kind;
  if (const TqbResult refused = BlobFieldOf(record, field, kind); refused != kqbResSuccess) {
    return Done(refused);
  }
  if (uint64_t{offset} + length > kMaxBlobPlace) return Done(kqbResInvalidBLOBLength);
  if (source == nullptr && length > 0) return Done(kqbResInvalidParameter);
  if (kind == BlobField::kTextMemo) {
    const TqbFieldDescRec& rec = Dictionary().FieldRec(field - 1);
    const uint32_t text_length = TextMemoLength(record, field);
    const uint64_t end = uint64_t{offset} + length;
    if (offset > text_length || end > static_cast<uint64_t>(rec.length) - 1) {
      return Done(kqbResInvalidBLOBOffset);
    }
    uint8_t* text = record + rec.offset;
    if (Dictionary().FieldValueIsNull(field - 1, record)) std::memset(text, 0, rec.length);
    if (length > 0) std::memcpy(text + offset, source, length);
    if (end > text_length) text[end] = 0;
    qbBitOff(record + Dictionary().NullBitmapOffset(), field - 1u);
    return Done(kqbResSuccess);
  }
  uint32_t number = 0;
  if (const TqbResult got = GetOrCreateBlob(record, field, number); got != kqbResSuccess) {
    return Done(got);
  }
  SetError(kqbResNoMemory);
  TqbRequestWriter request(kqbWriteBlobFixedSize + static_cast<size_t>(length));
  request.Id(kqbBlobCursor, ServerCursorId())
      .Id(kqbBlobNumber, number)
      .Int(kqbWriteBlobOffset, static_cast<int32_t>(offset))
      .Int(kqbWriteBlobLength, static_cast<int32_t>(length));
  if (length > 0) request.Bytes(kqbWriteBlobData, std::span<const uint8_t>(source, length));
  return Done(Exchange(qbrqWriteBLOB, request.Data()));
}

TqbResult TQBClientTable::TruncateBlob(uint8_t* record, uint16_t field, uint32_t length) {
  BlobField kind;
  if (const TqbResult refused = BlobFieldOf(record, field, kind); refused != kqbResSuccess) {
    return Done(refused);
  }
  if (length > kMaxBlobPlace) return Done(kqbResInvalidBLOBLength);
  const bool null = Dictionary().FieldValueIsNull(field - 1, record);
  if (null) return Done(length == 0 ? kqbResSuccess : kqbResInvalidBLOBOffset);
  if (kind == BlobField::kTextMemo) {
    const TqbFieldDescRec& rec = Dictionary().FieldRec(field - 1);
    if (length > static_cast<uint32_t>(rec.length) - 1) return Done(kqbResInvalidBLOBOffset);
    const uint32_t text_length = TextMemoLength(record, field);
    if (length > text_length) return Done(kqbResInvalidBLOBLength);
    std::memset(record + rec.offset + length, 0, static_cast<size_t>(rec.length) - length);
    return Done(kqbResSuccess);
  }
  uint32_t number = 0;
  bool is_null = true;
  if (const TqbResult got = GetBlobNumber(record, field, number, is_null); got != kqbResSuccess) {
    return Done(got);
  }
  TqbRequestWriter request(kqbTruncateBlobSize);
  request.Id(kqbBlobCursor, ServerCursorId())
      .Id(kqbBlobNumber, number)
      .Int(kqbTruncateBlobLength, static_cast<int32_t>(length));
  return Done(Exchange(qbrqTruncateBLOB, request.Data()));
}

TqbResult TQBClientTable::FreeBlob(uint8_t* record, uint16_t field) {
  BlobField kind;
  if (const TqbResult refused = BlobFieldOf(record, field, kind); refused != kqbResSuccess) {
    return Done(refused);
  }
  if (kind == BlobField::kTextMemo) return Done(kqbResSuccess);
  uint32_t number = 0;
  bool null = true;
  if (const TqbResult got = GetBlobNumber(record, field, number, null);
      got != kqbResSuccess || null) {
    return Done(got);
  }
  TqbRequestWriter request(kqbBlobNumberSize);
  request.Id(kqbBlobCursor, ServerCursorId()).Id(kqbBlobNumber, number);
  const TqbResult result = Exchange(qbrqFreeBLOB, request.Data());
  if (result != kqbResBLOBModified) return Done(result);
  Dictionary().WriteFieldValue(field - 1, record, nullptr);
  return ModifyRecord(record, false);
}
