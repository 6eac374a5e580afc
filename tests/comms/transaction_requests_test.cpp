/*
 * Sends start and end transaction requests to the engine through the fixture's harness and checks
 * what they leave behind: replies, record counts, the journal on disk and the trace log. A start
 * answers with a transaction id, which the matching end must name from the same client. The tests
 * share the fixture's client and database, and let the harness run on wherever a request has to
 * wait.
 */
#include "comms/transaction_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

class TransactionRequestsTest : public TableRequestsFixture {
 protected:
  // The database is a parameter so that a test can ask for one other than the fixture's.
  static Bytes StartData(uint32_t database, uint8_t fail_safe) {
    return RequestBuilder()
        .Id(kqbStartTransactionDatabase, database)
        .Byte(kqbStartTransactionFailSafe, fail_safe)
        .bytes();
  }
  // A refused start is recorded as a failure but does not stop the test, so the id returned then
  // means nothing.
  uint32_t Start(uint8_t fail_safe = 0) {
    const Reply reply = h_.Request(client_, qbrqStartTransaction, StartData(db_, fail_safe));
    EXPECT_EQ(reply.error, kqbResSuccess);
    return ReplyU32(reply);
  }
  // A client of 0 stands for the fixture's own client. The whole reply is returned because some
  // callers expect a refusal.
  Reply End(uint32_t transaction, uint8_t commit, uint32_t client = 0) {
    return h_.Request(client != 0 ? client : client_, qbrqEndTransaction,
                      RequestBuilder()
                          .Id(kqbEndTransactionId, transaction)
                          .Byte(kqbEndTransactionCommit, commit));
  }
};

TEST_F(TransactionRequestsTest, EndCommitsOnAnyFlagButZeroWhichRollsBack) {
  BuildCards();
  const uint32_t cursor = OpenCursor();
  struct Case {
    uint8_t commit;
    int32_t count_after;
  };
  int32_t count = 0;
  int32_t id = 0;
  // The counts run on from case to case: 0 after the first rollback, 1 after a commit, still 1
  // after the next rollback, 2 after 0x80. That last flag has its low bit clear, so testing only
  // that bit would fail here.
  for (const Case& k : {Case{0, 0}, Case{1, 1}, Case{0, 1}, Case{0x80, 2}}) {
    SCOPED_TRACE(static_cast<int>(k.commit));
    const uint32_t transaction = Start();
    EXPECT_EQ(h_.face().ClientOfObject(transaction), Engine(client_));
    InsertCard(cursor, ++id, "card");
    // The insert already counts inside the open transaction, whichever way it ends.
    EXPECT_EQ(EngineCount(cursor), count + 1);
    const Reply ended = End(transaction, k.commit);
    EXPECT_EQ(ended.error, kqbResSuccess);
    EXPECT_TRUE(ended.data.empty());
    count = k.count_after;
    EXPECT_EQ(EngineCount(cursor), count);
    // Rollback and commit both use up the id.
    EXPECT_EQ(End(transaction, 1).error, kqbResInvalidHandle);
  }
}

TEST_F(TransactionRequestsTest, ASecondStartWaitsForTheFolderUntilItsDeadline) {
  const uint32_t transaction = Start();
  h_.Send(client_, qbrqStartTransaction, StartData(db_, 0));
  h_.RunFor(kqbRequestRetryPeriod);
  std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResTransactionActive);
  EXPECT_TRUE(replies[0].data.empty());

  // A start on another database of the folder gets it once it is free.
  const uint32_t other_db = OpenDatabase(client_);
  h_.Send(client_, qbrqStartTransaction, StartData(other_db, 0));
  // The start is still waiting here, so the success read below can only come from ending the first
  // transaction.
  h_.RunFor(250);
  EXPECT_TRUE(h_.TakeReplies(client_).empty());
  EXPECT_EQ(End(transaction, 1).error, kqbResSuccess);
  h_.RunFor(100);
  replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResSuccess);
  bool in_transaction = false;
  ASSERT_EQ(h_.engine().DatabaseInTrans(other_db, in_transaction), kqbResSuccess);
  EXPECT_TRUE(in_transaction);
}

TEST_F(TransactionRequestsTest, AFailSafeTransactionKeepsItsJournalUntilItEnds) {
  const std::filesystem::path journal = h_.folder().path() / (std::to_string(db_) + ".QB$");
  uint32_t transaction = Start(1);
  EXPECT_TRUE(std::filesystem::exists(journal));
  // Another client cannot end it.
  const uint32_t other = h_.Attach("other");
  // The refusal must leave the transaction open, or the owner's end below would fail too.
  EXPECT_EQ(End(transaction, 1, other).error, kqbResInvalidHandle);
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(End(transaction, 1).error, kqbResSuccess);
  EXPECT_FALSE(std::filesystem::exists(journal));
  transaction = Start(1);
  EXPECT_EQ(End(transaction, 0).error, kqbResSuccess);
  EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(TransactionRequestsTest, TracesOfTheTransactionRequests) {
  const std::string id = std::to_string(client_);
  // Tracing starts after the setup because the whole log is compared.
  h_.SetTrace(true);
  const uint32_t transaction = Start(1);
  End(transaction, 0);
  const std::string t = std::to_string(transaction);
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{
                "StartTransaction", "  ClientID " + id, "  DBase ID " + std::to_string(db_),
                "  FailSafe 1", "  TransID  " + t, "  *ERROR*  0", "EndTransaction",
                "  ClientID " + id, "  Trans ID " + t, "  Commit?  0", "  *ERROR*  0"}));
}

}  // namespace
}  // namespace qbtest
