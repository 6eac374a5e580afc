/*
 * Sends the reindex, pack, restructure and status requests through the test host to a small table
 * and checks the replies, the table and the trace. A request that starts a rebuild replies with an
 * id, a worker does the job, and the client asks for the status by that id. The final status can
 * be read only once, so the order of waiting and asking matters in these tests. The fixture
 * supplies the client, the database and three records, and its helpers build the request bytes.
 */
#include "comms/rebuild_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "comms/request_codes.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// Fields of the progress record in a 0x0303 reply.
constexpr size_t kTotal = 8;
// The counters follow two 4-byte ticks and the total, 4 bytes each, so the one-byte finished flag
// lands at 28.
constexpr size_t kRead = 12;
constexpr size_t kWritten = 16;
constexpr size_t kPercent = 20;
constexpr size_t kResult = 24;
constexpr size_t kFinished = 28;

// Sets up the cards table with three records whose names are not in id order, so order by name and
// order by id differ.
class RebuildRequestsTest : public TableRequestsFixture {
 protected:
  void SetUp() override {
    TableRequestsFixture::SetUp();
    BuildCards();
    const uint32_t cursor = OpenCursor();
    InsertCard(cursor, 1, "b");
    InsertCard(cursor, 2, "a");
    InsertCard(cursor, 3, "c");
    // Closes the cursor used for the inserts, so each test starts without a cursor from the setup.
    ASSERT_EQ(h_.engine().CursorClose(cursor), kqbResSuccess);
  }

  Reply Status(uint32_t rebuild, uint32_t client = 0) {
    // Client 0 means the fixture's own client. A test passes another id to ask for a rebuild that
    // this client did not start.
    return h_.Request(client != 0 ? client : client_, qbrqGetRebuildStatus,
                      RequestBuilder().Id(kqbRebuildStatusId, rebuild));
  }
  Reply Reindex(std::string_view index_name, int32_t number = 0) {
    // An index is chosen by name, or by number when the name is empty. The name and the number are
    // both always sent.
    return h_.Request(client_, qbrqReindexTable,
                      RequestBuilder(kqbReindexSize)
                          .Id(kqbRebuildDatabase, db_)
                          .ShortStr(kqbRebuildTableName, kqbNameMax, "cards")
                          .ShortStr(kqbReindexIndexName, kqbNameMax, index_name)
                          .Int(kqbReindexIndexNumber, number));
  }
  // The data of 0x0302: |form|, then |map_bytes| as they stand.
  Bytes RestructureData(const Bytes& form, const Bytes& map_bytes) {
    // Nothing is checked or completed here, so a test can pass a form or map that is cut short and
    // send exactly those bytes.
    return RequestBuilder(kqbRestructureFixedSize)
        .Id(kqbRebuildDatabase, db_)
        .ShortStr(kqbRebuildTableName, kqbNameMax, "cards")
        .Append(form)
        .Append(map_bytes)
        .bytes();
  }
  // A field map: each line as its length byte and characters, then 0.
  static Bytes FieldMap(const std::vector<std::string>& lines) {
    // {"Id"} becomes 2, 'I', 'd', 0. A line must not be empty, since its length byte 0 would read
    // as the end of the map, and it must fit a one-byte length.
    Bytes bytes;
    for (const std::string& line : lines) {
      bytes.push_back(static_cast<uint8_t>(line.size()));
      bytes.insert(bytes.end(), line.begin(), line.end());
    }
    bytes.push_back(0);
    return bytes;
  }
  // The restructured cards: Id, then Name of 30 characters; no memo.
  static Bytes WiderForm() {
    TqbServerDataDict d(4096);
    d.DefineField("Id", "", qbfldInt32, 0, 0, false);
    d.DefineField("Name", "", qbfldLenStr, 30, 0, false);
    // Field numbers count from 0, so 1 is Name.
    const int32_t by_name[] = {1};
    d.DefineCompositeIndex("ByName", "", 0, by_name, true, true, true);
    return DictionaryForm(d);
  }
  Bytes StoredForm() {
    platform::MemoryStream stream;
    // Fetches the dictionary as the engine streams it, so it can be compared byte for byte with a
    // form that was sent.
    EXPECT_EQ(h_.engine().GetTableDictionary(db_, "cards", stream), kqbResSuccess);
    return Bytes(stream.Bytes().begin(), stream.Bytes().end());
  }
};

TEST(RebuildStatusRecord, TheRecordHasFixedBytes) {
  TqbRebuildStatusRec rec;
  // Both ticks consist of four different bytes, so a wrong byte order or two swapped ticks would
  // show.
  rec.start_tick = 0x01020304;
  rec.update_tick = 0x0A0B0C0D;
  rec.total_records = 1000;
  rec.records_read = 250;
  rec.records_written = 240;
  rec.percent_done = 25;
  rec.result = -2;
  rec.finished = true;
  const auto raw = qbRebuildStatusBytes(rec);
  const std::vector<uint8_t> bytes(raw.begin(), raw.end());
  const std::vector<uint8_t> expected = {
      0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,  // start, last update
      0xE8, 0x03, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00,  // total 1000, read 250
      0xF0, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00,  // written 240, 25 %
      0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00,  // result -2, finished
  };
  EXPECT_EQ(bytes, expected);
}

