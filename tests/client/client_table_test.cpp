// The client cursor against the embedded server: opens by name, properties
// and descriptors, close, clone, record counts and added indexes.
#include "client/client_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/base_session.h"
#include "comms/request_codes.h"
#include "comms/table_requests.h"
#include "foundation/exceptions.h"
#include "platform/byte_order.h"
#include "platform/headless_ui.h"
#include "tests/client/client_table_fixture.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// The base name an open request carried.
std::string OpenedName(const SentRequest& sent) {
  // The name travels as one length byte followed by its characters, so it is built from the
  // counted length and not from a terminator.
  const uint8_t length = sent.data.at(kqbOpenTableName);
  return std::string(reinterpret_cast<const char*>(sent.data.data() + kqbOpenTableName + 1),
                     length);
}

// ---- Opening by name ---------------------------------------------------------------------

TEST_F(ClientTableTest, OpenByNameSendsTheBaseNameOrRefusesAnotherFile) {
  // A database whose folder has a dot in its name, with the cards table and
  // one of 31 characters.
  UseDatabaseOn("lib.d");
  // The dot in the folder name matters for the path without an extension: a search for the last
  // dot over the whole path would take ".d/cards" for the extension of inside + "/cards".
  const fs::path folder = folder_.path() / "lib.d";
  // The longest base name that opens. The cases below add one more k to get 32 characters, which
  // are refused with and without the extension.
  const std::string long31(31, 'k');
  CreateCards();
  CreateCards((long31 + ".qbd").c_str());

  const std::string inside = folder.string();
  // The cases have three outcomes. The table opens; the client refuses the name itself and sends
  // nothing (sent_base null); or the client sends the base name and the server refuses it. The
  // last two can share a result code, as "cards.txt" and "two.dots.qbd" do, so sent_base is what
  // tells them apart.
  const struct {
    std::string name;
    TqbResult result;
    const char* sent_base;  // nil: nothing sent
  } cases[] = {
      {"cards", kqbResSuccess, "cards"},
      {"cards.qbd", kqbResSuccess, "cards"},
      {"cards.QBD", kqbResSuccess, "cards"},
      {"CARDS.Qbd", kqbResSuccess, "CARDS"},
      {"cards.txt", kqbResInvalidTableName, nullptr},
      {"cards.", kqbResInvalidTableName, nullptr},
      {inside + "/cards.qbd", kqbResSuccess, "cards"},
      {inside + "/cards", kqbResSuccess, "cards"},
      {inside + "\\cards.QBD", kqbResSuccess, "cards"},
      {folder_.path().string() + "/lib.d/../lib.d/cards.qbd", kqbResSuccess, "cards"},
      {folder_.path().string() + "/cards.qbd", kqbResInvalidTableName, nullptr},
      {"/tmp/cards.qbd", kqbResInvalidTableName, nullptr},
      {"sub/cards.qbd", kqbResInvalidTableName, nullptr},
      // Only the last dot starts the extension; the server takes no dot.
      {"two.dots.qbd", kqbResInvalidTableName, "two.dots"},
      {inside + "/two.dots.QBD", kqbResInvalidTableName, "two.dots"},
      {"two.dots", kqbResInvalidTableName, nullptr},
      {long31, kqbResSuccess, long31.c_str()},
      {long31 + ".qbd", kqbResSuccess, long31.c_str()},
      {long31 + "k", kqbResInvalidTableName, nullptr},
      {long31 + "k.qbd", kqbResInvalidTableName, nullptr},
      {"", kqbResInvalidTableName, nullptr},
      {"nothing.qbd", kqbResNoSuchTable, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor is built by hand rather than with the fixture's Open, because the failing cases
    // need a cursor object to question after the open was refused.
    auto* cursor = qbCreate<RecordingClientTable>(*db_, dbiREADWRITE, dbiOPENSHARED, uint16_t{0},
                                                  c.name.c_str(), &db_->Cursors());
    EXPECT_EQ(cursor->Open(), c.result);
    EXPECT_EQ(cursor->LastError(), c.result);
    // Checked apart from the result, since an invalid name may come from the client without a
    // request or from the server after one.
    if (c.sent_base == nullptr) {
      EXPECT_TRUE(cursor->Sent().empty());
    } else {
      // An assertion, not an expectation: the lines after it index the first request and must not
      // run when none was recorded.
      ASSERT_EQ(cursor->SentCodes(), std::vector<uint32_t>{qbrqOpenTable});
      EXPECT_EQ(cursor->Sent()[0].data.size(), kqbOpenTableSize);
      EXPECT_EQ(OpenedName(cursor->Sent()[0]), c.sent_base);
    }
    if (c.result == kqbResSuccess) {
      EXPECT_NE(cursor->ServerCursorId(), kqbNoServerId);
      EXPECT_EQ(cursor->PositionState(), kqbPosOpen);
      // The cursor keeps the name as the caller spelled it, with folder and extension, although
      // the request carried the bare base name.
      EXPECT_EQ(cursor->GetFullName(), c.name);
      EXPECT_EQ(cursor->Dictionary().FieldCount(), 3);
    } else {
      EXPECT_EQ(cursor->ServerCursorId(), kqbNoServerId);
      EXPECT_EQ(cursor->PositionState(), kqbPosClosed);
    }
    FreeCursor(cursor);
  }
}

// Lets the server answer properly and then damages the reply before the client reads it. Every
// kind of damage must end as a network error with the cursor closed, and the server must not be
// left holding a cursor the client has forgotten.
TEST_F(ClientTableTest, AnOpenReplyThatDoesNotReadLeavesNothingOpen) {
  CreateCards();
  // The reply is a 4-byte cursor id, the dictionary, then a 4-byte index number. Cutting to 3
  // bytes loses the id; cutting to 40 leaves the id and 36 bytes of dictionary; dropping 2 bytes
  // halves the index number. Index 3 is the first invalid one, as the table's three indexes are
  // numbered 0 to 2.
  const struct {
    const char* what;
    std::function<void(platform::MemoryStream&)> spoil;
    bool id_read;  // the server's cursor is closed again
  } cases[] = {
      {"no cursor id", [](platform::MemoryStream& s) { s.SetSize(3); }, false},
      {"a dictionary cut short", [](platform::MemoryStream& s) { s.SetSize(40); }, true},
      {"no index number", [](platform::MemoryStream& s) { s.SetSize(s.Size() - 2); }, true},
      {"an index number the dictionary lacks",
       [](platform::MemoryStream& s) { platform::StoreI32LE(s.Memory() + s.Size() - 4, 3); }, true},
      {"a damaged dictionary",
       [](platform::MemoryStream& s) { std::memset(s.Memory() + 4, 0x7F, 8); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* cursor = qbCreate<RecordingClientTable>(*db_, dbiREADWRITE, dbiOPENEXCL, uint16_t{0},
                                                  "cards", &db_->Cursors());
    // The hook sees other exchanges of this cursor too, so it tests the code and leaves the reply
    // to a following close alone.
    cursor->after_reply = [&](TqbExchange& exchange) {
      if (exchange.code == qbrqOpenTable) c.spoil(*exchange.reply_stream);
    };
    EXPECT_EQ(cursor->Open(), kqbResNetworkError);
    EXPECT_EQ(cursor->ServerCursorId(), kqbNoServerId);
    EXPECT_EQ(cursor->PositionState(), kqbPosClosed);
    // Once the id could be read, the server's cursor is known and has to be closed. Without an id
    // there is nothing to name in a close request, so the open stays the sole request.
    const std::vector<uint32_t> sent = c.id_read
                                           ? std::vector<uint32_t>{qbrqOpenTable, qbrqCursorClose}
                                           : std::vector<uint32_t>{qbrqOpenTable};
    EXPECT_EQ(cursor->SentCodes(), sent);
    FreeCursor(cursor);
  }
  EXPECT_EQ(db_->Cursors().Count(), 0);
}

// The open reply of a cursor whose server cursor is |reply|'s (its first 4
// bytes kept) on a table of one text field of |units| characters, on index
// 1, a composite index over that field: its key is |units| + 2 bytes long.
void ReplaceByWideKeyTable(platform::MemoryStream& reply, int32_t units) {
  // The field is given |units| characters and the index over it keys on |units| + 2 bytes, so a
  // caller wanting a key of a given length passes that length less 2.
  TqbDataDictionary wide(kqbClientDictBlockSize);
  wide.DefineField("Wide", "", qbfldZStr, units, 0, false);
  const int32_t fields[] = {0};
  wide.DefineCompositeIndex("ByWide", "", 0, fields, true, true, false);
  // Everything behind the id goes, then dictionary and index number are written in the order the
  // client reads them. The real id has to survive, because a client that refuses the reply closes
  // that very cursor on the server.
  reply.SetSize(4);
  reply.SetPosition(4);
  wide.WriteDictStream(reply);
  uint8_t index[4];
  platform::StoreI32LE(index, 1);
  reply.Write(index, sizeof index);
}

// A key longer than the cursor's key buffer would be copied past it (and
// past the range bounds and the callers' bookmarks sized from it).
TEST_F(ClientTableTest, AnOpenReplyWithAKeyBeyondTheKeyBufferLeavesNothingOpen) {
  CreateCards();
  // The two sides of the limit: 1022 characters make a key of 1024 bytes, which still fits, and
  // 1023 make one of 1025, which is a byte too long.
  for (const int32_t key_length : {1024, 1025}) {
    SCOPED_TRACE(key_length);
    auto* cursor = qbCreate<RecordingClientTable>(*db_, dbiREADWRITE, dbiOPENSHARED, uint16_t{0},
                                                  "cards", &db_->Cursors());
    cursor->after_reply = [&](TqbExchange& exchange) {
      if (exchange.code == qbrqOpenTable) {
        ReplaceByWideKeyTable(*exchange.reply_stream, key_length - 2);
      }
    };
    if (key_length <= 1024) {
      ASSERT_EQ(cursor->Open(), kqbResSuccess);
      CURProps props;
      ASSERT_EQ(cursor->GetCursorProps(props), kqbResSuccess);
      EXPECT_EQ(Value(props.iKeySize), key_length);
      // A bookmark is the key plus 20 bytes, so the widest key accepted here gives 1044.
      EXPECT_EQ(Value(props.iBookMarkSize), key_length + 20);
      EXPECT_EQ(cursor->SentCodes(), std::vector<uint32_t>{qbrqOpenTable});
    } else {
      EXPECT_EQ(cursor->Open(), kqbResNetworkError);
      EXPECT_EQ(cursor->ServerCursorId(), kqbNoServerId);
      EXPECT_EQ(cursor->PositionState(), kqbPosClosed);
      // The reply's dictionary had at least two indexes, since its index number 1 was a valid one.
      // A count of one shows that the refused dictionary was not left in the cursor.
      EXPECT_EQ(cursor->Dictionary().IndexCount(), 1);
      EXPECT_EQ(cursor->SentCodes(), (std::vector<uint32_t>{qbrqOpenTable, qbrqCursorClose}));
    }
    FreeCursor(cursor);
  }
}

// ---- Properties and descriptors ------------------------------------------------------------

TEST_F(ClientTableTest, PropertiesAndDescriptorsComeFromTheDictionaryWithoutARequest) {
  CreateCards();
  RecordingClientTable* cursor = Open("cards.qbd", dbiOPENEXCL, dbiREADONLY);
  ASSERT_NE(cursor, nullptr);
  // Counts replies at the session's engine, so it also notices requests that do not appear in the
  // cursor's own Sent list.
  ReplyCounter replies(*session_->CommsEngine());

  CURProps props;
  // Filled with a pattern so that a property the call fails to set shows up as garbage instead of
  // passing as zero.
  std::memset(&props, 0xAB, sizeof props);
  ASSERT_EQ(cursor->GetCursorProps(props), kqbResSuccess);
  EXPECT_STREQ(props.szName, "cards.qbd");
  EXPECT_EQ(Value(props.iFNameSize), 255);
  EXPECT_STREQ(props.szTableType, "QB");
  EXPECT_EQ(Value(props.iFields), 3);
  // Id 4, Title 21, Note 11; the null bitmap of one byte behind them.
  EXPECT_EQ(Value(props.iRecSize), 36);
  // The record buffer is the 36 bytes of field data plus the one byte of null bitmap; the callers'
  // record buffers need this larger size.
  EXPECT_EQ(Value(props.iRecBufSize), 37);
  EXPECT_EQ(Value(props.iKeySize), 4);
  EXPECT_EQ(Value(props.iIndexes), 3);
  EXPECT_EQ(Value(props.iValChecks), 1);
  EXPECT_EQ(Value(props.iRefIntChecks), 0);
  // The 4-byte key of the current index plus 20.
  EXPECT_EQ(Value(props.iBookMarkSize), 24);
  EXPECT_EQ(Value(props.bBookMarkStable), 1);
  EXPECT_EQ(Value(props.eOpenMode), dbiREADONLY);
  EXPECT_EQ(Value(props.eShareMode), dbiOPENEXCL);
  EXPECT_EQ(Value(props.bIndexed), 1);
  EXPECT_EQ(Value(props.iSeqNums), -1);
  EXPECT_EQ(Value(props.exltMode), xltFIELD);
  EXPECT_EQ(Value(props.bUniDirectional), 0);
  EXPECT_EQ(Value(props.eprvRights), 255);
  EXPECT_EQ(Value(props.iFilters), 0);
  EXPECT_EQ(Value(props.iBlockSize), 0);
  EXPECT_EQ(cursor->GetBookmarkSize(), 24u);
  EXPECT_EQ(cursor->GetRecordSize(), 37u);

  // Field descriptors, and the field cache the database filled with them.
  FLDDesc field{};
  uint16_t length = 0;
  uint16_t type = 0;
  // Field numbers count from 1 here, so 3 is Note. Its offset is the length of the fields before
  // it, 4 + 21 = 25.
  ASSERT_EQ(cursor->GetNativeDesc(3, length, type, field), kqbResSuccess);
  EXPECT_STREQ(field.szName, "Note");
  EXPECT_EQ(Value(field.iOffset), 25);
  EXPECT_EQ(length, 11);
  EXPECT_EQ(type, qbfldZStr);
  // The numbers just outside 1 to 3 are both refused; 0 has no special meaning for fields, unlike
  // for index descriptors.
  EXPECT_EQ(cursor->GetNativeDesc(0, length, type, field), kqbResOutOfRange);
  EXPECT_EQ(cursor->GetNativeDesc(4, length, type, field), kqbResOutOfRange);
  EXPECT_EQ(cursor->FieldCache().Count(), 3);

  // Index descriptors: 0 the current index, n index n - 1.
  IDXDesc index{};
  ASSERT_EQ(cursor->GetIndexDesc(0, index), kqbResSuccess);
  EXPECT_STREQ(index.szName, "Seq. Access Index");
  EXPECT_EQ(Value(index.bExpIdx), 1);
  EXPECT_EQ(Value(index.iKeyLen), 4);
  ASSERT_EQ(cursor->GetIndexDesc(1, index), kqbResSuccess);
  EXPECT_STREQ(index.szName, "Seq. Access Index");
  ASSERT_EQ(cursor->GetIndexDesc(3, index), kqbResSuccess);
  EXPECT_STREQ(index.szName, "ByIdNote");
  EXPECT_EQ(Value(index.iFldsInKey), 2);
  EXPECT_EQ(Value(index.aiKeyFld[1]), 3);
  // The pattern proves that a failed lookup clears the descriptor rather than leaving the caller's
  // old contents in it.
  std::memset(&index, 0xAB, sizeof index);
  EXPECT_EQ(cursor->GetIndexDesc(4, index), kqbResEndOfTable);
  EXPECT_EQ(Value(index.iIndexId), 0);
  EXPECT_EQ(index.szName[0], '\0');
  // The call takes no array length, so the caller must provide room for as many descriptors as the
  // table has indexes.
  IDXDesc all[3] = {};
  ASSERT_EQ(cursor->GetIndexDescs(all), kqbResSuccess);
  EXPECT_STREQ(all[0].szName, "Seq. Access Index");
  EXPECT_STREQ(all[1].szName, "ById");
  EXPECT_STREQ(all[2].szName, "ByIdNote");

  // Validity descriptors: the required Note only.
  VCHKDesc check{};
  // Validity descriptors are numbered from 1 among the fields that have a check, not by field:
  // number 1 describes field 3.
  ASSERT_EQ(cursor->GetVchkDesc(1, check), kqbResSuccess);
  EXPECT_EQ(Value(check.iFldNum), 3);
  EXPECT_EQ(Value(check.bRequired), 1);
  EXPECT_EQ(Value(check.bHasMinVal), 0);
  EXPECT_EQ(cursor->GetVchkDesc(2, check), kqbResObjectNotFound);
  EXPECT_EQ(Value(check.iFldNum), 0);
  EXPECT_EQ(cursor->GetVchkDesc(0, check), kqbResObjectNotFound);

  // A blank record: zeros, every null bit set.
  std::vector<uint8_t> record(37, 0x55);
  ASSERT_EQ(cursor->InitRecord(record.data()), kqbResSuccess);
  // The cursor remembers the address of the caller's buffer and not a copy of it, so the pointer
  // is of use just as long as that buffer lives.
  EXPECT_EQ(cursor->GetInitRecordBuffer(), record.data());
  for (int32_t i = 0; i < 3; ++i)
    EXPECT_TRUE(cursor->Dictionary().FieldValueIsNull(i, record.data()));
  // Compares the 36 bytes of field data alone. The 37th byte is the null bitmap, which is not zero
  // because its bits are set for the three fields.
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 36), std::vector<uint8_t>(36, 0));
  EXPECT_EQ(cursor->InitRecord(nullptr), kqbResInvalidParameter);

  // Ranges are the server's: the client lets every record through.
  EXPECT_EQ(cursor->CheckRecordInRange(record.data()), kqbResSuccess);
  // Closes the part of the test that must run from the client's own dictionary. It has to stand
  // before the index switch below.
  EXPECT_TRUE(cursor->Sent().empty());
  EXPECT_EQ(replies.All(), 0);

  // On another index the key and bookmark sizes follow it (ById: 4 + 1).
  ASSERT_EQ(cursor->SwitchToIndex("ById", nullptr, 0, false), kqbResSuccess);
  EXPECT_EQ(cursor->GetCurrentIndexNumber(), 1);
  ASSERT_EQ(cursor->GetCursorProps(props), kqbResSuccess);
  // The key grows from 4 to 5 bytes and the bookmark from 24 to 25, so buffers sized before a
  // switch of index may be too small after it.
  EXPECT_EQ(Value(props.iKeySize), 5);
  EXPECT_EQ(Value(props.iBookMarkSize), 25);
  ASSERT_EQ(cursor->GetIndexDesc(0, index), kqbResSuccess);
  EXPECT_STREQ(index.szName, "ById");
}

// While the base cursor lists every index, sequence number 0 names none:
// the index number below 0 finds nothing and touches nothing.
class ListingProbe : public RecordingClientTable {
 public:
  using RecordingClientTable::RecordingClientTable;
  // GetIndexDescs reaches this override while it collects the descriptors, which lets the probe
  // ask for number 0 in the middle of a listing. Testing for sequence 1 runs the probe once per
  // listing, and the normal answer is still returned so that the listing completes.
  TqbResult GetIndexDesc(uint16_t sequence, IDXDesc& desc) override {
    if (ListingIndexes() && sequence == 1) {
      IDXDesc probe;
      std::memset(&probe, 0xAB, sizeof probe);
      probe_result = RecordingClientTable::GetIndexDesc(0, probe);
      probe_cleared = probe.szName[0] == '\0' && probe.iKeyLen == 0;
    }
    return RecordingClientTable::GetIndexDesc(sequence, desc);
  }
  // Both fields start with the opposite of what the test expects, so a probe that was never
  // reached fails the test instead of passing it.
  TqbResult probe_result = kqbResSuccess;
  bool probe_cleared = false;
};

TEST_F(ClientTableTest, WhileListingIndexesSequenceZeroNamesNone) {
  CreateCards();
  auto* cursor = qbCreate<ListingProbe>(*db_, dbiREADWRITE, dbiOPENSHARED, uint16_t{0}, "cards",
                                        &db_->Cursors());
  ASSERT_EQ(cursor->Open(), kqbResSuccess);
  IDXDesc all[3] = {};
  ASSERT_EQ(cursor->GetIndexDescs(all), kqbResSuccess);
  EXPECT_EQ(cursor->probe_result, kqbResEndOfTable);
  EXPECT_TRUE(cursor->probe_cleared);
  // The special meaning ends with the listing: number 0 names the current index again.
  IDXDesc current{};
  EXPECT_EQ(cursor->GetIndexDesc(0, current), kqbResSuccess);
}

// ---- Close and clone ----------------------------------------------------------------------

TEST_F(ClientTableTest, ASecondCloseAnswersWithoutARequest) {
  CreateCards();
  RecordingClientTable* cursor = Open();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->Close(), kqbResSuccess);
  EXPECT_EQ(cursor->PositionState(), kqbPosClosed);
  EXPECT_EQ(cursor->ServerCursorId(), kqbNoServerId);
  // The first close gave up the server id, so the second is answered by the client. The single
  // close code recorded below confirms it.
  EXPECT_EQ(cursor->Close(), kqbResInvalidHandle);
  EXPECT_EQ(cursor->SentCodes(), std::vector<uint32_t>{qbrqCursorClose});
  // Any other request of a closed cursor is the server's to refuse.
  EXPECT_EQ(cursor->SetToBegin(), kqbResInvalidHandle);
  // The client sets its position state although the request failed. The state alone therefore does
  // not tell whether a server cursor exists; ServerCursorId does.
  EXPECT_EQ(cursor->PositionState(), kqbPosOpen);
  // It opens again.
  EXPECT_EQ(cursor->Open(), kqbResSuccess);
  EXPECT_NE(cursor->ServerCursorId(), kqbNoServerId);
  // Freed while open, it closes on the server.
  ReplyCounter replies(*session_->CommsEngine());
  FreeCursor(cursor);
  // Counted at the engine, because the cursor and its list of requests are gone by now.
  EXPECT_EQ(replies.Of(qbrqCursorClose), 1);
  EXPECT_EQ(db_->Cursors().Count(), 0);
}

