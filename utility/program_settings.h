// What the program sets for the engine it embeds before its first run.
//
// The engine's page cache may grow, by default, to a quarter of the machine's
// memory with pages that are used again (server/storage/buffer_manager.h):
// right for a server that serves the same tables all day. The utility is a
// desktop program that converts one table in one pass; the pages a pass uses
// again (an index's nodes) would still fill that ceiling on a large table,
// so the program keeps its own, smaller ceiling unless the user names one.
#ifndef QB_UTILITY_PROGRAM_SETTINGS_H_
#define QB_UTILITY_PROGRAM_SETTINGS_H_

#include <cstdint>

// The program's page cache ceiling in MB.
inline constexpr int32_t kqbProgramCacheMegabytes = 32;

// Sets the environment's QB_CACHE_MB to kqbProgramCacheMegabytes unless it
// is set already (the user's own ceiling stays, also one that does not
// parse); the embedded server reads it when the first run starts it, and the
// server's settings file (CACHEMB=) still has the last word.
void qbUseProgramCacheCeiling();

#endif  // QB_UTILITY_PROGRAM_SETTINGS_H_
