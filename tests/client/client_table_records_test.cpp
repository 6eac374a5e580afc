// The client cursor's records against the embedded server: the road of one
// record as the utility drives it, the requests and what the reply queue
// answers, the fetches by position state, inserts, deletes and reads by
// key, record and table locks (also against a second cursor and a filter),
// and field values of every engine type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "client/bde_descriptors.h"
#include "client/client_table.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/table_requests.h"
#include "platform/byte_order.h"
#include "tests/client/client_table_fixture.h"

namespace qbtest {
namespace {

using Codes = std::vector<uint32_t>;

// The filter RefuseOne refuses the card whose Id is |refused_id|.
int32_t refused_id = 0;
int16_t RefuseOne(uint32_t, uint8_t* record, uint32_t) {
  return platform::LoadI32LE(record) == refused_id ? 0 : 1;
}

class ClientTableRecordsTest : public ClientTableTest {
 protected:
  void SetUp() override {
    ClientTableTest::SetUp();
    CreateCards();
    cursor_ = Open();
    ASSERT_NE(cursor_, nullptr);
    InsertCards(*cursor_, 3, {"one", "two", "three"});
    record_ = RecordOf(*cursor_);
  }
  // |cursor| on card |id| (from the beginning, |id| records on).
  void MoveTo(RecordingClientTable& cursor, int32_t id) {
    ASSERT_EQ(cursor.SetToBegin(), kqbResSuccess);
    std::vector<uint8_t> record = RecordOf(cursor);
    for (int32_t i = 0; i < id; ++i) {
      ASSERT_EQ(cursor.GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
    }
    ASSERT_EQ(IdOf(record), id);
    cursor.Forget();
  }
  // The Note of |record|.
  std::string NoteOf(const std::vector<uint8_t>& record) {
    char note[16] = {};
    bool blank = false;
    EXPECT_EQ(cursor_->GetFieldByNumber(3, record.data(), note, blank), kqbResSuccess);
    return note;
  }
  // The lock byte of fetch |sent|.
  static uint8_t LockByteOf(const SentRequest& sent) { return sent.data.at(kqbFetchLockType); }
  // The record the table holds for card |id|, read by a cursor of its own.
  std::vector<uint8_t> StoredCard(int32_t id) {
    RecordingClientTable* reader = Open();
    std::vector<uint8_t> record = RecordOf(*reader);
    if (reader != nullptr) {
      MoveTo(*reader, id);
      EXPECT_EQ(reader->GetRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
      FreeCursor(reader);
    }
    return record;
  }

  RecordingClientTable* cursor_ = nullptr;
  std::vector<uint8_t> record_;
};

// ---- The road of one record ---------------------------------------------------------------

TEST_F(ClientTableRecordsTest, TheUtilitysRoadSendsOnlyWhatTheQueueCannotAnswer) {
  ReplyCounter replies(*session_->CommsEngine());
  const uint32_t record_length = cursor_->GetRecordSize();
  const uint32_t bookmark_size = cursor_->GetBookmarkSize();

  // Next without a lock: a set to begin and one fetch, sized.
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 1);
  ASSERT_EQ(cursor_->SentCodes(), (Codes{qbrqSetToBegin, qbrqRecordGetNext}));
  const SentRequest& fetch = cursor_->Sent()[1];
  ASSERT_EQ(fetch.data.size(), kqbFetchRequestSize);
  EXPECT_EQ(platform::LoadU32LE(fetch.data.data() + kqbFetchCursor), cursor_->ServerCursorId());
  EXPECT_EQ(platform::LoadI32LE(fetch.data.data() + kqbFetchRecordLength),
            static_cast<int32_t>(record_length));
  EXPECT_EQ(platform::LoadI32LE(fetch.data.data() + kqbFetchBmSize),
            static_cast<int32_t>(bookmark_size));
  EXPECT_EQ(LockByteOf(fetch), 0);

  // The dataset's bookmark: from the queue.
  replies.Reset();
  std::vector<uint8_t> bookmark(bookmark_size);
  ASSERT_EQ(cursor_->GetBookmark(bookmark.data()), kqbResSuccess);
  EXPECT_EQ(replies.All(), 0);

  // Edit: the record read again under a write lock (engine lock byte 2).
  cursor_->Forget();
  ASSERT_EQ(cursor_->GetRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordGet});
  EXPECT_EQ(LockByteOf(cursor_->Sent()[0]), 2);
  EXPECT_EQ(replies.All(), 1);

