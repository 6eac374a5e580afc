// The BDE layer's support routines and its two process-wide result codes.
//
// qbLastErrorCode is the last non-zero result code that any handle object
// stored (handle_objects.h: TBapiListItem::SetError), or that the base cursor
// noted with qbNoteResultCode; the session's error information reports it.
// The native error code is set only by qbSetNativeError. Both are 0xFFFF (-1
// as a 16-bit value) until something sets them. They belong to the one thread
// that calls the client and have no lock.
//
// Short strings are std::string values of ANSI bytes. Paths: '/' and '\' both
// end a folder part on this system.
#ifndef QB_CLIENT_BDE_SUPPORT_H_
#define QB_CLIENT_BDE_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/result_codes.h"

// The value of both codes before anything set them.
inline constexpr TqbResult kqbNoResultCode = 0xFFFF;

// The last non-zero result code stored by a handle object (see above).
TqbResult qbLastErrorCode();
// qbLastErrorCode := |code| (0 too); returns |code|.
TqbResult qbNoteResultCode(TqbResult code);
// The engine error code of qbSetNativeError.
TqbResult qbNativeErrorCode();
// Stores |code| as the engine error code; returns it.
TqbResult qbSetNativeError(TqbResult code);

// Appends |c| to the short string |s|; a string of 255 characters stays as
// it is (a short string never grows past its width).
void qbAppendChar(std::string& s, char c);
// |source| with '/' appended unless it ends in '/' or '\' (an empty source
// gives "/"). The caller checks the result against the field it fills.
std::string qbAddBackslash(std::string_view source);
// Fills |count| bytes at |buffer| with zeros.
void qbZeroFill(void* buffer, uint16_t count);
// True when the |count| bytes at |buffer| are all 0 (true for count 0).
bool qbIsAllZero(const void* buffer, uint16_t count);
// |s| without any occurrence of |c|.
std::string qbStripChar(std::string_view s, char c);
// True when |text| names a path: it holds ':', '\' or '/', or, with
// |dot_counts|, '.'. A nil text is no path.
bool qbIsPathName(const char* text, bool dot_counts);
bool qbIsPathName(std::string_view text, bool dot_counts);
// Ends the NUL-terminated |text| at the first |c| (nil text: nothing).
void qbCutAtChar(char* text, char c);

// The NUL-terminated text at |text|, read within |width| bytes (a field
// whose text fills it has no NUL).
inline std::string_view qbTextWithin(const char* text, size_t width) {
  return std::string_view(text, strnlen(text, width));
}
// True when |a| and |b| are equal with a-z taken as A-Z and nothing else
// folded (whole texts).
bool qbSameTextNoCase(std::string_view a, std::string_view b);

// Copies |text| into the fixed text field |field| of a record: at most
// kWidth - 1 characters, then a NUL.
//   qbPutText(desc.szName, name);
template <size_t kWidth>
void qbPutText(char (&field)[kWidth], std::string_view text) {
  static_assert(kWidth > 0);
  const size_t n = text.size() < kWidth - 1 ? text.size() : kWidth - 1;
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

#endif  // QB_CLIENT_BDE_SUPPORT_H_
