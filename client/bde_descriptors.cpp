// Field types and descriptors between the engine and the BDE interface, by
// two type tables.
#include "client/bde_descriptors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "client/client_strings.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"

namespace {

// ---- BDE type -> engine type: the first row that matches -------------------------

constexpr uint16_t kAnySubtype = 0xFFFF;

// One rule of the BDE to engine mapping. Rows are tried from the top and the first match wins, so
// a row with kAnySubtype must come after the specific rows of the same type.
struct BdeRow {
  uint16_t type;
  uint16_t subtype;  // kAnySubtype: every subtype
  uint8_t engine;
};

// fldINT32 with fldstAUTOINC reaches its own row and gives qbfldAutoNumber; any other fldINT32
// falls through to qbfldInt32. Swapping the two rows would lose the autoincrement type. fldBLOB
// has no row for every subtype, so a blob subtype not listed here matches nothing and the look-up
// raises.
constexpr BdeRow kBdeRows[] = {
    {fldZSTRING, kAnySubtype, qbfldZStr},
    {fldDATE, kAnySubtype, qbfldDate4},
    {fldBLOB, fldstMEMO, qbfldBlobMemo},
    {fldBLOB, fldstBINARY, qbfldBlobBinary},
    {fldBLOB, fldstFMTMEMO, qbfldBlobFmtMemo},
    {fldBLOB, fldstOLEOBJ, qbfldBlobOle},
    {fldBLOB, fldstGRAPHIC, qbfldBlobGraphic},
    {fldBLOB, fldstDBSOLEOBJ, qbfldBlobDbOle},
    {fldBLOB, fldstTYPEDBINARY, qbfldBlobTyped},
    {fldBOOL, kAnySubtype, qbfldBool},
    {fldINT16, kAnySubtype, qbfldInt16},
    {fldINT32, fldstAUTOINC, qbfldAutoNumber},
    {fldINT32, kAnySubtype, qbfldInt32},
    {fldFLOAT, fldstMONEY, qbfldMoney8},
    {fldFLOAT, kAnySubtype, qbfldFloat8},
    {fldBCD, kAnySubtype, qbfldMoney8},
    {fldBYTES, kAnySubtype, qbfldBytes},
    {fldTIME, kAnySubtype, qbfldTime4},
    {fldTIMESTAMP, kAnySubtype, qbfldDateTime8},
    {fldUINT16, kAnySubtype, qbfldUInt16},
    {fldUINT32, kAnySubtype, qbfldUInt32},
    {fldFLOATIEEE, kAnySubtype, qbfldFloat10},
    {fldVARBYTES, kAnySubtype, qbfldLenStr},
};

// ---- Engine type -> BDE type, by engine type ------------------------------------------

constexpr size_t kEngineTypes = qbfldWideZStr + 1;

// Fills the reverse table at compile time, indexed by engine type code. Its size comes from
// qbfldWideZStr, so a new type with a higher code needs a larger kEngineTypes; an index past the
// end here would not compile.
constexpr std::array<TqbBdeFieldType, kEngineTypes> MakeEngineTable() {
  std::array<TqbBdeFieldType, kEngineTypes> t{};  // fldUNKNOWN where not set
  t[qbfldBool] = {fldBOOL, 0};
  // All these text types become fldZSTRING, which loses the difference between wide and narrow
  // text; qbFieldDescToFLDDesc keeps it as a mark in the descriptor.
  for (const uint8_t text : {qbfldAnsiChar, qbfldWideChar, qbfldLenStr, qbfldLenStrLocale,
                             qbfldZStr, qbfldZStrLocale, qbfldWideZStr}) {
    t[text] = {fldZSTRING, 0};
  }
  // The mapping is not one to one: a qbfldUInt8 field is reported as fldUINT16, which translates
  // back to qbfldUInt16.
  t[qbfldUInt8] = t[qbfldUInt16] = {fldUINT16, 0};
  t[qbfldUInt32] = t[qbfldInt32] = {fldINT32, 0};
  t[qbfldInt8] = t[qbfldInt16] = {fldINT16, 0};
  t[qbfldAutoNumber] = {fldINT32, fldstAUTOINC};
  for (const uint8_t real : {qbfldFloat4, qbfldFloat8, qbfldFloat10, qbfldComp8}) {
    t[real] = {fldFLOAT, 0};
  }
  t[qbfldMoney8] = {fldFLOAT, fldstMONEY};
  t[qbfldDate4] = {fldDATE, 0};
  t[qbfldTime4] = {fldTIME, 0};
  t[qbfldDateTime8] = {fldTIMESTAMP, 0};
  t[qbfldBlobBinary] = {fldBLOB, fldstBINARY};
  t[qbfldBlobMemo] = {fldBLOB, fldstMEMO};
  t[qbfldBlobFmtMemo] = {fldBLOB, fldstFMTMEMO};
  t[qbfldBlobOle] = {fldBLOB, fldstOLEOBJ};
  t[qbfldBlobGraphic] = {fldBLOB, fldstGRAPHIC};
  t[qbfldBlobDbOle] = {fldBLOB, fldstDBSOLEOBJ};
  t[qbfldBlobTyped] = {fldBLOB, fldstTYPEDBINARY};
  t[qbfldBytes] = {fldBYTES, 0};
  return t;
}

constexpr std::array<TqbBdeFieldType, kEngineTypes> kEngineTable = MakeEngineTable();

// Engine type codes are compared and looked up without bit 7, so 0x83 and 0x03 count as the same
// type.
constexpr uint8_t WithoutHighBit(uint8_t engine_type) {
  return static_cast<uint8_t>(engine_type & 0x7F);
}

// Copies |text| into the |width|-byte text member |out| (NUL included), cut
// to width - 1 characters. |out| is already clear.
void CopyText(const std::string& text, char* out, size_t width) {
  // No NUL is written: the terminator is the zero byte already in |out|, so callers clear the
  // whole descriptor first. With a width of 32, a text of 40 characters leaves 31 and the final
  // zero.
  std::memcpy(out, text.data(), std::min(text.size(), width - 1));
}

}  // namespace

