// The small routines that the whole engine shares: wrap-safe millisecond
// timers, three-way comparisons, minimum and maximum helpers, short-string
// helpers, file-name parts and joins, the file search with kind and attribute
// filters, bit sets, and the checks of names, extensions, block sizes and key
// lengths.
//
// Short strings are std::string values of at most 255 bytes (Windows-1252
// text). Routines that produce one of a stated width cut to that width, except
// where the result selects a file or a folder: there, input longer than its
// field is refused (an empty result, or False), because a cut name would
// select another file.
//
// File names use '/' as the separator; '\' found in a name (from a stored file
// or a request) counts as a separator too. Comparisons return 1 when the first
// value is greater, 0 when equal, -1 when smaller.
#ifndef QB_FOUNDATION_LOW_LEVEL_H_
#define QB_FOUNDATION_LOW_LEVEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_search.h"

// ---- Engine constants ------------------------------------------------------

inline constexpr const char* kqbDataFileExt = "QBD";
inline constexpr const char* kqbJournalExt = "QB$";
inline constexpr uint8_t kqbAllAttributes = 0x1F;
inline constexpr size_t kqbShortStrMax = 255;
inline constexpr size_t kqbNameMax = 31;         // table, field, index, alias, user names
inline constexpr size_t kqbDescriptionMax = 63;
inline constexpr size_t kqbExtensionMax = 3;
inline constexpr size_t kqbFolderPathMax = 219;
inline constexpr size_t kqbFileNameMax = 35;     // root of a composed file name, scan names

// ---- Timers ------------------------------------------------------------------

struct TqbTimerRec {
  uint32_t start = 0;
  uint32_t expiry = 0;
  uint8_t no_wrap = 0;        // 1 when expiry lies after start in unsigned order
  uint8_t never_expires = 0;
};

// Starts |timer| for |ms| milliseconds (clamped to 1..3600000); ms = -1 makes
// a timer that never expires (result False). Returns the no-wrap flag.
bool qbStartTimer(TqbTimerRec& timer, int32_t ms);
// The same from the tick |now| (read by the caller, who reads the clock once
// for several timers or stamps).
bool qbStartTimerAt(TqbTimerRec& timer, int32_t ms, uint32_t now);
// True once the timer's time has passed, also across the wrap of the 32-bit
// tick counter; never for a never-expiring timer.
bool qbTimerElapsed(const TqbTimerRec& timer);

// ---- Comparisons -------------------------------------------------------------

int qbCompareByte(uint8_t a, uint8_t b);
int qbCompareShortInt(int8_t a, int8_t b);
int qbCompareWord(uint16_t a, uint16_t b);
int qbCompareSmallInt(int16_t a, int16_t b);
int qbCompareCardinal(uint32_t a, uint32_t b);
int qbCompareLongInt(int32_t a, int32_t b);
// n bytes as unsigned bytes; the first difference decides; n = 0 gives 0.
int qbCompareMemory(const void* a, const void* b, size_t n);
// The first min(len a, len b, max) characters as unsigned bytes; when equal,
// the lengths (each capped at max) decide, the shorter being smaller.
int qbCompareShortString(std::string_view a, std::string_view b, size_t max = kqbShortStrMax);
// As qbCompareShortString with a-z taken as A-Z; nothing else is folded.
int qbCompareShortStringNoCase(std::string_view a, std::string_view b,
                               size_t max = kqbShortStrMax);

// ---- Minimum and maximum -------------------------------------------------------

uint32_t qbLargerCardinal(uint32_t a, uint32_t b);
int32_t qbLargerInt(int32_t a, int32_t b);
int32_t qbSmallerInt(int32_t a, int32_t b);
int32_t qbSmallerLongInt(int32_t a, int32_t b);
// lo when value <= lo, else the smaller of value and hi.
int32_t qbClampInt(int32_t value, int32_t lo, int32_t hi);
// c when ascending, else -c.
inline int qbSignByDirection(bool ascending, int c) {
  return ascending ? c : -c;
}
// a unless a is 0, else b.
int qbFirstNonZero(int a, int b);

// ---- Short strings and characters -----------------------------------------------

// Append in place; the result is clamped to 255 characters.
void qbShortStrAppend(std::string& s, std::string_view t);
void qbShortStrAppendChar(std::string& s, char c);
// Splits |s| at the first |separator|: before and after it (the separator is
// dropped); without a separator before = s and after is empty.
void qbSplitAtChar(std::string_view s, char separator, std::string& before, std::string& after);
// Copy with a-z upper-cased; no other character changes.
std::string qbShortStrUpper(std::string_view s);
// The characters of a zero-terminated text, at most 255 (or |max|).
std::string qbPCharToShortStr(const char* p);
std::string qbPCharToShortStrMax(const char* p, size_t max);
// Copies |s| and a 0 byte into |buffer| (which must hold s.size() + 1 bytes);
// a null buffer does nothing. Returns the buffer.
char* qbShortStrToPChar(char* buffer, std::string_view s);

