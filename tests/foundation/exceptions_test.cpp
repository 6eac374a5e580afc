/*
 * Checks how engine exceptions are built from numbered entries of a string table, and which
 * handlers catch them. qbRaiseFormatted fills the entry's text with its arguments and throws the
 * class named in the template, qbRaiseById throws the text as it stands, and CreateForError
 * returns an exception for the caller to throw. The message number, table and arguments travel
 * with the text, so a handler can tell errors apart without parsing it.
 */
#include "foundation/exceptions.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/string_tables.h"

namespace {

TEST(Exceptions, RaiseFormattedFormatsTheTableText) {
  try {
    qbRaiseFormatted<EqbException>(qbGeneralStringTable(), 115, {3000});
    // Reached only if the call returns. FAIL leaves the test at once, so a missing exception can't
    // pass unnoticed.
    FAIL() << "nothing raised";
  } catch (const EqbException& e) {
    EXPECT_STREQ(e.what(), "The block size must be 4KB, 8KB, 16KB or 32KB only [size used: 3000]");
    EXPECT_EQ(e.MessageNumber(), 115);
    // The addresses are compared because the exception refers to the table it was raised from, not
    // to a copy.
    EXPECT_EQ(&e.Table(), &qbGeneralStringTable());
    // ASSERT stops here on a wrong count, before the line below indexes the list.
    ASSERT_EQ(e.Arguments().size(), 1u);
    EXPECT_EQ(e.Arguments()[0].bits(), 3000u);
  }
}

TEST(Exceptions, RaiseByIdKeepsTheTextUnformatted) {
  try {
    qbRaiseById<EqbServerException>(qbGeneralStringTable(), 32);
    FAIL() << "nothing raised";
  } catch (const EqbServerException& e) {
    EXPECT_STREQ(e.what(), "Operating system error [%d] when copying a file");
    EXPECT_EQ(e.MessageNumber(), 32);
    EXPECT_TRUE(e.Arguments().empty());
  }
}

TEST(Exceptions, WinsockErrorNamesTheCodeInHexAndItsText) {
  // 10061 is 0x2700 + 0x4D, hence $274D in the text.
  EqbWinsockException e = EqbWinsockException::CreateForError(10061);
  EXPECT_STREQ(e.what(),
               "Winsock communications: Unexpected Winsock error $274D "
               "[The attempt to connect was forcibly refused]");
  EXPECT_EQ(e.MessageNumber(), 135);
  EXPECT_EQ(&e.Table(), &qbGeneralStringTable());
  // A code without a text gives an empty bracket.
  EXPECT_STREQ(EqbWinsockException::CreateForError(10000).what(),
               "Winsock communications: Unexpected Winsock error $2710 []");
}

TEST(Exceptions, NetBIOSErrorNamesTheCodeInHexAndItsText) {
  EqbNetBIOSException e = EqbNetBIOSException::CreateForError(0x18);
  EXPECT_STREQ(e.what(), "NetBIOS communications: Unexpected error $18 "
                         "[Abnormal termination of session]");
  EXPECT_EQ(e.MessageNumber(), 131);
  // The hex code isn't padded: 2 gives $2, not $02.
  EXPECT_STREQ(EqbNetBIOSException::CreateForError(2).what(),
               "NetBIOS communications: Unexpected error $2 []");
}

TEST(Exceptions, MissingMessageGivesEmptyTextAndKeepsTheNumber) {
  try {
    // Entry 127 has no text, so the two arguments have nothing to fit and no EFormatError is
    // raised.
    qbRaiseFormatted<EqbCommsException>(qbGeneralStringTable(), 127, {1, "x"});
    FAIL() << "nothing raised";
  } catch (const EqbException& e) {
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.MessageNumber(), 127);
  }
}

TEST(Exceptions, MismatchedArgumentsRaiseTheFormatErrorInstead) {
  // 115 wants a number; 134 wants three arguments.
  EXPECT_THROW(qbRaiseFormatted<EqbException>(qbGeneralStringTable(), 115, {"4K"}),
               EFormatError);
  EXPECT_THROW(qbRaiseFormatted<EqbNetBIOSException>(qbGeneralStringTable(), 134, {"SRV", 0}),
               EFormatError);
  try {
    // EFormatError must stay outside the EqbException classes, or the first handler below would
    // take it.
    qbRaiseFormatted<EqbException>(qbGeneralStringTable(), 96, {"T"});
  } catch (const EqbException&) {
    FAIL() << "an engine exception despite a missing argument";
  } catch (const EFormatError&) {
  }
}

// Each class is caught by the handlers of its bases and by no other.
TEST(Exceptions, HandlersMatchTheClassHierarchy) {
  // Handlers are tried in the order written, so derived classes stand before their bases. With
  // EqbException first, every engine class would come out as "engine". An empty result means
  // nothing was thrown.
  auto caught_as = [](auto raise) {
    std::string as;
    try {
      raise();
    } catch (const EqbNetBIOSException&) {
      as = "netbios";
    } catch (const EqbWinsockException&) {
      as = "winsock";
    } catch (const EqbCommsException&) {
      as = "comms";
    } catch (const EqbServerException&) {
      as = "server";
    } catch (const EqbClientException&) {
      as = "client";
    } catch (const EqbException&) {
      as = "engine";
    } catch (const std::exception&) {
      as = "std";
    }
    return as;
  };
  const TbwStringResource& g = qbGeneralStringTable();
  // Only the class matters in these calls; the entry numbers just give the exceptions something to
  // carry.
  EXPECT_EQ(caught_as([&] { qbRaiseById<EqbException>(g, 256); }), "engine");
  EXPECT_EQ(caught_as([&] { qbRaiseById<EqbCommsException>(g, 128); }), "comms");
  EXPECT_EQ(caught_as([&] { qbRaiseById<EqbServerException>(g, 256); }), "server");
  EXPECT_EQ(caught_as([&] { qbRaiseById<EqbClientException>(g, 256); }), "client");
  EXPECT_EQ(caught_as([] { throw EqbNetBIOSException::CreateForError(1); }), "netbios");
  EXPECT_EQ(caught_as([] { throw EqbWinsockException::CreateForError(10035); }), "winsock");

  // caught_as stops at the NetBIOS handler, so it can't show that a comms handler takes the class
  // too. Catching by reference keeps the message number.
  auto comms_handler_takes_netbios = [] {
    try {
      throw EqbNetBIOSException::CreateForError(5);
    } catch (const EqbCommsException& e) {
      return e.MessageNumber() == 131;
    }
  };
  EXPECT_TRUE(comms_handler_takes_netbios());
  // The formatted text must also be readable through std::exception, for handlers that know
  // nothing of the engine's classes.
  auto std_handler_takes_engine = [] {
    try {
      qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), 33, {5});
    } catch (const std::exception& e) {
      return std::string(e.what()) == "Operating system error [5] when deleting a file";
    }
  };
  EXPECT_TRUE(std_handler_takes_engine());
}

}  // namespace
