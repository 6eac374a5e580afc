// The 0x80-0x9F row of Windows-1252 is the only part that is not the
// identity; the reverse direction searches that row.
#include "platform/ansi_utf16.h"

namespace platform {
namespace {

constexpr char16_t kRow80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsHighSurrogate(char16_t w) { return w >= 0xD800 && w <= 0xDBFF; }
bool IsLowSurrogate(char16_t w) { return w >= 0xDC00 && w <= 0xDFFF; }

}  // namespace

char16_t AnsiCharToWide(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kRow80[c - 0x80];
  return static_cast<char16_t>(c);
}

char WideCharToAnsi(char16_t w) {
  if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return static_cast<char>(w);
  for (int i = 0; i < 32; ++i) {
    if (kRow80[i] == w) return static_cast<char>(0x80 + i);
  }
  return '?';
}

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(AnsiCharToWide(static_cast<unsigned char>(c)));
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t w = text[i];
    if (IsHighSurrogate(w) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;  // one character, not in the code page
      out.push_back('?');
      continue;
    }
    out.push_back(WideCharToAnsi(w));
  }
  return out;
}

}  // namespace platform
