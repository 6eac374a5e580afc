// The rows of the database, session, rebuild, transaction, table and BLOB
// families, request by request: rights, retry code, the id fields the
// ownership gate covers, and a layout that fits the row's minimum size.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "comms/command_handler.h"
#include "comms/request_codes.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// What the wire contract says of each request.
struct Expected {
  uint32_t code;
  // A mask of right bits: 24 is 16 + 8. 0 means that the body asks for no rights check, and the
  // tests then expect the operation itself to be reached.
  uint8_t rights;
  TqbResult retry;
  // Offsets of the id fields within the request data, not ids; empty where the gate has nothing to
  // check.
  std::vector<uint16_t> ids;
};

// The retry code of StartTransaction and of each BLOB request except ReadBLOB and GetBLOBLength.
constexpr TqbResult kBusy = kqbResTransactionActive;
constexpr TqbResult kLocked = kqbResRecordLocked;

// The order of the rows here is free, as the test that compares codes sorts them. The order of
// offsets within one row is not: it must match the row's owned_ids.
const std::vector<Expected>& Contract() {
  static const std::vector<Expected> rows = {
      {qbrqDatabaseOpen, 2, 0, {}},
      {qbrqDatabaseClose, 0, 0, {0}},
      {qbrqDatabaseAliasList, 2, 0, {}},
      {qbrqDatabaseTableList, 2, 0, {0}},
      {qbrqDatabaseAddAlias, 4, 0, {}},
      {qbrqDatabaseOpenNoAlias, 2, 0, {}},
      {qbrqDatabaseInTrans, 2, 0, {0}},
      {qbrqDatabaseDeleteAlias, 16, 0, {}},
      {qbrqDatabaseChgAliasPath, 10, 0, {}},
      {qbrqSessionAdd, 0, 0, {}},
      {qbrqSessionClose, 0, 0, {0}},
      {qbrqSessionGetCurrent, 0, 0, {}},
      {qbrqSessionSetCurrent, 0, 0, {0}},
      {qbrqReindexTable, 8, 0, {0}},
      {qbrqPackTable, 24, 0, {0}},
      {qbrqRestructureTable, 30, 0, {0}},
      {qbrqGetRebuildStatus, 2, 0, {0}},
      {qbrqStartTransaction, 0, kBusy, {0}},
      {qbrqEndTransaction, 0, 0, {0}},
      {qbrqOpenTable, 2, 0, {0}},
      {qbrqAcqTableLock, 10, kLocked, {0}},
      {qbrqRelTableLock, 0, 0, {0}},
      {qbrqIsTableLocked, 2, 0, {0}},
      {qbrqGetTableDictionary, 2, 0, {0}},
      {qbrqBuildTable, 4, 0, {0}},
      {qbrqDeleteTable, 16, 0, {0}},
      {qbrqRenameTable, 8, 0, {0}},
      {qbrqGetTableRecCount, 2, 0, {0}},
      {qbrqEmptyTable, 16, 0, {0, 4}},
      {qbrqAddIndex, 14, 0, {0, 4}},
      {qbrqDropIndex, 16, 0, {0, 4}},
      {qbrqSetTableAutoIncValue, 8, 0, {0}},
      {qbrqCreateBLOB, 4, kBusy, {0}},
      {qbrqDeleteBLOB, 16, kBusy, {0}},
      {qbrqReadBLOB, 2, 0, {0}},
      {qbrqGetBLOBLength, 2, 0, {0}},
      {qbrqTruncateBLOB, 8, kBusy, {0}},
      {qbrqWriteBLOB, 8, kBusy, {0}},
      {qbrqFreeBLOB, 16, kBusy, {0}},
      {qbrqAddFileBLOB, 4, kBusy, {0}},
  };
  return rows;
}

