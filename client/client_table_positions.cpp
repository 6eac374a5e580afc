// The client cursor's positions: begin and end, other cursors, bookmarks,
// keys, index switches and ranges. Each is one request at its layout
// (comms/cursor_requests.h, comms/record_requests.h).
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/bde_descriptors.h"
#include "client/client_table.h"
#include "comms/cursor_requests.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"

// ---- Begin, end, first, last ------------------------------------------------------------

TqbResult TQBClientTable::SetToBegin() {
  TqbRequestWriter request(kqbCursorRequestSize);
  request.Id(kqbCursorRequestCursor, ServerCursorId());
  const TqbResult result = Exchange(qbrqSetToBegin, request.Data());
  // The state chosen here steers later reads: with kqbPosOnRecord, GetRecord asks the server
  // through ReadCurrent, while with kqbPosOpen it goes to the base class. A refused move therefore
  // gives up the earlier position state instead of keeping it.
  SetPositionState(result == kqbResSuccess ? kqbPosOnRecord : kqbPosOpen);
  return Done(result);
}

TqbResult TQBClientTable::SetToEnd() {
  TqbRequestWriter request(kqbCursorRequestSize);
  request.Id(kqbCursorRequestCursor, ServerCursorId());
  const TqbResult result = Exchange(qbrqSetToEnd, request.Data());
  SetPositionState(result == kqbResSuccess ? kqbPosOnRecord : kqbPosOpen);
  return Done(result);
}

// Two requests in order: the move to the start, then a fetch of the record after it. The fetch is
// skipped when the move fails, and that failure is returned. FetchNext writes to the buffer last
// given to SetRecordBuffer; if that is null, Fetch asks for a record of length 0.
TqbResult TQBClientTable::GetFirst() {
  TqbResult result = SetToBegin();
  if (result == kqbResSuccess) result = FetchNext();
  if (result == kqbResSuccess) SetPositionState(kqbPosOnRecord);
  return Done(result);
}

// The mirror of GetFirst: from the end, the fetch has to go backwards to reach the last record.
TqbResult TQBClientTable::GetLast() {
  TqbResult result = SetToEnd();
  if (result == kqbResSuccess) result = FetchPrior();
  return Done(result);
}

// Moves the destination to this cursor's place, not the other way round. The request is sent by
// this cursor, but the position state that changes is the destination's, on failure too. A
// destination that is not a client table has no server cursor id to send and is refused.
TqbResult TQBClientTable::SetToCursor(TBaseTable* destination) {
  TQBClientTable* target = qbAsClientTable(destination);
  if (target == nullptr) return Done(kqbResInvalidHandle);
  TqbRequestWriter request(kqbSetToCursorRequestSize);
  request.Id(kqbSetToCursorDestination, target->ServerCursorId())
      .Id(kqbSetToCursorSource, ServerCursorId());
  const TqbResult result = Exchange(qbrqSetToCursor, request.Data());
  target->SetPositionState(result == kqbResSuccess ? kqbPosOnRecord : kqbPosOpen);
  return Done(result);
}

// ---- Bookmarks ------------------------------------------------------------------------------

TqbResult TQBClientTable::GetBookmark(uint8_t* bookmark) {
  // The caller's buffer must hold GetBookmarkSize() bytes; no length is passed in, so only null
  // can be refused.
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  const uint32_t size = GetBookmarkSize();
  TqbRequestWriter request(kqbGetBookmarkRequestSize);
  request.Id(kqbGetBookmarkCursor, ServerCursorId())
      .Int(kqbGetBookmarkBmSize, static_cast<int32_t>(size));
  return Done(ExchangeFixed(qbrqGetBookmark, request.Data(), std::span<uint8_t>(bookmark, size)));
}

TqbResult TQBClientTable::SetToBookmark(const uint8_t* bookmark) {
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  const uint32_t size = GetBookmarkSize();
  TqbRequestWriter request(kqbSetToBookmarkRequestSize + size);
  request.Id(kqbSetToBookmarkCursor, ServerCursorId())
      .Int(kqbSetToBookmarkBmSize, static_cast<int32_t>(size))
      .Bytes(kqbSetToBookmarkBookmark, std::span<const uint8_t>(bookmark, size));
  return Done(Exchange(qbrqSetToBookmark, request.Data()));
}

