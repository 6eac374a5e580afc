/*
 * Checks the conversions between calendar dates, times of day and time stamps and the BDE's
 * numbers for them: days counted from 1 January 0001 as day 1, milliseconds since midnight, and
 * both combined in a double as day times milliseconds per day plus time. A walk over the whole
 * calendar and a few landmarks pin the numbering, and the other tests pin the edges. The calls
 * answer 0 or 0x2702 and deliver through reference arguments, which a refusal sets to zero.
 */
#include "client/bde_dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include "foundation/engine_dates.h"

namespace {

// Walks the calendar from 1 January 0001 to 31 December 9999 with a
// calendar of its own and checks each day's number both ways (a two-digit
// year is windowed by the encoding, so those years are checked one way).
TEST(BdeDates, EveryDayOfTheCalendar) {
  const auto leap = [](int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  DBIDATE n = 1;
  int32_t d = 1, m = 1, y = 1;
  while (y <= 9999) {
    // No month or day is 99, so a decode that left its results alone would fail the comparison.
    uint16_t mm = 99, dd = 99;
    int16_t yy = 99;
    ASSERT_EQ(qbBdeDateDecode(n, mm, dd, yy), 0) << n;
    ASSERT_TRUE(dd == d && mm == m && yy == y) << n << ": " << dd << "." << mm << "." << yy;
    if (y >= 100) {
      DBIDATE date = -1;
      ASSERT_EQ(qbBdeDateEncode(static_cast<uint16_t>(m), static_cast<uint16_t>(d),
                                static_cast<int16_t>(y), date), 0);
      ASSERT_EQ(date, n) << d << "." << m << "." << y;
    }
    // The length must be taken before d moves on, while m and y still name the current month: 28
    // February 1900 is followed by 1 March, but 28 February 2000 by the 29th.
    const int32_t length = (m == 2 && leap(y)) ? 29 : lengths[m - 1];
    if (++d > length) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    ++n;
  }
  // n has already moved one past 31 December 9999 when the loop ends.
  EXPECT_EQ(n - 1, kqbBdeLastDate);
}

TEST(BdeDates, LandmarksAndTheEngineCalendar) {
  DBIDATE date = 0;
  ASSERT_EQ(qbBdeDateEncode(1, 1, 2000, date), 0);
  EXPECT_EQ(date, 730120);
  ASSERT_EQ(qbBdeDateEncode(12, 30, 1899, date), 0);
  EXPECT_EQ(date, kqbBdeDateTimeZero);
  ASSERT_EQ(qbBdeDateEncode(1, 1, 1600, date), 0);
  EXPECT_EQ(date, kqbBdeEngineDayZero);
  // The engine's day numbers are the same calendar shifted.
  for (const int32_t day : {0, 59, 60, 109571, 146097, kqbMaxDayNumber}) {
    // Day 59 is 29 February 1600 and day 60 the 1 March after it. 146097 days are a full 400-year
    // cycle, so that day is 1 January 2000: 146097 + 584023 = 730120.
    int32_t d = 0, m = 0, y = 0;
    qbDayNumberToDMY(day, d, m, y);
    ASSERT_EQ(qbBdeDateEncode(static_cast<uint16_t>(m), static_cast<uint16_t>(d),
                              static_cast<int16_t>(y), date), 0);
    EXPECT_EQ(date, day + kqbBdeEngineDayZero) << day;
  }
  uint16_t month = 0, day = 0;
  int16_t year = 0;
  ASSERT_EQ(qbBdeDateDecode(730120, month, day, year), 0);
  EXPECT_EQ(month, 1);
  EXPECT_EQ(day, 1);
  EXPECT_EQ(year, 2000);
}

TEST(BdeDates, TwoDigitYearsTakeTheClientsWindow) {
  DBIDATE short_year = 0, full_year = 0;
  // The window turns between 49 and 50: 49 is read as 2049, 50 as 1950.
  ASSERT_EQ(qbBdeDateEncode(3, 1, 49, short_year), 0);
  ASSERT_EQ(qbBdeDateEncode(3, 1, 2049, full_year), 0);
  EXPECT_EQ(short_year, full_year);
  ASSERT_EQ(qbBdeDateEncode(3, 1, 50, short_year), 0);
  ASSERT_EQ(qbBdeDateEncode(3, 1, 1950, full_year), 0);
  EXPECT_EQ(short_year, full_year);
}

TEST(BdeDates, DaysOutsideTheCalendarAreRefused) {
  // 2000 is a leap year by the 400 rule, 1900 and 1700 are not. The last case is far out of range
  // in month and day at once, so the month has to be checked before it may select a month's
  // length.
  struct Case {
    uint16_t month, day;
    int16_t year;
    bool valid;
  } cases[] = {
      {2, 29, 2000, true},   {2, 29, 1900, false}, {2, 29, 4000, true},  // no 4000 rule here
      {2, 29, 1700, false},  {12, 31, 9999, true}, {1, 1, 10000, false},
      {1, 1, -1, false},     {0, 1, 2000, false},  {13, 1, 2000, false},
      {1, 0, 2000, false},   {4, 31, 2000, false}, {1, 1, 100, true},
      {65535, 65535, 32767, false},
  };
  for (const Case& c : cases) {
    DBIDATE date = 77;
    const DBIResult result = qbBdeDateEncode(c.month, c.day, c.year, date);
    EXPECT_EQ(result, c.valid ? 0 : 0x2702) << c.day << "." << c.month << "." << c.year;
    if (!c.valid) {
      EXPECT_EQ(date, 0);
    }
  }
  for (const DBIDATE date : {-1, kqbBdeLastDate + 1, INT32_MIN, INT32_MAX}) {
    uint16_t month = 9, day = 9;
    int16_t year = 9;
    EXPECT_EQ(qbBdeDateDecode(date, month, day, year), 0x2702) << date;
    EXPECT_TRUE(month == 0 && day == 0 && year == 0) << date;
  }
  uint16_t month = 9, day = 9;
  int16_t year = 9;
  // Day 0 clears its results just as a refusal does; only the return value tells the two apart.
  EXPECT_EQ(qbBdeDateDecode(0, month, day, year), 0);  // the blank date
  EXPECT_TRUE(month == 0 && day == 0 && year == 0);
}

TEST(BdeDates, Times) {
  TIME time = 0;
  // The third argument counts milliseconds within the minute, seconds included: 1 * 3600000 + 2 *
  // 60000 + 3 = 3720003.
  ASSERT_EQ(qbBdeTimeEncode(1, 2, 3, time), 0);
  EXPECT_EQ(time, 3720003);
  ASSERT_EQ(qbBdeTimeEncode(23, 59, 59999, time), 0);
  EXPECT_EQ(time, kqbBdeMsPerDay - 1);
  for (const auto& [h, m, ms] : {std::tuple<uint16_t, uint16_t, uint16_t>{24, 0, 0},
                                 {0, 60, 0}, {0, 0, 60000}, {65535, 65535, 65535}}) {
    time = 5;
    EXPECT_EQ(qbBdeTimeEncode(h, m, ms, time), 0x2702) << h << ":" << m << ":" << ms;
    EXPECT_EQ(time, 0);
  }

  uint16_t hour = 0, minute = 0, ms = 0;
  ASSERT_EQ(qbBdeTimeDecode(3720003, hour, minute, ms), 0);
  EXPECT_TRUE(hour == 1 && minute == 2 && ms == 3);
  ASSERT_EQ(qbBdeTimeDecode(kqbBdeMsPerDay - 1, hour, minute, ms), 0);
  EXPECT_TRUE(hour == 23 && minute == 59 && ms == 59999);
  for (const TIME bad : {-1, kqbBdeMsPerDay, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(qbBdeTimeDecode(bad, hour, minute, ms), 0x2702) << bad;
    EXPECT_TRUE(hour == 0 && minute == 0 && ms == 0);
  }
}

TEST(BdeDates, TimeStampsSplitExactly) {
  // A double keeps the products below from overflowing: 730120 days are about 6.3e13 ms, far
  // beyond 32 bits.
  const double day = kqbBdeMsPerDay;
  // The time part is cut, not rounded: 86399999.5 ms gives 86399999, where rounding up would give
  // a time as long as a whole day. A stamp of 5 succeeds with the blank date 0. NaN and the
  // infinities must be refused before any conversion to an integer, which C++ leaves undefined for
  // them.
  struct Case {
    double stamp;
    DBIResult result;
    DBIDATE date;
    TIME time;
  } cases[] = {
      {730120 * day + 3720003, 0, 730120, 3720003},
      {730120 * day, 0, 730120, 0},
      // Half a millisecond before midnight stays in its day.
      {730121 * day - 0.5, 0, 730120, kqbBdeMsPerDay - 1},
      {5, 0, 0, 5},
      {(kqbBdeLastDate + 1) * day - 1, 0, kqbBdeLastDate, kqbBdeMsPerDay - 1},
      {(kqbBdeLastDate + 1) * day, 0x2702, 0, 0},
      {-1, 0x2702, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0x2702, 0, 0},
      {std::numeric_limits<double>::infinity(), 0x2702, 0, 0},
      {-std::numeric_limits<double>::infinity(), 0x2702, 0, 0},
      {1e300, 0x2702, 0, 0},
  };
  for (const Case& c : cases) {
    DBIDATE date = 9;
    TIME time = 9;
    EXPECT_EQ(qbBdeTimeStampDecode(c.stamp, date, time), c.result) << c.stamp;
    EXPECT_EQ(date, c.date) << c.stamp;
    EXPECT_EQ(time, c.time) << c.stamp;
  }
}

}  // namespace
