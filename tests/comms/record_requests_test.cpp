/*
 * Sends the record requests 0x0800 to 0x080A as raw bytes to an engine under test and checks the
 * reply's shape, its error codes, the table afterwards and the trace lines. The builders at the
 * top put each field at its layout offset and can state lengths that disagree with the data, which
 * the malformed cases need. Fetches and single-record changes answer with a compound reply,
 * decoded into entries; the other requests, and refusals of form or rights, answer with a plain
 * one. Most tests ask and get their reply in one step, while the retry tests send, advance the
 * harness by a chosen time and then collect what arrived. Tests share the fixture's cursor, so the
 * order of requests within a test decides which record each one meets.
 */
#include "comms/record_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/blob_requests.h"
#include "comms/request_codes.h"
#include "foundation/elf_hash.h"
#include "foundation/engine_ids.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// ---- Requests at the layouts' offsets ---------------------------------------------------

Bytes Fetch(uint32_t cursor, int32_t record_length, int32_t bm_size, uint8_t lock_type = 0) {
  // No range is checked here, so a test can send a length of -1 or a lock type of 3 as it stands
  // and leave the refusal to the handler.
  return RequestBuilder(kqbFetchRequestSize)
      .Id(kqbFetchCursor, cursor)
      .Int(kqbFetchRecordLength, record_length)
      .Int(kqbFetchBmSize, bm_size)
      .Byte(kqbFetchLockType, lock_type)
      .bytes();
}
Bytes RelLock(uint32_t cursor, uint8_t all) {
  return RequestBuilder(kqbRelLockRequestSize)
      .Id(kqbRelLockCursor, cursor)
      .Byte(kqbRelLockAllLocks, all)
      .bytes();
}
Bytes Delete(uint32_t cursor, int32_t record_length) {
  return RequestBuilder(kqbDeleteRequestSize)
      .Id(kqbDeleteCursor, cursor)
      .Int(kqbDeleteRecordLength, record_length)
      .bytes();
}
// An insert (|option| the lock type) or modify (|option| the release-lock
// flag); the record length field says |record_length|, or the image's size.
Bytes Change(uint32_t cursor, std::span<const uint8_t> image, int32_t bm_size, uint8_t option,
             int32_t record_length = -1) {
  // A negative record_length selects the image's own size, so -1 can't be sent through this
  // builder. Passing RecLen() with an image one byte short gives a request whose length field
  // promises more than it carries.
  return RequestBuilder(kqbChangeRequestSize)
      .Id(kqbChangeCursor, cursor)
      .Int(kqbChangeRecordLength,
           record_length >= 0 ? record_length : static_cast<int32_t>(image.size()))
      .Int(kqbChangeBmSize, bm_size)
      .Byte(kqbChangeLockType, option)
      .Data(kqbChangeRecord, image)
      .bytes();
}
Bytes ExtractKey(uint32_t cursor, int32_t key_length, uint8_t for_current,
                 std::span<const uint8_t> image = {}) {
  // The request has no field for the image's size; only the key length is stated. Leaving the
  // image out or cutting it therefore contradicts no other field of the request.
  return RequestBuilder(kqbExtractKeyRequestSize)
      .Id(kqbExtractKeyCursor, cursor)
      .Int(kqbExtractKeyLength, key_length)
      .Byte(kqbExtractKeyForCurrent, for_current)
      .Data(kqbExtractKeyRecord, image)
      .bytes();
}
Bytes GetForKey(uint32_t cursor, uint8_t direct_key, int32_t record_length,
                std::span<const uint8_t> data, int32_t data_length = -1) {
  // Field count 1, partial length 0 and bookmark size 24 are fixed, and the plain trace test
  // expects exactly these values. A negative data_length means the size of the data, so a real -1
  // has to be written afterwards with WithInt.
  return RequestBuilder(kqbGetForKeyRequestSize)
      .Id(kqbGetForKeyCursor, cursor)
      .Byte(kqbGetForKeyDirectKey, direct_key)
      .Int(kqbGetForKeyFieldCount, 1)
      .Int(kqbGetForKeyPartialLength, 0)
      .Int(kqbGetForKeyRecordLength, record_length)
      .Int(kqbGetForKeyDataLength,
           data_length >= 0 ? data_length : static_cast<int32_t>(data.size()))
      .Int(kqbGetForKeyBmSize, 24)
      .Data(kqbGetForKeyData, data)
      .bytes();
}
Bytes GetBatch(uint32_t cursor, int32_t record_length, int32_t count) {
  return RequestBuilder(kqbGetBatchRequestSize)
      .Id(kqbGetBatchCursor, cursor)
      .Int(kqbGetBatchRecordLength, record_length)
      .Int(kqbGetBatchCount, count)
      .bytes();
}
Bytes InsertBatch(uint32_t cursor, int32_t record_length, const std::vector<Bytes>& records,
                  int32_t count = -1) {
  // The count can be given apart from the list: two records of which the last is short, with a
  // count of 2, make a request that ends before its stated records do.
  RequestBuilder b(kqbInsertBatchRequestSize);
  b.Id(kqbInsertBatchCursor, cursor)
      .Int(kqbInsertBatchRecordLength, record_length)
      .Int(kqbInsertBatchCount, count >= 0 ? count : static_cast<int32_t>(records.size()));
  size_t at = kqbInsertBatchRecords;
  for (const Bytes& record : records) {
    b.Data(at, record);
    // The offset advances by the record's real size, not by record_length, so records follow one
    // another without a gap even when one is short.
    at += record.size();
  }
  return b.bytes();
}

