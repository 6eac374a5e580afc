// Table names reduced to the server's base name, or refused when they would
// select another file.
#include "client/table_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For "/data/x.y/cards" the separator decides first, so the dot inside the folder's name does not
// count and the extension stays empty. The folder loses its closing separator, except in
// "/cards.qbd", where the root "/" is all there is.
TEST(TableNames, SplitFindsTheLastSeparatorOfEitherKindAndTheLastDotBehindIt) {
  const struct {
    const char* name;
    const char* folder;
    const char* base;
    const char* extension;
    // Tells "cards." from "cards": the extension is empty in both, but only the first has a dot.
    bool dot;
  } cases[] = {
      {"cards", "", "cards", "", false},
      {"cards.qbd", "", "cards", "qbd", true},
      {"a.b.QBD", "", "a.b", "QBD", true},
      {"/data/x.y/cards", "/data/x.y", "cards", "", false},
      {"c:\\data\\cards.qbd", "c:\\data", "cards", "qbd", true},
      {"/cards.qbd", "/", "cards", "qbd", true},
      {"cards.", "", "cards", "", true},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TqbTableFileName parts = qbSplitTableFileName(c.name);
    EXPECT_EQ(parts.folder, c.folder);
    EXPECT_EQ(parts.base, c.base);
    EXPECT_EQ(parts.extension, c.extension);
    EXPECT_EQ(parts.has_dot, c.dot);
  }
}

TEST(TableNames, ANameThatWouldSelectAnotherFileIsRefused) {
  const std::string folder = "/data/cards/";
  // The longest base name accepted: 31 characters pass with ".qbd" behind them, and 32 are refused
  // even without an extension. The string outlives the case table, which holds a pointer into it.
  const std::string b31(31, 'b');
  const struct {
    std::string name;
    TqbResult result;
    const char* base;
  } cases[] = {
      {"cards", kqbResSuccess, "cards"},
      {"cards.qbd", kqbResSuccess, "cards"},
      {"cards.QbD", kqbResSuccess, "cards"},
      {"/data/cards/cards.QBD", kqbResSuccess, "cards"},
      {"/data/cards/sub/../cards.qbd", kqbResSuccess, "cards"},  // the same folder
      {"/data/cards", kqbResInvalidTableName, ""},  // the folder's own name: another folder
      {"/data/other/cards.qbd", kqbResInvalidTableName, ""},
      {"other/cards.qbd", kqbResInvalidTableName, ""},
      {"/data/Cards/cards.qbd", kqbResInvalidTableName, ""},  // names are case-sensitive here
      {"cards.txt", kqbResInvalidTableName, ""},
      {"cards.", kqbResInvalidTableName, ""},
      {"cards.qbd.bak", kqbResInvalidTableName, ""},
      {b31 + ".qbd", kqbResSuccess, b31.c_str()},
      {b31 + "b", kqbResInvalidTableName, ""},
      {"", kqbResInvalidTableName, ""},
      {".qbd", kqbResInvalidTableName, ""},
      {std::string(256, 'c'), kqbResInvalidTableName, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a name in it, so the comparison below shows that a refusal empties the output
    // and does not leave an old name behind.
    std::string base = "stale";
    EXPECT_EQ(qbTableBaseName(c.name, folder, base), c.result);
    EXPECT_EQ(base, c.base);
  }
  // A database without a folder accepts no folder part.
  std::string base;
  EXPECT_EQ(qbTableBaseName("/data/cards.qbd", "", base), kqbResInvalidTableName);
  // The name uses backslashes and the folder slashes, yet both count as the same folder.
  EXPECT_EQ(qbTableBaseName("\\data\\cards\\cards.qbd", folder, base), kqbResSuccess);
  EXPECT_EQ(base, "cards");
}

}  // namespace
