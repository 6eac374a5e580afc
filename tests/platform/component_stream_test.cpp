/*
 * Pins the byte format of a tagged value stream: what the writer produces is compared byte for
 * byte, and most values are then read back from the same MemoryStream after a rewind. The position
 * lives in the stream, so a temporary writer can be followed by a fresh reader on it. Malformed or
 * truncated input must raise EReadError, whose text and fault code are checked together.
 */
#include "platform/component_stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::ComponentReader;
using platform::ComponentWriter;
using platform::EReadError;
using platform::MemoryStream;

std::vector<uint8_t> Bytes(const MemoryStream& s) { return {s.Bytes().begin(), s.Bytes().end()}; }

// Expects |f| to raise EReadError with |text|, whose fault is the one that
// text names.
template <typename F>
void ExpectReadError(F&& f, const char* text) {
  // A callable that returns normally reaches ADD_FAILURE. An exception of another type is not
  // caught here and leaves the helper.
  try {
    f();
    ADD_FAILURE() << "no read error";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), text);
    // The expected fault follows from the expected text: the stream-end text demands kStreamEnded,
    // any other text kInvalidValue.
    const bool ended = std::string_view(text) == platform::kStreamReadErrorText;
    EXPECT_EQ(e.Fault(),
              ended ? platform::ReadFault::kStreamEnded : platform::ReadFault::kInvalidValue);
  }
}

TEST(ComponentStream, IntegersTakeTheShortestFormAndReadBackSignExtended) {
  // The rows sit on both sides of the signed 8-bit and 16-bit limits. 128 needs tag 0x03 because a
  // single payload byte 0x80 already means -128. Payloads are little-endian: 128 becomes 80 00,
  // and 32768 becomes 00 80 00 00.
  const struct {
    int32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x02, 0x00}},
      {127, {0x02, 0x7F}},
      {-128, {0x02, 0x80}},
      {128, {0x03, 0x80, 0x00}},
      {-129, {0x03, 0x7F, 0xFF}},
      {32767, {0x03, 0xFF, 0x7F}},
      {-32768, {0x03, 0x00, 0x80}},
      {32768, {0x04, 0x00, 0x80, 0x00, 0x00}},
      {-32769, {0x04, 0xFF, 0x7F, 0xFF, 0xFF}},
      {INT32_MAX, {0x04, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {0x04, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    ComponentWriter(s).WriteInteger(c.value);
    EXPECT_EQ(Bytes(s), c.bytes) << c.value;
    // Writing left the position at the end, so reading back needs a rewind.
    s.SetPosition(0);
    EXPECT_EQ(ComponentReader(s).ReadInteger(), c.value);
    EXPECT_EQ(s.Remaining(), 0u);
  }
  // A wider form than needed is read as well.
  const std::vector<uint8_t> wide{0x04, 0x05, 0x00, 0x00, 0x00};
  MemoryStream s(wide);
  EXPECT_EQ(ComponentReader(s).ReadInteger(), 5);
}

TEST(ComponentStream, BooleansAreTagsAndAnyOtherByteReadsFalse) {
  MemoryStream s;
  ComponentWriter w(s);
  w.WriteBoolean(true);
  w.WriteBoolean(false);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x09, 0x08}));
  const std::vector<uint8_t> in{0x09, 0x08, 0x00, 0x07, 0x01};
  MemoryStream r(in);
  ComponentReader reader(r);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_EQ(r.Remaining(), 0u);  // each consumed one byte
  // With the five bytes used up, a missing tag is an error, whereas an unknown tag merely read as
  // false.
  ExpectReadError([&] { reader.ReadBoolean(); }, "Stream read error");
}

TEST(ComponentStream, StringsUseTheShortFormUpTo255AndAreCutOnReading) {
  MemoryStream s;
  ComponentWriter w(s);
  w.WriteString("ID");
  w.WriteString(std::string(255, 'a'));
  w.WriteString(std::string(256, 'b'));
  w.WriteString("");
  const std::vector<uint8_t> b = Bytes(s);
  // The short form costs a tag and one length byte, the long form a tag and four: 4 for "ID", 257
  // for the 'a' text, 261 for the 'b' text and 2 for the empty one, 524 in all.
  ASSERT_EQ(b.size(), 4u + 2 + 255 + 5 + 256 + 2);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4),
            (std::vector<uint8_t>{0x06, 0x02, 'I', 'D'}));
  EXPECT_EQ(b[4], 0x06);
  EXPECT_EQ(b[5], 0xFF);
  // The 'b' text starts at 4 + 257 = 261. Its length 256 no longer fits one byte and is stored
  // little-endian as 00 01 00 00.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 261, b.begin() + 266),
            (std::vector<uint8_t>{0x0C, 0x00, 0x01, 0x00, 0x00}));

  s.SetPosition(0);
  ComponentReader r(s);
  EXPECT_EQ(r.ReadString(), "ID");
  EXPECT_EQ(r.ReadString(3), "aaa");  // cut, but the whole text is consumed
  EXPECT_EQ(r.ReadString(), std::string(256, 'b'));
  EXPECT_EQ(r.ReadString(), "");
  EXPECT_EQ(s.Remaining(), 0u);
}

TEST(ComponentStream, MalformedValuesRaiseTheReadErrors) {
  // A wrong tag is an invalid value, while a length the stream cannot supply counts as its end.
  // That covers FF FF FF 7F (INT32_MAX, with one byte left) and FF FF FF FF, which is -1 as a
  // signed length.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool integer;  // else a string is read
    const char* error;
  } cases[] = {
      {"0x07 as an integer", {0x07, 0x00}, true, "Invalid property value"},
      {"a string tag as an integer", {0x06, 0x00}, true, "Invalid property value"},
      {"an integer tag as a string", {0x02, 0x00}, false, "Invalid property value"},
      {"empty stream", {}, true, "Stream read error"},
      {"16-bit integer cut short", {0x03, 0x01}, true, "Stream read error"},
      {"32-bit integer cut short", {0x04, 0x01, 0x02, 0x03}, true, "Stream read error"},
      {"string without its length", {0x06}, false, "Stream read error"},
      {"string longer than the stream", {0x06, 0x05, 'a', 'b'}, false, "Stream read error"},
      {"huge long string", {0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, false, "Stream read error"},
      {"negative long string", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}, false, "Stream read error"},
      {"long string length cut short", {0x0C, 0x01, 0x00}, false, "Stream read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream s(c.bytes);
    ComponentReader r(s);
    if (c.integer) {
      ExpectReadError([&] { r.ReadInteger(); }, c.error);
    } else {
      ExpectReadError([&] { r.ReadString(); }, c.error);
    }
  }
}

TEST(ComponentStream, RawBytesHaveNoTag) {
  MemoryStream s;
  const uint8_t raw[3] = {0x09, 0x00, 0xFF};
  ComponentWriter(s).WriteRaw(raw, 3);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x09, 0x00, 0xFF}));
  s.SetPosition(0);
  uint8_t back[4] = {};
  ComponentReader r(s);
  // Asking for four bytes when three remain must fail without moving the position, or the read of
  // three below would fail too.
  ExpectReadError([&] { r.ReadRaw(back, 4); }, "Stream read error");
  r.ReadRaw(back, 3);
  EXPECT_EQ(back[2], 0xFF);
}

}  // namespace
