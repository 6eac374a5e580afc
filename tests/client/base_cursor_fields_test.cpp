// The base cursor's field cache, value and key comparison, field access,
// descriptions, counting and emptying, run over the fake cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/base_cursor.h"
#include "foundation/extended_float.h"
#include "tests/client/fake_cursor.h"

namespace {

// ---- Field cache ------------------------------------------------------------

TGraniteOwned<TFieldCacheItem> ItemOf(uint16_t number, uint16_t offset, uint16_t length) {
  // Each item carries its number twice, in the description and as the item's own number, and takes
  // the name "F" plus that number, so ItemOf(4, 10, 2) makes a field F4 of two bytes at offset 10
  // that later checks can find by name.
  FLDDesc desc{};
  desc.iFldNum = number;
  desc.iOffset = offset;
  desc.iLen = length;
  std::snprintf(desc.szName, sizeof desc.szName, "F%u", number);
  return TGraniteOwned<TFieldCacheItem>(new TFieldCacheItem(desc, number, qbfldBytes, length));
}

TEST(BaseCursorFieldCache, ItemsComeFromTheNativeDescriptionsOnce) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  TFieldCacheItem* item = nullptr;
  ASSERT_EQ(fake->GetFieldCacheItem(2, item), 0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Number(), 2);
  EXPECT_STREQ(item->Desc().szName, "SMALL");
  EXPECT_EQ(item->EngineType(), qbfldInt16);
  EXPECT_EQ(item->EngineLength(), 2);
  TFieldCacheItem* again = nullptr;
  ASSERT_EQ(fake->GetFieldCacheItem(2, again), 0);
  // The same pointer comes back and the native call count stays at one, so the second request was
  // answered from the cache.
  EXPECT_EQ(again, item);
  EXPECT_EQ(fake->Calls("GetNativeDesc"), 1);
  // Field 1 is still missing: an empty place before field 2.
  EXPECT_EQ(fake->FieldCache().Count(), 2);
  EXPECT_FALSE(fake->FindCachedField(1, item));

  // Field numbers start at 1. Zero is refused as a bad parameter, while a number past the last
  // field gets the code of the failed native description; in both cases the caller's pointer ends
  // up null.
  EXPECT_EQ(fake->GetFieldCacheItem(0, item), kqbResInvalidParameter);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(fake->GetFieldCacheItem(9, item), kqbResOutOfRange);  // GetNativeDesc's code
  EXPECT_EQ(item, nullptr);
}

TEST(BaseCursorFieldCache, DroppingEmptiesOnlyItsPlace) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  std::vector<FLDDesc> descs(3);
  ASSERT_EQ(fake->GetFieldDescs(descs.data()), 0);  // an empty cache copies nothing
  TFieldCacheItem* item = nullptr;
  for (uint16_t n = 1; n <= 3; ++n) ASSERT_EQ(fake->GetFieldCacheItem(n, item), 0);
  // Kept to show that dropping field 2 neither moves nor rebuilds the item of field 3.
  TFieldCacheItem* third = item;

  EXPECT_EQ(fake->DropCachedField(2), 0);
  EXPECT_EQ(fake->FieldCache().Count(), 3);
  EXPECT_FALSE(fake->FindCachedField(2, item));
  ASSERT_TRUE(fake->FindCachedField(3, item));
  EXPECT_EQ(item, third);
  EXPECT_EQ(item->Number(), 3);
  // Dropping is not repeatable: a place that is already empty is refused just like a number past
  // the end of the cache.
  EXPECT_EQ(fake->DropCachedField(2), kqbResInvalidParameter);
  EXPECT_EQ(fake->DropCachedField(7), kqbResInvalidParameter);

  // The dropped field comes back into its own place.
  ASSERT_EQ(fake->GetFieldDescs(descs.data()), 0);
  // Three calls filled the cache and the fourth brought field 2 back. The total also shows that
  // GetFieldDescs on the empty cache asked for no native description.
  EXPECT_EQ(fake->Calls("GetNativeDesc"), 4);
  EXPECT_STREQ(descs[1].szName, "SMALL");
  ASSERT_TRUE(fake->FindCachedField(2, item));
  EXPECT_EQ(item->Number(), 2);
  EXPECT_EQ(fake->GetFieldDescs(nullptr), kqbResInvalidParameter);

  // A description that cannot be had ends the copy with its code.
  fake->DropCachedField(1);
  // The drop has to come first. With all three fields cached, GetFieldDescs would need no native
  // description and the failure set here would not be reached.
  fake->Fail("GetNativeDesc", kqbResNoMemory);
  EXPECT_EQ(fake->GetFieldDescs(descs.data()), kqbResNoMemory);
}

