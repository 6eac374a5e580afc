/*
 * Checks the conversions between the OEM pages 437 and 850, ANSI, UTF-16 and UTF-8. A table read
 * from disk settles the OEM to ANSI results, and the character forms then serve as the reference
 * for the buffer forms. The way back is covered by round trips and by a list of expected
 * substitutes. The last tests change the page used when a call names none, which is process-wide
 * state, so their fixture puts the environment variable back and clears the page set by hand.
 */
#include "platform/code_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::OemCodePage;

// The reference list of the Windows OEM -> ANSI results, kept with the tests.
std::filesystem::path OracleTsv() {
  return std::filesystem::path(QB_TEST_DATA_DIR) / "oem-to-ansi.tsv";
}

// The numbers stay unsigned rather than byte-sized, so a value above 0xFF in the file shows up in
// the checks instead of being cut to a valid byte.
struct OracleRow {
  OemCodePage page;
  unsigned oem;
  unsigned unicode;
  unsigned ansi;
};

// Reads rows of four fields parted by white space, skipping empty lines and those starting with
// '#'. A malformed page or prefix is recorded as a failure but reading goes on, because the fatal
// ASSERT macros cannot be used in a function that returns a value. A file that cannot be opened
// gives no rows, which the caller's row count catches.
std::vector<OracleRow> ReadOracle(const std::filesystem::path& path) {
  std::vector<OracleRow> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string page, oem, unicode, ansi;
    fields >> page >> oem >> unicode >> ansi;
    EXPECT_TRUE(page == "437" || page == "850") << line;
    EXPECT_EQ(unicode.rfind("U+", 0), 0u) << line;
    // The numbers are hexadecimal, and substr(2) drops the "U+" that std::stoul would reject:
    // "U+00E9" is parsed as 00E9, giving 0xE9.
    rows.push_back({page == "850" ? OemCodePage::k850 : OemCodePage::k437,
                    static_cast<unsigned>(std::stoul(oem, nullptr, 16)),
                    static_cast<unsigned>(std::stoul(unicode.substr(2), nullptr, 16)),
                    static_cast<unsigned>(std::stoul(ansi, nullptr, 16))});
  }
  return rows;
}

TEST(CodePages, OemToAnsiEqualsTheWindowsResultForEveryByteOfBothPages) {
  const auto path = OracleTsv();
  ASSERT_FALSE(path.empty()) << "oem-to-ansi.tsv not found from " << QB_TEST_DATA_DIR;
  const std::vector<OracleRow> rows = ReadOracle(path);
  // Two pages of 256 bytes each.
  ASSERT_EQ(rows.size(), 512u);

  for (OemCodePage page : {OemCodePage::k437, OemCodePage::k850}) {
    // The whole page at once, converted in place.
    std::string buffer(256, '\0');
    // Each byte is stored at its own index, so after the conversion buffer[b] holds the result for
    // byte b.
    for (int c = 0; c < 256; ++c) buffer[c] = static_cast<char>(c);
    platform::OemToAnsiBuff(buffer.data(), buffer.data(), buffer.size(), page);

    std::vector<bool> covered(256, false);
    for (const OracleRow& row : rows) {
      if (row.page != page) continue;
      // Must stop the test here, since row.oem indexes both covered and buffer below.
      ASSERT_LT(row.oem, 256u);
      covered[row.oem] = true;
      const auto oem = static_cast<unsigned char>(row.oem);
      SCOPED_TRACE(testing::Message() << "page " << static_cast<int>(page) << " byte 0x"
                                     << std::hex << row.oem);
      EXPECT_EQ(static_cast<unsigned>(platform::OemCharToWide(oem, page)), row.unicode);
      EXPECT_EQ(platform::OemCharToAnsi(oem, page), row.ansi);
      EXPECT_EQ(static_cast<unsigned char>(buffer[row.oem]), row.ansi);
    }
    // The total of 512 rows would still be right if one byte were listed twice and another left
    // out; this finds the gap.
    for (int c = 0; c < 256; ++c) EXPECT_TRUE(covered[c]) << "no row for byte " << c;
  }
}