TqbResult TQBClientTable::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                                           int32_t& result) {
  // Zeroed before the checks, so a failed call leaves the same 0 as two equal bookmarks. Callers
  // must look at the return code first.
  result = 0;
  if (bookmark1 == nullptr || bookmark2 == nullptr) return Done(kqbResInvalidParameter);
  SetError(kqbResNoMemory);
  const uint32_t size = GetBookmarkSize();
  // Both bookmarks travel back to back behind the fixed part, so the space is for two. With a size
  // of 14, the second starts 14 bytes after the first.
  TqbRequestWriter request(kqbCompareBookmarksRequestSize + 2 * size);
  request.Id(kqbCompareBookmarksCursor, ServerCursorId())
      .Int(kqbCompareBookmarksBmSize, static_cast<int32_t>(size))
      .Bytes(kqbCompareBookmarksFirst, std::span<const uint8_t>(bookmark1, size))
      .Bytes(kqbCompareBookmarksFirst + size, std::span<const uint8_t>(bookmark2, size));
  uint8_t reply[4] = {};
  const TqbResult answer = ExchangeFixed(qbrqCompareBookmarks, request.Data(), reply);
  if (answer == kqbResSuccess) {
    const int32_t sign = platform::LoadI32LE(reply);
    // Only the sign of the server's answer is passed on: -7 becomes -1, 12 becomes 1.
    result = sign < 0 ? -1 : (sign > 0 ? 1 : 0);
  }
  return Done(answer);
}

TqbResult TQBClientTable::GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                              DBILockType lock) {
  if (bookmark == nullptr) return Done(kqbResInvalidParameter);
  SetRecordBuffer(record);
  // Move and read form one step, because the locked case below may run it again. A failed move is
  // returned without a read.
  const auto read = [&] {
    const TqbResult moved = SetToBookmark(bookmark);
    return moved != kqbResSuccess ? moved : GetRecord(lock, record, nullptr);
  };
  TqbResult result = read();
  // The sequential-access index has no keys the server would give (it
  // answers 0x2A0C): there the read's success stands and no key is kept.
  if (result == kqbResSuccess && GetCurrentIndexNumber() == 0) return Done(result);
  // Refreshes the key that the search at the end of this method relies on. With a null record,
  // BuildKey has the server extract the key of its current record instead.
  if (result == kqbResSuccess) return Done(BuildKey(record, MutableKeyBuffer()));
  // A caller who wants a lock is never moved to a neighbouring record: the same bookmark is tried
  // once more and that answer is final. Without a lock, control falls through to the key search,
  // whose result is returned.
  if (lock != dbiNOLOCK) return Done(read());
  // The record has gone: stand where it was, at the first key not below the
  // one kept at the last successful read.
  return Done(SetToKey(keySEARCHGEQ, true, 0, 0, KeyBuffer()));
}

// ---- Indexes and keys -------------------------------------------------------------------

TqbResult TQBClientTable::SwitchToIndex(const char* index_name, const char*, uint16_t index_id,
                                        bool current_record) {
  // A string_view must not be built from a null pointer, so a null name becomes an empty one and
  // the index is then chosen by index_id.
  const std::string_view name =
      index_name == nullptr ? std::string_view() : std::string_view(index_name);
  // The number the client will record, kept signed because a negative value means the name was not
  // found; that is refused before any request goes out. The request itself carries the name and
  // index_id as given. If a name resolves to 2 while index_id is 0, the request holds 0 and
  // SetIndexId gets 2.
  int32_t number = index_id;
  if (!name.empty()) {
    number = Dictionary().FindIndexNumber(name);
    if (number < 0) return Done(kqbResNoSuchIndex);
  }
  TqbRequestWriter request(kqbSwitchToIndexRequestSize);
  request.Id(kqbSwitchToIndexCursor, ServerCursorId())
      .ShortStr(kqbSwitchToIndexName, kqbSwitchToIndexNameWidth, name)
      .Int(kqbSwitchToIndexNumber, index_id)
      .Byte(kqbSwitchToIndexKeepPosition, current_record ? 1 : 0);
  const TqbResult result = Exchange(qbrqSwitchToIndex, request.Data());
  // The client's index changes only once the server has switched, so a refusal leaves both on the
  // old one. The kept key is wiped because it was built for the previous index, and
  // GetRecordAtBookmark would otherwise search the new index with it.
  if (result == kqbResSuccess) {
    SetIndexId(static_cast<uint16_t>(number));
    std::fill_n(MutableKeyBuffer(), kqbClientKeyBufferSize, uint8_t{0});
  }
  return Done(result);
}