// Batch replies hold their record count and their result codes as four-byte little-endian ints;
// this gives the expected bytes for one of them.
Bytes Le32(int32_t value) {
  Bytes bytes(4);
  platform::StoreI32LE(bytes.data(), value);
  return bytes;
}
// |request| with the int at |offset| set to |value|.
Bytes WithInt(Bytes request, size_t offset, int32_t value) {
  // The request is taken by value, so the caller's bytes stay as they were. The offset must leave
  // four bytes inside the request. Used for negative counts and lengths that the builders would
  // replace with a computed size.
  platform::StoreI32LE(request.data() + offset, value);
  return request;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Adds the compound reply checks to the card table fixture. The tests rely on its starting state:
// cards 10 Cedar, 20 alder and 30 Birch, with cursor_ standing before the first of them.
class RecordRequestsTest : public CardTableTest {
 protected:
  // The entries of a compound reply; its header checked.
  std::vector<SubReply> Entries(const Reply& reply, size_t size) {
    // The outer error is success even when an entry inside reports a failure, so a caller must
    // look at the entries to learn the outcome. These checks don't stop the test; callers assert
    // the number of entries before they index them.
    EXPECT_EQ(reply.code, qbcmCompoundReply);
    EXPECT_EQ(reply.error, kqbResSuccess);
    EXPECT_EQ(reply.client_id, client_);
    EXPECT_EQ(reply.is_stream, 0);
    EXPECT_EQ(reply.data.size(), size);
    return DecodeCompound(reply.data);
  }
  // Two entries at 12 bytes of overhead each, plus the room asked for. With a record of 100 bytes
  // and a bookmark of 30 that is 100 + 30 + 24 = 154.
  size_t FetchSize() const { return static_cast<size_t>(RecLen() + BmSize()) + 24; }
  // Three entries, so 36 bytes of overhead. The first carries only the result of the change and
  // adds no data.
  size_t ChangeSize() const { return static_cast<size_t>(RecLen() + BmSize()) + 36; }
};

void ExpectEntry(const SubReply& entry, uint32_t code, TqbResult error) {
  // Leaves the entry's data to the caller, since an entry can carry data along with an error, as a
  // fetch at the end of the table does.
  EXPECT_EQ(entry.code, code);
  EXPECT_EQ(entry.error, error);
  EXPECT_EQ(entry.is_stream, 0);
}

void ExpectPlain(const Reply& reply, uint32_t code, TqbResult error) {
  // A plain reply repeats the request's own code instead of qbcmCompoundReply, and its error sits
  // in the header. The data must be empty, so replies that succeed with data are checked field by
  // field in their tests.
  EXPECT_EQ(reply.code, code);
  EXPECT_EQ(reply.error, error);
  EXPECT_TRUE(reply.data.empty());
}

// ---- 0x0800, 0x0801, 0x0802: the compound fetch -----------------------------------------

TEST_F(RecordRequestsTest, FetchesAnswerTheRecordAndItsBookmark) {
  struct Step {
    uint32_t code;
    int32_t id;
    const char* title;
  };
  // The steps depend on one another: from before the first record, next reaches 10, next 20, prev
  // goes back to 10, and a plain get reads 10 again without moving.
  for (const Step& s : {Step{qbrqRecordGetNext, 10, "Cedar"}, Step{qbrqRecordGetNext, 20, "alder"},
                        Step{qbrqRecordGetPrev, 10, "Cedar"}, Step{qbrqRecordGet, 10, "Cedar"}}) {
    SCOPED_TRACE(s.id);
    const std::vector<SubReply> entries =
        Entries(Ask(s.code, Fetch(cursor_, RecLen(), BmSize())), FetchSize());
    ASSERT_EQ(entries.size(), 2u);
    ExpectEntry(entries[0], s.code, kqbResSuccess);
    EXPECT_EQ(entries[0].data, Card(s.id, s.title));
    ExpectEntry(entries[1], qbrqGetBookmark, kqbResSuccess);
    // The expected bookmark is taken from the cursor after the request ran, so the one in the
    // reply must describe the position after the move, not before it.
    EXPECT_EQ(entries[1].data, Bookmark(cursor_));
    const BookmarkFields fields = DecodeBookmark(entries[1].data);
    EXPECT_EQ(fields.position, kqbSrPosOnRecord);
    // A card with an empty title gives the same key as the real record, because the key depends on
    // the id alone.
    EXPECT_EQ(fields.key, KeyOf(Card(s.id, "")));
  }
}

TEST_F(RecordRequestsTest, RoomBeyondTheRecordAndTheBookmarkGoesOutAsZeros) {
  // Each entry is as long as the room the request asked for, not as long as what fills it: 40
  // spare bytes for the record and 8 for the bookmark make the reply 48 bytes longer.
  const std::vector<SubReply> entries = Entries(
      Ask(qbrqRecordGetNext, Fetch(cursor_, RecLen() + 40, BmSize() + 8)), FetchSize() + 48);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, Concat({Card(10, "Cedar"), Bytes(40, 0)}));
  EXPECT_EQ(entries[1].data, Concat({Bookmark(cursor_), Bytes(8, 0)}));
}

TEST_F(RecordRequestsTest, AFetchAtEitherEndStillAnswersTheBookmark) {
  ASSERT_EQ(h_.engine().CursorSetToEnd(cursor_), kqbResSuccess);
  std::vector<SubReply> entries =
      Entries(Ask(qbrqRecordGetNext, Fetch(cursor_, RecLen(), BmSize())), FetchSize());
  ASSERT_EQ(entries.size(), 2u);
  ExpectEntry(entries[0], qbrqRecordGetNext, kqbResEndOfTable);
  // The record entry keeps its full length although there is no record to put in it, so the reply
  // size doesn't depend on whether the fetch succeeded.
  EXPECT_EQ(entries[0].data.size(), static_cast<size_t>(RecLen()));
  ExpectEntry(entries[1], qbrqGetBookmark, kqbResSuccess);
  EXPECT_EQ(DecodeBookmark(entries[1].data).position, kqbSrPosEOF);

  // The mirror case: going back from the beginning reports the begin of table, and the bookmark
  // still decodes, with the position before the first record.
  ASSERT_EQ(h_.engine().CursorSetToBegin(cursor_), kqbResSuccess);
  entries = Entries(Ask(qbrqRecordGetPrev, Fetch(cursor_, RecLen(), BmSize())), FetchSize());
  ASSERT_EQ(entries.size(), 2u);
  ExpectEntry(entries[0], qbrqRecordGetPrev, kqbResBeginOfTable);
  EXPECT_EQ(DecodeBookmark(entries[1].data).position, kqbSrPosBOF);
}

TEST_F(RecordRequestsTest, BookmarkSizeZeroAndRecordLengthZero) {
  // No room for the bookmark: 10021 without asking the engine.
  std::vector<SubReply> entries =
      Entries(Ask(qbrqRecordGetNext, Fetch(cursor_, RecLen(), 0)), FetchSize() - BmSize());
  ASSERT_EQ(entries.size(), 2u);
  // The two parts succeed or fail separately: the record arrives and the cursor has moved to 10,
  // even though the bookmark entry carries an error.
  ExpectEntry(entries[0], qbrqRecordGetNext, kqbResSuccess);
  EXPECT_EQ(entries[0].data, Card(10, "Cedar"));
  ExpectEntry(entries[1], qbrqGetBookmark, kqbResBookmarkMismatch);
  EXPECT_TRUE(entries[1].data.empty());
  // No room for the record: the cursor moves all the same.
  entries = Entries(Ask(qbrqRecordGetNext, Fetch(cursor_, 0, BmSize())), FetchSize() - RecLen());
  ASSERT_EQ(entries.size(), 2u);
  ExpectEntry(entries[0], qbrqRecordGetNext, kqbResSuccess);
  EXPECT_TRUE(entries[0].data.empty());
  EXPECT_EQ(DecodeBookmark(entries[1].data).key, KeyOf(Card(20, "")));
  // The first fetch moved to 10 and this one to 20, so neither a missing bookmark nor a missing
  // record area holds the cursor back.
  EXPECT_EQ(IdOf(Current(cursor_)), 20);
}

