// The BDE call interface's types: handles, records and constants.
//
// The client answers the published BDE call interface, and this header is
// the one place where its types live: every handle type, every interface
// record that the client fills or reads, and every constant that names a
// field type, a mode, a lock, an expression node or a property. Nothing else
// in the project defines them again.
//
// Handles. A handle given to a caller (engine object, session, database,
// cursor, filter, transaction) is never an address: it is a 32-bit id from
// the engine's id counter (foundation/engine_ids.h) carried in a small typed
// value, 0 being nil. The client's handle registry (handle_registry.h) maps an
// id to the live object of its kind; an id whose object has been freed is
// never handed out again, so a stale handle can never reach a newer object.
// Every handle converts to hDBIObj, as the BDE's handles all do.
//
// Result codes are those of foundation/result_codes.h: the BDE's DBIERR_
// codes under the project's kqbRes names.
//
// Records. Each record is a packed struct with the BDE's field names; its
// size is pinned below by static_assert to the size the interface gives it
// (records that hold native pointers excepted: their size follows the
// pointer width). Texts in records are NUL-terminated ANSI (Windows-1252)
// bytes within their fixed width. The records are plain data: callers
// clear them (memset or value-initialisation) before filling them, and
// bytes that come from outside the process (requests, replies, files) are
// never copied onto them.
#ifndef QB_CLIENT_BDE_TYPES_H_
#define QB_CLIENT_BDE_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/result_codes.h"

// ---- Scalars -------------------------------------------------------------------

// A result code of the call interface (0 = success).
using DBIResult = TqbResult;
// A 16-bit boolean (0 false, anything else true).
using BOOL16 = uint16_t;
// A BDE date: days counted from 1 January of the year 1 (day 1).
using DBIDATE = int32_t;
// A BDE time: milliseconds since midnight.
using TIME = int32_t;
// A BDE timestamp: milliseconds since the start of day 1 of the year 1.
using TIMESTAMP = double;

// ---- Widths ----------------------------------------------------------------------

inline constexpr size_t DBIMAXNAMELEN = 31;      // names of fields, tables, drivers, ...
inline constexpr size_t DBIMAXPATHLEN = 260;     // paths
inline constexpr size_t DBIMAXTBLNAMELEN = 260;  // table and index names with a path
inline constexpr size_t DBIMAXEXTLEN = 3;        // file extensions
inline constexpr size_t DBIMAXMSGLEN = 127;      // message texts
inline constexpr size_t DBIMAXFLDSINKEY = 16;    // fields of one key
inline constexpr size_t DBIMAXKEYEXPLEN = 220;   // key expressions and conditions
inline constexpr size_t DBIMAXVCHKLEN = 255;     // validity-check values
inline constexpr size_t DBIMAXPICTLEN = 175;     // picture strings
inline constexpr size_t DBIMAXUSERNAMELEN = 14;  // user names of the configuration

using DBINAME = char[DBIMAXNAMELEN + 1];
using DBIPATH = char[DBIMAXPATHLEN + 1];
using DBITBLNAME = char[DBIMAXTBLNAMELEN + 1];
using DBIEXT = char[DBIMAXEXTLEN + 1];
// A message buffer: every text handed out as a message (error strings,
// error contexts) fits one, with its NUL.
using DBIMSG = char[DBIMAXMSGLEN + 1];
using DBIKEYEXP = char[DBIMAXKEYEXPLEN + 1];
using DBIVCHK = uint8_t[DBIMAXVCHKLEN + 1];
using DBIPICT = char[DBIMAXPICTLEN + 1];
using DBIUSERNAME = char[DBIMAXUSERNAMELEN + 1];
static_assert(sizeof(DBIMSG) == 128);

// ---- Handles ---------------------------------------------------------------------

// Any handle object (engine object, session, database, cursor).
struct hDBIObj {
  uint32_t id;
  bool operator==(const hDBIObj&) const = default;
};

