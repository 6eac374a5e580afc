/*
 * Checks the small helpers at the bottom of the program: timers, comparisons, length-limited
 * strings, file names, validity checks, bit sets, folder searches and wide characters. Most tests
 * are tables of inputs and results, with rows placed on both sides of a limit. The timer tests
 * replace the tick source with a variable they set themselves, so no test has to wait. The search
 * tests build a scratch folder first and then read it through a start, next, end sequence.
 */
#include "foundation/low_level.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ticks.h"
#include "tests/support/scratch_folder.h"

namespace {

// Stands in for the system tick counter. Tests set it before starting a timer and again before
// asking whether that timer has elapsed.
std::atomic<uint32_t> g_now{0};
uint32_t TestTick() { return g_now.load(); }

TEST(Timers, ClampsAndNeverExpires) {
  platform::ScopedTickSource clock(&TestTick);
  TqbTimerRec t;
  g_now = 1000;
  EXPECT_TRUE(qbStartTimer(t, 0));  // runs 1 ms
  EXPECT_EQ(t.expiry, 1001u);
  EXPECT_FALSE(qbTimerElapsed(t));
  g_now = 1001;
  EXPECT_TRUE(qbTimerElapsed(t));

  qbStartTimer(t, 5000000);  // clamped to an hour
  EXPECT_EQ(t.expiry - t.start, 3600000u);

  // A negative duration means no expiry at all. The call returns false, and even the highest tick
  // value doesn't make the timer elapse.
  EXPECT_FALSE(qbStartTimer(t, -1));
  EXPECT_EQ(t.never_expires, 1);
  g_now = 0xFFFFFFFFu;
  EXPECT_FALSE(qbTimerElapsed(t));
}

TEST(Timers, SurviveTheTickWrap) {
  platform::ScopedTickSource clock(&TestTick);
  struct Case {
    uint32_t start;
    int32_t ms;
    uint32_t now;
    bool elapsed;
  };
  // Ticks are 32-bit and wrap: 0xFFFFFF00 plus 0x200 gives an expiry of 0x100. At 0xFFFFFFFF a
  // plain "now >= expiry" would already report it elapsed, so the start has to be taken into
  // account too.
  const Case cases[] = {
      {0xFFFFFF00u, 0x200, 0xFFFFFF00u, false},  // expiry wraps to 0x100
      {0xFFFFFF00u, 0x200, 0xFFFFFFFFu, false},
      {0xFFFFFF00u, 0x200, 0x000000FFu, false},  // wrapped, not yet at expiry
      {0xFFFFFF00u, 0x200, 0x00000100u, true},
      {0xFFFFFF00u, 0x200, 0x00005000u, true},
      {1000, 500, 1499, false},
      {1000, 500, 1500, true},
      {1000, 500, 999, true},  // the counter went round past the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.ms << " at " << c.now);
    g_now = c.start;
    TqbTimerRec t;
    const bool no_wrap = qbStartTimer(t, c.ms);
    // The return value tells whether the expiry lies above the start, so it is false for the
    // wrapped rows even though those timers work.
    EXPECT_EQ(no_wrap, t.start < t.expiry);
    g_now = c.now;
    EXPECT_EQ(qbTimerElapsed(t), c.elapsed);
  }
}

TEST(Compare, TypedValues) {
  EXPECT_EQ(qbCompareByte(200, 100), 1);
  EXPECT_EQ(qbCompareShortInt(-56, 100), -1);  // 200 as a signed byte
  EXPECT_EQ(qbCompareWord(0xFFFF, 1), 1);
  EXPECT_EQ(qbCompareSmallInt(-1, 1), -1);
  EXPECT_EQ(qbCompareCardinal(0xFFFFFFFFu, 0), 1);
  EXPECT_EQ(qbCompareLongInt(-1, 0), -1);
  EXPECT_EQ(qbCompareLongInt(7, 7), 0);
  const unsigned char a[] = {1, 0x80, 3};
  const unsigned char b[] = {1, 0x7F, 9};
  // The second byte decides, 0x80 against 0x7F; the third would point the other way but no longer
  // counts.
  EXPECT_EQ(qbCompareMemory(a, b, 3), 1);  // bytes compare unsigned
  EXPECT_EQ(qbCompareMemory(a, b, 1), 0);
  EXPECT_EQ(qbCompareMemory(a, b, 0), 0);
}

TEST(Compare, ShortStrings) {
  struct Case {
    const char* a;
    const char* b;
    size_t max;
    int exact;
    int no_case;
  };
  // The limit applies before lengths are compared, so ABC and ABCD are equal at 3. Folding can
  // reverse an order: 'a' (0x61) is above 'B' (0x42), but 'A' is below it. Accented letters are
  // not folded.
  const Case cases[] = {
      {"ABC", "ABCD", 255, -1, -1}, {"ABC", "ABCD", 3, 0, 0}, {"abc", "ABC", 255, 1, 0},
      {"a", "B", 255, 1, -1},       {"B", "a", 255, -1, 1},   {"\xE9", "\xC9", 255, 1, 1},
      {"", "", 255, 0, 0},          {"b", "", 255, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " max " << c.max);
    EXPECT_EQ(qbCompareShortString(c.a, c.b, c.max), c.exact);
    EXPECT_EQ(qbCompareShortStringNoCase(c.a, c.b, c.max), c.no_case);
  }
}

TEST(MinMax, Helpers) {
  EXPECT_EQ(qbLargerCardinal(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(qbLargerInt(-5, 3), 3);
  EXPECT_EQ(qbSmallerInt(-5, 3), -5);
  EXPECT_EQ(qbClampInt(-3, 0, 10), 0);
  EXPECT_EQ(qbClampInt(50, 0, 10), 10);
  EXPECT_EQ(qbClampInt(4, 0, 10), 4);
  EXPECT_EQ(qbSignByDirection(false, 1), -1);
  // Returns the first argument unless it is zero, which lets a second comparison break a tie.
  EXPECT_EQ(qbFirstNonZero(0, -1), -1);
  EXPECT_EQ(qbFirstNonZero(2, -1), 2);
}

TEST(ShortStrings, AppendClampsAt255) {
  std::string s(250, 'a');
  // Only five of the ten digits fit: 250 + 5 = 255. The rest is dropped without an error, and so
  // is a character added to a full string.
  qbShortStrAppend(s, "0123456789");
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s.substr(250), "01234");
  qbShortStrAppendChar(s, 'z');
  EXPECT_EQ(s.size(), 255u);
  std::string t = "ab";
  qbShortStrAppendChar(t, 'c');
  EXPECT_EQ(t, "abc");
}

TEST(ShortStrings, SplitUpperAndPChars) {
  std::string before, after;
  // The split is at the first separator, so later ones stay in the second part.
  qbSplitAtChar("key=value=x", '=', before, after);
  EXPECT_EQ(before, "key");
  EXPECT_EQ(after, "value=x");
  // The outputs still hold the previous result; without a separator the second one must be
  // emptied, not left alone.
  qbSplitAtChar("plain", '=', before, after);
  EXPECT_EQ(before, "plain");
  EXPECT_EQ(after, "");
  EXPECT_EQ(qbShortStrUpper("abc\xE9z1"), "ABC\xE9Z1");
  const std::string long_text(300, 'q');
  EXPECT_EQ(qbPCharToShortStr(long_text.c_str()).size(), 255u);
  EXPECT_EQ(qbPCharToShortStrMax("abcdef", 3), "abc");
  char buffer[8];
  EXPECT_EQ(qbShortStrToPChar(buffer, "hey"), buffer);
  EXPECT_STREQ(buffer, "hey");
  // A null destination is returned as it came, with nothing written.
  EXPECT_EQ(qbShortStrToPChar(nullptr, "hey"), nullptr);
}

TEST(FileNames, Parts) {
  struct Case {
    const char* name;
    const char* ext;
    const char* root;
    const char* dir;
  };
  const Case cases[] = {
      {"/data.dir/table", "", "table", "/data.dir"},
      {"C:\\data.dir\\table", "", "table", "C:\\data.dir"},
      {"table.qbdx", "qbd", "table", ""},
      {"/srv/cards/People.QBD", "QBD", "People", "/srv/cards"},
      {"/table.qbd", "qbd", "table", "/"},
      {"C:\\table.qbd", "qbd", "table", "C:"},
      {"table.", "", "table", ""},
      {"a/b\\c.x", "x", "c", "a/b"},
      {"/srv/this-name-is-far-longer-than-31-chars.qbd", "qbd", "", "/srv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qbFileExtPart(c.name), c.ext);
    EXPECT_EQ(qbFileRootPart(c.name), c.root);
    EXPECT_EQ(qbBaseNamePart(c.name), c.root);
    EXPECT_EQ(qbFileDirPart(c.name), c.dir);
  }
}

TEST(FileNames, ExtensionsJoinsAndComposition) {
  struct Case {
    const char* name;
    const char* ext;
    const char* result;
  };
  // An empty extension removes the old one, and one that is too long is cut, so QBDATA becomes
  // QBD. An empty name stays empty instead of becoming a bare extension.
  const Case cases[] = {
      {"table.qbd", "", "table"},       {"table", "QB$", "table.QB$"},
      {"", "QB$", ""},                  {"table", "", "table"},
      {"t.qbd", "QBDATA", "t.QBD"},     {"/d.x/t", "QBD", "/d.x/t.QBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qbSetFileExt(c.name, c.ext), c.result);
  }
  EXPECT_EQ(qbJoinPath("/srv", "t.qbd"), "/srv/t.qbd");
  EXPECT_EQ(qbJoinPath("/srv/", "t.qbd"), "/srv/t.qbd");
  EXPECT_EQ(qbJoinPath("", "t.qbd"), "t.qbd");  // never "/t.qbd"
  EXPECT_EQ(qbComposeFileName("PEOPLE", "QBD"), "PEOPLE.QBD");
  EXPECT_EQ(qbComposeFileName(std::string(36, 'x'), "QBD"), "");  // refused, not cut
  EXPECT_EQ(qbComposeFileName("x", "QBDX"), "");
}

TEST(Checks, NamesBlockSizesAndKeys) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names may have 1 to 31 characters. Separators, dots, spaces and control characters are
  // refused; 0xE9 is accepted but 0xFF is not.
  const Case names[] = {
      {"my-table", true},      {"A$B", true},        {"", false},
      {"a.b", false},          {"a b", false},       {std::string(31, 'n'), true},
      {std::string(32, 'n'), false}, {"a/b", false},  {"a\\b", false},
      {"a:b", false},          {"a;b", false},       {"\xE9t\xE9", true},
      {"a\xFF", false},        {"tab\t", false},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qbValidTableName(c.name), c.valid);
  }
  EXPECT_TRUE(qbValidExtension("QBD"));
  EXPECT_FALSE(qbValidExtension("QBDX"));  // refused, never cut to "QBD"
  EXPECT_FALSE(qbValidExtension(""));
  for (int32_t n : {4096, 8192, 16384, 32768}) EXPECT_TRUE(qbValidBlockSize(n)) << n;
  for (int32_t n : {0, 1024, 2048, 4097, 65536, -4096}) EXPECT_FALSE(qbValidBlockSize(n)) << n;
  EXPECT_FALSE(qbValidKeyLength(0));
  EXPECT_TRUE(qbValidKeyLength(1));
  EXPECT_TRUE(qbValidKeyLength(1024));
  EXPECT_FALSE(qbValidKeyLength(1025));
  EXPECT_TRUE(qbValidFolderPath(std::string(219, 'f')));
  EXPECT_FALSE(qbValidFolderPath(std::string(220, 'f')));
  EXPECT_FALSE(qbValidFolderPath(""));
}

TEST(BitSets, SetClearTestAndFill) {
  uint8_t set[3] = {0, 0, 0};
  qbBitOn(set, 0);
  qbBitOn(set, 9);
  qbBitOn(set, 23);
  // Bits count from the lowest in each byte: bit 9 is in byte 9 / 8 = 1 at position 9 % 8 = 1,
  // hence 0x02, and bit 23 is the top bit of byte 2.
  EXPECT_EQ(set[0], 0x01);
  EXPECT_EQ(set[1], 0x02);
  EXPECT_EQ(set[2], 0x80);
  EXPECT_TRUE(qbBitIsOn(set, 9));
  EXPECT_FALSE(qbBitIsOn(set, 8));
  qbBitOff(set, 9);
  EXPECT_FALSE(qbBitIsOn(set, 9));
  uint8_t fill[3] = {0, 0, 0};
  // The argument counts bits but whole bytes are filled: 3 bits set all of byte 0, and 9 bits set
  // two bytes.
  qbBitsAllOn(fill, 3);
  EXPECT_EQ(fill[0], 0xFF);
  EXPECT_EQ(fill[1], 0x00);
  qbBitsAllOn(fill, 9);
  EXPECT_EQ(fill[1], 0xFF);
  EXPECT_EQ(fill[2], 0x00);
}

class FileSearchTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "Sub.Dir");
    for (const char* name : {"b.QBD", "a.qbd", "notes.txt", "noext", ".hidden.qbd"}) {
      std::ofstream(dir_ / name) << "x";
    }
    // Taking away the owner's write permission is what makes the search report this file as
    // read-only.
    std::filesystem::permissions(dir_ / "notes.txt", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  }