  // Post: the whole record, record length + 13 bytes, lock released.
  const std::string edited = "edited";
  ASSERT_EQ(cursor_->PutFieldByNumber(3, record_.data(), edited.c_str()), kqbResSuccess);
  cursor_->Forget();
  ASSERT_EQ(cursor_->ModifyRecord(record_.data(), true), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordModify});
  const SentRequest& modify = cursor_->Sent()[0];
  ASSERT_EQ(modify.data.size(), record_length + 13);
  EXPECT_EQ(platform::LoadI32LE(modify.data.data() + kqbChangeRecordLength),
            static_cast<int32_t>(record_length));
  EXPECT_EQ(platform::LoadI32LE(modify.data.data() + kqbChangeBmSize),
            static_cast<int32_t>(bookmark_size));
  EXPECT_EQ(modify.data.at(kqbChangeReleaseLock), 1);
  EXPECT_EQ(std::vector<uint8_t>(modify.data.begin() + kqbChangeRecord, modify.data.end()),
            record_);
  EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);

  // The re-read and the bookmark that follow a modify come from the queue.
  replies.Reset();
  std::vector<uint8_t> reread = RecordOf(*cursor_);
  ASSERT_EQ(cursor_->GetRecord(dbiNOLOCK, reread.data(), nullptr), kqbResSuccess);
  std::vector<uint8_t> after(bookmark_size);
  ASSERT_EQ(cursor_->GetBookmark(after.data()), kqbResSuccess);
  EXPECT_EQ(replies.All(), 0);
  EXPECT_EQ(reread, record_);
  EXPECT_EQ(after, bookmark);
  EXPECT_EQ(NoteOf(StoredCard(1)), "edited");

  // Next with a write lock: the fetch without a lock, then the read with it.
  cursor_->Forget();
  ASSERT_EQ(cursor_->GetNextRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 2);
  ASSERT_EQ(cursor_->SentCodes(), (Codes{qbrqRecordGetNext, qbrqRecordGet}));
  EXPECT_EQ(LockByteOf(cursor_->Sent()[0]), 0);
  EXPECT_EQ(LockByteOf(cursor_->Sent()[1]), 2);
  // A read lock is the engine's 1.
  cursor_->Forget();
  ASSERT_EQ(cursor_->GetPriorRecord(dbiREADLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 1);
  ASSERT_EQ(cursor_->SentCodes(), (Codes{qbrqRecordGetPrev, qbrqRecordGet}));
  EXPECT_EQ(LockByteOf(cursor_->Sent()[1]), 1);
}

TEST_F(ClientTableRecordsTest, ReadingTheCurrentRecordIsOneRequest) {
  MoveTo(*cursor_, 2);
  // Once, not the base cursor's read at a bookmark (which reads through this
  // very call).
  RECProps props;
  std::memset(&props, 0xA5, sizeof props);
  ASSERT_EQ(cursor_->GetRecord(dbiNOLOCK, record_.data(), &props), kqbResSuccess);
  EXPECT_EQ(cursor_->SentCodes(), Codes{qbrqRecordGet});
  EXPECT_EQ(IdOf(record_), 2);
  const RECProps zeros{};
  EXPECT_EQ(std::memcmp(&props, &zeros, sizeof props), 0);
  EXPECT_EQ(cursor_->GetRecProps(nullptr), kqbResSuccess);

  // Without a buffer the read is still sized, so the bookmark behind it
  // answers the next bookmark request.
  MoveTo(*cursor_, 3);
  std::vector<uint8_t> mark(cursor_->GetBookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(mark.data()), kqbResSuccess);
  MoveTo(*cursor_, 3);
  ASSERT_EQ(cursor_->GetRecord(dbiNOLOCK, nullptr, nullptr), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordGet});
  EXPECT_EQ(platform::LoadI32LE(cursor_->Sent()[0].data.data() + kqbFetchRecordLength),
            static_cast<int32_t>(cursor_->GetRecordSize()));
  ReplyCounter replies(*session_->CommsEngine());
  std::vector<uint8_t> queued(cursor_->GetBookmarkSize());
  ASSERT_EQ(cursor_->GetBookmark(queued.data()), kqbResSuccess);
  EXPECT_EQ(replies.All(), 0);
  EXPECT_EQ(queued, mark);
}

TEST_F(ClientTableRecordsTest, MovesWithoutABufferStillMove) {
  MoveTo(*cursor_, 1);
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, nullptr, nullptr), kqbResSuccess);
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 3);
  ASSERT_EQ(cursor_->GetPriorRecord(dbiNOLOCK, nullptr, nullptr), kqbResSuccess);
  ASSERT_EQ(cursor_->GetPriorRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 1);

  // A fetch with no record buffer at all asks for no record and no bookmark.
  cursor_->SetRecordBuffer(nullptr);
  cursor_->Forget();
  ASSERT_EQ(cursor_->FetchNext(), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordGetNext});
  EXPECT_EQ(platform::LoadI32LE(cursor_->Sent()[0].data.data() + kqbFetchRecordLength), 0);
  EXPECT_EQ(platform::LoadI32LE(cursor_->Sent()[0].data.data() + kqbFetchBmSize), 0);

  // An empty table has no prior record, from any state.
  CreateCards("empty");
  RecordingClientTable* empty = Open("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetPriorRecord(dbiNOLOCK, record_.data(), nullptr), kqbResBeginOfTable);
  ASSERT_EQ(empty->SetToBegin(), kqbResSuccess);
  EXPECT_EQ(empty->GetPriorRecord(dbiNOLOCK, record_.data(), nullptr), kqbResBeginOfTable);
  EXPECT_EQ(empty->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResEndOfTable);
}

