// The engine object.
#include "client/virt_engine.h"

#include <cstring>

#include "client/bde_support.h"
#include "client/client_session.h"

namespace {

// Holds the client's one engine object and routes session, handle and property calls through it.
// qbEngineCreate publishes the object in the global only after its default session has started.
// The engine keeps its current session as a handle id, not a pointer, so a use looks it up again
// through OwnSession and a freed session is simply not found. Where a method ends in Done, its
// answer is also kept as the last error. The functions at the end open a database in a session
// that the caller passes in.
TVirtEng* global_engine = nullptr;

}  // namespace

TVirtEng::TVirtEng(TqbCreateKey key, const TqbClientEnv& env)
    : TBapiListItem(key, nullptr, nullptr), env_(env) {}

void TVirtEng::Init() {
  // The handle is dropped because StartSession has already made the session current; only the
  // result is kept, for qbEngineCreate to read.
  hDBISes session{};
  start_result_ = StartSession(nullptr, session, nullptr);
}

void TVirtEng::Teardown() noexcept {
  // Cleared before the sessions go, so that a look-up of the current session made while they are
  // being freed finds none.
  current_session_ = 0;
  sessions_.FreeAllItems();
}

// ---- Handle checks --------------------------------------------------------------------

TBaseTable* TVirtEng::SetCursorHandle(hDBICur handle) {
  TBaseTable* cursor = qbLookUp<TBaseTable>(handle);
  SetError(cursor == nullptr ? kqbResInvalidHandle : kqbResSuccess);
  return cursor;
}

TBaseDatabase* TVirtEng::SetObjectHandle(hDBIDb handle) {
  TBaseDatabase* database = qbLookUp<TBaseDatabase>(handle);
  SetError(database == nullptr ? kqbResInvalidHandle : kqbResSuccess);
  return database;
}

TBaseSession* TVirtEng::OwnSession(hDBISes handle) const {
  TBaseSession* session = qbLookUp<TBaseSession>(handle);
  // The registry also resolves live sessions of another engine object; the owner test keeps this
  // engine from selecting or closing those.
  return session != nullptr && session->Owner() == this ? session : nullptr;
}

TBaseSession* TVirtEng::CurrentSession() const {
  return OwnSession(hDBISes{current_session_});
}

TBaseSession* TVirtEng::GetCurrentSession() {
  TBaseSession* session = CurrentSession();
  SetError(session == nullptr ? kqbResInvalidSessionHandle : kqbResSuccess);
  return session;
}

TqbResult TVirtEng::SetCurrentSession(hDBISes handle) {
  // Tested apart because OwnSession gives nullptr for nil and stale handles alike, yet their
  // effects differ: nil clears the current id, a stale handle leaves it.
  if (handle.id == 0) {
    current_session_ = 0;
    return Done(kqbResInvalidSessionHandle);
  }
  TBaseSession* session = OwnSession(handle);
  if (session == nullptr) return Done(kqbResInvalidSessionHandle);
  current_session_ = session->HandleId();
  return Done(kqbResSuccess);
}

// ---- Sessions -------------------------------------------------------------------------

TqbResult TVirtEng::StartSession(const char* name, hDBISes& session, const char* net_dir) {
  TQBClientSession* started = qbCreate<TQBClientSession>(this, &sessions_, name, net_dir, env_);
  // Construction reports its failure through the session's last error, which must be read before
  // Free ends the session.
  const TqbResult result = started->LastError();
  if (result != kqbResSuccess) {
    TGraniteObject::Free(started);
    return Done(result);
  }
  // Reached only after a good start, so a failed one leaves the earlier session current.
  current_session_ = started->HandleId();
  session = qbHandleOf<hDBISes>(started);
  return Done(kqbResSuccess);
}

TqbResult TVirtEng::CloseSession(hDBISes handle) {
  TBaseSession* session = OwnSession(handle);
  if (session == nullptr) return Done(kqbResInvalidSessionHandle);
  TGraniteObject::Free(session);
  current_session_ = 0;
  // Counted after the free, so index 0 is the oldest survivor, even when the closed session was
  // not the current one. With A, B and C open and C current, closing B makes A current.
  if (sessions_.Count() > 0) {
    current_session_ = static_cast<TBapiListItem*>(sessions_.ItemAt(0))->HandleId();
  }
  return Done(kqbResSuccess);
}

