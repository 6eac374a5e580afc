/*
 * Low-level helpers for the engine: tick-based timers, three-way comparisons, bounded short
 * strings, narrow/wide conversion, file name surgery, filtered directory scans, bit sets and
 * validity checks. The code keeps no state of its own; a timer or a scan lives entirely in the
 * record the caller passes. A timer is started first and then polled. A scan runs start, next,
 * end, and both start and next go through one filter, so callers see only entries of the kinds and
 * attributes they asked for. The keyed lists order their items with the comparisons here, so a
 * change in ordering changes how sorted lists are searched.
 */
#include "foundation/low_level.h"

#include <algorithm>
#include <cstring>

#include "platform/code_pages.h"
#include "platform/file_names.h"
#include "platform/ticks.h"

namespace {

// Compares instead of subtracting, which could overflow for far-apart signed values or wrap for
// unsigned ones.
template <typename T>
int Compare3(T a, T b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// Only a-z move; bytes from 0x80 up stay as they are, so the result does not depend on locale or
// code page.
unsigned char FoldAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// Both strings are cut to max before anything is compared, so with max 3 "ABCD" and "ABCE" are
// equal. Folding goes to upper case, which affects order as well as equality: '_' (0x5F) sorts
// before 'a' (0x61) in the exact form but after it when folded to 'A' (0x41).
template <bool kFold>
int CompareShort(std::string_view a, std::string_view b, size_t max) {
  const size_t la = std::min(a.size(), max);
  const size_t lb = std::min(b.size(), max);
  const size_t n = std::min(la, lb);
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if constexpr (kFold) {
      ca = FoldAscii(ca);
      cb = FoldAscii(cb);
    }
    if (ca != cb) return ca > cb ? 1 : -1;
  }
  // The common part is equal, so the shorter string comes first: "AB" is below "ABC".
  return Compare3(la, lb);
}

// Index of the last separator, or npos.
size_t LastSeparator(std::string_view name) { return name.find_last_of("/\\"); }

// Index of the extension dot (the last '.' behind the last separator), or npos.
size_t ExtensionDot(std::string_view name) {
  // A dot inside a folder name does not count: in "dir.v1/file" the dot is at 3 and the separator
  // at 6, so there is no extension. A leading dot does count, so ".cfg" has an empty root and the
  // extension "cfg".
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return dot;
  const size_t sep = LastSeparator(name);
  if (sep != std::string_view::npos && sep > dot) return std::string_view::npos;
  return dot;
}

}  // namespace

// ---- Timers ------------------------------------------------------------------

bool qbStartTimer(TqbTimerRec& timer, int32_t ms) {
  // A timer that never expires needs no start time, so the clock is not read.
  if (ms == -1) return qbStartTimerAt(timer, ms, 0);
  return qbStartTimerAt(timer, ms, platform::GetTickCount());
}

// The result tells whether the expiry lies ahead of the start without wrapping, not whether the
// timer was started: it is false both for a wrapped timer and for one that never expires.
bool qbStartTimerAt(TqbTimerRec& timer, int32_t ms, uint32_t now) {
  if (ms == -1) {
    timer = TqbTimerRec{};
    timer.never_expires = 1;
    return false;
  }
  // Zero and negatives other than -1 become 1, and the upper bound is one hour. With at least 1
  // added, expiry can never equal start, so comparing the two is enough to detect a wrap.
  ms = std::clamp<int32_t>(ms, 1, 3600000);
  timer.never_expires = 0;
  timer.start = now;
  timer.expiry = timer.start + static_cast<uint32_t>(ms);  // modulo 2^32
  timer.no_wrap = timer.start < timer.expiry ? 1 : 0;
  return timer.no_wrap != 0;
}

// The tick counter wraps at 2^32, so the running period is tested as a range. Start 1000 and
// expiry 1500: elapsed from 1500 on, and also below 1000, where the counter has wrapped since.
// Start 0xFFFFFFF0 plus 32 ms gives expiry 0x10: elapsed from 0x10 up to just below the start. A
// timer must be polled before the counter comes round to its start again, or it looks as if it
// were still running.
bool qbTimerElapsed(const TqbTimerRec& timer) {
  if (timer.never_expires != 0) return false;
  const uint32_t now = platform::GetTickCount();
  if (timer.expiry >= timer.start) return now >= timer.expiry || now < timer.start;
  return now < timer.start && now >= timer.expiry;
}

// ---- Comparisons -------------------------------------------------------------