// The fetches with a lock, by position state: the move as without a lock,
// then the locked read of the record reached.
TEST_F(ClientTableRecordsTest, LockedMovesReadTheRecordReachedUnderTheLock) {
  const struct {
    TqbPositionState state;
    bool next;
    TqbResult result;
    int32_t id;
    Codes sent;
  } cases[] = {
      {kqbPosOpen, true, kqbResSuccess, 1, {qbrqSetToBegin, qbrqRecordGetNext, qbrqRecordGet}},
      {kqbPosOpen, false, kqbResSuccess, 3, {qbrqSetToEnd, qbrqRecordGetPrev, qbrqRecordGet}},
      {kqbPosOnRecord, true, kqbResSuccess, 3, {qbrqRecordGetNext, qbrqRecordGet}},
      {kqbPosOnRecord, false, kqbResSuccess, 1, {qbrqRecordGetPrev, qbrqRecordGet}},
      {kqbPosAfterDelete, true, kqbResSuccess, 3, {qbrqRecordGetNext, qbrqRecordGet}},
      {kqbPosBeforeFirst, false, kqbResBeginOfTable, 0, {}},
      {kqbPosAfterLast, true, kqbResEndOfTable, 0, {}},
      {kqbPosClosed, true, kqbResEndOfTable, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int{c.state} << (c.next ? " next" : " prior"));
    RecordingClientTable* cursor = Open();
    ASSERT_NE(cursor, nullptr);
    if (c.state == kqbPosOnRecord || c.state == kqbPosAfterDelete) MoveTo(*cursor, 2);
    cursor->ForceState(c.state);
    std::vector<uint8_t> record = RecordOf(*cursor);
    const TqbResult result = c.next ? cursor->GetNextRecord(dbiWRITELOCK, record.data(), nullptr)
                                    : cursor->GetPriorRecord(dbiWRITELOCK, record.data(), nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cursor->SentCodes(), c.sent);
    if (c.result == kqbResSuccess) {
      EXPECT_EQ(IdOf(record), c.id);
      EXPECT_EQ(LockByteOf(cursor->Sent().back()), 2);
      EXPECT_EQ(cursor->PositionState(), kqbPosOnRecord);
    }
    FreeCursor(cursor);
  }
}

// ---- Changes and reads by key -----------------------------------------------------------

