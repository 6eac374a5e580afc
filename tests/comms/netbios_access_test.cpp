// NetBIOS access: the entry-point seam, the probe and the helpers.
#include "comms/netbios_access.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "foundation/exceptions.h"
#include "platform/ticks.h"

namespace {

// What the test entry point saw and answers.
TqbNetBIOSBlock g_seen;
// The return code handed to the caller. It outlives a test, so a test that installs the entry
// point sets it before each probe.
uint8_t g_answer = 0;

// Copies the whole block before answering, so a test can still inspect the request once the
// caller's own block is gone.
uint8_t TestEntry(TqbNetBIOSBlock& block) {
  g_seen = block;
  return g_answer;
}

// Removes the test entry point however a test ends.
struct EntryGuard {
  // The entry point is shared by all tests in the process. One left installed would break the test
  // that expects NetBIOS to be absent.
  explicit EntryGuard(TqbNetbiosEntry entry) { qbSetNetbiosEntry(entry); }
  ~EntryGuard() { qbSetNetbiosEntry(nullptr); }
};

TEST(NetBIOSAccess, WithoutAnEntryPointNetBIOSIsAbsentAndTheTransportCannotBeMade) {
  EXPECT_FALSE(qbNetBIOSPresent());
  TqbNetBIOSBlock block;
  EXPECT_EQ(qbNetbios(block), qbNRCIllegalCommand);
  EXPECT_EQ(block.return_code, qbNRCIllegalCommand);
  try {
    qbMakeNetBIOSProtocol("TestServer", true);
    ADD_FAILURE() << "a NetBIOS transport was made";
  } catch (const EqbNetBIOSException& e) {
    EXPECT_EQ(e.MessageNumber(), 132);
    EXPECT_EQ(e.Message(), "NetBIOS communications: NetBIOS driver not found");
  }
}

TEST(NetBIOSAccess, AnEntryPointIsPresentWhenItRefusesTheProbe) {
  EntryGuard guard(&TestEntry);
  // A refusal proves that something is there to refuse: the illegal command code counts as
  // present, while a good return or a pending answer to an invalid command counts as absent.
  const struct {
    uint8_t answer;
    bool present;
  } kCases[] = {{qbNRCIllegalCommand, true},
                {qbNRCBridge, true},
                {qbNRCGoodReturn, false},
                {qbNRCPending, false}};
  for (const auto& c : kCases) {
    g_answer = c.answer;
    g_seen = TqbNetBIOSBlock{};
    // 99 is a marker. If the probe never reached the entry point, lana would still be 99 and the
    // check for 0 below would fail.
    g_seen.lana = 99;
    EXPECT_EQ(qbNetBIOSPresent(), c.present) << int{c.answer};
    EXPECT_EQ(g_seen.command, qbNCBInvalidCommand);
    EXPECT_EQ(g_seen.lana, 0);
  }
}

TEST(NetBIOSAccess, ResultsNamesAndBlocks) {
  EXPECT_NO_THROW(qbCheckNetBIOSResult(qbNRCGoodReturn));
  EXPECT_NO_THROW(qbCheckNetBIOSResult(qbNRCCancelOccurred));
  try {
    qbCheckNetBIOSResult(qbNRCSessionClosed);
    ADD_FAILURE() << "no exception";
  } catch (const EqbNetBIOSException& e) {
    EXPECT_EQ(e.MessageNumber(), 131);
    EXPECT_EQ(e.Message(), "NetBIOS communications: Unexpected error $A [Session has been closed]");
  }
  EXPECT_EQ(qbNetBIOSServerName("ACCOUNTS.example.org"), "ACCOUNTS");
  // The 19 characters are cut to 15, which drops "NAME".
  EXPECT_EQ(qbNetBIOSServerName("AVERYLONGSERVERNAME"), "AVERYLONGSERVER");
  EXPECT_EQ(qbNetBIOSServerName(".hidden"), "");
  TqbNCBName field{};
  field.fill(' ');
  field[0] = 'Q';
  field[1] = 'B';
  // The text ends at the zero byte, although blanks fill the rest of the field.
  field[2] = 0;
  EXPECT_EQ(qbNCBNameText(field), "QB");
  // With no zero byte or blank to stop at, the text must end at the field's 16 characters.
  field.fill('A');
  EXPECT_EQ(qbNCBNameText(field), std::string(16, 'A'));
  TqbNetBIOSBlock block;
  block.command = qbNCBRECV | qbNCBAsync;
  block.completion = qbNRCPending;
  EXPECT_EQ(qbNCBCommand(block), qbNCBRECV);
  EXPECT_FALSE(qbNCBComplete(block));
  qbNCBReset(block, 3);
  EXPECT_EQ(block.lana, 3);
  EXPECT_EQ(block.command, 0);
  TqbNCBName blanks{};
  blanks.fill(' ');
  EXPECT_EQ(block.call_name, blanks);
  EXPECT_EQ(block.name, blanks);
  // Complete and done are separate states: the reset clears the pending code, which makes the
  // block complete, but it counts as done only after it is marked.
  EXPECT_TRUE(qbNCBComplete(block));
  EXPECT_FALSE(qbNCBDone(block));
  qbNCBMarkDone(block);
  EXPECT_TRUE(qbNCBDone(block));
}

TEST(NetBIOSAccess, AClientNameIsQBCAndElevenCapitalsDrawnFromTheTick) {
  platform::TestClock clock(12345);
  const std::string name = qbRandomNetBIOSName();
  ASSERT_EQ(name.size(), 15u);
  EXPECT_EQ(name.substr(0, 4), "QBC_");
  for (char c : name.substr(4)) EXPECT_TRUE(c >= 'A' && c <= 'Z') << name;
  EXPECT_EQ(qbRandomNetBIOSName(), name);  // the same tick, the same name
  clock.Advance(1);
  EXPECT_NE(qbRandomNetBIOSName(), name);
}

}  // namespace
