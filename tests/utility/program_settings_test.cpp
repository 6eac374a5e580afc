// The program's page cache ceiling: set for the engine unless the user set one.
#include "utility/program_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/engine_settings.h"

namespace {

// Keeps QB_CACHE_MB as the test found it, and puts it back at the end.
class CacheVariable {
 public:
  CacheVariable() {
    if (const char* value = std::getenv("QB_CACHE_MB")) saved_ = value;
  }
  ~CacheVariable() {
    if (saved_) {
      ::setenv("QB_CACHE_MB", saved_->c_str(), 1);
    } else {
      ::unsetenv("QB_CACHE_MB");
    }
  }
  CacheVariable(const CacheVariable&) = delete;
  CacheVariable& operator=(const CacheVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(ProgramSettings, TheProgramsCeilingReachesTheEngineUnlessTheUserNamedOne) {
  const CacheVariable keep;
  ::unsetenv("QB_CACHE_MB");
  qbUseProgramCacheCeiling();
  EXPECT_EQ(qbEngineSettingsFromEnvironment().cache_megabytes, kqbProgramCacheMegabytes);

  struct Case {
    const char* users;
    std::optional<int32_t> engine_starts_with;
  };
  const Case cases[] = {
      {"100", 100},            // the user's own ceiling stays
      {"4096", 4096},          // also a larger one
      {"junk", std::nullopt},  // one that does not parse: the engine's default
  };
  for (const Case& c : cases) {
    ::setenv("QB_CACHE_MB", c.users, 1);
    qbUseProgramCacheCeiling();
    EXPECT_STREQ(std::getenv("QB_CACHE_MB"), c.users);
    EXPECT_EQ(qbEngineSettingsFromEnvironment().cache_megabytes, c.engine_starts_with) << c.users;
  }
}

}  // namespace
