// Engine dates and times.
//
// The engine stores a date field as a day number and a time field as the
// seconds since midnight, both signed 32-bit integers:
//   day number: days since 1 January 1600 (day 0) in the Gregorian calendar,
//               also for days before its introduction; valid dates lie in the
//               years 1600 to 3999, day numbers 0 to 876581; -1 is "no date".
//   seconds:    0 to 86399; -1 is "no time".
// This module converts between those numbers, day-month-year and
// hour-minute-second triples, and the class library's date-time value (a
// double whose whole part counts days from 30 December 1899, engine day
// 109571, and whose fraction is the time of day; for a negative value the
// fraction still counts forward from the midnight of its day).
//
// Two-digit years: every routine that takes a year also takes an epoch year,
// the window; nothing here reads the clock. A year of 0 to 99 becomes a year
// of the epoch's century when it is not below the epoch's last two digits,
// else a year of the following century: with epoch 1950, 50..99 become
// 1950..1999 and 0..49 become 2000..2049. With epoch 0 a two-digit year stays
// as it is, and is therefore invalid. Negative years and years from 100 on
// are never windowed.
//
// Every routine is total: any argument values (a damaged field, an absurd
// epoch, a NaN) give a defined answer, never an overflow; values outside the
// valid ranges come back as "no date" / "no time" as each contract says.
#ifndef QB_FOUNDATION_ENGINE_DATES_H_
#define QB_FOUNDATION_ENGINE_DATES_H_

#include <cstdint>

// "No date" and "no time".
inline constexpr int32_t kqbNoDate = -1;
inline constexpr int32_t kqbNoTime = -1;
// Range of valid years and day numbers.
inline constexpr int32_t kqbFirstYear = 1600;
inline constexpr int32_t kqbLastYear = 3999;
inline constexpr int32_t kqbMaxDayNumber = 876581;  // 31 December 3999
// Engine day of the class library's date-time value 0.0 (30 December 1899).
inline constexpr int32_t kqbDateTimeZeroDay = 109571;
inline constexpr int32_t kqbSecondsPerDay = 86400;
// The window the BDE-compatible client uses for two-digit years.
inline constexpr int32_t kqbBdeYearEpoch = 1950;

// The year that |year| stands for under the window |epoch| (above): a year
// of 0..99 completed, every other year unchanged; 64 bits, so that no epoch
// overflows it.
int64_t qbWindowYear(int32_t year, int32_t epoch);

// True when |year| is a leap year: divisible by 4, unless divisible by 100
// and not by 400, and unless divisible by 4000.
bool qbIsLeapYear(int32_t year);

// Days in |month| of |year| (windowed by |epoch|): 28 or 29 for February, 30
// for April, June, September and November, 31 for the others; 0 when the
// windowed year lies outside 1600..3999 or the month outside 1..12.
int32_t qbDaysInMonth(int32_t month, int32_t year, int32_t epoch);

// True when |day| |month| |year| (the year windowed by |epoch|) is a date of
// the years 1600..3999: month 1..12 and day 1..the month's length.
bool qbIsValidDate(int32_t day, int32_t month, int32_t year, int32_t epoch);

// The engine day number of |day| |month| |year| (the year windowed by
// |epoch|), or kqbNoDate when the date is not valid.
int32_t qbDMYToDayNumber(int32_t day, int32_t month, int32_t year, int32_t epoch);

// Splits day number |n| into day, month and year. kqbNoDate, and every other
// value outside 0..kqbMaxDayNumber, gives 0, 0, 0.
void qbDayNumberToDMY(int32_t n, int32_t& day, int32_t& month, int32_t& year);

// ((hour mod 24) x 3600 + minute x 60 + second) mod 86400, always in
// 0..86399: any values wrap around the day (23:59:60 is 0, 25:00:00 is 3600,
// 00:00:-1 is 86399) without overflow.
int32_t qbHMSToSeconds(int32_t hour, int32_t minute, int32_t second);

// Splits |seconds| into hour (seconds div 3600), minute and second.
// kqbNoTime, and every other value outside 0..86399, gives 0, 0, 0.
void qbSecondsToHMS(int32_t seconds, int32_t& hour, int32_t& minute, int32_t& second);

// The day number of the date part of the class library's date-time |value|
// (decoded to the millisecond; a time that rounds up to midnight counts as
// the next day), or kqbNoDate when that date lies outside 1600..3999 or the
// value is not a date-time at all (NaN, infinite, beyond the years 1..9999).
int32_t qbDateTimeToDayNumber(double value);

// The seconds since midnight of the time part of |value| (decoded to the
// millisecond, milliseconds dropped), or kqbNoTime when the value is not a
// date-time at all (NaN, infinite, beyond the years 1..9999).
int32_t qbDateTimeToSeconds(double value);

// The class library's date-time value of day |n| at midnight. kqbNoDate, and
// every other value outside 0..kqbMaxDayNumber, gives 0.0.
double qbDayNumberToDateTime(int32_t n);

// The class library's time value (a fraction of a day) of |seconds|.
// kqbNoTime, and every other value outside 0..86399, gives 0.0.
double qbSecondsToDateTime(int32_t seconds);

#endif  // QB_FOUNDATION_ENGINE_DATES_H_
