/*
 * Sends requests to a server command handler through a harness and checks the path each one takes:
 * the lookup of its row by code, the checks of attachment, size, ownership and rights, the body
 * run on an engine face, then a reply or a retry. Most requests belong to a test family whose
 * small bodies each show one feature of the frame. Tests add its rows to the system's and swap in
 * engine faces that inject errors or record the state of the engine lock. The retry counters are
 * process-wide, so a test that reads them has to zero them first.
 */
#include "comms/command_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comms/database_requests.h"
#include "comms/request_codes.h"
#include "foundation/elf_hash.h"
#include "foundation/format.h"
#include "platform/byte_order.h"
#include "server/storage/table_file.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// ---- A test family over the frame (codes 0x0Fxx, which no family uses) ----------------

constexpr uint16_t kCloseDatabase = 0x0F01;  // id at 0
constexpr uint16_t kCloseCursor = 0x0F02;    // id at 0
constexpr uint16_t kCloseSession = 0x0F03;   // id at 0
constexpr uint16_t kRollback = 0x0F04;       // id at 0
constexpr uint16_t kRebuildStatus = 0x0F05;  // id at 0; reply: the is-there byte
constexpr uint16_t kSetToCursor = 0x0F06;    // ids at 0 and 4
constexpr uint16_t kArea = 0x0F07;           // size at 0 (0..1044), fill byte at 4
constexpr uint16_t kThrows = 0x0F08;         // kind at 0
constexpr uint16_t kRetried = 0x0F09;        // retried on 10256
constexpr uint16_t kStream = 0x0F0A;         // the alias list as a stream
constexpr uint16_t kCompound = 0x0F0B;       // two entries: 4 bytes, then none
constexpr uint16_t kNeedsRights = 0x0F0C;    // rights 6; adds a session
constexpr uint16_t kNoReplySet = 0x0F0D;     // a body that forgets its reply
constexpr uint16_t kManyAreas = 0x0F0E;      // count at 0: that many areas, then one more