// Defines a handle type that converts to hDBIObj.
#define QB_BDE_HANDLE(name)                                      \
  struct name {                                                  \
    uint32_t id;                                                 \
    bool operator==(const name&) const = default;                \
    constexpr operator hDBIObj() const { return hDBIObj{id}; }   \
  }

QB_BDE_HANDLE(hDBISes);     // a session
QB_BDE_HANDLE(hDBIDb);      // a database
QB_BDE_HANDLE(hDBICur);     // a cursor
QB_BDE_HANDLE(hDBIFilter);  // a record filter of a cursor
QB_BDE_HANDLE(hDBIXact);    // a transaction (the client hands out its database's id)
QB_BDE_HANDLE(hDBICfg);     // a configuration file (never opened by this engine)
QB_BDE_HANDLE(hDBIStmt);    // a query statement (never made by this engine)
QB_BDE_HANDLE(hDBIXlt);     // a field translation (never made by this engine)

#undef QB_BDE_HANDLE

static_assert(std::is_trivial_v<hDBICur> && sizeof(hDBICur) == 4);

// ---- Enumerations (32-bit, as the interface passes them) --------------------------

// Open mode of databases, tables and BLOBs.
enum DBIOpenMode : int32_t { dbiREADWRITE = 0, dbiREADONLY = 1 };
// Share mode of databases and tables.
enum DBIShareMode : int32_t { dbiOPENSHARED = 0, dbiOPENEXCL = 1 };
// Record lock asked for by a read or an insert.
enum DBILockType : int32_t { dbiNOLOCK = 0, dbiWRITELOCK = 1, dbiREADLOCK = 2 };
// Search condition of a key search.
enum DBISearchCond : int32_t { keySEARCHEQ = 0, keySEARCHGT = 1, keySEARCHGEQ = 2 };
// Translation mode of a cursor.
enum XLTMode : int32_t { xltNONE = 0, xltASCII = 1, xltFIELD = 2 };
// Whether a field has validity checks (FLDDesc.efldvVchk).
enum FLDVchk : int32_t { fldvNOCHECKS = 0, fldvHASCHECKS = 1, fldvUNKNOWN = 2 };
// A field's rights (FLDDesc.efldrRights).
enum FLDRights : int32_t { fldrREADWRITE = 0, fldrREADONLY = 1, fldrNONE = 2, fldrUNKNOWN = 3 };
// Lookup kind of a validity check (VCHKDesc.elkupType).
enum LKUPType : int32_t {
  lkupNONE = 0,
  lkupPRIVATE = 1,
  lkupALLCORRESP = 2,
  lkupHELP = 3,
  lkupALLCORRESPHELP = 4,
};
// Transaction state, isolation level and end kind.
enum eXState : int32_t { xsINACTIVE = 0, xsACTIVE = 1 };
enum eXILType : int32_t { xilDIRTYREAD = 0, xilREADCOMMITTED = 1, xilREPEATABLEREAD = 2 };
enum eXEnd : int32_t { xendCOMMIT = 0, xendCOMMITKEEP = 1, xendABORT = 2 };
// Object kinds of DbiGetObjFromName: 7 names the system (client) object.
enum DBIOBJType : int32_t { objCLIENT = 7 };
// Restructure operations of CRTblDesc (the engine reads none of them).
using CROpType = int32_t;
// The commands of ApplyDelayedUpdates.
enum DBIDelayedUpdCmd : int32_t {
  dbiDelayedUpdCommit = 0,         // forget the changes written with success
  dbiDelayedUpdCancel = 1,         // discard every pending change
  dbiDelayedUpdCancelCurrent = 2,  // discard the current record's change
  dbiDelayedUpdPrepare = 3,        // write every pending change
};
// Callback kinds and answers of DbiRegisterCallBack (never registered here).
using CBType = int32_t;
using CBRType = int32_t;

// ---- Field types and subtypes (FLDDesc.iFldType, iSubType) -----------------------