TEST(CodePages, BufferFormsConvertExactlyNBytesAndZeroFormsStopAtTheTerminator) {
  // 437: 0x82 e acute, 0xC4 horizontal line, 0xE0 alpha; the zero is data.
  const char src[] = {'\x82', '\0', '\xC4', '\xE0', 'x'};
  // Two slots more than the four bytes converted, so a write past the count would replace a '#'.
  char dst[6] = {'#', '#', '#', '#', '#', '#'};
  platform::OemToAnsiBuff(src, dst, 4, OemCodePage::k437);
  EXPECT_EQ(std::string(dst, 6), std::string("\xE9\0-a##", 6));

  char text[] = "\x82t\x82";  // "été" in OEM 437
  char out[8];
  std::memset(out, '#', sizeof out);
  // The returned length leaves out the terminator. The '#' at index 4 in the next check shows that
  // writing ends with the zero at index 3.
  EXPECT_EQ(platform::OemToAnsi(text, out, OemCodePage::k437), 3u);
  EXPECT_EQ(std::string(out, 5), std::string("\xE9t\xE9\0#", 5));
  // text was only read by the call above and still holds the OEM bytes, so it can be compared with
  // the result of the way back.
  EXPECT_EQ(platform::AnsiToOem(out, out, OemCodePage::k437), 3u);  // in place
  EXPECT_STREQ(out, text);

  platform::OemToAnsiBuff(nullptr, nullptr, 0, OemCodePage::k850);  // nothing to do
}

TEST(CodePages, BufferFormsEqualTheCharacterFormsAtEveryLengthAlignmentAndMix) {
  // The buffer forms take eight ASCII bytes at a time: every length around
  // that step, every start within a word, runs of ASCII broken by one high
  // byte at each place, in place and into another buffer, bytes around the
  // range untouched.
  uint32_t seed = 12345;
  // A small generator with a fixed seed, so a failure repeats on the next run. The shift drops the
  // low bits, which vary least in this kind of generator, and leaves a 16-bit value.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (OemCodePage page : {OemCodePage::k437, OemCodePage::k850}) {
    for (int oem_to_ansi = 0; oem_to_ansi < 2; ++oem_to_ansi) {
      for (size_t n = 0; n <= 40; ++n) {
        for (size_t start = 0; start < 8; ++start) {
          for (int mix = 0; mix < 4; ++mix) {
            // The range under test has start bytes of '#' before it and eight after it.
            std::string src(start + n + 8, '#');
            for (size_t i = 0; i < n; ++i) {
              // r % 0x5F is at most 0x5E, so the ASCII picks run from 0x20 to 0x7E, while 0x80 |
              // (r & 0x7F) lies between 0x80 and 0xFF.
              const uint32_t r = next();
              // mix 0: all ASCII; 1: one high byte; 2: one in eight; 3: any byte
              unsigned char c = static_cast<unsigned char>(0x20 + r % 0x5F);
              if (mix == 1 && i == (r >> 8) % (n == 0 ? 1 : n)) c = 0x80 | (r & 0x7F);
              if (mix == 2 && (r >> 8) % 8 == 0) c = 0x80 | (r & 0x7F);
              if (mix == 3) c = static_cast<unsigned char>(r >> 4);
              src[start + i] = static_cast<char>(c);
            }
            // Starting from a copy of src keeps the '#' bytes around the range, so the comparison
            // of the whole in-place string also proves that its surroundings were left alone.
            std::string expected = src;
            for (size_t i = 0; i < n; ++i) {
              const auto c = static_cast<unsigned char>(src[start + i]);
              expected[start + i] = static_cast<char>(
                  oem_to_ansi != 0 ? platform::OemCharToAnsi(c, page)
                                   : platform::AnsiCharToOem(c, page));
            }
            std::string copied(src.size(), '#');
            std::string in_place = src;
            if (oem_to_ansi != 0) {
              platform::OemToAnsiBuff(src.data() + start, copied.data() + start, n, page);
              platform::OemToAnsiBuff(in_place.data() + start, in_place.data() + start, n, page);
            } else {
              platform::AnsiToOemBuff(src.data() + start, copied.data() + start, n, page);
              platform::AnsiToOemBuff(in_place.data() + start, in_place.data() + start, n, page);
            }
            SCOPED_TRACE(testing::Message() << "n " << n << " start " << start << " mix " << mix);
            EXPECT_EQ(in_place, expected);
            EXPECT_EQ(copied.substr(start, n), expected.substr(start, n));
            EXPECT_EQ(copied.substr(0, start), std::string(start, '#'));
            EXPECT_EQ(copied.substr(start + n), std::string(8, '#'));
          }
        }
      }
    }
  }
}

