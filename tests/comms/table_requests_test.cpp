/*
 * Checks the table requests from open to auto-increment: request bytes go through the server
 * harness, and the reply's code, error and data are compared with what the engine or the disk
 * shows. Tests of refusals pair a damaged or disallowed request with its expected code and then
 * look for leftovers such as a cursor, a file or a rebuild. Tables, records and cursors live on in
 * the harness through a test, so steps build on each other and a cursor often has to be closed
 * before the next one can succeed. The last class repeats build and open with streams that span
 * several packets.
 */
#include "comms/table_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "foundation/format.h"
#include "foundation/lock_guard.h"
#include "platform/component_stream.h"
#include "server/engine/result_codes.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// Helpers that return a Reply leave its error unchecked, so a refusal can be tested with the same
// call as a success. Those whose names end in Data return plain bytes, which lets a test damage
// one field before sending.
class TableRequestsTest : public TableRequestsFixture {
 protected:
  // The dictionary as the engine keeps it for table |name| of db_.
  Bytes StoredForm(const std::string& name = "cards") {
    // Asks the engine directly instead of sending a request, so the result can serve as the
    // reference for what the requests answer.
    platform::MemoryStream stream;
    EXPECT_EQ(h_.engine().GetTableDictionary(db_, name, stream), kqbResSuccess);
    return Bytes(stream.Bytes().begin(), stream.Bytes().end());
  }
  // Serves both the acquire and the is-locked request, which take the same two fields. The client
  // is a parameter because a lock conflict needs two of them.
  Reply Lock(uint32_t client, uint32_t code, uint32_t cursor, uint8_t type) {
    return h_.Request(client, code,
                      RequestBuilder().Id(kqbTableLockCursor, cursor).Byte(kqbTableLockType, type));
  }
  Reply Release(uint32_t cursor, uint8_t all, uint8_t type) {
    return h_.Request(client_, qbrqRelTableLock,
                      RequestBuilder()
                          .Id(kqbRelTableLockCursor, cursor)
                          .Byte(kqbRelTableLockAll, all)
                          .Byte(kqbRelTableLockType, type));
  }
  Reply Count(uint32_t cursor) {
    return h_.Request(client_, qbrqGetTableRecCount,
                      RequestBuilder().Id(kqbRecCountCursor, cursor));
  }
  // The dictionary goes behind the fixed fields and no field here gives its length. An empty form
  // therefore yields just the fixed part, and a shortened form yields a request that ends too
  // early.
  static Bytes BuildData(uint32_t database, std::string_view name, const Bytes& form,
                         uint8_t overwrite = 0) {
    return RequestBuilder(kqbBuildTableFixedSize)
        .Id(kqbBuildTableDatabase, database)
        .Byte(kqbBuildTableOverwrite, overwrite)
        .ShortStr(kqbBuildTableName, kqbNameMax, name)
        .Append(form)
        .bytes();
  }
  // With a cursor the database id is sent as 0, so the table can be found through the cursor
  // alone. With cursor 0 the request carries db_ and relies on the table name.
  Bytes AddIndexData(uint32_t cursor, std::string_view table, const TqbIndexDescRec& desc) {
    Bytes bytes(kqbIndexDescBytes);
    qbIndexDescToBytes(desc, bytes.data());
    return RequestBuilder(kqbAddIndexSize)
        .Id(kqbAddIndexDatabase, cursor != 0 ? 0 : db_)
        .Id(kqbAddIndexCursor, cursor)
        .ShortStr(kqbAddIndexTableName, kqbNameMax, table)
        .Data(kqbAddIndexDesc, bytes)
        .bytes();
  }
  // A new index over Name, case-sensitive, with duplicates.
  static TqbIndexDescRec NameCaseIndex() {
    TqbIndexDescRec desc;
    desc.name = "NameCase";
    desc.field_count = 1;
    desc.field_numbers[0] = kCardName;
    // Name takes 21 bytes, a length byte and 20 characters, and the key has one byte more. The
    // 4-byte Id follows the same pattern with its 5-byte key in the record count test.
    desc.key_length = 21 + 1;
    desc.allows_duplicates = true;
    desc.ascending = true;
    return desc;
  }
  // Sends both ways of naming the index. A test picks the number by leaving the name empty; the
  // database and the table name are filled in even when a cursor is given.
  Bytes DropIndexData(uint32_t cursor, std::string_view index_name, int32_t number) {
    return RequestBuilder(kqbDropIndexSize)
        .Id(kqbDropIndexDatabase, db_)
        .Id(kqbDropIndexCursor, cursor)
        .ShortStr(kqbDropIndexTableName, kqbNameMax, "cards")
        .ShortStr(kqbDropIndexName, kqbNameMax, index_name)
        .Int(kqbDropIndexNumber, number)
        .bytes();
  }
  // The Ids that |cursor| reads (through the engine) from its start.
  std::vector<int32_t> EngineIds(uint32_t cursor) {
    std::vector<int32_t> ids;
    EXPECT_EQ(h_.engine().CursorSetToBegin(cursor), kqbResSuccess);
    // The sample card is built just for its size. Id is the first field of the record, so its four
    // bytes are read from offset 0 below.
    Bytes record(RequestCard(0, "").size());
    // Ends at the first result that is not success, which includes the normal end of the cursor's
    // range, so a failed read shows up as a shorter list.
    while (h_.engine().RecordGetNext(cursor, 0, record) == kqbResSuccess) {
      ids.push_back(platform::LoadI32LE(record.data()));
    }
    return ids;
  }
  // Looks at the disk and not at the engine, so it also reveals a file that a refused build might
  // have left behind.
  bool TableFileExists(const std::string& name) {
    return std::filesystem::exists(h_.folder().path() / (name + ".QBD"));
  }
};

