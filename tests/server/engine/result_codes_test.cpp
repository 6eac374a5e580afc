/*
 * Checks how an exception becomes a numeric result code, and how a code becomes a text. A table of
 * message numbers with their codes is run through the three ways in: an exception object, an
 * exception_ptr, and a bare table name with a number. A fixture starts the log in a scratch folder
 * before each of its tests, so that the lines written by conversions can be read back and
 * compared. The last tests compare the list of server codes with the table and with the texts.
 */
#include "server/engine/result_codes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/resources.h"
#include "platform/ticks.h"
#include "server/storage/server_log.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Picks the string table a number is looked up in. The number alone does not decide the code: 33
// gives 15520 in the server table and 15393 in the general one.
enum class Table { kServer, kGeneral };

struct Mapping {
  Table table;
  int32_t id;
  TqbResult code;
};

// Every listed message, its neighbours that are not listed, and messages of
// the other table under the same numbers.
const Mapping kMappings[] = {
    {Table::kServer, 0, 15360},   {Table::kServer, 1, 15361},   {Table::kServer, 2, 15362},
    {Table::kServer, 5, 15365},   {Table::kServer, 7, 15367},   {Table::kServer, 9, 15369},
    {Table::kServer, 11, 15371},  {Table::kServer, 12, 15372},  {Table::kServer, 13, 15520},
    {Table::kServer, 32, 15520},  {Table::kServer, 33, 15520},  {Table::kServer, 47, 15520},
    {Table::kServer, 48, 9992},   {Table::kServer, 49, 15409},  {Table::kServer, 50, 10503},
    {Table::kServer, 51, 15411},  {Table::kServer, 52, 15412},  {Table::kServer, 53, 15413},
    {Table::kServer, 54, 11896},  {Table::kServer, 55, 10030},  {Table::kServer, 56, 11896},
    {Table::kServer, 57, 11896},  {Table::kServer, 58, 10029},  {Table::kServer, 59, 9998},
    {Table::kServer, 60, 10502},  {Table::kServer, 61, 15421},  {Table::kServer, 62, 15422},
    {Table::kServer, 66, 15426},  {Table::kServer, 73, 15433},  {Table::kServer, 74, 15520},
    {Table::kServer, 128, 15520}, {Table::kServer, 143, 15520}, {Table::kServer, 144, 9990},
    {Table::kServer, 145, 9990},  {Table::kServer, 146, 10014}, {Table::kServer, 147, 10018},
    {Table::kServer, 148, 9990},  {Table::kServer, 149, 10024}, {Table::kServer, 150, 9997},
    {Table::kServer, 151, 9990},  {Table::kServer, 152, 9990},  {Table::kServer, 153, 15520},
    {Table::kServer, 175, 15520}, {Table::kServer, 176, 10253}, {Table::kServer, 177, 10501},
    {Table::kServer, 178, 10253}, {Table::kServer, 179, 10763}, {Table::kServer, 180, 10241},
    {Table::kServer, 181, 10241}, {Table::kServer, 182, 10242}, {Table::kServer, 183, 10245},
    {Table::kServer, 184, 10241}, {Table::kServer, 185, 8709},  {Table::kServer, 186, 15520},
    {Table::kServer, 187, 15520}, {Table::kServer, 188, 10020}, {Table::kServer, 189, 8706},
    {Table::kServer, 190, 8705},  {Table::kServer, 191, 13060}, {Table::kServer, 192, 15520},
    {Table::kServer, 193, 15520}, {Table::kServer, 194, 15520}, {Table::kServer, 195, 10019},
    {Table::kServer, 196, 15520}, {Table::kServer, 198, 10021}, {Table::kServer, 199, 15520},
    {Table::kServer, -1, 15520},
    {Table::kGeneral, 0, 15520},  {Table::kGeneral, 11, 15520}, {Table::kGeneral, 31, 15520},
    {Table::kGeneral, 32, 15392}, {Table::kGeneral, 33, 15393}, {Table::kGeneral, 34, 15394},
    {Table::kGeneral, 96, 15520}, {Table::kGeneral, 115, 15520}, {Table::kGeneral, 118, 15520},
    {Table::kGeneral, 128, 11271}, {Table::kGeneral, 131, 11271}, {Table::kGeneral, 135, 11271},
    {Table::kGeneral, 136, 15520}, {Table::kGeneral, 137, 11271}, {Table::kGeneral, 138, 11271},
    {Table::kGeneral, 189, 15520}, {Table::kGeneral, 240, 15520},
};