  // Collects names until a call returns a nonzero code, then ends the search even if the start
  // failed. The names are not sorted here, so the expected lists also check the order in which the
  // search returns them.
  std::vector<std::string> Scan(const std::string& mask, uint8_t kinds, uint8_t attributes) {
    std::vector<std::string> names;
    TqbFileScanRec rec;
    int error = qbSearchStart(qbJoinPath(dir_.string(), mask), kinds, attributes, rec);
    while (error == 0) {
      names.push_back(rec.name);
      error = qbSearchNext(rec);
    }
    qbSearchEnd(rec);
    EXPECT_EQ(rec.handle, nullptr);
    return names;
  }

  // Must stay ahead of dir_, which is initialized from it; members are initialized in the order of
  // their declaration.
  qbtest::ScratchFolder scratch_{"qb_search"};
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(FileSearchTest, KindsAttributesAndWildcards) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Scan("*.qbd", kqbWantFiles, kqbAllAttributes), (V{".hidden.qbd", "a.qbd", "b.QBD"}));
  // The mask *.* also matches a name without a dot, as "noext" shows.
  EXPECT_EQ(Scan("*.*", kqbWantFiles, kqbAllAttributes),
            (V{".hidden.qbd", "a.qbd", "b.QBD", "noext", "notes.txt"}));
  EXPECT_EQ(Scan("?.QBD", kqbWantFiles, kqbAllAttributes), (V{"a.qbd", "b.QBD"}));
  EXPECT_EQ(Scan("*", kqbWantDirectories, kqbAllAttributes), (V{".", "..", "Sub.Dir"}));
  // The attribute argument filters: asking for read-only files alone leaves out the ordinary ones.
  EXPECT_EQ(Scan("*", kqbWantFiles, kqbAttrReadOnly), (V{"notes.txt"}));
  EXPECT_EQ(Scan("*", kqbWantFiles, kqbAttrHidden), (V{".hidden.qbd"}));
  EXPECT_EQ(Scan("*.none", kqbWantFiles, kqbAllAttributes), V{});
}