// ---- 0x0500 ---------------------------------------------------------------------------------

TEST_F(TableRequestsTest, OpenAnswersCursorDictionaryAndIndexNumberAsAStream) {
  BuildCards();
  const Bytes form = StoredForm();
  // Ties the engine's stored form to the form the test writes itself, so the comparisons below
  // rest on known bytes.
  EXPECT_EQ(form, DictionaryForm(*CardsDictionary(CardsShape::kRequests)));
  struct Case {
    const char* index_name;
    int32_t index_number;
    uint32_t index;
  };
  // A name, when given, wins over the number: "ById" with number 7 opens kById although the table
  // has just indexes 0 to 2. "byname" finds ByName, so case does not matter. An empty name leaves
  // the choice to the number.
  for (const Case& k : {Case{"", 0, 0}, Case{"", kCardsByName, kCardsByName},
                        Case{"byname", 0, kCardsByName}, Case{"ById", 7, kById}}) {
    SCOPED_TRACE(k.index_name);
    const Reply reply = h_.Request(client_, qbrqOpenTable,
                                   OpenTableData(db_, "cards", k.index_name, k.index_number));
    ASSERT_EQ(reply.error, kqbResSuccess);
    EXPECT_EQ(reply.is_stream, 1);
    // The stream is the cursor id in 4 bytes, the dictionary, then the index number in 4 bytes.
    // The dictionary has no length of its own here, so its end is found by counting back 4 from
    // the end of the reply.
    ASSERT_EQ(reply.data.size(), 4 + form.size() + 4);
    const uint32_t cursor = platform::LoadU32LE(reply.data.data());
    EXPECT_EQ(h_.face().ClientOfObject(cursor), Engine(client_));
    EXPECT_EQ(Bytes(reply.data.begin() + 4, reply.data.end() - 4), form);
    EXPECT_EQ(platform::LoadU32LE(reply.data.data() + 4 + form.size()), k.index);
  }
}

TEST_F(TableRequestsTest, RefusedOpensAnswerOnlyTheirCodeAndMakeNoCursor) {
  BuildCards();
  // A second database on the same folder, opened with mode 0. Opening a table read-write through
  // it must fail even though db_ could do so.
  const uint32_t read_only = OpenDatabase(client_, 1, 0);
  struct Case {
    const char* what;
    Bytes request;
    TqbResult code;
  };
  Bytes wide_name = OpenTableData(db_, "cards");
  // Changes the length byte and leaves the characters alone, so the refusal must come from the
  // check of the length.
  wide_name[kqbOpenTableName] = 32;
  Bytes short_request = OpenTableData(db_, "cards");
  short_request.pop_back();
  // Index numbers start at 0, so with three indexes the number 3 is the first one out of range.
  // Modes 0 and 1 are in use elsewhere in these tests, which makes 2 the first value to refuse for
  // either mode.
  const std::vector<Case> cases = {
      {"no such table", OpenTableData(db_, "nothere"), kqbResNoSuchTable},
      {"invalid name", OpenTableData(db_, "a.b"), kqbResInvalidTableName},
      {"index number = count", OpenTableData(db_, "cards", "", 3), kqbResNoSuchIndex},
      {"no such index name", OpenTableData(db_, "cards", "nope"), kqbResNoSuchIndex},
      {"read-write on a read-only database", OpenTableData(read_only, "cards"),
       kqbResReadOnlyDatabase},
      {"open mode 2", OpenTableData(db_, "cards", "", 0, 2, 1), kqbResInvalidParameter},
      {"share mode 2", OpenTableData(db_, "cards", "", 0, 1, 2), kqbResInvalidParameter},
      {"name length byte 32", wide_name, kqbResInvalidParameter},
      {"73 bytes", short_request, kqbResInvalidParameter},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = h_.Request(client_, qbrqOpenTable, k.request);
    EXPECT_EQ(reply.code, qbrqOpenTable);
    EXPECT_EQ(reply.error, k.code);
    EXPECT_TRUE(reply.data.empty());
    // Counts the cursors of the whole engine. It can expect 0 because this test opens none itself;
    // one made by a refused open would also fail the cases after it.
    EXPECT_EQ(h_.engine().Cursors().Count(), 0);
  }
}

