// The client's call interface: the 76 entry points of the BDE-compatible
// engine, with the names and argument lists of the published BDE calls, and
// DatabaseIsSQLBased, which the dataset components ask of a database.
//
// Each entry point forwards its arguments to one operation of the engine
// object (the sessions, databases and cursors behind the handles) and returns
// a result code (client/bde_types.h: DBIResult; 0 is success, the texts are
// those of DbiGetErrorString). What every call shares:
//
//   Handles.   Every handle argument (hDBIObj, hDBISes, hDBIDb, hDBICur,
//              hDBIFilter) carries a registry id, never an address. A handle
//              that is nil, names an object that has been freed, or names an
//              object of another kind is refused with the code for a bad
//              handle of its kind: 0x2706 for a cursor or database, 0x271B for
//              a session, 0x2742 for a filter; nil in DbiGetProp and
//              DbiSetProp answers 0x2702. A handle variable passed by pointer
//              is cleared when the call frees its object (DbiCloseDatabase,
//              DbiCloseCursor).
//   Pointers.  A result pointer (a handle variable, a count, a record to
//              fill) that is null answers 0x2702 and nothing happens. Input
//              texts are NUL-terminated ANSI (Windows-1252) bytes; folder and
//              table names are passed to the engine unchanged. A text written
//              for the caller fits the buffer the call names (a DBIMSG, a
//              DBIPATH, ...) with its NUL.
//   Buffers.   A record buffer holds CURProps.iRecBufSize bytes, a bookmark
//              CURProps.iBookMarkSize bytes, one field's value max(iLen, 8)
//              bytes of its FLDDesc; the engine never reads or writes beyond.
//   Engine.    DbiInit makes the engine object and its default session; until
//              then, and after DbiExit, every call but DbiInit, DbiExit,
//              DbiDLLExit and DbiGetErrorString answers 0x2A06 ("Engine not
//              initialized.").
//   Threads.   The interface belongs to one thread, the one that called
//              DbiInit (the application's thread); it takes no lock. A call
//              may run that thread's window messages while it waits for the
//              server.
//   Failures.  No exception leaves an entry point: a failure inside is
//              answered with its result code (client/exception_codes.h),
//              which the engine object also keeps as its last error (but
//              for DbiGetErrorEntry, DbiGetErrorString and the system object
//              of DbiGetObjFromName, whose answers are not kept).
//
// Declarations only: the engine object behind them is the client's
// (TVirtEng, qbGlobalEngine).
#ifndef QB_CLIENT_DBI_H_
#define QB_CLIENT_DBI_H_

#include <cstdint>

#include "client/bde_types.h"

