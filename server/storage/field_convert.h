// Field conversion: a field value of one engine field type turned into a
// value of another, as a restructure copies records into the new layout.
//
// Which pairs of types convert is fixed by one table (qbFieldTypesConvert);
// every other pair answers "Invalid field transformation.". Values convert
// without loss where the target can hold them:
//   - integers keep their value: unsigned types (3, 4, 5 and the
//     auto-number 9) zero-extend, signed ones (6, 7, 8) sign-extend; every
//     integer type converts to the floats 10, 11, 12, to the 8-byte integer
//     13 and to money 14 (value x 10000);
//   - floats widen (4 -> 8 -> 10 bytes, exactly); into money a float keeps
//     four decimals: the value x 10000 rounded to the nearest whole number,
//     halves to even, computed exactly from the binary value; money into the
//     10-byte float is the value x 0.0001 rounded to 64 bits of precision;
//   - a date (day number) becomes the date-and-time value (type 17, days
//     counted from the start of year 1: 693594 more than the class library's
//     date-time value) of its midnight, a time the fraction of a day; back
//     again through the engine date routines (foundation/engine_dates.h);
//   - Booleans become 'Y' / 'N' as characters and strings; as integers
//     their byte is kept (zero-extended to the target's width);
//   - characters and strings: a single character (type 1 <-> 2) is
//     zero-extended or narrowed (a UTF-16 unit of 256 or above becomes 0);
//     strings, and a type 1 character going into a UTF-16 string, convert
//     through the ANSI code page (Windows-1252, platform/code_pages.h);
//     a string target takes as many characters as both the source and the
//     target field hold (a length-prefixed target at most 255).
// Text sources are read within their fields: a length byte larger than its
// field is clamped, a zero-terminated source stops at its 0 byte or at the
// end of its field. A text or byte target is written over its whole width:
// the value, its terminator, and zeros behind them.
//
// Stateless; any thread.
#ifndef QB_SERVER_STORAGE_FIELD_CONVERT_H_
#define QB_SERVER_STORAGE_FIELD_CONVERT_H_

#include <cstdint>

#include "foundation/result_codes.h"

// True when a value of |source_type| converts into |target_type| (both
// engine field types; false for any unknown code).
bool qbFieldTypesConvert(int32_t source_type, int32_t target_type);

// Converts the value at |source| (|source_length| bytes, of |source_type|)
// into |target| (|target_length| bytes, of |target_type|). Answers:
//   0      the pair converts; when |target| is given the value is written;
//   10000  "Invalid field type.": a type code that is no engine field type,
//          or (with a target) a length that does not fit its type: other
//          than the type's size for the fixed types, below 0 for 45, below 1
//          for 46 to 49, below 2 for 50;
//   10002  "Invalid field transformation.": the pair does not convert;
//   10019  "Translate Error. Value out of bounds.": (with a target) a float
//          that is not a number, infinite, or beyond the range of money.
// Nothing is written unless the answer is 0. Never raises. |source| must be
// given when |target| is; without a target neither is read and the lengths
// are not checked.
TqbResult qbConvertFieldValue(const uint8_t* source, uint8_t* target, int32_t source_type,
                              int32_t target_type, int32_t source_length, int32_t target_length);

#endif  // QB_SERVER_STORAGE_FIELD_CONVERT_H_
