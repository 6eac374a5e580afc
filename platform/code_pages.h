// Code pages: the engine's conversions between the ANSI code page
// (Windows-1252), the OEM code page (437 or 850) and UTF-16.
//
// Inside the engine text is bytes in Windows-1252. Older table files hold
// text in the machine's OEM code page, which the engine and the client turn
// into ANSI (and back) through this module, and a few fields and the string
// tables hold UTF-16. Every conversion here is a fixed table lookup of our
// own: it never depends on the process locale, allocates nothing and is safe
// to call from any thread.
//
// Promises:
//  - Windows-1252 <-> UTF-16 is one byte per UTF-16 unit. The five bytes that
//    Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to
//    U+0081.. as Windows does, so every byte survives a round trip. A UTF-16
//    unit without an exact Windows-1252 equivalent becomes '?'.
//  - OEM -> ANSI gives, per byte, the exact ANSI equivalent of the OEM
//    character, else its best fit (box drawing to '+', '-' or the broken bar,
//    Greek letters to the nearest Latin letter, ...), else '?'; it equals the
//    Windows OemToCharBuffA result for both OEM pages.
//  - ANSI -> OEM gives the exact OEM equivalent, else a best fit (an accented
//    letter the OEM page lacks becomes its base letter, typographic quotes
//    become ASCII ones, ...), else '?'. Every OEM byte whose character has an
//    exact ANSI equivalent comes back unchanged from OEM -> ANSI -> OEM.
//  - The OEM code page is the machine's setting: environment variable
//    QB_OEM_CODEPAGE, "437" or "850"; unset or anything else means 437.
#ifndef QB_PLATFORM_CODE_PAGES_H_
#define QB_PLATFORM_CODE_PAGES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The OEM code pages the engine knows.
enum class OemCodePage : uint16_t { k437 = 437, k850 = 850 };

// Parses a QB_OEM_CODEPAGE value: "437" or "850" (surrounding blanks
// allowed); nullptr, empty or anything else gives 437.
OemCodePage ParseOemCodePage(const char* value);

// The machine's OEM code page: the override installed by
// SetOemCodePageForTesting, else QB_OEM_CODEPAGE as read on first use.
OemCodePage CurrentOemCodePage();

// Installs |page| as the machine's OEM code page for every thread;
// std::nullopt drops the override and makes the next call re-read
// QB_OEM_CODEPAGE. For tests.
void SetOemCodePageForTesting(std::optional<OemCodePage> page);

// ---- Single characters --------------------------------------------------

// The UTF-16 unit of Windows-1252 byte |c| (never fails).
char16_t AnsiCharToWide(unsigned char c);

// The Windows-1252 byte of |u| when it has an exact equivalent: true and
// *out set; false (and *out untouched) otherwise.
bool WideCharToAnsiExact(char16_t u, unsigned char* out);

// The Windows-1252 byte of |u|, '?' when it has no exact equivalent.
char WideCharToAnsi(char16_t u);

// The Unicode character of OEM byte |c| in |page| (never fails; the C0
// controls and 0x7F map to themselves).
char16_t OemCharToWide(unsigned char c, OemCodePage page);

// OEM byte |c| of |page| converted to ANSI (exact, else best fit, else '?').
unsigned char OemCharToAnsi(unsigned char c, OemCodePage page);

// ANSI byte |c| converted to the OEM |page| (exact, else best fit, else '?').
unsigned char AnsiCharToOem(unsigned char c, OemCodePage page);

// ---- Buffers (OemToCharBuffA / CharToOemBuffA) ---------------------------

// Converts |n| bytes at |src| from the OEM code page to ANSI into |dst|:
// exactly |n| bytes in and |n| out, zero bytes included. |src| and |dst| may
// be the same buffer; otherwise they must not overlap. n == 0 touches nothing
// (and the pointers may then be null). The first form uses the machine's OEM
// code page.
void OemToAnsiBuff(const char* src, char* dst, size_t n);
void OemToAnsiBuff(const char* src, char* dst, size_t n, OemCodePage page);

// The reverse of OemToAnsiBuff, with the same contract.
void AnsiToOemBuff(const char* src, char* dst, size_t n);
void AnsiToOemBuff(const char* src, char* dst, size_t n, OemCodePage page);

// ---- Zero-terminated strings (OemToCharA / CharToOemA) -------------------

// Converts the zero-terminated |src| up to and including its terminator into
// |dst|, which must have room for it. In place allowed. Returns the length
// without the terminator.
size_t OemToAnsi(const char* src, char* dst);
size_t OemToAnsi(const char* src, char* dst, OemCodePage page);
size_t AnsiToOem(const char* src, char* dst);
size_t AnsiToOem(const char* src, char* dst, OemCodePage page);

// ---- ANSI <-> UTF-16 (MultiByteToWideChar / WideCharToMultiByte) ---------

// Converts |n| Windows-1252 bytes at |src| into |n| UTF-16 units at |dst|
// (zero bytes included; no terminator is added). Returns n.
size_t AnsiToWide(const char* src, size_t n, char16_t* dst);

// Converts |n| UTF-16 units at |src| into |n| Windows-1252 bytes at |dst|
// (zero units included; no terminator is added); a unit without an exact
// equivalent (surrogate halves included) becomes '?'. When |used_default| is
// given it is set to whether any '?' was substituted. Returns n.
size_t WideToAnsi(const char16_t* src, size_t n, char* dst, bool* used_default = nullptr);

// Whole strings: one UTF-16 unit per byte; converting back, a surrogate pair
// (one character outside the code page) becomes a single '?'.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);

// ---- ANSI <-> UTF-8 (for a toolkit that draws and types UTF-8) -----------

// |text| (Windows-1252 bytes) as UTF-8: each byte becomes the UTF-8 form of
// its UTF-16 unit (one to three bytes); a 0 byte stays a 0 byte.
std::string AnsiToUtf8(std::string_view text);
// |text| (UTF-8, as a toolkit hands typed text back) as Windows-1252 bytes:
// each character becomes its byte, or '?' when the code page has none; a
// byte sequence that is not UTF-8 becomes one '?' per byte. The inverse of
// AnsiToUtf8.
std::string Utf8ToAnsi(std::string_view text);

}  // namespace platform

#endif  // QB_PLATFORM_CODE_PAGES_H_