// ---- 0x0805, 0x0806: the compound change ------------------------------------------------

TEST_F(RecordRequestsTest, ChangesAnswerTheirResultTheRecordAsItStandsAndItsBookmark) {
  // The insert leaves the cursor on the new record 40. The modify requests below act on that
  // record, so they need this step to have succeeded.
  const Bytes dogwood = Card(40, "Dogwood", "note");
  std::vector<SubReply> entries =
      Entries(Ask(qbrqRecordInsert, Change(cursor_, dogwood, BmSize(), 0)), ChangeSize());
  ASSERT_EQ(entries.size(), 3u);
  ExpectEntry(entries[0], qbrqRecordInsert, kqbResSuccess);
  // The result entry holds no data; the record is read back into an entry of its own, under the
  // code of a record get.
  EXPECT_TRUE(entries[0].data.empty());
  ExpectEntry(entries[1], qbrqRecordGet, kqbResSuccess);
  EXPECT_EQ(entries[1].data, dogwood);
  ExpectEntry(entries[2], qbrqGetBookmark, kqbResSuccess);
  EXPECT_EQ(entries[2].data, Bookmark(cursor_));
  EXPECT_EQ(DecodeBookmark(entries[2].data).key, KeyOf(dogwood));
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30, 40}));

  const Bytes elm = Card(40, "Elm");
  // Option 1 is the release-lock flag here. For an insert the same byte of the request is the lock
  // type.
  entries = Entries(Ask(qbrqRecordModify, Change(cursor_, elm, BmSize(), 1)), ChangeSize());
  ASSERT_EQ(entries.size(), 3u);
  ExpectEntry(entries[0], qbrqRecordModify, kqbResSuccess);
  ExpectEntry(entries[1], qbrqRecordGet, kqbResSuccess);
  EXPECT_EQ(entries[1].data, elm);
  ExpectEntry(entries[2], qbrqGetBookmark, kqbResSuccess);

  // A failed modify still answers three entries: its error, the record as
  // it stands, its bookmark.
  entries =
      Entries(Ask(qbrqRecordModify, Change(cursor_, Card(10, "Elm"), BmSize(), 0)), ChangeSize());
  ASSERT_EQ(entries.size(), 3u);
  // The cursor stands on 40 and the image asks for id 10, which another card already has. The
  // modify is refused, so the read that follows returns 40 with the title Elm from the previous
  // change.
  ExpectEntry(entries[0], qbrqRecordModify, kqbResKeyViolation);
  EXPECT_TRUE(entries[0].data.empty());
  ExpectEntry(entries[1], qbrqRecordGet, kqbResSuccess);
  EXPECT_EQ(entries[1].data, elm);
  ExpectEntry(entries[2], qbrqGetBookmark, kqbResSuccess);
  EXPECT_EQ(DecodeBookmark(entries[2].data).key, KeyOf(elm));
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30, 40}));
}

// ---- 0x0803, 0x0804 ---------------------------------------------------------------------

TEST_F(RecordRequestsTest, RelLockFreesTheCurrentRecordOrEveryLockOfTheCursor) {
  const uint32_t other = OpenCursor(kById);
  Bytes record(static_cast<size_t>(RecLen()));
  // One cursor locks 10 and then 20 and ends on 20. It now holds two locks, only one of them on
  // its current record, which is what tells the two values of the flag apart.
  for (int32_t id : {10, 20}) {
    MoveTo(cursor_, id);
    ASSERT_EQ(h_.engine().RecordGet(cursor_, kqbLockWrite, record), kqbResSuccess);
  }
  // Probes a record by trying to lock it through the second cursor. If that works, the lock is
  // given back at once, or the probe itself would keep the record locked for the checks after it.
  // It moves the second cursor and overwrites the shared buffer.
  const auto locked = [&](int32_t id) {
    MoveTo(other, id);
    const TqbResult r = h_.engine().RecordGet(other, kqbLockWrite, record);
    if (r == kqbResSuccess) {
      EXPECT_EQ(h_.engine().RecordRelLock(other, true), kqbResSuccess);
    }
    return r == kqbResRecordLocked;
  };
  ASSERT_TRUE(locked(10));
  ASSERT_TRUE(locked(20));
  // Flag 0 frees the lock on the current record, 20, and leaves the one on 10 in place.
  ExpectPlain(Ask(qbrqRecordRelLock, RelLock(cursor_, 0)), qbrqRecordRelLock, kqbResSuccess);
  EXPECT_TRUE(locked(10));
  EXPECT_FALSE(locked(20));
  // Flag 1 also reaches 10, although the cursor isn't standing on it.
  ExpectPlain(Ask(qbrqRecordRelLock, RelLock(cursor_, 1)), qbrqRecordRelLock, kqbResSuccess);
  EXPECT_FALSE(locked(10));
  // Closing the cursor makes its id stale; the request that follows must then be refused for its
  // handle.
  ASSERT_EQ(h_.engine().CursorClose(other), kqbResSuccess);
  ExpectPlain(Ask(qbrqRecordRelLock, RelLock(other, 1)), qbrqRecordRelLock, kqbResInvalidHandle);
}

TEST_F(RecordRequestsTest, DeleteAnswersTheDeletedRecordWhenThereIsRoom) {
  MoveTo(cursor_, 20);
  Reply reply = Ask(qbrqRecordDelete, Delete(cursor_, RecLen()));
  EXPECT_EQ(reply.code, qbrqRecordDelete);
  EXPECT_EQ(reply.error, kqbResSuccess);
  // The reply returns the image of the record that was just removed. With a record length of 0, as
  // in the next delete, the record goes all the same and the reply is plain.
  EXPECT_EQ(reply.data, Card(20, "alder"));
  MoveTo(cursor_, 30);
  ExpectPlain(Ask(qbrqRecordDelete, Delete(cursor_, 0)), qbrqRecordDelete, kqbResSuccess);
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10}));
  // Off a record now.
  ExpectPlain(Ask(qbrqRecordDelete, Delete(cursor_, RecLen())), qbrqRecordDelete,
              kqbResNoCurrentRecord);
}