TEST_F(ClientTableTest, ACloneStartsWhereItsSourceStands) {
  CreateCards();
  RecordingClientTable* source = Open("cards", dbiOPENSHARED, dbiREADWRITE, "ByIdNote");
  ASSERT_NE(source, nullptr);
  InsertCards(*source, 3);
  std::vector<uint8_t> record = RecordOf(*source);
  // Two steps from the beginning put the source on the second of three cards, a place that a clone
  // merely opened afresh would not share.
  ASSERT_EQ(source->SetToBegin(), kqbResSuccess);
  ASSERT_EQ(source->GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
  ASSERT_EQ(source->GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
  ASSERT_EQ(IdOf(record), 2);

  TBaseTable* made = nullptr;
  ASSERT_EQ(source->Clone(false, made), kqbResSuccess);
  TQBClientTable* clone = qbAsClientTable(made);
  ASSERT_NE(clone, nullptr);
  // The clone joins the same cursor collection as its source, directly behind it at position 0.
  EXPECT_EQ(db_->Cursors().IndexOf(clone), 1);
  EXPECT_NE(clone->ServerCursorId(), source->ServerCursorId());
  EXPECT_EQ(clone->PositionState(), kqbPosOnRecord);
  // ByIdNote, the index the source was opened on, and not the default index 0.
  EXPECT_EQ(clone->GetCurrentIndexNumber(), 2);
  EXPECT_EQ(clone->Dictionary().IndexCount(), 3);
  EXPECT_EQ(clone->GetFullName(), "cards");
  EXPECT_EQ(clone->OpenMode(), dbiREADWRITE);
  EXPECT_EQ(clone->ShareMode(), dbiOPENSHARED);
  EXPECT_EQ(clone->GetBookmarkSize(), source->GetBookmarkSize());
  // On the server it stands on the source's record.
  std::vector<uint8_t> at_source(source->GetBookmarkSize());
  std::vector<uint8_t> at_clone(clone->GetBookmarkSize());
  ASSERT_EQ(source->GetBookmark(at_source.data()), kqbResSuccess);
  ASSERT_EQ(clone->GetBookmark(at_clone.data()), kqbResSuccess);
  // Starts at a value that is not a valid "equal", so the 0 below must come from the comparison.
  int32_t order = 9;
  ASSERT_EQ(source->CompareBookmarks(at_source.data(), at_clone.data(), order), kqbResSuccess);
  EXPECT_EQ(order, 0);
  // It writes: a read-write clone of a read-write cursor.
  EXPECT_EQ(InsertCard(*db_, *clone, 10), kqbResSuccess);
  FreeCursor(clone);
  // Asked for read-only, it is read-only.
  ASSERT_EQ(source->Clone(true, made), kqbResSuccess);
  EXPECT_EQ(made->OpenMode(), dbiREADONLY);
  EXPECT_EQ(InsertCard(*db_, *qbAsClientTable(made), 11), kqbResReadOnlyTable);
  FreeCursor(made);
}

TEST_F(ClientTableTest, ACloneOfAReadOnlyCursorIsReadOnlyWhateverTheFlag) {
  CreateCards();
  RecordingClientTable* source = Open("cards", dbiOPENSHARED, dbiREADONLY);
  ASSERT_NE(source, nullptr);
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    // Drops the requests of the previous round, so that the first one recorded is this round's
    // clone.
    source->Forget();
    TBaseTable* made = nullptr;
    ASSERT_EQ(source->Clone(flag, made), kqbResSuccess);
    ASSERT_EQ(source->SentCodes(), std::vector<uint32_t>{qbrqCursorClone});
    EXPECT_EQ(source->Sent()[0].data.at(4), 0);  // the open byte: read-only
    EXPECT_EQ(made->OpenMode(), dbiREADONLY);
    EXPECT_EQ(InsertCard(*db_, *qbAsClientTable(made), 1), kqbResReadOnlyTable);
    FreeCursor(made);
  }
  // A clone the server refuses leaves nothing behind.
  ASSERT_EQ(source->Close(), kqbResSuccess);
  // A non-null value that is not dereferenced; the refused clone has to overwrite it with null so
  // the caller cannot use a stale pointer.
  TBaseTable* made = reinterpret_cast<TBaseTable*>(&made);
  EXPECT_EQ(source->Clone(false, made), kqbResInvalidHandle);
  EXPECT_EQ(made, nullptr);
  // The closed source is still in the collection, and the refused clone did not add to it.
  EXPECT_EQ(db_->Cursors().Count(), 1);
}

// ---- Counting ------------------------------------------------------------------------------

// Refuses the card of Id 2.
int16_t NotTwo(uint32_t, uint8_t* record, uint32_t) {
  // The Id is the first field, so it is read from the start of the record. Returning 0 drops the
  // record and 1 lets it through.
  return platform::LoadI32LE(record) == 2 ? 0 : 1;
}

TEST_F(ClientTableTest, TheServerCountsUnlessAFilterIsActive) {
  CreateCards();
  RecordingClientTable* cursor = Open();
  ASSERT_NE(cursor, nullptr);
  InsertCards(*cursor, 3);
  uint32_t count = 0;
  ASSERT_EQ(cursor->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(cursor->SentCodes(), std::vector<uint32_t>{qbrqGetTableRecCount});

  hDBIFilter filter{};
  // Adding a filter does not switch it on; that takes ActivateFilter with the handle received
  // here.
  ASSERT_EQ(cursor->AddFilter(0, 0, false, nullptr, NotTwo, filter), kqbResSuccess);
  ASSERT_EQ(cursor->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 3u);  // an inactive filter counts nothing
  ASSERT_EQ(cursor->ActivateFilter(filter), kqbResSuccess);
  cursor->Forget();
  ASSERT_EQ(cursor->GetRecordCount(count), kqbResSuccess);
  EXPECT_EQ(count, 2u);
  // With an active filter the server's count would be wrong, as the filter is a function in the
  // client. The records have to be read and tested one by one, which leaves 1 and 3.
  for (const uint32_t code : cursor->SentCodes()) EXPECT_NE(code, qbrqGetTableRecCount);
  // CountRecords asks for the unfiltered number, so it still gives 3 while GetRecordCount gives 2.
  EXPECT_EQ(cursor->CountRecords(count), kqbResSuccess);
  EXPECT_EQ(count, 3u);
}

// A filtered count walks through the table, so it must put the cursor back. The position state
// could match by chance, so the test also makes a move afterwards and looks at which record it
// gives.
TEST_F(ClientTableTest, AFilteredCountLeavesTheCursorWhereItWas) {
  CreateCards();
  RecordingClientTable* cursor = Open();
  ASSERT_NE(cursor, nullptr);
  InsertCards(*cursor, 3);
  hDBIFilter filter{};
  ASSERT_EQ(cursor->AddFilter(0, 0, false, nullptr, NotTwo, filter), kqbResSuccess);
  ASSERT_EQ(cursor->ActivateFilter(filter), kqbResSuccess);
  std::vector<uint8_t> record = RecordOf(*cursor);
  // The filter leaves cards 1 and 3. On card 1 the next is 3 and nothing comes before; on card 3
  // nothing follows and the prior is 1. A cursor just opened has no place yet, so a first step
  // back gives the last card, 3, whereas after a set to begin it finds the beginning.
  const struct {
    const char* where;
    int steps;      // GetNextRecord calls after the set to begin (-1: just opened)
    int32_t next;   // the Id the next GetNextRecord gives (0: end of table)
    int32_t prior;  // the Id a GetPriorRecord from there gives (0: beginning)
  } cases[] = {
      {"just opened", -1, 1, 3},
      {"before the first record", 0, 1, 0},
      {"on the first record", 1, 3, 0},
      {"on the last record", 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Each direction gets its own run, since the first move would change the place the second
    // starts from.
    for (const bool prior : {false, true}) {
      // Closing and opening again restores the just-opened state. The active filter survives it,
      // as the count of 2 below shows.
      ASSERT_EQ(cursor->Close(), kqbResSuccess);
      ASSERT_EQ(cursor->Open(), kqbResSuccess);
      if (c.steps >= 0) {
        ASSERT_EQ(cursor->SetToBegin(), kqbResSuccess);
      }
      for (int i = 0; i < c.steps; ++i) {
        ASSERT_EQ(cursor->GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
      }
      const TqbPositionState state = cursor->PositionState();
      uint32_t count = 0;
      ASSERT_EQ(cursor->GetRecordCount(count), kqbResSuccess);
      EXPECT_EQ(count, 2u);
      EXPECT_EQ(cursor->PositionState(), state);
      const int32_t expected = prior ? c.prior : c.next;
      const TqbResult moved = prior ? cursor->GetPriorRecord(dbiNOLOCK, record.data(), nullptr)
                                    : cursor->GetNextRecord(dbiNOLOCK, record.data(), nullptr);
      if (expected == 0) {
        EXPECT_EQ(moved, prior ? kqbResBeginOfTable : kqbResEndOfTable);
      } else {
        ASSERT_EQ(moved, kqbResSuccess);
        EXPECT_EQ(IdOf(record), expected);
      }
    }
  }
}

// ---- Added indexes --------------------------------------------------------------------------

IDXDesc NoteIndex(const char* name, bool unique) {
  // Starts zeroed, so whatever is not set here is off or empty. Key fields are numbered from 1,
  // which makes 3 the Note field.
  IDXDesc desc{};
  std::strcpy(desc.szName, name);
  desc.iFldsInKey = 1;
  desc.aiKeyFld[0] = 3;
  desc.bUnique = unique ? 1 : 0;
  return desc;
}

TEST_F(ClientTableTest, AddIndexFollowsTheRebuildToItsEnd) {
  CreateCards();
  RecordingClientTable* cursor = Open("cards", dbiOPENEXCL);
  ASSERT_NE(cursor, nullptr);
  InsertCards(*cursor, 3, {"b", "c", "a"});
  // Drops calls made during the setup, so that the two counted below belong to AddIndex.
  ui_.Clear();
  ReplyCounter replies(*session_->CommsEngine());
  ASSERT_EQ(cursor->AddIndex(NoteIndex("ByNote", true)), kqbResSuccess);
  // The busy cursor showed while it ran.
  ASSERT_EQ(ui_.calls().size(), 2u);
  EXPECT_EQ(ui_.calls()[0].type, platform::HeadlessUi::Call::Type::kBusyCursor);
  EXPECT_TRUE(ui_.calls()[0].busy);
  EXPECT_FALSE(ui_.calls()[1].busy);
  EXPECT_FALSE(ui_.Busy());
  // One add, status queries until the end, one fetch of the new dictionary.
  ASSERT_EQ(cursor->SentCodes(), std::vector<uint32_t>{qbrqAddIndex});
  EXPECT_EQ(cursor->Sent().front().data.size(), kqbAddIndexSize);
  // How many status queries are needed depends on how long the build takes, so just a minimum is
  // checked.
  EXPECT_GE(replies.Of(qbrqGetRebuildStatus), 1);
  EXPECT_EQ(replies.Of(qbrqGetTableDictionary), 1);
  EXPECT_EQ(cursor->Dictionary().IndexCount(), 4);
  // The new index is added behind the existing numbers 0 to 2.
  EXPECT_EQ(cursor->Dictionary().FindIndexNumber("ByNote"), 3);
  EXPECT_FALSE(cursor->Dictionary().IndexKeepsDuplicates(3));

  // The new index orders the table.
  ASSERT_EQ(cursor->SwitchToIndex("ByNote", nullptr, 0, false), kqbResSuccess);
  std::vector<uint8_t> record = RecordOf(*cursor);
  std::vector<int32_t> ids;
  while (cursor->GetNextRecord(dbiNOLOCK, record.data(), nullptr) == kqbResSuccess) {
    ids.push_back(IdOf(record));
  }
  // The notes b, c and a belong to cards 1, 2 and 3, so in the order a, b, c the Ids are 3, 1, 2.
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 1, 2}));
}

TEST_F(ClientTableTest, AUniqueIndexOverDuplicateKeysAnswersTheBuildsFailure) {
  CreateCards();
  RecordingClientTable* cursor = Open("cards", dbiOPENEXCL);
  ASSERT_NE(cursor, nullptr);
  // Cards 1 and 3 share the note "a", which a unique index cannot hold.
  InsertCards(*cursor, 3, {"a", "b", "a"});
  const TqbResult result = cursor->AddIndex(NoteIndex("UniqueNote", true));
  EXPECT_EQ(result, kqbResKeyViolation);
  EXPECT_EQ(cursor->LastError(), kqbResKeyViolation);
  EXPECT_FALSE(ui_.Busy());
  // The cursor's dictionary is the server's again, whatever the build left.
  platform::MemoryStream stream;
  ASSERT_EQ(db_->GetDictionary("cards", stream, true), kqbResSuccess);
  TqbDataDictionary server(kqbClientDictBlockSize);
  // Writing left the position at the end of the data, so the stream is rewound before it is read.
  stream.SetPosition(0);
  server.ReadDictStream(stream);
  // Compared with a fresh copy from the server rather than a fixed number, since the test leaves
  // open whether the failed index remains listed.
  EXPECT_EQ(cursor->Dictionary().IndexCount(), server.IndexCount());
  // With duplicates allowed the same keys build.
  EXPECT_EQ(cursor->AddIndex(NoteIndex("AnyNote", false)), kqbResSuccess);
  // At least 3 for the same reason: a leftover of the failed index would push this one further
  // back.
  EXPECT_GE(cursor->Dictionary().FindIndexNumber("AnyNote"), 3);
}

TEST_F(ClientTableTest, AddIndexRefusalsEndBeforeAnyRebuild) {
  CreateCards();
  RecordingClientTable* shared = Open("cards");
  ASSERT_NE(shared, nullptr);
  // Shared, the server refuses to add: no status is asked for.
  EXPECT_EQ(shared->AddIndex(NoteIndex("ByNote", false)), kqbResNeedExclusive);
  EXPECT_EQ(shared->SentCodes(), std::vector<uint32_t>{qbrqAddIndex});
  // A key of no field, or of more than 16: nothing sent.
  shared->Forget();
  IDXDesc empty = NoteIndex("Empty", false);
  // The field count is checked before anything is sent, so the refusal is for the descriptor even
  // though this shared cursor could not add an index anyway. 17 is the first count above the
  // limit.
  empty.iFldsInKey = 0;
  EXPECT_EQ(shared->AddIndex(empty), kqbResInvalidIndexDesc);
  empty.iFldsInKey = 17;
  EXPECT_EQ(shared->AddIndex(empty), kqbResInvalidIndexDesc);
  EXPECT_TRUE(shared->Sent().empty());
  EXPECT_FALSE(ui_.Busy());
  EXPECT_EQ(shared->Dictionary().IndexCount(), 3);
}

TEST_F(ClientTableTest, RebuildStatusAndAddIndexRequestOnlyForClientObjects) {
  CreateCards();
  RecordingClientTable* cursor = Open();
  ASSERT_NE(cursor, nullptr);
  bool finished = false;
  TqbRebuildStatusBytes status;
  // The pattern shows that the status bytes are filled in even when the answer is made up without
  // asking the server.
  status.fill(0x55);
  // Id -1: finished at once, nothing sent.
  ReplyCounter replies(*session_->CommsEngine());
  EXPECT_EQ(qbGetRebuildStatus(session_, kqbNoServerId, finished, status), kqbResSuccess);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status[kqbRebuildStatusFinished], 1);
  EXPECT_EQ(platform::LoadI32LE(&status[kqbRebuildStatusResult]), 0);
  EXPECT_EQ(replies.All(), 0);
  // An id the server does not know (or no longer): finished.
  status.fill(0x55);
  finished = false;
  EXPECT_EQ(qbGetRebuildStatus(session_, 12345, finished, status), kqbResSuccess);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status[kqbRebuildStatusFinished], 1);
  EXPECT_EQ(status[kqbRebuildStatusRecordsRead], 0);
  EXPECT_EQ(replies.Of(qbrqGetRebuildStatus), 1);
  replies.Reset();
  // A missing session is answered with a result code, while a session of the wrong class, as
  // below, raises an exception.
  EXPECT_EQ(qbGetRebuildStatus(nullptr, 1, finished, status), kqbResInvalidHandle);
  // A collection of its own keeps the plain session apart from the fixture's sessions, and frees
  // it at the end.
  TGraniteCollection others;
  auto* base = qbCreate<TBaseSession>(nullptr, &others, "base", nullptr);
  EXPECT_THROW(qbGetRebuildStatus(base, 1, finished, status), EqbClientException);
  others.FreeAllItems();

  // An arbitrary start value; the check below shows that refused requests leave the caller's
  // rebuild id untouched.
  uint32_t rebuild = 7;
  TqbIndexDescRec desc;
  // The descriptor has a name and one field, so that the refusals below are due to the cursor.
  desc.name = "X";
  desc.field_count = 1;
  EXPECT_EQ(qbAddIndexRequest(nullptr, desc, rebuild), kqbResInvalidHandle);
  auto* plain = qbCreate<TBaseTable>(db_, &db_->Cursors(), "cards", dbiREADWRITE, dbiOPENEXCL);
  EXPECT_EQ(qbAddIndexRequest(plain, desc, rebuild), kqbResInvalidHandle);
  // The refusal is also recorded on the cursor, which a null cursor cannot do.
  EXPECT_EQ(plain->LastError(), kqbResInvalidHandle);
  EXPECT_EQ(rebuild, 7u);
  // The counter was reset after the unknown id, so zero covers all the refused calls since then.
  EXPECT_EQ(replies.All(), 0);
  FreeCursor(plain);
}

}  // namespace
}  // namespace qbtest