TEST_F(FileSearchTest, RecordFieldsAndErrors) {
  TqbFileScanRec rec;
  // The mask differs in case from the file, and the record returns the name as it is stored on
  // disk.
  ASSERT_EQ(qbSearchStart(qbJoinPath(dir_.string(), "NOTES.TXT"), kqbWantFiles,
                          kqbAllAttributes, rec),
            0);
  EXPECT_EQ(rec.name, "notes.txt");
  EXPECT_EQ(rec.kind, kqbKindFile);
  EXPECT_EQ(rec.size_low, 1u);
  EXPECT_EQ(rec.size_high, 0u);
  EXPECT_NE(rec.attributes & kqbAttrReadOnly, 0);
  // The year sits above the low nine bits of the date, counted from 1980.
  EXPECT_GE(rec.date >> 9, 2020 - 1980);  // a plausible MS-DOS year
  EXPECT_EQ(qbSearchNext(rec), platform::kErrorNoMoreFiles);
  qbSearchEnd(rec);

  // An existing folder without a match and a missing folder give different error codes, so callers
  // can tell them apart.
  EXPECT_EQ(qbSearchStart(qbJoinPath(dir_.string(), "*.zzz"), kqbWantFiles, kqbAllAttributes,
                          rec),
            platform::kErrorFileNotFound);
  EXPECT_EQ(rec.handle, nullptr);
  EXPECT_EQ(qbSearchStart((dir_ / "missing" / "*").string(), kqbWantFiles, kqbAllAttributes, rec),
            platform::kErrorPathNotFound);

  // Both checks ignore case, refuse wildcards even where something would match, and accept only
  // their own kind of entry.
  EXPECT_TRUE(qbIsExistingFile((dir_ / "A.QBD").string()));
  EXPECT_FALSE(qbIsExistingFile((dir_ / "Sub.Dir").string()));
  EXPECT_FALSE(qbIsExistingFile((dir_ / "*.qbd").string()));
  EXPECT_TRUE(qbIsExistingFolder((dir_ / "sub.dir").string()));
  EXPECT_FALSE(qbIsExistingFolder((dir_ / "a.qbd").string()));
  EXPECT_FALSE(qbIsExistingFolder((dir_ / "Sub.*").string()));
}

}  // namespace