// The pattern of the simple bodies: read the ids, run one operation inside Call, hand its result
// to a reply. The owner check works from the offsets in the row's qbIdsAt, so an id read here has
// to stand at an offset listed there.
void CloseDatabase(TqbRequest& rq) {
  const uint32_t id = rq.Reader().Id(0);
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseClose(id); }));
}
void CloseCursor(TqbRequest& rq) {
  const uint32_t id = rq.Reader().Id(0);
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.CursorClose(id); }));
}
// The client comes from the request itself and not from its data, so a sender cannot name another
// client here.
void CloseSession(TqbRequest& rq) {
  const uint32_t id = rq.Reader().Id(0);
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.SessionClose(rq.EngineClientId(), id); }));
}
void Rollback(TqbRequest& rq) {
  const uint32_t id = rq.Reader().Id(0);
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.TransactionRollback(id); }));
}
void RebuildStatus(TqbRequest& rq) {
  const uint32_t id = rq.Reader().Id(0);
  bool found = false;
  TqbRebuildStatusRec rec;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.GetRebuildStatus(id, found, rec); });
  // |found| starts as false, so a status that is not there answers a 0 byte. A finished status is
  // there for one read: the owner's first request gives 1 and the next gives 0.
  rq.ReplyByte(r, found ? 1 : 0);
}
void SetToCursor(TqbRequest& rq) {
  // Both ids are listed in the row (0 and 4), so a foreign id in either place is refused before
  // this body runs.
  const uint32_t to = rq.Reader().Id(0);
  const uint32_t from = rq.Reader().Id(4);
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.CursorSetToCursor(to, from); }));
}
// An area of the asked size; a fill byte other than 0 is written over its
// first half (as an engine writes part of a reply area).
void AreaBody(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  // Size refuses what lies outside 0..1044: -1 and 1045 are both answered with 9986. The cast to
  // size_t below relies on that, as a negative size would turn into a huge one.
  const int32_t size = in.Size(0, kqbRequestMaxBookmark);
  const uint8_t fill = in.Byte(4);
  rq.Trace("  Size     %d", {size});
  const std::span<uint8_t> area = rq.Area(static_cast<size_t>(size));
  const TqbResult r = rq.Call([&](TqbHandlerEngine&) {
    // The half is rounded down: size 4 with fill 0x41 gives 41 41 00 00, and size 1 writes
    // nothing. The untouched rest is what shows whether the area came zero-filled.
    std::fill(area.begin(), area.begin() + static_cast<ptrdiff_t>(area.size() / 2), fill);
    return kqbResSuccess;
  });
  // The block is traced before the reply is set, so that the frame's error line stays the last
  // line of the trace.
  if (r == kqbResSuccess) rq.TraceBlock("  Data", area);
  rq.ReplyData(r, area);
}
// |count| areas, area i of 16 + i bytes filled with i + 1 (each must come
// zero-filled: 9999 otherwise), then one more area holding them all, which
// is the reply.
void ManyAreas(TqbRequest& rq) {
  const uint8_t count = rq.Reader().Byte(0);
  std::vector<std::span<uint8_t>> areas;
  size_t total = 0;
  for (uint8_t i = 0; i < count; ++i) {
    // Each area has a size of its own (16, 17, 18 and so on), so a mix-up of two areas shows in
    // the reply. Earlier areas are already filled when a later one is checked for zeros, which
    // catches storage shared between them.
    areas.push_back(rq.Area(16u + i));
    if (std::any_of(areas.back().begin(), areas.back().end(), [](uint8_t b) { return b != 0; })) {
      return rq.ReplyError(9999);
    }
    std::fill(areas.back().begin(), areas.back().end(), static_cast<uint8_t>(i + 1));
    total += areas.back().size();
  }
  // Taken while the other areas are still in use: their spans have to stay valid as more areas are
  // added, or the copy below reads the wrong bytes. With a count of 0 the total is 0 and the reply
  // carries no data.
  const std::span<uint8_t> all = rq.Area(total);
  size_t at = 0;
  for (std::span<uint8_t> area : areas) {
    std::copy(area.begin(), area.end(), all.begin() + static_cast<ptrdiff_t>(at));
    at += area.size();
  }
  rq.ReplyData(kqbResSuccess, all);
}
void Throws(TqbRequest& rq) {
  const uint8_t kind = rq.Reader().Byte(0);
  // Taken before the throw so that the request holds an area when the exception leaves the
  // operation.
  rq.Area(100);  // released by the frame
  rq.Call([&](TqbHandlerEngine&) -> TqbResult {
    if (kind == 0) throw std::bad_alloc();
    throw std::runtime_error("unexpected");
  });
  // The client must not see this success: the tests expect the code converted from the exception
  // instead.
  rq.ReplyError(kqbResSuccess);
}
// The engine is busy (10256) until the start of a transaction succeeds at
// the |retry_succeeds_at|-th try (0: never): a face that injects the code.
int retry_dispatches = 0;
// The counter is raised before it is compared, so the first try is 1 and a value of 0 can never
// match.
int retry_succeeds_at = 0;
// Replaces one operation of the face and leaves the others to the base. Fixtures that start a
// transaction on the engine directly bypass this class and get a real one.
class BusyEngine : public TqbHandlerEngineImpl {
 public:
  using TqbHandlerEngineImpl::TqbHandlerEngineImpl;
  TqbResult StartTransaction(uint32_t, bool, uint32_t& transaction_id) override {
    ++retry_dispatches;
    // Set on failure too, so an error reply that wrongly carried data would show these bytes. The
    // tests expect such a reply to be empty.
    transaction_id = 0xCAFE;
    return retry_dispatches == retry_succeeds_at ? kqbResSuccess : kqbResTransactionActive;
  }
};
// Sets a reply on each try, also when the engine is busy. Whether the reply goes out or the
// request waits for another try is decided by the frame from the row's retry code.
void Retried(TqbRequest& rq) {
  uint32_t transaction = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.StartTransaction(0, false, transaction); });
  rq.ReplyU32(r, transaction);
}
void StreamBody(TqbRequest& rq) {
  std::vector<TqbListedAlias> aliases;
  // The operation only fills the list; the stream is written from it after Call has returned. The
  // trace then shows the same bytes that the reply sends.
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) { return e.DatabaseAliasList(aliases); });
  qbWriteAliasList(aliases, rq.Stream());
  if (r == kqbResSuccess) rq.TraceBlock("  List", rq.Stream().Bytes());
  rq.ReplyStream(r);
}
void CompoundBody(TqbRequest& rq) {
  // The area is sized for exactly what follows: two entry heads and four bytes of data. Next hands
  // out an entry's data span and Close fills in its code and result, so each entry goes through
  // Next, the write and Close in that order.
  TqbCompoundArea compound(rq.Area(4 + 2 * kqbSubReplyHeadSize));
  const std::span<uint8_t> first = compound.Next(4);
  const TqbResult r = rq.Call([&](TqbHandlerEngine&) {
    platform::StoreU32LE(first.data(), 0x01020304);
    return kqbResSuccess;
  });
  // A refused call answers with a plain error, so this check has to come before the first entry is
  // closed; past this point the answer is a compound.
  if (rq.Refused()) return rq.ReplyError(r);
  compound.Close(kCompound, r);
  // The frame adds no error line to the trace of a compound reply, so the body traces one for each
  // entry itself.
  rq.Trace("  *ERROR*  %x", {r});
  compound.Next(0);
  compound.Close(qbrqGetBookmark, kqbResBookmarkMismatch);
  rq.Trace("  *ERROR*  %x", {kqbResBookmarkMismatch});
  rq.ReplyCompound(compound);
}
// Makes no check of its own: the row asks for rights 6 and the frame tests them first. The new
// session is a visible effect, so a test can count sessions to see whether the operation ran.
void NeedsRights(TqbRequest& rq) {
  uint32_t session = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.SessionAdd(rq.EngineClientId(), session); });
  rq.ReplyU32(r, session);
}
// The operation succeeds but no reply is set. The frame has to answer with the
// unexpected-exception code, since silence would leave the client waiting and a success would be
// false.
void NoReplySet(TqbRequest& rq) {
  rq.Call([](TqbHandlerEngine&) { return kqbResSuccess; });
}

// Each row gives the code, the trace name, the rights, the result that leads to a retry, the size
// of the layout, the body and the offsets of ids to check. The size has to cover every listed id:
// SetToCursor lists ids at 0 and 4 and so needs 8 bytes. A body that reads its data relies on that
// size having been checked.
constexpr TqbRequestRow kTestRows[] = {
    {kCloseDatabase, "CloseDatabase", 0, 0, 4, CloseDatabase, qbIdsAt(0)},
    {kCloseCursor, "CloseCursor", 0, 0, 4, CloseCursor, qbIdsAt(0)},
    {kCloseSession, "CloseSession", 0, 0, 4, CloseSession, qbIdsAt(0)},
    {kRollback, "Rollback", 0, 0, 4, Rollback, qbIdsAt(0)},
    {kRebuildStatus, "RebuildStatus", 0, 0, 4, RebuildStatus, qbIdsAt(0)},
    {kSetToCursor, "SetToCursor", 0, 0, 8, SetToCursor, qbIdsAt(0, 4)},
    {kArea, "Area", 0, 0, 5, AreaBody},
    {kThrows, "Throws", 0, 0, 1, Throws},
    {kRetried, "Retried", 0, kqbResTransactionActive, 0, Retried},
    {kStream, "Stream", 0, 0, 0, StreamBody},
    {kCompound, "Compound", 0, 0, 0, CompoundBody},
    {kNeedsRights, "NeedsRights", 6, 0, 0, NeedsRights},
    {kNoReplySet, "NoReplySet", 0, 0, 0, NoReplySet},
    {kManyAreas, "ManyAreas", 0, 0, 1, ManyAreas},
};

// Harnesses built from these options run on BusyEngine unless the caller replaces |make_face|.
// Acknowledgements are off by default; the test of a reply in several packets turns them on.
HarnessOptions WithTestRows(bool acks = false) {
  HarnessOptions options;
  options.acks = acks;
  options.extra_rows.push_back(kTestRows);
  options.make_face = [](TqbServerEngine& engine) { return std::make_unique<BusyEngine>(engine); };
  return options;
}

