// What the program hands the engine it embeds.
//
// The engine's page cache may grow, by default, to a quarter of the machine's
// memory with pages that are used again (server/storage/page_cache.h):
// right for a server that serves the same tables all day. The utility is a
// desktop program that converts one table in one pass; the pages a pass uses
// again (an index's nodes) would still fill that ceiling on a large table,
// so the program keeps its own, smaller ceiling unless the user names one.
//
// The program reads its surroundings (the environment's engine settings, its
// first argument as the server's settings file) when it starts the engine,
// and hands them down: its dataset session calls the client's entry points,
// but its DbiInit makes the engine object over the program's surroundings.
#ifndef QB_UTILITY_PROGRAM_SETTINGS_H_
#define QB_UTILITY_PROGRAM_SETTINGS_H_

#include <cstdint>

#include "client/client_env.h"
#include "dataset/entry_points.h"

// The program's page cache ceiling in MB.
inline constexpr int32_t kqbProgramCacheMegabytes = 32;

// The program's client surroundings, read now: qbProgramClientEnv over the
// environment's engine settings with kqbProgramCacheMegabytes as the
// ceiling while QB_CACHE_MB is not set (qbEngineSettingsFromEnvironment: the
// user's own ceiling stays, and one that does not parse leaves the engine's
// default). The server's settings file (CACHEMB=) still has the last word.
TqbClientEnv qbUtilityClientEnv();

// The entry points of the program's dataset session: the client's own
// (qbClientEntryPoints), but DbiInit makes the engine object over
// qbUtilityClientEnv() (qbDbiInitOver).
const TqbEntryPoints& qbUtilityEntryPoints();

#endif  // QB_UTILITY_PROGRAM_SETTINGS_H_