namespace {

TEST(WideChars, ConvertThroughTheAnsiCodePage) {
  // Single characters bypass the code page that whole strings go through, so the same byte 0x80
  // gives U+0080 here and U+20AC below.
  EXPECT_EQ(qbAnsiToWideChar('\x80'), u'\x0080');  // zero extension, not the euro sign
  EXPECT_EQ(qbWideToAnsiChar(u'\x00E9'), '\xE9');
  EXPECT_EQ(qbWideToAnsiChar(u'\x20AC'), '\0');
  char16_t wide[8];
  qbShortStrToWide("A\x80\xE9", wide, 3);
  EXPECT_EQ(wide[0], u'A');
  EXPECT_EQ(wide[1], u'\x20AC');  // the code page maps 0x80 to the euro sign
  EXPECT_EQ(wide[2], u'\x00E9');
  EXPECT_EQ(wide[3], 0);
  char narrow[8];
  qbWideToPChar(wide, narrow, 3);
  EXPECT_STREQ(narrow, "A\x80\xE9");
  const char16_t greek[] = {u'\x03A9', u'x'};
  // A character with no counterpart in the code page becomes a question mark in a string, whereas
  // the single-character call above returned a zero for one it couldn't convert.
  EXPECT_EQ(qbWideToShortStr(greek, 2), "?x");
  // The copy adds a terminator after the two characters, so the buffer needs three places.
  char16_t copy[3];
  qbWideCopy(greek, copy, 2);
  EXPECT_EQ(copy[0], u'\x03A9');
  EXPECT_EQ(copy[2], 0);
}

}  // namespace