TEST(CodePages, AnsiToOemRoundTripsEveryCharacterBothPagesShare) {
  for (OemCodePage page : {OemCodePage::k437, OemCodePage::k850}) {
    int shared = 0;
    for (int c = 0; c < 256; ++c) {
      const auto oem = static_cast<unsigned char>(c);
      unsigned char ansi = 0;
      // Characters that ANSI lacks are skipped because their result is only a substitute and
      // cannot lead back: 0xC4 in 437, a horizontal line, becomes '-', and '-' is its own OEM
      // byte.
      if (!platform::WideCharToAnsiExact(platform::OemCharToWide(oem, page), &ansi)) continue;
      ++shared;
      EXPECT_EQ(platform::OemCharToAnsi(oem, page), ansi) << c;
      EXPECT_EQ(platform::AnsiCharToOem(ansi, page), oem) << c;
      char buffer[1] = {static_cast<char>(ansi)};
      platform::AnsiToOemBuff(buffer, buffer, 1, page);
      EXPECT_EQ(static_cast<unsigned char>(buffer[0]), oem) << c;
    }
    // ASCII and the controls at least, plus the page's Latin-1 letters.
    EXPECT_GT(shared, 128 + 40);
  }
}

// An exact match wins, then a similar character, and '?' comes last. The outcome depends on the
// page: ANSI 0xA6 has its own byte 0xDD in 850 but falls back to '|' in 437.
TEST(CodePages, AnsiToOemFallsBackToBestFitThenQuestionMark) {
  struct Case {
    OemCodePage page;
    unsigned char ansi;
    unsigned char oem;
  };
  const Case cases[] = {
      {OemCodePage::k437, 0xC0, 'A'},   // A grave: not in 437, base letter
      {OemCodePage::k850, 0xC0, 0xB7},  // exact in 850
      {OemCodePage::k437, 0xE3, 'a'},   // a tilde
      {OemCodePage::k850, 0xE3, 0xC6},
      {OemCodePage::k437, 0x93, '"'},   // left double quotation mark
      {OemCodePage::k850, 0x91, '\''},  // left single quotation mark
      {OemCodePage::k437, 0x95, 0xF9},  // bullet -> bullet operator
      {OemCodePage::k850, 0x95, 0xFA},  // bullet -> middle dot
      {OemCodePage::k437, 0xA6, '|'},   // broken bar
      {OemCodePage::k850, 0xA6, 0xDD},
      {OemCodePage::k437, 0x8A, 'S'},   // S caron
      {OemCodePage::k437, 0x80, '?'},   // euro sign: no fit
      {OemCodePage::k850, 0x81, '?'},   // undefined in 1252
      {OemCodePage::k437, 0xFE, '?'},   // thorn
      {OemCodePage::k437, 0xE9, 0x82},  // e acute, exact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::AnsiCharToOem(c.ansi, c.page), c.oem)
        << static_cast<int>(c.page) << " 0x" << std::hex << int{c.ansi};
  }
}

