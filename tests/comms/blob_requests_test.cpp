/*
 * Drives the server's BLOB requests as a client would: each helper lays out the fields of one
 * request, sends it and gives back the reply, whose error and data the tests compare. Each BLOB
 * request names the cursor that SetUp opens, and all but those that create a BLOB also name the
 * number that a creation replied. What a request changed or left alone is checked by reading the
 * BLOB or its length afterwards. Two tests look beyond the replies: one lets time pass while
 * another client's transaction makes changes wait, the other compares the lines of the trace.
 */
#include "comms/blob_requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "comms/request_codes.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// Takes the bytes by the length of the view, so no terminating zero gets into a request.
Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

class BlobRequestsTest : public TableRequestsFixture {
 protected:
  void SetUp() override {
    // The override replaces the fixture's own SetUp, which runs only because it is called here; it
    // comes first, since the table and the cursor are built on what it sets up.
    TableRequestsFixture::SetUp();
    BuildCards();
    cursor_ = OpenCursor();
  }

  Reply Create() {
    return h_.Request(client_, qbrqCreateBLOB, RequestBuilder().Id(kqbBlobCursor, cursor_));
  }
  // A request of the cursor and |blob| (0x0601, 0x0603, 0x0606).
  Reply ByNumber(uint32_t code, uint32_t blob) {
    return h_.Request(client_, code,
                      RequestBuilder().Id(kqbBlobCursor, cursor_).U32(kqbBlobNumber, blob));
  }
  // The length goes into the request as given and is not taken from the data, so a caller must
  // pass the two in agreement.
  Reply Write(uint32_t blob, int32_t offset, std::string_view data, int32_t length) {
    return h_.Request(client_, qbrqWriteBLOB,
                      RequestBuilder(kqbWriteBlobFixedSize)
                          .Id(kqbBlobCursor, cursor_)
                          .U32(kqbBlobNumber, blob)
                          .Int(kqbWriteBlobOffset, offset)
                          .Int(kqbWriteBlobLength, length)
                          .Append(Text(data)));
  }
  Reply Read(uint32_t blob, int32_t offset, int32_t length) {
    return h_.Request(client_, qbrqReadBLOB,
                      RequestBuilder()
                          .Id(kqbBlobCursor, cursor_)
                          .U32(kqbBlobNumber, blob)
                          .Int(kqbReadBlobOffset, offset)
                          .Int(kqbReadBlobLength, length));
  }
  // A reply of ReadBLOB: the count, then the bytes.
  static Bytes ReadReply(std::string_view data) {
    // For "6789" this is 04 00 00 00 and then 36 37 38 39; for an empty text it is the count
    // alone.
    Bytes reply(4);
    platform::StoreI32LE(reply.data(), static_cast<int32_t>(data.size()));
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
  }
  int32_t Length(uint32_t blob) {
    const Reply reply = ByNumber(qbrqGetBLOBLength, blob);
    // Checked here, so that a refused request shows up as such and not only as a strange length.
    EXPECT_EQ(reply.error, kqbResSuccess);
    return static_cast<int32_t>(ReplyU32(reply));
  }
  // A new BLOB holding "0123456789".
  uint32_t TenDigits() {
    const Reply created = Create();
    EXPECT_EQ(created.error, kqbResSuccess);
    const uint32_t blob = ReplyU32(created);
    EXPECT_EQ(Write(blob, 0, "0123456789", 10).error, kqbResSuccess);
    return blob;
  }

  uint32_t cursor_ = 0;
};

TEST_F(BlobRequestsTest, WrittenBytesAreReadBackUpToTheEnd) {
  const uint32_t blob = TenDigits();
  EXPECT_EQ(Length(blob), 10);
  Reply reply = Read(blob, 0, 10);
  EXPECT_EQ(reply.error, kqbResSuccess);
  EXPECT_EQ(reply.is_stream, 0);
  EXPECT_EQ(reply.data, ReadReply("0123456789"));
  // Past the end: the remaining bytes only.
  EXPECT_EQ(Read(blob, 6, 100).data, ReadReply("6789"));
  // Reading from exactly the end gives a count of 0 and no bytes.
  EXPECT_EQ(Read(blob, 10, 5).data, ReadReply(""));
  // A length beyond any reply: the area stops at the ceiling, the read at
  // the BLOB's end.
  EXPECT_EQ(Read(blob, 0, 0x7FFFFFFF).data, ReadReply("0123456789"));
  // Writing inside and at the end.
  EXPECT_EQ(Write(blob, 8, "xyz", 3).error, kqbResSuccess);
  // Three bytes at offset 8 of a BLOB of 10 replace the "8" and the "9" and add one more, so the
  // BLOB is now 11 bytes long.
  EXPECT_EQ(Read(blob, 0, 20).data, ReadReply("01234567xyz"));
}