TEST(BaseCursorFieldCache, AddingKeepsAnItemOnlyInAFreePlace) {
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, "CARDS", dbiREADWRITE, dbiOPENSHARED));
  // The item is handed over as a temporary, so the test keeps no owner of it and has to look the
  // field up again to get a pointer.
  ASSERT_EQ(cursor->AddCachedField(ItemOf(1, 0, 4)), 0);
  TFieldCacheItem* first = nullptr;
  ASSERT_TRUE(cursor->FindCachedField(1, first));
  // A taken place keeps its item; the newcomer is freed (the leak check sees it).
  EXPECT_EQ(cursor->AddCachedField(ItemOf(1, 100, 8)), 0);
  TFieldCacheItem* item = nullptr;
  ASSERT_TRUE(cursor->FindCachedField(1, item));
  EXPECT_EQ(item, first);
  // The offset is still 0 and not the newcomer's 100. The unary plus gives the macro a promoted
  // copy of the value, so it doesn't bind a reference to the struct's own member; the same is done
  // for other description members below.
  EXPECT_EQ(+item->Desc().iOffset, 0);
  // A number beyond the end leaves empty places before it.
  EXPECT_EQ(cursor->AddCachedField(ItemOf(4, 10, 2)), 0);
  EXPECT_EQ(cursor->FieldCache().Count(), 4);
  EXPECT_FALSE(cursor->FindCachedField(2, item));
  EXPECT_FALSE(cursor->FindCachedField(3, item));
  ASSERT_TRUE(cursor->FindCachedField(4, item));
  // An empty place takes its item.
  EXPECT_EQ(cursor->AddCachedField(ItemOf(2, 4, 6)), 0);
  ASSERT_TRUE(cursor->FindCachedField(2, item));
  EXPECT_EQ(+item->Desc().iLen, 6);
  EXPECT_EQ(cursor->AddCachedField(ItemOf(0, 0, 1)), 0);  // no place: freed
  EXPECT_EQ(cursor->FieldCache().Count(), 4);
  EXPECT_EQ(cursor->AddCachedField(nullptr), kqbResInvalidParameter);

  // The layout: the cache's places, the largest end of a cached field.
  uint16_t fields = 0;
  uint16_t length = 0;
  EXPECT_EQ(cursor->GetRecordLayout(fields, length), 0);
  EXPECT_EQ(fields, 4);
  // The cached fields end at 0 + 4 = 4, 4 + 6 = 10 and 10 + 2 = 12, and the largest wins. The
  // empty place 3 adds nothing to the length, though it is counted among the four fields.
  EXPECT_EQ(length, 12);
  // Names match without regard to case, so "f4" finds F4. F3 has an empty place and gives 0, the
  // same answer as a null name, which is unambiguous because field numbers start at 1.
  EXPECT_EQ(cursor->FieldNumberByName("f4"), 4);
  EXPECT_EQ(cursor->FieldNumberByName("F3"), 0);
  EXPECT_EQ(cursor->FieldNumberByName(nullptr), 0);
}

TEST(BaseCursorFieldCache, FindFieldDescAtPrefersTheFieldOfThatLength) {
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, "CARDS", dbiREADWRITE, dbiOPENSHARED));
  cursor->AddCachedField(ItemOf(1, 0, 4));
  cursor->AddCachedField(ItemOf(2, 4, 8));
  cursor->AddCachedField(ItemOf(3, 4, 2));
  cursor->AddCachedField(ItemOf(4, 4, 1));
  FLDDesc desc{};
  // Positions count from 1, so 5 means offset 4, where fields 2, 3 and 4 all start. Length 2 picks
  // field 3, although field 2 comes before it and field 4 after it.
  EXPECT_EQ(cursor->FindFieldDescAt(5, 2, desc), 0);
  EXPECT_EQ(+desc.iFldNum, 3);
  EXPECT_EQ(cursor->FindFieldDescAt(5, 99, desc), 0);
  EXPECT_EQ(+desc.iFldNum, 4);  // the last at that position
  EXPECT_EQ(cursor->FindFieldDescAt(1, 4, desc), 0);
  EXPECT_EQ(+desc.iFldNum, 1);
  // Position 6 is offset 5. That lies inside field 2, but no field starts there, and only a start
  // counts as a match.
  EXPECT_EQ(cursor->FindFieldDescAt(6, 1, desc), kqbResInvalidParameter);
}

// ---- Values -----------------------------------------------------------------

