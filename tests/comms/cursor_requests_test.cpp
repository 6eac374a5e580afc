/*
 * Tests the cursor requests 0x0700 to 0x070B from the bytes of a request to the bytes of its
 * reply. Small builders put each field at its layout offset, Ask sends the result, and the test
 * checks the reply and often asks the engine directly where the cursor now stands. Many checks
 * lean on a table of three cards, 10, 20 and 30, whose title order (20, 30, 10) differs from the
 * id order. A second fixture swaps in an engine that records its CursorSetRange arguments. The
 * last tests send cut and oversized requests, try a user without the read right, and compare trace
 * lines.
 */
#include "comms/cursor_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "foundation/elf_hash.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// ---- Requests at the layouts' offsets ---------------------------------------------------

Bytes CursorOnly(uint32_t cursor) {
  // Four requests share this body, the cursor id alone: to begin, to end, close and reset range.
  // Only the code given to Ask tells them apart.
  return RequestBuilder(kqbCursorRequestSize).Id(kqbCursorRequestCursor, cursor).bytes();
}
Bytes GetBookmark(uint32_t cursor, int32_t size) {
  // The size goes out as given, signed and unchecked, so a test can ask for too much, too little
  // or -1.
  return RequestBuilder(kqbGetBookmarkRequestSize)
      .Id(kqbGetBookmarkCursor, cursor)
      .Int(kqbGetBookmarkBmSize, size)
      .bytes();
}
Bytes SetToBookmark(uint32_t cursor, std::span<const uint8_t> bookmark) {
  // The size field is taken from the data, so the two agree here. A size that promises more than
  // the request holds comes from cutting the finished bytes.
  return RequestBuilder(kqbSetToBookmarkRequestSize)
      .Id(kqbSetToBookmarkCursor, cursor)
      .Int(kqbSetToBookmarkBmSize, static_cast<int32_t>(bookmark.size()))
      .Data(kqbSetToBookmarkBookmark, bookmark)
      .bytes();
}
Bytes SetToKey(uint32_t cursor, uint8_t action, uint8_t direct_key, int32_t field_count,
               std::span<const uint8_t> data) {
  // The partial length is fixed at 0. The data is a record image when direct_key is 0 and a bare
  // key when it is 1; the builder sends either as it stands, so the caller must match the two.
  return RequestBuilder(kqbSetToKeyRequestSize)
      .Id(kqbSetToKeyCursor, cursor)
      .Byte(kqbSetToKeyAction, action)
      .Byte(kqbSetToKeyDirectKey, direct_key)
      .Int(kqbSetToKeyFieldCount, field_count)
      .Int(kqbSetToKeyPartialLength, 0)
      .Int(kqbSetToKeyDataLength, static_cast<int32_t>(data.size()))
      .Data(kqbSetToKeyData, data)
      .bytes();
}
Bytes SwitchToIndex(uint32_t cursor, std::string_view name, int32_t number, uint8_t keep) {
  // Name and number both travel in the request. A filled name decides: "bytitle" with number 0
  // lands on the title index. Tests that choose by number therefore pass an empty name.
  return RequestBuilder(kqbSwitchToIndexRequestSize)
      .Id(kqbSwitchToIndexCursor, cursor)
      .ShortStr(kqbSwitchToIndexName, kqbSwitchToIndexNameWidth, name)
      .Int(kqbSwitchToIndexNumber, number)
      .Byte(kqbSwitchToIndexKeepPosition, keep)
      .bytes();
}
// One end of a range. The defaults mean one field, no partial length and the end itself included;
// an empty key goes out with length 0, which leaves that end open. The span does not own its
// bytes, so they must outlive the call to SetRange.
struct RangeKey {
  std::span<const uint8_t> key;
  int32_t field_count = 1;
  int32_t partial_length = 0;
  uint8_t inclusive = 1;
};
Bytes SetRange(uint32_t cursor, uint8_t direct_key, const RangeKey& start, const RangeKey& end) {
  // Both keys share one offset constant. The end key has no fixed place: it follows the start key,
  // so a reader must add the start length to find it.
  return RequestBuilder(kqbSetRangeRequestSize)
      .Id(kqbSetRangeCursor, cursor)
      .Byte(kqbSetRangeDirectKey, direct_key)
      .Int(kqbSetRangeStartFieldCount, start.field_count)
      .Int(kqbSetRangeStartPartialLength, start.partial_length)
      .Int(kqbSetRangeStartKeyLength, static_cast<int32_t>(start.key.size()))
      .Byte(kqbSetRangeStartInclusive, start.inclusive)
      .Int(kqbSetRangeEndFieldCount, end.field_count)
      .Int(kqbSetRangeEndPartialLength, end.partial_length)
      .Int(kqbSetRangeEndKeyLength, static_cast<int32_t>(end.key.size()))
      .Byte(kqbSetRangeEndInclusive, end.inclusive)
      .Data(kqbSetRangeKeys, start.key)
      .Data(kqbSetRangeKeys + start.key.size(), end.key)
      .bytes();
}
Bytes CompareBookmarks(uint32_t cursor, std::span<const uint8_t> first,
                       std::span<const uint8_t> second) {
  // One size field serves both bookmarks and is taken from the first, so the two must be equally
  // long. Otherwise the receiver would split the data at the wrong byte.
  return RequestBuilder(kqbCompareBookmarksRequestSize)
      .Id(kqbCompareBookmarksCursor, cursor)
      .Int(kqbCompareBookmarksBmSize, static_cast<int32_t>(first.size()))
      .Data(kqbCompareBookmarksFirst, first)
      .Data(kqbCompareBookmarksFirst + first.size(), second)
      .bytes();
}
Bytes CursorClone(uint32_t cursor, uint8_t open_mode) {
  // The mode is a raw byte, which lets a test send values outside the two known modes.
  return RequestBuilder(kqbCursorCloneRequestSize)
      .Id(kqbCursorCloneCursor, cursor)
      .Byte(kqbCursorCloneOpenMode, open_mode)
      .bytes();
}
Bytes SetToCursor(uint32_t destination, uint32_t source) {
  // The destination is the cursor that takes the new place; swapping the arguments would move the
  // other cursor.
  return RequestBuilder(kqbSetToCursorRequestSize)
      .Id(kqbSetToCursorDestination, destination)
      .Id(kqbSetToCursorSource, source)
      .bytes();
}

