// A server engine of a test's own for the tests above the engine that build
// or read a table before or after the client runs: one client attached and a
// read-write shared database on a folder. The engine is gone (its files
// closed) when the object goes.
#ifndef QB_TESTS_SERVER_ENGINE_ENGINE_OF_ITS_OWN_H_
#define QB_TESTS_SERVER_ENGINE_ENGINE_OF_ITS_OWN_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/engine/server_engine.h"

namespace qbtest {

struct EngineOfItsOwn {
  static constexpr int32_t kClient = 1;

  // Attaches client 1 as |user| and opens the database on |folder|;
  // EXPECT-fails on a refusal.
  explicit EngineOfItsOwn(const std::filesystem::path& folder,
                          const std::string& user = "builder") {
    uint32_t hash = 0;
    EXPECT_EQ(engine.AttachServer(kClient, user, "", hash), kqbResSuccess);
    EXPECT_EQ(engine.DatabaseOpenNoAlias(kClient, folder.string(), kqbOpenReadWrite, kqbShareShared,
                                         database),
              kqbResSuccess);
  }
  // A read-write shared cursor on |table| in its stored order; 0 (and an
  // EXPECT failure) when it cannot be opened.
  uint32_t Open(const std::string& table) {
    uint32_t cursor = 0;
    EXPECT_EQ(
        engine.OpenTable(database, table, "", 0, kqbOpenReadWrite, kqbShareShared, nullptr, cursor),
        kqbResSuccess)
        << table;
    return cursor;
  }

  TqbServerEngine engine;
  uint32_t database = 0;
};

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_ENGINE_ENGINE_OF_ITS_OWN_H_