// A face that refuses every rights check (and notes the mask asked for),
// and answers the operations of the requests that need no rights itself.
int rights_checks = 0;
// Zeroed by the test before each request, so that a mask left by the previous one can't pass for
// the current one.
uint8_t rights_asked = 0;
// Counts the calls that end in Operation(). Like the other two it lives outside the face, because
// the harness creates the face itself through make_face.
int operations = 0;
class RecordingFace : public TqbHandlerEngineImpl {
 public:
  using TqbHandlerEngineImpl::TqbHandlerEngineImpl;
  TqbResult CheckClientRights(int32_t, uint8_t rights) override {
    ++rights_checks;
    rights_asked = rights;
    return kqbResNoRights;
  }
  // These overrides cover the eight contract rows with rights 0. EndTransaction is counted whether
  // it commits or rolls back. A new row without rights needs its operation here too, or Reached()
  // won't see it.
  TqbResult DatabaseClose(uint32_t) override { return Operation(); }
  TqbResult SessionAdd(int32_t, uint32_t&) override { return Operation(); }
  TqbResult SessionGetCurrent(int32_t, uint32_t&) override { return Operation(); }
  TqbResult SessionSetCurrent(int32_t, uint32_t) override { return Operation(); }
  TqbResult SessionClose(int32_t, uint32_t) override { return Operation(); }
  TqbResult StartTransaction(uint32_t, bool, uint32_t&) override { return Operation(); }
  TqbResult TransactionCommit(uint32_t) override { return Operation(); }
  TqbResult TransactionRollback(uint32_t) override { return Operation(); }
  TqbResult RelTableLock(uint32_t, bool, uint8_t) override { return Operation(); }

 private:
  // The ownership gate answers with this same error, so the error alone can't show whether the
  // body ran; the tests compare Reached() before and after for that.
  static TqbResult Operation() {
    ++operations;
    return kqbResInvalidHandle;
  }
};

class RequestRowsTest : public testing::Test {
 protected:
  // Static because it runs while the members are still being initialised, to build h_.
  static HarnessOptions Options() {
    HarnessOptions options;
    options.make_face = [](TqbServerEngine& engine) {
      return std::make_unique<RecordingFace>(engine);
    };
    return options;
  }
  void SetUp() override {
    rights_checks = 0;
    operations = 0;
    client_ = h_.Attach("rows");
    other_ = h_.Attach("other");
    // Opened on the engine directly, since the face would refuse the rights check. The database
    // belongs to other_, which makes its id a foreign one for client_.
    ASSERT_EQ(
        h_.engine().DatabaseOpenNoAlias(static_cast<int32_t>(other_), h_.folder().path().string(),
                                        kqbOpenReadWrite, kqbShareShared, other_db_),
        kqbResSuccess);
  }
  // Zero-filled data of the row's layout; the stream requests carry a sound
  // dictionary (and, 0x0302, an empty field map) behind it.
  static Bytes SoundData(const TqbRequestRow& row) {
    // All ids are 0 here, and the gate lets an id of 0 through to the body; a foreign id has to be
    // stored on purpose.
    Bytes data(row.min_size, 0);
    if (row.code == qbrqBuildTable || row.code == qbrqRestructureTable) {
      const Bytes form = DictionaryForm(*CardsDictionary(CardsShape::kRequests));
      data.insert(data.end(), form.begin(), form.end());
      if (row.code == qbrqRestructureTable) data.push_back(0);
    }
    return data;
  }
  static bool IsStream(uint32_t code) {
    return code == qbrqBuildTable || code == qbrqRestructureTable;
  }
  // Whether the body ran its operation: a rights check, or an operation of
  // the face.
  static int Reached() { return rights_checks + operations; }

  ServerHarness h_{Options()};
  uint32_t client_ = 0;
  uint32_t other_ = 0;
  uint32_t other_db_ = 0;
};

