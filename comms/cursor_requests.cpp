// The cursor requests' bodies and rows.
#include "comms/cursor_requests.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "comms/request_codes.h"

namespace {

// ---- 0x0700, 0x0701, 0x0702, 0x0708: the cursor id alone --------------------------------

// An operation on the cursor alone.
using CursorOp = TqbResult (TqbHandlerEngine::*)(uint32_t cursor_id);

// Shared body of the four requests that carry nothing but a cursor id; op selects the engine
// operation. The gate has already checked, through the row's id field, that the cursor is not
// another client's.
void CursorOnly(TqbRequest& rq, CursorOp op) {
  const uint32_t cursor = rq.Reader().Id(kqbCursorRequestCursor);
  rq.Trace("  CursorID %d", {cursor});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return (e.*op)(cursor); }));
}

void HandleSetToBegin(TqbRequest& rq) {
  CursorOnly(rq, &TqbHandlerEngine::CursorSetToBegin);
}

void HandleSetToEnd(TqbRequest& rq) {
  CursorOnly(rq, &TqbHandlerEngine::CursorSetToEnd);
}

void HandleCursorClose(TqbRequest& rq) {
  CursorOnly(rq, &TqbHandlerEngine::CursorClose);
}

void HandleResetRange(TqbRequest& rq) {
  CursorOnly(rq, &TqbHandlerEngine::CursorResetRange);
}

// ---- 0x0703 and 0x0704: a bookmark out and back -----------------------------------------

void HandleGetBookmark(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbGetBookmarkCursor);
  // The size comes from the client and decides how large the reply area is, so it is read with an
  // upper limit before anything is reserved.
  const int32_t size = in.Size(kqbGetBookmarkBmSize, kqbRequestMaxBookmark);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BM Size  %d", {size});
  // Reserved before Call because the engine writes the bookmark straight into it. A size of 0
  // gives an empty span.
  const std::span<uint8_t> bookmark = rq.Area(static_cast<size_t>(size));
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.CursorGetBookmark(cursor, bookmark); });
  // The block is traced only on success, since after a failure the area need not hold a bookmark.
  if (r == kqbResSuccess) rq.TraceBlock("  Bookmark", bookmark);
  // The area is sent where it lies, without a copy, and stays valid because the request owns it
  // until its end. A failure also sends the area, so its bytes mean something only with result 0.
  rq.ReplyData(r, bookmark);
}

void HandleSetToBookmark(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbSetToBookmarkCursor);
  const int32_t size = in.Size(kqbSetToBookmarkBmSize, kqbRequestMaxBookmark);
  // The view is as long as the size read above. If either read fails, the request is malformed and
  // Call answers 9986 without moving the cursor; the trace lines are written all the same.
  const std::span<const uint8_t> bookmark = in.Part(kqbSetToBookmarkBookmark, size);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BM Size  %d", {size});
  rq.TraceBlock("  Bookmark", bookmark);
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.CursorSetToBookmark(cursor, bookmark); }));
}

// ---- 0x0705: onto a key -----------------------------------------------------------------

void HandleSetToKey(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbSetToKeyCursor);
  const uint8_t action = in.Byte(kqbSetToKeyAction);
  const uint8_t direct_key = in.Byte(kqbSetToKeyDirectKey);
  // The field count and the partial length are read without a limit and may be negative. Only the
  // data length is bounded, because it alone decides how many request bytes are viewed.
  const int32_t field_count = in.Int(kqbSetToKeyFieldCount);
  const int32_t partial_length = in.Int(kqbSetToKeyPartialLength);
  const int32_t length = in.Size(kqbSetToKeyDataLength, kqbRequestMaxRecord);
  const std::span<const uint8_t> data = in.Part(kqbSetToKeyData, length);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  Action   %d", {action});
  rq.Trace("  DrctKey  %d", {direct_key});
  rq.Trace("  FldCount %d", {field_count});
  rq.Trace("  PartLen  %d", {partial_length});
  rq.Trace("  DataLen  %d", {length});
  rq.TraceBlock("  Data", data);
  // The search condition goes on unchanged: its values are the cursor's.
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) {
    // A direct key flag other than 0 counts as true: a byte of 2 is traced as 2 but reaches the
    // engine as true. The data length is not passed on its own, as the span carries it.
    return e.CursorSetToKey(cursor, action, direct_key != 0, field_count, partial_length, data);
  }));
}

// ---- 0x0706: another index --------------------------------------------------------------

void HandleSwitchToIndex(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbSwitchToIndexCursor);
  // Name and number are both read and both handed on; this body does not choose between them.
  const std::string name = in.ShortStr(kqbSwitchToIndexName, kqbSwitchToIndexNameWidth);
  const int32_t number = in.Int(kqbSwitchToIndexNumber);
  const uint8_t keep_position = in.Byte(kqbSwitchToIndexKeepPosition);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  InxName  [%s]", {name});
  rq.Trace("  InxNum   %d", {number});
  rq.Trace("  PosnRec  %d", {keep_position});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) {
    return e.CursorSwitchToIndex(cursor, name, number, keep_position != 0);
  }));
}