// ---- 0x0807, 0x0808 ---------------------------------------------------------------------

TEST_F(RecordRequestsTest, ExtractKeyOfTheImageOrOfTheCurrentRecord) {
  // The key takes up the bookmark's size less 20 bytes. At exactly this length the reply equals
  // the key with no padding; 6 bytes more add 6 zeros.
  const int32_t key_length = BmSize() - 20;
  // No card 99 is in the table, so this key can only come from the image that was sent.
  const Bytes image = Card(99, "Yew");
  Reply reply = Ask(qbrqRecordExtractKey, ExtractKey(cursor_, key_length, 0, image));
  EXPECT_EQ(reply.code, qbrqRecordExtractKey);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data, KeyOf(image));
  // Flag 1 and no image: the current record's key; room beyond it is zeros.
  MoveTo(cursor_, 20);
  reply = Ask(qbrqRecordExtractKey, ExtractKey(cursor_, key_length + 6, 1));
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data, Concat({KeyOf(Card(20, "")), Bytes(6, 0)}));
  // Flag 1 ignores an image that is sent.
  reply = Ask(qbrqRecordExtractKey, ExtractKey(cursor_, key_length, 1, image));
  // The image sent was card 99, so getting the key of 20 shows that the flag wins over the image.
  EXPECT_EQ(reply.data, KeyOf(Card(20, "")));
  ExpectPlain(Ask(qbrqRecordExtractKey, ExtractKey(OpenCursor(0), key_length, 0, image)),
              qbrqRecordExtractKey, kqbResNoAssociatedIndex);
}

TEST_F(RecordRequestsTest, GetForKeyAnswersTheRecordAlone) {
  // With the direct key flag at 0 the data is a record image from which the key is taken; only its
  // id matters, so the title is left empty. The reply has no bookmark, although the request states
  // a bookmark size.
  Reply reply = Ask(qbrqRecordGetForKey, GetForKey(cursor_, 0, RecLen(), Card(30, "")));
  EXPECT_EQ(reply.code, qbrqRecordGetForKey);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data, Card(30, "Birch"));
  EXPECT_EQ(IdOf(Current(cursor_)), 30);
  // With the flag at 1 the data is the finished key itself, not a record image.
  reply = Ask(qbrqRecordGetForKey, GetForKey(cursor_, 1, RecLen() + 3, KeyOf(Card(10, ""))));
  EXPECT_EQ(reply.data, Concat({Card(10, "Cedar"), Bytes(3, 0)}));
  // No room: the cursor moves, no data.
  ExpectPlain(Ask(qbrqRecordGetForKey, GetForKey(cursor_, 0, 0, Card(20, ""))), qbrqRecordGetForKey,
              kqbResSuccess);
  EXPECT_EQ(IdOf(Current(cursor_)), 20);
  ExpectPlain(Ask(qbrqRecordGetForKey, GetForKey(cursor_, 0, RecLen(), Card(25, ""))),
              qbrqRecordGetForKey, kqbResRecordNotFound);
}

// ---- 0x0809, 0x080A ---------------------------------------------------------------------

TEST_F(RecordRequestsTest, GetBatchAnswersTheCountAndKeepsItsFullLength) {
  // The reply holds a four-byte count and then room for the five records asked for. With records
  // of 100 bytes that is 4 + 500 = 504, of which three records fill 300 and the last 200 stay
  // zero.
  const size_t full = 4 + 5 * static_cast<size_t>(RecLen());
  Reply reply = Ask(qbrqRecordGetBatch, GetBatch(cursor_, RecLen(), 5));
  EXPECT_EQ(reply.code, qbrqRecordGetBatch);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data, Concat({Le32(3), Card(10, "Cedar"), Card(20, "alder"), Card(30, "Birch"),
                                Bytes(2 * static_cast<size_t>(RecLen()), 0)}));
  // At the end: success, count 0, the same length.
  reply = Ask(qbrqRecordGetBatch, GetBatch(cursor_, RecLen(), 5));
  EXPECT_EQ(reply.error, kqbResSuccess);
  // The first batch used up the three records. A reader must go by the count, because neither the
  // error code nor the length of the reply shows that nothing came.
  EXPECT_EQ(reply.data, Concat({Le32(0), Bytes(full - 4, 0)}));
  // Records of another length than the table's.
  ExpectPlain(Ask(qbrqRecordGetBatch, GetBatch(cursor_, RecLen() + 1, 2)), qbrqRecordGetBatch,
              kqbResInvalidParameter);
}

TEST_F(RecordRequestsTest, InsertBatchAnswersOneCodePerRecord) {
  // The middle record repeats id 10, which exists. It fails by itself, and 43 after it still goes
  // in.
  const Reply reply =
      Ask(qbrqRecordInsertBatch,
          InsertBatch(cursor_, RecLen(), {Card(41, "Fir"), Card(10, "Again"), Card(43, "Gum")}));
  EXPECT_EQ(reply.code, qbrqRecordInsertBatch);
  EXPECT_EQ(reply.error, kqbResSuccess);
  // The outer error is success although one record failed; each record's own outcome stands in the
  // list, in the order sent: 0, a key violation, 0, in 12 bytes.
  EXPECT_EQ(reply.data, Concat({Le32(0), Le32(kqbResKeyViolation), Le32(0)}));
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30, 41, 43}));
  // Through a read-only cursor: nothing.
  ExpectPlain(Ask(qbrqRecordInsertBatch,
                  InsertBatch(OpenCursor(kById, kqbOpenReadOnly), RecLen(), {Card(44, "Ash")})),
              qbrqRecordInsertBatch, kqbResReadOnlyTable);
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30, 41, 43}));
}

// ---- Malformed requests -----------------------------------------------------------------

