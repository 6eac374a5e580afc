// Code pages: the character tables and the conversions built on them.
//
// The tables below are the public definitions of Windows-1252, OEM 437 and
// OEM 850 (the byte -> Unicode direction; the lower halves are ASCII plus the
// C0 controls, which map to themselves as the Windows tables do) and one
// best-fit table that names, for a character without an exact equivalent in
// the target page, the substitutes to try in order. The byte -> byte tables
// that the conversions look up are derived from these at compile time.
#include "platform/code_pages.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"

namespace platform {
namespace {

// Windows-1252 0x80..0x9F (0xA0..0xFF equal ISO 8859-1, 0x00..0x7F ASCII).
// The undefined bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D map to U+0081.. as on
// Windows.
constexpr std::array<char16_t, 32> kAnsiC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

// OEM 437 (United States) 0x80..0xFF.
constexpr std::array<char16_t, 128> kOem437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// OEM 850 (Multilingual Latin 1) 0x80..0xFF.
constexpr std::array<char16_t, 128> kOem850High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Best fits: for a character that the target page lacks, the substitutes to
// try in order (0 = none); the first one that the target page holds exactly
// wins, and when none does the result is '?'. Sorted by |from|. The entries
// from U+0131 on serve OEM -> ANSI (the characters of the OEM pages without
// an ANSI equivalent); those below, and the typographic ones of the
// Windows-1252 C1 range, serve ANSI -> OEM.
struct BestFit {
  char16_t from;
  char16_t to[2];
};

constexpr char16_t kBrokenBar = 0x00A6;

constexpr BestFit kBestFits[] = {
    {0x00A6, {'|', 0}},     // broken bar
    {0x00A8, {'"', 0}},     // diaeresis
    {0x00A9, {'c', 0}},     // copyright sign
    {0x00AD, {'-', 0}},     // soft hyphen
    {0x00AE, {'r', 0}},     // registered sign
    {0x00AF, {'-', 0}},     // macron
    {0x00B3, {'3', 0}},     // superscript three
    {0x00B4, {'\'', 0}},    // acute accent
    {0x00B8, {',', 0}},     // cedilla
    {0x00B9, {'1', 0}},     // superscript one
    {0x00C0, {'A', 0}},     // A grave
    {0x00C1, {'A', 0}},     // A acute
    {0x00C2, {'A', 0}},     // A circumflex
    {0x00C3, {'A', 0}},     // A tilde
    {0x00C8, {'E', 0}},     // E grave
    {0x00CA, {'E', 0}},     // E circumflex
    {0x00CB, {'E', 0}},     // E diaeresis
    {0x00CC, {'I', 0}},     // I grave
    {0x00CD, {'I', 0}},     // I acute
    {0x00CE, {'I', 0}},     // I circumflex
    {0x00CF, {'I', 0}},     // I diaeresis
    {0x00D0, {'D', 0}},     // Eth
    {0x00D2, {'O', 0}},     // O grave
    {0x00D3, {'O', 0}},     // O acute
    {0x00D4, {'O', 0}},     // O circumflex
    {0x00D5, {'O', 0}},     // O tilde
    {0x00D7, {'x', 0}},     // multiplication sign
    {0x00D8, {'O', 0}},     // O stroke
    {0x00D9, {'U', 0}},     // U grave
    {0x00DA, {'U', 0}},     // U acute
    {0x00DB, {'U', 0}},     // U circumflex
    {0x00DD, {'Y', 0}},     // Y acute
    {0x00E3, {'a', 0}},     // a tilde
    {0x00F0, {'d', 0}},     // eth
    {0x00F5, {'o', 0}},     // o tilde
    {0x00F8, {'o', 0}},     // o stroke
    {0x00FD, {'y', 0}},     // y acute
    {0x0131, {'i', 0}},     // dotless i
    {0x0152, {'O', 0}},     // ligature OE
    {0x0153, {'o', 0}},     // ligature oe
    {0x0160, {'S', 0}},     // S caron
    {0x0161, {'s', 0}},     // s caron
    {0x0178, {'Y', 0}},     // Y diaeresis
    {0x017D, {'Z', 0}},     // Z caron
    {0x017E, {'z', 0}},     // z caron
    {0x02C6, {'^', 0}},     // modifier circumflex
    {0x02DC, {'~', 0}},     // small tilde
    {0x0393, {'G', 0}},     // Gamma
    {0x0398, {'T', 0}},     // Theta
    {0x03A3, {'S', 0}},     // Sigma
    {0x03A6, {'F', 0}},     // Phi
    {0x03A9, {'O', 0}},     // Omega
    {0x03B1, {'a', 0}},     // alpha
    {0x03B4, {'d', 0}},     // delta
    {0x03B5, {'e', 0}},     // epsilon
    {0x03C0, {'p', 0}},     // pi
    {0x03C3, {'s', 0}},     // sigma
    {0x03C4, {'t', 0}},     // tau
    {0x03C6, {'f', 0}},     // phi
    {0x2013, {'-', 0}},     // en dash
    {0x2014, {'-', 0}},     // em dash
    {0x2017, {'=', 0}},     // double low line
    {0x2018, {'\'', 0}},    // left single quotation mark
    {0x2019, {'\'', 0}},    // right single quotation mark
    {0x201A, {',', 0}},     // single low-9 quotation mark
    {0x201C, {'"', 0}},     // left double quotation mark
    {0x201D, {'"', 0}},     // right double quotation mark
    {0x201E, {'"', 0}},     // double low-9 quotation mark
    {0x2022, {0x2219, 0x00B7}},  // bullet: bullet operator, else middle dot
    {0x2026, {'.', 0}},     // horizontal ellipsis
    {0x2030, {'%', 0}},     // per mille sign
    {0x2039, {'<', 0}},     // single left angle quotation mark
    {0x203A, {'>', 0}},     // single right angle quotation mark
    {0x207F, {'n', 0}},     // superscript n
    {0x20A7, {'P', 0}},     // peseta sign
    {0x2122, {'T', 0}},     // trade mark sign
    {0x2219, {0x00B7, 0}},  // bullet operator
    {0x221A, {'v', 0}},     // square root
    {0x221E, {'8', 0}},     // infinity
    {0x2229, {'n', 0}},     // intersection
    {0x2248, {0x02DC, '~'}},  // almost equal to
    {0x2261, {'=', 0}},     // identical to
    {0x2264, {'=', 0}},     // less-than or equal to
    {0x2265, {'=', 0}},     // greater-than or equal to
    {0x2310, {0x00AC, 0}},  // reversed not sign
    {0x2320, {'(', 0}},     // top half integral
    {0x2321, {')', 0}},     // bottom half integral
    // Box drawing: horizontal lines and tees that open up or down -> '-';
    // vertical lines and tees that open left (and the double ones open
    // right) -> broken bar; corners and crossings -> '+'.
    {0x2500, {'-', 0}},        {0x2502, {kBrokenBar, 0}},
    {0x250C, {'+', 0}},        {0x2510, {'+', 0}},
    {0x2514, {'+', 0}},        {0x2518, {'+', 0}},
    {0x251C, {'+', 0}},        {0x2524, {kBrokenBar, 0}},
    {0x252C, {'-', 0}},        {0x2534, {'-', 0}},
    {0x253C, {'+', 0}},        {0x2550, {'-', 0}},
    {0x2551, {kBrokenBar, 0}}, {0x2552, {'+', 0}},
    {0x2553, {'+', 0}},        {0x2554, {'+', 0}},
    {0x2555, {'+', 0}},        {0x2556, {'+', 0}},
    {0x2557, {'+', 0}},        {0x2558, {'+', 0}},
    {0x2559, {'+', 0}},        {0x255A, {'+', 0}},
    {0x255B, {'+', 0}},        {0x255C, {'+', 0}},
    {0x255D, {'+', 0}},        {0x255E, {kBrokenBar, 0}},
    {0x255F, {kBrokenBar, 0}}, {0x2560, {kBrokenBar, 0}},
    {0x2561, {kBrokenBar, 0}}, {0x2562, {kBrokenBar, 0}},
    {0x2563, {kBrokenBar, 0}}, {0x2564, {'-', 0}},
    {0x2565, {'-', 0}},        {0x2566, {'-', 0}},
    {0x2567, {'-', 0}},        {0x2568, {'-', 0}},
    {0x2569, {'-', 0}},        {0x256A, {'+', 0}},
    {0x256B, {'+', 0}},        {0x256C, {'+', 0}},
    // Blocks and shades: the upper half block becomes the macron, the lower
    // half block the low line, every other block the broken bar.
    {0x2580, {0x00AF, 0}},     {0x2584, {'_', 0}},
    {0x2588, {kBrokenBar, 0}}, {0x258C, {kBrokenBar, 0}},
    {0x2590, {kBrokenBar, 0}}, {0x2591, {kBrokenBar, 0}},
    {0x2592, {kBrokenBar, 0}}, {0x2593, {kBrokenBar, 0}},
    {0x25A0, {kBrokenBar, 0}},  // black square
};

constexpr bool BestFitsSorted() {
  for (size_t i = 1; i < std::size(kBestFits); ++i) {
    if (kBestFits[i - 1].from >= kBestFits[i].from) return false;
  }
  return true;
}
static_assert(BestFitsSorted(), "kBestFits must be sorted by |from|");

constexpr const BestFit* FindBestFit(char16_t u) {
  size_t lo = 0;
  size_t hi = std::size(kBestFits);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kBestFits[mid].from < u) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < std::size(kBestFits) && kBestFits[lo].from == u ? &kBestFits[lo] : nullptr;
}

constexpr char16_t AnsiUnicode(unsigned char c) {
  return c >= 0x80 && c < 0xA0 ? kAnsiC1[c - 0x80] : static_cast<char16_t>(c);
}

// The Windows-1252 byte of |u|, or -1.
constexpr int ExactAnsi(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return u;
  for (size_t i = 0; i < kAnsiC1.size(); ++i) {
    if (kAnsiC1[i] == u) return static_cast<int>(0x80 + i);
  }
  return -1;
}

constexpr const std::array<char16_t, 128>& OemHigh(OemCodePage page) {
  return page == OemCodePage::k850 ? kOem850High : kOem437High;
}

constexpr char16_t OemUnicode(unsigned char c, OemCodePage page) {
  return c < 0x80 ? static_cast<char16_t>(c) : OemHigh(page)[c - 0x80];
}

// The OEM byte of |u| in |page|, or -1.
constexpr int ExactOem(char16_t u, OemCodePage page) {
  if (u < 0x80) return u;
  const auto& high = OemHigh(page);
  for (size_t i = 0; i < high.size(); ++i) {
    if (high[i] == u) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// |u| in the target page through |exact|: exact, else best fit, else '?'.
template <typename Exact>
constexpr uint8_t FitInto(char16_t u, Exact exact) {
  if (const int b = exact(u); b >= 0) return static_cast<uint8_t>(b);
  if (const BestFit* fit = FindBestFit(u)) {
    for (char16_t candidate : fit->to) {
      if (candidate == 0) break;
      if (const int b = exact(candidate); b >= 0) return static_cast<uint8_t>(b);
    }
  }
  return '?';
}

struct OemTables {
  std::array<uint8_t, 256> to_ansi{};
  std::array<uint8_t, 256> from_ansi{};
};

constexpr OemTables BuildOemTables(OemCodePage page) {
  OemTables t;
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    t.to_ansi[c] = FitInto(OemUnicode(byte, page), [](char16_t u) { return ExactAnsi(u); });
    t.from_ansi[c] =
        FitInto(AnsiUnicode(byte), [page](char16_t u) { return ExactOem(u, page); });
  }
  return t;
}

constexpr OemTables kTables437 = BuildOemTables(OemCodePage::k437);
constexpr OemTables kTables850 = BuildOemTables(OemCodePage::k850);

constexpr const OemTables& TablesFor(OemCodePage page) {
  return page == OemCodePage::k850 ? kTables850 : kTables437;
}

// A few fixed points, checked at compile time.
static_assert(kTables437.to_ansi[0xC4] == '-' && kTables437.to_ansi[0xB3] == 0xA6);
static_assert(kTables437.to_ansi[0xE0] == 'a' && kTables437.to_ansi[0x82] == 0xE9);
static_assert(kTables437.from_ansi[0xE9] == 0x82 && kTables850.from_ansi[0xC0] == 0xB7);

// Every byte through |table|; |src| and |dst| may be the same buffer (not
// otherwise overlapping). Eight look-ups make one word, stored at once: no
// branch depends on the bytes, so text with an accented letter every few
// words (a branch per letter that cannot be predicted) goes as fast as
// plain ASCII. The eight bytes are read before the word is written, so
// converting in place is safe.
void Translate(const std::array<uint8_t, 256>& table, const char* src, char* dst, size_t n) {
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  auto* out = reinterpret_cast<unsigned char*>(dst);
  const uint8_t* map = table.data();
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const unsigned char* b = in + i;
    const uint64_t word = uint64_t{map[b[0]]} | uint64_t{map[b[1]]} << 8 |
                          uint64_t{map[b[2]]} << 16 | uint64_t{map[b[3]]} << 24 |
                          uint64_t{map[b[4]]} << 32 | uint64_t{map[b[5]]} << 40 |
                          uint64_t{map[b[6]]} << 48 | uint64_t{map[b[7]]} << 56;
    StoreU64LE(out + i, word);
  }
  for (; i < n; ++i) out[i] = map[in[i]];
}

size_t TranslateZ(const std::array<uint8_t, 256>& table, const char* src, char* dst) {
  const size_t len = std::strlen(src);
  Translate(table, src, dst, len + 1);  // table[0] == 0 keeps the terminator
  return len;
}

// 0 = not yet read from the environment; else the code page number.
std::atomic<int> g_oem_page{0};

}  // namespace