// ---- 0x0707 and 0x0708: ranges ----------------------------------------------------------

// One end of a range as the request gives it.
struct RangeEnd {
  int32_t field_count;
  int32_t partial_length;
  // Bounded when read. For the start of the range it also decides where the key of the end begins.
  int32_t key_length;
  // Kept as the raw byte for the trace; it becomes a bool only in the engine call.
  uint8_t inclusive;
  std::span<const uint8_t> key;  // empty: that end is open
};

// The end whose fields start at |field_count| (the layout of each end is
// the same: field count, partial length, key length, inclusive flag); its
// key at |key_offset|.
RangeEnd ReadRangeEnd(TqbRequestReader& in, size_t field_count, size_t partial_length,
                      size_t key_length, size_t inclusive, int64_t key_offset) {
  RangeEnd end;
  end.field_count = in.Int(field_count);
  end.partial_length = in.Int(partial_length);
  // Must be read before the key, whose view takes its length from here. A length of 0 gives an
  // empty key.
  end.key_length = in.Size(key_length, kqbRequestMaxRecord);
  end.inclusive = in.Byte(inclusive);
  end.key = in.Part(key_offset, end.key_length);
  return end;
}

// The trace texts of each end.
struct RangeTexts {
  std::string_view key_length;
  std::string_view field_count;
  std::string_view partial_length;
  std::string_view inclusive;
  std::string_view key;
};

// The digit in each text tells the two ends apart in the trace: 1 for the start, 2 for the end.
constexpr RangeTexts kStartTexts = {"  KeyLen1 %d", "  FieldCount1 %d", "  PartialLen1 %d",
                                    "  KeyIncl1 %d", "  Key1"};
constexpr RangeTexts kEndTexts = {"  KeyLen2 %d", "  FieldCount2 %d", "  PartialLen2 %d",
                                  "  KeyIncl2 %d", "  Key2"};

// The lines follow the order of the trace, with the key length first, and not the order in which
// ReadRangeEnd reads the fields. An open end shows its length 0 and no key block.
void TraceRangeEnd(TqbRequest& rq, const RangeEnd& end, const RangeTexts& texts) {
  rq.Trace(texts.key_length, {end.key_length});
  rq.Trace(texts.field_count, {end.field_count});
  rq.Trace(texts.partial_length, {end.partial_length});
  rq.Trace(texts.inclusive, {end.inclusive});
  rq.TraceBlock(texts.key, end.key);
}

void HandleSetRange(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbSetRangeCursor);
  const uint8_t direct_key = in.Byte(kqbSetRangeDirectKey);
  const RangeEnd start =
      ReadRangeEnd(in, kqbSetRangeStartFieldCount, kqbSetRangeStartPartialLength,
                   kqbSetRangeStartKeyLength, kqbSetRangeStartInclusive, kqbSetRangeKeys);
  // The two keys lie back to back, so the start has to be read first. With a start key of 10 bytes
  // the end key begins at kqbSetRangeKeys + 10; with an open start it begins at kqbSetRangeKeys
  // itself. The sum is made in 64 bits so that adding the client's length cannot wrap.
  const RangeEnd end = ReadRangeEnd(in, kqbSetRangeEndFieldCount, kqbSetRangeEndPartialLength,
                                    kqbSetRangeEndKeyLength, kqbSetRangeEndInclusive,
                                    int64_t{kqbSetRangeKeys} + start.key_length);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  DirectKey %d", {direct_key});
  TraceRangeEnd(rq, start, kStartTexts);
  TraceRangeEnd(rq, end, kEndTexts);
  // Both ends go to the engine in one call. If any field or key of either end could not be read,
  // the whole request is refused and the cursor's range is not touched.
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) {
    return e.CursorSetRange(cursor, direct_key != 0, start.field_count, start.partial_length,
                            start.key, start.inclusive != 0, end.field_count, end.partial_length,
                            end.key, end.inclusive != 0);
  }));
}

// ---- 0x0709: two bookmarks compared -----------------------------------------------------