template <class T>
std::vector<uint8_t> Bytes(T value) {
  // Copies the value's memory as it stands, so the type has to be trivially copyable and the bytes
  // keep the machine's own order.
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<uint8_t> Text(const char* text) {
  // The extra byte keeps the terminator, which the comparisons that run past the end of the text
  // depend on.
  return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

std::vector<uint8_t> Extended(double value, uint8_t low_bits = 0) {
  std::vector<uint8_t> bytes(kqbExtendedSize);
  qbDoubleToExtended(value, bytes.data());
  // Byte 0 is the lowest byte of the significand. For 1.0 it is zero, so setting its last bit
  // gives the next larger extended value, a difference too small for a double to hold.
  bytes[0] |= low_bits;
  return bytes;
}

TEST(BaseCursorValues, CompareValuesByType) {
  struct Case {
    const char* name;
    uint16_t type;
    // For text this is the most characters to compare, and a terminator ends the comparison
    // sooner: "abX" against "ABY" is equal over 2 folded characters and less over 3. For integers
    // it picks the width. It is signed so that a negative length can be tried, which compares
    // nothing and gives 0.
    int16_t length;
    // Folding covers plain letters only. The bytes 0xE9 and 0xC9 stay different even with folding
    // on, and the larger unsigned byte sorts last.
    bool case_insensitive;
    // The one-byte integer cases carry a second zero byte on purpose. Read as one signed byte,
    // 0xFF is -1 and sorts before 1; read as two bytes it would be 255 and sort after it.
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    // The exact value is checked and not just its sign, so CompareValues has to answer -1, 0 or 1.
    int32_t result;
  } cases[] = {
      {"unknown", fldUNKNOWN, 4, false, Bytes<int32_t>(1), Bytes<int32_t>(2), 0},
      {"1-byte signed", fldINT16, 1, false, {0xFF, 0}, {0x01, 0}, -1},
      {"1-byte unsigned", fldUINT16, 1, false, {0xFF, 0}, {0x01, 0}, 1},
      {"int16", fldINT16, 2, false, Bytes<int16_t>(-300), Bytes<int16_t>(200), -1},
      {"uint16", fldUINT16, 2, false, Bytes<uint16_t>(0xFF00), Bytes<uint16_t>(0x00FF), 1},
      {"text folded", fldZSTRING, 2, true, Text("abX"), Text("ABY"), 0},
      {"text cased", fldZSTRING, 2, false, Text("abX"), Text("ABY"), 1},
      {"text third", fldZSTRING, 3, true, Text("abX"), Text("ABY"), -1},
      {"text ends", fldZSTRING, 8, false, Text("ab"), Text("abc"), -1},
      {"text equal past the end", fldZSTRING, 8, false, Text("ab"), Text("ab"), 0},
      {"text unsigned", fldZSTRING, 2, false, Text("\xE9"), Text("z"), 1},
      {"folds letters only", fldZSTRING, 1, true, Text("\xE9"), Text("\xC9"), 1},
      {"int32", fldINT32, 4, false, Bytes<int32_t>(-1), Bytes<int32_t>(1), -1},
      {"date", fldDATE, 4, false, Bytes<int32_t>(730000), Bytes<int32_t>(729999), 1},
      {"time", fldTIME, 4, false, Bytes<int32_t>(5), Bytes<int32_t>(5), 0},
      {"uint32", fldUINT32, 4, false, Bytes<uint32_t>(0xFFFFFFFF), Bytes<uint32_t>(1), 1},
      {"bool both true", fldBOOL, 2, false, Bytes<uint16_t>(2), Bytes<uint16_t>(1), 0},
      {"bool false first", fldBOOL, 2, false, Bytes<uint16_t>(0), Bytes<uint16_t>(5), -1},
      {"float", fldFLOAT, 8, false, Bytes(-0.5), Bytes(0.25), -1},
      {"timestamp", fldTIMESTAMP, 8, false, Bytes(6.3e13), Bytes(6.2e13), 1},
      {"extended", fldFLOATIEEE, 10, false, Extended(2.5), Extended(-2.5), 1},
      // Equal as doubles, apart in the last bit of the 64-bit significand.
      {"extended precision", fldFLOATIEEE, 10, false, Extended(1.0), Extended(1.0, 1), -1},
      {"bytes", fldBYTES, 2, false, {1, 2, 3}, {1, 2, 4}, 0},
      {"bytes all", fldBYTES, 3, false, {1, 2, 3}, {1, 2, 4}, -1},
      {"bcd", fldBCD, 2, false, {0x90, 0}, {0x10, 0}, 1},
      {"blob", fldBLOB, 4, false, Bytes<uint32_t>(1), Bytes<uint32_t>(1), 0},
      {"above 14", fldVARBYTES, 1, false, {0x80}, {0x7F}, 1},
      {"negative length", fldBYTES, -1, false, {1}, {2}, 0},
  };
  TGraniteOwned<TBaseTable> cursor(
      qbCreate<TBaseTable>(nullptr, nullptr, "CARDS", dbiREADWRITE, dbiOPENSHARED));
  for (const Case& c : cases) {
    EXPECT_EQ(cursor->CompareValues(c.type, nullptr, c.length, c.case_insensitive, c.a.data(),
                                    c.b.data()),
              c.result)
        << c.name;
  }
}

// ---- Keys -------------------------------------------------------------------

// A key of the keyed fake's index on KEY and NAME: 4 bytes, then 10.
std::vector<uint8_t> KeyOf(int32_t key, const char* name) {
  std::vector<uint8_t> bytes = Bytes(key);
  // The text is padded with zeros to the full ten bytes, which makes each key 14 bytes long. The
  // name must not be longer than ten bytes, and one of exactly ten would leave no terminator.
  std::vector<uint8_t> text(10);
  std::memcpy(text.data(), name, std::strlen(name));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

TEST(BaseCursorKeys, CompareKeysFieldByField) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  // The key is made of fields 1 and 3. Field 2 is left out, so the bytes of NAME follow those of
  // KEY directly, as KeyOf lays them out.
  fake->UseKey({1, 3});
  const std::vector<uint8_t> a = KeyOf(7, "abcX");
  const std::vector<uint8_t> b = KeyOf(7, "abcY");
  const std::vector<uint8_t> c = KeyOf(8, "a");
  struct Case {
    const std::vector<uint8_t>* k1;
    const std::vector<uint8_t>* k2;
    // How many key fields to compare, with 0 for the whole key. The length beside it limits the
    // last of them: with 2 and 3, the keys 7 "abcX" and 7 "abcY" agree on 7 and on "abc" and give
    // 0, while 2 and 4 reach X against Y and give -1.
    uint16_t fields;
    uint16_t length;
    int16_t result;
  } cases[] = {
      {&a, &b, 0, 0, -1}, {&a, &b, 2, 3, 0},  // the whole first field, 3 bytes of the second
      {&a, &b, 2, 4, -1}, {&a, &b, 1, 0, 0}, {&a, &c, 1, 0, -1},
      {&c, &a, 2, 1, 1},  {&b, &a, 0, 0, 1}, {&a, &a, 0, 0, 0},
  };
  for (const Case& k : cases) {
    // No comparison gives 9, so a result that was never written would show.
    int16_t result = 9;
    EXPECT_EQ(fake->CompareKeys(k.k1->data(), k.k2->data(), k.fields, k.length, result), 0);
    EXPECT_EQ(result, k.result) << k.fields << " " << k.length;
  }

  // An override of the second field compares 3 of its bytes, as another type.
  fake->KeyFieldOverride(1) = TqbKeyFieldOverride{3, qbfldBytes, 1};
  int16_t result = 9;
  // The same two keys gave -1 over their full length above. With the override only "abc" is
  // compared on each side, so they are now equal.
  EXPECT_EQ(fake->CompareKeys(a.data(), b.data(), 0, 0, result), 0);
  EXPECT_EQ(result, 0);
  TFieldCacheItem* item = nullptr;
  ASSERT_TRUE(fake->FindCachedField(3, item));
  EXPECT_EQ(item->EngineType(), qbfldZStr);  // the override lasts one comparison
}

TEST(BaseCursorKeys, CompareKeysEdges) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10});
  fake->UseKey({});
  const std::vector<uint8_t> a = KeyOf(1, "a");
  const std::vector<uint8_t> b = KeyOf(2, "b");
  int16_t result = 9;
  // An empty description compares nothing.
  EXPECT_EQ(fake->CompareKeys(a.data(), b.data(), 0, 0, result), 0);
  EXPECT_EQ(result, 0);

  fake->UseKey({1});
  // Nothing has been fetched yet, so there is no record to stand in for a missing key, and a null
  // on either side is refused.
  EXPECT_EQ(fake->CompareKeys(nullptr, b.data(), 0, 0, result), kqbResInvalidHandle);
  EXPECT_EQ(fake->CompareKeys(a.data(), nullptr, 0, 0, result), kqbResInvalidHandle);
  // With a record buffer, a nil second key is the record.
  std::vector<uint8_t> record(fake->LayoutSize());
  ASSERT_EQ(fake->GetNextRecord(dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(fake->CompareKeys(a.data(), nullptr, 0, 0, result), 0);
  // The fetched row has key 10 and the first key holds 1, so the record is the larger of the two.
  EXPECT_EQ(result, -1);

  // A key field that has no description ends the comparison with its code.
  fake->MutableIndexDesc().aiKeyFld[0] = 9;
  // The keyed fake has three fields, so key field 9 has no native description and GetNativeDesc's
  // code comes through unchanged.
  EXPECT_EQ(fake->CompareKeys(a.data(), b.data(), 0, 0, result), kqbResOutOfRange);
}

TEST(BaseCursorKeys, CompareKeysStopsAtSixteenFields) {
  std::vector<TFakeField> fields;
  for (int i = 1; i <= 16; ++i)
    fields.push_back({"B" + std::to_string(i), fldBYTES, qbfldBytes, 1});
  TGraniteOwned<TFakeCursor> fake(qbCreate<TFakeCursor>(nullptr, nullptr, "NARROW", fields));
  // Sixteen one-byte fields make a key of sixteen bytes, so each byte of the buffers below belongs
  // to exactly one key field.
  std::vector<uint16_t> key(16);
  for (uint16_t i = 0; i < 16; ++i) key[i] = static_cast<uint16_t>(i + 1);
  fake->UseKey(key);
  // The description now claims more fields than the sixteen set by UseKey. The comparison has to
  // stop at sixteen whether the number comes from here or from the caller, as with 200 below.
  fake->MutableIndexDesc().iFldsInKey = 40;
  // Heap keys of exactly 16 bytes: a comparison past them would be caught.
  auto a = std::make_unique<uint8_t[]>(16);
  auto b = std::make_unique<uint8_t[]>(16);
  std::memset(a.get(), 1, 16);
  std::memset(b.get(), 1, 16);
  int16_t result = 9;
  EXPECT_EQ(fake->CompareKeys(a.get(), b.get(), 0, 0, result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake->CompareKeys(a.get(), b.get(), 200, 0, result), 0);
  // Changes only the sixteenth field, to show that the limit does not cut off the last valid one.
  b[15] = 2;
  EXPECT_EQ(fake->CompareKeys(a.get(), b.get(), 0, 0, result), 0);
  EXPECT_EQ(result, -1);
}

// ---- Field access -----------------------------------------------------------

std::vector<TFakeField> NarrowFields() {
  // The stored fields are narrower than the values handed out for them: an 8-bit integer is read
  // as an int16, and a 4-byte float as a double.
  return {{"FLAG", fldBOOL, qbfldBool, 1},
          {"TINY", fldINT16, qbfldInt8, 1},
          {"RATIO", fldFLOAT, qbfldFloat4, 4},
          {"KEY", fldINT32, qbfldInt32, 4}};
}

TEST(BaseCursorFields, GetFieldByNumberHoldsValuesWiderThanTheField) {
  TGraniteOwned<TFakeCursor> fake(
      qbCreate<TFakeCursor>(nullptr, nullptr, "NARROW", NarrowFields()));
  // KEY is deliberately not filled in below, so field 4 is the one that must read as blank.
  std::vector<uint8_t> record = fake->NewRecord();
  fake->Put(record, 1, uint8_t{1});
  fake->Put(record, 2, int8_t{-3});
  fake->Put(record, 3, 0.5f);
  for (uint16_t field = 1; field <= 4; ++field) {
    bool blank = true;
    // Without a destination the call only tells whether the field is blank, and it has to agree
    // with GetFieldBlank.
    EXPECT_EQ(fake->GetFieldByNumber(field, record.data(), nullptr, blank), 0) << field;
    EXPECT_EQ(blank, field == 4) << field;
    EXPECT_EQ(fake->GetFieldBlank(field, record.data(), blank), 0);
    EXPECT_EQ(blank, field == 4);
  }
  uint8_t value[8] = {};
  bool blank = true;
  ASSERT_EQ(fake->GetFieldByNumber(2, record.data(), value, blank), 0);
  int16_t tiny = 0;
  std::memcpy(&tiny, value, sizeof tiny);
  // The value has to be widened with its sign. The stored byte is 0xFD, and copying it alone into
  // the zeroed buffer would read as 253.
  EXPECT_EQ(tiny, -3);
  ASSERT_EQ(fake->GetFieldByNumber(3, record.data(), value, blank), 0);
  double ratio = 0;
  std::memcpy(&ratio, value, sizeof ratio);
  // 0.5 is exact both as a float and as a double, so plain equality is enough here.
  EXPECT_EQ(ratio, 0.5);
}

TEST(BaseCursorFields, NumbersRecordsAndBlanks) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  std::vector<uint8_t> record = fake->NewRecord();
  uint8_t value[16] = {};
  // Runs the same refusals with and without a destination, since a null destination is a valid
  // request and must not hide a bad field number or a missing record.
  for (void* destination : {static_cast<void*>(value), static_cast<void*>(nullptr)}) {
    bool blank = false;
    EXPECT_EQ(fake->GetFieldByNumber(9, record.data(), destination, blank), kqbResOutOfRange);
    EXPECT_TRUE(blank);
    blank = false;
    // Field 0 is out of range here, unlike in GetFieldCacheItem, which calls it a bad parameter.
    // Either way the field is reported as blank.
    EXPECT_EQ(fake->GetFieldByNumber(0, record.data(), destination, blank), kqbResOutOfRange);
    EXPECT_TRUE(blank);
    EXPECT_EQ(fake->GetFieldByNumber(1, nullptr, destination, blank), kqbResInvalidParameter);
  }
  const int32_t key = 42;
  EXPECT_EQ(fake->PutFieldByNumber(1, record.data(), &key), 0);
  EXPECT_EQ(fake->Get<int32_t>(record.data(), 1), 42);
  bool blank = true;
  EXPECT_EQ(fake->GetFieldByNumber(1, record.data(), value, blank), 0);
  EXPECT_FALSE(blank);
  // A null value is no error: it makes the field blank. A null record, below, is refused.
  EXPECT_EQ(fake->PutFieldByNumber(1, record.data(), nullptr), 0);
  EXPECT_TRUE(fake->IsNull(record.data(), 1));
  EXPECT_EQ(fake->PutFieldByNumber(9, record.data(), &key), kqbResOutOfRange);
  EXPECT_EQ(fake->PutFieldByNumber(1, nullptr, &key), kqbResInvalidParameter);
  EXPECT_EQ(fake->LastError(), kqbResInvalidParameter);
}

// ---- Descriptions -----------------------------------------------------------

TEST(BaseCursorDescriptions, CursorPropertiesOfTheBase) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({}, {dbiREADONLY, dbiOPENEXCL});
  fake->DefineIndex("BYKEY", {1});
  TFieldCacheItem* item = nullptr;
  // The base takes its field count and record size from the cache, so the fields have to be cached
  // first. The second cursor below skips this and reports 0 fields.
  for (uint16_t n = 1; n <= 3; ++n) fake->GetFieldCacheItem(n, item);
  CURProps props;
  // Fills the struct with a non-zero pattern, so that the zeros expected below can only come from
  // the call.
  std::memset(&props, 0x5A, sizeof props);
  // The qualified name bypasses virtual dispatch, so the base's own version runs even if the fake
  // overrides it.
  ASSERT_EQ(fake->TBaseTable::GetCursorProps(props), 0);
  EXPECT_EQ(+props.szName[0], 0);
  EXPECT_EQ(+props.iFields, 3);
  // KEY takes 4 bytes, SMALL 2 and NAME 10.
  EXPECT_EQ(+props.iRecSize, 16);
  EXPECT_EQ(+props.iRecBufSize, 16);
  EXPECT_EQ(+props.iKeySize, 4);
  // An index was defined above, yet the base's own answer is 0.
  EXPECT_EQ(+props.iIndexes, 0);
  EXPECT_EQ(+props.iBookMarkSize, 8);
  // This cursor is open exclusively; the shared one below reports 0.
  EXPECT_EQ(+props.bBookMarkStable, 1);
  EXPECT_EQ(+props.eOpenMode, dbiREADONLY);
  EXPECT_EQ(+props.eShareMode, dbiOPENEXCL);
  EXPECT_EQ(+props.iSeqNums, -1);
  EXPECT_EQ(+props.exltMode, xltNONE);
  EXPECT_EQ(+props.bUniDirectional, 1);
  EXPECT_EQ(+props.eprvRights, 255);
  EXPECT_EQ(+props.iFilters, 0);
  EXPECT_EQ(+props.iUnUsed[15], 0);

  TGraniteOwned<TFakeCursor> shared = qbOpenKeyedFake({});
  ASSERT_EQ(shared->TBaseTable::GetCursorProps(props), 0);
  EXPECT_EQ(+props.bBookMarkStable, 0);
  EXPECT_EQ(+props.iFields, 0);
}

