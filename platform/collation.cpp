// Collation: the weight tables and the level-by-level comparison.
//
// Every Windows-1252 byte is exactly one of: a base character with a primary
// weight of its own (control, white space, symbol, digit, lower-case letter,
// thorn, micro), a variant that spells one to three base characters with a
// diacritic mark and a case (upper-case letters, accented letters,
// ligatures, superscripts, fractions, the no-break space), or a special
// (hyphen, soft hyphen, apostrophe) with no primary weight. A compile-time
// check proves that classification complete and unique.
//
// Why the order is total: every level compares a sequence derived from the
// string, lexicographically, and the last level (without kNormIgnoreCase)
// compares the code units themselves, so the whole is the lexicographic
// order of one key per string.
#include "platform/collation.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform/code_pages.h"

namespace platform {
namespace {

// Secondary weights, lowest first.
enum Mark : uint8_t {
  kPlain = 0,
  kAcute,
  kGrave,
  kCircumflex,
  kDiaeresis,
  kTilde,
  kRing,
  kCedilla,
  kStroke,
  kCaron,
  kHook,
  kOrdinal,
  kSuperscript,
  kFraction,
  kLigature,
  kSharp,
  kNoBreak,
};

// Control characters (and the bytes Windows-1252 leaves undefined): lowest,
// in byte order.
constexpr bool IsControl(int c) {
  return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x81 || c == 0x8D ||
         c == 0x8F || c == 0x90 || c == 0x9D;
}

constexpr uint8_t kWhiteSpace[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, ' '};

// Punctuation and symbols, lowest first.
constexpr uint8_t kSymbols[] = {
    '_',  0x96, 0x97,                                    // low line, en/em dash
    ',',  ';',  ':',  '!',  0xA1, '?',  0xBF, '.',  0x85, 0xB7,  // marks
    0x91, 0x92, 0x82, 0x8B, 0x9B,                        // single quotes
    '"',  0x93, 0x94, 0x84, 0xAB, 0xBB,                  // double quotes
    '(',  ')',  '[',  ']',  '{',  '}',                   // brackets
    '@',  '*',  '/',  '\\', '&',  '#',  '%',  0x89, 0x86, 0x87, 0x95,
    '`',  0xB4, '^',  0x88, 0xA8, '~',  0x98, 0xB8, 0xAF,  // accents alone
    0xB0, 0xA7, 0xB6, 0xA9, 0xAE, 0x99,                  // degree .. trade mark
    '|',  0xA6,                                          // bars
    '+',  0xB1, 0xF7, 0xD7, '<',  '=',  '>',  0xAC,      // mathematics
    0xA4, 0xA2, '$',  0xA3, 0xA5, 0x80,                  // currency
};

// Base characters after the letters a..z.
constexpr uint8_t kThorn = 0xFE;
constexpr uint8_t kMicro = 0xB5;

// Hyphen, soft hyphen, apostrophe: their weights on level 4.
struct Special {
  uint8_t byte;
  uint8_t weight;
};
constexpr Special kSpecials[] = {{'\'', 1}, {'-', 2}, {0xAD, 3}};

// Non-ASCII variants (upper-case ASCII letters are added by rule).
struct Variant {
  uint8_t byte;
  uint8_t base[3];  // base characters, 0-padded
  Mark mark;
  bool upper;
};

constexpr Variant kVariants[] = {
    {0x83, {'f'}, kHook, false},           // f hook
    {0x8A, {'s'}, kCaron, true},           // S caron
    {0x8C, {'o', 'e'}, kLigature, true},   // OE
    {0x8E, {'z'}, kCaron, true},           // Z caron
    {0x9A, {'s'}, kCaron, false},          // s caron
    {0x9C, {'o', 'e'}, kLigature, false},  // oe
    {0x9E, {'z'}, kCaron, false},          // z caron
    {0x9F, {'y'}, kDiaeresis, true},       // Y diaeresis
    {0xA0, {' '}, kNoBreak, false},        // no-break space
    {0xAA, {'a'}, kOrdinal, false},        // feminine ordinal
    {0xB2, {'2'}, kSuperscript, false},
    {0xB3, {'3'}, kSuperscript, false},
    {0xB9, {'1'}, kSuperscript, false},
    {0xBA, {'o'}, kOrdinal, false},  // masculine ordinal
    {0xBC, {'1', '/', '4'}, kFraction, false},
    {0xBD, {'1', '/', '2'}, kFraction, false},
    {0xBE, {'3', '/', '4'}, kFraction, false},
    {0xC0, {'a'}, kGrave, true},
    {0xC1, {'a'}, kAcute, true},
    {0xC2, {'a'}, kCircumflex, true},
    {0xC3, {'a'}, kTilde, true},
    {0xC4, {'a'}, kDiaeresis, true},
    {0xC5, {'a'}, kRing, true},
    {0xC6, {'a', 'e'}, kLigature, true},
    {0xC7, {'c'}, kCedilla, true},
    {0xC8, {'e'}, kGrave, true},
    {0xC9, {'e'}, kAcute, true},
    {0xCA, {'e'}, kCircumflex, true},
    {0xCB, {'e'}, kDiaeresis, true},
    {0xCC, {'i'}, kGrave, true},
    {0xCD, {'i'}, kAcute, true},
    {0xCE, {'i'}, kCircumflex, true},
    {0xCF, {'i'}, kDiaeresis, true},
    {0xD0, {'d'}, kStroke, true},  // Eth
    {0xD1, {'n'}, kTilde, true},
    {0xD2, {'o'}, kGrave, true},
    {0xD3, {'o'}, kAcute, true},
    {0xD4, {'o'}, kCircumflex, true},
    {0xD5, {'o'}, kTilde, true},
    {0xD6, {'o'}, kDiaeresis, true},
    {0xD8, {'o'}, kStroke, true},
    {0xD9, {'u'}, kGrave, true},
    {0xDA, {'u'}, kAcute, true},
    {0xDB, {'u'}, kCircumflex, true},
    {0xDC, {'u'}, kDiaeresis, true},
    {0xDD, {'y'}, kAcute, true},
    {0xDE, {kThorn}, kPlain, true},  // Thorn
    {0xDF, {'s', 's'}, kSharp, false},
    {0xE0, {'a'}, kGrave, false},
    {0xE1, {'a'}, kAcute, false},
    {0xE2, {'a'}, kCircumflex, false},
    {0xE3, {'a'}, kTilde, false},
    {0xE4, {'a'}, kDiaeresis, false},
    {0xE5, {'a'}, kRing, false},
    {0xE6, {'a', 'e'}, kLigature, false},
    {0xE7, {'c'}, kCedilla, false},
    {0xE8, {'e'}, kGrave, false},
    {0xE9, {'e'}, kAcute, false},
    {0xEA, {'e'}, kCircumflex, false},
    {0xEB, {'e'}, kDiaeresis, false},
    {0xEC, {'i'}, kGrave, false},
    {0xED, {'i'}, kAcute, false},
    {0xEE, {'i'}, kCircumflex, false},
    {0xEF, {'i'}, kDiaeresis, false},
    {0xF0, {'d'}, kStroke, false},  // eth
    {0xF1, {'n'}, kTilde, false},
    {0xF2, {'o'}, kGrave, false},
    {0xF3, {'o'}, kAcute, false},
    {0xF4, {'o'}, kCircumflex, false},
    {0xF5, {'o'}, kTilde, false},
    {0xF6, {'o'}, kDiaeresis, false},
    {0xF8, {'o'}, kStroke, false},
    {0xF9, {'u'}, kGrave, false},
    {0xFA, {'u'}, kAcute, false},
    {0xFB, {'u'}, kCircumflex, false},
    {0xFC, {'u'}, kDiaeresis, false},
    {0xFD, {'y'}, kAcute, false},
    {0xFF, {'y'}, kDiaeresis, false},
};

struct Element {
  uint16_t primary;
  uint8_t secondary;
  uint8_t upper;
};

struct ByteWeights {
  uint8_t count;    // primary elements (0 for a special)
  uint8_t special;  // level-4 weight of a special, else 0
  Element e[3];
};

struct Weights {
  std::array<ByteWeights, 256> bytes{};
  bool valid = false;  // every byte classified exactly once
  uint16_t top = 0;    // highest primary weight in use
};

constexpr Weights BuildWeights() {
  Weights w;
  std::array<uint16_t, 256> base_primary{};  // 0 = not a base character
  std::array<int, 256> seen{};
  uint16_t next = 1;
  auto add_base = [&](int c) {
    base_primary[c] = next++;
    w.bytes[c] = ByteWeights{1, 0, {{base_primary[c], kPlain, 0}, {}, {}}};
    ++seen[c];
  };
  for (int c = 0; c < 256; ++c) {
    if (IsControl(c)) add_base(c);
  }
  for (uint8_t c : kWhiteSpace) add_base(c);
  for (uint8_t c : kSymbols) add_base(c);
  for (int c = '0'; c <= '9'; ++c) add_base(c);
  for (int c = 'a'; c <= 'z'; ++c) add_base(c);
  add_base(kThorn);
  add_base(kMicro);
  for (const Special& s : kSpecials) {
    w.bytes[s.byte] = ByteWeights{0, s.weight, {}};
    ++seen[s.byte];
  }
  auto add_variant = [&](uint8_t byte, const uint8_t* base, Mark mark, bool upper) {
    ByteWeights b{0, 0, {}};
    for (int i = 0; i < 3 && base[i] != 0; ++i) {
      if (base_primary[base[i]] == 0) return false;
      b.e[b.count++] = Element{base_primary[base[i]], mark, static_cast<uint8_t>(upper)};
    }
    w.bytes[byte] = b;
    ++seen[byte];
    return b.count > 0;
  };
  bool ok = true;
  for (int c = 'A'; c <= 'Z'; ++c) {
    const uint8_t base[3] = {static_cast<uint8_t>(c - 'A' + 'a'), 0, 0};
    ok = add_variant(static_cast<uint8_t>(c), base, kPlain, true) && ok;
  }
  for (const Variant& v : kVariants) ok = add_variant(v.byte, v.base, v.mark, v.upper) && ok;
  for (int c = 0; c < 256; ++c) ok = ok && seen[c] == 1;
  w.valid = ok;
  w.top = static_cast<uint16_t>(next - 1);
  return w;
}

constexpr Weights kWeights = BuildWeights();
static_assert(kWeights.valid, "every Windows-1252 byte needs exactly one collation entry");

// Characters outside Windows-1252 (UTF-16 form only) sort after every
// Windows-1252 primary, by code unit.
constexpr uint32_t kForeignBase = 0x100;
static_assert(kWeights.top < kForeignBase);

// A character reduced to the collation's view: its Windows-1252 byte
// (0..255), or kForeignBase + the UTF-16 unit for any other character.
inline uint32_t CodeOf(char c) { return static_cast<unsigned char>(c); }

inline uint32_t CodeOf(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return u;
  unsigned char b = 0;
  return WideCharToAnsiExact(u, &b) ? b : kForeignBase + u;
}

struct Elem32 {
  uint32_t primary;
  uint8_t secondary;
  uint8_t upper;
};

// Walks the primary elements of a string, skipping the specials.
template <typename Unit>
class ElementCursor {
 public:
  ElementCursor(const Unit* s, size_t n) : s_(s), n_(n) {}