void HandleCompareBookmarks(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbCompareBookmarksCursor);
  const int32_t size = in.Size(kqbCompareBookmarksBmSize, kqbRequestMaxBookmark);
  const std::span<const uint8_t> first = in.Part(kqbCompareBookmarksFirst, size);
  // One size serves both bookmarks, and the second follows the first directly: with size 20 the
  // first takes bytes 0 to 19 behind kqbCompareBookmarksFirst and the second bytes 20 to 39.
  const std::span<const uint8_t> second = in.Part(int64_t{kqbCompareBookmarksFirst} + size, size);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BM Size  %d", {size});
  rq.TraceBlock("  BM1", first);
  rq.TraceBlock("  BM2", second);
  // Starts at 0 so that a refused request, for which the engine is not called, still has a defined
  // value to reply with.
  int32_t comparison = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    return e.CursorCompareBookmarks(cursor, first, second, comparison);
  });
  // The engine's number is cut to its sign, so the client sees only -1, 0 or 1: -7 becomes -1 and
  // 42 becomes 1.
  const int32_t sign = comparison < 0 ? -1 : (comparison > 0 ? 1 : 0);
  if (r == kqbResSuccess) rq.Trace("  Compare  %d", {sign});
  // The value goes out with an error too, and a 0 there does not mean equal bookmarks; the result
  // code has to be looked at first.
  rq.ReplyI32(r, sign);
}

// ---- 0x070A and 0x070B: cursors from cursors --------------------------------------------

void HandleCursorClone(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbCursorCloneCursor);
  // The open mode is read against kqbLastOpenMode as its highest value; a failed read makes Call
  // refuse before a clone is made.
  const uint8_t open_mode = in.Choice(kqbCursorCloneOpenMode, kqbLastOpenMode);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  OpenMode %d", {open_mode});
  uint32_t clone = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.CursorClone(cursor, open_mode, clone); });
  // The same text as the line for the source cursor above: the second CursorID in the trace is the
  // new cursor.
  if (r == kqbResSuccess) rq.Trace("  CursorID %d", {clone});
  // On failure the reply carries 0, whatever the engine may have left in clone, so the client is
  // not handed an id it could mistake for a cursor.
  rq.ReplyU32(r, r == kqbResSuccess ? clone : 0);
}

void HandleSetToCursor(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t destination = in.Id(kqbSetToCursorDestination);
  // Both ids are named in the row, so the gate tests the source as well as the destination.
  // Without the second one a client could place its cursor by another client's.
  const uint32_t source = in.Id(kqbSetToCursorSource);
  rq.Trace("  DestCursor %d", {destination});
  rq.Trace("  SrcCursor  %d", {source});
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.CursorSetToCursor(destination, source); }));
}

// ---- Rows -------------------------------------------------------------------------------

constexpr uint8_t kRead = 2;

// Each row names the offset of its cursor id, and the ownership gate depends on it: a row without
// it would let its body run on another client's cursor. The minimum sizes cover the fixed layouts
// only, so bookmarks, keys and record data are left to the reader's checks. Only CompareBookmarks
// and CursorClone need a right. No row sets flags, so all of them require an attached client and
// send a reply.
constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqSetToBegin, "SetToBegin", 0, 0, kqbCursorRequestSize, HandleSetToBegin,
     qbIdsAt(kqbCursorRequestCursor)},
    {qbrqSetToEnd, "SetToEnd", 0, 0, kqbCursorRequestSize, HandleSetToEnd,
     qbIdsAt(kqbCursorRequestCursor)},
    {qbrqCursorClose, "CursorClose", 0, 0, kqbCursorRequestSize, HandleCursorClose,
     qbIdsAt(kqbCursorRequestCursor)},
    {qbrqGetBookmark, "GetBookmark", 0, 0, kqbGetBookmarkRequestSize, HandleGetBookmark,
     qbIdsAt(kqbGetBookmarkCursor)},
    {qbrqSetToBookmark, "SetToBookmark", 0, 0, kqbSetToBookmarkRequestSize, HandleSetToBookmark,
     qbIdsAt(kqbSetToBookmarkCursor)},
    {qbrqSetToKey, "SetToKey", 0, 0, kqbSetToKeyRequestSize, HandleSetToKey,
     qbIdsAt(kqbSetToKeyCursor)},
    {qbrqSwitchToIndex, "SwitchToIndex", 0, 0, kqbSwitchToIndexRequestSize, HandleSwitchToIndex,
     qbIdsAt(kqbSwitchToIndexCursor)},
    {qbrqSetRange, "SetRange", 0, 0, kqbSetRangeRequestSize, HandleSetRange,
     qbIdsAt(kqbSetRangeCursor)},
    {qbrqResetRange, "ResetRange", 0, 0, kqbCursorRequestSize, HandleResetRange,
     qbIdsAt(kqbCursorRequestCursor)},
    {qbrqCompareBookmarks, "CompareBookmarks", kRead, 0, kqbCompareBookmarksRequestSize,
     HandleCompareBookmarks, qbIdsAt(kqbCompareBookmarksCursor)},
    {qbrqCursorClone, "CursorClone", kRead, 0, kqbCursorCloneRequestSize, HandleCursorClone,
     qbIdsAt(kqbCursorCloneCursor)},
    {qbrqSetToCursor, "SetToCursor", 0, 0, kqbSetToCursorRequestSize, HandleSetToCursor,
     qbIdsAt(kqbSetToCursorDestination, kqbSetToCursorSource)},
};

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const TqbRequestRow> qbCursorRequestRows() {
  return kRows;
}
