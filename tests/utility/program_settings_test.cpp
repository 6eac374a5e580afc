// The program's surroundings for the engine it embeds, as it reads them from
// its environment: its own page cache ceiling unless the user named one.
#include "utility/program_settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/scoped_variable.h"

namespace {

TEST(ProgramSettings, TheProgramsCeilingReachesTheEngineUnlessTheUserNamedOne) {
  const qbtest::ScopedVariable cache("QB_CACHE_MB");
  const qbtest::ScopedVariable data("QB_DATA_DIR");
  data.Set("/tmp/qbdata/");
  struct Case {
    const char* users;                          // null: unset
    std::optional<int32_t> engine_starts_with;  // none: the engine's default
  };
  const Case cases[] = {
      {nullptr, kqbProgramCacheMegabytes},  // the program's own
      {"100", 100},                         // the user's own ceiling stays
      {"4096", 4096},                       // also a larger one
      {"junk", std::nullopt},               // one that does not parse: the engine's default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users != nullptr ? c.users : "unset");
    cache.Set(c.users);
    const TqbClientEnv env = qbUtilityClientEnv();
    EXPECT_EQ(env.engine_settings.cache_megabytes, c.engine_starts_with);
    EXPECT_EQ(env.engine_settings.data_folder, "/tmp/qbdata");
  }
}

}  // namespace
