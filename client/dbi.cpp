// The entry points: each one line over one of the frames below, which
// resolve the handle a call names through the engine object's checks, call
// the handle object, turn an exception into its code and keep the answer as
// the engine object's last error.
#include "client/dbi.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <string>

#include "client/base_cursor.h"
#include "client/base_database.h"
#include "client/base_session.h"
#include "client/client_strings.h"
#include "client/exception_codes.h"
#include "client/handle_objects.h"
#include "client/handle_registry.h"
#include "client/virt_engine.h"

namespace {

// ---- Frames ---------------------------------------------------------------------------

// Whether a frame keeps its answer as the engine object's last error.
enum class TqbStore : bool { kNo, kYes };

// True when none of |pointers| is nil: the pointers a call writes through or
// must read (a nil one answers 0x2702).
bool Given(std::initializer_list<const void*> pointers) {
  // Compares addresses only, so a caller can build this list before any handle has been checked.
  // The pointers are read later, inside |op|, which a frame runs only after it has tested |given|.
  return std::none_of(pointers.begin(), pointers.end(),
                      [](const void* pointer) { return pointer == nullptr; });
}

// The frame every call shares: |run| receives the engine object (nil when
// there is none) and answers a code; an exception that leaves it becomes its
// code (exception_codes.h). With kYes the answer becomes the last error of
// the engine object as it stands afterwards (the call may have ended it).
template <class Run>
DBIResult Guard(TqbStore store, Run&& run) noexcept {
  TqbResult result;
  try {
    // The engine pointer goes to |run| untested. OnEngine turns a nil one into a code, the init
    // calls do not use it, and ErrorString can work without it.
    result = run(qbGlobalEngine());
  } catch (...) {
    // The entry points are noexcept, so an exception that got past this place would end the
    // program. As a code it takes the same way out as an ordinary answer.
    result = qbClientExceptionToResult(std::current_exception());
  }
  if (store == TqbStore::kYes) {
    // With no engine object there is nowhere to keep the answer, and the caller has it only as the
    // return value.
    if (TVirtEng* engine = qbGlobalEngine()) engine->SetError(result);
  }
  return result;
}

// No engine object: 0x2A06; a nil pointer (|given| false): 0x2702; else
// |op| on the engine object.
template <class Op>
DBIResult OnEngine(bool given, Op&& op, TqbStore store = TqbStore::kYes) noexcept {
  return Guard(store, [&](TVirtEng* engine) -> TqbResult {
    // The order of the tests decides the code when several things are wrong: a nil pointer without
    // an engine object answers 0x2A06, not 0x2702. The frames below extend the same order to
    // engine, then session or handle, then pointers.
    if (engine == nullptr) return kqbResEngineNotInitialized;
    if (!given) return kqbResInvalidParameter;
    return op(*engine);
  });
}

// The engine frame, then the current session (none: 0x271B), then the
// pointers; |op| on the session.
template <class Op>
DBIResult OnSession(bool given, Op&& op) noexcept {
  // Passes true so that OnEngine does not judge the pointers. |given| is tested after the session,
  // so a nil pointer without a current session answers 0x271B.
  return OnEngine(true, [&](TVirtEng& engine) -> TqbResult {
    TBaseSession* session = engine.GetCurrentSession();
    if (session == nullptr) return kqbResInvalidSessionHandle;
    if (!given) return kqbResInvalidParameter;
    return op(*session);
  });
}

// The engine frame, then the database |handle| names (none: 0x2706), then
// the pointers; |op| on the database.
template <class Op>
DBIResult OnDatabase(hDBIDb handle, bool given, Op&& op) noexcept {
  return OnEngine(true, [&](TVirtEng& engine) -> TqbResult {
    TBaseDatabase* database = engine.SetObjectHandle(handle);
    // Ends the call before |op| runs, so |op| receives a reference and needs no nil test of its
    // own.
    if (database == nullptr) return kqbResInvalidHandle;
    if (!given) return kqbResInvalidParameter;
    return op(*database);
  });
}

// The engine frame, then the cursor |handle| names (none: 0x2706), then the
// pointers; |op| on the cursor.
template <class Op>
DBIResult OnCursor(hDBICur handle, bool given, Op&& op) noexcept {
  // The answer of |op| passes through OnEngine unchanged and is stored once, by Guard, after |op|
  // has finished with the cursor.
  return OnEngine(true, [&](TVirtEng& engine) -> TqbResult {
    TBaseTable* cursor = engine.SetCursorHandle(handle);
    if (cursor == nullptr) return kqbResInvalidHandle;
    if (!given) return kqbResInvalidParameter;
    return op(*cursor);
  });
}

// The cursor frame on the cursor that the handle variable |variable| names
// (a nil variable: 0x2702).
template <class Op>
DBIResult OnCursorIn(hDBICur* variable, Op&& op) noexcept {
  // The lambda never runs, since |given| is false: OnEngine answers 0x2A06 or 0x2702 before it.
  // Going through the frame, and not returning at once, is what makes this failure the engine
  // object's last error as well.
  if (variable == nullptr) return OnEngine(false, [](TVirtEng&) { return kqbResSuccess; });
  // The handle is passed by value, so |op| may overwrite |*variable| while the frame is at work,
  // as DbiCloseCursor and the delayed update calls do.
  return OnCursor(*variable, true, op);
}

// ---- Handed-out objects -----------------------------------------------------------------

// Runs |open|, which hands out a cursor through its argument; on success
// |handle| receives it, on a failure a cursor handed out anyway is freed and
// |handle| is left as it was.
template <class Open>
TqbResult HandOut(Open&& open, hDBICur& handle) {
  // Holds what |open| hands out until release, so a path that does not reach release frees the
  // cursor through TGraniteObject::Free.
  TGraniteOwned<TBaseTable> cursor;
  const TqbResult result = qbOwnHandedOut(open, cursor);
  if (result == kqbResSuccess) handle = qbHandleOf<hDBICur>(cursor.release());
  return result;
}

// DbiCloseCursor: closes |cursor| and frees it whatever the close answered
// (also when it raised); the variable is cleared.
TqbResult CloseAndFree(TBaseTable& cursor, hDBICur& variable) {
  // Declared before the close, so it is destroyed after the close has answered or thrown. The
  // cursor is gone when this function returns and must not be used by the caller's lambda after
  // that.
  TGraniteOwned<TBaseTable> owned(&cursor);
  // Cleared before Close runs, because a Close that throws would skip any statement after it and
  // leave the variable naming a freed cursor.
  variable = hDBICur{};
  return cursor.Close();
}

// DbiBeginDelayedUpdates and DbiEndDelayedUpdates: |change| may hand back
// another cursor in place of |cursor| (nil: none) and may free |cursor|.
// |variable| receives what it handed back on success, and in every case once
// |cursor| is gone (nil when nothing was handed back).
template <class Change>
TqbResult Exchange(TBaseTable& cursor, hDBICur& variable, Change&& change) {
  // Taken before |change| runs: afterwards the cursor may be freed and can no longer be asked for
  // its handle.
  const hDBICur before = qbHandleOf<hDBICur>(&cursor);
  TBaseTable* now = &cursor;
  const TqbResult result = change(now);
  // Looks the old handle up instead of reading |cursor|, which may be freed by now. The lines
  // below use its address for comparison and not its contents.
  const bool gone = qbLookUp<TBaseTable>(before) == nullptr;
  // |now| still points to the old cursor when |change| freed it without handing back another; nil
  // keeps that dead address from becoming a handle.
  if (gone && now == &cursor) now = nullptr;
  // A replacement with success is stored. With the old cursor gone, the replacement or nil is
  // stored even on a failure. The variable stays as it was when the same cursor lives on, and when
  // the call failed but left the old cursor in place.
  if (now != &cursor && (result == kqbResSuccess || gone)) variable = qbHandleOf<hDBICur>(now);
  return result;
}

// ---- The calls the engine does not offer ------------------------------------------------

enum class TqbUnsupportedCall {
  // The values run from 0 without gaps and kDropPassword must stay last, because the size check on
  // the table below counts with it.
  kFormFullName,
  kGetLdName,
  kRegisterCallBack,
  kCfgPosition,
  kAddPassword,
  kDropPassword
};

// Rows are found by |call|, so their order in the table carries no meaning.
struct TqbUnsupportedRow {
  TqbUnsupportedCall call;
  bool box;  // the not-supported box is shown (else silent); both store 0x3001
  TqbCallWord word;
};

constexpr TqbUnsupportedRow kUnsupportedCalls[] = {
    // call, box shown (else silent), the word the box shows after "DBI"
    {TqbUnsupportedCall::kFormFullName, false, TqbCallWord::kFormFullName},  // database
    {TqbUnsupportedCall::kGetLdName, false, TqbCallWord::kGetLdName},        // session
    {TqbUnsupportedCall::kRegisterCallBack, false, TqbCallWord::kRegisterCallBack},
    {TqbUnsupportedCall::kCfgPosition, false, TqbCallWord::kConfigPosition},
    {TqbUnsupportedCall::kAddPassword, true, TqbCallWord::kAddPassword},
    {TqbUnsupportedCall::kDropPassword, true, TqbCallWord::kDropPassword},
};

// kDropPassword is 5, so the table must have 6 rows; a new enumerator placed before it without a
// row stops the build. Only the number is compared, so each row must also name a different call.
static_assert(std::size(kUnsupportedCalls) ==
              static_cast<size_t>(TqbUnsupportedCall::kDropPassword) + 1);

// |call|'s answer on |object| (the database or session its frame checked).
TqbResult Unsupported(TBapiListItem& object, TqbUnsupportedCall call) {
  // The search result is used without a test for the end of the table, which relies on each
  // enumerator having its row.
  const TqbUnsupportedRow* row =
      std::find_if(std::begin(kUnsupportedCalls), std::end(kUnsupportedCalls),
                   [call](const TqbUnsupportedRow& r) { return r.call == call; });
  return row->box ? object.NotSupported(row->word) : object.NotSupportedSilent(row->word);
}

// ---- Small shared bodies ---------------------------------------------------------------

// DbiGetErrorString: the current session's text of |code|, or without one
// (or without an engine object) the text made directly.
TqbResult ErrorString(TVirtEng* engine, TqbResult code, char* text) {
  // |engine| may be nil because DbiGetErrorString uses Guard and not OnEngine. A program can thus
  // get the text for a code even when DbiInit has failed and no engine object exists.
  TBaseSession* session = engine != nullptr ? engine->CurrentSession() : nullptr;
  return session != nullptr ? session->GetErrorString(code, text) : qbGetErrorString(code, text);
}

// DbiGetField: the field's value and its blank flag as a BOOL16.
TqbResult GetField(TBaseTable& cursor, uint16_t field, uint8_t* record, void* value,
                   BOOL16& blank) {
  // The cursor reports through a bool and the caller's flag is a BOOL16, so the value passes
  // through a local. The caller's flag is written also when the answer is an error; only an
  // exception leaves it as it was.
  bool is_blank = false;
  const TqbResult result = cursor.GetFieldByNumber(field, record, value, is_blank);
  blank = is_blank ? 1 : 0;
  return result;
}

// DbiGetProp and DbiSetProp: the object |handle| names (engine, session,
// database or cursor); none: 0x2702.
template <class Op>
TqbResult OnObject(hDBIObj handle, Op&& op) {
  TBapiListItem* object = qbLookUp<TBapiListItem>(handle);
  // A handle that names no object answers 0x2702 here, where the database and cursor frames answer
  // 0x2706.
  return object == nullptr ? kqbResInvalidParameter : op(*object);
}

}  // namespace

