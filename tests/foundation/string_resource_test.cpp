/*
 * Checks the reader of string tables: opening and validating a table, finding a text by id,
 * converting it from UTF-16 to Windows-1252 and cutting it to a buffer. Most tests build a table
 * in memory, register it under a name with ScopedResource and open a reader on that name, so the
 * resource has to exist first. Others use the engine's shared tables, which the last test fetches
 * from on several threads at once.
 */
#include "foundation/string_resource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/string_tables.h"
#include "platform/resources.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Entries = std::vector<std::pair<uint32_t, std::u16string>>;

// Stores the value with its lowest byte first. The checked access throws if a test aims outside
// the table.
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.at(at + k) = static_cast<unsigned char>(v >> (8 * k));
}

// An STR0 table of |entries| in the given order.
Bytes BuildTable(const Entries& entries) {
  // The header takes 8 bytes, the magic and the count. Each entry adds 12: id, byte offset of its
  // text, and length in UTF-16 units. The texts follow the directory, so with three entries the
  // first one starts at 8 + 36 = 44.
  Bytes b(8 + 12 * entries.size(), 0);
  std::memcpy(b.data(), "STR0", 4);
  PutU32(b, 4, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    PutU32(b, 8 + 12 * i, entries[i].first);
    // The current size is the place where this text will be appended, so the offset must be stored
    // before the loop below adds the text.
    PutU32(b, 12 + 12 * i, static_cast<uint32_t>(b.size()));
    PutU32(b, 16 + 12 * i, static_cast<uint32_t>(entries[i].second.size()));
    for (char16_t w : entries[i].second) {
      b.push_back(static_cast<unsigned char>(w & 0xFF));
      b.push_back(static_cast<unsigned char>(w >> 8));
    }
  }
  return b;
}

// Returns the message of a failed open, after checking that the reader was left closed. The result
// for a successful open differs from every message the tests expect.
std::string OpenError(const std::string& name) {
  TbwStringResource reader;
  try {
    reader.Open(name);
  } catch (const ETbwStringResourceError& e) {
    EXPECT_FALSE(reader.IsOpen());
    return e.what();
  }
  return "(opened)";
}

TEST(StringResource, FetchesByIdAtBothEndsAndGivesEmptyForMissing) {
  const TbwStringResource& general = qbGeneralStringTable();
  EXPECT_EQ(general.count(), 44u);
  EXPECT_EQ(general.StringById(32), "Operating system error [%d] when copying a file");
  EXPECT_EQ(general.StringById(258), "\\Software\\Brackwater\\Quillbase\\");
  // The table runs from id 32 to id 258. 95 is a gap inside that range, while 31 and 259 lie just
  // outside it.
  EXPECT_EQ(general.StringById(256), "Seq. Access Index");
  EXPECT_EQ(general.StringById(95), "");
  EXPECT_EQ(general.StringById(31), "");
  EXPECT_EQ(general.StringById(259), "");
  EXPECT_EQ(general.StringById(-1), "");
}

// Every id of tables of 1 to 17 entries is found, every gap is not: the
// binary search reaches both ends whatever the count.
TEST(StringResource, BinarySearchFindsEveryIdForEveryCount) {
  for (uint32_t n = 0; n <= 17; ++n) {
    Entries entries;
    // The ids are 10, 20 and so on, so k * 10 + 5 falls in the gap after each entry, and for the
    // last one beyond the end. With n = 3 the misses are 15, 25 and 35, with 0 and 5 below the
    // first id.
    for (uint32_t k = 1; k <= n; ++k) {
      entries.emplace_back(10 * k, u"text " + std::u16string(1, char16_t(u'a' + k)));
    }
    platform::ScopedResource resource("QB_TEST_SEARCH", BuildTable(entries));
    TbwStringResource reader("QB_TEST_SEARCH");
    ASSERT_EQ(reader.count(), n);
    for (uint32_t k = 1; k <= n; ++k) {
      EXPECT_EQ(reader.StringById(static_cast<int32_t>(10 * k)),
                "text " + std::string(1, static_cast<char>('a' + k)))
          << "count " << n << " id " << 10 * k;
      EXPECT_EQ(reader.StringById(static_cast<int32_t>(10 * k + 5)), "");
    }
    EXPECT_EQ(reader.StringById(0), "");
    EXPECT_EQ(reader.StringById(5), "");
  }
}

TEST(StringResource, ConvertsUtf16ToWindows1252) {
  platform::ScopedResource resource(
      "QB_TEST_ANSI",
      BuildTable({{1, u"Caf\u00e9 \u20ac \u201cq\u201d \u0178"},
                  {2, u"\u0100 \U0001F600 \u00ff"},
                  {3, u""}}));
  TbwStringResource reader("QB_TEST_ANSI");
  // Windows-1252 gives the euro sign, the curly quotes and the Y with diaeresis single bytes
  // between 0x80 and 0x9F, where they differ from their Unicode numbers.
  EXPECT_EQ(reader.StringById(1), "Caf\xE9 \x80 \x93q\x94 \x9F");
  // U+0100 has no place in the code page and becomes '?'. The emoji is two UTF-16 units but gives
  // one '?', not two.
  EXPECT_EQ(reader.StringById(2), "? ? \xFF");
  EXPECT_EQ(reader.StringById(3), "");
}

