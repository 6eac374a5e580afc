#include "platform/collation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/code_pages.h"

namespace {

using platform::kCstrEqual;
using platform::kCstrGreaterThan;
using platform::kCstrLessThan;
using platform::kNormIgnoreCase;

int Compare(const std::string& a, const std::string& b, uint32_t flags = 0) {
  return platform::CompareStringA(flags, a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()));
}

std::u16string Widen(const std::string& s) {
  std::u16string w(s.size(), u'\0');
  platform::AnsiToWide(s.data(), s.size(), w.data());
  return w;
}

int CompareW(const std::u16string& a, const std::u16string& b, uint32_t flags = 0) {
  return platform::CompareStringW(flags, a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()));
}

int Mirror(int result) { return 4 - result; }

// The Windows-1252 case partner of a byte (itself when it has none).
unsigned char LowerPartner(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x8A || c == 0x8C || c == 0x8E) return c + 0x10;
  if (c == 0x9F) return 0xFF;
  return c;
}

std::string FoldCase(std::string s) {
  for (char& c : s) c = static_cast<char>(LowerPartner(static_cast<unsigned char>(c)));
  return s;
}

struct OrderCase {
  const char* a;
  const char* b;
  uint32_t flags;
  int expected;  // Compare(a, b)
};

// Pairs in the expected relation; each is also checked reversed and in the
// UTF-16 form.
const OrderCase kOrderCases[] = {
    // Letters first by base letter, case only after that.
    {"a", "B", 0, kCstrLessThan},
    {"B", "c", 0, kCstrLessThan},
    {"a", "B", kNormIgnoreCase, kCstrLessThan},
    {"B", "c", kNormIgnoreCase, kCstrLessThan},
    {"a", "A", 0, kCstrLessThan},
    {"Aa", "ab", 0, kCstrLessThan},
    {"aB", "Ab", 0, kCstrLessThan},  // the first case difference decides
    {"a", "A", kNormIgnoreCase, kCstrEqual},
    {"Hello", "hELLO", kNormIgnoreCase, kCstrEqual},
    {"\xC9t\xC9", "\xE9t\xE9", kNormIgnoreCase, kCstrEqual},  // ETE / ete, acute
    {"\xC6", "\xE6", kNormIgnoreCase, kCstrEqual},            // AE ligature
    {"\x8A", "\x9A", kNormIgnoreCase, kCstrEqual},            // S caron
    {"\x9F", "\xFF", kNormIgnoreCase, kCstrEqual},            // Y diaeresis
    // Accents after the base letters, left to right, before case.
    {"cote", "cot\xE9", 0, kCstrLessThan},
    {"cot\xE9", "c\xF4te", 0, kCstrLessThan},
    {"c\xF4te", "c\xF4t\xE9", 0, kCstrLessThan},
    {"cot\xE9", "c\xF4te", kNormIgnoreCase, kCstrLessThan},
    {"Cote", "c\xF4te", 0, kCstrLessThan},
    {"r\xE9sum\xE9", "resumes", 0, kCstrLessThan},
    {"\xE9", "f", 0, kCstrLessThan},
    {"e", "\xE9", kNormIgnoreCase, kCstrLessThan},
    {"\xD8", "p", 0, kCstrLessThan},  // O stroke sorts with o
    // Ligatures expand.
    {"ss", "\xDF", 0, kCstrLessThan},
    {"SS", "\xDF", kNormIgnoreCase, kCstrLessThan},
    {"\xDF", "st", 0, kCstrLessThan},
    {"sr", "\xDF", 0, kCstrLessThan},
    {"Stra\xDF" "e", "strasse", kNormIgnoreCase, kCstrGreaterThan},
    {"AE", "\xC6", 0, kCstrLessThan},
    {"\xC6" "ble", "Af", 0, kCstrLessThan},
    {"\x9C" "uvre", "of", 0, kCstrLessThan},
    {"1/4", "\xBC", 0, kCstrLessThan},
    {"\xBC", "2", 0, kCstrLessThan},
    {"1", "\xB9", 0, kCstrLessThan},  // superscript one
    // Shorter prefix first.
    {"", "a", 0, kCstrLessThan},
    {"", "", 0, kCstrEqual},
    {"abc", "abcd", 0, kCstrLessThan},
    {"c\xF4te", "cotes", 0, kCstrLessThan},
    {"ABC", "abcd", kNormIgnoreCase, kCstrLessThan},
    // Groups: controls, white space, punctuation, symbols, digits, letters.
    {"\x01", " ", 0, kCstrLessThan},
    {" ", "!", 0, kCstrLessThan},
    {"!", "+", 0, kCstrLessThan},
    {"+", "$", 0, kCstrLessThan},
    {"$", "0", 0, kCstrLessThan},
    {"9", "a", 0, kCstrLessThan},
    {"z", "\xFE", 0, kCstrLessThan},  // thorn after z
    {"a b", "a\xA0" "b", 0, kCstrLessThan},
    {"a\xA0" "b", "a!", 0, kCstrLessThan},
    {"item 10", "item 9", 0, kCstrLessThan},
    // Hyphens and apostrophes count only after case.
    {"coop", "co-op", 0, kCstrLessThan},
    {"co-op", "cop", 0, kCstrLessThan},
    {"co-op", "Coop", 0, kCstrLessThan},
    {"co-op", "coo-p", 0, kCstrLessThan},
    {"coop", "co-op", kNormIgnoreCase, kCstrLessThan},
    {"oneil", "O'Neil", kNormIgnoreCase, kCstrLessThan},
    {"o'neil", "o-neil", 0, kCstrLessThan},
    {"-", "a", 0, kCstrLessThan},
    {"", "-", 0, kCstrLessThan},
};

