// Field types and descriptors between the engine and the BDE interface, and
// the BDE enumerations as the bytes that requests carry.
//
// The client describes a table to its callers with the BDE's records
// (FLDDesc, IDXDesc, VCHKDesc, client/bde_types.h), derived from the
// table's data dictionary (foundation/data_dictionary.h). A field's FLDDesc
// offset and length are its engine offset and length: the caller's record
// buffer is the engine record itself, and only single values are converted
// (client/bde_values.h).
//
// Two kinds of field are described in a way of our own:
//  - A zero-terminated text of types 48 and 49 longer than 8192 bytes is
//    described as a memo (fldBLOB, fldstMEMO), which the callers' dataset
//    components can hold; its text stays in the record, where the BLOB calls
//    serve it (qbIsTextMemoField tells such fields apart).
//  - A wide-character field (types 2 and 50, UTF-16 in the record) is
//    described as fldZSTRING, whose value the value conversions turn into
//    ANSI text, and carries kqbFldWideTextMark (client/bde_types.h) in
//    iUnUsed[0]: the dataset layer gives it a field class that is never
//    transliterated between the OEM and ANSI code pages. A type 50 text
//    stays fldZSTRING at every length (a memo description would send it
//    down the memo road, which transliterates and which the BLOB calls do
//    not serve for it).
//
// Stateless; any thread.
#ifndef QB_CLIENT_BDE_DESCRIPTORS_H_
#define QB_CLIENT_BDE_DESCRIPTORS_H_

#include <cstdint>

#include "client/bde_types.h"
#include "foundation/data_dictionary.h"

// A BDE field type and subtype (FLDDesc.iFldType, iSubType).
struct TqbBdeFieldType {
  uint16_t type = fldUNKNOWN;
  uint16_t subtype = 0;
  bool operator==(const TqbBdeFieldType&) const = default;
};

// A zero-terminated text (types 48, 49) longer than this many bytes is
// described as a memo.
inline constexpr int32_t kqbTextMemoThreshold = 8192;

// ---- Field types ---------------------------------------------------------------

// The engine type of BDE type |type| with |subtype|:
//   fldZSTRING 48, fldDATE 15, fldBOOL 0, fldINT16 7, fldINT32 8 (9 with
//   fldstAUTOINC), fldFLOAT 11 (14 with fldstMONEY), fldBCD 14, fldBYTES 45,
//   fldTIME 16, fldTIMESTAMP 17, fldUINT16 4, fldUINT32 5, fldFLOATIEEE 12,
//   fldVARBYTES 46; fldBLOB by its subtype: fldstMEMO 19, fldstBINARY 18,
//   fldstFMTMEMO 20, fldstOLEOBJ 21, fldstGRAPHIC 22, fldstDBSOLEOBJ 23,
//   fldstTYPEDBINARY 24.
// Any other type, or a BLOB of another subtype, raises EqbClientException
// with QB_CLIENT_STRINGS 717 "Invalid Parameter".
uint8_t qbBdeToEngineFieldType(uint16_t type, uint16_t subtype);

// The BDE type and subtype of engine type |engine_type| (its high bit
// ignored) with |engine_length|: 0 fldBOOL; 1, 2, 46, 47, 50 fldZSTRING;
// 48, 49 fldZSTRING, or fldBLOB/fldstMEMO when longer than 8192; 3, 4
// fldUINT16; 5, 8 fldINT32; 6, 7 fldINT16; 9 fldINT32/fldstAUTOINC; 10 to 13
// fldFLOAT; 14 fldFLOAT/fldstMONEY; 15 fldDATE; 16 fldTIME; 17 fldTIMESTAMP;
// 18 to 24 fldBLOB with fldstBINARY, fldstMEMO, fldstFMTMEMO, fldstOLEOBJ,
// fldstGRAPHIC, fldstDBSOLEOBJ, fldstTYPEDBINARY; 45 fldBYTES; any other
// fldUNKNOWN. The subtype is 0 unless named.
TqbBdeFieldType qbEngineToBdeFieldType(uint8_t engine_type, int32_t engine_length);

// The number of bytes to clear in a value buffer for a blank value of BDE
// type |type| whose field is |length| bytes long: 4 for fldBLOB, 8 for
// fldFLOAT, else |length|. Never more than max(|length|, 8), the size of a
// value buffer.
uint16_t qbBdeBlankLength(uint16_t type, uint16_t length);

// True for a text field described as a memo: engine type 48 or 49 (high bit
// ignored) longer than kqbTextMemoThreshold bytes.
bool qbIsTextMemoField(uint8_t engine_type, int32_t engine_length);

// True when |desc| carries kqbFldWideTextMark.
bool qbIsWideTextField(const FLDDesc& desc);

// ---- Descriptors -----------------------------------------------------------------

// Clears |desc|, then describes |field|: iFldNum = number + 1; szName; type
// and subtype by qbEngineToBdeFieldType; iUnits1 = units, iUnits2 =
// decimals; iOffset and iLen the engine offset and length; iNullOffset 0;
// efldvVchk fldvHASCHECKS when the field is required or has validity
// checks, else fldvNOCHECKS; efldrRights fldrUNKNOWN; bCalcField 0; and the
// wide-text mark for types 2 and 50.
void qbFieldDescToFLDDesc(const TqbFieldDescRec& field, FLDDesc& desc);

// Clears |desc|; for a non-null |validity|: the three has-value flags, for
// each flag set the first 254 bytes of that value, the picture, lkupNONE and
// an empty lookup table. iFldNum and bRequired are the caller's.
void qbValidityToVCHKDesc(const TqbValidityRec* validity, VCHKDesc& desc);

// Clears |desc|, then describes |index|: szName, iIndexId = its number,
// bUnique = no duplicates, bDescending = not ascending, bMaintained 1,
// iKeyLen, bCaseInsensitive; a user-defined key has bExpIdx 1 and no key
// fields, a composite one iFldsInKey fields in aiKeyFld (numbers from 1).
// Every other member is 0 or empty.
void qbIndexDescToIDXDesc(const TqbIndexDescRec& index, IDXDesc& desc);

// ---- Enumerations as request bytes -------------------------------------------------

// dbiREADWRITE gives 1 (read-write); any other mode 0 (read-only).
uint8_t qbBdeOpenModeToEngine(DBIOpenMode mode);
// dbiOPENSHARED gives 1 (shared); any other mode 0 (exclusive).
uint8_t qbBdeShareModeToEngine(DBIShareMode mode);
// keySEARCHGT gives 1, keySEARCHGEQ 2, anything else 0 (equal).
uint8_t qbBdeSearchCondToEngine(DBISearchCond condition);
// dbiWRITELOCK gives 2 (the engine's write lock), dbiREADLOCK 1 (its read
// lock), anything else 0 (no lock).
uint8_t qbBdeLockTypeToEngine(DBILockType lock);

#endif  // QB_CLIENT_BDE_DESCRIPTORS_H_