// Four bytes with the id at offset 0, which is the full layout of the rows that take a single id.
Bytes IdRequest(uint32_t id) {
  return RequestBuilder().Id(0, id).bytes();
}

// ---- The table ---------------------------------------------------------------------------

TEST(CommandTableTest, RowsAreSortedAndFoundByTheLowSixteenBitsOfTheCode) {
  ServerHarness h(WithTestRows());
  const std::span<const TqbRequestRow> rows = h.handler().Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.code < b.code; }));
  for (const TqbRequestRow& row : rows) {
    // Compares addresses, so the lookup has to return the handler's own row and not an equal one.
    ASSERT_EQ(h.handler().FindRow(row.code), &row);
    // Bits above the low sixteen are ignored: 0x30F07 finds the row of 0x0F07.
    EXPECT_EQ(h.handler().FindRow(row.code | 0x30000u), &row);
  }
  EXPECT_EQ(h.handler().FindRow(0x0F7F), nullptr);
  // Every other code of the sixteen bits finds nothing, at either end too.
  size_t found = 0;
  // Walks all 65536 codes. Since each hit has its own code and the hits number as many as the
  // rows, no row is a duplicate and none is out of reach.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const TqbRequestRow* row = h.handler().FindRow(code);
    if (row == nullptr) continue;
    ++found;
    EXPECT_EQ(row->code, code);
  }
  EXPECT_EQ(found, rows.size());
  EXPECT_EQ(h.handler().FindRow(0xFFFFFFFFu), h.handler().FindRow(0xFFFF));
  // The system's rows are requests of the protocol.
  for (auto family : qbRequestFamilies()) {
    // Goes through the system's families rather than the handler's rows, because those also hold
    // the test rows, whose codes are not in the protocol's list.
    for (const TqbRequestRow& row : family) {
      EXPECT_NE(std::find(kqbRequestCodes.begin(), kqbRequestCodes.end(), row.code),
                kqbRequestCodes.end())
          << row.log_name;
    }
  }
}

// Each table breaks one rule, so an accepted table points to the check that failed: a code taken
// by another family, a code used twice within one, an id outside the layout, no body, and no name.
TEST(CommandTableTest, ATableThatDoesNotHoldTogetherIsRefusedAtStart) {
  ServerHarness h;
  constexpr TqbRequestRow kSecondAttach[] = {{qbrqAttachServer, "Again", 0, 0, 0, NoReplySet}};
  constexpr TqbRequestRow kTwiceInOne[] = {{0x0F01, "A", 0, 0, 0, NoReplySet},
                                           {0x0F01, "B", 0, 0, 0, NoReplySet}};
  // An id at offset 4 ends at byte 8, but the row promises only 6, so reading it could run past a
  // request that passed the size check.
  constexpr TqbRequestRow kIdBeyondSize[] = {{0x0F01, "A", 0, 0, 6, NoReplySet, qbIdsAt(4)}};
  constexpr TqbRequestRow kNoBody[] = {{0x0F01, "A", 0, 0, 0, nullptr}};
  constexpr TqbRequestRow kNoName[] = {{0x0F01, "", 0, 0, 0, NoReplySet}};
  for (std::span<const TqbRequestRow> bad :
       {std::span<const TqbRequestRow>(kSecondAttach), std::span<const TqbRequestRow>(kTwiceInOne),
        std::span<const TqbRequestRow>(kIdBeyondSize), std::span<const TqbRequestRow>(kNoBody),
        std::span<const TqbRequestRow>(kNoName)}) {
    // Built anew for each bad table, so that an earlier one cannot be the cause of the exception.
    TqbServerCommandHandler::Families families = qbRequestFamilies();
    families.push_back(bad);
    EXPECT_THROW(TqbServerCommandHandler(h.face(), h.comms(), families), std::invalid_argument)
        << bad[0].log_name;
  }
}

// ---- Gates ---------------------------------------------------------------------------------

// Two attached clients: |owner_| holds a database, a cursor on a one-field
// table, a session, a running transaction and a finished rebuild status;
// |other_| holds only its own database.
class GateTest : public testing::Test {
 protected:
  // The objects are made on the engine itself and not by requests, so the fixture does not depend
  // on the gates it is there to test. Ids are stored per client for the ownership cases.
  void SetUp() override {
    owner_ = h_.Attach("owner");
    other_ = h_.Attach("other");
    TqbServerEngine& e = h_.engine();
    const std::string folder = h_.folder().path().string();
    ASSERT_EQ(e.DatabaseOpenNoAlias(Engine(owner_), folder, kqbOpenReadWrite, kqbShareShared, db_),
              kqbResSuccess);
    ASSERT_EQ(
        e.DatabaseOpenNoAlias(Engine(other_), folder, kqbOpenReadWrite, kqbShareShared, other_db_),
        kqbResSuccess);
    TqbServerDataDict dictionary(4096);
    dictionary.NameTable("t");
    dictionary.DefineField("Id", "", qbfldInt32, 0, 0, false);
    // Built once through the owner's database. The other client can open the same table because
    // both databases are opened shared on one folder.
    ASSERT_EQ(e.BuildTable(db_, false, dictionary, "t"), kqbResSuccess);
    ASSERT_EQ(e.OpenTable(db_, "t", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr, cursor_),
              kqbResSuccess);
    // The other client needs a cursor of its own for the case with two ids: the first id then
    // passes the owner check and only the second can cause the refusal.
    ASSERT_EQ(e.OpenTable(other_db_, "t", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                          other_cursor_),
              kqbResSuccess);
    ASSERT_EQ(e.SessionAdd(Engine(owner_), session_), kqbResSuccess);
    ASSERT_EQ(e.StartTransaction(db_, false, transaction_), kqbResSuccess);
    // Finished at once, so that the owner's first read of the status also uses it up.
    rebuild_ = e.AddRebuildStatus(Engine(owner_), 1);
    e.FinishRebuildStatus(rebuild_);
  }
  // Connections are numbered with unsigned ids, while the engine takes signed ones.
  static int32_t Engine(uint32_t client) { return static_cast<int32_t>(client); }