// ---- 0x0510 - 0x0512 ----------------------------------------------------------------------------

TEST_F(TableRequestsTest, TableLocksAreTakenTestedReleasedAndRetried) {
  BuildCards();
  const uint32_t mine = OpenCursor();
  const uint32_t other = h_.Attach("other");
  // The second client opens its own database on the same folder in shared mode, so both cursors
  // reach one table and their locks can collide.
  const uint32_t theirs = OpenCursor("cards", 0, 1, other, OpenDatabase(other));

  // Lock type 0 answers "not locked" without looking: no cursor needed.
  Reply reply = Lock(client_, qbrqIsTableLocked, 0xDEAD, 0);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data, Bytes{0});
  // Acquiring type 0 succeeds but takes nothing, as the next question shows.
  EXPECT_EQ(Lock(client_, qbrqAcqTableLock, mine, 0).error, kqbResSuccess);
  EXPECT_EQ(Lock(client_, qbrqIsTableLocked, mine, 2).data, Bytes{0});

  ASSERT_EQ(Lock(client_, qbrqAcqTableLock, mine, 2).error, kqbResSuccess);
  EXPECT_EQ(Lock(client_, qbrqIsTableLocked, mine, 2).data, Bytes{1});
  // The question concerns the asking cursor's own lock of exactly that type. Holding the write
  // lock does not count as holding a read lock, and the other client's cursor is not told about a
  // lock that is not its own.
  EXPECT_EQ(Lock(client_, qbrqIsTableLocked, mine, 1).data, Bytes{0});
  EXPECT_EQ(Lock(other, qbrqIsTableLocked, theirs, 2).data, Bytes{0});

  // The other client's read lock waits (10241 is retried) until the write
  // lock goes, then succeeds.
  h_.Send(other, qbrqAcqTableLock,
          RequestBuilder().Id(kqbTableLockCursor, theirs).Byte(kqbTableLockType, 1));
  // The request was sent without waiting for a reply, because this test must itself release the
  // lock that blocks it. No reply by now means the request is still queued for another try.
  h_.RunFor(350);
  EXPECT_TRUE(h_.TakeReplies(other).empty());
  EXPECT_EQ(Release(mine, 0, 2).error, kqbResSuccess);
  h_.RunFor(100);
  std::vector<Reply> replies = h_.TakeReplies(other);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResSuccess);
  EXPECT_EQ(Lock(other, qbrqIsTableLocked, theirs, 1).data, Bytes{1});

  // A write lock against that read lock is answered 10241 at the deadline.
  h_.Send(client_, qbrqAcqTableLock,
          RequestBuilder().Id(kqbTableLockCursor, mine).Byte(kqbTableLockType, 2));
  // Nobody releases the read lock this time, so the request runs through its whole retry period.
  // It must then be answered once and leave the queue, or it would go on being tried.
  h_.RunFor(kqbRequestRetryPeriod);
  replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResRecordLocked);
  EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());

  // Releasing a lock not held fails; type 0 with all-locks releases nothing.
  EXPECT_EQ(Release(mine, 0, 2).error, kqbResUnlockFailed);
  EXPECT_EQ(Release(mine, 1, 0).error, kqbResSuccess);
  // The other client's read lock has outlived both releases, since they came through a different
  // cursor.
  EXPECT_EQ(Lock(other, qbrqIsTableLocked, theirs, 1).data, Bytes{1});
  // Types 0, 1 and 2 are accepted above; 3 is the first value beyond them, and taking and
  // releasing must both refuse it.
  EXPECT_EQ(Lock(client_, qbrqAcqTableLock, mine, 3).error, kqbResInvalidParameter);
  EXPECT_EQ(Release(mine, 0, 3).error, kqbResInvalidParameter);
}

// ---- 0x0513 - 0x0516 ----------------------------------------------------------------------------

