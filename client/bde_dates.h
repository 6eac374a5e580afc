// BDE dates and times: the caller's calendar.
//
// The BDE side counts in the proleptic Gregorian calendar over the years 1 to
// 9999 (every fourth year a leap year, but not the hundredth unless it is
// the four-hundredth):
//   DBIDATE    days; 1 January 0001 is day 1, 31 December 9999 day 3652059;
//              0 is the blank date;
//   TIME       milliseconds since midnight, 0..86399999;
//   TIMESTAMP  date x 86400000 + time, as a double.
// A two-digit year given to qbBdeDateEncode is completed with the window the
// client uses (kqbBdeYearEpoch, 1950: 50..99 are 1950..1999, 0..49 are
// 2000..2049), as the engine's date routines do.
//
// The engine's own dates (foundation/engine_dates.h) span the years 1600 to
// 3999: engine day n is BDE date n + kqbBdeEngineDayZero.
//
// Every routine answers 0, or 0x2702 ("Invalid parameter.") for arguments
// outside the calendar, with its outputs set to 0; none overflows for any
// argument. Stateless; any thread.
#ifndef QB_CLIENT_BDE_DATES_H_
#define QB_CLIENT_BDE_DATES_H_

#include <cstdint>

#include "client/bde_types.h"

inline constexpr DBIDATE kqbBdeLastDate = 3652059;       // 31 December 9999
inline constexpr DBIDATE kqbBdeEngineDayZero = 584023;   // 1 January 1600, engine day 0
inline constexpr DBIDATE kqbBdeDateTimeZero = 693594;    // 30 December 1899, date-time 0.0
inline constexpr int32_t kqbBdeMsPerDay = 86400000;

// |date| := the day |month| |day| |year| (a year of 0..99 windowed, see
// above). 0x2702 and |date| := 0 for a day that is not in the calendar.
DBIResult qbBdeDateEncode(uint16_t month, uint16_t day, int16_t year, DBIDATE& date);

// Splits |date| into month, day and year. The blank date 0 gives 0, 0, 0 and
// answers 0; a date outside 0..kqbBdeLastDate gives 0, 0, 0 and 0x2702.
DBIResult qbBdeDateDecode(DBIDATE date, uint16_t& month, uint16_t& day, int16_t& year);

// |time| := ((hour x 60 + minute) x 60) x 1000 + |milliseconds| (within the
// minute). 0x2702 and |time| := 0 unless hour < 24, minute < 60 and
// milliseconds < 60000.
DBIResult qbBdeTimeEncode(uint16_t hour, uint16_t minute, uint16_t milliseconds, TIME& time);

// Splits |time| into hour, minute and the milliseconds within the minute. A
// time outside 0..86399999 gives 0, 0, 0 and 0x2702.
DBIResult qbBdeTimeDecode(TIME time, uint16_t& hour, uint16_t& minute, uint16_t& milliseconds);

// Splits |stamp| into its date (whole days of 86400000 ms) and time (the
// whole milliseconds of the rest). A stamp that is not a number, negative or
// beyond the end of 31 December 9999 gives 0, 0 and 0x2702; one within the
// first 86400000 ms has the blank date 0.
DBIResult qbBdeTimeStampDecode(TIMESTAMP stamp, DBIDATE& date, TIME& time);

#endif  // QB_CLIENT_BDE_DATES_H_