inline constexpr uint16_t fldUNKNOWN = 0;
inline constexpr uint16_t fldZSTRING = 1;     // NUL-terminated text
inline constexpr uint16_t fldDATE = 2;        // DBIDATE
inline constexpr uint16_t fldBLOB = 3;        // BLOB (a subtype tells which)
inline constexpr uint16_t fldBOOL = 4;        // 16-bit boolean
inline constexpr uint16_t fldINT16 = 5;
inline constexpr uint16_t fldINT32 = 6;
inline constexpr uint16_t fldFLOAT = 7;       // 64-bit floating point
inline constexpr uint16_t fldBCD = 8;
inline constexpr uint16_t fldBYTES = 9;       // fixed bytes
inline constexpr uint16_t fldTIME = 10;       // TIME
inline constexpr uint16_t fldTIMESTAMP = 11;  // TIMESTAMP
inline constexpr uint16_t fldUINT16 = 12;
inline constexpr uint16_t fldUINT32 = 13;
inline constexpr uint16_t fldFLOATIEEE = 14;  // 80-bit floating point
inline constexpr uint16_t fldVARBYTES = 15;   // length-prefixed bytes

inline constexpr uint16_t fldstMONEY = 21;        // fldFLOAT
inline constexpr uint16_t fldstMEMO = 22;         // fldBLOB kinds from here on
inline constexpr uint16_t fldstBINARY = 23;
inline constexpr uint16_t fldstFMTMEMO = 24;
inline constexpr uint16_t fldstOLEOBJ = 25;
inline constexpr uint16_t fldstGRAPHIC = 26;
inline constexpr uint16_t fldstDBSOLEOBJ = 27;
inline constexpr uint16_t fldstTYPEDBINARY = 28;
inline constexpr uint16_t fldstAUTOINC = 29;      // fldINT32

// FLDDesc.iUnUsed[0] of a wide-character field (UTF-16 in the record, whose
// value the client reads and writes as ANSI text): a mark of this engine's
// own, so that a caller never gives such a field a class that transliterates
// between the OEM and ANSI code pages. 0 in every other field's descriptor.
inline constexpr uint16_t kqbFldWideTextMark = 1;

// ---- Property ids: object kind in the high 16 bits, number in the low 16 --------

// The number of a property id (the part that most objects compare).
constexpr uint16_t qbPropNumber(uint32_t prop) { return static_cast<uint16_t>(prop); }

inline constexpr uint32_t kqbPropEngineClientValue = 0xFF070002;  // engine: 32-bit value
inline constexpr uint32_t kqbPropSessionCurrentDir = 0x00020002;  // session: current folder
inline constexpr uint32_t kqbPropSessionValue = 0x00020003;       // session: 32-bit value
// Numbers compared by their low 16 bits only:
inline constexpr uint16_t kqbPropDbMaxProps = 0;            // database: 16-bit 16
inline constexpr uint16_t kqbPropDbType = 2;                // database: type text
inline constexpr uint16_t kqbPropCurMaxProps = 0;           // cursor: 16-bit 11
inline constexpr uint16_t kqbPropCurNoValue = 1;            // cursor: answered, nothing written
inline constexpr uint16_t kqbPropCurDisplayOption = 3;      // cached cursor: 1 byte
inline constexpr uint16_t kqbPropCurShowOldRecord = 4;      // cached cursor: 1 byte
inline constexpr uint16_t kqbPropCurPendingCount = 5;       // cursor: 32-bit (cached: changes)

// ---- Filter expressions (CANExpr) --------------------------------------------------

// Node classes and operators of a filter expression tree.
enum NODEClass : int32_t {
  nodeNULL = 0,
  nodeUNARY = 1,
  nodeBINARY = 2,
  nodeCOMPARE = 3,
  nodeFIELD = 4,
  nodeCONST = 5,
  nodeTUPLE = 6,
  nodeCONTINUE = 7,
  nodeUDF = 8,
};
enum CANOp : int32_t {
  canISBLANK = 1,
  canNOTBLANK = 2,
  canEQ = 3,
  canNE = 4,
  canGT = 5,
  canLT = 6,
  canGE = 7,
  canLE = 8,
  canNOT = 9,
  canAND = 10,
  canOR = 11,
};

