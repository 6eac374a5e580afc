// One field value between the engine's record form and the BDE's form.
//
// The caller's record buffer is the engine record (little-endian fields at
// their dictionary offsets, client/bde_descriptors.h); a single value goes
// to or comes from the caller in the BDE's form of the field's BDE type
// (qbEngineToBdeFieldType): BOOL16 and 16-bit integers, 32-bit integers,
// doubles, DBIDATE, TIME, TIMESTAMP, NUL-terminated ANSI text, raw bytes,
// all in the host's byte order.
//
// Value buffers. A value buffer (the caller's destination or source) holds
// max(n, 8) bytes, n being the field's length (FLDDesc.iLen): a float
// field of 4 bytes has a double, a character field its character and a
// NUL. No conversion reads or writes more than that, nor more of the field
// than its n bytes.
//
// Text is ANSI (Windows-1252) on both sides and is not translated to or
// from the OEM code page here. UTF-16 fields (types 2 and 50) are converted
// unit by unit through platform::WideCharToAnsi ('?' for a unit without an
// ANSI character) and platform::AnsiCharToWide. Text is always read within
// its field: a length byte above n - 1 counts as n - 1, a zero-terminated
// text ends at the end of its field, a UTF-16 text after n / 2 - 1 units. A
// text written, in either direction, is followed by zeros up to n bytes.
//
// Stateless; any thread.
#ifndef QB_CLIENT_BDE_VALUES_H_
#define QB_CLIENT_BDE_VALUES_H_

#include <cstdint>

// The answers of the value conversions.
enum class TqbValueResult : uint16_t {
  kConverted = 0,
  // The engine type has no conversion, or |length| does not fit the type
  // (other than its size for the fixed types 0..24, below 0 for 45, below 1
  // for 46..49, below 2 for 50).
  kNoConversion = 1,
  // The value is blank.
  kBlank = 2,
  // (Writes only) the field cannot hold the value.
  kOutOfBounds = 3,
};

// Reads the value of an engine field of |engine_type| and |length| bytes at
// |value| into |destination| (a value buffer, see above; may be null).
// |blank| is set on kNoConversion and kBlank, cleared on kConverted; nothing
// is written to |destination| unless the answer is kConverted. By type:
//   0 Boolean           BOOL16 of the byte's value
//   1 character         text of the character
//   2 wide character    text of the character in ANSI
//   3, 6                16 bits, zero-extended (3) or sign-extended (6)
//   4, 7 / 5, 8, 9      16 / 32 bits copied
//   10, 12              the 4- or 10-byte float as a double (12 rounded)
//   11                  the double
//   13                  the 64-bit integer as a double
//   14 money            value / 10000 exactly rounded (qbMoneyToDouble)
//   15 date            DBIDATE = day number + 584023; blank for a day
//                       number outside 0..876581 (-1 is the engine's blank)
//   16 time            TIME = seconds x 1000; blank for seconds outside
//                       0..86399 (-1 is the engine's blank)
//   17 date and time    TIMESTAMP = the value x 86400000
//   18, 20..24 BLOBs    nothing (converted, not blank)
//   19 memo BLOB        text of the field's bytes up to a 0 byte, at most
//                       min(n, 255) - 1 of them
//   45 bytes            the n bytes
//   46, 47              text of the characters behind the length byte (up
//                       to a 0 byte among them)
//   48, 49              text up to the 0 byte
//   50                  text of the UTF-16 units up to the 0 unit, in ANSI
//   other               kNoConversion
// Without a destination only the answer is computed (blank for the dates
// and times above).
TqbValueResult qbEngineToBdeValue(int32_t engine_type, int32_t length, const uint8_t* value,
                                  void* destination, bool& blank);

// Writes the BDE value at |source| (a value buffer, see above) into the
// engine field of |engine_type| and |length| bytes at |target|. Nothing is
// written unless the answer is kConverted. By type:
//   0                   1 when the BOOL16 is not 0, else 0
//   1                   the text's first character
//   2                   the text's first character in UTF-16
//   3 / 6               the 16-bit value as a byte; kOutOfBounds outside
//                       0..255 (3) or -128..127 (6)
//   4, 7 / 5, 8, 9 / 11 16 / 32 / 64 bits copied
//   10                  the double as a 4-byte float (rounded); kOutOfBounds
//                       for a finite value that would round beyond the
//                       float's range
//   12                  the double as a 10-byte float (exact)
//   13                  the double rounded to the nearest integer, halves to
//                       even (2.5 gives 2, 3.5 gives 4)
//   14 money            the double x 10000 so rounded, exactly
//                       (qbMoneyFromDouble)
//                       13 and 14: kOutOfBounds for NaN, an infinity or a
//                       result outside the 64-bit range
//   15 date            the DBIDATE's day; kBlank for the blank date 0;
//                       a year of 0..99 windowed with 1950; kOutOfBounds for
//                       a date outside the calendar or the engine's years
//                       1600..3999
//   16 time            the TIME's whole seconds; kOutOfBounds outside
//                       0..86399999 ms
//   17 date and time    the TIMESTAMP's date + its time as a fraction of
//                       the day (a midnight too); kBlank when its date is
//                       0; kOutOfBounds for NaN, a negative stamp or one
//                       beyond 9999
//   18..24 BLOBs        nothing (converted)
//   45                  the n bytes
//   46, 47              a length byte and at most min(n - 1, 255)
//                       characters of the text; the bytes behind them
//                       keep what they held
//   48, 49              at most n - 1 characters of the text, then 0; the
//                       bytes behind the 0 keep what they held
//   50                  at most (n - 2) / 2 characters in UTF-16, then 0
//   other               kNoConversion
TqbValueResult qbBdeToEngineValue(int32_t engine_type, int32_t length, uint8_t* target,
                                  const void* source);

#endif  // QB_CLIENT_BDE_VALUES_H_