int qbCompareByte(uint8_t a, uint8_t b) { return Compare3(a, b); }
int qbCompareShortInt(int8_t a, int8_t b) { return Compare3(a, b); }
int qbCompareWord(uint16_t a, uint16_t b) { return Compare3(a, b); }
int qbCompareSmallInt(int16_t a, int16_t b) { return Compare3(a, b); }
int qbCompareCardinal(uint32_t a, uint32_t b) { return Compare3(a, b); }
int qbCompareLongInt(int32_t a, int32_t b) { return Compare3(a, b); }

int qbCompareMemory(const void* a, const void* b, size_t n) {
  // With no bytes to compare, the pointers are not touched and may be null.
  if (n == 0) return 0;
  const int c = std::memcmp(a, b, n);
  // memcmp promises only the sign of its result; callers get exactly -1, 0 or 1.
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int qbCompareShortString(std::string_view a, std::string_view b, size_t max) {
  return CompareShort<false>(a, b, max);
}

int qbCompareShortStringNoCase(std::string_view a, std::string_view b, size_t max) {
  return CompareShort<true>(a, b, max);
}

// ---- Minimum and maximum -------------------------------------------------------

uint32_t qbLargerCardinal(uint32_t a, uint32_t b) { return std::max(a, b); }
int32_t qbLargerInt(int32_t a, int32_t b) { return std::max(a, b); }
int32_t qbSmallerInt(int32_t a, int32_t b) { return std::min(a, b); }
int32_t qbSmallerLongInt(int32_t a, int32_t b) { return std::min(a, b); }
// The lower bound wins when the bounds cross: value 5 with lo 10 and hi 3 gives 10. std::clamp
// would be undefined there.
int32_t qbClampInt(int32_t value, int32_t lo, int32_t hi) {
  return value <= lo ? lo : std::min(value, hi);
}
// Chains comparisons by priority: the second result counts only when the first is equal. Both
// arguments are evaluated in any case.
int qbFirstNonZero(int a, int b) { return a != 0 ? a : b; }

// ---- Short strings and characters -----------------------------------------------

void qbShortStrAppend(std::string& s, std::string_view t) {
  // Also keeps the subtraction below from wrapping when the string is already longer than the
  // limit.
  if (s.size() >= kqbShortStrMax) return;
  s.append(t.substr(0, kqbShortStrMax - s.size()));
}

void qbShortStrAppendChar(std::string& s, char c) {
  if (s.size() < kqbShortStrMax) s.push_back(c);
}

// Splits at the first separator only: "a=b=c" at '=' gives "a" and "b=c". Both "a" and "a=" leave
// the second part empty. The view must not point into the first output string, which is
// overwritten before the rest is read.
void qbSplitAtChar(std::string_view s, char separator, std::string& before, std::string& after) {
  const size_t at = s.find(separator);
  if (at == std::string_view::npos) {
    before = std::string(s);
    after.clear();
    return;
  }
  before = std::string(s.substr(0, at));
  after = std::string(s.substr(at + 1));
}

std::string qbShortStrUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
  return out;
}

std::string qbPCharToShortStr(const char* p) { return qbPCharToShortStrMax(p, kqbShortStrMax); }

std::string qbPCharToShortStrMax(const char* p, size_t max) {
  if (p == nullptr) return {};
  max = std::min(max, kqbShortStrMax);
  // strnlen stops at max, so the source needs no terminator if max bytes are readable.
  return std::string(p, strnlen(p, max));
}

// The buffer must hold the text and one more byte for the terminator; its size is not checked.
char* qbShortStrToPChar(char* buffer, std::string_view s) {
  if (buffer == nullptr) return buffer;
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  return buffer;
}

// Goes through unsigned char so that 0xE9 becomes 0x00E9 and is not sign-extended. No code page is
// consulted, unlike in the string conversions below.
char16_t qbAnsiToWideChar(char c) { return static_cast<unsigned char>(c); }

char qbWideToAnsiChar(char16_t w) { return w < 256 ? static_cast<char>(w) : '\0'; }

// At most n characters are converted, and the terminator follows them, so the buffer needs room
// for n + 1 units.
void qbShortStrToWide(std::string_view s, char16_t* buffer, size_t n) {
  n = std::min(n, s.size());
  platform::AnsiToWide(s.data(), n, buffer);
  buffer[n] = 0;
}

// Exactly n characters are read, whether or not a terminator comes earlier; the target needs n + 1
// units.
void qbPCharToWide(const char* p, char16_t* buffer, size_t n) {
  platform::AnsiToWide(p, n, buffer);
  buffer[n] = 0;
}

void qbWideToPChar(const char16_t* w, char* buffer, size_t n) {
  platform::WideToAnsi(w, n, buffer);
  buffer[n] = '\0';
}