TEST_F(RecordRequestsTest, MalformedRequestsAnswer9986AndLeaveTheTableUnchanged) {
  // Puts the cursor on a known record, so the check at the end can show that no refused request
  // moved it.
  MoveTo(cursor_, 20);
  const Bytes card = Card(40, "Oak");
  // One byte short of a full record, the smallest cut that a length check has to catch.
  const Bytes short_card(card.begin(), card.end() - 1);
  const int32_t huge = 0x7FFFFFFF;
  struct Case {
    const char* what;
    uint32_t code;
    Bytes request;
  };
  // The ceiling cases sit just past a limit. If the ceiling were 1004 and the largest record 100,
  // ten records would fit exactly with the four-byte count, and (1004 - 4) / 100 + 1 = 11 would be
  // the first count too many. The last case needs no record bytes at all, yet its results would
  // take 4 * 2147483647 = 8589934588 bytes.
  const std::vector<Case> cases = {
      {"fetch record length", qbrqRecordGet, Fetch(cursor_, kqbRequestMaxRecord + 1, BmSize())},
      {"fetch negative length", qbrqRecordGetNext, Fetch(cursor_, -1, BmSize())},
      {"fetch bookmark size", qbrqRecordGetPrev,
       Fetch(cursor_, RecLen(), kqbRequestMaxBookmark + 1)},
      {"fetch lock type", qbrqRecordGetNext, Fetch(cursor_, RecLen(), BmSize(), 3)},
      {"delete record length", qbrqRecordDelete, Delete(cursor_, kqbRequestMaxRecord + 1)},
      {"delete negative length", qbrqRecordDelete, Delete(cursor_, -1)},
      {"insert image cut", qbrqRecordInsert, Change(cursor_, short_card, BmSize(), 0, RecLen())},
      {"modify image cut", qbrqRecordModify, Change(cursor_, short_card, BmSize(), 0, RecLen())},
      {"insert bookmark size", qbrqRecordInsert,
       Change(cursor_, card, kqbRequestMaxBookmark + 1, 0)},
      {"insert lock type", qbrqRecordInsert, Change(cursor_, card, BmSize(), 3)},
      {"modify record length", qbrqRecordModify,
       Change(cursor_, Bytes(kqbRequestMaxRecord + 1, 0), BmSize(), 0)},
      {"extract key without its image", qbrqRecordExtractKey, ExtractKey(cursor_, 8, 0)},
      {"extract key length", qbrqRecordExtractKey, ExtractKey(cursor_, kqbRequestMaxKey + 1, 1)},
      {"extract negative key length", qbrqRecordExtractKey, ExtractKey(cursor_, -1, 1)},
      {"get for key data cut", qbrqRecordGetForKey,
       GetForKey(cursor_, 0, RecLen(), short_card, RecLen())},
      {"get for key record length", qbrqRecordGetForKey,
       GetForKey(cursor_, 0, kqbRequestMaxRecord + 1, card)},
      {"get for key negative data length", qbrqRecordGetForKey,
       WithInt(GetForKey(cursor_, 0, RecLen(), card), kqbGetForKeyDataLength, -1)},
      {"batch negative count", qbrqRecordGetBatch, GetBatch(cursor_, RecLen(), -1)},
      {"batch beyond the ceiling", qbrqRecordGetBatch,
       GetBatch(cursor_, kqbRequestMaxRecord, (kqbReplyCeiling - 4) / kqbRequestMaxRecord + 1)},
      {"batch of every record", qbrqRecordGetBatch, GetBatch(cursor_, RecLen(), huge)},
      {"insert batch records cut", qbrqRecordInsertBatch,
       InsertBatch(cursor_, RecLen(), {card, short_card}, 2)},
      {"insert batch negative count", qbrqRecordInsertBatch,
       WithInt(InsertBatch(cursor_, RecLen(), {card}), kqbInsertBatchCount, -1)},
      {"insert batch results beyond the ceiling", qbrqRecordInsertBatch,
       InsertBatch(cursor_, 0, {}, huge)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Fetches and changes answer in the plain shape here too. An error met while carrying out a
    // well-formed fetch would come inside a compound reply instead.
    ExpectPlain(Ask(k.code, k.request), k.code, kqbResInvalidParameter);
  }
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(Current(cursor_), Card(20, "alder"));
}

TEST_F(RecordRequestsTest, EveryTruncationAnswers9986) {
  MoveTo(cursor_, 20);
  // Kept from before the requests and compared at the end, to show that the cursor's position
  // survived them.
  const Bytes bookmark = Bookmark(cursor_);
  const Bytes card = Card(40, "Oak");
  struct Case {
    uint32_t code;
    Bytes request;
  };
  // Each request is well formed as a whole, so a refusal below can only come from the cut.
  const std::vector<Case> valid = {
      {qbrqRecordGet, Fetch(cursor_, RecLen(), BmSize())},
      {qbrqRecordGetNext, Fetch(cursor_, RecLen(), BmSize())},
      {qbrqRecordGetPrev, Fetch(cursor_, RecLen(), BmSize())},
      {qbrqRecordRelLock, RelLock(cursor_, 1)},
      {qbrqRecordDelete, Delete(cursor_, RecLen())},
      {qbrqRecordInsert, Change(cursor_, card, BmSize(), 0)},
      {qbrqRecordModify, Change(cursor_, card, BmSize(), 0)},
      {qbrqRecordExtractKey, ExtractKey(cursor_, BmSize() - 20, 0, card)},
      {qbrqRecordExtractKey, ExtractKey(cursor_, BmSize() - 20, 1)},
      {qbrqRecordGetForKey, GetForKey(cursor_, 0, RecLen(), card)},
      {qbrqRecordGetBatch, GetBatch(cursor_, RecLen(), 2)},
      {qbrqRecordInsertBatch, InsertBatch(cursor_, RecLen(), {card, Card(41, "Elm")})},
  };
  for (const Case& k : valid) {
    // Runs from an empty request to one byte short of the whole. The full length is left out on
    // purpose: sent whole, the insert and the delete would change the table and spoil the checks
    // at the end.
    for (size_t length = 0; length < k.request.size(); ++length) {
      SCOPED_TRACE(testing::Message()
                   << "0x" << std::hex << k.code << std::dec << " cut to " << length);
      const Bytes cut(k.request.begin(), k.request.begin() + static_cast<ptrdiff_t>(length));
      // A cut record image of 0x0807 reaches the engine, which refuses it
      // with the same code.
      ExpectPlain(Ask(k.code, cut), k.code, kqbResInvalidParameter);
    }
  }
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(Bookmark(cursor_), bookmark);
}

// ---- Retries ----------------------------------------------------------------------------

TEST_F(RecordRequestsTest, RecordGetOnALockedRecordIsRetriedUntilItsDeadline) {
  // The lock has to belong to another cursor. The holder keeps it through the first request's
  // whole retry period and releases it only during the second.
  const uint32_t holder = OpenCursor(kById);
  MoveTo(holder, 10);
  Bytes record(static_cast<size_t>(RecLen()));
  ASSERT_EQ(h_.engine().RecordGet(holder, kqbLockWrite, record), kqbResSuccess);
  MoveTo(cursor_, 10);

  h_.SetTrace(true);
  // The clock is read before sending, so the deadline computed here is the one that the trace line
  // must name.
  const uint32_t deadline = h_.clock().Now() + kqbRequestRetryPeriod;
  h_.Send(client_, qbrqRecordGet, Fetch(cursor_, RecLen(), BmSize(), kqbLockWrite));
  EXPECT_TRUE(h_.TakeReplies(client_).empty());
  const std::string id = std::to_string(client_);
  // The trace ends at the retry line, with no part for the bookmark, because no reply has been put
  // together yet.
  EXPECT_EQ(
      h_.folder().LogLines(),
      (std::vector<std::string>{
          "RecordGet", "  ClientID " + id, "  CursorID " + std::to_string(cursor_), "  LockType 2",
          "  RecLen   " + std::to_string(RecLen()), "  BMSize   " + std::to_string(BmSize()),
          "  *ERROR*  2801 -- retrying until " + std::to_string(deadline)}));
  h_.SetTrace(false);
  // One tick short of the period must still bring nothing, and the single tick after it must bring
  // the reply; this pins the deadline exactly.
  h_.RunFor(kqbRequestRetryPeriod - 1);
  EXPECT_TRUE(h_.TakeReplies(client_).empty());
  h_.RunFor(1);
  std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  std::vector<SubReply> entries = Entries(replies[0], FetchSize());
  ASSERT_EQ(entries.size(), 2u);
  // When time runs out the lock error goes out in the usual compound shape, with a valid bookmark
  // beside it.
  ExpectEntry(entries[0], qbrqRecordGet, kqbResRecordLocked);
  ExpectEntry(entries[1], qbrqGetBookmark, kqbResSuccess);
  EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());

  // Released while it waits: the next run answers the record.
  h_.Send(client_, qbrqRecordGet, Fetch(cursor_, RecLen(), BmSize(), kqbLockWrite));
  // Far enough into the wait for a retry against the lock, yet well before the deadline. The 100
  // after the release must contain the run that succeeds.
  h_.RunFor(250);
  EXPECT_TRUE(h_.TakeReplies(client_).empty());
  ASSERT_EQ(h_.engine().RecordRelLock(holder, true), kqbResSuccess);
  h_.RunFor(100);
  replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  entries = Entries(replies[0], FetchSize());
  ASSERT_EQ(entries.size(), 2u);
  ExpectEntry(entries[0], qbrqRecordGet, kqbResSuccess);
  EXPECT_EQ(entries[0].data, Card(10, "Cedar"));
}