TEST_F(RebuildRequestsTest, AFinishedRebuildIsAnsweredOnceThenIsThereIs0) {
  const Reply started = Reindex("ByName");
  ASSERT_EQ(started.error, kqbResSuccess);
  const uint32_t rebuild = ReplyU32(started);
  // The rebuild id is registered to the engine object of the client that asked. This ownership
  // decides who may read the status.
  EXPECT_EQ(h_.face().ClientOfObject(rebuild), Engine(client_));
  // This wait already takes the final answer, so the first id in the loop below is one whose
  // status is used up.
  const Bytes status = AwaitRebuild(rebuild);
  EXPECT_EQ(status[kqbRebuildStatusIsThere], 1);
  EXPECT_EQ(status[kFinished], 1);
  // The finished flag is one byte in a 4-byte slot, and the rest of the slot must be sent as
  // zeros.
  EXPECT_EQ(Bytes(status.begin() + 29, status.begin() + 32), Bytes(3, 0));
  EXPECT_EQ(platform::LoadI32LE(status.data() + kTotal), 3);
  EXPECT_EQ(platform::LoadI32LE(status.data() + kRead), 3);
  EXPECT_EQ(platform::LoadI32LE(status.data() + kWritten), 3);
  EXPECT_EQ(platform::LoadI32LE(status.data() + kPercent), 100);
  EXPECT_EQ(platform::LoadI32LE(status.data() + kResult), 0);

  // Read once: afterwards, and for an id that never named a status, 32
  // zero bytes and is-there 0.
  for (const uint32_t id : {rebuild, 0x7FFFFF01u, 0u}) {
    const Reply reply = Status(id);
    // A status that is gone is no error. The client learns of it only from the is-there field, in
    // a reply of the usual size.
    EXPECT_EQ(reply.error, kqbResSuccess);
    EXPECT_EQ(reply.data, Bytes(kqbRebuildStatusReplySize, 0)) << id;
  }
  // An unknown index is refused in the reply to the request itself, so the client has no rebuild
  // to ask about.
  EXPECT_EQ(Reindex("", 9).error, kqbResNoSuchIndex);
  EXPECT_EQ(Reindex("nothere").error, kqbResNoSuchIndex);
}

TEST_F(RebuildRequestsTest, AnotherClientCannotTakeTheFinalAnswerFromItsOwner) {
  const uint32_t rebuild = ReplyU32(Reindex("", kById));
  // Joins the worker directly instead of awaiting the status, because reading the status here
  // would use up the answer this test is about.
  h_.engine().JoinRebuildWorkers(true);  // finished, not yet read
  const uint32_t other = h_.Attach("other");
  const Reply refused = Status(rebuild, other);
  // A foreign id is refused with an error, unlike an unknown id, which gets zeros and success.
  EXPECT_EQ(refused.error, kqbResInvalidHandle);
  EXPECT_TRUE(refused.data.empty());
  // The refused request must not have used up the answer: the owner still gets the finished
  // record, and only the next read finds nothing.
  const Reply owner = Status(rebuild);
  ASSERT_EQ(owner.data.size(), kqbRebuildStatusReplySize);
  EXPECT_EQ(owner.data[kFinished], 1);
  EXPECT_EQ(owner.data[kqbRebuildStatusIsThere], 1);
  EXPECT_EQ(Status(rebuild).data, Bytes(kqbRebuildStatusReplySize, 0));
}

TEST_F(RebuildRequestsTest, PackKeepsEveryLiveRecord) {
  const Reply started = h_.Request(client_, qbrqPackTable,
                                   RequestBuilder(kqbPackSize)
                                       .Id(kqbRebuildDatabase, db_)
                                       .ShortStr(kqbRebuildTableName, kqbNameMax, "cards"));
  ASSERT_EQ(started.error, kqbResSuccess);
  const Bytes status = AwaitRebuild(ReplyU32(started));
  EXPECT_EQ(platform::LoadI32LE(status.data() + kResult), 0);
  EXPECT_EQ(platform::LoadI32LE(status.data() + kWritten), 3);
  // Counts through a new cursor, so the result comes from the packed table itself and not just
  // from the status record.
  EXPECT_EQ(EngineCount(OpenCursor()), 3);
}

