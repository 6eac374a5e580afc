/*
 * Checks TqbDataDictionary, which holds the files, fields and indexes of one table and works out
 * record offsets, key lengths and null bitmaps from them. Tests start either from a bare
 * dictionary, which already has file 0 and index 0, or from DictFixture, which adds eleven fields,
 * a BLOB file and an index file. Definitions build on one another: an index refers to fields and
 * files by number, so those must be defined before it. Refusals are compared by message number or
 * full text through two small helpers, and the tests also look at what state remains afterwards.
 */
#include "foundation/data_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/resources.h"
#include "tests/test_names.h"

namespace {

// The message number that |f| raises as an EqbException, or -1 for none.
int32_t MessageOf(const std::function<void()>& f) {
  try {
    // An exception of another type is not caught here, so it leaves the helper and fails the test
    // instead of passing for "nothing raised".
    f();
  } catch (const EqbException& e) {
    return e.MessageNumber();
  }
  return -1;
}

std::string TextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EqbException& e) {
    return e.Message();
  }
  // A text unlike the expected messages, so a call that wrongly succeeds shows up plainly in the
  // comparison.
  return "<nothing raised>";
}


TEST(DataDictionary, NewDictionaryHasFileZeroAndIndexZero) {
  TqbDataDictionary d(8192);
  EXPECT_EQ(d.FileCount(), 1);
  EXPECT_EQ(d.FieldCount(), 0);
  EXPECT_EQ(d.IndexCount(), 1);
  // File 0 is the data file, so 0 can stand for "no BLOB file" without clashing with a real BLOB
  // file number.
  EXPECT_EQ(d.BlobFileNumber(), 0);
  EXPECT_EQ(d.RecordByteCount(), 0);
  EXPECT_FALSE(d.Built());
  EXPECT_FALSE(d.Encrypted());
  const TqbFileDescRec& f = d.FileRec(0);
  EXPECT_EQ(f.description, "Data/DataDict File");
  EXPECT_EQ(f.extension, "QBD");
  EXPECT_EQ(f.block_size, 8192);
  EXPECT_EQ(f.kind, qbfileRecords);
  EXPECT_EQ(d.BaseBlockSize(), 8192);
  const TqbIndexDescRec& x = d.IndexRec(0);
  EXPECT_EQ(x.name, "Seq. Access Index");
  // Index 0 counts as a user-key index: its 4-byte key is not put together from fields, which is
  // why MakeCompositeKey refuses it in a later test.
  EXPECT_TRUE(d.IndexHasUserKey(0));
  EXPECT_EQ(d.KeyLengthOfIndex(0), 4);
  EXPECT_EQ(d.FileOfIndex(0), 0);
  EXPECT_FALSE(d.IndexKeepsDuplicates(0));
  EXPECT_TRUE(d.IndexRunsAscending(0));
  EXPECT_TRUE(d.IndexIgnoresCase(0));
}

TEST(DataDictionary, ConstructorRefusesOtherBlockSizes) {
  EXPECT_EQ(TextOf([] { TqbDataDictionary d(3000); }),
            "The block size must be 4KB, 8KB, 16KB or 32KB only [size used: 3000]");
  // The refused sizes lie around the permitted ones: 4095 is one short of the smallest, while 2048
  // and 65536 are powers of two just outside the range.
  for (int32_t size : {0, -4096, 2048, 4095, 65536}) {
    EXPECT_EQ(MessageOf([&] { TqbDataDictionary d(size); }), 115) << size;
  }
  for (int32_t size : {4096, 8192, 16384, 32768}) {
    EXPECT_EQ(MessageOf([&] { TqbDataDictionary d(size); }), -1) << size;
  }
}

