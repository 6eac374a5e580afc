// The cursor requests (codes 0x0700-0x070B): positioning, bookmarks, key
// searches, index switches, ranges, clones and the cursor's close.
//
// Every request names the cursor it works on at offset 0 (0x070B: the
// destination; its source at 4); the frame refuses a cursor of another
// client with 9990. Offsets below are from the start of the request data;
// a variable part follows the fixed fields directly. Lengths that a request
// names are read with the request reader's bounds (comms/request_reader.h)
// and every variable part must lie in the request; otherwise 9986, and no
// operation runs.
//
//   code    request          data                             rights  reply
//   0x0700  SetToBegin       cursor (4)                        -      error only
//   0x0701  SetToEnd         cursor (4)                        -      error only
//   0x0702  CursorClose      cursor (4)                        -      error only
//   0x0703  GetBookmark      cursor, size (8)                  -      the bookmark, size bytes
//   0x0704  SetToBookmark    cursor, size, bookmark (8 + size) -      error only
//   0x0705  SetToKey         18 + data length                  -      error only
//   0x0706  SwitchToIndex    41                                -      error only
//   0x0707  SetRange         31 + both key lengths             -      error only
//   0x0708  ResetRange       cursor (4)                        -      error only
//   0x0709  CompareBookmarks cursor, size, two bookmarks       2      int: -1, 0 or 1
//   0x070A  CursorClone      cursor, open mode (5)             2      id of the new cursor
//   0x070B  SetToCursor      destination, source (8)           -      error only
//
// Bookmark sizes are 0..kqbRequestMaxBookmark; the data of 0x0705 and the
// keys of 0x0707 (a key image, or a record image when the direct-key flag
// is 0) are 0..kqbRequestMaxRecord bytes. None of these requests is retried.
#ifndef QB_COMMS_CURSOR_REQUESTS_H_
#define QB_COMMS_CURSOR_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "comms/command_handler.h"

// ---- 0x0700, 0x0701, 0x0702, 0x0708: the cursor id alone --------------------------------
inline constexpr size_t kqbCursorRequestCursor = 0;  // id
inline constexpr uint32_t kqbCursorRequestSize = 4;

// ---- 0x0703 qbrqGetBookmark -------------------------------------------------------------
inline constexpr size_t kqbGetBookmarkCursor = 0;  // id
inline constexpr size_t kqbGetBookmarkBmSize = 4;  // int: the size of the reply
inline constexpr uint32_t kqbGetBookmarkRequestSize = 8;

// ---- 0x0704 qbrqSetToBookmark -----------------------------------------------------------
inline constexpr size_t kqbSetToBookmarkCursor = 0;    // id
inline constexpr size_t kqbSetToBookmarkBmSize = 4;    // int
inline constexpr size_t kqbSetToBookmarkBookmark = 8;  // bm size bytes
inline constexpr uint32_t kqbSetToBookmarkRequestSize = 8;

// ---- 0x0705 qbrqSetToKey ----------------------------------------------------------------
inline constexpr size_t kqbSetToKeyCursor = 0;          // id
inline constexpr size_t kqbSetToKeyAction = 4;          // byte: the search condition, 0..2
inline constexpr size_t kqbSetToKeyDirectKey = 5;       // byte: 1 key image, 0 record image
inline constexpr size_t kqbSetToKeyFieldCount = 6;      // int
inline constexpr size_t kqbSetToKeyPartialLength = 10;  // int
inline constexpr size_t kqbSetToKeyDataLength = 14;     // int
inline constexpr size_t kqbSetToKeyData = 18;           // data length bytes
inline constexpr uint32_t kqbSetToKeyRequestSize = 18;

// ---- 0x0706 qbrqSwitchToIndex -----------------------------------------------------------
inline constexpr size_t kqbSwitchToIndexCursor = 0;  // id
inline constexpr size_t kqbSwitchToIndexName = 4;    // short string [31]; empty: by number
inline constexpr size_t kqbSwitchToIndexNameWidth = 31;
inline constexpr size_t kqbSwitchToIndexNumber = 36;        // int
inline constexpr size_t kqbSwitchToIndexKeepPosition = 40;  // byte
inline constexpr uint32_t kqbSwitchToIndexRequestSize = 41;

// ---- 0x0707 qbrqSetRange ----------------------------------------------------------------
inline constexpr size_t kqbSetRangeCursor = 0;              // id
inline constexpr size_t kqbSetRangeDirectKey = 4;           // byte
inline constexpr size_t kqbSetRangeStartFieldCount = 5;     // int
inline constexpr size_t kqbSetRangeStartPartialLength = 9;  // int
inline constexpr size_t kqbSetRangeStartKeyLength = 13;     // int; 0: no start key
inline constexpr size_t kqbSetRangeStartInclusive = 17;     // byte
inline constexpr size_t kqbSetRangeEndFieldCount = 18;      // int
inline constexpr size_t kqbSetRangeEndPartialLength = 22;   // int
inline constexpr size_t kqbSetRangeEndKeyLength = 26;       // int; 0: no end key
inline constexpr size_t kqbSetRangeEndInclusive = 30;       // byte
inline constexpr size_t kqbSetRangeKeys = 31;  // the start key, the end key right behind it
inline constexpr uint32_t kqbSetRangeRequestSize = 31;

// ---- 0x0709 qbrqCompareBookmarks --------------------------------------------------------
inline constexpr size_t kqbCompareBookmarksCursor = 0;  // id
inline constexpr size_t kqbCompareBookmarksBmSize = 4;  // int: the size of each bookmark
inline constexpr size_t kqbCompareBookmarksFirst = 8;   // then the second right behind it
inline constexpr uint32_t kqbCompareBookmarksRequestSize = 8;

// ---- 0x070A qbrqCursorClone -------------------------------------------------------------
inline constexpr size_t kqbCursorCloneCursor = 0;    // id
inline constexpr size_t kqbCursorCloneOpenMode = 4;  // byte: 1 read-write, 0 read-only
inline constexpr uint32_t kqbCursorCloneRequestSize = 5;

// ---- 0x070B qbrqSetToCursor -------------------------------------------------------------
inline constexpr size_t kqbSetToCursorDestination = 0;  // id
inline constexpr size_t kqbSetToCursorSource = 4;       // id
inline constexpr uint32_t kqbSetToCursorRequestSize = 8;

// The family's rows.
std::span<const TqbRequestRow> qbCursorRequestRows();

#endif  // QB_COMMS_CURSOR_REQUESTS_H_
