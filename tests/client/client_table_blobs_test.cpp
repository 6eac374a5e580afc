// The client cursor's BLOB fields against the embedded server: the requests
// of each call and those it spares (null fields, a second write, the text
// memo kept in the record), reads past the end, the free that nulls the
// field and modifies the record, fields that are no BLOB, caller sizes that
// pass the largest message or name places beyond any BLOB, and read replies
// whose count does not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/client_table.h"
#include "client/dbi.h"
#include "client/handle_objects.h"
#include "comms/blob_requests.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "server/storage/blob_storage.h"
#include "tests/client/client_table_fixture.h"

namespace qbtest {
namespace {

using Codes = std::vector<uint32_t>;

// The fields of the table "memos".
constexpr uint16_t kId = 1;
constexpr uint16_t kMemo = 2;    // BLOB memo (19)
constexpr uint16_t kBinary = 3;  // BLOB binary (18)
constexpr uint16_t kText = 4;    // a text of 9000 characters (48), described as a memo
constexpr uint16_t kCount = 5;   // INT32
constexpr uint32_t kTextChars = 9000;

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

class ClientTableBlobsTest : public ClientTableTest {
 protected:
  void SetUp() override {
    ClientTableTest::SetUp();
    // Blocks that hold a record of more than 9000 bytes.
    TqbDataDictionary dictionary(16384);
    dictionary.DefineField("Id", "", qbfldInt32, 0, 0, false);
    dictionary.DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
    dictionary.DefineField("Binary", "", qbfldBlobBinary, 0, 0, false);
    dictionary.DefineField("Text", "", qbfldZStr, kTextChars, 0, false);
    dictionary.DefineField("Count", "", qbfldInt32, 0, 0, false);
    ASSERT_EQ(qbBuildTable(db_, false, "memos", dictionary), kqbResSuccess);
    cursor_ = Open("memos");
    ASSERT_NE(cursor_, nullptr);
    record_ = RecordOf(*cursor_);
    for (int32_t id = 1; id <= 2; ++id) {
      ASSERT_EQ(cursor_->InitRecord(record_.data()), kqbResSuccess);
      ASSERT_EQ(cursor_->PutFieldByNumber(kId, record_.data(), &id), kqbResSuccess);
      ASSERT_EQ(cursor_->InsertRecord(dbiNOLOCK, record_.data()), kqbResSuccess);
    }
    // On card 1, locked as the utility's edit locks it.
    ASSERT_EQ(cursor_->SetToBegin(), kqbResSuccess);
    ASSERT_EQ(cursor_->GetNextRecord(dbiWRITELOCK, record_.data(), nullptr), kqbResSuccess);
    ASSERT_EQ(IdOf(record_), 1);
    cursor_->Forget();
  }
  bool IsNull(const std::vector<uint8_t>& record, uint16_t field) const {
    return cursor_->Dictionary().FieldValueIsNull(field - 1, record.data());
  }
  uint32_t NumberIn(const std::vector<uint8_t>& record, uint16_t field) const {
    return platform::LoadU32LE(record.data() + cursor_->Dictionary().OffsetOfField(field - 1));
  }
  // Card 1 as the table holds it, read by a cursor of its own (|reader|,
  // opened once).
  std::vector<uint8_t> StoredCard() {
    if (reader_ == nullptr) reader_ = Open("memos");
    std::vector<uint8_t> record = RecordOf(*reader_);
    EXPECT_EQ(reader_->SetToBegin(), kqbResSuccess);
    EXPECT_EQ(reader_->GetNextRecord(dbiNOLOCK, record.data(), nullptr), kqbResSuccess);
    return record;
  }
  // The whole contents of BLOB field |field| of |record| through |cursor|.
  static std::string ReadAll(RecordingClientTable& cursor, std::vector<uint8_t>& record,
                             uint16_t field) {
    uint32_t size = 0;
    EXPECT_EQ(cursor.GetBlobSize(record.data(), field, size), kqbResSuccess);
    std::string text(size, '\0');
    uint32_t read = 0;
    EXPECT_EQ(cursor.GetBlob(record.data(), field, 0, size, reinterpret_cast<uint8_t*>(text.data()),
                             read),
              kqbResSuccess);
    EXPECT_EQ(read, size);
    return text;
  }