  bool Next(Elem32* out) {
    while (i_ < n_) {
      const uint32_t code = CodeOf(s_[i_]);
      if (code >= kForeignBase) {
        ++i_;
        *out = Elem32{code, kPlain, 0};
        return true;
      }
      const ByteWeights& b = kWeights.bytes[code];
      if (k_ < b.count) {
        const Element& e = b.e[k_++];
        *out = Elem32{e.primary, e.secondary, e.upper};
        return true;
      }
      ++i_;
      k_ = 0;
    }
    return false;
  }

 private:
  const Unit* s_;
  size_t n_;
  size_t i_ = 0;
  uint8_t k_ = 0;
};

// Walks the specials of a string with their positions (the number of
// primary elements in front of each).
template <typename Unit>
class SpecialCursor {
 public:
  SpecialCursor(const Unit* s, size_t n) : s_(s), n_(n) {}

  bool Next(uint32_t* position, uint8_t* weight) {
    while (i_ < n_) {
      const uint32_t code = CodeOf(s_[i_++]);
      if (code >= kForeignBase) {
        ++position_;
        continue;
      }
      const ByteWeights& b = kWeights.bytes[code];
      if (b.special != 0) {
        *position = position_;
        *weight = b.special;
        return true;
      }
      position_ += b.count;
    }
    return false;
  }