// ---- Records -------------------------------------------------------------------------

#pragma pack(push, 1)

// A field descriptor. 62 bytes.
struct FLDDesc {
  uint16_t iFldNum;      // field number from 1
  DBINAME szName;
  uint16_t iFldType;     // fld... type
  uint16_t iSubType;     // fldst... subtype
  int16_t iUnits1;       // characters, digits, ...
  int16_t iUnits2;       // decimals
  uint16_t iOffset;      // offset in the record buffer
  uint16_t iLen;         // length in the record buffer
  uint16_t iNullOffset;
  FLDVchk efldvVchk;
  FLDRights efldrRights;
  BOOL16 bCalcField;
  uint16_t iUnUsed[2];
};

// An index descriptor. 893 bytes.
struct IDXDesc {
  DBITBLNAME szName;
  uint16_t iIndexId;
  DBINAME szTagName;
  DBINAME szFormat;
  BOOL16 bPrimary;
  BOOL16 bUnique;
  BOOL16 bDescending;
  BOOL16 bMaintained;
  BOOL16 bSubset;
  BOOL16 bExpIdx;        // the key is an expression (user-defined)
  uint16_t iCost;
  uint16_t iFldsInKey;
  uint16_t iKeyLen;
  BOOL16 bOutofDate;
  uint16_t iKeyExpType;
  uint16_t aiKeyFld[DBIMAXFLDSINKEY];  // field numbers from 1
  DBIKEYEXP szKeyExp;
  DBIKEYEXP szKeyCond;
  BOOL16 bCaseInsensitive;
  uint16_t iBlockSize;
  uint16_t iRestrNum;
  BOOL16 abDescending[DBIMAXFLDSINKEY];
  uint16_t iUnUsed[16];
};

// A validity-check descriptor. 1219 bytes.
struct VCHKDesc {
  uint16_t iFldNum;      // field number from 1
  BOOL16 bRequired;
  BOOL16 bHasMinVal;
  BOOL16 bHasMaxVal;
  BOOL16 bHasDefVal;
  DBIVCHK aMinVal;
  DBIVCHK aMaxVal;
  DBIVCHK aDefVal;
  DBIPICT szPict;
  LKUPType elkupType;
  DBIPATH szLkupTblName;
};

// Cursor properties. 427 bytes.
struct CURProps {
  DBITBLNAME szName;
  uint16_t iFNameSize;
  DBINAME szTableType;
  uint16_t iFields;
  uint16_t iRecSize;
  uint16_t iRecBufSize;
  uint16_t iKeySize;
  uint16_t iIndexes;
  uint16_t iValChecks;
  uint16_t iRefIntChecks;
  uint16_t iBookMarkSize;
  BOOL16 bBookMarkStable;
  DBIOpenMode eOpenMode;
  DBIShareMode eShareMode;
  BOOL16 bIndexed;
  int16_t iSeqNums;
  BOOL16 bSoftDeletes;
  BOOL16 bDeletedOn;
  uint16_t iRefRange;
  XLTMode exltMode;
  uint16_t iRestrVersion;
  BOOL16 bUniDirectional;
  uint16_t eprvRights;   // 255: all rights
  uint16_t Dummy4;
  uint16_t iFmlRights;
  uint16_t iPasswords;
  uint16_t iCodePage;
  BOOL16 bProtected;
  uint16_t iTblLevel;
  DBINAME szLangDriver;
  BOOL16 bFieldMap;
  uint16_t iBlockSize;
  BOOL16 bStrictRefInt;
  uint16_t iFilters;
  BOOL16 bTempTable;
  uint16_t iUnUsed[16];
};

// Record properties. 14 bytes.
struct RECProps {
  uint32_t iSeqNum;
  uint32_t iPhyRecNum;
  uint16_t iRecStatus;     // 0 none, 1 modified, 2 inserted, 3 deleted
  BOOL16 bSeqNumChanged;
  BOOL16 bDeleteFlag;
};

