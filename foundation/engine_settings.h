// The engine's settings: values handed to the server engine when it is made.
//
// The server engine reads nothing of the process's environment. Whoever makes
// an engine hands it a TqbEngineSettings (TqbServerEngine's constructor; the
// embedded server's start, which the client asks for with the settings its
// TqbClientEnv carries), so that a test, a benchmark or a second engine in
// one process names its own folder and cache without touching the process.
// The program reads the environment once, with qbEngineSettingsFromEnvironment,
// and hands the result down:
//
//   QB_DATA_DIR  the data folder, when set and not empty;
//   QB_CACHE_MB  the page cache's ceiling in MB, when it parses.
//
// The server's settings file (CACHEMB=) may still change the ceiling when the
// engine loads its configuration.
//
// The record lives in foundation/ because the engine that uses it, the
// communications layer that starts the embedded server and the client that
// carries it there all name it.
#ifndef QB_FOUNDATION_ENGINE_SETTINGS_H_
#define QB_FOUNDATION_ENGINE_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_names.h"

// The bounds of a page cache ceiling set in MB (QB_CACHE_MB, the settings
// file's CACHEMB).
inline constexpr int32_t kqbLeastCacheMegabytes = 1;
inline constexpr int32_t kqbMostCacheMegabytes = 1048576;

struct TqbEngineSettings {
  // The folder of the server's configuration tables, alias script, log and
  // user index libraries: a full path without a separator at the end. By
  // default the program's folder.
  std::string data_folder = platform::ProgramFolder();
  // The page cache's ceiling in MB (kqbLeastCacheMegabytes to
  // kqbMostCacheMegabytes); none: the engine's default
  // (qbDefaultCacheMegabytes, server/storage/page_cache.h).
  std::optional<int32_t> cache_megabytes = std::nullopt;
};

// True, and |megabytes| set, when |text| is a whole decimal number of MB
// within the bounds above; otherwise False and |megabytes| unchanged.
bool qbParseCacheMegabytes(const char* text, int32_t& megabytes);

// The settings the environment gives. The data folder: $QB_DATA_DIR as a
// full path (platform::FullPathName, no '/' at the end) when it is set and
// not empty, else the program's folder. The ceiling: $QB_CACHE_MB when it
// parses (qbParseCacheMegabytes); when the variable is not set at all,
// |unset_cache_megabytes| (a program's own default); otherwise none (the
// engine's default). The one place that reads these two variables.
TqbEngineSettings qbEngineSettingsFromEnvironment(
    std::optional<int32_t> unset_cache_megabytes = std::nullopt);

#endif  // QB_FOUNDATION_ENGINE_SETTINGS_H_
