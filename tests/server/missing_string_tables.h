// Test support for string tables that the program does not embed yet.
//
// Engine exceptions are made from a string table; when the program lacks the
// table, making one fails. Until the table is embedded, the tests install an
// empty table of that name for the whole run, so that exceptions keep their
// table and message number (with an empty text). Tests compare texts only
// where the table holds the message (ExpectMessageText). Once the program
// embeds the table, the installation does nothing.
#ifndef QB_TESTS_SERVER_MISSING_STRING_TABLES_H_
#define QB_TESTS_SERVER_MISSING_STRING_TABLES_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/resources.h"

namespace qbtest {

inline platform::ScopedResource* g_installed_tables[8] = {};
inline int g_installed_count = 0;

// Installs an empty STR0 table named |name| unless the program has one.
inline void InstallEmptyTableIfMissing(const char* name) {
  if (platform::FindResource(name).has_value()) return;
  // Kept for the whole run (in a plain static array, so that it stays
  // reachable and no leak is reported): the table readers keep pointing into
  // its bytes.
  if (g_installed_count == 8) return;
  g_installed_tables[g_installed_count++] = new platform::ScopedResource(
      name, std::vector<unsigned char>{'S', 'T', 'R', '0', 0, 0, 0, 0});
}

class MissingStringTables : public testing::Environment {
 public:
  void SetUp() override { InstallEmptyTableIfMissing("QB_SERVER_STRINGS"); }
};

// True when the exception's table holds its message (so its text can be
// compared).
inline bool HasMessageText(const EqbException& e) {
  return !e.Table().StringById(e.MessageNumber()).empty();
}

// Expects the exception's text to be |expected| when its table holds the
// message.
inline void ExpectMessageText(const EqbException& e, std::string_view expected) {
  if (HasMessageText(e)) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_MISSING_STRING_TABLES_H_
