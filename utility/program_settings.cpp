// What the program sets for the engine it embeds.
#include "utility/program_settings.h"

#include <cstdlib>
#include <string>

void qbUseProgramCacheCeiling() {
  ::setenv("QB_CACHE_MB", std::to_string(kqbProgramCacheMegabytes).c_str(), 0);
}
