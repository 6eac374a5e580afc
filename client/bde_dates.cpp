// BDE dates and times over the proleptic Gregorian calendar of the years 1
// to 9999.
#include "client/bde_dates.h"

#include <cmath>

#include "foundation/engine_dates.h"
#include "foundation/result_codes.h"

namespace {

constexpr int64_t kLastYear = 9999;
// Days from 1 March of the year 0 to 1 January 0001 (BDE day 1), less one.
constexpr int64_t kMarchZeroToDayZero = 305;

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t MonthLength(int64_t month, int64_t year) {
  static constexpr int8_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kLengths[month - 1];
}

// Days of a valid date since 1 March of the year 0, counting years from
// March so that the leap day closes each of them.
int64_t DaysSinceMarchZero(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;  // 0..9999
  const int64_t era = y / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era;
}

}  // namespace

DBIResult qbBdeDateEncode(uint16_t month, uint16_t day, int16_t year, DBIDATE& date) {
  const int64_t full_year = qbWindowYear(year, kqbBdeYearEpoch);
  if (full_year < 1 || full_year > kLastYear || month < 1 || month > 12 || day < 1 ||
      day > MonthLength(month, full_year)) {
    date = 0;
    return kqbResInvalidParameter;
  }
  date = static_cast<DBIDATE>(DaysSinceMarchZero(full_year, month, day) - kMarchZeroToDayZero);
  return kqbResSuccess;
}

DBIResult qbBdeDateDecode(DBIDATE date, uint16_t& month, uint16_t& day, int16_t& year) {
  month = day = 0;
  year = 0;
  if (date == 0) return kqbResSuccess;
  if (date < 0 || date > kqbBdeLastDate) return kqbResInvalidParameter;
  const int64_t z = int64_t{date} + kMarchZeroToDayZero;
  const int64_t era = z / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t m = (5 * day_of_year + 2) / 153;  // 0 = March
  day = static_cast<uint16_t>(day_of_year - (153 * m + 2) / 5 + 1);
  month = static_cast<uint16_t>(m < 10 ? m + 3 : m - 9);
  year = static_cast<int16_t>(era * 400 + year_of_era + (month <= 2 ? 1 : 0));
  return kqbResSuccess;
}

DBIResult qbBdeTimeEncode(uint16_t hour, uint16_t minute, uint16_t milliseconds, TIME& time) {
  if (hour >= 24 || minute >= 60 || milliseconds >= 60000) {
    time = 0;
    return kqbResInvalidParameter;
  }
  time = ((hour * 60 + minute) * 60) * 1000 + milliseconds;
  return kqbResSuccess;
}

DBIResult qbBdeTimeDecode(TIME time, uint16_t& hour, uint16_t& minute, uint16_t& milliseconds) {
  hour = minute = milliseconds = 0;
  if (time < 0 || time >= kqbBdeMsPerDay) return kqbResInvalidParameter;
  hour = static_cast<uint16_t>(time / 3600000);
  const int32_t rest = time % 3600000;
  minute = static_cast<uint16_t>(rest / 60000);
  milliseconds = static_cast<uint16_t>(rest - minute * 60000);
  return kqbResSuccess;
}

DBIResult qbBdeTimeStampDecode(TIMESTAMP stamp, DBIDATE& date, TIME& time) {
  date = 0;
  time = 0;
  constexpr double kEnd = (static_cast<double>(kqbBdeLastDate) + 1) * kqbBdeMsPerDay;
  if (!(stamp >= 0 && stamp < kEnd)) return kqbResInvalidParameter;  // NaN included
  // Whole milliseconds first, then an exact split: a division in floating
  // point could round a stamp just before midnight into the next day.
  const int64_t ms = static_cast<int64_t>(std::trunc(stamp));
  date = static_cast<DBIDATE>(ms / kqbBdeMsPerDay);
  time = static_cast<TIME>(ms % kqbBdeMsPerDay);
  return kqbResSuccess;
}