TEST_F(RecordRequestsTest, RecordGetNextOnALockedRecordAnswersAtOnce) {
  const uint32_t holder = OpenCursor(kById);
  MoveTo(holder, 10);
  Bytes record(static_cast<size_t>(RecLen()));
  ASSERT_EQ(h_.engine().RecordGet(holder, kqbLockWrite, record), kqbResSuccess);
  const std::vector<SubReply> entries = Entries(
      Ask(qbrqRecordGetNext, Fetch(cursor_, RecLen(), BmSize(), kqbLockWrite)), FetchSize());
  ASSERT_EQ(entries.size(), 2u);
  ExpectEntry(entries[0], qbrqRecordGetNext, kqbResRecordLocked);
  // Together with the reply, the empty queue shows that nothing is left waiting that could run the
  // move a second time.
  EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
}

TEST_F(RecordRequestsTest, ChangesMetByAnotherTransactionOfTheFolderAreRetried) {
  // A second database handle of the same client. A transaction started on it stands in the way of
  // changes made through cursor_.
  const uint32_t other_db = OpenDatabase(client_);
  struct Case {
    const char* what;
    uint32_t code;
    int32_t move_to;  // 0: stay
    Bytes request;
  };
  // The order matters: 20 is modified and then deleted, after which 40 and 41 are added. That
  // leaves 10, 30, 40 and 41 for the check below the loop.
  const std::vector<Case> cases = {
      {"modify", qbrqRecordModify, 20, Change(cursor_, Card(20, "Fir"), BmSize(), 0)},
      {"delete", qbrqRecordDelete, 20, Delete(cursor_, RecLen())},
      {"insert", qbrqRecordInsert, 0, Change(cursor_, Card(40, "Oak"), BmSize(), 0)},
      {"insert batch", qbrqRecordInsertBatch, 0, InsertBatch(cursor_, RecLen(), {Card(41, "Elm")})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The move comes before the transaction starts, so the only thing the request has to wait for
    // is the change itself.
    if (k.move_to != 0) MoveTo(cursor_, k.move_to);
    uint32_t transaction = 0;
    ASSERT_EQ(h_.engine().StartTransaction(other_db, false, transaction), kqbResSuccess);
    h_.Send(client_, k.code, k.request);
    h_.RunFor(300);
    EXPECT_TRUE(h_.TakeReplies(client_).empty());
    // Ending the transaction removes the obstacle; the waiting request must then be answered
    // within the next 100 without being sent again.
    ASSERT_EQ(h_.engine().TransactionRollback(transaction), kqbResSuccess);
    h_.RunFor(100);
    const std::vector<Reply> replies = h_.TakeReplies(client_);
    ASSERT_EQ(replies.size(), 1u);
    // Modify and insert answer with three entries, delete and insert batch with a plain reply, so
    // the success code has to be looked for in different places.
    if (replies[0].code == qbcmCompoundReply) {
      const std::vector<SubReply> entries = DecodeCompound(replies[0].data);
      ASSERT_EQ(entries.size(), 3u);
      ExpectEntry(entries[0], k.code, kqbResSuccess);
    } else {
      EXPECT_EQ(replies[0].code, k.code);
      EXPECT_EQ(replies[0].error, kqbResSuccess);
    }
  }
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 30, 40, 41}));

  // Until the deadline: a modify then answers 10256 in three entries.
  MoveTo(cursor_, 30);
  uint32_t transaction = 0;
  ASSERT_EQ(h_.engine().StartTransaction(other_db, false, transaction), kqbResSuccess);
  h_.Send(client_, qbrqRecordModify, Change(cursor_, Card(30, "Fir"), BmSize(), 0));
  h_.RunFor(kqbRequestRetryPeriod);
  const std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  const std::vector<SubReply> entries = Entries(replies[0], ChangeSize());
  ASSERT_EQ(entries.size(), 3u);
  ExpectEntry(entries[0], qbrqRecordModify, kqbResTransactionActive);
  ExpectEntry(entries[1], qbrqRecordGet, kqbResSuccess);
  // The failed change leaves Birch as it was, and the record can still be read for the reply while
  // the other transaction is open.
  EXPECT_EQ(entries[1].data, Card(30, "Birch"));
  ExpectEntry(entries[2], qbrqGetBookmark, kqbResSuccess);
  EXPECT_EQ(h_.engine().TransactionRollback(transaction), kqbResSuccess);
}