TEST(StringResource, BufferReceivesTextCutBelowItsSize) {
  const TbwStringResource& general = qbGeneralStringTable();
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  // The size counts the closing NUL, so 10 leaves room for 9 characters.
  EXPECT_EQ(general.StringByIdToBuffer(256, buffer, 10), buffer);
  EXPECT_STREQ(buffer, "Seq. Acce");
  EXPECT_EQ(buffer[10], 'x');  // nothing written beyond the size

  general.StringByIdToBuffer(256, buffer, 18);  // 17 characters fit
  EXPECT_STREQ(buffer, "Seq. Access Index");
  general.StringByIdToBuffer(256, buffer, 17);
  EXPECT_STREQ(buffer, "Seq. Access Inde");
  general.StringByIdToBuffer(256, buffer, 1);
  EXPECT_STREQ(buffer, "");
  std::memset(buffer, 'x', sizeof buffer);
  // A missing id still writes an empty string, so old buffer contents are not taken for a text.
  general.StringByIdToBuffer(95, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  buffer[0] = 'x';
  general.StringByIdToBuffer(256, buffer, 0);  // no room: untouched
  EXPECT_EQ(buffer[0], 'x');
}

TEST(StringResource, BufferFetchKeepsSurrogatePairsWholeAndCutsLongTextsInOnePass) {
  // The last literal stands apart because c is a hex digit and would extend the escape before it.
  // The text has 5 units but 4 characters, so a size of 4 holds "ab?" and a size of 5 all of it.
  const std::u16string pair = u"ab\xD83D\xDE00" u"c";  // "ab?c": the pair is one '?'
  const std::u16string long_text(200000, u'x');
  platform::ScopedResource resource(
      "QB_TEST_CUTS", BuildTable({{1, pair}, {2, u"a\xD800"}, {3, long_text}}));
  TbwStringResource reader("QB_TEST_CUTS");
  struct Case {
    int32_t id;
    size_t size;
    std::string expected;
  };
  const Case cases[] = {
      {1, 2, "a"}, {1, 3, "ab"}, {1, 4, "ab?"}, {1, 5, "ab?c"}, {1, 50, "ab?c"},
      {2, 2, "a"}, {2, 3, "a?"},  // a lone high surrogate is a character of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.size);
    // One byte more than the size passed on serves as a guard that must stay 'x'.
    std::vector<char> buffer(c.size + 1, 'x');
    reader.StringByIdToBuffer(c.id, buffer.data(), c.size);
    EXPECT_STREQ(buffer.data(), c.expected.c_str());
    EXPECT_EQ(buffer[c.size], 'x');
  }
  // A long text into a small buffer is cut at once, not by converting ever
  // shorter prefixes (which took minutes for a text this long).
  const auto start = std::chrono::steady_clock::now();
  char small[3];
  reader.StringByIdToBuffer(3, small, sizeof small);
  EXPECT_STREQ(small, "xx");
  std::vector<char> large(100001);
  reader.StringByIdToBuffer(3, large.data(), large.size());
  EXPECT_EQ(std::strlen(large.data()), 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(StringResource, RefusesBadMagic) {
  Bytes table = BuildTable({{1, u"one"}});
  table[3] = '1';
  platform::ScopedResource resource("QB_TEST_MAGIC", table);
  EXPECT_EQ(OpenError("QB_TEST_MAGIC"), "Invalid BWString resource");
}

TEST(StringResource, RefusesTruncatedOrCorruptTables) {
  // The directory ends at byte 44, the texts start at 44, 50 and 56, and the table is 66 bytes
  // long. Each case below damages one of these facts.
  const Bytes good = BuildTable({{1, u"one"}, {2, u"two"}, {3, u"three"}});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"magic only", Bytes(good.begin(), good.begin() + 4)});
  cases.push_back({"directory cut", Bytes(good.begin(), good.begin() + 8 + 12 * 2)});
  cases.push_back({"last text cut by a byte", Bytes(good.begin(), good.end() - 1)});
  Bytes huge_count = good;
  PutU32(huge_count, 4, 0xFFFFFFFFu);
  cases.push_back({"count beyond the data", huge_count});
  Bytes offset_out = good;
  // Entry 1 starts at byte 20, and its offset field is 4 bytes further on.
  PutU32(offset_out, 8 + 12 + 4, 0xFFFFFFF0u);
  cases.push_back({"offset beyond the end", offset_out});
  Bytes length_out = good;
  // Twice this length is 2 in 32-bit arithmetic, so a wrapped check would see the text end at 46,
  // well inside the table.
  PutU32(length_out, 8 + 8, 0x80000001u);  // 2 * length wraps in 32 bits
  cases.push_back({"length beyond the end", length_out});
  Bytes offset_in_directory = good;
  PutU32(offset_in_directory, 8 + 4, 8);
  cases.push_back({"text inside the directory", offset_in_directory});
  Bytes unsorted = good;
  // The ids become 5, 2, 3. A binary search relies on ascending ids, so the table is refused when
  // it is opened.
  PutU32(unsorted, 8, 5);
  cases.push_back({"ids not ascending", unsorted});
  Bytes duplicate = good;
  PutU32(duplicate, 8 + 12, 1);
  cases.push_back({"duplicate id", duplicate});

  for (const Case& c : cases) {
    platform::ScopedResource resource("QB_TEST_CORRUPT", c.bytes);
    EXPECT_EQ(OpenError("QB_TEST_CORRUPT"), "Invalid BWString resource") << c.what;
  }

  // The sound original and an empty table open.
  platform::ScopedResource sound("QB_TEST_SOUND", good);
  EXPECT_EQ(TbwStringResource("QB_TEST_SOUND").StringById(3), "three");
  platform::ScopedResource empty("QB_TEST_EMPTY", BuildTable({}));
  EXPECT_EQ(TbwStringResource("QB_TEST_EMPTY").StringById(1), "");
}

TEST(StringResource, MissingTableAndClosedReaderRaiseReaderErrors) {
  EXPECT_EQ(OpenError("QB_NO_SUCH_STRINGS"), "String resource not found: QB_NO_SUCH_STRINGS");
  // Only the name is cut to 255 characters; the words in front of it stay whole.
  EXPECT_EQ(OpenError(std::string(300, 'N')),
            "String resource not found: " + std::string(255, 'N'));

  TbwStringResource reader;
  EXPECT_FALSE(reader.IsOpen());
  char buffer[4];
  try {
    reader.StringById(1);
    // Reached only if the fetch did not throw; FAIL also leaves the test at once.
    FAIL() << "fetch from a closed reader";
  } catch (const ETbwStringResourceError& e) {
    EXPECT_STREQ(e.what(), "Cannot lock resource");
  }
  EXPECT_THROW(reader.StringByIdToBuffer(1, buffer, sizeof buffer), ETbwStringResourceError);

  reader.Open("");  // no name: stays closed, no error
  EXPECT_FALSE(reader.IsOpen());
}

TEST(StringResource, ReopenSwitchesTablesAndAFailedOpenLeavesItClosed) {
  TbwStringResource reader("QB_GENERAL_STRINGS");
  EXPECT_EQ(reader.name(), "QB_GENERAL_STRINGS");
  // An open reader can be pointed at another table without a Close in between. Id 256 exists in
  // the first table and not in this one, so its empty result shows that the switch took place.
  reader.Open("qb_netbios_error_strings");  // names ignore ASCII case
  EXPECT_TRUE(reader.IsOpen());
  EXPECT_EQ(reader.StringById(255), "Command pending");
  EXPECT_EQ(reader.StringById(256), "");
  // After a failed open the reader does not fall back to the table it had before. The Close that
  // follows is accepted on a closed reader.
  EXPECT_THROW(reader.Open("QB_NO_SUCH_STRINGS"), ETbwStringResourceError);
  EXPECT_FALSE(reader.IsOpen());
  reader.Close();
  EXPECT_FALSE(reader.IsOpen());
}

TEST(StringResource, SrMgrTableHoldsTheReaderMessages) {
  const TbwStringResource& srmgr = qbSrMgrStringTable();
  ASSERT_TRUE(srmgr.IsOpen());
  EXPECT_EQ(srmgr.StringById(1), "String not found: %d");
  EXPECT_EQ(srmgr.StringById(5), "Invalid BWString resource");
}

// Several threads open the engine's tables for the first time together and
// fetch from them; every fetch sees the right text.
TEST(StringResource, ConcurrentFetchesFromSharedTables) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Each thread spins until all 8 have arrived, so that their first fetches overlap.
      while (ready.load() < kThreads) {
      }
      char buffer[16];
      for (int i = 0; i < 2000; ++i) {
        // The thread number shifts the sequence, so in the first round two threads start on each
        // of the four cases.
        int k = (i + t) % 4;
        bool ok = true;
        switch (k) {
          case 0:
            ok = qbWinsockStringTable().StringById(10061) ==
                 "The attempt to connect was forcibly refused";
            break;
          case 1:
            ok = qbNetBIOSStringTable().StringById(24) == "Abnormal termination of session";
            break;
          case 2:
            // In this case i has the same parity as t, so even threads ask for the missing id 95
            // and odd ones for 96.
            ok = qbGeneralStringTable().StringById(95 + (i % 2)) ==
                 (i % 2 ? "Field, index or file number does not exist in the dictionary "
                          "[%s, item %d]"
                        : "");
            break;
          case 3:
            qbGeneralStringTable().StringByIdToBuffer(256, buffer, 10);
            ok = std::string(buffer) == "Seq. Acce";
            break;
        }
        if (!ok) wrong.fetch_add(1);
      }
    });
  }
  // The threads use the counters by reference, so they must all end before the result is read and
  // the counters go out of scope.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