DBIResult qbDbiInitOver(const TqbClientEnv& env) noexcept {
  // Neither this call nor DbiInit stores its answer, so a refused creation is seen only in the
  // return value.
  return Guard(TqbStore::kNo, [&env](TVirtEng*) { return qbEngineCreate(env); });
}

extern "C" {

// ---- Engine and sessions ---------------------------------------------------------------

DBIResult DbiInit(DBIEnv*) noexcept {
  // The DBIEnv argument is not looked at. The program's environment is fetched inside the frame,
  // so an exception raised while it is made becomes a code too.
  return Guard(TqbStore::kNo, [](TVirtEng*) { return qbEngineCreate(qbProgramClientEnv()); });
}

DBIResult DbiExit() noexcept {
  // Needs no frame: there is no answer to keep in an object that is being freed, and the call
  // answers 0 whether or not there was one.
  qbEngineFree();
  return kqbResSuccess;
}

DBIResult DbiDLLExit() noexcept {
  // Changes nothing; DbiExit is the call that frees the engine object.
  return kqbResSuccess;
}

DBIResult DbiStartSession(const char* pszName, hDBISes* hSes, const char* pNetDir) noexcept {
  // |hSes| is dereferenced inside the lambda, which runs only after Given has been tested; the
  // calls below follow the same pattern. The name and the directory are not tested here and reach
  // StartSession as they came, nil included.
  return OnEngine(Given({hSes}),
                  [&](TVirtEng& e) { return e.StartSession(pszName, *hSes, pNetDir); });
}

DBIResult DbiGetCurrSession(hDBISes* hSes) noexcept {
  // Cleared before the frame, so that without an engine object, when GetCurrSession is not
  // reached, the caller finds an empty handle and not its old one.
  if (hSes != nullptr) *hSes = hDBISes{};
  return OnEngine(Given({hSes}), [&](TVirtEng& e) { return e.GetCurrSession(*hSes); });
}

DBIResult DbiSetCurrSession(hDBISes hSes) noexcept {
  // Uses the engine frame because OnSession would refuse with 0x271B when no session is current,
  // the very state in which a program needs to choose one.
  return OnEngine(true, [&](TVirtEng& e) { return e.SetCurrentSession(hSes); });
}

DBIResult DbiCloseSession(hDBISes hSes) noexcept {
  return OnEngine(true, [&](TVirtEng& e) { return e.CloseSession(hSes); });
}

DBIResult DbiGetSesInfo(SESInfo* sesInfo) noexcept {
  return OnSession(Given({sesInfo}), [&](TBaseSession& s) { return s.GetSesInfo(*sesInfo); });
}

DBIResult DbiSetPrivateDir(const char* pszDir) noexcept {
  return OnEngine(true, [&](TVirtEng& e) {
    TBaseSession* s = e.CurrentSession();
    // Without a current session nothing is set and the answer is 0, where OnSession would have
    // answered 0x271B.
    return s == nullptr ? kqbResSuccess : s->SetPrivateDir(pszDir);
  });
}

// ---- Databases -------------------------------------------------------------------------

DBIResult DbiOpenDatabase(const char* pszDbName, const char* pszDbType, DBIOpenMode eOpenMode,
                          DBIShareMode eShareMode, const char* pszPassword, uint16_t iOptFlds,
                          FLDDesc* pOptFldDesc, void* pOptParams, hDBIDb* hDb) noexcept {
  return OnSession(Given({hDb}), [&](TBaseSession& s) {
    return qbOpenDatabaseInSession(s, pszDbName, pszDbType, eOpenMode, eShareMode, pszPassword,
                                   iOptFlds, pOptFldDesc, pOptParams, *hDb);
  });
}

DBIResult DbiCloseDatabase(hDBIDb* hDb) noexcept {
  return OnSession(Given({hDb}), [&](TBaseSession& s) {
    // The handle is looked up here and not by OnDatabase, since closing is the session's work. A
    // nil from the lookup goes on to CloseDatabase, which decides the answer.
    TBaseDatabase* database = qbLookUp<TBaseDatabase>(*hDb);
    const TqbResult result = s.CloseDatabase(database);
    // Cleared only on success, so after a refused close the caller still has the handle.
    // DbiCloseCursor differs: it clears its variable whatever the close answers.
    if (result == kqbResSuccess) *hDb = hDBIDb{};
    return result;
  });
}

DBIResult DbiGetDatabaseDesc(const char* pszName, DBDesc* pdbDesc) noexcept {
  return OnSession(Given({pdbDesc}), [&](TBaseSession& s) {
    std::string name;
    const TqbResult named = qbStripDatabasePrefix(pszName, name);
    // A failure to take the prefix off ends the call with that code, before |pdbDesc| is touched.
    return named != kqbResSuccess ? named : s.GetCachedDatabaseDesc(name.c_str(), *pdbDesc);
  });
}

DBIResult DbiSetDirectory(hDBIDb hDb, const char* pszDir) noexcept {
  return OnDatabase(hDb, true, [&](TBaseDatabase& d) { return d.SetDirectory(pszDir); });
}

DBIResult DbiOpenTable(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                       const char* pszIndexName, const char* pszIndexTagName, uint16_t iIndexId,
                       DBIOpenMode eOpenMode, DBIShareMode eShareMode, XLTMode exltMode,
                       BOOL16 bUniDirectional, void* pOptParams, hDBICur* hCursor) noexcept {
  return OnDatabase(hDb, Given({hCursor}), [&](TBaseDatabase& d) {
    // OpenTable fills |c| and not the caller's variable, which HandOut writes only on success. The
    // BOOL16 flag is compared with 0, so any other value counts as true, not just 1; the calls
    // below convert their flags in the same way.
    return HandOut(
        [&](TBaseTable*& c) {
          return d.OpenTable(pszTableName, pszDriverType, pszIndexName, pszIndexTagName, iIndexId,
                             eOpenMode, eShareMode, exltMode, bUniDirectional != 0, pOptParams, c);
        },
        *hCursor);
  });
}

DBIResult DbiOpenFieldList(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                           BOOL16 bPhyTypes, hDBICur* hCur) noexcept {
  return OnDatabase(hDb, Given({hCur}), [&](TBaseDatabase& d) {
    return HandOut(
        [&](TBaseTable*& c) {
          return d.OpenFieldList(pszTableName, pszDriverType, bPhyTypes != 0, c);
        },
        *hCur);
  });
}

DBIResult DbiOpenVchkList(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                          hDBICur* hChkCur) noexcept {
  return OnDatabase(hDb, Given({hChkCur}), [&](TBaseDatabase& d) {
    return HandOut([&](TBaseTable*& c) { return d.OpenVchkList(pszTableName, pszDriverType, c); },
                   *hChkCur);
  });
}

DBIResult DbiFormFullName(hDBIDb hDb, const char*, const char*, char*) noexcept {
  // The handle is still checked, so a wrong one answers 0x2706 and only a database that was found
  // gives the not-supported answer. The names are not read and the output buffer is not written.
  return OnDatabase(hDb, true, [](TBaseDatabase& d) {
    return Unsupported(d, TqbUnsupportedCall::kFormFullName);
  });
}

DBIResult DbiGetLdNameFromDB(hDBIDb hDb, const char* pszUserName, char* pldName) noexcept {
  return OnDatabase(hDb, true,
                    [&](TBaseDatabase& d) { return d.GetLdNameFromDB(pszUserName, pldName); });
}

// ---- Cursors: properties, descriptors, indexes -------------------------------------------

DBIResult DbiGetCursorProps(hDBICur hCursor, CURProps* curProps) noexcept {
  return OnCursor(hCursor, Given({curProps}),
                  [&](TBaseTable& c) { return c.GetCursorProps(*curProps); });
}

DBIResult DbiGetFieldDescs(hDBICur hCursor, FLDDesc* pfldDesc) noexcept {
  return OnCursor(hCursor, Given({pfldDesc}),
                  [&](TBaseTable& c) { return c.GetFieldDescs(pfldDesc); });
}

DBIResult DbiCloneCursor(hDBICur hCurSrc, BOOL16 bReadOnly, BOOL16, hDBICur* hCurNew) noexcept {
  return OnCursor(hCurSrc, Given({hCurNew}), [&](TBaseTable& c) {
    // The second BOOL16 of the call is unnamed and has no effect on the clone.
    return HandOut([&](TBaseTable*& clone) { return c.Clone(bReadOnly != 0, clone); }, *hCurNew);
  });
}

DBIResult DbiCloseCursor(hDBICur* hCursor) noexcept {
  // The variable has two roles: the frame reads it to find the cursor, and CloseAndFree then
  // empties it.
  return OnCursorIn(hCursor, [&](TBaseTable& c) { return CloseAndFree(c, *hCursor); });
}

DBIResult DbiOpenIndex(hDBICur hCursor, const char* pszIndexName, uint16_t iIndexId) noexcept {
  // This call has no tag parameter, so nil goes between the name and the number; DbiCloseIndex
  // does the same.
  return OnCursor(hCursor, true,
                  [&](TBaseTable& c) { return c.OpenIndex(pszIndexName, nullptr, iIndexId); });
}

DBIResult DbiCloseIndex(hDBICur hCursor, const char* pszIndexName, uint16_t iIndexId) noexcept {
  return OnCursor(hCursor, true,
                  [&](TBaseTable& c) { return c.CloseIndex(pszIndexName, nullptr, iIndexId); });
}

DBIResult DbiSwitchToIndex(hDBICur* hCursor, const char* pszIndexName, const char* pszTagName,
                           uint16_t iIndexId, BOOL16 bCurrRec) noexcept {
  // Takes the address of the handle but only reads it: the variable names the same cursor
  // afterwards, whatever the answer.
  return OnCursorIn(hCursor, [&](TBaseTable& c) {
    return c.SwitchToIndex(pszIndexName, pszTagName, iIndexId, bCurrRec != 0);
  });
}

DBIResult DbiGetIndexDesc(hDBICur hCursor, uint16_t iIndexSeqNo, IDXDesc* idxDesc) noexcept {
  return OnCursor(hCursor, Given({idxDesc}),
                  [&](TBaseTable& c) { return c.GetIndexDesc(iIndexSeqNo, *idxDesc); });
}

DBIResult DbiGetIndexDescs(hDBICur hCursor, IDXDesc* idxDesc) noexcept {
  return OnCursor(hCursor, Given({idxDesc}),
                  [&](TBaseTable& c) { return c.GetIndexDescs(idxDesc); });
}

DBIResult DbiExtractKey(hDBICur hCursor, uint8_t* pRecBuf, uint8_t* pKeyBuf) noexcept {
  // Only the key buffer is required by the frame; a nil |pRecBuf| goes on to ExtractKey.
  return OnCursor(hCursor, Given({pKeyBuf}),
                  [&](TBaseTable& c) { return c.ExtractKey(pRecBuf, pKeyBuf); });
}

DBIResult DbiSetRange(hDBICur hCursor, BOOL16 bKeyItself, uint16_t iFields1, uint16_t iLen1,
                      const uint8_t* pKey1, BOOL16 bKey1Incl, uint16_t iFields2, uint16_t iLen2,
                      const uint8_t* pKey2, BOOL16 bKey2Incl) noexcept {
  // The frame requires neither key. Either may be nil and reaches SetRange together with its field
  // count, length and inclusive flag.
  return OnCursor(hCursor, true, [&](TBaseTable& c) {
    return c.SetRange(bKeyItself != 0, iFields1, iLen1, pKey1, bKey1Incl != 0, iFields2, iLen2,
                      pKey2, bKey2Incl != 0);
  });
}

DBIResult DbiResetRange(hDBICur hCursor) noexcept {
  return OnCursor(hCursor, true, [](TBaseTable& c) { return c.ResetRange(); });
}

DBIResult DbiGetRecordForKey(hDBICur hCursor, BOOL16 bDirectKey, uint16_t iFields, uint16_t iLen,
                             const uint8_t* pKey, uint8_t* pRecBuff) noexcept {
  return OnCursor(hCursor, Given({pKey}), [&](TBaseTable& c) {
    return c.GetRecordForKey(bDirectKey != 0, iFields, iLen, pKey, pRecBuff);
  });
}

DBIResult DbiGetVchkDesc(hDBICur hCursor, uint16_t iValSeqNo, VCHKDesc* valDesc) noexcept {
  return OnCursor(hCursor, Given({valDesc}),
                  [&](TBaseTable& c) { return c.GetVchkDesc(iValSeqNo, *valDesc); });
}

// ---- Cursors: position -------------------------------------------------------------------

DBIResult DbiSetToBegin(hDBICur hCursor) noexcept {
  return OnCursor(hCursor, true, [](TBaseTable& c) { return c.SetToBegin(); });
}

DBIResult DbiSetToEnd(hDBICur hCursor) noexcept {
  return OnCursor(hCursor, true, [](TBaseTable& c) { return c.SetToEnd(); });
}

DBIResult DbiSetToCursor(hDBICur hDest, hDBICur hSrc) noexcept {
  return OnCursor(hSrc, true, [&](TBaseTable& c) {
    // The frame has checked the source, and the destination is looked up here. The call is made on
    // the source with the destination as its argument, so swapping the two would move the wrong
    // cursor. A wrong handle on either side answers 0x2706.
    TBaseTable* destination = qbLookUp<TBaseTable>(hDest);
    return destination == nullptr ? kqbResInvalidHandle : c.SetToCursor(destination);
  });
}

DBIResult DbiGetBookMark(hDBICur hCur, uint8_t* pBookMark) noexcept {
  return OnCursor(hCur, Given({pBookMark}),
                  [&](TBaseTable& c) { return c.GetBookmark(pBookMark); });
}

DBIResult DbiSetToBookMark(hDBICur hCur, const uint8_t* pBookMark) noexcept {
  return OnCursor(hCur, Given({pBookMark}),
                  [&](TBaseTable& c) { return c.SetToBookmark(pBookMark); });
}

// ---- Records and fields --------------------------------------------------------------------

DBIResult DbiGetNextRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff,
                           RECProps* precProps) noexcept {
  // |given| is true although the buffer may be nil, because the cursor judges it: the list
  // cursors, for example, answer 0x2702 and keep that as their own last error. The two calls below
  // leave the buffer to the cursor as well.
  return OnCursor(hCursor, true,
                  [&](TBaseTable& c) { return c.GetNextRecord(eLock, pRecBuff, precProps); });
}