OemCodePage ParseOemCodePage(const char* value) {
  if (value == nullptr) return OemCodePage::k437;
  while (*value == ' ' || *value == '\t') ++value;
  size_t len = std::strlen(value);
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t')) --len;
  if (len == 3 && std::memcmp(value, "850", 3) == 0) return OemCodePage::k850;
  return OemCodePage::k437;
}

OemCodePage CurrentOemCodePage() {
  int page = g_oem_page.load(std::memory_order_acquire);
  if (page == 0) {
    page = static_cast<int>(ParseOemCodePage(std::getenv("QB_OEM_CODEPAGE")));
    int expected = 0;
    // An override installed meanwhile wins over the environment.
    if (!g_oem_page.compare_exchange_strong(expected, page, std::memory_order_acq_rel)) {
      page = expected;
    }
  }
  return static_cast<OemCodePage>(page);
}

void SetOemCodePageForTesting(std::optional<OemCodePage> page) {
  g_oem_page.store(page ? static_cast<int>(*page) : 0, std::memory_order_release);
}

char16_t AnsiCharToWide(unsigned char c) { return AnsiUnicode(c); }

bool WideCharToAnsiExact(char16_t u, unsigned char* out) {
  const int b = ExactAnsi(u);
  if (b < 0) return false;
  *out = static_cast<unsigned char>(b);
  return true;
}