  RecordingClientTable* cursor_ = nullptr;
  RecordingClientTable* reader_ = nullptr;
  std::vector<uint8_t> record_;
};

TEST_F(ClientTableBlobsTest, ANullMemoIsServedWithoutARequest) {
  ReplyCounter replies(*session_->CommsEngine());
  uint32_t size = 7;
  EXPECT_EQ(cursor_->OpenBlob(record_.data(), kMemo, dbiREADONLY), kqbResSuccess);
  EXPECT_EQ(cursor_->GetBlobSize(record_.data(), kMemo, size), kqbResSuccess);
  EXPECT_EQ(size, 0u);
  uint8_t buffer[8] = {};
  uint32_t read = 7;
  EXPECT_EQ(cursor_->GetBlob(record_.data(), kMemo, 0, sizeof buffer, buffer, read), kqbResSuccess);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(cursor_->TruncateBlob(record_.data(), kMemo, 0), kqbResSuccess);
  EXPECT_EQ(cursor_->TruncateBlob(record_.data(), kMemo, 5), kqbResInvalidBLOBOffset);
  EXPECT_EQ(cursor_->FreeBlob(record_.data(), kMemo), kqbResSuccess);
  EXPECT_TRUE(cursor_->Sent().empty());
  EXPECT_EQ(replies.All(), 0);
  EXPECT_TRUE(IsNull(record_, kMemo));
}

TEST_F(ClientTableBlobsTest, WritesIntoANullMemoCreateOneBlobThatTheModifyStores) {
  const std::string first = "hello";
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 5, Bytes(first)), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), (Codes{qbrqCreateBLOB, qbrqWriteBLOB}));
  EXPECT_EQ(cursor_->Sent()[0].data.size(), kqbBlobCursorSize);
  EXPECT_FALSE(IsNull(record_, kMemo));
  const uint32_t number = NumberIn(record_, kMemo);
  EXPECT_NE(number, 0u);
  const SentRequest& write = cursor_->Sent()[1];
  ASSERT_EQ(write.data.size(), kqbWriteBlobFixedSize + 5);
  EXPECT_EQ(platform::LoadU32LE(write.data.data() + kqbBlobNumber), number);
  EXPECT_EQ(platform::LoadI32LE(write.data.data() + kqbWriteBlobOffset), 0);
  EXPECT_EQ(platform::LoadI32LE(write.data.data() + kqbWriteBlobLength), 5);
  EXPECT_EQ(std::string(write.data.begin() + kqbWriteBlobData, write.data.end()), first);
  // The second write goes into the same BLOB.
  cursor_->Forget();
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 5, 6, Bytes(" world")), kqbResSuccess);
  EXPECT_EQ(cursor_->SentCodes(), Codes{qbrqWriteBLOB});
  EXPECT_EQ(NumberIn(record_, kMemo), number);

  // The table keeps its record until the modify.
  EXPECT_TRUE(IsNull(StoredCard(), kMemo));
  ASSERT_EQ(cursor_->ModifyRecord(record_.data(), true), kqbResSuccess);
  std::vector<uint8_t> stored = StoredCard();
  ASSERT_FALSE(IsNull(stored, kMemo));
  EXPECT_EQ(NumberIn(stored, kMemo), number);
  reader_->Forget();
  EXPECT_EQ(ReadAll(*reader_, stored, kMemo), "hello world");
  ASSERT_EQ(reader_->SentCodes(), (Codes{qbrqGetBLOBLength, qbrqReadBLOB}));
  EXPECT_EQ(reader_->Sent()[0].data.size(), kqbBlobNumberSize);
  EXPECT_EQ(reader_->Sent()[1].data.size(), kqbReadBlobSize);
}