extern "C" {

// ---- Engine and sessions ----------------------------------------------------------

// Makes the engine object and starts its default session (which starts the
// embedded server, connects and logs in); answers the start's code. A start
// that failed leaves no engine object, so a later DbiInit starts afresh.
// 0x2A07 when the engine object exists already.
DBIResult DbiInit(DBIEnv* pEnv) noexcept;
// Frees the engine object with its sessions; always 0.
DBIResult DbiExit() noexcept;
// Nothing; always 0.
DBIResult DbiDLLExit() noexcept;
// Starts another client session, which becomes the current one; *hSes
// receives it.
DBIResult DbiStartSession(const char* pszName, hDBISes* hSes, const char* pNetDir) noexcept;
// *hSes := the current session (nil and 0x271B when there is none).
DBIResult DbiGetCurrSession(hDBISes* hSes) noexcept;
// Makes |hSes| the current session; nil leaves no session current (and
// answers 0x271B).
DBIResult DbiSetCurrSession(hDBISes hSes) noexcept;
// Frees |hSes|; the engine's first remaining session becomes current.
DBIResult DbiCloseSession(hDBISes hSes) noexcept;
// The current session's information.
DBIResult DbiGetSesInfo(SESInfo* sesInfo) noexcept;
// The current session's private folder := |pszDir| (0 without a current
// session; a folder over 260 characters: 0x2722).
DBIResult DbiSetPrivateDir(const char* pszDir) noexcept;

// ---- Databases --------------------------------------------------------------------

// Opens the database |pszDbName| (a folder path, or an alias; a bracketed
// prefix at the start of the name is dropped) in the current session.
DBIResult DbiOpenDatabase(const char* pszDbName, const char* pszDbType, DBIOpenMode eOpenMode,
                          DBIShareMode eShareMode, const char* pszPassword, uint16_t iOptFlds,
                          FLDDesc* pOptFldDesc, void* pOptParams, hDBIDb* hDb) noexcept;
// Closes the database *hDb with its cursors; *hDb is cleared.
DBIResult DbiCloseDatabase(hDBIDb* hDb) noexcept;
// The description of the database |pszName|.
DBIResult DbiGetDatabaseDesc(const char* pszName, DBDesc* pdbDesc) noexcept;
// The database's folder := |pszDir|.
DBIResult DbiSetDirectory(hDBIDb hDb, const char* pszDir) noexcept;
// Opens the table |pszTableName| of |hDb| as a cursor; *hCursor receives it.
// The driver type is not looked at.
DBIResult DbiOpenTable(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                       const char* pszIndexName, const char* pszIndexTagName, uint16_t iIndexId,
                       DBIOpenMode eOpenMode, DBIShareMode eShareMode, XLTMode exltMode,
                       BOOL16 bUniDirectional, void* pOptParams, hDBICur* hCursor) noexcept;
// A cursor over the field descriptors of a table.
DBIResult DbiOpenFieldList(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                           BOOL16 bPhyTypes, hDBICur* hCur) noexcept;
// A cursor over the validity checks of a table.
DBIResult DbiOpenVchkList(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                          hDBICur* hChkCur) noexcept;
// Not supported: 0x3001.
DBIResult DbiFormFullName(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                          char* pszFullName) noexcept;
// No language drivers: 0x2A04.
DBIResult DbiGetLdNameFromDB(hDBIDb hDb, const char* pszUserName, char* pldName) noexcept;

// ---- Cursors: properties, descriptors, indexes ------------------------------------

DBIResult DbiGetCursorProps(hDBICur hCursor, CURProps* curProps) noexcept;
// Fills CURProps.iFields descriptors at |pfldDesc|.
DBIResult DbiGetFieldDescs(hDBICur hCursor, FLDDesc* pfldDesc) noexcept;
DBIResult DbiCloneCursor(hDBICur hCurSrc, BOOL16 bReadOnly, BOOL16 bUniDirectional,
                         hDBICur* hCurNew) noexcept;
// Closes and frees the cursor *hCursor whatever the server answers (its code
// is the result); *hCursor is cleared.
DBIResult DbiCloseCursor(hDBICur* hCursor) noexcept;
DBIResult DbiOpenIndex(hDBICur hCursor, const char* pszIndexName, uint16_t iIndexId) noexcept;
DBIResult DbiCloseIndex(hDBICur hCursor, const char* pszIndexName, uint16_t iIndexId) noexcept;
DBIResult DbiSwitchToIndex(hDBICur* hCursor, const char* pszIndexName, const char* pszTagName,
                           uint16_t iIndexId, BOOL16 bCurrRec) noexcept;
DBIResult DbiGetIndexDesc(hDBICur hCursor, uint16_t iIndexSeqNo, IDXDesc* idxDesc) noexcept;
// Fills CURProps.iIndexes descriptors at |idxDesc|.
DBIResult DbiGetIndexDescs(hDBICur hCursor, IDXDesc* idxDesc) noexcept;
DBIResult DbiExtractKey(hDBICur hCursor, uint8_t* pRecBuf, uint8_t* pKeyBuf) noexcept;
DBIResult DbiSetRange(hDBICur hCursor, BOOL16 bKeyItself, uint16_t iFields1, uint16_t iLen1,
                      const uint8_t* pKey1, BOOL16 bKey1Incl, uint16_t iFields2, uint16_t iLen2,
                      const uint8_t* pKey2, BOOL16 bKey2Incl) noexcept;
DBIResult DbiResetRange(hDBICur hCursor) noexcept;
DBIResult DbiGetRecordForKey(hDBICur hCursor, BOOL16 bDirectKey, uint16_t iFields, uint16_t iLen,
                             const uint8_t* pKey, uint8_t* pRecBuff) noexcept;
DBIResult DbiGetVchkDesc(hDBICur hCursor, uint16_t iValSeqNo, VCHKDesc* valDesc) noexcept;

// ---- Cursors: position --------------------------------------------------------------

DBIResult DbiSetToBegin(hDBICur hCursor) noexcept;
DBIResult DbiSetToEnd(hDBICur hCursor) noexcept;
// Puts |hDest| on the position of |hSrc|.
DBIResult DbiSetToCursor(hDBICur hDest, hDBICur hSrc) noexcept;
DBIResult DbiGetBookMark(hDBICur hCur, uint8_t* pBookMark) noexcept;
DBIResult DbiSetToBookMark(hDBICur hCur, const uint8_t* pBookMark) noexcept;

// ---- Records and fields ---------------------------------------------------------------

// Moves to the next record and reads it into |pRecBuff| (none: the cursor
// still moves); 0x2202 at the end. |precProps| (optional) is zero-filled.
DBIResult DbiGetNextRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff,
                           RECProps* precProps) noexcept;