TEST(CodePages, AnsiAndUtf16RoundTripAllBytes) {
  std::string all(256, '\0');
  for (int c = 0; c < 256; ++c) all[c] = static_cast<char>(c);
  // One unit more than needed, to catch a write past the 256th. The length is passed explicitly,
  // so the zero byte at index 0 is converted like the others.
  std::u16string wide(257, u'#');
  EXPECT_EQ(platform::AnsiToWide(all.data(), all.size(), wide.data()), 256u);
  EXPECT_EQ(wide[256], u'#');
  EXPECT_EQ(wide[0x41], u'A');
  EXPECT_EQ(wide[0x80], u'\u20AC');
  EXPECT_EQ(wide[0x81], u'\u0081');
  EXPECT_EQ(wide[0x9F], u'\u0178');
  EXPECT_EQ(wide[0xE9], u'\u00E9');

  std::string back(257, '#');
  // Starts as true so that the check below proves the call clears the flag, not merely that it
  // leaves it alone.
  bool used_default = true;
  EXPECT_EQ(platform::WideToAnsi(wide.data(), 256, back.data(), &used_default), 256u);
  EXPECT_FALSE(used_default);
  EXPECT_EQ(back.substr(0, 256), all);
  EXPECT_EQ(back[256], '#');
}

TEST(CodePages, WideToAnsiSubstitutesQuestionMarkForCharactersOutside1252) {
  // U+0080 has no byte because 0x80 stands for the euro sign. 0xD800 is not followed by a low
  // surrogate, so it is replaced alone and U+03B1 gets its own '?'.
  const char16_t src[] = {u'a', u'\u0100', u'\u20AC', 0, u'\u0080', 0xD800, u'\u03B1'};
  char dst[7];
  bool used_default = false;
  platform::WideToAnsi(src, 7, dst, &used_default);
  EXPECT_TRUE(used_default);
  EXPECT_EQ(std::string(dst, 7), std::string("a?\x80\0???", 7));
  platform::WideToAnsi(src, 1, dst);  // the flag is optional
}

TEST(CodePages, AnsiToUtf8EncodesEveryByteAsItsCharacter) {
  EXPECT_EQ(platform::AnsiToUtf8(std::string("Az\0", 3)), std::string("Az\0", 3));
  EXPECT_EQ(platform::AnsiToUtf8("\xE9"), "\xC3\xA9");          // e acute, two bytes
  EXPECT_EQ(platform::AnsiToUtf8("\x80"), "\xE2\x82\xAC");      // euro sign, three bytes
  EXPECT_EQ(platform::AnsiToUtf8("\x81"), "\xC2\x81");          // undefined: U+0081
  // Every byte decodes back to its UTF-16 unit.
  for (int c = 1; c < 256; ++c) {
    const std::string utf8 = platform::AnsiToUtf8(std::string(1, static_cast<char>(c)));
    const auto b = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
    // Stays zero for a length other than one to three, which then fails the comparison, as the
    // loop starts at byte 1. For the euro sign, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    char32_t decoded = 0;
    if (utf8.size() == 1) decoded = b(0);
    if (utf8.size() == 2) decoded = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    if (utf8.size() == 3) decoded = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    EXPECT_EQ(decoded, platform::AnsiCharToWide(static_cast<unsigned char>(c))) << c;
  }
}

TEST(CodePages, Utf8ToAnsiIsTheInverseAndMarksWhatTheCodePageLacks) {
  for (int c = 0; c < 256; ++c) {
    const std::string ansi(1, static_cast<char>(c));
    EXPECT_EQ(platform::Utf8ToAnsi(platform::AnsiToUtf8(ansi)), ansi) << c;
  }
  // The cases below fix how many marks bad input costs. A well-formed character outside the code
  // page, a cut sequence and an encoded surrogate cost one '?' each, but an overlong form costs
  // one per byte: C0 AF gives two and E0 80 AF three.
  EXPECT_EQ(platform::Utf8ToAnsi("Caf\xC3\xA9 \xE2\x82\xAC"), "Caf\xE9 \x80");
  EXPECT_EQ(platform::Utf8ToAnsi("\xE2\x88\x9E"), "?");          // infinity: not in 1252
  EXPECT_EQ(platform::Utf8ToAnsi("\xF0\x9F\x98\x80x"), "?x");    // outside the BMP
  EXPECT_EQ(platform::Utf8ToAnsi("a\xC3"), "a?");                 // cut sequence
  EXPECT_EQ(platform::Utf8ToAnsi("\xC0\xAF"), "??");              // overlong '/'
  EXPECT_EQ(platform::Utf8ToAnsi("\xE0\x80\xAF"), "???");         // overlong, three bytes
  EXPECT_EQ(platform::Utf8ToAnsi("\xED\xA0\x80"), "?");           // a surrogate half
}