// ---- Field types ---------------------------------------------------------------------

uint8_t qbBdeToEngineFieldType(uint16_t type, uint16_t subtype) {
  for (const BdeRow& row : kBdeRows) {
    if (row.type == type && (row.subtype == kAnySubtype || row.subtype == subtype)) {
      return row.engine;
    }
  }
  // No row matched. There is no engine type to answer with, so the failure is an exception and not
  // a return value.
  qbRaiseById<EqbClientException>(qbClientStringTable(), kqbTxtInvalidParameter);
}

// The memo test comes first because it depends on the length, which the table does not know: a
// long qbfldZStr would otherwise come out as fldZSTRING. A code beyond the table gives the same
// empty entry as a type the table leaves unset.
TqbBdeFieldType qbEngineToBdeFieldType(uint8_t engine_type, int32_t engine_length) {
  if (qbIsTextMemoField(engine_type, engine_length)) return {fldBLOB, fldstMEMO};
  const uint8_t type = WithoutHighBit(engine_type);
  return type < kEngineTypes ? kEngineTable[type] : TqbBdeFieldType{};
}

// Blobs and floats have a fixed length here whatever |length| says: fldFLOAT with 10 gives 8.
// Other types keep the length passed in.
uint16_t qbBdeBlankLength(uint16_t type, uint16_t length) {
  if (type == fldBLOB) return 4;
  if (type == fldFLOAT) return 8;
  return length;
}

// The limit itself is still a string; a memo starts one above kqbTextMemoThreshold. Wide text
// types never qualify, whatever their length.
bool qbIsTextMemoField(uint8_t engine_type, int32_t engine_length) {
  const uint8_t type = WithoutHighBit(engine_type);
  return (type == qbfldZStr || type == qbfldZStrLocale) && engine_length > kqbTextMemoThreshold;
}

// Relies on the mark that qbFieldDescToFLDDesc leaves in iUnUsed[0], so code that copies or
// rebuilds a descriptor must preserve that element.
bool qbIsWideTextField(const FLDDesc& desc) {
  return desc.iUnUsed[0] == kqbFldWideTextMark;
}

// ---- Descriptors -----------------------------------------------------------------------

void qbFieldDescToFLDDesc(const TqbFieldDescRec& field, FLDDesc& desc) {
  // Clearing first gives CopyText its terminator and removes a wide text mark left from an earlier
  // use of |desc|.
  desc = FLDDesc{};
  // Engine field numbers start at 0 and BDE numbers at 1, so engine field 0 becomes 1.
  desc.iFldNum = static_cast<uint16_t>(field.number + 1);
  CopyText(field.name, desc.szName, sizeof(desc.szName));
  const TqbBdeFieldType type = qbEngineToBdeFieldType(field.type, field.length);
  desc.iFldType = type.type;
  desc.iSubType = type.subtype;
  desc.iUnits1 = static_cast<int16_t>(field.units);
  desc.iUnits2 = static_cast<int16_t>(field.decimals);
  desc.iOffset = static_cast<uint16_t>(field.offset);
  desc.iLen = static_cast<uint16_t>(field.length);
  desc.iNullOffset = 0;
  // The presence of a validity record is enough, even if it holds no minimum, maximum or default.
  desc.efldvVchk = field.required || field.validity != nullptr ? fldvHASCHECKS : fldvNOCHECKS;
  desc.efldrRights = fldrUNKNOWN;
  desc.bCalcField = 0;
  const uint8_t engine_type = WithoutHighBit(field.type);
  if (engine_type == qbfldWideChar || engine_type == qbfldWideZStr) {
    desc.iUnUsed[0] = kqbFldWideTextMark;
  }
}

