/*
 * Checks how a request reader takes typed fields out of a byte buffer that may be too short or
 * hold bad values. A field is read either at a given offset or from a position that moves on with
 * each read. A failing read returns zero or an empty value and sets a mark that stays set, so a
 * caller can read a whole layout and ask Malformed() once at the end. Three of the tests share one
 * 16-byte sample, whose offsets explain the numbers in their cases.
 */
#include "comms/request_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// 16 bytes: id 0x11223344 at 0, int -5 at 4, byte 2 at 8, a short string
// "ab" of width 3 at 9, then 0xEE 0xFF at 13 and 14, 0 at 15.
Bytes Sample() {
  return RequestBuilder(16)
      .Id(0, 0x11223344u)
      .Int(4, -5)
      .Byte(8, 2)
      .ShortStr(9, 3, "ab")
      .Byte(13, 0xEE)
      .Byte(14, 0xFF)
      .bytes();
}

TEST(RequestReaderTest, FieldsWithinTheDataAreRead) {
  const Bytes data = Sample();
  TqbRequestReader in(data);
  EXPECT_EQ(in.Id(0), 0x11223344u);
  EXPECT_EQ(in.Int(4), -5);
  EXPECT_EQ(in.Byte(8), 2);
  // The byte is 2, so a flag is true for a value other than 1 as well.
  EXPECT_TRUE(in.Flag(8));
  EXPECT_EQ(in.Choice(8, kqbLastLockType), 2);
  EXPECT_EQ(in.ShortStr(9, 3), "ab");
  EXPECT_EQ(in.Part(13, 2).size(), 2u);
  // Offset 16 is the end itself: an empty part or rest may start there, while Rest(17) in the next
  // test is an error.
  EXPECT_EQ(in.Part(16, 0).size(), 0u);
  EXPECT_EQ(in.Rest(12).size(), 4u);
  EXPECT_TRUE(in.Rest(16).empty());
  EXPECT_FALSE(in.Malformed());
}

// Each read that fails marks the request malformed and gives a neutral
// value; reads before it stay good.
TEST(RequestReaderTest, EveryFailingReadMarksTheRequestMalformed) {
  struct Case {
    const char* what;
    std::function<bool(TqbRequestReader&)> read;  // true: the neutral value came back
  };
  // The offsets sit just past a limit: an id at 13 would end at 17 of 16 bytes, and so would 7
  // bytes from 10. The offset SIZE_MAX - 1 plus 4 wraps round to 2, so a bounds check that simply
  // added the two would let it pass.
  const std::vector<Case> cases = {
      {"id past the end", [](auto& in) { return in.Id(13) == 0; }},
      {"int at an offset near 2^64", [](auto& in) { return in.Int(SIZE_MAX - 1) == 0; }},
      {"byte past the end", [](auto& in) { return in.Byte(16) == 0; }},
      {"lock type 3", [](auto& in) { return in.Choice(4, kqbLastLockType) == 0; }},
      {"share mode 255", [](auto& in) { return in.Choice(14, kqbLastShareMode) == 0; }},
      {"open mode 2", [](auto& in) { return in.Choice(8, kqbLastOpenMode) == 0; }},
      {"length byte above the width", [](auto& in) { return in.ShortStr(9, 1).empty(); }},
      {"short string past the end", [](auto& in) { return in.ShortStr(13, 3).empty(); }},
      {"negative size", [](auto& in) { return in.Size(4, 100) == 0; }},
      {"size above its bound", [](auto& in) { return in.Size(0, kqbRequestMaxRecord) == 0; }},
      {"count x unit beyond the ceiling",
       [](auto& in) { return in.Count(0, kqbRequestMaxRecord, kqbReplyCeiling) == 0; }},
      {"negative count", [](auto& in) { return in.Count(4, 1, kqbReplyCeiling) == 0; }},
      {"part past the end", [](auto& in) { return in.Part(10, 7).empty(); }},
      {"part of negative length", [](auto& in) { return in.Part(0, -1).empty(); }},
      {"part at a negative offset", [](auto& in) { return in.Part(-1, 1).empty(); }},
      {"part of 2^31 - 1 bytes", [](auto& in) { return in.Part(8, INT32_MAX).empty(); }},
      {"rest beyond the end", [](auto& in) { return in.Rest(17).empty(); }},
  };
  const Bytes data = Sample();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The mark never clears, so each case needs its own reader. The good read before it shows that
    // the mark comes from the case's read.
    TqbRequestReader in(data);
    EXPECT_EQ(in.Id(0), 0x11223344u);
    ASSERT_FALSE(in.Malformed());
    EXPECT_TRUE(k.read(in));
    EXPECT_TRUE(in.Malformed());
    EXPECT_EQ(in.Int(4), -5);  // later good reads still read
    EXPECT_TRUE(in.Malformed());
  }
}