TEST_F(ClientTableBlobsTest, AReadPastTheEndCopiesOnlyWhatTheServerRead) {
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 11, Bytes("hello world")), kqbResSuccess);
  std::vector<uint8_t> buffer(100, 0xCC);
  uint32_t read = 0;
  cursor_->Forget();
  ASSERT_EQ(cursor_->GetBlob(record_.data(), kMemo, 6, 100, buffer.data(), read), kqbResSuccess);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "world");
  EXPECT_EQ(buffer[5], 0xCC);
  const SentRequest& sent = cursor_->Sent().at(0);
  EXPECT_EQ(platform::LoadI32LE(sent.data.data() + kqbReadBlobOffset), 6);
  EXPECT_EQ(platform::LoadI32LE(sent.data.data() + kqbReadBlobLength), 100);
  // At the end nothing is read; a shorter length reads no more than asked.
  EXPECT_EQ(cursor_->GetBlob(record_.data(), kMemo, 11, 100, buffer.data(), read), kqbResSuccess);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(cursor_->GetBlob(record_.data(), kMemo, 0, 4, buffer.data(), read), kqbResSuccess);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "helld");

  // Truncated by the server: 12 bytes; the length the BLOB has not is its
  // refusal.
  cursor_->Forget();
  ASSERT_EQ(cursor_->TruncateBlob(record_.data(), kMemo, 5), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqTruncateBLOB});
  ASSERT_EQ(cursor_->Sent()[0].data.size(), kqbTruncateBlobSize);
  EXPECT_EQ(platform::LoadI32LE(cursor_->Sent()[0].data.data() + kqbTruncateBlobLength), 5);
  uint32_t size = 0;
  ASSERT_EQ(cursor_->GetBlobSize(record_.data(), kMemo, size), kqbResSuccess);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(cursor_->TruncateBlob(record_.data(), kMemo, 10), kqbResInvalidBLOBLength);
}

TEST_F(ClientTableBlobsTest, FreeingAnEmptyBlobNullsTheFieldAndModifiesTheRecord) {
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 3, Bytes("abc")), kqbResSuccess);
  ASSERT_EQ(cursor_->ModifyRecord(record_.data(), false), kqbResSuccess);
  // A BLOB with contents is kept: only the free request goes.
  cursor_->Forget();
  ASSERT_EQ(cursor_->FreeBlob(record_.data(), kMemo), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), Codes{qbrqFreeBLOB});
  EXPECT_EQ(cursor_->Sent()[0].data.size(), kqbBlobNumberSize);
  EXPECT_FALSE(IsNull(record_, kMemo));

  // Emptied, the server frees it (0x3302): the field goes null and the
  // record is modified at once, its lock kept.
  ASSERT_EQ(cursor_->TruncateBlob(record_.data(), kMemo, 0), kqbResSuccess);
  cursor_->Forget();
  EXPECT_EQ(cursor_->FreeBlob(record_.data(), kMemo), kqbResSuccess);
  ASSERT_EQ(cursor_->SentCodes(), (Codes{qbrqFreeBLOB, qbrqRecordModify}));
  const SentRequest& modify = cursor_->Sent()[1];
  EXPECT_EQ(modify.data.at(kqbChangeReleaseLock), 0);
  EXPECT_EQ(std::vector<uint8_t>(modify.data.begin() + kqbChangeRecord, modify.data.end()),
            record_);
  EXPECT_TRUE(IsNull(record_, kMemo));
  EXPECT_EQ(NumberIn(record_, kMemo), 0u);
  EXPECT_TRUE(IsNull(StoredCard(), kMemo));
  std::vector<uint8_t> locked = RecordOf(*reader_);
  EXPECT_EQ(reader_->GetRecord(dbiWRITELOCK, locked.data(), nullptr), kqbResRecordLocked);
}

// A field's bytes are never taken for a BLOB number.
TEST_F(ClientTableBlobsTest, BlobCallsOnOtherFieldsSendNothing) {
  std::vector<uint8_t> buffer(16, 0);
  uint32_t out = 0;
  using Call = std::function<TqbResult(uint8_t*, uint16_t)>;
  const struct {
    const char* name;
    Call call;
  } calls[] = {
      {"OpenBlob", [&](uint8_t* r, uint16_t f) { return cursor_->OpenBlob(r, f, dbiREADWRITE); }},
      {"GetBlobSize", [&](uint8_t* r, uint16_t f) { return cursor_->GetBlobSize(r, f, out); }},
      {"GetBlob",
       [&](uint8_t* r, uint16_t f) { return cursor_->GetBlob(r, f, 0, 4, buffer.data(), out); }},
      {"PutBlob",
       [&](uint8_t* r, uint16_t f) { return cursor_->PutBlob(r, f, 0, 4, buffer.data()); }},
      {"TruncateBlob", [&](uint8_t* r, uint16_t f) { return cursor_->TruncateBlob(r, f, 0); }},
      {"FreeBlob", [&](uint8_t* r, uint16_t f) { return cursor_->FreeBlob(r, f); }},
  };
  // Count holds 7; a BLOB field that is not null holds number 0.
  int32_t seven = 7;
  ASSERT_EQ(cursor_->PutFieldByNumber(kCount, record_.data(), &seven), kqbResSuccess);
  qbBitOff(record_.data() + cursor_->Dictionary().NullBitmapOffset(), kBinary - 1);
  const std::vector<uint8_t> before = record_;
  cursor_->Forget();
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(record_.data(), kId), kqbResInvalidFieldType);
    EXPECT_EQ(c.call(record_.data(), kCount), kqbResInvalidFieldType);
    if (std::string(c.name) != "OpenBlob") {
      EXPECT_EQ(c.call(record_.data(), kBinary), kqbResInvalidBLOBHandle);
    }
    EXPECT_EQ(c.call(nullptr, kMemo), kqbResInvalidParameter);
    EXPECT_EQ(c.call(record_.data(), 0), kqbResOutOfRange);
    EXPECT_EQ(c.call(record_.data(), 6), kqbResOutOfRange);
  }
  EXPECT_TRUE(cursor_->Sent().empty());
  EXPECT_EQ(record_, before);
}