DBIResult DbiGetPriorRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff,
                            RECProps* precProps) noexcept {
  return OnCursor(hCursor, true,
                  [&](TBaseTable& c) { return c.GetPriorRecord(eLock, pRecBuff, precProps); });
}

DBIResult DbiGetRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff,
                       RECProps* precProps) noexcept {
  return OnCursor(hCursor, true,
                  [&](TBaseTable& c) { return c.GetRecord(eLock, pRecBuff, precProps); });
}

DBIResult DbiInitRecord(hDBICur hCursor, uint8_t* pRecBuff) noexcept {
  return OnCursor(hCursor, Given({pRecBuff}),
                  [&](TBaseTable& c) { return c.InitRecord(pRecBuff); });
}

DBIResult DbiInsertRecord(hDBICur hCursor, DBILockType eLock, uint8_t* pRecBuff) noexcept {
  return OnCursor(hCursor, Given({pRecBuff}),
                  [&](TBaseTable& c) { return c.InsertRecord(eLock, pRecBuff); });
}

DBIResult DbiModifyRecord(hDBICur hCursor, uint8_t* pRecBuf, BOOL16 bFreeLock) noexcept {
  return OnCursor(hCursor, Given({pRecBuf}),
                  [&](TBaseTable& c) { return c.ModifyRecord(pRecBuf, bFreeLock != 0); });
}