TEST(DataDictionary, FieldsFollowTheTypeTable) {
  // Units and decimals are requests that the type may override. Integer types keep a digit count
  // that fits and otherwise take their maximum: UInt8 keeps 2 but turns 4 into 3, and Int32 turns
  // -5 into 10. Dates, BLOBs and Bool drop both values to 0. String lengths exceed the units: ZStr
  // 30 takes 31 bytes, and WideZStr 10 takes (10 + 1) * 2 = 22.
  const struct {
    int32_t type, units, decimals;
    int32_t want_units, want_decimals, want_length;
  } cases[] = {
      {qbfldBool, 9, 9, 0, 0, 1},
      {qbfldAnsiChar, 9, 9, 1, 0, 1},
      {qbfldWideChar, 9, 9, 1, 0, 2},
      {qbfldUInt8, 2, 9, 2, 0, 1},
      {qbfldUInt8, 4, 0, 3, 0, 1},
      {qbfldUInt16, 7, 0, 5, 0, 2},
      {qbfldUInt32, 11, 0, 10, 0, 4},
      {qbfldInt8, -1, 0, 3, 0, 1},
      {qbfldInt16, 3, 0, 3, 0, 2},
      {qbfldInt32, -5, 0, 10, 0, 4},
      {qbfldAutoNumber, 3, 2, 10, 0, 4},
      {qbfldFloat4, 7, 3, 7, 3, 4},
      {qbfldFloat8, 15, 2, 15, 2, 8},
      {qbfldFloat10, 18, 4, 18, 4, 10},
      {qbfldComp8, 19, 0, 19, 0, 8},
      {qbfldMoney8, 12, 2, 12, 2, 8},
      {qbfldDate4, 8, 2, 0, 0, 4},
      {qbfldTime4, 8, 2, 0, 0, 4},
      {qbfldDateTime8, 8, 2, 0, 0, 8},
      {qbfldBlobBinary, 8, 2, 0, 0, 4},
      {qbfldBlobTyped, 8, 2, 0, 0, 4},
      {qbfldBytes, 5, 2, 5, 0, 5},
      {qbfldLenStr, 10, 2, 10, 0, 11},
      {qbfldLenStrLocale, 10, 0, 10, 0, 11},
      {qbfldZStr, 30, 0, 30, 0, 31},
      {qbfldZStrLocale, 0, 0, 0, 0, 1},
      {qbfldWideZStr, 10, 0, 10, 0, 22},
  };
  for (const auto& c : cases) {
    // A fresh dictionary per row keeps the name "F" from being a duplicate and makes the field
    // number 0.
    TqbDataDictionary d(4096);
    d.DefineField("F", "", c.type, c.units, c.decimals, false);
    const TqbFieldDescRec& f = d.FieldRec(0);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.units, c.want_units) << "type " << c.type;
    EXPECT_EQ(f.decimals, c.want_decimals) << "type " << c.type;
    EXPECT_EQ(f.length, c.want_length) << "type " << c.type;
  }
  // Gaps between the known type numbers are refused, as are 256 and -1, which do not fit in a
  // byte. The count of 0 afterwards shows that the refused field was not added.
  for (int32_t type : {25, 30, 44, 51, 255, 256, -1}) {
    TqbDataDictionary d(4096);
    EXPECT_EQ(TextOf([&] { d.DefineField("F", "", type, 1, 0, false); }),
              "Unknown field type encountered in a case statement [" + std::to_string(type) + "]");
    EXPECT_EQ(d.FieldCount(), 0);
  }
}

TEST(DataDictionary, RecordLayoutPacksFieldsAndPutsTheNullBitmapBehind) {
  TqbDataDictionary d(4096);
  d.DefineField("Flag", "", qbfldBool, 0, 0, false);
  d.DefineField("Count", "", qbfldInt32, 10, 0, true);
  d.DefineField("Name", "A name", qbfldZStr, 30, 0, false);
  // No alignment padding: the Bool takes byte 0, the Int32 bytes 1 to 4, and the string 31 bytes
  // from 5. The bitmap therefore starts at 5 + 31 = 36, and one byte for three fields makes 37.
  EXPECT_EQ(d.OffsetOfField(0), 0);
  EXPECT_EQ(d.OffsetOfField(1), 1);
  EXPECT_EQ(d.OffsetOfField(2), 5);
  EXPECT_EQ(d.NullBitmapOffset(), 36);
  EXPECT_EQ(d.RecordByteCount(), 37);
  EXPECT_TRUE(d.FieldIsRequired(1));
  EXPECT_EQ(d.FieldRec(2).description, "A name");

  // Eight fields take one bitmap byte, nine take two.
  TqbDataDictionary e(4096);
  // Eight one-byte fields and one bitmap byte give 9. The ninth field adds its own byte and a
  // second bitmap byte, hence 11.
  for (int i = 0; i < 8; ++i) e.DefineField(NumberedName("F", i), "", qbfldBool, 0, 0, false);
  EXPECT_EQ(e.RecordByteCount(), 9);
  e.DefineField("F8", "", qbfldBool, 0, 0, false);
  EXPECT_EQ(e.RecordByteCount(), 11);
}

TEST(DataDictionary, AutoNumberIsNeverRequired) {
  TqbDataDictionary d(4096);
  // The last argument asks for a required field, but for an auto-number field the request is
  // dropped.
  d.DefineField("Id", "", qbfldAutoNumber, 0, 0, true);
  d.DefineField("Other", "", qbfldAutoNumber, 0, 0, true);
  EXPECT_FALSE(d.FieldIsRequired(0));
  int32_t n = -1;
  // With two auto-number fields the search reports the lower number. The return value tells
  // whether one was found, so the out parameter is not examined after the failed search below.
  EXPECT_TRUE(d.LocateAutoIncField(n));
  EXPECT_EQ(n, 0);
  TqbDataDictionary e(4096);
  e.DefineField("X", "", qbfldInt32, 0, 0, true);
  EXPECT_FALSE(e.LocateAutoIncField(n));
}

// A dictionary with fields A (Int32), B (Float10), C..K (nine Bools), a BLOB
// file and an index file.
class DictFixture : public ::testing::Test {
 protected:
  // Resulting record: A in bytes 0 to 3, B in 4 to 13, C to K (fields 2 to 10) in 14 to 22, and
  // the null bitmap in 23 and 24, 25 bytes in total. A is the one required field. Later tests rely
  // on these numbers, so a field added here shifts their offsets, bitmap bytes and out-of-range
  // numbers.
  DictFixture() : d(4096) {
    d.NameTable("Cards");
    d.DefineField("A", "", qbfldInt32, 0, 0, true);
    d.DefineField("B", "", qbfldFloat10, 18, 4, false);
    for (char c = 'C'; c <= 'K'; ++c) d.DefineField(std::string(1, c), "", qbfldBool, 0, 0, false);
    blob = d.DefineFile("Blobs", "QBB", 4096, qbfileBlobs);
    keys = d.DefineFile("Keys", "QBX", 4096, qbfileKeys);
  }
  TqbDataDictionary d;
  // File numbers as DefineFile returned them. File 0 exists already, so these become 1 and 2.
  int32_t blob = 0;
  int32_t keys = 0;
};