TEST(Collation, OrdersTheCaseTableBothWaysInBothForms) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << "\" flags "
                                    << c.flags);
    EXPECT_EQ(Compare(c.a, c.b, c.flags), c.expected);
    EXPECT_EQ(Compare(c.b, c.a, c.flags), Mirror(c.expected));
    EXPECT_EQ(CompareW(Widen(c.a), Widen(c.b), c.flags), c.expected);
    EXPECT_EQ(CompareW(Widen(c.b), Widen(c.a), c.flags), Mirror(c.expected));
  }
}

TEST(Collation, LengthsAndArgumentErrors) {
  using platform::CompareStringA;
  EXPECT_EQ(CompareStringA(0, "abc", -1, "abd", -1), kCstrLessThan);
  EXPECT_EQ(CompareStringA(0, "abc", 2, "abd", 2), kCstrEqual);
  EXPECT_EQ(CompareStringA(0, "abc", 3, "ab", -1), kCstrGreaterThan);
  EXPECT_EQ(CompareStringA(0, nullptr, 0, "", -1), kCstrEqual);
  // A zero byte inside an explicit length is a character (the lowest).
  EXPECT_EQ(CompareStringA(0, "a\0b", 3, "a", 1), kCstrGreaterThan);
  EXPECT_EQ(CompareStringA(0, "a\0b", 3, "a\x01", 2), kCstrLessThan);

  EXPECT_EQ(CompareStringA(0x2, "a", -1, "a", -1), 0);  // unknown flag
  EXPECT_EQ(CompareStringA(kNormIgnoreCase | 0x1000, "a", -1, "a", -1), 0);
  EXPECT_EQ(CompareStringA(0, "a", -2, "a", -1), 0);
  EXPECT_EQ(CompareStringA(0, "a", -1, nullptr, 1), 0);
  EXPECT_EQ(CompareStringA(0, nullptr, -1, "a", -1), 0);

  const char16_t abc[] = u"abc";
  EXPECT_EQ(platform::CompareStringW(0, abc, -1, u"abc", 3), kCstrEqual);
  EXPECT_EQ(platform::CompareStringW(0, abc, 1, u"b", -1), kCstrLessThan);
  EXPECT_EQ(platform::CompareStringW(0, abc, -3, u"b", -1), 0);
}

// Every pair of single bytes: equal exactly when identical (or, ignoring
// case, case partners), and antisymmetric.
TEST(Collation, SingleBytesAreEqualOnlyToThemselvesOrTheirCasePartner) {
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::string a(1, static_cast<char>(x));
      const std::string b(1, static_cast<char>(y));
      const int exact = Compare(a, b);
      const int folded = Compare(a, b, kNormIgnoreCase);
      ASSERT_EQ(exact == kCstrEqual, x == y) << x << ' ' << y;
      ASSERT_EQ(folded == kCstrEqual, LowerPartner(x) == LowerPartner(y)) << x << ' ' << y;
      ASSERT_EQ(Compare(b, a), Mirror(exact)) << x << ' ' << y;
      ASSERT_EQ(Compare(b, a, kNormIgnoreCase), Mirror(folded)) << x << ' ' << y;
    }
  }
}

