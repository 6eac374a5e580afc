// The client's texts: the ids of QB_CLIENT_STRINGS, the words that name
// the calls the engine does not support, and the error text of a result code.
//
// Every text is fetched from the client's string table at the time of use
// (ANSI bytes); a missing id gives the empty text. The error text of a code is
// the one the class library shows for a failed call: "Not Supported" for
// 0x3001, else the code's entry of QB_BDE_ERROR_STRINGS, else "BDE Error %d."
// with the code; it is never empty.
#ifndef QB_CLIENT_CLIENT_STRINGS_H_
#define QB_CLIENT_CLIENT_STRINGS_H_

#include <cstdint>
#include <string>

#include "client/bde_types.h"
#include "foundation/result_codes.h"

// ---- Texts of QB_CLIENT_STRINGS --------------------------------------------------

inline constexpr int32_t kqbTxtUserName = 609;           // "USER NAME" (database option)
inline constexpr int32_t kqbTxtStandard = 610;           // "STANDARD" (database type)
inline constexpr int32_t kqbTxtErrorContext = 644;       // "BDE Error: %d" (error information)
inline constexpr int32_t kqbTxtPath = 645;               // "PATH"
inline constexpr int32_t kqbTxtInfo = 715;               // "INFO" (configuration records)
inline constexpr int32_t kqbTxtInvalidParameter = 717;   // "Invalid Parameter"
inline constexpr int32_t kqbTxtCommsErrorCaption = 721;  // "Quillbase Communications Error"
inline constexpr int32_t kqbTxtDbList = 722;             // "DBLIST"
inline constexpr int32_t kqbTxtTableList = 723;          // "TABLELIST"
inline constexpr int32_t kqbTxtFieldList = 724;          // "FIELDLIST"
inline constexpr int32_t kqbTxtIndexList = 725;          // "INDEXLIST"
inline constexpr int32_t kqbTxtDriverName = 729;         // "QuillBse"
inline constexpr int32_t kqbTxtSystemMessage = 752;      // "Quillbase System Message" (caption)
inline constexpr int32_t kqbTxtNotSupportedBox = 753;    // "BDE Call DBI%s not supported."
inline constexpr int32_t kqbTxtBdeError = 754;           // "BDE Error %d."
inline constexpr int32_t kqbTxtNotSupportedNoSetBox = 755;  // "BDE Call DBI%s not supported."
inline constexpr int32_t kqbTxtClientKey = 759;          // "\Software\Brackwater\Quillbase"
inline constexpr int32_t kqbTxtAliases = 760;            // "Aliases"
inline constexpr int32_t kqbTxtDescription = 761;        // "Description"
inline constexpr int32_t kqbTxtPhysicalName = 762;       // "PhysicalName"
inline constexpr int32_t kqbTxtNotSupported = 775;       // "Not Supported" (text of 0x3001)
inline constexpr int32_t kqbTxtQuillbaseOnly = 776;      // "Function only applicable to ..."
inline constexpr int32_t kqbTxtProtocolFailure = 777;    // "Network Protocol Failure"

