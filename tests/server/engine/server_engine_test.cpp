// The engine's own life, look-ups, clients and rights, transactions and
// record operations.
#include "tests/server/engine/server_engine_test_support.h"

namespace qbtest {
namespace {

using EngineRecordsTest = ServerEngineTest;

TEST_F(EngineRecordsTest, ChangesOutsideAClientTransactionAreOnDiskForAFreshEngine) {
  BuildPeople();
  const uint32_t cursor = Open("people", kById);
  InsertPerson(cursor, Person(2, "Bea"));
  InsertPerson(cursor, Person(1, "Al"));
  InsertPerson(cursor, Person(3, "Cy"));
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  ASSERT_EQ(engine_->RecordGetNext(cursor, kqbLockNone, record), kqbResSuccess);
  std::vector<uint8_t> changed = PersonRecord(Person(1, "Alfred"));
  ASSERT_EQ(engine_->RecordModify(cursor, changed, false), kqbResSuccess);
  bool in_transaction = true;
  ASSERT_EQ(engine_->DatabaseInTrans(db_, in_transaction), kqbResSuccess);
  EXPECT_FALSE(in_transaction);

  engine_.reset();
  engine_ = std::make_unique<TqbServerEngine>();
  uint32_t hash = 0;
  ASSERT_EQ(engine_->AttachServer(kClient, "again", "", hash), kqbResSuccess);
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, dir_.string(), kqbOpenReadWrite,
                                         kqbShareShared, db_),
            kqbResSuccess);
  const uint32_t fresh = Open("people", kById);
  EXPECT_EQ(Ids(fresh), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(engine_->CursorSetToBegin(fresh), kqbResSuccess);
  ASSERT_EQ(engine_->RecordGetNext(fresh, kqbLockNone, record), kqbResSuccess);
  EXPECT_EQ(record, changed);
}

}  // namespace
}  // namespace qbtest
