/*
 * Checks how a data dictionary travels through a component stream and how an index descriptor is
 * laid out in a fixed block of bytes. The stream tests get their bytes from a dictionary built
 * with the define operations, from a hand-made example, or from RawDict, which also writes content
 * that the dictionary refuses. ReadOutcome turns a read into one number to compare, and after a
 * refused read ExpectEmpty checks that only index 0 is left. RawDict repeats the stream format on
 * its own, and RichDictionaryRoundTrips holds it against WriteDictStream, so a change of the
 * format has to be made in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "foundation/string_resource.h"
#include "platform/byte_order.h"
#include "platform/component_stream.h"
#include "platform/memory_stream.h"
#include "platform/resources.h"

namespace {

using platform::ComponentReader;
using platform::ComponentWriter;
using platform::EReadError;
using platform::MemoryStream;
using Bytes = std::vector<uint8_t>;

// The bytes are copied out because callers such as Written hand in a local stream that is gone
// when they return.
Bytes BytesOf(const MemoryStream& s) { return {s.Bytes().begin(), s.Bytes().end()}; }

// Each call writes into a new stream, so the result holds the dictionary's bytes alone and two
// results can be compared directly.
Bytes Written(TqbDataDictionary& d) {
  MemoryStream s;
  d.WriteDictStream(s);
  return BytesOf(s);
}

// What reading |bytes| raises: the message number of an EqbException, -2 for
// a stream read error, -1 for nothing. Anything else fails the test.
int32_t ReadOutcome(TqbDataDictionary& d, const Bytes& bytes, std::string* text = nullptr) {
  // The stream starts at the first byte of the dictionary. Where it stands after the read is not
  // looked at, so bytes left over behind the dictionary do not count as an error here.
  MemoryStream s(bytes);
  try {
    d.ReadDictStream(s);
  } catch (const EqbException& e) {
    // The text is stored only when something was raised; after a read that succeeds the caller's
    // string keeps its former value.
    if (text != nullptr) *text = e.Message();
    return e.MessageNumber();
  } catch (const EReadError& e) {
    if (text != nullptr) *text = e.what();
    return -2;
  }
  return -1;
}

// The state after a refused read. It differs from a new dictionary, which already has its data
// file: here the file count is 0 as well, and only the built-in index 0 remains.
void ExpectEmpty(const TqbDataDictionary& d) {
  EXPECT_EQ(d.FileCount(), 0);
  EXPECT_EQ(d.FieldCount(), 0);
  EXPECT_EQ(d.IndexCount(), 1);
  EXPECT_EQ(d.IndexRec(0).name, "Seq. Access Index");
  EXPECT_EQ(d.BlobFileNumber(), 0);
}

// ---- The worked example ----------------------------------------------------------------

Bytes WorkedExample() {
  // Each value starts with a tag byte: 02, 03 and 04 for integers of one, two and four bytes, 06
  // for a text with a one-byte length, 08 for False and 09 for True. The start reads: not
  // encrypted, one file, a text of 0x12 = 18 characters.
  Bytes b = {0x08, 0x02, 0x01, 0x06, 0x12};
  for (char c : std::string("Data/DataDict File")) b.push_back(static_cast<uint8_t>(c));
  // File: extension QBD, block size 03 00 10 = 4096 with the low byte first, kind 0. Then one
  // field: name ID, empty description, units 10, decimals 0, offset 0, length 4, type 08, not
  // required, no validity. Last come the null-bitmap offset 4 and the index count 1, which counts
  // index 0 though no entry is written for it.
  const Bytes rest = {0x06, 0x03, 0x51, 0x42, 0x44, 0x03, 0x00, 0x10, 0x02, 0x00, 0x02, 0x01,
                      0x06, 0x02, 0x49, 0x44, 0x06, 0x00, 0x02, 0x0A, 0x02, 0x00, 0x02, 0x00,
                      0x02, 0x04, 0x02, 0x08, 0x08, 0x08, 0x02, 0x04, 0x02, 0x01};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(DictionaryStream, WorkedExampleIsWrittenAndReadBackByteForByte) {
  TqbDataDictionary d(4096);
  d.DefineField("ID", "", qbfldInt32, 10, 0, false);
  const Bytes written = Written(d);
  // 5 bytes in front, 18 of description and 34 behind make 57. The size is asserted first so that
  // a wrong length shows as a number and not as a dump of bytes.
  ASSERT_EQ(written.size(), 57u);
  EXPECT_EQ(written, WorkedExample());

  // Built with another block size on purpose: the 4096 found after the read can only have come
  // from the stream.
  TqbDataDictionary r(8192);
  MemoryStream s(written);
  r.ReadDictStream(s);
  EXPECT_EQ(s.Position(), 57u);
  EXPECT_FALSE(r.Encrypted());
  EXPECT_EQ(r.FileCount(), 1);
  EXPECT_EQ(r.BaseBlockSize(), 4096);
  EXPECT_EQ(r.FileRec(0).description, "Data/DataDict File");
  ASSERT_EQ(r.FieldCount(), 1);
  const TqbFieldDescRec& f = r.FieldRec(0);
  EXPECT_EQ(f.name, "ID");
  EXPECT_EQ(f.type, qbfldInt32);
  EXPECT_EQ(f.units, 10);
  EXPECT_EQ(f.length, 4);
  EXPECT_FALSE(f.required);
  EXPECT_EQ(f.validity, nullptr);
  // Four bytes of the field and one byte of null bitmap behind it.
  EXPECT_EQ(r.RecordByteCount(), 5);
  EXPECT_EQ(r.IndexCount(), 1);
  EXPECT_EQ(Written(r), written);
}

// The reader has no length to go by and must end on the last value of the index list, or whatever
// the sender put behind it would be lost or misread.
TEST(DictionaryStream, ReaderStopsJustBehindTheDictionary) {
  // As in an open-table reply: the index number follows the dictionary.
  TqbDataDictionary d(4096);
  d.DefineField("ID", "", qbfldInt32, 10, 0, false);
  MemoryStream s;
  s.Write("xyz", 3);  // something in front, too
  d.WriteDictStream(s);
  ComponentWriter(s).WriteInteger(3);
  // The number 3 takes two bytes, its tag and its value. With the three bytes in front, the
  // dictionary covers positions 3 to 59 and the reader has to stop at 60.
  EXPECT_EQ(s.Size(), 3u + 57u + 2u);
  s.SetPosition(3);
  TqbDataDictionary r(4096);
  r.ReadDictStream(s);
  EXPECT_EQ(s.Position(), 60u);
  EXPECT_EQ(ComponentReader(s).ReadInteger(), 3);
}

// 32768 is one more than a signed two-byte integer can hold, so the writer has to change from tag
// 03 to tag 04. Written in two bytes it would read back as -32768.
TEST(DictionaryStream, BlockSize32768TakesTheFourByteForm) {
  TqbDataDictionary d(32768);
  d.DefineField("ID", "", qbfldInt32, 10, 0, false);
  const Bytes b = Written(d);
  // Behind: 08, 02 01, the description (20 bytes), the extension (5 bytes).
  EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 33), (Bytes{0x04, 0x00, 0x80, 0x00, 0x00}));
}

// Field P has a picture and no values, field S a minimum and a default but no maximum. Together
// they show that only the values whose flag is set are written, in the order minimum, maximum,
// default, each with the length of the field.
TEST(DictionaryStream, ValidityIsWrittenAsPictureFlagsAndRawValues) {
  TqbDataDictionary d(4096);
  d.DefineField("P", "", qbfldInt8, 3, 0, false);
  d.DefineField("S", "", qbfldZStr, 30, 0, false);  // 31 bytes
  TqbValidityRec picture_only;
  picture_only.picture = "9";
  d.SetValidityOfField(0, &picture_only);
  TqbValidityRec v;
  v.has_minimum = true;
  v.has_default = true;
  for (size_t i = 0; i < 256; ++i) {
    v.minimum[i] = static_cast<uint8_t>(i);
    // The maximum is filled but its flag stays False, so these bytes must not reach the stream;
    // the reader's record has 0 in their place.
    v.maximum[i] = 0xEE;
    v.default_value[i] = static_cast<uint8_t>(0x80 + i);
  }
  d.SetValidityOfField(1, &v);
  const Bytes b = Written(d);

  // Field P: 06 01 'P', 06 00, units 02 03, decimals, offset 02 00, length
  // 02 01, type 02 06, required 08, has-validity 09, picture, three 08.
  const Bytes p_tail = {0x02, 0x06, 0x08, 0x09, 0x06, 0x01, '9', 0x08, 0x08, 0x08,
                        0x06, 0x01, 'S'};
  // The pattern runs on into the name of the next field, which proves that no raw values follow
  // the three False flags.
  EXPECT_NE(std::search(b.begin(), b.end(), p_tail.begin(), p_tail.end()), b.end());
  // Field S: type 02 30, 08, 09, empty picture, 09 08 09, then 62 raw bytes.
  const Bytes s_head = {0x02, 0x30, 0x08, 0x09, 0x06, 0x00, 0x09, 0x08, 0x09};
  auto it = std::search(b.begin(), b.end(), s_head.begin(), s_head.end());
  // Must hold before the offset is taken, since the reads below would otherwise start from the end
  // of the bytes.
  ASSERT_NE(it, b.end());
  const size_t raw = static_cast<size_t>(it - b.begin()) + s_head.size();
  // Bytes 0 to 30 are the minimum and 31 to 61 the default. The maximum leaves no gap between
  // them, and the values' bytes from index 31 on are not written.
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(b[raw + i], i) << i;
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(b[raw + 31 + i], 0x80 + i) << i;
  // Behind the raw bytes: null-bitmap offset 32, index count 1, the end.
  EXPECT_EQ(Bytes(b.begin() + static_cast<long>(raw) + 62, b.end()),
            (Bytes{0x02, 0x20, 0x02, 0x01}));

  TqbDataDictionary r(4096);
  MemoryStream s(b);
  r.ReadDictStream(s);
  const TqbValidityRec* rv = r.ValidityOfField(1);
  ASSERT_NE(rv, nullptr);
  EXPECT_TRUE(rv->has_minimum);
  EXPECT_FALSE(rv->has_maximum);
  EXPECT_EQ(rv->minimum[30], 30);
  EXPECT_EQ(rv->minimum[31], 0);  // beyond the field: zero-filled
  EXPECT_EQ(rv->maximum[0], 0);
  EXPECT_EQ(rv->default_value[0], 0x80);
  ASSERT_NE(r.ValidityOfField(0), nullptr);
  EXPECT_EQ(r.ValidityOfField(0)->picture, "9");
  EXPECT_EQ(Written(r), b);
}

// The field count -1 marks an index whose key the user supplies. No field numbers stand between
// the count and the Booleans, so a reader that took -1 for a length would lose its place.
TEST(DictionaryStream, UserKeyIndexHasNoFieldNumbers) {
  TqbDataDictionary d(4096);
  d.DefineField("ID", "", qbfldInt32, 10, 0, false);
  d.DefineUserKeyIndex("U", "", 0, 12, true, false, true);
  // The index list is the last part of the stream, so the expected bytes can be compared with the
  // end without computing where they start.
  const Bytes b = Written(d);
  const Bytes tail = {0x02, 0x02,                    // index count 2
                      0x06, 0x01, 'U', 0x06, 0x00,   // name, description
                      0x02, 0x00, 0x02, 0x0C,        // file 0, key length 12
                      0x02, 0xFF,                    // field count -1
                      0x09, 0x08, 0x09};             // the three Booleans
  ASSERT_GE(b.size(), tail.size());
  EXPECT_EQ(Bytes(b.end() - static_cast<long>(tail.size()), b.end()), tail);
}

// The old file and index are gone afterwards although the stream brings no others of their kind.
// The built mark and the table name are not part of the stream and have to survive the read.
TEST(DictionaryStream, ReadingReplacesEverythingButIndexZero) {
  TqbDataDictionary r(8192);
  r.DefineField("Old", "", qbfldBool, 0, 0, false);
  r.DefineFile("Keys", "QBX", 8192, qbfileKeys);
  r.DefineUserKeyIndex("Old", "", 0, 4, false, true, false);
  r.SetBuilt(true);
  r.NameTable("Keep");
  MemoryStream s(WorkedExample());
  r.ReadDictStream(s);
  EXPECT_EQ(r.IndexCount(), 1);
  EXPECT_EQ(r.IndexRec(0).name, "Seq. Access Index");
  EXPECT_EQ(r.FileCount(), 1);
  EXPECT_EQ(r.FieldRec(0).name, "ID");
  EXPECT_TRUE(r.Built());
  EXPECT_EQ(r.TableName(), "Keep");
}

TEST(DictionaryStream, WrongTagIsInvalidPropertyValue) {
  Bytes b = WorkedExample();
  // The tag is checked before the value is used: 07 is none of the integer tags, so the read ends
  // here although the byte behind it is a good count.
  b[1] = 0x07;  // the file count's tag
  TqbDataDictionary r(4096);
  std::string text;
  EXPECT_EQ(ReadOutcome(r, b, &text), -2);
  EXPECT_EQ(text, "Invalid property value");
  ExpectEmpty(r);
}

// The layout has to be checked before the first byte goes out. Otherwise a caller who puts the
// dictionary into a larger message would be left with half of one in its stream.
TEST(DictionaryStream, RefusedLayoutWritesNothing) {
  TqbDataDictionary d(4096);
  MemoryStream s;
  s.Write("ab", 2);
  EXPECT_THROW(d.WriteDictStream(s), EqbException);  // no field: 99
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_EQ(s.Position(), 2u);
}

// ---- A raw stream builder: writes whatever it is given ----------------------------------

struct RawFile {
  std::string description, extension;
  int32_t block_size, kind;
};
struct RawField {
  std::string name, description;
  int32_t units, decimals, offset, length, type;
  bool required = false;
  bool validity = false;
  bool has_min = false, has_max = false, has_default = false;
};
struct RawIndex {
  std::string name, description;
  int32_t file_number, key_length, field_count;
  std::vector<int32_t> fields;
  bool duplicates = false, ascending = true, no_case = false;
};
// The lists and the counts are kept apart so that a test can let them disagree. The marker for a
// count taken from its list is -100 because tests write -1, -5 and 0 as real counts.
struct RawDict {
  bool encrypted = false;
  std::vector<RawFile> files;
  std::vector<RawField> fields;
  int32_t bitmap_offset = 0;
  std::vector<RawIndex> indexes;
  int32_t file_count = -100, field_count = -100, index_count = -100;  // -100: from the lists

  Bytes Write() const {
    MemoryStream s;
    ComponentWriter w(s);
    w.WriteBoolean(encrypted);
    w.WriteInteger(file_count == -100 ? static_cast<int32_t>(files.size()) : file_count);
    for (const auto& f : files) {
      w.WriteString(f.description);
      w.WriteString(f.extension);
      w.WriteInteger(f.block_size);
      w.WriteInteger(f.kind);
    }
    w.WriteInteger(field_count == -100 ? static_cast<int32_t>(fields.size()) : field_count);
    for (const auto& f : fields) {
      w.WriteString(f.name);
      w.WriteString(f.description);
      w.WriteInteger(f.units);
      w.WriteInteger(f.decimals);
      w.WriteInteger(f.offset);
      w.WriteInteger(f.length);
      w.WriteInteger(f.type);
      w.WriteBoolean(f.required);
      w.WriteBoolean(f.validity);
      if (f.validity) {
        w.WriteString("");
        w.WriteBoolean(f.has_min);
        w.WriteBoolean(f.has_max);
        w.WriteBoolean(f.has_default);
        // The value bytes are the same 0x31 that DefineBase fills in, which the comparison of the
        // two needs. A negative length is taken as 0, since converting it to an unsigned size
        // would ask for a huge buffer.
        const Bytes value(static_cast<size_t>(f.length > 0 ? f.length : 0), 0x31);
        for (bool flag : {f.has_min, f.has_max, f.has_default}) {
          if (flag) w.WriteRaw(value.data(), value.size());
        }
      }
    }
    w.WriteInteger(bitmap_offset);
    // One is added for index 0, which is counted but has no entry of its own.
    w.WriteInteger(index_count == -100 ? static_cast<int32_t>(indexes.size() + 1) : index_count);
    for (const auto& x : indexes) {
      w.WriteString(x.name);
      w.WriteString(x.description);
      w.WriteInteger(x.file_number);
      w.WriteInteger(x.key_length);
      // Count and list are written independently: a user key has -1 and an empty list, and a test
      // that changes only one of the two also shifts how the bytes behind are read.
      w.WriteInteger(x.field_count);
      for (int32_t f : x.fields) w.WriteInteger(f);
      w.WriteBoolean(x.duplicates);
      w.WriteBoolean(x.ascending);
      w.WriteBoolean(x.no_case);
    }
    return BytesOf(s);
  }
};

// Files QBD, QBB (BLOBs), QBX (keys); fields A Int32, B ZStr 30 with a
// minimum and a default, C Float10; indexes AB over A and B, U a user key.
RawDict BaseRaw() {
  RawDict r;
  r.files = {{"Data/DataDict File", "QBD", 4096, 0}, {"Blobs", "QBB", 4096, 2},
             {"Keys", "QBX", 4096, 1}};
  // The offsets join without a gap: A covers 0 to 3, B 4 to 34 (30 characters and one byte more),
  // C 35 to 44, and the null bitmap starts at 45. A test that changes a length has to move what
  // follows, unless the gap is its point.
  r.fields = {{"A", "", 10, 0, 0, 4, qbfldInt32, true},
              {"B", "Text", 30, 0, 4, 31, qbfldZStr, false, true, true, false, true},
              {"C", "", 18, 4, 35, 10, qbfldFloat10}};
  r.bitmap_offset = 45;
  // The key length 36 is one more than the 4 + 31 bytes of A and B; the refused cases include the
  // plain sum 35.
  r.indexes = {{"AB", "By A, B", 2, 36, 2, {0, 1}, true, true, false},
               {"U", "", 0, 12, -1, {}, false, false, true}};
  return r;
}

// The same dictionary, built through the define operations.
void DefineBase(TqbDataDictionary& d) {
  // Files are numbered in the order of definition behind the data file that a new dictionary
  // already has, so the BLOB file is 1 and the key file 2, the number the composite index names.
  // Changing the order would break the match with BaseRaw.
  d.DefineFile("Blobs", "QBB", 4096, qbfileBlobs);
  d.DefineFile("Keys", "QBX", 4096, qbfileKeys);
  d.DefineField("A", "", qbfldInt32, 10, 0, true);
  d.DefineField("B", "Text", qbfldZStr, 30, 0, false);
  d.DefineField("C", "", qbfldFloat10, 18, 4, false);
  TqbValidityRec v;
  v.has_minimum = true;
  v.has_default = true;
  // The whole array is filled, but only the 31 bytes that field B is long reach the stream.
  v.minimum.fill(0x31);
  v.default_value.fill(0x31);
  d.SetValidityOfField(1, &v);
  const int32_t ab[] = {0, 1};
  d.DefineCompositeIndex("AB", "By A, B", 2, ab, true, true, false);
  d.DefineUserKeyIndex("U", "", 0, 12, false, false, true);
}

TEST(DictionaryStream, RichDictionaryRoundTrips) {
  TqbDataDictionary d(4096);
  DefineBase(d);
  d.MarkEncrypted(true);
  const Bytes b = Written(d);
  RawDict raw = BaseRaw();
  raw.encrypted = true;
  // Ties the builder to the real writer. Without this match, a refusal in the tests below could
  // come from a slip in the builder and not from the change under test.
  EXPECT_EQ(b, raw.Write());  // the builder writes what the dictionary writes

  TqbDataDictionary r(4096);
  MemoryStream s(b);
  r.ReadDictStream(s);
  EXPECT_TRUE(r.Encrypted());
  EXPECT_EQ(r.BlobFileNumber(), 1);
  EXPECT_EQ(r.FileRec(2).kind, qbfileKeys);
  EXPECT_EQ(r.FieldRec(1).description, "Text");
  EXPECT_EQ(r.FieldRec(2).decimals, 4);
  EXPECT_TRUE(r.FieldIsRequired(0));
  EXPECT_EQ(r.KeyLengthOfIndex(1), 36);
  EXPECT_EQ(r.IndexRec(1).field_numbers[1], 1);
  EXPECT_TRUE(r.IndexKeepsDuplicates(1));
  EXPECT_TRUE(r.IndexHasUserKey(2));
  EXPECT_TRUE(r.IndexIgnoresCase(2));
  EXPECT_EQ(r.IndexRec(2).number, 2);
  EXPECT_EQ(Written(r), b);
}

// Files, fields and indexes each get one text that is too long. Names keep 31 characters and
// descriptions 63, and the read succeeds.
TEST(DictionaryStream, LongTextsAreCutToTheirWidths) {
  RawDict raw = BaseRaw();
  raw.files[1].description = std::string(100, 'd');
  raw.fields[0].name = std::string(40, 'n');
  raw.indexes[0].description = std::string(300, 'x');  // the 0x0C form
  TqbDataDictionary r(4096);
  MemoryStream s(raw.Write());
  r.ReadDictStream(s);
  // The reader has to consume a long text in full even though it keeps only its start; stopping at
  // character 63 would make the rest look like the next value.
  EXPECT_EQ(s.Remaining(), 0u);
  EXPECT_EQ(r.FileRec(1).description, std::string(63, 'd'));
  EXPECT_EQ(r.FieldRec(0).name, std::string(31, 'n'));
  EXPECT_EQ(r.IndexRec(1).description, std::string(63, 'x'));
}

// ---- Untrusted streams ------------------------------------------------------------------

TEST(DictionaryStream, ContentTheWriterCannotProduceIsRefused) {
  // Each case makes one change to the base dictionary and names the message it must raise. Where a
  // change would disturb other rules, the case adjusts the neighbouring values too, so that the
  // expected rule is the one broken.
  const struct {
    const char* what;
    std::function<void(RawDict&)> change;
    int32_t message;
  } cases[] = {
      {"block size", [](RawDict& r) { r.files[2].block_size = 3000; }, 115},
      {"kind 3", [](RawDict& r) { r.files[2].kind = 3; }, 114},
      {"kind 257 (low byte 1)", [](RawDict& r) { r.files[2].kind = 257; }, 114},
      {"extension with a dot", [](RawDict& r) { r.files[2].extension = "X.Y"; }, 110},
      {"empty extension", [](RawDict& r) { r.files[2].extension = ""; }, 110},
      {"duplicate extension in other case", [](RawDict& r) { r.files[2].extension = "qbd"; }, 111},
      {"second data file", [](RawDict& r) { r.files[2].kind = 0; }, 112},
      {"second BLOB file", [](RawDict& r) { r.files[2].kind = 2; }, 106},
      {"negative file count", [](RawDict& r) { r.file_count = -1; }, 114},
      {"no file",
       [](RawDict& r) {
         r.files.clear();
         r.indexes.pop_back();
         // The index that is left points to file 0, which does not exist either when the list is
         // empty. The outcome is 108, as for file number 3 in a list of three.
         r.indexes[0].file_number = 0;
       },
       108},
      {"file 0 an index file",
       [](RawDict& r) { std::swap(r.files[0], r.files[2]); }, 114},
      {"file 0 the BLOB file",
       [](RawDict& r) { std::swap(r.files[0], r.files[1]); }, 114},
      {"unknown type", [](RawDict& r) { r.fields[2].type = 30; }, 101},
      {"type beyond a byte", [](RawDict& r) { r.fields[2].type = 256 + qbfldFloat10; }, 101},
      {"length not the type's", [](RawDict& r) { r.fields[0].length = 5; }, 114},
      {"units not the length's", [](RawDict& r) { r.fields[1].units = 7; }, 114},
      {"integer units out of range", [](RawDict& r) { r.fields[0].units = 11; }, 114},
      {"decimals on an integer", [](RawDict& r) { r.fields[0].decimals = 2; }, 114},
      {"gap between fields", [](RawDict& r) { r.fields[1].offset = 5; }, 114},
      {"overlapping fields", [](RawDict& r) { r.fields[2].offset = 30; }, 114},
      {"null bitmap not behind the fields", [](RawDict& r) { r.bitmap_offset = 44; }, 114},
      {"required auto-number",
       [](RawDict& r) { r.fields[0] = {"A", "", 10, 0, 0, 4, qbfldAutoNumber, true}; }, 114},
      {"negative string units",
       [](RawDict& r) {
         // The length -2 is the units -3 plus one, just as 31 goes with 30. The two agree with
         // each other, so a check of that relation alone would let the field pass.
         r.fields[2] = RawField{std::string(1, 'C'), std::string(), -3, 0, 35, -2, qbfldZStr};
       },
       114},
      {"duplicate field name", [](RawDict& r) { r.fields[2].name.assign(1, 'a'); }, 117},
      {"negative field count", [](RawDict& r) { r.field_count = -5; }, 114},
      {"no field",
       [](RawDict& r) {
         r.fields.clear();
         // With the fields gone the bitmap moves to 0 and the indexes go too, as the composite one
         // names fields 0 and 1; what remains wrong is the empty list.
         r.bitmap_offset = 0;
         r.indexes.clear();
       },
       99},
      {"record beyond the block",
       [](RawDict& r) {
         r.fields[2] = {"C", "", 4020, 0, 35, 4021, qbfldZStr};  // 35 + 4021 + 1 = 4057: fits
         r.fields.push_back({"D", "", 0, 0, 4056, 4, qbfldDate4});  // 4060 + 1
         // C ends at 35 + 4021 = 4056, where D starts, and D ends at 4060. The layout is free of
         // gaps, so the refusal is for the size (102) and not for the offsets (114).
         r.bitmap_offset = 4060;
       },
       102},
      {"values on a field beyond 256 bytes",
       [](RawDict& r) {
         r.fields[2] = {"C", "", 300, 0, 35, 300, qbfldBytes, false, true, false, true, false};
         // 35 + 300, so the bitmap stands where it belongs and the maximum on a 300-byte field is
         // what gets refused.
         r.bitmap_offset = 335;
       },
       114},
      {"index count 0", [](RawDict& r) { r.index_count = 0; }, 114},
      {"index file missing", [](RawDict& r) { r.indexes[1].file_number = 3; }, 108},
      {"user key length 0", [](RawDict& r) { r.indexes[1].key_length = 0; }, 116},
      {"user key length 1025", [](RawDict& r) { r.indexes[1].key_length = 1025; }, 116},
      {"17 key fields",
       [](RawDict& r) {
         r.indexes[0].field_count = 17;
         // Seventeen real numbers are written to match the count, so the stream can be read to its
         // end and it is the count that is refused. Each of them names field 0, which exists.
         r.indexes[0].fields.assign(17, 0);
       },
       114},
      {"no key field",
       [](RawDict& r) {
         r.indexes[0].field_count = 0;
         r.indexes[0].fields.clear();
       },
       114},
      {"field count -2", [](RawDict& r) { r.indexes[1].field_count = -2; }, 114},
      {"key field missing", [](RawDict& r) { r.indexes[0].fields[1] = 3; }, 100},
      {"negative key field", [](RawDict& r) { r.indexes[0].fields[0] = -1; }, 100},
      {"key length not the fields'", [](RawDict& r) { r.indexes[0].key_length = 35; }, 114},
      {"duplicate index name", [](RawDict& r) { r.indexes[1].name = "ab"; }, 118},
      {"index named as index 0",
       [](RawDict& r) { r.indexes[1].name = "seq. access index"; }, 118},
  };
  // The unchanged base must be accepted first, or the refusals below would prove nothing. The
  // dictionary is made on the heap because ReadOutcome takes a reference that a plain temporary
  // cannot bind to.
  ASSERT_EQ(ReadOutcome(*std::make_unique<TqbDataDictionary>(4096), BaseRaw().Write()), -1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawDict raw = BaseRaw();
    c.change(raw);
    TqbDataDictionary r(4096);
    r.NameTable("T");
    EXPECT_EQ(ReadOutcome(r, raw.Write()), c.message);
    ExpectEmpty(r);
  }
}

// A count is only a claim of the stream. The reader has to find each entry before it makes room
// for it, or a few bytes could ask for gigabytes.
TEST(DictionaryStream, HugeCountsAndLengthsAreRefusedWithoutAllocating) {
  const Bytes example = WorkedExample();
  // File count 0x7FFFFFFF: the stream runs out long before.
  Bytes huge_files = example;
  // The tag becomes 04 and the value FF FF FF 7F, low byte first. The first file is then read as
  // before, and the second meets the tag 02 of the field count where a text should start.
  huge_files[1] = 0x04;
  huge_files[2] = 0xFF;
  huge_files.insert(huge_files.begin() + 3, {0xFF, 0xFF, 0x7F});
  // The description's length as a long string of 2 GB.
  Bytes huge_text = example;
  // 0C is the text form with a four-byte length. No wrong tag is met here: the text simply needs
  // more bytes than the stream has, hence the other error.
  huge_text[3] = 0x0C;
  huge_text[4] = 0xFF;
  huge_text.insert(huge_text.begin() + 5, {0xFF, 0xFF, 0x7F});
  // Field count 0x7FFFFFFF (at offset 33).
  Bytes huge_fields = example;
  ASSERT_EQ(huge_fields[33], 0x02);
  // After the one field ID the reader expects the name of a second and finds the integer tag of
  // the null-bitmap offset.
  huge_fields[33] = 0x04;
  huge_fields[34] = 0xFF;
  huge_fields.insert(huge_fields.begin() + 35, {0xFF, 0xFF, 0x7F});
  // The counts run into bytes that are not what a further entry needs; the
  // text runs past the end.
  const struct {
    const Bytes* bytes;
    const char* error;
  } cases[] = {{&huge_files, "Invalid property value"},
               {&huge_text, "Stream read error"},
               {&huge_fields, "Invalid property value"}};
  for (const auto& c : cases) {
    TqbDataDictionary r(4096);
    std::string text;
    EXPECT_EQ(ReadOutcome(r, *c.bytes, &text), -2);
    EXPECT_EQ(text, c.error);
    ExpectEmpty(r);
  }
  // A count with nothing behind it ends the stream.
  Bytes bare_count = {0x08, 0x04, 0xFF, 0xFF, 0xFF, 0x7F};
  TqbDataDictionary bare(4096);
  std::string text;
  EXPECT_EQ(ReadOutcome(bare, bare_count, &text), -2);
  EXPECT_EQ(text, "Stream read error");
  // Index count beyond 256.
  RawDict raw = BaseRaw();
  raw.index_count = 0x7FFFFFFF;
  TqbDataDictionary r(4096);
  MemoryStream s(raw.Write());
  EXPECT_ANY_THROW(r.ReadDictStream(s));
  ExpectEmpty(r);
  // The second read goes into the dictionary that the first refusal emptied and shows which
  // message it was.
  EXPECT_EQ(ReadOutcome(r, raw.Write()), 66);
}

TEST(DictionaryStream, EveryTruncationIsAStreamReadError) {
  TqbDataDictionary d(4096);
  DefineBase(d);
  const Bytes full = Written(d);
  // Covers each length from the empty stream to one byte short. A cut must not surface as a
  // content error either, so no check may judge a part before it has been read completely.
  for (size_t n = 0; n < full.size(); ++n) {
    TqbDataDictionary r(4096);
    std::string text;
    ASSERT_EQ(ReadOutcome(r, Bytes(full.begin(), full.begin() + static_cast<long>(n)), &text), -2)
        << n;
    EXPECT_EQ(text, "Stream read error") << n;
    ExpectEmpty(r);
  }
}

// Whatever a damaged stream holds, the reader either refuses it with a clear
// error or accepts a dictionary that the writer can write again.
TEST(DictionaryStream, DamagedBytesAreRefusedOrGiveASoundDictionary) {
  TqbDataDictionary d(4096);
  DefineBase(d);
  const Bytes full = Written(d);
  int accepted = 0;
  int refused = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    // The fixed values are the tags, small counts and the edges of a signed byte. The three flips
    // depend on the byte: 08 ^ 01 gives 09, which turns a False into a True. A value equal to the
    // byte already there leaves the stream undamaged, and it counts as accepted.
    for (int v : {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0C, 0x7F, 0x80, 0xFF,
                  full[i] ^ 0x01, full[i] ^ 0x10, full[i] ^ 0x80}) {
      Bytes b = full;
      b[i] = static_cast<uint8_t>(v);
      TqbDataDictionary r(4096);
      if (ReadOutcome(r, b) != -1) {
        ++refused;
        ExpectEmpty(r);
        continue;
      }
      ++accepted;
      Bytes again;
      // The new bytes are not compared with the damaged ones, since an accepted stream can hold
      // more than the dictionary keeps, such as a text beyond its width. From the first rewriting
      // on, reading and writing must change nothing.
      ASSERT_NO_THROW(again = Written(r)) << "byte " << i << " = " << v;
      TqbDataDictionary r2(4096);
      ASSERT_EQ(ReadOutcome(r2, again), -1) << "byte " << i << " = " << v;
      ASSERT_EQ(Written(r2), again) << "byte " << i << " = " << v;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// ---- Index descriptor byte form -------------------------------------------------------

TEST(IndexDescriptorBytes, FieldsLieAtTheirOffsets) {
  // The field values are chosen to show size and byte order: 0x1234 gives 34 12, and -7 gives F9
  // FF FF FF.
  TqbIndexDescRec x;
  x.number = 3;
  x.name = "ByName";
  x.description = "Names in order";
  x.file_number = 2;
  x.key_length = 0x1234;
  x.field_count = 2;
  x.field_numbers[0] = 5;
  x.field_numbers[1] = -7;
  x.allows_duplicates = true;
  x.ascending = false;
  x.case_insensitive = true;
  uint8_t b[kqbIndexDescBytes];
  // The filler makes bytes that were not written visible. Finding 0 at offsets 3 and 120 proves
  // that the upper bytes of a number and the unused field numbers are written too.
  std::fill(b, b + sizeof b, 0xCC);
  qbIndexDescToBytes(x, b);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[4], 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 5), 6), "ByName");
  // A text is a length byte followed by room for its characters: the name has 31 places behind
  // offset 4, the description 63 behind offset 36, and so the file number starts at 100.
  EXPECT_EQ(b[36], 14);
  EXPECT_EQ(b[37], 'N');
  EXPECT_EQ(b[100], 2);
  EXPECT_EQ(b[104], 0x34);
  EXPECT_EQ(b[105], 0x12);
  EXPECT_EQ(b[108], 2);
  EXPECT_EQ(b[112], 5);
  EXPECT_EQ((Bytes{b[116], b[117], b[118], b[119]}), (Bytes{0xF9, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(b[120], 0);
  // Sixteen field numbers of four bytes from offset 112 end at 176, where the three flags follow:
  // duplicates, ascending, case-insensitive.
  EXPECT_EQ(b[176], 1);
  EXPECT_EQ(b[177], 0);
  EXPECT_EQ(b[178], 1);

  TqbIndexDescRec y;
  ASSERT_TRUE(qbIndexDescFromBytes(b, y));
  EXPECT_EQ(y.number, 3);
  EXPECT_EQ(y.name, "ByName");
  EXPECT_EQ(y.description, "Names in order");
  EXPECT_EQ(y.file_number, 2);
  EXPECT_EQ(y.key_length, 0x1234);
  EXPECT_EQ(y.field_count, 2);
  EXPECT_EQ(y.field_numbers, x.field_numbers);
  EXPECT_TRUE(y.allows_duplicates);
  EXPECT_FALSE(y.ascending);
  EXPECT_TRUE(y.case_insensitive);
}

TEST(IndexDescriptorBytes, MalformedFormsAreRefused) {
  TqbIndexDescRec x;
  x.name = "N";
  x.field_count = -1;
  uint8_t good[kqbIndexDescBytes];
  qbIndexDescToBytes(x, good);
  TqbIndexDescRec y;
  ASSERT_TRUE(qbIndexDescFromBytes(good, y));
  EXPECT_EQ(y.field_count, -1);
  // Length bytes of the two texts.
  const struct {
    size_t offset;
    uint8_t value;
    bool ok;
  } lengths[] = {{4, 31, true}, {4, 32, false}, {36, 63, true}, {36, 64, false}, {36, 255, false}};
  // 31 and 63 fill their areas exactly. One more would take bytes of the next member into the
  // text, so the length byte has to be checked before the copy.
  for (const auto& c : lengths) {
    uint8_t b[kqbIndexDescBytes];
    std::copy(good, good + sizeof good, b);
    b[c.offset] = c.value;
    EXPECT_EQ(qbIndexDescFromBytes(b, y), c.ok) << c.offset << " " << int{c.value};
  }
  // Field counts.
  const struct {
    int32_t count;
    bool ok;
  } counts[] = {{-1, true}, {0, true}, {16, true}, {17, false}, {-2, false}, {INT32_MIN, false}};
  // 16 is as many numbers as the form has room for, and -1 stands for a user key. A count of 0
  // passes here although the dictionary reader refuses an index without key fields.
  for (const auto& c : counts) {
    uint8_t b[kqbIndexDescBytes];
    std::copy(good, good + sizeof good, b);
    platform::StoreI32LE(b + 108, c.count);
    EXPECT_EQ(qbIndexDescFromBytes(b, y), c.ok) << c.count;
  }
  // Any nonzero flag byte reads as true.
  good[176] = 7;
  ASSERT_TRUE(qbIndexDescFromBytes(good, y));
  EXPECT_TRUE(y.allows_duplicates);
}

}  // namespace
