/*
 * Checks the translation of a table's structure from the engine's form into the BDE's: field types
 * in both directions, descriptors of fields, validity checks and indexes, and the request bytes
 * for open, share, search and lock modes. A field descriptor carries the same BDE type and subtype
 * that the type mapping gives for the engine type and length. The descriptor tests share a fixture
 * whose dictionary has a fixed field order, on which the expected numbers and offsets depend.
 * Records are filled with junk before a conversion, so that a member left unset shows up.
 */
#include "client/bde_descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"

namespace {

// A copy of a member of a packed record (gtest's checks take references,
// which a packed member's alignment does not allow).
template <class T>
T Value(T v) {
  return v;
}

// Every engine type: its BDE type at a length, and the engine type that this
// BDE type maps back to (-1: fldUNKNOWN, which has no engine type).
TEST(BdeFieldTypes, EveryEngineTypeBothWays) {
  // The way back loses detail where engine types share a BDE type: qbfldInt8 becomes fldINT16 and
  // returns as qbfldInt16. In this table the length decides only for byte-wide zero-terminated
  // text, where it includes the terminator: 8192 bytes hold 8191 characters and stay fldZSTRING,
  // 8193 hold 8192 and become a memo. Wide text of 16386 bytes also holds 8192 units but stays a
  // string.
  struct Case {
    int engine;
    int32_t length;
    uint16_t type;
    uint16_t subtype;
    int back;
  } cases[] = {
      {qbfldBool, 1, fldBOOL, 0, qbfldBool},
      {qbfldAnsiChar, 1, fldZSTRING, 0, qbfldZStr},
      {qbfldWideChar, 2, fldZSTRING, 0, qbfldZStr},
      {qbfldUInt8, 1, fldUINT16, 0, qbfldUInt16},
      {qbfldUInt16, 2, fldUINT16, 0, qbfldUInt16},
      {qbfldUInt32, 4, fldINT32, 0, qbfldInt32},
      {qbfldInt8, 1, fldINT16, 0, qbfldInt16},
      {qbfldInt16, 2, fldINT16, 0, qbfldInt16},
      {qbfldInt32, 4, fldINT32, 0, qbfldInt32},
      {qbfldAutoNumber, 4, fldINT32, fldstAUTOINC, qbfldAutoNumber},
      {qbfldFloat4, 4, fldFLOAT, 0, qbfldFloat8},
      {qbfldFloat8, 8, fldFLOAT, 0, qbfldFloat8},
      {qbfldFloat10, 10, fldFLOAT, 0, qbfldFloat8},
      {qbfldComp8, 8, fldFLOAT, 0, qbfldFloat8},
      {qbfldMoney8, 8, fldFLOAT, fldstMONEY, qbfldMoney8},
      {qbfldDate4, 4, fldDATE, 0, qbfldDate4},
      {qbfldTime4, 4, fldTIME, 0, qbfldTime4},
      {qbfldDateTime8, 8, fldTIMESTAMP, 0, qbfldDateTime8},
      {qbfldBlobBinary, 4, fldBLOB, fldstBINARY, qbfldBlobBinary},
      {qbfldBlobMemo, 4, fldBLOB, fldstMEMO, qbfldBlobMemo},
      {qbfldBlobFmtMemo, 4, fldBLOB, fldstFMTMEMO, qbfldBlobFmtMemo},
      {qbfldBlobOle, 4, fldBLOB, fldstOLEOBJ, qbfldBlobOle},
      {qbfldBlobGraphic, 4, fldBLOB, fldstGRAPHIC, qbfldBlobGraphic},
      {qbfldBlobDbOle, 4, fldBLOB, fldstDBSOLEOBJ, qbfldBlobDbOle},
      {qbfldBlobTyped, 4, fldBLOB, fldstTYPEDBINARY, qbfldBlobTyped},
      {25, 4, fldUNKNOWN, 0, -1},
      {44, 4, fldUNKNOWN, 0, -1},
      {qbfldBytes, 16, fldBYTES, 0, qbfldBytes},
      {qbfldLenStr, 11, fldZSTRING, 0, qbfldZStr},
      {qbfldLenStrLocale, 11, fldZSTRING, 0, qbfldZStr},
      {qbfldZStr, 8192, fldZSTRING, 0, qbfldZStr},
      {qbfldZStr, 8193, fldBLOB, fldstMEMO, qbfldBlobMemo},  // 8192 units: a memo
      {qbfldZStrLocale, 8192, fldZSTRING, 0, qbfldZStr},
      {qbfldZStrLocale, 32001, fldBLOB, fldstMEMO, qbfldBlobMemo},
      {qbfldWideZStr, 22, fldZSTRING, 0, qbfldZStr},
      {qbfldWideZStr, 16386, fldZSTRING, 0, qbfldZStr},  // never a memo
      {51, 4, fldUNKNOWN, 0, -1},
      {0x7F, 4, fldUNKNOWN, 0, -1},
      // The high bit of the type byte is ignored.
      {0x80 | qbfldInt32, 4, fldINT32, 0, qbfldInt32},
      {0x80 | qbfldZStr, 9000, fldBLOB, fldstMEMO, qbfldBlobMemo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "engine type " << c.engine << ", length " << c.length);
    const TqbBdeFieldType bde = qbEngineToBdeFieldType(static_cast<uint8_t>(c.engine), c.length);
    EXPECT_EQ(bde.type, c.type);
    EXPECT_EQ(bde.subtype, c.subtype);
    if (c.back < 0) {
      EXPECT_THROW(qbBdeToEngineFieldType(bde.type, bde.subtype), EqbClientException);
    } else {
      EXPECT_EQ(qbBdeToEngineFieldType(bde.type, bde.subtype), c.back);
    }
  }
}

TEST(BdeFieldTypes, BdeTypesWithTheirSubtypes) {
  // A subtype changes the result only in a fitting pair: fldstMONEY turns fldFLOAT into money but
  // leaves fldINT32 plain, and fldstAUTOINC works on fldINT32 but not on fldFLOAT. For fldBCD and
  // fldDATE it is ignored. fldBCD, fldFLOATIEEE, fldVARBYTES and fldUINT32 are accepted here
  // although the table of engine types above does not produce them.
  struct Case {
    uint16_t type;
    uint16_t subtype;
    uint8_t engine;
  } cases[] = {
      {fldFLOAT, fldstMONEY, qbfldMoney8},
      {fldBCD, 0, qbfldMoney8},
      {fldBCD, 7, qbfldMoney8},
      {fldFLOAT, 0, qbfldFloat8},
      {fldFLOAT, fldstAUTOINC, qbfldFloat8},
      {fldINT32, fldstAUTOINC, qbfldAutoNumber},
      {fldINT32, fldstMONEY, qbfldInt32},
      {fldZSTRING, fldstMEMO, qbfldZStr},
      {fldDATE, 99, qbfldDate4},
      {fldFLOATIEEE, 0, qbfldFloat10},
      {fldVARBYTES, 0, qbfldLenStr},
      {fldUINT32, 0, qbfldUInt32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qbBdeToEngineFieldType(c.type, c.subtype), c.engine)
        << "type " << c.type << " subtype " << c.subtype;
  }
}

TEST(BdeFieldTypes, AnUnknownTypeRaisesInvalidParameter) {
  // A BLOB has no fallback: with subtype 0, or one that belongs to numbers, it is refused, whereas
  // fldFLOAT ignores a subtype that does not fit.
  struct Case {
    uint16_t type;
    uint16_t subtype;
  } cases[] = {{fldUNKNOWN, 0}, {16, 0}, {0xFFFF, 0}, {fldBLOB, 0}, {fldBLOB, fldstMONEY},
               {fldBLOB, fldstAUTOINC}};
  for (const Case& c : cases) {
    try {
      qbBdeToEngineFieldType(c.type, c.subtype);
      ADD_FAILURE() << "type " << c.type << " subtype " << c.subtype << " was accepted";
    } catch (const EqbClientException& e) {
      // The table is compared by address, since a message number such as 717 has a meaning only
      // together with its table.
      EXPECT_EQ(&e.Table(), &qbClientStringTable());
      EXPECT_EQ(e.MessageNumber(), 717);
      EXPECT_STREQ(e.what(), "Invalid Parameter");
    }
  }
}

TEST(BdeFieldTypes, BlankLengthAndTextMemos) {
  // A BLOB's blank value takes 4 bytes even for a text field of 8193, and a float's takes 8 for
  // fields of 4 and 10 bytes alike, since the BDE side holds a double. The string and the bool
  // keep the field's length.
  EXPECT_EQ(qbBdeBlankLength(fldBLOB, 8193), 4);
  EXPECT_EQ(qbBdeBlankLength(fldFLOAT, 4), 8);
  EXPECT_EQ(qbBdeBlankLength(fldFLOAT, 10), 8);
  EXPECT_EQ(qbBdeBlankLength(fldZSTRING, 31), 31);
  EXPECT_EQ(qbBdeBlankLength(fldBOOL, 1), 1);

  // Byte-wide zero-terminated text qualifies above 8192 bytes, with the type's high bit ignored;
  // this is the limit at which the type mapping switches to fldBLOB. Wide and length-byte text do
  // not qualify even at 20000 bytes, nor does a real memo BLOB.
  EXPECT_TRUE(qbIsTextMemoField(qbfldZStr, 8193));
  EXPECT_TRUE(qbIsTextMemoField(qbfldZStrLocale, 8193));
  EXPECT_TRUE(qbIsTextMemoField(0x80 | qbfldZStr, 8193));
  EXPECT_FALSE(qbIsTextMemoField(qbfldZStr, 8192));
  EXPECT_FALSE(qbIsTextMemoField(qbfldWideZStr, 20000));
  EXPECT_FALSE(qbIsTextMemoField(qbfldLenStr, 20000));
  EXPECT_FALSE(qbIsTextMemoField(qbfldBlobMemo, 4));
}

// A dictionary with one field of each kind that the descriptors treat apart.
class Descriptors : public testing::Test {
 protected:
  // Fields are numbered from 0 and lie without gaps, so each offset is the sum of the lengths
  // before it. Text takes one unit more than its declared size: Title is 31 bytes (5 + 31 = 36),
  // Wide is (10 + 1) * 2 = 22 bytes (38 + 22 = 60). Inserting or resizing a field shifts the
  // offsets behind it and breaks the expected values below.
  Descriptors() : dict_(16384) {
    dict_.DefineField("Flag", "", qbfldBool, 0, 0, false);         // 0, offset 0
    dict_.DefineField("Count", "", qbfldInt32, 0, 0, false);       // 1, offset 1
    dict_.DefineField("Title", "", qbfldZStr, 30, 0, true);        // 2, offset 5
    dict_.DefineField("Initial", "", qbfldWideChar, 0, 0, false);  // 3, offset 36
    dict_.DefineField("Wide", "", qbfldWideZStr, 10, 0, false);    // 4, offset 38
    dict_.DefineField("Price", "", qbfldMoney8, 12, 2, false);     // 5, offset 60
    dict_.DefineField("Notes", "", qbfldZStr, 9000, 0, false);     // 6, offset 68
    dict_.DefineField("AThirtyOneCharacterFieldNameXYZ", "", qbfldDate4, 0, 0, false);
    // Field 1 is not required but has a validity record, which gives Count its fldvHASCHECKS;
    // Title gets the same flag from being required.
    TqbValidityRec checks;
    checks.has_minimum = true;
    dict_.SetValidityOfField(1, &checks);
  }

