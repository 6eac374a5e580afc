// The dataset layer's session.
#include "dataset/session.h"

#include <exception>
#include <utility>

#include "dataset/database.h"
#include "dataset/db_error.h"

TSession::TSession(const TqbEntryPoints& calls) : calls_(calls) {}

TSession::~TSession() {
  try {
    // Close marks the session inactive before it throws, so a failure caught here still leaves
    // nothing to close twice.
    Close();
  } catch (...) {  // a destructor reports nothing
  }
}

void TSession::Check(DBIResult result) const {
  qbCheck(Calls(), result);
}

void TSession::Open() {
  if (active_) return;
  const TqbEntryPoints& calls = Calls();
  const DBIResult init = calls.DbiInit(nullptr);
  // An engine that already runs counts as opened here too, so Close, or the catch below, still
  // balances this DbiInit with a DbiExit.
  if (init != kqbResEngineReinitialized) qbCheck(calls, init);
  try {
    hDBIObj engine{};
    qbCheck(calls, calls.DbiGetObjFromName(objCLIENT, nullptr, &engine));
    qbCheck(calls, calls.DbiSetProp(engine, kqbPropEngineClientValue, kqbDatasetClientValue));
    hDBISes session{};
    qbCheck(calls, calls.DbiGetCurrSession(&session));
    void* locale = nullptr;
    qbCheck(calls, calls.DbiGetLdObj(hDBICur{}, &locale));
    // The members are set only after the last call that can fail, so the catch has just the engine
    // to undo.
    handle_ = session;
    locale_ = locale;
  } catch (...) {
    calls.DbiExit();
    throw;
  }
  active_ = true;
}

void TSession::Close() {
  if (!active_) return;
  std::exception_ptr first;
  for (const std::unique_ptr<TDatabase>& database : databases_) {
    try {
      database->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // The database objects are destroyed before DbiExit, while the engine still runs.
  databases_.clear();
  const TqbEntryPoints& calls = Calls();
  const DBIResult exit = calls.DbiExit();
  active_ = false;
  handle_ = hDBISes{};
  locale_ = nullptr;
  // A database's failure wins over one of DbiExit, whose answer is checked only when every
  // database closed without error.
  if (first) std::rethrow_exception(first);
  qbCheck(calls, exit);
}

TDatabase& TSession::OpenDatabase(std::string_view name) {
  Open();
  for (const std::unique_ptr<TDatabase>& database : databases_) {
    if (database->DatabaseName() == name) return *database;
  }
  std::unique_ptr<TDatabase> database(new TDatabase(*this, std::string(name)));
  database->Open();
  // The list holds pointers, so its growth never moves a database: the returned reference stays
  // good until Close clears the list.
  databases_.push_back(std::move(database));
  return *databases_.back();
}

TSession& Session() {
  static TSession* session = new TSession();  // never destroyed: see the header
  return *session;
}