  // The next request of |client| is served as ever.
  void ExpectServed(uint32_t client) {
    // A harmless request sent after a refusal: it fails if the refused one is still at the head of
    // the queue or has damaged the client's state.
    const Reply next = h_.Request(client, qbrqCheckSecureComms);
    EXPECT_EQ(next.code, qbrqCheckSecureComms);
    EXPECT_EQ(next.error, kqbResSuccess);
    EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
  }

  ServerHarness h_{WithTestRows()};
  uint32_t owner_ = 0;
  uint32_t other_ = 0;
  uint32_t db_ = 0;
  uint32_t other_db_ = 0;
  uint32_t cursor_ = 0;
  uint32_t other_cursor_ = 0;
  uint32_t session_ = 0;
  uint32_t transaction_ = 0;
  TqbRebuildID rebuild_ = 0;
};

TEST_F(GateTest, AnotherClientsIdsAreRefusedBeforeAnyOperation) {
  struct Case {
    const char* what;
    uint16_t code;
    Bytes request;
  };
  // Apart from the last case, each request would close, end or use up the object if the gate let
  // it through, and the checks after the loop would then miss it.
  const std::vector<Case> cases = {
      {"database", kCloseDatabase, IdRequest(db_)},
      {"cursor", kCloseCursor, IdRequest(cursor_)},
      {"session", kCloseSession, IdRequest(session_)},
      {"transaction", kRollback, IdRequest(transaction_)},
      {"rebuild", kRebuildStatus, IdRequest(rebuild_)},
      {"second id", kSetToCursor, RequestBuilder().Id(0, other_cursor_).Id(4, cursor_).bytes()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = h_.Request(other_, k.code, k.request);
    EXPECT_EQ(reply.code, k.code);
    EXPECT_EQ(reply.error, kqbResInvalidHandle);
    EXPECT_TRUE(reply.data.empty());
    ExpectServed(other_);
  }
  // Nothing changed: every object is still the owner's.
  for (uint32_t id : {db_, cursor_, session_, transaction_, rebuild_}) {
    EXPECT_EQ(h_.face().ClientOfObject(id), Engine(owner_)) << id;
  }
  bool in_transaction = false;
  // The lookup of the transaction's owner is not the only proof: the database must still report a
  // running transaction after the refused rollback.
  EXPECT_EQ(h_.engine().DatabaseInTrans(db_, in_transaction), kqbResSuccess);
  EXPECT_TRUE(in_transaction);
  // The owner reads its finished status (once), and closes its own objects.
  EXPECT_EQ(h_.Request(owner_, kRebuildStatus, IdRequest(rebuild_)).data, Bytes{1});
  EXPECT_EQ(h_.Request(owner_, kRebuildStatus, IdRequest(rebuild_)).data, Bytes{0});
  EXPECT_EQ(h_.Request(owner_, kRollback, IdRequest(transaction_)).error, kqbResSuccess);
  EXPECT_EQ(h_.Request(owner_, kCloseCursor, IdRequest(cursor_)).error, kqbResSuccess);
  EXPECT_EQ(h_.Request(other_, kCloseCursor, IdRequest(other_cursor_)).error, kqbResSuccess);
  // An id that names nothing reaches the operation, which answers 9990.
  EXPECT_EQ(h_.Request(other_, kCloseCursor, IdRequest(cursor_)).error, kqbResInvalidHandle);
}

TEST_F(GateTest, AConnectionThatHasNotAttachedIsServedOnlyAttachAndDetach) {
  const uint32_t stranger = h_.Connect();
  // The second request names a database that is really open, so only the missing attachment can
  // stop it from being closed.
  for (uint32_t code : {uint32_t{qbrqCheckSecureComms}, uint32_t{kCloseDatabase}}) {
    const Reply reply = h_.Request(stranger, code, IdRequest(other_db_));
    EXPECT_EQ(reply.code, code);
    EXPECT_EQ(reply.error, kqbResInvalidHandle);
  }
  EXPECT_EQ(h_.face().ClientOfObject(other_db_), Engine(other_));  // still open
  EXPECT_EQ(h_.Request(stranger, qbrqDetachServer).error, kqbResSuccess);
  // This form of detach gets no answer at all, so it is sent without waiting and the replies are
  // then checked to be empty.
  h_.Send(stranger, qbrqDetachServerJustInCase);
  EXPECT_TRUE(h_.TakeReplies(stranger).empty());
  Bytes attach(kqbAttachRequestSize);
  // The same connection attaches after both detach requests, which shows that neither of them made
  // it unusable.
  qbStoreAttachRequest(attach.data(), {"late", ""});
  EXPECT_EQ(h_.Request(stranger, qbrqAttachServer, attach).error, kqbResSuccess);
  ExpectServed(stranger);
}

TEST_F(GateTest, MalformedRequestsAnswer9986AndCallNothing) {
  struct Case {
    const char* what;
    uint16_t code;
    Bytes request;
  };
  // The bad values sit next to the limit where there is one: 3 bytes for a layout of 4, 7 for 8, a
  // size of 1045 against 1044. In the wide name the length byte is overwritten with 32 although
  // the field holds 31 characters.
  const std::vector<Case> cases = {
      {"shorter than its layout", kCloseDatabase, Bytes{1, 2, 3}},
      {"second id cut off", kSetToCursor, Bytes(7, 0)},
      {"negative size", kArea, RequestBuilder().Int(0, -1).Byte(4, 0).bytes()},
      {"oversized", kArea, RequestBuilder().Int(0, 1045).Byte(4, 0).bytes()},
      {"wide attach name", qbrqAttachServer2,
       RequestBuilder(kqbAttachRequestSize).ShortStr(0, 31, "x").Byte(0, 32).bytes()},
      {"short attach", qbrqAttachServer, Bytes(63, 0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // An attach has to come from a connection that is not attached yet, so those cases get a fresh
    // one and the others use the owner.
    const uint32_t client =
        k.code == qbrqAttachServer2 || k.code == qbrqAttachServer ? h_.Connect() : owner_;
    const Reply reply = h_.Request(client, k.code, k.request);
    EXPECT_EQ(reply.code, k.code);
    EXPECT_EQ(reply.error, kqbResInvalidParameter);
    EXPECT_TRUE(reply.data.empty());
    if (client != owner_) {
      // A malformed attach must not leave a half-made client behind.
      EXPECT_FALSE(h_.face().IsAttached(Engine(client)));
    }
  }
  EXPECT_EQ(h_.face().ClientOfObject(db_), Engine(owner_));
  ExpectServed(owner_);
}

TEST_F(GateTest, AnUnknownCodeIsAnswered9986UnderItsOwnCode) {
  // The reply repeats the unknown code, so the sender can match it to its request although no row
  // exists for it.
  const Reply reply = h_.Request(owner_, 0x0F7F, Bytes(40, 1));
  EXPECT_EQ(reply.code, 0x0F7Fu);
  EXPECT_EQ(reply.error, kqbResInvalidParameter);
  EXPECT_TRUE(reply.data.empty());
  ExpectServed(owner_);
}

TEST_F(GateTest, AnExceptionIsAnsweredWithItsCodeAndItsRequestRemoved) {
  struct Case {
    uint8_t kind;
    TqbResult code;
  };
  // Running out of memory has a code of its own; another standard exception becomes the general
  // unexpected-exception code. The request after each one shows that the failed request has left
  // the queue.
  for (const Case& k : {Case{0, kqbResNoMemory}, Case{1, kqbResSrUnexpectedException}}) {
    const Reply reply = h_.Request(owner_, kThrows, Bytes{k.kind});
    EXPECT_EQ(reply.code, kThrows);
    EXPECT_EQ(reply.error, k.code);
    ExpectServed(owner_);
  }
  // A body that sets no reply never reads as success.
  EXPECT_EQ(h_.Request(owner_, kNoReplySet).error, kqbResSrUnexpectedException);
  // The exceptions left the engine lock free: a later operation runs.
  EXPECT_EQ(h_.engine().LockDepth(), 0);
  // Both are asked because the lock is re-entrant: a hold left on this thread would not block the
  // later close, so that close alone would not reveal it.
  EXPECT_FALSE(h_.engine().HeldByCurrentThread());
  EXPECT_EQ(h_.Request(owner_, kCloseCursor, IdRequest(cursor_)).error, kqbResSuccess);
  EXPECT_FALSE(h_.face().ClientOfObject(cursor_).has_value());
}

// ---- The request's hold ----------------------------------------------------------------------

// A face that notes, at each gate check and operation it is asked, whether
// the engine lock was held then and at what depth ("owner 1": the owner
// check within one hold); its hold fails once when told to.
class HoldWatchingEngine : public TqbHandlerEngineImpl {
 public:
  using TqbHandlerEngineImpl::TqbHandlerEngineImpl;

  // Counts the attempt before it can fail, and throws before the base takes the lock, so a failed
  // hold leaves nothing to release.
  void Lock() override {
    ++holds;
    if (fail_next_hold) {
      // Cleared before the throw, so the failure hits one request and the next hold goes through.
      fail_next_hold = false;
      throw std::bad_alloc();
    }
    TqbHandlerEngineImpl::Lock();
  }
  bool IsAttached(int32_t client_id) override {
    // Noted before the base is called, so the depth is the one the caller brought and not one
    // raised by a lock taken inside the base. The other overrides keep the same order.
    Note("attached");
    return TqbHandlerEngineImpl::IsAttached(client_id);
  }
  std::optional<int32_t> ClientOfObject(uint32_t id) override {
    Note("owner");
    return TqbHandlerEngineImpl::ClientOfObject(id);
  }
  TqbResult CheckClientRights(int32_t client_id, uint8_t rights) override {
    Note("rights");
    return TqbHandlerEngineImpl::CheckClientRights(client_id, rights);
  }
  TqbResult CursorClose(uint32_t cursor_id) override {
    Note("close");
    return TqbHandlerEngineImpl::CursorClose(cursor_id);
  }
  TqbResult SessionAdd(int32_t client_id, uint32_t& session_id) override {
    Note("add");
    return TqbHandlerEngineImpl::SessionAdd(client_id, session_id);
  }

  // The notes since the last take.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }

  // Never reset here, so a test compares it with a value taken just before its request.
  int holds = 0;
  bool fail_next_hold = false;

 private:
  // The text holds both facts: "owner 1" means this thread holds the lock once, "owner free 0"
  // that it does not hold it. A depth of 2 in a note would mean that the lock had been taken twice
  // on the way.
  void Note(const std::string& what) {
    notes_.push_back(what + (Engine().HeldByCurrentThread() ? " " : " free ") +
                     std::to_string(Engine().LockDepth()));
  }
  std::vector<std::string> notes_;
};

class RequestHoldTest : public testing::Test {
 protected:
  static HarnessOptions Options() {
    HarnessOptions options = WithTestRows();
    // Replaces the BusyEngine set by WithTestRows, so the tests of this fixture run on the
    // watching face alone.
    options.make_face = [](TqbServerEngine& engine) {
      return std::make_unique<HoldWatchingEngine>(engine);
    };
    return options;
  }
  void SetUp() override {
    owner_ = h_.Attach("owner");
    other_ = h_.Attach("other");
    TqbServerEngine& e = h_.engine();
    ASSERT_EQ(e.DatabaseOpenNoAlias(static_cast<int32_t>(owner_), h_.folder().path().string(),
                                    kqbOpenReadWrite, kqbShareShared, db_),
              kqbResSuccess);
    TqbServerDataDict dictionary(4096);
    dictionary.NameTable("t");
    dictionary.DefineField("Id", "", qbfldInt32, 0, 0, false);
    ASSERT_EQ(e.BuildTable(db_, false, dictionary, "t"), kqbResSuccess);
    ASSERT_EQ(e.OpenTable(db_, "t", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr, cursor_),
              kqbResSuccess);
    // Every packet the server sends notes whether the engine was held then.
    h_.protocol().on_send = [this] {
      // Installed after both clients have attached, so only packets sent by the tests' own
      // requests are judged. Sending under the hold would keep the engine locked while a packet
      // goes out.
      if (h_.engine().HeldByCurrentThread() || h_.engine().LockDepth() != 0) ++sends_under_hold_;
    };
    // Drops the notes left by the attaches; the tests compare complete lists of notes.
    face().TakeNotes();
  }
  // The cast holds because the options above make this face for the harness.
  HoldWatchingEngine& face() { return static_cast<HoldWatchingEngine&>(h_.face()); }
  // The engine lock is free (also on this thread, where it is re-entrant).
  void ExpectEngineFree() {
    EXPECT_EQ(h_.engine().LockDepth(), 0);
    EXPECT_FALSE(h_.engine().HeldByCurrentThread());
  }

  ServerHarness h_{Options()};
  uint32_t owner_ = 0;
  uint32_t other_ = 0;
  uint32_t db_ = 0;
  uint32_t cursor_ = 0;
  int sends_under_hold_ = 0;
};

TEST_F(RequestHoldTest, TheGatesAndTheBodyRunInOneHoldAndTheReplyGoesOutAfterIt) {
  using Notes = std::vector<std::string>;
  struct Case {
    const char* what;
    uint32_t client;
    uint16_t code;
    Bytes request;
    TqbResult error;
    Notes notes;  // every check and operation at depth 1: the hold alone
  };
  // The order matters: the refused close comes first and the owner's close last, as the cursor has
  // to exist for both. A row without rights leaves no "rights" note and a row without ids no
  // "owner" note.
  const std::vector<Case> cases = {
      {"another client's cursor", other_, kCloseCursor, IdRequest(cursor_), kqbResInvalidHandle,
       {"attached 1", "owner 1"}},
      {"rights, then the operation", owner_, kNeedsRights, {}, kqbResSuccess,
       {"attached 1", "rights 1", "add 1"}},
      {"own cursor", owner_, kCloseCursor, IdRequest(cursor_), kqbResSuccess,
       {"attached 1", "owner 1", "close 1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Together with the check after the request this pins exactly one hold. Two holds could show
    // the same notes, yet would let another thread change the owner between the check and the
    // operation.
    const int holds = face().holds;
    EXPECT_EQ(h_.Request(k.client, k.code, k.request).error, k.error);
    EXPECT_EQ(face().TakeNotes(), k.notes);
    EXPECT_EQ(face().holds, holds + 1);
    ExpectEngineFree();
  }
  EXPECT_EQ(sends_under_hold_, 0);
  // Outside a request the face's checks take the engine lock themselves.
  EXPECT_FALSE(h_.face().ClientOfObject(cursor_).has_value());  // closed by its owner only
  EXPECT_TRUE(h_.face().IsAttached(static_cast<int32_t>(owner_)));
  EXPECT_EQ(face().TakeNotes(), (Notes{"owner free 0", "attached free 0"}));
}

TEST_F(RequestHoldTest, AHoldThatCannotBeginAnswersItsCodeAndTheNextRequestIsServed) {
  face().fail_next_hold = true;
  const Reply refused = h_.Request(owner_, kCloseCursor, IdRequest(cursor_));
  EXPECT_EQ(refused.code, kCloseCursor);
  EXPECT_EQ(refused.error, kqbResNoMemory);
  EXPECT_TRUE(face().TakeNotes().empty());  // neither a gate nor the body ran
  ExpectEngineFree();
  EXPECT_EQ(h_.face().ClientOfObject(cursor_), static_cast<int32_t>(owner_));  // still open
  // The request leaves the queue even though it never got as far as its gates.
  EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
  EXPECT_EQ(h_.Request(owner_, kCloseCursor, IdRequest(cursor_)).error, kqbResSuccess);
  EXPECT_FALSE(h_.face().ClientOfObject(cursor_).has_value());
  ExpectEngineFree();
}

// ---- Rights ------------------------------------------------------------------------------

TEST(CommandRightsTest, ASecureServerChecksTheRowsRightsBeforeTheOperation) {
  ServerHarness h(WithTestRows());
  TqbServerConfiguration& config = h.engine().Configuration();
  config.GeneralInfo().secure = true;
  // The row asks for 6. The reader's 0x02 covers only part of it and is refused; the writer's 0x06
  // covers it all.
  ASSERT_TRUE(config.AddUser("reader", "", "", qbHashShortStr("r"), 0x02));
  ASSERT_TRUE(config.AddUser("writer", "", "", qbHashShortStr("w"), 0x06));
  const uint32_t reader = h.Attach("r", "reader");
  const uint32_t writer = h.Attach("w", "writer");
  // Counted after both clients have attached, so sessions added by attaching cannot blur the
  // comparison.
  const int32_t sessions = h.engine().Sessions().Count();
  const Reply refused = h.Request(reader, kNeedsRights);
  EXPECT_EQ(refused.error, kqbResNoRights);
  EXPECT_TRUE(refused.data.empty());
  EXPECT_EQ(h.engine().Sessions().Count(), sessions);
  const Reply granted = h.Request(writer, kNeedsRights);
  EXPECT_EQ(granted.error, kqbResSuccess);
  EXPECT_EQ(granted.data.size(), 4u);
  EXPECT_EQ(h.engine().Sessions().Count(), sessions + 1);
  // On an open server nobody is refused.
  config.GeneralInfo().secure = false;
  // The reader did not attach again: the setting is looked at when the request runs, not when the
  // client attaches.
  EXPECT_EQ(h.Request(reader, kNeedsRights).error, kqbResSuccess);
}

// ---- Replies -----------------------------------------------------------------------------

TEST(CommandReplyTest, ReplyAreasAreZeroFilledBeforeTheEngineWrites) {
  ServerHarness h(WithTestRows());
  const uint32_t c = h.Attach();
  // The first request leaves its pooled block full of 0xAA; the second gets
  // a block of the same size class and writes only half of it.
  Reply r = h.Request(c, kArea, RequestBuilder().Int(0, 200).Byte(4, 0xAA).bytes());
  Bytes half(200, 0);
  // The body writes 200 / 2 = 100 bytes, so the first hundred are 0xAA and the rest have to be
  // zero.
  std::fill(half.begin(), half.begin() + 100, 0xAA);
  EXPECT_EQ(r.data, half);
  r = h.Request(c, kArea, RequestBuilder().Int(0, 200).Byte(4, 0).bytes());
  EXPECT_EQ(r.data, Bytes(200, 0));
  // A size of 0 answers no data.
  r = h.Request(c, kArea, RequestBuilder().Int(0, 0).Byte(4, 1).bytes());
  EXPECT_EQ(r.error, kqbResSuccess);
  EXPECT_TRUE(r.data.empty());
}

// The handler keeps one area block between requests: whatever size follows
// whatever, a request's area comes zero-filled and its reply exact, also
// when the block it gets held more bytes of an earlier request.
TEST(CommandReplyTest, AKeptAreaBlockServesLargerAndSmallerAreasZeroFilled) {
  ServerHarness h(WithTestRows());
  const uint32_t c = h.Attach();
  // Steps with fill 0 follow steps that left bytes behind, such as 500 after 1044 with 0x22, so
  // leftovers would show in the reply. The sizes reach from 0 to the largest allowed, and the
  // smallest ones follow large ones.
  const struct {
    int32_t size;
    uint8_t fill;
  } steps[] = {{1000, 0x11}, {10, 0}, {1044, 0}, {1044, 0x22}, {500, 0}, {1, 0x33}, {1, 0},
               {0, 0x44}, {700, 0}, {1044, 0x55}, {200, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.size << " " << static_cast<int>(step.fill));
    const Reply r =
        h.Request(c, kArea, RequestBuilder().Int(0, step.size).Byte(4, step.fill).bytes());
    ASSERT_EQ(r.error, kqbResSuccess);
    Bytes expected(static_cast<size_t>(step.size), 0);
    // Mirrors the body's rounding: for size 1 the half is 0, so the fill 0x33 never appears in the
    // reply.
    std::fill(expected.begin(), expected.begin() + step.size / 2, step.fill);
    EXPECT_EQ(r.data, expected);
  }
  // Many areas in one request are each their own block, before and after.
  for (uint8_t count : {5, 1}) {
    // A count of 5 gives areas of 16 to 20 bytes, 90 in all. The count of 1 after it checks that
    // the kept block still serves a request that needs less.
    const Reply r = h.Request(c, kManyAreas, Bytes{count});
    ASSERT_EQ(r.error, kqbResSuccess);
    Bytes expected;
    for (uint8_t i = 0; i < count; ++i) expected.insert(expected.end(), 16u + i, i + 1);
    EXPECT_EQ(r.data, expected);
  }
}

// A request holds its first areas in place and any further ones apart: with
// fewer, as many and more areas than it holds in place, every area is its
// own zero-filled block, and each is counted.
TEST(CommandReplyTest, EveryAreaOfARequestIsItsOwnBlock) {
  ServerHarness h(WithTestRows());
  const uint32_t c = h.Attach();
  for (uint8_t count : {0, 1, 3, 4, 5, 9}) {
    SCOPED_TRACE(count);
    // The counter runs on over requests, so only the difference belongs to this one.
    const uint64_t before = h.handler().AreaBytesReserved();
    const Reply r = h.Request(c, kManyAreas, Bytes{count});
    ASSERT_EQ(r.error, kqbResSuccess);
    Bytes expected;
    for (uint8_t i = 0; i < count; ++i) expected.insert(expected.end(), 16u + i, i + 1);
    EXPECT_EQ(r.data, expected);
    // The bytes count twice, once in the single areas and once in the area that gathers them: a
    // count of 3 gives 16 + 17 + 18 = 51, so 102 are reserved.
    EXPECT_EQ(h.handler().AreaBytesReserved() - before, 2 * expected.size());
  }
}

TEST(CommandReplyTest, ACompoundReplyIsOneAreaOfEntriesUnderCode0xFF) {
  ServerHarness h(WithTestRows());
  const uint32_t c = h.Attach();
  const Reply reply = h.Request(c, kCompound);
  EXPECT_EQ(reply.code, qbcmCompoundReply);
  // The outer result is a success although the second entry failed; each entry carries its own
  // result, and a reader has to look at both.
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.data.size(), 4 + 2 * kqbSubReplyHeadSize);
  const std::vector<SubReply> entries = DecodeCompound(reply.data);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, kCompound);
  EXPECT_EQ(entries[0].error, kqbResSuccess);
  // The number 0x01020304 is stored with its lowest byte first.
  EXPECT_EQ(entries[0].data, (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(entries[1].code, qbrqGetBookmark);
  EXPECT_EQ(entries[1].error, kqbResBookmarkMismatch);
  EXPECT_TRUE(entries[1].data.empty());
}

TEST(CommandReplyTest, ACompoundEntryBeyondItsAreaIsRefused) {
  uint8_t bytes[20] = {};
  TqbCompoundArea compound(bytes);
  // Next returns only the data part; the entry's head comes on top and takes room from the same
  // area.
  EXPECT_EQ(compound.Next(8).size(), 8u);
  compound.Close(1, 0);
  EXPECT_THROW(compound.Next(1), std::out_of_range);
  // The refused call has to leave the finished entry as it was.
  EXPECT_EQ(compound.Entries().size(), 20u);
}

// ---- Retries ------------------------------------------------------------------------------

class RetryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both counters outlive a test, so they are zeroed before the harness gets its first request.
    retry_dispatches = 0;
    retry_succeeds_at = 0;
    client_ = h_.Attach();
  }
  ServerHarness h_{WithTestRows()};
  uint32_t client_ = 0;
};

TEST_F(RetryTest, ARetriedRequestSendsNothingUntilItsDeadline) {
  const uint32_t arrival = h_.clock().Now();
  h_.Send(client_, kRetried);
  EXPECT_EQ(retry_dispatches, 1);
  h_.RunFor(kqbRequestRetryPeriod - 1);
  EXPECT_TRUE(h_.TakeReplies(client_).empty());
  // One try on arrival and 99 more at 100, 200 and so on up to 9900 ms. The try at 10000 ms is the
  // 101st and last, and its error is what the client gets.
  EXPECT_EQ(retry_dispatches, 100);  // every 100 ms
  h_.RunFor(1);
  EXPECT_EQ(h_.clock().Now(), arrival + kqbRequestRetryPeriod);
  const std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResTransactionActive);
  // The body passed a transaction id along with the error, but an error reply carries no data.
  EXPECT_TRUE(replies[0].data.empty());
  EXPECT_EQ(retry_dispatches, 101);
  EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
}

TEST_F(RetryTest, ARetryThatSucceedsRepliesAtOnce) {
  // The tries come at 0, 100 and 200 ms, so the third falls inside the 250 ms that run below and
  // the answer does not wait for the deadline.
  retry_succeeds_at = 3;
  h_.Send(client_, kRetried);
  h_.RunFor(250);
  const std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResSuccess);
  // This is 0xCAFE as four bytes, lowest first.
  EXPECT_EQ(replies[0].data, (Bytes{0xFE, 0xCA, 0, 0}));
  EXPECT_EQ(retry_dispatches, 3);
}

TEST_F(RetryTest, ARequestWithoutARetryPeriodIsAnsweredAtOnce) {
  // The packet is built by hand so that the retry period in its header can be set to 0 before
  // delivery. With no time to wait, the first busy result is already the final one.
  Bytes packet = RequestPackets(kRetried, client_, {})[0];
  platform::StoreU16LE(packet.data() + kqbHdrRetryPeriod, 0);
  h_.protocol().Deliver(client_, packet);
  h_.Pump();
  const std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResTransactionActive);
  EXPECT_EQ(retry_dispatches, 1);
}