DBIResult DbiGetRecordCount(hDBICur hCursor, uint32_t* iRecCount) noexcept {
  return OnCursor(hCursor, Given({iRecCount}),
                  [&](TBaseTable& c) { return c.GetRecordCount(*iRecCount); });
}

DBIResult DbiGetField(hDBICur hCursor, uint16_t iField, uint8_t* pRecBuff, void* pDest,
                      BOOL16* bBlank) noexcept {
  // The blank flag is required because GetField writes it on success and on error alike. A nil
  // |pDest| is not refused here and reaches the cursor.
  return OnCursor(hCursor, Given({pRecBuff, bBlank}),
                  [&](TBaseTable& c) { return GetField(c, iField, pRecBuff, pDest, *bBlank); });
}

DBIResult DbiPutField(hDBICur hCursor, uint16_t iField, uint8_t* pRecBuff,
                      const void* pSrc) noexcept {
  return OnCursor(hCursor, Given({pRecBuff}),
                  [&](TBaseTable& c) { return c.PutFieldByNumber(iField, pRecBuff, pSrc); });
}

// ---- BLOB fields ---------------------------------------------------------------------------

DBIResult DbiOpenBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField,
                      DBIOpenMode eOpenMode) noexcept {
  return OnCursor(hCursor, Given({pRecBuf}),
                  [&](TBaseTable& c) { return c.OpenBlob(pRecBuf, iField, eOpenMode); });
}