TqbResult TVirtEng::GetCurrSession(hDBISes& session) {
  // GetCurrentSession sets the last error, which the next line returns as the answer.
  session = qbHandleOf<hDBISes>(GetCurrentSession());
  return LastError();
}

// ---- Objects and properties -----------------------------------------------------------

TqbResult TVirtEng::GetObjFromName(DBIOBJType type, const char* name, hDBIObj& object) {
  if (type == objCLIENT && name == nullptr) {
    object = qbHandleOf<hDBIObj>(this);
    return kqbResSuccess;
  }
  object = hDBIObj{};
  return NotSupported(TqbCallWord::kGetObjFromName);
}

TqbResult TVirtEng::GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) {
  length = 0;
  if (prop != kqbPropEngineClientValue)
    return Done(TBapiListItem::GetProp(prop, value, max_length, length));
  if (value == nullptr || max_length < sizeof client_value_) return Done(kqbResInvalidParameter);
  // Copied bytewise because the caller's untyped buffer need not be aligned for a 32-bit value.
  std::memcpy(value, &client_value_, sizeof client_value_);
  length = sizeof client_value_;
  return Done(kqbResSuccess);
}

TqbResult TVirtEng::SetProp(uint32_t prop, uint32_t value) {
  if (prop != kqbPropEngineClientValue) return Done(TBapiListItem::SetProp(prop, value));
  client_value_ = value;
  return Done(kqbResSuccess);
}

TqbResult TVirtEng::NativeError(TqbResult code) {
  qbSetNativeError(code);
  return Done(code);
}

bool TVirtEng::DatabaseIsSQLBased(hDBIDb handle) {
  TBaseDatabase* database = SetObjectHandle(handle);
  // False alone does not tell a bad handle from a database that is not SQL-based; the last error
  // left by the check does.
  return database != nullptr && database->IsSQLBased();
}

// ---- The global -----------------------------------------------------------------------

TVirtEng* qbGlobalEngine() {
  return global_engine;
}

TqbResult qbEngineCreate(const TqbClientEnv& env) {
  if (global_engine != nullptr) return kqbResEngineReinitialized;
  // If this throws, the global has not been assigned and a later call can try again.
  TVirtEng* engine = qbCreate<TVirtEng>(env);
  const TqbResult start = engine->GetInitResult();
  if (start != kqbResSuccess) {
    TGraniteObject::Free(engine);
    return start;
  }
  global_engine = engine;
  return kqbResSuccess;
}

void qbEngineFree() noexcept {
  TVirtEng* engine = global_engine;
  global_engine = nullptr;
  TGraniteObject::Free(engine);
}

// ---- Database names -------------------------------------------------------------------

TqbResult qbStripDatabasePrefix(const char* name, std::string& stripped) {
  stripped.clear();
  if (name == nullptr) return kqbResSuccess;
  std::string_view text(name);
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // In "[ALIAS] /data/cards" the "]" is at index 6, so 8 characters go and "/data/cards" stays.
    // For "[ALIAS]" alone, 8 is limited to its size of 7, since removing more than the view holds
    // is undefined.
    if (close != std::string_view::npos) text.remove_prefix(std::min(close + 2, text.size()));
  }
  if (text.size() > kqbDatabaseNameMax) return kqbResInvalidDirectory;
  stripped.assign(text);
  return kqbResSuccess;
}

TqbResult qbOpenDatabaseInSession(TBaseSession& session, const char* name, const char* db_type,
                                  DBIOpenMode open_mode, DBIShareMode share_mode,
                                  const char* password, uint16_t option_count,
                                  const FLDDesc* option_descs, const void* option_values,
                                  hDBIDb& database) {
  std::string stripped;
  const TqbResult named = qbStripDatabasePrefix(name, stripped);
  if (named != kqbResSuccess) return named;
  TGraniteOwned<TBaseDatabase> opened;
  // Whatever database the session hands back is owned by |opened| at once. Only success releases
  // it to live on behind its handle; on failure |opened| frees it on return.
  const TqbResult result = qbOwnHandedOut(
      [&](TBaseDatabase*& made) {
        return session.OpenDatabase(stripped.c_str(), db_type, open_mode, share_mode, password,
                                    option_count, option_descs,
                                    static_cast<const uint8_t*>(option_values), made);
      },
      opened);
  if (result == kqbResSuccess) database = qbHandleOf<hDBIDb>(opened.release());
  return result;
}