TEST_F(ClientTableRecordsTest, InsertDeleteAndReadByKey) {
  // Insert: record length + 13 bytes with the lock byte; the record as stored
  // then answers the next read without a request.
  std::vector<uint8_t> card = CardRecord(*cursor_, 4, "four");
  ReplyCounter replies(*session_->CommsEngine());
  ASSERT_EQ(cursor_->InsertRecord(dbiWRITELOCK, card.data()), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordInsert});
  const SentRequest& insert = cursor_->Sent()[0];
  ASSERT_EQ(insert.data.size(), cursor_->GetRecordSize() + 13);
  EXPECT_EQ(insert.data.at(kqbChangeLockType), 2);
  EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);
  replies.Reset();
  ASSERT_EQ(cursor_->GetRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(replies.All(), 0);
  EXPECT_EQ(record_, card);
  // A refused insert (a second card 4 on the unique index) leaves the state.
  cursor_->ForceState(kqbPosOpen);
  EXPECT_NE(cursor_->InsertRecord(dbiNOLOCK, card.data()), kqbResSuccess);
  EXPECT_EQ(cursor_->PositionState(), kqbPosOpen);
  EXPECT_EQ(cursor_->InsertRecord(dbiNOLOCK, nullptr), kqbResInvalidParameter);
  EXPECT_EQ(cursor_->ModifyRecord(nullptr, false), kqbResInvalidParameter);

  // Delete: 8 bytes; the record now at the position comes back; state 4.
  MoveTo(*cursor_, 2);
  ASSERT_EQ(cursor_->DeleteRecord(record_.data()), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordDelete});
  ASSERT_EQ(cursor_->Sent()[0].data.size(), kqbDeleteRequestSize);
  EXPECT_EQ(platform::LoadI32LE(cursor_->Sent()[0].data.data() + kqbDeleteRecordLength),
            static_cast<int32_t>(cursor_->GetRecordSize()));
  EXPECT_EQ(cursor_->PositionState(), kqbPosAfterDelete);
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 3);
  cursor_->Forget();
  ASSERT_EQ(cursor_->DeleteRecord(nullptr), kqbResSuccess);
  EXPECT_EQ(platform::LoadI32LE(cursor_->Sent()[0].data.data() + kqbDeleteRecordLength), 0);
  uint32_t count = 0;
  ASSERT_EQ(cursor_->CountRecords(count), kqbResSuccess);
  EXPECT_EQ(count, 2u);

  // By key: not on the sequential-access index without a direct key.
  cursor_->Forget();
  EXPECT_EQ(cursor_->GetRecordForKey(false, 0, 0, card.data(), record_.data()),
            kqbResInvalidIndexType);
  EXPECT_TRUE(cursor_->Sent().empty());
  ASSERT_EQ(cursor_->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  EXPECT_EQ(cursor_->GetRecordForKey(true, 0, 0, nullptr, record_.data()), kqbResInvalidParameter);
  const int32_t key_length = cursor_->Dictionary().KeyLengthOfIndex(1);
  const struct {
    bool direct;
    int32_t id;
    size_t size;
  } cases[] = {
      {true, 4, kqbGetForKeyRequestSize + static_cast<size_t>(key_length)},
      {false, 1, kqbGetForKeyRequestSize + cursor_->GetRecordSize()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direct ? "key" : "record");
    const std::vector<uint8_t> wanted = CardRecord(*cursor_, c.id, "");
    std::vector<uint8_t> key(static_cast<size_t>(key_length));
    cursor_->Dictionary().MakeCompositeKey(1, wanted.data(), key.data());
    cursor_->ForceState(kqbPosOpen);
    cursor_->Forget();
    std::memset(record_.data(), 0, record_.size());
    ASSERT_EQ(cursor_->GetRecordForKey(c.direct, 1, 0, c.direct ? key.data() : wanted.data(),
                                       record_.data()),
              kqbResSuccess);
    ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordGetForKey});
    const SentRequest& sent = cursor_->Sent()[0];
    EXPECT_EQ(sent.data.size(), c.size);
    EXPECT_EQ(sent.data.at(kqbGetForKeyDirectKey), c.direct ? 1 : 0);
    EXPECT_EQ(platform::LoadI32LE(sent.data.data() + kqbGetForKeyFieldCount), 1);
    EXPECT_EQ(platform::LoadI32LE(sent.data.data() + kqbGetForKeyDataLength),
              static_cast<int32_t>(c.size - kqbGetForKeyRequestSize));
    EXPECT_EQ(IdOf(record_), c.id);
    EXPECT_EQ(cursor_->PositionState(), kqbPosOnRecord);
  }
  // A key that names no record: the state stays.
  cursor_->ForceState(kqbPosOpen);
  const std::vector<uint8_t> missing = CardRecord(*cursor_, 9, "");
  EXPECT_NE(cursor_->GetRecordForKey(false, 1, 0, missing.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(cursor_->PositionState(), kqbPosOpen);
}

// ---- Locks --------------------------------------------------------------------------------

TEST_F(ClientTableRecordsTest, ARecordLockedByAnotherCursorAnswersOnceTheRetriesRunOut) {
  RecordingClientTable* other = Open();
  ASSERT_NE(other, nullptr);
  MoveTo(*cursor_, 1);
  MoveTo(*other, 1);
  ASSERT_EQ(cursor_->GetRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);

  const uint32_t before = clock_.Now();
  std::vector<uint8_t> record = RecordOf(*other);
  EXPECT_EQ(other->GetRecord(dbiWRITELOCK, record.data(), nullptr), kqbResRecordLocked);
  // The server retried the read until its deadline, 10 s after it came.
  EXPECT_GE(clock_.Now() - before, 10000u);
  EXPECT_EQ(other->SentCodes(), Codes{qbrqRecordGet});
  // A read without a lock, and a change, are not held up by it.
  ASSERT_EQ(other->GetRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(other->ModifyRecord(record.data(), false), kqbResRecordLocked);

  // Released: 0x0803 for this record; the other cursor gets its lock.
  cursor_->Forget();
  ASSERT_EQ(cursor_->RelRecordLock(false), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRecordRelLock});
  ASSERT_EQ(cursor_->Sent()[0].data.size(), kqbRelLockRequestSize);
  EXPECT_EQ(cursor_->Sent()[0].data.at(kqbRelLockAllLocks), 0);
  const uint32_t released = clock_.Now();
  EXPECT_EQ(other->GetRecord(dbiWRITELOCK, record.data(), nullptr), kqbResSuccess);
  EXPECT_LT(clock_.Now() - released, 10000u);
  cursor_->Forget();
  EXPECT_EQ(other->RelRecordLock(true), kqbResSuccess);
  EXPECT_EQ(other->Sent().back().data.at(kqbRelLockAllLocks), 1);
}

TEST_F(ClientTableRecordsTest, TableLocksCarryTheEnginesLockByte) {
  // Table locks belong to sessions: the other cursor is another session's.
  auto* session = NewSession();
  ASSERT_TRUE(session->IsConnected());
  TQBClientDatabase* database = OpenScratchDatabase(*session);
  ASSERT_NE(database, nullptr);
  TBaseTable* opened = nullptr;
  database->OpenTable("cards", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENSHARED, xltFIELD,
                      false, nullptr, opened);
  auto* other = dynamic_cast<RecordingClientTable*>(opened);
  ASSERT_NE(other, nullptr);
  uint16_t locks = 7;
  ASSERT_EQ(cursor_->IsTableLocked(dbiWRITELOCK, locks), kqbResSuccess);
  EXPECT_EQ(locks, 0);
  ASSERT_EQ(cursor_->AcqTableLock(dbiWRITELOCK), kqbResSuccess);
  ASSERT_EQ(cursor_->IsTableLocked(dbiWRITELOCK, locks), kqbResSuccess);
  EXPECT_EQ(locks, 1);
  ASSERT_EQ(cursor_->SentCodes(), (Codes{qbrqIsTableLocked, qbrqAcqTableLock, qbrqIsTableLocked}));
  for (const SentRequest& sent : cursor_->Sent()) {
    ASSERT_EQ(sent.data.size(), kqbTableLockSize);
    EXPECT_EQ(platform::LoadU32LE(sent.data.data() + kqbTableLockCursor),
              cursor_->ServerCursorId());
    EXPECT_EQ(sent.data.at(kqbTableLockType), 2);
  }
  // Another cursor waits out the retries.
  EXPECT_EQ(other->AcqTableLock(dbiREADLOCK), kqbResRecordLocked);
  EXPECT_EQ(other->Sent().back().data.at(kqbTableLockType), 1);

  cursor_->Forget();
  ASSERT_EQ(cursor_->RelTableLock(false, dbiWRITELOCK), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqRelTableLock});
  const SentRequest& release = cursor_->Sent()[0];
  ASSERT_EQ(release.data.size(), kqbRelTableLockSize);
  EXPECT_EQ(release.data.at(kqbRelTableLockAll), 0);
  EXPECT_EQ(release.data.at(kqbRelTableLockType), 2);
  EXPECT_EQ(other->AcqTableLock(dbiREADLOCK), kqbResSuccess);
  EXPECT_EQ(cursor_->RelTableLock(true, dbiNOLOCK), kqbResSuccess);
  EXPECT_EQ(cursor_->Sent().back().data.at(kqbRelTableLockAll), 1);
  EXPECT_EQ(cursor_->Sent().back().data.at(kqbRelTableLockType), 0);
  // A refused query leaves the count alone.
  ASSERT_EQ(other->Close(), kqbResSuccess);
  locks = 7;
  EXPECT_EQ(other->IsTableLocked(dbiREADLOCK, locks), kqbResInvalidHandle);
  EXPECT_EQ(locks, 7);
  FreeSession(session);
}