TEST_F(RebuildRequestsTest, RestructureWithAFieldMapCopiesTheMappedFields) {
  const Bytes form = WiderForm();
  const Reply started = h_.Request(client_, qbrqRestructureTable,
                                   RestructureData(form, FieldMap({"Id", "Name=Name"})), true);
  ASSERT_EQ(started.error, kqbResSuccess);
  const Bytes status = AwaitRebuild(ReplyU32(started));
  EXPECT_EQ(platform::LoadI32LE(status.data() + kResult), 0);
  EXPECT_EQ(platform::LoadI32LE(status.data() + kWritten), 3);
  // The stored dictionary must match the sent form byte for byte, which shows that the new layout
  // has replaced the old one.
  EXPECT_EQ(StoredForm(), form);
  EXPECT_EQ(EngineCount(OpenCursor()), 3);
}

TEST_F(RebuildRequestsTest, RestructureWithoutAFieldMapLeavesAnEmptyTable) {
  const Bytes form = WiderForm();
  h_.SetTrace(true);
  const Reply reply =
      h_.Request(client_, qbrqRestructureTable, RestructureData(form, Bytes{0}), true);
  EXPECT_EQ(reply.error, kqbResSuccess);
  // No worker ran: the rebuild id that names none.
  EXPECT_EQ(ReplyU32(reply), kqbNoRebuild);
  // Takes the lines before the engine calls below, so the last three belong to the restructure
  // request.
  const std::vector<std::string> lines = h_.folder().LogLines();
  EXPECT_EQ(StoredForm(), form);
  EXPECT_EQ(EngineCount(OpenCursor()), 0);
  ASSERT_GE(lines.size(), 7u);
  // The trace prints the rebuild id as a signed number, hence the cast before the text is made.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "  FieldMap nil", "  ReBldID " + std::to_string(static_cast<int32_t>(kqbNoRebuild)),
                "  *ERROR*  0"}));
}

TEST_F(RebuildRequestsTest, ARestructureStreamThatEndsEarlyIs9986) {
  const Bytes form = WiderForm();
  // Keeps the old dictionary for comparison, since a refused request must leave the layout and the
  // records as they were.
  const Bytes before = StoredForm();
  struct Case {
    const char* what;
    Bytes request;
  };
  // Each case ends the stream at a different point: before the map, after a full line but before
  // the end mark, inside a line that promises 5 characters and has 2, and 3 bytes before the end
  // of the dictionary.
  const std::vector<Case> cases = {
      {"no field map byte", RestructureData(form, {})},
      {"no closing 0", RestructureData(form, Bytes{2, 'I', 'd'})},
      {"a line cut short", RestructureData(form, Bytes{5, 'I', 'd'})},
      {"dictionary cut short", RestructureData(Bytes(form.begin(), form.end() - 3), {})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = h_.Request(client_, qbrqRestructureTable, k.request, true);
    EXPECT_EQ(reply.error, kqbResInvalidParameter);
    EXPECT_TRUE(reply.data.empty());
    // A refused request must not stay in the queue, where it could get in the way of the next
    // case.
    EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
  }
  EXPECT_EQ(StoredForm(), before);
  EXPECT_EQ(EngineCount(OpenCursor()), 3);
}

TEST_F(RebuildRequestsTest, TracesOfTheRebuildRequests) {
  const std::string id = std::to_string(client_);
  const std::string db = std::to_string(db_);
  const Bytes form = WiderForm();
  h_.SetTrace(true);
  const Reply reindexed = Reindex("ById", 0);
  // The worker must have finished before the first status request. Only a finished status is used
  // up by reading, which gives the IsThere 1 and then 0 expected below.
  h_.engine().JoinRebuildWorkers(true);
  const std::string rid = std::to_string(ReplyU32(reindexed));
  Status(ReplyU32(reindexed));
  Status(ReplyU32(reindexed));
  const Reply restructured = h_.Request(client_, qbrqRestructureTable,
                                        RestructureData(form, FieldMap({"Id", "Name=Name"})), true);
  h_.engine().JoinRebuildWorkers(true);
  const std::vector<std::string> lines = h_.folder().LogLines();
  const std::vector<std::string> head = {
      "ReindexTable",
      "  ClientID " + id,
      "  DBase ID " + db,
      "  TblName  [cards]",
      "  InxName  [ById]",
      "  InxNum   0",
      "  RbldID   " + rid,
      "  *ERROR*  0",
      "GetRebuildStatus",
      "  ClientID " + id,
      "  RebldID  " + rid,
      "  IsThere  1",
      "  *ERROR*  0",
      "GetRebuildStatus",
      "  ClientID " + id,
      "  RebldID  " + rid,
      "  IsThere  0",
      "  *ERROR*  0",
      "RestructureTable",
      "  ClientID " + id,
      "  DBase ID " + db,
      "  TblName  [cards]",
      "  Dictionary (Size: " + std::to_string(form.size()) + ")"};
  // The lines between the dictionary heading and the last four are not compared. The check demands
  // at least one of them and keeps the head and the tail from overlapping.
  ASSERT_GT(lines.size(), head.size() + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "  FieldMap [Id]", "           [Name=Name]",
                "  ReBldID " + std::to_string(static_cast<int32_t>(ReplyU32(restructured))),
                "  *ERROR*  0"}));
}

}  // namespace
}  // namespace qbtest
