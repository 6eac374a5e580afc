// Engine dates and times: calendar arithmetic over day numbers and seconds.
#include "foundation/engine_dates.h"

#include <cmath>

namespace {

constexpr int64_t kMsPerDay = 86400000;
// The class library's date-time values span 1 January 0001 (-693593.0) to
// the end of 31 December 9999 (2958465.99...).
constexpr double kFirstDateTime = -693593.0;
constexpr double kEndDateTime = 2958466.0;

bool IsLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) && year % 4000 != 0;
}

// Days in |month| of an already windowed |year|; 0 outside the valid range.
int32_t MonthLength(int64_t month, int64_t year) {
  if (year < kqbFirstYear || year > kqbLastYear || month < 1 || month > 12) return 0;
  static constexpr int32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kLengths[month - 1];
}

// A class library date-time value split into whole days from 30 December
// 1899 and milliseconds of the day (0..86399999); false when |value| is no
// date-time (NaN, infinite, outside the years 1..9999).
bool DecodeDateTime(double value, int64_t& days, int64_t& ms) {
  if (!std::isfinite(value) || value < kFirstDateTime || value >= kEndDateTime) return false;
  const double whole = std::trunc(value);
  days = static_cast<int64_t>(whole);
  ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {  // the time rounds up to the next midnight
    ms -= kMsPerDay;
    ++days;
  }
  return true;
}

}  // namespace

int64_t qbWindowYear(int32_t year, int32_t epoch) {
  if (year < 0 || year >= 100) return year;
  const int64_t e = epoch;
  const int64_t century = e - e % 100;
  return year >= e % 100 ? century + year : century + 100 + year;
}

bool qbIsLeapYear(int32_t year) {
  return IsLeap(year);
}

int32_t qbDaysInMonth(int32_t month, int32_t year, int32_t epoch) {
  return MonthLength(month, qbWindowYear(year, epoch));
}

bool qbIsValidDate(int32_t day, int32_t month, int32_t year, int32_t epoch) {
  return day >= 1 && day <= MonthLength(month, qbWindowYear(year, epoch));
}

int32_t qbDMYToDayNumber(int32_t day, int32_t month, int32_t year, int32_t epoch) {
  const int64_t full_year = qbWindowYear(year, epoch);
  if (day < 1 || day > MonthLength(month, full_year)) return kqbNoDate;
  if (full_year == kqbFirstYear && month == 1) return day - 1;
  if (full_year == kqbFirstYear && month == 2) return day + 30;
  // Count from 1 March 1600, so that the leap day closes each year.
  int64_t y = full_year - kqbFirstYear;
  int64_t m = month;
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  const int64_t n = (y / 100) * 146097 / 4 + (y % 100) * 1461 / 4 + (153 * m - 457) / 5 + day + 59;
  return static_cast<int32_t>(n);
}

void qbDayNumberToDMY(int32_t n, int32_t& day, int32_t& month, int32_t& year) {
  if (n < 0 || n > kqbMaxDayNumber) {
    day = month = year = 0;
    return;
  }
  if (n <= 59) {
    year = kqbFirstYear;
    if (n <= 30) {
      month = 1;
      day = n + 1;
    } else {
      month = 2;
      day = n - 30;
    }
    return;
  }
  int32_t i = 4 * n - 237;
  const int32_t j = 4 * ((i % 146097) / 4) + 3;
  int32_t y = 100 * (i / 146097) + j / 1461;
  i = 5 * (((j % 1461) + 4) / 4) - 3;
  int32_t m = i / 153;
  day = ((i % 153) + 5) / 5;
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    y += 1;
  }
  month = m;
  year = y + kqbFirstYear;
}

int32_t qbHMSToSeconds(int32_t hour, int32_t minute, int32_t second) {
  // hour mod 24 adds nothing to the day's modulus (24 x 3600 = 86400).
  const int64_t total = int64_t{hour % 24} * 3600 + int64_t{minute} * 60 + second;
  const int64_t wrapped = total % kqbSecondsPerDay;
  return static_cast<int32_t>(wrapped < 0 ? wrapped + kqbSecondsPerDay : wrapped);
}

void qbSecondsToHMS(int32_t seconds, int32_t& hour, int32_t& minute, int32_t& second) {
  if (seconds < 0 || seconds >= kqbSecondsPerDay) {
    hour = minute = second = 0;
    return;
  }
  hour = seconds / 3600;
  const int32_t rest = seconds % 3600;
  minute = rest / 60;
  second = rest % 60;
}

int32_t qbDateTimeToDayNumber(double value) {
  int64_t days = 0;
  int64_t ms = 0;
  if (!DecodeDateTime(value, days, ms)) return kqbNoDate;
  // Decoding to day, month and year and encoding again with epoch 0 keeps
  // every day of 1600..3999 and refuses every other one; that is this.
  const int64_t n = days + kqbDateTimeZeroDay;
  return n >= 0 && n <= kqbMaxDayNumber ? static_cast<int32_t>(n) : kqbNoDate;
}

int32_t qbDateTimeToSeconds(double value) {
  int64_t days = 0;
  int64_t ms = 0;
  if (!DecodeDateTime(value, days, ms)) return kqbNoTime;
  const int32_t whole_seconds = static_cast<int32_t>(ms / 1000);
  return qbHMSToSeconds(whole_seconds / 3600, whole_seconds % 3600 / 60, whole_seconds % 60);
}

double qbDayNumberToDateTime(int32_t n) {
  if (n < 0 || n > kqbMaxDayNumber) return 0.0;
  // The class library counts days in the same Gregorian calendar, so its
  // encoding of day n's day, month and year is n's distance from its day 0.
  return static_cast<double>(n - kqbDateTimeZeroDay);
}

double qbSecondsToDateTime(int32_t seconds) {
  if (seconds < 0 || seconds >= kqbSecondsPerDay) return 0.0;
  // The class library's time encoding: milliseconds over milliseconds a day.
  return static_cast<double>(int64_t{seconds} * 1000) / static_cast<double>(kMsPerDay);
}
