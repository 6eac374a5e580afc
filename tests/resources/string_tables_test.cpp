/*
 * Checks the embedded message tables against fixed ids and texts, reaching each one through an
 * accessor that returns a reference to it. The tests go from the outline of each table, its count
 * and end entries, to the full list of Winsock codes and then to selected texts. The last two
 * follow a text onward: into Format, for the fallback when a code has no description, and into a
 * server exception that carries both the formatted message and its table.
 */
#include "foundation/string_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/format.h"

namespace {

struct TableCase {
  const char* name;
  // Held as a function pointer, so a table is fetched when the loop reaches its case, not while
  // the list is built.
  const TbwStringResource& (*table)();
  uint32_t count;
  int32_t first_id;
  const char* first_text;
  int32_t last_id;
  const char* last_text;
};

// Each table is embedded, and its first and last entries are the ones the
// engine documents; a number between them that the table lacks is empty.
TEST(StringTables, EveryTableOpensWithItsBounds) {
  const TableCase cases[] = {
      {"SRMGR_STRINGS", qbSrMgrStringTable, 5, 1, "String not found: %d", 5,
       "Invalid BWString resource"},
      {"QB_GENERAL_STRINGS", qbGeneralStringTable, 44, 32,
       "Operating system error [%d] when copying a file", 258,
       "\\Software\\Brackwater\\Quillbase\\"},
      {"QB_NETBIOS_ERROR_STRINGS", qbNetBIOSStringTable, 29, 0,
       "Successful operation, no error", 255, "Command pending"},
      {"QB_WINSOCK_ERROR_STRINGS", qbWinsockStringTable, 51, 10004,
       "A blocking call was interrupted", 11004,
       "The name is valid but has no data record of the requested type"},
      {"QB_SERVER_STRINGS", qbServerStringTable, 66, 0,
       "INTERNAL: TqbFileInfo record contains invalid data", 198,
       "The bookmark is damaged or belongs to another index"},
      {"QB_CLIENT_STRINGS", qbClientStringTable, 126, 609, "USER NAME", 777,
       "Network Protocol Failure"},
      {"QB_BDE_ERROR_STRINGS", qbBdeErrorStringTable, 101, 8705, "At beginning of table.",
       15521, "QB SERVER ERROR: Unknown (unexpected exception object raised)"},
  };
  for (const TableCase& c : cases) {
    const TbwStringResource& table = c.table();
    // Ends the whole test on failure, since the lookups below mean nothing on a table that did not
    // open.
    ASSERT_TRUE(table.IsOpen()) << c.name;
    EXPECT_EQ(table.name(), c.name);
    // The count catches an entry added or lost between the two ends, which the text checks below
    // would not notice.
    EXPECT_EQ(table.count(), c.count) << c.name;
    EXPECT_EQ(table.StringById(c.first_id), c.first_text) << c.name;
    EXPECT_EQ(table.StringById(c.last_id), c.last_text) << c.name;
    // The ids just outside the two ends must be absent; for a table that starts at 0 this looks up
    // -1.
    EXPECT_EQ(table.StringById(c.first_id - 1), "") << c.name;
    EXPECT_EQ(table.StringById(c.last_id + 1), "") << c.name;
  }
}

// One description for each Winsock error the transports can meet.
TEST(StringTables, WinsockTableDescribesEveryListedError) {
  std::vector<int32_t> codes = {10004, 10009, 10013, 10014, 10022, 10024, 10091,
                                10092, 10093, 10101, 11001, 11002, 11003, 11004};
  for (int32_t c = 10035; c <= 10071; ++c) codes.push_back(c);
  // The 14 listed codes and the 37 from 10035 to 10071 make 51, the same count the bounds test
  // requires of this table. A new table entry therefore needs its code added here and the count
  // raised in both tests.
  ASSERT_EQ(codes.size(), 51u);
  for (int32_t c : codes) EXPECT_NE(qbWinsockStringTable().StringById(c), "") << c;
  EXPECT_EQ(qbWinsockStringTable().StringById(10035),
            "Warning: the socket would block on this call");
  EXPECT_EQ(qbWinsockStringTable().StringById(10093), "WSAStartUp not yet called");
  EXPECT_EQ(qbWinsockStringTable().StringById(11001), "Host not found");
}

TEST(StringTables, SpotChecksOfQuotedTexts) {
  struct Case {
    const TbwStringResource& table;
    int32_t id;
    const char* text;
  };
  // Ids appear in hex or decimal: 0x2202 is 8706, the id right after that table's first entry,
  // 8705.
  const Case cases[] = {
      {qbServerStringTable(), 5,
       "INTERNAL: File region could not be unlocked  [%s at %d for %d, error %d]"},
      {qbServerStringTable(), 66, "The maximum number of indexes have already been added [%s]"},
      {qbServerStringTable(), 151, "The passed cursor ID does not exist"},
      {qbServerStringTable(), 195, "Cannot copy field [%s to %s], incompatible field types"},
      {qbClientStringTable(), 644, "BDE Error: %d"},
      {qbClientStringTable(), 718, "GETOBJFROMNAME"},
      {qbClientStringTable(), 753, "BDE Call DBI%s not supported."},
      {qbClientStringTable(), 759, "\\Software\\Brackwater\\Quillbase"},
      {qbBdeErrorStringTable(), 0x2202, "At end of table."},
      {qbBdeErrorStringTable(), 0x3001, "Capability not supported."},
      {qbBdeErrorStringTable(), 10012, "invalid restructure operation."},
      {qbBdeErrorStringTable(), 15442,
       "QB SERVER ERROR: An error occurred when closing the external file for a file BLOB"},
      {qbGeneralStringTable(), 110,
       "Extension is invalid: can only have a-z, A-Z, 0-9, or _ characters, must have 1, 2 or "
       "3 chars [%s, ext %s]"},
      {qbNetBIOSStringTable(), 15, "Name has active sessions & is deregistered"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.table.StringById(c.id), c.text) << c.id;
}

// A code without a BDE text reads as empty, from which the client's
// fallback text is made.
TEST(StringTables, CodeWithoutBdeTextFallsBackToTheClientText) {
  EXPECT_EQ(qbBdeErrorStringTable().StringById(1), "");
  // Id 754 supplies the pattern and the code 1 fills it in.
  EXPECT_EQ(Format(qbClientStringTable().StringById(754), {1}), "BDE Error 1.");
}

TEST(StringTables, ServerMessagesFormatWithTheirArguments) {
  try {
    // A normal return reaches FAIL, and an exception of an unrelated type passes the catch below
    // and still fails the test.
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), 49, {"CARDS.QBD", 7});
    FAIL() << "nothing raised";
  } catch (const EqbServerException& e) {
    EXPECT_STREQ(e.what(),
                 "Block number is either < 0, or >= number of blocks in file [CARDS.QBD, "
                 "block 7]");
    // Compares addresses, so the accessor must return the same object on both calls and the
    // exception must refer to it, not to a copy.
    EXPECT_EQ(&e.Table(), &qbServerStringTable());
  }
  // The texts without specifiers accept whatever list a raiser passes.
  for (int32_t id : {69, 151, 189, 190, 198}) {
    // The exception is constructed but not thrown; the three surplus arguments, a string and two
    // numbers, must not make the formatting fail.
    EXPECT_NO_THROW(EqbServerException(qbServerStringTable(), id, {"T", 1, 2})) << id;
  }
}

}  // namespace