  // The descriptor of field |i|, built over a record full of 0xAB.
  FLDDesc Describe(int32_t i) {
    FLDDesc desc;
    std::memset(&desc, 0xAB, sizeof desc);
    qbFieldDescToFLDDesc(dict_.FieldRec(i), desc);
    return desc;
  }

  TqbDataDictionary dict_;
};

TEST_F(Descriptors, FieldDescriptorOfEachKind) {
  // units1 is the declared size in characters, while length counts bytes with the terminator: Wide
  // has 10 and 22, Title 30 and 31. Notes is long enough to be presented as a memo BLOB, yet keeps
  // its text size of 9000 and its 9001 bytes in the record.
  struct Case {
    int32_t field;
    const char* name;
    uint16_t type;
    uint16_t subtype;
    int16_t units1;
    int16_t units2;
    uint16_t offset;
    uint16_t length;
    FLDVchk checks;
    uint16_t mark;
  } cases[] = {
      {0, "Flag", fldBOOL, 0, 0, 0, 0, 1, fldvNOCHECKS, 0},
      {1, "Count", fldINT32, 0, 0, 0, 1, 4, fldvHASCHECKS, 0},  // validity record
      {2, "Title", fldZSTRING, 0, 30, 0, 5, 31, fldvHASCHECKS, 0},  // required
      {3, "Initial", fldZSTRING, 0, 1, 0, 36, 2, fldvNOCHECKS, kqbFldWideTextMark},
      {4, "Wide", fldZSTRING, 0, 10, 0, 38, 22, fldvNOCHECKS, kqbFldWideTextMark},
      {5, "Price", fldFLOAT, fldstMONEY, 12, 2, 60, 8, fldvNOCHECKS, 0},
      {6, "Notes", fldBLOB, fldstMEMO, 9000, 0, 68, 9001, fldvNOCHECKS, 0},
      {7, "AThirtyOneCharacterFieldNameXYZ", fldDATE, 0, 0, 0, 9069, 4, fldvNOCHECKS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FLDDesc d = Describe(c.field);
    // The BDE counts fields from 1, the dictionary from 0.
    EXPECT_EQ(Value(d.iFldNum), c.field + 1);
    EXPECT_STREQ(d.szName, c.name);
    // The name's bytes behind its NUL are cleared.
    for (size_t i = std::strlen(c.name); i < sizeof d.szName; ++i) EXPECT_EQ(Value(d.szName[i]), 0);
    EXPECT_EQ(Value(d.iFldType), c.type);
    EXPECT_EQ(Value(d.iSubType), c.subtype);
    EXPECT_EQ(Value(d.iUnits1), c.units1);
    EXPECT_EQ(Value(d.iUnits2), c.units2);
    EXPECT_EQ(Value(d.iOffset), c.offset);
    EXPECT_EQ(Value(d.iLen), c.length);
    EXPECT_EQ(Value(d.iNullOffset), 0);
    EXPECT_EQ(Value(d.efldvVchk), c.checks);
    EXPECT_EQ(Value(d.efldrRights), fldrUNKNOWN);
    EXPECT_EQ(Value(d.bCalcField), 0);
    // fldZSTRING stands for byte-wide and UTF-16 text alike, so the first reserved word carries a
    // mark for the wide kind, and qbIsWideTextField has to agree with it.
    EXPECT_EQ(Value(d.iUnUsed[0]), c.mark);
    EXPECT_EQ(Value(d.iUnUsed[1]), 0);
    EXPECT_EQ(qbIsWideTextField(d), c.mark != 0);
  }
}

TEST_F(Descriptors, NoValidityGivesAnAllZeroRecord) {
  VCHKDesc desc;
  std::memset(&desc, 0xCD, sizeof desc);
  qbValidityToVCHKDesc(nullptr, desc);
  // Comparing the raw bytes covers every member without naming it.
  const std::vector<uint8_t> zeros(sizeof desc, 0);
  EXPECT_EQ(std::memcmp(&desc, zeros.data(), sizeof desc), 0);
}

TEST_F(Descriptors, ValidityValuesKeepTheirFirst254Bytes) {
  TqbValidityRec checks;
  checks.has_minimum = true;
  checks.has_default = true;
  // Ascending and descending values make a shifted or swapped copy visible. A 255th byte, if
  // copied, would be 255 in the minimum and 1 in the default, where zero is expected.
  for (size_t i = 0; i < checks.minimum.size(); ++i) {
    checks.minimum[i] = static_cast<uint8_t>(i + 1);
    checks.maximum[i] = 0x77;  // not flagged: not copied
    checks.default_value[i] = static_cast<uint8_t>(0xFF - i);
  }
  checks.picture = "###-##";
  VCHKDesc desc;
  std::memset(&desc, 0xCD, sizeof desc);
  qbValidityToVCHKDesc(&checks, desc);

  // The conversion is given the validity record alone, so the field number and the required flag
  // stay 0.
  EXPECT_EQ(Value(desc.iFldNum), 0);
  EXPECT_EQ(Value(desc.bRequired), 0);
  EXPECT_EQ(Value(desc.bHasMinVal), 1);
  EXPECT_EQ(Value(desc.bHasMaxVal), 0);
  EXPECT_EQ(Value(desc.bHasDefVal), 1);
  for (size_t i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Value(desc.aMinVal[i]), i < 254 ? checks.minimum[i] : 0);
    EXPECT_EQ(Value(desc.aMaxVal[i]), 0);
    EXPECT_EQ(Value(desc.aDefVal[i]), i < 254 ? checks.default_value[i] : 0);
  }
  EXPECT_STREQ(desc.szPict, "###-##");
  EXPECT_EQ(Value(desc.elkupType), lkupNONE);
  EXPECT_STREQ(desc.szLkupTblName, "");
}

TEST_F(Descriptors, IndexZeroIsAUserKeyOfFourBytes) {
  IDXDesc desc;
  std::memset(&desc, 0xCD, sizeof desc);
  // Index 0 is there without any definition by the fixture. It has no key fields, and the
  // descriptor presents it as an expression index although szKeyExp is empty.
  qbIndexDescToIDXDesc(dict_.IndexRec(0), desc);
  EXPECT_STREQ(desc.szName, "Seq. Access Index");
  EXPECT_EQ(Value(desc.iIndexId), 0);
  EXPECT_EQ(Value(desc.bExpIdx), 1);
  EXPECT_EQ(Value(desc.iFldsInKey), 0);
  EXPECT_EQ(Value(desc.iKeyLen), 4);
  EXPECT_EQ(Value(desc.bUnique), 1);
  EXPECT_EQ(Value(desc.bCaseInsensitive), 1);
  EXPECT_EQ(Value(desc.bDescending), 0);
  EXPECT_EQ(Value(desc.bMaintained), 1);
  EXPECT_EQ(Value(desc.bPrimary), 0);
  EXPECT_EQ(Value(desc.aiKeyFld[0]), 0);
  EXPECT_STREQ(desc.szTagName, "");
  EXPECT_STREQ(desc.szKeyExp, "");
  EXPECT_EQ(Value(desc.iBlockSize), 0);
}

TEST_F(Descriptors, CompositeIndexListsItsFieldsFromOne) {
  const int32_t fields[] = {2, 0};
  // The returned number finds the new index again. Fields 2 and 0 are Title and Flag by the
  // dictionary's count and appear in the descriptor as 3 and 1, in key order.
  const int32_t number = dict_.DefineCompositeIndex("ByTitle", "", 0, fields, true, false, false);
  IDXDesc desc;
  std::memset(&desc, 0xCD, sizeof desc);
  qbIndexDescToIDXDesc(dict_.IndexRec(number), desc);
  EXPECT_STREQ(desc.szName, "ByTitle");
  EXPECT_EQ(Value(desc.iIndexId), number);
  EXPECT_EQ(Value(desc.bExpIdx), 0);
  EXPECT_EQ(Value(desc.iFldsInKey), 2);
  EXPECT_EQ(Value(desc.aiKeyFld[0]), 3);
  EXPECT_EQ(Value(desc.aiKeyFld[1]), 1);
  EXPECT_EQ(Value(desc.aiKeyFld[2]), 0);
  // Title's 31 bytes, Flag's 1 and one byte beyond the fields: 33.
  EXPECT_EQ(Value(desc.iKeyLen), 31 + 1 + 1);
  EXPECT_EQ(Value(desc.bUnique), 0);
  EXPECT_EQ(Value(desc.bDescending), 1);
  EXPECT_EQ(Value(desc.bCaseInsensitive), 0);
  EXPECT_EQ(Value(desc.bMaintained), 1);
}

TEST(BdeEnumerations, RequestBytes) {
  // A value outside its enumeration falls back to 0, which means read-only, exclusive, an exact
  // search or no lock. For locks the byte is 1 for read and 2 for write.
  EXPECT_EQ(qbBdeOpenModeToEngine(dbiREADWRITE), 1);
  EXPECT_EQ(qbBdeOpenModeToEngine(dbiREADONLY), 0);
  EXPECT_EQ(qbBdeOpenModeToEngine(static_cast<DBIOpenMode>(7)), 0);
  EXPECT_EQ(qbBdeShareModeToEngine(dbiOPENSHARED), 1);
  EXPECT_EQ(qbBdeShareModeToEngine(dbiOPENEXCL), 0);
  EXPECT_EQ(qbBdeShareModeToEngine(static_cast<DBIShareMode>(-1)), 0);
  EXPECT_EQ(qbBdeSearchCondToEngine(keySEARCHEQ), 0);
  EXPECT_EQ(qbBdeSearchCondToEngine(keySEARCHGT), 1);
  EXPECT_EQ(qbBdeSearchCondToEngine(keySEARCHGEQ), 2);
  EXPECT_EQ(qbBdeSearchCondToEngine(static_cast<DBISearchCond>(3)), 0);
  EXPECT_EQ(qbBdeLockTypeToEngine(dbiNOLOCK), 0);
  EXPECT_EQ(qbBdeLockTypeToEngine(dbiWRITELOCK), 2);
  EXPECT_EQ(qbBdeLockTypeToEngine(dbiREADLOCK), 1);
  EXPECT_EQ(qbBdeLockTypeToEngine(static_cast<DBILockType>(3)), 0);
}

}  // namespace
