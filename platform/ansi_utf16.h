// Windows-1252 <-> UTF-16, the ANSI code page of the engine.
//
// The engine keeps text as Windows-1252 bytes; string tables store UTF-16.
// These conversions follow the Windows code page: bytes 0x00-0x7F and
// 0xA0-0xFF are the code points of the same number, the 27 defined bytes of
// 0x80-0x9F are their typographic characters (0x80 the euro sign, 0x93 the
// left double quotation mark, ...), and the five undefined bytes 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D stand for the control code points of the same number.
// A UTF-16 character that the code page lacks becomes '?' (a surrogate pair,
// one character, becomes one '?'). One byte per character in both
// directions except for surrogate pairs; no locale is consulted.
#ifndef QB_PLATFORM_ANSI_UTF16_H_
#define QB_PLATFORM_ANSI_UTF16_H_

#include <string>
#include <string_view>

namespace platform {

// The UTF-16 code unit of the ANSI byte |c|.
char16_t AnsiCharToWide(unsigned char c);

// The ANSI byte of |w|, or '?' when the code page has no such character.
char WideCharToAnsi(char16_t w);

// |text| (ANSI bytes) as UTF-16, one unit per byte.
std::u16string AnsiToWide(std::string_view text);

// |text| (UTF-16) as ANSI bytes; a character without an ANSI equivalent
// becomes '?', a surrogate pair one '?'.
std::string WideToAnsi(std::u16string_view text);

}  // namespace platform

#endif  // QB_PLATFORM_ANSI_UTF16_H_