TqbResult TQBClientTable::SetToKey(DBISearchCond condition, bool direct, uint16_t fields,
                                   uint16_t partial_length, const uint8_t* key) {
  if (key == nullptr) return Done(kqbResInvalidParameter);
  // The key pointer means two things: a ready key of the current index when direct, otherwise a
  // whole record image. The full length is read from it even when fields or partial_length ask for
  // less, so the buffer must be that long.
  const uint32_t length = direct ? CurrentKeyLength() : RecordLength();
  TqbRequestWriter request(kqbSetToKeyRequestSize + length);
  request.Id(kqbSetToKeyCursor, ServerCursorId())
      .Byte(kqbSetToKeyAction, qbBdeSearchCondToEngine(condition))
      .Byte(kqbSetToKeyDirectKey, direct ? 1 : 0)
      .Int(kqbSetToKeyFieldCount, fields)
      .Int(kqbSetToKeyPartialLength, partial_length)
      .Int(kqbSetToKeyDataLength, static_cast<int32_t>(length))
      .Bytes(kqbSetToKeyData, std::span<const uint8_t>(key, length));
  const TqbResult result = Exchange(qbrqSetToKey, request.Data());
  // Unlike SetToBegin and SetToEnd, a failed search leaves the position state as it was.
  if (result == kqbResSuccess) SetPositionState(kqbPosOnRecord);
  return Done(result);
}

TqbResult TQBClientTable::SetRange(bool key_itself, uint16_t fields1, uint16_t length1,
                                   const uint8_t* key1, bool inclusive1, uint16_t fields2,
                                   uint16_t length2, const uint8_t* key2, bool inclusive2) {
  const uint32_t data_length = key_itself ? CurrentKeyLength() : RecordLength();
  // A null key leaves that end of the range without key data and sends a length of 0 for it. Both
  // sizes are needed before the request is built, since they set its total length.
  const uint32_t size1 = key1 == nullptr ? 0 : data_length;
  const uint32_t size2 = key2 == nullptr ? 0 : data_length;
  TqbRequestWriter request(kqbSetRangeRequestSize + size1 + size2);
  request.Id(kqbSetRangeCursor, ServerCursorId())
      .Byte(kqbSetRangeDirectKey, key_itself ? 1 : 0)
      .Int(kqbSetRangeStartFieldCount, fields1)
      .Int(kqbSetRangeStartPartialLength, length1)
      .Int(kqbSetRangeStartKeyLength, static_cast<int32_t>(size1))
      .Byte(kqbSetRangeStartInclusive, inclusive1 ? 1 : 0)
      .Int(kqbSetRangeEndFieldCount, fields2)
      .Int(kqbSetRangeEndPartialLength, length2)
      .Int(kqbSetRangeEndKeyLength, static_cast<int32_t>(size2))
      .Byte(kqbSetRangeEndInclusive, inclusive2 ? 1 : 0);
  if (size1 > 0) request.Bytes(kqbSetRangeKeys, std::span<const uint8_t>(key1, size1));
  // The end key follows directly after the start key, with no gap for an absent one. With 20-byte
  // keys it sits at kqbSetRangeKeys + 20, or at kqbSetRangeKeys itself when key1 is null.
  if (size2 > 0) request.Bytes(kqbSetRangeKeys + size1, std::span<const uint8_t>(key2, size2));
  return Done(Exchange(qbrqSetRange, request.Data()));
}

TqbResult TQBClientTable::ResetRange() {
  TqbRequestWriter request(kqbCursorRequestSize);
  request.Id(kqbCursorRequestCursor, ServerCursorId());
  return Done(Exchange(qbrqResetRange, request.Data()));
}

TqbResult TQBClientTable::ExtractKey(const uint8_t* record, uint8_t* key) {
  return BuildKey(record, key);
}

// Builds the key locally when it can and asks the server otherwise. Either way, key must have room
// for the current index's key, as its size is not passed in.
TqbResult TQBClientTable::BuildKey(const uint8_t* record, uint8_t* key) {
  if (key == nullptr) return Done(kqbResInvalidParameter);
  const uint16_t index = GetCurrentIndexNumber();
  // The local route needs the record's bytes, an index the dictionary knows, and one without a
  // user key. Anything else, including a null record, goes to the server.
  if (record != nullptr && index < Dictionary().IndexCount() &&
      !Dictionary().IndexHasUserKey(index)) {
    Dictionary().MakeCompositeKey(index, record, key);
    return Done(kqbResSuccess);
  }
  const uint32_t record_length = RecordLength();
  const uint32_t key_length = CurrentKeyLength();
  // Room for the record is reserved even when none is given; the kqbExtractKeyForCurrent byte then
  // tells the server to use the cursor's current record.
  TqbRequestWriter request(kqbExtractKeyRequestSize + record_length);
  request.Id(kqbExtractKeyCursor, ServerCursorId())
      .Int(kqbExtractKeyLength, static_cast<int32_t>(key_length))
      .Byte(kqbExtractKeyForCurrent, record == nullptr ? 1 : 0);
  if (record != nullptr) {
    request.Bytes(kqbExtractKeyRecord, std::span<const uint8_t>(record, record_length));
  }
  return Done(
      ExchangeFixed(qbrqRecordExtractKey, request.Data(), std::span<uint8_t>(key, key_length)));
}