DBIResult DbiGetBlobSize(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField,
                         uint32_t* iSize) noexcept {
  return OnCursor(hCursor, Given({pRecBuf, iSize}),
                  [&](TBaseTable& c) { return c.GetBlobSize(pRecBuf, iField, *iSize); });
}

DBIResult DbiGetBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField, uint32_t iOffSet,
                     uint32_t iLen, void* pDest, uint32_t* iRead) noexcept {
  // The untyped pointer of the C interface becomes a byte pointer here. A nil destination answers
  // 0x2702 even when |iLen| is 0, and DbiPutBlob treats a nil source the same way.
  return OnCursor(hCursor, Given({pRecBuf, pDest, iRead}), [&](TBaseTable& c) {
    return c.GetBlob(pRecBuf, iField, iOffSet, iLen, static_cast<uint8_t*>(pDest), *iRead);
  });
}

DBIResult DbiPutBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField, uint32_t iOffSet,
                     uint32_t iLen, const void* pSrc) noexcept {
  return OnCursor(hCursor, Given({pRecBuf, pSrc}), [&](TBaseTable& c) {
    return c.PutBlob(pRecBuf, iField, iOffSet, iLen, static_cast<const uint8_t*>(pSrc));
  });
}

DBIResult DbiTruncateBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField,
                          uint32_t iLen) noexcept {
  return OnCursor(hCursor, Given({pRecBuf}),
                  [&](TBaseTable& c) { return c.TruncateBlob(pRecBuf, iField, iLen); });
}