TEST(BaseCursorDescriptions, GetIndexDescsListsEveryIndex) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  fake->DefineIndex("BYKEY", {1});
  fake->DefineIndex("BYNAME", {3});
  fake->DefineIndex("BYSMALL", {2});
  // The last argument is the number of calls let through before the failures start. Without it the
  // very next call fails.
  fake->Fail("GetIndexDesc", kqbResEndOfTable, 1);  // all but the first fail
  std::vector<IDXDesc> descs(3);
  std::memset(descs.data(), 0x5A, descs.size() * sizeof(IDXDesc));
  // The failures at the second and third index do not fail the list. Their places are cleared of
  // the fill pattern, and the walk goes on, which is why three calls are counted.
  ASSERT_EQ(fake->GetIndexDescs(descs.data()), 0);
  EXPECT_STREQ(descs[0].szName, "BYKEY");  // sequence 1, not the current index
  EXPECT_EQ(+descs[1].iFldsInKey, 0);
  EXPECT_EQ(descs[1].szName[0], 0);
  EXPECT_EQ(descs[2].szName[0], 0);
  EXPECT_EQ(fake->Calls("GetIndexDesc"), 3);
  EXPECT_FALSE(fake->ListingIndexes());
  EXPECT_EQ(fake->GetIndexDescs(nullptr), kqbResInvalidParameter);
  // The number of indexes is asked for through GetCursorProps, so a failure there is answered
  // before any index is listed.
  fake->Fail("GetCursorProps", kqbResNoMemory);
  EXPECT_EQ(fake->GetIndexDescs(descs.data()), kqbResNoMemory);
}