// ---- Rights -----------------------------------------------------------------------------

TEST_F(RecordRequestsTest, ASecureServerRefusesFetchesAndChangesWithAPlainReply) {
  TqbServerConfiguration& config = h_.engine().Configuration();
  config.GeneralInfo().secure = true;
  // The last argument is the user's rights as bits: 2 allows reading and 4 allows inserting. Each
  // user has just one of them, and the notes beside the cases name the bit that is lacking.
  ASSERT_TRUE(config.AddUser("reader", "", "", qbHashShortStr("r"), 0x02));
  ASSERT_TRUE(config.AddUser("adder", "", "", qbHashShortStr("a"), 0x04));
  const uint32_t reader = h_.Attach("r", "reader");
  const uint32_t adder = h_.Attach("a", "adder");
  const uint32_t read_cursor = OpenCursor(kById, kqbOpenReadWrite, OpenDatabase(reader));
  const uint32_t add_cursor = OpenCursor(kById, kqbOpenReadWrite, OpenDatabase(adder));
  MoveTo(read_cursor, 10);
  MoveTo(add_cursor, 10);
  const Bytes oak = Card(40, "Oak");
  struct Case {
    uint32_t client;
    uint32_t code;
    Bytes request;
  };
  // A single insert needs 2 as well as 4, since its reply reads the record back; so the adder is
  // refused here, though its batch insert, which returns only result codes, succeeds further down.
  const std::vector<Case> refused = {
      {reader, qbrqRecordInsert, Change(read_cursor, oak, BmSize(), 0)},           // lacks 4
      {adder, qbrqRecordInsert, Change(add_cursor, oak, BmSize(), 0)},             // lacks 2
      {reader, qbrqRecordModify, Change(read_cursor, oak, BmSize(), 0)},           // lacks 8
      {reader, qbrqRecordDelete, Delete(read_cursor, RecLen())},                   // lacks 16
      {adder, qbrqRecordGetNext, Fetch(add_cursor, RecLen(), BmSize())},           // lacks 2
      {adder, qbrqRecordGet, Fetch(add_cursor, RecLen(), BmSize())},               // lacks 2
      {adder, qbrqRecordGetBatch, GetBatch(add_cursor, RecLen(), 2)},              // lacks 2
      {adder, qbrqRecordExtractKey, ExtractKey(add_cursor, BmSize() - 20, 1)},     // lacks 2
      {adder, qbrqRecordGetForKey, GetForKey(add_cursor, 0, RecLen(), oak)},       // lacks 2
      {reader, qbrqRecordInsertBatch, InsertBatch(read_cursor, RecLen(), {oak})},  // lacks 4
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << k.code);
    // The counter is a running total, so it is read anew before each request and compared with its
    // value afterwards.
    const uint64_t reserved = h_.handler().AreaBytesReserved();
    ExpectPlain(h_.Request(k.client, k.code, k.request), k.code, kqbResNoRights);
    // The rights check comes before any reply area.
    EXPECT_EQ(h_.handler().AreaBytesReserved(), reserved);
  }
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30}));
  // The adder's refused fetch of the next record must not have moved its cursor off 10.
  EXPECT_EQ(IdOf(Current(add_cursor)), 10);
  // What each may do.
  const std::vector<SubReply> entries = DecodeCompound(
      h_.Request(reader, qbrqRecordGetNext, Fetch(read_cursor, RecLen(), BmSize())).data);
  ASSERT_EQ(entries.size(), 2u);
  // The reader's cursor was still on 10, so its first permitted fetch gives 20.
  EXPECT_EQ(entries[0].data, Card(20, "alder"));
  EXPECT_EQ(h_.Request(adder, qbrqRecordInsertBatch, InsertBatch(add_cursor, RecLen(), {oak})).data,
            Le32(0));
  EXPECT_EQ(TableIds(), (std::vector<int32_t>{10, 20, 30, 40}));
}

// A request whose reply area its sizes choose (up to the reply ceiling)
// reserves it only for a cursor that exists.
TEST_F(RecordRequestsTest, LargeReplyAreasAreReservedOnlyForACursorThatExists) {
  const auto nothing = static_cast<uint32_t>(qbNewId());  // names no object
  const auto read_blob = [](uint32_t cursor, int32_t length) {
    return RequestBuilder(kqbReadBlobSize)
        .Id(kqbBlobCursor, cursor)
        .U32(kqbBlobNumber, 1)
        .Int(kqbReadBlobOffset, 0)
        .Int(kqbReadBlobLength, length)
        .bytes();
  };
  // Four bytes are held back for the int that leads the reply. The sizes therefore stay within the
  // ceiling, and what refuses these requests is the cursor, not the length check, which would
  // answer with another error.
  const int32_t most = static_cast<int32_t>(kqbReplyCeiling) - 4;
  struct Case {
    uint32_t code;
    Bytes request;
  };
  const std::vector<Case> cases = {
      {qbrqRecordGetBatch, GetBatch(nothing, RecLen(), most / RecLen())},
      {qbrqReadBLOB, read_blob(nothing, most)},
      {qbrqRecordGetNext, Fetch(nothing, RecLen(), BmSize())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << k.code);
    const uint64_t reserved = h_.handler().AreaBytesReserved();
    const Reply reply = Ask(k.code, k.request);
    // For a missing cursor the fetch still answers in entries, with the bad handle in the first
    // one. It does reserve an area, so it is held to an upper bound instead of to no growth at
    // all.
    if (k.code == qbrqRecordGetNext) {
      // The fetch keeps its compound shape: its area is small.
      const std::vector<SubReply> entries = DecodeCompound(reply.data);
      ASSERT_EQ(entries.size(), 2u);
      ExpectEntry(entries[0], qbrqRecordGetNext, kqbResInvalidHandle);
      EXPECT_LE(h_.handler().AreaBytesReserved() - reserved,
                static_cast<uint64_t>(RecLen() + BmSize() + 24));
    } else {
      ExpectPlain(reply, k.code, kqbResInvalidHandle);
      EXPECT_EQ(h_.handler().AreaBytesReserved(), reserved);
    }
  }
  // The cursor that exists gets its area.
  const uint64_t reserved = h_.handler().AreaBytesReserved();
  const Reply batch = Ask(qbrqRecordGetBatch, GetBatch(cursor_, RecLen(), 2));
  EXPECT_EQ(batch.error, kqbResSuccess);
  // Shows that the counter does move for a real cursor: four bytes for the count plus two records.
  // Without this the unchanged totals above would prove little.
  EXPECT_EQ(h_.handler().AreaBytesReserved() - reserved, 4u + 2u * RecLen());
}