// The four bytes a signed answer has in a reply, lowest byte first: -1 gives FF FF FF FF and 1
// gives 01 00 00 00.
Bytes Le32(int32_t value) {
  Bytes bytes(4);
  platform::StoreI32LE(bytes.data(), value);
  return bytes;
}

using CursorRequestsTest = CardTableTest;

// Every reply of the family carries its own code and client; error-only
// replies carry no data.
void ExpectErrorOnly(const Reply& reply, uint32_t code, TqbResult error) {
  // EXPECT rather than ASSERT: in the loops that call this, one failing request does not hide the
  // checks that follow it.
  EXPECT_EQ(reply.code, code);
  EXPECT_EQ(reply.error, error);
  EXPECT_EQ(reply.is_stream, 0);
  EXPECT_TRUE(reply.data.empty());
}

// ---- 0x0700, 0x0701, 0x0702, 0x0708 -----------------------------------------------------

TEST_F(CursorRequestsTest, PositioningAndClosingAnswerErrorOnly) {
  ExpectErrorOnly(Ask(qbrqSetToEnd, CursorOnly(cursor_)), qbrqSetToEnd, kqbResSuccess);
  Bytes record(static_cast<size_t>(RecLen()));
  // The reply says only that the move succeeded. Reading through the engine shows where it went:
  // behind the last card, the previous one is 30; before the first, the next one is 10.
  ASSERT_EQ(h_.engine().RecordGetPrev(cursor_, 0, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 30);
  ExpectErrorOnly(Ask(qbrqSetToBegin, CursorOnly(cursor_)), qbrqSetToBegin, kqbResSuccess);
  ASSERT_EQ(h_.engine().RecordGetNext(cursor_, 0, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 10);

  // Closing comes after the positioning checks because it ends the cursor's id. The loop below
  // then uses the dead id on purpose, and a second close is answered like the other requests.
  const Reply closed = Ask(qbrqCursorClose, CursorOnly(cursor_));
  ExpectErrorOnly(closed, qbrqCursorClose, kqbResSuccess);
  EXPECT_EQ(closed.client_id, client_);
  EXPECT_FALSE(h_.face().ClientOfObject(cursor_).has_value());
  // The id is gone: every request on it answers 9990 from the engine.
  for (uint32_t code : {qbrqSetToBegin, qbrqSetToEnd, qbrqCursorClose, qbrqResetRange}) {
    ExpectErrorOnly(Ask(code, CursorOnly(cursor_)), code, kqbResInvalidHandle);
  }
}

TEST_F(CursorRequestsTest, ResetRangeOpensTheRangeAndNeedsAnIndex) {
  const Bytes from = Card(20, "");
  // From 20 to 20 with both ends included leaves a single card in the range, so the count of 3
  // further down can only come from a range that was really lifted.
  ASSERT_EQ(h_.engine().CursorSetRange(cursor_, false, 1, 0, from, true, 1, 0, from, true),
            kqbResSuccess);
  ExpectErrorOnly(Ask(qbrqResetRange, CursorOnly(cursor_)), qbrqResetRange, kqbResSuccess);
  // Start from the front, so that the count does not depend on where the reset left the cursor.
  ASSERT_EQ(h_.engine().CursorSetToBegin(cursor_), kqbResSuccess);
  Bytes record(static_cast<size_t>(RecLen()));
  int32_t seen = 0;
  while (h_.engine().RecordGetNext(cursor_, 0, record) == kqbResSuccess) ++seen;
  EXPECT_EQ(seen, 3);
  // A cursor on index 0 has no key order and so no range to reset; the request is refused although
  // the cursor itself is valid.
  const uint32_t sequential = OpenCursor(0);
  ExpectErrorOnly(Ask(qbrqResetRange, CursorOnly(sequential)), qbrqResetRange,
                  kqbResNoAssociatedIndex);
}

// ---- 0x0703, 0x0704, 0x0709 -------------------------------------------------------------

TEST_F(CursorRequestsTest, ABookmarkGoesOutAndComesBack) {
  MoveTo(cursor_, 20);
  Reply reply = Ask(qbrqGetBookmark, GetBookmark(cursor_, BmSize()));
  EXPECT_EQ(reply.code, qbrqGetBookmark);
  EXPECT_EQ(reply.error, kqbResSuccess);
  const Bytes at20 = reply.data;
  EXPECT_EQ(at20, Bookmark(cursor_));
  const BookmarkFields fields = DecodeBookmark(at20);
  EXPECT_EQ(fields.index, kById);
  EXPECT_EQ(fields.position, kqbSrPosOnRecord);
  EXPECT_EQ(fields.has_key, 1);
  EXPECT_NE(fields.reference, 0u);
  // Twenty bytes of a bookmark are fixed fields and the rest is the key, so a 4-byte key would
  // make BmSize() 24.
  EXPECT_EQ(fields.key_length, BmSize() - 20);
  EXPECT_EQ(fields.key, KeyOf(Card(20, "")));

  // Room beyond the bookmark goes out as zeros.
  reply = Ask(qbrqGetBookmark, GetBookmark(cursor_, BmSize() + 12));
  // ASSERT, because the two checks below step BmSize() bytes into the data and would run past the
  // end of a shorter reply.
  ASSERT_EQ(reply.data.size(), static_cast<size_t>(BmSize() + 12));
  EXPECT_TRUE(std::equal(at20.begin(), at20.end(), reply.data.begin()));
  EXPECT_EQ(Bytes(reply.data.begin() + BmSize(), reply.data.end()), Bytes(12, 0));
  // Too little room: refused, no data.
  ExpectErrorOnly(Ask(qbrqGetBookmark, GetBookmark(cursor_, BmSize() - 1)), qbrqGetBookmark,
                  kqbResInvalidParameter);

  // Take the cursor off card 20 first; otherwise finding it on 20 afterwards would prove nothing
  // about the bookmark.
  ASSERT_EQ(h_.engine().CursorSetToEnd(cursor_), kqbResSuccess);
  ExpectErrorOnly(Ask(qbrqSetToBookmark, SetToBookmark(cursor_, at20)), qbrqSetToBookmark,
                  kqbResSuccess);
  EXPECT_EQ(IdOf(Current(cursor_)), 20);

  // A bookmark changed on the way: 10021, the cursor stays.
  Bytes damaged = at20;
  // One flipped bit in the last byte, which belongs to the key. The length and the fixed fields
  // stay right, so only a check that covers the key's bytes can notice it.
  damaged[BmSize() - 1] ^= 0x01;
  ExpectErrorOnly(Ask(qbrqSetToBookmark, SetToBookmark(cursor_, damaged)), qbrqSetToBookmark,
                  kqbResBookmarkMismatch);
  EXPECT_EQ(IdOf(Current(cursor_)), 20);
}

TEST_F(CursorRequestsTest, CompareBookmarksAnswersTheSignAsFourBytes) {
  // Both bookmarks come from the same cursor on the id index, so the expected sign follows the id
  // order. The cursor stays on 30 during the comparisons, so its place cannot explain the three
  // different signs.
  MoveTo(cursor_, 10);
  const Bytes at10 = Bookmark(cursor_);
  MoveTo(cursor_, 30);
  const Bytes at30 = Bookmark(cursor_);
  // The members are references, which avoids copying the bookmarks; at10 and at30 outlive the loop
  // that uses them.
  struct Case {
    const Bytes& first;
    const Bytes& second;
    int32_t sign;
  };
  for (const Case& k : {Case{at10, at30, -1}, Case{at30, at10, 1}, Case{at30, at30, 0}}) {
    const Reply reply = Ask(qbrqCompareBookmarks, CompareBookmarks(cursor_, k.first, k.second));
    EXPECT_EQ(reply.code, qbrqCompareBookmarks);
    EXPECT_EQ(reply.error, kqbResSuccess);
    EXPECT_EQ(reply.data, Le32(k.sign));
  }
  Bytes damaged = at30;
  // This time the first byte is changed, and in the second bookmark only. The first one is intact,
  // so the refusal shows that the second is checked as well.
  damaged[0] ^= 0x80;
  ExpectErrorOnly(Ask(qbrqCompareBookmarks, CompareBookmarks(cursor_, at10, damaged)),
                  qbrqCompareBookmarks, kqbResBookmarkMismatch);
}

// ---- 0x0705, 0x0706 ---------------------------------------------------------------------

TEST_F(CursorRequestsTest, SetToKeyStandsBeforeTheKeyItFinds) {
  // A record image (direct-key flag 0) and a key image (flag 1).
  ExpectErrorOnly(Ask(qbrqSetToKey, SetToKey(cursor_, kqbSearchExact, 0, 1, Card(20, ""))),
                  qbrqSetToKey, kqbResSuccess);
  Bytes record(static_cast<size_t>(RecLen()));
  // The next record is 20 itself and not 30: the search leaves the cursor in the gap before the
  // card it found.
  ASSERT_EQ(h_.engine().RecordGetNext(cursor_, 0, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 20);
  // A search for greater passes over the equal key, so the cursor ends up between 20 and 30 and
  // the next read gives 30.
  ExpectErrorOnly(Ask(qbrqSetToKey, SetToKey(cursor_, kqbSearchGreater, 1, 1, KeyOf(Card(20, "")))),
                  qbrqSetToKey, kqbResSuccess);
  ASSERT_EQ(h_.engine().RecordGetNext(cursor_, 0, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 30);
  // No card has the id 25, and an exact search does not fall back to its neighbour 30.
  ExpectErrorOnly(Ask(qbrqSetToKey, SetToKey(cursor_, kqbSearchExact, 0, 1, Card(25, ""))),
                  qbrqSetToKey, kqbResRecordNotFound);
}

TEST_F(CursorRequestsTest, SwitchToIndexByNameOrByNumber) {
  // Card 10 is the first by id but the last by title. Stepping back from it gives 30 in title
  // order and nothing in id order, so the GetPrev below proves that the index changed while the
  // record was kept. The name is sent in lower case and still matches.
  MoveTo(cursor_, 10);
  // By name, keeping the record: then on in title order (alder, Birch, Cedar).
  ExpectErrorOnly(Ask(qbrqSwitchToIndex, SwitchToIndex(cursor_, "bytitle", 0, 1)),
                  qbrqSwitchToIndex, kqbResSuccess);
  EXPECT_EQ(IdOf(Current(cursor_)), 10);
  Bytes record(static_cast<size_t>(RecLen()));
  EXPECT_EQ(h_.engine().RecordGetPrev(cursor_, 0, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 30);
  // By number, without keeping: before the first.
  ExpectErrorOnly(Ask(qbrqSwitchToIndex, SwitchToIndex(cursor_, "", kById, 0)), qbrqSwitchToIndex,
                  kqbResSuccess);
  // No record is current while the cursor stands before the first one, hence the empty result.
  EXPECT_TRUE(Current(cursor_).empty());
  ASSERT_EQ(h_.engine().RecordGetNext(cursor_, 0, record), kqbResSuccess);
  EXPECT_EQ(IdOf(record), 10);
  // An unknown name, a number below the indexes and one above them. All three must fail without
  // touching the cursor.
  for (const Bytes& bad : {SwitchToIndex(cursor_, "ByColour", 0, 0),
                           SwitchToIndex(cursor_, "", -1, 0), SwitchToIndex(cursor_, "", 3, 0)}) {
    ExpectErrorOnly(Ask(qbrqSwitchToIndex, bad), qbrqSwitchToIndex, kqbResNoSuchIndex);
  }
  // Still the card read just before the loop: a refused switch keeps both the index and the
  // position.
  EXPECT_EQ(IdOf(Current(cursor_)), 10);
}

// ---- 0x0707 -----------------------------------------------------------------------------

TEST_F(CursorRequestsTest, SetRangeLimitsTheCursorToItsEnds) {
  const Bytes from = Card(20, "");
  const Bytes to = Card(30, "");
  ExpectErrorOnly(Ask(qbrqSetRange, SetRange(cursor_, 0, RangeKey{from}, RangeKey{to})),
                  qbrqSetRange, kqbResSuccess);
  std::vector<int32_t> ids;
  Bytes record(static_cast<size_t>(RecLen()));
  // There is no SetToBegin before this loop. Setting a range already puts the cursor in front of
  // the range's first record, and the loop ends at the first read that does not succeed.
  while (h_.engine().RecordGetNext(cursor_, 0, record) == kqbResSuccess)
    ids.push_back(IdOf(record));
  EXPECT_EQ(ids, (std::vector<int32_t>{20, 30}));
  // Direct keys, the start exclusive and no end.
  const Bytes key20 = KeyOf(from);
  // The last 0 excludes the start, so 20 drops out and 30 remains. The cursor had run off the end
  // of the previous range; the new one starts it afresh.
  ExpectErrorOnly(Ask(qbrqSetRange, SetRange(cursor_, 1, RangeKey{key20, 1, 0, 0}, RangeKey{})),
                  qbrqSetRange, kqbResSuccess);
  ids.clear();
  while (h_.engine().RecordGetNext(cursor_, 0, record) == kqbResSuccess)
    ids.push_back(IdOf(record));
  EXPECT_EQ(ids, (std::vector<int32_t>{30}));
  // Index 0 has no key.
  ExpectErrorOnly(Ask(qbrqSetRange, SetRange(OpenCursor(0), 0, RangeKey{from}, RangeKey{to})),
                  qbrqSetRange, kqbResNoAssociatedIndex);
}

// The keys the engine was given by the last CursorSetRange.
struct RangeCall {
  // Counts the calls, so that a test can tell a request the handler refused from one that the
  // engine refused.
  int calls = 0;
  bool direct_key = false;
  // The keys are copied because the spans handed to the engine do not own their bytes, and the
  // test reads the keys after the request is over.
  Bytes start_key;
  Bytes end_key;
  int32_t start_field_count = 0;
  int32_t end_partial_length = 0;
  bool start_inclusive = false;
  bool end_inclusive = false;
};
// Kept outside the fixture so that an engine built by a factory can write to it without a pointer
// to the test. It outlives each test, so the fixture has to clear it.
RangeCall range_call;

// Notes the arguments and then passes them on unchanged to the real method, so replies are the
// same as without the recording.
class RangeRecordingEngine : public TqbHandlerEngineImpl {
 public:
  using TqbHandlerEngineImpl::TqbHandlerEngineImpl;
  TqbResult CursorSetRange(uint32_t cursor_id, bool direct_key, int32_t start_field_count,
                           int32_t start_partial_length, std::span<const uint8_t> start_key,
                           bool start_inclusive, int32_t end_field_count,
                           int32_t end_partial_length, std::span<const uint8_t> end_key,
                           bool end_inclusive) override {
    // Recorded before the real method runs, so a call that the engine goes on to refuse is counted
    // too.
    ++range_call.calls;
    range_call.direct_key = direct_key;
    range_call.start_key.assign(start_key.begin(), start_key.end());
    range_call.end_key.assign(end_key.begin(), end_key.end());
    range_call.start_field_count = start_field_count;
    range_call.end_partial_length = end_partial_length;
    range_call.start_inclusive = start_inclusive;
    range_call.end_inclusive = end_inclusive;
    return TqbHandlerEngineImpl::CursorSetRange(
        cursor_id, direct_key, start_field_count, start_partial_length, start_key, start_inclusive,
        end_field_count, end_partial_length, end_key, end_inclusive);
  }
};

HarnessOptions RecordingRanges() {
  HarnessOptions options;
  // The harness builds its engine through this factory; handing over a factory instead of an
  // object lets the recording engine be tied to the harness's own server engine.
  options.make_face = [](TqbServerEngine& engine) {
    return std::make_unique<RangeRecordingEngine>(engine);
  };
  return options;
}

class SetRangeLayoutTest : public CardTableTest {
 protected:
  // The options must reach the base constructor, since the engine is chosen there. The record is
  // cleared after that, which also drops what an earlier test left behind.
  SetRangeLayoutTest() : CardTableTest(RecordingRanges()) { range_call = RangeCall{}; }
};

TEST_F(SetRangeLayoutTest, TheEndKeyStandsRightBehindTheStartKey) {
  const Bytes start = {1, 2, 3, 4, 5};
  const Bytes end = {7, 8, 9};
  // The two ends differ in length, field count, partial length and inclusiveness, so a handler
  // that mixed up start and end would be caught by the checks below.
  const Bytes request = SetRange(cursor_, 1, RangeKey{start, 2, 0, 1}, RangeKey{end, 1, 4, 0});
  // 31 bytes of fixed fields, 5 of start key and 3 of end key make 39; the end key therefore
  // begins at 31 + 5 = 36.
  ASSERT_EQ(request.size(), 39u);
  EXPECT_EQ(Bytes(request.begin() + 36, request.end()), end);
  // The engine answers for the keys (too short for the index); the handler
  // passed them as they stand.
  EXPECT_EQ(Ask(qbrqSetRange, request).error, kqbResInvalidParameter);
  // The handler and the engine refuse with the same error code, so the reply alone cannot say who
  // answered. One recorded call shows that it was the engine.
  ASSERT_EQ(range_call.calls, 1);
  EXPECT_TRUE(range_call.direct_key);
  EXPECT_EQ(range_call.start_key, start);
  EXPECT_EQ(range_call.end_key, end);
  EXPECT_EQ(range_call.start_field_count, 2);
  EXPECT_EQ(range_call.end_partial_length, 4);
  EXPECT_TRUE(range_call.start_inclusive);
  EXPECT_FALSE(range_call.end_inclusive);

  // The end key cut short by one byte: 9986 and no call.
  const Bytes cut(request.begin(), request.end() - 1);
  ExpectErrorOnly(Ask(qbrqSetRange, cut), qbrqSetRange, kqbResInvalidParameter);
  EXPECT_EQ(range_call.calls, 1);

  // Both lengths 0: no keys, both ends open.
  ExpectErrorOnly(Ask(qbrqSetRange, SetRange(cursor_, 0, RangeKey{}, RangeKey{})), qbrqSetRange,
                  kqbResSuccess);
  // The count rises to 2: a range without keys is a valid request that reaches the engine, unlike
  // the cut one before it.
  ASSERT_EQ(range_call.calls, 2);
  EXPECT_TRUE(range_call.start_key.empty());
  EXPECT_TRUE(range_call.end_key.empty());
}

// ---- 0x070A, 0x070B ---------------------------------------------------------------------

TEST_F(CursorRequestsTest, CloneAnswersTheNewCursorsId) {
  MoveTo(cursor_, 20);
  // Counted before the request, so that the test can demand exactly one more cursor after the good
  // clone and none after the refused one.
  const int32_t cursors = h_.engine().Cursors().Count();
  const Reply reply = Ask(qbrqCursorClone, CursorClone(cursor_, 1));
  EXPECT_EQ(reply.code, qbrqCursorClone);
  EXPECT_EQ(reply.error, kqbResSuccess);
  ASSERT_EQ(reply.data.size(), 4u);
  const uint32_t clone = platform::LoadU32LE(reply.data.data());
  EXPECT_NE(clone, cursor_);
  // The clone belongs to the client that asked for it, as the original does.
  EXPECT_EQ(h_.face().ClientOfObject(clone), static_cast<int32_t>(client_));
  EXPECT_EQ(h_.engine().Cursors().Count(), cursors + 1);
  EXPECT_EQ(IdOf(Current(clone)), 20);
  // An open mode that is neither read-only nor read-write: no cursor.
  ExpectErrorOnly(Ask(qbrqCursorClone, CursorClone(cursor_, 2)), qbrqCursorClone,
                  kqbResInvalidParameter);
  EXPECT_EQ(h_.engine().Cursors().Count(), cursors + 1);
}

TEST_F(CursorRequestsTest, SetToCursorTakesTheSourcesPlace) {
  // The source runs in title order while cursor_ runs by id, and cursor_ is first put on 10.
  // Finding it on 20 afterwards can only come from the source's place.
  const uint32_t source = OpenCursor(kByTitle);
  MoveTo(cursor_, 10);
  Bytes record(static_cast<size_t>(RecLen()));
  ASSERT_EQ(h_.engine().RecordGetNext(source, 0, record), kqbResSuccess);  // "alder": card 20
  ExpectErrorOnly(Ask(qbrqSetToCursor, SetToCursor(cursor_, source)), qbrqSetToCursor,
                  kqbResSuccess);
  EXPECT_EQ(IdOf(Current(cursor_)), 20);
  // A cursor of another table: 10020, the destination stays.
  TqbServerDataDict other(4096);
  other.NameTable("other");
  other.DefineField("Id", "", qbfldInt32, 0, 0, false);
  ASSERT_EQ(h_.engine().BuildTable(db_, false, other, "other"), kqbResSuccess);
  uint32_t stranger = 0;
  // The second table is opened in the same database, so the refusal rests on the table being
  // another one and not on the database.
  ASSERT_EQ(h_.engine().OpenTable(db_, "other", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                                  stranger),
            kqbResSuccess);
  ExpectErrorOnly(Ask(qbrqSetToCursor, SetToCursor(cursor_, stranger)), qbrqSetToCursor,
                  kqbResCursorOfOtherTable);
  EXPECT_EQ(IdOf(Current(cursor_)), 20);
}

// ---- Malformed requests -----------------------------------------------------------------

TEST_F(CursorRequestsTest, EveryTruncationAndEveryPartBeyondTheDataAnswers9986) {
  MoveTo(cursor_, 20);
  const uint32_t other = OpenCursor(kById);
  // Taken before the malformed requests are sent, to be compared with the cursor's bookmark at the
  // end.
  const Bytes bookmark = Bookmark(cursor_);
  const Bytes card = Card(30, "");
  struct Case {
    uint32_t code;
    Bytes request;
  };
  // One well-formed request for each code of the family. They are not sent whole; the loop below
  // sends only their shortened forms, so the close in the list must not close anything.
  const std::vector<Case> valid = {
      {qbrqSetToBegin, CursorOnly(cursor_)},
      {qbrqSetToEnd, CursorOnly(cursor_)},
      {qbrqCursorClose, CursorOnly(cursor_)},
      {qbrqGetBookmark, GetBookmark(cursor_, BmSize())},
      {qbrqSetToBookmark, SetToBookmark(cursor_, bookmark)},
      {qbrqSetToKey, SetToKey(cursor_, kqbSearchExact, 0, 1, card)},
      {qbrqSwitchToIndex, SwitchToIndex(cursor_, "ByTitle", 0, 1)},
      {qbrqSetRange, SetRange(cursor_, 0, RangeKey{card}, RangeKey{card})},
      {qbrqResetRange, CursorOnly(cursor_)},
      {qbrqCompareBookmarks, CompareBookmarks(cursor_, bookmark, bookmark)},
      {qbrqCursorClone, CursorClone(cursor_, 1)},
      {qbrqSetToCursor, SetToCursor(cursor_, other)},
  };
  const int32_t cursors = h_.engine().Cursors().Count();
  for (const Case& k : valid) {
    // Runs through each proper prefix, from the empty request to one byte short of the whole. That
    // covers cuts inside the fixed fields as well as inside the bookmark or key data behind them.
    for (size_t length = 0; length < k.request.size(); ++length) {
      // Adds the code and the cut length to a failure message; the check itself sits in a shared
      // function and could not tell which round failed.
      SCOPED_TRACE(testing::Message()
                   << "0x" << std::hex << k.code << std::dec << " cut to " << length);
      const Bytes cut(k.request.begin(), k.request.begin() + static_cast<ptrdiff_t>(length));
      ExpectErrorOnly(Ask(k.code, cut), k.code, kqbResInvalidParameter);
    }
  }
  // Sizes beyond their bounds, whatever the data holds.
  const std::vector<Case> oversized = {
      {qbrqGetBookmark, GetBookmark(cursor_, kqbRequestMaxBookmark + 1)},
      {qbrqGetBookmark, GetBookmark(cursor_, -1)},
      {qbrqSetToBookmark, SetToBookmark(cursor_, Bytes(1045, 0))},
      {qbrqCompareBookmarks, CompareBookmarks(cursor_, Bytes(1045, 0), Bytes(1045, 0))},
      {qbrqSetToKey, SetToKey(cursor_, kqbSearchExact, 0, 1, Bytes(32733, 0))},
  };
  // Apart from the two GetBookmark cases, which carry only a size, these hold all the data they
  // announce, so a refusal cannot be blamed on missing bytes. The size -1 must be refused as well,
  // not taken for a huge unsigned one.
  for (const Case& k : oversized) {
    ExpectErrorOnly(Ask(k.code, k.request), k.code, kqbResInvalidParameter);
  }
  // Nothing moved, closed or made.
  EXPECT_EQ(IdOf(Current(cursor_)), 20);
  EXPECT_EQ(Bookmark(cursor_), bookmark);
  // A clone request that was cut short must not leave a cursor behind, and a cut close must not
  // remove one.
  EXPECT_EQ(h_.engine().Cursors().Count(), cursors);
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30}));
}

// ---- Rights -----------------------------------------------------------------------------

TEST_F(CursorRequestsTest, CompareAndCloneNeedTheReadRightOnASecureServer) {
  TqbServerConfiguration& config = h_.engine().Configuration();
  config.GeneralInfo().secure = true;
  // The user gets the rights mask 0x04, which does not include reading; that is what the two
  // refusals below depend on.
  ASSERT_TRUE(config.AddUser("adder", "", "", qbHashShortStr("a"), 0x04));
  const uint32_t adder = h_.Attach("a", "adder");
  uint32_t db = OpenDatabase(adder);
  // Opening the cursor succeeds without the read right, so the refusals come from the compare and
  // clone requests themselves.
  const uint32_t cursor = OpenCursor(kById, kqbOpenReadWrite, db);
  const Bytes bookmark = Bookmark(cursor);
  const int32_t cursors = h_.engine().Cursors().Count();
  for (const auto& [code, request] :
       {std::pair{qbrqCompareBookmarks, CompareBookmarks(cursor, bookmark, bookmark)},
        std::pair{qbrqCursorClone, CursorClone(cursor, 1)}}) {
    ExpectErrorOnly(h_.Request(adder, code, request), code, kqbResNoRights);
  }
  // The right is checked before the clone is made: the refused request leaves no extra cursor.
  EXPECT_EQ(h_.engine().Cursors().Count(), cursors);
  // Positioning needs no right.
  ExpectErrorOnly(h_.Request(adder, qbrqSetToEnd, CursorOnly(cursor)), qbrqSetToEnd, kqbResSuccess);
}

// ---- Traces -----------------------------------------------------------------------------

TEST_F(CursorRequestsTest, TracesNameEveryField) {
  const std::string id = std::to_string(client_);
  const std::string cursor = std::to_string(cursor_);
  // All cases run one after another on this cursor. The SwitchToIndex case fails on purpose, so
  // the id index is still in use when the range and bookmark cases follow.
  MoveTo(cursor_, 20);
  const Bytes bookmark = Bookmark(cursor_);
  const std::string bm_size = std::to_string(BmSize());
  struct Case {
    uint32_t code;
    Bytes request;
    std::vector<std::string> lines;
  };
  const Bytes key = KeyOf(Card(20, ""));
  const std::string key_size = std::to_string(key.size());
  // Error codes are traced in hexadecimal: 270D is 9997, the answer to the unknown index name. A
  // block shows its size in its heading, and the empty end key of SetRange has no block line at
  // all, only KeyLen2 0.
  const std::vector<Case> cases = {
      {qbrqGetBookmark,
       GetBookmark(cursor_, BmSize()),
       {"GetBookmark", "  ClientID " + id, "  CursorID " + cursor, "  BM Size  " + bm_size,
        "  Bookmark (Size: " + bm_size + ")", "  *ERROR*  0"}},
      {qbrqSetToBookmark,
       SetToBookmark(cursor_, bookmark),
       {"SetToBookmark", "  ClientID " + id, "  CursorID " + cursor, "  BM Size  " + bm_size,
        "  Bookmark (Size: " + bm_size + ")", "  *ERROR*  0"}},
      {qbrqSetToKey,
       SetToKey(cursor_, kqbSearchGreaterOrEqual, 1, 1, key),
       {"SetToKey", "  ClientID " + id, "  CursorID " + cursor, "  Action   2", "  DrctKey  1",
        "  FldCount 1", "  PartLen  0", "  DataLen  " + key_size, "  Data (Size: " + key_size + ")",
        "  *ERROR*  0"}},
      {qbrqSwitchToIndex,
       SwitchToIndex(cursor_, "Nowhere", 7, 1),
       {"SwitchToIndex", "  ClientID " + id, "  CursorID " + cursor, "  InxName  [Nowhere]",
        "  InxNum   7", "  PosnRec  1", "  *ERROR*  270D"}},
      {qbrqSetRange,
       SetRange(cursor_, 1, RangeKey{key, 1, 0, 1}, RangeKey{}),
       {"SetRange", "  ClientID " + id, "  CursorID " + cursor, "  DirectKey 1",
        "  KeyLen1 " + key_size, "  FieldCount1 1", "  PartialLen1 0", "  KeyIncl1 1",
        "  Key1 (Size: " + key_size + ")", "  KeyLen2 0", "  FieldCount2 1", "  PartialLen2 0",
        "  KeyIncl2 1", "  *ERROR*  0"}},
      {qbrqCompareBookmarks,
       CompareBookmarks(cursor_, bookmark, bookmark),
       {"CompareBookmarks", "  ClientID " + id, "  CursorID " + cursor, "  BM Size  " + bm_size,
        "  BM1 (Size: " + bm_size + ")", "  BM2 (Size: " + bm_size + ")", "  Compare  0",
        "  *ERROR*  0"}},
      {qbrqSetToCursor,
       SetToCursor(cursor_, cursor_),
       {"SetToCursor", "  ClientID " + id, "  DestCursor " + cursor, "  SrcCursor  " + cursor,
        "  *ERROR*  0"}},
      {qbrqResetRange,
       CursorOnly(cursor_),
       {"ResetRange", "  ClientID " + id, "  CursorID " + cursor, "  *ERROR*  0"}},
  };
  for (const Case& k : cases) {
    // Tracing is switched on anew for each case, because the expected lines are those of one
    // request and nothing from the round before may remain in the log.
    h_.SetTrace(true);
    Ask(k.code, k.request);
    // The bytes dumped under the Size headings are left out of the comparison; the expected lists
    // hold only the headings.
    EXPECT_EQ(TraceWithoutDumps(h_.folder().LogLines()), k.lines);
  }
  // A clone traces the new cursor's id.
  h_.SetTrace(true);
  // This case stands apart from the table because the new cursor's id is known only after the
  // reply. CursorID appears twice in the trace: first the source, then the clone.
  const Reply clone = Ask(qbrqCursorClone, CursorClone(cursor_, 0));
  EXPECT_EQ(
      h_.folder().LogLines(),
      (std::vector<std::string>{
          "CursorClone", "  ClientID " + id, "  CursorID " + cursor, "  OpenMode 0",
          "  CursorID " + std::to_string(platform::LoadU32LE(clone.data.data())), "  *ERROR*  0"}));
}

}  // namespace
}  // namespace qbtest