// A null |validity| is a normal case and leaves |desc| cleared, with its three value flags at 0.
void qbValidityToVCHKDesc(const TqbValidityRec* validity, VCHKDesc& desc) {
  desc = VCHKDesc{};
  if (validity == nullptr) return;
  // A value takes the first 254 bytes of the record's 256.
  constexpr size_t kValueBytes = 254;
  desc.bHasMinVal = validity->has_minimum ? 1 : 0;
  desc.bHasMaxVal = validity->has_maximum ? 1 : 0;
  desc.bHasDefVal = validity->has_default ? 1 : 0;
  // Values are copied as raw bytes, and only when their flag is set; otherwise the member stays
  // zero, so readers must check the flag to tell a zero value from none.
  if (validity->has_minimum) std::memcpy(desc.aMinVal, validity->minimum.data(), kValueBytes);
  if (validity->has_maximum) std::memcpy(desc.aMaxVal, validity->maximum.data(), kValueBytes);
  if (validity->has_default) {
    std::memcpy(desc.aDefVal, validity->default_value.data(), kValueBytes);
  }
  CopyText(validity->picture, desc.szPict, sizeof(desc.szPict));
  desc.elkupType = lkupNONE;
}

void qbIndexDescToIDXDesc(const TqbIndexDescRec& index, IDXDesc& desc) {
  desc = IDXDesc{};
  CopyText(index.name, desc.szName, sizeof(desc.szName));
  desc.iIndexId = static_cast<uint16_t>(index.number);
  desc.bPrimary = 0;
  // The engine record states the opposite sense for this flag and the next: duplicates allowed
  // means not unique, ascending means not descending.
  desc.bUnique = index.allows_duplicates ? 0 : 1;
  desc.bDescending = index.ascending ? 0 : 1;
  desc.bMaintained = 1;
  desc.iKeyLen = static_cast<uint16_t>(index.key_length);
  // This count is a marker, not a number of fields, so it is tested before the clamp. Such an
  // index is reported as an expression index without key fields.
  if (index.field_count == kqbUserKeyFieldCount) {
    desc.bExpIdx = 1;
    desc.iFldsInKey = 0;
  } else {
    // The clamp bounds the loop below: a negative count gives no key fields, and one above
    // kqbMaxKeyFields is cut to it.
    const int32_t count = std::clamp(index.field_count, 0, kqbMaxKeyFields);
    desc.bExpIdx = 0;
    desc.iFldsInKey = static_cast<uint16_t>(count);
    for (int32_t i = 0; i < count; ++i) {
      // Shifted to BDE numbering like iFldNum: engine fields 0 and 2 become 1 and 3. Entries past
      // |count| stay 0.
      desc.aiKeyFld[i] = static_cast<uint16_t>(index.field_numbers[static_cast<size_t>(i)] + 1);
    }
  }
  desc.bCaseInsensitive = index.case_insensitive ? 1 : 0;
}

// ---- Enumerations ------------------------------------------------------------------------

uint8_t qbBdeOpenModeToEngine(DBIOpenMode mode) { return mode == dbiREADWRITE ? 1 : 0; }

// Any mode other than dbiOPENSHARED, even an unknown value, gives 0.
uint8_t qbBdeShareModeToEngine(DBIShareMode mode) { return mode == dbiOPENSHARED ? 1 : 0; }

// Conditions other than the two tested give 0, with no error for an unknown value.
uint8_t qbBdeSearchCondToEngine(DBISearchCond condition) {
  if (condition == keySEARCHGT) return 1;
  if (condition == keySEARCHGEQ) return 2;
  return 0;
}

// The lock codes rise with strength, 1 for read and 2 for write; any other lock type gives 0.
uint8_t qbBdeLockTypeToEngine(DBILockType lock) {
  if (lock == dbiWRITELOCK) return 2;
  if (lock == dbiREADLOCK) return 1;
  return 0;
}