TEST_F(TableRequestsTest, TheDictionaryComesAsAStream) {
  BuildCards();
  const auto dictionary = [&](std::string_view name) {
    return h_.Request(client_, qbrqGetTableDictionary,
                      RequestBuilder(kqbNamedTableSize)
                          .Id(kqbNamedTableDatabase, db_)
                          .ShortStr(kqbNamedTableName, kqbNameMax, name));
  };
  Reply reply = dictionary("cards");
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.is_stream, 1);
  // Here the stream is the bare dictionary, without the cursor id and index number that an open
  // puts around it.
  EXPECT_EQ(reply.data, StoredForm());
  reply = dictionary("nothere");
  EXPECT_EQ(reply.error, kqbResNoSuchTable);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(dictionary("a/b").error, kqbResInvalidTableName);
}

TEST_F(TableRequestsTest, ABuildStreamMakesATableThatOpens) {
  const Bytes form = DictionaryForm(*CardsDictionary(CardsShape::kRequests));
  // The last argument sends the request as a stream, the form in which the dictionary travels.
  Reply reply = h_.Request(client_, qbrqBuildTable, BuildData(db_, "built", form), true);
  EXPECT_EQ(reply.code, qbrqBuildTable);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(StoredForm("built"), form);
  // Opens by the second index, not the default one, to show that the indexes of the streamed
  // dictionary were built as well. The record inserted next gives the later overwrite something to
  // wipe out.
  const uint32_t cursor = OpenCursor("built", kCardsByName);
  InsertCard(cursor, 1, "one");
  // Closed before building again, so that the refusal below is about the table existing and not
  // about it being open.
  ASSERT_EQ(h_.engine().CursorClose(cursor), kqbResSuccess);

  // Over an existing table: refused without the overwrite flag, a fresh
  // empty table with it.
  EXPECT_EQ(h_.Request(client_, qbrqBuildTable, BuildData(db_, "built", form), true).error,
            kqbResTableExists);
  EXPECT_EQ(h_.Request(client_, qbrqBuildTable, BuildData(db_, "built", form, 1), true).error,
            kqbResSuccess);
  EXPECT_EQ(EngineCount(OpenCursor("built")), 0);
}

TEST_F(TableRequestsTest, ABuildStreamThatDoesNotReadIsAnsweredAndLeavesTheQueue) {
  const Bytes form = DictionaryForm(*CardsDictionary(CardsShape::kRequests));
  // A dictionary its reader refuses: a data file of block size 1000.
  platform::MemoryStream refused_stream;
  platform::ComponentWriter writer(refused_stream);
  writer.WriteBoolean(false);
  writer.WriteInteger(1);
  writer.WriteString("Data");
  writer.WriteString("QBD");
  writer.WriteInteger(1000);
  writer.WriteInteger(qbfileRecords);
  writer.WriteInteger(0);
  writer.WriteInteger(0);
  writer.WriteInteger(1);
  const Bytes refused(refused_stream.Bytes().begin(), refused_stream.Bytes().end());
  // The expected code is not written down but worked out: the same reader runs here on the same
  // bytes, and its exception is converted to a result. Starting from success means that a stream
  // the reader accepts trips the first assertion below.
  TqbResult converted = kqbResSuccess;
  try {
    TqbServerDataDict probe(4096);
    platform::MemoryStream copy(refused);
    probe.ReadDictStream(copy);
  } catch (...) {
    converted = qbExceptionToResult(std::current_exception());
  }
  ASSERT_NE(converted, kqbResSuccess);
  // The other cases expect these two codes. If the reader's refusal converted to one of them, its
  // case could no longer show that the reader's own code reaches the client.
  ASSERT_NE(converted, kqbResInvalidParameter);
  ASSERT_NE(converted, kqbResSrUnexpectedException);

  Bytes wrong_tag = form;
  // Byte 0 is the leading Boolean, so byte 1 is the tag of the first integer. The assertion stops
  // the test if the form ever changes and the patch would hit something else.
  ASSERT_EQ(wrong_tag[1], platform::kValueInt8);  // the file count's tag
  wrong_tag[1] = 0x55;
  struct Case {
    const char* what;
    Bytes request;
    TqbResult code;
  };
  // Data that ends too early gives an invalid parameter, whether one byte, the whole dictionary or
  // part of the fixed fields is absent. A complete stream with bad content gives the code of
  // whatever the reader raised.
  const std::vector<Case> cases = {
      {"dictionary cut short", BuildData(db_, "bad", Bytes(form.begin(), form.end() - 1)),
       kqbResInvalidParameter},
      {"no dictionary", BuildData(db_, "bad", {}), kqbResInvalidParameter},
      {"fixed fields cut", Bytes(20, 0), kqbResInvalidParameter},
      {"refused by its reader", BuildData(db_, "bad", refused), converted},
      {"a value of the wrong kind", BuildData(db_, "bad", wrong_tag), kqbResSrUnexpectedException},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = h_.Request(client_, qbrqBuildTable, k.request, true);
    EXPECT_EQ(reply.code, qbrqBuildTable);
    EXPECT_EQ(reply.error, k.code);
    EXPECT_TRUE(reply.data.empty());
    // A build that fails while its stream is being read must still be taken off the queue, and no
    // half-made table may stay on disk.
    EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
    EXPECT_FALSE(TableFileExists("bad"));
  }
  // The same client is still served after the failed builds.
  EXPECT_EQ(h_.Request(client_, qbrqCheckSecureComms).error, kqbResSuccess);
}