char WideCharToAnsi(char16_t u) {
  const int b = ExactAnsi(u);
  return b < 0 ? '?' : static_cast<char>(b);
}

char16_t OemCharToWide(unsigned char c, OemCodePage page) { return OemUnicode(c, page); }

unsigned char OemCharToAnsi(unsigned char c, OemCodePage page) {
  return TablesFor(page).to_ansi[c];
}

unsigned char AnsiCharToOem(unsigned char c, OemCodePage page) {
  return TablesFor(page).from_ansi[c];
}

void OemToAnsiBuff(const char* src, char* dst, size_t n) {
  OemToAnsiBuff(src, dst, n, CurrentOemCodePage());
}

void OemToAnsiBuff(const char* src, char* dst, size_t n, OemCodePage page) {
  Translate(TablesFor(page).to_ansi, src, dst, n);
}

void AnsiToOemBuff(const char* src, char* dst, size_t n) {
  AnsiToOemBuff(src, dst, n, CurrentOemCodePage());
}

void AnsiToOemBuff(const char* src, char* dst, size_t n, OemCodePage page) {
  Translate(TablesFor(page).from_ansi, src, dst, n);
}

size_t OemToAnsi(const char* src, char* dst) { return OemToAnsi(src, dst, CurrentOemCodePage()); }