TEST_F(BlobRequestsTest, LengthsThatDoNotFitTheRequestAre9986AndChangeNothing) {
  const uint32_t blob = TenDigits();
  struct Case {
    const char* what;
    uint32_t code;
    Bytes request;
  };
  // Builds the request apart from the Write helper so that length and data can disagree. The
  // offset is not set and counts as 0: the accepted write further down lands at the start of the
  // BLOB.
  const auto write = [&](int32_t length, std::string_view data) {
    return RequestBuilder(kqbWriteBlobFixedSize)
        .Id(kqbBlobCursor, cursor_)
        .U32(kqbBlobNumber, blob)
        .Int(kqbWriteBlobLength, length)
        .Append(Text(data))
        .bytes();
  };
  const std::vector<Case> cases = {
      {"read of a negative length", qbrqReadBLOB,
       RequestBuilder(kqbReadBlobSize)
           .Id(kqbBlobCursor, cursor_)
           .U32(kqbBlobNumber, blob)
           .Int(kqbReadBlobLength, -1)
           .bytes()},
      {"write shorter than its length", qbrqWriteBLOB, write(5, "abcd")},
      {"write of a negative length", qbrqWriteBLOB, write(-1, "abcd")},
      {"write without its data", qbrqWriteBLOB, write(0x7FFFFFFF, "")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply reply = h_.Request(client_, k.code, k.request);
    EXPECT_EQ(reply.error, kqbResInvalidParameter);
    EXPECT_TRUE(reply.data.empty());
  }
  // None of the refused writes has stored a part of its data: "abcd", sent with a length of 5,
  // left no trace.
  EXPECT_EQ(Read(blob, 0, 20).data, ReadReply("0123456789"));
  // Data behind the length is not written.
  EXPECT_EQ(h_.Request(client_, qbrqWriteBLOB, write(2, "abcd")).error, kqbResSuccess);
  // Of "abcd" only the two bytes that the length covers replace the "0" and the "1".
  EXPECT_EQ(Read(blob, 0, 20).data, ReadReply("ab23456789"));
  // The storage's own refusal: a write that starts beyond the end.
  EXPECT_NE(Write(blob, 11, "z", 1).error, kqbResSuccess);
  // The refused write has not lengthened the BLOB or filled the gap before offset 11.
  EXPECT_EQ(Length(blob), 10);
}

TEST_F(BlobRequestsTest, TruncateFreeAndDelete) {
  const uint32_t blob = TenDigits();
  EXPECT_EQ(h_.Request(client_, qbrqTruncateBLOB,
                       RequestBuilder()
                           .Id(kqbBlobCursor, cursor_)
                           .U32(kqbBlobNumber, blob)
                           .Int(kqbTruncateBlobLength, 3))
                .error,
            kqbResSuccess);
  // Cutting to 3 keeps the first three bytes, and a read of 20 then stops at the new end.
  EXPECT_EQ(Read(blob, 0, 20).data, ReadReply("012"));
  // Freeing a BLOB that holds data keeps it; an empty one is freed, and
  // that is told by 13058.
  EXPECT_EQ(ByNumber(qbrqFreeBLOB, blob).error, kqbResSuccess);
  EXPECT_EQ(Length(blob), 3);
  const uint32_t empty = ReplyU32(Create());
  const Reply freed = ByNumber(qbrqFreeBLOB, empty);
  EXPECT_EQ(freed.error, kqbResBLOBModified);
  EXPECT_TRUE(freed.data.empty());
  EXPECT_EQ(ReplyU32(Create()), empty);  // its slot is used again
  EXPECT_EQ(ByNumber(qbrqDeleteBLOB, blob).error, kqbResSuccess);
  // The number of a deleted BLOB is refused. Only a failure is asked for here, not a particular
  // code.
  EXPECT_NE(ByNumber(qbrqGetBLOBLength, blob).error, kqbResSuccess);
}

TEST_F(BlobRequestsTest, AFileBLOBReadsItsFile) {
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the server reads it. Binary mode writes the 10 bytes unchanged, which the length below
  // relies on.
  std::ofstream(h_.folder().path() / "note.txt", std::ios::binary) << "hello file";
  const auto add = [&](std::string_view name) {
    return h_.Request(client_, qbrqAddFileBLOB,
                      RequestBuilder(kqbAddFileBlobSize)
                          .Id(kqbBlobCursor, cursor_)
                          .ShortStr(kqbAddFileBlobName, kqbAddFileBlobNameWidth, name));
  };
  const Reply added = add("note.txt");
  ASSERT_EQ(added.error, kqbResSuccess);
  const uint32_t blob = ReplyU32(added);
  EXPECT_EQ(Length(blob), 10);
  // Offset 6 is behind "hello ", and only four of the ten bytes asked for are left.
  EXPECT_EQ(Read(blob, 6, 10).data, ReadReply("file"));
  // A name that leaves the table's folder is refused by the storage.
  const Reply outside = add("../note.txt");
  EXPECT_NE(outside.error, kqbResSuccess);
  EXPECT_TRUE(outside.data.empty());
}

TEST_F(BlobRequestsTest, ChangesWaitWhileAnotherDatabaseRunsTheFoldersTransaction) {
  const uint32_t other = h_.Attach("other");
  const uint32_t other_db = OpenDatabase(other);
  uint32_t transaction = 0;
  // Started on the engine directly and not by a request, so only the first client's replies matter
  // in this test.
  ASSERT_EQ(h_.engine().StartTransaction(other_db, false, transaction), kqbResSuccess);
  h_.Send(client_, qbrqCreateBLOB, RequestBuilder().Id(kqbBlobCursor, cursor_));
  // Shorter than kqbRequestRetryPeriod: the request is still waiting, so there is no reply yet,
  // not even a refusal.
  h_.RunFor(350);
  EXPECT_TRUE(h_.TakeReplies(client_).empty());
  ASSERT_EQ(h_.engine().TransactionCommit(transaction), kqbResSuccess);
  // The commit has ended the other transaction, so the waiting request goes through when it is
  // tried again, without being sent anew.
  h_.RunFor(100);
  std::vector<Reply> replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResSuccess);
  const uint32_t blob = ReplyU32(replies[0]);
  EXPECT_EQ(Length(blob), 0);

  // Until the deadline, then 10256.
  ASSERT_EQ(h_.engine().StartTransaction(other_db, false, transaction), kqbResSuccess);
  h_.Send(client_, qbrqWriteBLOB,
          RequestBuilder(kqbWriteBlobFixedSize)
              .Id(kqbBlobCursor, cursor_)
              .U32(kqbBlobNumber, blob)
              .Int(kqbWriteBlobLength, 1)
              .Append(Text("a")));
  h_.RunFor(kqbRequestRetryPeriod);
  replies = h_.TakeReplies(client_);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kqbResTransactionActive);
  // The refused request has also left the queue, so it cannot be carried out later, after its
  // client was told of the failure.
  EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
  // Asking for the length changes nothing, so it is answered at once although the transaction is
  // still running; the 0 shows that the write was not done.
  EXPECT_EQ(Length(blob), 0);
}