TEST_F(TableRequestsTest, RenameAndDeleteMoveAndRemoveTheFiles) {
  BuildCards("old");
  const auto rename = [&](std::string_view from, std::string_view to) {
    return h_.Request(client_, qbrqRenameTable,
                      RequestBuilder(kqbRenameTableSize)
                          .Id(kqbRenameTableDatabase, db_)
                          .ShortStr(kqbRenameTableOldName, kqbNameMax, from)
                          .ShortStr(kqbRenameTableNewName, kqbNameMax, to));
  };
  const auto remove = [&](std::string_view name) {
    return h_.Request(client_, qbrqDeleteTable,
                      RequestBuilder(kqbNamedTableSize)
                          .Id(kqbNamedTableDatabase, db_)
                          .ShortStr(kqbNamedTableName, kqbNameMax, name));
  };
  EXPECT_EQ(rename("old", "new").error, kqbResSuccess);
  EXPECT_FALSE(TableFileExists("old"));
  EXPECT_TRUE(TableFileExists("new"));
  EXPECT_EQ(rename("new", "a.b").error, kqbResInvalidTableName);
  // Opening under the new name also proves that the refused rename to "a.b" left the table in
  // place. While this cursor is open the table can be neither deleted nor renamed.
  const uint32_t cursor = OpenCursor("new");
  EXPECT_EQ(remove("new").error, kqbResTableOpen);
  EXPECT_EQ(rename("new", "newer").error, kqbResTableOpen);
  ASSERT_EQ(h_.engine().CursorClose(cursor), kqbResSuccess);
  EXPECT_EQ(remove("new").error, kqbResSuccess);
  EXPECT_FALSE(TableFileExists("new"));
}

// ---- 0x0517 and 0x0518 -------------------------------------------------------------------