TEST(RequestReaderTest, SizesAndCountsAtTheirBoundsAreGood) {
  const Bytes data = RequestBuilder()
                         .Int(0, static_cast<int32_t>(kqbRequestMaxRecord))
                         .Int(4, static_cast<int32_t>(kqbRequestMaxBookmark))
                         .Int(8, 512)  // 512 x 32768 = the ceiling exactly
                         .Int(12, 0)
                         .bytes();
  TqbRequestReader in(data);
  EXPECT_EQ(in.Size(0, kqbRequestMaxRecord), 32732);
  EXPECT_EQ(in.Size(4, kqbRequestMaxBookmark), 1044);
  EXPECT_EQ(in.Count(8, 32768, kqbReplyCeiling), 512);
  // Bounds are inclusive, even a bound of 0 for a size of 0.
  EXPECT_EQ(in.Size(12, 0), 0);
  EXPECT_FALSE(in.Malformed());
  // The same count fails with a unit one larger: 512 x 32769 is 512 above the ceiling.
  EXPECT_EQ(in.Count(8, 32769, kqbReplyCeiling), 0);
  EXPECT_TRUE(in.Malformed());
}

TEST(RequestReaderTest, AMessageReadsTheSameAsABufferOrAsAStream) {
  const Bytes data = Sample();
  for (bool is_stream : {false, true}) {
    TqbDataMessageQueue queue;
    ASSERT_TRUE(queue.AddMessage(0x0514, 1, 0, 0, data.data(), static_cast<int32_t>(data.size()),
                                 data.size(), is_stream));
    TqbMessageRec* m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    // Makes sure the two rounds really hold the message in different forms.
    ASSERT_EQ(m->Stream() != nullptr, is_stream);
    TqbRequestReader in(m->Bytes());
    EXPECT_EQ(in.Size(), 16u);
    EXPECT_EQ(in.Id(0), 0x11223344u);
    EXPECT_EQ(in.ShortStr(9, 3), "ab");
    EXPECT_FALSE(in.Malformed());
    queue.RemoveFirst();
  }
}

TEST(RequestReaderTest, PartsThatFollowOneAnotherAreReadFromThePosition) {
  // Two strings without padding, an end mark 0, then 2 bytes.
  const Bytes data = {3, 'a', 'b', 'c', 1, 'z', 0, 9, 8};
  TqbRequestReader in(data);
  EXPECT_EQ(in.NextShortStr(255), "abc");
  EXPECT_EQ(in.NextShortStr(255), "z");
  EXPECT_EQ(in.NextByte(), 0);
  EXPECT_EQ(in.NextPart(2).size(), 2u);
  // The reads take 4, 2, 1 and 2 bytes, length bytes included, which makes 9.
  EXPECT_EQ(in.Position(), data.size());
  EXPECT_FALSE(in.Malformed());
  // This 0 looks just like the end mark read above; Malformed() alone tells a real end mark from
  // data that ran out.
  EXPECT_EQ(in.NextByte(), 0);  // at the end
  EXPECT_TRUE(in.Malformed());

  struct Case {
    const char* what;
    Bytes data;
    size_t max_length;
  };
  // The second text is complete, but its length 3 is above the 2 allowed; the last case lacks even
  // a length byte.
  for (const Case& k :
       {Case{"text cut short", {5, 'a', 'b'}, 255},
        Case{"length above its maximum", {3, 'a', 'b', 'c'}, 2}, Case{"nothing left", {}, 255}}) {
    SCOPED_TRACE(k.what);
    TqbRequestReader cut(k.data);
    EXPECT_EQ(cut.NextShortStr(k.max_length), "");
    EXPECT_TRUE(cut.Malformed());
  }
}

}  // namespace
}  // namespace qbtest
