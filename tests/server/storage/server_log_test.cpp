/*
 * Drives the server log through its free functions and compares the resulting QBSERVER.LOG, line
 * by line, with the expected text. A test first starts the log in its own scratch folder, then
 * writes lines or block dumps, then reads the file back through the fixture. The log functions
 * take no handle, so the start call is what points later writes at that test's folder. Tests that
 * compare tick values install a fixed tick source backed by one global; the others check only text
 * that doesn't depend on the clock.
 */
#include "server/storage/server_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ticks.h"
#include "tests/support/scratch_folder.h"
#include "tests/test_names.h"

namespace {

namespace fs = std::filesystem;

// Unsigned, so tests can set values above 0x7FFFFFFF and see how the log prints them as negative
// numbers.
uint32_t g_tick = 123;
uint32_t FixedTick() { return g_tick; }

class ServerLogTest : public testing::Test {
 protected:
  // Tests change the global tick, so it is put back to 123 before each one; the expected start
  // lines rely on that value.
  void SetUp() override { g_tick = 123; }
  // Starts the log in the test's folder.
  void Start() const { qbLogStart(dir_.string()); }

  // Returns the lines without their newline. The name is matched in upper case only, and a file
  // that can't be opened gives an empty vector, so callers check the size or compare the whole
  // vector before indexing.
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_ / "QBSERVER.LOG", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Must stay declared before dir_, whose initializer calls path() on it; members are initialized
  // in declaration order.
  qbtest::ScratchFolder scratch_{"qb_log"};
  const fs::path dir_ = scratch_.path();
};

// Blank prefix of a line that shows no tick: the 12-character tick column plus the one space after
// it.
const std::string k13(13, ' ');

TEST_F(ServerLogTest, StartCreatesTheLogAnewWithTheStartLine) {
  std::ofstream(dir_ / "QBSERVER.LOG") << "left from the last run\n";
  platform::ScopedTickSource ticks(FixedTick);
  Start();
  EXPECT_EQ(qbLogPath(), (dir_ / "QBSERVER.LOG").string());
  EXPECT_EQ(Lines(), std::vector<std::string>{"         123 QB server log started"});

  // The tick is a signed 32-bit number, right-aligned in 12 characters.
  g_tick = 0xFFFFFFFF;
  Start();
  EXPECT_EQ(Lines(), std::vector<std::string>{"          -1 QB server log started"});
  // As a signed number this is -2147483648, 11 characters long, so one blank of padding is left in
  // the 12-character column.
  g_tick = 0x80000000;
  qbLogWriteLine("Wrapped");
  EXPECT_EQ(Lines().back(), " -2147483648 Wrapped");
}

// Needs a case-sensitive file system, where the two spellings are different files. The log's path
// still reports the upper-case name, though the start line lands in the existing lower-case file.
// No tick source is fixed here, so only the text after the tick is searched for.
TEST_F(ServerLogTest, StartReusesALogSpelledInAnotherCase) {
  std::ofstream(dir_ / "qbserver.log") << "old\n";
  Start();
  EXPECT_EQ(qbLogPath(), (dir_ / "QBSERVER.LOG").string());
  EXPECT_FALSE(fs::exists(dir_ / "QBSERVER.LOG"));
  std::ifstream in(dir_ / "qbserver.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(" QB server log started"), std::string::npos);
}

// Neither the log's start nor its lines go through what is planted as
// "QBSERVER.LOG", before the start or after it: a link to a file outside
// leaves that file as it was, a dangling link makes nothing outside, and a
// FIFO holds nothing up. The entry stays as planted; the lines are lost.
TEST_F(ServerLogTest, NothingPlantedInTheLogsPlaceIsFollowedOrWritten) {
  const qbtest::ScratchFolder outside("qb_log_outside");
  const fs::path victim = outside / "victim";
  const fs::path log = dir_ / "QBSERVER.LOG";
  struct Case {
    const char* what;
    bool after_start;
    std::function<void()> plant;
    std::function<bool()> planted;
  };
  const auto link_to = [&](const fs::path& target) {
    // The target is captured by copy because the returned function outlives the argument, which
    // can be a temporary such as outside / "made". The log path is a local of the test and can be
    // held by reference.
    return [&, target] { fs::create_symlink(target, log); };
  };
  const auto links_to = [&](const fs::path& target) {
    return [&, target] { return fs::is_symlink(log) && fs::read_symlink(log) == target; };
  };
  // A fatal assertion only leaves this lambda, not the test, so the call below is wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  const auto fifo = [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); };
  // symlink_status looks at the entry itself and doesn't follow a link.
  const auto is_fifo = [&] { return fs::is_fifo(fs::symlink_status(log)); };
  const Case cases[] = {
      {"a link to a file outside", false, link_to(victim), links_to(victim)},
      {"a dangling link", false, link_to(outside / "made"), links_to(outside / "made")},
      {"a FIFO", false, fifo, is_fifo},
      {"a link put in after the start", true, link_to(victim), links_to(victim)},
      {"a FIFO put in after the start", true, fifo, is_fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are emptied for each case, since an entry left by the previous one would make
    // create_symlink or mkfifo fail.
    scratch_.Clear();
    outside.Clear();
    std::ofstream(victim) << "outside bytes\n";
    if (c.after_start) {
      Start();
      // Frees the name the start has just taken, so that the link or FIFO can be created there.
      fs::remove(log);
    }
    ASSERT_NO_FATAL_FAILURE(c.plant());
    if (!c.after_start) Start();
    qbLogWriteLine("a line");
    const char data[2] = {1, 2};
    qbLogWriteBlock("a block", data, 2);
    EXPECT_TRUE(c.planted());
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside bytes\n");
    // The victim must be the only entry; a write through the dangling link would have created
    // "made" as a second one.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}

// A line with a leading blank, or an empty one, gets 13 blanks in place of the tick and its space.
// " continued" keeps its own blank too, so its text begins after 14.
TEST_F(ServerLogTest, LinesGetTheTickColumnUnlessTheyStartWithABlank) {
  platform::ScopedTickSource ticks(FixedTick);
  Start();
  g_tick = 4567;
  qbLogWriteLine("OpenTable");
  qbLogWriteLine(" continued");
  qbLogWriteLine("");
  const std::vector<std::string> expected = {
      "         123 QB server log started",
      "        4567 OpenTable",
      "              continued",
      "             ",
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(ServerLogTest, ADroppedFailureIsNamedWithItsText) {
  platform::ScopedTickSource ticks(FixedTick);
  Start();
  qbLogDroppedFailure("Renaming a.QBD back to b.QBD",
                      std::make_exception_ptr(std::runtime_error("Access denied")));
  // An int isn't derived from std::exception and carries no text, so the log falls back to a fixed
  // phrase.
  qbLogDroppedFailure("Closing x", std::make_exception_ptr(42));
  const std::vector<std::string> expected = {
      "         123 QB server log started",
      "         123 Renaming a.QBD back to b.QBD failed: Access denied",
      "         123 Closing x failed: an exception of unknown kind",
  };
  EXPECT_EQ(Lines(), expected);
}

TEST_F(ServerLogTest, DumpOf20BytesShowsTwoRows) {
  Start();
  std::string bytes = "ABCDEFGHIJKLMNOP";
  bytes += std::string("\x0a\x20\x7e\xff", 4);
  qbLogWriteBlock("Request", bytes.data(), 20);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "             Request (Size: 20)");
  EXPECT_EQ(lines[2],
            "             41 42 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50  [ABCDEFGHIJKLMNOP]");
  // The last row holds 4 bytes, 11 characters of hex. A full row has 50 plus two blanks before the
  // bracket, so 41 blanks keep the text column aligned. Bytes outside printable ASCII show as
  // dots, while 0x20 and 0x7e show as themselves.
  EXPECT_EQ(lines[3], k13 + "0a 20 7e ff" + std::string(41, ' ') + "[. ~." +
                          std::string(12, ' ') + "]");
  EXPECT_EQ(lines[3].size(), 13u + 70u);
}

TEST_F(ServerLogTest, DumpOfABlockOver1KShowsItsFirst1KOnly) {
  Start();
  std::vector<unsigned char> block(3000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i);
  qbLogWriteBlock("Big", block.data(), 3000);
  const std::vector<std::string> lines = Lines();
  // The start line, then the title and the truncation note, then 1024 / 16 = 64 rows. Row n is
  // therefore lines[3 + n], and the last one is lines[66].
  ASSERT_EQ(lines.size(), 1u + 2u + 64u);
  EXPECT_EQ(lines[1], k13 + "Big (Size: 3000)");
  EXPECT_EQ(lines[2], k13 + "(writing first 1K of buffer only)");
  EXPECT_EQ(lines[3], k13 + "00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  [................]");
  EXPECT_EQ(lines[5], k13 + "20 21 22 23  24 25 26 27  28 29 2a 2b  2c 2d 2e 2f  [ !\"#$%&'()*+,-./]");
  // The last row is bytes 1008..1023 (0xf0..0xff), nothing of byte 1024 on.
  EXPECT_EQ(lines[66], k13 + "f0 f1 f2 f3  f4 f5 f6 f7  f8 f9 fa fb  fc fd fe ff  [................]");
}

// The title repeats the size passed in, even when the pointer is null. The start line is copied
// from the log itself because its tick isn't fixed here.
TEST_F(ServerLogTest, EmptyOrNilBlocksSayBufferIsNil) {
  Start();
  const char data[4] = {1, 2, 3, 4};
  qbLogWriteBlock("None", nullptr, 4);
  qbLogWriteBlock("Zero", data, 0);
  const std::vector<std::string> expected = {
      Lines()[0], k13 + "None (Size: 4)", k13 + "buffer is nil", k13 + "Zero (Size: 0)",
      k13 + "buffer is nil"};
  EXPECT_EQ(Lines(), expected);
}

// Writing doesn't create the file again, and neither kind of write fails visibly to the caller.
TEST_F(ServerLogTest, ADeletedLogSilencesLaterWrites) {
  Start();
  fs::remove(dir_ / "QBSERVER.LOG");
  qbLogWriteLine("lost");
  const char data[2] = {1, 2};
  qbLogWriteBlock("lost", data, 2);
  EXPECT_FALSE(fs::exists(dir_ / "QBSERVER.LOG"));
}

TEST_F(ServerLogTest, LinesOfManyThreadsNeverInterleave) {
  Start();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 10 == 0) {
          const char data[20] = {};
          qbLogWriteBlock(NumberedName("T", t), data, 20);
        } else {
          qbLogWriteLine(" T" + std::to_string(t) + " " + payload);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = Lines();
  // Each thread writes 20 dumps of 3 lines and 180 single lines, 240 in all; 8 threads and the
  // start line make 1921.
  ASSERT_EQ(lines.size(), 1u + kThreads * (kLines / 10 * 3 + kLines * 9 / 10));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("(Size: 20)") != std::string::npos) {
      // A dump's title is followed by its two rows.
      ASSERT_LT(i + 2, lines.size());
      // The dumped bytes are all zero, so the rows for bytes 0..15 and 16..19 both begin with "00"
      // right after the 13 blanks.
      EXPECT_EQ(lines[i + 1].substr(13, 2), "00");
      EXPECT_EQ(lines[i + 2].substr(13, 2), "00");
      i += 2;
    } else {
      // 13 blanks, the line's own blank, "T" with one digit, a space and the payload make 317
      // characters. The thread count must stay at 10 or below for the number to remain a single
      // digit.
      ASSERT_EQ(line.size(), 13u + 1u + 2u + 1u + payload.size()) << "line " << i;
    }
  }
}

}  // namespace