TEST_F(TableRequestsTest, TheRecordCountKeepsWithinTheCursorsRange) {
  BuildCards();
  const uint32_t cursor = OpenCursor("cards", kById);
  for (int32_t id = 1; id <= 5; ++id) InsertCard(cursor, id, "card");
  Reply reply = Count(cursor);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data, (Bytes{5, 0, 0, 0}));

  const auto key = [&](int32_t id) {
    // The 4-byte Id plus one byte, the key size of the ById index that the cursor runs on.
    Bytes bytes(5);
    EXPECT_EQ(h_.engine().RecordExtractKey(cursor, RequestCard(id, ""), bytes), kqbResSuccess);
    return bytes;
  };
  // Both ends are inclusive, so the range from 2 to 4 holds the Ids 2, 3 and 4 and the count drops
  // from 5 to 3.
  ASSERT_EQ(h_.engine().CursorSetRange(cursor, true, 0, 0, key(2), true, 0, 0, key(4), true),
            kqbResSuccess);
  EXPECT_EQ(Count(cursor).data, (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(Count(cursor + 1000).error, kqbResInvalidHandle);
}

TEST_F(TableRequestsTest, EmptyTableThroughACursorOrByName) {
  BuildCards();
  const auto empty = [&](uint32_t cursor, std::string_view name) {
    return h_.Request(client_, qbrqEmptyTable,
                      RequestBuilder(kqbEmptyTableSize)
                          .Id(kqbEmptyTableDatabase, db_)
                          .Id(kqbEmptyTableCursor, cursor)
                          .ShortStr(kqbEmptyTableName, kqbNameMax, name));
  };
  const uint32_t shared = OpenCursor();
  InsertCard(shared, 1, "one");
  // Emptying needs the table opened exclusively. The count afterwards shows that the refusal
  // removed nothing.
  EXPECT_EQ(empty(shared, "").error, kqbResNeedExclusive);
  EXPECT_EQ(EngineCount(shared), 1);
  ASSERT_EQ(h_.engine().CursorClose(shared), kqbResSuccess);

  // Share mode 0 opens the table exclusively, which is what the same request lacked above.
  const uint32_t exclusive = OpenCursor("cards", 0, 0);
  InsertCard(exclusive, 2, "two");
  EXPECT_EQ(empty(exclusive, "").error, kqbResSuccess);
  EXPECT_EQ(Count(exclusive).data, (Bytes{0, 0, 0, 0}));
  // Starts as true so that the false expected below must come from the engine. It shows that
  // emptying left no transaction open on the database.
  bool in_transaction = true;
  ASSERT_EQ(h_.engine().DatabaseInTrans(db_, in_transaction), kqbResSuccess);
  EXPECT_FALSE(in_transaction);

  InsertCard(exclusive, 3, "three");
  ASSERT_EQ(h_.engine().CursorClose(exclusive), kqbResSuccess);
  // With cursor 0 the request goes by name. The exclusive cursor had to be closed first, and card
  // 3 was inserted so that there is something to remove.
  EXPECT_EQ(empty(0, "cards").error, kqbResSuccess);
  EXPECT_EQ(EngineCount(OpenCursor()), 0);
  EXPECT_EQ(empty(0, "nothere").error, kqbResNoSuchTable);
}

// ---- 0x0519 and 0x051A -------------------------------------------------------------------

TEST_F(TableRequestsTest, AddIndexFillsTheNewIndexInARebuild) {
  BuildCards();
  // Opened exclusively because an index cannot be added through a shared cursor, as the next test
  // checks.
  const uint32_t cursor = OpenCursor("cards", 0, 0);
  InsertCard(cursor, 1, "b");
  InsertCard(cursor, 2, "a");
  InsertCard(cursor, 3, "C");
  Reply reply = h_.Request(client_, qbrqAddIndex, AddIndexData(cursor, "", NameCaseIndex()));
  ASSERT_EQ(reply.error, kqbResSuccess);
  const uint32_t rebuild = ReplyU32(reply);
  EXPECT_EQ(h_.face().ClientOfObject(rebuild), Engine(client_));
  // The reply comes back before the index is filled; a worker thread does that. The status is
  // final, and the new index can be used, once this returns.
  const Bytes status = AwaitRebuild(rebuild);
  EXPECT_EQ(status[28], 1);                               // finished
  EXPECT_EQ(platform::LoadI32LE(status.data() + 24), 0);  // its result
  EXPECT_EQ(platform::LoadI32LE(status.data() + 16), 3);  // keys written
  EXPECT_EQ(status[kqbRebuildStatusIsThere], 1);

  // The new index orders by its key: "C" before the lower-case names.
  const Reply opened =
      h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "cards", "NameCase", 0, 1, 0));
  ASSERT_EQ(opened.error, kqbResSuccess);
  // The indexes 0 to 2 were there already, so the new one gets number 3.
  EXPECT_EQ(platform::LoadU32LE(opened.data.data() + opened.data.size() - 4), 3u);
  // Upper-case letters sort before lower-case ones in a case-sensitive key, so "C", "a", "b" gives
  // the Ids 3, 2, 1. An index that ignored case would give 2, 1, 3.
  EXPECT_EQ(EngineIds(platform::LoadU32LE(opened.data.data())), (std::vector<int32_t>{3, 2, 1}));

  // Without a cursor: the table by name.
  ASSERT_EQ(h_.engine().BuildTable(db_, false, *CardsDictionary(CardsShape::kRequests), "other"),
            kqbResSuccess);
  reply = h_.Request(client_, qbrqAddIndex, AddIndexData(0, "other", NameCaseIndex()));
  ASSERT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(AwaitRebuild(ReplyU32(reply))[28], 1);
  EXPECT_EQ(h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "other", "NameCase")).error,
            kqbResSuccess);
}

TEST_F(TableRequestsTest, ARefusedOrUnreadableIndexStartsNoRebuild) {
  BuildCards();
  BuildCards("shared");
  const uint32_t cursor = OpenCursor("cards", 0, 0);
  TqbIndexDescRec existing = NameCaseIndex();
  // Differs from ByName just in case, so the clash is found only if index names are compared
  // without regard to it.
  existing.name = "byname";
  Bytes unreadable = AddIndexData(cursor, "", NameCaseIndex());
  // Patched into the finished bytes at offset 108 of the descriptor, because the count has to be
  // wrong in the request and not in the record it was made from.
  platform::StoreI32LE(unreadable.data() + kqbAddIndexDesc + 108, 17);  // field count
  Bytes wide_name = AddIndexData(cursor, "", NameCaseIndex());
  wide_name[kqbAddIndexDesc + 4] = 32;
  struct Case {
    const char* what;
    Bytes request;
    TqbResult code;
  };
  const std::vector<Case> cases = {
      {"index exists", AddIndexData(cursor, "", existing), kqbResIndexExists},
      {"shared table", AddIndexData(OpenCursor("shared", 0, 1), "", NameCaseIndex()),
       kqbResNeedExclusive},
      {"17 key fields", unreadable, kqbResInvalidParameter},
      {"name length byte 32", wide_name, kqbResInvalidParameter},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = h_.Request(client_, qbrqAddIndex, k.request);
    EXPECT_EQ(reply.error, k.code);
    EXPECT_TRUE(reply.data.empty());
    // A refusal must come before a rebuild is registered, or its status would stay in this list.
    EXPECT_EQ(h_.engine().RebuildStatuses().Count(), 0);
  }
}