TEST(BaseCursorDescriptions, GetIndexForFieldNames) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({});
  fake->UseKey({1, 2});                                  // sequence 0 ("CURRENT")
  fake->DefineIndex("BYKEYSMALL", {1, 2});               // 1
  fake->DefineIndex("BYKEY", {1});                       // 2
  // The name is longer than a DBINAME holds. It is expected back cut to 31 characters, with the
  // terminator in the last place.
  fake->DefineIndex(std::string(40, 'L').c_str(), {3});  // 3
  TFieldCacheItem* item = nullptr;
  for (uint16_t n = 1; n <= 3; ++n) fake->GetFieldCacheItem(n, item);
  struct Case {
    const char* names;
    TqbResult result;
    // Stays at the starting 99 when no index is found, and also for a plain index name, which is
    // copied without a search. An index has to match in the number and order of its fields: "@KEY"
    // passes over sequences 0 and 1, and "@SMALL@KEY" matches none. When two fit, as for
    // "@key@small", the lower sequence wins.
    uint16_t sequence;
    std::string name;
  } cases[] = {
      {"@KEY", 0, 2, "BYKEY"},  // not the index on KEY then SMALL
      {"@key@small", 0, 0, "CURRENT"},
      {"@NAME", 0, 3, std::string(31, 'L')},
      {"@SMALL@KEY", kqbResInvalidIndexName, 99, "-"},
      {"@MISSING", kqbResInvalidIndexName, 99, "-"},
      {"BYSMALL", 0, 99, "BYSMALL"},  // no "@": an index name
      {"", 0, 99, ""},
  };
  for (const Case& c : cases) {
    uint16_t sequence = 99;
    DBINAME name = "-";
    EXPECT_EQ(fake->GetIndexForFieldNames(c.names, sequence, name), c.result) << c.names;
    EXPECT_EQ(sequence, c.sequence) << c.names;
    EXPECT_EQ(std::string(name), c.name) << c.names;
    // The name is optional: a null destination changes nothing in the result.
    EXPECT_EQ(fake->GetIndexForFieldNames(c.names, sequence, nullptr), c.result) << c.names;
  }

  // 15 names are looked for; 16 are refused without a look.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "@KEY";
  uint16_t sequence = 0;
  // Both lengths end in the same code, so only the number of index calls tells a failed search
  // from a refusal made up front.
  int looked = fake->Calls("GetIndexDesc");
  EXPECT_EQ(fake->GetIndexForFieldNames(fifteen.c_str(), sequence, nullptr),
            kqbResInvalidIndexName);
  EXPECT_GT(fake->Calls("GetIndexDesc"), looked);
  looked = fake->Calls("GetIndexDesc");
  EXPECT_EQ(fake->GetIndexForFieldNames((fifteen + "@KEY").c_str(), sequence, nullptr),
            kqbResInvalidIndexName);
  EXPECT_EQ(fake->Calls("GetIndexDesc"), looked);

  // Another failure of the index list is the answer.
  fake->Fail("GetIndexDesc", kqbResNoMemory);
  EXPECT_EQ(fake->GetIndexForFieldNames("@KEY", sequence, nullptr), kqbResNoMemory);
}

