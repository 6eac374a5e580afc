/*
 * Runs tables of format strings, arguments and expected text through Format. One table lists calls
 * that must give exact output; the other, built from the same row type, lists calls that must
 * throw EFormatError, so its expected field stays empty. Two smaller tests look at the error's
 * message and at calls without an argument list. The tests share no state, so their order doesn't
 * matter.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

struct FormatCase {
  const char* format;
  std::vector<TqbFormatArg> args;
  std::string expected;
};

TEST(Format, FormatsEachSpecifier) {
  // Precision counts digits without the sign, and width then pads the result: 5 under %8.3d
  // becomes 005, then gets five leading spaces. A negative int or int16_t prints in hex as 32
  // bits, an int64_t as 64. An index also moves the position for what follows, so %s after %1:s
  // takes argument 2.
  const std::vector<FormatCase> cases = {
      {"plain text", {}, "plain text"},
      {"%d", {42}, "42"},
      {"%d", {-42}, "-42"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint32_t>::max()}, "4294967295"},
      {"[%5d]", {42}, "[   42]"},
      {"[%-5d]", {42}, "[42   ]"},
      {"[%1d]", {1234}, "[1234]"},  // width never cuts
      {"%.3d", {7}, "007"},
      {"%.3d", {-7}, "-007"},
      {"%5.5d", {7}, "00007"},
      {"%5.5d", {int16_t{-7}}, "-00007"},
      {"%10.10d", {-123}, "-0000000123"},
      {"[%8.3d]", {5}, "[     005]"},
      {"%u", {123u}, "123"},
      {"%u", {-1}, "4294967295"},
      {"%u", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"$%x", {10061}, "$274D"},
      {"%X", {255}, "FF"},
      {"%x", {-1}, "FFFFFFFF"},
      {"%x", {int16_t{-7}}, "FFFFFFF9"},
      {"%x", {int64_t{-1}}, "FFFFFFFFFFFFFFFF"},
      {"%.4x", {255}, "00FF"},
      {"[%-6x]", {0xAB}, "[AB    ]"},
      {"%s", {"abc"}, "abc"},
      {"%s", {std::string("de")}, "de"},
      {"%s", {'q'}, "q"},
      {"%.2s", {"abc"}, "ab"},
      {"[%5s]", {"abc"}, "[  abc]"},
      {"[%-5s]", {"abc"}, "[abc  ]"},
      {"[%5.1s]", {"abc"}, "[    a]"},
      {"%s", {"caf\xE9 \x80"}, "caf\xE9 \x80"},  // ANSI bytes pass unchanged
      {"%s", {""}, ""},
      {"%c", {'Z'}, "Z"},
      {"[%3c]", {'Z'}, "[  Z]"},
      {"%f", {3.14159}, "3.14"},
      {"%.3f", {-2.5}, "-2.500"},
      {"[%8.1f]", {2.26}, "[     2.3]"},
      {"100%%", {}, "100%"},
      {"%d%%", {50}, "50%"},
      {"%1:s %0:s", {"a", "b"}, "b a"},
      {"%1:s %s", {"a", "b", "c"}, "b c"},
      {"%d", {1, 2}, "1"},  // arguments beyond the text are ignored
      {"Name [%s] could not be added to lana %d [error $%x]",
       {"SRV", 3, 0x30},
       "Name [SRV] could not be added to lana 3 [error $30]"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Format(c.format, c.args), c.expected) << "format " << c.format;
  }
}

TEST(Format, RefusesMismatchedOrMissingArguments) {
  // Types must match the specifier strictly: %f refuses the integer 1 and %c refuses the number
  // 65. One bad specifier fails the whole call, even when an earlier one was filled.
  const std::vector<FormatCase> cases = {
      {"%d", {"abc"}, ""},       {"%d", {'a'}, ""},         {"%d", {1.5}, ""},
      {"%u", {"1"}, ""},         {"%x", {"1"}, ""},         {"%s", {5}, ""},
      {"%s", {2.0}, ""},         {"%c", {"x"}, ""},         {"%c", {65}, ""},
      {"%f", {1}, ""},           {"%d", {}, ""},            {"%d and %s", {1}, ""},
      {"%2:d", {1, 2}, ""},      {"%q", {1}, ""},           {"trailing %", {}, ""},
      {"%-", {1}, ""},           {"%.d", {1}, ""},          {"%5", {1}, ""},
      {"%99999999d", {1}, ""},   {"%.99999999s", {"a"}, ""},
  };
  for (const FormatCase& c : cases) {
    EXPECT_THROW(Format(c.format, c.args), EFormatError) << "format " << c.format;
  }
}

TEST(Format, ErrorNamesTheFormat) {
  try {
    // The first argument is accepted; the text "x" for %d causes the error.
    Format("[%s, item %d]", {"T", "x"});
    FAIL() << "no error";
  } catch (const EFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("[%s, item %d]"), std::string::npos);
  }
}

TEST(Format, OverloadsWithoutArguments) {
  // The format is still parsed without arguments, so %% shrinks to one percent sign.
  EXPECT_EQ(Format("a%%b"), "a%b");
  EXPECT_EQ(Format("x", {}), "x");
  EXPECT_THROW(Format("%s"), EFormatError);
}

}  // namespace