std::string qbWideToShortStr(const char16_t* w, size_t n) {
  n = std::min(n, kqbShortStrMax);
  std::string out(n, '\0');
  platform::WideToAnsi(w, n, out.data());
  return out;
}

void qbWideCopy(const char16_t* src, char16_t* dst, size_t n) {
  std::copy(src, src + n, dst);
  dst[n] = 0;
}

// ---- File names ----------------------------------------------------------------

std::string qbFileExtPart(std::string_view name) {
  const size_t dot = ExtensionDot(name);
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1, kqbExtensionMax));
}

std::string qbFileRootPart(std::string_view name) {
  const size_t sep = LastSeparator(name);
  const size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
  const size_t dot = ExtensionDot(name);
  const size_t end = dot == std::string_view::npos ? name.size() : dot;
  // An overlong root gives an empty result rather than a cut one, which could name a different
  // file.
  if (end - begin > kqbNameMax) return {};
  return std::string(name.substr(begin, end - begin));
}

std::string qbBaseNamePart(std::string_view name) { return qbFileRootPart(name); }

std::string qbFileDirPart(std::string_view name) {
  const size_t sep = LastSeparator(name);
  if (sep == std::string_view::npos) return {};
  // The root folder keeps its separator, since an empty result already means that the name has no
  // folder part. A leading backslash also yields "/".
  if (sep == 0) return "/";
  return std::string(name.substr(0, sep));
}

// Replaces, adds or removes the extension: "a.dat" with "idx" gives "a.idx", "a" with "idx" gives
// "a.idx", and "a.dat" with an empty extension gives "a".
std::string qbSetFileExt(std::string_view name, std::string_view ext) {
  ext = ext.substr(0, kqbExtensionMax);
  const size_t dot = ExtensionDot(name);
  if (dot != std::string_view::npos) {
    if (ext.empty()) return std::string(name.substr(0, dot));
    return std::string(name.substr(0, dot + 1)) + std::string(ext);
  }
  if (name.empty() || ext.empty()) return std::string(name);
  return std::string(name) + "." + std::string(ext);
}

// Parts that are too long give an empty name. The dot is added even for an empty extension, so "T"
// becomes "T.".
std::string qbComposeFileName(std::string_view root, std::string_view ext) {
  if (root.size() > kqbFileNameMax || ext.size() > kqbExtensionMax) return {};
  return std::string(root) + "." + std::string(ext);
}

std::string qbJoinPath(std::string_view folder, std::string_view name) {
  // Without this, a bare name would gain a leading separator and point at the root folder.
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (!platform::IsPathSeparator(out.back())) out.push_back('/');
  out.append(name);
  return out;
}

std::string qbFullPathName(std::string_view name) { return platform::FullPathName(name); }

std::string qbProgramFileName() { return platform::ProgramFileName(); }

bool qbIsExistingFolder(std::string_view path) {
  // A pattern could match something, yet it names no single folder.
  if (platform::HasWildcard(path)) return false;
  const auto attributes = platform::GetFileAttributes(path);
  return attributes.has_value() && (*attributes & platform::kAttrDirectory) != 0;
}

bool qbIsExistingFile(std::string_view name) {
  if (platform::HasWildcard(name)) return false;
  TqbFileScanRec rec;
  const bool found = qbSearchStart(name, kqbWantFiles, kqbAllAttributes, rec) == 0;
  qbSearchEnd(rec);
  return found;
}

// ---- File search ---------------------------------------------------------------