// ---- Counting ---------------------------------------------------------------

TEST(BaseCursorCounting, CountingPutsThePositionBack) {
  TGraniteOwned<TFakeCursor> empty = qbOpenKeyedFake({});
  uint32_t count = 9;
  EXPECT_EQ(empty->GetRecordCount(count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(empty->PositionState(), kqbPosOpen);

  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  EXPECT_EQ(fake->CountRecords(count), 0);
  EXPECT_EQ(count, 3u);
  // Counting walked over all three rows, but the cursor is again as it was just after opening, not
  // on a record.
  EXPECT_EQ(fake->PositionState(), kqbPosOpen);

  std::vector<uint8_t> record(fake->LayoutSize());
  fake->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr);
  uint8_t caller_buffer[64];
  // Counting may use a buffer of its own while it walks, so the caller's must be in place again
  // afterwards.
  fake->SetRecordBuffer(caller_buffer);
  EXPECT_EQ(fake->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(fake->PositionState(), kqbPosOnRecord);
  EXPECT_EQ(fake->GetRecordBuffer(), caller_buffer);
  ASSERT_EQ(fake->GetNextRecord(dbiNOLOCK, record.data(), nullptr), 0);
  // The cursor stood on 20 before the count. Getting 30 next proves that the real place was
  // restored and not only the state.
  EXPECT_EQ(fake->Get<int32_t>(record.data(), 1), 30);

  fake->SetToEnd();
  EXPECT_EQ(fake->CountRecords(count), 0);
  EXPECT_EQ(fake->PositionState(), kqbPosAfterLast);
  ASSERT_EQ(fake->GetPriorRecord(dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(fake->Get<int32_t>(record.data(), 1), 30);
}

TEST(BaseCursorCounting, AWalkThatFailsBeforeTheEndAnswersItsFailure) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  std::vector<uint8_t> record(fake->LayoutSize());
  fake->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr);
  const uint32_t on = fake->CurrentId();
  // Lets one fetch succeed, so the walk breaks off midway with the cursor already moved. The
  // partial count is dropped for 0, and the cursor still returns to its row.
  fake->Fail("FetchNext", kqbResNetworkError, 1);
  uint32_t count = 9;
  EXPECT_EQ(fake->CountRecords(count), kqbResNetworkError);
  EXPECT_EQ(fake->LastError(), kqbResNetworkError);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(fake->CurrentId(), on);
  EXPECT_EQ(fake->PositionState(), kqbPosOnRecord);

  // A position that cannot be kept is not walked away from.
  fake->Heal("FetchNext");
  // The deletion leaves no current record to come back to. The fetches were healed first, so the
  // refusal can only come from the position.
  fake->DeleteRecord(nullptr);
  const int begun = fake->Calls("GetFirst");
  EXPECT_EQ(fake->CountRecords(count), kqbResNoCurrentRecord);
  EXPECT_EQ(fake->Calls("GetFirst"), begun);
  EXPECT_EQ(fake->PositionState(), kqbPosAfterDelete);

  fake->SetRecordSize(0);
  // The position is still the one after the deletion, so getting this code instead of
  // kqbResNoCurrentRecord shows that the record size is tested first.
  EXPECT_EQ(fake->CountRecords(count), kqbResInvalidParameter);
}

// ---- Emptying ---------------------------------------------------------------

TEST(BaseCursorEmptying, DeleteAllRecordsDeletesTheRange) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30, 40});
  const int32_t low = 20;
  const int32_t high = 30;
  // Both ends are given as the raw bytes of the integer key and both are included, so 20 and 30 go
  // and 10 and 40 stay.
  fake->SetRange(true, 0, 0, reinterpret_cast<const uint8_t*>(&low), true, 0, 0,
                 reinterpret_cast<const uint8_t*>(&high), true);
  uint8_t caller_buffer[64];
  fake->SetRecordBuffer(caller_buffer);
  EXPECT_EQ(fake->DeleteAllRecords(), 0);
  EXPECT_EQ(fake->PositionState(), kqbPosBeforeFirst);
  EXPECT_EQ(fake->GetRecordBuffer(), caller_buffer);
  fake->ResetRange();
  std::vector<int32_t> left;
  for (uint32_t id : fake->OrderedIds())
    left.push_back(fake->Get<int32_t>(fake->RowData(id).data(), 1));
  EXPECT_EQ(left, (std::vector<int32_t>{10, 40}));
}