DBIResult DbiFreeBlob(hDBICur hCursor, uint8_t* pRecBuf, uint16_t iField) noexcept {
  return OnCursor(hCursor, Given({pRecBuf}),
                  [&](TBaseTable& c) { return c.FreeBlob(pRecBuf, iField); });
}

// ---- Locks, filters, cached updates ----------------------------------------------------------

DBIResult DbiRelRecordLock(hDBICur hCursor, BOOL16 bAll) noexcept {
  return OnCursor(hCursor, true, [&](TBaseTable& c) { return c.RelRecordLock(bAll != 0); });
}

DBIResult DbiAddFilter(hDBICur hCursor, uint32_t iClientData, uint16_t iPriority, BOOL16 bCanAbort,
                       const CANExpr* pcanExpr, pfGENFilter pfFilter,
                       hDBIFilter* hFilter) noexcept {
  // Only the place for the new filter's handle is required. The expression and the filter function
  // are passed on even when nil, the expression as a pointer to its bytes.
  return OnCursor(hCursor, Given({hFilter}), [&](TBaseTable& c) {
    return c.AddFilter(iClientData, iPriority, bCanAbort != 0,
                       reinterpret_cast<const uint8_t*>(pcanExpr), pfFilter, *hFilter);
  });
}

DBIResult DbiDropFilter(hDBICur hCursor, hDBIFilter hFilter) noexcept {
  return OnCursor(hCursor, true, [&](TBaseTable& c) { return c.DropFilter(hFilter); });
}