TEST_F(RequestRowsTest, TheFamiliesServeEveryCodeOfTheirRangeOnce) {
  std::vector<uint32_t> served;
  for (const TqbRequestRow& row : h_.handler().Rows()) {
    // Rows of other families are left out by their code range.
    if (row.code >= 0x0100 && row.code <= 0x0607) served.push_back(row.code);
  }
  std::vector<uint32_t> expected;
  for (const Expected& e : Contract()) expected.push_back(e.code);
  std::sort(expected.begin(), expected.end());
  // The served codes are not sorted first, so this also requires the handler to list its rows in
  // ascending order, and a code served twice fails.
  EXPECT_EQ(served, expected);
  // Catches a request that has gone from both the handler and the table above.
  EXPECT_EQ(expected.size(), 40u);
}

TEST_F(RequestRowsTest, EachRowHasTheRightsRetryAndIdFieldsOfItsRequest) {
  for (const Expected& e : Contract()) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << e.code);
    const TqbRequestRow* row = h_.handler().FindRow(e.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->rights, e.rights);
    EXPECT_EQ(row->retry_code, e.retry);
    std::vector<uint16_t> ids;
    for (uint16_t at : row->owned_ids) {
      // Unused slots of owned_ids hold kqbNoIdField and are dropped before the comparison.
      if (at != kqbNoIdField) ids.push_back(at);
    }
    EXPECT_EQ(ids, e.ids);
  }
}

TEST_F(RequestRowsTest, ASoundLayoutReachesTheOperationAndItsRightsAreChecked) {
  for (const Expected& e : Contract()) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << e.code);
    const TqbRequestRow& row = *h_.handler().FindRow(e.code);
    const int before = Reached();
    rights_asked = 0;
    const Reply reply = h_.Request(client_, e.code, SoundData(row), IsStream(e.code));
    EXPECT_EQ(reply.code, e.code);
    // Exactly one step: a second rights check, or a counted operation run after a refused check,
    // would fail here.
    EXPECT_EQ(Reached(), before + 1);
    if (e.rights != 0) {
      EXPECT_EQ(reply.error, kqbResNoRights);
      EXPECT_EQ(rights_asked, e.rights);
    } else {
      EXPECT_EQ(reply.error, kqbResInvalidHandle);
    }
    EXPECT_TRUE(reply.data.empty());
  }
}

TEST_F(RequestRowsTest, EveryShortRequestIs9986AndReachesNothing) {
  for (const Expected& e : Contract()) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << e.code);
    const TqbRequestRow& row = *h_.handler().FindRow(e.code);
    // Nothing is shorter than 0 bytes, and min_size - 1 would wrap round to a huge size.
    if (row.min_size == 0) continue;
    for (const uint32_t size : {0u, row.min_size - 1}) {
      const int before = Reached();
      const Reply reply = h_.Request(client_, e.code, Bytes(size, 0));
      EXPECT_EQ(reply.error, kqbResInvalidParameter) << size;
      EXPECT_TRUE(reply.data.empty());
      // Not even a rights check was made, so the size is tested before the body starts.
      EXPECT_EQ(Reached(), before);
    }
  }
}

TEST_F(RequestRowsTest, AnotherClientsIdInAnyIdFieldIsRefusedBeforeTheBody) {
  for (const Expected& e : Contract()) {
    const TqbRequestRow& row = *h_.handler().FindRow(e.code);
    // One field at a time gets the foreign id while the others stay 0, so EmptyTable with offsets
    // 0 and 4 is sent twice and each field must be refused by itself.
    for (const uint16_t at : e.ids) {
      SCOPED_TRACE(testing::Message() << "0x" << std::hex << e.code << " id at " << at);
      Bytes data = SoundData(row);
      platform::StoreU32LE(data.data() + at, other_db_);
      const int before = Reached();
      const Reply reply = h_.Request(client_, e.code, data, IsStream(e.code));
      EXPECT_EQ(reply.error, kqbResInvalidHandle);
      EXPECT_EQ(Reached(), before);
    }
  }
  // The requests above included a close of this database; it must still be open and belong to its
  // owner.
  EXPECT_EQ(h_.face().ClientOfObject(other_db_), static_cast<int32_t>(other_));
}

}  // namespace
}  // namespace qbtest
