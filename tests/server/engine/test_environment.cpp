// Registers the test environment of the engine tests.
#include <gtest/gtest.h>

#include "tests/server/missing_string_tables.h"

namespace {

testing::Environment* const g_tables =
    testing::AddGlobalTestEnvironment(new qbtest::MissingStringTables);

}  // namespace
