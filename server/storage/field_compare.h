// Field comparison: the order of every index.
//
// This module decides how two field values, two composite keys or two
// record-reference keys sort. The B-tree code and the cursors call the key
// compare routines through the index access record with the index's compare
// information; the same per-type rules give the single value compare.
//
// Composite keys (foundation/data_dictionary.h): the index's key fields, each
// at its full field length one behind the other, then a null bitmap of
// (field count + 7) div 8 bytes, bit k set when key field k is null. The
// composite compare walks the fields in index order; a null field sorts
// before every value in either direction; every other result is reversed in
// a descending index. A search may ask for a partial comparison: only the
// first |field_count| whole fields, and only the first |partial_length|
// characters of the field behind them (string fields only).
//
// Index 0 (sequential access) keys are the 4-byte record reference,
// little-endian, compared as unsigned numbers everywhere in the engine.
//
// Strings: types 46 and 48 compare as bytes (a-z folded to A-Z when case is
// ignored); 47, 49, 2 and 50 by the engine's fixed collation
// (platform/collation.h). No routine here ever reads a byte outside the
// field (or, for the string routines, outside the count it is given): a
// length byte larger than its field, a partial length larger than its field
// and a string without its terminator are clamped to the field's width.
//
// Every routine answers -1, 0 or 1. Values are read with the little-endian
// load helpers; buffers may have any alignment. The routines keep no state
// and may run on any thread.
#ifndef QB_SERVER_STORAGE_FIELD_COMPARE_H_
#define QB_SERVER_STORAGE_FIELD_COMPARE_H_

#include <cstdint>

class TqbDataDictionary;

// The compare information of an index access (kept by each server cursor).
// Its layout is handed to user compare routines: keep the field order.
struct TqbCompareInfo {
  // Length of the composite key (locates its null bitmap); for the string
  // routines the largest count of characters (bytes for qbCompareBytes)
  // compared.
  int32_t key_length = 0;
  // The table's dictionary; composite keys only.
  const TqbDataDictionary* dictionary = nullptr;
  // The index whose descriptor gives the key fields.
  int32_t index_number = 0;
  // Whole fields to compare; 0 (or below) = all.
  int32_t field_count = 0;
  // Characters of the field behind the whole fields to compare; 0 (or
  // below) = none. For the string routines: the count compared when not 0.
  int32_t partial_length = 0;
  // False reverses every comparison of values (never the place of nulls).
  bool ascending = true;
  // Compare characters without their case.
  bool ignore_case = false;
};

// The form of every key compare routine: (key A, key B, compare information)
// -> -1, 0 or 1 as A sorts before, with or after B.
using TqbKeyCompareRoutine = int32_t (*)(const uint8_t* a, const uint8_t* b,
                                         const TqbCompareInfo* info);

// ---- Values ----------------------------------------------------------------

// Compares the values at |a| and |b| of engine field type |type| and field
// length |length| (bytes), ascending:
//   0 Boolean: zero False, anything else True, False first;
//   1 unsigned byte (a-z as A-Z with |ignore_case|); 2 one UTF-16 unit by
//   the collation; 3, 4, 5, 9 unsigned; 6, 7, 8, 15, 16 signed; 13, 14
//   signed 64-bit; 10, 11, 17 float/double and 12 the 10-byte float at its
//   full precision (equal or unordered values, NaNs among them, give 0);
//   45 bytes (qbCompareBytes over |length|); 46 qbCompareLenStr and 47
//   qbCompareLenStrLocale over |length| - 1 characters; 48 qbCompareZStr
//   and 49 qbCompareZStrLocale over |length|; 50 qbCompareWideZStr over
//   |length| div 2 units.
// Raises EqbServerException: QB_SERVER_STRINGS 194 for the BLOB types 18 to
// 24; QB_GENERAL_STRINGS 101 (with the type) for an unknown type.
int32_t qbCompareFieldValues(const uint8_t* a, const uint8_t* b, int32_t type, int32_t length,
                             bool ignore_case);

// ---- Keys ------------------------------------------------------------------

// The compare routine of a composite index: the key fields of index
// info->index_number of info->dictionary, in index order, over keys of
// info->key_length bytes (null bitmap at the end). A null |a| or |b| counts
// as a key whose every field is null. With field count f > 0 only min(f, c)
// whole fields take part (min(f, c - 1) with a partial length), c being the
// index's field count; with f <= 0 all c (none with a partial length). With
// a partial length p > 0, after equal whole fields the next field takes part
// when it is of type 46 to 50: its first p characters (p clamped to the
// field), nulls first as for whole fields. Raises EqbServerException
// QB_GENERAL_STRINGS 114 (the index number) for an index with a
// user-defined key or an info->key_length other than the index's; the
// dictionary's 96 for no such index; qbCompareFieldValues's errors.
int32_t qbCompareCompositeKeys(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);

// The compare routine of index 0: the two 4-byte record references as
// unsigned numbers, reversed when not info->ascending.
int32_t qbCompareRefKeys(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);

// ---- String routines -------------------------------------------------------
// Each compares (A, B) over n := info->partial_length when that is above 0,
// else info->key_length (below 0 counts as 0), honours info->ignore_case and
// reverses its answer when not info->ascending. None reads beyond n
// characters of a value (plus its length byte).

// n bytes, unsigned.
int32_t qbCompareBytes(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);
// Length-prefixed strings (length byte clamped to n) as unsigned bytes, a-z
// as A-Z when case is ignored; equal beginnings: the shorter first.
int32_t qbCompareLenStr(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);
// Zero-terminated strings over at most n characters, as bytes (a-z as A-Z
// when case is ignored); the compare stops at the first 0 byte.
int32_t qbCompareZStr(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);
// Length-prefixed strings by the collation over min(n, length byte)
// characters of each.
int32_t qbCompareLenStrLocale(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);
// Zero-terminated strings by the collation over the characters before the
// 0 byte, at most n of each.
int32_t qbCompareZStrLocale(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);
// One UTF-16 unit (little-endian) of each by the collation; n is not used.
int32_t qbCompareWideChar(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);
// Zero-terminated UTF-16 strings (little-endian units) by the collation over
// the units before the 0 unit, at most n of each.
int32_t qbCompareWideZStr(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info);

#endif  // QB_SERVER_STORAGE_FIELD_COMPARE_H_