// A record that a filter refuses is never left locked: the locked read
// gives the lock back before the cursor moves on.
TEST_F(ClientTableRecordsTest, AFilterThatRefusesALockedRecordLeavesNoLock) {
  RecordingClientTable* other = Open();
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> record = RecordOf(*other);
  // Whether |other| can lock card |id| at once (a lock left behind would
  // hold it until the retries ran out).
  const auto lockable = [&](int32_t id) {
    MoveTo(*other, id);
    const uint32_t before = clock_.Now();
    const TqbResult result = other->GetRecord(dbiWRITELOCK, record.data(), nullptr);
    if (result == kqbResSuccess) {
      EXPECT_EQ(other->RelRecordLock(false), kqbResSuccess);
    }
    return result == kqbResSuccess && clock_.Now() - before < 10000u;
  };
  MoveTo(*cursor_, 2);
  hDBIFilter filter{};
  ASSERT_EQ(cursor_->AddFilter(0, 0, false, nullptr, RefuseOne, filter), kqbResSuccess);
  ASSERT_EQ(cursor_->ActivateFilter(filter), kqbResSuccess);
  refused_id = 2;

  // On card 2: locked, refused, released; card 3 is read and locked.
  ASSERT_EQ(cursor_->GetRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 3);
  ASSERT_EQ(cursor_->SentCodes(),
            (Codes{qbrqRecordGet, qbrqRecordRelLock, qbrqRecordGetNext, qbrqRecordGet}));
  EXPECT_EQ(LockByteOf(cursor_->Sent()[0]), 2);
  EXPECT_EQ(cursor_->Sent()[1].data.at(kqbRelLockAllLocks), 0);
  EXPECT_EQ(LockByteOf(cursor_->Sent()[2]), 0);
  EXPECT_EQ(LockByteOf(cursor_->Sent()[3]), 2);
  EXPECT_TRUE(lockable(2));
  EXPECT_FALSE(lockable(3));
  ASSERT_EQ(cursor_->RelRecordLock(true), kqbResSuccess);

  // The last card refused: nothing follows it, and nothing stays locked.
  refused_id = 3;
  cursor_->Forget();
  EXPECT_EQ(cursor_->GetRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResEndOfTable);
  EXPECT_EQ(cursor_->SentCodes(), (Codes{qbrqRecordGet, qbrqRecordRelLock, qbrqRecordGetNext}));
  EXPECT_TRUE(lockable(3));

  // A locked move skips a refused card without locking it.
  refused_id = 2;
  MoveTo(*cursor_, 1);
  ASSERT_EQ(cursor_->GetNextRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);
  EXPECT_EQ(IdOf(record_), 3);
  EXPECT_EQ(cursor_->SentCodes(), (Codes{qbrqRecordGetNext, qbrqRecordGetNext, qbrqRecordGet}));
  EXPECT_TRUE(lockable(2));
  EXPECT_FALSE(lockable(3));
  refused_id = 0;
}