// The words of QB_CLIENT_STRINGS that name the calls answered "not
// supported"; the box shows "DBI" and the word.
enum class TqbCallWord : int32_t {
  kFormFullName = 611,  // FORMFULLNAME
  kOpenIndexList = 612,  // OPENINDEXLIST
  kOpenLockList = 613,  // OPENLOCKLIST
  kOpenVchkList = 614,  // OPENVCHKLIST
  kOpenRintList = 615,  // OPENRINTLIST
  kOpenSecurityList = 616,  // OPENSECURITYLIST
  kOpenFamilyList = 617,  // OPENFAMILYLIST
  kLogin = 618,  // LOGIN
  kGetRecordNo = 619,  // GETRECORDNO
  kSetToRecordNo = 620,  // SETTORECORDNO
  kGetLdName = 621,  // GETLDNAME
  kRegisterCallBack = 622,  // REGISTERCALLBACK
  kGetCallBack = 623,  // GETCALLBACK
  kConfigSave = 624,  // CONFIGSAVE
  kConfigPosition = 625,  // CONFIGPOSITION
  kOpenFunctionList = 626,  // OPENFUNCTIONLIST
  kOpenFunctionArgsList = 627,  // OPENFUNCTIONARGSLIST
  kBeginTran = 628,  // BEGINTRAN
  kEndTran = 629,  // ENDTRAN
  kCopyTable = 630,  // COPYTABLE
  kPackTable = 631,  // PACKTABLE
  kReindexTable = 632,  // REINDEXTABLE
  kSortTable = 633,  // SORTTABLE
  kCreateTable = 634,  // CREATETABLE
  kCreateInMemoryTable = 635,  // CREATEINMEMORYTABLE
  kCreateTempTable = 636,  // CREATETEMPTABLE
  kDoRestructure = 637,  // DORESTRUCTURE
  kRenameTable = 638,  // RENAMETABLE
  kDeleteTable = 639,  // DELETETABLE
  kAcqPersistentTableLock = 640,  // ACQPERSISTENTTABLELOCK
  kRelPersistentTableLock = 641,  // RELPERSISTENTTABLELOCK
  kGetBookmark = 642,  // GETBOOKMARK
  kSetBookmark = 643,  // SETBOOKMARK
  kGetVchkDesc = 646,  // GETVCHKDESC
  kGetRintDesc = 647,  // GETRINTDESC
  kAcqTableLock = 648,  // ACQTABLELOCK
  kRelTableLock = 649,  // RELTABLELOCK
  kRelRecordLock = 650,  // RELRECORDLOCK
  kIsRecordLocked = 651,  // ISRECORDLOCKED
  kInsertRecord = 652,  // INSERTRECORD
  kModifyRecord = 653,  // MODIFYRECORD
  kDeleteRecord = 654,  // DELETERECORD
  kUndeleteRecord = 655,  // UNDELETERECORD
  kGetSeqNo = 656,  // GETSEQNO
  kSetToSeqNo = 657,  // SETTOSEQNO
  kMakePermanent = 658,  // MAKEPERMANENT
  kSwitchToIndex = 659,  // SWITCHTOINDEX
  kSetToKeySpecial = 660,  // SETTOKEYSPECIAL
  kExtractKeyPrecise = 661,  // EXTRACTKEYPRECISE
  kAddIndex = 662,  // ADDINDEX
  kDeleteIndex = 663,  // DELETEINDEX
  kEndDelayedUpdates = 664,  // ENDDELAYEDUPDATES
  kApplyDelayedUpdates = 665,  // APPLYDELAYEDUPDATES
  kGetDelayedUpdates = 666,  // GETDELAYEDUPDATES
  kGetNativeDesc = 667,  // GETNATIVEDESC
  kOpenBlob = 668,  // OPENBLOB
  kGetBlobSize = 669,  // GETBLOBSIZE
  kGetBlob = 670,  // GETBLOB
  kPutBlob = 671,  // PUTBLOB
  kTruncateBlob = 672,  // TRUNCATEBLOB
  kGetBlobHeading = 673,  // GETBLOBHEADING
  kSetFieldMap = 674,  // SETFIELDMAP
  kBeginLinkMode = 675,  // BEGINLINKMODE
  kEndLinkMode = 676,  // ENDLINKMODE
  kLinkDetail = 677,  // LINKDETAIL
  kLinkDetailToExp = 678,  // LINKDETAILTOEXP
  kUnlinkDetail = 679,  // UNLINKDETAIL
  kGetLinkStatus = 680,  // GETLINKSTATUS
  kGetErrorContext = 681,  // GETERRORCONTEXT
  kOpenTableTypesList = 682,  // OPENTABLETYPESLIST
  kGetTableTypeDesc = 683,  // GETTABLETYPEDESC
  kOpenFieldTypesList = 684,  // OPENFIELDTYPESLIST
  kGetFieldTypeDesc = 685,  // GETFIELDTYPEDESC
  kOpenIndexTypesList = 686,  // OPENINDEXTYPESLIST
  kOpenLdList = 687,  // OPENLDLIST
  kAddPassword = 688,  // ADDPASSWORD
  kDropPassword = 689,  // DROPPASSWORD
  kOpenFieldXlt = 690,  // OPENFIELDXLT
  kTranslateField = 691,  // TRANSLATEFIELD
  kCloseFieldXlt = 692,  // CLOSEFIELDXLT
  kOpenUserList = 693,  // OPENUSERLIST
  kGetNumberFormat = 694,  // GETNUMBERFORMAT
  kSetNumberFormat = 695,  // SETNUMBERFORMAT
  kGetIndexTypeDesc = 696,  // GETINDEXTYPEDESC
  kAddAlias = 697,  // ADDALIAS
  kDeleteAlias = 698,  // DELETEALIAS
  kOpenCfgInfoList = 699,  // OPENCFGINFOLIST
  kOpenConfigFile = 700,  // OPENCONFIGFILE
  kCloseConfigFile = 701,  // CLOSECONFIGFILE
  kCfgBuildPath = 702,  // CFGBUILDPATH
  kCfgNextNode = 703,  // CFGNEXTNODE
  kConfigTranslate = 704,  // CONFIGTRANSLATE
  kCfgGetHelp = 705,  // CFGGETHELP
  kCfgMerge = 706,  // CFGMERGE
  kQExecDirect = 707,  // QEXECDIRECT
  kQAlloc = 708,  // QALLOC
  kQPrepare = 709,  // QPREPARE
  kQPrepareExt = 710,  // QPREPAREEXT
  kQExecProcDirect = 711,  // QEXECPROCDIRECT
  kQPrepareProc = 712,  // QPREPAREPROC
  kOpenSpList = 713,  // OPENSPLIST
  kOpenSpParamsList = 714,  // OPENSPPARAMSLIST
  kGetObjFromName = 718,  // GETOBJFROMNAME
};

// The text of |id| in QB_CLIENT_STRINGS (empty when the table lacks it).
std::string qbClientText(int32_t id);
// The word of |word|.
std::string qbCallWordText(TqbCallWord word);

// The error text of |code| (see above), at most 255 characters.
std::string qbErrorText(TqbResult code);
// The error text of |code| into |destination|, a message buffer
// (DBIMAXMSGLEN + 1 bytes): cut to DBIMAXMSGLEN characters and always
// NUL-terminated. Answers 0, or 0x2702 (nothing written) for a nil
// destination.
DBIResult qbGetErrorString(TqbResult code, char* destination);

#endif  // QB_CLIENT_CLIENT_STRINGS_H_
