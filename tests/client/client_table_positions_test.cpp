// The client cursor's positions against the embedded server: the position
// state machine with the requests each step sends, bookmarks (and those the
// reply queue answers), other cursors, keys, index switches and ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/client_table.h"
#include "comms/cursor_requests.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "platform/byte_order.h"
#include "tests/client/client_table_fixture.h"

namespace qbtest {
namespace {

// Drives a client cursor over a table of three cards and compares its results, its position state
// and its recorded requests with expected values. SetUp leaves cards 1, 2 and 3 stored and the
// recording empty; Walk then brings the server's cursor to a known card, while ForceState sets the
// client's view of the position independently of it. A recorded request does not prove that the
// server was asked, so the reply queue's test also counts replies with ReplyCounter. Steps within
// a test build on one another: the index, the server's position and record_ carry over, so a step
// moved or inserted can change what later ones expect.
class ClientTablePositionsTest : public ClientTableTest {
 protected:
  void SetUp() override {
    ClientTableTest::SetUp();
    CreateCards();
    cursor_ = Open();
    ASSERT_NE(cursor_, nullptr);
    InsertCards(*cursor_, 3);
    record_ = RecordOf(*cursor_);
  }
  // From the beginning, |count| records on.
  void Walk(RecordingClientTable& cursor, int count) {
    // The set to begin puts the state on kqbPosOnRecord, so the fetches that follow send no
    // positioning of their own. A count of 0 stops in front of card 1: the next fetch gives Id 1.
    // With a count of 2 the cursor ends on card 2 and record_ holds that card.
    ASSERT_EQ(cursor.SetToBegin(), kqbResSuccess);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(cursor.GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
    }
    // Callers compare whole request lists afterwards, so the walk's own requests must not be among
    // them.
    cursor.Forget();
  }
  // Deletes the record |cursor| stands on (request 0x0804).
  TqbResult DeleteCurrent(TQBClientTable& cursor) {
    // Goes through the database and takes nothing but the server's cursor id from the client
    // cursor, whose position state therefore does not become kqbPosAfterDelete as it would with
    // DeleteRecord. The record length of 0 asks for no record back.
    TqbRequestWriter request(kqbDeleteRequestSize);
    request.Id(kqbDeleteCursor, cursor.ServerCursorId()).Int(kqbDeleteRecordLength, 0);
    TqbExchange exchange;
    exchange.code = qbrqRecordDelete;
    exchange.request = request.Data();
    return db_->Request(exchange);
  }