TEST(BaseCursorEmptying, AFailingDeleteEndsIt) {
  TGraniteOwned<TFakeCursor> fake = qbOpenKeyedFake({10, 20, 30});
  fake->Fail("DeleteRecord", kqbResRecordLocked, 1);
  EXPECT_EQ(fake->DeleteAllRecords(), kqbResRecordLocked);
  // The first deletion succeeds and the second fails, which ends the run at once. Two of three
  // rows are left: the deletion already made is not undone.
  EXPECT_EQ(fake->Calls("DeleteRecord"), 2);
  EXPECT_EQ(fake->RowCount(), 2u);
  fake->SetRecordSize(0);
  EXPECT_EQ(fake->DeleteAllRecords(), kqbResInvalidParameter);
}

// A fake whose count always finds a record that its fetches never reach.
class Unreachable : public TFakeCursor {
 public:
  using TFakeCursor::TFakeCursor;
  TqbResult CountRecords(uint32_t& count) override {
    ++counts;
    // The count never reaches zero, the condition on which DeleteAllRecords would otherwise stop,
    // so only its limit on runs can end it.
    count = 1;
    return Done(kqbResSuccess);
  }
  int counts = 0;
};

TEST(BaseCursorEmptying, ACountThatStaysAboveZeroGivesAtMostFiveRuns) {
  TGraniteOwned<Unreachable> fake(
      qbCreate<Unreachable>(nullptr, nullptr, "CARDS", qbFakeKeyedFields()));
  // The fake is created directly here, not through qbOpenKeyedFake, so it has to be opened by
  // hand.
  fake->Open();
  EXPECT_EQ(fake->DeleteAllRecords(), 0);
  // One count and one GetFirst for each of the five runs. Using up the runs still counts as
  // success.
  EXPECT_EQ(fake->counts, 5);
  EXPECT_EQ(fake->Calls("GetFirst"), 5);
  EXPECT_EQ(fake->PositionState(), kqbPosBeforeFirst);
}