// A database descriptor. 357 bytes.
struct DBDesc {
  DBINAME szName;
  DBINAME szText;
  DBIPATH szPhyName;     // the folder
  DBINAME szDbType;
};

// A row of a table list. 574 bytes.
struct TBLBaseDesc {
  DBITBLNAME szName;
  DBITBLNAME szFileName;
  DBIEXT szExt;
  DBINAME szType;
  DBIDATE dtDate;
  TIME tmTime;
  uint32_t iSize;
  BOOL16 bView;
  BOOL16 bSynonym;
};

// Transaction information. 10 bytes.
struct XInfo {
  eXState exState;
  eXILType eXIL;
  uint16_t uNests;
};

// Error information. 642 bytes.
struct DBIErrInfo {
  DBIResult iError;
  DBIMSG szErrCode;
  DBIMSG szContext[4];
};

// Session information. 562 bytes.
struct SESInfo {
  uint16_t iSession;
  DBINAME szName;
  uint16_t iDatabases;
  uint16_t iCursors;
  int16_t iLockWait;
  DBIPATH szNetDir;
  DBIPATH szPrivDir;
};

// System information. 14 bytes.
struct SYSInfo {
  uint16_t iBufferSpace;
  uint16_t iHeapSpace;
  uint16_t iDrivers;
  uint16_t iClients;
  uint16_t iSessions;
  uint16_t iDatabases;
  uint16_t iCursors;
};

// Engine version. 32 bytes.
struct SYSVersion {
  uint16_t iVersion;
  uint16_t iIntfLevel;
  DBIDATE dateVer;
  TIME timeVer;
  char szUserName[20];
};

// System configuration. 346 bytes.
struct SYSConfig {
  BOOL16 bLocalShare;
  uint16_t iNetProtocol;
  BOOL16 bNetShare;
  DBINAME szNetType;
  DBIUSERNAME szUserName;
  DBIPATH szIniFile;
  DBINAME szLangDriver;
};

// Client information. 327 bytes.
struct CLIENTInfo {
  DBINAME szName;
  uint16_t iSessions;
  DBIPATH szWorkingDir;
  DBINAME szLang;
};

// The header of a filter expression tree. 10 bytes. The nodes lie at
// iNodeStart + offset, the literals at iLiteralStart + offset, both from the
// start of the expression; the root node is at offset 0; the whole
// expression takes iTotalSize bytes.
struct CANExpr {
  uint16_t iVer;
  uint16_t iTotalSize;
  uint16_t iNodes;
  uint16_t iNodeStart;
  uint16_t iLiteralStart;
};

// The nodes of a filter expression: a node class and an operator, then the
// node's own 16-bit fields. Operands are node offsets.
struct CANHdr {          // 8 bytes
  NODEClass nodeClass;
  CANOp canOp;
};
struct CANUnary {        // 10 bytes
  NODEClass nodeClass;
  CANOp canOp;
  uint16_t iOperand1;
};
struct CANBinary {       // 12 bytes
  NODEClass nodeClass;
  CANOp canOp;
  uint16_t iOperand1;
  uint16_t iOperand2;
};
struct CANCompare {      // 16 bytes
  NODEClass nodeClass;
  CANOp canOp;
  BOOL16 bCaseInsensitive;
  uint16_t iPartialLen;
  uint16_t iOperand1;
  uint16_t iOperand2;
};
struct CANField {        // 12 bytes
  NODEClass nodeClass;
  CANOp canOp;
  uint16_t iFieldNum;
  uint16_t iNameOffset;  // literal offset of the field's NUL-terminated name
};
struct CANConst {        // 14 bytes
  NODEClass nodeClass;
  CANOp canOp;
  uint16_t iType;        // fld... type of the value
  uint16_t iSize;
  uint16_t iOffset;      // literal offset of the value
};
struct CANContinue {     // 10 bytes
  NODEClass nodeClass;
  CANOp canOp;
  uint16_t iContOperand;
};

