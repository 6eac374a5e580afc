// The engine object: the one object behind the client's entry points.
//
// TVirtEng owns the client sessions (each lists itself in the engine's
// session list when it is made), knows the current session, keeps the value
// of the client property 0xFF070002 and the result of its default session's
// start, and carries the handle checks that every entry point runs: a handle
// is resolved through the handle registry (handle_registry.h), so a handle
// that is nil, names an object that has been freed or names an object of
// another kind finds nothing, and the check leaves the code for a bad handle
// of that kind as the engine's last error (0x2706 for a cursor or database,
// 0x271B for a session). The entry points (client/dbi.cpp) call the handle
// object that a check finds and keep its answer as the engine's last error.
//
// Life. DbiInit makes the engine object with qbCreate (handle_objects.h),
// over the program's surroundings (client_env.h), which it hands to every
// session it starts: Init makes the default session (a TQBClientSession with
// no name and no folder, which starts the embedded server, connects and logs
// in) and keeps its result as the start result. A start that failed frees the engine object
// again, so that qbGlobalEngine stays nil and a later DbiInit starts afresh.
// DbiExit frees it: Teardown frees every session (each closes its databases
// and its comms engine).
//
// The engine object, its sessions and the global belong to the client's one
// thread and have no lock.
#ifndef QB_CLIENT_VIRT_ENGINE_H_
#define QB_CLIENT_VIRT_ENGINE_H_

#include <cstdint>
#include <string>

#include "client/base_cursor.h"
#include "client/base_database.h"
#include "client/base_session.h"
#include "client/bde_types.h"
#include "client/client_env.h"
#include "client/collections.h"
#include "client/handle_objects.h"
#include "foundation/result_codes.h"

class TVirtEng : public TBapiListItem {
 public:
  // An engine object with no owner and no owning collection; Init starts the
  // default session.
  TVirtEng(TqbCreateKey key, const TqbClientEnv& env);

  TqbHandleKind HandleKind() const override { return TqbHandleKind::kEngine; }

  // The sessions the engine object made, oldest first.
  const TGraniteCollection& Sessions() const { return sessions_; }
  // The result of the default session's start (0: it is connected).
  TqbResult GetInitResult() const { return start_result_; }
  // The value of property 0xFF070002.
  uint32_t ClientValue() const { return client_value_; }

  // ---- Handle checks ----

  // The live cursor |handle| names; nil otherwise. Last error := 0x2706 when
  // there is none, else 0.
  TBaseTable* SetCursorHandle(hDBICur handle);
  // The live database |handle| names; nil otherwise. Last error := 0x2706
  // when there is none, else 0.
  TBaseDatabase* SetObjectHandle(hDBIDb handle);
  // The current session; nil when there is none (never made, freed, or set
  // to nil). Last error := 0x271B when there is none, else 0.
  TBaseSession* GetCurrentSession();
  // The current session, nil when there is none; the last error is left as
  // it was.
  TBaseSession* CurrentSession() const;
  // DbiSetCurrSession: nil makes no session current and answers 0x271B; a
  // live session of this engine object becomes current: 0; any other handle
  // (freed, another kind, another engine's) answers 0x271B and nothing
  // changes. Stored as the last error.
  TqbResult SetCurrentSession(hDBISes handle);

  // ---- Sessions ----

  // Makes a TQBClientSession named |name| with the network folder |net_dir|
  // (both may be nil), listed in Sessions(); its construction connects and
  // logs in. Connected: it becomes current, |session| receives its handle,
  // 0. Otherwise the session is freed, |session| is left as it was and its
  // code is the answer. Stored as the last error.
  TqbResult StartSession(const char* name, hDBISes& session, const char* net_dir);
  // DbiCloseSession: frees the session |handle| names; the engine object's
  // first remaining session becomes current (none when none remains): 0. A
  // handle that names no live session of this engine object: 0x271B and
  // nothing changes. Stored as the last error.
  TqbResult CloseSession(hDBISes handle);
  // DbiGetCurrSession: |session| := the current session: 0; none: nil and
  // 0x271B. Stored as the last error.
  TqbResult GetCurrSession(hDBISes& session);