DBIResult DbiActivateFilter(hDBICur hCursor, hDBIFilter hFilter) noexcept {
  return OnCursor(hCursor, true, [&](TBaseTable& c) { return c.ActivateFilter(hFilter); });
}

DBIResult DbiDeactivateFilter(hDBICur hCursor, hDBIFilter hFilter) noexcept {
  return OnCursor(hCursor, true, [&](TBaseTable& c) { return c.DeactivateFilter(hFilter); });
}

DBIResult DbiBeginDelayedUpdates(hDBICur* hCursor) noexcept {
  return OnCursorIn(hCursor, [&](TBaseTable& c) {
    // The cursor may be replaced, so the caller must go on with the handle that its variable holds
    // afterwards; a copy made before the call may no longer name a cursor.
    return Exchange(c, *hCursor, [&](TBaseTable*& now) { return c.BeginDelayedUpdates(now); });
  });
}

DBIResult DbiEndDelayedUpdates(hDBICur* hCursor) noexcept {
  return OnCursorIn(hCursor, [&](TBaseTable& c) {
    return Exchange(c, *hCursor, [&](TBaseTable*& now) { return c.EndDelayedUpdates(now); });
  });
}

// ---- Locale, errors, passwords, configuration ---------------------------------------------

DBIResult DbiGetLdObj(hDBICur hCursor, void** pLdObj) noexcept {
  // An empty handle asks the current session, with nil in place of a cursor, so it needs a session
  // and answers 0x271B without one. Any other id goes through the cursor frame, where a wrong one
  // answers 0x2706.
  if (hCursor.id == 0) {
    return OnSession(Given({pLdObj}),
                     [&](TBaseSession& s) { return s.GetLdObj(nullptr, *pLdObj); });
  }
  return OnCursor(hCursor, Given({pLdObj}), [&](TBaseTable& c) { return c.GetLdObj(*pLdObj); });
}

DBIResult DbiGetErrorEntry(uint16_t uEntry, uint32_t* ulNativeError, char* pszError) noexcept {
  // With kNo the frame does not replace the last error, so a program can read several entries one
  // after another without this call's own answers getting in the way.
  return OnEngine(
      Given({ulNativeError}),
      [&](TVirtEng& e) {
        TBaseSession* s = e.CurrentSession();
        // Without a current session the answer is 0 and neither the native error nor the text is
        // written.
        return s == nullptr ? kqbResSuccess : s->GetErrorEntry(uEntry, *ulNativeError, pszError);
      },
      TqbStore::kNo);
}

DBIResult DbiGetErrorString(DBIResult rslt, char* pszError) noexcept {
  // Not stored either: asking for the text of a code leaves the engine object's last error to the
  // call that failed.
  return Guard(TqbStore::kNo, [&](TVirtEng* e) { return ErrorString(e, rslt, pszError); });
}

DBIResult DbiRegisterCallBack(hDBICur, CBType, uint32_t, uint16_t, void*, pfDBICallBack) noexcept {
  // None of the arguments is read, so no callback is kept. A current session is still needed:
  // without one the answer is 0x271B and not the one from the table.
  return OnSession(
      true, [](TBaseSession& s) { return Unsupported(s, TqbUnsupportedCall::kRegisterCallBack); });
}