TEST(ExceptionToResult, EveryEngineMessageMapsByItsTableAndNumber) {
  for (const Mapping& m : kMappings) {
    const TbwStringResource& table =
        m.table == Table::kServer ? qbServerStringTable() : qbGeneralStringTable();
    SCOPED_TRACE(testing::Message() << table.name() << " " << m.id);
    // By id, so that texts with specifiers need no arguments.
    const EqbServerException e(table, m.id);
    EXPECT_EQ(qbExceptionToResult(e), m.code);
    // make_exception_ptr stores a copy, so the table and number must survive copying for the code
    // to come out the same.
    EXPECT_EQ(qbExceptionToResult(std::make_exception_ptr(e)), m.code);
    EXPECT_EQ(qbMessageToResult(table.name(), m.id), m.code);
  }
}

TEST(ExceptionToResult, EveryClassOfTheFamilyMapsTheSameWay) {
  const TbwStringResource& general = qbGeneralStringTable();
  EXPECT_EQ(qbExceptionToResult(EqbException(general, 33)), 15393);
  EXPECT_EQ(qbExceptionToResult(EqbCommsException(general, 137)), 11271);
  // The Winsock and NetBIOS exceptions are made from an error number instead of a table and
  // message number, yet end at the same code as general message 137.
  EXPECT_EQ(qbExceptionToResult(EqbWinsockException::CreateForError(10061)), 11271);
  EXPECT_EQ(qbExceptionToResult(EqbNetBIOSException::CreateForError(0x18)), 11271);
  EXPECT_EQ(qbExceptionToResult(EqbClientException(general, 33)), 15393);
  // A table other than the server's and the general one maps nothing, even
  // under a listed number.
  const TbwStringResource other("SRMGR_STRINGS");
  EXPECT_EQ(qbExceptionToResult(EqbClientException(other, 3)), 15520);
  EXPECT_EQ(qbMessageToResult("QB_CLIENT_STRINGS", 189), 15520);
  // Table names match without regard to case: 189 gives 8706 here, just as it does for the server
  // table in kMappings.
  EXPECT_EQ(qbMessageToResult("qb_server_strings", 189), 8706);
}

TEST(ExceptionToResult, ExceptionsOutsideTheFamily) {
  EXPECT_EQ(qbExceptionToResult(std::bad_alloc()), kqbResNoMemory);
  // bad_array_new_length derives from bad_alloc, so it shares the no-memory code 9473.
  EXPECT_EQ(qbExceptionToResult(std::make_exception_ptr(std::bad_array_new_length())), 9473);
  EXPECT_EQ(qbExceptionToResult(ETbwStringResourceError("Invalid BWString resource")), 15521);
  EXPECT_EQ(qbExceptionToResult(EFormatError("bad")), 15521);
  EXPECT_EQ(qbExceptionToResult(std::runtime_error("other")), 15521);
  // An int shares no base class with the other cases, so nothing short of a catch-all can turn it
  // into a code.
  EXPECT_EQ(qbExceptionToResult(std::make_exception_ptr(42)), 15521);
  // Rethrowing a null exception_ptr is undefined in C++, so the conversion has to answer for it
  // without a rethrow.
  EXPECT_EQ(qbExceptionToResult(std::exception_ptr()), kqbResSrUnexpectedException);
}

uint32_t FixedTick() { return 77; }

