// The BDE layer's support routines.
#include "client/bde_support.h"

#include <algorithm>
#include <cstring>

#include "foundation/low_level.h"

namespace {

// Small stateless text and byte helpers, plus two result codes kept in file-local variables, so
// other files can reach them only through the functions below. Both start at kqbNoResultCode,
// which keeps "nothing noted yet" distinct from a noted 0.
TqbResult last_error_code = kqbNoResultCode;
TqbResult native_error_code = kqbNoResultCode;

}  // namespace

TqbResult qbLastErrorCode() {
  return last_error_code;
}

TqbResult qbNoteResultCode(TqbResult code) {
  last_error_code = code;
  return code;
}

TqbResult qbNativeErrorCode() {
  return native_error_code;
}

TqbResult qbSetNativeError(TqbResult code) {
  native_error_code = code;
  return code;
}

void qbAppendChar(std::string& s, char c) {
  if (s.size() < kqbShortStrMax) s.push_back(c);
}

std::string qbAddBackslash(std::string_view source) {
  std::string result(source);
  // The empty test must come first, because back() on an empty string is undefined.
  if (result.empty() || (result.back() != '/' && result.back() != '\\')) result.push_back('/');
  return result;
}

void qbZeroFill(void* buffer, uint16_t count) {
  if (count > 0) std::memset(buffer, 0, count);
}

bool qbIsAllZero(const void* buffer, uint16_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // A count of 0 gives an empty range, for which all_of returns true.
  return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

std::string qbStripChar(std::string_view s, char c) {
  std::string result;
  result.reserve(s.size());
  for (char ch : s) {
    if (ch != c) result.push_back(ch);
  }
  return result;
}

bool qbIsPathName(std::string_view text, bool dot_counts) {
  // With dot_counts, "a.b" counts as a path; without it, it does not.
  return text.find_first_of(dot_counts ? ":\\/." : ":\\/") != std::string_view::npos;
}

bool qbIsPathName(const char* text, bool dot_counts) {
  // The explicit string_view selects the other overload; passing text itself would call this one
  // again without end.
  return text != nullptr && qbIsPathName(std::string_view(text), dot_counts);
}

void qbCutAtChar(char* text, char c) {
  if (text == nullptr) return;
  char* found = std::strchr(text, c);
  // For c == '\0' strchr returns the terminator, so the second test avoids a needless write.
  if (found != nullptr && c != '\0') *found = '\0';
}

bool qbSameTextNoCase(std::string_view a, std::string_view b) {
  // Equal sizes are required first, so "ab" never matches "abc" on its prefix.
  return a.size() == b.size() && qbCompareShortStringNoCase(a, b, a.size()) == 0;
}