TEST_F(ClientTableBlobsTest, SizesBeyondTheLargestMessageAreRefusedBeforeAnything) {
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 3, Bytes("abc")), kqbResSuccess);
  cursor_->Forget();
  uint8_t buffer[4] = {};
  uint32_t read = 7;
  EXPECT_EQ(cursor_->GetBlob(record_.data(), kMemo, 0, 0x7FFFFFF0u, buffer, read),
            kqbResInvalidParameter);
  // Into a null field: refused (beyond any BLOB) before a BLOB is made for it.
  EXPECT_EQ(cursor_->PutBlob(record_.data(), kBinary, 0, 0x7FFFFFF0u, buffer),
            kqbResInvalidBLOBLength);
  EXPECT_TRUE(IsNull(record_, kBinary));
  // No buffer for a length above 0.
  EXPECT_EQ(cursor_->GetBlob(record_.data(), kMemo, 0, 4, nullptr, read), kqbResInvalidParameter);
  EXPECT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 4, nullptr), kqbResInvalidParameter);
  EXPECT_TRUE(cursor_->Sent().empty());
}

TEST_F(ClientTableBlobsTest, ATextMemoIsReadAndRewrittenInTheRecord) {
  TFieldCacheItem* item = nullptr;
  ASSERT_EQ(cursor_->GetFieldCacheItem(kText, item), kqbResSuccess);
  ASSERT_EQ(item->Desc().iFldType, fldBLOB);
  ASSERT_EQ(item->Desc().iSubType, fldstMEMO);
  uint32_t size = 7;
  ASSERT_EQ(cursor_->GetBlobSize(record_.data(), kText, size), kqbResSuccess);
  EXPECT_EQ(size, 0u);

  const std::string text(kTextChars, 'a');
  ASSERT_EQ(cursor_->OpenBlob(record_.data(), kText, dbiREADWRITE), kqbResSuccess);
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kText, 0, kTextChars, Bytes(text)), kqbResSuccess);
  EXPECT_FALSE(IsNull(record_, kText));
  ASSERT_EQ(cursor_->GetBlobSize(record_.data(), kText, size), kqbResSuccess);
  EXPECT_EQ(size, kTextChars);
  // Read in pieces, as a stream reads.
  std::string back;
  std::vector<uint8_t> piece(4096);
  for (uint32_t offset = 0;; offset += 4096) {
    uint32_t read = 0;
    ASSERT_EQ(cursor_->GetBlob(record_.data(), kText, offset, 4096, piece.data(), read),
              kqbResSuccess);
    if (read == 0) break;
    back.append(piece.begin(), piece.begin() + read);
  }
  EXPECT_EQ(back, text);
  // Within its 9000 characters, and from no offset beyond the text's end.
  EXPECT_EQ(cursor_->PutBlob(record_.data(), kText, kTextChars, 1, Bytes("b")),
            kqbResInvalidBLOBOffset);
  EXPECT_EQ(cursor_->PutBlob(record_.data(), kText, kTextChars - 1, 2, Bytes("bb")),
            kqbResInvalidBLOBOffset);
  EXPECT_EQ(cursor_->TruncateBlob(record_.data(), kText, kTextChars + 1), kqbResInvalidBLOBOffset);
  ASSERT_EQ(cursor_->TruncateBlob(record_.data(), kText, kTextChars), kqbResSuccess);
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kText, 10, 3, Bytes("xyz")), kqbResSuccess);
  ASSERT_EQ(cursor_->TruncateBlob(record_.data(), kText, 100), kqbResSuccess);
  EXPECT_EQ(ReadAll(*cursor_, record_, kText), std::string(10, 'a') + "xyz" + std::string(87, 'a'));
  EXPECT_EQ(cursor_->PutBlob(record_.data(), kText, 101, 1, Bytes("b")), kqbResInvalidBLOBOffset);
  EXPECT_EQ(cursor_->TruncateBlob(record_.data(), kText, 101), kqbResInvalidBLOBLength);
  EXPECT_EQ(cursor_->FreeBlob(record_.data(), kText), kqbResSuccess);
  EXPECT_TRUE(cursor_->Sent().empty());

  // Rewritten as the utility rewrites a memo, then posted.
  const std::string rewritten(kTextChars, 'b');
  ASSERT_EQ(cursor_->TruncateBlob(record_.data(), kText, 0), kqbResSuccess);
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kText, 0, kTextChars, Bytes(rewritten)),
            kqbResSuccess);
  EXPECT_TRUE(cursor_->Sent().empty());
  ASSERT_EQ(cursor_->ModifyRecord(record_.data(), true), kqbResSuccess);
  std::vector<uint8_t> stored = StoredCard();
  reader_->Forget();
  EXPECT_EQ(ReadAll(*reader_, stored, kText), rewritten);
  EXPECT_TRUE(reader_->Sent().empty());
}