 private:
  const Unit* s_;
  size_t n_;
  size_t i_ = 0;
  uint32_t position_ = 0;
};

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// -1, 0 or 1.
template <typename Unit>
int Collate(bool ignore_case, const Unit* a, size_t na, const Unit* b, size_t nb) {
  // A common prefix of identical units adds the same elements, the same
  // specials (at the same positions) and the same units to both keys, so
  // every level may start behind it.
  size_t same = 0;
  const size_t shorter = na < nb ? na : nb;
  while (same < shorter && a[same] == b[same]) ++same;
  a += same;
  b += same;
  na -= same;
  nb -= same;
  if (na == 0 || nb == 0) return Sign(na, nb);
  // Level 1.
  {
    ElementCursor<Unit> ca(a, na), cb(b, nb);
    Elem32 ea{}, eb{};
    for (;;) {
      const bool ha = ca.Next(&ea);
      const bool hb = cb.Next(&eb);
      if (!ha || !hb) {
        if (ha != hb) return ha ? 1 : -1;
        break;
      }
      if (ea.primary != eb.primary) return Sign(ea.primary, eb.primary);
    }
  }
  // Levels 2 and 3 in one pass: the first accent difference wins, else the
  // first case difference. Both strings have the same number of elements.
  {
    ElementCursor<Unit> ca(a, na), cb(b, nb);
    Elem32 ea{}, eb{};
    int case_result = 0;
    while (ca.Next(&ea) && cb.Next(&eb)) {
      if (ea.secondary != eb.secondary) return Sign(ea.secondary, eb.secondary);
      if (case_result == 0 && !ignore_case) case_result = Sign(ea.upper, eb.upper);
    }
    if (case_result != 0) return case_result;
  }
  // Level 4.
  {
    SpecialCursor<Unit> ca(a, na), cb(b, nb);
    uint32_t pa = 0, pb = 0;
    uint8_t wa = 0, wb = 0;
    for (;;) {
      const bool ha = ca.Next(&pa, &wa);
      const bool hb = cb.Next(&pb, &wb);
      if (!ha || !hb) {
        if (ha != hb) return ha ? 1 : -1;
        break;
      }
      if (pa != pb) return Sign(pa, pb);
      if (wa != wb) return Sign(wa, wb);
    }
  }
  if (ignore_case) return 0;
  // Level 5.
  const size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = CodeOf(a[i]);
    const uint32_t y = CodeOf(b[i]);
    if (x != y) return Sign(x, y);
  }
  return Sign(na, nb);
}

template <typename Unit>
size_t LengthOf(const Unit* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

template <typename Unit>
int CompareString(uint32_t flags, const Unit* s1, int n1, const Unit* s2, int n2) {
  if ((flags & ~kNormIgnoreCase) != 0 || n1 < -1 || n2 < -1) return 0;
  if ((s1 == nullptr && n1 != 0) || (s2 == nullptr && n2 != 0)) return 0;
  const size_t len1 = n1 == -1 ? LengthOf(s1) : static_cast<size_t>(n1);
  const size_t len2 = n2 == -1 ? LengthOf(s2) : static_cast<size_t>(n2);
  return 2 + Collate((flags & kNormIgnoreCase) != 0, s1, len1, s2, len2);
}

}  // namespace

int CompareStringA(uint32_t flags, const char* s1, int n1, const char* s2, int n2) {
  return CompareString(flags, s1, n1, s2, n2);
}

int CompareStringW(uint32_t flags, const char16_t* s1, int n1, const char16_t* s2, int n2) {
  return CompareString(flags, s1, n1, s2, n2);
}

}  // namespace platform