// ---- Field values ------------------------------------------------------------------------

// BDE values, as many bytes as the value has.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) {
  return bytes;
}
template <class T>
std::vector<uint8_t> ValueOf(T number) {
  std::vector<uint8_t> value(sizeof number);
  std::memcpy(value.data(), &number, sizeof number);
  return value;
}
// A text and its NUL.
std::vector<uint8_t> Text(const std::string& text) {
  std::vector<uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  return value;
}
// |value| in a value buffer of its own (zeros behind it).
std::vector<uint8_t> Source(std::vector<uint8_t> value) {
  value.resize(64, 0);
  return value;
}

class ClientTableFieldsTest : public ClientTableTest {
 protected:
  struct FieldCase {
    uint8_t type;
    int32_t units;
    std::vector<uint8_t> value;  // the BDE value put and read back
  };
  // One field per engine type.
  static std::vector<FieldCase> Cases() {
    return {
        {qbfldBool, 0, ValueOf<int16_t>(1)},
        {qbfldAnsiChar, 0, Text("A")},
        {qbfldWideChar, 0, Text("\xe9")},
        {qbfldUInt8, 0, ValueOf<int16_t>(200)},
        {qbfldUInt16, 0, ValueOf<uint16_t>(60000)},
        {qbfldUInt32, 0, ValueOf<uint32_t>(4000000000u)},
        {qbfldInt8, 0, ValueOf<int16_t>(-100)},
        {qbfldInt16, 0, ValueOf<int16_t>(-30000)},
        {qbfldInt32, 0, ValueOf<int32_t>(-2000000000)},
        {qbfldAutoNumber, 0, ValueOf<int32_t>(77)},
        {qbfldFloat4, 0, ValueOf<double>(1.5)},
        {qbfldFloat8, 0, ValueOf<double>(2.25)},
        {qbfldFloat10, 0, ValueOf<double>(-3.5)},
        {qbfldComp8, 0, ValueOf<double>(12345.0)},
        {qbfldMoney8, 0, ValueOf<double>(12.3456)},
        {qbfldDate4, 0, ValueOf<int32_t>(730120)},
        {qbfldTime4, 0, ValueOf<int32_t>(3600000)},
        {qbfldDateTime8, 0, ValueOf<double>(730120.5 * 86400000.0)},
        {qbfldBlobBinary, 0, ValueOf<int32_t>(99)},
        {qbfldBlobMemo, 0, ValueOf<int32_t>(99)},
        {qbfldBlobFmtMemo, 0, ValueOf<int32_t>(99)},
        {qbfldBlobOle, 0, ValueOf<int32_t>(99)},
        {qbfldBlobGraphic, 0, ValueOf<int32_t>(99)},
        {qbfldBlobDbOle, 0, ValueOf<int32_t>(99)},
        {qbfldBlobTyped, 0, ValueOf<int32_t>(99)},
        {qbfldBytes, 3, Bytes({1, 2, 3})},
        {qbfldLenStr, 10, Text("hello")},
        {qbfldLenStrLocale, 10, Text("world")},
        {qbfldZStr, 10, Text("zed")},
        {qbfldZStrLocale, 10, Text("zee")},
        {qbfldWideZStr, 5, Text("wide")},
    };
  }
  void SetUp() override {
    ClientTableTest::SetUp();
    TqbDataDictionary dictionary(kqbClientDictBlockSize);
    int i = 0;
    for (const FieldCase& c : Cases()) {
      dictionary.DefineField("F" + std::to_string(i++), "", c.type, c.units, 0, false);
    }
    ASSERT_EQ(qbBuildTable(db_, false, "types", dictionary), kqbResSuccess);
    cursor_ = Open("types");
    ASSERT_NE(cursor_, nullptr);
    record_ = RecordOf(*cursor_);
    ASSERT_EQ(cursor_->InitRecord(record_.data()), kqbResSuccess);
  }
  bool NullBit(uint16_t number) const {
    return cursor_->Dictionary().FieldValueIsNull(number - 1, record_.data());
  }
  // Field |number|'s bytes in the record.
  std::vector<uint8_t> FieldBytes(uint16_t number) const {
    const TqbDataDictionary& dictionary = cursor_->Dictionary();
    const uint8_t* at = record_.data() + dictionary.OffsetOfField(number - 1);
    return std::vector<uint8_t>(at, at + dictionary.LengthOfField(number - 1));
  }
  // Reads field |number| into a value buffer filled with 0xCC first.
  TqbResult Read(uint16_t number, std::vector<uint8_t>& value, bool& blank) {
    value.assign(64, 0xCC);
    blank = false;
    return cursor_->GetFieldByNumber(number, record_.data(), value.data(), blank);
  }
  // The bytes a blank value of field |number| clears.
  size_t BlankLength(uint16_t number) {
    TFieldCacheItem* item = nullptr;
    EXPECT_EQ(cursor_->GetFieldCacheItem(number, item), kqbResSuccess);
    return qbBdeBlankLength(item->Desc().iFldType, item->Desc().iLen);
  }
  // Whether |value| holds zeros over its first |length| bytes and 0xCC
  // behind them.
  static bool ZeroFilled(const std::vector<uint8_t>& value, size_t length) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] != (i < length ? 0 : 0xCC)) return false;
    }
    return true;
  }

  RecordingClientTable* cursor_ = nullptr;
  std::vector<uint8_t> record_;
};