// A place beyond the largest BLOB (16 MiB), and an offset or a length of
// 2^31 or more (a negative count to the server), names no place in any
// BLOB: through the entry points it answers 0x272D for every kind of field,
// and nothing is sent or made.
TEST_F(ClientTableBlobsTest, PlacesBeyondAnyBlobAnswerInvalidBlobThroughTheEntryPoints) {
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 3, Bytes("abc")), kqbResSuccess);
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kText, 0, 3, Bytes("xyz")), kqbResSuccess);
  ASSERT_EQ(DbiInit(nullptr), kqbResSuccess);
  struct EngineDown {
    ~EngineDown() { DbiExit(); }
  } engine_down;
  const hDBICur cursor = qbHandleOf<hDBICur>(cursor_);
  const std::vector<uint8_t> before = record_;
  cursor_->Forget();
  constexpr uint32_t k2To31 = 0x80000000u;
  constexpr uint32_t kMost = 0xFFFFFFFFu;
  constexpr uint32_t kLargest = static_cast<uint32_t>(kqbBLOBMaxOffset);
  std::vector<uint8_t> buffer(8, 0xCC);
  const struct {
    const char* what;
    std::function<DBIResult(uint16_t field, uint32_t& read)> call;
  } calls[] = {
      {"read from past the largest BLOB",
       [&](uint16_t f, uint32_t& read) {
         return DbiGetBlob(cursor, record_.data(), f, kLargest + 1, 4, buffer.data(), &read);
       }},
      {"read from 2^31",
       [&](uint16_t f, uint32_t& read) {
         return DbiGetBlob(cursor, record_.data(), f, k2To31, 4, buffer.data(), &read);
       }},
      {"read from 2^32 - 1",
       [&](uint16_t f, uint32_t& read) {
         return DbiGetBlob(cursor, record_.data(), f, kMost, 4, buffer.data(), &read);
       }},
      {"read of 2^31",
       [&](uint16_t f, uint32_t& read) {
         return DbiGetBlob(cursor, record_.data(), f, 0, k2To31, buffer.data(), &read);
       }},
      {"read of 2^32 - 1",
       [&](uint16_t f, uint32_t& read) {
         return DbiGetBlob(cursor, record_.data(), f, 0, kMost, buffer.data(), &read);
       }},
      {"write ending past the largest BLOB",
       [&](uint16_t f, uint32_t&) {
         return DbiPutBlob(cursor, record_.data(), f, kLargest - 1, 2, buffer.data());
       }},
      {"write at 2^31",
       [&](uint16_t f, uint32_t&) {
         return DbiPutBlob(cursor, record_.data(), f, k2To31, 3, buffer.data());
       }},
      {"write of 2^31",
       [&](uint16_t f, uint32_t&) {
         return DbiPutBlob(cursor, record_.data(), f, 0, k2To31, buffer.data());
       }},
      {"truncate to past the largest BLOB",
       [&](uint16_t f, uint32_t&) {
         return DbiTruncateBlob(cursor, record_.data(), f, kLargest + 1);
       }},
      {"truncate to 2^31",
       [&](uint16_t f, uint32_t&) { return DbiTruncateBlob(cursor, record_.data(), f, k2To31); }},
      {"truncate to 2^32 - 1",
       [&](uint16_t f, uint32_t&) { return DbiTruncateBlob(cursor, record_.data(), f, kMost); }},
  };
  const struct {
    const char* what;
    uint16_t field;
  } fields[] = {{"a BLOB", kMemo}, {"a null BLOB", kBinary}, {"a text memo", kText}};
  for (const auto& c : calls) {
    for (const auto& f : fields) {
      SCOPED_TRACE(std::string(c.what) + " of " + f.what);
      uint32_t read = 7;
      EXPECT_EQ(c.call(f.field, read), kqbResInvalidBLOBLength);
      EXPECT_EQ(cursor_->LastError(), kqbResInvalidBLOBLength);
      if (std::string(c.what).starts_with("read")) {
        EXPECT_EQ(read, 0u);
      }
    }
  }
  EXPECT_TRUE(cursor_->Sent().empty());
  EXPECT_EQ(record_, before);
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xCC));

  // The last offset a BLOB can name is read from (past this one's end:
  // nothing), and a read may ask for more than any BLOB holds.
  uint32_t read = 7;
  EXPECT_EQ(DbiGetBlob(cursor, record_.data(), kMemo, kLargest, 4, buffer.data(), &read),
            kqbResSuccess);
  EXPECT_EQ(read, 0u);
  std::vector<uint8_t> all(kLargest + 1u);
  EXPECT_EQ(DbiGetBlob(cursor, record_.data(), kMemo, 0, kLargest + 1, all.data(), &read),
            kqbResSuccess);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 3), "abc");
  EXPECT_EQ(cursor_->SentCodes(), (Codes{qbrqReadBLOB, qbrqReadBLOB}));
}