class ConversionLogTest : public testing::Test {
 protected:
  // Starting the log writes a line of its own, which is why the conversions are looked for from
  // index 1 on.
  void SetUp() override { qbLogStart(dir_.string()); }
  std::vector<std::string> Lines() const {
    // Binary mode reads the bytes as written. getline drops the newline, and a newline at the end
    // of the file adds no empty line, so the size is the number of lines written.
    std::ifstream in(dir_ / "QBSERVER.LOG", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  qbtest::ScratchFolder scratch_{"qb_cvt"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ConversionLogTest, EveryConversionWritesOneLineFirst) {
  platform::ScopedTickSource ticks(FixedTick);
  const EqbServerException at_end(qbServerStringTable(), 189);
  // A server exception that carries a general message: the code follows the table, not the class,
  // so 33 gives 15393. The 5 fills the specifier in the text.
  const EqbServerException deleting(qbGeneralStringTable(), 33, {5});
  EXPECT_EQ(qbExceptionToResult(at_end), 8706);
  EXPECT_EQ(qbExceptionToResult(std::make_exception_ptr(deleting)), 15393);
  EXPECT_EQ(qbExceptionToResult(std::bad_alloc()), 9473);
  EXPECT_EQ(qbExceptionToResult(ETbwStringResourceError("String resource not found: X")), 15521);
  EXPECT_EQ(qbExceptionToResult(std::make_exception_ptr(42)), 15521);
  const std::vector<std::string> lines = Lines();
  // One line from the start of the log and one for each of the five conversions. Being an
  // assertion, it also stops the test before a missing line is indexed.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "          77 Exception Cvt: " + at_end.Message());
  EXPECT_EQ(lines[2], "          77 Exception Cvt: Operating system error [5] when deleting a file");
  EXPECT_EQ(lines[3], std::string("          77 Exception Cvt: ") + std::bad_alloc().what());
  EXPECT_EQ(lines[4], "          77 Exception Cvt: String resource not found: X");
  // An int offers no text, so the line ends after the colon and space, but it is still written.
  EXPECT_EQ(lines[5], "          77 Exception Cvt: ");
}

TEST_F(ConversionLogTest, AMissingLogDoesNotDisturbTheConversion) {
  // The file goes away after the log was started. The conversion must still return the code of
  // message 11, since trouble with the log must not replace the error being reported.
  fs::remove(dir_ / "QBSERVER.LOG");
  EXPECT_EQ(qbExceptionToResult(EqbServerException(qbServerStringTable(), 11)), 15371);
}

TEST(ResultCodes, TheServerReturns85DistinctCodes) {
  const std::span<const TqbResult> codes = qbServerResultCodes();
  ASSERT_EQ(codes.size(), 85u);
  const std::set<TqbResult> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), 85u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  // 0x3C00 is 15360, the code of server message 0: 49 codes lie below it and the other 36 from
  // there on.
  EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](TqbResult c) { return c < 0x3C00; }), 49);
  // Every code that a mapping yields is one of them.
  for (const Mapping& m : kMappings) EXPECT_EQ(distinct.count(m.code), 1u) << m.code;
}

// A write, flush or end-of-file change that failed on a full disk says so;
// with another error, or another message with 112 in it, the code is the
// message's.
TEST_F(ConversionLogTest, AFullDiskOfAWriteFlushOrEndOfFileChangeHasACodeOfItsOwn) {
  const struct {
    int32_t id;
    // The arguments of the message in order: the file name, then a number. For messages 8, 11 and
    // 12 a second argument of 112 selects the disk-full code, while 1117 or 5 leaves the message's
    // own.
    std::vector<TqbFormatArg> args;
    TqbResult code;
  } cases[] = {
      {8, {"cards.QBD", 112}, kqbResSrDiskFull},
      {11, {"cards.QBD", 112}, kqbResSrDiskFull},
      {12, {"cards.QBD", 112}, kqbResSrDiskFull},
      {8, {"cards.QBD", 1117}, kqbResSrFileWrite},
      {12, {"cards.QBD", 5}, kqbResSrFileSetEnd},
      {9, {"cards.QBD", 112}, kqbResSrFileWriteShort},  // 112 bytes, no error
      {6, {"cards.QBD", 112}, kqbResSrFileRead},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qbExceptionToResult(EqbServerException(qbServerStringTable(), c.id, c.args)), c.code)
        << c.id;
  }
  EXPECT_EQ(qbResultText(kqbResSrDiskFull),
            "QB SERVER ERROR: Not enough disk space to write to file");
}

TEST(ResultCodes, EveryServerCodeHasAText) {
  for (TqbResult code : qbServerResultCodes()) EXPECT_FALSE(qbResultText(code).empty()) << code;
  EXPECT_EQ(qbResultText(kqbResEndOfTable), "At end of table.");
  EXPECT_EQ(qbResultText(kqbResSrFileFlush), "QB SERVER ERROR: Error when flushing file");
  EXPECT_EQ(qbResultText(kqbResSrUnexpectedException),
            "QB SERVER ERROR: Unknown (unexpected exception object raised)");
}

// An empty string is the whole answer for an unknown code, so callers can test for it and need no
// handler.
TEST(ResultCodes, TextOfACodeNeverRaises) {
  // With or without the table, an unknown code has no text.
  EXPECT_EQ(qbResultText(0xFFFF), "");
}

}  // namespace