TEST_F(DictFixture, FilesAreNumberedAndTheBlobFileIsRemembered) {
  EXPECT_EQ(blob, 1);
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(d.BlobFileNumber(), 1);
  EXPECT_EQ(d.ExtensionOfFile(2), "QBX");
  EXPECT_EQ(d.BlockSizeOfFile(1), 4096);
  EXPECT_EQ(d.FileRec(1).kind, qbfileBlobs);
  // The extension is cut to three characters before it is checked.
  EXPECT_EQ(d.DefineFile("More", "IDXS", 8192, qbfileKeys), 3);
  // The cut form is also what gets stored, so "IDXS" reads back as "IDX".
  EXPECT_EQ(d.ExtensionOfFile(3), "IDX");
}

TEST_F(DictFixture, CompositeKeyLengthIsTheFieldsAndTheirNullBitmap) {
  const int32_t ab[] = {0, 1};
  const int32_t nine[] = {2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The three trailing flags are, in order, duplicates kept, ascending and case ignored. The two
  // indexes set them to opposite values, so flags stored in swapped places would show below.
  const int32_t i1 = d.DefineCompositeIndex("AB", "", keys, ab, true, true, false);
  const int32_t i2 = d.DefineCompositeIndex("Nine", "", 0, nine, false, false, true);
  EXPECT_EQ(i1, 1);
  EXPECT_EQ(i2, 2);
  EXPECT_EQ(d.KeyLengthOfIndex(1), 15);  // 4 + 10 + 1
  EXPECT_EQ(d.KeyLengthOfIndex(2), 11);  // 9 + 2
  EXPECT_EQ(d.IndexRec(1).field_count, 2);
  EXPECT_FALSE(d.IndexHasUserKey(1));
  EXPECT_TRUE(d.IndexKeepsDuplicates(1));
  EXPECT_FALSE(d.IndexRunsAscending(2));
  EXPECT_TRUE(d.IndexIgnoresCase(2));
}

TEST_F(DictFixture, RecordValuesAndNullBits) {
  ASSERT_EQ(d.RecordByteCount(), 4 + 10 + 9 + 2);
  // The nonzero fill makes sure that BlankRecord itself writes the zeros and null bits checked
  // below, rather than finding them in fresh memory.
  std::vector<uint8_t> rec(static_cast<size_t>(d.RecordByteCount()), 0x55);
  d.BlankRecord(rec.data());
  for (int i = 0; i < 23; ++i) EXPECT_EQ(rec[static_cast<size_t>(i)], 0) << i;
  // A set bit means null. Bitmap byte 0 covers fields 0 to 7, and byte 1 covers fields 8 to 10 in
  // its low three bits.
  EXPECT_EQ(rec[23], 0xFF);
  EXPECT_EQ(rec[24], 0xFF);  // spare bits of the last byte too
  EXPECT_TRUE(d.FieldValueIsNull(0, rec.data()));
  // A null record pointer counts as a record whose fields are null, so it also lacks the required
  // ones.
  EXPECT_TRUE(d.FieldValueIsNull(0, nullptr));
  EXPECT_FALSE(d.RequiredFieldsPresent(rec.data()));
  EXPECT_FALSE(d.RequiredFieldsPresent(nullptr));

  const uint8_t a[4] = {1, 2, 3, 4};
  d.WriteFieldValue(0, rec.data(), a);
  EXPECT_FALSE(d.FieldValueIsNull(0, rec.data()));
  // Writing a value clears the field's null bit: field 0 is bit 0 of the first byte, so 0xFF
  // becomes 0xFE.
  EXPECT_EQ(rec[23], 0xFE);
  // A was the one required field, so the record passes although B to K are still null.
  EXPECT_TRUE(d.RequiredFieldsPresent(rec.data()));
  uint8_t back[4] = {};
  // Starts as true so that the false expected below must come from the call.
  bool is_null = true;
  d.ReadFieldValue(0, rec.data(), back, is_null);
  EXPECT_FALSE(is_null);
  EXPECT_EQ(back[3], 4);
  d.ReadFieldValue(0, nullptr, back, is_null);
  EXPECT_TRUE(is_null);

  const uint8_t bool_true[1] = {1};
  d.WriteFieldValue(10, rec.data(), bool_true);  // field K: bit 2 of byte 1
  EXPECT_EQ(rec[24], 0xFB);
  d.WriteFieldValue(0, rec.data(), nullptr);  // null again: bit set, bytes zeroed
  EXPECT_TRUE(d.FieldValueIsNull(0, rec.data()));
  EXPECT_EQ(rec[0], 0);
  EXPECT_EQ(rec[3], 0);
  EXPECT_EQ(rec[23], 0xFF);
}

TEST_F(DictFixture, CompositeKeyCopiesFieldsAndMarksNullOnes) {
  // Key fields are numbered by their place in this list, not in the record: B is key field 0 and A
  // is key field 1. The key is 10 + 4 + 1 = 15 bytes long.
  const int32_t ba[] = {1, 0};
  d.DefineCompositeIndex("BA", "", 0, ba, false, true, false);
  std::vector<uint8_t> rec(static_cast<size_t>(d.RecordByteCount()));
  d.BlankRecord(rec.data());
  uint8_t b[10];
  for (int i = 0; i < 10; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  d.WriteFieldValue(1, rec.data(), b);
  // The second key field (A) stays null.
  std::vector<uint8_t> key(15, 0x77);
  d.MakeCompositeKey(1, rec.data(), key.data());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(key[static_cast<size_t>(i)], 0xA0 + i);
  // A null field still takes its full width in the key, as zeros, so the bitmap stays at a fixed
  // place.
  for (int i = 10; i < 14; ++i) EXPECT_EQ(key[static_cast<size_t>(i)], 0) << i;
  // Unlike the record bitmap after BlankRecord, the spare bits of a key's bitmap are left at 0.
  EXPECT_EQ(key[14], 0x02);  // only key field 1 null
  // The arguments after the key are its length, its number of fields and the key field asked for.
  // A null key pointer reads as null too.
  EXPECT_FALSE(qbKeyFieldIsNull(key.data(), 15, 2, 0));
  EXPECT_TRUE(qbKeyFieldIsNull(key.data(), 15, 2, 1));
  EXPECT_TRUE(qbKeyFieldIsNull(nullptr, 15, 2, 0));

  // Nine fields: the bitmap is the last two bytes.
  const int32_t nine[] = {2, 3, 4, 5, 6, 7, 8, 9, 10};
  d.DefineCompositeIndex("Nine", "", 0, nine, false, true, false);
  const uint8_t one[1] = {1};
  // Record field 10 has its null bit in bit 2 of the record's second bitmap byte, but as key field
  // 8 it uses bit 0 of the key's second bitmap byte. Key fields 0 to 7 stay null, which gives 0xFF
  // followed by 0x00.
  d.WriteFieldValue(10, rec.data(), one);  // key field 8
  std::vector<uint8_t> key9(11, 0x77);
  d.MakeCompositeKey(2, rec.data(), key9.data());
  EXPECT_EQ(key9[8], 1);
  EXPECT_EQ(key9[9], 0xFF);
  EXPECT_EQ(key9[10], 0x00);
  // A user-defined key is not built from fields.
  EXPECT_EQ(MessageOf([&] { d.MakeCompositeKey(0, rec.data(), key9.data()); }), 114);
}

TEST_F(DictFixture, RefusalsLeaveTheDictionaryAsItWas) {
  // The zeros all name field 0, which exists, so it is the count of 17 that is refused, not a
  // field number.
  const int32_t seventeen[17] = {};
  // C++ has no zero-length arrays, so the empty field list is passed as this array with a length
  // of 0.
  const int32_t none[1] = {};
  // Fields run from 0 to 10, so 11 is the first number that does not exist. It comes second to
  // show that entries after the first are checked too.
  const int32_t missing[] = {0, 11};
  const int32_t one[] = {0};
  // Some rows break two rules at once and so fix the order of the checks. A bad extension is
  // reported before a bad block size (110, not 115), and a second data file before its duplicate
  // extension (112, not 111).
  const struct {
    const char* what;
    std::function<void()> op;
    int32_t message;
  } cases[] = {
      {"block size", [&] { d.DefineFile("x", "QBY", 3000, qbfileKeys); }, 115},
      {"extension with a dot", [&] { d.DefineFile("x", "X.Y", 4096, qbfileKeys); }, 110},
      {"empty extension", [&] { d.DefineFile("x", "", 4096, qbfileKeys); }, 110},
      {"extension before block size", [&] { d.DefineFile("x", "X.Y", 3000, qbfileKeys); }, 110},
      {"duplicate extension", [&] { d.DefineFile("x", "QBD", 4096, qbfileKeys); }, 111},
      {"duplicate extension in other case", [&] { d.DefineFile("x", "qbd", 4096, qbfileKeys); },
       111},
      {"duplicate extension cut", [&] { d.DefineFile("x", "qbxz", 4096, qbfileKeys); }, 111},
      {"second data file", [&] { d.DefineFile("x", "QBD", 4096, qbfileRecords); }, 112},
      {"second BLOB file", [&] { d.DefineFile("x", "QBC", 4096, qbfileBlobs); }, 106},
      {"unknown type", [&] { d.DefineField("Z", "", 30, 1, 0, false); }, 101},
      {"duplicate field name", [&] { d.DefineField("a", "", qbfldBool, 0, 0, false); }, 117},
      {"negative string units", [&] { d.DefineField("Z", "", qbfldZStr, -2, 0, false); }, 114},
      {"huge string units", [&] { d.DefineField("Z", "", qbfldWideZStr, 40000, 0, false); }, 114},
      {"record beyond any block", [&] { d.DefineField("Z", "", qbfldBytes, 32767, 0, false); },
       102},
      {"17 key fields", [&] { d.DefineCompositeIndex("X", "", 0, seventeen, 0, 1, 0); }, 114},
      {"no key field", [&] { d.DefineCompositeIndex("X", "", 0, {none, 0}, 0, 1, 0); }, 114},
      {"key field missing", [&] { d.DefineCompositeIndex("X", "", 0, missing, 0, 1, 0); }, 100},
      {"index file missing", [&] { d.DefineCompositeIndex("X", "", 3, one, 0, 1, 0); }, 108},
      {"index named as index 0", [&] { d.DefineCompositeIndex("SEQ. ACCESS INDEX", "", 0, one, 0, 1, 0); },
       118},
      {"user key file missing", [&] { d.DefineUserKeyIndex("U", "", -1, 8, 0, 1, 0); }, 108},
      {"user key length 0", [&] { d.DefineUserKeyIndex("U", "", 0, 0, 0, 1, 0); }, 116},
      {"user key length 1025", [&] { d.DefineUserKeyIndex("U", "", 0, 1025, 0, 1, 0); }, 116},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one dictionary. Counts and record size are taken before each call and
    // compared after it, so a definition that is half applied before the refusal is caught in its
    // own row.
    const int32_t files = d.FileCount();
    const int32_t fields = d.FieldCount();
    const int32_t indexes = d.IndexCount();
    const int32_t record = d.RecordByteCount();
    EXPECT_EQ(MessageOf(c.op), c.message);
    EXPECT_EQ(d.FieldCount(), fields);
    EXPECT_EQ(d.FileCount(), files);
    EXPECT_EQ(d.IndexCount(), indexes);
    EXPECT_EQ(d.RecordByteCount(), record);
  }
  EXPECT_EQ(d.BlobFileNumber(), 1);
  // Names are compared as stored, cut to 31 characters.
  d.DefineField(std::string(31, 'n'), "", qbfldBool, 0, 0, false);
  // The 32-character name is cut to 31 before the comparison, dropping the "x", and case is
  // ignored, so it matches the stored name.
  EXPECT_EQ(MessageOf([&] { d.DefineField(std::string(31, 'N') + "x", "", qbfldBool, 0, 0, false); }),
            117);
}

TEST_F(DictFixture, MessagesNameTheTableAndTheItem) {
  EXPECT_EQ(TextOf([&] { d.FieldRec(11); }),
            "Field, index or file number does not exist in the dictionary [Cards, item 11]");
  EXPECT_EQ(TextOf([&] { d.DefineField("b", "", qbfldBool, 0, 0, false); }),
            "There is a duplicate field name in the dictionary [Cards, field b]");
  // The message quotes the extension as passed, "qbb", not the stored "QBB" that it collides with.
  EXPECT_EQ(TextOf([&] { d.DefineFile("x", "qbb", 4096, qbfileKeys); }),
            "Extension is already present in the data dictionary [Cards, ext qbb]");
  EXPECT_EQ(TextOf([&] { d.DefineUserKeyIndex("U", "", 0, 2000, 0, 1, 0); }),
            "The key length for an index should be between 0 and 1024 bytes [passed 2000]");
  const int32_t seventeen[17] = {};
  // The 17 in this text is the refused number of fields, not the position of an argument.
  EXPECT_EQ(TextOf([&] { d.DefineCompositeIndex("X", "", 0, seventeen, 0, 1, 0); }),
            "Invalid parameter passed to routine [Cards, parameter 17]");
}

TEST_F(DictFixture, AccessorsRefuseNumbersOutOfRange) {
  // The fixture has files 0 to 2, fields 0 to 10 and index 0, so most rows use the first number
  // past the end and a few use -1. The last row also passes a null record: the field number is
  // checked first, otherwise the null record would simply give true.
  const std::vector<std::function<void()>> ops = {
      [&] { d.FileRec(3); },          [&] { d.FileRec(-1); },
      [&] { d.BlockSizeOfFile(3); },  [&] { d.ExtensionOfFile(3); },
      [&] { d.FieldRec(11); },        [&] { d.LengthOfField(-1); },
      [&] { d.OffsetOfField(11); },   [&] { d.FieldIsRequired(11); },
      [&] { d.TypeOfField(11); },     [&] { d.ValidityOfField(11); },
      [&] { d.IndexRec(1); },         [&] { d.FileOfIndex(1); },
      [&] { d.KeyLengthOfIndex(1); }, [&] { d.IndexKeepsDuplicates(1); },
      [&] { d.IndexRunsAscending(1); }, [&] { d.IndexIgnoresCase(1); },
      [&] { d.IndexHasUserKey(-1); }, [&] { d.FieldValueIsNull(11, nullptr); },
  };
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(MessageOf(ops[i]), 96) << i;
  // Lookups by name ignore case and return -1 when nothing matches, whereas lookups by number
  // raise.
  EXPECT_EQ(d.FindFieldNumber("k"), 10);
  EXPECT_EQ(d.FindFieldNumber("Z"), -1);
  EXPECT_EQ(d.FindIndexNumber("seq. access index"), 0);
  EXPECT_EQ(d.FindIndexNumber("none"), -1);
}

TEST_F(DictFixture, BuiltDictionaryRefusesChangesButTakesNewIndexes) {
  d.SetBuilt(true);
  TqbDataDictionary other(4096);
  // These calls share message 104. Their arguments are otherwise acceptable, so the built state is
  // what stops them. Even clearing a validity record that was not set is refused.
  const std::vector<std::function<void()>> refused = {
      [&] { d.DefineFile("x", "QBY", 4096, qbfileKeys); },
      [&] { d.DefineField("Z", "", qbfldBool, 0, 0, false); },
      [&] { d.DefineUserKeyIndex("U", "", 0, 8, 0, 1, 0); },
      [&] { d.MarkEncrypted(true); },
      [&] { d.Assign(&other); },
      [&] { d.SetValidityOfField(0, nullptr); },
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(MessageOf(refused[i]), 104) << i;
  const int32_t a[] = {0};
  // A composite index can still be added to a built dictionary and dropped again, while the
  // user-key index above was refused. Renaming the table is also still permitted.
  EXPECT_EQ(d.DefineCompositeIndex("ByA", "", 0, a, false, true, false), 1);
  d.DropIndexRec(1);
  EXPECT_EQ(d.IndexCount(), 1);
  d.NameTable("Renamed");
  EXPECT_EQ(d.TableName(), "Renamed");
}

TEST(DataDictionary, VerifyLayoutChecksInItsOrder) {
  TqbDataDictionary d(4096);
  EXPECT_EQ(MessageOf([&] { d.VerifyLayout(); }), 99);
  // A 4059-byte field and one bitmap byte make 4060, the largest record that passes with 4096-byte
  // blocks. One byte more is still accepted by DefineField, and VerifyLayout is what refuses it.
  d.DefineField("Big", "", qbfldBytes, 4059, 0, false);
  EXPECT_EQ(d.RecordByteCount(), 4060);
  EXPECT_EQ(MessageOf([&] { d.VerifyLayout(); }), -1);
  TqbDataDictionary e(4096);
  e.DefineField("Big", "", qbfldBytes, 4060, 0, false);
  EXPECT_EQ(MessageOf([&] { e.VerifyLayout(); }), 102);

  // User-key names are checked by VerifyLayout only, index 0's name included.
  TqbDataDictionary f(4096);
  f.DefineField("A", "", qbfldInt32, 0, 0, false);
  f.DefineUserKeyIndex("U", "", 0, 8, false, true, false);
  f.DefineUserKeyIndex("u", "", 0, 8, false, true, false);
  // The brackets begin with a comma because this dictionary was given no table name. The names "U"
  // and "u" count as equal.
  EXPECT_EQ(TextOf([&] { f.VerifyLayout(); }),
            "There is a duplicate index name in the dictionary [, index u]");
  // Dropping the second user-key index removes the clash, so the next check passes and the later
  // 118 comes from index 0's name alone.
  f.DropIndexRec(2);
  EXPECT_EQ(MessageOf([&] { f.VerifyLayout(); }), -1);
  f.DefineUserKeyIndex("SEQ. ACCESS INDEX", "", 0, 8, false, true, false);
  EXPECT_EQ(MessageOf([&] { f.VerifyLayout(); }), 118);

  // File 0 must be the data file: a table builder and every reader take it
  // for one. Emptied and refilled without it, the layout is refused first.
  TqbDataDictionary g(4096);
  g.ResetToBase();
  // There are neither files nor fields at this point. Getting 108 instead of 99 shows that the
  // check for files comes before the one for fields.
  EXPECT_EQ(MessageOf([&] { g.VerifyLayout(); }), 108);
  g.DefineField("A", "", qbfldInt32, 0, 0, false);
  EXPECT_EQ(MessageOf([&] { g.VerifyLayout(); }), 108);
  // After the reset, numbers are handed out from 0 again, so the BLOB file becomes file 0.
  // Defining the data file second does not repair the layout, and the order of the two calls
  // matters.
  g.DefineFile("Blobs", "QBB", 4096, qbfileBlobs);
  g.DefineFile("Data", "QBD", 4096, qbfileRecords);
  EXPECT_EQ(MessageOf([&] { g.VerifyLayout(); }), 114);
  TqbDataDictionary h(4096);
  h.ResetToBase();
  h.DefineFile("Data", "QBD", 4096, qbfileRecords);
  h.DefineField("A", "", qbfldInt32, 0, 0, false);
  EXPECT_EQ(MessageOf([&] { h.VerifyLayout(); }), -1);
}

TEST(DataDictionary, MoreThan256IndexesCannotBeWritten) {
  TqbDataDictionary d(4096);
  d.DefineField("A", "", qbfldInt32, 0, 0, false);
  // Index 0 counts towards the limit, so I1 to I255 bring the total to exactly 256, the largest
  // number that can be written.
  for (int i = 1; i < 256; ++i) d.DefineUserKeyIndex(NumberedName("I", i), "", 0, 4, 0, 1, 0);
  EXPECT_EQ(d.IndexCount(), 256);
  platform::MemoryStream s;
  d.WriteDictStream(s);
  EXPECT_GT(s.Size(), 0u);
  d.DefineUserKeyIndex("I256", "", 0, 4, 0, 1, 0);
  platform::MemoryStream t;
  EXPECT_ANY_THROW(d.WriteDictStream(t));
  // The stream is still empty, so the count is checked before the first byte goes out and the
  // caller is not left with half a dictionary.
  EXPECT_EQ(t.Size(), 0u);
  // Caught by hand because the string table is checked along with the number: MessageOf returns
  // the number alone, and this message must come from the server table.
  try {
    d.WriteDictStream(t);
    FAIL() << "257 indexes written";
  } catch (const EqbException& e) {
    EXPECT_EQ(e.MessageNumber(), 66);
    EXPECT_EQ(&e.Table(), &qbServerStringTable());
  }
  EXPECT_EQ(t.Size(), 0u);
}

TEST(DataDictionary, ValidityValuesFitOnlyFieldsOfUpTo256Bytes) {
  TqbDataDictionary d(4096);
  d.DefineField("Long", "", qbfldBytes, 300, 0, false);
  d.DefineField("Short", "", qbfldBytes, 256, 0, false);
  TqbValidityRec v;
  v.picture = std::string(200, '#');
  d.SetValidityOfField(0, &v);  // a picture alone suits any field
  ASSERT_NE(d.ValidityOfField(0), nullptr);
  // The 200-character picture is cut to 175 when it is stored, without a refusal.
  EXPECT_EQ(d.ValidityOfField(0)->picture.size(), 175u);
  v.has_default = true;
  EXPECT_EQ(MessageOf([&] { d.SetValidityOfField(0, &v); }), 114);
  // The refused call left the earlier record in place, with its picture and without the default.
  EXPECT_FALSE(d.ValidityOfField(0)->has_default);
  // 256 bytes is the largest field length that accepts a default value; the 300-byte field above
  // was refused. Passing a null pointer afterwards removes the record again.
  d.SetValidityOfField(1, &v);
  EXPECT_TRUE(d.ValidityOfField(1)->has_default);
  d.SetValidityOfField(1, nullptr);
  EXPECT_EQ(d.ValidityOfField(1), nullptr);
}

TEST(DataDictionary, IndexRecIsSound) {
  TqbDataDictionary d(4096);
  d.DefineField("A", "", qbfldInt32, 0, 0, false);
  d.DefineField("Text", "", qbfldBytes, 1023, 0, false);
  d.DefineField("More", "", qbfldBool, 0, 0, false);
  // The field count is passed apart from the list so that counts which do not match it, such as 17
  // or -2, can be tried. The copy stops at 16 entries, the size assumed for field_numbers.
  auto make = [](int32_t file, int32_t key_length, std::vector<int32_t> fields, int32_t count) {
    TqbIndexDescRec r;
    r.name.assign(1, 'X');
    r.file_number = file;
    r.key_length = key_length;
    r.field_count = count;
    for (size_t i = 0; i < fields.size() && i < 16; ++i) r.field_numbers[i] = fields[i];
    return r;
  };
  // A count of -1 marks a user key, whose stored length must itself be valid. For composite keys
  // the stored length of 0 is accepted below, because the length is worked out from the fields.
  EXPECT_TRUE(d.IndexRecIsSound(make(0, 8, {}, -1)));
  EXPECT_FALSE(d.IndexRecIsSound(make(0, 0, {}, -1)));
  EXPECT_FALSE(d.IndexRecIsSound(make(1, 8, {}, -1)));
  EXPECT_TRUE(d.IndexRecIsSound(make(0, 0, {0, 2}, 2)));
  EXPECT_TRUE(d.IndexRecIsSound(make(0, 0, {1}, 1)));        // 1023 + 1 = 1024
  // Two fields of 1023 and 1 bytes and one bitmap byte make 1025, one over the limit of 1024.
  EXPECT_FALSE(d.IndexRecIsSound(make(0, 0, {1, 2}, 2)));    // 1025
  EXPECT_FALSE(d.IndexRecIsSound(make(0, 0, {3}, 1)));
  EXPECT_FALSE(d.IndexRecIsSound(make(0, 0, {}, 0)));
  EXPECT_FALSE(d.IndexRecIsSound(make(0, 0, {}, 17)));
  EXPECT_FALSE(d.IndexRecIsSound(make(0, 0, {}, -2)));
  TqbIndexDescRec nameless = make(0, 8, {}, -1);
  nameless.name.clear();
  EXPECT_FALSE(d.IndexRecIsSound(nameless));
}

TEST_F(DictFixture, AssignCopiesThroughTheDefineOperations) {
  TqbValidityRec v;
  v.picture = "###";
  v.has_minimum = true;
  v.has_default = true;
  v.minimum = {1, 2, 3, 4};
  v.default_value = {9, 8, 7, 6};
  v.maximum = {5};  // not flagged, but copied as it stands
  d.SetValidityOfField(0, &v);
  const int32_t ab[] = {0, 1};
  d.DefineCompositeIndex("AB", "By A and B", keys, ab, true, false, true);
  d.DefineUserKeyIndex("User", "Routine key", keys, 12, false, true, false);
  d.MarkEncrypted(true);

  // Created with a different block size on purpose: Assign must replace file 0 as well, so the
  // base block size becomes the source's 4096. The table name is not taken over.
  TqbDataDictionary copy(16384);
  copy.NameTable("Copy");
  copy.Assign(&d);
  EXPECT_EQ(copy.TableName(), "Copy");
  EXPECT_TRUE(copy.Encrypted());
  EXPECT_EQ(copy.FileCount(), 3);
  EXPECT_EQ(copy.BaseBlockSize(), 4096);
  EXPECT_EQ(copy.BlobFileNumber(), 1);
  ASSERT_EQ(copy.FieldCount(), d.FieldCount());
  for (int32_t i = 0; i < d.FieldCount(); ++i) {
    EXPECT_EQ(copy.FieldRec(i).name, d.FieldRec(i).name);
    EXPECT_EQ(copy.FieldRec(i).offset, d.FieldRec(i).offset);
    EXPECT_EQ(copy.FieldRec(i).units, d.FieldRec(i).units);
    EXPECT_EQ(copy.FieldRec(i).decimals, d.FieldRec(i).decimals);
  }
  const TqbValidityRec* cv = copy.ValidityOfField(0);
  ASSERT_NE(cv, nullptr);
  // The copy has its own validity record, so changing or clearing one dictionary's record does not
  // reach the other's.
  EXPECT_NE(cv, d.ValidityOfField(0));
  EXPECT_EQ(cv->picture, "###");
  EXPECT_TRUE(cv->has_minimum);
  EXPECT_FALSE(cv->has_maximum);
  EXPECT_EQ(cv->minimum, v.minimum);
  EXPECT_EQ(cv->maximum, v.maximum);
  EXPECT_EQ(cv->default_value, v.default_value);
  EXPECT_EQ(copy.ValidityOfField(1), nullptr);
  ASSERT_EQ(copy.IndexCount(), 3);
  EXPECT_EQ(copy.IndexRec(1).description, "By A and B");
  EXPECT_EQ(copy.KeyLengthOfIndex(1), 15);
  EXPECT_TRUE(copy.IndexIgnoresCase(1));
  EXPECT_EQ(copy.IndexRec(2).description, "Routine key");
  EXPECT_TRUE(copy.IndexHasUserKey(2));
  EXPECT_EQ(copy.KeyLengthOfIndex(2), 12);
  EXPECT_EQ(copy.FileOfIndex(2), keys);

  // Copies write the same stream.
  platform::MemoryStream a, b;
  // The streams match although the tables are named "Cards" and "Copy", so the table name has no
  // part in what is written.
  d.WriteDictStream(a);
  copy.WriteDictStream(b);
  EXPECT_TRUE(std::equal(a.Bytes().begin(), a.Bytes().end(), b.Bytes().begin(), b.Bytes().end()));

  EXPECT_EQ(MessageOf([&] { copy.Assign(nullptr); }), 98);
  // Assigning rebuilds the target from the source, so the dictionary must recognise itself;
  // clearing first would destroy the definitions it is about to copy.
  copy.Assign(&copy);  // itself: nothing changes
  EXPECT_EQ(copy.FieldCount(), d.FieldCount());
}

TEST_F(DictFixture, ResetAndDropIndex) {
  const int32_t a[] = {0};
  d.DefineCompositeIndex("I1", "", 0, a, false, true, false);
  d.DefineCompositeIndex("I2", "", 0, a, false, true, false);
  d.DefineCompositeIndex("I3", "", 0, a, false, true, false);
  // Dropping index 0 or a number out of range is silently ignored, unlike the accessors, which
  // raise for bad numbers.
  d.DropIndexRec(0);   // index 0 stays
  d.DropIndexRec(4);   // out of range
  d.DropIndexRec(-1);
  EXPECT_EQ(d.IndexCount(), 4);
  d.DropIndexRec(2);
  ASSERT_EQ(d.IndexCount(), 3);
  // Later indexes move down to close the gap: I3 goes from 3 to 2, and the number stored in its
  // record follows. Index numbers kept from before a drop may therefore point at another index.
  EXPECT_EQ(d.IndexRec(2).name, "I3");
  EXPECT_EQ(d.IndexRec(2).number, 2);

  d.ResetToBase();
  EXPECT_EQ(d.FileCount(), 0);
  EXPECT_EQ(d.FieldCount(), 0);
  EXPECT_EQ(d.IndexCount(), 1);
  EXPECT_EQ(d.IndexRec(0).name, "Seq. Access Index");
  EXPECT_EQ(d.BlobFileNumber(), 0);
  EXPECT_EQ(d.NullBitmapOffset(), 0);
  // The base block size outlasts the removal of the files. It changes once a new file 0 is
  // defined, here to 8192.
  EXPECT_EQ(d.BaseBlockSize(), 4096);
  // Files are defined afresh, the first becoming file 0.
  EXPECT_EQ(d.DefineFile("Data", "QBD", 8192, qbfileRecords), 0);
  EXPECT_EQ(d.BaseBlockSize(), 8192);
}

}  // namespace