// The same backwards; 0x2201 at the beginning.
DBIResult DbiGetPriorRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff,
                            RECProps* precProps) noexcept;
// Reads the current record again, with |eLock|.
DBIResult DbiGetRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff,
                       RECProps* precProps) noexcept;
// A blank record.
DBIResult DbiInitRecord(hDBICur hCursor, uint8_t* pRecBuff) noexcept;
DBIResult DbiInsertRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff) noexcept;
// Writes |pRecBuf| over the current record; |bFreeLock| releases its lock.
DBIResult DbiModifyRecord(hDBICur hCursor, uint8_t* pRecBuf, BOOL16 bFreeLock) noexcept;
DBIResult DbiGetRecordCount(hDBICur hCursor, uint32_t* iRecCount) noexcept;
// Field |iField| (from 1) of |pRecBuff| into |pDest| (none: only *bBlank);
// *bBlank tells a null value.
DBIResult DbiGetField(hDBICur hCursor, uint16_t iField, uint8_t* pRecBuff, void* pDest,
                      BOOL16* bBlank) noexcept;
// |pSrc| into field |iField| of |pRecBuff|; no source makes the field null.
DBIResult DbiPutField(hDBICur hCursor, uint16_t iField, uint8_t* pRecBuff,
                      const void* pSrc) noexcept;

// ---- BLOB fields (the field's BLOB number lives in the record buffer) -----------------

DBIResult DbiOpenBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField,
                      DBIOpenMode eOpenMode) noexcept;
DBIResult DbiGetBlobSize(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField,
                         uint32_t* iSize) noexcept;
// Reads up to |iLen| bytes from |iOffSet|; *iRead receives the number read.
DBIResult DbiGetBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField, uint32_t iOffSet,
                     uint32_t iLen, void* pDest, uint32_t* iRead) noexcept;
// Writes |iLen| bytes at |iOffSet|; a null field gets a new BLOB, whose
// number goes into the record buffer.
DBIResult DbiPutBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField, uint32_t iOffSet,
                     uint32_t iLen, const void* pSrc) noexcept;
DBIResult DbiTruncateBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField,
                          uint32_t iLen) noexcept;
// Ends the use of the field's BLOB; an empty BLOB is freed and its field made
// null (the record is written).
DBIResult DbiFreeBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField) noexcept;

// ---- Locks, filters, cached updates ---------------------------------------------------

DBIResult DbiRelRecordLock(hDBICur hCursor, BOOL16 bAll) noexcept;
DBIResult DbiAddFilter(hDBICur hCursor, uint32_t iClientData, uint16_t iPriority,
                       BOOL16 bCanAbort, const CANExpr* pcanExpr, pfGENFilter pfFilter,
                       hDBIFilter* hFilter) noexcept;
DBIResult DbiDropFilter(hDBICur hCursor, hDBIFilter hFilter) noexcept;
DBIResult DbiActivateFilter(hDBICur hCursor, hDBIFilter hFilter) noexcept;
DBIResult DbiDeactivateFilter(hDBICur hCursor, hDBIFilter hFilter) noexcept;
// *hCursor receives the cached-updates cursor over it.
DBIResult DbiBeginDelayedUpdates(hDBICur* hCursor) noexcept;
// *hCursor receives the base cursor again.
DBIResult DbiEndDelayedUpdates(hDBICur* hCursor) noexcept;