TEST_F(ClientTableFieldsTest, EveryEngineTypeReadsAndWritesWithItsNullBit) {
  const std::vector<FieldCase> cases = Cases();
  for (uint16_t number = 1; number <= cases.size(); ++number) {
    const FieldCase& c = cases[number - 1];
    SCOPED_TRACE(testing::Message() << "engine type " << int{c.type});
    const bool blob = c.type >= qbfldBlobBinary && c.type <= qbfldBlobTyped;
    std::vector<uint8_t> value;
    bool blank = false;
    // Null: blank, the value zero-filled over the blank length only.
    ASSERT_TRUE(NullBit(number));
    ASSERT_EQ(Read(number, value, blank), kqbResSuccess);
    EXPECT_TRUE(blank);
    EXPECT_TRUE(ZeroFilled(value, BlankLength(number)));
    // Put: the null bit goes, except for a BLOB field, whose number a value
    // never writes.
    ASSERT_EQ(cursor_->PutFieldByNumber(number, record_.data(), Source(c.value).data()),
              kqbResSuccess);
    EXPECT_EQ(NullBit(number), blob);
    if (blob) {
      EXPECT_EQ(FieldBytes(number), std::vector<uint8_t>(4, 0));
      continue;
    }
    ASSERT_EQ(Read(number, value, blank), kqbResSuccess);
    EXPECT_FALSE(blank);
    EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + c.value.size()), c.value);
  }
  // The record is the engine's: the server keeps what was put (the
  // auto-number aside, which the server gives).
  ASSERT_EQ(cursor_->InsertRecord(dbiNOLOCK, record_.data()), kqbResSuccess);
  const std::vector<uint8_t> put = record_;
  std::fill(record_.begin(), record_.end(), 0);
  ASSERT_EQ(cursor_->SetToBegin(), kqbResSuccess);
  ASSERT_EQ(cursor_->GetNextRecord(dbiNOLOCK, record_.data(), nullptr), kqbResSuccess);
  for (uint16_t number = 1; number <= cases.size(); ++number) {
    if (cases[number - 1].type == qbfldAutoNumber) continue;
    SCOPED_TRACE(testing::Message() << "engine type " << int{cases[number - 1].type});
    const TqbDataDictionary& dictionary = cursor_->Dictionary();
    const size_t offset = static_cast<size_t>(dictionary.OffsetOfField(number - 1));
    const size_t length = static_cast<size_t>(dictionary.LengthOfField(number - 1));
    EXPECT_TRUE(
        std::equal(put.begin() + offset, put.begin() + offset + length, record_.begin() + offset));
    EXPECT_EQ(NullBit(number), dictionary.FieldValueIsNull(number - 1, put.data()));
  }
  // An Int32 lies little-endian at its dictionary offset.
  EXPECT_EQ(platform::LoadI32LE(record_.data() + cursor_->Dictionary().OffsetOfField(8)),
            -2000000000);

  // Blanked by a nil source: zeros and the null bit, also over a BLOB field.
  for (uint16_t number = 1; number <= cases.size(); ++number) {
    SCOPED_TRACE(testing::Message() << "engine type " << int{cases[number - 1].type});
    ASSERT_EQ(cursor_->PutFieldByNumber(number, record_.data(), nullptr), kqbResSuccess);
    EXPECT_TRUE(NullBit(number));
    EXPECT_EQ(FieldBytes(number), std::vector<uint8_t>(FieldBytes(number).size(), 0));
    std::vector<uint8_t> value;
    bool blank = false;
    ASSERT_EQ(Read(number, value, blank), kqbResSuccess);
    EXPECT_TRUE(blank);
    EXPECT_TRUE(ZeroFilled(value, BlankLength(number)));
  }
}