TEST_F(BlobRequestsTest, TracesOfTheBlobRequests) {
  const std::string id = std::to_string(client_);
  const std::string cid = std::to_string(cursor_);
  // Created before the trace is switched on, so the log begins with WriteBLOB.
  const uint32_t blob = ReplyU32(Create());
  const std::string nr = std::to_string(blob);
  h_.SetTrace(true);
  Write(blob, 0, "0123456789", 10);
  Read(blob, 6, 100);
  ByNumber(qbrqGetBLOBLength, blob);
  std::vector<std::string> lines = h_.folder().LogLines();
  // A line of the dump holds 16 bytes in groups of four, and its text starts at column 52: ten
  // bytes take 31 characters and need 21 spaces, four take 11 and need 41. For the read, Len is
  // what was asked for and BytesRead what was there.
  const std::vector<std::string> expected = {
      "WriteBLOB",
      "  ClientID " + id,
      "  CursorID " + cid,
      "  BLOBNr " + nr,
      "  Offset 0",
      "  Len 10",
      "  BLOB (Size: 10)",
      "30 31 32 33  34 35 36 37  38 39" + std::string(21, ' ') + "[0123456789      ]",
      "  *ERROR*  0",
      "ReadBLOB",
      "  ClientID " + id,
      "  CursorID " + cid,
      "  BLOBNr " + nr,
      "  Offset 6",
      "  Len 100",
      "  BytesRead 4",
      "  BLOB (Size: 4)",
      "36 37 38 39" + std::string(41, ' ') + "[6789            ]",
      "  *ERROR*  0",
      "GetBLOBLength",
      "  ClientID " + id,
      "  CursorID " + cid,
      "  BLOBNr   " + nr,
      "  BLOBLen  10",
      "  *ERROR*  0"};
  EXPECT_EQ(lines, expected);

  h_.SetTrace(true);
  const uint32_t fresh = ReplyU32(Create());
  ByNumber(qbrqFreeBLOB, fresh);
  const std::string fresh_nr = std::to_string(fresh);
  // Only the lines since the first comparison are expected. The trace writes the error in
  // hexadecimal: 3302 is the 13058 that tells of an empty BLOB being freed.
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{"CreateBLOB", "  ClientID " + id, "  CursorID " + cid,
                                      "  BLOBNr   " + fresh_nr, "  *ERROR*  0", "FreeBLOB",
                                      "  ClientID " + id, "  CursorID " + cid,
                                      "  BLOBNr " + fresh_nr, "  *ERROR*  3302"}));
}

}  // namespace
}  // namespace qbtest
