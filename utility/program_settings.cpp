// What the program hands the engine it embeds.
#include "utility/program_settings.h"

#include <exception>

#include "client/dbi.h"
#include "client/exception_codes.h"
#include "foundation/engine_settings.h"

namespace {

// DbiInit over the program's surroundings; a failure to read them (out of
// memory) is answered as the entry points answer one.
DBIResult InitOverTheProgramsSurroundings(DBIEnv*) noexcept {
  try {
    return qbDbiInitOver(qbUtilityClientEnv());
  } catch (...) {
    return qbClientExceptionToResult(std::current_exception());
  }
}

}  // namespace

TqbClientEnv qbUtilityClientEnv() {
  return qbProgramClientEnv(qbEngineSettingsFromEnvironment(kqbProgramCacheMegabytes));
}

const TqbEntryPoints& qbUtilityEntryPoints() {
  static const TqbEntryPoints table = [] {
    TqbEntryPoints calls = qbClientEntryPoints();
    calls.DbiInit = &InitOverTheProgramsSurroundings;
    return calls;
  }();
  return table;
}