TEST_F(ClientTableFieldsTest, BlankAndRefusedValues) {
  const uint16_t int8 = 7, date = 16, blob = 19;
  // A value the field cannot hold: 0x2723, the field as it was.
  ASSERT_EQ(cursor_->PutFieldByNumber(int8, record_.data(), Source(ValueOf<int16_t>(5)).data()),
            kqbResSuccess);
  const std::vector<uint8_t> before = FieldBytes(int8);
  EXPECT_EQ(cursor_->PutFieldByNumber(int8, record_.data(), Source(ValueOf<int16_t>(300)).data()),
            kqbResValueOutOfBounds);
  EXPECT_EQ(FieldBytes(int8), before);
  EXPECT_FALSE(NullBit(int8));

  // A blank date (BDE date 0) is written as null; a date the engine holds as
  // its blank (-1, not null) reads as blank, zero-filled.
  ASSERT_EQ(
      cursor_->PutFieldByNumber(date, record_.data(), Source(ValueOf<int32_t>(730120)).data()),
      kqbResSuccess);
  ASSERT_EQ(cursor_->PutFieldByNumber(date, record_.data(), Source(ValueOf<int32_t>(0)).data()),
            kqbResSuccess);
  EXPECT_TRUE(NullBit(date));
  ASSERT_EQ(
      cursor_->PutFieldByNumber(date, record_.data(), Source(ValueOf<int32_t>(730120)).data()),
      kqbResSuccess);
  platform::StoreI32LE(record_.data() + cursor_->Dictionary().OffsetOfField(date - 1), -1);
  std::vector<uint8_t> value;
  bool blank = false;
  ASSERT_EQ(Read(date, value, blank), kqbResSuccess);
  EXPECT_TRUE(blank);
  EXPECT_TRUE(ZeroFilled(value, 4));

  // A BLOB field's number stays when a value is put, and so does its null
  // bit: not null with its number, null without one.
  platform::StoreU32LE(record_.data() + cursor_->Dictionary().OffsetOfField(blob - 1), 0x3020);
  qbBitOff(record_.data() + cursor_->Dictionary().NullBitmapOffset(), blob - 1);
  ASSERT_EQ(cursor_->PutFieldByNumber(blob, record_.data(), Source(ValueOf<int32_t>(5)).data()),
            kqbResSuccess);
  EXPECT_FALSE(NullBit(blob));
  EXPECT_EQ(platform::LoadU32LE(FieldBytes(blob).data()), 0x3020u);

  // A type without a conversion: 0x3001, read as blank, written as blank.
  TFieldCacheItem* int32 = nullptr;
  ASSERT_EQ(cursor_->GetFieldCacheItem(9, int32), kqbResSuccess);
  const TFieldCacheItem unknown(int32->Desc(), 9, 30, 4);
  ASSERT_EQ(cursor_->PutFieldByNumber(9, record_.data(), Source(ValueOf<int32_t>(8)).data()),
            kqbResSuccess);
  value.assign(16, 0xCC);
  EXPECT_EQ(cursor_->GetField(&unknown, record_.data(), value.data(), blank), kqbResNotSupported);
  EXPECT_TRUE(blank);
  EXPECT_TRUE(std::all_of(value.begin(), value.begin() + 4, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(cursor_->PutField(&unknown, record_.data(), Source(ValueOf<int32_t>(8)).data()),
            kqbResNotSupported);
  EXPECT_TRUE(NullBit(9));
  EXPECT_EQ(FieldBytes(9), std::vector<uint8_t>(4, 0));

  // Nil records.
  EXPECT_EQ(cursor_->GetField(int32, nullptr, value.data(), blank), kqbResInvalidParameter);
  EXPECT_EQ(cursor_->PutField(int32, nullptr, value.data()), kqbResInvalidParameter);
  EXPECT_TRUE(cursor_->Sent().empty());
}

}  // namespace
}  // namespace qbtest