// The callback of a record filter: answers non-zero to accept the record.
using pfGENFilter = int16_t (*)(uint32_t ulClientData, uint8_t* pRecBuf, uint32_t iPhyRecNum);
// The callback of DbiRegisterCallBack.
using pfDBICallBack = CBRType (*)(CBType ecbType, uint32_t iClientData, void* pCbInfo);

// A filter's description. Holds native pointers: 16 + 2 pointers bytes.
struct FILTERInfo {
  uint16_t iFilterId;    // place in the cursor's filter list
  hDBIFilter hFilter;
  uint32_t iClientData;
  uint16_t iPriority;
  BOOL16 bCanAbort;
  pfGENFilter pfFilter;
  void* pCanExpr;
  BOOL16 bActive;
};

// Records that the interface passes only by pointer; the engine never reads
// them.
struct DBIEnv;    // DbiInit's environment
struct SECDesc;   // security descriptors of a table creation
struct RINTDesc;  // referential-integrity descriptors of a table creation
struct TBLType;   // a table type of a driver
struct FLDType;   // a field type of a driver
struct IDXType;   // an index type of a driver
struct FMTNumber;  // a session's number format

// A table creation. Holds native pointers.
struct CRTblDesc {
  DBITBLNAME szTblName;
  DBINAME szTblType;
  DBIPATH szErrTblName;
  DBINAME szUserName;
  DBINAME szPassword;
  BOOL16 bProtected;
  BOOL16 bPack;
  uint16_t iFldCount;
  CROpType* pecrFldOp;
  FLDDesc* pfldDesc;
  uint16_t iIdxCount;
  CROpType* pecrIdxOp;
  IDXDesc* pidxDesc;
  uint16_t iSecRecCount;
  CROpType* pecrSecOp;
  SECDesc* psecDesc;
  uint16_t iValChkCount;
  CROpType* pecrValChkOp;
  VCHKDesc* pvchkDesc;
  uint16_t iRintCount;
  CROpType* pecrRintOp;
  RINTDesc* printDesc;
  uint16_t iOptParams;
  FLDDesc* pfldOptParams;
  uint8_t* pOptData;
};

#pragma pack(pop)

// The sizes of the interface.
static_assert(sizeof(FLDDesc) == 62);
static_assert(sizeof(IDXDesc) == 893);
static_assert(sizeof(VCHKDesc) == 1219);
static_assert(sizeof(CURProps) == 427);
static_assert(sizeof(RECProps) == 14);
static_assert(sizeof(DBDesc) == 357);
static_assert(sizeof(TBLBaseDesc) == 574);
static_assert(sizeof(XInfo) == 10);
static_assert(sizeof(DBIErrInfo) == 642);
static_assert(sizeof(SESInfo) == 562);
static_assert(sizeof(SYSInfo) == 14);
static_assert(sizeof(SYSVersion) == 32);
static_assert(sizeof(SYSConfig) == 346);
static_assert(sizeof(CLIENTInfo) == 327);
static_assert(sizeof(CANExpr) == 10);
static_assert(sizeof(CANHdr) == 8);
static_assert(sizeof(CANUnary) == 10);
static_assert(sizeof(CANBinary) == 12);
static_assert(sizeof(CANCompare) == 16);
static_assert(sizeof(CANField) == 12);
static_assert(sizeof(CANConst) == 14);
static_assert(sizeof(CANContinue) == 10);
static_assert(sizeof(FILTERInfo) == 16 + 2 * sizeof(void*));
// A few offsets that the descriptions name, as a check on the layouts.
static_assert(offsetof(FLDDesc, iOffset) == 42 && offsetof(FLDDesc, efldvVchk) == 48);
static_assert(offsetof(IDXDesc, aiKeyFld) == 349 && offsetof(IDXDesc, bCaseInsensitive) == 823);
static_assert(offsetof(CURProps, iRecBufSize) == 299 && offsetof(CURProps, iFilters) == 391);
static_assert(offsetof(CANExpr, iTotalSize) == 2);
static_assert(std::is_trivial_v<CURProps> && std::is_standard_layout_v<CURProps>);

#endif  // QB_CLIENT_BDE_TYPES_H_