  RecordingClientTable* cursor_ = nullptr;
  // Shared buffer: a Walk of one or more records overwrites it, a Walk of 0 leaves the old record
  // in it.
  std::vector<uint8_t> record_;
};

// ---- The state machine ----------------------------------------------------------------

TEST_F(ClientTablePositionsTest, EachStateReadsNextPriorAndCurrentWithItsRequests) {
  enum Op { kNext, kPrior, kCurrent };
  // One row per state and operation. For example, kqbPosOnRecord with kNext starts on card 2,
  // sends a single fetch and gives Id 3, while kqbPosOpen with kNext first sends a set to begin
  // and gives Id 1. Rows with an empty list are answered by the client alone. Reading the current
  // record before the first gives the end-of-table result and after the last the begin-of-table
  // result, the reverse of what the moves give there.
  const struct {
    TqbPositionState state;
    Op op;
    TqbResult result;
    int32_t id;  // the record read on success
    std::vector<uint32_t> sent;
  } cases[] = {
      {kqbPosOpen, kNext, kqbResSuccess, 1, {qbrqSetToBegin, qbrqRecordGetNext}},
      {kqbPosOpen, kPrior, kqbResSuccess, 3, {qbrqSetToEnd, qbrqRecordGetPrev}},
      {kqbPosOpen, kCurrent, kqbResNoCurrentRecord, 0, {}},
      {kqbPosOnRecord, kNext, kqbResSuccess, 3, {qbrqRecordGetNext}},
      {kqbPosOnRecord, kPrior, kqbResSuccess, 1, {qbrqRecordGetPrev}},
      {kqbPosOnRecord, kCurrent, kqbResSuccess, 2, {qbrqRecordGet}},
      {kqbPosBeforeFirst, kNext, kqbResSuccess, 1, {qbrqSetToBegin, qbrqRecordGetNext}},
      {kqbPosBeforeFirst, kPrior, kqbResBeginOfTable, 0, {}},
      {kqbPosBeforeFirst, kCurrent, kqbResEndOfTable, 0, {}},
      {kqbPosAfterLast, kNext, kqbResEndOfTable, 0, {}},
      {kqbPosAfterLast, kPrior, kqbResSuccess, 3, {qbrqSetToEnd, qbrqRecordGetPrev}},
      {kqbPosAfterLast, kCurrent, kqbResBeginOfTable, 0, {}},
      {kqbPosAfterDelete, kNext, kqbResSuccess, 3, {qbrqRecordGetNext}},
      {kqbPosAfterDelete, kPrior, kqbResSuccess, 1, {qbrqRecordGetPrev}},
      {kqbPosAfterDelete, kCurrent, kqbResSuccess, 2, {qbrqRecordGet}},
      {kqbPosClosed, kNext, kqbResEndOfTable, 0, {}},
      {kqbPosClosed, kPrior, kqbResBeginOfTable, 0, {}},
      {kqbPosClosed, kCurrent, kqbResNoCurrentRecord, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int{c.state} << " op " << c.op);
    // A new cursor for each row, so neither the server position nor the state of the row before
    // can leak in.
    RecordingClientTable* cursor = Open();
    ASSERT_NE(cursor, nullptr);
    // The server's cursor on record 2 where the state says it stands there.
    if (c.state == kqbPosOnRecord || c.state == kqbPosAfterDelete) Walk(*cursor, 2);
    if (c.state == kqbPosClosed) {
      ASSERT_EQ(cursor->Close(), kqbResSuccess);
      cursor->Forget();
    }
    // Must follow the walk, which leaves kqbPosOnRecord behind. For kqbPosAfterDelete nothing is
    // really deleted: the server still stands on card 2, which is why reading the current record
    // in that state expects Id 2.
    cursor->ForceState(c.state);
    // Sized by cursor_, which stays open in every row; the row's own cursor may be closed by now.
    // Both are on the same table, so the size fits.
    std::vector<uint8_t> record = RecordOf(*cursor_);
    TqbResult result = kqbResSuccess;
    switch (c.op) {
      case kNext:
        result = cursor->GetNextRecord(dbiNOLOCK, record.data(), nullptr);
        break;
      case kPrior:
        result = cursor->GetPriorRecord(dbiNOLOCK, record.data(), nullptr);
        break;
      case kCurrent:
        result = cursor->GetRecord(dbiNOLOCK, record.data(), nullptr);
        break;
    }
    EXPECT_EQ(result, c.result);
    // Compares the complete list in order, so an extra request fails the row just as a missing one
    // does.
    EXPECT_EQ(cursor->SentCodes(), c.sent);
    if (c.result == kqbResSuccess) {
      EXPECT_EQ(IdOf(record), c.id);
      // A move is on a record; a read of the current one leaves the state.
      EXPECT_EQ(cursor->PositionState(), c.op == kCurrent ? c.state : kqbPosOnRecord);
    } else {
      // A refused move must not change the state, or a repeated call would take another path than
      // the first.
      EXPECT_EQ(cursor->PositionState(), c.state);
    }
    FreeCursor(cursor);
  }
}

TEST_F(ClientTablePositionsTest, PositioningRequestsSetTheStateOnlyAsTheySay) {
  // Keys need an index of keys.
  ASSERT_EQ(cursor_->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  // Opened on the same index as cursor_, because the last row copies the position of one to the
  // other.
  RecordingClientTable* other = Open("cards", dbiOPENSHARED, dbiREADWRITE, "ById");
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> bookmark(cursor_->GetBookmarkSize());
  // The order of the rows matters: GetBookmark fills the buffer that SetToBookmark sends, and the
  // switch to index 1 stays on ById, so the range rows still run on an index of keys.
  const struct {
    const char* call;
    std::function<TqbResult()> run;
    uint32_t sent;
    TqbPositionState after;  // from state 0
  } cases[] = {
      {"SetToBegin", [&] { return cursor_->SetToBegin(); }, qbrqSetToBegin, kqbPosOnRecord},
      {"SetToEnd", [&] { return cursor_->SetToEnd(); }, qbrqSetToEnd, kqbPosOnRecord},
      {"GetFirst", [&] { return cursor_->GetFirst(); }, qbrqSetToBegin, kqbPosOnRecord},
      {"GetLast", [&] { return cursor_->GetLast(); }, qbrqSetToEnd, kqbPosOnRecord},
      {"SetToKey",
       [&] {
         const uint8_t key[5] = {};
         return cursor_->SetToKey(keySEARCHGEQ, true, 0, 0, key);
       },
       qbrqSetToKey, kqbPosOnRecord},
      {"GetBookmark", [&] { return cursor_->GetBookmark(bookmark.data()); }, qbrqGetBookmark,
       kqbPosOpen},
      {"SetToBookmark", [&] { return cursor_->SetToBookmark(bookmark.data()); }, qbrqSetToBookmark,
       kqbPosOpen},
      {"SwitchToIndex", [&] { return cursor_->SwitchToIndex(nullptr, nullptr, 1, false); },
       qbrqSwitchToIndex, kqbPosOpen},
      {"SetRange",
       [&] { return cursor_->SetRange(true, 0, 0, nullptr, true, 0, 0, nullptr, true); },
       qbrqSetRange, kqbPosOpen},
      {"ResetRange", [&] { return cursor_->ResetRange(); }, qbrqResetRange, kqbPosOpen},
      {"SetToCursor (the source's state)", [&] { return cursor_->SetToCursor(other); },
       qbrqSetToCursor, kqbPosOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Every row starts unpositioned. Without this the kqbPosOnRecord left by SetToBegin would hide
    // whether a later call sets the state itself.
    cursor_->ForceState(kqbPosOpen);
    cursor_->Forget();
    EXPECT_EQ(c.run(), kqbResSuccess);
    ASSERT_FALSE(cursor_->Sent().empty());
    // Checks just the first request, the one that names the call.
    EXPECT_EQ(cursor_->Sent().front().code, c.sent);
    EXPECT_EQ(cursor_->PositionState(), c.after);
  }
  // A failed set to begin or end leaves the cursor unpositioned.
  ASSERT_EQ(other->Close(), kqbResSuccess);
  // Forced away from kqbPosOpen first, so that the drop back to it can be seen.
  other->ForceState(kqbPosOnRecord);
  EXPECT_EQ(other->SetToEnd(), kqbResInvalidHandle);
  EXPECT_EQ(other->PositionState(), kqbPosOpen);
}

TEST_F(ClientTablePositionsTest, SetToCursorPositionsTheDestinationOnly) {
  Walk(*cursor_, 2);
  RecordingClientTable* destination = Open();
  ASSERT_NE(destination, nullptr);
  ASSERT_EQ(destination->PositionState(), kqbPosOpen);
  // The argument is the cursor that moves; the one the method is called on is the source. The
  // request is recorded on the source.
  ASSERT_EQ(cursor_->SetToCursor(destination), kqbResSuccess);
  EXPECT_EQ(cursor_->SentCodes(), std::vector<uint32_t>{qbrqSetToCursor});
  // Refers into the source's recording, so it has to be read before the Forget further down
  // empties that.
  const SentRequest& sent = cursor_->Sent().front();
  ASSERT_EQ(sent.data.size(), kqbSetToCursorRequestSize);
  EXPECT_EQ(platform::LoadU32LE(sent.data.data() + kqbSetToCursorDestination),
            destination->ServerCursorId());
  EXPECT_EQ(platform::LoadU32LE(sent.data.data() + kqbSetToCursorSource),
            cursor_->ServerCursorId());
  // The destination continues from the source's record, not from the first.
  EXPECT_EQ(destination->PositionState(), kqbPosOnRecord);
  // Card 3 shows that the position was taken over. Had the destination stayed in kqbPosOpen, this
  // fetch would have set it to the beginning and given card 1.
  ASSERT_EQ(destination->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 3);
  EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);

  // A cursor of another class: nothing sent.
  cursor_->Forget();
  // A base class cursor on the same table, so its class is the reason for the refusal and not its
  // table.
  auto* plain = qbCreate<TBaseTable>(db_, &db_->Cursors(), "cards", dbiREADWRITE, dbiOPENSHARED);
  EXPECT_EQ(cursor_->SetToCursor(plain), kqbResInvalidHandle);
  EXPECT_EQ(cursor_->SetToCursor(nullptr), kqbResInvalidHandle);
  EXPECT_TRUE(cursor_->Sent().empty());
  FreeCursor(plain);
  // Refused by the server (another table): the destination is unpositioned.
  CreateCards("decks");
  RecordingClientTable* deck = Open("decks");
  ASSERT_NE(deck, nullptr);
  // Gives the cursor a state to lose; a newly opened one is in kqbPosOpen already.
  deck->ForceState(kqbPosOnRecord);
  EXPECT_EQ(cursor_->SetToCursor(deck), kqbResCursorOfOtherTable);
  EXPECT_EQ(deck->PositionState(), kqbPosOpen);
}

// ---- Bookmarks ----------------------------------------------------------------------------

TEST_F(ClientTablePositionsTest, ABookmarkRightAfterAFetchComesFromTheReplyQueue) {
  Walk(*cursor_, 1);
  ReplyCounter replies(*session_->CommsEngine());
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  // Drops the replies of the fetch, leaving the bookmark call alone to be counted.
  replies.Reset();
  std::vector<uint8_t> queued(cursor_->GetBookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(queued.data()), kqbResSuccess);
  EXPECT_EQ(replies.All(), 0);  // nothing went out
  // The recording holds the request although the queue answered it. Sent() therefore shows what
  // the cursor asked for, and ReplyCounter what reached the server.
  ASSERT_EQ(cursor_->Sent().back().code, qbrqGetBookmark);
  EXPECT_EQ(cursor_->Sent().back().data.size(), kqbGetBookmarkRequestSize);

  // After a record count the queued part is gone: the server is asked.
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  // Next goes to card 3 and prior returns to card 2, so the bookmark asked for below can be
  // compared with the queued one.
  ASSERT_EQ(cursor_->GetPriorRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  uint32_t count = 0;
  ASSERT_EQ(cursor_->GetRecordCount(count), kqbResSuccess);
  replies.Reset();
  std::vector<uint8_t> asked(cursor_->GetBookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(asked.data()), kqbResSuccess);
  EXPECT_EQ(replies.Of(qbrqGetBookmark), 1);
  // Both name record 2.
  EXPECT_EQ(queued, asked);
  // 9 is no comparison result, so the 0 checked afterwards must have been written by the call.
  int32_t order = 9;
  ASSERT_EQ(cursor_->CompareBookmarks(queued.data(), asked.data(), order), kqbResSuccess);
  EXPECT_EQ(order, 0);
  EXPECT_EQ(cursor_->GetBookmark(nullptr), kqbResInvalidParameter);
  EXPECT_EQ(cursor_->SetToBookmark(nullptr), kqbResInvalidParameter);
}

TEST_F(ClientTablePositionsTest, BookmarksCompareAndPosition) {
  std::vector<std::vector<uint8_t>> marks;
  // A walk of 0 puts the cursor in front of card 1, so that marks[0], marks[1] and marks[2] belong
  // to cards 1, 2 and 3.
  Walk(*cursor_, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
    marks.emplace_back(cursor_->GetBookmarkSize());
    ASSERT_EQ(cursor_->GetBookmark(marks.back().data()), kqbResSuccess);
  }
  // The order is that of the first bookmark relative to the second: cards 1 and 2 give -1, the
  // same pair swapped gives 1, and a bookmark against itself gives 0.
  const struct {
    int first;
    int second;
    int32_t order;
  } cases[] = {{0, 1, -1}, {1, 0, 1}, {2, 2, 0}, {0, 2, -1}};
  for (const auto& c : cases) {
    cursor_->Forget();
    int32_t order = 9;
    ASSERT_EQ(cursor_->CompareBookmarks(marks[c.first].data(), marks[c.second].data(), order),
              kqbResSuccess);
    EXPECT_EQ(order, c.order);
    ASSERT_EQ(cursor_->SentCodes(), std::vector<uint32_t>{qbrqCompareBookmarks});
    // Both bookmarks travel behind the fixed part, 24 bytes each on this index, 48 in all.
    EXPECT_EQ(cursor_->Sent()[0].data.size(), kqbCompareBookmarksRequestSize + 2 * 24u);
  }
  int32_t order = 9;
  EXPECT_EQ(cursor_->CompareBookmarks(nullptr, marks[0].data(), order), kqbResInvalidParameter);
  // The refused call still writes the result: the 9 has become 0.
  EXPECT_EQ(order, 0);

  // Back to record 2 by its bookmark; the state stays.
  cursor_->ForceState(kqbPosOnRecord);
  ASSERT_EQ(cursor_->SetToBookmark(marks[1].data()), kqbResSuccess);
  EXPECT_EQ(cursor_->Sent().back().data.size(), kqbSetToBookmarkRequestSize + 24u);
  // This read depends on the state as well as on the server's position: from kqbPosOpen it would
  // answer kqbResNoCurrentRecord and send nothing, since SetToBookmark does not set the state.
  ASSERT_EQ(cursor_->GetRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 2);
}

TEST_F(ClientTablePositionsTest, RecordAtBookmarkKeepsTheKeyOrStandsWhereTheRecordWas) {
  // On the sequential-access index the read alone answers: no key is asked
  // for (the server has none of that index).
  Walk(*cursor_, 2);
  std::vector<uint8_t> mark(cursor_->GetBookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(mark.data()), kqbResSuccess);
  Walk(*cursor_, 0);
  ASSERT_EQ(cursor_->GetRecordAtBookmark(mark.data(), record_.data(), dbiNOLOCK), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 2);
  EXPECT_EQ(cursor_->SentCodes(), (std::vector<uint32_t>{qbrqSetToBookmark, qbrqRecordGet}));

  ASSERT_EQ(cursor_->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  Walk(*cursor_, 2);
  // The bookmark's size depends on the current index, so the buffer is sized again after the
  // switch.
  mark.assign(cursor_->GetBookmarkSize(), 0);
  ASSERT_EQ(cursor_->GetBookmark(mark.data()), kqbResSuccess);
  EXPECT_EQ(cursor_->GetRecordAtBookmark(nullptr, record_.data(), dbiNOLOCK),
            kqbResInvalidParameter);

  // Read, and its key kept (built here: ById is a composite index).
  Walk(*cursor_, 0);
  // record_ still holds card 2 from the walk before, which the walk of 0 did not overwrite.
  // Cleared, it can show Id 2 only if the read below delivers it.
  std::memset(record_.data(), 0, record_.size());
  ASSERT_EQ(cursor_->GetRecordAtBookmark(mark.data(), record_.data(), dbiNOLOCK), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 2);
  EXPECT_EQ(cursor_->SentCodes(), (std::vector<uint32_t>{qbrqSetToBookmark, qbrqRecordGet}));
  std::vector<uint8_t> key(5);
  cursor_->Dictionary().MakeCompositeKey(1, record_.data(), key.data());
  EXPECT_EQ(std::vector<uint8_t>(cursor_->KeyBuffer(), cursor_->KeyBuffer() + 5), key);

  // The record gone, without a lock: the cursor stands where it was, on the
  // next record.
  ASSERT_EQ(DeleteCurrent(*cursor_), kqbResSuccess);
  cursor_->Forget();
  // Success here means that a position was found, not that a record was read: the read is followed
  // by a set to key, and the next fetch gives card 3.
  const TqbResult result = cursor_->GetRecordAtBookmark(mark.data(), record_.data(), dbiNOLOCK);
  EXPECT_EQ(cursor_->SentCodes(),
            (std::vector<uint32_t>{qbrqSetToBookmark, qbrqRecordGet, qbrqSetToKey}));
  EXPECT_EQ(result, kqbResSuccess);
  EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 3);
  // With a lock the move and the read are made once more.
  cursor_->Forget();
  // Under a lock there is no set to key to fall back on, so the call fails after its second
  // attempt. Which error it gives is left open here.
  EXPECT_NE(cursor_->GetRecordAtBookmark(mark.data(), record_.data(), dbiWRITELOCK), kqbResSuccess);
  EXPECT_EQ(cursor_->SentCodes(), (std::vector<uint32_t>{qbrqSetToBookmark, qbrqRecordGet,
                                                         qbrqSetToBookmark, qbrqRecordGet}));
}

// ---- Keys, indexes and ranges --------------------------------------------------------------

TEST_F(ClientTablePositionsTest, KeysAreBuiltHereUnlessTheIndexHasAUserKey) {
  Walk(*cursor_, 2);
  // Filled with 0xEE so that a byte of the key left unwritten shows up in the comparisons below.
  std::vector<uint8_t> key(16, 0xEE);
  // Index 0 (a user key): the server is asked, also with a record (it has
  // no key of that index to give).
  EXPECT_EQ(cursor_->ExtractKey(record_.data(), key.data()), kqbResNoAssociatedIndex);
  ASSERT_EQ(cursor_->SentCodes(), std::vector<uint32_t>{qbrqRecordExtractKey});
  // The 37 bytes behind the fixed part are the whole record.
  EXPECT_EQ(cursor_->Sent()[0].data.size(), kqbExtractKeyRequestSize + 37u);
  EXPECT_EQ(cursor_->Sent()[0].data[kqbExtractKeyForCurrent], 0);

  // A composite index: built here from the record, nothing sent.
  ASSERT_EQ(cursor_->SwitchToIndex("ByIdNote", nullptr, 0, true), kqbResSuccess);
  cursor_->Forget();
  std::vector<uint8_t> built(16, 0xEE);
  ASSERT_EQ(cursor_->ExtractKey(record_.data(), built.data()), kqbResSuccess);
  EXPECT_TRUE(cursor_->Sent().empty());
  std::vector<uint8_t> expected(16);
  cursor_->Dictionary().MakeCompositeKey(2, record_.data(), expected.data());
  EXPECT_EQ(built, expected);
  // Without a record: the key of the server's current record.
  std::vector<uint8_t> current(16, 0xEE);
  ASSERT_EQ(cursor_->BuildKey(nullptr, current.data()), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), std::vector<uint32_t>{qbrqRecordExtractKey});
  EXPECT_EQ(cursor_->Sent()[0].data[kqbExtractKeyForCurrent], 1);
  // The server's key equals the one built here byte for byte, so keys from either side can be used
  // interchangeably on this index.
  EXPECT_EQ(current, expected);
  EXPECT_EQ(cursor_->ExtractKey(record_.data(), nullptr), kqbResInvalidParameter);
}

TEST_F(ClientTablePositionsTest, SwitchingIndexesByNameAndNumber) {
  // A name the dictionary lacks: nothing sent.
  EXPECT_EQ(cursor_->SwitchToIndex("NoSuchIndex", nullptr, 0, false), kqbResNoSuchIndex);
  EXPECT_EQ(cursor_->SwitchToIndex(std::string(40, 'x').c_str(), nullptr, 0, false),
            kqbResNoSuchIndex);
  EXPECT_TRUE(cursor_->Sent().empty());
  EXPECT_EQ(cursor_->GetCurrentIndexNumber(), 0);

  // By name (a-z folded): the number of that index in the dictionary.
  ASSERT_EQ(cursor_->SwitchToIndex("byidnote", "tag", 0, false), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), std::vector<uint32_t>{qbrqSwitchToIndex});
  EXPECT_EQ(cursor_->Sent()[0].data.size(), kqbSwitchToIndexRequestSize);
  EXPECT_EQ(cursor_->GetCurrentIndexNumber(), 2);
  // Grown from 24 bytes on index 0, so a bookmark buffer sized before a switch may be too small
  // after it.
  EXPECT_EQ(cursor_->GetBookmarkSize(), 36u);
  // By number.
  ASSERT_EQ(cursor_->SwitchToIndex(nullptr, nullptr, 1, false), kqbResSuccess);
  EXPECT_EQ(cursor_->GetCurrentIndexNumber(), 1);
  // A number the server lacks: its refusal, the index stays.
  EXPECT_EQ(cursor_->SwitchToIndex(nullptr, nullptr, 9, false), kqbResNoSuchIndex);
  EXPECT_EQ(cursor_->GetCurrentIndexNumber(), 1);

  // A switch clears the key kept by the last read at a bookmark.
  ASSERT_EQ(cursor_->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  Walk(*cursor_, 1);
  std::vector<uint8_t> mark(cursor_->GetBookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(mark.data()), kqbResSuccess);
  ASSERT_EQ(cursor_->GetRecordAtBookmark(mark.data(), record_.data(), dbiNOLOCK), kqbResSuccess);
  const std::vector<uint8_t> zeros(kqbClientKeyBufferSize, 0);
  // Makes sure that there is a key to clear; with a buffer of zeros the last check would pass
  // without proving anything.
  ASSERT_NE(std::vector<uint8_t>(cursor_->KeyBuffer(), cursor_->KeyBuffer() + zeros.size()), zeros);
  ASSERT_EQ(cursor_->SwitchToIndex(nullptr, nullptr, 2, false), kqbResSuccess);
  EXPECT_EQ(std::vector<uint8_t>(cursor_->KeyBuffer(), cursor_->KeyBuffer() + zeros.size()), zeros);
}

TEST_F(ClientTablePositionsTest, RangesAreTheServersAndTheirRequestsAreSized) {
  ASSERT_EQ(cursor_->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  uint8_t key1[5] = {};
  uint8_t key2[5] = {};
  std::vector<uint8_t> low = CardRecord(*cursor_, 2, "n");
  std::vector<uint8_t> high = CardRecord(*cursor_, 3, "n");
  cursor_->Dictionary().MakeCompositeKey(1, low.data(), key1);
  cursor_->Dictionary().MakeCompositeKey(1, high.data(), key2);
  // The sizes are the fixed 31 bytes plus the data for each end given: two 5-byte keys make 41,
  // two 37-byte records 105, and a nil end adds nothing. The counts follow from cards 1 to 3: the
  // range from 2 to 3 holds two because both ends are included, and a start at 3 alone leaves one.
  const struct {
    const char* what;
    bool key_itself;
    const uint8_t* start;
    const uint8_t* end;
    size_t size;
    uint32_t count;  // the server's count within the range
  } cases[] = {
      {"both keys nil", true, nullptr, nullptr, 31, 3},
      {"two keys", true, key1, key2, 31 + 5 + 5, 2},
      {"a start key only", true, key2, nullptr, 31 + 5, 1},
      {"two records", false, low.data(), high.data(), 31 + 37 + 37, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the call so that the check below can tell an untouched state from one reset to
    // kqbPosOpen.
    cursor_->ForceState(kqbPosOnRecord);
    cursor_->Forget();
    ASSERT_EQ(cursor_->SetRange(c.key_itself, 0, 0, c.start, true, 0, 0, c.end, true),
              kqbResSuccess);
    ASSERT_EQ(cursor_->SentCodes(), std::vector<uint32_t>{qbrqSetRange});
    const std::vector<uint8_t>& sent = cursor_->Sent()[0].data;
    EXPECT_EQ(sent.size(), c.size);
    EXPECT_EQ(platform::LoadI32LE(sent.data() + kqbSetRangeStartKeyLength),
              c.start == nullptr ? 0 : (c.key_itself ? 5 : 37));
    EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);
    uint32_t count = 0;
    ASSERT_EQ(cursor_->CountRecords(count), kqbResSuccess);
    EXPECT_EQ(count, c.count);
    // The client lets every record the server gives through.
    EXPECT_EQ(cursor_->CheckRecordInRange(low.data()), kqbResSuccess);
    // Without the reset the next row would start inside this row's range; the count of 3 confirms
    // that all cards are back.
    ASSERT_EQ(cursor_->ResetRange(), kqbResSuccess);
    ASSERT_EQ(cursor_->CountRecords(count), kqbResSuccess);
    EXPECT_EQ(count, 3u);
  }
}

TEST_F(ClientTablePositionsTest, SetToKeySendsTheKeyOrTheRecord) {
  ASSERT_EQ(cursor_->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  std::vector<uint8_t> two = CardRecord(*cursor_, 2, "n");
  uint8_t key[5] = {};
  cursor_->Dictionary().MakeCompositeKey(1, two.data(), key);
  // A set to key stops in front of the record found, and the next fetch reads it: equal to 2 gives
  // card 2, greater than 2 gives card 3. The last row sends the whole record instead of a key, so
  // its request is 18 + 37 = 55 bytes rather than 23.
  const struct {
    DBISearchCond condition;
    bool direct;
    const uint8_t* data;
    uint8_t action;
    size_t size;
    int32_t id;  // the record the next fetch gives
  } cases[] = {
      {keySEARCHEQ, true, key, 0, 18 + 5, 2},
      {keySEARCHGT, true, key, 1, 18 + 5, 3},
      {keySEARCHGEQ, false, two.data(), 2, 18 + 37, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.action});
    // From kqbPosOpen a fetch would first set to the beginning and give card 1, so the Ids below
    // also prove that SetToKey changed the state.
    cursor_->ForceState(kqbPosOpen);
    cursor_->Forget();
    ASSERT_EQ(cursor_->SetToKey(c.condition, c.direct, 0, 0, c.data), kqbResSuccess);
    EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);
    const std::vector<uint8_t>& sent = cursor_->Sent()[0].data;
    EXPECT_EQ(sent.size(), c.size);
    EXPECT_EQ(sent[kqbSetToKeyAction], c.action);
    EXPECT_EQ(sent[kqbSetToKeyDirectKey], c.direct ? 1 : 0);
    ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
    EXPECT_EQ(IdOf(record_), c.id);
  }
  cursor_->Forget();
  EXPECT_EQ(cursor_->SetToKey(keySEARCHEQ, true, 0, 0, nullptr), kqbResInvalidParameter);
  EXPECT_TRUE(cursor_->Sent().empty());
}

// A reply that carries more than the buffer it was asked into is not the
// reply asked for: 0x2C07, and nothing beyond the buffer is written.
TEST_F(ClientTablePositionsTest, ARecordKeyOrBookmarkReplyBeyondItsBufferAnswersNetworkError) {
  ASSERT_EQ(cursor_->SwitchToIndex("ByIdNote", nullptr, 0, true), kqbResSuccess);
  const size_t record_size = record_.size();
  ASSERT_EQ(cursor_->GetCurrentIndexNumber(), 2);
  const size_t key_size = static_cast<size_t>(cursor_->Dictionary().KeyLengthOfIndex(2));
  ASSERT_EQ(key_size, 16u);
  const std::vector<uint8_t> two = CardRecord(*cursor_, 2, "n");
  uint8_t key[16] = {};
  cursor_->Dictionary().MakeCompositeKey(2, two.data(), key);
  constexpr size_t kGuard = 16;
  // Each row gives the request whose reply is falsified and the exact size its caller's buffer
  // must have. The key row passes no record, because on this composite index a key for a given
  // record is built without any request.
  const struct {
    const char* what;
    uint32_t code;
    size_t size;
    std::function<TqbResult(uint8_t*)> call;
  } cases[] = {
      {"next record", qbrqRecordGetNext, record_size,
       [&](uint8_t* b) { return cursor_->GetNextRecord(dbiNOLOCK, b, nullptr); }},
      {"current record", qbrqRecordGet, record_size,
       [&](uint8_t* b) { return cursor_->GetRecord(dbiNOLOCK, b, nullptr); }},
      {"record for a key", qbrqRecordGetForKey, record_size,
       [&](uint8_t* b) { return cursor_->GetRecordForKey(true, 0, 0, key, b); }},
      {"bookmark", qbrqGetBookmark, cursor_->GetBookmarkSize(),
       [&](uint8_t* b) { return cursor_->GetBookmark(b); }},
      {"key of the current record", qbrqRecordExtractKey, key_size,
       [&](uint8_t* b) { return cursor_->BuildKey(nullptr, b); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Walk(*cursor_, 1);
    // The guard bytes lie directly behind the size the call may fill, so a copy that trusts the
    // reply's length would overwrite them.
    std::vector<uint8_t> buffer(c.size + kGuard, 0xA5);
    // Claims 100 bytes more than the reply buffer holds, for this row's request code alone. It is
    // installed after the walk, whose own fetch has the code of the first row and would fail too.
    cursor_->after_reply = [&](TqbExchange& exchange) {
      if (exchange.code == c.code) exchange.reply_length = exchange.reply.size() + 100;
    };
    EXPECT_EQ(c.call(buffer.data()), kqbResNetworkError);
    // Taken out before the next row: the hook refers to this row's case, and that of the first row
    // would break the following walk.
    cursor_->after_reply = nullptr;
    EXPECT_EQ(cursor_->LastError(), kqbResNetworkError);
    // Compares the guard alone; what the refused call leaves in the buffer proper is not specified
    // here.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + static_cast<ptrdiff_t>(c.size), buffer.end()),
              std::vector<uint8_t>(kGuard, 0xA5));
    EXPECT_EQ(cursor_->SentCodes().back(), c.code);
  }
}

}  // namespace
}  // namespace qbtest