// ---- Multi-packet replies with acks -------------------------------------------------------------

TEST(CommandReplyTest, AStreamReplyOfManyPacketsWaitsForEachAck) {
  ServerHarness h(WithTestRows(true));
  const uint32_t c = h.Attach();
  // Twenty aliases make the list 20 * 252 = 5040 bytes long, which needs three packets.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        h.engine().DatabaseAddAlias("Alias" + std::to_string(i), "/tmp/qb" + std::to_string(i)),
        kqbResSuccess);
  }
  const Reply reply = h.Request(c, kStream);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.is_stream, 1);
  EXPECT_EQ(reply.data.size(), 20 * kqbAliasListRecSize);
  EXPECT_EQ(reply.packet_sizes.size(), 3u);
  // No acknowledgement may stay outstanding after the last packet.
  EXPECT_FALSE(h.comms().WaitingForAck());
}

// ---- Traces --------------------------------------------------------------------------------

TEST(CommandTraceTest, EachReplyShapeEndsItsTraceAsTheFrameSays) {
  retry_dispatches = 0;
  retry_succeeds_at = 0;
  ServerHarness h(WithTestRows());
  const uint32_t c = h.Attach();
  const std::string id = std::to_string(c);
  ASSERT_EQ(h.engine().DatabaseAddAlias("Cards", "/tmp/cards"), kqbResSuccess);

  // Data in an area: the body's lines, its block, the frame's last line.
  h.SetTrace(true);
  // Each SetTrace(true) starts a fresh log, so a comparison sees the lines of its own request and
  // nothing before them. Of the four bytes the body writes two, which is why the block ends in
  // zeros.
  h.Request(c, kArea, RequestBuilder().Int(0, 4).Byte(4, 0x41).bytes());
  EXPECT_EQ(h.folder().LogLines(),
            (std::vector<std::string>{
                "Area", "  ClientID " + id, "  Size     4", "  Data (Size: 4)",
                "41 41 00 00" + std::string(41, ' ') + "[AA..            ]", "  *ERROR*  0"}));

  // A stream: its block, then the frame's line.
  h.SetTrace(true);
  h.Request(c, kStream);
  std::vector<std::string> lines = h.folder().LogLines();
  // Three lines come before the block and one after it. The 252 bytes fill 15 rows of 16 and one
  // row of 12, so the log has 3 + 16 + 1 = 20 lines.
  ASSERT_EQ(lines.size(), 3u + 252 / 16 + 1 + 1);
  EXPECT_EQ(lines[0], "Stream");
  EXPECT_EQ(lines[2], "  List (Size: 252)");
  EXPECT_EQ(lines.back(), "  *ERROR*  0");

  // A compound reply: the body's line after each entry, none of the frame.
  h.SetTrace(true);
  h.Request(c, kCompound);
  // Results are traced in hexadecimal: 2725 is 10021, the mismatch code that the body gave its
  // second entry.
  EXPECT_EQ(h.folder().LogLines(), (std::vector<std::string>{"Compound", "  ClientID " + id,
                                                             "  *ERROR*  0", "  *ERROR*  2725"}));

  // An exception: the converted code ends the trace.
  h.SetTrace(true);
  h.Request(c, kThrows, Bytes{0});
  lines = h.folder().LogLines();
  // An assertion rather than an expectation, because front and back on an empty list are
  // undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Throws");
  EXPECT_EQ(lines.back(), "  *ERROR*  2501");

  // A retry: the retry line with the deadline, and no reply.
  h.SetTrace(true);
  // Taken before the request is sent, since the deadline counts from its arrival.
  const uint32_t deadline = h.clock().Now() + kqbRequestRetryPeriod;
  h.Send(c, kRetried);
  EXPECT_TRUE(h.TakeReplies(c).empty());
  // The clock is not moved after sending, so the log holds one try and one retry line; 2810 in
  // hexadecimal is 10256.
  EXPECT_EQ(h.folder().LogLines(), (std::vector<std::string>{"Retried", "  ClientID " + id,
                                                             "  *ERROR*  2810 -- retrying until " +
                                                                 std::to_string(deadline)}));
}

}  // namespace
}  // namespace qbtest