namespace {

// An entry must pass both the kind and the attribute test. Attributes match when at least one
// wanted flag is present, so asking for read-only also accepts a file that is read-only and
// hidden. An entry with none of the four flags passes only if kqbAttrNone is wanted, and an empty
// mask accepts nothing.
bool Wanted(const TqbFileScanRec& rec, const platform::FindData& data) {
  const uint32_t a = data.attributes;
  bool kind_ok;
  if ((a & platform::kAttrDirectory) != 0) {
    kind_ok = (rec.wanted_kinds & kqbWantDirectories) != 0;
  } else if ((a & platform::kAttrVolumeLabel) != 0) {
    kind_ok = (rec.wanted_kinds & kqbWantVolumes) != 0;
  } else {
    kind_ok = (rec.wanted_kinds & kqbWantFiles) != 0;
  }
  if (!kind_ok) return false;
  const uint8_t w = rec.wanted_attributes;
  const bool none = (a & (platform::kAttrReadOnly | platform::kAttrHidden |
                          platform::kAttrSystem | platform::kAttrArchive)) == 0;
  return ((w & kqbAttrReadOnly) && (a & platform::kAttrReadOnly)) ||
         ((w & kqbAttrHidden) && (a & platform::kAttrHidden)) ||
         ((w & kqbAttrSystem) && (a & platform::kAttrSystem)) ||
         ((w & kqbAttrArchive) && (a & platform::kAttrArchive)) || ((w & kqbAttrNone) && none);
}

// Runs only for accepted entries, so after a failed advance the derived fields still describe the
// last entry delivered.
void FillDerived(TqbFileScanRec& rec) {
  const platform::FindData& d = rec.find_data;
  rec.name = d.name;
  platform::ToDosDateTime(d.last_write, rec.date, rec.time);
  rec.size_low = static_cast<uint32_t>(d.size);
  rec.size_high = static_cast<uint32_t>(d.size >> 32);
  if ((d.attributes & platform::kAttrDirectory) != 0) {
    rec.kind = kqbKindDirectory;
  } else if ((d.attributes & platform::kAttrVolumeLabel) != 0) {
    rec.kind = kqbKindVolume;
  } else {
    rec.kind = kqbKindFile;
  }
  uint8_t flags = 0;
  if (d.attributes & platform::kAttrReadOnly) flags |= kqbAttrReadOnly;
  if (d.attributes & platform::kAttrHidden) flags |= kqbAttrHidden;
  if (d.attributes & platform::kAttrSystem) flags |= kqbAttrSystem;
  if (d.attributes & platform::kAttrArchive) flags |= kqbAttrArchive;
  rec.attributes = flags == 0 ? kqbAttrNone : flags;
}

// Advances to a wanted entry, starting with the current one.
int SkipToWanted(TqbFileScanRec& rec) {
  // The current entry is tested before advancing, so callers must have loaded a fresh one, or the
  // same entry would be delivered twice.
  while (!Wanted(rec, rec.find_data)) {
    const int error = rec.handle->Next(rec.find_data);
    if (error != 0) return error;
  }
  FillDerived(rec);
  return 0;
}

}  // namespace

int qbSearchStart(std::string_view pattern, uint8_t wanted_kinds, uint8_t wanted_attributes,
                  TqbFileScanRec& rec) {
  // Resetting the record also lets go of a search it may still hold from earlier use.
  rec = TqbFileScanRec{};
  rec.wanted_kinds = wanted_kinds;
  rec.wanted_attributes = wanted_attributes;
  rec.handle = std::make_unique<platform::DirectorySearch>();
  int error = rec.handle->First(pattern, rec.find_data);
  if (error == 0) error = SkipToWanted(rec);
  // After a failed start the record holds no search, so qbSearchNext reports the end and
  // qbSearchEnd does nothing.
  if (error != 0) rec.handle.reset();
  return error;
}

int qbSearchNext(TqbFileScanRec& rec) {
  if (!rec.handle) return platform::kErrorNoMoreFiles;
  const int error = rec.handle->Next(rec.find_data);
  // The search stays open after an error or at the end, until qbSearchEnd or until the record is
  // reused or destroyed.
  if (error != 0) return error;
  return SkipToWanted(rec);
}

void qbSearchEnd(TqbFileScanRec& rec) { rec.handle.reset(); }

// ---- Bit sets --------------------------------------------------------------------

void qbBitOn(uint8_t* set, uint32_t n) { set[n / 8] |= static_cast<uint8_t>(1u << (n % 8)); }
// Bits count from the lowest bit of byte 0: n = 10 is bit 2 of byte 1, mask 0x04. The caller
// ensures that the set is long enough.
void qbBitOff(uint8_t* set, uint32_t n) { set[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8))); }
// Whole bytes are filled, so for n = 10 two bytes are set and bits 10 to 15 are on as well.
void qbBitsAllOn(uint8_t* set, uint32_t n) { std::memset(set, 0xFF, (n + 7) / 8); }

// ---- Checks ----------------------------------------------------------------------

bool qbValidBlockSize(int32_t n) { return n == 4096 || n == 8192 || n == 16384 || n == 32768; }

bool qbValidNameChars(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The unsigned cast keeps bytes from 0x80 up in range; the limits exclude control characters,
    // the space and 0xFF.
    if (c < 0x21 || c > 0xFE) return false;
    if (c == '.' || c == ':' || c == ';' || c == '\\' || c == '/') return false;
  }
  return true;
}

bool qbValidExtension(std::string_view ext) { return qbValidNameChars(ext, kqbExtensionMax); }
bool qbValidTableName(std::string_view name) { return qbValidNameChars(name, kqbNameMax); }
bool qbValidKeyLength(int32_t n) { return n >= 1 && n <= 1024; }
bool qbValidFolderPath(std::string_view path) {
  return !path.empty() && path.size() <= kqbFolderPathMax;
}
