// The engine's settings as the program reads them from the environment
// (QB_DATA_DIR, QB_CACHE_MB), and the parsing of a ceiling.
#include "foundation/engine_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/file_names.h"
#include "tests/support/scoped_variable.h"

namespace {

using qbtest::ScopedVariable;

TEST(EngineSettings, TheCeilingParsesWholeMegabytesWithinItsBounds) {
  struct Case {
    const char* text;
    int32_t megabytes;  // -1: refused
  };
  // Both bounds, 1 and 1048576, are accepted. The text must be the number and nothing else, so a
  // leading space or a unit refuses it. The long row of nines doesn't fit even 64 bits and must be
  // refused, not wrapped.
  const Case cases[] = {
      {"16", 16},   {"1", 1},   {"1048576", 1048576}, {"0", -1},   {"1048577", -1},
      {"", -1},     {"-4", -1}, {"16MB", -1},         {" 16", -1}, {"99999999999999999999", -1},
      {nullptr, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "null");
    // A refused text must leave this -1 untouched, which the second check below relies on.
    int32_t parsed = -1;
    EXPECT_EQ(qbParseCacheMegabytes(c.text, parsed), c.megabytes != -1);
    EXPECT_EQ(parsed, c.megabytes);
  }
}

TEST(EngineSettings, DefaultsAreTheProgramsFolderAndTheEnginesCeiling) {
  const TqbEngineSettings settings;
  EXPECT_EQ(settings.data_folder, platform::ProgramFolder());
  // No value at all, rather than a number, stands for the engine's own ceiling.
  EXPECT_FALSE(settings.cache_megabytes.has_value());
}

TEST(EngineSettings, TheEnvironmentNamesTheDataFolder) {
  const ScopedVariable variable("QB_DATA_DIR");
  struct Case {
    const char* value;  // null: unset
    std::string folder;
  };
  // An empty value counts as unset. Trailing slashes are dropped, except that the root stays "/",
  // and a relative path is made full.
  const Case cases[] = {
      {nullptr, platform::ProgramFolder()},
      {"", platform::ProgramFolder()},
      {"/tmp/qbdata", "/tmp/qbdata"},
      {"/tmp/qbdata//", "/tmp/qbdata"},
      {"/", "/"},
      {"relative/data", platform::FullPathName("relative/data")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    variable.Set(c.value);
    // Each call must read the environment again, or later rows would get the first row's folder.
    EXPECT_EQ(qbEngineSettingsFromEnvironment().data_folder, c.folder);
  }
}

// A program's own ceiling applies only while the user names none; a value
// that does not parse leaves the engine's default, with or without one.
TEST(EngineSettings, TheEnvironmentNamesTheCeilingOverAProgramsOwn) {
  const ScopedVariable variable("QB_CACHE_MB");
  constexpr int32_t kProgramsOwn = 32;
  struct Case {
    const char* value;  // null: unset
    std::optional<int32_t> plain;
    std::optional<int32_t> with_programs_own;
  };
  // Unlike the data folder, an empty ceiling doesn't count as unset. It is a value that fails to
  // parse, so it also sets aside the program's own 32.
  const Case cases[] = {
      {nullptr, std::nullopt, kProgramsOwn},
      {"100", 100, 100},
      {"4096", 4096, 4096},
      {"junk", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    variable.Set(c.value);
    EXPECT_EQ(qbEngineSettingsFromEnvironment().cache_megabytes, c.plain);
    EXPECT_EQ(qbEngineSettingsFromEnvironment(kProgramsOwn).cache_megabytes, c.with_programs_own);
  }
}

}  // namespace