size_t OemToAnsi(const char* src, char* dst, OemCodePage page) {
  return TranslateZ(TablesFor(page).to_ansi, src, dst);
}

size_t AnsiToOem(const char* src, char* dst) { return AnsiToOem(src, dst, CurrentOemCodePage()); }

size_t AnsiToOem(const char* src, char* dst, OemCodePage page) {
  return TranslateZ(TablesFor(page).from_ansi, src, dst);
}

size_t AnsiToWide(const char* src, size_t n, char16_t* dst) {
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) dst[i] = AnsiUnicode(in[i]);
  return n;
}

size_t WideToAnsi(const char16_t* src, size_t n, char* dst, bool* used_default) {
  bool substituted = false;
  for (size_t i = 0; i < n; ++i) {
    int b = ExactAnsi(src[i]);
    if (b < 0) {
      b = '?';
      substituted = true;
    }
    dst[i] = static_cast<char>(b);
  }
  if (used_default != nullptr) *used_default = substituted;
  return n;
}

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  AnsiToWide(text.data(), text.size(), out.data());
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t w = text[i];
    if (w >= 0xD800 && w <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;  // one character, not in the code page
      out.push_back('?');
      continue;
    }
    out.push_back(WideCharToAnsi(w));
  }
  return out;
}

std::string AnsiToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const char16_t u = AnsiCharToWide(static_cast<unsigned char>(c));
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    char32_t code = 0;
    size_t length = 0;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead < 0xE0 && continuation(i + 1)) {
      code = (lead & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
      length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
      code = (lead & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
      length = code >= 0x800 ? 3 : 0;  // an overlong form is no character
    } else if (lead >= 0xF0 && lead < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      out.push_back('?');  // outside the code page's plane
      i += 4;
      continue;
    }
    if (length == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    char c = '?';
    if (code < 0x10000 && (code < 0xD800 || code > 0xDFFF)) {
      const char16_t unit = static_cast<char16_t>(code);
      WideToAnsi(&unit, 1, &c);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace platform
