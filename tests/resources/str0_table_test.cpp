/*
 * Tests the compiler that turns lines of id, tab and text into a binary STR0 table. One test
 * passes the compiled bytes through a scoped resource to the string reader, one pins the exact
 * byte layout, and one pairs malformed sources with the message each must give. Of the two
 * helpers, one expects success and returns the table, the other expects failure and returns the
 * error text.
 */
#include "resources/str0_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/string_resource.h"
#include "platform/resources.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Compile(const std::string& source) {
  Bytes table;
  std::string error;
  EXPECT_TRUE(resources::CompileStringTable(source, table, error)) << error;
  return table;
}

std::string CompileError(const std::string& source) {
  Bytes table;
  std::string error;
  EXPECT_FALSE(resources::CompileStringTable(source, table, error)) << source;
  return error;
}

TEST(Str0Table, CompiledTableReadsBackThroughTheReader) {
  // Out of order, with comments, blank lines, CRLF, an empty text, a tab in
  // a text and the UTF-8 forms of 1252 characters (two- and three-byte).
  const std::string source =
      "# a comment\n"
      "300\tlast\r\n"
      "\n"
      "7\tcaf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D\n"
      "0\t\n"
      "4294967295\ttab\there ?\n"
      "12\t  lead and trail  ";
  platform::ScopedResource resource("QB_TEST_COMPILED", Compile(source));
  TbwStringResource reader("QB_TEST_COMPILED");
  // Five of the seven source lines are entries: the comment and the blank line are skipped, while
  // id 0 counts although its text is empty.
  EXPECT_EQ(reader.count(), 5u);
  EXPECT_EQ(reader.StringById(7), "caf\xE9 \x80 \x93q\x94");
  EXPECT_EQ(reader.StringById(300), "last");
  EXPECT_EQ(reader.StringById(0), "");
  // The id 4294967295 in the source has the same 32 bits as -1, which is how it is looked up here.
  EXPECT_EQ(reader.StringById(-1), "tab\there ?");
  EXPECT_EQ(reader.StringById(12), "  lead and trail  ");
  EXPECT_EQ(reader.StringById(8), "");
}

TEST(Str0Table, LayoutIsSortedDirectoryThenUtf16Texts) {
  Bytes table = Compile("5\tb\n2\tA\xC3\xA9\n");
  // Texts begin after the 8-byte header and two 12-byte entries, 8 + 2 * 12 = 32; the first takes
  // two 2-byte units, so the next starts at 36.
  const Bytes expected = {
      'S', 'T', 'R', '0', 2, 0, 0, 0,  // magic, count
      2,   0,   0,   0,   32, 0, 0, 0, 2, 0, 0, 0,  // id 2 at 32, 2 units
      5,   0,   0,   0,   36, 0, 0, 0, 1, 0, 0, 0,  // id 5 at 36, 1 unit
      'A', 0,   0xE9, 0,  'b', 0,
  };
  EXPECT_EQ(table, expected);
}

TEST(Str0Table, RefusesFaultySources) {
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"1 no tab\n", "line 1: expected id<TAB>text"},
      {"\ttext\n", "line 1: expected id<TAB>text"},
      {"# c\n-1\ttext\n", "line 2: id is not a decimal number"},
      {"12a\ttext\n", "line 1: id is not a decimal number"},
      {"4294967296\ttext\n", "line 1: id does not fit 32 bits"},
      {"1\ta\n\n1\tb\n", "line 3: duplicate id 1"},
      {"1\t\xC3\n", "line 1: text is not valid UTF-8"},
      {"1\t\xC0\x80\n", "line 1: text is not valid UTF-8"},        // overlong
      {"1\t\xED\xA0\x80\n", "line 1: text is not valid UTF-8"},    // surrogate
      {"1\t\xE2\x82\n", "line 1: text is not valid UTF-8"},        // cut short
      {"1\t\xC4\x80\n", "line 1: text holds a character outside Windows-1252"},
      {"1\t\xF0\x9F\x98\x80\n", "line 1: text holds a character outside Windows-1252"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompileError(c.source), c.error) << c.source;
}

}  // namespace