// Saves QB_OEM_CODEPAGE before each test and restores it afterwards, so tests may change the
// variable and the page freely.
class OemCodePageSetting : public testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("QB_OEM_CODEPAGE");
    // Copied into a string, because a later setenv may invalidate the pointer from getenv.
    if (saved != nullptr) saved_ = saved;
  }
  void TearDown() override {
    if (saved_) {
      setenv("QB_OEM_CODEPAGE", saved_->c_str(), 1);
    } else {
      unsetenv("QB_OEM_CODEPAGE");
    }
    // Comes after the variable is restored, so a page worked out from now on is based on the
    // restored value.
    platform::SetOemCodePageForTesting(std::nullopt);
  }
  // Empty when the variable was not set, which TearDown must tell apart from a variable set to an
  // empty string.
  std::optional<std::string> saved_;
};

TEST_F(OemCodePageSetting, EnvironmentSelectsThePageAndAnythingElseMeans437) {
  struct Case {
    const char* value;
    OemCodePage page;
  };
  // Spaces around the number are accepted, but a trailing letter is not: "850x" gives 437.
  const Case cases[] = {{"850", OemCodePage::k850}, {" 850 ", OemCodePage::k850},
                        {"437", OemCodePage::k437}, {"1252", OemCodePage::k437},
                        {"850x", OemCodePage::k437}, {"", OemCodePage::k437}};
  for (const Case& c : cases) {
    setenv("QB_OEM_CODEPAGE", c.value, 1);
    // Passing no page removes one set by hand, so the answer comes from the variable just set.
    platform::SetOemCodePageForTesting(std::nullopt);
    EXPECT_EQ(platform::CurrentOemCodePage(), c.page) << '"' << c.value << '"';
  }
  // A variable that is absent is a separate case from the empty value in the list.
  unsetenv("QB_OEM_CODEPAGE");
  platform::SetOemCodePageForTesting(std::nullopt);
  EXPECT_EQ(platform::CurrentOemCodePage(), OemCodePage::k437);
}

TEST_F(OemCodePageSetting, ConversionsWithoutAPageUseTheMachinePage) {
  // OEM 0xB5: a box-drawing character in 437, A acute in 850.
  char text[] = "\xB5";
  // Room for one character and the terminator that the zero-terminated forms write.
  char ansi[2] = {};
  platform::SetOemCodePageForTesting(OemCodePage::k850);
  platform::OemToAnsiBuff(text, ansi, 1);
  EXPECT_EQ(ansi[0], '\xC1');
  platform::AnsiToOemBuff(ansi, ansi, 1);
  EXPECT_EQ(ansi[0], '\xB5');

  platform::SetOemCodePageForTesting(OemCodePage::k437);
  platform::OemToAnsi(text, ansi);
  // The same byte now gives 0xA6 instead of 0xC1, so the change of page took effect between two
  // calls.
  EXPECT_EQ(ansi[0], '\xA6');

  // Now the page comes from the environment alone. The result must change back from 0xA6 to 0xC1,
  // which shows that the 437 set by hand is gone.
  setenv("QB_OEM_CODEPAGE", "850", 1);
  platform::SetOemCodePageForTesting(std::nullopt);
  platform::OemToAnsi(text, ansi);
  EXPECT_EQ(ansi[0], '\xC1');
  platform::AnsiToOem("\xC1", ansi);
  EXPECT_EQ(ansi[0], '\xB5');
}

}  // namespace