TEST(Collation, CharactersOutside1252SortLastByCodeUnit) {
  EXPECT_EQ(CompareW(u"\u0100", u"\u00FF"), kCstrGreaterThan);
  EXPECT_EQ(CompareW(u"\u0100", u"z"), kCstrGreaterThan);
  EXPECT_EQ(CompareW(u"\u0100", u"\u20AC"), kCstrGreaterThan);  // euro is in 1252
  EXPECT_EQ(CompareW(u"\u0100", u"\u0101"), kCstrLessThan);
  EXPECT_EQ(CompareW(u"\u0100", u"\u0101", kNormIgnoreCase), kCstrLessThan);
  EXPECT_EQ(CompareW(u"\u0080", u"\u0081"), kCstrGreaterThan);  // U+0081 is byte 0x81
  EXPECT_EQ(CompareW(u"a\u0100", u"b"), kCstrLessThan);
  EXPECT_EQ(CompareW(u"A\u0100", u"a\u0100", kNormIgnoreCase), kCstrEqual);
  EXPECT_EQ(CompareW(u"A\u0100", u"a\u0100"), kCstrGreaterThan);
  EXPECT_EQ(CompareW(u"\u0100-", u"\u0100"), kCstrGreaterThan);
}

// Merge sort that stays in bounds whatever the comparison answers.
void MergeSort(std::vector<std::string>& v, uint32_t flags) {
  std::vector<std::string> tmp(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, v.size());
      const size_t hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        tmp[k++] = Compare(v[j], v[i], flags) == kCstrLessThan ? v[j++] : v[i++];
      }
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    v.swap(tmp);
  }
}

std::vector<std::string> RandomStrings(size_t count, uint32_t seed) {
  // Characters that tie on some level, plus any byte now and then.
  static const std::string kAlphabet =
      "aAeEsSoOcC1/4 -'!."
      "\xE1\xC1\xE0\xE9\xC9\xEA\xDF\x9A\x8A\xF4\xD4\xE6\xC6\x9C\x8C\xB9\xBC\xAD\xA0\x01\xFE\xDE"
      "\xB5\xF8\xD8";
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string s(rng() % 7, '\0');
    for (char& c : s) {
      c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : kAlphabet[rng() % kAlphabet.size()];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// After sorting, every earlier string must compare not greater than every
// later one, both ways round, and equality must mean identity (or, ignoring
// case, equality after folding case): together a total order on the sample.
TEST(Collation, IsATotalOrderOverRandomStrings) {
  for (uint32_t flags : {0u, kNormIgnoreCase}) {
    std::vector<std::string> v = RandomStrings(2000, 20240611 + flags);
    MergeSort(v, flags);
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(Compare(v[i], v[i], flags), kCstrEqual);
      for (size_t j = i + 1; j < v.size(); ++j) {
        const int r = Compare(v[i], v[j], flags);
        const bool same = flags == 0 ? v[i] == v[j] : FoldCase(v[i]) == FoldCase(v[j]);
        ASSERT_EQ(r, same ? kCstrEqual : kCstrLessThan)
            << "flags " << flags << " at " << i << ", " << j;
        ASSERT_EQ(Compare(v[j], v[i], flags), Mirror(r)) << i << ", " << j;
      }
    }
  }
}

TEST(Collation, Utf16FormAgreesWithTheAnsiForm) {
  const std::vector<std::string> v = RandomStrings(600, 7);
  for (uint32_t flags : {0u, kNormIgnoreCase}) {
    for (size_t i = 0; i < v.size(); ++i) {
      for (size_t j = i % 3; j < v.size(); j += 3) {
        ASSERT_EQ(CompareW(Widen(v[i]), Widen(v[j]), flags), Compare(v[i], v[j], flags))
            << i << ", " << j;
      }
    }
  }
}

}  // namespace