TEST(BaseCursorEmptying, EmptyTableReopensExclusively) {
  TGraniteOwned<TFakeCursor> shared = qbOpenKeyedFake({10, 20});
  EXPECT_EQ(shared->EmptyTable(), 0);
  EXPECT_EQ(shared->RowCount(), 0u);
  // The table was first opened shared and then once more exclusively. The share mode is back to
  // shared afterwards without a third opening, and the cursor stays open.
  EXPECT_EQ(shared->Opens(), (std::vector<DBIShareMode>{dbiOPENSHARED, dbiOPENEXCL}));
  EXPECT_EQ(shared->ShareMode(), dbiOPENSHARED);
  EXPECT_NE(shared->PositionState(), kqbPosClosed);

  TGraniteOwned<TFakeCursor> exclusive = qbOpenKeyedFake({10, 20}, {dbiREADWRITE, dbiOPENEXCL});
  EXPECT_EQ(exclusive->EmptyTable(), 0);
  EXPECT_EQ(exclusive->RowCount(), 0u);
  // The cursor already has the table exclusively, so it is emptied without being opened again.
  EXPECT_EQ(exclusive->Opens().size(), 1u);

  TGraniteOwned<TFakeCursor> closed = qbOpenKeyedFake({10, 20}, {dbiREADWRITE, dbiOPENEXCL});
  closed->Close();
  EXPECT_EQ(closed->EmptyTable(), 0);
  EXPECT_EQ(closed->RowCount(), 0u);
  // A closed cursor is opened for the emptying and closed again at the end, so the caller finds it
  // in the state it was left in.
  EXPECT_EQ(closed->Opens().size(), 2u);
  EXPECT_EQ(closed->PositionState(), kqbPosClosed);

  TGraniteOwned<TFakeCursor> refused = qbOpenKeyedFake({10});
  // Set only after the fake has opened, so it hits the exclusive reopening. The row must survive,
  // and the share mode must not stay exclusive.
  refused->Fail("Open", kqbResNeedExclusive);
  EXPECT_EQ(refused->EmptyTable(), kqbResNeedExclusive);
  EXPECT_EQ(refused->RowCount(), 1u);
  EXPECT_EQ(refused->ShareMode(), dbiOPENSHARED);
}

}  // namespace