TEST_F(TableRequestsTest, DropIndexByNameOrNumber) {
  BuildCards();
  // The cursor runs on ById, so that index is in use and cannot be dropped, while ByName can.
  const uint32_t cursor = OpenCursor("cards", kById, 0);
  EXPECT_EQ(h_.Request(client_, qbrqDropIndex, DropIndexData(cursor, "byid", 0)).error,
            kqbResIndexInUse);
  EXPECT_EQ(h_.Request(client_, qbrqDropIndex, DropIndexData(cursor, "", 9)).error,
            kqbResNoSuchIndex);
  // The empty name makes the number count: 2 is ByName. The two opens that follow check that this
  // index went and that ById is still there.
  EXPECT_EQ(h_.Request(client_, qbrqDropIndex, DropIndexData(cursor, "", kCardsByName)).error,
            kqbResSuccess);
  EXPECT_EQ(
      h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "cards", "ByName", 0, 1, 0)).error,
      kqbResNoSuchIndex);
  EXPECT_EQ(h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "cards", "ById", 0, 1, 0)).error,
            kqbResSuccess);
}

// ---- 0x051B -------------------------------------------------------------------------------------

TEST_F(TableRequestsTest, TheAutoIncrementCounterIsRaisedNeverLowered) {
  BuildCards();
  const uint32_t cursor = OpenCursor();
  const auto set = [&](int32_t value) {
    return h_.Request(client_, qbrqSetTableAutoIncValue,
                      RequestBuilder().Id(kqbAutoIncCursor, cursor).Int(kqbAutoIncValue, value));
  };
  const auto counter = [&]() {
    // The engine stays locked while the cursor it owns is looked up and read, so the pointer is
    // used just inside this scope.
    TqbLockGuard guard(h_.engine());
    TqbSrCursor* c = nullptr;
    EXPECT_EQ(h_.engine().LookupCursor(cursor, c), kqbResSuccess);
    return c == nullptr ? 0u : c->Table().AutoIncValue();
  };
  EXPECT_EQ(set(10).error, kqbResSuccess);
  EXPECT_EQ(counter(), 10u);
  // A lower value is not an error: the request reports success and the counter stays at 10.
  EXPECT_EQ(set(5).error, kqbResSuccess);
  EXPECT_EQ(counter(), 10u);
}

// ---- Traces -----------------------------------------------------------------------------------