  // ---- Objects and properties ----

  // Object type 7 (the system object) with no name: |object| := this engine
  // object, 0, and the last error is left as it was. Anything else: |object|
  // := nil and the not-supported box "GETOBJFROMNAME" (0x3001).
  TqbResult GetObjFromName(DBIOBJType type, const char* name, hDBIObj& object);
  // Property 0xFF070002: the client value (4 bytes) into |value|, |length|
  // := 4: 0; a nil |value| or a |max_length| below 4 answers 0x2702 and
  // writes nothing. Any other property: TBapiListItem's answer (0x3001).
  // Stored as the last error.
  TqbResult GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) override;
  // Property 0xFF070002: the client value := |value|: 0. Any other:
  // TBapiListItem's answer (0). Stored as the last error.
  TqbResult SetProp(uint32_t prop, uint32_t value) override;
  // Records |code| as the engine error code (bde_support.h) and as the last
  // error; answers it. No operation calls it.
  TqbResult NativeError(TqbResult code) override;

  // The database check on |handle|, then whether that database is SQL-based
  // (never, for the databases of this engine); false for a bad handle.
  bool DatabaseIsSQLBased(hDBIDb handle);

 protected:
  // Starts the default session; its result is the start result.
  void Init() override;
  // Frees every session.
  void Teardown() noexcept override;

 private:
  // Last error := |code|; answers it.
  TqbResult Done(TqbResult code) {
    SetError(code);
    return code;
  }
  // The live session |handle| names when it is one of this engine object's;
  // nil otherwise.
  TBaseSession* OwnSession(hDBISes handle) const;

  TqbClientEnv env_;  // handed to every session it starts
  TGraniteCollection sessions_;
  uint32_t current_session_ = 0;  // the current session's handle id; 0: none
  uint32_t client_value_ = 0;
  TqbResult start_result_ = kqbResSuccess;
};

// The engine object; nil before the first DbiInit, after a DbiInit whose
// default session failed, and after DbiExit.
TVirtEng* qbGlobalEngine();

// DbiInit's work, over |env| (DbiInit's: qbProgramClientEnv()): 0x2A07 when
// the engine object exists (nothing changes); otherwise the engine object is
// made over |env| and the start result answered; a start that failed frees
// it again. Raises what making the engine object raises (then no engine
// object exists).
TqbResult qbEngineCreate(const TqbClientEnv& env);
// DbiExit's work: qbGlobalEngine() is nil from the start of the call, then
// the engine object (if any) is freed.
void qbEngineFree() noexcept;

// The longest database name that qbStripDatabasePrefix hands on.
inline constexpr size_t kqbDatabaseNameMax = DBIMAXPATHLEN;

// |name| without a bracketed prefix: when the name begins with "[" and holds
// a "]" after it, the text from the "[" through the "]" and the one character
// after it (when there is one) is removed, so that "[ALIAS] /data/cards"
// becomes "/data/cards" and "[ALIAS]" the empty name; a "[" anywhere else is
// part of the name (a folder may hold brackets). A nil name gives the empty
// name. 0 and the name in |stripped|; a name that is longer than 260
// characters after the strip answers 0x2722 (it would select another
// database if it were cut) and |stripped| is cleared.
TqbResult qbStripDatabasePrefix(const char* name, std::string& stripped);

// DbiOpenDatabase's work in |session|: the name passes qbStripDatabasePrefix
// (0x2722 for a name too long), then the session's OpenDatabase with the
// other arguments. On success |database| receives the new database's handle;
// on a failure a database that the session handed back is freed and
// |database| is left as it was.
TqbResult qbOpenDatabaseInSession(TBaseSession& session, const char* name, const char* db_type,
                                  DBIOpenMode open_mode, DBIShareMode share_mode,
                                  const char* password, uint16_t option_count,
                                  const FLDDesc* option_descs, const void* option_values,
                                  hDBIDb& database);

#endif  // QB_CLIENT_VIRT_ENGINE_H_
