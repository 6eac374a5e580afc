// Collation: the engine's locale string order (CompareStringA/W).
//
// Index keys of the locale string field types are kept in B-tree pages in
// this order, so it is fixed (it never depends on the process locale or the
// machine) and total: a file sorted by one build stays sorted for every other.
// It is an order of our own for Windows-1252 text in the spirit of the
// Windows default ("word") sort, compared level by level over whole strings:
//
//  1. Primary: the base characters. Control characters first, then white
//     space, punctuation and symbols, digits, and letters a..z, then thorn
//     and micro. A letter with a diacritic sorts with its base letter; the
//     ligatures expand (Æ as "ae", Œ as "oe", ß as "ss", ¼ as "1/4"). The
//     hyphen, soft hyphen and apostrophe carry no primary weight ("co-op"
//     sorts with "coop"). When one string runs out first it sorts first.
//  2. Secondary: the diacritics, left to right (no accent first:
//     "cote" < "coté" < "côte" < "côté"); the expanded ligatures and
//     superscripts differ here from their spelled-out forms.
//  3. Case, left to right: lower case before upper case ("a" < "A"). Skipped
//     under kNormIgnoreCase.
//  4. The hyphens and apostrophes: by position, then kind; fewer first
//     ("coop" < "co-op").
//  5. Without kNormIgnoreCase, the code units themselves, so that only
//     identical strings compare equal.
//
// Under kNormIgnoreCase two strings compare equal exactly when they differ
// only in the case of letters (all Windows-1252 case pairs, not only a-z).
//
// The UTF-16 form collates every character that Windows-1252 holds like its
// Windows-1252 byte; every other code unit sorts after all of them, by code
// unit, without case or accent.
#ifndef QB_PLATFORM_COLLATION_H_
#define QB_PLATFORM_COLLATION_H_

#include <cstdint>

namespace platform {

// Comparison flags (the Windows values).
inline constexpr uint32_t kNormIgnoreCase = 0x00000001;

// Comparison results (the Windows values); 0 reports bad arguments.
inline constexpr int kCstrLessThan = 1;
inline constexpr int kCstrEqual = 2;
inline constexpr int kCstrGreaterThan = 3;

// Compares |n1| bytes of Windows-1252 text at |s1| with |n2| bytes at |s2|;
// a length of -1 means "up to the zero terminator". Returns kCstrLessThan,
// kCstrEqual or kCstrGreaterThan (so the result minus 2 is the sign), or 0
// when |flags| holds a flag other than kNormIgnoreCase, a length is below -1,
// or a pointer is null while its length is not 0. Zero bytes inside an
// explicit length are compared like any other control character.
int CompareStringA(uint32_t flags, const char* s1, int n1, const char* s2, int n2);

// The same over UTF-16 code units.
int CompareStringW(uint32_t flags, const char16_t* s1, int n1, const char16_t* s2,
                   int n2);

}  // namespace platform

#endif  // QB_PLATFORM_COLLATION_H_