DBIResult DbiNativeToAnsi(void* LdObj, char* pAnsiStr, const char* pNativeStr, uint32_t iLen,
                          BOOL16* bDataLoss) noexcept {
  // Only the data loss flag is required; the driver object and both texts reach the session as
  // they came.
  return OnSession(Given({bDataLoss}), [&](TBaseSession& s) {
    return s.NativeToAnsi(LdObj, pAnsiStr, pNativeStr, iLen, *bDataLoss);
  });
}

DBIResult DbiAnsiToNative(void* LdObj, char* pNativeStr, const char* pAnsiStr, uint32_t iLen,
                          BOOL16* bDataLoss) noexcept {
  // The destination comes first here as in DbiNativeToAnsi, so the two text arguments change
  // places between the calls.
  return OnSession(Given({bDataLoss}), [&](TBaseSession& s) {
    return s.AnsiToNative(LdObj, pNativeStr, pAnsiStr, iLen, *bDataLoss);
  });
}

DBIResult DbiGetLdName(const char*, const char*, char*) noexcept {
  return OnSession(true,
                   [](TBaseSession& s) { return Unsupported(s, TqbUnsupportedCall::kGetLdName); });
}

DBIResult DbiAddPassword(const char*) noexcept {
  // The rows of this call and of DbiDropPassword have |box| set, so they go through NotSupported
  // and not the silent form. The password itself is not read.
  return OnSession(
      true, [](TBaseSession& s) { return Unsupported(s, TqbUnsupportedCall::kAddPassword); });
}

DBIResult DbiDropPassword(const char*) noexcept {
  return OnSession(
      true, [](TBaseSession& s) { return Unsupported(s, TqbUnsupportedCall::kDropPassword); });
}

DBIResult DbiCfgPosition(hDBICfg, const char*) noexcept {
  return OnSession(
      true, [](TBaseSession& s) { return Unsupported(s, TqbUnsupportedCall::kCfgPosition); });
}

DBIResult DbiCfgAddRecord(hDBICfg hCfg, const char* pszCfgPath, uint16_t iFields, FLDDesc* pfldDesc,
                          uint8_t* pRec) noexcept {
  // The fields are not tested by the frame, since nil descriptors are allowed with a count of 0;
  // FieldsFit holds the rule for what a record takes.
  return OnSession(true, [&](TBaseSession& s) {
    return s.CfgAddRecord(hCfg, pszCfgPath, iFields, pfldDesc, pRec);
  });
}

DBIResult DbiCfgDropRecord(hDBICfg hCfg, const char* pszCfgPath) noexcept {
  return OnSession(true, [&](TBaseSession& s) { return s.CfgDropRecord(hCfg, pszCfgPath); });
}

// The language driver calls answer 0x2A04 and do nothing else: the last
// error stays what the call before them left.
DBIResult OsLdLoadBySymbName(const char*, void**) noexcept {
  // Still goes through the engine frame, so without an engine object the answer is 0x2A06 and not
  // 0x2A04. The output pointer is not written.
  return OnEngine(
      true, [](TVirtEng&) { return kqbResNotApplicable; }, TqbStore::kNo);
}

DBIResult OsLdUnloadObj(void**) noexcept {
  return OnEngine(
      true, [](TVirtEng&) { return kqbResNotApplicable; }, TqbStore::kNo);
}

// ---- Objects and properties -----------------------------------------------------------------

DBIResult DbiGetObjFromName(DBIOBJType eObjType, const char* pszObjName, hDBIObj* hObj) noexcept {
  // The answer is not stored, so a name that is not found shows only in the return value. |hObj|
  // is not cleared beforehand, unlike in DbiGetCurrSession.
  return OnEngine(
      Given({hObj}), [&](TVirtEng& e) { return e.GetObjFromName(eObjType, pszObjName, *hObj); },
      TqbStore::kNo);
}

DBIResult DbiGetProp(hDBIObj hObj, uint32_t iProp, void* pPropValue, uint16_t iMaxLen,
                     uint16_t* iLen) noexcept {
  // Set before the frame, so the length reads 0 also when there is no engine object or the handle
  // names nothing.
  if (iLen != nullptr) *iLen = 0;
  // Only the length is required; a nil |pPropValue| goes on to GetProp together with |iMaxLen|.
  return OnEngine(Given({iLen}), [&](TVirtEng&) {
    return OnObject(hObj,
                    [&](TBapiListItem& o) { return o.GetProp(iProp, pPropValue, iMaxLen, *iLen); });
  });
}

DBIResult DbiSetProp(hDBIObj hObj, uint32_t iProp, uint32_t iPropValue) noexcept {
  return OnEngine(true, [&](TVirtEng&) {
    return OnObject(hObj, [&](TBapiListItem& o) { return o.SetProp(iProp, iPropValue); });
  });
}

// ---- Asked of the engine object directly ------------------------------------------------------

BOOL16 DatabaseIsSQLBased(hDBIDb hDb) noexcept {
  // Answers a flag and not a code, so Guard does not fit and the call has its own try. No engine
  // object and an exception both give 0, which a caller cannot tell from a database that is not
  // SQL based, and no answer is stored as the last error here.
  try {
    TVirtEng* engine = qbGlobalEngine();
    return engine != nullptr && engine->DatabaseIsSQLBased(hDb) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