// ---- Traces -----------------------------------------------------------------------------

TEST_F(RecordRequestsTest, CompoundTracesFollowEachPart) {
  const std::string id = std::to_string(client_);
  const std::string cursor = std::to_string(cursor_);
  const std::string rec = std::to_string(RecLen());
  const std::string bm = std::to_string(BmSize());
  h_.SetTrace(true);
  Ask(qbrqRecordGetNext, Fetch(cursor_, RecLen(), BmSize()));
  // The expected lines give the sizes of the record and the bookmark, not their contents. The
  // fetch lists its lock type before the two lengths, while a change lists it after them.
  EXPECT_EQ(
      TraceWithoutDumps(h_.folder().LogLines()),
      (std::vector<std::string>{
          "RecordGetNext", "  ClientID " + id, "  CursorID " + cursor, "  LockType 0",
          "  RecLen   " + rec, "  BMSize   " + bm, "  Record (Size: " + rec + ")", "  *ERROR*  0",
          "CursorGetBookmark (multipart)", "  Bookmark (Size: " + bm + ")", "  *ERROR*  0"}));

  ASSERT_EQ(h_.engine().CursorSetToEnd(cursor_), kqbResSuccess);
  h_.SetTrace(true);
  Ask(qbrqRecordGetNext, Fetch(cursor_, RecLen(), 0));
  // Error codes are traced in hexadecimal and sizes in decimal: 2725 is 0x2725, the 10021 of a
  // bookmark without room. Each part ends with its own error, and a part that failed has no size
  // line.
  EXPECT_EQ(TraceWithoutDumps(h_.folder().LogLines()),
            (std::vector<std::string>{"RecordGetNext", "  ClientID " + id, "  CursorID " + cursor,
                                      "  LockType 0", "  RecLen   " + rec, "  BMSize   0",
                                      "  *ERROR*  2202", "CursorGetBookmark (multipart)",
                                      "  *ERROR*  2725"}));

  h_.SetTrace(true);
  Ask(qbrqRecordInsert, Change(cursor_, Card(40, "Oak"), BmSize(), 0));
  // The insert logs three parts, in the order of the reply's entries. Only the first repeats the
  // request's fields; the other two begin with the name of the step and the word multipart.
  const std::vector<std::string> insert = {"RecordInsert",
                                           "  ClientID " + id,
                                           "  CursorID " + cursor,
                                           "  RecLen   " + rec,
                                           "  BMSize   " + bm,
                                           "  LockType 0",
                                           "  *ERROR*  0",
                                           "RecordGet (multipart)",
                                           "  Record (Size: " + rec + ")",
                                           "  *ERROR*  0",
                                           "CursorGetBookmark (multipart)",
                                           "  Bookmark (Size: " + bm + ")",
                                           "  *ERROR*  0"};
  EXPECT_EQ(TraceWithoutDumps(h_.folder().LogLines()), insert);

  h_.SetTrace(true);
  Ask(qbrqRecordModify, Change(cursor_, Card(10, "Oak"), BmSize(), 1));
  // The modify differs from the insert in three lines: its name, the option byte, now read as the
  // release-lock flag, and the error. Id 10 is taken, hence the key violation, but the record and
  // bookmark parts still succeed on record 40.
  std::vector<std::string> modify = insert;
  modify[0] = "RecordModify";
  modify[5] = "  RelLock  1";
  modify[6] = "  *ERROR*  2601";
  EXPECT_EQ(TraceWithoutDumps(h_.folder().LogLines()), modify);
}

TEST_F(RecordRequestsTest, PlainTracesNameEveryField) {
  const std::string id = std::to_string(client_);
  const std::string cursor = std::to_string(cursor_);
  const std::string rec = std::to_string(RecLen());
  const std::string key = std::to_string(BmSize() - 20);
  // The cases share this cursor and run in order: key extraction needs a current record, the
  // lookup then moves to 30, and the delete removes that card.
  MoveTo(cursor_, 20);
  struct Case {
    uint32_t code;
    Bytes request;
    std::vector<std::string> lines;
  };
  // Only the id counts for the lookup, but the image is sent at full record size, so the traced
  // data length equals the record length.
  const Bytes card = Card(30, "");
  const std::vector<Case> cases = {
      {qbrqRecordRelLock,
       RelLock(cursor_, 1),
       {"RecordRelLock", "  ClientID " + id, "  CursorID " + cursor, "  AllLocks 1",
        "  *ERROR*  0"}},
      {qbrqRecordExtractKey,
       ExtractKey(cursor_, BmSize() - 20, 1),
       {"RecordExtractKey", "  ClientID " + id, "  CursorID " + cursor, "  KeyLen   " + key,
        "  ForCurrRec 1", "  Key (Size: " + key + ")", "  *ERROR*  0"}},
      {qbrqRecordGetForKey,
       GetForKey(cursor_, 0, RecLen(), card),
       {"RecordGetForKey", "  ClientID " + id, "  CursorID " + cursor, "  DrctKey  0",
        "  FldCount 1", "  PartLen  0", "  RecLen   " + rec, "  DataLen  " + rec, "  BMSize   24",
        "  Data (Size: " + rec + ")", "  Record (Size: " + rec + ")", "  *ERROR*  0"}},
      {qbrqRecordDelete,
       Delete(cursor_, RecLen()),
       {"RecordDelete", "  ClientID " + id, "  CursorID " + cursor, "  RecLen   " + rec,
        "  Record (Size: " + rec + ")", "  *ERROR*  0"}},
      {qbrqRecordGetBatch,
       GetBatch(cursor_, RecLen(), 3),
       {"RecordGetBatch", "  ClientID " + id, "  CursorID " + cursor, "  RecLen   " + rec,
        "  RecCount 3", "  *ERROR*  0"}},
      {qbrqRecordInsertBatch,
       InsertBatch(cursor_, RecLen(), {Card(50, "Pine")}),
       {"RecordInsertBatch", "  ClientID " + id, "  CursorID " + cursor, "  RecCount 1",
        "  RecLen   " + rec, "  *ERROR*  0"}},
  };
  // Every expected list holds the lines of its own request alone, starting with the request's name
  // and ending with its error.
  for (const Case& k : cases) {
    h_.SetTrace(true);
    Ask(k.code, k.request);
    EXPECT_EQ(TraceWithoutDumps(h_.folder().LogLines()), k.lines);
  }
}

}  // namespace
}  // namespace qbtest