// ---- Locale, errors, passwords, configuration ------------------------------------------

// *pLdObj := the locale object of the cursor (nil cursor: of the current
// session); this engine has none and answers nil.
DBIResult DbiGetLdObj(hDBICur hCursor, void** pLdObj) noexcept;
// Entry |uEntry| of the current session's error information (0 without a
// current session).
DBIResult DbiGetErrorEntry(uint16_t uEntry, uint32_t* ulNativeError, char* pszError) noexcept;
// The text of |rslt| into |pszError| (a DBIMSG): "Not Supported" for 0x3001,
// else the code's entry of the error table, else "BDE Error <code>.". Works
// without an engine object.
DBIResult DbiGetErrorString(DBIResult rslt, char* pszError) noexcept;
// Not supported: 0x3001.
DBIResult DbiRegisterCallBack(hDBICur hCursor, CBType ecbType, uint32_t iClientData,
                              uint16_t iCbBufLen, void* pCbBuf, pfDBICallBack pfCb) noexcept;
// |iLen| bytes from the OEM code page to ANSI.
DBIResult DbiNativeToAnsi(void* LdObj, char* pAnsiStr, const char* pNativeStr, uint32_t iLen,
                          BOOL16* bDataLoss) noexcept;
// |iLen| bytes from ANSI to the OEM code page.
DBIResult DbiAnsiToNative(void* LdObj, char* pNativeStr, const char* pAnsiStr, uint32_t iLen,
                          BOOL16* bDataLoss) noexcept;
// Not supported: 0x3001.
DBIResult DbiGetLdName(const char* pszDriver, const char* pObjName, char* pLdName) noexcept;
// Not supported (with the box): 0x3001.
DBIResult DbiAddPassword(const char* pszPassword) noexcept;
DBIResult DbiDropPassword(const char* pszPassword) noexcept;
// Not supported: 0x3001.
DBIResult DbiCfgPosition(hDBICfg hCfg, const char* pszCfgPath) noexcept;
DBIResult DbiCfgAddRecord(hDBICfg hCfg, const char* pszCfgPath, uint16_t iFields,
                          FLDDesc* pfldDesc, uint8_t* pRec) noexcept;
DBIResult DbiCfgDropRecord(hDBICfg hCfg, const char* pszCfgPath) noexcept;
// No language drivers: 0x2A04, not kept as the last error (nothing else
// happens; without an engine object 0x2A06, as for every call).
DBIResult OsLdLoadBySymbName(const char* pszName, void** LdObj) noexcept;
DBIResult OsLdUnloadObj(void** LdObj) noexcept;

// ---- Objects and properties -------------------------------------------------------------

// objCLIENT with no name: *hObj := the engine object; anything else: nil,
// the not-supported box and 0x3001.
DBIResult DbiGetObjFromName(DBIOBJType eObjType, const char* pszObjName, hDBIObj* hObj) noexcept;
// Property |iProp| of |hObj| into |pPropValue| (room for |iMaxLen| bytes);
// *iLen receives its length. Nothing is written when it does not fit
// (0x2702).
DBIResult DbiGetProp(hDBIObj hObj, uint32_t iProp, void* pPropValue, uint16_t iMaxLen,
                     uint16_t* iLen) noexcept;
DBIResult DbiSetProp(hDBIObj hObj, uint32_t iProp, uint32_t iPropValue) noexcept;

// ---- Asked of the engine object directly -------------------------------------------------

// Whether the database |hDb| is SQL-based: always 0 (so also for a bad
// handle).
BOOL16 DatabaseIsSQLBased(hDBIDb hDb) noexcept;

}  // extern "C"

// DbiInit over |env| (client/client_env.h) in place of the program's
// surroundings: how a test or a benchmark starts the engine over parts of its
// own. Answers as DbiInit.
struct TqbClientEnv;
DBIResult qbDbiInitOver(const TqbClientEnv& env) noexcept;

#endif  // QB_CLIENT_DBI_H_