// Wide characters (UTF-16 code units); conversions use the ANSI code page.
// Zero extension of an ANSI byte.
char16_t qbAnsiToWideChar(char c);
// Codes below 256 unchanged, others 0.
char qbWideToAnsiChar(char16_t w);
// n bytes of |s| (at most its length) converted into |buffer|, then a 0
// character; |buffer| holds n + 1 units.
void qbShortStrToWide(std::string_view s, char16_t* buffer, size_t n);
void qbPCharToWide(const char* p, char16_t* buffer, size_t n);
// n characters converted into at most n bytes of |buffer|, then a 0 byte.
void qbWideToPChar(const char16_t* w, char* buffer, size_t n);
// n characters converted to a short string of at most 255.
std::string qbWideToShortStr(const char16_t* w, size_t n);
// n characters and a 0 character.
void qbWideCopy(const char16_t* src, char16_t* dst, size_t n);

// ---- File names ----------------------------------------------------------------

// The characters behind the extension dot (the last '.' behind the last
// separator), at most 3; empty when there is no dot or it is the last
// character.
std::string qbFileExtPart(std::string_view name);
// The characters between the last separator and the extension dot. A root
// longer than 31 characters is refused: the result is empty (and so fails
// every name check) rather than another, cut name.
std::string qbFileRootPart(std::string_view name);
std::string qbBaseNamePart(std::string_view name);
// Everything in front of the last separator, without it; "/" when that
// separator is the first character; empty when there is none. Not cut: a
// folder that must fit 219 characters is checked with qbValidFolderPath.
std::string qbFileDirPart(std::string_view name);
// Replaces, removes or adds the extension (ext cut to 3): a non-empty ext
// replaces what follows the dot, an empty one removes the dot and what
// follows; a name without a dot gets "." + ext when both are non-empty.
std::string qbSetFileExt(std::string_view name, std::string_view ext);
// root + "." + ext; empty (refused) when root exceeds 35 or ext 3 characters.
std::string qbComposeFileName(std::string_view root, std::string_view ext);
// folder + "/" + name (no separator added when the folder ends with one; the
// name alone when the folder is empty).
std::string qbJoinPath(std::string_view folder, std::string_view name);
// The lexical absolute form of |name|.
std::string qbFullPathName(std::string_view name);
// The absolute path of the running program.
std::string qbProgramFileName();
// False when |path| holds a wildcard; else True for an existing folder.
bool qbIsExistingFolder(std::string_view path);
// False when |name| holds a wildcard; else True when a search with every
// attribute wanted finds it.
bool qbIsExistingFile(std::string_view name);

// ---- File search ---------------------------------------------------------------

inline constexpr uint8_t kqbKindFile = 0;
inline constexpr uint8_t kqbKindDirectory = 1;
inline constexpr uint8_t kqbKindVolume = 2;
inline constexpr uint8_t kqbWantFiles = 1;
inline constexpr uint8_t kqbWantDirectories = 2;
inline constexpr uint8_t kqbWantVolumes = 4;
inline constexpr uint8_t kqbAttrNone = 1;
inline constexpr uint8_t kqbAttrReadOnly = 2;
inline constexpr uint8_t kqbAttrHidden = 4;
inline constexpr uint8_t kqbAttrSystem = 8;
inline constexpr uint8_t kqbAttrArchive = 16;

struct TqbFileScanRec {
  uint16_t time = 0;  // last write, MS-DOS form, local time
  uint16_t date = 0;
  uint32_t size_low = 0;
  uint32_t size_high = 0;
  uint8_t kind = 0;        // kqbKind*
  uint8_t attributes = 0;  // kqbAttr*
  // The entry's name. Names longer than 35 characters are kept whole: a cut
  // name would name another file.
  std::string name;
  std::unique_ptr<platform::DirectorySearch> handle;  // null when closed
  platform::FindData find_data;
  uint8_t wanted_kinds = 0;
  uint8_t wanted_attributes = 0;
};

// Starts a search; 0 and the first wanted entry, or a Win32 error code (the
// record is then closed).
int qbSearchStart(std::string_view pattern, uint8_t wanted_kinds, uint8_t wanted_attributes,
                  TqbFileScanRec& rec);
// The next wanted entry; 0 or a Win32 error code (the search stays open until
// qbSearchEnd).
int qbSearchNext(TqbFileScanRec& rec);
// Closes the search unless closed.
void qbSearchEnd(TqbFileScanRec& rec);

// ---- Bit sets --------------------------------------------------------------------
// Bit n is bit (n mod 8), from the least significant, of byte n div 8.

void qbBitOn(uint8_t* set, uint32_t n);
void qbBitOff(uint8_t* set, uint32_t n);
inline bool qbBitIsOn(const uint8_t* set, uint32_t n) {
  return (set[n / 8] >> (n % 8)) & 1u;
}
// Fills (n + 7) / 8 whole bytes with 0xFF.
void qbBitsAllOn(uint8_t* set, uint32_t n);

// ---- Checks ----------------------------------------------------------------------

// 4096, 8192, 16384 or 32768.
bool qbValidBlockSize(int32_t n);
// Length 1..max and every character in 0x21..0xFE except '.', ':', ';', '\'
// and '/'.
bool qbValidNameChars(std::string_view s, size_t max);
// An extension of 1..3 valid name characters (a longer one is refused).
bool qbValidExtension(std::string_view ext);
// A name of 1..31 valid name characters.
bool qbValidTableName(std::string_view name);
// 1..1024.
bool qbValidKeyLength(int32_t n);
// A folder path of 1..219 characters.
bool qbValidFolderPath(std::string_view path);

#endif  // QB_FOUNDATION_LOW_LEVEL_H_
