// The engine's settings and their one reading from the environment.
#include "foundation/engine_settings.h"

#include <cstdlib>

bool qbParseCacheMegabytes(const char* text, int32_t& megabytes) {
  if (text == nullptr || *text == '\0') return false;
  int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Testing the bound after each digit keeps value small, so a long run of digits cannot
    // overflow it.
    if (value > kqbMostCacheMegabytes) return false;
  }
  // This catches "0" and "000"; leading zeros are otherwise harmless, so "064" gives 64.
  if (value < kqbLeastCacheMegabytes) return false;
  megabytes = static_cast<int32_t>(value);
  return true;
}

TqbEngineSettings qbEngineSettingsFromEnvironment(std::optional<int32_t> unset_cache_megabytes) {
  TqbEngineSettings settings;
  if (const char* folder = std::getenv("QB_DATA_DIR"); folder != nullptr && *folder != '\0') {
    settings.data_folder = platform::FullPathName(folder);
    // The size test keeps a bare "/" whole, since removing its only character would leave an empty
    // path.
    while (settings.data_folder.size() > 1 && settings.data_folder.back() == '/') {
      settings.data_folder.pop_back();
    }
  }
  const char* cache = std::getenv("QB_CACHE_MB");
  // A variable that is set but empty does not count as unset: it fails to parse and leaves the
  // ceiling at none, without the caller's default.
  if (cache == nullptr) {
    settings.cache_megabytes = unset_cache_megabytes;
  } else if (int32_t megabytes = 0; qbParseCacheMegabytes(cache, megabytes)) {
    settings.cache_megabytes = megabytes;
  }
  return settings;
}