// The count of a BLOB read is checked against the reply before a byte counts
// as read: a reply that would hand back bytes that were not read is refused.
// The reply's data land straight in the caller's buffer, never past the
// length asked.
TEST_F(ClientTableBlobsTest, AReadReplyWhoseCountDoesNotFitAnswersNetworkError) {
  ASSERT_EQ(cursor_->PutBlob(record_.data(), kMemo, 0, 11, Bytes("hello world")), kqbResSuccess);
  const struct {
    const char* what;
    std::function<void(TqbExchange&)> spoil;
  } cases[] = {
      {"a count beyond the bytes that came",
       [](TqbExchange& e) {
         platform::StoreI32LE(e.reply.data() + kqbReadBlobReplyCount, 3);
         e.reply_length = kqbReadBlobReplyData + 2;
       }},
      {"a negative count",
       [](TqbExchange& e) { platform::StoreI32LE(e.reply.data() + kqbReadBlobReplyCount, -1); }},
      {"no count", [](TqbExchange& e) { e.reply_length = 3; }},
      {"more data than the buffer", [](TqbExchange& e) { e.reply_length = e.reply.size() + 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cursor_->after_reply = [&](TqbExchange& exchange) {
      if (exchange.code == qbrqReadBLOB) c.spoil(exchange);
    };
    std::vector<uint8_t> buffer(8, 0xCC);
    uint32_t read = 7;
    EXPECT_EQ(cursor_->GetBlob(record_.data(), kMemo, 0, 4, buffer.data(), read),
              kqbResNetworkError);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 4, buffer.end()), std::vector<uint8_t>(4, 0xCC));
  }
  cursor_->after_reply = nullptr;
  std::vector<uint8_t> buffer(4);
  uint32_t read = 0;
  ASSERT_EQ(cursor_->GetBlob(record_.data(), kMemo, 0, 4, buffer.data(), read), kqbResSuccess);
  EXPECT_EQ(read, 4u);
}

}  // namespace
}  // namespace qbtest