TEST_F(TableRequestsTest, TracesOfTheTableRequests) {
  BuildCards();
  const std::string id = std::to_string(client_);
  const std::string db = std::to_string(db_);
  h_.SetTrace(true);
  const Reply opened = h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "cards", "", 1));
  std::vector<std::string> lines = h_.folder().LogLines();
  ASSERT_GT(lines.size(), 10u);
  // Nine lines are fixed text or follow from the request and the reply's size. The dump of the
  // dictionary bytes comes after them and is not compared; the closing error line is checked from
  // the other end.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
            (std::vector<std::string>{
                "OpenTable", "  ClientID " + id, "  DBase ID " + db, "  TblName  [cards]",
                "  InxName  []", "  InxNum   1", "  OpenMode 1", "  ShrMode  1",
                "  Dictionary, etc (Size: " + std::to_string(opened.data.size()) + ")"}));
  EXPECT_EQ(lines.back(), "  *ERROR*  0");
  const uint32_t cursor = platform::LoadU32LE(opened.data.data());
  const std::string cid = std::to_string(cursor);

  // Switching the trace on again starts a fresh log, so the list expected below begins with the
  // next request.
  h_.SetTrace(true);
  Lock(client_, qbrqIsTableLocked, cursor, 1);
  h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "gone"));
  // Succeeds with no lock held, because the all-locks flag is set; releasing a single lock that is
  // not held fails.
  Release(cursor, 1, 2);
  Count(cursor);
  h_.Request(client_, qbrqDropIndex, DropIndexData(cursor, "X", 4));
  // The lists are read row by row. Error codes are written in hexadecimal, as 270D shows, and the
  // refused open has no dictionary line since its reply carries no data.
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{
                "IsTableLocked",    "  ClientID " + id,  "  CursorID " + cid,  "  LockType 1",
                "  Locked?  0",     "  *ERROR*  0",      "OpenTable",          "  ClientID " + id,
                "  DBase ID " + db, "  TblName  [gone]", "  InxName  []",      "  InxNum   0",
                "  OpenMode 1",     "  ShrMode  1",      "  *ERROR*  2728",    "RelTableLock",
                "  ClientID " + id, "  CursorID " + cid, "  AllLocks 1",       "  LockType 2",
                "  *ERROR*  0",     "GetTableRecCount",  "  ClientID " + id,   "  CursorID " + cid,
                "  Count   0",      "  *ERROR*  0",      "DropIndex",          "  ClientID " + id,
                "  DBase ID " + db, "  CursorID " + cid, "  TblName  [cards]", "  InxName  [X]",
                "  IndexID  [4]",   "  *ERROR*  270D"}));

  // The build traces the dictionary's bytes it read; AddIndex its rebuild
  // id in hexadecimal.
  const Bytes form = DictionaryForm(*CardsDictionary(CardsShape::kRequests));
  h_.SetTrace(true);
  h_.Request(client_, qbrqBuildTable, BuildData(db_, "t2", form), true);
  const Reply added = h_.Request(client_, qbrqAddIndex, AddIndexData(0, "t2", NameCaseIndex()));
  ASSERT_EQ(added.error, kqbResSuccess);
  lines = h_.folder().LogLines();
  const std::vector<std::string> build_head = {
      "BuildTable",       "  ClientID " + id,
      "  DBase ID " + db, "  OverWrite 0",
      "  TblName  [t2]",  "  Dictionary (Size: " + std::to_string(form.size()) + ")"};
  ASSERT_GT(lines.size(), build_head.size() + 8);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), build_head);
  // The last eight lines are the closing line of the build and the seven of the add-index request.
  // Counting from the end skips the dictionary dump between the build's head and its result.
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 8, lines.end()),
      (std::vector<std::string>{"  *ERROR*  0", "AddIndex", "  ClientID " + id, "  DBase ID " + db,
                                "  CursorID 0", "  TblName  [t2]",
                                "  RebuildID " + Format("%x", {ReplyU32(added)}), "  *ERROR*  0"}));
  // Lets the worker thread finish before the fixture is torn down.
  AwaitRebuild(ReplyU32(added));
}

// ---- Multi-packet streams ---------------------------------------------------------------------

class TableStreamsWithAcksTest : public TableRequestsFixture {
 protected:
  // Replaces the default harness options, so that the test below can count the acknowledgements
  // the client gets.
  TableStreamsWithAcksTest() : TableRequestsFixture(HarnessOptions{true, {}, {}}) {}
};

TEST_F(TableStreamsWithAcksTest, ABuildStreamOfManyPacketsBuildsATableThatOpens) {
  // The padding fields serve only to lengthen the dictionary. At more than twice a packet's data
  // it needs at least three packets, which the two assertions below confirm before anything is
  // sent.
  CardRules padded;
  padded.padding_fields = 60;
  const Bytes form = DictionaryForm(*CardsDictionary(CardsShape::kRequests, "cards", padded));
  ASSERT_GT(form.size(), 2 * qbPacketData);
  const Bytes data = RequestBuilder(kqbBuildTableFixedSize)
                         .Id(kqbBuildTableDatabase, db_)
                         .ShortStr(kqbBuildTableName, kqbNameMax, "wide")
                         .Append(form)
                         .bytes();
  ASSERT_GE(RequestPackets(qbrqBuildTable, client_, data, true).size(), 3u);
  // Taken before the build, so that acknowledgements from attaching and opening the database do
  // not count. Three packets or more should bring at least two, one for each packet that another
  // follows.
  const int acks = h_.AcksTo(client_);
  const Reply built = h_.Request(client_, qbrqBuildTable, data, true);
  EXPECT_EQ(built.error, kqbResSuccess);
  EXPECT_GE(h_.AcksTo(client_) - acks, 2);

  const Reply opened = h_.Request(client_, qbrqOpenTable, OpenTableData(db_, "wide"));
  ASSERT_EQ(opened.error, kqbResSuccess);
  EXPECT_EQ(opened.is_stream, 1);
  // The dictionary is just as long on its way back, so the reply is split too. The comparison
  // below shows that the parts were joined in order.
  EXPECT_GE(opened.packet_sizes.size(), 3u);
  ASSERT_EQ(opened.data.size(), 4 + form.size() + 4);
  EXPECT_EQ(Bytes(opened.data.begin() + 4, opened.data.end() - 4), form);
  // Once the whole reply has arrived the server must not still be waiting for the client to
  // acknowledge a packet.
  EXPECT_FALSE(h_.comms().WaitingForAck());
}

}  // namespace
}  // namespace qbtest
